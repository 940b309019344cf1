// The status groups' texts and colours as pure functions of what a frame
// reads: the redundancy state and pairing, the alarm list and its summary,
// and the run's dump clips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarms.hpp"
#include "base/json.hpp"
#include "delay/clip.hpp"
#include "delay/clip_writer.hpp"
#include "io/redundancy.hpp"
#include "ui/texts.hpp"

namespace quorvel::ui {

// A piece of a detail row: small weak text unless it has a colour.
struct Piece {
  std::string text;
  std::optional<Colour> colour;
  bool operator==(const Piece&) const = default;
};

// The redundancy group: whether it is drawn, its state, its detail row and
// the one command it offers.
struct RedundancyView {
  enum class Command { none, take_over, rejoin };
  bool shown = false;
  Badge state;
  std::vector<Piece> details;
  Command command = Command::none;
};
RedundancyView redundancy_view(const json::Value& status, const std::vector<redundancy::Child>& children);

// The alarm list shown: the active alarms that are not dismissed, in order.
std::vector<alarms::Alarm> shown_alarms(const std::vector<alarms::Alarm>& active);
// The alarms group's header: the summary text and its dot's colour.
Badge alarm_summary(const alarms::Summary& summary, bool detection_enabled);
// "({} dismissed — still reported to SNMP / email)", or none.
std::optional<std::string> dismissed_note(const alarms::Summary& summary);
// The list's empty line.
std::string no_alarms_text(bool detection_enabled);
// An alarm row's first cell: "● block" or "✔ block", red when critical.
Piece alarm_mark(const alarms::Alarm& alarm);
// An alarm row's third cell: "{age} · {message}", the age up to its clear
// or to `now` (Unix seconds).
std::string alarm_detail(const alarms::Alarm& alarm, double now);

// The clips group's counter text.
std::string clip_counters(const clip::ClipCounters& counters, bool enabled);
// How many dumps the group lists, newest first.
inline constexpr std::size_t kDumpsShown = 8;
// A dump row's four cells: time of day, length and who, the clip or why
// there is none, and the status in its colour.
struct DumpRow {
  std::string time;
  std::string who;
  std::string clip;
  Piece status;
  bool operator==(const DumpRow&) const = default;
};
DumpRow dump_row(const clip::DumpRecord& record);
// The rows of the run's newest dumps, newest first, at most kDumpsShown, from
// the clip centre's records (oldest first).
std::vector<DumpRow> dump_rows(const std::vector<clip::DumpRecord>& recent);

}  // namespace quorvel::ui
