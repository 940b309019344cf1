#include "app/tools.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>

#include "delay/delay.hpp"
#include "media/preview.hpp"
#include "media/scte.hpp"
#include "ndi/ndi.hpp"
#include "ndi/testsrc.hpp"
#include "support/test_util.hpp"

namespace quorvel::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program that runs the tools as the system's entry does.
constexpr const char* kProgram = QUORVEL_TOOL_PROGRAM;

// NDI names of this test process.
std::string unique(const std::string& what) { return "quorvel tools " + what + " " + std::to_string(getpid()); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string text_of(const std::string& path) {
  const auto bytes = test::read_file(path);
  return {bytes.begin(), bytes.end()};
}

// Standard error of the program split after its first line, the NDI set-up
// text that start-up prints before any tool runs.
std::pair<std::string, std::string> after_setup(const std::string& err) {
  const auto end = err.find('\n');
  if (end == std::string::npos) return {err, ""};
  return {err.substr(0, end), err.substr(end + 1)};
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0); }

  // Runs the tool program with `args` to its end (at most `limit`); its exit
  // code, standard output and standard error after the start-up's NDI set-up
  // line.
  struct Ran {
    int code;
    std::string out, setup, err;
  };
  Ran run_tool(std::vector<std::string> args, std::chrono::milliseconds limit = 30s,
               const std::vector<std::string>& env = {}, const std::string& program = kProgram) {
    std::vector<std::string> argv;
    if (!env.empty()) {
      argv.push_back("env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_ / ("out" + std::to_string(runs_));
    const std::string err = dir_ / ("err" + std::to_string(runs_));
    ++runs_;
    test::Child child(argv, out, err);
    const int code = child.wait_for(limit);
    auto [setup, rest] = after_setup(text_of(err));
    return {code, text_of(out), setup, rest};
  }

  test::TempDir dir_;
  int runs_ = 0;
};

// ---- choosing the tool ----

TEST(Pick, FirstPresentInPrecedenceAnywhereOnTheLine) {
  const struct {
    std::vector<std::string> args;
    std::optional<Tool> tool;
  } cases[] = {
      {{"q", "--testsend", "a", "b", "--list"}, Tool::List},
      {{"q", "--prove-delay", "a", "b", "--selftest"}, Tool::Selftest},
      {{"q", "--testsend", "n", "p", "--probe"}, Tool::Probe},
      {{"q", "--testsend", "n", "p", "--prove-delay", "a", "b"}, Tool::ProveDelay},
      {{"q", "--config", "x.json", "--testsend", "n", "p"}, Tool::TestSend},
      {{"q", "--headless"}, std::nullopt},
      {{"q", "--List", "-list", "list", "--list "}, std::nullopt},  // exact, whole arguments only
      {{"--list"}, std::nullopt},                                   // the program path is no option
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.args), c.tool) << testing::PrintToString(c.args);
  }
}

TEST(ProveSeconds, ParsedThenLimitedToTwoThroughAnHour) {
  const struct {
    std::vector<std::string> tail;  // after IN OUT
    double seconds;
  } cases[] = {
      {{}, 15.0},      {{"1"}, 2.0},     {{"9999"}, 3600.0}, {{"abc"}, 15.0}, {{"10"}, 10.0},
      {{"2.5"}, 2.5},  {{"10s"}, 15.0},  {{""}, 15.0},       {{"nan"}, 15.0}, {{"inf"}, 3600.0},
      {{"-4"}, 2.0},   {{"1e2"}, 100.0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"q", "--prove-delay", "in", "out"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(prove_seconds(args), c.seconds) << testing::PrintToString(c.tail);
  }
}

// ---- the self-test ----

// The step lines as patterns, in order; `nvidia` the lines between the GPU
// line and the x265 line.
std::vector<std::string> selftest_lines(const std::vector<std::string>& nvidia, const std::string& x265,
                                        const std::string& de265, const std::string& ndi) {
  std::vector<std::string> want = {
      R"(selftest: video encoder 1280x720@25 \.\.\.)",
      R"(selftest: video OK — 30 frames, [1-9][0-9]* bytes, [1-9][0-9]* IDR)",
      R"(selftest: audio encoder 48 kHz stereo \.\.\.)",
      R"(selftest: audio OK — 4[5-7] AAC frames from 1 s)",
      R"(selftest: mux OK — 1 packets for a 1-NAL AU)",
      R"(selftest: decoders OK \(OpenH264 \+ FDK AAC\))",
  };
  want.insert(want.end(), nvidia.begin(), nvidia.end());
  want.insert(want.end(), {x265, de265, R"(selftest: NDI runtime \.\.\.)", ndi});
  return want;
}

void expect_lines_match(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  ASSERT_EQ(lines.size(), patterns.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i << ": " << lines[i];
  }
}

TEST_F(ToolsTest, SelftestOnThisMachineRunsEveryStepInOrderAndSucceeds) {
  const Ran ran = run_tool({"--selftest"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  expect_lines_match(lines_of(ran.err),
                     selftest_lines({R"(selftest: GPU — no NVIDIA GPU \(no NVIDIA driver library \(NVML\) found\))",
                                     R"(selftest: CUDA — CUDA driver library not found \(libcuda\.so\.1\))"},
                                    "selftest: x265 software HEVC encoder available",
                                    "selftest: libde265 software HEVC decoder available", "selftest: NDI OK"));
}

TEST_F(ToolsTest, SelftestWithAGpuTriesEveryNvidiaPathAndReportsMissingHevcLibraries) {
  SelftestLibraries libs;
  libs.drivers = codec::Drivers{QUORVEL_FAKE_NVIDIA, QUORVEL_FAKE_NVIDIA, QUORVEL_FAKE_NVIDIA};
  libs.nvml = QUORVEL_FAKE_NVIDIA;
  libs.nvenc_probe = QUORVEL_FAKE_NVIDIA;
  libs.x265 = {"libx265-absent.so"};
  libs.de265 = {"libde265-absent.so"};
  std::ostringstream err;
  const auto done = selftest(config::Config{}, err, libs);
  ASSERT_TRUE(done) << done.error().full();
  expect_lines_match(lines_of(err.str()),
                     selftest_lines({R"(selftest: GPU — Fake RTX · driver 550\.54 · NVENC API 12\.2)",
                                     R"(selftest: CUDA context on Fake RTX)",
                                     R"(selftest: NVENC H\.264 OK — 10 frames, [0-9]+ bytes)",
                                     R"(selftest: NVDEC H\.264 parser OK)",
                                     R"(selftest: NVENC HEVC OK — 10 frames, [0-9]+ bytes)",
                                     R"(selftest: NVDEC HEVC parser OK)",
                                     R"(selftest: NVENC H\.264 INTERLACED \(1080i25 field pictures\) OK — 10 frames, )"
                                     R"([0-9]+ bytes)"},
                                    R"(selftest: x265: libx265 not found \(libx265-absent\.so\) — no software HEVC )"
                                    R"(encoder)",
                                    R"(selftest: libde265: libde265 not found \(libde265-absent\.so\) — no software )"
                                    R"(HEVC decoder)",
                                    "selftest: NDI OK"));
}

TEST_F(ToolsTest, SelftestStopsWhereTheSoftwareEncoderFails) {
  config::Config broken;
  broken.channels.front().video.bitrate_kbps = 0;
  std::ostringstream err;
  const auto done = selftest(broken, err);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full().rfind("openh264", 0), 0u) << done.error().full();
  EXPECT_EQ(err.str(), "selftest: video encoder 1280x720@25 ...\n");
}

// ---- the probe ----

ndi::VideoFrame picture_with(std::int64_t timecode, std::optional<std::uint16_t> counter) {
  const testsrc::Spec spec{.width = 64, .height = 64, .fps_num = 25, .fps_den = 1};
  ndi::VideoFrame f;
  f.width = 64;
  f.height = 64;
  f.frame_rate_n = 25;
  f.frame_rate_d = 1;
  f.fourcc = ndi::kFourccUyvy;
  f.timestamp = 42;
  f.timecode = timecode;
  f.data.assign(testsrc::Generator(spec).picture_bytes(), 128);  // grey: no readable stripe
  if (counter) testsrc::Generator(spec).draw(*counter, f.data);
  return f;
}

TEST(ProbeTally, LinesPerKindOfCaptureAndTheSummary) {
  ProbeTally tally;
  std::ostringstream err;
  std::optional<std::string> note;
  const std::int64_t now = ndi::utc_100ns();
  // Unstamped timecodes never give the age line, even on the 1st and 26th picture.
  tally.take(picture_with(0, 7), note, now, err);
  for (int i = 0; i < 24; ++i) tally.take(picture_with(now - 1'000'000, 8 + i), note, now, err);
  tally.take(picture_with(std::numeric_limits<std::int64_t>::max(), 32), note, now, err);
  EXPECT_EQ(err.str(), "");
  // The 51st picture, stamped 120 ms ago, with its counter; the 76th without one.
  for (int i = 0; i < 25; ++i) tally.take(picture_with(now - 1'200'000, 33 + i), note, now, err);
  for (int i = 0; i < 25; ++i) tally.take(picture_with(now - 1'200'000, std::nullopt), note, now, err);

  ndi::AudioFrame audio;
  audio.channels = 2;
  audio.sample_rate = 48000;
  audio.samples.assign(3840, 0);
  audio.timestamp = 99;
  tally.take(audio, note, now, err);
  tally.take(ndi::Nothing{}, note, now, err);
  note = "audio frame rejected: FourCC XXXX";
  tally.take(ndi::Nothing{}, note, now, err);
  EXPECT_FALSE(note);  // taken
  tally.take(ndi::ErrorFrame{}, note, now, err);
  tally.take(ndi::Metadata{"<ndi_tally/>"}, note, now, err);
  const scte::Cue sent = scte::Cue::originate(scte::SpliceRequest{}, 1);
  tally.take(ndi::Metadata{sent.to_vanc_xml()}, note, now, err);
  const std::string described =
      scte::Cue::from_104(scte::Source::ndi, *scte::read_vanc_user_data(sent.to_vanc_xml()), 2).describe();

  EXPECT_EQ(lines_of(err.str()), (std::vector<std::string>{
                                     "probe: frame timecode age 120 ms (delay through the chain) · counter 57",
                                     "probe: frame timecode age 120 ms (delay through the chain)",
                                     "probe: audio frame rejected: FourCC XXXX",
                                     "probe: SCTE cue #1 — " + described,
                                 }));
  EXPECT_EQ(tally.summary(),
            (std::vector<std::string>{
                "probe: video 76 (64x64 @ 25/1 UYVY progressive ts 42 tc 0), audio 1 (2 ch @ 48000 Hz, 1920 samples, "
                "ts 99), idle 2, errors 1",
                "probe: timecode stamped on 74/76 frames: gaps 0 (0 ms), repeats 72, backward steps 0",
                "probe: counter stripe present on 51/76 frames (7 … 57): gaps 0 (0 frames missing), repeats 0",
                "probe: metadata documents 2, SCTE cues 1 (first: " + described + ")",
            }));
}

TEST(ProbeTally, NothingSeen) {
  EXPECT_EQ(ProbeTally().summary(), (std::vector<std::string>{
                                        "probe: video 0 (-), audio 0 (-), idle 0, errors 0",
                                        "probe: timecode not stamped on 0 frames",
                                        "probe: counter stripe not present",
                                        "probe: metadata documents 0, SCTE cues 0",
                                    }));
}

TEST_F(ToolsTest, ProbeSourceComesFromTheArgumentElseTheFirstChannel) {
  config::Config channel;
  channel.channels.front().ndi.source = "HOST (configured)";
  config::Config none;
  none.channels.clear();
  const struct {
    const config::Config* config;
    std::vector<std::string> args;
    std::string source;
  } cases[] = {
      {&channel, {"q", "--probe", "--config"}, "--config"},  // even one that looks like an option
      {&channel, {"q", "--probe"}, "HOST (configured)"},
      {&none, {"q", "--probe"}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    const auto done = probe(*c.config, c.args, err, 0.3);
    ASSERT_TRUE(done) << done.error().full();
    const auto lines = lines_of(err.str());
    ASSERT_EQ(lines.size(), 5u) << err.str();
    EXPECT_EQ(lines.front(), "probe: connected to '" + c.source + "', capturing for 0 s ...");
    EXPECT_EQ(lines[1].substr(0, 37), "probe: video 0 (-), audio 0 (-), idle");
  }
}

// ---- usage and a missing runtime, as separate processes ----

TEST_F(ToolsTest, BadArgumentsGiveTheUsageTextAndExitOne) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--prove-delay"}, "Error: usage: --prove-delay <ndi source in> <ndi source out> [seconds]\n"},
      {{"--prove-delay", "only-in"}, "Error: usage: --prove-delay <ndi source in> <ndi source out> [seconds]\n"},
      {{"--testsend"}, "Error: usage: --testsend <ndi name> test:WxH@RATE[p|i]\n"},
      {{"--testsend", "name"}, "Error: usage: --testsend <ndi name> test:WxH@RATE[p|i]\n"},
      {{"--testsend", "name", "1280x720@25"}, "Error: not a test spec: 1280x720@25 (want test:WxH@RATE[p|i])\n"},
      {{"--testsend", "name", "test:1280x720"}, "Error: not a test spec: test:1280x720 (want test:WxH@RATE[p|i])\n"},
  };
  for (const auto& c : cases) {
    const Ran ran = run_tool(c.args, 20s);
    EXPECT_EQ(ran.code, 1) << testing::PrintToString(c.args);
    EXPECT_TRUE(ran.setup.starts_with("NDI config: ")) << ran.setup;
    EXPECT_EQ(ran.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(ran.out, "");
  }
}

TEST_F(ToolsTest, WithoutTheNdiRuntimeListAndProbeFailButTheSelftestReportsIt) {
  // A copy of the program, without the build's runtime beside it.
  const test::TempDir empty;
  const std::string program = empty / "quorvel";
  std::filesystem::copy_file(kProgram, program);
  const std::vector<std::string> env = {"NDI_RUNTIME_DIR_V6=" + empty.path().string(),
                                        "NDI_RUNTIME_DIR_V5=" + empty.path().string()};
  for (const auto& tool : {"--list", "--probe"}) {
    const Ran ran = run_tool({tool}, 20s, env, program);
    EXPECT_EQ(ran.code, 1) << tool;
    EXPECT_EQ(ran.err.rfind("Error: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find("libndi.so.6"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "") << tool;
  }
  const Ran ran = run_tool({"--selftest"}, 30s, env, program);
  EXPECT_EQ(ran.code, 0) << ran.err;
  const auto lines = lines_of(ran.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("selftest: NDI NOT available: ", 0), 0u) << lines.back();
}

// ---- the source list and the probe against real sources ----

TEST_F(ToolsTest, ListWritesSourceNamesToStandardOutputOnly) {
  auto rt = ndi::Ndi::load();
  ASSERT_TRUE(rt) << rt.error().full();
  const std::string name = unique("list");
  auto tx = rt->sender(name);
  ASSERT_TRUE(tx) << tx.error().full();
  const Ran ran = run_tool({"--list"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  const auto names = lines_of(ran.out);
  EXPECT_NE(std::find(names.begin(), names.end(), ndi::local_source_name(name)), names.end()) << ran.out;
}

// A test sender as a separate process, stopped by ctrl-c.
class Sender {
 public:
  Sender(const std::string& name, const std::string& pattern, const std::string& err_path)
      : child_({kProgram, "--testsend", name, pattern}, "", err_path), err_path_(err_path) {}

  // Sends ctrl-c and gives the exit code.
  int interrupt() {
    child_.signal(SIGINT);
    return child_.wait_for(10s);
  }
  std::string err() const { return after_setup(text_of(err_path_)).second; }

 private:
  test::Child child_;
  std::string err_path_;
};

// The probe counts every picture it takes, and each carries the sender's
// counter: the counters it saw run without a gap, one picture each. How
// many come in its 5 s depends on how soon the busy sender makes them; a
// probe that stopped early ends before its 5 s are up.
TEST_F(ToolsTest, ProbeReportsWhatATestSenderDeliversInFiveSeconds) {
  const std::string name = unique("probe");
  Sender sender(name, "test:320x180@25", dir_ / "testsend.err");
  const auto begin = Clock::now();
  const Ran ran = run_tool({"--probe", ndi::local_source_name(name)});
  const auto took = Clock::now() - begin;
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_GE(took, 5s);
  const auto lines = lines_of(ran.err);
  ASSERT_GE(lines.size(), 5u) << ran.err;
  EXPECT_EQ(lines.front(), "probe: connected to '" + ndi::local_source_name(name) + "', capturing for 5 s ...");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[lines.size() - 4], m,
                               std::regex(R"(probe: video ([0-9]+) \(320x180 @ 25/1 I420 progressive ts [0-9]+ tc )"
                                          R"([0-9]+\), audio ([0-9]+) \(2 ch @ 48000 Hz, 1920 samples, ts [0-9]+\), )"
                                          R"(idle [0-9]+, errors 0)")))
      << lines[lines.size() - 4];
  // Up to 5 s of 25 frames a second, less what the connection took.
  const int video = std::stoi(m[1]);
  EXPECT_GE(video, 50);
  EXPECT_LE(video, 126);
  EXPECT_GE(std::stoi(m[2]), 50);
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("probe: timecode stamped on ")) << lines[lines.size() - 3];
  std::smatch c;
  ASSERT_TRUE(std::regex_match(
      lines[lines.size() - 2], c,
      std::regex(R"(probe: counter stripe present on ([0-9]+)/([0-9]+) frames \(([0-9]+) … ([0-9]+)\): )"
                 R"(gaps 0 \(0 frames missing\), repeats 0)")))
      << lines[lines.size() - 2];
  EXPECT_EQ(std::stoi(c[1]), video) << lines[lines.size() - 2];
  EXPECT_EQ(std::stoi(c[2]), video) << lines[lines.size() - 2];
  EXPECT_EQ(std::stoi(c[4]) - std::stoi(c[3]) + 1, video) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "probe: metadata documents 0, SCTE cues 0");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(probe: frame timecode age [0-9]+ ms \(delay through the )"
                                                    R"(chain\) · counter [0-9]+)")))
      << lines[1];
  EXPECT_EQ(sender.interrupt(), 0) << sender.err();
}

// ---- the test sender ----

// Runs the test sender in this process until `frames` pictures arrived at a
// receiver, then stops it; the pictures and its report.
struct Sent {
  std::vector<ndi::VideoFrame> pictures;
  std::string report;
  bool ok = false;
};
Sent send_until(const std::string& pattern, std::size_t frames) {
  Sent sent;
  auto rt = ndi::Ndi::load();
  if (!rt) return sent;
  const std::string name = unique("send " + pattern);
  auto rx = rt->receiver(ndi::local_source_name(name), "tools test");
  if (!rx) return sent;
  std::atomic<bool> stop{false};
  std::ostringstream err;
  result::Status done;
  std::thread tool([&] { done = testsend({"q", "--testsend", name, pattern}, stop, err); });
  const auto give_up = Clock::now() + 30s;
  while (sent.pictures.size() < frames && Clock::now() < give_up) {
    auto got = rx->capture(100);
    if (!got) break;
    if (auto* v = std::get_if<ndi::VideoFrame>(&*got)) sent.pictures.push_back(std::move(*v));
  }
  stop = true;
  tool.join();
  sent.ok = done.ok();
  sent.report = err.str();
  return sent;
}

TEST_F(ToolsTest, TestSenderPublishesCountedStampedPicturesInTheScanAsked) {
  for (const auto& [pattern, interlaced] : {std::pair{"test:640x360@50", false}, std::pair{"test:640x360@50i", true}}) {
    const std::int64_t before = ndi::utc_100ns();
    const Sent sent = send_until(pattern, 20);
    ASSERT_TRUE(sent.ok) << pattern << "\n" << sent.report;
    ASSERT_EQ(sent.pictures.size(), 20u) << pattern;
    prove::CounterTrack counters;
    for (const auto& p : sent.pictures) {
      EXPECT_EQ(p.interlaced, interlaced) << pattern;
      EXPECT_EQ(p.width, 640u);
      EXPECT_EQ(p.frame_rate_n, 50);
      EXPECT_GE(p.timecode, before) << "the generator's UTC time";
      EXPECT_LE(p.timecode, ndi::utc_100ns());
      counters.push(testsrc::read_counter(p));
    }
    EXPECT_EQ(counters.present, 20u) << counters.summary();
    EXPECT_EQ(counters.gaps + counters.repeats, 0u) << counters.summary();
    const auto lines = lines_of(sent.report);
    ASSERT_EQ(lines.size(), 2u) << sent.report;  // no progress line within 5 s
    EXPECT_EQ(lines[0], "testsend: '" + unique(std::string("send ") + pattern) + "' ← " + pattern +
                            " (counter stripe + capture timecode on every frame; Ctrl-C to stop)");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("testsend: stopped after [0-9]+ frames"))) << lines[1];
  }
}

TEST_F(ToolsTest, TestSenderStoppedBeforeItsFirstFrame) {
  std::atomic<bool> stop{true};
  std::ostringstream err;
  const auto done = testsend({"q", "--testsend", unique("early"), "test:320x180@25"}, stop, err);
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(lines_of(err.str()).back(), "testsend: stopped after 0 frames");
}

TEST_F(ToolsTest, TestSenderWhoseSendFailsEndsWithTheErrorInOrder) {
  // A runtime without the audio send: the first audio block fails.
  const Ran ran = run_tool({"--testsend", unique("mute"), "test:320x180@25"}, 20s,
                           {std::string("NDI_RUNTIME_DIR_V6=") + QUORVEL_NDI_MUTE_DIR});
  EXPECT_EQ(ran.code, 1) << ran.err;  // an exit, not an abort with the generator still running
  const auto lines = lines_of(ran.err);
  ASSERT_EQ(lines.size(), 2u) << ran.err;
  EXPECT_TRUE(lines[0].starts_with("testsend: '")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Error: NDI symbol NDIlib_send_send_audio_v3")) << lines[1];
}

// ---- the delay proof across three processes ----

// The running delay between the test sender and the proof: a delay engine
// of `depth` on `in`, airing as `out`, returned once it has built its depth.
std::unique_ptr<delay::DelayEngine> start_delay(const ndi::Ndi& ndi, const std::string& in_source,
                                                const std::string& out_name, std::chrono::milliseconds depth) {
  delay::StartSettings s;
  s.channel = 1;
  s.delay.source = in_source;
  s.delay.ndi_name = out_name;
  s.delay.depth_s = std::chrono::duration<double>(depth).count();
  s.delay.fade_build = false;  // every aired picture is programme, never a mix with fill
  s.delay.timecode = "passthrough";
  s.delay.max_memory_mb = 200;
  s.stats = std::make_shared<delay::SharedDelayStats>();
  s.preview = preview::Preview::make(16, 0.1);
  const auto stats = s.stats;
  auto engine = delay::DelayEngine::start(ndi, std::move(s));
  if (!engine) {
    ADD_FAILURE() << engine.error().full();
    return nullptr;
  }
  if (!test::eventually([&] { return stats->snapshot().state == "delayed"; }, 30s)) {
    ADD_FAILURE() << "the delay never built: " << stats->snapshot().state;
    return nullptr;
  }
  return std::move(*engine);
}

double figure(const std::string& report, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(pattern))) return -1.0;
  return std::stod(m[1]);
}

// The pictures the delay sends: for each its counter, when it sent it (the
// runtime's stamp) and the capture timecode it passed through, gathered
// in this process while the proof runs.
class Aired {
 public:
  Aired(const ndi::Ndi& rt, const std::string& source) {
    auto rx = rt.receiver(source, "tools test aired");
    if (!rx) return;
    rx_.emplace(std::move(rx).value());
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto got = rx_->capture(100);
        if (!got) return;
        if (const auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
          if (testsrc::read_counter(*v)) late_ms_.push_back(static_cast<double>(v->timestamp - v->timecode) / 10'000.0);
        }
      }
    });
  }
  // The sends' lateness after the capture, in ms, sorted.
  std::vector<double> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::sort(late_ms_.begin(), late_ms_.end());
    return late_ms_;
  }
  ~Aired() { stop(); }
  bool ok() const { return rx_.has_value(); }

 private:
  std::optional<ndi::Receiver> rx_;
  std::atomic<bool> stop_{false};
  std::vector<double> late_ms_;
  std::thread thread_;
};

// A test sender → a delay of 4 s in this process → the proof, as three
// processes. The proof passes: every frame once, with its timecode. The
// depth is judged on the delay's own sends: a picture goes out when its
// slot is the oldest of the 100 the delay holds, 3960 to 4000 ms after its
// capture; later by the two frames over its depth that a delayed output
// keeps (a busy machine can leave it there from the build), and when the
// output itself runs late. A picture the sender captured late (its machine
// busy) still takes the slot of its frame's time, so it may go out up to a
// frame sooner after its capture; the median never does. The proof's own figures go by
// arrival at its two receivers, which a busy machine moves either way by
// another frame or two.
TEST_F(ToolsTest, ProveDelayPassesThroughARunningDelayAndFailsOnceItIsStopped) {
  auto rt = ndi::Ndi::load();
  ASSERT_TRUE(rt) << rt.error().full();
  const std::string in_name = unique("prove in");
  const std::string out_name = unique("prove out");
  const std::string in = ndi::local_source_name(in_name);
  const std::string out = ndi::local_source_name(out_name);
  Sender sender(in_name, "test:320x180@25", dir_ / "testsend.err");
  auto delay = start_delay(*rt, in, out_name, 4000ms);
  ASSERT_TRUE(delay);

  Aired aired(*rt, out);
  ASSERT_TRUE(aired.ok());
  const Ran pass = run_tool({"--prove-delay", in, out, "10"}, 60s);
  const std::vector<double> late = aired.stop();
  EXPECT_EQ(pass.code, 0) << pass.err;
  EXPECT_NE(pass.err.find("prove: receiving in '" + in + "' and out '" + out + "' for 10 s ..."), std::string::npos);
  EXPECT_NE(pass.err.find("prove: PASS — frame-exact and timecode-preserving through the delay\n"), std::string::npos)
      << pass.err;
  // About six seconds of frames matched, each one exactly once.
  EXPECT_GE(figure(pass.err, R"(prove: matched ([0-9]+) output frames)"), 125.0) << pass.err;
  ASSERT_GE(late.size(), 125u);
  const double sent_min = late.front(), sent_median = late[late.size() / 2];
  const double min = figure(pass.err, R"(delay by arrival: min ([0-9.]+) ms)");
  const double mean = figure(pass.err, R"(delay by arrival: min [0-9.]+ ms  mean ([0-9.]+) ms)");
  std::printf("through a 4 s delay: sent %.1f ms after the capture at least, %.1f ms at the median; "
              "by arrival min %.1f ms, mean %.1f ms\n",
              sent_min, sent_median, min, mean);
  EXPECT_GE(sent_min, 4000.0 - 2 * 40.0 - 1.0);
  EXPECT_GE(sent_median, 4000.0 - 40.0 - 1.0);
  EXPECT_LE(sent_median, 4000.0 + 2 * 40.0 + 40.0);
  EXPECT_GE(mean, 4000.0 - 40.0 - 80.0) << pass.err;
  EXPECT_LE(mean, 4000.0 + 2 * 40.0 + 40.0 + 80.0) << pass.err;
  EXPECT_GE(min, 4000.0 - 40.0 - 160.0) << pass.err;

  delay.reset();
  const Ran fail = run_tool({"--prove-delay", in, out, "1"}, 30s);
  EXPECT_EQ(fail.code, 1) << fail.err;
  EXPECT_NE(fail.err.find("' for 2 s ..."), std::string::npos) << fail.err;
  EXPECT_TRUE(fail.err.ends_with("prove: FAIL — no counter-stamped frames on the output\n")) << fail.err;

  // ctrl-c ends the sender in order, having said how it went every 5 s.
  EXPECT_EQ(sender.interrupt(), 0) << sender.err();
  const auto lines = lines_of(sender.err());
  ASSERT_GE(lines.size(), 4u) << sender.err();
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(testsend: [0-9]+ frames, [0-9]+ audio blocks, counter [0-9]+)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("testsend: stopped after [1-9][0-9]* frames"))) << lines.back();
}

}  // namespace
}  // namespace quorvel::tools
