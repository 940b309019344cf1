/*
 * Pins down the fill rules from text to decision: day lists become bit masks, HH:MM texts become
 * minutes, both are matched against a weekday and minute, and the first fitting schedule row
 * supplies the fill set. Further tests cover validation of sets and whole configs, the optional
 * file checks, and the one-line description. Expected errors are compared as complete strings, so
 * rewording a message breaks a test here. Tables are walked with the input or case name streamed
 * into most failure messages, and a result is asserted to hold a value or an error before that
 * side is read, except where a test reads it directly.
 */
#include "config/fill_rules.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::fill {
namespace {

// Weekdays run from Sunday = 0 to Saturday = 6, and the same number serves as LocalTime weekday
// and as bit position in a DayMask. Thursday has no constant; the one case that needs it writes
// bit(4).
constexpr int kSun = 0, kMon = 1, kTue = 2, kWed = 3, kFri = 5, kSat = 6;

// One bit per weekday, so lists combine with OR: Monday and Friday give 0x02 | 0x20 = 0x22, and
// Monday to Friday fill bits 1 to 5, which is 0x3E.
constexpr DayMask bit(int weekday) { return static_cast<DayMask>(1u << weekday); }

// Builds the injected clock value; the minute counts from midnight, so 23:59 becomes 23 * 60 + 59
// = 1439.
LocalTime at(int weekday, int hour, int minute) {
  return LocalTime{weekday, static_cast<Minute>(hour * 60 + minute)};
}

// Empty or blank text means all days, and so do "*", "all" and "daily". Case and surrounding
// spaces are ignored, empty items between commas are skipped as long as a day remains, and
// repeated or alternative spellings of a day merge into the same bit.
TEST(ParseDays, Grammar) {
  struct Case {
    const char* text;
    DayMask mask;
  };
  const Case cases[] = {
      {"", kAllDays},
      {"  ", kAllDays},
      {"*", kAllDays},
      {"all", kAllDays},
      {"ALL", kAllDays},
      {"daily", kAllDays},
      {" Weekdays ", 0x3E},
      {"weekend", static_cast<DayMask>(bit(kSat) | bit(kSun))},
      {"weekends", static_cast<DayMask>(bit(kSat) | bit(kSun))},
      {"mon, ,fri", static_cast<DayMask>(bit(kMon) | bit(kFri))},
      {"Mon, Wed ,FRI", static_cast<DayMask>(bit(kMon) | bit(kWed) | bit(kFri))},
      {"mon,,tue", static_cast<DayMask>(bit(kMon) | bit(kTue))},
      {"sun,sunday", bit(kSun)},
      {"tue,tues,tuesday", bit(kTue)},
      {"thu,thur,thurs,thursday", bit(4)},
      {"monday,wednesday,friday,saturday", static_cast<DayMask>(bit(kMon) | bit(kWed) | bit(kFri) | bit(kSat))},
      {",sat,", bit(kSat)},
  };
  for (const auto& c : cases) {
    const auto got = parse_days(c.text);
    // Must be an ASSERT: the next line dereferences the result, which holds no mask after a failed
    // parse.
    ASSERT_TRUE(got.ok()) << '"' << c.text << "\": " << got.error().full();
    EXPECT_EQ(*got, c.mask) << '"' << c.text << '"';
  }
}

// The group words stand only alone: "all,mon" and "Weekdays,sat" fail on the group word although
// both halves are known. The message quotes the offending item trimmed and in lower case. Commas
// with nothing between them are an error, unlike wholly empty text, which selects all days.
TEST(ParseDays, Errors) {
  const auto unknown = [](const char* item) {
    return std::string("unknown day \"") + item + "\" (mon,tue,…,sun | weekdays | weekends | all)";
  };
  const std::pair<const char*, std::string> cases[] = {
      {"xyz", unknown("xyz")},
      {"mon, XYZ ", unknown("xyz")},
      {"Weekdays,sat", unknown("weekdays")},
      {"all,mon", unknown("all")},
      {"mo", unknown("mo")},
      {",,", "no days given"},
      {",", "no days given"},
      {" , , ", "no days given"},
  };
  for (const auto& [text, error] : cases) {
    const auto got = parse_days(text);
    ASSERT_FALSE(got.ok()) << '"' << text << '"';
    EXPECT_EQ(got.error().full(), error) << '"' << text << '"';
  }
}

// The result is minutes since midnight: "7:5" gives 7 * 60 + 5 = 425. "24:00" is accepted as 1440
// so that a window can reach the end of the day. Leading zeros, a plus sign and spaces around
// either number are tolerated.
TEST(ParseHhmm, Grammar) {
  const std::pair<const char*, Minute> cases[] = {
      {"00:00", 0},     {"24:00", 1440}, {"7:5", 425},   {" 07:30 ", 450}, {"07 : 30", 450},
      {"+7:+05", 425},  {"23:59", 1439}, {"0007:0030", 450},
  };
  for (const auto& [text, minutes] : cases) {
    const auto got = parse_hhmm(text);
    ASSERT_TRUE(got.ok()) << '"' << text << "\": " << got.error().full();
    EXPECT_EQ(*got, minutes) << '"' << text << '"';
  }
}

// Two failures are kept apart: text that does not read as two numbers around one colon, and
// numbers that read well but fall outside the day. 4294967295 still fits 32 unsigned bits, so it
// gets as far as the range error; one more does not count as a number at all. A lone "7" is not
// taken as an hour.
TEST(ParseHhmm, Errors) {
  const auto not_hhmm = [](const char* t) { return std::string("\"") + t + "\" is not HH:MM"; };
  const auto range = [](const char* t) { return std::string("\"") + t + "\" is out of range (00:00..24:00)"; };
  const std::pair<const char*, std::string> cases[] = {
      {"24:01", range("24:01")},
      {"12:60", range("12:60")},
      {"25:00", range("25:00")},
      {" 24:30", range(" 24:30")},  // quoted as given, untrimmed
      {"7", not_hhmm("7")},
      {"12", not_hhmm("12")},
      {"12:30:00", not_hhmm("12:30:00")},
      {"", not_hhmm("")},
      {":30", not_hhmm(":30")},
      {"12:", not_hhmm("12:")},
      {"-1:00", not_hhmm("-1:00")},
      {"+:00", not_hhmm("+:00")},
      {"1a:00", not_hhmm("1a:00")},
      {"4294967296:00", not_hhmm("4294967296:00")},  // beyond 32 bits
      {"4294967295:00", range("4294967295:00")},
      {" 7 ", not_hhmm(" 7 ")},
  };
  for (const auto& [text, error] : cases) {
    const auto got = parse_hhmm(text);
    ASSERT_FALSE(got.ok()) << '"' << text << '"';
    EXPECT_EQ(got.error().full(), error) << '"' << text << '"';
  }
}

// A window whose start is later than its end wraps. 22:00-02:00 is 1320 to 120, so minute 60
// matches because it is below 120, and minute 1380 because it is at least 1320. With "mon" this
// covers two separate pieces of the same Monday, its first two hours and its last two, and nothing
// of Tuesday.
TEST(DayPart, MatchesWindowsWithAnInjectedClock) {
  struct Case {
    const char* days;
    const char* start;
    const char* end;
    LocalTime now;
    bool matches;
  };
  const Case cases[] = {
      // Across midnight: the day is today's, both before and after midnight.
      {"mon", "22:00", "02:00", at(kMon, 23, 0), true},
      {"mon", "22:00", "02:00", at(kMon, 1, 0), true},
      {"mon", "22:00", "02:00", at(kTue, 1, 0), false},
      {"mon", "22:00", "02:00", at(kMon, 2, 0), false},
      {"mon", "22:00", "02:00", at(kMon, 22, 0), true},
      {"mon", "22:00", "02:00", at(kMon, 21, 59), false},
      {"all", "22:00", "06:00", at(kSat, 23, 59), true},
      {"all", "22:00", "06:00", at(kSat, 5, 59), true},
      {"all", "22:00", "06:00", at(kSat, 6, 0), false},
      {"all", "22:00", "06:00", at(kSat, 21, 59), false},
      // Within one day: start included, end excluded.
      {"weekdays", "09:00", "17:00", at(kWed, 9, 0), true},
      {"weekdays", "09:00", "17:00", at(kWed, 16, 59), true},
      {"weekdays", "09:00", "17:00", at(kWed, 17, 0), false},
      {"weekdays", "09:00", "17:00", at(kSun, 12, 0), false},
      {"all", "00:00", "24:00", at(kSun, 0, 0), true},
      {"all", "00:00", "24:00", at(kSat, 23, 59), true},
      // Start equal to end never matches, not even as a whole day.
      {"all", "10:00", "10:00", at(kMon, 10, 0), false},
      {"all", "00:00", "00:00", at(kMon, 12, 0), false},
      {"all", "24:00", "24:00", at(kMon, 12, 0), false},
      // Texts that do not parse never match.
      {"xyz", "00:00", "24:00", at(kMon, 12, 0), false},
      {"all", "7", "24:00", at(kMon, 12, 0), false},
      {"all", "00:00", "24:01", at(kMon, 12, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_part_matches(c.days, c.start, c.end, c.now), c.matches)
        << c.days << " " << c.start << "-" << c.end << " at day " << c.now.weekday << " minute " << c.now.minute;
  }
}

// Fills in only what the schedule tests vary; the rest of the set keeps its defaults, which
// matters where a row must pass validation.
config::FillScheduleRow row(bool enabled, const char* days, const char* start, const char* end,
                            const char* video) {
  config::FillScheduleRow r;
  r.enabled = enabled;
  r.days = days;
  r.start = start;
  r.end = end;
  r.set.video = video;
  return r;
}

// The reported row is the zero-based position in the full schedule, so the disabled and the
// unparsable row still count and "ndi" is row 2. On Monday at 23:00 both remaining rows fit, and
// the earlier one wins.
TEST(SelectNow, FirstMatchingEnabledRowWins) {
  config::FillConfig fill;
  fill.set.video = "black";
  fill.schedule = {
      row(false, "all", "00:00", "24:00", "image"),     // disabled: never
      row(true, "bad day", "00:00", "24:00", "clip"),   // does not parse: skipped
      row(true, "mon", "22:00", "02:00", "ndi"),
      row(true, "all", "00:00", "24:00", "freeze"),     // overlaps the row before
  };
  struct Case {
    LocalTime now;
    std::optional<std::size_t> row;
    const char* video;
  };
  const Case cases[] = {
      {at(kMon, 23, 0), 2, "ndi"},
      {at(kMon, 1, 0), 2, "ndi"},
      {at(kTue, 1, 0), 3, "freeze"},
      {at(kMon, 12, 0), 3, "freeze"},
  };
  for (const auto& c : cases) {
    const auto got = select_now(fill, c.now);
    EXPECT_EQ(got.row, c.row) << c.now.weekday << " " << c.now.minute;
    EXPECT_EQ(got.set.video, c.video);
  }

  // Without the catch-all row nothing fits Tuesday noon, so the config's own set is returned with
  // no row number.
  fill.schedule.pop_back();
  const auto none = select_now(fill, at(kTue, 12, 0));
  EXPECT_EQ(none, (Selection{fill.set, std::nullopt}));
}

// Uses the real clock, so the windows are chosen to give the same answer at any moment:
// 00:00-24:00 on all days always holds, and 00:00-00:00 never does because start equals end.
TEST(SelectNow, ReadsTheLocalClock) {
  config::FillConfig fill;
  fill.schedule = {row(true, "all", "00:00", "24:00", "black")};
  EXPECT_EQ(select_now(fill).row, std::optional<std::size_t>(0));
  fill.schedule[0].end = "00:00";
  EXPECT_EQ(select_now(fill), (Selection{fill.set, std::nullopt}));
  const LocalTime now = local_now();
  EXPECT_GE(now.weekday, 0);
  EXPECT_LE(now.weekday, 6);
  // The clock stays below 1440; that value is reached only by parsed text such as an end of
  // "24:00".
  EXPECT_LT(now.minute, 1440u);
}

// The matcher also accepts a different row type with the same enabled, days, start and end fields.
// The last row is default-constructed and still matches Saturday 10:00, so this test depends on
// the defaults of CensorScheduleRow.
TEST(FirstMatch, ServesCensorSchedulesToo) {
  config::CensorScheduleRow early;
  early.days = "sat";
  early.start = "06:00";
  early.end = "09:00";
  config::CensorScheduleRow late;
  late.enabled = false;
  const std::vector<config::CensorScheduleRow> rows{early, late, config::CensorScheduleRow{}};
  EXPECT_EQ(first_match(rows, at(kSat, 7, 0)), std::optional<std::size_t>(0));
  EXPECT_EQ(first_match(rows, at(kSat, 10, 0)), std::optional<std::size_t>(2));
  EXPECT_EQ(first_match(std::vector<config::CensorScheduleRow>{late}, at(kSat, 10, 0)), std::nullopt);
}

// Leaves paths, NDI source and tone at their defaults; the cases for a missing path or source rely
// on those being blank.
config::FillSet set_of(const char* video, const char* audio) {
  config::FillSet s;
  s.video = video;
  s.audio = audio;
  return s;
}

// The first broken rule is the one reported, prefixed with the caller's label: video comes before
// audio when both are bad. Names must match exactly, so "Black" and " black" fail, unlike day
// names. Tone limits apply even when the audio is silence. No file checks are passed, so a path
// only has to be non-blank and "/no/such.png" is accepted.
TEST(ValidateSet, RulesInOrder) {
  struct Case {
    config::FillSet set;
    const char* error;  // empty: passes
  };
  // Takes the set by value, so each table entry edits its own copy within a single expression.
  auto with = [](config::FillSet s, auto edit) {
    edit(s);
    return s;
  };
  // Ordered comparisons with NaN are false, so a test for "below 20 or above 20000" would let it
  // through; the range rule has to reject it too.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {config::FillSet{}, ""},
      {set_of("Black", "silence"), "L: video must be one of freeze|black|image|clip|ndi"},
      {set_of(" black", "silence"), "L: video must be one of freeze|black|image|clip|ndi"},
      {set_of("black", "tone "), "L: audio must be one of silence|tone|clip|ndi|mute"},
      {set_of("bad", "bad"), "L: video must be one of freeze|black|image|clip|ndi"},
      {with(config::FillSet{}, [](auto& s) { s.tone_hz = 10; }), "L: tone_hz must be 20..20000"},
      {with(config::FillSet{}, [](auto& s) { s.tone_hz = 20; }), ""},
      {with(config::FillSet{}, [](auto& s) { s.tone_hz = 20000; }), ""},
      {with(config::FillSet{}, [&](auto& s) { s.tone_hz = nan; }), "L: tone_hz must be 20..20000"},
      {with(config::FillSet{}, [](auto& s) { s.tone_dbfs = 0.5; }), "L: tone_dbfs must be -90..0"},
      {with(config::FillSet{}, [](auto& s) { s.tone_dbfs = -90; }), ""},
      {with(config::FillSet{}, [](auto& s) { s.tone_dbfs = -90.5; }), "L: tone_dbfs must be -90..0"},
      {set_of("image", "mute"), "L: image fill needs image_path"},
      {with(set_of("image", "mute"), [](auto& s) { s.image_path = " \t"; }), "L: image fill needs image_path"},
      {with(set_of("image", "mute"), [](auto& s) { s.image_path = "/no/such.png"; }), ""},
      {set_of("clip", "silence"), "L: clip fill needs clip_path"},
      {set_of("black", "clip"), "L: clip fill needs clip_path"},
      {with(set_of("black", "clip"), [](auto& s) { s.clip_path = "loop.ts"; }), ""},
      {set_of("ndi", "silence"), "L: NDI fill needs ndi_source"},
      {set_of("black", "ndi"), "L: NDI fill needs ndi_source"},
      {with(set_of("black", "ndi"), [](auto& s) { s.ndi_source = "  "; }), "L: NDI fill needs ndi_source"},
      {with(set_of("ndi", "ndi"), [](auto& s) { s.ndi_source = "HOST (Fill)"; }), ""},
      // The image rule comes before the clip rule, the clip rule before NDI.
      {set_of("image", "clip"), "L: image fill needs image_path"},
      {with(set_of("clip", "ndi"), [](auto&) {}), "L: clip fill needs clip_path"},
  };
  for (const auto& c : cases) {
    const auto s = validate_set(c.set, "L");
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(s.ok()) << c.set.video << "/" << c.set.audio << ": " << s.error().full();
    } else {
      ASSERT_FALSE(s.ok()) << c.set.video << "/" << c.set.audio;
      EXPECT_EQ(s.error().full(), c.error);
    }
  }
}

// Records what it is asked and answers as told.
class FakeFiles final : public FileChecks {
 public:
  result::Status image(std::string_view label, std::string_view path) const override {
    calls.push_back("image " + std::string(label) + " " + std::string(path));
    return answer("image", label, path);
  }
  result::Status clip(std::string_view label, std::string_view path) const override {
    calls.push_back("clip " + std::string(label) + " " + std::string(path));
    return answer("clip", label, path);
  }
  // Tests switch this between calls to make later file checks fail.
  bool fail = false;
  // Mutable because the overridden checks are const yet have to record. Entries pile up over
  // calls, so a test clears them before expecting a fresh list.
  mutable std::vector<std::string> calls;

 private:
  // Both checks share this; the word passed in tells them apart, as in "delay fill: image not
  // found: /srv/fill/logo.png".
  result::Status answer(const char* what, std::string_view label, std::string_view path) const {
    if (!fail) return result::ok();
    return result::Error(std::string(label) + ": " + what + " not found: " + std::string(path));
  }
};

// The set keeps its paths with their padding, while the checker receives them trimmed, image
// before clip.
TEST(ValidateSet, FileChecksGetTheTrimmedPathAfterTheTextRules) {
  config::FillSet set = set_of("image", "clip");
  set.image_path = "  /srv/fill/logo.png ";
  set.clip_path = "\t/srv/fill/loop.ts";
  FakeFiles files;
  EXPECT_TRUE(validate_set(set, "delay fill", &files).ok());
  EXPECT_EQ(files.calls, (std::vector<std::string>{"image delay fill /srv/fill/logo.png",
                                                   "clip delay fill /srv/fill/loop.ts"}));

  files.fail = true;
  files.calls.clear();
  // Both checks would fail now, and the image error is the one that comes back.
  EXPECT_EQ(validate_set(set, "delay fill", &files).error().full(),
            "delay fill: image not found: /srv/fill/logo.png");

  // No file is looked at while a text rule fails, nor without checks.
  set.tone_hz = 5;
  files.calls.clear();
  EXPECT_FALSE(validate_set(set, "delay fill", &files).ok());
  EXPECT_TRUE(files.calls.empty());
  set.tone_hz = 1000;
  // The fake is still set to fail, but it is not handed over here, so passing shows that text
  // rules alone decide.
  EXPECT_TRUE(validate_set(set, "delay fill").ok());
}

// Rows are labelled from 1, so the second entry is "row 2". In a row the days are judged before
// the set. Disabling a row spares its set from validation but not its times: a bad start still
// fails.
TEST(Check, OrderAndRowLabels) {
  struct Case {
    const char* name;
    // Applied to a fresh default config for each case, so no edit carries over to the next.
    std::function<void(config::FillConfig&)> edit;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {"default", [](auto&) {}, ""},
      {"own set first",
       [](auto& f) {
         // Both this name and the limit below are wrong; the expected text shows that the config's
         // own set is judged before clip_max_s.
         f.set.video = "x";
         f.clip_max_s = 601;
       },
       "delay fill: video must be one of freeze|black|image|clip|ndi"},
      {"clip_max_s above", [](auto& f) { f.clip_max_s = 600.5; }, "delay fill: clip_max_s must be 0..600"},
      {"clip_max_s below", [](auto& f) { f.clip_max_s = -1; }, "delay fill: clip_max_s must be 0..600"},
      {"clip_max_s limits", [](auto& f) {
         f.clip_max_s = 600;
         f.schedule.push_back(config::FillScheduleRow{});
       }, ""},
      {"row days",
       [](auto& f) { f.schedule = {config::FillScheduleRow{}, row(true, ",", "00:00", "24:00", "black")}; },
       "delay fill schedule row 2: no days given"},
      {"row start",
       [](auto& f) { f.schedule = {row(true, "all", "25:00", "24:00", "black")}; },
       "delay fill schedule row 1: start \"25:00\" is out of range (00:00..24:00)"},
      {"row end",
       [](auto& f) { f.schedule = {row(true, "all", "00:00", "7", "black")}; },
       "delay fill schedule row 1: end \"7\" is not HH:MM"},
      {"disabled row with a bad set passes",
       [](auto& f) { f.schedule = {row(false, "all", "00:00", "24:00", "Black")}; }, ""},
      {"disabled row with a bad start fails",
       [](auto& f) { f.schedule = {row(false, "all", "7", "24:00", "Black")}; },
       "delay fill schedule row 1: start \"7\" is not HH:MM"},
      {"enabled row's set",
       [](auto& f) { f.schedule = {row(true, "all", "00:00", "24:00", "Black")}; },
       "delay fill schedule row 1: video must be one of freeze|black|image|clip|ndi"},
      {"days before the set of the same row",
       [](auto& f) { f.schedule = {row(true, "xyz", "00:00", "24:00", "Black")}; },
       "delay fill schedule row 1: unknown day \"xyz\" (mon,tue,…,sun | weekdays | weekends | all)"},
  };
  for (const auto& c : cases) {
    config::FillConfig fill;
    c.edit(fill);
    const auto s = check(fill);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().full();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().full(), c.error) << c.name;
    }
  }
}

// The disabled row's b.png is never asked about, yet the row keeps its place in the count, so the
// enabled one is labelled row 2. The config's own default set uses no file and adds no call.
TEST(Check, PassesFileChecksToEveryEnabledRow) {
  config::FillConfig fill;
  auto image_row = row(true, "all", "00:00", "24:00", "image");
  image_row.set.image_path = "a.png";
  auto disabled = image_row;
  disabled.enabled = false;
  disabled.set.image_path = "b.png";
  fill.schedule = {disabled, image_row};
  FakeFiles files;
  EXPECT_TRUE(check(fill, &files).ok());
  EXPECT_EQ(files.calls, (std::vector<std::string>{"image delay fill schedule row 2 a.png"}));
  files.fail = true;
  EXPECT_EQ(check(fill, &files).error().full(), "delay fill schedule row 2: image not found: a.png");
}

// Describing does not validate: unknown names are printed as they stand and an empty path leaves a
// gap. Paths shrink to their last component, ignoring a trailing slash, but "fill/.." is shown
// whole. The NDI source is quoted untrimmed. Row index 2 is printed as "schedule row 3", in line
// with the labels used in errors.
TEST(Describe, OneLine) {
  auto with = [](config::FillSet s, auto edit) {
    edit(s);
    return s;
  };
  struct Case {
    config::FillSet set;
    std::optional<std::size_t> row;
    const char* text;
  };
  const Case cases[] = {
      {config::FillSet{}, std::nullopt, "freeze + silence"},
      {config::FillSet{}, 2, "freeze + silence (schedule row 3)"},
      {set_of("black", "mute"), std::nullopt, "black + mute"},
      {with(set_of("image", "tone"), [](auto& s) { s.image_path = "/srv/fill/logo.png"; }), std::nullopt,
       "image logo.png + tone 1000 Hz -18 dBFS"},
      {with(set_of("image", "tone"),
            [](auto& s) {
              s.image_path = "slate.jpg";
              // Tone values are rounded to the nearest whole number: 440.4 prints as 440 and -20.6
              // as -21, where cutting off the fraction would give -20.
              s.tone_hz = 440.4;
              s.tone_dbfs = -20.6;
            }),
       0, "image slate.jpg + tone 440 Hz -21 dBFS (schedule row 1)"},
      {with(set_of("clip", "clip"), [](auto& s) { s.clip_path = "fill/loops/"; }), std::nullopt,
       "clip loops + clip audio"},
      {with(set_of("clip", "clip"), [](auto& s) { s.clip_path = "fill/.."; }), std::nullopt,
       "clip fill/.. + clip audio"},
      {with(set_of("image", "silence"), [](auto& s) { s.image_path = ""; }), std::nullopt, "image  + silence"},
      {with(set_of("ndi", "ndi"), [](auto& s) { s.ndi_source = " HOST (Fill) "; }), std::nullopt,
       "NDI \" HOST (Fill) \" + NDI audio"},
      {set_of("Black", "beep"), std::nullopt, "Black + beep"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.set, c.row), c.text);
}

}  // namespace
}  // namespace quorvel::fill
