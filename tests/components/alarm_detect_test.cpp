/*
 * Feeds hand-made channel samples to the alarm detection at chosen times and checks which alarms
 * the centre then holds. Most cases are tables of ticks for one block, played by a shared runner
 * that starts each table with a fresh centre and detection. A fixture instead keeps centre,
 * detection and settings alive between ticks, so that settings, stopped blocks and removed
 * channels can change midway. Time is just a number handed to the detection, so holds of 30 s cost
 * no waiting. The last test alone starts a real delay and samples it.
 */
#include "components/alarm_detect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::alarms {
namespace {

constexpr std::uint32_t kChannel = 1;

using Kinds = std::set<std::string>;

// Samples of a healthy block at tick `i`: counters and pictures move, the
// sound is loud, the picture bright and moving.
preview::Preview::Activity lively(int i) { return {static_cast<std::uint64_t>(i) + 1, 120.0, 8.0}; }
// The audio count starts at 1000 and grows by one per tick, so a script that pins it to a constant
// makes the audio look stalled. The values are positional and must follow the field order of the
// sample.
EncoderSample good_encoder(int i) {
  return {-12.0, true, true, "", 1000 + static_cast<std::uint64_t>(i), lively(i)};
}
// Both counters move with the tick. The audio pid must be non-zero here, because with 0 the
// detection does not judge silence and the silent scripts below could not raise.
DecoderSample good_decoder(int i) {
  const auto n = 1000 + static_cast<std::uint64_t>(i);
  return {-12.0, true, "", n, n, 257, lively(i)};
}
// Depth and target are both 10 s, so a script gets a shortfall by lowering the depth alone.
DelaySample good_delay(int i) {
  return {-12.0, true, "delayed", 10.0, 10.0, 1000 + static_cast<std::uint64_t>(i), lively(i)};
}

// One tick of a block's script: its instant, what differs from a healthy
// sample, the block's active kinds afterwards and, when given, the message
// one of them carries.
template <class Sample>
struct Tick {
  // Seconds on the detection's clock. The sample's counters follow the position in the script
  // instead, so a jump from t=1 to t=30 still advances them by one.
  double t;
  // Applied on top of the healthy sample; an empty function leaves that sample as it is.
  std::function<void(Sample&)> change;
  // Compared as a whole set, so an unexpected extra alarm fails the tick just as a missing one
  // does.
  Kinds active;
  // An empty text skips the message check for this tick.
  std::string says = {};
};

// The source names, modes and ports set here reappear word for word in the expected alarm
// messages, so changing one means changing the scripts too.
config::Config document() {
  config::Config c;
  c.channels = {config::ChannelConfig::make(kChannel)};
  auto& ch = c.channels[0];
  ch.ndi.source = "CAM 1";
  ch.delay.source = "STUDIO (Main)";
  ch.srt.mode = "caller";
  ch.srt.host = "127.0.0.1";
  ch.srt.port = 9000;
  ch.decoder.srt.mode = "listener";
  ch.decoder.srt.host = "127.0.0.1";
  ch.decoder.srt.port = 9001;
  ch.decoder.audio = true;
  ch.audio.enabled = true;
  return c;
}

Kinds active_kinds(const AlarmCenter& center, std::string_view block) {
  Kinds out;
  for (const auto& a : center.active_for(block, kChannel)) out.insert(std::string(json_name(a.kind)));
  return out;
}

// Runs the script of one block over a fresh centre and detection, the
// other two blocks stopped.
template <class Sample>
void run_script(const std::string& name, const std::vector<Tick<Sample>>& ticks, const config::Config& cfg = document()) {
  // Adds the script's name to each failure below, which otherwise would show only the tick and its
  // time.
  SCOPED_TRACE(name);
  AlarmCenter center;
  Detection detection;
  std::string_view block;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const auto& tick = ticks[i];
    ChannelSample cs;
    cs.id = kChannel;
    const int n = static_cast<int>(i);
    // The sample type picks both the optional that is filled and the block whose alarms are read
    // back. The two optionals left empty are what makes the other blocks count as stopped.
    if constexpr (std::is_same_v<Sample, EncoderSample>) {
      block = kEncoder;
      cs.encoder = good_encoder(n);
      if (tick.change) tick.change(*cs.encoder);
    } else if constexpr (std::is_same_v<Sample, DecoderSample>) {
      block = kDecoder;
      cs.decoder = good_decoder(n);
      if (tick.change) tick.change(*cs.decoder);
    } else {
      block = kDelay;
      cs.delay = good_delay(n);
      if (tick.change) tick.change(*cs.delay);
    }
    detection.tick(center, cfg, {cs}, tick.t);
    // A failed expectation does not end the script, so one run shows every tick that goes wrong.
    EXPECT_EQ(active_kinds(center, block), tick.active) << "tick " << i << " at t=" << tick.t;
    if (!tick.says.empty()) {
      bool found = false;
      for (const auto& a : center.active_for(block, kChannel)) found = found || a.message == tick.says;
      EXPECT_TRUE(found) << "tick " << i << ": no alarm says \"" << tick.says << "\"";
    }
  }
}

const Kinds kNone = {};

TEST(AlarmDetect, DelayTable) {
  using T = Tick<DelaySample>;
  const auto lost = [](DelaySample& s) { s.source_connected = false; };
  // The 5 s hold counts from the first bad tick: bad at 1 means nothing at 5.999 and a raise at 6.
  // Clearing mirrors it, with the first good tick at 7 and the alarm gone at 12.
  run_script<DelaySample>(
      "source_lost raises at the first tick 5 s after the first bad one and clears after 5 s good",
      {T{0, {}, kNone}, T{1, lost, kNone}, T{5.999, lost, kNone},
       T{6, lost, {"source_lost"}, "no video from \"STUDIO (Main)\" for 5 s"}, T{7, {}, {"source_lost"}},
       T{11.999, {}, {"source_lost"}}, T{12, {}, kNone}});

  std::vector<T> flapping;
  // The bad ticks span 40 s, far beyond the 5 s hold, but a good tick follows each of them and
  // starts the hold over.
  for (int i = 0; i <= 40; ++i) flapping.push_back(T{double(i), i % 2 ? lost : std::function<void(DelaySample&)>{}, kNone});
  run_script<DelaySample>("bad on every second tick never raises", flapping);

  const auto thin = [](DelaySample& s) { s.depth_s = 8.5; };  // target 10, margin 1
  const auto maintaining = [](DelaySample& s) {
    s.depth_s = 8.5;
    s.state = "delayed (maintaining)";
  };
  // A depth of 3 s is far below target, yet outside the state "delayed" it counts as good. The
  // raised alarm therefore clears 5 s after the state changes, from 72 to 77.
  const auto building = [](DelaySample& s) {
    s.depth_s = 3.0;
    s.state = "building";
  };
  // Depth 8.5 is under 10 - 1 = 9, but 40 s of it in the maintaining state start no hold. The hold
  // begins at 41 with the plain state and ends at 71.
  run_script<DelaySample>(
      "depth_low only in the state delayed",
      {T{0, maintaining, kNone}, T{40, maintaining, kNone}, T{41, thin, kNone}, T{70.999, thin, kNone},
       T{71, thin, {"depth_low"}, "depth 8.5 s below the 10.0 s target by more than 1.0 s for 30 s"},
       T{72, building, {"depth_low"}}, T{77, building, kNone}});

  // The "delay-pre" picture goes black, then stops coming: the hold is
  // frozen with it and runs on once pictures come again.
  const auto black = [](DelaySample& s) { s.activity.mean_luma = 3.0; };
  // A fixed sequence number makes the picture new at t=5 and stale at t=40, since 50 then repeats.
  const auto black_stalled = [](DelaySample& s) { s.activity = {50, 3.0, 8.0}; };
  const auto bright_stalled = [](DelaySample& s) { s.activity = {5, 120.0, 8.0}; };  // the seq of t=41
  // At 40 the picture has been black for longer than 30 s, but the repeated sequence number keeps
  // it from being judged. The fresh picture at 41 raises at once. The bright one at 42 repeats
  // sequence 5, so it cannot start the recovery; that runs from 81 to 86.
  run_script<DelaySample>(
      "a stalled preview freezes video_black",
      {T{0, black, kNone}, T{4, black, kNone}, T{5, black_stalled, kNone}, T{40, black_stalled, kNone},
       T{41, black, {"video_black"}, "mean luma 3.0 below 20 for 30 s"}, T{42, bright_stalled, {"video_black"}},
       T{80, bright_stalled, {"video_black"}}, T{81, {}, {"video_black"}}, T{86, {}, kNone}});

  const auto still = [](DelaySample& s) { s.activity.motion = 0.1; };
  // The sequence number keeps moving here, so pictures do arrive and it is their low motion that
  // raises the alarm.
  run_script<DelaySample>("video_frozen", {T{0, still, kNone}, T{30, still, {"video_frozen"},
                                                                 "picture unchanged (motion 0.10 < 0.25) for 30 s"}});
}

TEST(AlarmDetect, EncoderTable) {
  using T = Tick<EncoderSample>;
  const auto lost = [](EncoderSample& s) {
    s.ndi_connected = false;
    s.peak_dbfs = -100;        // no sound and
    s.activity.mean_luma = 0;  // no picture either: both forced good
  };
  // By 40 the silence and the black picture have lasted longer than their 30 s holds, so they
  // would show if they were judged without a source.
  run_script<EncoderSample>("source_lost, and nothing else while the source is gone",
                            {T{0, lost, kNone}, T{4.999, lost, kNone},
                             T{5, lost, {"source_lost"}, "no video from \"CAM 1\" for 5 s"}, T{40, lost, {"source_lost"}},
                             T{41, {}, {"source_lost"}}, T{46, {}, kNone}});

  // Hysteresis: -50 dBFS threshold, 6 dB while raised.
  const auto peak = [](double dbfs) { return [dbfs](EncoderSample& s) { s.peak_dbfs = dbfs; }; };
  // Raising needs a peak below -50, while clearing needs at least -50 + 6 = -44. The value -48
  // lies between the two and changes nothing either way. The 5 s recovery starts at 91, not at 72.
  run_script<EncoderSample>(
      "-48 dBFS starts no hold but keeps a raised audio_silence; -44 dBFS held 5 s clears it",
      {T{0, peak(-48), kNone}, T{40, peak(-48), kNone}, T{41, peak(-60), kNone},
       T{71, peak(-60), {"audio_silence"}, "peak -60.0 dBFS below -50 dBFS for 30 s"},
       T{72, peak(-48), {"audio_silence"}}, T{90, peak(-48), {"audio_silence"}}, T{91, peak(-44), {"audio_silence"}},
       T{95.999, peak(-44), {"audio_silence"}}, T{96, peak(-44), kNone}});

  // Blocks stop arriving although the last peak was loud.
  const auto no_blocks = [](EncoderSample& s) { s.audio_blocks_in = 1000; };
  // The count 1000 is first seen at t=0, and the ticks at 1, 2 and 3 are the three unchanged ones.
  // The 30 s hold starts at 3 and so ends at 33.
  run_script<EncoderSample>("three unchanged audio counts give the no-audio message",
                            {T{0, no_blocks, kNone}, T{1, no_blocks, kNone}, T{2, no_blocks, kNone},
                             T{3, no_blocks, kNone}, T{32.999, no_blocks, kNone},
                             T{33, no_blocks, {"audio_silence"}, "no audio arriving with the video for 30 s"}});

  const auto srt_down = [](EncoderSample& s) {
    s.srt_connected = false;
    s.srt_error = "connect: Connection setup failure: connection timed out";
  };
  run_script<EncoderSample>(
      "srt_down of a caller names its host and appends the last error",
      {T{0, srt_down, kNone},
       T{10, srt_down, {"srt_down"},
         "SRT caller 127.0.0.1:9000 not connected for 10 s — connect: Connection setup failure: connection timed out"}});

  config::Config no_audio = document();
  no_audio.channels[0].audio.enabled = false;
  run_script<EncoderSample>("audio.enabled false never raises audio_silence",
                            {T{0, peak(-100), kNone}, T{100, peak(-100), kNone}}, no_audio);
}

// The mode is matched exactly, including case and trailing blanks, but printed as configured. That
// is why "caller " yields two spaces before the star, and why an empty error leaves out the dash.
TEST(AlarmDetect, SrtHostIsStarForAnyModeButCaller) {
  const struct {
    const char* mode;
    const char* error;
    const char* says;
  } cases[] = {
      {"caller", "", "SRT caller 127.0.0.1:9000 not connected for 10 s"},
      {"listener", "", "SRT listener *:9000 not connected for 10 s"},
      {"rendezvous", "x", "SRT rendezvous *:9000 not connected for 10 s — x"},
      {"Caller", "", "SRT Caller *:9000 not connected for 10 s"},
      {"caller ", "", "SRT caller  *:9000 not connected for 10 s"},
  };
  using T = Tick<EncoderSample>;
  for (const auto& c : cases) {
    config::Config cfg = document();
    cfg.channels[0].srt.mode = c.mode;
    const std::string error = c.error;
    const auto down = [error](EncoderSample& s) {
      s.srt_connected = false;
      s.srt_error = error;
    };
    run_script<EncoderSample>(c.mode, {T{0, down, kNone}, T{10, down, {"srt_down"}, c.says}}, cfg);
  }
}

TEST(AlarmDetect, DecoderTable) {
  using T = Tick<DecoderSample>;
  // Everything bad at once while the link is down: only srt_down.
  const auto dead = [](DecoderSample& s) {
    s.srt_connected = false;
    s.frames_out = 7;
    s.audio_frames = 7;
    s.peak_dbfs = -100;
    s.activity.mean_luma = 0;
    s.activity.motion = 0;
  };
  // One tick per second for 60 s outlasts the stall, silence and picture holds, so a check that
  // wrongly ran with the link down would show up in the set.
  std::vector<T> down;
  for (int i = 0; i <= 60; ++i) down.push_back(T{double(i), dead, i >= 10 ? Kinds{"srt_down"} : kNone});
  down[10].says = "SRT listener *:9001 not connected for 10 s";
  run_script<DecoderSample>("a decoder with SRT down raises srt_down only", down);

  // Connected but no pictures: decoder_stall after three idle ticks and
  // its hold; audio and video are not judged while stalled. The link then
  // drops: the stall clears after its restore time.
  const auto stuck = [](DecoderSample& s) {
    s.frames_out = 7;
    s.peak_dbfs = -100;
  };
  const auto stuck_down = [&](DecoderSample& s) {
    stuck(s);
    s.srt_connected = false;
  };
  // The frame count 7 repeats at 1, 2 and 3, which starts the 5 s hold at 3 and raises at 8. The
  // link drops at 41: the stall clears after 5 s at 46, and srt_down, counted from the same 41,
  // comes after 10 s at 51.
  run_script<DecoderSample>(
      "decoder_stall, then forced good while SRT is down",
      {T{0, stuck, kNone}, T{1, stuck, kNone}, T{2, stuck, kNone}, T{3, stuck, kNone}, T{7.999, stuck, kNone},
       T{8, stuck, {"decoder_stall"}, "SRT connected but no decoded picture for 5 s"}, T{40, stuck, {"decoder_stall"}},
       T{41, stuck_down, {"decoder_stall"}}, T{46, stuck_down, kNone}, T{51, stuck_down, {"srt_down"}}});

  const auto silent = [](DecoderSample& s) { s.peak_dbfs = -100; };
  run_script<DecoderSample>("a loud programme with a silent stretch",
                            {T{0, silent, kNone}, T{30, silent, {"audio_silence"}}, T{31, {}, {"audio_silence"}},
                             T{36, {}, kNone}});
  const auto silent_no_pid = [](DecoderSample& s) {
    s.peak_dbfs = -100;
    s.audio_pid = 0;
  };
  // The 100 s of silence are more than three times the hold, so the result does not hang on a
  // boundary.
  run_script<DecoderSample>("ts.audio_pid 0 never raises audio_silence",
                            {T{0, silent_no_pid, kNone}, T{100, silent_no_pid, kNone}});
  config::Config muted = document();
  muted.channels[0].decoder.audio = false;
  run_script<DecoderSample>("decoder.audio false never raises audio_silence",
                            {T{0, silent, kNone}, T{100, silent, kNone}}, muted);
}

// The detector over several ticks with settings changed between them.
class DetectionRun : public ::testing::Test {
 protected:
  // Each call moves the healthy counters on by one whatever time is passed, so a block never looks
  // stalled by accident. The settings are read afresh from cfg_, which lets a test edit them
  // between two calls.
  void tick(double t, std::function<void(DelaySample&)> change = {}) {
    ChannelSample cs;
    cs.id = kChannel;
    cs.delay = good_delay(n_++);
    if (change) change(*cs.delay);
    detection_.tick(center_, cfg_, {cs}, t);
  }

  AlarmCenter center_;
  Detection detection_;
  config::Config cfg_ = document();
  int n_ = 0;
};

TEST_F(DetectionRun, SwitchingDetectionOffClearsWithinOneTickAndOnAgainStartsFresh) {
  const auto lost = [](DelaySample& s) { s.source_connected = false; };
  tick(0, lost);
  tick(5, lost);
  ASSERT_EQ(active_kinds(center_, kDelay), Kinds{"source_lost"});
  // Switching off takes effect on the next tick without the 5 s of good samples that a normal
  // clear needs, and the detectors go with the alarm.
  cfg_.alarms.enabled = false;
  tick(6, lost);
  EXPECT_EQ(active_kinds(center_, kDelay), kNone);
  EXPECT_TRUE(detection_.detectors().empty());
  cfg_.alarms.enabled = true;
  tick(7, lost);
  // This is 11.5 s after the first bad sample but only 4.5 s after detection came back. A hold
  // kept from before the switch would have raised here.
  tick(11.5, lost);
  EXPECT_EQ(active_kinds(center_, kDelay), kNone);  // the hold runs from 7
  tick(12, lost);
  EXPECT_EQ(active_kinds(center_, kDelay), Kinds{"source_lost"});
}

TEST_F(DetectionRun, AStoppedBlockIsCleanedUpAndARestartHoldsFromZero) {
  const auto lost = [](DelaySample& s) { s.source_connected = false; };
  tick(0, lost);
  tick(5, lost);
  ASSERT_EQ(active_kinds(center_, kDelay), Kinds{"source_lost"});
  // Just the id is set; the three empty optionals are the encoder, decoder and delay, so the
  // channel exists with no block running.
  detection_.tick(center_, cfg_, {ChannelSample{kChannel, {}, {}, {}}}, 6);  // stopped
  EXPECT_EQ(active_kinds(center_, kDelay), kNone);
  EXPECT_TRUE(detection_.detectors().empty());
  tick(7, lost);
  tick(11, lost);
  EXPECT_EQ(active_kinds(center_, kDelay), kNone);
  tick(12, lost);
  EXPECT_EQ(active_kinds(center_, kDelay), Kinds{"source_lost"});
}

TEST_F(DetectionRun, AChannelWithoutARecordIsLeftAloneAndARemovedOneForgotten) {
  const auto lost = [](DelaySample& s) { s.source_connected = false; };
  tick(0, lost);
  tick(5, lost);
  ASSERT_EQ(active_kinds(center_, kDelay), Kinds{"source_lost"});
  config::Config without = cfg_;
  without.channels = {config::ChannelConfig::make(2)};
  ChannelSample good{kChannel, {}, {}, good_delay(99)};
  // A sample whose channel is missing from the settings is skipped: the alarm stays up and the
  // remembered sample is kept. An empty sample list, at 21, is what drops both.
  detection_.tick(center_, without, {good}, 20);  // no record: nothing changes
  EXPECT_EQ(active_kinds(center_, kDelay), Kinds{"source_lost"});
  EXPECT_EQ(detection_.previous().count(kChannel), 1u);
  detection_.tick(center_, cfg_, {}, 21);  // gone from the list
  EXPECT_EQ(active_kinds(center_, kDelay), kNone);
  EXPECT_TRUE(detection_.previous().empty());
}

TEST_F(DetectionRun, AHistoryOfZeroKeepsOne) {
  cfg_.alarms.history = 0;
  // The tick is the one call that hands the settings to the centre, so it has to come before the
  // alarms are raised.
  tick(0);
  for (auto kind : {Kind::primary_lost, Kind::takeover, Kind::sync_refused}) {
    center_.raise(kRedundancy, 0, kind, "x");
    center_.clear(kRedundancy, 0, kind);
  }
  // Three alarms are raised and cleared, and the newest is the one kept.
  ASSERT_EQ(center_.recent().size(), 1u);
  EXPECT_EQ(center_.recent()[0].kind, Kind::sync_refused);
}

// The sample of a live channel: a running delay on the test pattern, its
// input peak hold read and reset.
using controller::ControllerTest;

TEST_F(ControllerTest, SampleReadsRunningBlocksAndResetsThePeakHold) {
  auto c = make(controller::document({1}));
  auto ch = *c->channel(1);
  EXPECT_FALSE(sample(*ch).delay);
  ASSERT_TRUE(c->start_delay(controller::kStartup, 1));
  ASSERT_TRUE(test::eventually([&] { return ch->delay_stats->snapshot().source_connected; }, std::chrono::seconds(20)));
  {
    // The running delay shares this record, so the peak is written under its mutex. The inner
    // scope releases the lock before the sample is taken.
    std::lock_guard lock(ch->delay_stats->mutex);
    ch->delay_stats->stats.audio_peak_hold_in = -7.5;
  }
  const ChannelSample s = sample(*ch);
  ASSERT_TRUE(s.delay);
  EXPECT_FALSE(s.encoder);
  EXPECT_FALSE(s.decoder);
  EXPECT_EQ(s.delay->peak_dbfs, -7.5);
  EXPECT_TRUE(s.delay->source_connected);
}

}  // namespace
}  // namespace quorvel::alarms
