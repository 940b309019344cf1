#include "delay/prove.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndi/ndi.hpp"
#include "ndi/testsrc.hpp"

namespace quorvel::prove {
namespace {

TEST(TcTrack, StepsAgainstTheFramePeriod) {
  const struct {
    std::string what;
    std::vector<std::int64_t> timecodes;
    std::int32_t fps_n, fps_d;
    std::uint64_t stamped, gaps, gap_total, repeats, backward;
  } cases[] = {
      {"one period at 25/1", {400000, 800000, 1200000}, 25, 1, 3, 0, 0, 0, 0},
      {"a step of exactly 1.5 periods", {400000, 1000000}, 25, 1, 2, 0, 0, 0, 0},
      {"one step over 1.5 periods", {400000, 1000001}, 25, 1, 2, 1, 200001, 0, 0},
      {"repeat and backward", {400000, 400000, 100000}, 25, 1, 3, 0, 0, 1, 1},
      {"30000/1001 period is 333666", {333666, 667332, 1167831}, 30000, 1001, 3, 0, 0, 0, 0},
      {"30000/1001 gap", {333666, 1167834}, 30000, 1001, 2, 1, 500502, 0, 0},
      {"numerator 0 means 40 ms", {400000, 1000001}, 0, 1, 2, 1, 200001, 0, 0},
      {"unusable 0 clears the last", {400000, 0, 4000000}, 25, 1, 2, 0, 0, 0, 0},
      {"negative and synthesize are unusable",
       {-5, std::numeric_limits<std::int64_t>::max(), 400000, 9223372036854775806}, 25, 1, 2, 1,
       9223372036854375806 - 400000, 0, 0},
  };
  for (const auto& c : cases) {
    TcTrack t;
    for (auto tc : c.timecodes) t.push(tc, c.fps_n, c.fps_d);
    EXPECT_EQ(t.frames, c.timecodes.size()) << c.what;
    EXPECT_EQ(t.stamped, c.stamped) << c.what;
    EXPECT_EQ(t.gaps, c.gaps) << c.what;
    EXPECT_EQ(t.gap_total, c.gap_total) << c.what;
    EXPECT_EQ(t.repeats, c.repeats) << c.what;
    EXPECT_EQ(t.backward, c.backward) << c.what;
  }
}

TEST(TcTrack, Summary) {
  TcTrack t;
  EXPECT_EQ(t.summary(), "not stamped on 0 frames");
  t.push(0, 25, 1);
  t.push(0, 25, 1);
  EXPECT_EQ(t.summary(), "not stamped on 2 frames");
  for (std::int64_t tc : {400000, 800000, 800000, 2000000, 1000000}) t.push(tc, 25, 1);
  EXPECT_EQ(t.summary(), "stamped on 5/7 frames: gaps 1 (80 ms), repeats 1, backward steps 1");
}

TEST(CounterTrack, StepsWithWrapAround) {
  const struct {
    std::string what;
    std::vector<std::optional<std::uint16_t>> readings;
    std::uint64_t present, absent, gaps, missing, repeats;
  } cases[] = {
      {"65535 then 0 is a normal step", {65535, 0}, 2, 0, 0, 0, 0},
      {"10 then 13: one gap, two missing", {10, 13}, 2, 0, 1, 2, 0},
      {"10 then 8 counts nothing", {10, 8}, 2, 0, 0, 0, 0},
      {"a repeat", {10, 10}, 2, 0, 0, 0, 1},
      {"an unreadable frame keeps the sequence", {10, std::nullopt, 11}, 2, 1, 0, 0, 0},
      {"largest forward jump", {0, 32767}, 2, 0, 1, 32766, 0},
      {"half way round is backward", {0, 32768}, 2, 0, 0, 0, 0},
      {"wrapping gap", {65534, 2}, 2, 0, 1, 3, 0},
  };
  for (const auto& c : cases) {
    CounterTrack t;
    for (auto r : c.readings) t.push(r);
    EXPECT_EQ(t.present, c.present) << c.what;
    EXPECT_EQ(t.absent, c.absent) << c.what;
    EXPECT_EQ(t.gaps, c.gaps) << c.what;
    EXPECT_EQ(t.missing, c.missing) << c.what;
    EXPECT_EQ(t.repeats, c.repeats) << c.what;
  }
}

TEST(CounterTrack, Summary) {
  CounterTrack t;
  t.push(std::nullopt);
  EXPECT_EQ(t.summary(), "not present");
  t = CounterTrack{};
  for (int i = 0; i < 250; ++i) t.push(i % 25 == 0 ? std::nullopt : std::optional<std::uint16_t>(100 + i));
  EXPECT_EQ(t.summary().rfind("present on 240/250 frames", 0), 0u) << t.summary();
  EXPECT_EQ(t.summary(), "present on 240/250 frames (101 … 349): gaps 9 (9 frames missing), repeats 0");
}

// The test sender's pattern through the NDI stand-in, captured for 5 s from
// the first picture.
TEST(ProvePattern, CapturedCountersAreConsecutive) {
  setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  auto rt = ndi::Ndi::load();
  ASSERT_TRUE(rt) << rt.error().full();
  const std::string name = "quorvel test prove " + std::to_string(getpid());
  auto tx = rt->sender(name);
  ASSERT_TRUE(tx) << tx.error().full();
  auto rx = rt->receiver(ndi::local_source_name(name), "prove test");
  ASSERT_TRUE(rx) << rx.error().full();

  const auto spec = testsrc::parse("test:320x180@25");
  ASSERT_TRUE(spec);
  std::shared_ptr<ndi::NdiSender> sender = *tx;
  testsrc::Outputs out;
  out.video = [sender](ndi::VideoFrame&& f) {
    return sender->send_video_i420(f.width, f.height, f.frame_rate_n, f.frame_rate_d, f.data, f.interlaced, f.timecode)
        .ok();
  };
  out.audio = [sender](ndi::AudioFrame&& a) {
    return sender->send_audio(a.sample_rate, a.channels, a.samples, a.timestamp).ok();
  };
  out.clock_ns = [] {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  };
  out.log = [](const std::string&) {};
  out.figures = [](const testsrc::Figures&) {};
  std::atomic<bool> stop{false};
  auto pattern = start_pattern(*spec, stop, out);
  ASSERT_TRUE(pattern) << pattern.error().full();

  CounterTrack counters;
  TcTrack timecodes;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> first;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < (first ? *first + std::chrono::seconds(5) : give_up)) {
    auto got = rx->capture(100);
    ASSERT_TRUE(got) << got.error().full();
    if (auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
      if (!first) first = Clock::now();
      counters.push(testsrc::read_counter(*v));
      timecodes.push(v->timecode, v->frame_rate_n, v->frame_rate_d);
    }
  }
  stop = true;
  pattern->join();

  ASSERT_TRUE(first) << "no picture arrived";
  EXPECT_GE(counters.present, 115u) << counters.summary();
  EXPECT_EQ(counters.absent, 0u) << counters.summary();
  EXPECT_EQ(counters.gaps, 0u) << counters.summary();
  EXPECT_EQ(counters.repeats, 0u) << counters.summary();
  EXPECT_EQ(static_cast<std::uint16_t>(*counters.last - *counters.first), counters.present - 1) << counters.summary();
  EXPECT_EQ(timecodes.frames, counters.present);
  std::printf("counter: %s\ntimecode: %s\n", counters.summary().c_str(), timecodes.summary().c_str());
}

}  // namespace
}  // namespace quorvel::prove
