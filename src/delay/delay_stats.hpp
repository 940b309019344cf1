// The delay's status record. Everything a surface shows of a running delay
// comes from here: state, depth, counters, meters, the event log and the
// dissolve settings in force. The
// delay's threads write it under its cell's mutex; every surface reads a
// `display` copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/status.hpp"
#include "delay/fill.hpp"
#include "media/audio_proc.hpp"
#include "media/preview.hpp"

namespace quorvel::delay {

// The delay's state words.
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kLive = "live";
inline constexpr const char* kBuilding = "building";
inline constexpr const char* kDelayed = "delayed";
inline constexpr const char* kRollingOut = "rolling out";
inline constexpr const char* kDelayedMaintaining = "delayed (maintaining)";
inline constexpr const char* kRollingOutFill = "rolling out (fill)";
inline constexpr const char* kBuildingDissolve = "building (dissolve)";
inline constexpr const char* kRollingOutDissolve = "rolling out (dissolve)";
inline constexpr const char* kDelayedDissolve = "delayed (dissolve)";
inline constexpr const char* kLiveDissolve = "live (dissolve)";
inline constexpr const char* kStopped = "stopped";

// The output modes' words, indexed live, building, delayed, rolling out.
inline constexpr std::array<const char*, 4> kModeWords = {kLive, kBuilding, kDelayed, kRollingOut};

// "{mode} (splice dissolve)": the splice dissolve after a dump is running.
std::string splice_dissolve(std::string_view mode_word);

// The dissolve settings the output applies.
struct FadeSettings {
  std::uint32_t ms = 0;  // dissolve length
  bool rollout = false;  // dissolve on rollout
  bool build = false;    // dissolve when building starts
  bool dump = false;     // dissolve at the splice after a dump

  bool operator==(const FadeSettings&) const = default;
};

const record::Table<FadeSettings>& record_table(const FadeSettings*);

// Fields marked "baseline" count from the delay's start and are shown from
// the last reset. A new record is the initial value every start puts back.
struct DelayStats {
  std::string state;  // a state word; empty until the first start
  double uptime_s = 0.0;
  bool source_connected = false;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int32_t fps_n = 0;
  std::int32_t fps_d = 0;
  std::string source_scan;  // "interlaced" or "progressive"
  double fps_in = 0.0;
  double fps_out = 0.0;
  double depth_target_s = 0.0;
  double depth_s = 0.0;
  std::uint64_t buffered_frames = 0;
  double memory_mb = 0.0;  // 10^6 bytes
  double max_depth_s = 0.0;
  std::uint64_t frames_in = 0;  // baseline
  std::uint64_t frames_out = 0;  // baseline
  std::uint64_t repeats = 0;  // baseline
  std::uint64_t drops = 0;  // baseline
  std::uint64_t dumps = 0;  // baseline
  double dumped_s = 0.0;  // baseline
  std::int32_t audio_rate = 0;
  std::uint64_t audio_channels = 0;
  preview::Meter meter{{0.0, 0.0}, {0.0, 0.0}};  // delayed output
  preview::Meter meter_in{{0.0, 0.0}, {0.0, 0.0}};  // input as ingested
  double audio_peak_hold_in = 0.0;
  std::uint64_t audio_blocks_in = 0;
  std::string ndi_name;
  std::optional<FadeSettings> fades;  // null until the output sets them
  bool fill_active = false;
  std::string fill_kind;
  bool fill_source_ok = false;
  fill::FillStatus fill;
  std::string timecode;
  audio_proc::Loudness loudness;
  std::string audio_processing;
  std::uint64_t loudness_reset_seq = 0;
  bool censor_active = false;
  std::string censor_kind;
  double censor_remaining_s = 0.0;
  bool censor_held = false;
  std::uint64_t censor_schedule_row = 0;  // 1-based; 0: none
  std::uint64_t censor_presses = 0;  // baseline
  double censored_s = 0.0;  // baseline
  bool slate_active = false;
  bool cough_active = false;
  std::string maintain_mode;
  std::string maintain_state;
  double maintained_s = 0.0;  // baseline
  double catchup_s = 0.0;  // baseline
  double regrown_s = 0.0;  // baseline
  std::uint64_t source_gaps = 0;  // baseline
  double protection_s = 0.0;
  std::uint64_t cues_in = 0;  // baseline
  std::uint64_t cues_aired = 0;  // baseline
  std::uint64_t cues_blocked = 0;  // baseline
  std::uint64_t cues_dropped = 0;  // baseline
  std::uint64_t cues_cancelled = 0;  // baseline
  std::string last_cue;
  std::string last_cue_aired;
  std::uint64_t data_in = 0;  // baseline
  std::uint64_t data_released = 0;  // baseline
  std::uint64_t data_cancelled = 0;  // baseline
  std::vector<std::string> log_lines;  // JSON "log", oldest first, at most status::kLogLines

  // The reset baseline: a copy without a baseline of its own. Not in JSON.
  std::shared_ptr<const DelayStats> baseline;

  // Appends "HH:MM:SS message" (UTC time of day), dropping the oldest line
  // beyond status::kLogLines.
  void log(std::string_view message);
  // Stores the baseline, restarts the loudness reading and logs "stats reset".
  void reset();
  // The record for showing: no baseline, counters counted from the reset.
  DelayStats display() const;
  // A deep copy, baseline included.
  DelayStats clone() const { return *this; }
};

const record::Table<DelayStats>& record_table(const DelayStats*);

using SharedDelayStats = status::Cell<DelayStats>;

}  // namespace quorvel::delay
