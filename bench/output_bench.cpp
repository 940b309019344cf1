// The delay output's tick at 1080p50: the time one tick takes (commands,
// the buffer step, fill, the composition, audio processing and the
// hand-over to a sink that discards), median and p99 in ms beside the 20 ms
// frame period. First the plain delayed programme, without a tap and with
// one encoder tap (which gets its own copy of every picture). Then two
// dissolves: from the delayed programme into the newest frame (a rollout,
// two buffered pictures and a copy per tick) and from the fill into the
// programme (the end of a build). Then a held censor with a mask on the
// aired 1080p50 picture (blur and mosaic at the default strength, with the
// tone in place of the sound), and the masking of one picture alone for
// comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "delay/censor_mask.hpp"
#include "delay/output.hpp"
#include "delay/splice.hpp"

namespace {

using namespace quorvel;
using delay::Clock;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr int kTicks = 750;  // 15 s of programme

class NullSink : public delay::OutputSink {
 public:
  explicit NullSink(bool tapped) : tapped_(tapped) {}
  void video(const ndi::VideoFrame&, std::int64_t) override {}
  void audio(std::int32_t, std::uint32_t, std::span<const std::int16_t>, std::int64_t) override {}
  result::Status metadata(std::string_view, std::int64_t) override { return result::ok(); }
  void preview(const ndi::VideoFrame&) override {}
  bool tapped() const override { return tapped_; }
  void tap(ndi::VideoFrame, std::optional<ndi::AudioFrame>) override {}

 private:
  bool tapped_;
};

struct Bench {
  std::shared_ptr<delay::SharedFifo> fifo = std::make_shared<delay::SharedFifo>();
  chan::Sender<delay::Cmd> commands;
  std::unique_ptr<delay::Output> out;
  Clock::time_point now = Clock::now();
  ndi::VideoFrame picture;
  std::uint64_t fed = 0;

  explicit Bench(double depth_s, std::optional<config::CensorConfig> censor = std::nullopt, bool tapped = true) {
    config::DelayConfig cfg;
    cfg.depth_s = depth_s;
    cfg.fade_ms = 60'000;  // the dissolve outlasts the measurement
    if (censor) {
      cfg.censor = *censor;
      cfg.fade_ms = 0;  // the cover at its full level: the mask replaces the picture
      cfg.fade_build = false;
    }
    auto [tx, rx] = chan::unbounded<delay::Cmd>();
    commands = std::move(tx);
    delay::OutputInputs in;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.stats = std::make_shared<delay::SharedDelayStats>();
    in.fifo = fifo;
    in.commands = std::make_shared<chan::Receiver<delay::Cmd>>(std::move(rx));
    in.sink = std::make_shared<NullSink>(tapped);
    in.config = cfg;
    in.started = now;
    in.fill = std::make_shared<fill::FillManager>(cfg.fill, std::nullopt, 4'000'000'000);
    out = std::make_unique<delay::Output>(std::move(in));
    picture.width = kW;
    picture.height = kH;
    picture.frame_rate_n = 50;
    picture.frame_rate_d = 1;
    picture.data.resize(std::size_t{kW} * kH * 3 / 2);
    for (std::size_t i = 0; i < picture.data.size(); ++i) picture.data[i] = static_cast<std::uint8_t>(i * 13);
  }

  // What the ingest does for one picture: not part of the tick.
  void feed() {
    delay::Slot s;
    s.video = picture;
    s.video.seq = fed++;
    s.audio.assign(960 * 2, 1000);
    s.arrived = now;
    std::lock_guard lock(fifo->mutex);
    fifo->fifo.bytes += delay::slot_bytes(s);
    fifo->fifo.sample_rate = 48000;
    fifo->fifo.channels = 2;
    ++fifo->fifo.frames_in;
    fifo->fifo.slots.push_back(std::move(s));
  }
  // One frame interval; gives the tick's time in ms.
  double step() {
    feed();
    now += std::chrono::milliseconds(20);
    const auto begin = Clock::now();
    out->serve_commands(now);
    if (!out->raster_locked())
      out->lock_raster(now);
    else
      out->tick(now);
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  }
};

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%-44s median %6.2f ms  p99 %6.2f ms  (frame period 20.00 ms, %zu ticks)\n", name, median, p99,
              ms.size());
}

}  // namespace

int main() {
  for (const bool tapped : {false, true}) {
    // Delayed by 2 s, no dissolve, nothing censored: each tick airs the
    // oldest buffered picture as it is.
    Bench b(2.0, std::nullopt, tapped);
    b.commands.send(delay::Cmd{delay::Cmd::Fades{delay::FadeSettings{0, false, false, false}}});  // cuts only
    b.step();
    for (int i = 0; i < 150; ++i) b.step();  // built
    std::vector<double> ms;
    for (int i = 0; i < kTicks; ++i) ms.push_back(b.step());
    report(tapped ? "1080p50 delayed programme, one encoder tap" : "1080p50 delayed programme, no tap", ms);
  }
  {
    // The per-byte blend of two 1080p pictures alone, into a fresh buffer
    // each time (its page faults included), for comparison.
    const std::vector<std::uint8_t> a(std::size_t{kW} * kH * 3 / 2, 7), b(a.size(), 200);
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      const auto begin = Clock::now();
      auto out = delay::blend_video(a, b, 0.3f);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      if (out[0] == 1) std::printf(" ");
    }
    report("1080p picture blend alone (fresh buffer)", ms);
  }
  {
    // Delayed by 2 s, then a rollout by dissolve: every tick blends the
    // aired picture into a copy of the newest.
    Bench b(2.0);
    b.step();
    for (int i = 0; i < 150; ++i) b.step();
    b.commands.send(delay::Cmd{delay::Cmd::Rollout{}});
    std::vector<double> ms;
    for (int i = 0; i < kTicks; ++i) ms.push_back(b.step());
    report("1080p50 rollout dissolve (programme → newest)", ms);
  }
  {
    // A build completing: the fill dissolves into the delayed programme.
    Bench b(2.0);
    b.step();
    for (int i = 0; i < 100; ++i) b.step();
    std::vector<double> ms;
    for (int i = 0; i < kTicks; ++i) ms.push_back(b.step());
    report("1080p50 build dissolve (fill → programme)", ms);
  }
  for (const char* mask : {"blur", "mosaic"}) {
    // One picture masked alone.
    std::vector<std::uint8_t> frame(std::size_t{kW} * kH * 3 / 2);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i * 7 + i / kW) & 0xFF);
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      const auto begin = Clock::now();
      auto out = censor::mask_i420(frame, kW, kH, mask, 24);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      if (out && (*out)[0] == 1) std::printf(" ");
    }
    report(mask[0] == 'b' ? "1080p picture blur mask alone" : "1080p picture mosaic mask alone", ms);
  }
  for (const char* mask : {"blur", "mosaic"}) {
    // Delayed by 2 s under a held censor: every aired picture is masked
    // and its sound replaced by the tone.
    config::CensorConfig censor;
    censor.video_mode = "mask";
    censor.mask = mask;
    censor.held_timeout_ms = 0;  // held for the whole run
    Bench b(2.0, censor);
    b.step();
    for (int i = 0; i < 120; ++i) b.step();
    b.commands.send(delay::Cmd{delay::Cmd::CensorHold{true}});
    std::vector<double> ms;
    for (int i = 0; i < kTicks; ++i) ms.push_back(b.step());
    report(mask[0] == 'b' ? "1080p50 held censor, blur mask" : "1080p50 held censor, mosaic mask", ms);
  }
  return 0;
}
