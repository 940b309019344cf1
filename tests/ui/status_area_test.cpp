// The central status area without a display: which sections a channel
// shows, the SRT error line, and the alarm, clip and redundancy groups acted
// on with the pointer, over a real controller.

#include "ui/app.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "delay/clip_writer.hpp"
#include "support/controller_fixture.hpp"
#include "support/imgui_harness.hpp"

namespace quorvel::controller {
namespace {

using test::Headless;
using test::has;

// What a frame drew after the side panel, whose last line names the
// configuration file: the central area (the panel has its own
// "Redundancy and watchdog" and "Take over after (s)").
std::string central(const std::string& text, const Controller& controller) {
  // The panel's last line serves as the cut, so the result starts at that line and runs on into
  // the central area. When the line was not drawn the result is empty, and a check that something
  // is absent would then pass on nothing: assert that the text is not empty before such a check.
  const auto at = text.find("config: " + controller.path());
  return at == std::string::npos ? std::string() : text.substr(at);
}

// Each test gets its own gui_ and builds its own App over a controller. Tests change state through
// the controller, its alarm centre, the App's working copy or a click, and then read the effect in
// the text of the next frame.
class Status : public ControllerTest {
 protected:
  Headless gui_;
};

// The saved configuration has both blocks disabled and neither is started, so the first frame must
// leave their sections out while the other sections are drawn.
TEST_F(Status, TheDecoderAndDelaySectionsFollowTheWorkingCopyWhileStopped) {
  config::Config d = document({1});
  d.channels[0].decoder.enabled = false;
  d.channels[0].delay.enabled = false;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  std::string text = gui_.frame(app);
  for (const char* part : {"Input", "Encode", "Clocks", "Transport stream", "SRT link", "Log"}) {
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  }
  EXPECT_FALSE(has(text, "Decoder (stopped)")) << text;
  EXPECT_FALSE(has(text, "Delay (stopped)")) << text;
  // (The group's heading alone on its line: the delay settings page has a
  // "Dump clips and alerts" of its own.)
  EXPECT_FALSE(has(text, "\nDump clips\n")) << text;

  // Only the App's working copy changes here. Nothing is saved or started between the two frames,
  // so the sections that appear in the second one can come from nowhere else.
  app.working.channels[0].decoder.enabled = true;  // unsaved
  app.working.channels[0].delay.enabled = true;
  text = gui_.frame(app);
  for (const char* part : {"Decoder (stopped)", "Continuity errors", "Headroom", "Delay (stopped)", "Frames held",
                           "Protection", "Dump clips", "no dumps this run"}) {
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  }
}

// The reverse of the test above: the delay runs while the working copy says disabled. The running
// block wins, so its section and the dump group stay and the heading carries no "(stopped)".
TEST_F(Status, ARunningDelayShowsItsSectionWithoutTheStoppedMark) {
  auto controller = make(document({1}));
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  ui::App app(controller, std::nullopt);
  app.working.channels[0].delay.enabled = false;
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "Delay")) << text;
  EXPECT_FALSE(has(text, "Delay (stopped)")) << text;
  EXPECT_TRUE(has(text, "Dump clips")) << text;
}

TEST_F(Status, TheSrtErrorShowsUnderTheLinkGridUntilASnapshotWithoutIt) {
  auto controller = make(document({1}));
  auto& cell = *controller->channels().front()->encoder_stats;
  {
    // The scope gives the mutex back before the frame below reads the same cell.
    const std::lock_guard lock(cell.mutex);
    cell.stats.srt.last_error = "connection setup failure: connection timed out";
  }
  ui::App app(controller, std::nullopt);
  EXPECT_TRUE(has(gui_.frame(app), "connection setup failure: connection timed out"));
  {
    const std::lock_guard lock(cell.mutex);
    cell.stats.srt.last_error.clear();
  }
  // Only the start of the message is searched for, so a shortened remainder of the old error would
  // fail the test too.
  EXPECT_FALSE(has(gui_.frame(app), "connection setup failure"));
}

TEST_F(Status, OpenFolderCreatesTheClipsFolderAndHandsTheOpenerItsAbsolutePath) {
  config::Config d = document({1});
  // Two levels that do not exist yet, the second with a space in its name: the whole path must be
  // created and must reach the opener as one string, neither quoted nor split.
  const auto folder = dir_.path() / "clips" / "studio a";
  d.clips.dir = folder.string();
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  std::vector<std::string> opened;
  // Stands in for the desktop's opener: it records the target and reports success, so the test
  // starts no other program.
  app.open_target = [&](const std::string& target) {
    opened.push_back(target);
    return result::ok();
  };
  // Checked after the controller and the App are built, so the folder found after the click was
  // made by the click and not by either constructor.
  ASSERT_FALSE(std::filesystem::exists(folder));
  ASSERT_TRUE(gui_.click(app, Headless::in("status", {"clips", "Open folder"})));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], folder.string());
  EXPECT_TRUE(std::filesystem::path(opened[0]).is_absolute());
}

// Nine records go in, oldest first, and numbers 2 to 9 must remain. The single digit i fits the
// "0{}" of the timestamp: record 1 reads 10:00:01 and record 9 reads 10:00:09.
TEST_F(Status, NineDumpsShowTheEightNewest) {
  auto controller = make(document({1}));
  for (int i = 1; i <= 9; ++i) {
    clip::DumpRecord r;
    r.ts = fmt::format("2026-12-15T10:00:0{}.000", i);
    r.seconds = i;
    r.principal = "console";
    r.origin = "window";
    // A skipped dump has no file to show, so its row reads "no clip — " followed by the note. The
    // loop below finds each record by that note.
    r.status = "skipped";
    r.note = fmt::format("note {}", i);
    clip::push(*controller->clips().shared(), r);
  }
  ui::App app(controller, std::nullopt);
  const std::string text = gui_.frame(app);
  for (int i = 2; i <= 9; ++i) EXPECT_TRUE(has(text, fmt::format("no clip — note {}", i))) << i << "\n" << text;
  EXPECT_FALSE(has(text, "note 1\n")) << text;
  // The dropped record is looked for twice, by its note and by its time, so a row left with only
  // one of them is noticed as well.
  EXPECT_FALSE(has(text, "10:00:01")) << text;
}

// One alarm goes through its whole life in the window: raised, acknowledged, dismissed. After each
// step a new frame is drawn, because the text of the previous one still shows the state before the
// click.
TEST_F(Status, AlarmsAreCountedAckedAndDismissed) {
  auto controller = make(document({1}));
  alarms::AlarmCenter& centre = controller->alarm_centre();
  ui::App app(controller, std::nullopt);
  EXPECT_TRUE(has(gui_.frame(app), "no active alarms"));

  ASSERT_TRUE(centre.raise("encoder", 1, alarms::Kind::video_frozen, "the picture has not changed for 10 s"));
  ASSERT_EQ(centre.summary().worst, "warning");
  std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "1 active · warning")) << text;
  EXPECT_TRUE(has(text, "● encoder")) << text;

  // The buttons of a row are addressed by the alarm's id, so it is read from the centre instead of
  // assumed. The cast turns it into an integer element of the item's path.
  const std::uint64_t id = centre.active().front().id;
  ASSERT_TRUE(gui_.click(app, Headless::in("status", {"alarms", "list", static_cast<int>(id), "Ack"})));
  text = gui_.frame(app);
  EXPECT_TRUE(has(text, "✔ encoder")) << text;
  // The acknowledgement must reach the centre itself and not just change the mark in the row from
  // ● to ✔. The alarm stays active after it.
  EXPECT_TRUE(centre.active().front().acked);

  ASSERT_TRUE(gui_.click(app, Headless::in("status", {"alarms", "list", static_cast<int>(id), "Dismiss"})));
  text = gui_.frame(app);
  // Dismissing empties the list in the window but does not end the alarm: the summary goes on
  // counting it, which is why "no active alarms" and "1 active" stand in the same frame.
  EXPECT_TRUE(has(text, "no active alarms")) << text;
  EXPECT_TRUE(has(text, "1 active · warning")) << text;
  EXPECT_TRUE(has(text, "(1 dismissed — still reported to SNMP / email)")) << text;
}

// With mixed severities the summary gives the total and then how many are at the worst level: one
// critical and two warnings read "3 active · 1 critical". The rows come from two sources, the
// encoder and the delay.
TEST_F(Status, OneCriticalAndTwoWarningsReadThreeActiveOneCritical) {
  auto controller = make(document({1}));
  alarms::AlarmCenter& centre = controller->alarm_centre();
  ASSERT_TRUE(centre.raise("encoder", 1, alarms::Kind::audio_silence, "quiet"));
  ASSERT_TRUE(centre.raise("encoder", 1, alarms::Kind::video_frozen, "frozen"));
  ASSERT_TRUE(centre.raise("delay", 1, alarms::Kind::depth_low, "eroded"));
  ui::App app(controller, std::nullopt);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "3 active · 1 critical")) << text;
  for (const char* part : {"Audio silence", "Video frozen", "Delay depth eroded", "● delay"}) {
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  }
}

TEST_F(Status, AckAllAcknowledgesEveryShownAlarm) {
  auto controller = make(document({1}));
  alarms::AlarmCenter& centre = controller->alarm_centre();
  ASSERT_TRUE(centre.raise("encoder", 1, alarms::Kind::audio_silence, "quiet"));
  ASSERT_TRUE(centre.raise("encoder", 1, alarms::Kind::video_black, "black"));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  ASSERT_TRUE(gui_.click(app, Headless::in("status", {"alarms", "Ack all"})));
  // Acknowledged alarms remain in active(), so this loop meets both alarms raised above.
  for (const auto& a : centre.active()) EXPECT_TRUE(a.acked) << a.friendly;
}

TEST_F(Status, DetectionOffReadsSo) {
  config::Config d = document({1});
  d.alarms.enabled = false;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "detection off")) << text;
  EXPECT_TRUE(has(text, "alarm detection is disabled")) << text;
}

// The side panel has a "Redundancy" text of its own, so only the central part of the frame can
// show that the group is absent.
TEST_F(Status, AStandaloneInstanceHasNoRedundancyGroup) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  const std::string text = central(gui_.frame(app), *controller);
  // Without this the absence check below would pass on an empty text.
  ASSERT_FALSE(text.empty());
  EXPECT_FALSE(has(text, "Redundancy")) << text;
}

// Take over and Rejoin exclude each other: a locked backup offers the first, and once it has taken
// over only the second. The test goes through both clicks on one App, so the second half depends
// on the takeover having worked.
TEST_F(Status, ABackupOffersTakeOverAndAfterItRejoinWhoseRefusalIsShown) {
  config::Config d = document({1});
  d.redundancy.role = "backup";
  d.redundancy.primary_url = "http://127.0.0.1:9/";
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  std::string text = central(gui_.frame(app), *controller);
  EXPECT_TRUE(has(text, "Redundancy")) << text;
  EXPECT_TRUE(has(text, "primary http://127.0.0.1:9/")) << text;
  EXPECT_TRUE(has(text, "Take over")) << text;
  EXPECT_FALSE(has(text, "Rejoin")) << text;

  // The group's Take over (the real one, automatic off) unlocks the instance.
  ASSERT_TRUE(gui_.click(app, Headless::in("status", {"redundancy", "Take over"})));
  // An empty message means that the click reported no error, and an empty locked_reason that the
  // controller itself is unlocked, whatever the window draws.
  EXPECT_FALSE(app.message) << *app.message;
  EXPECT_FALSE(controller->redundancy().locked_reason());
  text = central(gui_.frame(app), *controller);
  EXPECT_TRUE(has(text, "Rejoin")) << text;
  EXPECT_FALSE(has(text, "Take over")) << text;

  std::vector<std::string> rejoined;
  // Replaces the real rejoin with one that fails, and records who asked. The window must pass
  // "console" as the principal and show the returned error with "rejoin: " in front.
  app.rejoin = [&](const audit::Actor& actor) -> result::Status {
    rejoined.push_back(actor.principal);
    return result::Error("the primary does not answer");
  };
  ASSERT_TRUE(gui_.click(app, Headless::in("status", {"redundancy", "Rejoin"})));
  EXPECT_EQ(rejoined, std::vector<std::string>{"console"});
  ASSERT_TRUE(app.message);
  EXPECT_EQ(*app.message, "rejoin: the primary does not answer");
  EXPECT_TRUE(has(gui_.frame(app), "rejoin: the primary does not answer"));
}

}  // namespace
}  // namespace quorvel::controller
