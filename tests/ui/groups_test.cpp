// The status groups' texts and colours as tables over status documents,
// alarms and dump records.

#include "ui/groups.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::ui {
namespace {

using Command = RedundancyView::Command;

// A backup as the primary sees it. The digest is what gets compared with the one in the status
// document; tests that only need a number of backups leave it empty.
redundancy::Child child(const char* name, const char* address, const char* digest) {
  redundancy::Child c;
  c.name = name;
  c.address = address;
  c.digest = digest;
  return c;
}

// Odd input must still give a badge: a lost time that isn't a number counts as 0 s, an unknown
// state is shown as it stands in amber, and a state that isn't a string gives an empty amber text.
// A lost time of 42.6 rounds to 43 s.
TEST(RedundancyGroup, StateTextsAndColours) {
  struct Case {
    const char* doc;
    Badge state;
  };
  for (const Case& c : {
           Case{R"({"role":"primary","state":"primary"})", {"primary · 2 backup(s) connected", kGreen}},
           Case{R"({"role":"backup","state":"backup_synced"})", {"backup · mirroring the primary · controls locked", kGreen}},
           Case{R"({"role":"backup","state":"backup_syncing"})",
                {"backup · connecting to the primary · controls locked", kAmber}},
           Case{R"({"role":"backup","state":"backup_primary_lost","primary_lost_for_s":42.6})",
                {"backup · primary unreachable for 43 s · controls locked", kRed}},
           Case{R"({"role":"backup","state":"backup_primary_lost","primary_lost_for_s":"x"})",
                {"backup · primary unreachable for 0 s · controls locked", kRed}},
           Case{R"({"role":"backup","state":"backup_taken_over"})", {"backup · TAKEN OVER · running the plant", kAmber}},
           Case{R"({"role":"backup","state":"backup_grace_expired"})",
                {"backup · taken over, local-control window expired · DUMP and ROLLOUT only", kRed}},
           Case{R"({"role":"backup","state":"odd"})", {"odd", kAmber}},
           Case{R"({"role":"backup","state":7})", {"", kAmber}},
       }) {
    // The same two backups go with every document, but only the primary's text counts them, hence
    // its 2 backup(s).
    const auto view = redundancy_view(nlohmann::json::parse(c.doc), {child("a", "", ""), child("b", "", "")});
    EXPECT_TRUE(view.shown) << c.doc;
    EXPECT_EQ(view.state, c.state) << c.doc;
  }
}

TEST(RedundancyGroup, StandaloneOrNoRoleIsNotShown) {
  // A missing role, a role that isn't a string and a document that isn't even an object must all
  // hide the group without throwing.
  for (const char* doc : {R"({"role":"standalone","state":"primary"})", R"({})", R"({"role":1})", "[]"}) {
    EXPECT_FALSE(redundancy_view(nlohmann::json::parse(doc), {}).shown) << doc;
  }
}

TEST(RedundancyGroup, APrimaryListsItsBackupsWithWhetherTheyHoldItsConfiguration) {
  const auto doc = nlohmann::json::parse(R"({"role":"primary","state":"primary","digest":"d2"})");
  const auto view = redundancy_view(doc, {child("mcr-b", "127.0.0.2", "d1"), child("dr", "127.0.0.3", "d2")});
  // The document's digest is d2. The backup that reports d1 is still behind and gets the ellipsis,
  // the one that reports d2 gets the tick.
  EXPECT_EQ(view.details, (std::vector<Piece>{{"mcr-b (127.0.0.2) …", {}}, {"dr (127.0.0.3) ✔", {}}}));
  EXPECT_EQ(view.command, Command::none);
  EXPECT_EQ(redundancy_view(doc, {}).details, (std::vector<Piece>{{"no backup has connected yet", {}}}));
}

TEST(RedundancyGroup, APrimarySaysWhileABackupOfItIsOnAir) {
  const auto doc =
      nlohmann::json::parse(R"({"role":"primary","state":"primary","digest":"d2","backups_on_air":["dr","mcr-b"]})");
  // Only dr is in the list of backups, yet both names are expected: who is on air comes from the
  // document alone. The list still supplies the line with the tick or ellipsis, after the warning.
  const auto view = redundancy_view(doc, {child("dr", "127.0.0.3", "d1")});
  EXPECT_EQ(view.state, (Badge{"primary · backup dr, mcr-b on air", kAmber}));
  EXPECT_EQ(view.details,
            (std::vector<Piece>{{"on air: backup dr, mcr-b has taken over — rejoin it to hand the air back", kAmber},
                                {"dr (127.0.0.3) …", {}}}));
  // Nothing on air, or a member of another kind: the plain primary.
  for (const char* other : {R"({"role":"primary","state":"primary","backups_on_air":[]})",
                            R"({"role":"primary","state":"primary","backups_on_air":"dr"})"}) {
    // A plain string in place of the array is ignored and not taken for a name. No backups are
    // passed, so the count is 0.
    EXPECT_EQ(redundancy_view(nlohmann::json::parse(other), {}).state,
              (Badge{"primary · 0 backup(s) connected", kGreen}))
        << other;
  }
}

// None of these documents has a state, so the details and the command rest on the other members.
// The command turns from take over to rejoin with taken_over, and the returning primary is
// mentioned only then: the last case has primary_back without a takeover and expects no such line.
TEST(RedundancyGroup, ABackupsDetailsAndItsCommand) {
  struct Case {
    const char* doc;
    std::vector<Piece> details;
    Command command;
  };
  // The second document needs the j delimiter because its suffix holds a closing parenthesis
  // followed by a quote, which would end a plain raw string early. Its empty last_error adds no
  // line, and 12.4 s is shown as 12.
  for (const Case& c : {
           Case{R"({"role":"backup"})", {{"primary —", {}}}, Command::take_over},
           Case{R"j({"role":"backup","primary_url":"http://127.0.0.1:8090/","last_sync_ago_s":12.4,"applies":3,
                    "last_error":"","outputs_suppressed":true,"ndi_suffix":" (Backup)"})j",
                {{"primary http://127.0.0.1:8090/", {}},
                 {"· last change applied 12 s ago (3 applies)", {}},
                 {"· email / webhooks / traps suppressed, encoder held", {}},
                 {"· NDI names suffixed \" (Backup)\"", {}}},
                Command::take_over},
           Case{R"({"role":"backup","primary_url":"u","last_error":"connection refused","taken_over":true})",
                {{"primary u", {}}, {"· connection refused", kAmber}},
                Command::rejoin},
           Case{R"({"role":"backup","primary_url":"u","taken_over":true,"primary_back":true})",
                {{"primary u", {}}, {"· the primary is answering again", kAmber}},
                Command::rejoin},
           Case{R"({"role":"backup","primary_url":"u","taken_over":false,"primary_back":true})", {{"primary u", {}}},
                Command::take_over},
       }) {
    const auto view = redundancy_view(nlohmann::json::parse(c.doc), {});
    EXPECT_EQ(view.details, c.details) << c.doc;
    EXPECT_EQ(view.command, c.command) << c.doc;
  }
}

// Only what the list and its marks depend on is a parameter. The times are left at their defaults
// and set by the age test itself.
alarms::Alarm alarm(std::uint64_t id, alarms::Severity severity, bool acked = false, bool dismissed = false) {
  alarms::Alarm a;
  a.id = id;
  a.severity = severity;
  a.block = "encoder@1";
  a.friendly = "Audio silence";
  a.message = "no audio above -60 dBFS";
  a.acked = acked;
  a.dismissed = dismissed;
  return a;
}

TEST(AlarmsGroup, SummaryAndEmptyTexts) {
  struct Case {
    alarms::Summary summary;
    bool enabled;
    Badge badge;
  };
  // Counts that a case doesn't name are zero. With a critical alarm the text gives the number of
  // critical ones, otherwise it names the worst severity. With nothing active the text says
  // whether detection is on, but the colour is green either way.
  for (const Case& c : {
           Case{{.active = 3, .critical = 1, .warning = 2, .worst = "critical"}, true, {"3 active · 1 critical", kRed}},
           Case{{.active = 1, .warning = 1, .worst = "warning"}, true, {"1 active · warning", kAmber}},
           Case{{}, true, {"none active", kGreen}},
           Case{{}, false, {"detection off", kGreen}},
       }) {
    EXPECT_EQ(alarm_summary(c.summary, c.enabled), c.badge) << c.badge.text;
  }
  // With nothing dismissed there is no note at all, as opposed to an empty one.
  EXPECT_EQ(dismissed_note({}), std::nullopt);
  EXPECT_EQ(dismissed_note({.dismissed = 1}), "(1 dismissed — still reported to SNMP / email)");
  EXPECT_EQ(no_alarms_text(true), "no active alarms");
  EXPECT_EQ(no_alarms_text(false), "alarm detection is disabled");
}

TEST(AlarmsGroup, TheListLeavesOutDismissedAlarmsAndMarksAcknowledgedOnes) {
  // Alarm 2 is both acknowledged and dismissed, and dismissal decides. The others keep their
  // order.
  const auto shown = shown_alarms({alarm(1, alarms::Severity::critical), alarm(2, alarms::Severity::warning, true, true),
                                   alarm(3, alarms::Severity::warning, true)});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].id, 1u);
  EXPECT_EQ(shown[1].id, 3u);
  EXPECT_EQ(alarm_mark(shown[0]), (Piece{"● encoder@1", kRed}));
  // Acknowledging changes only the symbol; the colour still follows the severity.
  EXPECT_EQ(alarm_mark(shown[1]), (Piece{"✔ encoder@1", kAmber}));
}

TEST(AlarmsGroup, TheAgeRunsToTheClearOrToNowAndNeverBelowZero) {
  alarms::Alarm a = alarm(1, alarms::Severity::warning);
  a.raised_at = 1000.0;
  // 1125 - 1000 is 125 s, or 2m 5s.
  EXPECT_EQ(alarm_detail(a, 1125.0), "2m 5s · no audio above -60 dBFS");
  // Now lies 10 s before the alarm was raised, as after a clock step, and the age stops at 0s.
  EXPECT_EQ(alarm_detail(a, 990.0), "0s · no audio above -60 dBFS");
  a.cleared_at = 1059.0;
  // Once cleared, the age is fixed at 1059 - 1000 = 59 s, however late it is asked for.
  EXPECT_EQ(alarm_detail(a, 5000.0), "59s · no audio above -60 dBFS");
}

clip::DumpRecord dump(std::string ts, std::string status, std::string name = "", std::string note = "") {
  clip::DumpRecord r;
  r.ts = std::move(ts);
  r.status = std::move(status);
  r.name = std::move(name);
  r.note = std::move(note);
  r.seconds = 5.0;
  r.principal = "console";
  r.origin = "window";
  // Shown as 2.5 MB, so a megabyte is a million bytes here.
  r.bytes = 2'500'000;
  return r;
}

TEST(ClipsGroup, DumpRows) {
  struct Case {
    clip::DumpRecord record;
    DumpRow row;
  };
  // The time is cut from the timestamp without date or fraction; one too short to hold it is shown
  // whole. Written and truncated dumps are both green and show file and size. The other statuses
  // are amber and show the note instead, even for the failed dump, which does have a file name.
  for (const Case& c : {
           Case{dump("2026-12-15T23:04:05.123", "written", "dump-ch1.ts"),
                {"23:04:05", "5.0 s by console (window)", "dump-ch1.ts · 2.5 MB", {"written", kGreen}}},
           Case{dump("2026-12-15T23:04:05", "truncated", "dump-ch1.ts"),
                {"23:04:05", "5.0 s by console (window)", "dump-ch1.ts · 2.5 MB", {"truncated", kGreen}}},
           Case{dump("2026-12-15T23:04:05.1", "skipped", "", "clips are off"),
                {"23:04:05", "5.0 s by console (window)", "no clip — clips are off", {"skipped", kAmber}}},
           Case{dump("short", "failed", "dump-ch1.ts", "disk full"),
                {"short", "5.0 s by console (window)", "no clip — disk full", {"failed", kAmber}}},
           // Byte 11 inside a two-byte character: the time stays whole.
           Case{dump("2026-12-15é3:04:05.000", "dropped", "", "queue full"),
                {"2026-12-15é3:04:05.000", "5.0 s by console (window)", "no clip — queue full", {"dropped", kAmber}}},
       }) {
    EXPECT_EQ(dump_row(c.record), c.row) << c.record.ts;
  }
  EXPECT_EQ(clip_counters({3, 1}, true), "3 written · 1 dropped");
  // When clips are disabled the counts are not shown, even if they aren't zero.
  EXPECT_EQ(clip_counters({3, 1}, false), "disabled");
}

TEST(ClipsGroup, NineDumpsShowTheEightNewestNewestFirst) {
  std::vector<clip::DumpRecord> recent;  // oldest first, as the clip centre keeps them
  // The seconds have a fixed leading zero, so the loop can't go past 9 without giving a malformed
  // time.
  for (int i = 1; i <= 9; ++i) recent.push_back(dump(fmt::format("2026-12-15T10:00:0{}", i), "written", "c.ts"));
  const auto rows = dump_rows(recent);
  ASSERT_EQ(rows.size(), 8u);
  // The ninth and last record comes first and the second comes last, so the one left out is the
  // oldest.
  EXPECT_EQ(rows.front().time, "10:00:09");
  EXPECT_EQ(rows.back().time, "10:00:02");
  EXPECT_TRUE(dump_rows({}).empty());
}

}  // namespace
}  // namespace quorvel::ui
