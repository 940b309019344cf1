/*
 * Keeps the delay's status record: its log, its reset and the tables that pair field names with
 * members. A reset does not zero the running counts; it stores a baseline, and the display copy is
 * reckoned against it, so the stored counts run on for the threads that add to them. Nothing here
 * takes a lock, so a caller that shares the record holds its mutex around these calls.
 */
#include "delay/delay_stats.hpp"

#include "base/record.hpp"

namespace quorvel::delay {

// The mode word stays in front unchanged: "dump" gives "dump (splice dissolve)".
std::string splice_dissolve(std::string_view mode_word) { return std::string(mode_word) + " (splice dissolve)"; }

// The pointer only picks the overload by type and is never read, so a null one will do.
const record::Table<FadeSettings>& record_table(const FadeSettings*) {
  using R = FadeSettings;
  using record::field;
  // Built on the first call, which the language makes safe between threads; the reference returned
  // stays good until the program ends.
  static const record::Table<R> table{"FadeSettings", {
      field("ms", &R::ms),
      field("rollout", &R::rollout),
      field("build", &R::build),
      field("dump", &R::dump),
  }};
  return table;
}

void DelayStats::log(std::string_view message) { status::append_log(log_lines, message); }

// The loudness is replaced outright, as it is not among the values that display() takes less the
// baseline.
void DelayStats::reset() {
  baseline = status::baseline_of(*this);
  // A number instead of a flag: two resets in a row still leave two different values.
  ++loudness_reset_seq;
  loudness = audio_proc::Loudness{};
  log("stats reset");
}

// Works on a copy and leaves the record as it is. With frames_in at 1000 on the reset and 1250
// now, the copy shows 250.
DelayStats DelayStats::display() const {
  return status::display_of(*this, [](DelayStats& out, const DelayStats& b) {
    using R = DelayStats;
    // A new running count has to be named here to start from nothing after a reset; one left out,
    // as audio_blocks_in is, passes through this step with its full value.
    status::less_base(out, b, &R::frames_in, &R::frames_out, &R::repeats, &R::drops, &R::dumps, &R::censor_presses,
                      &R::source_gaps, &R::cues_in, &R::cues_aired, &R::cues_blocked, &R::cues_dropped,
                      &R::cues_cancelled, &R::data_in, &R::data_released, &R::data_cancelled);
    // The same for the totals kept in seconds.
    status::less_base(out, b, &R::dumped_s, &R::censored_s, &R::maintained_s, &R::catchup_s, &R::regrown_s);
  });
}

// A member not listed here, such as the baseline, is not in the table. The names are strings apart
// from the members: "log" stands for log_lines, so renaming a member leaves its name in the table
// as it was.
const record::Table<DelayStats>& record_table(const DelayStats*) {
  using R = DelayStats;
  using record::field;
  static const record::Table<R> table{"DelayStats", {
      field("state", &R::state),
      field("uptime_s", &R::uptime_s),
      field("source_connected", &R::source_connected),
      field("width", &R::width),
      field("height", &R::height),
      field("fps_n", &R::fps_n),
      field("fps_d", &R::fps_d),
      field("source_scan", &R::source_scan),
      field("fps_in", &R::fps_in),
      field("fps_out", &R::fps_out),
      field("depth_target_s", &R::depth_target_s),
      field("depth_s", &R::depth_s),
      field("buffered_frames", &R::buffered_frames),
      field("memory_mb", &R::memory_mb),
      field("max_depth_s", &R::max_depth_s),
      field("frames_in", &R::frames_in),
      field("frames_out", &R::frames_out),
      field("repeats", &R::repeats),
      field("drops", &R::drops),
      field("dumps", &R::dumps),
      field("dumped_s", &R::dumped_s),
      field("audio_rate", &R::audio_rate),
      field("audio_channels", &R::audio_channels),
      field("meter", &R::meter),
      field("meter_in", &R::meter_in),
      field("audio_peak_hold_in", &R::audio_peak_hold_in),
      field("audio_blocks_in", &R::audio_blocks_in),
      field("ndi_name", &R::ndi_name),
      field("fades", &R::fades),
      field("fill_active", &R::fill_active),
      field("fill_kind", &R::fill_kind),
      field("fill_source_ok", &R::fill_source_ok),
      field("fill", &R::fill),
      field("timecode", &R::timecode),
      field("loudness", &R::loudness),
      field("audio_processing", &R::audio_processing),
      field("loudness_reset_seq", &R::loudness_reset_seq),
      field("censor_active", &R::censor_active),
      field("censor_kind", &R::censor_kind),
      field("censor_remaining_s", &R::censor_remaining_s),
      field("censor_held", &R::censor_held),
      field("censor_schedule_row", &R::censor_schedule_row),
      field("censor_presses", &R::censor_presses),
      field("censored_s", &R::censored_s),
      field("slate_active", &R::slate_active),
      field("cough_active", &R::cough_active),
      field("maintain_mode", &R::maintain_mode),
      field("maintain_state", &R::maintain_state),
      field("maintained_s", &R::maintained_s),
      field("catchup_s", &R::catchup_s),
      field("regrown_s", &R::regrown_s),
      field("source_gaps", &R::source_gaps),
      field("protection_s", &R::protection_s),
      field("cues_in", &R::cues_in),
      field("cues_aired", &R::cues_aired),
      field("cues_blocked", &R::cues_blocked),
      field("cues_dropped", &R::cues_dropped),
      field("cues_cancelled", &R::cues_cancelled),
      field("last_cue", &R::last_cue),
      field("last_cue_aired", &R::last_cue_aired),
      field("data_in", &R::data_in),
      field("data_released", &R::data_released),
      field("data_cancelled", &R::data_cancelled),
      field("log", &R::log_lines),
  }};
  return table;
}

}  // namespace quorvel::delay
