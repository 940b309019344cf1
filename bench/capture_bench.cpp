// The test source and the capture path under load.
//
// Prints:
// - the time to draw one 1080p test picture (mean over 300 pictures);
// - for 1, 2, 4 and 8 encoder channels of 1920x1080@30 (OpenH264 at the
//   default bitrate, audio on, SRT listening with no caller), run together
//   for SECONDS: the CPU per channel (process CPU seconds over the run
//   divided by channels and seconds), the lowest output rate of any
//   channel, the pictures the capture queues refused and the minor page
//   faults per second;
// - the largest of those counts (and then 12 and 16) that held real time:
//   every channel at least 97 % of its rate out and under 1 % of its
//   pictures refused.
//
//   capture_bench [SECONDS [THREADS [COUNT [SOURCE]]]]
// SECONDS defaults to 10, THREADS (the channels' video.threads) to 0,
// automatic; COUNT runs that many channels only (0: the whole series).
// SOURCE "test" (the default) feeds every channel its own test pattern;
// "ndi" feeds each an NDI source of its own through the runtime stand-in,
// sent by a child process (this program again) drawing the same pattern
// with its tone, so the figures are those of the NDI capture path alone.
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "encoder/engine.hpp"
#include "ndi/ndi.hpp"
#include "ndi/testsrc.hpp"
#include "support/test_util.hpp"

namespace engine = quorvel::engine;
namespace ndi = quorvel::ndi;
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

constexpr int kRate = 30;

// The sender of the NDI sources: COUNT senders named "PREFIX i", each
// sent every picture of one 1080p30 test pattern and its tone, until the
// standard input closes. Prints "ready" once the senders exist.
int send_sources(const std::string& prefix, int count) {
  auto rt = ndi::Ndi::load();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().full().c_str());
    return 2;
  }
  std::vector<std::shared_ptr<ndi::NdiSender>> senders;
  for (int i = 0; i < count; ++i) {
    auto tx = rt->sender(fmt::format("{} {}", prefix, i));
    if (!tx) {
      std::fprintf(stderr, "%s\n", tx.error().full().c_str());
      return 2;
    }
    senders.push_back(*tx);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const testsrc::Spec spec{1920, 1080, kRate, 1, false};
  testsrc::Generator gen(spec);
  std::vector<std::uint8_t> picture(gen.picture_bytes());
  const auto start = Clock::now();
  for (std::uint64_t n = 0;; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * static_cast<long long>(n) / kRate));
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) return 0;  // the bench is done (or gone)
    gen.draw(n, picture);
    const std::vector<std::int16_t> audio = gen.next_audio();
    for (auto& tx : senders) {
      (void)tx->send_video_i420(1920, 1080, kRate, 1, picture, false, 0);
      (void)tx->send_audio(48000, 2, audio, 0);
    }
  }
}

// The child that sends `count` NDI sources; its standard input is the
// bench's to close.
class Sources {
 public:
  Sources(const std::string& prefix, int count) {
    int to[2];
    int from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    std::string self = "/proc/self/exe";
    std::string n = std::to_string(count);
    std::string word = "--send";
    std::string name = prefix;
    char* args[] = {self.data(), word.data(), name.data(), n.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    stdin_ = to[1];
    char line[64] = {};
    ready_ = pid_ > 0 && read(from[0], line, sizeof line - 1) > 0 && std::strncmp(line, "ready", 5) == 0;
    close(from[0]);
  }
  ~Sources() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// Runs `count` channels together; true when every one held real time.
// With an NDI prefix, channel i captures the source "PREFIX i".
bool channels(int count, int seconds, std::uint32_t threads, const std::string& ndi_prefix) {
  std::unique_ptr<Sources> sources;
  if (!ndi_prefix.empty()) {
    sources = std::make_unique<Sources>(ndi_prefix, count);
    if (!sources->ready()) {
      std::printf("  the NDI sender did not start\n");
      return false;
    }
  }
  std::vector<std::shared_ptr<engine::StatsCell>> stats;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  for (int i = 0; i < count; ++i) {
    quorvel::config::EncoderSettings s;
    s.ndi.source = ndi_prefix.empty() ? fmt::format("test:1920x1080@{}", kRate)
                                      : ndi::local_source_name(fmt::format("{} {}", ndi_prefix, i));
    s.srt.mode = "listener";
    s.srt.port = quorvel::test::free_udp_port();
    s.video.threads = threads;
    stats.push_back(std::make_shared<engine::StatsCell>());
    std::optional<ndi::Ndi> rt;
    if (!ndi_prefix.empty()) {
      auto loaded = ndi::Ndi::load();
      if (!loaded) {
        std::printf("  %s\n", loaded.error().full().c_str());
        return false;
      }
      rt = std::move(*loaded);
    }
    auto e = engine::Engine::start(s, rt, stats.back(), quorvel::preview::Preview::make(320, 2.0), std::nullopt);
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
  if (std::getenv("NDI_RUNTIME_DIR_V6") == nullptr) setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 1);
  if (argc == 4 && std::strcmp(argv[1], "--send") == 0) return send_sources(argv[2], std::atoi(argv[3]));
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const auto threads = static_cast<std::uint32_t>(argc > 2 ? std::max(0, std::atoi(argv[2])) : 0);
  const int only = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  const bool from_ndi = argc > 4 && std::strcmp(argv[4], "ndi") == 0;
  const std::string prefix = from_ndi ? fmt::format("capture bench {}", getpid()) : std::string();
  std::printf("capture_bench: %d s per run, video.threads %u, %u processors, source %s\n", seconds, threads,
              std::thread::hardware_concurrency(), from_ndi ? "NDI (runtime stand-in)" : "test pattern");
  std::printf("no SRT receiver is connected, so nothing is sent: these figures leave out the transport "
              "(scale_bench runs the program with a receiver per channel)\n");
  if (only > 0) {
    channels(only, seconds, threads, prefix);
    return 0;
  }
  draw_time();
  int largest = 0;
  for (int count : {1, 2, 4, 8, 12, 16}) {
    const bool held = channels(count, seconds, threads, prefix);
    if (held) largest = count;
    if (!held && count >= 8) break;
  }
  std::printf("largest count of 1080p30 %s channels in real time: %d\n", from_ndi ? "NDI" : "test", largest);
  return 0;
}
