/*
 * Tests the LWRP client from the parsing and building of lines up to whole sessions against a fake
 * node on loopback. The format tests run tables of inputs through the free functions. The session
 * tests start a Client, whose own thread connects, sends LOGIN, VER and the two ADD lines, and
 * hands its events to the Events sink. The test thread steers the node with ask(), then polls the
 * sink, the client's status and the captured log until the expected effect shows. In each test the
 * client is declared last, so it is destroyed before the node and the sink it uses.
 */
#include "io/lwrp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include "support/fake_lwrp.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::lwrp {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// ---- The format pieces

TEST(LwrpLines, PortLinesParseToTheirReportsOrToNothing) {
  // The fields after valid have defaults because a row for a refused line has no report to
  // compare.
  struct Case {
    std::string line;
    bool valid;
    PinKind kind{};
    std::uint16_t port = 0;
    std::uint8_t levels = 0, changed = 0;
  };
  // The leftmost letter is bit 0, an upper-case letter means changed, and h or H means high. In
  // "hLlHh" the letters at 0, 3 and 4 are high, giving levels 0b11001, and those at 1 and 3 are
  // capitals, giving changed 0b01010. Blanks around the fields and a plus sign are accepted; port
  // 0, a port above 65535 and a count of letters other than five are not.
  const Case cases[] = {
      {"GPI 3 hLlHh", true, PinKind::gpi, 3, 0b11001, 0b01010},
      {"GPO 2 lllll", true, PinKind::gpo, 2, 0, 0},
      {"GPO +65535 HHHHH", true, PinKind::gpo, 65535, 0b11111, 0b11111},
      {"  GPI 1   hhhhl  ", true, PinKind::gpi, 1, 0b01111, 0},
      {"GPI 3 hLlH", false},
      {"GPI 0 hhhhh", false},
      {"GPI 65536 hhhhh", false},
      {"GPI -1 hhhhh", false},
      {"GPI 3 hhxhh", false},
      {"GPI 3 hhhhhh", false},
      {"GPIO 3 hhhhh", false},
      {"GPI x hhhhh", false},
  };
  for (const Case& k : cases) {
    const auto report = parse_port_line(k.line);
    ASSERT_EQ(report.has_value(), k.valid) << k.line;
    if (!report) continue;
    EXPECT_EQ(report->kind, k.kind) << k.line;
    EXPECT_EQ(report->port, k.port) << k.line;
    EXPECT_EQ(report->state, (PortState{k.levels, k.changed})) << k.line;
  }
  // Writing the state back gives the same letters, so the two bit masks lose nothing of the line.
  EXPECT_EQ(parse_port_line("GPI 3 hLlHh")->state.to_wire(), "hLlHh");
}

TEST(LwrpLines, PinCommandsMarkOnePin) {
  // Pins count from 0 here, so pin 1 is the second letter. The other letters are x, which leaves
  // those pins out of the command.
  EXPECT_EQ(cmd::set_pin(PinKind::gpo, 2, 1, true), "GPO 2 xhxxx");
  EXPECT_EQ(cmd::set_pin(PinKind::gpo, 2, 4, false), "GPO 2 xxxxl");
  EXPECT_EQ(cmd::set_pin(PinKind::gpi, 7, 0, false), "GPI 7 lxxxx");
  // Index 5 is past the last pin and marks none, giving a mask that changes nothing.
  EXPECT_EQ(cmd::pin_mask(5, true), "xxxxx");
}

TEST(LwrpLines, VersionAnswersAndTheirDescription) {
  // The line mixes a tab, a quoted value with a blank in it, a word without a colon and an unknown
  // key; the last two are skipped. "4x" counts as 4, since a count is read from its leading
  // digits.
  const Caps full = parse_caps(R"( LWRP:1.4.3	DEVN:"Fake Node" SYSV:2.0 NSRC:8 NDST:4x NGPI:2 NGPO:2 odd KEY:v)");
  EXPECT_EQ(full, (Caps{"1.4.3", "Fake Node", "2.0", 8, 4, 2, 2}));
  EXPECT_EQ(full.describe(), "Fake Node (LWRP 1.4.3, 2.0) — 2 GPI / 2 GPO");
  EXPECT_EQ(parse_caps("other:1 word").describe(), "device (LWRP ?) — 0 GPI / 0 GPO");
  EXPECT_EQ(parse_caps("LWRP:1.0").describe(), "device (LWRP 1.0) — 0 GPI / 0 GPO");
  // A quoted value without its closing quote runs to the end of the line.
  EXPECT_EQ(parse_caps(R"(DEVN:"unclosed)").devn, "unclosed");

  struct Count {
    std::string text;
    std::uint32_t value;
  };
  // Reading stops at the first character that is not a digit, and no digits at all give 0. One
  // past the 32-bit maximum also gives 0 rather than wrapping or clamping. A plus sign is not
  // accepted here, unlike in the port of a port line.
  for (const Count& k : {Count{"12", 12}, Count{"12ab", 12}, Count{"", 0}, Count{"x1", 0}, Count{"4294967295", 4294967295u},
                         Count{"4294967296", 0}, Count{"+3", 0}}) {
    EXPECT_EQ(parse_count(k.text), k.value) << k.text;
  }
}

TEST(LwrpBackoff, DoublesFromTheBaseToTheCapWithinTwentyPercent) {
  const Options o;  // 1 s up to 60 s
  struct Case {
    std::uint32_t n;
    double u;
    std::int64_t ms;
  };
  // The wait is the base doubled n - 1 times, held to the cap, then multiplied by 0.8 + 0.4 * u.
  // For n = 7 the doubling gives 64000 ms, which is capped to 60000, and u = 0 makes it 48000. The
  // factor comes after the cap, so a wait can reach 72000 ms; 71999.976 is cut to 71999.
  const Case cases[] = {
      {1, 0.0, 800},    {1, 0.5, 1000},   {2, 0.0, 1600},   {3, 0.5, 4000},   {6, 0.5, 32000},
      {7, 0.5, 60000},  {7, 0.0, 48000},  {40, 0.999999, 71999}, {0xFFFFFFFFu, 0.999999, 71999},
  };
  for (const Case& k : cases) EXPECT_EQ(backoff(o, k.n, k.u).count(), k.ms) << k.n << " " << k.u;
  for (std::uint32_t n = 1; n < 64; ++n) EXPECT_LE(backoff(o, n, 1.0).count(), 72000) << n;

  Options huge;
  // Doubling 2^60 another 29 times does not fit in 64 bits, so a plain multiplication or shift
  // would wrap to a short wait.
  huge.retry_base_ms = std::uint64_t{1} << 60;
  huge.retry_max_ms = 5000;
  EXPECT_EQ(backoff(huge, 30, 0.5).count(), 5000);  // an overflow counts as the cap
  Options zero;
  // A base of 0 still waits 1 ms, which keeps a failing client from retrying in a tight loop.
  zero.retry_base_ms = 0;
  EXPECT_EQ(backoff(zero, 1, 0.5).count(), 1);
}

// ---- Against the fake node

// The events a client delivered, and when its thread delivered each.
struct Events {
  // Guards both vectors, which the client's thread fills while the test thread reads. They grow
  // together, so at[i] is the time of all[i].
  std::mutex mutex;
  std::vector<Event> all;
  std::vector<std::chrono::steady_clock::time_point> at;

  // The callback holds a pointer to this object, so the Events must outlive the client that calls
  // it. The time is taken under the lock, right after the event is stored, which keeps the two
  // vectors the same length for readers.
  Client::OnEvent sink() {
    return [this](Event e) {
      std::lock_guard lock(mutex);
      all.push_back(std::move(e));
      at.push_back(std::chrono::steady_clock::now());
    };
  }
  // When the first event of kind T came.
  template <class T>
  std::optional<std::chrono::steady_clock::time_point> first_at() {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (std::holds_alternative<T>(all[i])) return at[i];
    }
    return std::nullopt;
  }
  // Readers work on a copy so that the lock is held just for the copying. of() and has_report()
  // build on this and must not lock the mutex themselves, as std::mutex cannot be locked twice by
  // one thread.
  std::vector<Event> copy() {
    std::lock_guard lock(mutex);
    return all;
  }
  template <class T>
  std::vector<T> of() {
    std::vector<T> out;
    for (auto& e : copy()) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  bool has_report(PinKind kind, std::uint16_t port, const std::string& wire) {
    for (auto& r : of<PinReport>()) {
      if (r.kind == kind && r.port == port && r.state.to_wire() == wire) return true;
    }
    return false;
  }
};

class LwrpClientTest : public ::testing::Test {
 protected:
  // The sent and received lines are logged at trace level, and the tests look for them in the
  // captured text.
  void SetUp() override { spdlog::default_logger()->set_level(spdlog::level::trace); }

  // Host and port are always overwritten with the node's, so a test sets just the options it is
  // about.
  std::unique_ptr<Client> start(test::FakeNode& node, Options o = {}) {
    o.host = "127.0.0.1";
    o.port = node.port();
    return Client::start(o, events_.sink());
  }
  // Connected is delivered once the node has answered VER, not when the TCP connection opens. With
  // "ver off" this would wait its 10 s and fail unless the test sends the answer itself.
  bool connected() {
    return eventually([&] { return !events_.of<Connected>().empty(); }, 10s);
  }

  test::LogCapture log_;
  Events events_;
};

TEST_F(LwrpClientTest, LogsInAsksTheVersionThenSubscribes) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  auto client = start(node);
  ASSERT_TRUE(connected());
  EXPECT_EQ(events_.of<Connected>().front().caps.describe(), "Fake Node (LWRP 1.4.3, 2.0) — 2 GPI / 2 GPO");
  // A GPO report comes back for the last subscription, so by then the node has received all four
  // lines that the next check reads.
  ASSERT_TRUE(eventually([&] { return events_.has_report(PinKind::gpo, 2, "hhhhh"); }, 5s));
  EXPECT_EQ(node.lines_of(1), (std::vector<std::string>{"LOGIN", "VER", "ADD GPI", "ADD GPO"}));
  const Shared s = client->status();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.connects, 1u);
  EXPECT_EQ(s.reconnects, 0u);
  EXPECT_EQ(s.retry_in_s, 0.0);
  EXPECT_EQ(s.last_error, "");
  ASSERT_TRUE(s.caps);
  EXPECT_EQ(s.caps->ngpi, 2u);

  // A pin write comes back with the changed pin marked.
  EXPECT_TRUE(client->send(cmd::set_pin(PinKind::gpi, 1, 1, false)));
  // The command used a lower-case l; the node's report has L because the pin went from high to
  // low.
  EXPECT_TRUE(eventually([&] { return events_.has_report(PinKind::gpi, 1, "hLhhh"); }, 5s));
  EXPECT_NE(log_.text().find("trace lwrp → GPI 1 xlxxx"), std::string::npos);
  EXPECT_NE(log_.text().find("trace lwrp ← GPI 1 hLhhh"), std::string::npos);
}

TEST_F(LwrpClientTest, AVersionWithoutItsKeysDescribesAsUnknown) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  ASSERT_EQ(node.ask("ver bare"), "ok");
  auto client = start(node);
  ASSERT_TRUE(connected());
  EXPECT_EQ(events_.of<Connected>().front().caps.describe(), "device (LWRP ?) — 0 GPI / 0 GPO");
}

TEST_F(LwrpClientTest, LineEndsBrokenLinesAndAnOversizedLine) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  auto client = start(node);
  ASSERT_TRUE(connected());
  node.ask("sendcrlf GPI 3 hLlHh");
  node.ask("send GPO 4 LLhhh");
  node.ask("send GPI 2 hhhh");
  node.ask("send GPI 0 hhhhh");
  node.ask("send ERROR x what");
  node.ask("send BEGIN");
  node.ask("sendcrlf ");
  // This report was sent right after the one for GPI 3, and lines are handled in order, so both
  // are there once it arrives.
  ASSERT_TRUE(eventually([&] { return events_.has_report(PinKind::gpo, 4, "LLhhh"); }, 5s));
  EXPECT_TRUE(events_.has_report(PinKind::gpi, 3, "hLlHh"));
  // The two malformed GPI lines were sent before this one, so once it is logged the text taken
  // next holds them too. An ERROR without a number is treated as an unhandled line, not as a
  // refusal.
  ASSERT_TRUE(eventually([&] { return log_.text().find("ERROR x what") != std::string::npos; }, 5s));
  const std::string text = log_.text();
  EXPECT_NE(text.find("debug lwrp 127.0.0.1: unhandled line \"GPI 2 hhhh\""), std::string::npos) << text;
  EXPECT_NE(text.find("debug lwrp 127.0.0.1: unhandled line \"GPI 0 hhhhh\""), std::string::npos);
  EXPECT_NE(text.find("debug lwrp 127.0.0.1: unhandled line \"ERROR x what\""), std::string::npos);
  EXPECT_EQ(text.find("unhandled line \"BEGIN\""), std::string::npos);
  // None of the broken lines ended the session; they are logged and skipped.
  EXPECT_TRUE(events_.of<Lost>().empty());

  // One byte past the longest line ends the connection.
  node.ask("flood 65537");
  ASSERT_TRUE(eventually([&] { return !events_.of<Lost>().empty(); }, 10s));
  EXPECT_EQ(events_.of<Lost>().front().reason, "oversized line from the device");
  EXPECT_FALSE(client->status().connected);
  // The client dials again by itself after the loss, so the count reaches 2 without any call from
  // the test.
  EXPECT_TRUE(eventually([&] { return client->status().connects == 2; }, 10s));
}

TEST_F(LwrpClientTest, ALineOfExactlyTheLimitIsKept) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  auto client = start(node);
  ASSERT_TRUE(connected());
  // The flood has 65536 bytes and no line end, which fills the limit exactly. The empty send that
  // follows completes the line, and the report after it shows that the reader is still in step.
  node.ask("flood 65536");
  node.ask("send ");  // its line end
  node.ask("send GPO 1 Lhhhh");
  ASSERT_TRUE(eventually([&] { return events_.has_report(PinKind::gpo, 1, "Lhhhh"); }, 10s));
  EXPECT_TRUE(events_.of<Lost>().empty());
}

TEST_F(LwrpClientTest, AWrongPasswordIsTriedFourTimesAndNeverLogged) {
  test::FakeNode node({.password = "right-one"});
  ASSERT_TRUE(node.ready());
  Options o;
  o.password = "Wr0ngSecret";
  auto client = start(node, o);
  // The flag is raised at the fourth refusal, so the count of logins below is final when it is
  // read.
  ASSERT_TRUE(eventually([&] { return client->status().login_refused; }, 10s));
  const Shared s = client->status();
  EXPECT_EQ(s.last_error, "LOGIN refused (1000 bad password)");
  EXPECT_TRUE(s.connected);  // the session stays up
  std::size_t logins = 0;
  // The comparison adds 1 for each matching line. The node sees the real password, while the log
  // must show just the stars.
  for (const auto& line : node.lines_of(1)) logins += line == "LOGIN Wr0ngSecret";
  EXPECT_EQ(logins, 4u);
  const std::string text = log_.text();
  EXPECT_NE(text.find("warning lwrp 127.0.0.1: ERROR 1000 bad password"), std::string::npos);
  EXPECT_NE(text.find("trace lwrp → LOGIN ********"), std::string::npos);
  EXPECT_EQ(text.find("Wr0ngSecret"), std::string::npos) << text;
}

TEST_F(LwrpClientTest, TheNodesControlCharactersAreShownEscaped) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  // The node stays silent on VER, so the test can send an answer of its own with control
  // characters in it.
  ASSERT_EQ(node.ask("ver off"), "ok");
  Options o;
  o.password = "pw";  // the node takes any
  auto client = start(node, o);
  // The answer has to wait for the connection, or there would be nobody to receive it.
  ASSERT_TRUE(eventually([&] { return node.connections() == 1; }, 10s));
  node.ask("send VER LWRP:1.4\x1b[2J DEVN:\"Evil\rNode\x1b]0;owned\x07\" SYSV:2\x1b[31m NGPI:1 NGPO:1");
  ASSERT_TRUE(connected());
  const Caps caps = events_.of<Connected>().front().caps;
  EXPECT_EQ(caps.devn, "Evil\rNode\x1b]0;owned\x07");  // kept as the node sent it
  EXPECT_EQ(caps.describe(), "Evil\\rNode\\x1b]0;owned\\x07 (LWRP 1.4\\x1b[2J, 2\\x1b[31m) — 1 GPI / 1 GPO");

  // The fourth refusal of the login: its text goes to the status and the alarm.
  for (int i = 0; i < 4; ++i) node.ask("send ERROR 1000 no\x1b[2Jentry");
  // The node accepted the password, so the four lines sent by hand are the refusals being counted.
  // The client takes them as login errors even though the session is already up.
  ASSERT_TRUE(eventually([&] { return client->status().login_refused; }, 10s));
  EXPECT_EQ(client->status().last_error, "LOGIN refused (1000 no\\x1b[2Jentry)");
  const std::string text = log_.text();
  EXPECT_NE(text.find("warning lwrp 127.0.0.1: ERROR 1000 no\\x1b[2Jentry"), std::string::npos) << text;
  // No raw escape, carriage return or bell may reach the log, where a terminal would act on it.
  // The escaped forms are made of plain printable characters.
  EXPECT_EQ(text.find_first_of("\x1b\r\x07"), std::string::npos) << text;
}

TEST_F(LwrpClientTest, WithoutAPasswordARefusalIsOnlyLogged) {
  test::FakeNode node({.password = "right-one"});
  ASSERT_TRUE(node.ready());
  auto client = start(node);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return log_.text().find("ERROR 1000") != std::string::npos; }, 5s));
  node.ask("conns");  // a round trip more
  std::size_t logins = 0;
  // Without a password the line is a bare LOGIN. Matching the prefix counts a login of either
  // form, so a second attempt would be noticed.
  for (const auto& line : node.lines_of(1)) logins += line.starts_with("LOGIN");
  EXPECT_EQ(logins, 1u);
  EXPECT_FALSE(client->status().login_refused);
  EXPECT_EQ(client->status().last_error, "");
}

TEST_F(LwrpClientTest, ANodeThatNeverAnswersVerIsAskedAgainEachKeepAlive) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  ASSERT_EQ(node.ask("ver off"), "ok");
  Options o;
  o.keepalive_s = 0.2;  // counts as 1 s
  auto client = start(node, o);
  auto vers = [&] {
    std::size_t n = 0;
    for (const auto& line : node.lines_of(1)) n += line == "VER";
    return n;
  };
  // The session asks once and each keep-alive asks again. As long as the node has not answered a
  // single VER, silence does not count as a loss: the connection stays, and no event is delivered.
  ASSERT_TRUE(eventually([&] { return vers() >= 3; }, 10s));
  EXPECT_FALSE(client->status().connected);
  // connects counts opened connections, so it is 1 here although connected is still false.
  EXPECT_EQ(client->status().connects, 1u);
  EXPECT_EQ(node.connections(), 1);
  EXPECT_TRUE(events_.copy().empty());
}

TEST_F(LwrpClientTest, ANodeThatStopsAnsweringVerIsLeftAtTheSecondDeadline) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  // One answer is enough to make later silence a failure, unlike with a node that has not answered
  // at all.
  ASSERT_EQ(node.ask("ver once"), "ok");
  Options o;
  o.keepalive_s = 1.0;
  const auto begun = std::chrono::steady_clock::now();  // before the connection
  auto client = start(node, o);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return !events_.of<Lost>().empty(); }, 10s));
  const auto lost = *events_.first_at<Lost>();  // on the client's thread, as it left
  // Left past the first deadline, after asking once more: the session's
  // VER and the keep-alive's (a third only if the first answer took longer
  // than a deadline). Two deadlines a second apart lie between the start
  // and the loss, however slow the machine.
  std::size_t vers = 0;
  for (const auto& line : node.lines_of(1)) vers += line == "VER";
  EXPECT_GE(vers, 2u);
  EXPECT_GE(lost - begun, 1500ms);
  EXPECT_EQ(events_.of<Lost>().front().reason, "device stopped answering VER");
  const Shared s = client->status();
  EXPECT_EQ(s.last_error, "device stopped answering VER");
  // The first wait is the base of 1 s times a factor from 0.8 to 1.2.
  EXPECT_GE(s.retry_in_s, 0.8);
  EXPECT_LT(s.retry_in_s, 1.2);
  ASSERT_TRUE(eventually([&] { return node.connections() == 2; }, 10s));
  const auto again = std::chrono::steady_clock::now();
  // A wait, not an immediate retry: the connection comes after the chosen
  // wait of at least 0.8 s from the loss.
  EXPECT_GE(again - lost, 600ms);
  EXPECT_EQ(client->status().reconnects, 1u);
}

TEST_F(LwrpClientTest, RefusedConnectsBackOffAndAStopDuringAWaitEndsQuietly) {
  const std::uint16_t closed = test::free_tcp_port();
  Options o;
  o.host = "127.0.0.1";
  o.port = closed;
  o.retry_base_ms = 400;
  // The token lives inside the callback that the client holds. When the weak pointer expires, the
  // callback and whatever owned it are gone, which shows that the thread leaves nothing behind.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  // With the draw fixed at 0.0 the waits are exact: 400 ms * 0.8 = 0.32 s, then 0.64, 1.28 and
  // 2.56 s.
  auto client = Client::start(o, events_.sink(), [token] { return 0.0; });  // the lowest factor, 0.8
  token.reset();
  // Each wait the client chose, as its status shows it for the wait's
  // length; a reader starved for longer than one may miss it, but never
  // sees a wait out of the doubling's order.
  const std::vector<double> doubling{0.32, 0.64, 1.28, 2.56};
  std::vector<double> waits;
  ASSERT_TRUE(eventually(
      [&] {
        const double w = client->status().retry_in_s;
        // The poll sees the same wait many times over, so a value is recorded when it differs from
        // the last one.
        if (w > 0 && (waits.empty() || waits.back() != w)) waits.push_back(w);
        return w >= doubling.back();
      },
      20s))
      << ::testing::PrintToString(waits);
  auto in_order = [&] {
    auto next = doubling.begin();
    for (const double w : waits) {
      // Each search starts behind the previous match. Seen waits of 0.32, 1.28, 2.56 pass with
      // 0.64 missed, while 0.64 followed by 0.32 fails.
      next = std::find(next, doubling.end(), w);
      if (next == doubling.end()) return false;
      ++next;
    }
    return true;
  };
  EXPECT_TRUE(in_order()) << ::testing::PrintToString(waits);
  EXPECT_EQ(waits.back(), doubling.back());
  const std::string error = client->status().last_error;
  EXPECT_EQ(error, "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  // A stop in the wait of 2.56 s ends the thread at its next look at the
  // flag (every 50 ms), not at the wait's end.
  client->stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return client->finished(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  // Stopping keeps the last connect error in the status instead of replacing or clearing it.
  EXPECT_EQ(client->status().last_error, error);
  client.reset();
  EXPECT_TRUE(alive.expired());  // the thread let go of its state
  // No session was ever reached, so there is neither a Connected nor a Lost to deliver.
  EXPECT_TRUE(events_.copy().empty());
}

TEST_F(LwrpClientTest, StopEndsAConnectedClientWithoutAnEvent) {
  test::FakeNode node;
  ASSERT_TRUE(node.ready());
  auto client = start(node);
  ASSERT_TRUE(connected());
  client->stop();
  // Once stop() has returned, a line is refused even if the thread has not finished yet.
  EXPECT_FALSE(client->send("VER"));
  EXPECT_TRUE(eventually([&] { return client->finished(); }, 2s));
  EXPECT_FALSE(client->status().connected);
  // Lost is for a connection that broke; a stop the owner asked for is not reported as one, nor as
  // an error.
  EXPECT_TRUE(events_.of<Lost>().empty());
  EXPECT_EQ(client->status().last_error, "");
}

}  // namespace
}  // namespace quorvel::lwrp
