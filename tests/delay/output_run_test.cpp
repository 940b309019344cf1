// The running "dout" thread of a started delay: its pace around a stalled
// sink, and the delayed programme end to end through the NDI stand-in to a
// receiver in another process.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "delay/delay.hpp"
#include "delay/output.hpp"
#include "ndi/testsrc.hpp"
#include "support/ndi_peer_recv.hpp"
#include "support/test_util.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using test::eventually;

const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

ndi::Ndi runtime() {
  auto rt = ndi::Ndi::load();
  if (!rt) ADD_FAILURE() << rt.error().full();
  return *rt;
}

std::string unique(const std::string& tag) { return test::unique_name("quorvel dout test", tag); }

// Records when each picture was handed over; the picture numbered
// `stall_at` is held for `stall`.
class StallingSink : public OutputSink {
 public:
  StallingSink(std::size_t stall_at, Clock::duration stall) : stall_at_(stall_at), stall_(stall) {}

  void video(const ndi::VideoFrame&, std::int64_t) override {
    std::size_t n;
    {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
      n = times_.size();
    }
    if (n == stall_at_) {
      std::this_thread::sleep_for(stall_);
      std::lock_guard lock(mutex_);
      resumed_ = Clock::now();
    }
  }
  void audio(std::int32_t, std::uint32_t, std::span<const std::int16_t>, std::int64_t) override {}
  result::Status metadata(std::string_view, std::int64_t) override { return result::ok(); }
  void preview(const ndi::VideoFrame&) override {}
  bool tapped() const override { return true; }
  void tap(ndi::VideoFrame, std::optional<ndi::AudioFrame>) override {}

  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::optional<Clock::time_point> resumed() const {
    std::lock_guard lock(mutex_);
    return resumed_;
  }

 private:
  const std::size_t stall_at_;
  const Clock::duration stall_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::optional<Clock::time_point> resumed_;
};

StartSettings live_test_pattern(std::shared_ptr<OutputSink> sink) {
  StartSettings s;
  s.channel = 1;
  s.delay.source = "test:64x64@25";
  s.delay.depth_s = 0.0;
  s.delay.ndi_name = unique("out");
  s.delay.max_memory_mb = 20;
  s.stats = std::make_shared<SharedDelayStats>();
  s.sink = std::move(sink);
  return s;
}

// The sends that followed the stall's end, as offsets from it.
std::vector<double> after_stall(const StallingSink& sink, std::size_t count) {
  const auto times = sink.times();
  const auto resumed = *sink.resumed();
  std::vector<double> out;
  for (const auto& t : times)
    if (t >= resumed && out.size() < count) out.push_back(std::chrono::duration<double>(t - resumed).count());
  return out;
}

std::size_t after_stall_count(const StallingSink& sink) {
  const auto resumed = sink.resumed();
  if (!resumed) return 0;
  const auto times = sink.times();
  return static_cast<std::size_t>(std::count_if(times.begin(), times.end(), [&](auto t) { return t >= *resumed; }));
}

// Stalled for 5 s, the output starts its pace afresh: the sends that follow
// are one frame interval apart, with no burst to catch up. Stalled for 1 s,
// it catches up the missed ticks at once. A burst would send the 125 ticks
// the long stall missed within milliseconds, and a fresh pace after the
// short one would take 40 ms a send; the bounds leave a starved machine room
// for a late wake-up or two between those.
TEST(OutputThread, AStallOverTwoSecondsRestartsThePaceAShortOneIsCaughtUp) {
  const ndi::Ndi rt = runtime();
  {
    auto sink = std::make_shared<StallingSink>(10, 5s);
    auto engine = DelayEngine::start(rt, live_test_pattern(sink));
    ASSERT_TRUE(engine) << engine.error().full();
    ASSERT_TRUE(eventually([&] { return after_stall_count(*sink) >= 26; }, 20s));
    (*engine)->stop();
    const auto t = after_stall(*sink, 26);
    // The first send after the stall is the restarted tick; the next 25
    // follow at the pace: 1 s between the first and the last, no burst.
    EXPECT_GT(t.back() - t.front(), 0.6) << t.back() - t.front();
    std::size_t close = 0;
    for (std::size_t i = 1; i < t.size(); ++i) close += t[i] - t[i - 1] < 0.005 ? 1 : 0;
    EXPECT_LE(close, 8u);
  }
  {
    auto sink = std::make_shared<StallingSink>(10, 1s);
    auto engine = DelayEngine::start(rt, live_test_pattern(sink));
    ASSERT_TRUE(engine) << engine.error().full();
    ASSERT_TRUE(eventually([&] { return after_stall_count(*sink) >= 26; }, 20s));
    (*engine)->stop();
    // About 25 missed ticks go out at once, then the old pace resumes.
    const auto t = after_stall(*sink, 20);
    EXPECT_LT(t.back() - t.front(), 0.45) << t.back() - t.front();
  }
}


// The test pattern published in this process at 25 fps on the host clock.
// Picture n belongs at epoch + n × 40 ms of the programme's timeline; a
// wake-up of this thread that comes late sends it later, but the delay airs
// it at its place all the same.
class Publisher {
 public:
  Publisher(const ndi::Ndi& rt, std::string name) : thread_([this, rt, name] { run(rt, name); }) {}
  ~Publisher() {
    stop_.store(true);
    thread_.join();
  }
  // The instant picture n belongs to once it has been sent, in the
  // runtime's stamps: 100 ns of the system clock.
  std::optional<std::int64_t> sent(std::size_t n) const {
    std::lock_guard lock(mutex_);
    if (n >= sent_) return std::nullopt;
    return epoch_stamp_ + static_cast<std::int64_t>(n) * 400'000;
  }

 private:
  void run(const ndi::Ndi& rt, const std::string& name) {
    auto sender = rt.sender(name);
    if (!sender) return;
    const testsrc::Spec spec{320, 240, 25, 1, false};
    testsrc::Generator gen(spec);
    std::vector<std::uint8_t> picture(gen.picture_bytes());
    Clock::time_point epoch;
    {
      std::lock_guard lock(mutex_);
      epoch = Clock::now();
      epoch_stamp_ = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    }
    for (std::size_t n = 0; !stop_.load(); ++n) {
      std::this_thread::sleep_until(epoch + n * 40ms);
      gen.draw(n, picture);
      (void)(*sender)->send_video_i420(spec.width, spec.height, 25, 1, picture, false, 0);
      {
        std::lock_guard lock(mutex_);
        sent_ = n + 1;
      }
      const auto audio = gen.next_audio();
      (void)(*sender)->send_audio(48000, 2, audio, 0);
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::int64_t epoch_stamp_ = 0;
  std::size_t sent_ = 0;
  std::thread thread_;
};

// Test pattern → a delay of 4 s → the delay's NDI output read for 60 s by a
// receiver in another process: every counter arrives, in order, sent on by
// the delay 4 s ± one frame after its place. The times are the runtime's
// stamps of the two sends, so a receiver that wakes late changes nothing;
// pictures it lost itself (the runtime counts them) are not the delay's.
TEST(OutputThread, EndToEndTheProgrammeArrivesFourSecondsLateWithoutAGap) {
  const ndi::Ndi rt = runtime();
  const std::string source = unique("source");
  Publisher publisher(rt, source);
  StartSettings s;
  s.channel = 1;
  s.delay.source = ndi::local_source_name(source);
  s.delay.depth_s = 4.0;
  s.delay.fade_build = false;  // every aired picture is programme, never a mix
  s.delay.ndi_name = unique("out");
  s.delay.max_memory_mb = 100;
  s.stats = std::make_shared<SharedDelayStats>();
  s.preview = preview::Preview::make(16, 0.1);
  const auto stats = s.stats;
  auto engine = DelayEngine::start(rt, std::move(s));
  ASSERT_TRUE(engine) << engine.error().full();
  const std::string out_name = ndi::local_source_name(stats->snapshot().ndi_name);
  ASSERT_TRUE(eventually([&] { return stats->snapshot().state == kDelayed; }, 20s)) << stats->snapshot().state;

  test::PeerReceiver peer(out_name, 60);
  const test::PeerSeen seen = peer.wait(120s);
  (*engine)->stop();
  ASSERT_TRUE(seen.ended);
  ASSERT_GE(seen.video.size() + seen.lost_video, 1490u);

  std::vector<double> late_ms;
  for (std::size_t i = 0; i < seen.video.size(); ++i) {
    const auto& v = seen.video[i];
    ASSERT_TRUE(v.counter) << i;
    const auto sent = publisher.sent(*v.counter);
    ASSERT_TRUE(sent) << *v.counter;
    late_ms.push_back(static_cast<double>(v.stamp - *sent) / 10'000.0);
  }
  EXPECT_LE(seen.missing_counters(), seen.lost_video) << "pictures the delay did not send on";
  std::sort(late_ms.begin(), late_ms.end());
  const double median = late_ms[late_ms.size() / 2];
  std::printf("lateness over %zu frames: min %.1f ms, median %.1f ms, max %.1f ms; %llu lost by the receiver\n",
              late_ms.size(), late_ms.front(), median, late_ms.back(),
              static_cast<unsigned long long>(seen.lost_video));
  EXPECT_NEAR(median, 4000.0, 40.0);
  // Frames within one frame of 4 s (two paces on one clock), with 25 ms for
  // a late wake-up of the delay's output; out of place by more, a frame is
  // on the wrong tick. A busy machine may push a few further.
  const std::size_t outside = static_cast<std::size_t>(std::count_if(
      late_ms.begin(), late_ms.end(), [](double ms) { return ms < 3960.0 - 25.0 || ms > 4040.0 + 25.0; }));
  EXPECT_LE(outside, late_ms.size() / 50) << "min " << late_ms.front() << " max " << late_ms.back();
}

}  // namespace
}  // namespace quorvel::delay
