/*
 * Tests how a delay is proved from two captures of the same pictures, one on its input and one on
 * its output. TcTrack and CounterTrack take one frame at a time and count gaps and repeats; tables
 * of hand-made sequences pin their limits. The Evaluate tests turn Shot lists into captures with
 * capture_of, pass them to evaluate through evaluated, and compare the verdict and the wording of
 * the report. Two tests use the NDI runtime instead: one captures a generated pattern live and
 * checks its counters, the other listens for a source that does not exist.
 */
#include "delay/prove.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndi/ndi.hpp"
#include "ndi/testsrc.hpp"

namespace quorvel::prove {
namespace {

// push compares a usable timecode with the one before it, in 100 ns units. At 25/1 a period is
// 10,000,000 / 25 = 400000, and only a step over 1.5 periods (600000) is a gap. gap_total takes
// the part beyond one period: 1000001 - 400000 = 600001, less 400000, gives 200001. An equal
// timecode is a repeat and a smaller one a backward step.
TEST(TcTrack, StepsAgainstTheFramePeriod) {
  const struct {
    std::string what;
    std::vector<std::int64_t> timecodes;
    // The period is cut to a whole number: 10,000,000 * 1001 / 30000 = 333666.67 becomes 333666.
    // One and a half periods are then 500499, exactly the step from 667332 to 1167831, so that
    // case has no gap. A numerator of 0 falls back to a period of 400000.
    std::int32_t fps_n, fps_d;
    // Zero, negative values and the int64 maximum are not counted as stamped. A 0 also makes the
    // track forget the timecode before it, so 400000, 0, 4000000 has no gap although the outer two
    // lie nine periods apart. One below the maximum is still usable, which makes for a gap total
    // close to the 64-bit signed limit.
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
    // frames counts unusable timecodes too, so it equals the number of pushes whatever the values
    // were.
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
  // With nothing stamped the summary takes its short form, both for an empty track and, below, for
  // frames whose timecodes were all 0.
  EXPECT_EQ(t.summary(), "not stamped on 0 frames");
  t.push(0, 25, 1);
  t.push(0, 25, 1);
  EXPECT_EQ(t.summary(), "not stamped on 2 frames");
  // Five usable timecodes after two zeros give 5/7. The step from 800000 to 2000000 is 1200000,
  // which is 800000 or 80 ms beyond one period; the doubled 800000 is the repeat and the fall to
  // 1000000 the backward step.
  for (std::int64_t tc : {400000, 800000, 800000, 2000000, 1000000}) t.push(tc, 25, 1);
  EXPECT_EQ(t.summary(), "stamped on 5/7 frames: gaps 1 (80 ms), repeats 1, backward steps 1");
}

// The step between counters is taken modulo 65536, so 65535 to 0 is a step of 1. A step of 0 is a
// repeat, 2 to 32767 is a gap with step - 1 counters missing, and 32768 or more is read as
// backward and counted nowhere but in present. From 65534 to 2 the step is 4, hence three missing.
TEST(CounterTrack, StepsWithWrapAround) {
  const struct {
    std::string what;
    // An empty reading stands for a frame whose counter could not be read. It adds to absent and
    // leaves the last counter alone, so 10, nothing, 11 is still one normal step.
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
  // Ten of the 250 readings are empty: i = 0, 25, ... 225. The counter 100 + i moves on
  // regardless, so an empty reading hides one value, as between 124 and 126, and makes a gap of
  // one. The empty reading at i = 0 has no counter before it, which leaves nine gaps and a range
  // starting at 101.
  for (int i = 0; i < 250; ++i) t.push(i % 25 == 0 ? std::nullopt : std::optional<std::uint16_t>(100 + i));
  EXPECT_EQ(t.summary().rfind("present on 240/250 frames", 0), 0u) << t.summary();
  EXPECT_EQ(t.summary(), "present on 240/250 frames (101 … 349): gaps 9 (9 frames missing), repeats 0");
}

// The test sender's pattern through the NDI stand-in, captured until 125
// pictures have come (or been lost to the receiver: the stand-in counts
// what a receiver that fell behind its ring missed). Every counter step is
// one but those lost pictures, no picture comes twice, and each carries
// its timecode.
TEST(ProvePattern, CapturedCountersAreConsecutive) {
  // The last argument 0 keeps a value already in the environment, so a run can be pointed at
  // another runtime. It has to be set before load.
  setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  auto rt = ndi::Ndi::load();
  ASSERT_TRUE(rt) << rt.error().full();
  // The process id keeps test runs at the same time on one machine from finding each other's
  // sender.
  const std::string name = "quorvel test prove " + std::to_string(getpid());
  auto tx = rt->sender(name);
  ASSERT_TRUE(tx) << tx.error().full();
  auto rx = rt->receiver(ndi::local_source_name(name), "prove test");
  ASSERT_TRUE(rx) << rx.error().full();

  const auto spec = testsrc::parse("test:320x180@25");
  ASSERT_TRUE(spec);
  // The callbacks below each hold a copy of this shared pointer, so the sender lives as long as
  // any of them does.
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
  // An atomic cannot be copied, so the pattern works on this very object; it has to outlive the
  // pattern.
  std::atomic<bool> stop{false};
  auto pattern = start_pattern(*spec, stop, out);
  ASSERT_TRUE(pattern) << pattern.error().full();

  constexpr std::uint64_t kPictures = 125;  // 5 s of the pattern
  CounterTrack counters;
  TcTrack timecodes;
  std::uint64_t lost = 0;  // pictures the stand-in counted as lost to the receiver
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  // Lost pictures count towards the target, so a slow receiver still finishes after about the same
  // stretch of pattern. The deadline ends the loop if no pictures come, and the checks after it
  // then report the shortfall.
  while (counters.present + counters.absent + lost < kPictures && Clock::now() < give_up) {
    auto got = rx->capture(100);
    ASSERT_TRUE(got) << got.error().full();
    if (auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
      counters.push(testsrc::read_counter(*v));
      timecodes.push(v->timecode, v->frame_rate_n, v->frame_rate_d);
    }
    const auto counts = rx->counts();
    ASSERT_TRUE(counts) << counts.error().full();
    // The receiver's figure is a running total, so it replaces the old value; adding it up would
    // count the same loss again on each pass.
    lost = counts->dropped.video_frames;
  }
  stop = true;
  pattern->join();

  // This has to stop the test when nothing was captured, because first and last are dereferenced
  // further down.
  ASSERT_TRUE(counters.first) << "no picture arrived";
  EXPECT_GE(counters.present + counters.absent + lost, kPictures) << counters.summary();
  EXPECT_EQ(counters.absent, 0u) << counters.summary();
  // A picture the receiver dropped must show up as a missing counter, and nothing else may. Any
  // difference means the pattern itself skipped a counter.
  EXPECT_EQ(counters.missing, lost) << counters.summary() << "; the receiver lost " << lost;
  EXPECT_EQ(counters.repeats, 0u) << counters.summary();
  // With no repeats, the distance from first to last is one step per picture after the first plus
  // the missing ones. The cast to 16 bits keeps this true over a wrap: from 65500 to 88 is 124,
  // which fits 125 pictures with none missing.
  EXPECT_EQ(static_cast<std::uint16_t>(*counters.last - *counters.first), counters.present - 1 + counters.missing)
      << counters.summary();
  EXPECT_EQ(timecodes.frames, counters.present);
  std::printf("counter: %s\ntimecode: %s\nlost to the receiver: %llu\n", counters.summary().c_str(),
              timecodes.summary().c_str(), static_cast<unsigned long long>(lost));
}

// Captures made by hand: samples at millisecond offsets from one instant.
struct Shot {
  int at_ms;
  std::uint16_t counter;
  std::int64_t timecode;
  std::int64_t utc = 0;  // 0: the timecode plus 25 ms
};

// Input and output captures share this instant, so the arrival delay between two shots is just the
// difference of their at_ms.
const auto kT0 = std::chrono::steady_clock::now();
// The base also keeps counter 0 from getting timecode 0, which TcTrack would count as not stamped.
constexpr std::int64_t kTc0 = 17'000'000'000'000'000;  // 2023 in 100 ns units

// Makes a capture in which each frame had a readable counter: video equals the number of samples,
// and unreadable and error keep their defaults. The default utc lies 250,000 units of 100 ns after
// the timecode, so the reported timecode age is 25.0 ms however late the shot arrives.
Capture capture_of(const std::vector<Shot>& shots) {
  Capture c;
  for (const auto& s : shots) {
    c.samples.push_back(
        Sample{kT0 + std::chrono::milliseconds(s.at_ms), s.timecode, s.utc != 0 ? s.utc : s.timecode + 250'000,
               s.counter});
    c.timecodes.push(s.timecode, 25, 1);
  }
  c.video = c.samples.size();
  return c;
}

// The input: counters first..last every 40 ms from 0 ms, timecodes one frame apart.
std::vector<Shot> input_frames(std::uint16_t first, std::uint16_t last) {
  std::vector<Shot> out;
  // The timecode follows from the counter alone, so counter 12 has the same one in any list, while
  // at_ms counts from the first frame of this list. The loop variable is an int because a 16-bit
  // one could never pass a last of 65535.
  for (int c = first; c <= last; ++c) out.push_back({(c - first) * 40, static_cast<std::uint16_t>(c), kTc0 + c * 400'000});
  return out;
}

// The same frames `delay_ms` later with their timecodes kept.
std::vector<Shot> delayed(std::vector<Shot> frames, int delay_ms) {
  for (auto& f : frames) f.at_ms += delay_ms;
  return frames;
}

// A newline at the end of the text adds no empty line, so back() is the last printed line and
// size() the number of lines. An empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string evaluated(const Capture& in, const Capture& out, bool* verdict) {
  std::ostringstream err;
  *verdict = evaluate(in, out, err);
  return err.str();
}

// Ten frames return exactly 4000 ms later with their timecodes kept, the plain passing case. Only
// the first five matched frames get a line of their own; the totals still cover all ten.
TEST(Evaluate, AnExactDelayPassesWithTheWholeReport) {
  bool pass = false;
  const auto report = lines_of(evaluated(capture_of(input_frames(0, 9)), capture_of(delayed(input_frames(0, 9), 4000)), &pass));
  EXPECT_TRUE(pass);
  const std::vector<std::string> want = {
      "prove: in: video 10 (counter readable on 10, unreadable 0), audio 0 · timecode stamped on 10/10 frames: gaps 0 "
      "(0 ms), repeats 0, backward steps 0",
      "prove: out: video 10 (counter readable on 10, unreadable 0), audio 0 · timecode stamped on 10/10 frames: gaps 0 "
      "(0 ms), repeats 0, backward steps 0",
      "prove: counter     0  arrival delay   4000.0 ms  timecode age     25.0 ms  timecode Δ +0 (100 ns)  exact",
      "prove: counter     1  arrival delay   4000.0 ms  timecode age     25.0 ms  timecode Δ +0 (100 ns)  exact",
      "prove: counter     2  arrival delay   4000.0 ms  timecode age     25.0 ms  timecode Δ +0 (100 ns)  exact",
      "prove: counter     3  arrival delay   4000.0 ms  timecode age     25.0 ms  timecode Δ +0 (100 ns)  exact",
      "prove: counter     4  arrival delay   4000.0 ms  timecode age     25.0 ms  timecode Δ +0 (100 ns)  exact",
      "prove: matched 10 output frames to input frames (10 input frames in the evaluated window, 0 output frames with "
      "no input match — before capture started, or fills)",
      "prove: delay by arrival: min 4000.0 ms  mean 4000.0 ms  max 4000.0 ms  (spread 0.0 ms)",
      "prove: delay by timecode age at the output: min 25.0 ms  mean 25.0 ms  max 25.0 ms",
      "prove: frames missing in the window: 0 · output frames repeated (holds / fills): 0",
      "prove: timecode in == timecode out on 10/10 matched frames",
      "prove: PASS — frame-exact and timecode-preserving through the delay",
  };
  // Comparing the whole list also catches an extra line or a changed order, which the searches for
  // single lines in the other tests would not.
  EXPECT_EQ(report, want);
}

// Verdicts and the lines that explain them, for captures made to show one
// behaviour each.
TEST(Evaluate, VerdictsAndTheirLines) {
  // The extra shots go at the end, so they must arrive later than those in v to keep the list in
  // arrival order. The held frames below come at 4400 ms, after the last regular one at 4360 ms.
  auto with = [](std::vector<Shot> v, std::vector<Shot> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  auto without = [](std::vector<Shot> v, std::uint16_t counter) {
    std::erase_if(v, [&](const Shot& s) { return s.counter == counter; });
    return v;
  };
  const auto in = input_frames(10, 19);
  // An output frame matches an input frame with its counter that arrived no later: the same
  // instant counts, but input at 5000 ms does not match output at 4000 ms. Missing frames are
  // looked for only between the matched ones, so input 10, 11 and 17 to 19 are not missed when 12
  // to 16 aired. A second output of counter 19 is a repeat, and its timecode must move past 19 *
  // 400'000 to count as continuing.
  const struct {
    std::string what;
    std::vector<Shot> in, out;
    bool pass;
    std::vector<std::string> expected;  // lines the report holds
  } cases[] = {
      {"an output frame arriving at the same instant as its input twin matches",
       {{0, 7, kTc0}}, {{0, 7, kTc0}}, true,
       {"prove: counter     7  arrival delay      0.0 ms  timecode age     25.0 ms  timecode Δ +0 (100 ns)  exact"}},
      {"input outside the matched window is never missing",
       input_frames(10, 19), delayed(input_frames(12, 16), 4000), true,
       {"prove: matched 5 output frames to input frames (5 input frames in the evaluated window, 0 output frames with "
        "no input match — before capture started, or fills)"}},
      {"an input frame inside the window that never aired is missing",
       in, without(delayed(in, 4000), 14), false,
       {"prove: frames missing in the window: 1 · output frames repeated (holds / fills): 0",
        "prove: FAIL — 1 frames missing"}},
      {"a held frame that moves the timecode forward fails on the repeat alone",
       in, with(delayed(in, 4000), {{4400, 19, kTc0 + 20 * 400'000}}), false,
       {"prove: frames missing in the window: 0 · output frames repeated (holds / fills): 1 — 1 continue the timecode "
        "forwards, 0 do not",
        "prove: FAIL — 1 frames repeated (a dump or a rebuild in the window makes this expected — see the figures "
        "above)"}},
      {"a held frame with the same timecode also fails the timecode",
       in, with(delayed(in, 4000), {{4400, 19, kTc0 + 19 * 400'000}}), false,
       {"prove: FAIL — 1 frames repeated (a dump or a rebuild in the window makes this expected — see the figures "
        "above), 1 fill frames did not continue the timecode"}},
      {"a timecode one frame late shows its step and example",
       {{0, 3, kTc0}}, {{4000, 3, kTc0 + 400'000}}, false,
       {"prove: counter     3  arrival delay   4000.0 ms  timecode age     25.0 ms  timecode Δ +400000 (100 ns)",
        "prove: timecode in == timecode out on 0/1 matched frames — 1 differ, e.g. counter 3 tc in " +
            std::to_string(kTc0) + " out " + std::to_string(kTc0 + 400'000) + " (Δ +40.0 ms)",
        "prove: FAIL — 1 timecode mismatches"}},
      {"nothing matched: the FAIL line follows the report lines",
       {{5000, 1, kTc0}}, {{4000, 1, kTc0}, {4040, 2, kTc0}}, false,
       {"prove: FAIL — no output frame matched an input frame"}},
  };
  for (const auto& c : cases) {
    bool pass = false;
    const auto report = lines_of(evaluated(capture_of(c.in), capture_of(c.out), &pass));
    EXPECT_EQ(pass, c.pass) << c.what;
    for (const auto& line : c.expected) {
      // Looks for the complete line, so a number that differs in one digit fails; other lines in
      // the report are ignored.
      EXPECT_NE(std::find(report.begin(), report.end(), line), report.end()) << c.what << "\nwant: " << line;
    }
    // Without a match there are no per-frame or delay lines to print, so the verdict comes right
    // after the input and output lines.
    if (c.what.starts_with("nothing matched")) {
      ASSERT_EQ(report.size(), 3u) << c.what;  // the two report lines and the FAIL line
    }
  }
}

TEST(Evaluate, EarlyOutputFramesCountAsUnmatchedAndDoNotFail) {
  auto out = delayed(input_frames(10, 19), 4000);
  // Counters 5 and 6 are not in the input, which starts at 10, as if they had entered the delay
  // before capture began. They are put in front because they arrive first, and they raise the
  // unmatched count to 2 without touching the verdict.
  out.insert(out.begin(), {{100, 5, kTc0 + 5 * 400'000}, {140, 6, kTc0 + 6 * 400'000}});
  bool pass = false;
  const auto report = evaluated(capture_of(input_frames(10, 19)), capture_of(out), &pass);
  EXPECT_TRUE(pass) << report;
  EXPECT_NE(report.find("(10 input frames in the evaluated window, 2 output frames with no input match"),
            std::string::npos)
      << report;
}

// Frames came but no counter could be read, so there are no samples to match. evaluate must then
// fail and name the side at fault, and still print the capture's error text. Both sides are tried
// in turn.
TEST(Evaluate, ASourceWithoutCountersFailsAtOnce) {
  Capture none;
  none.video = 40;
  none.unreadable = 40;
  none.error = "the source went away";
  for (const auto& [in_empty, what] : {std::pair{true, "the input"}, std::pair{false, "the output"}}) {
    // Starts at the opposite of the expected verdict, so the check below can only hold if evaluate
    // returned false.
    bool pass = true;
    const Capture full = capture_of(input_frames(0, 3));
    const auto report = lines_of(evaluated(in_empty ? none : full, in_empty ? full : none, &pass));
    EXPECT_FALSE(pass);
    ASSERT_EQ(report.size(), 4u) << what;  // one error line and two report lines before
    EXPECT_EQ(report.back(), std::string("prove: FAIL — no counter-stamped frames on ") + what);
    EXPECT_NE(std::find(report.begin(), report.end(), std::string("prove: ") + (in_empty ? "in" : "out") +
                                                          ": the source went away"),
              report.end());
  }
}

// Printing a line for each frame would swamp a long run, so after the first five only counters 50
// and 100 appear here. All 120 mismatches still count in the totals and the verdict.
TEST(Evaluate, PerFrameLinesThinOutAndExamplesStopAtFive) {
  // 120 frames, each aired with its timecode one frame late.
  auto in = input_frames(0, 119);
  auto out = delayed(in, 4000);
  for (auto& f : out) f.timecode += 400'000;
  bool pass = true;
  const auto report = lines_of(evaluated(capture_of(in), capture_of(out), &pass));
  EXPECT_FALSE(pass);
  std::vector<std::string> counters;
  for (const auto& line : report) {
    // The prefix is 15 characters long and the counter is right-aligned in the next five, hence
    // the padded strings expected below.
    if (line.starts_with("prove: counter ")) counters.push_back(line.substr(15, 5));
  }
  EXPECT_EQ(counters, (std::vector<std::string>{"    0", "    1", "    2", "    3", "    4", "   50", "  100"}));
  const auto& tc = *std::find_if(report.begin(), report.end(), [](auto& l) { return l.starts_with("prove: timecode in"); });
  EXPECT_NE(tc.find("— 120 differ, e.g. counter 0 "), std::string::npos) << tc;
  // The examples are separated by semicolons, so four of them mean five examples.
  EXPECT_EQ(std::count(tc.begin(), tc.end(), ';'), 4) << tc;
  EXPECT_EQ(report.back(), "prove: FAIL — 120 timecode mismatches");
}

// Matching goes by a 16-bit counter, so frames 65,536 to 65,539 look like counters 0 to 3 once
// more. They count as four repeats rather than matches, and since their timecodes are later than
// those before them, all four continue the timecode forwards.
TEST(Evaluate, CountersThatComeRoundAgainAreRepeats) {
  // 65,540 frames: the last four carry the counters of the first four again.
  std::vector<Shot> in, out;
  for (int n = 0; n < 65'540; ++n) {
    // The LL suffix moves the product into 64 bits; as an int it would overflow from n = 5369 on.
    // Output is 1 ms behind input so that no frame leaves before it came in.
    in.push_back({n, static_cast<std::uint16_t>(n), kTc0 + n * 400'000LL});
    out.push_back({n + 1, static_cast<std::uint16_t>(n), kTc0 + n * 400'000LL});
  }
  bool pass = true;
  const auto report = evaluated(capture_of(in), capture_of(out), &pass);
  EXPECT_FALSE(pass);
  EXPECT_NE(report.find("output frames repeated (holds / fills): 4 — 4 continue the timecode forwards, 0 do not"),
            std::string::npos);
  EXPECT_NE(report.find("prove: matched 65536 output frames"), std::string::npos);
}

// A source that never appears is not an error for capture_for: it returns an empty capture, and it
// is evaluate that turns missing counters into a failure.
TEST(CaptureFor, AnAbsentSourceGivesNothingAndNoError) {
  setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  auto rt = ndi::Ndi::load();
  ASSERT_TRUE(rt) << rt.error().full();
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  const Capture c = capture_for(*rt, "nobody (absent " + std::to_string(getpid()) + ")", 0.5, stop);
  // stop is never set, so only the 0.5 s limit can end the capture. Coming back sooner would mean
  // it gave up on the source before its time was over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.video, 0u);
  EXPECT_TRUE(c.samples.empty());
}

}  // namespace
}  // namespace quorvel::prove
