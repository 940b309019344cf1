// Livewire GPIO vocabulary: the actions of control rows, the lamps of lamp
// rows and the kind check that both rows pass. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::gpio {

// The action words offered to operators and quoted in messages.
inline constexpr std::string_view kActionWords =
    "build|dump|dumpall|rollout|cough|enable|disable|lock|unlock";

// What a control row does to its channel's delay.
struct Action {
  enum class Kind { build, dump, dumpall, rollout, cough, enable, disable, lock, unlock };

  Kind kind = Kind::dump;

  // The word trimmed of white space and lower-cased (ASCII); "dump_all" is
  // also dumpall and "exit" also rollout. Anything else gives none.
  static std::optional<Action> parse(std::string_view word);

  // The canonical word ("dumpall", "rollout", ...).
  std::string_view word() const;

  // build, dump, dumpall and rollout have no off half for the edge "BOTH".
  bool momentary() const;

  bool operator==(const Action&) const = default;
};

// What a lamp row shows.
struct Lamp {
  enum class Kind {
    in_delay,
    state_live,
    state_building,
    state_delayed,
    state_rolling_out,
    delay_safe,
    delay_full,
    delay_empty,
    depth,  // N percent of the target depth, in `percent`
    depth_reached,
    dumping,
    source_lost,
    server_alarm,
    lock_held,
    cough_active,
    running,
    dumped,  // the last four are momentary events
    dumped_all,
    built,
    went_live,
  };

  Kind kind = Kind::in_delay;
  std::uint32_t percent = 0;  // 10, 20, ... 100 for depth lamps, else 0

  // Matches exactly (case-sensitive, no trimming): the fixed names, the alias
  // "alarmActive" for "serverAlarm", and "depth" with a percentage 10, 20 …
  // 100 after it (an optional "+" and leading zeros are accepted).
  static std::optional<Lamp> parse(std::string_view name);

  // The 29 lamp names offered to operators, in their display order.
  static std::vector<std::string> catalog();

  // The four event lamps can only be pulsed.
  bool event() const;

  bool operator==(const Lamp&) const = default;
};

// "any" and "video" pass (exact); "audio" and every other word fail with
// their texts.
result::Status check_kind(std::string_view kind);

}  // namespace quorvel::gpio
