// The test source and the capture path under load.
//
// Prints:
// - the time to draw one 1080p test picture (mean over 300 pictures);
// - for 1, 2, 4 and 8 encoder channels of test:1920x1080@30 (OpenH264 at
//   the default bitrate, audio on, SRT listening with no caller), run
//   together for SECONDS: the CPU per channel (process CPU seconds over the
//   run divided by channels and seconds), the lowest output rate of any
//   channel, the pictures the capture queues refused and the minor page
//   faults per second;
// - the largest of those counts (and then 12 and 16) that held real time:
//   every channel at least 97 % of its rate out and under 1 % of its
//   pictures refused.
//
//   capture_bench [SECONDS [THREADS [COUNT]]]
// SECONDS defaults to 10, THREADS (the channels' video.threads) to 0,
// automatic; COUNT runs that many channels only.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "encoder/engine.hpp"
#include "ndi/testsrc.hpp"
#include "support/test_util.hpp"

namespace engine = quorvel::engine;
namespace testsrc = quorvel::testsrc;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
  double cpu = 0.0;
  long minflt = 0;
};

Usage usage() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {s(r.ru_utime) + s(r.ru_stime), r.ru_minflt};
}

void draw_time() {
  const testsrc::Spec spec{1920, 1080, 30, 1, false};
  testsrc::Generator gen(spec);
  std::vector<std::uint8_t> picture(gen.picture_bytes());
  constexpr int kPictures = 300;
  for (int n = 0; n < 10; ++n) gen.draw(static_cast<std::uint64_t>(n), picture);  // warm up
  const auto t0 = Clock::now();
  for (int n = 0; n < kPictures; ++n) gen.draw(static_cast<std::uint64_t>(n), picture);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kPictures;
  std::printf("draw 1920x1080 test picture: %.3f ms\n", ms);
}

// Runs `count` channels together; true when every one held real time.
bool channels(int count, int seconds, std::uint32_t threads) {
  constexpr int kRate = 30;
  std::vector<std::shared_ptr<engine::StatsCell>> stats;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  for (int i = 0; i < count; ++i) {
    quorvel::config::EncoderSettings s;
    s.ndi.source = fmt::format("test:1920x1080@{}", kRate);
    s.srt.mode = "listener";
    s.srt.port = quorvel::test::free_udp_port();
    s.video.threads = threads;
    stats.push_back(std::make_shared<engine::StatsCell>());
    auto e = engine::Engine::start(s, std::nullopt, stats.back(), quorvel::preview::Preview::make(320, 2.0), std::nullopt);
    if (!e) {
      std::printf("  start failed: %s\n", e.error().full().c_str());
      return false;
    }
    engines.push_back(std::move(*e));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // encoders open, pipelines fill
  std::vector<engine::Stats> before;
  for (auto& s : stats) before.push_back(s->snapshot());
  const Usage u0 = usage();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage u1 = usage();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double worst_fps = 1e9;
  std::uint64_t taken = 0, dropped = 0;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const engine::Stats now = stats[i]->snapshot();
    worst_fps = std::min(worst_fps, now.fps_out);
    taken += now.frames_in - before[i].frames_in;
    dropped += now.video_dropped - before[i].video_dropped;
  }
  for (auto& e : engines) e->stop();
  const double per_channel = (u1.cpu - u0.cpu) / secs / count;
  const double drop_share = taken != 0 ? static_cast<double>(dropped) / static_cast<double>(taken) : 1.0;
  const bool held = worst_fps >= 0.97 * kRate && drop_share < 0.01;
  std::printf("  %2d x 1080p30: %.2f core per channel, lowest fps out %.1f, %llu of %llu pictures refused "
              "(%.1f %%), %.0f minor faults/s — %s\n",
              count, per_channel, worst_fps, static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(taken), drop_share * 100.0,
              static_cast<double>(u1.minflt - u0.minflt) / secs, held ? "real time" : "NOT real time");
  std::fflush(stdout);
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const auto threads = static_cast<std::uint32_t>(argc > 2 ? std::max(0, std::atoi(argv[2])) : 0);
  std::printf("capture_bench: %d s per run, video.threads %u, %u processors\n", seconds, threads,
              std::thread::hardware_concurrency());
  if (argc > 3) {
    channels(std::max(1, std::atoi(argv[3])), seconds, threads);
    return 0;
  }
  draw_time();
  int largest = 0;
  for (int count : {1, 2, 4, 8, 12, 16}) {
    const bool held = channels(count, seconds, threads);
    if (held) largest = count;
    if (!held && count >= 8) break;
  }
  std::printf("largest count of 1080p30 test channels in real time: %d\n", largest);
  return 0;
}
