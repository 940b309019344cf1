// Fill sets and day-part schedules: the day and time grammar of schedule
// rows, the choice of the set in force, the checks of a fill record and the
// one-line description of a set. The censor schedule shares the day-part
// grammar and matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config_channel.hpp"

namespace quorvel::fill {

// Weekdays as bits, Sunday in bit 0 up to Saturday in bit 6.
using DayMask = std::uint8_t;
inline constexpr DayMask kAllDays = 0x7F;

// Minutes after midnight, 0 to 1440 ("24:00", the end of the day).
using Minute = std::uint32_t;

// A moment in local time as a day-part sees it.
struct LocalTime {
  int weekday = 0;  // 0 Sunday … 6 Saturday
  Minute minute = 0;  // hour × 60 + minute, 0..1439
};

// The local clock now.
LocalTime local_now();

// "mon,wed", "weekdays", "weekends", "all", … (see the grammar in the .cpp).
result::Result<DayMask> parse_days(std::string_view text);

// "HH:MM" from "00:00" to "24:00".
result::Result<Minute> parse_hhmm(std::string_view text);

// Whether a window from `start` to `end` on the days `days` covers `now`. A
// window whose end lies before its start runs across midnight (tested against
// today's weekday); equal start and end never match; so does nothing that
// fails to parse.
bool day_part_matches(std::string_view days, std::string_view start, std::string_view end,
                      LocalTime now);

// Index of the first enabled row of a day-part schedule (fill or censor) that
// covers `now`.
template <class Row>
std::optional<std::size_t> first_match(const std::vector<Row>& rows, LocalTime now) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.enabled && day_part_matches(row.days, row.start, row.end, now)) return i;
  }
  return std::nullopt;
}

// The fill set in force and the schedule row it comes from (none: the
// record's own set).
struct Selection {
  config::FillSet set;
  std::optional<std::size_t> row;

  bool operator==(const Selection&) const = default;
};

Selection select_now(const config::FillConfig& fill, LocalTime now);
Selection select_now(const config::FillConfig& fill);

// The file checks of a fill set: that its image or clip exists and can be
// used. Each gets the set's label and the path with surrounding white space
// removed, and fails with the whole message.
class FileChecks {
 public:
  virtual ~FileChecks() = default;
  virtual result::Status image(std::string_view label, std::string_view path) const = 0;
  virtual result::Status clip(std::string_view label, std::string_view path) const = 0;
};

// The checks against the files on disk: an image must exist, be a picture
// of at most kMaxImageSide pixels a side, and decode; a clip must exist and
// be an MPEG transport stream with an H.264 or HEVC programme in its first
// kClipProbeBytes.
const FileChecks& disk_checks();

inline constexpr int kMaxImageSide = 8192;
inline constexpr std::size_t kClipProbeBytes = 752000;

// Tests one set under `label` ("delay fill", "delay fill schedule row 2"):
// the kinds, the tone and the paths or source the kinds need; files only
// when `files` is given. The first broken rule is the error.
result::Status validate_set(const config::FillSet& set, std::string_view label,
                            const FileChecks* files = nullptr);

// Tests a whole fill record: its own set, `clip_max_s`, and every schedule
// row's days and times (disabled rows too) and the set of every enabled row.
result::Status check(const config::FillConfig& fill, const FileChecks* files = nullptr);

// "freeze + silence", "image logo.png + tone 1000 Hz -18 dBFS (schedule row 2)".
std::string describe(const config::FillSet& set, std::optional<std::size_t> row = std::nullopt);

}  // namespace quorvel::fill
