/*
 * Table-driven checks of the words a GPIO mapping is written in: action words, lamp names and the
 * channel kind. Literal strings go into the parsers, and the optional or status that comes back is
 * compared with the expected one. Action words are read forgivingly, while lamp names and kinds
 * must match exactly. The lists shown to users, the joined action words and the lamp catalog, are
 * tied back to the types, so a change to a word has to be made on both sides. The tests share no
 * state and touch no files.
 */
#include "config/gpio_words.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::gpio {
namespace {

using AK = Action::Kind;
using LK = Lamp::Kind;

// Only the ends are trimmed: "dump all" keeps its inner space and is refused, while "dump_all" is
// an accepted spelling of dumpall. "exit" likewise gives the rollout action.
TEST(GpioAction, ParsesWordsTrimmedAndFoldedToLowerCase) {
  const struct {
    std::string word;
    std::optional<AK> action;
  } cases[] = {
      {"build", AK::build},
      {"dump", AK::dump},
      {"dumpall", AK::dumpall},
      {"dump_all", AK::dumpall},
      {"exit", AK::rollout},
      {"rollout", AK::rollout},
      {"cough", AK::cough},
      {"enable", AK::enable},
      {"disable", AK::disable},
      {"lock", AK::lock},
      {"unlock", AK::unlock},
      {"  Dump  ", AK::dump},
      {"\tDump_All \n", AK::dumpall},
      {"DUMP_ALL", AK::dumpall},
      {"DUMPALL", AK::dumpall},
      {"RollOut", AK::rollout},
      {"Exit", AK::rollout},
      {"\u00a0lock\u3000", AK::lock},  // Unicode white space is trimmed too
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"dump all", std::nullopt},
      {"dumps", std::nullopt},
      {"roll-out", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Action::parse(c.word);
    // This must be fatal. If a word that should be refused were parsed, the next check would
    // dereference an empty expected action.
    ASSERT_EQ(got.has_value(), c.action.has_value()) << "'" << c.word << "'";
    if (got) {
      EXPECT_EQ(got->kind, *c.action) << "'" << c.word << "'";
    }
  }
}

// The second spellings do not survive a round trip: an action read from "exit" has the kind
// rollout, and word() gives "rollout" for it.
TEST(GpioAction, CanonicalWordsAndMomentaryActions) {
  const struct {
    AK kind;
    const char* word;
    bool momentary;
  } cases[] = {
      {AK::build, "build", true},     {AK::dump, "dump", true},       {AK::dumpall, "dumpall", true},
      {AK::rollout, "rollout", true}, {AK::cough, "cough", false},    {AK::enable, "enable", false},
      {AK::disable, "disable", false}, {AK::lock, "lock", false},     {AK::unlock, "unlock", false},
  };
  std::vector<std::string> words;
  for (const auto& c : cases) {
    const Action action{c.kind};
    EXPECT_EQ(action.word(), c.word);
    EXPECT_EQ(action.momentary(), c.momentary) << c.word;
    words.emplace_back(action.word());
  }
  // The list quoted in messages is the canonical words in action order.
  std::string joined;
  // The separator goes before every word but the first, giving "build|dump|dumpall" and so on. The
  // order of the rows above is therefore part of the check and has to follow kActionWords.
  for (const auto& w : words) joined += (joined.empty() ? "" : "|") + w;
  EXPECT_EQ(joined, kActionWords);
}

// There is no trimming or case folding here, unlike for actions. "alarmActive" is a second name
// for the serverAlarm lamp and gives an equal value.
TEST(GpioLamp, ParsesExactNamesOnly) {
  const struct {
    std::string name;
    std::optional<Lamp> lamp;
  } cases[] = {
      {"inDelay", Lamp{LK::in_delay}},
      {"stateLive", Lamp{LK::state_live}},
      {"stateBuilding", Lamp{LK::state_building}},
      {"stateDelayed", Lamp{LK::state_delayed}},
      {"stateRollingOut", Lamp{LK::state_rolling_out}},
      {"delaySafe", Lamp{LK::delay_safe}},
      {"delayFull", Lamp{LK::delay_full}},
      {"delayEmpty", Lamp{LK::delay_empty}},
      {"depthReached", Lamp{LK::depth_reached}},
      {"dumping", Lamp{LK::dumping}},
      {"sourceLost", Lamp{LK::source_lost}},
      {"serverAlarm", Lamp{LK::server_alarm}},
      {"alarmActive", Lamp{LK::server_alarm}},
      {"lockHeld", Lamp{LK::lock_held}},
      {"coughActive", Lamp{LK::cough_active}},
      {"running", Lamp{LK::running}},
      {"dumped", Lamp{LK::dumped}},
      {"dumpedAll", Lamp{LK::dumped_all}},
      {"built", Lamp{LK::built}},
      {"wentLive", Lamp{LK::went_live}},
      {"inDelay ", std::nullopt},
      {" inDelay", std::nullopt},
      {"indelay", std::nullopt},
      {"InDelay", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lamp::parse(c.name), c.lamp) << "'" << c.name << "'";
  }
}

// What follows "depth" is read as a number with at most one plus sign and any leading zeros, so
// "depth+10" and "depth010" both give 10. The value must then be a multiple of ten from 10 to 100.
// "depth4294967296" is 2^32, one more than the 32-bit percent can hold, and must be refused, not
// wrapped round to 0.
TEST(GpioLamp, DepthLampsAreMultiplesOfTenUpToAHundred) {
  const struct {
    std::string name;
    std::optional<std::uint32_t> percent;
  } cases[] = {
      {"depth10", 10},          {"depth50", 50},        {"depth100", 100},     {"depth010", 10},
      {"depth050", 50},         {"depth+10", 10},       {"depth+50", 50},      {"depth0000000100", 100},
      {"depth", std::nullopt},  {"depth+", std::nullopt}, {"depth-10", std::nullopt},
      {"depth0", std::nullopt}, {"depth5", std::nullopt}, {"depth15", std::nullopt},
      {"depth55", std::nullopt}, {"depth110", std::nullopt}, {"depth99999999999", std::nullopt},
      {"depth4294967296", std::nullopt}, {"depth++10", std::nullopt}, {"depth 10", std::nullopt},
      {"depth10 ", std::nullopt}, {"Depth10", std::nullopt}, {"depth1e1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Lamp::parse(c.name);
    ASSERT_EQ(got.has_value(), c.percent.has_value()) << "'" << c.name << "'";
    if (got) {
      EXPECT_EQ(got->kind, LK::depth) << c.name;
      EXPECT_EQ(got->percent, *c.percent) << c.name;
    }
  }
}

// Walking the catalog, not a list of its own, makes a newly added lamp count as a non-event until
// its name is put into the condition below.
TEST(GpioLamp, OnlyTheFourEventLampsAreEvents) {
  for (const auto& name : Lamp::catalog()) {
    const auto lamp = Lamp::parse(name);
    ASSERT_TRUE(lamp) << name;
    const bool is_event = name == "dumped" || name == "dumpedAll" || name == "built" || name == "wentLive";
    EXPECT_EQ(lamp->event(), is_event) << name;
  }
}

TEST(GpioLamp, CatalogInDisplayOrderParsesBack) {
  const std::vector<std::string> expected{
      "inDelay",   "stateLive",  "stateBuilding", "stateDelayed", "stateRollingOut", "delaySafe",
      "delayFull", "delayEmpty", "depthReached",  "dumping",      "sourceLost",      "serverAlarm",
      "lockHeld",  "coughActive", "running",      "depth10",      "depth20",         "depth30",
      "depth40",   "depth50",    "depth60",       "depth70",      "depth80",         "depth90",
      "depth100",  "dumped",     "dumpedAll",     "built",        "wentLive"};
  const auto catalog = Lamp::catalog();
  EXPECT_EQ(catalog, expected);
  // 15 fixed state lamps, 10 depth steps and 4 events.
  EXPECT_EQ(catalog.size(), 29u);
  // The second name still parses, but it is not offered, so the serverAlarm lamp is listed once.
  EXPECT_EQ(std::count(catalog.begin(), catalog.end(), "alarmActive"), 0);
  for (const auto& name : catalog) EXPECT_TRUE(Lamp::parse(name)) << name;
}

// "audio" is a known kind with a refusal of its own that tells the user what to write instead.
// Other words get the general message.
TEST(GpioKind, AnyAndVideoPassAudioCanNeverMatch) {
  EXPECT_TRUE(check_kind("any"));
  EXPECT_TRUE(check_kind("video"));

  const auto audio = check_kind("audio");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().text(),
            "kind \"audio\" can never match — every delay channel here is a video channel (it carries "
            "its audio with the pictures); use \"any\" or \"video\"");

  // Kinds are compared as written: "Video" fails on its case, and "audio " with a trailing space
  // gets the general message, not the one for audio.
  for (const char* kind : {"Any", "", "both", "Video", " any", "audio "}) {
    const auto s = check_kind(kind);
    ASSERT_FALSE(s) << "'" << kind << "'";
    EXPECT_EQ(s.error().text(), "kind must be any|video|audio") << "'" << kind << "'";
  }
}

}  // namespace
}  // namespace quorvel::gpio
