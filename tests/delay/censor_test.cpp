/*
 * Drives the censor one frame at a time and checks its spans, latch, schedule and log lines, then
 * what reaches the picture and the sound. A press changes the censor's state, and on_frame moves
 * the position and returns the Censoring for that frame. The cover tests pass that result straight
 * to Cover::apply, which alters the picture and audio buffers in place. Spans are half-open frame
 * ranges, [begin, end), counted at 25 fps. Reading the logs with take_logs also empties them, so
 * each check sees just the lines added since the previous read.
 */
#include "delay/censor.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/censor_rules.hpp"
#include "delay/censor_mask.hpp"
#include "delay/conform.hpp"

namespace quorvel::censor {
namespace {

using ::testing::ElementsAre;

// Fields not set here keep the defaults of CensorConfig, and many expected numbers rest on those:
// 500 ms of pre-roll (13 frames at 25 fps), a 300 ms tail (8 frames) and a timed censor of 3 s (75
// frames). A change to a default moves the spans in the tests below.
config::CensorConfig settings(std::string audio = "tone", std::string video = "mask") {
  config::CensorConfig c;
  c.audio = std::move(audio);
  c.video_mode = std::move(video);
  return c;
}

// A censor at 25 fps and 48000 Hz whose position is `p`.
Censor at(std::int64_t p, config::CensorConfig c = settings()) {
  // The rates turn milliseconds into frames, and the one call to on_frame puts the position at p,
  // which must not be negative because it is cast to an unsigned type. Draining the logs lets a
  // test compare against its own lines alone.
  Censor censor(std::move(c));
  censor.set_rates(25.0, 48000);
  censor.on_frame(static_cast<std::uint64_t>(p), std::nullopt);
  censor.take_logs();
  return censor;
}

// The time of day is held as minutes since midnight, so 23:30 becomes 23 × 60 + 30 = 1410.
// Weekdays count from Monday as 1, with Saturday as 6.
fill::LocalTime local(int weekday, int hour, int minute) {
  return fill::LocalTime{weekday, static_cast<fill::Minute>(hour * 60 + minute)};
}

// Follows one cough from press to expiry. The press at 1000 opens [1000 − 13, 1000 + 8), so a tail
// is already in place before the key comes up, and each aired frame then pushes the end further
// out.
TEST(Censor, CoughWithPreRollStartsBackInTimeAndEndsTailFramesAfterTheHold) {
  config::CensorConfig c = settings();
  c.pre_ms = 500;        // 12.5 frames round to 13
  c.cough_tail_ms = 300; // 7.5 frames round to 8
  Censor censor = at(1000, c);
  ASSERT_EQ(censor.pre_frames(), 13);
  ASSERT_EQ(censor.tail_frames(), 8);

  censor.cough(true);
  EXPECT_THAT(censor.regions(), ElementsAre(Region{987, 1008, {true, true}}));
  EXPECT_THAT(censor.take_logs(), ElementsAre("COUGH down — censoring audio+video (back 500 ms)"));
  EXPECT_TRUE(censor.latched());

  // Held for 3 s of aired frames: one span, stretched by each of them.
  for (std::uint64_t p = 1001; p <= 1075; ++p) {
    // With both arguments given, the span follows the first. After the last pass the end is 1075 +
    // 8 = 1083; following the second argument would have made it 1084.
    const Censoring now = censor.on_frame(p, p + 1);
    ASSERT_TRUE(now.kinds.audio && now.kinds.video && now.held);
  }
  censor.cough(false);
  EXPECT_THAT(censor.take_logs(), ElementsAre("COUGH up — tail 300 ms"));
  EXPECT_FALSE(censor.latched());
  EXPECT_THAT(censor.regions(), ElementsAre(Region{987, 1083, {true, true}}));

  // The tail airs censored, then the span expires.
  const Censoring tail = censor.on_frame(1082, std::nullopt);
  // Frame 1082 is the last one inside [987, 1083), which leaves 1083 − 1082 = 1 frame, or 0.04 s.
  // The latch is already open, so held is false although the sound is still censored.
  EXPECT_TRUE(tail.kinds.audio);
  EXPECT_FALSE(tail.held);
  EXPECT_DOUBLE_EQ(tail.remaining_s, 1.0 / 25.0);
  EXPECT_FALSE(censor.on_frame(1083, std::nullopt).kinds.any());
  EXPECT_TRUE(censor.regions().empty());
  EXPECT_EQ(censor.presses(), 1u);
}

// Each row starts at 500 − 13 = 487, and its length counts from the press and not from the
// pre-roll: 2 s is 50 frames, so the span ends at 550. A length of zero still covers the frame at
// the press, giving an end of 501.
TEST(Censor, TimedCensorSpansItsSecondsOrOneFrame) {
  struct Row {
    const char* name;
    std::optional<double> seconds;
    double configured;
    Region region;
    const char* line;
  };
  const Row rows[] = {
      {"given seconds", 2.0, 3.0, {487, 550, {true, true}}, "CENSOR 2.0 s — audio+video"},
      {"none: the configured length", std::nullopt, 3.0, {487, 575, {true, true}}, "CENSOR 3.0 s — audio+video"},
      {"0 s with 0 configured: one frame", 0.0, 0.0, {487, 501, {true, true}}, "CENSOR 0.0 s — audio+video"},
      {"not a number: the configured length", std::numeric_limits<double>::quiet_NaN(), 1.0,
       {487, 525, {true, true}}, "CENSOR 1.0 s — audio+video"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config::CensorConfig c = settings();
    c.censor_seconds = r.configured;
    Censor censor = at(500, c);
    censor.censor(r.seconds);
    EXPECT_THAT(censor.regions(), ElementsAre(r.region));
    EXPECT_THAT(censor.take_logs(), ElementsAre(r.line));
  }
  // An endless censor neither overflows nor wraps the span.
  Censor censor = at(500);
  // Infinity is accepted as a length, unlike NaN, which falls back to the configured one. The end
  // is pinned to the largest 64-bit value, since adding a frame count to the position would
  // otherwise overflow.
  censor.censor(std::numeric_limits<double>::infinity());
  ASSERT_EQ(censor.regions().size(), 1u);
  EXPECT_EQ(censor.regions()[0].end, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(censor.on_frame(100000, std::nullopt).kinds.audio);
}

// Two spans join only if they overlap and carry the same kinds. Joining across kinds would silence
// or mask frames for which only one of the two was asked.
TEST(Censor, SpansOfOneKindMergeAndOthersStandApart) {
  Censor censor = at(100);
  censor.censor(1.0);  // [87, 125)
  censor.on_frame(110, std::nullopt);
  censor.censor(1.0);  // [97, 135): overlaps, widens
  EXPECT_THAT(censor.regions(), ElementsAre(Region{87, 135, {true, true}}));
  censor.configure(settings("tone", "none"));
  censor.censor(1.0);  // audio only: its own span
  EXPECT_THAT(censor.regions(), ElementsAre(Region{87, 135, {true, true}}, Region{97, 135, {true, false}}));
  // With no aired frame the second argument moves the position instead. That is why the next
  // censor starts at 200 − 13 = 187, beyond 135, and stays separate; from position 110 it would
  // have merged into the first span and left two.
  censor.on_frame(std::nullopt, 200);  // nothing aired: no span expires
  censor.configure(settings());
  censor.censor(1.0);  // after the old one's end: a new span
  EXPECT_EQ(censor.regions().size(), 3u);
}

// The limit is counted in frames: 60000 ms at 25 fps is 1500. Frames 1 to 1499 keep the latch, and
// the 1500th opens it, logs the release and counts it in releases().
TEST(Censor, HeldCensorIsReleasedAfterItsTimeout) {
  config::CensorConfig c = settings();
  c.held_timeout_ms = 60000;
  Censor censor = at(0, c);
  ASSERT_EQ(censor.hold_limit(), 1500u);
  censor.hold(true);
  EXPECT_THAT(censor.take_logs(), ElementsAre("CENSORON — audio+video held"));
  for (std::uint64_t p = 1; p < 1500; ++p) censor.on_frame(p, std::nullopt);
  EXPECT_TRUE(censor.latched());
  EXPECT_TRUE(censor.take_logs().empty());
  const Censoring last = censor.on_frame(1500, std::nullopt);
  EXPECT_FALSE(censor.latched());
  EXPECT_FALSE(last.held);
  EXPECT_TRUE(last.kinds.audio);  // its tail still airs
  EXPECT_EQ(censor.releases(), 1u);
  EXPECT_THAT(censor.take_logs(), ElementsAre("censor released: held for more than 60 s with no release"));
  // A cough up after the release has nothing to end.
  censor.hold(false);
  EXPECT_TRUE(censor.take_logs().empty());

  // Zero switches the limit off; it does not mean an immediate release. The loop runs far beyond
  // the 1500 frames that ended the first censor.
  c.held_timeout_ms = 0;  // never released
  Censor never = at(0, c);
  never.cough(true);
  for (std::uint64_t p = 1; p < 5000; ++p) never.on_frame(p, std::nullopt);
  EXPECT_TRUE(never.latched());
}

// Cough and held censor share a single latch, so either release ends whichever is on, and the log
// line names the key that was let go, not the one that was pressed.
TEST(Censor, OneLatchForCoughAndHeldCensor) {
  Censor censor = at(10);
  censor.hold(true);
  censor.cough(false);  // a cough up ends the held censor too
  EXPECT_FALSE(censor.latched());
  EXPECT_THAT(censor.take_logs(), ElementsAre("CENSORON — audio+video held", "COUGH up — tail 300 ms"));
  censor.cough(true);
  censor.configure(settings("tone", "none"));
  // The latch takes the kinds in force at the newest press. The audio+video span from the cough
  // stays in the list, and the audio-only hold opens a second one beside it.
  censor.hold(true);  // replaces the kinds
  censor.on_frame(std::nullopt, 11);
  EXPECT_EQ(censor.regions().back().kinds, (Kinds{true, false}));
  EXPECT_EQ(censor.regions().size(), 2u);
  // Only presses count: hold, cough, hold. The cough up in between adds nothing.
  EXPECT_EQ(censor.presses(), 3u);
}

// With both kinds off there is nothing to latch, span or log, but the operator's presses are still
// counted.
TEST(Censor, KindsSwitchedOffOnlyCountPresses) {
  Censor censor = at(10, settings("none", "none"));
  censor.cough(true);
  censor.censor(2.0);
  censor.hold(true);
  EXPECT_EQ(censor.presses(), 3u);
  EXPECT_FALSE(censor.latched());
  EXPECT_TRUE(censor.regions().empty());
  EXPECT_TRUE(censor.take_logs().empty());
}

// Clearing touches what was pressed, not what the schedule asks for. The row stays in force, so
// the very next frame is censored again, this time with sound alone because the row says "audio".
TEST(Censor, ForceOffClearsLatchAndSpansButNotTheSchedule) {
  config::CensorConfig c = settings();
  c.schedule.push_back(config::CensorScheduleRow{true, "all", "00:00", "24:00", "audio"});
  Censor censor = at(10, c);
  censor.force_off();
  EXPECT_TRUE(censor.take_logs().empty());  // nothing to clear
  censor.schedule(local(1, 12, 0));
  censor.cough(true);
  censor.force_off();
  EXPECT_FALSE(censor.latched());
  EXPECT_TRUE(censor.regions().empty());
  EXPECT_EQ(censor.take_logs().back(), "censor cleared");
  const Censoring next = censor.on_frame(11, std::nullopt);
  EXPECT_TRUE(next.kinds.audio);  // the schedule still censors
  EXPECT_FALSE(next.kinds.video);
  EXPECT_TRUE(next.held);
}

// The window 22:00–06:00 wraps past midnight, and the weekday is checked against the current day,
// not the day on which the window opened. Saturday 05:00 is therefore off although Friday's night
// began on a weekday, and Friday 06:00 is off because the end minute is excluded.
TEST(Censor, WeekdayNightScheduleMatchesAcrossMidnightOnTheDayItIsTested) {
  config::CensorConfig c = settings();
  c.schedule.push_back(config::CensorScheduleRow{true, "bad days", "00:00", "24:00", "both"});  // skipped
  // Row numbers count from 1 and include rows that are skipped, so this row reports as 2 and 0 is
  // left to mean that no row is on. The spaces around the kind are ignored.
  c.schedule.push_back(config::CensorScheduleRow{true, "weekdays", "22:00", "06:00", " video "});
  Censor censor = at(0, c);
  struct Row {
    const char* name;
    fill::LocalTime now;
    bool on;
  };
  const Row rows[] = {{"Monday 23:30", local(1, 23, 30), true},
                      {"Tuesday 05:00", local(2, 5, 0), true},
                      {"Saturday 05:00", local(6, 5, 0), false},
                      {"Monday 21:59", local(1, 21, 59), false},
                      {"Friday 06:00", local(5, 6, 0), false}};
  for (const Row& r : rows) {
    // A new censor for each row keeps the result from depending on the schedule state left by the
    // row before.
    Censor fresh = at(0, c);
    fresh.schedule(r.now);
    EXPECT_EQ(fresh.schedule_row(), r.on ? 2u : 0u) << r.name;
  }

  censor.schedule(local(1, 23, 30));
  EXPECT_THAT(censor.take_logs(), ElementsAre("censor schedule row 2 (weekdays 22:00–06:00) on — video"));
  censor.schedule(local(2, 0, 30));  // the same row stays on without a line
  EXPECT_TRUE(censor.take_logs().empty());
  const Censoring on = censor.on_frame(1, std::nullopt);
  EXPECT_TRUE(on.kinds.video);
  EXPECT_FALSE(on.kinds.audio);
  EXPECT_TRUE(on.held);
  // Leaving the window gives the censor a tail, as a cough up does, so held drops at once while
  // the line announces the 300 ms still to air.
  censor.schedule(local(6, 5, 0));
  EXPECT_THAT(censor.take_logs(), ElementsAre("censor schedule row 2 off — tail 300 ms"));
  EXPECT_EQ(censor.schedule_row(), 0u);
  EXPECT_FALSE(censor.on_frame(2, std::nullopt).held);
}

TEST(Censor, SlateAndSettingsLines) {
  Censor censor = at(0);
  censor.slate(true);
  censor.slate(true);  // unchanged: nothing
  censor.slate(false);
  config::CensorConfig c = settings();
  c.slate_from_fill = false;
  c.slate_mute = false;
  censor.configure(c);
  censor.slate(true);
  EXPECT_THAT(censor.take_logs(), ElementsAre("SLATEON — fill picture, audio muted", "SLATEOFF",
                                              "censor settings updated", "SLATEON — black"));
  EXPECT_TRUE(censor.slate_on());
}

// The return value tells the caller whether the command was taken; Build and ScteBlock are
// refused. The five log lines come from the cough, the clear, the slate, the timed censor and the
// new settings.
TEST(Censor, CommandTakesTheCensorVariantsOnly) {
  Censor censor = at(0);
  EXPECT_TRUE(censor.command(delay::Cmd{delay::Cmd::Cough{true}}));
  EXPECT_TRUE(censor.command(delay::Cmd{delay::Cmd::CensorForceOff{}}));
  EXPECT_TRUE(censor.command(delay::Cmd{delay::Cmd::Slate{true}}));
  EXPECT_TRUE(censor.command(delay::Cmd{delay::Cmd::Censor{1.0}}));
  EXPECT_TRUE(censor.command(delay::Cmd{delay::Cmd::CensorHold{false}}));
  EXPECT_TRUE(censor.command(delay::Cmd{delay::Cmd::CensorConfig{settings()}}));
  EXPECT_FALSE(censor.command(delay::Cmd{delay::Cmd::Build{}}));
  EXPECT_FALSE(censor.command(delay::Cmd{delay::Cmd::ScteBlock{true}}));
  EXPECT_EQ(censor.take_logs().size(), 5u);  // the held censor was not on
}

// Finite values outside a range move to its nearest bound, while NaN has no nearest bound and
// takes the default. Settings already in range come back unchanged, so clamping can be applied to
// any configuration.
TEST(Censor, LiveSettingsAreHeldToTheirCheckedRanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  config::CensorConfig wild = settings();
  wild.tone_hz = 0.0;
  wild.tone_dbfs = 40.0;
  wild.pre_ms = 4000000000u;
  wild.cough_tail_ms = 4000000000u;
  wild.censor_seconds = nan;
  wild.held_timeout_ms = 4000000000u;
  wild.mask_strength = 0;
  const config::CensorConfig held = clamp(wild);
  EXPECT_TRUE(validate(held)) << validate(held).error().text();
  EXPECT_EQ(held.tone_hz, 20.0);
  EXPECT_EQ(held.tone_dbfs, 0.0);
  EXPECT_EQ(held.pre_ms, 10000u);
  EXPECT_EQ(held.censor_seconds, config::CensorConfig{}.censor_seconds);
  EXPECT_EQ(held.held_timeout_ms, 3600000u);
  EXPECT_EQ(held.mask_strength, 2u);
  wild.tone_hz = nan;
  wild.tone_dbfs = -1e9;
  wild.mask_strength = 100000;
  EXPECT_TRUE(validate(clamp(wild)));
  EXPECT_EQ(clamp(wild).tone_hz, config::CensorConfig{}.tone_hz);
  const config::CensorConfig fine = settings();
  EXPECT_EQ(clamp(fine), fine);

  // A running censor given them stays usable: finite tone, bounded spans.
  Censor censor = at(100);
  // The settings pass through the same clamp on their way in. Pre-roll is cut to 10000 ms, or 250
  // frames, and the NaN length becomes the default 3 s, so the span at position 100 is [100 − 250,
  // 100 + 75). A start below zero is allowed.
  censor.configure(wild);
  EXPECT_EQ(censor.settings(), clamp(wild));
  EXPECT_EQ(censor.pre_frames(), 250);
  EXPECT_TRUE(std::isfinite(censor.current_tone().step()));
  censor.censor(std::nullopt);
  EXPECT_THAT(censor.regions(), ElementsAre(Region{-150, 175, {true, true}}));
}

// ---- The cover ----

ndi::VideoFrame picture(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  // The value fills all three planes, chroma included, so a test can compare the whole buffer and
  // not just the luma.
  ndi::VideoFrame f;
  f.width = w;
  f.height = h;
  f.data.assign(fill::i420_bytes(w, h), value);
  return f;
}

// Agrees with the 16 × 8 pictures and the 25 fps and 48000 Hz used throughout, which give 48000 /
// 25 = 1920 sample frames for each video frame.
const fill::Raster kRaster{16, 8, 2, 25, 1, 48000, false};

fill::Prepared fill_set(std::string video, std::string audio) {
  fill::Prepared p;
  p.set.video = std::move(video);
  p.set.audio = std::move(audio);
  p.raster = kRaster;
  p.pending = false;
  return p;
}

// The prepared fill is captured by value, so the maker can outlive the argument and build a new
// player each time it is called.
PlayerMaker maker(fill::Prepared prepared) {
  return [prepared] { return std::optional<fill::FillPlayer>(fill::FillPlayer(prepared, 1, nullptr, kRaster)); };
}
// An empty optional stands for a player that can't be built yet; the cover has to carry on without
// one.
const PlayerMaker kNoRaster = [] { return std::optional<fill::FillPlayer>(); };

TEST(Cover, SlateFadesInAndOutOverTheDissolveLength) {
  config::CensorConfig c = settings();
  c.slate_from_fill = false;  // black
  c.slate_mute = true;
  Censor censor = at(0, c);
  Cover cover;
  censor.slate(true);
  std::vector<float> levels;
  std::vector<std::uint8_t> luma;
  auto frame = [&] {
    ndi::VideoFrame v = picture(16, 8, 200);
    std::vector<std::int16_t> audio(1920 * 2, 1000);
    cover.apply(censor, censor.on_frame(std::nullopt, std::nullopt), v, audio, 2, 1000, 25.0, kNoRaster);
    levels.push_back(cover.level());
    luma.push_back(v.data[0]);
    return audio;
  };
  // A dissolve of 1000 ms at 25 fps moves the level by 1/25 a frame. The picture is blended in
  // 256ths: on frame 1 the weight is round(10.24) = 10, so luma is (246 × 200 + 10 × 16) >> 8 =
  // 192.
  for (int i = 1; i <= 25; ++i) {
    const auto audio = frame();
    const auto a = static_cast<unsigned>(std::lround(i / 25.0 * 256));
    EXPECT_NEAR(levels.back(), i / 25.0, 1e-5) << "frame " << i;
    EXPECT_EQ(luma.back(), i == 25 ? 16 : ((256 - a) * 200 + a * 16) >> 8) << "frame " << i;
    // The expected sample uses the cover's own level and not i / 25, because the cast drops the
    // fraction and a tiny float difference could otherwise shift the result by a whole step.
    EXPECT_EQ(audio[0], i == 25 ? 0 : static_cast<std::int16_t>((1 - levels.back()) * 1000)) << "frame " << i;
  }
  EXPECT_EQ(cover.censored_frames(), 25u);
  censor.slate(false);
  for (int i = 1; i <= 25; ++i) {
    frame();
    EXPECT_NEAR(levels.back(), 1.0 - i / 25.0, 1e-5) << "frame " << i;
  }
  EXPECT_EQ(luma.back(), 200);  // level 0: the programme again
  // Frames of the fade-out don't count as censored, even though the cover still shows in them.
  EXPECT_EQ(cover.censored_frames(), 25u);
  frame();
  EXPECT_EQ(cover.level(), 0.0f);

  // No dissolve length: in and out at once.
  Cover hard;
  censor.slate(true);
  ndi::VideoFrame v = picture(16, 8, 200);
  std::vector<std::int16_t> audio;
  // A zero dissolve length must jump straight to level 1 without dividing by the length. An empty
  // audio buffer is accepted too.
  hard.apply(censor, censor.on_frame(std::nullopt, std::nullopt), v, audio, 2, 0, 25.0, kNoRaster);
  EXPECT_EQ(hard.level(), 1.0f);
  EXPECT_EQ(v.data, fill::black_i420(16, 8));
}

TEST(Cover, ToneIsTheSameOnEveryChannelAndRunsOnAcrossFrames) {
  config::CensorConfig c = settings("tone", "none");
  c.tone_hz = 1000.0;
  c.tone_dbfs = -6.0;
  Censor censor = at(0, c);
  // The step is in cycles per sample: 1000 Hz / 48000 Hz = 1/48. A level of −6 dBFS gives a peak
  // of about 0.501 × 32767 = 16422.
  ASSERT_DOUBLE_EQ(censor.current_tone().step(), 1.0 / 48.0);
  censor.cough(true);
  Cover cover;
  const double amplitude = std::pow(10.0, -6.0 / 20.0) * 32767.0;
  std::size_t k = 0;  // sample frames since the censor began
  for (std::uint64_t p = 1; p <= 3; ++p) {
    ndi::VideoFrame v = picture(16, 8, 50);
    std::vector<std::int16_t> audio(1920 * 6, 1234);  // 6 channels
    cover.apply(censor, censor.on_frame(p, std::nullopt), v, audio, 6, 0, 25.0, kNoRaster);
    EXPECT_EQ(v.data, picture(16, 8, 50).data);  // sound only
    for (std::size_t f = 0; f < 1920; ++f, ++k) {
      const double phase = std::fmod(static_cast<double>(k) / 48.0, 1.0);
      const auto expected = static_cast<std::int16_t>(std::sin(2 * std::numbers::pi * phase) * amplitude);
      for (std::size_t ch = 0; ch < 6; ++ch) {
        // One unit of slack absorbs rounding in the phase, but the channels are compared exactly,
        // since each sample frame must carry one value on all six.
        ASSERT_NEAR(audio[f * 6 + ch], expected, 1) << "frame " << p << " sample " << f << " channel " << ch;
        ASSERT_EQ(audio[f * 6 + ch], audio[f * 6]);
      }
    }
  }
}

TEST(Cover, MaskCoversOnlyThePicture) {
  config::CensorConfig c = settings("none", "mask");
  c.mask = "blur";
  c.mask_strength = 200;
  Censor censor = at(0, c);
  censor.censor(1.0);
  Cover cover;
  ndi::VideoFrame v = picture(16, 8, 0);
  for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = static_cast<std::uint8_t>(i * 13);
  // Computed before apply, which overwrites the picture. On eight lines a strength of 200 comes to
  // 200 × 8 / 1080 = 1.48, rounds to 1 and is raised to the minimum mask size of 2.
  const auto expected = mask_i420(v.data, 16, 8, "blur", 200);
  std::vector<std::int16_t> audio(100, 77);
  cover.apply(censor, censor.on_frame(1, std::nullopt), v, audio, 2, 0, 25.0, kNoRaster);
  ASSERT_TRUE(expected);
  EXPECT_EQ(v.data, *expected);
  EXPECT_EQ(audio, std::vector<std::int16_t>(100, 77));

  // A picture whose buffer is too short for its size stays as it is.
  censor.censor(1.0);
  ndi::VideoFrame short_frame = picture(16, 8, 9);
  short_frame.data.pop_back();
  cover.apply(censor, censor.on_frame(2, std::nullopt), short_frame, audio, 2, 0, 25.0, kNoRaster);
  EXPECT_EQ(short_frame.data, std::vector<std::uint8_t>(fill::i420_bytes(16, 8) - 1, 9));
}

TEST(Cover, SlateFromFillUsesTheCoverFillAndKeepsThePictureWithoutOne) {
  config::CensorConfig c = settings("fill", "slate");
  c.slate_from_fill = true;
  c.slate_mute = true;
  Censor censor = at(0, c);
  censor.slate(true);

  // No raster yet: no fill picture, so the programme stays; the sound is muted.
  Cover without;
  // The slate shows and mutes without any aired frame, as both arguments of on_frame are empty.
  // Muting needs no player, so the sound goes to zero even where the picture can't be covered.
  ndi::VideoFrame v = picture(16, 8, 99);
  std::vector<std::int16_t> audio(640, 500);
  without.apply(censor, censor.on_frame(std::nullopt, std::nullopt), v, audio, 2, 0, 25.0, kNoRaster);
  EXPECT_EQ(v.data, picture(16, 8, 99).data);
  EXPECT_EQ(audio, std::vector<std::int16_t>(640, 0));
  EXPECT_FALSE(without.has_player());

  // With the raster: the fill's black picture covers.
  Cover with;
  with.apply(censor, censor.on_frame(std::nullopt, std::nullopt), v, audio, 2, 0, 25.0,
             maker(fill_set("black", "tone")));
  EXPECT_TRUE(with.has_player());
  EXPECT_EQ(v.data, fill::black_i420(16, 8));

  // An audio censor with "fill" takes the fill's sound; the player goes
  // once nothing wants it any more.
  censor.slate(false);
  censor.cough(true);
  // One video frame of stereo: 1920 × 2 samples. The fill's tone is the same on left and right,
  // which the loop below checks pair by pair.
  std::vector<std::int16_t> sound(3840, 500);
  ndi::VideoFrame w = picture(16, 8, 99);
  with.apply(censor, censor.on_frame(1, std::nullopt), w, sound, 2, 0, 25.0, maker(fill_set("black", "tone")));
  EXPECT_EQ(w.data, fill::black_i420(16, 8));  // video_mode "slate" from the fill
  EXPECT_NE(sound, std::vector<std::int16_t>(3840, 500));
  for (std::size_t i = 0; i < sound.size(); i += 2) ASSERT_EQ(sound[i], sound[i + 1]);
  // Clearing leaves neither slate nor censor, and with a zero dissolve the level drops to 0 in the
  // same call, so that call also lets the player go.
  censor.force_off();
  with.apply(censor, censor.on_frame(2, std::nullopt), w, sound, 2, 0, 25.0, maker(fill_set("black", "tone")));
  EXPECT_EQ(with.level(), 0.0f);
  EXPECT_FALSE(with.has_player());
}

TEST(Cover, StatusFields) {
  Censor censor = at(0);
  Cover cover;
  censor.censor(2.0);  // [−13, 50)
  ndi::VideoFrame v = picture(16, 8, 1);
  std::vector<std::int16_t> audio(10, 1);
  Censoring last;
  for (std::uint64_t p = 1; p <= 25; ++p) {
    last = censor.on_frame(p, std::nullopt);
    cover.apply(censor, last, v, audio, 2, 0, 25.0, kNoRaster);
  }
  delay::DelayStats s;
  // The status is built from the last frame's Censoring. At frame 25 the span [−13, 50) has 25
  // frames left, or 1 s, and the cover has counted 25 censored frames, also 1 s. A timed censor
  // counts as a press but is neither held nor a cough.
  write_status(s, censor, last, cover, 25.0);
  EXPECT_TRUE(s.censor_active);
  EXPECT_EQ(s.censor_kind, "audio+video");
  EXPECT_DOUBLE_EQ(s.censor_remaining_s, 1.0);
  EXPECT_FALSE(s.censor_held);
  EXPECT_EQ(s.censor_presses, 1u);
  EXPECT_DOUBLE_EQ(s.censored_s, 1.0);
  EXPECT_FALSE(s.slate_active);
  EXPECT_FALSE(s.cough_active);
  EXPECT_EQ(s.censor_schedule_row, 0u);
}

}  // namespace
}  // namespace quorvel::censor
