/*
 * Turns a JSON status document, alarm records and dump records into display texts, colours and
 * rows; it draws nothing and keeps no state between calls. The redundancy view reads the document
 * through typed lookups that treat a missing or mistyped member as absent, so a partial document
 * still gives a usable view, and then branches on role and takeover. The alarm header and note
 * take their counts from a ready summary and do not recount the list. Dump rows are formatted one
 * record at a time, starting from the newest end.
 */
#include "ui/groups.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alarms/alarm_time.hpp"
#include "base/text.hpp"

namespace quorvel::ui {

namespace {

// A member of the status document; absent when missing or of another type.
std::optional<std::string> text_of(const json::Value& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts integers as well as floating-point values, so a count stored as 12 comes back as 12.0;
// callers print it with no decimals.
std::optional<double> number_of(const json::Value& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The texts of an array member; empty when missing or of another type.
std::vector<std::string> texts_of(const json::Value& doc, const char* key) {
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  // Items that are not strings are skipped, so the result can be shorter than the array: ["a", 3,
  // "b"] gives two texts.
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Only a boolean true counts. A missing member, the number 1 or the text "true" all give false.
bool flag_of(const json::Value& doc, const char* key) {
  if (!doc.is_object()) return false;
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// The count of children is used only for a primary. A missing state gives an empty amber badge,
// and a word not listed here is shown as it stands, in amber, so a new state is still visible.
Badge state_badge(const std::optional<std::string>& state, const json::Value& doc, std::size_t children) {
  if (!state) return {"", kAmber};
  if (*state == "primary") return {fmt::format("primary · {} backup(s) connected", children), kGreen};
  if (*state == "backup_synced") return {"backup · mirroring the primary · controls locked", kGreen};
  if (*state == "backup_syncing") return {"backup · connecting to the primary · controls locked", kAmber};
  if (*state == "backup_primary_lost") {
    return {fmt::format("backup · primary unreachable for {:.0f} s · controls locked",
                        number_of(doc, "primary_lost_for_s").value_or(0.0)),
            kRed};
  }
  if (*state == "backup_taken_over") return {"backup · TAKEN OVER · running the plant", kAmber};
  if (*state == "backup_grace_expired") {
    return {"backup · taken over, local-control window expired · DUMP and ROLLOUT only", kRed};
  }
  return {*state, kAmber};
}

// A UTF-8 continuation byte lies inside a character.
bool inside_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

RedundancyView redundancy_view(const json::Value& status, const std::vector<redundancy::Child>& children) {
  RedundancyView view;
  const auto role = text_of(status, "role");
  // The default view has shown = false and no command, so a standalone or unreadable role leaves
  // the group undrawn.
  if (!role || *role == "standalone") return view;
  view.shown = true;
  view.state = state_badge(text_of(status, "state"), status, children.size());
  // Every role left except "backup" is treated as a primary here. This branch returns early, so
  // its view offers no command.
  if (*role != "backup") {
    // A backup on air outranks the state worked out above: the green badge is replaced by an amber
    // one, and the same names open the detail row.
    if (const auto on_air = texts_of(status, "backups_on_air"); !on_air.empty()) {
      const std::string names = text::join(on_air, ", ");
      view.state = {fmt::format("primary · backup {} on air", names), kAmber};
      view.details.push_back(
          {fmt::format("on air: backup {} has taken over — rejoin it to hand the air back", names), kAmber});
    }
    const std::string digest = text_of(status, "digest").value_or("");
    // The tick means the child's digest equals the one in the status document; the ellipsis means
    // the two still differ.
    for (const auto& child : children) {
      view.details.push_back(
          {fmt::format("{} ({}) {}", child.name, child.address, child.digest == digest ? "✔" : "…"), std::nullopt});
    }
    if (children.empty()) view.details.push_back({"no backup has connected yet", std::nullopt});
    return view;
  }
  view.details.push_back({"primary " + text_of(status, "primary_url").value_or("—"), std::nullopt});
  if (const auto ago = number_of(status, "last_sync_ago_s")) {
    view.details.push_back({fmt::format("· last change applied {:.0f} s ago ({:.0f} applies)", *ago,
                                        number_of(status, "applies").value_or(0.0)),
                            std::nullopt});
  }
  if (const auto error = text_of(status, "last_error"); error && !error->empty()) {
    view.details.push_back({"· " + *error, kAmber});
  }
  if (flag_of(status, "outputs_suppressed")) {
    view.details.push_back({"· email / webhooks / traps suppressed, encoder held", std::nullopt});
  }
  if (const auto suffix = text_of(status, "ndi_suffix"); suffix && !suffix->empty()) {
    view.details.push_back({"· NDI names suffixed \"" + *suffix + "\"", std::nullopt});
  }
  // Exactly one command is offered to a backup: rejoin once it has taken over, take_over before
  // that. The returning primary is mentioned only in the first case, where it matters for
  // rejoining.
  if (flag_of(status, "taken_over")) {
    if (flag_of(status, "primary_back")) view.details.push_back({"· the primary is answering again", kAmber});
    view.command = RedundancyView::Command::rejoin;
  } else {
    view.command = RedundancyView::Command::take_over;
  }
  return view;
}

std::vector<alarms::Alarm> shown_alarms(const std::vector<alarms::Alarm>& active) {
  std::vector<alarms::Alarm> shown;
  std::copy_if(active.begin(), active.end(), std::back_inserter(shown),
               [](const alarms::Alarm& a) { return !a.dismissed; });
  return shown;
}

// The worst severity picks the text and colour. When it is neither word, the dot is green even
// with detection off, and only the text tells the two cases apart.
Badge alarm_summary(const alarms::Summary& s, bool detection_enabled) {
  if (s.worst == "critical") return {fmt::format("{} active · {} critical", s.active, s.critical), kRed};
  if (s.worst == "warning") return {fmt::format("{} active · warning", s.active), kAmber};
  return {detection_enabled ? "none active" : "detection off", kGreen};
}

std::optional<std::string> dismissed_note(const alarms::Summary& s) {
  if (s.dismissed == 0) return std::nullopt;
  return fmt::format("({} dismissed — still reported to SNMP / email)", s.dismissed);
}

std::string no_alarms_text(bool detection_enabled) {
  return detection_enabled ? "no active alarms" : "alarm detection is disabled";
}

Piece alarm_mark(const alarms::Alarm& a) {
  return {fmt::format("{} {}", a.acked ? "✔" : "●", a.block),
          a.severity == alarms::Severity::critical ? kRed : kAmber};
}

std::string alarm_detail(const alarms::Alarm& a, double now) {
  // A cleared alarm's age stops at its clear time, while an active one keeps growing with now. If
  // the clock steps back, say raised at 100 and now 98, the age is held at 0 instead of becoming
  // -2.
  const double until = a.cleared_at.value_or(now);
  return fmt::format("{} · {}", alarms::human_duration(std::max(0.0, until - a.raised_at)), a.message);
}

std::string clip_counters(const clip::ClipCounters& c, bool enabled) {
  return enabled ? fmt::format("{} written · {} dropped", c.written, c.dropped) : "disabled";
}

DumpRow dump_row(const clip::DumpRecord& r) {
  DumpRow row;
  const std::string& ts = r.ts;
  // Bytes 11 to 18 hold the time of day in a stamp such as "YYYY-MM-DDT12:34:56Z", which gives
  // "12:34:56". The cut needs 19 bytes and must not split a UTF-8 character at either end;
  // otherwise the whole text is shown.
  const bool cut = ts.size() >= 19 && !inside_character(ts[11]) && (ts.size() == 19 || !inside_character(ts[19]));
  row.time = cut ? ts.substr(11, 8) : ts;
  row.who = fmt::format("{:.1f} s by {} ({})", r.seconds, r.principal, r.origin);
  const bool clip = clip::has_clip(r);
  // Megabytes are decimal, so 2,500,000 bytes show as "2.5 MB".
  row.clip = clip ? fmt::format("{} · {:.1f} MB", r.name, static_cast<double>(r.bytes) / 1e6) : "no clip — " + r.note;
  row.status = {r.status, clip ? kGreen : kAmber};
  return row;
}

std::vector<DumpRow> dump_rows(const std::vector<clip::DumpRecord>& recent) {
  std::vector<DumpRow> rows;
  // With ten records the loop takes indexes 9 down to 2 and stops, so older records are never
  // formatted.
  for (auto it = recent.rbegin(); it != recent.rend() && rows.size() < kDumpsShown; ++it) {
    rows.push_back(dump_row(*it));
  }
  return rows;
}

}  // namespace quorvel::ui
