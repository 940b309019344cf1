/*
 * Checks how alarm events become notifications: the cooldown that holds back repeated raises, the
 * fan-out to mail, webhooks and SNMP traps, and the text logged about them. The first tests feed a
 * delivery object by hand with chosen instants, so no real time passes. The later ones run the
 * alarm threads, or call the fan-out directly, against local receivers. In both, a controller's
 * alarm centre or a hand-built alarm is the source, and the receivers or the captured log are the
 * evidence.
 */
#include "components/alarm_deliver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "alarms/webhook.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/notify_sinks.hpp"
#include "support/snmp_util.hpp"
#include "support/test_util.hpp"

namespace quorvel::alarms {
namespace {

using namespace std::chrono_literals;
using controller::ControllerTest;
using Clock = Delivery::Clock;

// The detector cleans up the channel blocks it does not see running:
// these tests raise an alarm that only its own raiser touches.
constexpr Kind kKind = Kind::gpio_down;
constexpr std::string_view kBlock = kGpio;

// Test seconds count from 1000 hours after the clock's epoch, so at(0) is distinct from a default
// time point.
const Clock::time_point T0 = Clock::time_point{} + 1000h;
Clock::time_point at(double s) {
  return T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// What the delivery handed on, as "raise: message" or "restore".
struct Sent {
  std::vector<std::string> items;
  Delivery::Send send() {
    // The callback keeps the address of this object, which must therefore stay in place as long as
    // the delivery that holds the callback.
    return [this](const Alarm& a, bool raised) { items.push_back(raised ? "raise: " + a.message : "restore"); };
  }
};

// The centre of a controller, its events pumped into a Delivery by hand
// at the test's instants.
class DeliveryTest : public ControllerTest {
 protected:
  void SetUpWith(double cooldown_s) {
    config::Config d = controller::document({1});
    d.alarms.notify_cooldown_s = cooldown_s;
    c_ = make(d);
    // The receiver is taken before anything is raised, so the test itself decides when each event
    // is seen.
    events_ = std::move(*c_->alarm_centre().take_events());
    delivery_.emplace(*c_, sent_.send());
  }
  void raise(double t, const std::string& message) {
    c_->alarm_centre().raise(kBlock, 0, kKind, message);
    pump(t);
  }
  void clear(double t) {
    c_->alarm_centre().clear(kBlock, 0, kKind);
    pump(t);
  }
  // Events go in before deferrals are examined, so a clear already queued is handled ahead of a
  // deferral falling due at the same instant.
  void pump(double t) {
    for (auto& e : events_.drain()) delivery_->on_event(e, at(t));
    delivery_->run_due(at(t));
  }

  // Members are destroyed in reverse order, so the delivery goes first, before the list its
  // callback writes to and the controller it was given.
  std::shared_ptr<controller::Controller> c_;
  chan::Receiver<Event> events_;
  Sent sent_;
  std::optional<Delivery> delivery_;
};

TEST_F(DeliveryTest, AReRaiseInsideTheCooldownGoesOutWhenItEndsIfStillActive) {
  SetUpWith(300);
  test::LogCapture log;
  raise(0, "first");
  clear(1);
  raise(10, "second");
  EXPECT_EQ(log.count("alarm ALARM_GPIO_DOWN on gpio: re-raised inside the 300 s notify cooldown — delivery deferred"),
            1u);
  EXPECT_EQ(delivery_->deferred(), 1u);
  // The cooldown counts from the delivered raise at 0, not from the re-raise at 10: at 299.9 the
  // message still waits, and at exactly 300 it goes out.
  pump(299.9);
  EXPECT_EQ(sent_.items, (std::vector<std::string>{"raise: first", "restore"}));
  pump(300);
  EXPECT_EQ(sent_.items, (std::vector<std::string>{"raise: first", "restore", "raise: second"}));
  EXPECT_EQ(delivery_->deferred(), 0u);
  // The late delivery restarted the cooldown.
  clear(301);
  raise(310, "third");
  // The cooldown now runs from 300 to 600, so the raise at 310 waits although more than 300 s have
  // passed since the first one. The fourth item is the restore from 301.
  EXPECT_EQ(delivery_->deferred(), 1u);
  EXPECT_EQ(sent_.items.size(), 4u);
}

TEST_F(DeliveryTest, AReRaiseClearedInsideTheCooldownIsAFlapNotDelivered) {
  SetUpWith(300);
  test::LogCapture log;
  raise(0, "first");
  clear(1);
  raise(10, "second");
  // The receivers already heard the restore at 1 and nothing of the second raise, so this clear
  // cancels the deferral and sends no second restore.
  clear(20);
  EXPECT_EQ(log.count("alarm ALARM_GPIO_DOWN on gpio: cleared inside the notify cooldown — flap not delivered"), 1u);
  // This is well past the cooldown's end at 300, where a deferral left behind would show itself.
  pump(400);
  EXPECT_EQ(sent_.items, (std::vector<std::string>{"raise: first", "restore"}));
}

TEST_F(DeliveryTest, ACooldownOfZeroDeliversEveryRaiseAndClear) {
  SetUpWith(0);
  raise(0, "a");
  clear(0);
  // Same instant as the first raise: with a cooldown of 0 even no elapsed time is enough.
  raise(0, "b");
  clear(0.5);
  EXPECT_EQ(sent_.items, (std::vector<std::string>{"raise: a", "restore", "raise: b", "restore"}));
}

TEST_F(DeliveryTest, TheRestoreOfADroppedReRaiseIsStillDelivered) {
  SetUpWith(300);
  raise(0, "first");
  clear(1);
  raise(10, "second");
  // The alarm comes and goes while the thread is busy: its deferral falls
  // due after the clear, before the clear's event is seen.
  c_->alarm_centre().clear(kBlock, 0, kKind);
  // Called directly because pump would drain the clear first and treat it as a flap. Here the
  // deferral is due but its alarm is no longer active, so it is dropped without a message.
  delivery_->run_due(at(300));
  EXPECT_EQ(delivery_->deferred(), 0u);
  pump(301);
  // With no deferral left to cancel, the late clear counts as an ordinary one, and a second
  // restore follows the first.
  EXPECT_EQ(sent_.items, (std::vector<std::string>{"raise: first", "restore", "restore"}));
}

TEST_F(DeliveryTest, AClearOfAKeyNeverNotifiedIsNotDelivered) {
  SetUpWith(300);
  raise(0, "first");
  c_->alarm_centre().clear(kWatchdog, 0, kKind);  // another key: no event
  c_->alarm_centre().raise(kWatchdog, 3, Kind::watchdog_stall, "x");
  events_.drain();  // its raise never reached the delivery
  // This clear does produce an event, but the delivery has no raise on record for the key, so a
  // restore would announce the end of something no receiver had heard of.
  c_->alarm_centre().clear(kWatchdog, 3, Kind::watchdog_stall);
  pump(1);
  EXPECT_EQ(sent_.items, (std::vector<std::string>{"raise: first"}));
}

// A backup that suppresses its outputs sends nothing, but its raises still
// start the cooldown.
TEST_F(ControllerTest, ASuppressingBackupLogsSendsNothingAndStillRefreshesTheTable) {
  test::WebhookSink hooks;
  ASSERT_TRUE(hooks.ready());
  config::Config d = controller::document({1});
  d.redundancy.role = "backup";
  d.redundancy.primary_url = "http://127.0.0.1:9";
  d.webhooks.enabled = true;
  d.webhooks.urls = hooks.url();
  auto c = make(d);
  // The rest proves nothing unless the configuration really suppresses outputs, so the test stops
  // here otherwise.
  ASSERT_TRUE(c->suppress_outputs_reason());
  test::LogCapture log;
  auto events = std::move(*c->alarm_centre().take_events());
  // The two layers are separate: the delivery applies the cooldown and the callback decides on
  // suppression. The cooldown therefore starts even though the callback sends nothing.
  Delivery delivery(*c, [&](const Alarm& a, bool raised) { deliver(*c, a, raised, "gw"); });
  // Deferrals are not run here, so the one made at 10 stays to be counted.
  const auto pump = [&](double t) {
    for (auto& e : events.drain()) delivery.on_event(e, at(t));
  };
  c->alarm_centre().raise(kBlock, 0, kKind, "x");
  pump(0);
  c->alarm_centre().clear(kBlock, 0, kKind);
  pump(1);
  c->alarm_centre().raise(kBlock, 0, kKind, "y");
  pump(10);
  const std::string suppressed = "alarm ALARM_GPIO_DOWN on gpio: delivery suppressed — this instance is a backup of "
                                 "http://127.0.0.1:9 (redundancy.suppress_external_outputs)";
  EXPECT_EQ(log.count(suppressed), 2u) << log.text();  // the raise and its restore
  // No cooldown is set in this test, so the document's own must be longer than 10 s for this
  // second raise to be held back.
  EXPECT_EQ(delivery.deferred(), 1u);
  EXPECT_TRUE(hooks.requests().empty());
}

TEST(AlarmStartLine, NamesWhatIsConfigured) {
  config::Config c;
  EXPECT_EQ(start_line(c), "detection on — delivery: none configured");
  c.alarms.enabled = false;
  c.snmp.trap_receiver = "  10.1.2.3:1162 ";  // listed although snmp is off
  EXPECT_EQ(start_line(c), "detection off — delivery: traps to 10.1.2.3:1162");
  c.alarms.enabled = true;
  c.email.enabled = true;
  c.email.host = "127.0.0.1";
  c.email.port = 2525;
  // The entry without an @ is not counted as a recipient, hence "to 2".
  c.email.to = "a@x.test, nobody, b@x.test";
  c.webhooks.enabled = true;
  // The blank entry between the commas is dropped, which leaves 2 webhooks; with no signing key
  // set they are listed as unsigned.
  c.webhooks.urls = "http://127.0.0.1:1/a, ,http://127.0.0.1:1/b";
  c.snmp.enabled = true;
  c.snmp.bind = "127.0.0.1";
  c.snmp.port = 1161;
  EXPECT_EQ(start_line(c),
            "detection on — delivery: email via 127.0.0.1:2525 to 2, 2 webhook(s) (unsigned), snmp udp/127.0.0.1:1161, "
            "traps to 10.1.2.3:1162");
}

// User-info ends at the last @ before the path, so a name that itself contains an @ is removed
// whole. The query goes from the ? up to a fragment, which is kept, and text that is no URL still
// loses its query.
TEST(LoggableUrl, DropsUserInfoAndQuery) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://127.0.0.1:8080/hook", "http://127.0.0.1:8080/hook"},
      {"https://user:pa:ss@hooks.example.test/services/T0/B1?token=abc&x=1", "https://hooks.example.test/services/T0/B1"},
      {"http://u@127.0.0.1/?k=v#frag", "http://127.0.0.1/#frag"},
      {"http://127.0.0.1?k=v", "http://127.0.0.1"},
      {"http://127.0.0.1/p@th", "http://127.0.0.1/p@th"},  // an @ in the path is no user-info
      {"http://a@b@127.0.0.1/x", "http://127.0.0.1/x"},
      {"not a url?secret=1", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.url), c.logged) << c.url;
}

// ---- Real peers: the SMTP sink, the webhook receiver and snmptrapd ----

// The raise and clear marks of a trap (the alarm's state binding).
const std::string kTrapState = ".1.3.6.1.4.1.99999.134.30.6.0 = INTEGER: ";

// Runs the real alarm threads against receivers on the local machine. A test builds its
// configuration with document, makes a controller from it and calls start; the teardown ends the
// threads.
class DeliveryPeers : public ControllerTest {
 protected:
  config::Config document(std::uint16_t smtp_port, const std::string& hook_url, const std::string& trap_to) {
    // The qualified name is needed, since inside this class the bare name means this member
    // function.
    config::Config d = controller::document({1});
    // These tests run in real time, so a cooldown could hold a raise back beyond their timeouts.
    d.alarms.notify_cooldown_s = 0;
    d.email.enabled = true;
    d.email.host = "127.0.0.1";
    d.email.port = smtp_port;
    d.email.security = "none";
    d.email.from = "gw@example.test";
    d.email.to = "ops@example.test, night@example.test";
    d.webhooks.enabled = true;
    d.webhooks.urls = hook_url;
    // Must equal the key given to the webhook receiver, or its signature check would not report
    // the requests as verified.
    d.webhooks.secret = "hook-secret";
    d.webhooks.retries = 1;
    d.snmp.enabled = true;
    d.snmp.bind = "127.0.0.1";
    d.snmp.port = test::free_udp_port();
    d.snmp.trap_receiver = trap_to;
    d.snmp.trap_community = "qv-traps";
    return d;
  }

  // Starts the alarm threads; the fixture's end stops and joins them.
  void start(const std::shared_ptr<controller::Controller>& c) { threads_ = alarms::start(c, stop_); }
  // The flag is set before the joins, which would otherwise wait for threads nobody told to stop.
  // The joins come before the base teardown, so no alarm thread is still running when the fixture
  // is taken down.
  void TearDown() override {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    ControllerTest::TearDown();
  }

  // Handed to the threads at start, so it has to live until they are joined.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST_F(DeliveryPeers, OneRaiseAndItsClearReachEveryPeerInOrderAndTheLogHidesCredentials) {
  test::SmtpSink sink(test::SmtpSink::Mode::plain);
  test::WebhookSink hooks("hook-secret");
  test::TrapDaemon trapd;
  ASSERT_TRUE(sink.ready() && hooks.ready() && trapd.ready());
  const std::string url = hooks.url("/hook") + "?token=t0p-s3cret";
  // User-info is put in after the scheme, so the URL carries credentials in both places that
  // logging must hide: before the host and in the query.
  const std::string with_user = "http://bob:pa55word@" + url.substr(std::string("http://").size());
  auto c = make(document(sink.port(), with_user, trapd.address()));
  test::LogCapture log;
  start(c);
  const config::Config d = c->config();
  EXPECT_EQ(log.count(fmt::format("alarms: detection on — delivery: email via 127.0.0.1:{} to 2, 1 webhook(s) "
                                  "(signed), snmp udp/127.0.0.1:{}, traps to {}",
                                  sink.port(), d.snmp.port, trapd.address())),
            1u);
  // A second start starts no second delivery thread.
  std::atomic<bool> stop_second{false};
  // It gets a stop flag of its own so that these threads can be ended while the first set keeps
  // running.
  auto second = alarms::start(c, stop_second);
  EXPECT_EQ(second.size(), 2u);  // detection and the agent only
  stop_second.store(true);
  for (auto& t : second) t.join();

  c->alarm_centre().raise(kBlock, 0, kKind, "node 10.9.8.7 silent");
  // The clear waits until the raise has reached the trap receiver, so both changes are seen as
  // separate deliveries.
  ASSERT_TRUE(test::eventually([&] { return trapd.count(kTrapState + "1") == 1; }, 20s)) << trapd.output();
  c->alarm_centre().clear(kBlock, 0, kKind);
  ASSERT_TRUE(sink.wait_for(2));
  ASSERT_TRUE(test::eventually([&] { return hooks.requests().size() == 2; }, 20s));
  ASSERT_TRUE(test::eventually([&] { return trapd.count(kTrapState + "0") == 1; }, 20s)) << trapd.output();

  const auto mails = sink.messages();
  EXPECT_NE(mails[0]["subject"].get<std::string>().find("ALARM ACTIVE"), std::string::npos);
  EXPECT_NE(mails[1]["subject"].get<std::string>().find("RESTORED"), std::string::npos);
  EXPECT_EQ(mails[0]["rcpt_tos"].size(), 2u);
  const auto requests = hooks.requests();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i]["verified"], true);
    // The request itself keeps the query; hiding it is a matter for the log alone.
    EXPECT_EQ(requests[i]["path"], "/hook?token=t0p-s3cret");
    const auto body = json::parse(requests[i]["body"].get<std::string>());
    ASSERT_TRUE(body);
    // The first request is the raise and the second the restore, so active is true at index 0
    // only.
    EXPECT_EQ((*body)["active"], i == 0);
  }
  EXPECT_LT(trapd.output().find(kTrapState + "1"), trapd.output().find(kTrapState + "0"));

  const std::string shown = hooks.url("/hook");
  // The receiver can hold the request before the sender has logged the reply, so this line is
  // waited for rather than checked at once.
  ASSERT_TRUE(test::eventually([&] {
    return log.count(fmt::format("alarm webhook {}: 200 (ALARM_GPIO_DOWN restored)", shown)) == 1;
  }, 10s)) << log.text();
  EXPECT_EQ(log.count(fmt::format("alarm webhook {}: 200 (ALARM_GPIO_DOWN active)", shown)), 1u);
  EXPECT_EQ(log.count(fmt::format("alarm trap sent to {}: ALARM_GPIO_DOWN raised", trapd.address())), 1u);
  EXPECT_EQ(log.count(fmt::format("alarm trap sent to {}: ALARM_GPIO_DOWN cleared", trapd.address())), 1u);
  const std::string text = log.text();
  EXPECT_EQ(text.find("pa55word"), std::string::npos);
  EXPECT_EQ(text.find("t0p-s3cret"), std::string::npos);
  EXPECT_NE(text.find("alarm email sent to 2 recipient(s): "), std::string::npos);
}

TEST_F(DeliveryPeers, ADeadSmtpHostFailsTheMailWhileTheWebhookAndTheTrapStillGo) {
  test::WebhookSink hooks("hook-secret");
  test::TrapDaemon trapd;
  ASSERT_TRUE(hooks.ready() && trapd.ready());
  // Nothing is started on this port, so the mail connection fails.
  auto c = make(document(test::free_tcp_port(), hooks.url(), trapd.address()));
  test::LogCapture log;
  start(c);
  c->alarm_centre().raise(kBlock, 0, kKind, "x");
  ASSERT_TRUE(test::eventually([&] { return trapd.count(kTrapState + "1") == 1; }, 30s)) << trapd.output();
  // No wait is needed as long as the trap is sent last: once it has arrived, the webhook request
  // must be in and the mail failure logged. The checks depend on that order.
  EXPECT_EQ(hooks.requests().size(), 1u);
  bool failed = false;
  for (const auto& line : log.lines()) failed = failed || line.starts_with("warning alarm email failed: ");
  EXPECT_TRUE(failed) << log.text();
}

TEST_F(ControllerTest, ARestoreWithoutEmailRestoresGoesToTheWebhookAndTheTrapOnly) {
  test::SmtpSink sink(test::SmtpSink::Mode::plain);
  test::WebhookSink hooks;
  test::TrapDaemon trapd;
  ASSERT_TRUE(sink.ready() && hooks.ready() && trapd.ready());
  config::Config d = controller::document({1});
  d.email.enabled = true;
  d.email.host = "127.0.0.1";
  d.email.port = sink.port();
  d.email.security = "none";
  d.email.from = "gw@example.test";
  d.email.to = "ops@example.test";
  // Only the mail switch is off, so the same restore must still pass through the other two
  // channels.
  d.email.notify_restored = false;
  d.webhooks.enabled = true;
  d.webhooks.urls = hooks.url();
  d.webhooks.notify_restored = true;
  d.snmp.enabled = true;
  d.snmp.trap_receiver = trapd.address();
  auto c = make(d);
  // The alarm is filled in by hand because deliver is called directly, with neither an alarm
  // centre nor a cooldown in between.
  Alarm a;
  a.kind = kKind;
  a.code = std::string(code(kKind));
  a.block = std::string(kBlock);
  a.message = "x";
  a.raised_at = 1.7e9;
  a.cleared_at = 1.7e9 + 5;
  deliver(*c, a, false, "gw");
  ASSERT_TRUE(test::eventually([&] { return trapd.count(kTrapState + "0") == 1; }, 20s)) << trapd.output();
  EXPECT_EQ(hooks.requests().size(), 1u);
  // Checked after the trap has arrived; earlier, an empty mailbox could just mean that the
  // delivery had not got that far.
  EXPECT_TRUE(sink.messages().empty());
}

}  // namespace
}  // namespace quorvel::alarms
