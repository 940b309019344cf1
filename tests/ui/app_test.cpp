// The window's top rows without a display: frames of `ui::App` over a real
// controller, read back as the text they drew and clicked with the pointer.

#include "ui/app.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/controller_fixture.hpp"
#include "support/imgui_harness.hpp"

namespace quorvel::controller {
namespace {

using namespace std::chrono_literals;
using test::Headless;
using test::has;

// The commands the controller handed to running delays.
struct Sent {
  // Held by the command callback while it appends and by of_kind while it reads, so a test can
  // look at the list while a delay is still running.
  std::mutex mutex;
  std::vector<delay::Cmd> cmds;
  // Selects by the position of the alternative in the command's variant, so the numbers at the
  // calls (0, 4, 7) follow the order in which delay::Cmd lists its kinds. Reordering them would
  // make a test count another command. The matches are returned as a copy, which the caller can
  // read without the lock.
  std::vector<delay::Cmd> of_kind(std::size_t index) {
    const std::lock_guard lock(mutex);
    std::vector<delay::Cmd> out;
    for (const auto& c : cmds) {
      if (c.what.index() == index) out.push_back(c);
    }
    return out;
  }
};

// Adds a recorder for delay commands and a windowless ImGui to the controller fixture. Tests edit
// `app.working` directly or click a widget by its id, then compare the drawn text, the app's
// fields and the controller's own state.
class AppTest : public ControllerTest {
 protected:
  // Builds a controller whose command hook copies each command into sent_. The hook captures the
  // fixture, so the controller must not be used once the fixture is gone. Which channel a command
  // was for is dropped, so the tests that read the list run a delay on one channel only.
  std::shared_ptr<Controller> make_sending(config::Config d) {
    Options o;
    o.delay_command_sent = [this](std::uint32_t, const delay::Cmd& cmd) {
      const std::lock_guard lock(sent_.mutex);
      sent_.cmds.push_back(cmd);
    };
    return make(std::move(d), std::move(o));
  }
  // Waits until channel 1's delay stands at its depth: until then its badge
  // changes length ("starting", "building …", "delayed …") and moves the
  // buttons after it on the row, so a press could land on one and its
  // release beside it.
  static bool delayed(Controller& c) {
    const auto& cell = *c.channels().front()->delay_stats;
    // Polls for up to 20 s and gives false on a timeout. Callers assert on the result, so a slow
    // start fails there and not at a later click.
    return test::eventually([&] { return cell.snapshot().state == "delayed"; }, 20s);
  }
  Sent sent_;
  Headless gui_;
};

// Three layouts are told apart by their text. One channel shows its bare name without a number,
// two show a numbered label each, and with five only the selected channel's label is on screen,
// the second one being absent although the channel exists.
TEST_F(AppTest, ThePickerFollowsTheNumberOfChannels) {
  struct Case {
    std::initializer_list<std::uint32_t> ids;
    std::vector<std::string> shown, hidden;
  };
  for (const Case& c : {
           Case{{1}, {"Channel 1"}, {"1 · "}},
           Case{{1, 2}, {"1 · Channel 1", "2 · Channel 2"}, {}},
           Case{{1, 2, 3, 4, 5}, {"1 · Channel 1"}, {"2 · Channel 2"}},
       }) {
    config::Config d = document(c.ids);
    for (auto& ch : d.channels) ch.name = fmt::format("Channel {}", ch.id);
    auto controller = make(d);
    ui::App app(controller, std::nullopt);
    const std::string text = gui_.frame(app);
    for (const auto& s : c.shown) EXPECT_TRUE(has(text, s)) << s << "\n" << text;
    for (const auto& s : c.hidden) EXPECT_FALSE(has(text, s)) << s << "\n" << text;
    EXPECT_TRUE(has(text, "quorvel")) << text;
    EXPECT_TRUE(has(text, "stopped")) << text;
  }
}

TEST_F(AppTest, TheStatusAreaShowsTheEncoderGridsAndLog) {
  auto controller = make(document({1}));
  {
    // Writes straight into the channel's statistics, so the status area has something to show with
    // no encoder started. The block ends the lock before the frame is drawn, because the drawing
    // reads these same values.
    auto& cell = *controller->channels().front()->encoder_stats;
    const std::lock_guard lock(cell.mutex);
    cell.stats.av_offset_ms = 40.1;
    cell.stats.log("source found");
  }
  ui::App app(controller, std::nullopt);
  const std::string text = gui_.frame(app);
  // The offset is shown with its sign and one decimal: 40.1 becomes "+40.1 ms".
  for (const char* part : {"Input", "NDI", "no video", "Clocks", "A/V offset", "+40.1 ms", "Log", "source found"}) {
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  }
}

TEST_F(AppTest, TheWebLinkOpensTheAddressAndIsMissingWithoutTheServer) {
  auto controller = make(document({1}));
  // Without an address there is nothing to link to, and the whole label must be gone, not just the
  // address part.
  ui::App off(controller, std::nullopt);
  EXPECT_FALSE(has(gui_.frame(off), "web interface")) << gui_.frame(off);
  ui::App app(controller, std::string("http://127.0.0.1:8090/"));
  std::vector<std::string> opened;
  // Takes the place of the app's way of opening a link: the target is recorded and success
  // reported, so nothing is launched on the machine running the test.
  app.open_target = [&](const std::string& target) {
    opened.push_back(target);
    return result::ok();
  };
  EXPECT_TRUE(has(gui_.frame(app), "web interface http://127.0.0.1:8090/"));
  // The address is part of the button's label and so of its id; another address would need another
  // id here.
  ASSERT_TRUE(gui_.click(app, Headless::id({"web interface http://127.0.0.1:8090/"})));
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:8090/"});
}

TEST_F(AppTest, SaveAuditsTheConsoleAndClearsUnsavedARefusedSaveKeepsIt) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  EXPECT_FALSE(has(gui_.frame(app), "unsaved"));
  // Only the working copy is changed. The "unsaved" label has to appear from that alone, with no
  // call that marks the document as edited.
  app.working.channels[0].name = "Studio A";
  EXPECT_TRUE(has(gui_.frame(app), "unsaved"));
  ASSERT_TRUE(gui_.click(app, Headless::id({"controls", "Save"})));
  EXPECT_FALSE(has(gui_.frame(app), "unsaved"));
  EXPECT_EQ(controller->config().channels[0].name, "Studio A");
  const auto saves = entries(*controller, "config.save");
  // Exactly one entry: the click is held and released over several frames, and a save repeated in
  // each of them would show up here as more.
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].principal, "console");
  EXPECT_EQ(saves[0].origin, "window");

  // The controller refuses this document. The edit stays in the working copy, so "unsaved" is
  // still drawn next to the refusal text, while the controller goes on with its single channel
  // from the first save.
  app.working.channels.push_back(app.working.channels[0]);  // two channels with one id
  ASSERT_TRUE(gui_.click(app, Headless::id({"controls", "Save"})));
  ASSERT_TRUE(app.message);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "unsaved")) << text;
  EXPECT_TRUE(has(text, *app.message)) << text;
  EXPECT_EQ(controller->config().channels.size(), 1u);
}

TEST_F(AppTest, TwoChannelButtonsSelectTheirChannel) {
  auto controller = make(document({1, 2}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // The path begins with the channel's id as a number, then the label. The number is a separate
  // step of the ImGui id and has to be given as an integer, not as text.
  ASSERT_TRUE(gui_.click(app, Headless::id({2, "2 · Channel 2"})));
  EXPECT_EQ(app.selected, 2u);
}

TEST_F(AppTest, CoughHeldFiveFramesSendsOneDownAndOneUp) {
  auto controller = make_sending(document({1}));
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  ASSERT_TRUE(delayed(*controller));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // The last argument is how many frames the button stays pressed. The app has to send on the
  // change of state only: five held frames give one command with down true and, on release, one
  // with down false, not five.
  ASSERT_TRUE(gui_.click(app, Headless::id({"delay", "Cough"}), 5));
  const auto coughs = sent_.of_kind(7);  // delay::Cmd::Cough
  ASSERT_EQ(coughs.size(), 2u);
  EXPECT_TRUE(std::get<delay::Cmd::Cough>(coughs[0].what).down);
  EXPECT_FALSE(std::get<delay::Cmd::Cough>(coughs[1].what).down);
}

TEST_F(AppTest, TheDumpSendsTheWorkingCopysUnsavedLength) {
  auto controller = make_sending(document({1}));
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  ASSERT_TRUE(delayed(*controller));
  ui::App app(controller, std::nullopt);
  // The length is set in the working copy and never saved. It must reach both the label and the
  // command, so the button's id changes with it: the usual "Dump 5 s" becomes "Dump 2.5 s".
  app.working.channels[0].delay.dump_seconds = 2.5;
  EXPECT_TRUE(has(gui_.frame(app), "Dump 2.5 s"));
  ASSERT_TRUE(gui_.click(app, Headless::id({"delay", "Dump 2.5 s"})));
  const auto dumps = sent_.of_kind(4);  // delay::Cmd::Dump
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(std::get<delay::Cmd::Dump>(dumps[0].what).seconds, 2.5);
  // Dumping uses the edited length but does not store it, so the edit is still pending afterwards.
  EXPECT_TRUE(has(gui_.frame(app), "unsaved"));
}

TEST_F(AppTest, ARefusedUnlockShowsTheControllersTextAsTheDecoderMessage) {
  auto controller = make(document({1}));
  // The lock belongs to a web user, while the window acts under another name. A plain "Unlock"
  // from the window is therefore refused, and "Force unlock" is drawn as a separate button, which
  // this test leaves alone.
  ASSERT_TRUE(controller->lock_delay(kAlice, 1, "Alice", ""));
  ui::App app(controller, std::nullopt);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "locked to Alice (web alice)")) << text;
  EXPECT_TRUE(has(text, "Force unlock")) << text;
  ASSERT_TRUE(gui_.click(app, Headless::id({"lock", "Unlock"})));
  ASSERT_TRUE(app.decoder_message);
  EXPECT_TRUE(has(gui_.frame(app), "decoder: LOCKED: ")) << *app.decoder_message;
  // The refusal must leave the lock in place as well as show its text.
  EXPECT_TRUE(controller->lock_state(1));
}

TEST_F(AppTest, ABlockSwitchDropsUnsavedEditsRefusedOrNot) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  app.working.channels[0].name = "edited";
  // The state is part of this button's label, so this id exists only while the block is enabled.
  // After the switch the app takes the controller's document into both copies, which is what
  // discards the name typed above.
  ASSERT_TRUE(gui_.click(app, Headless::id({"lock", "delay: enabled"})));
  EXPECT_FALSE(controller->block_enabled(1, "delay"));
  EXPECT_EQ(app.working.channels[0].name, controller->config().channels[0].name);
  EXPECT_TRUE(app.working == app.saved);
}

TEST_F(AppTest, TheControlGroupKeepsToTheRightEdge) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // The spaces around "Start" belong to the label and therefore to the id. An id that was not
  // drawn gives a rectangle of zero width, which the next assertion catches before the edges are
  // compared.
  const ImRect start = gui_.rect(app, Headless::id({"controls", "  Start  "}));
  ASSERT_GT(start.GetWidth(), 0);
  // The window is 1180 wide here: the button has to end inside it, at most 20 pixels from its
  // right edge.
  EXPECT_GT(start.Max.x, 1180.0f - 20);
  EXPECT_LE(start.Max.x, 1180.0f);
  // An unsaved edit adds its label inside the group: the group grows to the
  // left, Start stays where it was.
  app.working.channels[0].name = "edited";
  gui_.frame(app);
  const ImRect again = gui_.rect(app, Headless::id({"controls", "  Start  "}));
  EXPECT_EQ(again.Max.x, start.Max.x);
}

TEST_F(AppTest, TheDelayRowWrapsWithinTheWindowsWidth) {
  config::Config d = document({1});
  d.channels[0].scte.enabled = true;  // the longest row: with the cue controls
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  const ImRect build = gui_.rect(app, Headless::id({"delay", "Build"}));
  const ImRect reset = gui_.rect(app, Headless::id({"delay", "Reset"}));
  ASSERT_GT(reset.GetWidth(), 0);
  EXPECT_LE(reset.Max.x, 1180.0f);
  // ImGui's y grows downwards, so a larger Min.y means a lower line. With the width check above,
  // this shows that the row wrapped and did not run off the edge.
  EXPECT_GT(reset.Min.y, build.Min.y);  // on a line of its own below
}

// "Stop delay" leaves no depth on the row, the badge or the buffer grid:
// nothing is held any more.
TEST_F(AppTest, AStoppedDelayShowsNoDepth) {
  auto controller = make(document({1}));
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  const auto& cell = *controller->channels().front()->delay_stats;
  // Waits for half a second of depth before drawing. Anything less than 0.05 s would be rounded to
  // "0.0" and the check on the running text below could fail by chance.
  ASSERT_TRUE(test::eventually([&] { return cell.snapshot().depth_s >= 0.5; }, 10s));
  ui::App app(controller, std::nullopt);
  const std::string running = gui_.frame(app);
  EXPECT_FALSE(has(running, "depth 0.0 / 2.0 s")) << running;
  ASSERT_TRUE(gui_.click(app, Headless::id({"delay", "Stop delay"})));
  ASSERT_FALSE(controller->delay_running(1));
  const std::string stopped = gui_.frame(app);
  // The same zero is written in two formats: one decimal on the row, "0.0 / 2.0 s", and two in the
  // buffer grid, "0.00 / 2.0 s". Neither text contains the other, so both places are really
  // checked.
  for (const char* part : {"depth 0.0 / 2.0 s", "Start delay", "0.00 / 2.0 s"}) {
    EXPECT_TRUE(has(stopped, part)) << part << "\n" << stopped;
  }
}

TEST_F(AppTest, CueIdsFollowEachOtherAndTheBreakIsSentInTenths) {
  config::Config d = document({1});
  d.channels[0].scte.enabled = true;
  auto controller = make(d);
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  ASSERT_TRUE(delayed(*controller));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // A break of 600 is reported as "600.0 s" in the audit entry, while 0 leaves the break out of it
  // altogether. Both kinds of cue draw from one counter, so three clicks use ids 1, 2 and 3 and
  // leave 4 as the next.
  app.cue_break_s = 600;
  ASSERT_TRUE(gui_.click(app, Headless::id({"delay", "Cue out"})));
  app.cue_break_s = 0;
  ASSERT_TRUE(gui_.click(app, Headless::id({"delay", "Cue out"})));
  ASSERT_TRUE(gui_.click(app, Headless::id({"delay", "Cue in"})));
  EXPECT_EQ(app.next_event_id, 4u);
  const auto cues = entries(*controller, "scte.cue");  // newest first
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[2].detail, "operator splice out id 1 pre-roll 4000 ms break 600.0 s");
  EXPECT_EQ(cues[1].detail, "operator splice out id 2 pre-roll 4000 ms");  // a break of 0
  EXPECT_EQ(cues[0].detail, "operator splice in id 3 pre-roll 4000 ms");
}

TEST_F(AppTest, ARefusedBlockSwitchDropsUnsavedEditsToo) {
  auto controller = make(document({1}));
  // The lock held by someone else is what makes the controller refuse the switch. The block stays
  // enabled and a message appears, yet the working copy is reloaded just as after a switch that
  // succeeds.
  ASSERT_TRUE(controller->lock_delay(kAlice, 1, "Alice", ""));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  app.working.channels[0].name = "edited";
  ASSERT_TRUE(gui_.click(app, Headless::id({"lock", "delay: enabled"})));
  EXPECT_TRUE(controller->block_enabled(1, "delay"));
  ASSERT_TRUE(app.decoder_message);
  EXPECT_EQ(app.working.channels[0].name, controller->config().channels[0].name);
  EXPECT_TRUE(app.working == app.saved);
}

TEST_F(AppTest, UnderARedundancyLockNoControlTakesAClick) {
  config::Config d = document({1});
  d.channels[0].scte.enabled = true;
  // The backup role alone gives a lock reason, before any delay is started. Starting the delay
  // from the test is still accepted, which puts the row into its running form with all its buttons
  // drawn.
  d.redundancy.role = "backup";
  d.redundancy.primary_url = "http://127.0.0.1:9/";
  auto controller = make_sending(d);
  ASSERT_TRUE(controller->redundancy().locked_reason());
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  ui::App app(controller, std::nullopt);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, *controller->redundancy().locked_reason())) << text;
  for (const char* label : {"Stop delay", "Build", "Dump 5 s", "Dump all", "Rollout", "Cough", "Censor", "Censor on",
                            "Slate", "Cue out", "Cue in", "Block cues", "Reset"}) {
    // A click returns true when the item was found on screen, whether or not it reacted. That
    // proves the button is drawn; that it did nothing is shown by the empty command list and the
    // unchanged state below.
    EXPECT_TRUE(gui_.click(app, Headless::id({"delay", label}), 3)) << label;  // drawn, disabled
  }
  EXPECT_TRUE(gui_.click(app, Headless::id({"controls", "  Start  "})));
  EXPECT_TRUE(sent_.of_kind(0).empty());
  {
    const std::lock_guard lock(sent_.mutex);
    EXPECT_TRUE(sent_.cmds.empty());
  }
  // The first label clicked was "Stop delay", so a delay that still runs shows that this click was
  // ignored too.
  EXPECT_TRUE(controller->delay_running(1));
  EXPECT_FALSE(controller->encoder_running(1));
  EXPECT_EQ(app.next_event_id, 1u);
  EXPECT_FALSE(app.cues_blocked);
}

}  // namespace
}  // namespace quorvel::controller
