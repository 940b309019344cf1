/*
 * Checks the delay's statistics record by itself, with no engine or thread: its JSON form, its
 * reset and its log. A reset stores the present figures as a baseline; display() then returns a
 * copy with that baseline subtracted, while the record goes on counting absolutely. The tests
 * therefore fill the counters with one number, reset, fill them with another and compare. The
 * filling and the checking helper each list the baseline fields, and the two lists have to stay
 * alike.
 */
#include "delay/delay_stats.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/record.hpp"

namespace quorvel::delay {
namespace {

// The record's members in their declared order.
const std::vector<std::string> kMembers = {
    "state", "uptime_s", "source_connected", "width", "height", "fps_n", "fps_d", "source_scan", "fps_in",
    "fps_out", "depth_target_s", "depth_s", "buffered_frames", "memory_mb", "max_depth_s", "frames_in",
    "frames_out", "repeats", "drops", "dumps", "dumped_s", "audio_rate", "audio_channels", "meter", "meter_in",
    "audio_peak_hold_in", "audio_blocks_in", "ndi_name", "fades", "fill_active", "fill_kind", "fill_source_ok",
    "fill", "timecode", "loudness", "audio_processing", "loudness_reset_seq", "censor_active", "censor_kind",
    "censor_remaining_s", "censor_held", "censor_schedule_row", "censor_presses", "censored_s", "slate_active",
    "cough_active", "maintain_mode", "maintain_state", "maintained_s", "catchup_s", "regrown_s", "source_gaps",
    "protection_s", "cues_in", "cues_aired", "cues_blocked", "cues_dropped", "cues_cancelled", "last_cue",
    "last_cue_aired", "data_in", "data_released", "data_cancelled", "log"};

// Every baseline field set to `n` (seconds as n + 0.5).
void set_counters(DelayStats& s, std::uint64_t n) {
  // The list holds pointers so that the loop writes into the record. All its entries must have one
  // type, or the braced list does not compile.
  for (auto* c : {&s.frames_in, &s.frames_out, &s.repeats, &s.drops, &s.dumps, &s.censor_presses, &s.source_gaps,
                  &s.cues_in, &s.cues_aired, &s.cues_blocked, &s.cues_dropped, &s.cues_cancelled, &s.data_in,
                  &s.data_released, &s.data_cancelled})
    *c = n;
  for (auto* f : {&s.dumped_s, &s.censored_s, &s.maintained_s, &s.catchup_s, &s.regrown_s}) *f = n + 0.5;
}

// The seconds are passed apart from n because the added halves cancel in a difference: 13.5 less
// 10.5 is 3.0, not 3.5.
void expect_counters(const DelayStats& s, std::uint64_t n, double secs) {
  for (auto c : {s.frames_in, s.frames_out, s.repeats, s.drops, s.dumps, s.censor_presses, s.source_gaps, s.cues_in,
                 s.cues_aired, s.cues_blocked, s.cues_dropped, s.cues_cancelled, s.data_in, s.data_released,
                 s.data_cancelled})
    EXPECT_EQ(c, n);
  for (auto f : {s.dumped_s, s.censored_s, s.maintained_s, s.catchup_s, s.regrown_s}) EXPECT_DOUBLE_EQ(f, secs);
}

TEST(DelayStatsJson, AllMembersSortedWithNullFades) {
  const DelayStats s;
  const json::Value v = record::to_value(s);
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> sorted = kMembers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys.size(), 64u);
  // This compares order as well as names, so the value must iterate its keys sorted. The baseline
  // is not among the members written out.
  EXPECT_EQ(keys, sorted);

  EXPECT_TRUE(v["fades"].is_null());
  EXPECT_TRUE(v["log"].is_array());
  EXPECT_EQ(v["meter"], json::parse(R"({"peak_dbfs":[0.0,0.0],"rms_dbfs":[0.0,0.0]})").value());
  // Loudness not yet measured reads -100, unlike the meters above, which start at 0.
  EXPECT_EQ(v["loudness"]["integrated_lufs"], -100.0);
  EXPECT_EQ(v["loudness"]["gain_reduction_db"], 0.0);
  EXPECT_EQ(v["state"], "");

  // Emitted text lists the members sorted; the record form keeps declared order.
  const std::string text = json::to_text(v, json::Layout::compact);
  // rfind with position 0 can match only at the start, so this tests how the text begins.
  EXPECT_EQ(text.rfind(R"({"audio_blocks_in":0,"audio_channels":0,"audio_peak_hold_in":0.0,)", 0), 0u) << text;
  EXPECT_EQ(record::to_text(s, json::Layout::compact).rfind(R"({"state":"","uptime_s":0.0,)", 0), 0u);
}

TEST(DelayStatsJson, FadesOnceSet) {
  DelayStats s;
  // The values stand in declared order: ms, rollout, build, dump. The third, false, is therefore
  // build.
  s.fades = FadeSettings{500, true, false, true};
  EXPECT_EQ(json::to_text(record::to_value(s)["fades"], json::Layout::compact),
            R"({"build":false,"dump":true,"ms":500,"rollout":true})");
  EXPECT_EQ(record::to_text(*s.fades, json::Layout::compact), R"({"ms":500,"rollout":true,"build":false,"dump":true})");
}

TEST(DelayStatsDisplay, AbsoluteBeforeResetThenFromTheBaseline) {
  DelayStats s;
  set_counters(s, 10);
  s.uptime_s = 3.0;
  s.audio_blocks_in = 40;
  expect_counters(s.display(), 10, 10.5);

  s.reset();
  ASSERT_TRUE(s.baseline);
  // The displayed copy carries no baseline, so displaying it once more would subtract nothing.
  EXPECT_FALSE(s.display().baseline);
  expect_counters(s.display(), 0, 0.0);
  EXPECT_EQ(s.display().audio_blocks_in, 40u);  // not a baseline field
  EXPECT_EQ(s.display().uptime_s, 3.0);

  set_counters(s, 13);
  expect_counters(s.display(), 3, 3.0);
  expect_counters(s, 13, 13.5);  // the record itself keeps counting absolutely
}

// In unsigned arithmetic 4 less 10 would wrap to a huge count, and the seconds would come to -6.
// Both have to read 0 instead.
TEST(DelayStatsDisplay, NeverNegativeWhenBelowTheBaseline) {
  DelayStats s;
  set_counters(s, 10);
  s.reset();
  set_counters(s, 4);
  expect_counters(s.display(), 0, 0.0);
}

TEST(DelayStatsReset, SecondBaselineReplacesTheFirstWithoutNesting) {
  DelayStats s;
  s.loudness.integrated_lufs = -23.0;
  s.loudness.gain_reduction_db = 4.0;
  set_counters(s, 5);
  s.reset();
  EXPECT_EQ(s.loudness_reset_seq, 1u);
  EXPECT_EQ(s.loudness, audio_proc::Loudness{});
  ASSERT_EQ(s.log_lines.size(), 1u);
  // Only the shape of the time is matched, since the reset takes it from the clock.
  EXPECT_TRUE(std::regex_match(s.log_lines[0], std::regex(R"(\d\d:\d\d:\d\d stats reset)"))) << s.log_lines[0];

  set_counters(s, 8);
  s.reset();
  EXPECT_EQ(s.loudness_reset_seq, 2u);
  ASSERT_TRUE(s.baseline);
  EXPECT_FALSE(s.baseline->baseline);
  // The new baseline holds the absolute 8, not the 3 counted since the first reset, so 9 displays
  // as 1 below.
  EXPECT_EQ(s.baseline->frames_in, 8u);
  set_counters(s, 9);
  expect_counters(s.display(), 1, 1.0);

  // A new start puts back the initial value: no baseline, nothing subtracted.
  s = DelayStats{};
  s.state = kStarting;
  set_counters(s, 2);
  // Had the baseline of 8 survived the assignment, these would read 0.
  expect_counters(s.display(), 2, 2.5);
}

TEST(DelayStatsLog, KeepsTheLatest200Lines) {
  DelayStats s;
  for (int i = 0; i < 201; ++i) s.log("line " + std::to_string(i));
  ASSERT_EQ(s.log_lines.size(), 200u);
  EXPECT_NE(s.log_lines.front().find(" line 1"), std::string::npos);
  EXPECT_NE(s.log_lines.back().find(" line 200"), std::string::npos);
  EXPECT_EQ(status::log_prefix(5), "00:00:05 ");
  // 90,061 s less a whole day leaves 3,661: one hour, one minute and one second.
  EXPECT_EQ(status::log_prefix(86400 + 3661), "01:01:01 ");  // wraps at midnight, no date
}

TEST(DelayStatsWords, ModeTableAndSpliceDissolve) {
  // The words are C strings; STREQ compares their characters, where EXPECT_EQ would compare
  // addresses. The table is read by index, so its order matters.
  EXPECT_STREQ(kModeWords[0], "live");
  EXPECT_STREQ(kModeWords[3], "rolling out");
  EXPECT_EQ(splice_dissolve(kModeWords[2]), "delayed (splice dissolve)");
}

}  // namespace
}  // namespace quorvel::delay
