/*
 * Maps configuration words to typed actions and lamps, and back, by searching two constant tables
 * from the top. The order of the rows matters: the reverse search takes the first hit, and the
 * lamp list is cut from its table by index. Depth lamps are worked out from a number instead of
 * being listed. The kind check stands apart and uses neither table.
 */
#include "config/gpio_words.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvel::gpio {
namespace {

using AK = Action::Kind;
using LK = Lamp::Kind;

// Every accepted action word, canonical words first in action order.
constexpr std::array<std::pair<std::string_view, AK>, 11> kActions{{
    {"build", AK::build},
    {"dump", AK::dump},
    {"dumpall", AK::dumpall},
    {"rollout", AK::rollout},
    {"cough", AK::cough},
    {"enable", AK::enable},
    {"disable", AK::disable},
    {"lock", AK::lock},
    {"unlock", AK::unlock},
    {"dump_all", AK::dumpall},
    {"exit", AK::rollout},
}};

// The fixed lamp names (every lamp but depth) and the one alias.
constexpr std::array<std::pair<std::string_view, LK>, 20> kLamps{{
    {"inDelay", LK::in_delay},
    {"stateLive", LK::state_live},
    {"stateBuilding", LK::state_building},
    {"stateDelayed", LK::state_delayed},
    {"stateRollingOut", LK::state_rolling_out},
    {"delaySafe", LK::delay_safe},
    {"delayFull", LK::delay_full},
    {"delayEmpty", LK::delay_empty},
    {"depthReached", LK::depth_reached},
    {"dumping", LK::dumping},
    {"sourceLost", LK::source_lost},
    {"serverAlarm", LK::server_alarm},
    {"lockHeld", LK::lock_held},
    {"coughActive", LK::cough_active},
    {"running", LK::running},
    {"dumped", LK::dumped},
    {"dumpedAll", LK::dumped_all},
    {"built", LK::built},
    {"wentLive", LK::went_live},
    {"alarmActive", LK::server_alarm},
}};

constexpr std::string_view kDepth = "depth";

// An unsigned 32-bit decimal: one optional "+", then digits only.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  // std::from_chars accepts no plus sign, so one is taken off here; "++10" still fails, because
  // the digit loop meets the second one.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;  // overflow
  return value;
}

}  // namespace

std::optional<Action> Action::parse(std::string_view word) {
  // Table names must be lower case, since the input is folded before the comparison: " Dump_All "
  // becomes "dump_all", gives dumpall, and word() then returns "dumpall".
  const std::string folded = text::ascii_lower(text::trim(word));
  for (const auto& [name, kind] : kActions) {
    if (folded == name) return Action{kind};
  }
  return std::nullopt;
}

std::string_view Action::word() const {
  for (const auto& [name, k] : kActions) {
    if (k == kind) return name;  // the canonical word comes first
  }
  return {};
}

bool Action::momentary() const {
  // A kind added to the enum counts as not momentary until it is listed here.
  return kind == AK::build || kind == AK::dump || kind == AK::dumpall || kind == AK::rollout;
}

std::optional<Lamp> Lamp::parse(std::string_view name) {
  // "depthReached" shares this prefix, so a rest that is no number falls through to the table
  // instead of failing at once.
  if (name.size() >= kDepth.size() && name.substr(0, kDepth.size()) == kDepth) {
    if (const auto n = read_u32(name.substr(kDepth.size()))) {
      // "depth+050" gives 50, while "depth0", "depth55" and "depth110" are numbers outside the
      // steps and give none.
      if (*n >= 1 && *n <= 100 && *n % 10 == 0) return Lamp{LK::depth, *n};
      return std::nullopt;
    }
  }
  for (const auto& [fixed, kind] : kLamps) {
    if (name == fixed) return Lamp{kind, 0};
  }
  return std::nullopt;
}

std::vector<std::string> Lamp::catalog() {
  // The loop bounds are positions in kLamps: rows 0 to 14 are levels, 15 to 18 events, and row 19
  // is the alias, which stays out. With ten depth names that makes 15 + 10 + 4 = 29, so a row
  // added or moved there needs new bounds here.
  std::vector<std::string> names;
  // The level lamps up to "running", then the depth lamps, then the events.
  for (std::size_t i = 0; i < 15; ++i) names.emplace_back(kLamps[i].first);
  for (std::uint32_t n = 10; n <= 100; n += 10) names.push_back(fmt::format("depth{}", n));
  for (std::size_t i = 15; i < 19; ++i) names.emplace_back(kLamps[i].first);
  return names;
}

bool Lamp::event() const {
  return kind == LK::dumped || kind == LK::dumped_all || kind == LK::built || kind == LK::went_live;
}

result::Status check_kind(std::string_view kind) {
  if (kind == "any" || kind == "video") return result::ok();
  if (kind == "audio") {
    return result::Error(fmt::format(
        "kind \"{}\" can never match — every delay channel here is a {} channel (it carries its "
        "audio with the pictures); use \"any\" or \"{}\"",
        kind, "video", "video"));
  }
  return result::Error("kind must be any|video|audio");
}

}  // namespace quorvel::gpio
