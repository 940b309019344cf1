/*
 * Builds the window's labels, badges and splice requests from plain values. No function keeps
 * state or reads a clock, so the caller supplies everything that changes from frame to frame. The
 * badges test the running flag first and then the state word, and a word they don't know is shown
 * as it stands in amber. cue_request leaves the bounding of the break length to break_tenths.
 */
#include "ui/texts.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorvel::ui {

// A block that is not running reads "stopped" whatever its state word still says.
Badge encoder_badge(bool running, std::string_view state, double uptime_s) {
  if (!running) return {"stopped", kLightGrey};
  if (state == "running") return {fmt::format("running · {:.0f} s", uptime_s), kGreen};
  if (state == "waiting for NDI") return {"waiting for NDI source", kAmber};
  return {std::string(state), kAmber};
}

Badge delay_badge(bool running, std::string_view state, double depth_s, double depth_target_s) {
  if (!running) return {"stopped", kGrey};
  if (state == "building") return {fmt::format("building {:.1f} → {:.1f} s", depth_s, depth_target_s), kAmber};
  if (state == "delayed") return {fmt::format("delayed {:.1f} s", depth_s), kGreen};
  return {std::string(state), kAmber};
}

// None or one gives a label, 2 to 4 give buttons, and 5 or more a list.
Picker picker_kind(std::size_t count) {
  if (count <= 1) return Picker::label;
  return count <= 4 ? Picker::buttons : Picker::list;
}

std::string channel_label(const ChannelEntry& entry) { return fmt::format("{} · {}", entry.id, entry.name); }

std::string picker_face(const std::vector<ChannelEntry>& channels, std::uint32_t selected) {
  for (const auto& c : channels) {
    if (c.id == selected) return channel_label(c);
  }
  return std::to_string(selected);
}

std::string dump_label(double seconds) {
  if (seconds == std::floor(seconds)) return fmt::format("Dump {:.0f} s", seconds);
  std::string text = fmt::format("{:.2f}", seconds);
  while (text.back() == '0') text.pop_back();
  return fmt::format("Dump {} s", text);
}

std::string depth_label(double depth_s, double depth_target_s) {
  return fmt::format("depth {:.1f} / {:.1f} s", depth_s, depth_target_s);
}

std::uint16_t break_tenths(double seconds) {
  const double tenths = seconds * 10.0;
  if (!(tenths > 0.0)) return 0;  // NaN included
  // Bounded before the cast, because converting a double outside the target's range is undefined.
  // 12.34 s gives 123, and 7000 s would be 70000 and becomes 65535.
  return static_cast<std::uint16_t>(std::min(tenths, 65535.0));
}

scte::SpliceRequest cue_request(bool out, std::uint32_t event_id, double break_s) {
  scte::SpliceRequest r;
  r.event_id = event_id;
  r.unique_program_id = 0;
  r.pre_roll_ms = 0;  // the channel's configured pre-roll applies
  // A Cue in carries no break length, so `break_s` is ignored for it.
  r.break_tenths = out ? break_tenths(break_s) : 0;
  r.avail_num = 0;
  r.avails_expected = 0;
  r.splice_type = out ? scte::SpliceType::start_normal : scte::SpliceType::end_normal;
  r.auto_return = true;
  return r;
}

std::string lock_label(std::string_view holder, std::string_view origin, std::string_view principal) {
  return fmt::format("locked to {} ({} {})", holder, origin, principal);
}

std::string block_switch_label(std::string_view block, bool enabled) {
  return fmt::format("{}: {}", block, enabled ? "enabled" : "disabled");
}

}  // namespace quorvel::ui
