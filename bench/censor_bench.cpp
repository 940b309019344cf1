// The censor's mask step on a 1080p50 programme: the masking of one whole
// picture (blur and mosaic at the default strength) and the censor's whole
// per-frame step with its cover (mask, tone, status). Each reports the
// median and 99th percentile of one step in milliseconds ("median_ms",
// "p99_ms") beside the frame period ("period_ms", 20 ms at 50 fps).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "delay/censor.hpp"
#include "delay/censor_mask.hpp"
#include "delay/conform.hpp"

namespace {

using namespace quorvel;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr double kPeriodMs = 20.0;

std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> p(fill::i420_bytes(kWidth, kHeight));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7 + i / kWidth) & 0xFF);
  return p;
}

// Times each pass of `body` (after an untimed `prepare`) and reports the
// median and p99 in ms.
template <class Prepare, class Body>
void timed(benchmark::State& state, Prepare prepare, Body body) {
  std::vector<double> ms;
  for (auto _ : state) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["period_ms"] = kPeriodMs;
}

void mask(benchmark::State& state, const char* kind) {
  const auto frame = picture();
  timed(state, [] {}, [&] { benchmark::DoNotOptimize(censor::mask_i420(frame, kWidth, kHeight, kind, 24)); });
}

void BM_MaskBlur1080(benchmark::State& state) { mask(state, "blur"); }
void BM_MaskMosaic1080(benchmark::State& state) { mask(state, "mosaic"); }

// The censor step of one aired frame under a held censor: position,
// spans, the masked picture and the tone in place of 20 ms of stereo.
void censor_step(benchmark::State& state, const char* kind) {
  config::CensorConfig settings;
  settings.video_mode = "mask";
  settings.mask = kind;
  settings.held_timeout_ms = 0;  // held for the whole run
  censor::Censor censor(settings);
  censor.set_rates(50.0, 48000);
  censor.hold(true);
  censor::Cover cover;
  const auto frame = picture();
  std::uint64_t seq = 0;
  const censor::PlayerMaker no_fill = [] { return std::optional<fill::FillPlayer>(); };
  ndi::VideoFrame video;
  video.width = kWidth;
  video.height = kHeight;
  std::vector<std::int16_t> audio;
  // The aired picture and sound arrive from the buffer: not part of the step.
  const auto prepare = [&] {
    video.data = frame;
    audio.assign(960 * 2, 100);
  };
  timed(state, prepare, [&] {
    ++seq;
    const censor::Censoring now = censor.on_frame(seq, seq + 1);
    cover.apply(censor, now, video, audio, 2, 0, 50.0, no_fill);
    benchmark::DoNotOptimize(video.data.data());
    benchmark::DoNotOptimize(audio.data());
  });
}

void BM_CensorStepBlur1080p50(benchmark::State& state) { censor_step(state, "blur"); }
void BM_CensorStepMosaic1080p50(benchmark::State& state) { censor_step(state, "mosaic"); }

BENCHMARK(BM_MaskBlur1080)->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(BM_MaskMosaic1080)->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(BM_CensorStepBlur1080p50)->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(BM_CensorStepMosaic1080p50)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace
