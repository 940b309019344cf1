/*
 * Turns day and time texts into a bit mask and minutes, picks the fill set that applies at a given
 * moment, and checks and describes fill records. Selection runs through first_match to
 * day_part_matches, which parses a row's texts afresh on each call, so a row that does not parse
 * never matches and the record's own set is the fallback. Checking uses the same two parsers but
 * passes on their errors with the row named. Files are reached only through the FileChecks
 * pointer, so without one the rules depend on the record alone.
 */
#include "config/fill_rules.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvel::fill {
namespace {

constexpr DayMask kWeekdays = 0x3E;  // Monday to Friday
// Bits 0 and 6 (0x01 + 0x40), exactly the bits of kAllDays that kWeekdays leaves clear.
constexpr DayMask kWeekend = 0x41;   // Saturday and Sunday

struct DayName {
  std::string_view name;
  int weekday;
};

// Names are in lower case because parse_days lowers its text before comparing whole items. The
// number is both the bit position in a DayMask and the tm_wday value, so the two must stay in
// step.
constexpr std::array<DayName, 17> kDayNames{{
    {"sun", 0}, {"sunday", 0},
    {"mon", 1}, {"monday", 1},
    {"tue", 2}, {"tues", 2}, {"tuesday", 2},
    {"wed", 3}, {"wednesday", 3},
    {"thu", 4}, {"thur", 4}, {"thurs", 4}, {"thursday", 4},
    {"fri", 5}, {"friday", 5},
    {"sat", 6}, {"saturday", 6},
}};

// The order here is also the order in which joined lists the kinds in error messages. Matching is
// exact, so "Freeze" is refused.
constexpr std::string_view kVideoKinds[] = {"freeze", "black", "image", "clip", "ndi"};
constexpr std::string_view kAudioKinds[] = {"silence", "tone", "clip", "ndi", "mute"};

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
  for (const auto w : words) {
    if (word == w) return true;
  }
  return false;
}

template <std::size_t N>
std::string joined(const std::string_view (&words)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += '|';
    out += words[i];
  }
  return out;
}

// An unsigned decimal that fits 32 bits: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no leading plus, so one is removed here; "++5" still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that is not a digit, so "12a" is caught by the end
  // test and a value above 32 bits by ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The last component of a path, or the whole text when it has none.
std::string_view file_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    // Empty and "." parts are passed over, so "media/logo.png/" still gives "logo.png".
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return path;
  return last;
}

}  // namespace

LocalTime local_now() {
  // The clock is read once, so weekday and minute belong to the same instant even around midnight.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LocalTime{local.tm_wday, static_cast<Minute>(local.tm_hour * 60 + local.tm_min)};
}

result::Result<DayMask> parse_days(std::string_view text) {
  const std::string days = text::ascii_lower(text::trim(text));
  // Blank text means every day, whereas a lone "," has no items and ends as "no days given". These
  // group words count only as the whole text: "weekdays,sat" is an unknown day.
  if (days.empty() || days == "*" || days == "all" || days == "daily") return kAllDays;
  if (days == "weekdays") return kWeekdays;
  if (days == "weekend" || days == "weekends") return kWeekend;

  DayMask mask = 0;
  std::size_t start = 0;
  while (start <= days.size()) {
    std::size_t comma = days.find(',', start);
    if (comma == std::string::npos) comma = days.size();
    const std::string_view item = text::trim(std::string_view(days).substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    // Sunday is 0, so "not found" needs a negative value.
    int weekday = -1;
    for (const auto& d : kDayNames) {
      if (d.name == item) {
        weekday = d.weekday;
        break;
      }
    }
    if (weekday < 0) {
      return result::Error(fmt::format(
          "unknown day \"{}\" (mon,tue,…,sun | weekdays | weekends | all)", item));
    }
    // Repeated days do no harm under OR; "mon,wed" gives 0x02 | 0x08 = 0x0A.
    mask = static_cast<DayMask>(mask | (1u << weekday));
  }
  if (mask == 0) return result::Error("no days given");
  return mask;
}

result::Result<Minute> parse_hhmm(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const auto not_hhmm = [text] { return result::Error(fmt::format("\"{}\" is not HH:MM", text)); };
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return not_hhmm();
  const auto hours = parse_u32(text::trim(trimmed.substr(0, colon)));
  // The split is at the first colon, so "12:30:00" leaves "30:00" here and fails.
  const auto minutes = parse_u32(text::trim(trimmed.substr(colon + 1)));
  if (!hours || !minutes) return not_hhmm();
  // Hour 24 passes only with zero minutes, giving 1440, so that a window can include 23:59. "7:30"
  // gives 450.
  if (*hours > 24 || *minutes >= 60 || (*hours == 24 && *minutes != 0)) {
    return result::Error(fmt::format("\"{}\" is out of range (00:00..24:00)", text));
  }
  return *hours * 60 + *minutes;
}

bool day_part_matches(std::string_view days, std::string_view start, std::string_view end,
                      LocalTime now) {
  const auto mask = parse_days(days);
  const auto s = parse_hhmm(start);
  const auto e = parse_hhmm(end);
  if (!mask || !s || !e) return false;
  // The weekday range is tested first because shifting by a negative count is undefined.
  if (now.weekday < 0 || now.weekday > 6 || (*mask & (1u << now.weekday)) == 0) return false;
  const Minute m = now.minute;
  // The end is exclusive: 09:00 to 17:00 covers minutes 540 to 1019, so adjoining windows do not
  // overlap.
  if (*s < *e) return *s <= m && m < *e;
  // With "mon", 22:00 to 06:00 covers Monday before 06:00 and Monday from 22:00, but not early
  // Tuesday.
  if (*s > *e) return m >= *s || m < *e;  // across midnight
  return false;  // an empty window
}

Selection select_now(const config::FillConfig& fill, LocalTime now) {
  // Row order is priority, since the first match wins. The row index counts from 0.
  if (const auto row = first_match(fill.schedule, now)) return Selection{fill.schedule[*row].set, row};
  return Selection{fill.set, std::nullopt};
}

Selection select_now(const config::FillConfig& fill) { return select_now(fill, local_now()); }

result::Status validate_set(const config::FillSet& set, std::string_view label, const FileChecks* files) {
  const auto fail = [label](std::string_view rule) {
    return result::Error(fmt::format("{}: {}", label, rule));
  };
  if (!one_of(set.video, kVideoKinds)) return fail("video must be one of " + joined(kVideoKinds));
  if (!one_of(set.audio, kAudioKinds)) return fail("audio must be one of " + joined(kAudioKinds));
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The tone
  // is checked whatever the audio kind.
  if (!(set.tone_hz >= 20.0 && set.tone_hz <= 20000.0)) return fail("tone_hz must be 20..20000");
  if (!(set.tone_dbfs >= -90.0 && set.tone_dbfs <= 0.0)) return fail("tone_dbfs must be -90..0");
  if (set.video == "image") {
    const std::string_view path = text::trim(set.image_path);
    if (path.empty()) return fail("image fill needs image_path");
    if (files != nullptr) {
      // The checker's message already carries the label, so it is returned as it is and not passed
      // through fail.
      if (auto s = files->image(label, path); !s) return s;
    }
  }
  // Picture and sound share one clip_path, so a set using both has it checked once.
  if (set.video == "clip" || set.audio == "clip") {
    const std::string_view path = text::trim(set.clip_path);
    if (path.empty()) return fail("clip fill needs clip_path");
    if (files != nullptr) {
      if (auto s = files->clip(label, path); !s) return s;
    }
  }
  if ((set.video == "ndi" || set.audio == "ndi") && text::blank(set.ndi_source)) {
    return fail("NDI fill needs ndi_source");
  }
  return result::ok();
}

result::Status check(const config::FillConfig& fill, const FileChecks* files) {
  if (auto s = validate_set(fill.set, "delay fill", files); !s) return s;
  if (!(fill.clip_max_s >= 0.0 && fill.clip_max_s <= 600.0)) {
    return result::Error("delay fill: clip_max_s must be 0..600");
  }
  for (std::size_t i = 0; i < fill.schedule.size(); ++i) {
    const auto& row = fill.schedule[i];
    const std::string label = fmt::format("delay fill schedule row {}", i + 1);
    if (auto d = parse_days(row.days); !d) return result::Error(fmt::format("{}: {}", label, d.error().text()));
    if (auto s = parse_hhmm(row.start); !s) {
      return result::Error(fmt::format("{}: start {}", label, s.error().text()));
    }
    if (auto e = parse_hhmm(row.end); !e) return result::Error(fmt::format("{}: end {}", label, e.error().text()));
    // A disabled row may keep an unfinished set or a missing file, but its days and times must
    // still parse.
    if (row.enabled) {
      if (auto s = validate_set(row.set, label, files); !s) return s;
    }
  }
  return result::ok();
}

std::string describe(const config::FillSet& set, std::optional<std::size_t> row) {
  std::string picture;
  if (set.video == "image") {
    picture = fmt::format("image {}", file_name(set.image_path));
  } else if (set.video == "clip") {
    picture = fmt::format("clip {}", file_name(set.clip_path));
  } else if (set.video == "ndi") {
    picture = fmt::format("NDI \"{}\"", set.ndi_source);
  } else {
    // Kinds without a source of their own, such as "freeze" and "black", are shown by their own
    // word.
    picture = set.video;
  }
  std::string sound;
  if (set.audio == "tone") {
    sound = fmt::format("tone {:.0f} Hz {:.0f} dBFS", set.tone_hz, set.tone_dbfs);
  } else if (set.audio == "clip") {
    sound = "clip audio";
  } else if (set.audio == "ndi") {
    sound = "NDI audio";
  } else {
    sound = set.audio;
  }
  // Rows are counted from 1 in text, as in check's labels, so index 1 reads "schedule row 2".
  const std::string suffix = row ? fmt::format(" (schedule row {})", *row + 1) : std::string();
  return fmt::format("{} + {}{}", picture, sound, suffix);
}

}  // namespace quorvel::fill
