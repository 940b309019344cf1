/*
 * Posts to the web server's action routes with curl and checks the reply together with what the
 * call left behind. Each test builds a config document, starts a server on it with serve(), and
 * calls TearDown() before serving another. The effects are read past the HTTP layer: alarms and
 * config from controller_, switches from the saved quorvel.json, sends from local mail and webhook
 * sinks, and calls from the audit log. Several tables of cases run as a sequence on one server, so
 * a row can depend on the state left by the row before it.
 */
#include "web/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "components/redundancy_backup.hpp"
#include "components/watchdog.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/notify_sinks.hpp"
#include "support/web_calls.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;

// Stands for the test itself where a controller call wants an actor, so such a setup step is not
// put down to a web user.
const audit::Actor kSetup = audit::Actor::system("test");

// Adds a POST helper and readers of the audit log, the saved file and the alarm list to the web
// fixture, whose dir_, port_ and controller_ they use after serve() has run.
class ActionRoutesTest : public test::WebTest {
 protected:
  // A POST by curl with the header lines given.
  HttpReply post(const std::string& target, const std::vector<std::string>& headers = {}) {
    // --path-as-is stops curl from tidying the path before it is sent, and --max-time turns a hung
    // request into a failed one after 60 seconds.
    std::string args = "-X POST --path-as-is --max-time 60";
    // Header lines and the URL sit in single quotes inside one argument string, which keeps `?`
    // and `&` literal; a value that itself holds a single quote would break it.
    for (const auto& h : headers) args += fmt::format(" -H '{}'", h);
    return test::curl(dir_.path().string(), fmt::format("{} 'http://127.0.0.1:{}{}'", args, port_, target));
  }
  std::vector<audit::Entry> entries(const std::string& action) { return test::audited(controller_->audit(), action); }
  // Reads the file anew on each call, so two results can be compared to prove that a request left
  // the file untouched.
  std::string saved() {
    const auto bytes = test::read_file(dir_ / "quorvel.json");
    return std::string(bytes.begin(), bytes.end());
  }
  // Channels 1 and 2 that can run here; channel 2's delay switched off.
  static config::Config two_channels() {
    // The list counts from 0 and channels from 1, so channels[1] is channel 2. With its delay off
    // at the start, enabling it is a visible change in memory, in the file and in the running
    // blocks.
    config::Config d = document(false);
    d.channels = {controller::runnable(1), controller::runnable(2)};
    d.channels[1].delay.enabled = false;
    return d;
  }
  // The saved file's switch of one block.
  json::Value saved_flag(std::size_t index, const char* block) {
    // The index counts from 0, so channel 2 is index 1. Returning by value copies the switch out
    // before the parsed temporary is destroyed.
    return json::Value::parse(saved(), nullptr, false)["channels"][index][block]["enabled"];
  }
  // Gives a copy, or nothing when the id is not active. Callers dereference the result at once,
  // which relies on ack and dismiss both leaving a raised alarm in the active list.
  std::optional<alarms::Alarm> active(std::uint64_t id) {
    for (auto& a : controller_->alarm_centre().active()) {
      if (a.id == id) return a;
    }
    return std::nullopt;
  }
};

// A loopback URL nobody listens on.
std::string closed_url() { return fmt::format("http://127.0.0.1:{}", test::free_tcp_port()); }

// ---- Alarms ----

TEST_F(ActionRoutesTest, AckMovesItsTimeDismissKeepsItAndAnythingInactiveIs404) {
  serve(document(false));
  auto& centre = controller_->alarm_centre();
  ASSERT_TRUE(centre.raise("encoder", 1, alarms::Kind::source_lost, "gone"));
  // Raised second, so it takes the id after the first alarm's. Clearing it leaves one active alarm
  // for at(0) to find and makes id + 1 an id that once existed but is no longer active.
  ASSERT_TRUE(centre.raise("encoder", 1, alarms::Kind::srt_down, "down"));
  ASSERT_TRUE(centre.clear("encoder", 1, alarms::Kind::srt_down));
  const std::uint64_t id = centre.active().at(0).id;

  EXPECT_EQ(post(fmt::format("/api/alarms/{}/ack", id)).body, R"({"ok":true})");
  const double first = *active(id)->acked_at;
  // A repeat moves the time on.
  EXPECT_TRUE(test::eventually(
      [&] {
        // Two acks can fall on the same clock reading, so the request is repeated until the stored
        // time is strictly later.
        const HttpReply again = post(fmt::format("/api/alarms/{}/ack", id));
        return again.status == 200 && *active(id)->acked_at > first;
      },
      10s));
  // Taken after the last ack, so a difference found below could only come from the dismiss.
  const double second = *active(id)->acked_at;
  const HttpReply dismissed = post(fmt::format("/api/alarms/{}/dismiss", id));
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_EQ(dismissed.body, R"({"ok":true})");
  EXPECT_TRUE(active(id)->dismissed);
  EXPECT_EQ(*active(id)->acked_at, second);

  // Ids that read as numbers but are not active give 404, and ids that do not read give 400.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit id can hold. The row with 5
  // needs the live alarm to have some other id.
  const struct {
    std::string id;
    int status;
    std::string body;  // empty: any text of the path reader
  } cases[] = {
      {"5", 404, R"({"error":"alarm 5 is not active"})"},
      {std::to_string(id + 1), 404, fmt::format(R"({{"error":"alarm {} is not active"}})", id + 1)},  // cleared
      {"abc", 400, ""},
      {"-1", 400, ""},
      {"18446744073709551616", 400, ""},
  };
  for (const auto& c : cases) {
    for (const char* verb : {"ack", "dismiss"}) {
      const HttpReply a = post(fmt::format("/api/alarms/{}/{}", c.id, verb));
      EXPECT_EQ(a.status, c.status) << c.id << " " << verb;
      if (!c.body.empty()) {
        EXPECT_EQ(a.body, c.body) << c.id << " " << verb;
      }
    }
  }
  // Acks have succeeded by now, so this pins that they write no alarm.ack entry, not merely that
  // the refused ones don't.
  EXPECT_TRUE(entries("alarm.ack").empty());
}

// A backup that has not taken over refuses config changes, but its alarms can still be handled.
// The 403 carries a locked_by_redundancy flag, which tells this refusal from other kinds of 403.
TEST_F(ActionRoutesTest, OnALockedBackupAckAndDismissPassButASwitchDoesNot) {
  config::Config d = document(false);
  d.redundancy.role = "backup";
  d.redundancy.primary_url = closed_url();
  serve(d);
  ASSERT_TRUE(controller_->alarm_centre().raise("encoder", 1, alarms::Kind::source_lost, "gone"));
  const std::uint64_t id = controller_->alarm_centre().active().at(0).id;
  EXPECT_EQ(post(fmt::format("/api/alarms/{}/ack", id)).status, 200);
  EXPECT_EQ(post(fmt::format("/api/alarms/{}/dismiss", id)).status, 200);
  const HttpReply locked = post("/api/delay/enable");
  EXPECT_EQ(locked.status, 403) << locked.body;
  EXPECT_NE(locked.body.find(R"("locked_by_redundancy":true)"), std::string::npos) << locked.body;
}

// ---- Test sends ----

TEST_F(ActionRoutesTest, TestEmailUsesTheSavedSettingsEvenWhenMailIsOff) {
  test::SmtpSink sink(test::SmtpSink::Mode::plain);
  ASSERT_TRUE(sink.ready());
  const auto settings = [&](const std::string& host, const std::string& to) {
    config::Config d = document(false);
    // The test send has to work with mail switched off, so that settings can be tried before they
    // are turned on.
    d.email.enabled = false;
    d.email.host = host;
    d.email.port = sink.port();
    d.email.security = "none";
    d.email.from = "gateway@example.test";
    d.email.to = to;
    // The blanks around the prefix are there to be trimmed: the subject expected below has one
    // space between the prefix and the text, and none in front.
    d.email.subject_prefix = " [studio] ";
    return d;
  };
  // Two addresses parted by a comma count as 2 recipients, while " , " splits into blanks that are
  // dropped and leaves none. Missing settings answer 502, the same status as a failed send.
  const struct {
    std::string host, to;
    int status;
    std::string body;
  } cases[] = {
      {"127.0.0.1", "ops@example.test, night@example.test", 200, R"({"ok":true,"recipients":2})"},
      {"", "ops@example.test", 502, R"({"error":"SMTP host is not configured"})"},
      {"127.0.0.1", " , ", 502, R"({"error":"no recipient addresses"})"},
  };
  for (const auto& c : cases) {
    serve(settings(c.host, c.to));
    const HttpReply a = post("/api/alarms/test-email");
    EXPECT_EQ(a.status, c.status) << c.host << "/" << c.to;
    EXPECT_EQ(a.body, c.body) << c.host << "/" << c.to;
    // Every row needs its own saved settings, hence a new server. The framework calls TearDown()
    // again after the last row, so the fixture must bear a second call with nothing served in
    // between.
    TearDown();
  }
  // The first row alone reaches the sink. Its two recipients share one message, so the count is 1,
  // not 2.
  ASSERT_TRUE(sink.wait_for(1));
  const auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 1u);
  const json::Value& m = messages.at(0);
  EXPECT_EQ(m["subject"], "[studio] SMTP test");
  EXPECT_EQ(m["text"]["body"], "quorvel SMTP settings are working.\n");
  EXPECT_NE(m["html"]["body"].get<std::string>().find("quorvel SMTP settings are working."), std::string::npos);
}

TEST_F(ActionRoutesTest, TestWebhookNeedsAURLAndNamesOnlyTheFailedOnes) {
  // The sink holds the same secret as the settings below; that match is what lets it mark a
  // request as verified.
  test::WebhookSink sink("s3cret");
  ASSERT_TRUE(sink.ready());
  const std::string refusing = closed_url() + "/hook";
  const auto settings = [&](const std::string& urls) {
    config::Config d = document(false);
    d.webhooks.enabled = false;
    d.webhooks.urls = urls;
    // Few retries and a short timeout keep the dead URL from using up the 60 seconds curl is
    // given.
    d.webhooks.retries = 1;
    d.webhooks.timeout_s = 5;
    d.webhooks.secret = "s3cret";
    return d;
  };

  // Nothing but separators and blanks counts as no URL. This answers 400, unlike the mail route,
  // which gives 502 when it has no recipients.
  serve(settings(" , ,, "));
  const HttpReply none = post("/api/alarms/test-webhook");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"error":"no webhook URLs configured"})");
  TearDown();

  // One URL works and one refuses. A partial success still answers 502, with `sent` counting the
  // delivery that got through and the error text naming the URL that failed.
  serve(settings(sink.url() + " , " + refusing));
  const HttpReply a = post("/api/alarms/test-webhook");
  EXPECT_EQ(a.status, 502) << a.body;
  const json::Value v = json::Value::parse(a.body, nullptr, false);
  EXPECT_EQ(v["sent"], 1) << a.body;
  const std::string error = v.value("error", "");
  EXPECT_TRUE(error.starts_with(refusing + ": ")) << error;
  EXPECT_EQ(error.find(sink.url()), std::string::npos) << error;
  EXPECT_EQ(error.find("; "), std::string::npos) << error;

  const auto received = sink.requests();
  // The URL that took the message must not be sent it again because the other one failed.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["verified"], true);
  const json::Value doc = json::Value::parse(received[0]["body"].get<std::string>(), nullptr, false);
  // Searches the dumped text with the quotes included, so the whole value must match while its
  // place in the document stays open.
  EXPECT_EQ(doc.dump().find(R"("ALARM_TEST")") != std::string::npos, true) << doc.dump();
}

// ---- Redundancy ----

TEST_F(ActionRoutesTest, TakeoverAndRejoinRefuseInOrderAndAuditEachCall) {
  // With no backup role both routes refuse, yet the refused call is still audited.
  serve(document(false));
  const struct {
    std::string target, action;
  } alone[] = {{"/api/redundancy/takeover", "redundancy.takeover"}, {"/api/redundancy/rejoin", "redundancy.rejoin"}};
  for (const auto& c : alone) {
    const HttpReply a = post(c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.body, R"({"error":"not configured as a backup"})") << c.target;
    ASSERT_EQ(entries(c.action).size(), 1u) << c.target;
  }
  TearDown();

  config::Config d = document(false);
  d.redundancy.role = "backup";
  d.redundancy.primary_url = closed_url();
  serve(d);
  // The backup has tried its primary and found it gone.
  const std::atomic<bool> stop{false};
  // Polling by hand finishes the failed attempt before the first request, so the rows below don't
  // race a background poll for the backup's state.
  ASSERT_EQ(redundancy::poll_once(*controller_, {}, stop), redundancy::Next::failed);

  // The order of the rows matters: rejoin is refused until a takeover has happened, a second
  // takeover is refused while the first holds, and the last rejoin succeeds because of the
  // takeover in row two.
  const struct {
    std::string target, action;
    int status;
    std::string body;
  } cases[] = {
      {"/api/redundancy/rejoin", "redundancy.rejoin", 400, R"({"error":"this backup has not taken over"})"},
      {"/api/redundancy/takeover", "redundancy.takeover", 200, R"({"ok":true})"},
      {"/api/redundancy/takeover", "redundancy.takeover", 400, R"({"error":"already taken over"})"},
      {"/api/redundancy/rejoin", "redundancy.rejoin", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    // Counted afresh for each row, since earlier rows add entries under the same action. A refusal
    // must add exactly one entry, as a success does.
    const std::size_t before = entries(c.action).size();
    const HttpReply a = post(c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(entries(c.action).size(), before + 1) << c.target;
  }
}

// ---- Switches and reset ----

TEST_F(ActionRoutesTest, EnableSavesAndStartsDisableSavesAndRefusalsLeaveTheFile) {
  config::Config d = two_channels();
  d.channels[0].ndi.source.clear();  // channel 1's encoder cannot start
  serve(d);

  // The channel can be given in the query, as here, or in the path, as in the repeat below. A
  // success shows in three places: the live config, the saved file and the running block.
  const HttpReply on = post("/api/delay/enable?channel=2");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(controller_->config().channels[1].delay.enabled);
  EXPECT_EQ(saved_flag(1, "delay"), true);
  EXPECT_TRUE(controller_->delay_running(2));
  // Enabling a delay that already runs is not an error and leaves it running.
  const HttpReply again = post("/api/channels/2/delay/enable");
  EXPECT_EQ(again.body, R"({"ok":true})");
  EXPECT_TRUE(controller_->delay_running(2));

  const HttpReply off = post("/api/decoder/disable?channel=2");
  EXPECT_EQ(off.body, R"({"ok":true})");
  EXPECT_FALSE(controller_->config().channels[1].decoder.enabled);
  EXPECT_EQ(saved_flag(1, "decoder"), false);

  // With no channel named, the request acts on channel 1, index 0. The switch is saved even though
  // the start fails, and it is not rolled back: the reply is 400 while the config and the file
  // both say enabled.
  const HttpReply failing = post("/api/encoder/enable");
  EXPECT_EQ(failing.status, 400);
  EXPECT_EQ(failing.body, R"({"error":"choose an NDI source"})");
  EXPECT_TRUE(controller_->config().channels[0].encoder.enabled);
  EXPECT_EQ(saved_flag(0, "encoder"), true);
  ASSERT_FALSE(entries("encoder.enable").empty());
  EXPECT_TRUE(entries("encoder.enable").at(0).detail.starts_with("enabled, but it would not start: "))
      << entries("encoder.enable").at(0).detail;

  ASSERT_TRUE(controller_->lock_delay(audit::Actor::web("bob"), 1, "Studio B", ""));
  // Read after the lock is taken, so anything the lock itself might write is not mistaken for a
  // change made by a refused request.
  const std::string before = saved();
  // The lock on channel 1's delay stops both directions of the switch. An unknown block is refused
  // in either form of the path.
  const struct {
    std::string target;
    int status;
    std::string error;
  } refusals[] = {
      {"/api/delay/enable", 403, "ERR_LOCKED"},
      {"/api/delay/disable", 403, "ERR_LOCKED"},
      {"/api/x/enable", 400, "unknown block 'x' — encoder|decoder|delay"},
      {"/api/channels/2/x/disable", 400, "unknown block 'x' — encoder|decoder|delay"},
  };
  for (const auto& c : refusals) {
    const HttpReply a = post(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(json::Value::parse(a.body, nullptr, false).value("error", ""), c.error) << c.target << " " << a.body;
    EXPECT_EQ(saved(), before) << c.target;
  }
}

TEST_F(ActionRoutesTest, ResetFindsTheChannelBeforeTheBlock) {
  serve(two_channels());
  // Asking for block x on channel 9 has two faults and must report the channel with 404; without
  // the bad channel the same block gives 400. Resetting a stopped block is allowed.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/channels/9/encoder/reset", 404, R"({"error":"no channel 9 — this process has 1, 2"})"},
      {"/api/channels/9/delay/reset", 404, R"({"error":"no channel 9 — this process has 1, 2"})"},
      {"/api/x/reset?channel=9", 404, R"({"error":"no channel 9 — this process has 1, 2"})"},
      {"/api/x/reset", 400, R"({"error":"unknown block"})"},
      {"/api/encoder/reset?channel=2", 200, R"({"ok":true})"},  // stopped
  };
  for (const auto& c : cases) {
    const HttpReply a = post(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // Five calls leave one entry, because the refused resets are not audited.
  ASSERT_EQ(entries("stats.reset").size(), 1u);
  EXPECT_EQ(entries("stats.reset").at(0).detail, "encoder");
}

// ---- Watchdog test ----

TEST_F(ActionRoutesTest, WatchdogTestNeedsTheWatchdogAnAdminAndARunningBlock) {
  serve(two_channels());
  const HttpReply off = post("/api/channels/9/watchdog/test/encoder");
  EXPECT_EQ(off.status, 400);
  // The delimiter x is needed because the text contains `)"`, which would end a plain raw string
  // early. Channel 9 does not exist, so this reply also shows that the watchdog switch is checked
  // before the channel.
  EXPECT_EQ(off.body, R"x({"error":"the watchdog is not enabled (watchdog.enabled)"})x");
  TearDown();

  config::Config d = two_channels();
  d.watchdog.enabled = true;
  d.auth.enabled = true;
  add_user(d, "olga", "olga-password", "operator");
  add_user(d, "ada", "ada-password", "admin");
  serve(d);
  // session_of() gives a header line, which post() hands to curl to make the request as that user.
  const std::string olga = session_of("olga", "olga-password");
  const std::string ada = session_of("ada", "ada-password");

  // The encoder is not running either, so getting 403 instead of 400 shows that the role is
  // checked first.
  const HttpReply forbidden = post("/api/channels/2/watchdog/test/encoder", {olga});
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, R"({"error":"forbidden","required":"admin"})");
  // An unknown block gets no error of its own: it is reported as not running, like a stopped one.
  const struct {
    std::string target;
    int status;
    std::string body;
  } refusals[] = {
      {"/api/channels/2/watchdog/test/encoder", 400, R"({"error":"the encoder block on channel 2 is not running"})"},
      {"/api/watchdog/test/x?channel=2", 400, R"({"error":"the x block on channel 2 is not running"})"},
      {"/api/channels/9/watchdog/test/encoder", 404, R"({"error":"no channel 9 — this process has 1, 2"})"},
  };
  for (const auto& c : refusals) {
    const HttpReply a = post(c.target, {ada});
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // Unlike takeover and rejoin, a refused watchdog test leaves no audit entry.
  EXPECT_TRUE(entries("watchdog.test").empty());

  ASSERT_TRUE(controller_->start_encoder(kSetup, 2));
  test::LogCapture log;
  std::vector<std::string> restarted;
  // This watchdog is ticked by hand and shares just the controller with the route. Its restart
  // probe notes the channel and block and reports success, so no real restart takes place.
  watchdog::Watchdog dog(*controller_, watchdog::Probes{
                                           {},
                                           [&](std::uint32_t channel, std::string_view block) -> result::Status {
                                             restarted.push_back(fmt::format("{} {}", channel, block));
                                             return result::ok();
                                           },
                                       });
  const HttpReply queued = post("/api/watchdog/test/encoder?channel=2", {ada});
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.body,
            R"({"note":"the watchdog will treat channel 2's encoder as stalled on its next tick","ok":true})");
  // The entry is written when the test is queued, before any tick, under the name of the signed-in
  // user.
  const auto audited = entries("watchdog.test");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].detail, "encoder");
  EXPECT_EQ(audited[0].channel, 2u);
  EXPECT_EQ(audited[0].principal, "ada");

  (void)dog.tick(watchdog::Clock::now());
  // Each matching line adds 1. One request must give one treated stall and one restart, so a
  // request that was acted on twice would fail here.
  std::size_t treated = 0;
  for (const auto& line : log.lines()) {
    treated += line.find("watchdog: test — treating ") != std::string::npos && line.ends_with(" as stalled");
  }
  EXPECT_EQ(treated, 1u) << log.text();
  EXPECT_EQ(restarted, std::vector<std::string>{"2 encoder"});
}

}  // namespace
}  // namespace quorvel::web
