// Fill conforming speed: pictures per second for the conversions an NDI fill
// makes once per received picture (the "pictures_per_s" counter), and sound
// conversion in seconds of audio per second of CPU ("audio_s_per_cpu_s").
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "delay/conform.hpp"

namespace {

using namespace quorvel;

// Each benchmark builds its input once, before the timed loop, so only the conversion is measured.
// Results go through DoNotOptimize, which keeps the compiler from discarding the work. The picture
// cases share one helper and differ only in their sizes, while the sound case runs its own loop.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(fill::i420_bytes(w, h));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

void conform(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  const auto src = picture(sw, sh);
  for (auto _ : state) benchmark::DoNotOptimize(fill::conform_i420(src, sw, sh, dw, dh));
  // One iteration converts one picture, so the iteration count divided by the measured time is
  // pictures per second.
  state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

void BM_Conform1080To720(benchmark::State& state) { conform(state, 1920, 1080, 1280, 720); }
void BM_Conform576To1080(benchmark::State& state) { conform(state, 720, 576, 1920, 1080); }
void BM_Copy1080(benchmark::State& state) { conform(state, 1920, 1080, 1920, 1080); }

void BM_Pcm44100To48000(benchmark::State& state) {
  // One second of interleaved stereo, 88200 samples, so each iteration stands for one second of
  // audio: 500 iterations in 0.25 s of CPU give 2000.
  std::vector<std::int16_t> second(44100 * 2);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::int16_t>(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(fill::conform_pcm(second, 44100, 2, 48000, 2));
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Conform1080To720);
BENCHMARK(BM_Conform576To1080);
BENCHMARK(BM_Copy1080);
BENCHMARK(BM_Pcm44100To48000);

}  // namespace
