#include "components/redundancy_backup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/notify_sinks.hpp"
#include "support/sched_util.hpp"
#include "support/sync_primary.hpp"
#include "support/test_util.hpp"

namespace quorvel::redundancy {
namespace {

using namespace std::chrono_literals;
using controller::Controller;

// Shows up in two forms: audit entries carry the principal "admin", while the persisted takeover
// state joins origin and name as "web:admin".
const audit::Actor kAdmin = audit::Actor::web("admin");

// Fixture with one primary, one log and one folder per test. Values that differ between
// backup_doc() and primary_doc() show which side a live setting came from: port 7788 and 512 MB
// are the backup's own, port 9999 and 2048 MB the primary's.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(primary_.ready()); }
  // The loop is joined first, because it still works on a controller that stop_all() is about to
  // wind down.
  void TearDown() override {
    stop_loop();
    for (auto& c : made_) c->stop_all(audit::Actor::system("shutdown"));
  }

  // A backup of the stand-in; channel 1 has machine-local settings of its own.
  config::Config backup_doc(double poll_s, double takeover_after_s = 0.0) {
    config::Config d;
    d.redundancy.role = "backup";
    // Read at the moment of the call, so the primary must already be listening on its final port
    // and scheme when the document is built.
    d.redundancy.primary_url = primary_.url();
    d.redundancy.token = test::kSyncToken;
    d.redundancy.poll_s = poll_s;
    // With the default of 0 the backup does not take over by itself, and tests that use it call
    // takeover() as an operator.
    d.redundancy.takeover_after_s = takeover_after_s;
    d.tcp.port = 7788;
    d.channels.at(0).delay.max_memory_mb = 512;
    return d;
  }
  // What the primary holds: other local settings and a changed name.
  config::Config primary_doc(const std::string& name) {
    config::Config d;
    d.redundancy.role = "primary";
    d.redundancy.token = test::kSyncToken;
    d.tcp.port = 9999;
    // The watchdog setting and the channel name are mirrored to a backup; the port and the delay
    // memory below are not.
    d.watchdog.stall_s = 20.0;
    d.channels.at(0).name = name;
    d.channels.at(0).delay.max_memory_mb = 2048;
    return d;
  }

  // The path is the same at each call, so a second make() in one test acts as a restart: the new
  // controller finds the state file the first one wrote beside quorvel.json. The pointer is also
  // kept in made_, for TearDown to stop.
  std::shared_ptr<Controller> make(config::Config d) {
    auto c = Controller::make(std::move(d), dir_ / "quorvel.json");
    made_.push_back(c);
    return c;
  }
  // The thread owns a share of the controller but only borrows stop_ and options_ from the
  // fixture. One loop at a time: assigning to loop_ while it is joinable would end the process, so
  // stop_loop() comes between two runs.
  void run_loop(const std::shared_ptr<Controller>& c) {
    loop_ = std::thread([this, c] { sync_loop(*c, stop_, options_); });
  }
  // The flag goes back to false after the join, since poll() and the next run_loop() take the same
  // flag. Lowering it before the join could let the loop miss the stop. Without a running loop the
  // call changes nothing.
  void stop_loop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    stop_ = false;
  }
  // One poll with no pause after it, so the caller sees the outcome that pause_after() would
  // otherwise turn into a wait.
  Next poll(Controller& c) { return poll_once(c, options_, stop_); }

  static json::Value status(Controller& c) { return c.redundancy().status(); }
  // Returns a copy of the first active alarm of this kind, so the caller can go on reading it
  // after the alarm has been cleared; nullopt when none is active.
  static std::optional<alarms::Alarm> alarm(Controller& c, alarms::Kind kind) {
    for (auto& a : c.alarm_centre().active_for("redundancy", 0)) {
      if (a.kind == kind) return a;
    }
    return std::nullopt;
  }
  // The WARN line of a failed poll ending in `error`.
  std::size_t unreachable_lines(const std::string& error) const {
    // The seconds between head and error depend on timing, so a line is matched by its start and
    // its end only. A line broken in two by a newline in the error would match neither way and not
    // be counted.
    const std::string head = fmt::format("warning redundancy: primary {} unreachable for ", primary_.url());
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.starts_with(head) && line.ends_with(" s: " + error);
    return n;
  }

  test::LogCapture log_;  // first made, last gone: the loop logs until it is joined
  test::StandInPrimary primary_;
  test::TempDir dir_;
  // Holds the controllers to the end of the test, including those a test has replaced by a
  // restart.
  std::vector<std::shared_ptr<Controller>> made_;
  // The host is what polls send as "name" when the configuration gives no instance name, and it
  // goes into instance_id() too.
  LoopOptions options_{.ca_file = "", .host = "test-host", .sleep = {}};
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Needs no primary or controller: both functions work from the values handed in. The spaces around
// " primary " and around the URL check that the role line is built from trimmed settings.
TEST(SyncTables, RoleLinesAndPauses) {
  config::RedundancyConfig r;
  r.role = "standalone";
  EXPECT_EQ(role_line(r), "redundancy: standalone");
  r.role = " primary ";
  EXPECT_EQ(role_line(r), "redundancy: primary — serving /api/sync/config to backups");
  r.role = "backup";
  r.suppress_external_outputs = false;
  r.primary_url = " http://10.0.0.1:8080 ";
  r.takeover_after_s = 30.0;
  EXPECT_EQ(role_line(r),
            "redundancy: backup of http://10.0.0.1:8080 — controls LOCKED, NDI names suffixed ' (Backup)', takeover "
            "after 30 s");
  r.suppress_external_outputs = true;
  EXPECT_TRUE(role_line(r).ends_with("takeover after 30 s, external outputs suppressed"));

  // A failed poll is retried after the interval, but after 5 s at the latest: 0.5 gives 500 ms and
  // 30 gives 5000 ms. A refused answer waits the interval held between 5 s and 300 s: 0.5 gives
  // 5000 ms and 1000 gives 300000 ms. An answer set aside has the same 5 s floor, and an accepted
  // one is followed by the next poll with no pause.
  const struct {
    Next next;
    double interval_s;
    long ms;
  } cases[] = {
      {Next::idle, 5.0, 500},       {Next::at_once, 5.0, 0},       {Next::failed, 1.0, 1000},
      {Next::failed, 30.0, 5000},   {Next::failed, 0.5, 500},      {Next::refused, 0.5, 5000},
      {Next::refused, 30.0, 30000}, {Next::refused, 1000.0, 300000}, {Next::set_aside, 0.5, 5000},
      {Next::set_aside, 30.0, 30000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pause_after(c.next, c.interval_s).count(), c.ms) << static_cast<int>(c.next) << " " << c.interval_s;
  }
}

// Follows one backup through a first full answer, a held poll, a change, repeated full answers and
// a stop.
TEST_F(SyncTest, TheBackupMirrorsItsPrimaryKeepingItsOwnSettings) {
  const config::Config first = primary_doc("Primary One");
  primary_.serve(first);
  // A long interval: a held poll lasts 30 s unless the primary changes.
  auto backup = make(backup_doc(30.0));
  run_loop(backup);

  // The second request is awaited as well as the apply, because requests.at(1) is read further
  // down and the primary records it only after the backup has dealt with the first answer.
  ASSERT_TRUE(test::eventually(
      [&] { return status(*backup)["applies"] == 1 && primary_.requests().size() >= 2; }, 20s));
  auto requests = primary_.requests();
  const json::Value& q0 = requests.at(0)["query"];
  EXPECT_EQ(q0["since"], "");  // the first poll asks for everything
  // The wait sent to the primary is the poll interval, here 30.0, written without a fraction.
  EXPECT_EQ(q0["wait"], "30");
  EXPECT_EQ(q0["name"], "test-host");
  // A backup that has not heard its primary yet reports itself as having lost it, so this is the
  // state of a first poll.
  EXPECT_EQ(q0["state"], "backup_primary_lost");
  EXPECT_EQ(q0["version"], "0.11.0");
  EXPECT_EQ(q0["id"], instance_id("test-host", backup->path()));
  EXPECT_EQ(requests.at(0)["authorization"], "Bearer " + test::kSyncToken);

  // Applied, with this machine's own settings kept.
  const config::Config live = backup->config();
  // The name and stall_s came from the primary. The port, the delay memory and the role are this
  // box's own: taking over the role would have turned the backup into a second primary.
  EXPECT_EQ(live.channels.at(0).name, "Primary One");
  EXPECT_EQ(live.watchdog.stall_s, 20.0);
  EXPECT_EQ(live.tcp.port, 7788);
  EXPECT_EQ(live.channels.at(0).delay.max_memory_mb, 512u);
  EXPECT_EQ(live.redundancy.role, "backup");
  auto synced = controller::entries(*backup, "config.sync");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced[0].detail.starts_with("mirrored from the primary — changed: ")) << synced[0].detail;
  // The change is audited under the primary's URL, not under a user, so an operator can tell a
  // mirrored change from a local one.
  EXPECT_EQ(synced[0].principal, primary_.url());
  EXPECT_EQ(synced[0].origin, "sync");
  // The digest is that of the document as the primary serves it. The live configuration differs
  // from it by the local settings kept, so a digest of the live one would never match and each
  // poll would bring the whole document again.
  const std::string digest = digest_of(first);
  EXPECT_EQ(status(*backup)["digest"], digest);
  EXPECT_EQ(status(*backup)["state"], "backup_synced");

  // The next poll names the digest and is held; a change answers it at once.
  EXPECT_EQ(requests.at(1)["query"]["since"], digest);
  primary_.serve(primary_doc("Primary Two"));
  // The status counts an apply just after the configuration goes live.
  ASSERT_TRUE(test::eventually(
      [&] { return backup->config().channels.at(0).name == "Primary Two" && status(*backup)["applies"] == 2; }, 10s))
      << "the change waited for the held poll's end";
  EXPECT_EQ(status(*backup)["digest"], digest_of(primary_doc("Primary Two")));

  // The same document again and again: contact, not an apply.
  const std::uint64_t polls = status(*backup)["polls"].get<std::uint64_t>();
  primary_.mode(R"({"mode":"always_full"})");
  ASSERT_TRUE(test::eventually([&] { return status(*backup)["polls"].get<std::uint64_t>() >= polls + 3; }, 10s));
  EXPECT_EQ(status(*backup)["applies"], 2);
  EXPECT_EQ(controller::entries(*backup, "config.sync").size(), 2u);
  EXPECT_EQ(status(*backup)["state"], "backup_synced");
  EXPECT_EQ(status(*backup)["synced"], true);

  // A stop ends the loop within its held poll: one that waited the poll
  // out would take most of its 30 s. A poll that came once the primary
  // serves the same document again, still unanswered a while later, is
  // held.
  const double serving = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  primary_.serve(primary_doc("Primary Two"));
  // Returns the number of requests seen when exactly one is still unanswered, otherwise 0. The
  // primary counts a request on arrival and the backup counts a poll at its end, so 7 requests
  // against 6 polls means one is out. The "at" time is compared with the steady clock read above,
  // which rules out a poll sent before the document was served.
  auto outstanding = [&]() -> std::size_t {
    const auto asked = primary_.requests();
    const bool waiting = asked.back()["at"].get<double>() > serving &&
                         asked.size() == status(*backup)["polls"].get<std::uint64_t>() + 1;
    return waiting ? asked.size() : 0;
  };
  // The same count 300 ms apart tells a held poll from one merely in transit: an answered poll
  // would be followed at once by another and raise the count.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::size_t asked = outstanding();
        if (asked == 0) return false;
        std::this_thread::sleep_for(300ms);
        return outstanding() == asked;
      },
      10s));
  const auto asked = std::chrono::steady_clock::now();
  stop_loop();
  // Half the poll's 30 s: far more than a prompt stop needs, yet less than a loop would take that
  // sat out a poll begun moments ago.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
}

// Runs each kind of failed answer through status, alarm and log, which must agree on one text.
// Each round starts from a good answer, so no case leans on the one before it.
TEST_F(SyncTest, EachFailureRaisesPrimaryLostWithItsText) {
  auto backup = make(backup_doc(0.5));
  const std::string base = primary_.url();
  const std::string long_body(300, 'z');
  // The body of the 500 answer is 300 characters long and only its first 120 are quoted. An answer
  // with no schema field is reported as schema 0, so it fails the version check instead of passing
  // as current.
  const struct {
    std::function<void()> set_up;
    std::string error;
  } cases[] = {
      {[&] { primary_.mode(R"({"mode":"serve","token":"another"})"); },
       "primary answered 401: bad or missing sync token"},
      {[&] { primary_.mode(R"({"mode":"not_primary"})"); },
       "primary answered 403: this instance is not a primary (redundancy.role)"},
      {[&] { primary_.answer(500, long_body); }, "primary answered 500: " + long_body.substr(0, 120)},
      {[&] { primary_.answer(200, "<html>not json</html>"); }, "primary sent something unreadable: "},
      {[&] { primary_.answer(200, R"({"schema":2,"digest":"d","config":{}})"); },
       "sync schema 2 from the primary, this build speaks 1 — upgrade the pair together"},
      {[&] { primary_.answer(200, R"({"digest":"d","config":{}})"); },
       "sync schema 0 from the primary, this build speaks 1 — upgrade the pair together"},
  };
  // The backup's own configuration: serving it restores contact without changing any setting
  // between the cases.
  const config::Config same = backup->config();
  for (const auto& c : cases) {
    // Answering first, so the alarm is raised afresh with this text.
    primary_.serve(same);
    EXPECT_EQ(poll(*backup), Next::at_once);
    ASSERT_FALSE(alarm(*backup, alarms::Kind::primary_lost));
    c.set_up();
    EXPECT_EQ(poll(*backup), Next::failed) << c.error;
    const std::string error = status(*backup)["last_error"].get<std::string>();
    // Only the start is compared, because the text for an unreadable answer goes on with the JSON
    // reader's own words.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(status(*backup)["state"], "backup_primary_lost");
    auto lost = alarm(*backup, alarms::Kind::primary_lost);
    ASSERT_TRUE(lost) << c.error;
    // The alarm quotes the full error from the status, not just the start that the table gives.
    EXPECT_EQ(lost->message, fmt::format("cannot reach the primary at {}: {}", base, error));
    EXPECT_EQ(unreachable_lines(error), 1u) << log_.text();
  }
  // An answer clears it.
  primary_.serve(same);
  EXPECT_EQ(poll(*backup), Next::at_once);
  EXPECT_FALSE(alarm(*backup, alarms::Kind::primary_lost));
  EXPECT_EQ(status(*backup)["last_error"], "");
}

// A configuration that arrives whole but breaks a local rule is a refusal, not a lost primary: it
// has an alarm of its own, leaves the live configuration as it was and slows the polling down.
TEST_F(SyncTest, ARefusedConfigurationRaisesSyncRefusedAndIsAskedAgainAfterThePause) {
  config::Config bad = primary_doc("Refused");
  // Just outside the accepted range of 0.1 to 60, so the whole document is turned down for one
  // value.
  bad.watchdog.check_s = 0.0;  // this box's rules refuse it
  primary_.serve(bad);
  auto backup = make(backup_doc(0.5));
  run_loop(backup);

  ASSERT_TRUE(test::eventually([&] { return alarm(*backup, alarms::Kind::sync_refused).has_value(); }, 20s));
  const std::string why = "watchdog: check_s must be 0.1..60";
  EXPECT_EQ(alarm(*backup, alarms::Kind::sync_refused)->message,
            "the primary's configuration will not apply here: " + why);
  EXPECT_EQ(log_.count("redundancy: the primary's configuration was refused by this box: " + why), 1u);
  EXPECT_NE(log_.text().find("error redundancy: the primary's configuration was refused"), std::string::npos);
  // Heard, not synced: the refused digest is not kept.
  EXPECT_EQ(status(*backup)["state"], "backup_syncing");
  EXPECT_EQ(status(*backup)["digest"], "");
  EXPECT_FALSE(alarm(*backup, alarms::Kind::primary_lost));
  EXPECT_NE(backup->config().channels.at(0).name, "Refused");

  // Asked again only after the pause of at least 5 s, though polls are 0.5 s.
  ASSERT_TRUE(test::eventually([&] { return primary_.requests().size() >= 2; }, 20s));
  auto requests = primary_.requests();
  EXPECT_EQ(requests[1]["query"]["since"], "");
  // Measured between arrivals at the primary. The pause for a refusal is 5 s even with a 0.5 s
  // interval, and the tenth of a second below that allows for timing differences.
  EXPECT_GE(requests[1]["at"].get<double>() - requests[0]["at"].get<double>(), 4.9);

  // An accepted one clears the alarm.
  primary_.serve(primary_doc("Accepted"));
  // The alarm clears just after the configuration goes live.
  ASSERT_TRUE(test::eventually(
      [&] {
        // Both are awaited together, since a look between the two steps would find the new name
        // with the old alarm still up.
        return backup->config().channels.at(0).name == "Accepted" && !alarm(*backup, alarms::Kind::sync_refused);
      },
      20s));
  EXPECT_EQ(status(*backup)["state"], "backup_synced");
}

// Text from the other end reaches the log, the alarm and the status, so it has to be valid UTF-8
// and free of line breaks by then. Otherwise a peer could write log lines that look like this
// box's own.
TEST_F(SyncTest, APeersBytesAreMadeReadableAndLoggedOnOneLine) {
  auto backup = make(backup_doc(0.5));
  static constexpr char kBody[] = "bad\xff\xfe gateway\nerror forged: line\r\n\x1b[2J\x07 end";
  // The length is passed explicitly and leaves out the terminating zero that sizeof counts.
  primary_.answer(502, std::string(kBody, sizeof kBody - 1));
  EXPECT_EQ(poll(*backup), Next::failed);
  const std::string error = status(*backup)["last_error"].get<std::string>();
  // The bytes ff and fe each become one U+FFFD, written here as ef bf bd. Control characters turn
  // into visible escapes, so a newline becomes a backslash followed by n.
  EXPECT_EQ(error, "primary answered 502: bad\xef\xbf\xbd\xef\xbf\xbd gateway\\nerror forged: line\\r\\n\\x1b[2J\\x07 end");
  // The WARN line and the alarm's own line, each whole on one line.
  EXPECT_EQ(unreachable_lines(error), 1u) << log_.text();
  // Counts the lines that contain the forged text. Each must also end with the body's last words,
  // so a line cut at the embedded newline would fail.
  std::size_t forged = 0;
  for (const auto& line : log_.lines()) {
    if (line.find("forged") == std::string::npos) continue;
    ++forged;
    EXPECT_TRUE(line.ends_with("\\x07 end")) << line;
  }
  EXPECT_EQ(forged, 2u) << log_.text();
  // The JSON library throws when it has to dump ill-formed UTF-8, so a raw peer byte left in
  // last_error would make the whole status impossible to send.
  EXPECT_NO_THROW((void)status(*backup).dump());
  EXPECT_EQ(alarm(*backup, alarms::Kind::primary_lost)->message,
            fmt::format("cannot reach the primary at {}: {}", primary_.url(), error));

  // Ill-formed bytes inside what looks like JSON: the reader's message too.
  primary_.answer(200, "{\"schema\":1,\"digest\":\"\xc0\xaf\n\"}");
  // The two bytes c0 af are not well-formed UTF-8, and a bare newline is not allowed inside a JSON
  // string. The reader's message may quote such input, so it needs the same treatment as a body.
  EXPECT_EQ(poll(*backup), Next::failed);
  const std::string unreadable = status(*backup)["last_error"].get<std::string>();
  EXPECT_TRUE(unreadable.starts_with("primary sent something unreadable: ")) << unreadable;
  EXPECT_TRUE(json::valid_utf8(unreadable));
  EXPECT_EQ(unreadable.find('\n'), std::string::npos);
  EXPECT_NO_THROW((void)status(*backup).dump());
}

// Calls fetch() and judge() directly instead of polling, to see the body size and the over_limit
// flag before they are turned into an outcome.
TEST_F(SyncTest, AnAnswerIsReadUpToTheLimitAndNoFurther) {
  auto backup = make(backup_doc(0.5));
  primary_.serve(primary_doc("Sized"));
  const Poller poller{.since = "", .id = "i", .name = "n", .state = "s"};
  const SyncTransport transport{.ca_file = "", .stop = &stop_};
  const struct {
    // The pair sits on either side of the edge: exactly kMaxAnswer bytes are read in full, and one
    // byte more is over.
    std::size_t total;
    bool over;
  } cases[] = {{kMaxAnswer, false}, {kMaxAnswer + 1, true}};
  for (const auto& c : cases) {
    primary_.mode(fmt::format(R"({{"mode":"big_name","total":{}}})", c.total));
    auto answer = fetch(sync_request(backup->redundancy().config(), poller), transport);
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->over_limit, c.over) << c.total;
    // An answer over the limit arrives with an empty body, not a truncated one, so nobody can
    // parse the first part by mistake.
    EXPECT_EQ(answer->body.size(), c.over ? 0u : c.total);
    // fetch() still reports success with status 200 for the oversized answer; judge() is the step
    // that makes it an error.
    auto judged = judge(answer);
    if (c.over) {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().full(), kAnswerTooLarge);
    }
  }
}

// Each odd answer must leave the configuration exactly as it was and produce short, single-line
// text wherever it is reported.
TEST_F(SyncTest, AHostilePrimaryIsRefusedInShortLinesAndChangesNothing) {
  auto backup = make(backup_doc(0.5));
  const config::Config own = backup->config();
  const std::string refusal = "the primary's configuration will not apply here: ";
  config::Config forged = primary_doc("a\r\nb\x1b[2J\x07z");
  // Unknown to this box, shown on the WARN line; the document equals this
  // box's own once merged, so nothing else is said.
  nlohmann::json odd_version = {{"app_version", "9.9\r\nerror forged\x1b[31m" + std::string(5000, 'v')},
                                {"config", own.to_value()},
                                {"digest", digest_of(own)},
                                {"schema", 1}};
  // The 40 MiB name is over the answer limit and fails before it is parsed. The 8 MiB name fits,
  // gets as far as the channel name rule and is quoted there, which is why only the start of its
  // reason is compared. The odd version is the one case that is accepted.
  const struct {
    std::string name;
    std::function<void()> set_up;
    std::string why;  // the alarm's reason
    bool prefix;      // `why` is only its start
    Next next;
  } cases[] = {
      {"endless", [&] { primary_.mode(R"({"mode":"endless"})"); }, std::string(kAnswerTooLarge), false,
       Next::refused},
      {"40 MiB name", [&] { primary_.mode(R"({"mode":"big_name","bytes":41943040})"); },
       std::string(kAnswerTooLarge), false, Next::refused},
      {"8 MiB name", [&] { primary_.mode(R"({"mode":"big_name","bytes":8388608})"); }, "channel 1 (NNNN", true,
       Next::refused},
      {"control characters", [&] { primary_.serve(forged); },
       "channel 1 (a\\r\\nb\\x1b[2J\\x07z): name may use letters, digits, space and - _ . only", false,
       Next::refused},
      {"version", [&] { primary_.answer(200, odd_version.dump()); }, "", false, Next::at_once},
  };
  primary_.serve(primary_doc("Base"));
  const std::string refusal_line = "error redundancy: the primary's configuration was refused by this box: ";
  auto refusal_lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.starts_with(refusal_line)) out.push_back(line);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t refusals = refusal_lines().size();
    // Cleared by hand, so the alarm found after the poll was raised by this case. In the version
    // case this also proves that the poll raised none.
    backup->alarm_centre().clear("redundancy", 0, alarms::Kind::sync_refused);
    c.set_up();
    EXPECT_EQ(poll(*backup), c.next);
    // Compares the whole configuration, so a partly applied document would be noticed whichever
    // field it touched.
    EXPECT_EQ(backup->config(), own);
    auto refused = alarm(*backup, alarms::Kind::sync_refused);
    if (c.why.empty()) {
      EXPECT_FALSE(refused);
    } else {
      ASSERT_TRUE(refused);
      ASSERT_TRUE(refused->message.starts_with(refusal)) << refused->message;
      const std::string why = refused->message.substr(refusal.size());
      if (c.prefix) {
        EXPECT_TRUE(why.starts_with(c.why)) << why;
      } else {
        EXPECT_EQ(why, c.why);
      }
      // Holds for the 8 MiB name too, so a quoted value has to be shortened before it goes into
      // the message.
      EXPECT_LT(refused->message.size(), 200u);
      const std::vector<std::string> now = refusal_lines();
      // One refused poll adds exactly one error line, and that line carries the same reason as the
      // alarm.
      ASSERT_EQ(now.size(), refusals + 1);
      EXPECT_EQ(now.back(), refusal_line + why);
    }
    // Heard all the same: no loss of contact.
    EXPECT_FALSE(alarm(*backup, alarms::Kind::primary_lost));
  }
  // Every line and entry short, on one line.
  for (const auto& line : log_.lines()) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    EXPECT_EQ(line.find_first_of("\r\x1b\x07"), std::string::npos) << line;
  }
  // Three of the 5000 letters are enough to show that the version is quoted with its control
  // characters escaped; the length check above shows that the rest was cut.
  const std::string version_line = "warning redundancy: the primary runs 9.9\\r\\nerror forged\\x1b[31mvvv";
  const std::vector<std::string> lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.starts_with(version_line); }),
            1)
      << log_.text();
  audit::Query everything;
  everything.limit = 1000;
  const auto audited = backup->audit().query(everything);
  // Makes sure that the polls left audit entries, so the length check that follows has something
  // to look at.
  EXPECT_FALSE(controller::entries(*backup, "config.sync").empty());
  for (const auto& entry : audited) EXPECT_LT(audit::to_line(entry).size(), 1024u) << entry.action;
  // The endless answer was left as soon as it passed the limit: what the
  // primary got rid of is the limit and the two ends' socket buffers.
  ASSERT_TRUE(test::eventually([&] { return primary_.sent().size() >= 3; }, 20s));
  const json::Value endless = primary_.sent().at(0);
  EXPECT_FALSE(endless["whole"].get<bool>());
  // The shift gives 64 MiB. An answer without an end would pass any bound if the backup went on
  // reading.
  EXPECT_LT(endless["bytes"].get<std::uint64_t>(), std::uint64_t{64} << 20);
}

// The digest from an answer is sent back in the next poll's URL, so its form is checked on arrival
// and once more when the request is built.
TEST_F(SyncTest, OnlyADigestOfAPrimarysFormIsKeptAndSentBack) {
  auto backup = make(backup_doc(0.5));
  const config::Config doc = primary_doc("Digests");
  primary_.serve(doc);
  ASSERT_EQ(poll(*backup), Next::at_once);
  ASSERT_EQ(status(*backup)["digest"], digest_of(doc));
  const std::string refusal = "the primary's configuration will not apply here: ";
  // Builds both shapes of answer, one with a full configuration and one that only says
  // "unchanged". A bad digest has to be refused in either.
  auto answer = [](const std::string& digest, bool full) {
    nlohmann::json body = {{"app_version", "0.11.0"}, {"digest", digest}, {"schema", 1}};
    if (full) body["config"] = config::Config().to_value();
    if (!full) body["unchanged"] = true;
    return body.dump();
  };
  // Wrong lengths run from 0 to 70000. Two entries have the right length of 64 and fail on their
  // characters alone: capital letters, and 62 letters followed by "%2", which could otherwise
  // merge with the text after it in a URL.
  const struct {
    std::string digest;
    bool full;
  } cases[] = {
      {std::string(20000, 'a'), false}, {std::string(70000, 'f'), true}, {"d", false},
      {std::string(64, 'A'), false},    {std::string(63, 'a'), true},    {"", false},
      {std::string(62, 'a') + "%2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest.size());
    // Each round makes two requests, the refused one and the one that recovers, so the total must
    // be asked + 2 at its end.
    const std::size_t asked = primary_.requests().size();
    const std::string why =
        fmt::format("the primary's digest is not 64 lower-case hexadecimal digits ({} bytes)", c.digest.size());
    const std::string line = "redundancy: the primary's configuration was refused by this box: " + why;
    const std::size_t lines = log_.count(line);
    backup->alarm_centre().clear("redundancy", 0, alarms::Kind::sync_refused);
    // The odd answer is given once. The next poll gets the served document again without another
    // serve() here.
    primary_.answer(200, answer(c.digest, c.full), true);
    EXPECT_EQ(poll(*backup), Next::refused);
    auto refused = alarm(*backup, alarms::Kind::sync_refused);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, refusal + why);
    EXPECT_EQ(log_.count(line), lines + 1);
    // Entries come newest first, so index 0 is the one this round has just added.
    const audit::Entry audited = controller::entries(*backup, "config.sync").at(0);
    EXPECT_EQ(audited.detail, "refused: " + why);
    EXPECT_EQ(audited.origin, "sync");
    // Heard: no loss of contact; nothing applied, the status small.
    EXPECT_FALSE(alarm(*backup, alarms::Kind::primary_lost));
    EXPECT_EQ(backup->config().channels.at(0).name, "Digests");
    // The good digest from before is dropped as well, which makes the next poll ask for the whole
    // document instead of relying on a state the primary may not share.
    EXPECT_EQ(status(*backup)["digest"], "");
    EXPECT_LT(status(*backup).dump().size(), 4096u);
    // The next poll asks for the whole document and is answered as it
    // should be; its acceptance ends the alarm.
    EXPECT_EQ(poll(*backup), Next::at_once);
    const auto requests = primary_.requests();
    ASSERT_EQ(requests.size(), asked + 2);
    EXPECT_EQ(requests.back()["query"]["since"], "");
    EXPECT_EQ(status(*backup)["digest"], digest_of(doc));
    EXPECT_FALSE(alarm(*backup, alarms::Kind::sync_refused));
    EXPECT_EQ(status(*backup)["state"], "backup_synced");
  }
  // Nothing but the digest it got in this form ever went into a URL.
  for (const auto& r : primary_.requests()) {
    const std::string since = r["query"]["since"].get<std::string>();
    EXPECT_TRUE(since.empty() || is_digest(since)) << since.substr(0, 80);
  }
  EXPECT_TRUE(is_digest(digest_of(doc)));
  // A digest that is not one never goes out, whatever the backup holds.
  const Poller odd{.since = std::string(20000, 'a'), .id = "i", .name = "n", .state = "s"};
  // An ill-formed value is sent as an empty one, which asks for the full document, so the request
  // stays short and usable.
  EXPECT_NE(sync_request(backup->redundancy().config(), odd).url.find("?since=&wait="), std::string::npos);
}

// An answer whose digest is refused still proves that the primary is alive. If refusals counted as
// loss, a backup could take over next to a working primary.
TEST_F(SyncTest, AnOddDigestNeitherEndsContactNorLeadsToATakeover) {
  auto backup = make(backup_doc(0.5, 1.0));
  primary_.serve(backup->config());
  run_loop(backup);
  ASSERT_TRUE(test::eventually([&] { return status(*backup)["state"] == "backup_synced"; }, 20s));
  // Every poll answered with a 20 kB digest, for far longer than
  // takeover_after_s: three refusals, 5 s apart.
  primary_.answer(200, fmt::format(R"({{"digest":"{}","schema":1,"unchanged":true}})", std::string(20000, 'a')));
  const auto refusals = [&] { return controller::entries(*backup, "config.sync").size(); };
  // Three refusals 5 s apart span about 10 s, ten times the takeover_after_s of 1, so a takeover
  // would have had ample time to happen.
  ASSERT_TRUE(test::eventually([&] { return refusals() >= 3; }, 30s));
  EXPECT_EQ(controller::entries(*backup, "config.sync").front().detail,
            "refused: the primary's digest is not 64 lower-case hexadecimal digits (20000 bytes)");
  EXPECT_TRUE(controller::entries(*backup, "redundancy.takeover").empty());
  EXPECT_EQ(status(*backup)["taken_over"], false);
  EXPECT_EQ(status(*backup)["connected"], true);
  EXPECT_EQ(status(*backup)["last_error"], "");
  EXPECT_FALSE(alarm(*backup, alarms::Kind::primary_lost));
  EXPECT_TRUE(alarm(*backup, alarms::Kind::sync_refused));
  // Nothing but a digest of a primary's form went back; after an odd one,
  // the next poll asks for the whole document.
  const auto requests = primary_.requests();
  for (const auto& r : requests) EXPECT_LE(r["query"]["since"].get<std::string>().size(), 64u);
  EXPECT_EQ(requests.back()["query"]["since"], "");
}

// Loss of the primary means the lack of a usable answer, not just a dead connection. In the first
// three cases something still answers, and the takeover must come on the same schedule as with
// silence.
TEST_F(SyncTest, EveryFailedPollCountsTowardTheTakeover) {
  const struct {
    std::string name;
    std::function<void()> fail;
    std::string error;  // the start of the last failure's text
  } cases[] = {
      // What a proxy in front of a dead primary answers.
      {"a proxy's 503", [&] { primary_.answer(503, R"({"error":"upstream unavailable"})"); },
       "primary answered 503: upstream unavailable"},
      {"a refused token", [&] { primary_.mode(R"({"mode":"serve","token":"another"})"); },
       "primary answered 401: bad or missing sync token"},
      {"something unreadable", [&] { primary_.answer(200, "<html>maintenance</html>"); },
       "primary sent something unreadable: "},
      {"silence", [&] { primary_.stop(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir_.path() / c.name);
    // The folder per case matters: each case ends in a persisted takeover, and the next backup
    // would start out taken over if it found that file.
    auto backup = Controller::make(backup_doc(0.5, 2.0), (dir_.path() / c.name / "quorvel.json").string());
    made_.push_back(backup);
    // Also ends the failure set up by the previous case. Silence comes last in the table, because
    // after it nothing listens any more.
    primary_.serve(backup->config());
    run_loop(backup);
    ASSERT_TRUE(test::eventually([&] { return status(*backup)["state"] == "backup_synced"; }, 20s));
    // Read before the failure begins, so the measured time cannot be shorter than the loss itself.
    // The lower bound of 2 s holds because the loss starts at a failed poll, not at the last good
    // answer.
    const auto failing = std::chrono::steady_clock::now();
    c.fail();
    ASSERT_TRUE(test::eventually([&] { return status(*backup)["taken_over"] == true; }, 20s)) << log_.text();
    const auto taken = std::chrono::steady_clock::now() - failing;
    // Not before the loss has lasted takeover_after_s; by then the failed
    // poll that comes next (0.5 s on) takes over, with room for a slow one.
    EXPECT_GE(taken, 2s);
    EXPECT_LT(taken, 2s + 3s);
    ASSERT_TRUE(test::eventually([&] { return controller::entries(*backup, "redundancy.takeover").size() == 1; }, 5s));
    const auto taken_over = controller::entries(*backup, "redundancy.takeover");
    EXPECT_TRUE(std::regex_match(
        taken_over[0].detail,
        std::regex("automatic — http://127\\.0\\.0\\.1:[0-9]+ unreachable for [23] s \\(takeover_after_s 2\\)")))
        << taken_over[0].detail;
    // For silence the table names no text, so this comparison accepts whatever the connection
    // error says.
    EXPECT_TRUE(status(*backup)["last_error"].get<std::string>().starts_with(c.error)) << status(*backup);
    EXPECT_TRUE(alarm(*backup, alarms::Kind::takeover));
    // The next case assigns a new thread to loop_, which must not be running by then.
    stop_loop();
  }
}

// A poll that never leaves this box says nothing about the primary. It therefore raises
// poll_fault, does not start the loss timer and cannot lead to a takeover.
TEST_F(SyncTest, APollThisBoxCannotSendIsItsOwnFaultNotALostPrimary) {
  const struct {
    // Each slash of the huge name takes three characters once encoded, as %2F, so 3 million of
    // them come to 9 million. The second case puts a space into the URL's path.
    std::string name;
    std::function<void(config::Config&)> set_up;
    std::string why;
  } cases[] = {
      // Over libcurl's longest URL once encoded.
      {"huge name", [](config::Config& d) { d.redundancy.instance_name = std::string(3'000'000, '/'); },
       "the poll's URL was refused: A libcurl function was given a bad argument"},
      {"bad URL", [&](config::Config& d) { d.redundancy.primary_url = primary_.url() + "/a b"; },
       "URL using bad/illegal format or missing URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir_.path() / c.name);
    config::Config d = backup_doc(0.5, 0.5);
    c.set_up(d);
    auto backup = Controller::make(d, (dir_.path() / c.name / "quorvel.json").string());
    made_.push_back(backup);
    const std::size_t asked = primary_.requests().size();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(poll(*backup), Next::refused);
      // The third poll comes at least 600 ms after the first, past the takeover_after_s of 0.5, so
      // a fault counted as loss would have led to a takeover by then.
      std::this_thread::sleep_for(300ms);  // beyond takeover_after_s over the three
    }
    auto fault = alarm(*backup, alarms::Kind::poll_fault);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->code, "ALARM_REDUNDANCY_POLL_FAULT");
    EXPECT_FALSE(alarm(*backup, alarms::Kind::sync_refused));  // nothing was refused
    EXPECT_TRUE(fault->message.starts_with("this box could not send its poll to the primary: ")) << fault->message;
    EXPECT_NE(fault->message.find(c.why), std::string::npos) << fault->message;
    EXPECT_LT(fault->message.size(), 300u);
    EXPECT_FALSE(alarm(*backup, alarms::Kind::primary_lost));
    EXPECT_TRUE(controller::entries(*backup, "redundancy.takeover").empty());
    EXPECT_EQ(status(*backup)["state"], "backup_primary_lost");  // never heard, never lost either
    // Null rather than 0: no loss is being timed, although the state is the one also used for a
    // lost primary.
    EXPECT_EQ(status(*backup)["primary_lost_for_s"], json::Value());
    // Confirms that none of the three polls reached the primary.
    EXPECT_EQ(primary_.requests().size(), asked);
    // The first 49 characters of the alarm are the fixed opening, up to and including the space
    // after the colon; the rest is the reason, which the log line repeats after the URL. One line
    // per poll makes three.
    EXPECT_EQ(log_.count(fmt::format("redundancy: this box could not send its poll to the primary {}: {}",
                                     text::trim(d.redundancy.primary_url), fault->message.substr(49))),
              3u)
        << log_.text().substr(0, 2000);

    // Once a poll goes out, the fault is over.
    config::RedundancyConfig mended = backup->redundancy().config();
    mended.primary_url = primary_.url();
    mended.instance_name = "";
    // Changes the running redundancy settings directly, so the same controller recovers without a
    // restart.
    backup->redundancy().configure(mended);
    primary_.serve(backup->config());
    EXPECT_EQ(poll(*backup), Next::at_once);
    EXPECT_FALSE(alarm(*backup, alarms::Kind::poll_fault));
    EXPECT_EQ(status(*backup)["state"], "backup_synced");
  }
}

// Takes one backup through the whole automatic course: suffixed names on the network, loss,
// takeover, blocks restarted under the primary's names, the primary's return and a restart.
TEST_F(SyncTest, AnAbsentPrimaryIsTakenOverByItselfAndTheTakeoverSurvivesARestart) {
  config::Config doc = backup_doc(1.0, 3.0);
  doc.redundancy.grace_days = 1.0;
  doc.channels = {controller::runnable(1)};
  doc.channels[0].encoder.enabled = true;
  auto backup = make(doc);
  const std::string dec = doc.channels[0].decoder.ndi_name;
  const std::string del = doc.channels[0].delay.ndi_name;
  auto decoding = backup->start_decoder(controller::kStartup, 1);
  ASSERT_TRUE(decoding) << decoding.error().full();
  auto delaying = backup->start_delay(controller::kStartup, 1);
  ASSERT_TRUE(delaying) << delaying.error().full();
  // The channel's encoder is enabled but off before the takeover, so finding it running later
  // shows that the takeover started it.
  ASSERT_FALSE(backup->encoder_running(1));
  // A source is listed as a host followed by the name in brackets. Matching the closing bracket
  // too keeps a plain name from matching its suffixed form, which ends in "(Backup))". A failed
  // search counts as not listed and is tried again.
  auto listed = [&](const std::string& name) {
    auto sources = backup->find_sources(500);
    if (!sources) return false;
    for (const auto& s : *sources) {
      if (s.ends_with("(" + name + ")")) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually([&] { return listed(dec + " (Backup)") && listed(del + " (Backup)"); }, 20s));

  primary_.serve(backup->config());  // the same document: heard and synced, nothing applied
  run_loop(backup);
  ASSERT_TRUE(test::eventually([&] { return status(*backup)["state"] == "backup_synced"; }, 20s));
  // Kept so that the primary can come back at the address the backup has configured.
  const std::uint16_t port = primary_.port();
  const auto stopped = std::chrono::steady_clock::now();
  primary_.stop();

  ASSERT_TRUE(test::eventually([&] { return status(*backup)["state"] == "backup_taken_over"; }, 30s));
  const std::regex line(
      "warning redundancy: TAKEOVER \\(automatic — http://127\\.0\\.0\\.1:[0-9]+ unreachable for ([0-9]+) s "
      "\\(takeover_after_s 3\\)\\) — controls unlocked, external outputs resumed, NDI names adopted");
  // The takeover line, then the figures of the failed polls logged before
  // it, the last of them the poll that took over.
  const std::regex failed("warning redundancy: primary http://127\\.0\\.0\\.1:[0-9]+ unreachable for ([0-9]+) s: .*");
  std::optional<int> figure;
  std::vector<int> polls;
  ASSERT_TRUE(test::eventually(
      [&] {
        // The log is read from its beginning on each try, so figures collected by an earlier try
        // are dropped first.
        polls.clear();
        for (const auto& l : log_.lines()) {
          std::smatch m;
          if (std::regex_match(l, m, failed)) polls.push_back(std::stoi(m[1]));
          // Collecting stops at the takeover line, which leaves exactly the failures logged before
          // it, with the poll that took over as the last.
          if (std::regex_match(l, m, line)) {
            figure = std::stoi(m[1]);
            return true;
          }
        }
        return false;
      },
      5s))
      << log_.text();
  // Taken after the wait, so it is an upper bound for the loss at the time of the takeover.
  const double since_stop = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  // Not before the primary was lost for takeover_after_s, and at the first
  // poll past it, however slowly the polls came: the poll before said less
  // (rounded, so at most 3). The figure is the loss's own, no more than the
  // time since the primary went.
  ASSERT_GE(polls.size(), 2u) << log_.text();
  EXPECT_GE(*figure, 3);
  // The two figures describe the same poll and may differ by rounding. With polls a second apart
  // they run roughly 0, 1, 2, 3, and the takeover line then says 3.
  EXPECT_NEAR(*figure, polls.back(), 1) << log_.text();
  EXPECT_LE(polls[polls.size() - 2], 3) << log_.text();
  EXPECT_LE(*figure, since_stop + 1.0);
  const json::Value lost = status(*backup)["primary_lost_for_s"];
  ASSERT_TRUE(lost.is_number()) << lost.dump();
  EXPECT_GE(lost.get<double>(), 3.0);
  auto taken = controller::entries(*backup, "redundancy.takeover");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].detail.starts_with("automatic — " + primary_.url() + " unreachable for ")) << taken[0].detail;
  EXPECT_EQ(taken[0].principal, "redundancy");
  EXPECT_EQ(taken[0].origin, "system");
  auto raised = alarm(*backup, alarms::Kind::takeover);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->message, "this backup has taken over: " + taken[0].detail);
  // The takeover alarm replaces the loss alarm; the two are not shown together.
  EXPECT_FALSE(alarm(*backup, alarms::Kind::primary_lost));

  auto persisted = files::read_all(dir_ / "redundancy-state.json");
  ASSERT_TRUE(persisted);
  auto state = read_persisted(*persisted);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->taken_over);
  // The actor as one string, origin before principal, matching the two fields of the audit entry
  // above.
  EXPECT_EQ(state->by, "system:redundancy");
  EXPECT_GT(state->taken_over_unix, 0.0);

  // The NDI blocks restarted under the primary's names, the encoder on air.
  ASSERT_TRUE(test::eventually(
      [&] {
        // An NDI name is taken up when its block starts, so the running decoder and delay each
        // have to be restarted once to drop the suffix.
        return log_.count("redundancy: channel 1 decoder restarted to take its takeover NDI name") == 1 &&
               log_.count("redundancy: channel 1 delay restarted to take its takeover NDI name") == 1;
      },
      20s))
      << log_.text();
  EXPECT_TRUE(backup->decoder_running(1));
  EXPECT_TRUE(backup->delay_running(1));
  EXPECT_TRUE(test::eventually([&] { return backup->encoder_running(1); }, 20s)) << log_.text();
  EXPECT_TRUE(test::eventually([&] { return listed(dec) && listed(del); }, 20s));

  // The primary back: heard, nothing applied.
  const std::uint64_t applies = status(*backup)["applies"].get<std::uint64_t>();
  primary_.start(port);
  ASSERT_TRUE(primary_.ready());
  // Differs from the live configuration in its channel name, so an apply during the takeover could
  // not go unnoticed.
  primary_.serve(primary_doc("Not while taken over"));
  ASSERT_TRUE(test::eventually([&] { return status(*backup)["primary_back"] == true; }, 20s));
  EXPECT_TRUE(test::eventually(
      [&] {
        return log_.count(
                   "redundancy: the primary is answering again — applies stay paused until an operator rejoins") >= 1;
      },
      5s));
  EXPECT_EQ(status(*backup)["applies"].get<std::uint64_t>(), applies);
  EXPECT_EQ(backup->config().channels.at(0).name, doc.channels[0].name);
  EXPECT_EQ(status(*backup)["state"], "backup_taken_over");

  // A restart keeps the takeover and opens the grace window anew.
  stop_loop();
  // Read from the first controller after some of its one-day window has passed, so a window opened
  // anew must have more left.
  const double left_before = status(*backup)["grace_left_s"].get<double>();
  config::Config again = doc;
  again.channels = {config::ChannelConfig::make(1)};
  // The same path as before, so the new controller reads the takeover from the state file without
  // ever having polled.
  auto restarted = make(again);
  EXPECT_EQ(log_.count("redundancy: this backup was in takeover when it last stopped — staying in takeover (rejoin "
                       "to hand control back)"),
            1u);
  EXPECT_EQ(status(*restarted)["state"], "backup_taken_over");
  EXPECT_EQ(status(*restarted)["taken_over_by"], "system:redundancy");
  EXPECT_GT(status(*restarted)["grace_left_s"].get<double>(), left_before);
}

// Checks which reason wins when several apply, and that refused attempts are audited like
// successful ones. The role comes first, then an existing takeover, then whether the primary
// answers.
TEST_F(SyncTest, OperatorTakeoverAndRejoinRefuseInOrder) {
  // Not a backup: both refused first of all.
  config::Config alone;
  std::filesystem::create_directories(dir_.path() / "alone");
  auto standalone = Controller::make(alone, (dir_.path() / "alone" / "quorvel.json").string());
  made_.push_back(standalone);
  EXPECT_EQ(takeover(*standalone, kAdmin, false).error().full(), "not configured as a backup");
  EXPECT_EQ(rejoin(*standalone, kAdmin).error().full(), "not configured as a backup");
  EXPECT_EQ(controller::entries(*standalone, "redundancy.takeover").at(0).detail,
            "refused: not configured as a backup");
  EXPECT_EQ(controller::entries(*standalone, "redundancy.rejoin").at(0).detail,
            "refused: not configured as a backup");

  auto backup = make(backup_doc(0.5));
  primary_.serve(backup->config());
  ASSERT_EQ(poll(*backup), Next::at_once);
  const std::string answering = "the primary is answering — takeover is for a primary that is gone";
  EXPECT_EQ(takeover(*backup, kAdmin, false).error().full(), answering);
  EXPECT_EQ(controller::entries(*backup, "redundancy.takeover").at(0).detail, "refused: " + answering);
  EXPECT_EQ(rejoin(*backup, kAdmin).error().full(), "this backup has not taken over");
  EXPECT_EQ(controller::entries(*backup, "redundancy.rejoin").at(0).detail,
            "refused: this backup has not taken over");
  EXPECT_EQ(status(*backup)["state"], "backup_synced");

  // Gone: an operator may take over (automatic takeover is off).
  const std::uint16_t port = primary_.port();
  primary_.stop();
  // One failed poll is enough for an operator: from then on the primary no longer counts as
  // answering, and no waiting time applies.
  ASSERT_EQ(poll(*backup), Next::failed);
  ASSERT_TRUE(takeover(*backup, kAdmin, false));
  EXPECT_EQ(controller::entries(*backup, "redundancy.takeover").at(0).detail, "operator — primary " + primary_.url());
  auto state = read_persisted(*files::read_all(dir_ / "redundancy-state.json"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->taken_over);
  EXPECT_EQ(state->by, "web:admin");
  EXPECT_EQ(takeover(*backup, kAdmin, false).error().full(), "already taken over");

  // Answering again: still "already taken over", which comes first.
  primary_.start(port);
  ASSERT_TRUE(primary_.ready());
  const config::Config changed = primary_doc("After rejoin");
  primary_.serve(changed);
  // Set aside, and asked again only after the pause: the primary would send
  // it straight back.
  ASSERT_EQ(poll(*backup), Next::set_aside);
  EXPECT_EQ(status(*backup)["primary_back"], true);
  // The primary is answering too at this point, so both reasons would fit and the order decides.
  EXPECT_EQ(takeover(*backup, kAdmin, false).error().full(), "already taken over");
  EXPECT_EQ(controller::entries(*backup, "redundancy.takeover").at(0).detail, "refused: already taken over");
  EXPECT_EQ(status(*backup)["applies"], 0);

  // Rejoin: locked again, the digest forgotten until the next poll resyncs.
  ASSERT_TRUE(rejoin(*backup, kAdmin));
  EXPECT_EQ(controller::entries(*backup, "redundancy.rejoin").at(0).detail,
            "controls locked, NDI names re-suffixed, full resync");
  EXPECT_EQ(log_.count("redundancy: REJOIN — re-suffixing NDI names, controls locked, full resync from the primary"),
            1u);
  EXPECT_FALSE(alarm(*backup, alarms::Kind::takeover));
  // Rejoining forgets the contact as well as the digest, so the backup counts as lost although the
  // primary answered a moment ago. The next poll settles it.
  EXPECT_EQ(status(*backup)["state"], "backup_primary_lost");
  EXPECT_EQ(status(*backup)["digest"], "");
  EXPECT_FALSE(read_persisted(*files::read_all(dir_ / "redundancy-state.json"))->taken_over);
  // The number of requests so far is also the index of the next one.
  const std::size_t before = primary_.requests().size();
  ASSERT_EQ(poll(*backup), Next::at_once);
  EXPECT_EQ(primary_.requests().at(before)["query"]["since"], "");
  // The document set aside during the takeover is applied only now, as the first apply of this
  // backup.
  EXPECT_EQ(backup->config().channels.at(0).name, "After rejoin");
  EXPECT_EQ(status(*backup)["applies"], 1);
  EXPECT_EQ(status(*backup)["state"], "backup_synced");
}

TEST_F(SyncTest, AnHttpsPrimaryIsTrustedOnlyThroughItsCertificate) {
  // Restarted with TLS before the backup is made, because backup_doc() copies the URL and with it
  // the scheme.
  primary_.start(0, true);
  ASSERT_TRUE(primary_.ready());
  auto backup = make(backup_doc(0.5));
  primary_.serve(primary_doc("Over TLS"));
  ASSERT_EQ(poll(*backup), Next::failed);
  const std::string error = status(*backup)["last_error"].get<std::string>();
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;

  // Options are handed over at each poll, so the same controller sees the certificate at its next
  // one. Only this file changed between the failure and the success.
  options_.ca_file = primary_.cert();
  ASSERT_EQ(poll(*backup), Next::at_once) << status(*backup)["last_error"];
  EXPECT_EQ(backup->config().channels.at(0).name, "Over TLS");
}

// A box in another role keeps the thread running but sends nothing, so a role saved later takes
// effect without a restart.
TEST_F(SyncTest, OutsideTheBackupRoleTheThreadOnlyWaitsAndFollowsARoleChange) {
  config::Config alone = backup_doc(0.5);
  alone.redundancy.role = "standalone";
  auto box = make(alone);
  EXPECT_EQ(poll(*box), Next::idle);
  EXPECT_TRUE(primary_.requests().empty());

  // Started as start-up starts it: the role line, the named thread.
  ASSERT_TRUE(log_.count("redundancy: standalone") == 0);
  auto thread = start(box, stop_, options_);
  ASSERT_TRUE(thread);
  EXPECT_EQ(log_.count("redundancy: standalone"), 1u);
  EXPECT_TRUE(test::eventually([] { return !test::tasks("redundancy").empty(); }, 5s));

  // Saved as a backup: the loop polls at its next look.
  primary_.serve(primary_doc("Followed"));
  // Changes only the role; the primary's URL and token were already in the standalone document. An
  // idle loop looks again after 500 ms, so the change is noticed soon.
  config::Config backup = box->config();
  backup.redundancy.role = "backup";
  ASSERT_TRUE(box->save_config(controller::kAlice, backup));
  EXPECT_TRUE(test::eventually([&] { return box->config().channels.at(0).name == "Followed"; }, 20s));
  // This thread belongs to the test, not to loop_, so stop_loop() would not join it. It has to end
  // here, before TearDown stops the controller.
  stop_ = true;
  thread->join();
}

// The check for an existing takeover and the takeover itself must be one step, otherwise both
// callers could pass the check and both succeed.
TEST_F(SyncTest, OfTwoConcurrentTakeoversExactlyOneSucceeds) {
  auto backup = make(backup_doc(0.5));  // never reached its primary
  for (int round = 0; round < 10; ++round) {
    // Holds each thread until both have arrived, so the calls overlap as closely as possible. Each
    // writes its own slot, and the slots are read only after the joins.
    std::latch go(2);
    result::Status results[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        go.arrive_and_wait();
        results[i] = takeover(*backup, audit::Actor::web(fmt::format("op{}", i)), false);
      });
    }
    for (auto& t : racers) t.join();
    ASSERT_NE(results[0].ok(), results[1].ok()) << "round " << round;
    const result::Status& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error().full(), "already taken over");
    // Returns the backup to its starting state; without it both calls of the next round would be
    // refused.
    ASSERT_TRUE(rejoin(*backup, kAdmin));
  }
  // Ten rounds of two attempts each: the loser's refusal is audited under the same action as the
  // winner's success.
  EXPECT_EQ(controller::entries(*backup, "redundancy.takeover").size(), 20u);
}

// Runs the same takeover and rejoin with external outputs held and not held. The difference shows
// at the rejoin, where the encoder goes off air in one round and stays on in the other.
TEST_F(SyncTest, ATakeoverPutsTheWholeEnabledChainOnAirAndARejoinTakesHeldEncodersOff) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "outputs held" : "outputs not held");
    const std::string folder = held ? "held" : "free";
    std::filesystem::create_directories(dir_.path() / folder);
    // The channels as a mirror brings them: enabled, none of their blocks
    // started. Channel 1 airs decoder, delay and an encoder fed by the
    // delay; channel 2's encoder is switched off.
    config::Config d = backup_doc(0.5);
    d.redundancy.suppress_external_outputs = held;
    d.channels = {controller::runnable(1), controller::runnable(2)};
    d.channels[0].ndi.source = "delay";
    d.channels[0].encoder.enabled = true;
    d.channels[1].encoder.enabled = false;
    auto backup = Controller::make(d, (dir_.path() / folder / "quorvel.json").string());
    made_.push_back(backup);
    const std::string dec = d.channels[0].decoder.ndi_name;
    const std::string del = d.channels[0].delay.ndi_name;
    auto listed = [&](const std::string& name) {
      auto sources = backup->find_sources(500);
      return sources && std::any_of(sources->begin(), sources->end(),
                                    [&](const std::string& s) { return s.ends_with("(" + name + ")"); });
    };

    // The primary gone: an operator takes over.
    const std::uint16_t port = primary_.port();
    primary_.stop();
    ASSERT_EQ(poll(*backup), Next::failed);
    ASSERT_TRUE(takeover(*backup, kAdmin, false));
    for (const std::uint32_t id : {1u, 2u}) {
      // Checked without waiting: takeover() returns only once it has started the blocks.
      EXPECT_TRUE(backup->decoder_running(id)) << id;
      EXPECT_TRUE(backup->delay_running(id)) << id;
      EXPECT_EQ(log_.count(fmt::format("redundancy: channel {} delay started at takeover under its NDI name", id)),
                held ? 1u : 2u)  // the log holds both rounds
          << log_.text();
    }
    EXPECT_TRUE(backup->encoder_running(1));
    EXPECT_FALSE(backup->encoder_running(2));  // switched off: not put on air
    // The encoder takes its pictures from the delay, under the primary's names.
    EXPECT_TRUE(test::eventually(
        [&] {
          // The encoder's own thread updates these figures, hence the lock. More than 10 frames
          // show that pictures really flow through the chain, not just that the encoder was
          // started.
          std::lock_guard lock(backup->channel(1).value()->encoder_stats->mutex);
          return backup->channel(1).value()->encoder_stats->stats.frames_in > 10;
        },
        20s));
    EXPECT_TRUE(test::eventually([&] { return listed(dec) && listed(del); }, 20s));
    const auto started = controller::entries(*backup, "delay.start");
    ASSERT_FALSE(started.empty());
    // Blocks started by a takeover are audited under the operator who asked for it.
    EXPECT_EQ(started.front().principal, "admin");

    // The primary back, the operator rejoins.
    primary_.start(port);
    ASSERT_TRUE(primary_.ready());
    primary_.serve(backup->config());
    // Even a document equal to this box's own is set aside while the takeover lasts.
    ASSERT_EQ(poll(*backup), Next::set_aside);
    const std::string stopped = "redundancy: channel 1 encoder stopped at rejoin — this instance is a backup of " +
                                primary_.url() + " (redundancy.suppress_external_outputs); it goes on air at takeover";
    // The log spans both rounds, so the lines are counted before and after rather than in total.
    const std::size_t stops_before = log_.count(stopped);
    ASSERT_TRUE(rejoin(*backup, kAdmin));
    EXPECT_EQ(status(*backup)["outputs_suppressed"], held);
    EXPECT_EQ(backup->encoder_running(1), !held);
    EXPECT_EQ(log_.count(stopped), stops_before + (held ? 1u : 0u)) << log_.text();
    if (held) {
      // Stopped once, before its delay restarted, and not started again.
      const auto stops = controller::entries(*backup, "encoder.stop");
      // A single stop and a single start show that restarting the delay under its suffixed name
      // did not bring the held encoder back.
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_EQ(stops[0].principal, "admin");
      EXPECT_EQ(controller::entries(*backup, "encoder.start").size(), 1u);
    }
    // The NDI blocks keep running, under the suffixed names again.
    EXPECT_TRUE(backup->decoder_running(1));
    EXPECT_TRUE(backup->delay_running(1));
    EXPECT_TRUE(test::eventually([&] { return listed(dec + " (Backup)") && listed(del + " (Backup)"); }, 20s));
    // The next round uses the same NDI names. Sources of this backup left on the network would
    // satisfy its checks.
    backup->stop_all(audit::Actor::system("shutdown"));
  }
}

// A poll sent during the takeover carries a state and a digest that the rejoin makes out of date,
// so it is given up and replaced by a new one.
TEST_F(SyncTest, ARejoinDropsThePollAlreadyOutAndResyncsAtOnce) {
  // A long poll: without the drop, the next one would wait for it, 30 s.
  auto backup = make(backup_doc(30.0));
  const config::Config doc = primary_doc("Held");
  primary_.serve(doc);
  ASSERT_EQ(poll(*backup), Next::at_once);
  const std::uint16_t port = primary_.port();
  primary_.stop();
  ASSERT_EQ(poll(*backup), Next::failed);
  ASSERT_TRUE(takeover(*backup, kAdmin, false));
  // An operator edits this box while it runs the plant.
  config::Config edited = backup->config();
  edited.channels.at(0).name = "Edited here";
  // Accepted because the takeover unlocked the controls. It also makes the live configuration
  // differ from the document whose digest the backup still holds.
  ASSERT_TRUE(backup->save_config(kAdmin, edited));
  primary_.start(port);
  ASSERT_TRUE(primary_.ready());
  primary_.serve(doc);
  const std::size_t before = primary_.requests().size();
  run_loop(backup);
  // The poll the primary holds: sent while taken over, naming the digest of
  // the document the primary still has.
  ASSERT_TRUE(test::eventually([&] { return primary_.requests().size() > before; }, 20s));
  // The index the next request will get. The digest in the held poll matches the primary's
  // document, so the primary has no reason to answer it early.
  const std::size_t out = primary_.requests().size();
  EXPECT_EQ(primary_.requests().back()["query"]["state"], "backup_taken_over");
  EXPECT_EQ(primary_.requests().back()["query"]["since"], digest_of(doc));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(rejoin(*backup, kAdmin));
  ASSERT_TRUE(test::eventually([&] { return primary_.requests().size() > out; }, 20s));
  // The progress check runs about once a second while a poll is held.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  const json::Value next = primary_.requests().at(out)["query"];
  EXPECT_EQ(next["state"], "backup_primary_lost");
  // Sending the old digest would bring the answer "unchanged", and the operator's edit would stay
  // in place while the backup reported itself synced.
  EXPECT_EQ(next["since"], "");
  // The whole document again: the operator's edit is undone.
  ASSERT_TRUE(test::eventually([&] { return backup->config().channels.at(0).name == "Held"; }, 10s));
  EXPECT_EQ(status(*backup)["state"], "backup_synced");
  EXPECT_EQ(status(*backup)["digest"], digest_of(doc));
}

}  // namespace
}  // namespace quorvel::redundancy
