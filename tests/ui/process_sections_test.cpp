// The side panel's process-wide sections without a display, over a real
// controller: alarms with test sends to the SMTP and webhook sinks, web and
// access, redundancy and watchdog, GPIO with the bridge's status record,
// and the configuration store; also their texts as tables.

#include "ui/process_sections.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "auth/auth_secret.hpp"
#include "base/files.hpp"
#include "support/controller_fixture.hpp"
#include "support/imgui_harness.hpp"
#include "support/notify_sinks.hpp"

namespace quorvel::controller {
namespace {

using namespace std::chrono_literals;
using test::Headless;
using test::has;
using test::count;

// What a frame drew from the line holding `from` to the one holding `to`.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  // The end marker is looked for from the start marker on, so an earlier copy of it in the frame
  // does not count. The result includes `from` and stops short of `to`. If either is missing the
  // result is empty, and an EXPECT_FALSE(has(...)) on it would then pass for nothing, so pair such
  // checks with one that needs text to be there.
  const auto a = text.find(from);
  const auto b = a == std::string::npos ? a : text.find(to, a);
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

// Closing hints of the GPIO and redundancy sections, used as end markers for between(). If the
// wording on screen changes, between() returns an empty string and the positive checks of those
// tests fail first.
constexpr const char* kGpioEnd = "controls arrive on GPO";
constexpr const char* kRedundancyEnd = "role, peer and watchdog apply on save";

// Paths are resolved inside the side panel's child window "config"; controls outside it, such as
// Save or the delay row, go through Headless::id instead.
test::Item in(std::initializer_list<test::Step> path) { return Headless::in("config", path); }

unsigned mode_of(const std::string& path) {
  // Zeroed first because the result of stat is not looked at: for a file that is not there the
  // mode reads 0, which fails a comparison with 0600 instead of comparing leftover bytes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits and keeps the permissions with the set-id and sticky bits: a regular
  // file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// ---- The texts

TEST(SectionTexts, TestSendMessages) {
  // The argument is either a recipient count or an Error. The count gives the success line, the
  // Error has its text appended to the failure line.
  EXPECT_EQ(ui::email_test_message(std::size_t{2}), "test email sent to 2 recipient(s)");
  EXPECT_EQ(ui::email_test_message(result::Error("SMTP host is not configured")),
            "test email failed: SMTP host is not configured");

  using A = ui::WebhookAnswers;
  struct Case {
    A answers;
    std::string message;
  };
  // No answers at all count as success with 0 endpoints, and two 2xx answers give 2. One failure
  // is enough to drop the count: in the third case a and c are listed in their order, joined by ";
  // ", and the 200 from b is not mentioned.
  const Case cases[] = {
      {{}, "test webhook accepted by 0 endpoint(s)"},
      {{{"http://a/", std::uint16_t{200}}, {"http://b/", std::uint16_t{204}}}, "test webhook accepted by 2 endpoint(s)"},
      {{{"http://a/", result::Error("endpoint returned 500 after 1 attempt(s)")},
        {"http://b/", std::uint16_t{200}},
        {"http://c/", result::Error("Couldn't connect to server after 1 attempt(s)")}},
       "http://a/: endpoint returned 500 after 1 attempt(s); http://c/: Couldn't connect to server after 1 attempt(s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::webhook_test_message(c.answers), c.message);
}

TEST(SectionTexts, UsersLine) {
  EXPECT_EQ(ui::users_line({}), "no users yet — saving with login required creates 'admin' (password printed once)");
  // The two records differ in their last field as well, false here and true for night, yet both
  // are listed in the same form, so that field does not affect the line.
  config::UserRec admin{"admin", "h", "admin", false};
  config::UserRec night{"night", "h", "operator", true};
  EXPECT_EQ(ui::users_line({admin, night}),
            "2 user(s): admin (admin), night (operator) — manage users and API clients on the web page; this window "
            "is the local console (admin, no login)");
}

TEST(SectionTexts, GpioStatus) {
  struct Case {
    bool enabled, connected;
    const char* error;
    std::string text;
    ui::Colour colour;
  };
  // The cases fix an order of precedence. Not enabled gives "off" even when connected with an
  // error text; then connected gives the capabilities in green; then a last error is shown in red;
  // with neither, the state is "connecting", also in red.
  const Case cases[] = {
      {false, false, "", "off", ui::kDotGrey},
      {false, true, "refused", "off", ui::kDotGrey},
      {true, true, "", "10.0.0.9:93 — GPI 1-8, GPO 1-8", ui::kDotGreen},
      {true, false, "connection refused", "10.0.0.9:93 — connection refused", ui::kDotRed},
      {true, false, "", "10.0.0.9:93 — connecting", ui::kDotRed},
  };
  for (const Case& c : cases) {
    gpio::Status s;
    s.enabled = c.enabled;
    s.connected = c.connected;
    s.host = "10.0.0.9:93";
    s.caps = "GPI 1-8, GPO 1-8";
    s.last_error = c.error;
    // The text and the colour are compared together as one Badge, so a right text with the wrong
    // dot fails too. The case's text is streamed to tell which row it was.
    EXPECT_EQ(ui::gpio_state(s), (ui::Badge{c.text, c.colour})) << c.text;
  }

  gpio::Status s;
  // Refused commands are printed beside the command count and not taken off it: 7 and 1 stay "7
  // command(s), 1 refused".
  s.inputs = 3;
  s.outputs = 2;
  s.commands = 7;
  s.refused = 1;
  s.lamp_writes = 40;
  s.connects = 2;
  EXPECT_EQ(ui::gpio_counters(s),
            "3 control row(s), 2 lamp row(s) · 7 command(s), 1 refused · 40 lamp write(s) · 2 connect(s)");
  // No pins give an empty string, a single group has no separator, and two groups stand three
  // spaces apart. The number follows its kind without a space or padding, as in GPO12.
  EXPECT_EQ(ui::gpio_pins({}), "");
  EXPECT_EQ(ui::gpio_pins({{"GPI", 1, "hlllh"}}), "GPI1 hlllh");
  EXPECT_EQ(ui::gpio_pins({{"GPI", 1, "hlllh"}, {"GPO", 12, "lllll"}}), "GPI1 hlllh   GPO12 lllll");
}

TEST(SectionTexts, HistoryRowKeepsItsGapsWithoutAnActor) {
  store::HistoryEntry e;
  e.at = "2026-12-16T00:10:00Z";
  e.origin = "web";
  e.actor = "alice";
  EXPECT_EQ(ui::history_label(e), "2026-12-16T00:10:00Z  web  alice");
  // With the actor gone the two spaces after the origin remain. The history test below relies on
  // this when it looks for an origin with two spaces on both sides, including the entry saved
  // without an actor.
  e.actor.clear();
  EXPECT_EQ(ui::history_label(e), "2026-12-16T00:10:00Z  web  ");
}

// ---- The sections in the window

class Sections : public ControllerTest {
 protected:
  // The bridge's status record is reached through a free function and outlives the fixture, so a
  // status set by one test would show up in the next. It is reset under its own mutex, and before
  // the base class takes its part down.
  void TearDown() override {
    {
      const std::lock_guard lock(gpio::status_cell().mutex);
      gpio::status_cell().stats = gpio::Status{};
    }
    ControllerTest::TearDown();
  }

  // Frames until `done` holds; false after `limit`.
  template <class Done>
  bool frames_until(ui::App& app, Done done, std::chrono::milliseconds limit) {
    // Draws first and asks afterwards, so `done` sees the state that very frame left behind. The
    // callers wait for a background test's handle to become empty, which needs frames to go on
    // being drawn.
    return test::eventually(
        [&] {
          gui_.frame(app);
          return done();
        },
        limit);
  }

  // Presses the pointer on a drag value and moves it `dx` points.
  bool drag_by(ui::App& app, const test::Item& item, float dx) {
    // The harness gets the window's body itself here, to find the item's rectangle. An item that
    // was not found has no width, and the helper then returns false before touching the pointer.
    const auto body = [&] { app.ui(); };
    const ImRect r = gui_.rect(body, item);
    if (r.GetWidth() <= 0) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = r.GetCenter();
    // One frame with the pointer resting on the item comes before the press, because ImGui gives a
    // press to the item it already holds as hovered.
    gui_.frame(app);
    io.MouseDown[0] = true;
    gui_.frame(app);
    // The way is split into ten frames since an ImGui drag value follows the pointer's movement
    // from frame to frame: 200 points become 20 a frame. Positions are computed from the centre
    // and not summed up, so the last one is exactly `dx` away.
    for (int i = 1; i <= 10; ++i) {
      io.MousePos.x = r.GetCenter().x + dx * static_cast<float>(i) / 10;
      gui_.frame(app);
    }
    io.MouseDown[0] = false;
    gui_.frame(app);
    // Parks the pointer outside the display so that no item stays hovered during the frames that
    // follow. A second press too soon would count as a double click, which turns an ImGui drag
    // value into a text field.
    io.MousePos = ImVec2(-1, -1);
    // Past the double-click time, so that the next press is a new drag.
    for (int i = 0; i < 30; ++i) gui_.frame(app);
    return true;
  }

  // True means that the button was found and clicked, not that the document was stored: a refused
  // save also returns true and leaves its reason in app.message.
  bool save(ui::App& app) { return gui_.click(app, Headless::id({"controls", "Save"})); }

  // Held by the fixture, which gtest builds anew for each test, so pointer position and window
  // state do not carry over from one test to the next.
  Headless gui_;
};

TEST_F(Sections, TheTestEmailGoesWithTheUnsavedSettingsWhileMailIsOff) {
  // A plain sink matches the security "none" chosen below.
  test::SmtpSink sink(test::SmtpSink::Mode::plain);
  ASSERT_TRUE(sink.ready());
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  // Precondition of the whole test: with mail switched off in the working copy, a delivery shows
  // that the button does not depend on the enabled flag.
  ASSERT_FALSE(app.working.email.enabled);
  gui_.frame(app);
  ASSERT_TRUE(gui_.type(app, in({"alarmemail", "##SMTP host"}), "127.0.0.1"));
  // The last argument is the entry's place in the opened list, counted from 0, so text and
  // position must both fit the list the window draws.
  ASSERT_TRUE(gui_.choose(app, in({"alarmemail", "##smtpsec"}), "none", 2));
  ASSERT_TRUE(gui_.type(app, in({"alarmemail", "##From"}), "gw@example.test"));
  ASSERT_TRUE(gui_.type(app, in({"alarmemail", "##To"}), "ops@example.test, night@example.test"));
  // Written straight into the working copy, as the sink's port is known only at run time. The
  // host, sender and recipients above go through the keyboard.
  app.working.email.port = sink.port();
  EXPECT_EQ(app.working.email.security, "none");

  ASSERT_TRUE(gui_.click(app, in({"Send test email"})));
  // The handle is set while the test runs and empty once its result has been taken over into
  // app.message, so the message is read only after this wait.
  ASSERT_TRUE(frames_until(app, [&] { return !app.email_test; }, 30s));
  EXPECT_EQ(app.message, "test email sent to 2 recipient(s)");
  EXPECT_TRUE(has(gui_.frame(app), "test email sent to 2 recipient(s)"));
  // Waits for the sink to record the mail; without that, front() could be called on an empty list.
  ASSERT_TRUE(sink.wait_for(1));
  const json::Value mail = sink.messages().front();
  // The To field held the two addresses with a comma and a blank between them. The envelope has
  // them as two recipients without the blank.
  EXPECT_EQ(mail["rcpt_tos"], json::parse(R"(["ops@example.test","night@example.test"])").value());
  EXPECT_TRUE(has(mail["text"]["body"].get<std::string>(), "quorvel SMTP settings are working.")) << mail.dump();
  // Nothing was saved: the live settings still have no mail server.
  EXPECT_TRUE(controller->config().email.host.empty());
  EXPECT_FALSE(app.working.email.enabled);
}

TEST_F(Sections, WebhookFailuresShowInListOrderAndAnEmptyListTriesNone) {
  test::WebhookSink sink;
  ASSERT_TRUE(sink.ready());
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  const std::string failing = sink.url("/status/500");
  // A port with no listener, so the connection itself fails, unlike the first address, which
  // answers with status 500.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/hook";
  app.working.webhooks.retries = 1;  // no control: kept from the working copy
  // The good endpoint stands between the two failing ones and has a stray blank on either side, so
  // this covers trimming, the order of the report and going on after a failure.
  app.working.webhooks.urls = failing + ", " + sink.url("/hook") + " ," + closed;
  gui_.frame(app);
  ASSERT_TRUE(gui_.click(app, in({"Send test webhook"})));
  ASSERT_TRUE(frames_until(app, [&] { return !app.webhook_test; }, 60s));
  ASSERT_TRUE(app.message);
  const std::string& line = *app.message;
  // rfind with position 0 tests for a prefix. The closed port's own error text, between this
  // prefix and the ending checked next, is left open, since its wording comes from the HTTP
  // library.
  EXPECT_EQ(line.rfind(failing + ": endpoint returned 500 after 1 attempt(s); " + closed + ": ", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(" after 1 attempt(s)")) << line;
  // One separator means two failures were listed; the endpoint that accepted adds nothing to the
  // line.
  EXPECT_EQ(count(line, "; "), 1u) << line;
  EXPECT_FALSE(has(line, "accepted")) << line;
  // One request to /status/500 and one to /hook. With retries at 1 the failing endpoint is tried
  // once in total, so the value counts attempts and not repeats after the first.
  EXPECT_EQ(sink.requests().size(), 2u);

  // Nothing but commas and blanks: every piece is empty after trimming and is dropped, which
  // leaves 0 endpoints and the success wording.
  app.working.webhooks.urls = " , ,  ";
  ASSERT_TRUE(gui_.click(app, in({"Send test webhook"})));
  ASSERT_TRUE(frames_until(app, [&] { return !app.webhook_test; }, 30s));
  EXPECT_EQ(app.message, "test webhook accepted by 0 endpoint(s)");
}

// A webhook test against a port nobody listens on waits between its
// attempts (1 s, 3 s, then 9 s): the window keeps drawing, its button stays
// greyed, and the delay row's commands still reach the controller.
TEST_F(Sections, AWebhookTestWithRetriesLeavesTheWindowLive) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  // Four attempts have three waits between them, 1 + 3 + 9 = 13 seconds. That leaves time to use
  // the window and still ends well within the 60 second limit below.
  app.working.webhooks.retries = 4;
  app.working.webhooks.timeout_s = 2;
  app.working.webhooks.urls = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/hook";
  gui_.frame(app);
  ASSERT_TRUE(gui_.click(app, in({"Send test webhook"})));
  ASSERT_TRUE(app.webhook_test);
  // A copy of the handle to compare with later: equality shows that the same test is still in
  // place, which a check for merely being set would not.
  const auto running = app.webhook_test;

  // Greyed while it runs: another click starts nothing.
  ASSERT_TRUE(gui_.click(app, in({"Send test webhook"})));
  EXPECT_EQ(app.webhook_test, running);

  // The button's label contains the channel's dump length, so it is built with the window's own
  // function from the same working copy.
  const std::string dump = ui::dump_label(app.working.channels.front().delay.dump_seconds);
  ASSERT_TRUE(gui_.click(app, Headless::id({"delay", dump.c_str()})));
  EXPECT_FALSE(entries(*controller, "delay.dump").empty());
  // Guards the meaning of the test: had the webhook test finished earlier, the click on the delay
  // row would say nothing about a window in use during the waits.
  EXPECT_EQ(app.webhook_test, running) << "the test ended before the window was used";

  ASSERT_TRUE(frames_until(app, [&] { return !app.webhook_test; }, 60s));
  ASSERT_TRUE(app.message);
  EXPECT_TRUE(app.message->ends_with(" after 4 attempt(s)")) << *app.message;
  EXPECT_EQ(app.message->rfind(app.working.webhooks.urls + ": ", 0), 0u) << *app.message;
}

// Values out of range already in the document are shown, and kept in the
// working copy, at the nearer bound; hidden rows keep theirs.
TEST_F(Sections, DrawnValuesAreHeldToTheirRanges) {
  // Each value lies outside its row's range, some below and some above. They are put into the
  // document before the controller is made, so no typing or dragging is involved when they are
  // brought to the bound.
  config::Config d = document({1});
  d.alarms.audio_silence_s = 0;
  d.alarms.audio_silence_dbfs = -150;
  d.alarms.notify_cooldown_s = 100000;
  d.web.port = 0;
  d.logging.max_mb = 0;
  d.auth.session_hours = 0.01;
  d.audit.keep_months = 500;
  d.gpio.poll_s = 0.01;
  d.gpio.hysteresis_pct = 80;
  d.store.history_keep = 0;
  d.redundancy.poll_s = 0.1;
  d.watchdog.stall_s = 0;  // the watchdog is off: its rows are hidden
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // The top row, drawn before the side panel, shows it from the next frame.
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "unsaved")) << text;
  const config::Config& w = app.working;
  // Low values rise to the lower bound and high ones fall to the upper: 0 becomes 1, -150 becomes
  // -100, 100000 becomes 86400. The new value is stored in the working copy, which is why the
  // window says "unsaved" without an edit by the user.
  EXPECT_EQ(w.alarms.audio_silence_s, 1.0);
  EXPECT_EQ(w.alarms.audio_silence_dbfs, -100.0);
  EXPECT_EQ(w.alarms.notify_cooldown_s, 86400.0);
  EXPECT_EQ(w.web.port, 1);
  EXPECT_EQ(w.logging.max_mb, 1u);
  EXPECT_EQ(w.auth.session_hours, 0.1);
  EXPECT_EQ(w.audit.keep_months, 120u);
  EXPECT_EQ(w.gpio.poll_s, 0.05);
  EXPECT_EQ(w.gpio.hysteresis_pct, 50.0);
  EXPECT_EQ(w.store.history_keep, 1u);
  // Still out of range, because the role is not "backup" and the row is not drawn. The bounds are
  // applied by drawing, so a hidden value passes through untouched.
  EXPECT_EQ(w.redundancy.poll_s, 0.1);
  EXPECT_EQ(w.watchdog.stall_s, 0.0);

  // Showing the rows is enough to apply their bounds: one frame after the role changes 0.1 becomes
  // 0.5, and one frame after the watchdog is on 0 becomes 1.
  app.working.redundancy.role = "backup";
  gui_.frame(app);
  EXPECT_EQ(app.working.redundancy.poll_s, 0.5);
  app.working.watchdog.enabled = true;
  gui_.frame(app);
  EXPECT_EQ(app.working.watchdog.stall_s, 1.0);
}

TEST_F(Sections, DraggingStopsAtTheBounds) {
  config::Config d = document({1});
  d.alarms.audio_silence_dbfs = -3;
  d.auth.session_hours = 8700;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // The starting value is close to the bound and the drag is long, so it would run past 0 if
  // nothing held it. The exact comparison shows that it stops on the bound itself.
  ASSERT_TRUE(drag_by(app, in({"alarmcfg", "##Audio silence (dBFS)"}), 200));
  EXPECT_EQ(app.working.alarms.audio_silence_dbfs, 0.0);
  // Starts from the 0 the first drag left and crosses the whole range down to -100. This is the
  // second press on the same item, the case for which drag_by waits at its end.
  ASSERT_TRUE(drag_by(app, in({"alarmcfg", "##Audio silence (dBFS)"}), -300));
  EXPECT_EQ(app.working.alarms.audio_silence_dbfs, -100.0);
  ASSERT_TRUE(drag_by(app, in({"auth", "##Session (hours)"}), 300));
  EXPECT_EQ(app.working.auth.session_hours, 8760.0);
}

TEST_F(Sections, UsersPriorityAndLogLevelTexts) {
  config::Config d = document({1});
  d.auth.users = {{"admin", "h", "admin", false}, {"night", "h", "operator", false}};
  // Neither "HIGH" nor "INFO" in capitals is an entry of its list, so these stand for values the
  // lists do not know.
  d.process.priority = "HIGH";
  d.logging.level = "INFO";
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "2 user(s): admin (admin), night (operator) — manage users")) << text;
  // Unknown texts show as they stand on the closed lists.
  EXPECT_TRUE(has(between(text, "Process priority", "applies at start"), "HIGH")) << text;
  EXPECT_TRUE(has(between(text, "Logging", "Rotate at"), "INFO")) << text;

  ASSERT_TRUE(gui_.choose(app, in({"logging", "##loglevel"}), "info", 2));
  EXPECT_EQ(app.working.logging.level, "info");
  // The list's entry carries an explanation, while the working copy gets just the short value
  // "realtime".
  ASSERT_TRUE(gui_.choose(app, in({"##prio"}), "realtime (REALTIME class — administrator, use with care)", 1));
  EXPECT_EQ(app.working.process.priority, "realtime");
  text = gui_.frame(app);
  EXPECT_TRUE(has(between(text, "Process priority", "applies at start"), "realtime")) << text;
  // The users line follows the live list, not the working copy.
  app.working.auth.users.clear();
  EXPECT_TRUE(has(gui_.frame(app), "2 user(s)"));

  // A second controller whose document has no users, as the first one's live list is not empty and
  // could not show this text.
  auto bare = make(document({1}));
  ui::App fresh(bare, std::nullopt);
  EXPECT_TRUE(has(gui_.frame(fresh), "no users yet — saving with login required creates 'admin'"));
}

TEST_F(Sections, RedundancyRowsFollowTheRoleAndTheWatchdogKeepsItsValues) {
  config::Config d = document({1});
  d.watchdog.stall_s = 42;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  // Labels drawn for the role "backup" alone. The loop below expects none of them for the other
  // roles, and after the choice all of them.
  const char* backup_rows[] = {"Primary URL", "Poll / long-poll (s)", "Take over after (s)", "Re-lock after (days)",
                               "NDI name suffix", "Instance name"};
  const std::string suppress = "while locked, leave email, webhooks, traps and the SRT encoder to the primary";
  // "Backup" with a capital letter is not taken for "backup": the comparison is exact, so the rows
  // stay hidden and the text is shown as it stands.
  for (const char* role : {"standalone", "primary", "Backup"}) {
    app.working.redundancy.role = role;
    const std::string text = between(gui_.frame(app), "Redundancy and watchdog", kRedundancyEnd);
    // These must be found before the absences below mean anything, because between() returns an
    // empty string when a marker is missing.
    EXPECT_TRUE(has(text, "Role") && has(text, "Shared token") && has(text, role)) << text;
    for (const char* row : backup_rows) EXPECT_FALSE(has(text, row)) << role << ": " << row;
    EXPECT_FALSE(has(text, suppress)) << role;
  }
  ASSERT_TRUE(gui_.choose(app, in({"redcfg", "##red-role"}), "backup", 2));
  EXPECT_EQ(app.working.redundancy.role, "backup");
  std::string text = between(gui_.frame(app), "Redundancy and watchdog", kRedundancyEnd);
  for (const char* row : backup_rows) EXPECT_TRUE(has(text, row)) << row;
  EXPECT_TRUE(has(text, suppress));
  // The box starts ticked, so one click clears it.
  ASSERT_TRUE(gui_.click(app, in({suppress.c_str()})));
  EXPECT_FALSE(app.working.redundancy.suppress_external_outputs);

  // The watchdog's grid only while it is on; its values stay meanwhile.
  EXPECT_FALSE(has(text, "Stalled after (s)"));
  ASSERT_TRUE(gui_.click(app, in({"watchdog: restart a block whose output stops while its input is alive"})));
  ASSERT_TRUE(app.working.watchdog.enabled);
  text = between(gui_.frame(app), "Redundancy and watchdog", kRedundancyEnd);
  for (const char* row : {"Stalled after (s)", "Backoff (s)", "Restarts per hour"}) EXPECT_TRUE(has(text, row));
  // The 42 from the document, drawn with one decimal, shows that the value survived while its row
  // was hidden. The checks after the second click show the same for switching off again.
  EXPECT_TRUE(has(text, "42.0")) << text;
  ASSERT_TRUE(gui_.click(app, in({"watchdog: restart a block whose output stops while its input is alive"})));
  EXPECT_FALSE(has(between(gui_.frame(app), "Redundancy and watchdog", kRedundancyEnd), "Stalled after (s)"));
  EXPECT_EQ(app.working.watchdog.stall_s, 42.0);
}

TEST_F(Sections, SecretsAreMaskedAsTheirRulesSay) {
  config::Config d = document({1});
  d.email.password = "pw-mail-1";
  d.webhooks.secret = "pw-hook-2";
  d.gpio.password = "pw-gpio-3";
  d.snmp.community = "pw-snmp-read";
  d.snmp.write_community = "pw-snmp-write";
  d.auth.tcp_token = "pw-tcp-token";
  d.redundancy.token = "pw-red-token";
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  // Two rules are told apart: the mail, webhook and GPIO secrets stay masked whatever the switch
  // says, while the SNMP communities and the two tokens become readable once show_secrets is set.
  const char* always[] = {"pw-mail-1", "pw-hook-2", "pw-gpio-3"};
  const char* shown[] = {"pw-snmp-read", "pw-snmp-write", "pw-tcp-token", "pw-red-token"};
  std::string text = gui_.frame(app);
  // Makes sure that the sections were drawn, for the loops that follow look for texts that must be
  // absent and would also pass on an empty frame.
  ASSERT_TRUE(has(text, "Shared token")) << text;
  for (const char* s : always) EXPECT_FALSE(has(text, s)) << s;
  for (const char* s : shown) EXPECT_FALSE(has(text, s)) << s;
  app.show_secrets = true;
  text = gui_.frame(app);
  for (const char* s : always) EXPECT_FALSE(has(text, s)) << s;
  for (const char* s : shown) EXPECT_TRUE(has(text, s)) << s;
}

TEST_F(Sections, GpioShowsTheRunningBridge) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  auto gpio_text = [&] { return between(gui_.frame(app), "GPIO (Axia Livewire)", kGpioEnd); };
  // Stores a copy under the record's mutex. Later changes to the local status reach the window
  // only through another call.
  auto set = [](const gpio::Status& s) {
    const std::lock_guard lock(gpio::status_cell().mutex);
    gpio::status_cell().stats = s;
  };

  // Off: the grid and a grey "off", then the closing hint.
  app.working.gpio.enabled = true;  // the working copy does not matter
  std::string text = gpio_text();
  ASSERT_TRUE(has(text, "Lamp hysteresis (%)")) << text;
  // Looked for after the last label of the grid, because "off" is short enough to occur earlier in
  // the section.
  EXPECT_TRUE(has(text.substr(text.find("Lamp hysteresis (%)")), "off")) << text;
  EXPECT_FALSE(has(text, "control row(s)")) << text;
  EXPECT_FALSE(has(text, "last:")) << text;

  // Enabled, not connected and without an error text gives "connecting". There are no pins and no
  // last command yet, so neither of those lines may be drawn.
  gpio::Status s;
  s.enabled = true;
  s.host = "10.0.0.9:93";
  s.inputs = 2;
  s.outputs = 1;
  set(s);
  text = gpio_text();
  EXPECT_TRUE(has(text, "10.0.0.9:93 — connecting")) << text;
  EXPECT_TRUE(has(text, "2 control row(s), 1 lamp row(s) · 0 command(s), 0 refused · 0 lamp write(s) · 0 connect(s)"))
      << text;
  EXPECT_FALSE(has(text, "GPI1")) << text;
  EXPECT_FALSE(has(text, "last:")) << text;

  s.connected = true;
  s.caps = "GPI 1-2, GPO 1-2";
  s.pins = {{"GPI", 1, "hlllh"}, {"GPO", 2, "lllll"}};
  s.last_command = "studio dump → dump";
  set(s);
  text = gpio_text();
  EXPECT_TRUE(has(text, "10.0.0.9:93 — GPI 1-2, GPO 1-2")) << text;
  EXPECT_TRUE(has(text, "GPI1 hlllh   GPO2 lllll")) << text;
  EXPECT_TRUE(has(text, "last: studio dump → dump")) << text;
}

TEST_F(Sections, TheProcessWideSectionsStayEditableWhileTheBlocksRun) {
  auto controller = make(document({1}));
  // Both blocks are started before the window exists, so every edit below is made while they run.
  ASSERT_TRUE(controller->start_encoder(kStartup, 1));
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  ASSERT_TRUE(gui_.type(app, in({"alarmemail", "##SMTP host"}), "mail.example.test"));
  EXPECT_EQ(app.working.email.host, "mail.example.test");
  ASSERT_TRUE(gui_.type(app, in({"gpio", "##Node host"}), "10.0.0.9"));
  EXPECT_EQ(app.working.gpio.host, "10.0.0.9");
  ASSERT_TRUE(gui_.choose(app, in({"redcfg", "##red-role"}), "primary", 1));
  EXPECT_EQ(app.working.redundancy.role, "primary");
  ASSERT_TRUE(gui_.click(app, in({"I want a factory reset"})));
  EXPECT_TRUE(app.reset_armed);
}

// ---- The store

class Store : public Sections {
 protected:
  // The store section's item in the history list "hist", a region inside
  // the side panel.
  static test::Item hist(std::initializer_list<test::Step> path) {
    // The history list is a child of the panel, and its window name is built from the panel's full
    // name with "quorvel/" cut off the front. The panel has to exist, so draw a frame before
    // calling this; otherwise the region is empty and the item cannot be found.
    ImGuiWindow* panel = Headless::window("config");
    const std::string region = panel ? std::string(panel->Name).substr(std::string("quorvel/").size()) + "/hist" : "";
    return test::Item{region, 0, path};
  }
};

TEST_F(Store, TheNewestTwentyOfTheHistoryAreListed) {
  auto controller = make(document({1}));
  store::ConfigStore& store = controller->config_store();
  const config::Config live = controller->config();
  for (int i = 0; i < 25; ++i) {
    // Two digits keep all origins the same length, and the last entry, number 24, is the one saved
    // without an actor.
    ASSERT_TRUE(store.snapshot(live, i == 24 ? "" : "alice", fmt::format("origin-{:02}", i)));
  }
  ui::App app(controller, std::nullopt);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, fmt::format("history: 25 entries in {}", store.history_dir()))) << text;
  const auto entries = store.history();
  for (int i = 0; i < 25; ++i) {
    // Twenty of 25 are listed, so 05 to 24 appear and 00 to 04 do not. The count in the heading is
    // still 25, as it covers the whole history.
    EXPECT_EQ(has(text, fmt::format("  origin-{:02}  ", i)), i >= 5) << i;
  }
  // The newest, saved without an actor: its time, origin and both gaps.
  EXPECT_TRUE(has(text, entries.front().at + "  origin-24  ")) << text;
  EXPECT_TRUE(has(text, fmt::format("config: {}", controller->path())));

  // Read again when the index changes, and only then.
  app.history.pop_back();
  EXPECT_TRUE(has(gui_.frame(app), "history: 24 entries")) << "the unchanged index was read again";
  ASSERT_TRUE(store.snapshot(live, "bob", "web"));
  EXPECT_TRUE(has(gui_.frame(app), "history: 26 entries"));
}

TEST_F(Store, AHistoryRestoreInstallsTheEntryInBothCopies) {
  config::Config d = document({1});
  auto controller = make(d);
  d.web.port = 8123;
  // Two saves give two entries with the newest in front: index 0 has port 8124 and index 1 has
  // 8123.
  ASSERT_TRUE(controller->save_config(kStartup, d));
  d.web.port = 8124;
  ASSERT_TRUE(controller->save_config(kStartup, d));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  const store::HistoryEntry older = controller->config_store().history().at(1);
  app.working.tcp.port = 9999;  // an unsaved edit, dropped by the restore
  gui_.rect([&] { app.ui(); }, in({"Backup to file"}));  // the store section in view
  // The path starts with the row's number, because every row has a button of the same name. Row 1
  // is the older entry read above.
  ASSERT_TRUE(gui_.click(app, hist({1, "Restore"})));
  ASSERT_TRUE(app.store_message);
  // The pair holds whether the action succeeded and the text to show.
  EXPECT_EQ(*app.store_message,
            std::make_pair(true, fmt::format("restored {} — applies on the next start of each block", older.id)));
  // The restored port must arrive in three places: the live document, the working copy and the
  // saved copy it is compared with. If one were left behind, the window would report unsaved
  // edits.
  EXPECT_EQ(controller->config().web.port, 8123);
  EXPECT_EQ(app.working.web.port, 8123);
  EXPECT_TRUE(app.working == app.saved);
  EXPECT_FALSE(has(gui_.frame(app), "unsaved"));
  EXPECT_FALSE(entries(*controller, "config.restore").empty());
}

TEST_F(Store, TheFactoryResetNeedsAFreshTickEachTime) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // The click lands on the button, but without the tick it leaves no message and no log entry.
  ASSERT_TRUE(gui_.click(app, in({"Factory reset"})));
  EXPECT_FALSE(app.store_message);
  EXPECT_TRUE(entries(*controller, "config.reset").empty());

  ASSERT_TRUE(gui_.click(app, in({"I want a factory reset"})));
  ASSERT_TRUE(app.reset_armed);
  ASSERT_TRUE(gui_.click(app, in({"Factory reset"})));
  // A reset uses up the tick, so the next one has to be armed again. The single log entry after
  // the last click confirms it.
  EXPECT_FALSE(app.reset_armed);
  EXPECT_EQ(app.store_message,
            std::make_pair(true, std::string("factory defaults restored — applies on the next start of each block")));
  EXPECT_EQ(entries(*controller, "config.reset").size(), 1u);
  EXPECT_TRUE(app.working == app.saved);
  EXPECT_TRUE(app.working == controller->config());

  // Unticked again: a second click does nothing.
  ASSERT_TRUE(gui_.click(app, in({"Factory reset"})));
  EXPECT_EQ(entries(*controller, "config.reset").size(), 1u);
}

TEST_F(Store, RestoresFromFilesThatAreNotBackupsChangeNothing) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // An unsaved edit that has to survive each refused restore; a successful one would drop it.
  app.working.web.port = 8111;  // unsaved
  const std::string fifo = dir_ / "fifo";
  // Opening a pipe for reading waits until somebody writes to it, and /dev/zero never comes to an
  // end. Both are refused by their file type, so neither can hold up the window.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_ / "missing.json";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "restore: " + missing + ": No such file or directory"},
      {"/dev/zero", "restore: /dev/zero: not a regular file"},
      {fifo, "restore: " + fifo + ": not a regular file"},
  };
  // Taken before the loop, so that a refused restore that still added an entry would be noticed.
  const auto history = controller->config_store().history().size();
  for (const Case& c : cases) {
    app.backup_path = c.path;
    ASSERT_TRUE(gui_.click(app, in({"Restore from file"})));
    EXPECT_EQ(app.store_message, std::make_pair(false, c.message));
    EXPECT_TRUE(has(gui_.frame(app), c.message));
  }
  EXPECT_EQ(app.working.web.port, 8111);
  EXPECT_FALSE(app.working == app.saved);
  // The live document still has the port it started with, neither the edit's 8111 nor anything
  // from a file.
  EXPECT_EQ(controller->config().web.port, 8090);
  EXPECT_EQ(controller->config_store().history().size(), history);
}

TEST_F(Store, ABackupHoldsTheLiveDocumentAndRestoresWithoutUnsavedEdits) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  app.backup_path = dir_ / "backup.json";
  app.working.web.bind = "127.0.0.9";  // unsaved
  ASSERT_TRUE(gui_.click(app, in({"Backup to file"})));
  EXPECT_EQ(app.store_message, std::make_pair(true, "backup written to " + app.backup_path));
  // Readable and writable by the owner alone.
  EXPECT_EQ(mode_of(app.backup_path), 0600u);
  // Read back through the store's own parser, which shows that the file is accepted as a backup
  // and not just that something was written.
  const auto backup = controller->config_store().parse_backup(files::read_all(app.backup_path).value());
  ASSERT_TRUE(backup) << backup.error().full();
  EXPECT_EQ(backup->config.web.bind, "0.0.0.0");  // the live document, not the edit

  // Another site's backup, restored over unsaved edits.
  config::Config other = controller->config();
  other.web.port = 8222;
  const std::string theirs = dir_ / "theirs.json";
  ASSERT_TRUE(store::save_backup(controller->config_store().backup(other), theirs));
  app.backup_path = theirs;
  ASSERT_TRUE(gui_.click(app, in({"Restore from file"})));
  EXPECT_EQ(app.store_message,
            std::make_pair(true, std::string("backup restored — applies on the next start of each block")));
  EXPECT_EQ(controller->config().web.port, 8222);
  EXPECT_EQ(app.working.web.bind, "0.0.0.0");
  EXPECT_FALSE(has(gui_.frame(app), "unsaved"));
}

TEST_F(Store, TheWindowsRestoresKeepNoRemovedAccountAlive) {
  config::Config d = document({1});
  d.auth.enabled = true;
  // Bob is the one who logs in, so he gets a real hash of his password; the other two never do.
  // Root is a second admin, so one is left when carol is deleted.
  d.auth.users = {{"root", std::string(auth::kDummyHash), "admin", false},
                  {"carol", std::string(auth::kDummyHash), "admin", false},
                  {"bob", auth::hash_password("bob-password"), "operator", false}};
  auto controller = make(d);
  ASSERT_TRUE(controller->save_config(kStartup, d));  // the entry still lists carol
  ASSERT_TRUE(controller->user_delete(kStartup, "carol"));
  // The login returns one of several alternatives. Holding a Login is asserted before the session
  // id is taken out, since std::get would throw on another one.
  auto login = controller->access().login(controller->config().auth, "bob", "bob-password", "127.0.0.1");
  ASSERT_TRUE(std::holds_alternative<auth::Login>(login));
  const std::string bob = std::get<auth::Login>(login).session_id;

  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  gui_.rect([&] { app.ui(); }, in({"Backup to file"}));  // the store section in view
  ASSERT_TRUE(gui_.click(app, hist({0, "Restore"})));
  ASSERT_TRUE(app.store_message);
  ASSERT_TRUE(app.store_message->first) << app.store_message->second;
  const std::vector<std::string> kept = {"root", "bob"};
  std::vector<std::string> names;
  for (const auto& u : controller->users()) names.push_back(u.name);
  // Carol does not come back through the restore, and the order of the others is kept, which the
  // removal of the last user further down depends on.
  EXPECT_EQ(names, kept);
  EXPECT_EQ(app.working.auth.users, controller->users());
  // Bob's account is still there after the restore, so his session goes on.
  EXPECT_TRUE(controller->access().session(bob));

  // A backup without bob, restored from a file: bob is signed out at once.
  config::Config without = controller->config();
  // Removes bob, who is last in the list as compared above.
  without.auth.users.pop_back();
  app.backup_path = dir_ / "without-bob.json";
  ASSERT_TRUE(store::save_backup(controller->config_store().backup(without), app.backup_path));
  ASSERT_TRUE(gui_.click(app, in({"Restore from file"})));
  ASSERT_TRUE(app.store_message);
  ASSERT_TRUE(app.store_message->first) << app.store_message->second;
  EXPECT_EQ(controller->users().size(), 1u);
  // The account and its session go together: the same session id that was valid after the first
  // restore is no longer known.
  EXPECT_FALSE(controller->access().session(bob));
}

// ---- Saving

TEST_F(Sections, AnEditInEachSectionIsUnsavedUntilSaved) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // `act` makes one edit through the window and `done` tells whether a document contains it. The
  // same `done` is asked twice, of the working copy after the edit and of the live document after
  // the save.
  struct Edit {
    const char* section;
    std::function<bool()> act;
    std::function<bool(const config::Config&)> done;
  };
  const Edit edits[] = {
      {"alarms", [&] { return gui_.click(app, in({"detect silence, source loss, SRT down, stalls"})); },
       [](const config::Config& c) { return !c.alarms.enabled; }},
      {"web", [&] { return gui_.type(app, in({"logging", "##Directory"}), "/var/log/qv"); },
       [](const config::Config& c) { return c.logging.dir == "/var/log/qv"; }},
      {"redundancy",
       [&] { return gui_.click(app, in({"watchdog: restart a block whose output stops while its input is alive"})); },
       [](const config::Config& c) { return c.watchdog.enabled; }},
      {"gpio", [&] { return gui_.type(app, in({"gpio", "##Node host"}), "10.0.0.9"); },
       [](const config::Config& c) { return c.gpio.host == "10.0.0.9"; }},
      {"store", [&] { return drag_by(app, in({"store", "##History kept"}), 60); },
       [](const config::Config& c) { return c.store.history_keep > 50; }},
  };
  // Each edit is saved before the next begins, so "unsaved" in a round comes from that round's
  // edit alone.
  for (const Edit& e : edits) {
    ASSERT_TRUE(e.act()) << e.section;
    EXPECT_TRUE(e.done(app.working)) << e.section;
    EXPECT_TRUE(has(gui_.frame(app), "unsaved")) << e.section;
    ASSERT_TRUE(save(app)) << e.section;
    // Success leaves no message. The streamed `*app.message` is evaluated by gtest only when the
    // check fails, which is when there is a message to read.
    EXPECT_FALSE(app.message) << e.section << ": " << *app.message;
    EXPECT_FALSE(has(gui_.frame(app), "unsaved")) << e.section;
    EXPECT_TRUE(e.done(controller->config())) << e.section;
  }
  // One log entry for each of the five rounds; the refused save below comes after this count.
  EXPECT_EQ(entries(*controller, "config.save").size(), 5u);

  // A backup without its primary's address: the validation's refusal.
  ASSERT_TRUE(gui_.choose(app, in({"redcfg", "##red-role"}), "backup", 2));
  // The token is filled in and the URL is not, so the refusal is about the missing address.
  app.working.redundancy.token = "pair-secret";
  ASSERT_TRUE(save(app));
  const std::string refusal = "redundancy: a backup needs the primary's URL (http://host:port)";
  EXPECT_EQ(app.message, refusal);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, refusal)) << text;
  EXPECT_TRUE(has(text, "unsaved")) << text;
  // A refused save leaves the live document alone, while the edit stays in the working copy and is
  // still marked unsaved.
  EXPECT_EQ(controller->config().redundancy.role, "standalone");
}

}  // namespace
}  // namespace quorvel::controller
