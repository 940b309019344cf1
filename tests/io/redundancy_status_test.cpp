/*
 * Drives a Redundancy object as standalone, backup and primary, and compares the JSON from
 * status() with the expected states, locks, ages and counters. The fixture supplies a temporary
 * directory and a monotonic clock moved by hand, so days of grace pass without waiting, while the
 * UTC times come from the wall clock. note_contact() feeds the backup side with what its primary
 * answered, and note_child() feeds the primary side with what its backups reported. A takeover is
 * set up through the state file, which has to be on disk before the object is built.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "io/redundancy.hpp"
#include "support/test_util.hpp"

namespace quorvel::redundancy {
namespace {

using namespace std::chrono_literals;

// The address stands here without the blanks that section() puts around it: the reason text trims
// it, while primary_url in the status does not.
const std::string kFollowing =
    "this instance is a backup — controls are managed by the primary at http://10.0.0.1:8090";
// The "2-day" in the text comes from the grace_days of 2.0 in section().
const std::string kExpired =
    "this instance is a backup and its 2-day local-control window has expired — DUMP and ROLLOUT remain "
    "available; rejoin http://10.0.0.1:8090 or change the role";

// The list must stay in sorted order, because the JSON object yields its keys that way and the two
// vectors are compared item by item. A new status key has to be added at its sorted place.
const std::vector<std::string> kStatusKeys = {
    "applies",        "backups_on_air",    "children",           "connected",          "controls_locked",
    "digest",         "grace_days",        "grace_left_s",       "last_contact_ago_s",
    "last_error",     "last_sync_ago_s",   "last_sync_utc",      "lock_mode",
    "ndi_suffix",     "outputs_suppressed", "polls",             "primary_back",
    "primary_lost_for_s", "primary_url",   "reason",             "role",
    "schema",         "state",             "suppress_external_outputs", "synced",
    "taken_over",     "taken_over_by",     "taken_over_utc",     "takeover_after_s",
};

config::RedundancyConfig section(std::string role) {
  config::RedundancyConfig c;
  c.role = std::move(role);
  c.primary_url = " http://10.0.0.1:8090 ";
  c.token = "pair-token";
  c.grace_days = 2.0;
  return c;
}

// A monotonic clock the test moves by hand.
struct FakeClock {
  // The time is held through a shared pointer, so the clock function given to a Redundancy sees
  // later calls of advance(). Starting 1000 h in keeps it well away from a zero time point.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  // Captures the pointer by value, so the function stays valid even after the FakeClock itself is
  // gone.
  Redundancy::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) { *now += d; }
};

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  return keys;
}

class RedundancyStatusTest : public ::testing::Test {
 protected:
  std::unique_ptr<Redundancy> make(const config::RedundancyConfig& c) {
    return std::make_unique<Redundancy>(c, dir_ / "quorvel.json", clock_.clock());
  }
  // A backup that was in takeover when it last stopped.
  std::unique_ptr<Redundancy> taken_over(config::RedundancyConfig c) {
    // The file lies beside quorvel.json, where the constructor looks for a saved takeover. Written
    // after make(), it would come too late to count.
    EXPECT_TRUE(files::write_atomic(dir_ / "redundancy-state.json",
                                    persisted_text(Persisted{true, 1700000000.5, "web:admin"})));
    return make(c);
  }

  test::TempDir dir_;
  FakeClock clock_;
};

TEST_F(RedundancyStatusTest, Standalone) {
  const auto doc = make(section("standalone"))->status();
  EXPECT_EQ(keys_of(doc), kStatusKeys);
  EXPECT_EQ(doc["role"], "standalone");
  EXPECT_EQ(doc["state"], "standalone");
  EXPECT_EQ(doc["lock_mode"], "unlocked");
  EXPECT_EQ(doc["controls_locked"], false);
  EXPECT_TRUE(doc["reason"].is_null());
  EXPECT_EQ(doc["ndi_suffix"], "");
  EXPECT_EQ(doc["outputs_suppressed"], false);
  // A time that has no meaning yet is null rather than 0, so a reader can tell "not happened" from
  // "just now".
  for (const char* key : {"grace_left_s", "last_contact_ago_s", "last_sync_ago_s", "last_sync_utc",
                          "primary_lost_for_s", "taken_over_utc"}) {
    EXPECT_TRUE(doc[key].is_null()) << key;
  }
  EXPECT_EQ(doc["children"], json::Value::array());
  EXPECT_EQ(doc["backups_on_air"], json::Value::array());
  EXPECT_EQ(doc["schema"], 1);
  // The comparison with 1 holds for signed and unsigned numbers alike, so the stored kind is
  // checked on its own.
  EXPECT_TRUE(doc["schema"].is_number_unsigned());
  EXPECT_EQ(doc["primary_url"], " http://10.0.0.1:8090 ");  // as stored, not trimmed
  // Configured numbers keep their fraction.
  const std::string text = json::to_text(doc, json::Layout::compact);
  // A whole number of seconds must still be written as 30.0, which needs the value to be stored as
  // floating point. Comparing the values would not show the difference, so the text is searched.
  EXPECT_NE(text.find("\"takeover_after_s\":30.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"grace_days\":2.0"), std::string::npos) << text;
}

TEST_F(RedundancyStatusTest, ABackupBeforeItsFirstAnswer) {
  const auto doc = make(section("backup"))->status();
  EXPECT_EQ(doc["state"], "backup_primary_lost");
  EXPECT_EQ(doc["lock_mode"], "locked_full");
  EXPECT_EQ(doc["controls_locked"], true);
  EXPECT_EQ(doc["reason"], kFollowing);
  EXPECT_EQ(doc["connected"], false);
  // The state already says the primary is lost, but there was no contact to count from, so the
  // length of the loss stays null.
  EXPECT_TRUE(doc["primary_lost_for_s"].is_null());
  EXPECT_TRUE(doc["last_contact_ago_s"].is_null());
  EXPECT_EQ(doc["ndi_suffix"], " (Backup)");
  EXPECT_EQ(doc["outputs_suppressed"], true);
  EXPECT_EQ(doc["polls"], 0);
}

TEST_F(RedundancyStatusTest, ABackupWhoseGraceHasExpired) {
  auto r = taken_over(section("backup"));
  // One second past two days. The window runs from the start of this object on its monotonic
  // clock, not from the saved takeover time, which lies years back.
  clock_.advance(std::chrono::hours(24 * 2) + 1s);
  const auto doc = r->status();
  EXPECT_EQ(doc["state"], "backup_grace_expired");
  EXPECT_EQ(doc["lock_mode"], "locked_except_exits");
  EXPECT_EQ(doc["controls_locked"], true);
  // This lock leaves the exits open, unlike the full lock of a following backup, and its outputs
  // are not suppressed: the instance is still on air.
  EXPECT_EQ(doc["reason"], kExpired);
  EXPECT_EQ(doc["ndi_suffix"], "");
  EXPECT_EQ(doc["outputs_suppressed"], false);
  EXPECT_EQ(doc["taken_over"], true);
  EXPECT_EQ(doc["taken_over_by"], "web:admin");
  // The saved time is 1700000000.5 s; the half second is dropped from the text.
  EXPECT_EQ(doc["taken_over_utc"], "2023-11-14 22:13:20 UTC");
  EXPECT_EQ(doc["grace_left_s"], 0.0);  // never below 0
}

TEST_F(RedundancyStatusTest, TheGraceLeftCountsDownOnTheMonotonicClock) {
  auto r = taken_over(section("backup"));
  clock_.advance(3600s);
  auto doc = r->status();
  EXPECT_EQ(doc["state"], "backup_taken_over");
  EXPECT_EQ(doc["controls_locked"], false);
  EXPECT_TRUE(doc["reason"].is_null());
  // Two days are 172800 s, and one hour of them has passed, so 169200 s are left.
  EXPECT_DOUBLE_EQ(doc["grace_left_s"].get<double>(), 2 * 86400.0 - 3600.0);

  // No grace window at all.
  auto c = section("backup");
  // Zero days means that the takeover has no time limit, so there is nothing to count down and the
  // value is null instead of 0.
  c.grace_days = 0.0;
  EXPECT_TRUE(taken_over(c)->status()["grace_left_s"].is_null());
}

TEST_F(RedundancyStatusTest, ContactWithThePrimary) {
  auto r = make(section("backup"));
  const std::string digest(64, 'a');

  // Counted and connected, but nothing confirmed yet.
  r->note_contact("", false);
  // The poll counts as contact even with an empty digest, but there is no proof of equal settings
  // yet, hence "syncing" and not "synced".
  auto doc = r->status();
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["polls"], 1);
  EXPECT_EQ(doc["digest"], "");
  EXPECT_EQ(doc["synced"], false);
  EXPECT_EQ(doc["state"], "backup_syncing");
  EXPECT_EQ(doc["last_contact_ago_s"], 0.0);

  // An unchanged answer confirms the digest it carries.
  r->note_contact(digest, false);
  clock_.advance(1500ms);
  doc = r->status();
  EXPECT_EQ(doc["digest"], digest);
  EXPECT_EQ(doc["synced"], true);
  // The digest was confirmed without any change being applied, so the backup is in sync although
  // the apply counter and the last sync time are untouched.
  EXPECT_EQ(doc["applies"], 0);
  EXPECT_EQ(doc["state"], "backup_synced");
  EXPECT_DOUBLE_EQ(doc["last_contact_ago_s"].get<double>(), 1.5);
  EXPECT_TRUE(doc["last_sync_utc"].is_null());

  // An apply is counted and timed on the wall clock.
  r->note_contact(std::string(64, 'b'), true);
  doc = r->status();
  EXPECT_EQ(doc["applies"], 1);
  EXPECT_EQ(doc["polls"], 3);
  // The age of a sync is taken from the wall clock, which the fake clock does not move, so it is
  // checked against a range rather than a number.
  ASSERT_TRUE(doc["last_sync_ago_s"].is_number());
  EXPECT_GE(doc["last_sync_ago_s"].get<double>(), 0.0);
  EXPECT_LT(doc["last_sync_ago_s"].get<double>(), 60.0);
  EXPECT_TRUE(doc["last_sync_utc"].get<std::string>().ends_with(" UTC"));
  // An empty digest leaves the one held.
  r->note_contact("", false);
  EXPECT_EQ(r->status()["digest"], std::string(64, 'b'));
}

TEST_F(RedundancyStatusTest, ContactWhileTakenOverMarksThePrimaryBack) {
  auto r = taken_over(section("backup"));
  EXPECT_EQ(r->status()["primary_back"], false);
  r->note_contact("", false);
  // Contact does not end the takeover by itself; it just marks that the primary can be reached
  // again.
  EXPECT_EQ(r->status()["primary_back"], true);
}

TEST_F(RedundancyStatusTest, TheChildrenTable) {
  auto r = make(section("primary"));
  r->note_child("id-b", "studio b", "10.0.0.7", "0.11.0", "backup_synced", std::string(64, 'c'));
  // Kept to compare after the second poll, which must not move the time of the first.
  const std::string first = r->children().at(0).first_seen_utc;
  clock_.advance(1s);
  r->note_child("id-b", "studio b", "10.0.0.8", "0.11.0", "backup_syncing", "");
  r->note_child("?", "backup", "10.0.0.9", "", "", "");
  r->note_child("?", "other", "10.0.0.10", "", "", "");  // every poll without an id shares "?"

  const auto kids = r->children();
  // Four polls leave two rows, as a row belongs to an id: "id-b" polled twice, and the two without
  // an id went into one.
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].name, "other");  // sorted by name
  EXPECT_EQ(kids[0].polls, 2u);
  EXPECT_EQ(kids[1].name, "studio b");
  EXPECT_EQ(kids[1].polls, 2u);
  EXPECT_EQ(kids[1].first_seen_utc, first);
  EXPECT_EQ(kids[1].address, "10.0.0.8");
  EXPECT_EQ(kids[1].state, "backup_syncing");
  // The latest poll replaces the row's details even with empty text. A backup's own digest behaves
  // differently: an empty one there leaves the old one in place.
  EXPECT_EQ(kids[1].digest, "");

  const auto doc = r->status();
  ASSERT_EQ(doc["children"].size(), 2u);
  EXPECT_EQ(keys_of(doc["children"][0]),
            (std::vector<std::string>{"address", "digest", "first_seen_utc", "last_seen_utc", "name", "polls",
                                      "state", "version"}));
}

TEST_F(RedundancyStatusTest, ABackupIsOnAirWhileItsLatestPollSaysItHasTakenOverAndIsRecent) {
  auto r = make(section("primary"));
  // Each backup's latest poll: its state word, the poll interval it asked
  // with and how long ago the primary received it (the oldest first).
  const struct {
    // The allowed silence grows with the poll interval. At 2 s a backup still counts after 22 s
    // and no longer after 23 s, while at 300 s it still counts after 310 s. An expired grace
    // counts as on air too, since that backup has not gone back to following.
    const char* name;
    const char* state;
    std::chrono::seconds interval;
    std::chrono::seconds ago;
    bool on_air;
  } cases[] = {
      {"polls seldom", "backup_taken_over", 300s, 310s, true},
      {"gone quiet", "backup_taken_over", 2s, 23s, false},
      {"at the edge", "backup_taken_over", 2s, 22s, true},
      {"taken", "backup_taken_over", 2s, 0s, true},
      {"expired", "backup_grace_expired", 2s, 0s, true},
      {"following", "backup_synced", 2s, 0s, false},
      {"lost", "backup_primary_lost", 2s, 0s, false},
      {"no state", "", 2s, 0s, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Moves the clock by the difference of two neighbouring ages, so each row ends up as old as it
    // says: 310 - 23 = 287 s, then 1 s, then 22 s. The ages must therefore not increase down the
    // table, or the clock would run backwards.
    if (i > 0) clock_.advance(cases[i - 1].ago - cases[i].ago);
    r->note_child(cases[i].name, cases[i].name, "10.0.0.1", "0.11.0", cases[i].state, "", cases[i].interval);
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.on_air) expected.push_back(c.name);
  }
  // backups_on_air() returns its names sorted, while the table is in order of age.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(r->backups_on_air(), expected);
  EXPECT_EQ(r->status()["backups_on_air"], json::Value(expected));

  // Its next poll says it follows again: off the air at once.
  r->note_child("taken", "taken", "10.0.0.1", "0.11.0", "backup_primary_lost", "", 2s);
  // The row stays in the children table; its new state alone takes the name off this list.
  std::erase(expected, "taken");
  EXPECT_EQ(r->backups_on_air(), expected);
}

TEST_F(RedundancyStatusTest, SixtyFiveBackupsLeaveSixtyFour) {
  auto r = make(section("primary"));
  for (int i = 0; i < 65; ++i) {
    // The first one polls again late, so the one polled longest ago is the second.
    if (i == 64) r->note_child("id-0", "b0", "10.0.0.1", "", "", "");
    // Spaces the polls 10 ms apart, so there is a clear oldest one to drop.
    clock_.advance(10ms);
    r->note_child(fmt::format("id-{}", i), fmt::format("b{}", i), "10.0.0.1", "", "", "");
  }
  const auto kids = r->children();
  // The 65th backup finds the table full at 64. The fresh poll of "id-0" saved it, so "id-1" is
  // the oldest and makes room: a row is dropped by its latest poll, not by when it was first seen.
  ASSERT_EQ(kids.size(), kMaxChildren);
  for (const auto& k : kids) EXPECT_NE(k.name, "b1");
  EXPECT_TRUE(std::any_of(kids.begin(), kids.end(), [](const Child& k) { return k.name == "b0"; }));
  EXPECT_TRUE(std::any_of(kids.begin(), kids.end(), [](const Child& k) { return k.name == "b64"; }));
}

}  // namespace
}  // namespace quorvel::redundancy
