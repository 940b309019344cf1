// The window's texts and colours, as pure functions of what a frame reads:
// the rows draw them, the tests check them as tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/scte.hpp"

namespace quorvel::ui {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};
inline constexpr Colour kRed{220, 80, 80};
inline constexpr Colour kGreen{60, 200, 110};
inline constexpr Colour kAmber{230, 170, 60};
inline constexpr Colour kGrey{120, 120, 120};
inline constexpr Colour kLightGrey{160, 160, 160};

// One line of a statistics grid: label, value, and the value's colour when
// it has one.
struct Row {
  std::string label;
  std::string value;
  std::optional<Colour> colour;
  bool operator==(const Row&) const = default;
};

// A state dot's colour with its text.
struct Badge {
  std::string text;
  Colour colour;
  bool operator==(const Badge&) const = default;
};

// The channel row's encoder state.
Badge encoder_badge(bool running, std::string_view state, double uptime_s);
// The delay row's state.
Badge delay_badge(bool running, std::string_view state, double depth_s, double depth_target_s);

// How the channel picker looks for `count` channels.
enum class Picker { label, buttons, list };
Picker picker_kind(std::size_t count);

struct ChannelEntry {
  std::uint32_t id = 0;
  std::string name;
};
// "{id} · {name}".
std::string channel_label(const ChannelEntry& entry);
// The closed list's face: the selected channel's label, or its bare id
// when no channel has it.
std::string picker_face(const std::vector<ChannelEntry>& channels, std::uint32_t selected);

// "Dump 5 s"; a length that is not whole keeps its decimals ("Dump 2.5 s").
std::string dump_label(double seconds);
// "depth 4.0 / 5.0 s".
std::string depth_label(double depth_s, double depth_target_s);

// The break length of a Cue out in tenths: ×10, held to 0..65535, truncated.
std::uint16_t break_tenths(double seconds);
// The splice request of the row's Cue out (`out`) or Cue in.
scte::SpliceRequest cue_request(bool out, std::uint32_t event_id, double break_s);

// "locked to {holder} ({origin} {principal})".
std::string lock_label(std::string_view holder, std::string_view origin, std::string_view principal);
// "{block}: enabled" or "{block}: disabled".
std::string block_switch_label(std::string_view block, bool enabled);

}  // namespace quorvel::ui
