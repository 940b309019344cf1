/*
 * Sends real HTTP requests with curl to a web server on the loopback address and checks what comes
 * of them: the status and body, the commands and cues handed to running delays, the saved
 * configuration and the audit entries. The fixture's serve() turns a configuration document into a
 * controller and a server around it, and must run before the helpers that use either. Hooks placed
 * in the controller's options copy outgoing commands and cues into a mutex-guarded recorder, which
 * tests empty after a request to see what that request alone caused. Two longer tests follow a cue
 * through delay, encoder and SRT into a captured transport stream, one of them against the
 * program's own binary.
 */
#include "web/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "media/scte.hpp"
#include "media/ts.hpp"
#include "ndi/ndi.hpp"
#include "support/controller_fixture.hpp"
#include "web/server.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;
using controller::Controller;
using C = delay::Cmd;

// ---- curl against the server ----

struct Answer {
  // Zero means that no HTTP answer came: curl prints 000 for the code then, and atoi turns that,
  // or empty output, into 0.
  int status = 0;
  std::string body;

  // Exceptions are off for the parse, so a body that is not JSON gives a discarded value here.
  // Reading a field of that value still throws, which fails the test that expected JSON.
  json::Value json() const { return json::Value::parse(body, nullptr, false); }
};

// One request by curl. `target` is sent as written (percent escapes and
// "+" untouched); a body goes with the headers given, no Content-Type of
// curl's own.
Answer call(std::uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = std::nullopt) {
  // Atomic because the held-save test at the end runs several calls at once from different
  // threads.
  static std::atomic<int> n{0};
  const test::TempDir dir;
  const std::string out = dir / "body";
  // The body goes to a file so that standard output carries the status code alone. The doubled
  // braces are fmt's escape: curl receives %{http_code}. Headers and target are put between single
  // quotes, which keeps characters such as & and ? from the shell, so neither may contain a single
  // quote itself.
  std::string command = fmt::format("curl -s -S --path-as-is --max-time 60 -o '{}' -w '%{{http_code}}' -X {}", out, method);
  for (const auto& h : headers) command += fmt::format(" -H '{}'", h);
  // No body and an empty body are different requests: nullopt sends no data at all, while "" sends
  // a body of zero bytes. The lock route answers 200 to the first and, with a JSON content type,
  // 400 to the second.
  if (body) {
    const std::string in = dir / fmt::format("in{}", n++);
    test::write_file(in, std::vector<std::uint8_t>(body->begin(), body->end()));
    // A header name with nothing after the colon removes the form type curl would add by itself; a
    // Content-Type given in `headers` is still sent. --data-binary passes the file on unchanged,
    // newlines included.
    command += fmt::format(" -H 'Content-Type:' --data-binary '@{}'", in);
  }
  command += fmt::format(" 'http://127.0.0.1:{}{}'", port, target);
  Answer a;
  a.status = std::atoi(test::run(command).c_str());
  const auto bytes = test::read_file(out);
  a.body.assign(bytes.begin(), bytes.end());
  return a;
}

constexpr const char* kJson = "Content-Type: application/json";

// ---- What reached the engines ----

std::string said(const delay::Cmd& cmd) {
  // The lambda is instantiated once per alternative of the variant, and the explicit return type
  // lets the literals and the formatted strings share it. An alternative with no branch of its own
  // ends up as "live setting", so a new command type compiles without a change here but cannot be
  // told apart in the tests.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // An absent length reads "all". Doubles print in their shortest form, so 600.0 gives "600"
        // and 2.5 gives "2.5", the form the expected strings in the tables use.
        const auto length = [](const std::optional<double>& s) { return s ? fmt::format("{}", *s) : "all"; };
        if constexpr (std::is_same_v<T, C::Build>) return "build";
        if constexpr (std::is_same_v<T, C::Dump>) return "dump " + length(c.seconds);
        if constexpr (std::is_same_v<T, C::Rollout>) return "rollout";
        if constexpr (std::is_same_v<T, C::Depth>) return fmt::format("depth {}", c.seconds);
        if constexpr (std::is_same_v<T, C::Cough>) return c.down ? "cough down" : "cough up";
        if constexpr (std::is_same_v<T, C::Censor>) return "censor " + length(c.seconds);
        if constexpr (std::is_same_v<T, C::CensorHold>) return c.on ? "censor on" : "censor off";
        if constexpr (std::is_same_v<T, C::CensorForceOff>) return "censor force off";
        if constexpr (std::is_same_v<T, C::Slate>) return c.on ? "slate on" : "slate off";
        if constexpr (std::is_same_v<T, C::ScteBlock>) return c.blocked ? "cues blocked" : "cues passing";
        return "live setting";
      },
      cmd.what);
}

// The commands and cues the controller handed to running delays.
struct Seen {
  // Guards both vectors, since the hooks may run on a thread other than the test's.
  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<scte::Cue> cues;

  // Replaces both hooks in the options and must therefore run before these are moved into the
  // controller. The hooks keep `this`, so the recorder has to outlive that controller.
  void attach(controller::Options& o) {
    o.delay_command_sent = [this](std::uint32_t channel, const delay::Cmd& cmd) {
      std::lock_guard lock(mutex);
      // An entry holds the channel and the command's text, for example "1: dump 2.5", so a command
      // sent to the wrong channel fails the comparison as well.
      commands.push_back(fmt::format("{}: {}", channel, said(cmd)));
    };
    o.cue_sent = [this](std::uint32_t, const scte::Cue& cue) {
      std::lock_guard lock(mutex);
      cues.push_back(cue);
    };
  }
  // Hands over what has gathered and leaves the list empty in one locked step, so the next request
  // starts from nothing.
  std::vector<std::string> take_commands() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
  std::vector<scte::Cue> take_cues() {
    std::lock_guard lock(mutex);
    return std::exchange(cues, {});
  }
};

// A channel whose encoder start is refused at once ("choose an NDI source"),
// so a start shows which channel a request named.
config::ChannelConfig sourceless(std::uint32_t id) {
  config::ChannelConfig c = controller::runnable(id);
  c.ndi.source.clear();
  return c;
}

// Used where a test prepares state directly through the controller, past the HTTP layer and its
// role checks.
const audit::Actor kSetup = audit::Actor::system("test");

class RoutesTest : public ::testing::Test {
 protected:
  // The controller of `document` behind a server with the system's routes
  // on a port of the system's choosing.
  void serve(config::Config document, controller::Options options = {}) {
    // Lets one test call serve() twice: the earlier server and controller are stopped and dropped
    // before new ones take over the same configuration path. On the first call both pointers are
    // null and this does nothing.
    TearDown();
    seen_.attach(options);
    controller_ = Controller::make(std::move(document), dir_ / "quorvel.json", std::move(options));
    // Port 0 leaves the choice to the system, so tests do not compete for a fixed port; post() and
    // get() ask the server which one it got.
    auto server = Server::start(controller_, "127.0.0.1", 0, routes());
    ASSERT_TRUE(server) << server.error().full();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server stops first, so that no request can start a block while stop_all is ending them,
    // and it is also released before the controller it was built on. The null checks cover a test
    // that never served and the second run that follows a repeated serve().
    if (server_) server_->stop();
    if (controller_) controller_->stop_all(audit::Actor::system("shutdown"));
    server_.reset();
    controller_.reset();
  }

  Answer post(const std::string& target, const std::vector<std::string>& headers = {},
              const std::optional<std::string>& body = std::nullopt) {
    return call(server_->port(), "POST", target, headers, body);
  }
  Answer get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return call(server_->port(), "GET", target, headers);
  }

  // A signed-in user of `role`: the Cookie header of a fresh session.
  std::string user(const std::string& name, const std::string& role) {
    const std::string password = "password-of-" + name;
    EXPECT_TRUE(controller_->user_create(kSetup, name, password, role));
    // Signs in through the access object and not over HTTP, so a fault in the login route cannot
    // upset tests of other routes. The address given is the one curl's requests come from.
    auto login = controller_->access().login(controller_->config().auth, name, password, "127.0.0.1");
    EXPECT_TRUE(std::holds_alternative<auth::Login>(login));
    return fmt::format("Cookie: quorvel_session={}", std::get<auth::Login>(login).session_id);
  }
  // An API client of `role`: its Authorization header, and its id.
  std::pair<std::string, std::string> client(const std::string& role) {
    auto made = controller_->client_create(kSetup, "automation", role);
    EXPECT_TRUE(made);
    auto issued = controller_->access().issue_token(controller_->config().auth, made->id, made->secret, "127.0.0.1");
    EXPECT_TRUE(std::holds_alternative<auth::Issued>(issued));
    // The id is returned next to the header because audit entries name an API client by its id,
    // not by the name it was created with.
    return {fmt::format("Authorization: Bearer {}", std::get<auth::Issued>(issued).token), made->id};
  }

  // The newest audit entry of `action`, if any.
  std::optional<audit::Entry> newest(const std::string& action) {
    // The entries come newest first, so front() is the latest. The cough test relies on the same
    // order when it finds the release at index 0 and the press at index 1.
    auto all = controller::entries(*controller_, action);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  std::size_t count(const std::string& action) { return controller::entries(*controller_, action).size(); }

  // Members are destroyed in reverse order: server, controller, recorder, directory. The recorder
  // must stay above the controller, whose hooks point into it.
  test::TempDir dir_;
  Seen seen_;
  std::shared_ptr<Controller> controller_;
  std::unique_ptr<Server> server_;
};

// Replaces the default channel list. With `access` false, requests need no session or token, which
// is why many tests send no headers; tests about roles or locks between users pass true.
config::Config with_channels(std::initializer_list<config::ChannelConfig> channels, bool access = false) {
  config::Config d;
  d.channels = channels;
  d.auth.enabled = access;
  return d;
}

// ---- The handler pattern ----

TEST_F(RoutesTest, TheChannelComesFromThePathElseTheFirstChannelKeyElseOne) {
  // Channel 5 is left out on purpose of the cases below: the row with 3 in the path and 5 in the
  // query would answer 404 if the query won.
  serve(with_channels({sourceless(1), sourceless(2), sourceless(3), sourceless(4), sourceless(7)}));
  // The refusal quotes the text exactly as it stood in the request, which is how the table shows
  // whether a value was decoded.
  const auto refused = [](const std::string& text) {
    return fmt::format(R"({{"error":"channel must be a number 1 or more, not \"{}\""}})", text);
  };
  // The path wins over the query, and the first `channel` key wins over later ones. Case matters,
  // and a key without "=" does not count, so both of those rows fall back to 1. A query value is
  // not percent-decoded, so %33 is refused although it would decode to 3, whereas the path is
  // decoded and "%207" becomes " 7", read as 7. 4294967296 is one more than 32 bits can hold.
  const struct {
    std::string target;
    std::uint32_t channel;  // 0: refused with `error`
    std::string error;
  } cases[] = {
      {"/api/encoder/start", 1, ""},
      {"/api/encoder/start?channel=3", 3, ""},
      {"/api/channels/3/encoder/start?channel=5", 3, ""},
      {"/api/encoder/start?channel=2&channel=3", 2, ""},
      {"/api/encoder/start?Channel=2", 1, ""},
      {"/api/encoder/start?channel", 1, ""},
      {"/api/encoder/start?x=1&channel=", 0, refused("")},
      {"/api/encoder/start?channel=%33", 0, refused("%33")},
      {"/api/encoder/start?channel=0", 0, refused("0")},
      {"/api/encoder/start?channel=-1", 0, refused("-1")},
      {"/api/encoder/start?channel=4294967296", 0, refused("4294967296")},
      {"/api/encoder/start?channel=+4", 4, ""},
      {"/api/channels/%207/encoder/start", 7, ""},
  };
  for (const auto& c : cases) {
    // Status 400 is expected in every row, because even a correctly routed start fails for want of
    // a source. What separates the cases is the error text and the audit log: a bad channel adds
    // no entry, a routed start adds exactly one, carrying the channel.
    const std::size_t before = count("encoder.start");
    const Answer a = post(c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    if (c.channel == 0) {
      EXPECT_EQ(a.body, c.error) << c.target;
      EXPECT_EQ(count("encoder.start"), before) << c.target;
    } else {
      EXPECT_EQ(a.body, R"({"error":"choose an NDI source"})") << c.target;
      ASSERT_EQ(count("encoder.start"), before + 1) << c.target;
      EXPECT_EQ(newest("encoder.start")->channel, c.channel) << c.target;
    }
  }
}

// The channel is looked up before the block is asked anything, so start and stop give the same 404
// for all three blocks. Channel 2 exists but runs nothing, and its stop is still a success.
TEST_F(RoutesTest, BlocksOfMissingChannelsAre404AndStoppingAStoppedBlockSucceeds) {
  serve(with_channels({sourceless(1), sourceless(2)}));
  const std::string missing = R"({"error":"no channel 9 — this process has 1, 2"})";
  for (const char* block : {"encoder", "decoder", "delay"}) {
    for (const char* verb : {"start", "stop"}) {
      const Answer a = post(fmt::format("/api/channels/9/{}/{}", block, verb));
      EXPECT_EQ(a.status, 404) << block << " " << verb;
      EXPECT_EQ(a.body, missing) << block << " " << verb;
    }
    const Answer stop = post(fmt::format("/api/{}/stop?channel=2", block));
    EXPECT_EQ(stop.status, 200) << block;
    EXPECT_EQ(stop.body, R"({"ok":true})") << block;
  }
  // A lookup that failed wrote nothing; a stop that found nothing running
  // neither.
  EXPECT_EQ(count("encoder.stop"), 0u);
  EXPECT_EQ(count("decoder.stop"), 0u);
}

TEST_F(RoutesTest, ALockedDelayRefusesItsStartAndStopAndATokenActsAsRest) {
  serve(with_channels({sourceless(1)}, true));
  const std::string alice = user("alice", "operator");
  const auto [token, client_id] = client("operator");
  // Bob holds the lock while alice makes the requests. She has the operator role, so her 403 comes
  // from the lock and carries ERR_LOCKED, unlike the "forbidden" of the role guard.
  ASSERT_TRUE(controller_->lock_delay(audit::Actor::web("bob"), 1, "Studio B", ""));
  for (const char* verb : {"start", "stop"}) {
    const Answer a = post(fmt::format("/api/channels/1/delay/{}", verb), {alice});
    EXPECT_EQ(a.status, 403) << verb;
    EXPECT_EQ(a.json().value("error", ""), "ERR_LOCKED") << a.body;
    // Compared by its beginning, since the text goes on with the time at which the lock was taken.
    EXPECT_TRUE(a.json().value("message", "").starts_with("the delay is locked to Studio B (web bob) since "))
        << a.body;
  }

  // A 400 is the good result here: the token was accepted, the delay's lock did not stand in the
  // way of the encoder, and the start failed only on the missing source.
  EXPECT_EQ(post("/api/encoder/start", {token}).status, 400);
  const auto entry = newest("encoder.start");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->origin, "rest");
  EXPECT_EQ(entry->principal, client_id);
}

// ---- Delay commands ----

TEST_F(RoutesTest, DelayCommandsReachTheEngineAsTheirQueriesSay) {
  serve(controller::document({1, 2}));
  // Only channel 1's delay runs. Channel 2 exists but is stopped, which gives the "not running"
  // row its answer.
  ASSERT_TRUE(controller_->start_delay(kSetup, 1));
  const std::string range = R"({"error":"seconds must be 0..600"})";
  // For dump, a length that is missing, zero, negative or NaN means all; censor treats missing and
  // zero the same way. Depth has no such default: it must be given and lie in 0..600, both ends
  // included. "%2B5" decodes to "+5" and is read as 5, but a bare "+" decodes to a space and is
  // refused. A cough without arguments is a press and a release, and `down` wins when `on` is
  // given too. Build ignores its query, so seconds=x does no harm.
  const struct {
    std::string target;
    int status;
    std::string body;  // empty: {"ok":true}; else the body, or its start for the query reader's text
    std::vector<std::string> sent;
  } cases[] = {
      {"/api/delay/dump", 200, "", {"1: dump all"}},
      {"/api/delay/dump?seconds=0", 200, "", {"1: dump all"}},
      {"/api/delay/dump?seconds=-3", 200, "", {"1: dump all"}},
      {"/api/delay/dump?seconds=NaN", 200, "", {"1: dump all"}},
      {"/api/delay/dump?seconds=2.5", 200, "", {"1: dump 2.5"}},
      {"/api/channels/1/delay/dump?seconds=5&unknown=1&channel=2", 200, "", {"1: dump 5"}},
      {"/api/delay/dump?seconds=%2B5", 200, "", {"1: dump 5"}},
      {"/api/delay/dump?seconds=+5", 400, "Failed to deserialize query string: seconds: ", {}},
      {"/api/delay/dump?seconds=1&seconds=2", 400, "Failed to deserialize query string: duplicate field `seconds`", {}},
      {"/api/delay/depth", 400, range, {}},
      {"/api/delay/depth?seconds=600.5", 400, range, {}},
      {"/api/delay/depth?seconds=-1", 400, range, {}},
      {"/api/delay/depth?seconds=NaN", 400, range, {}},
      {"/api/delay/depth?seconds=600", 200, "", {"1: depth 600"}},
      {"/api/delay/depth?seconds=0", 200, "", {"1: depth 0"}},
      {"/api/delay/depth?seconds=2", 200, "", {"1: depth 2"}},
      {"/api/delay/censor", 200, "", {"1: censor all"}},
      {"/api/delay/censor?seconds=0", 200, "", {"1: censor all"}},
      {"/api/delay/censor?seconds=1.5", 200, "", {"1: censor 1.5"}},
      {"/api/delay/censor?seconds=601", 400, range, {}},
      {"/api/delay/cough", 200, "", {"1: cough down", "1: cough up"}},
      {"/api/delay/cough?down=true&on=false", 200, "", {"1: cough down"}},
      {"/api/delay/cough?on=false", 200, "", {"1: cough up"}},
      {"/api/delay/cough?down=1", 400, "Failed to deserialize query string: down: ", {}},
      {"/api/scte/block", 200, "", {"1: cues blocked"}},
      {"/api/scte/block?on=false", 200, "", {"1: cues passing"}},
      {"/api/delay/build?seconds=x", 200, "", {"1: build"}},
      {"/api/delay/rollout", 200, "", {"1: rollout"}},
      {"/api/delay/censor-on", 200, "", {"1: censor on"}},
      {"/api/delay/censor-off", 200, "", {"1: censor off"}},
      {"/api/delay/censor-force-off", 200, "", {"1: censor force off"}},
      {"/api/delay/slate-on", 200, "", {"1: slate on"}},
      {"/api/delay/slate-off", 200, "", {"1: slate off"}},
      {"/api/delay/build?channel=2", 400, R"({"error":"delay block is not running"})", {}},
      {"/api/channels/9/delay/build", 404, R"({"error":"no channel 9 — this process has 1, 2"})", {}},
  };
  for (const auto& c : cases) {
    const Answer a = post(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    const std::string body = c.body.empty() ? R"({"ok":true})" : c.body;
    EXPECT_TRUE(a.body.starts_with(body)) << c.target << ": " << a.body;
    // Taken after every row, refused ones included, so this also proves that a refusal sends
    // nothing and that no command leaks into the next row.
    EXPECT_EQ(seen_.take_commands(), c.sent) << c.target;
  }
  // Another principal's lock refuses even a stopped delay's commands.
  ASSERT_TRUE(controller_->lock_delay(audit::Actor::web("bob"), 2, "", ""));
  // Channel 2's delay is stopped, so ERR_LOCKED in place of "not running" shows that the lock is
  // checked first.
  const Answer locked = post("/api/channels/2/delay/dump");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.json().value("error", ""), "ERR_LOCKED");
}

TEST_F(RoutesTest, AMomentaryCoughIsTwoAuditedCommands) {
  serve(with_channels({controller::runnable(1)}));
  ASSERT_TRUE(controller_->start_delay(kSetup, 1));
  EXPECT_EQ(post("/api/delay/cough").status, 200);
  // One request has written two entries, newest first: the release at index 0, the press at index
  // 1.
  const auto coughs = controller::entries(*controller_, "delay.cough");
  ASSERT_EQ(coughs.size(), 2u);
  EXPECT_EQ(coughs[0].detail, "up");
  EXPECT_TRUE(coughs[1].detail.starts_with("down at ")) << coughs[1].detail;
  EXPECT_EQ(coughs[1].origin, "web");

  // A press that is refused sends no release.
  ASSERT_TRUE(controller_->stop_delay(kSetup, 1));
  EXPECT_EQ(post("/api/delay/cough").body, R"({"error":"delay block is not running"})");
  // Up from two to three: the refused press is audited too, and the release that would have made
  // four was never attempted.
  EXPECT_EQ(controller::entries(*controller_, "delay.cough").size(), 3u);
}

// ---- The lock ----

TEST_F(RoutesTest, LockAndUnlock) {
  serve(with_channels({sourceless(1)}, true));
  const std::string alice = user("alice", "operator");
  const std::string bob = user("bob", "operator");
  const std::string root = user("root", "admin");

  // Without a body the holder defaults to the name of the signed-in user and the note stays empty.
  const Answer bodiless = post("/api/delay/lock", {alice});
  ASSERT_EQ(bodiless.status, 200) << bodiless.body;
  const json::Value lock = bodiless.json();
  EXPECT_EQ(lock["channel"], 1);
  EXPECT_EQ(lock["ok"], true);
  EXPECT_EQ(lock["lock"]["holder"], "alice");
  EXPECT_EQ(lock["lock"]["principal"], "alice");
  EXPECT_EQ(lock["lock"]["origin"], "web");
  EXPECT_EQ(lock["lock"]["note"], "");
  // Checked on the raw text because the order of the keys is part of the expected answer, and the
  // parsed value would hide it.
  EXPECT_TRUE(bodiless.body.starts_with(R"({"channel":1,"lock":{"holder":"alice","note":"","origin":"web",)"))
      << bodiless.body;

  // The user who holds the lock may lock again, which replaces holder and note. Both are trimmed:
  // " Studio A " is stored as "Studio A".
  const Answer renamed = post("/api/channels/1/delay/lock", {alice, kJson}, R"({"holder":" Studio A ","note":" n "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["lock"]["holder"], "Studio A");
  EXPECT_EQ(renamed.json()["lock"]["note"], "n");

  const Answer other = post("/api/delay/lock", {bob});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json().value("error", ""), "ERR_LOCKED");
  EXPECT_TRUE(other.json().value("message", "").starts_with("the delay is locked to Studio A (web alice) since "));

  // The body reader's refusals reach nothing.
  const std::size_t locks = count("delay.lock");
  // Bob would get 403 if these requests reached the lock, which alice holds. The 400 for an empty
  // body, 422 for a wrong type and 415 for a wrong content type show that the body is read first.
  EXPECT_EQ(post("/api/delay/lock", {bob, kJson}, "").status, 400);
  EXPECT_EQ(post("/api/delay/lock", {bob, kJson}, R"({"holder":null})").status, 422);
  EXPECT_EQ(post("/api/delay/lock", {bob, "Content-Type: text/plain"}, R"({"holder":"x"})").status, 415);
  EXPECT_EQ(count("delay.lock"), locks);

  // Forcing needs an administrator, even over the operator's own lock.
  const Answer forced_by_operator = post("/api/delay/unlock?force=true", {alice});
  EXPECT_EQ(forced_by_operator.status, 403);
  EXPECT_EQ(forced_by_operator.body, R"({"error":"forbidden","required":"admin"})");
  // "yes" is not a boolean to the query reader, so even an administrator gets 400 and the lock
  // stays.
  EXPECT_EQ(post("/api/delay/unlock?force=yes", {root}).status, 400);
  EXPECT_EQ(count("delay.unlock") + count("delay.lock_force"), 0u);

  const Answer forced = post("/api/delay/unlock?force=true", {root});
  ASSERT_EQ(forced.status, 200) << forced.body;
  // The answer returns the lock that was removed under "was", so the administrator learns whose it
  // was. The act is audited as delay.lock_force, apart from an ordinary unlock.
  EXPECT_EQ(forced.json()["was"]["holder"], "Studio A");
  EXPECT_EQ(forced.json()["channel"], 1);
  EXPECT_TRUE(forced.body.find(R"("ok":true,"was":{)") != std::string::npos) << forced.body;
  const auto entry = newest("delay.lock_force");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->principal, "root");

  const Answer free = post("/api/delay/unlock", {alice});
  EXPECT_EQ(free.status, 400);
  EXPECT_EQ(free.body, R"({"error":"the delay is not locked"})");

  // Without force an operator releases its own lock.
  ASSERT_EQ(post("/api/delay/lock", {bob}).status, 200);
  EXPECT_EQ(post("/api/delay/unlock?force=false", {bob}).status, 200);

  // A viewer meets the role guard before anything is read.
  const std::string vera = user("vera", "viewer");
  // "x" is no valid channel and would give 400 if it were read. The 403 shows that the role is
  // checked before the path's channel.
  const Answer viewer = post("/api/channels/x/delay/lock", {vera});
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.body, R"({"error":"forbidden","required":"operator"})");
}

// ---- Cues and data ----

TEST_F(RoutesTest, CuesReachTheDelayAsTheirQueriesSay) {
  config::ChannelConfig channel = controller::runnable(1);
  channel.scte.enabled = true;
  // Differs from the 4000 ms that the end-to-end tests get from an unchanged channel, so the
  // expected values below can only come from this setting.
  channel.scte.pre_roll_ms = 5000;
  config::ChannelConfig off = controller::runnable(2);
  serve(with_channels({channel, off}));
  ASSERT_TRUE(controller_->start_delay(kSetup, 1));
  using T = scte::SpliceType;
  // Break length is kept in tenths of a second: 12.25 s is 122.5 tenths and rounds to 123, 7000 s
  // would be 70000 and is capped at 65535, and -3 becomes 0. Without a length a splice gets 300,
  // that is 30 s. An immediate splice has no pre-roll. A time signal counts in 90 kHz ticks, so 30
  // s is 2700000; a zero or missing length leaves the duration unset. An empty `upid` still sets
  // the type to 12, while leaving it out gives 0.
  const struct {
    std::string query;
    std::optional<T> splice;  // none: a time signal
    std::uint32_t event_id;
    std::uint16_t tenths;
    std::uint16_t pre_roll_ms;
    std::optional<std::uint64_t> ticks;
    std::uint8_t upid_type;
  } splices[] = {
      {"", T::start_normal, 1, 300, 5000, {}, 0},
      {"?duration_s=12.25&event_id=9", T::start_normal, 9, 123, 5000, {}, 0},
      {"?duration_s=7000", T::start_normal, 1, 65535, 5000, {}, 0},
      {"?duration_s=-3", T::start_normal, 1, 0, 5000, {}, 0},
      {"?type=out_immediate", T::start_immediate, 1, 300, 0, {}, 0},
      {"?type=in&pre_roll_ms=6000", T::end_normal, 1, 300, 6000, {}, 0},
      {"?type=cancel", T::cancel, 1, 300, 5000, {}, 0},
      {"?type=time_signal&duration_s=30", {}, 1, 0, 5000, 2700000, 0},
      {"?type=time_signal&duration_s=0", {}, 1, 0, 5000, {}, 0},
      {"?type=time_signal&upid=", {}, 1, 0, 5000, {}, 12},
  };
  for (const auto& c : splices) {
    const Answer a = post("/api/scte/cue" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    const auto cues = seen_.take_cues();
    ASSERT_EQ(cues.size(), 1u) << c.query;
    // The answer quotes the description of the very cue that reached the delay, so an operator
    // reads what was sent and not an echo of the query.
    EXPECT_EQ(a.json().value("cue", ""), cues[0].describe()) << c.query;
    EXPECT_TRUE(a.body.ends_with(R"(","ok":true})")) << a.body;
    if (c.splice) {
      const auto r = cues[0].splice();
      ASSERT_TRUE(r) << c.query;
      EXPECT_EQ(r->splice_type, *c.splice) << c.query;
      EXPECT_EQ(r->event_id, c.event_id) << c.query;
      EXPECT_EQ(r->break_tenths, c.tenths) << c.query;
      EXPECT_EQ(r->pre_roll_ms, c.pre_roll_ms) << c.query;
      EXPECT_TRUE(r->auto_return) << c.query;
      EXPECT_EQ(r->unique_program_id, 0) << c.query;
      EXPECT_EQ(r->avail_num, 0) << c.query;
      EXPECT_EQ(r->avails_expected, 0) << c.query;
    } else {
      ASSERT_TRUE(cues[0].signal) << c.query;
      const scte::Signal& s = *cues[0].signal;
      EXPECT_EQ(s.segmentation.duration_90k, c.ticks) << c.query;
      EXPECT_EQ(s.segmentation.upid_type, c.upid_type) << c.query;
      EXPECT_TRUE(s.upid.empty()) << c.query;
      EXPECT_EQ(s.segmentation.event_id, c.event_id) << c.query;
      EXPECT_EQ(s.pre_roll_ms, c.pre_roll_ms) << c.query;
    }
  }

  // Type words are matched exactly, so "OUT" is refused. When the type and event_id are both
  // wrong, the query reader's error comes first, since parsing ends before the type is looked at.
  // Channel 2 has SCTE off and a stopped delay, and the answer names the first of the two.
  const struct {
    std::string target;
    int status;
    std::string body;  // or its start
  } refusals[] = {
      {"/api/scte/cue?type=OUT", 400, R"({"error":"type must be out|in|cancel|out_now|in_now|time_signal"})"},
      {"/api/scte/cue?type=splice_out", 400, R"({"error":"type must be out|in|cancel|out_now|in_now|time_signal"})"},
      {"/api/scte/cue?type=time_signal&seg_type=nonsense", 400,
       R"x({"error":"seg_type must be a segmentation type (word or number)"})x"},
      {"/api/scte/cue?type=OUT&event_id=abc", 400, "Failed to deserialize query string: event_id: "},
      {"/api/scte/cue?event_id=1&event_id=2", 400, "Failed to deserialize query string: duplicate field `event_id`"},
      {"/api/channels/2/scte/cue", 400, R"x({"error":"SCTE is off (scte.enabled)"})x"},
      {"/api/channels/9/scte/cue", 404, R"({"error":"no channel 9 — this process has 1, 2"})"},
  };
  for (const auto& c : refusals) {
    const Answer a = post(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_TRUE(a.body.starts_with(c.body)) << c.target << ": " << a.body;
    EXPECT_TRUE(seen_.take_cues().empty()) << c.target;
  }

  ASSERT_TRUE(controller_->stop_delay(kSetup, 1));
  EXPECT_EQ(post("/api/scte/cue").body, R"({"error":"delay block is not running"})");
}

TEST_F(RoutesTest, DataGoesThroughANamedSenderAtOnce) {
  const test::TempDir sink;
  const std::string received = sink / "received";
  const std::uint16_t port = test::free_tcp_port();
  // -u copies one way, from the socket to the file. With fork, socat goes on listening after a
  // connection ends, and append keeps what earlier connections wrote.
  test::Child socat({"socat", "-u", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port),
                     fmt::format("OPEN:{},creat,append", received)});
  ASSERT_TRUE(test::eventually([&] { return test::tcp_port_open(port); }, 10s)) << "socat does not listen";

  config::Config d = with_channels({sourceless(1)});
  d.data.enabled = true;
  config::DataSenderCfg plant;
  plant.name = "plant";
  plant.kind = "tcp_client";
  plant.host = "127.0.0.1";
  plant.port = port;
  d.data.senders.push_back(plant);
  serve(d);

  const Answer sent = post("/api/data/send?sender=plant&text=hello%5Cn&channel=2");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"ok":true})");
  // Polled, because socat writes the file in its own time, after the answer may already be back.
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto bytes = test::read_file(received);
        return std::string(bytes.begin(), bytes.end()) == "hello\n";
      },
      15s));
  const auto entry = newest("data.send");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->detail, "plant: hello\\n");
  EXPECT_EQ(entry->channel, 0u);

  const Answer nameless = post("/api/data/send?text=x");
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(nameless.body, "Failed to deserialize query string: missing field `sender`");
  EXPECT_EQ(count("data.send"), 1u);
  const Answer unknown = post("/api/data/send?sender=x&text=y");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"no sender named \"x\""})");
}

// ---- The channel list, fades and audio processing ----

TEST_F(RoutesTest, ChannelsAreAddedRemovedAndRenamed) {
  // Ids 1 and 5 leave a gap: the next channel gets 6, one above the highest id, and not the free
  // 2.
  serve(with_channels({sourceless(1), sourceless(5)}, true));
  const std::string root = user("root", "admin");
  const auto name_of = [&](std::uint32_t id) { return controller_->channel_cfg(id)->name; };

  const Answer bare = post("/api/channels", {root});
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.body, R"({"id":6,"ok":true})");
  EXPECT_EQ(name_of(6), "Channel 6");
  // Without a Content-Type the bytes are no body.
  EXPECT_EQ(post("/api/channels", {root}, R"({"name":"ignored"})").body, R"({"id":7,"ok":true})");
  EXPECT_EQ(name_of(7), "Channel 7");
  // An empty name counts as none, so the default "Channel 8" is used, just as for a request
  // without a body.
  EXPECT_EQ(post("/api/channels", {root, kJson}, R"({"name":""})").body, R"({"id":8,"ok":true})");
  EXPECT_EQ(name_of(8), "Channel 8");
  EXPECT_EQ(post("/api/channels", {root, kJson}, R"({"name":" News "})").body, R"({"id":9,"ok":true})");
  EXPECT_EQ(name_of(9), "News");
  // The body reader also takes an array, matching its elements to the fields by position.
  EXPECT_EQ(post("/api/channels", {root, kJson}, R"([" Sport "])").body, R"({"id":10,"ok":true})");
  EXPECT_EQ(name_of(10), "Sport");
  EXPECT_EQ(post("/api/channels", {root, "Content-Type: text/plain"}, "x").status, 415);

  // The name has 25 letters, a to y, one more than allowed. Channel 99 does not exist but gets the
  // same 400, so the name is checked before the channel is looked up.
  const std::string long_name = R"({"name":"abcdefghijklmnopqrstuvwxy"})";
  for (const char* id : {"1", "99"}) {
    const Answer a = post(fmt::format("/api/channels/{}/name", id), {root, kJson}, long_name);
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.body, R"({"error":"name must be at most 24 characters"})") << id;
  }
  const Answer slash = post("/api/channels/1/name", {root, kJson}, R"({"name":"a/b"})");
  EXPECT_EQ(slash.body, R"({"error":"name may use letters, digits, space and - _ . only"})");
  // Renaming is stricter than adding: the name is required, so a body without it gives 422, and a
  // body without a Content-Type gives 415 where adding a channel ignored it.
  EXPECT_EQ(post("/api/channels/1/name", {root, kJson}, R"({"other":"x"})").status, 422);
  EXPECT_EQ(post("/api/channels/1/name", {root}, R"({"name":"x"})").status, 415);
  EXPECT_EQ(post("/api/channels/99/name", {root, kJson}, R"({"name":"x"})").status, 404);
  EXPECT_EQ(post("/api/channels/1/name", {root, kJson}, R"({"name":" Main "})").body, R"({"ok":true})");
  EXPECT_EQ(name_of(1), "Main");

  EXPECT_EQ(call(server_->port(), "DELETE", "/api/channels/99", {root}).status, 404);
  EXPECT_EQ(call(server_->port(), "DELETE", "/api/channels/5", {root}).body, R"({"ok":true})");
  EXPECT_FALSE(controller_->channel_cfg(5));

  // Operators may not edit the list.
  const std::string alice = user("alice", "operator");
  EXPECT_EQ(post("/api/channels", {alice}).body, R"({"error":"forbidden","required":"admin"})");
}

TEST_F(RoutesTest, TheLastChannelStaysAndTheListEndsAtTheLimit) {
  {
    serve(with_channels({sourceless(1)}));
    const Answer a = call(server_->port(), "DELETE", "/api/channels/1");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"the last channel cannot be removed"})");
  }
  config::Config full;
  // Starts from an empty list, so that the loop gives exactly the ids 1 to the limit whatever the
  // default document holds.
  full.channels.clear();
  for (std::uint32_t id = 1; id <= config::kMaxChannels; ++id) full.channels.push_back(sourceless(id));
  serve(full);
  const Answer a = post("/api/channels");
  EXPECT_EQ(a.status, 400);
  // The limit stands in this text as a literal 32, so a change to kMaxChannels has to be made here
  // too.
  EXPECT_EQ(a.body, R"({"error":"channels: at most 32 channels in one process"})");
  EXPECT_EQ(controller_->config().channels.size(), config::kMaxChannels);
}

TEST_F(RoutesTest, FadesAreSavedWithinTheDelaysRangeAndRefusedBeyondIt) {
  serve(with_channels({controller::runnable(1)}));
  // 5000 ms is the upper end of the range and still accepted. `build` and `dump` are not in the
  // query; the audit detail below reports them all the same.
  const Answer saved = post("/api/delay/fades?ms=5000&rollout=false");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"ok":true})");
  const config::DelayConfig d = controller_->channel_cfg(1)->delay;
  EXPECT_EQ(d.fade_ms, 5000u);
  EXPECT_FALSE(d.fade_rollout);
  // Loads the file again, to prove that the change reached the disk and not just the running
  // configuration.
  EXPECT_EQ(config::Config::load(controller_->path())->channels.at(0).delay.fade_ms, 5000u);
  EXPECT_EQ(newest("delay.fades")->detail, fmt::format("5000 ms rollout=false build={} dump={}", d.fade_build, d.fade_dump));

  // A length the delay's start would refuse is refused by the save, in the
  // start's words, and nothing changes.
  const Answer over = post("/api/delay/fades?ms=6000");
  // 6000 is a valid number for the query reader, so this refusal comes from checking the
  // configuration as a whole; hence the channel's number and name in front of the text.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"channel 1 (Channel 1): delay: fade must be 0..5000 ms"})");
  EXPECT_EQ(config::Config::load(controller_->path())->channels.at(0).delay.fade_ms, 5000u);

  // The length must be a whole number of zero or more and the flag must be spelled true or false.
  // These fail in the query reader, with plain text in place of a JSON error.
  for (const char* bad : {"ms=-1", "ms=2.5", "ms=", "rollout=1"}) {
    const Answer a = post(fmt::format("/api/delay/fades?{}", bad));
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string: ")) << a.body;
  }
  EXPECT_EQ(controller_->channel_cfg(1)->delay.fade_ms, 5000u);
  EXPECT_EQ(post("/api/channels/9/delay/fades?ms=1").status, 404);
}

TEST_F(RoutesTest, AudioProcessingOfTheEncoderAndTheDelay) {
  serve(with_channels({sourceless(1)}));
  const Answer decoder = get("/api/decoder/audio-processing");
  EXPECT_EQ(decoder.status, 400);
  EXPECT_EQ(decoder.body, R"({"error":"no audio processing on 'decoder' — delay|encoder"})");
  // The decoder has no audio processing on any channel, but a missing channel is reported first,
  // with 404.
  EXPECT_EQ(get("/api/channels/9/decoder/audio-processing").status, 404);

  // A non-default setting first, so the empty record visibly resets it.
  const std::string trimmed = R"({"enabled":true,"gain_db":-3.5})";
  ASSERT_EQ(post("/api/delay/audio-processing", {kJson}, trimmed).body, R"({"ok":true})");
  EXPECT_EQ(controller_->channel_cfg(1)->delay.audio_processing.gain_db, -3.5);
  EXPECT_EQ(newest("delay.audio_processing")->detail, controller_->channel_cfg(1)->delay.audio_processing.describe());
  const Answer shown = get("/api/channels/1/delay/audio-processing");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.json()["block"], "delay");
  EXPECT_EQ(shown.json()["channel"], 1);
  EXPECT_EQ(shown.json()["audio_processing"]["gain_db"], -3.5);
  EXPECT_TRUE(shown.body.starts_with(R"({"audio_processing":{"bands":[)")) << shown.body;

  // A post replaces the whole record and does not merge into it: fields left out return to their
  // defaults, so {} undoes the -3.5 dB set above.
  ASSERT_EQ(post("/api/delay/audio-processing", {kJson}, "{}").body, R"({"ok":true})");
  EXPECT_EQ(controller_->channel_cfg(1)->delay.audio_processing, audio_proc::AudioProcessingConfig{});
  EXPECT_EQ(config::Config::load(controller_->path())->channels.at(0).delay.audio_processing,
            audio_proc::AudioProcessingConfig{});

  // Seven bands: refused by the write path; nothing changes.
  ASSERT_EQ(post("/api/encoder/audio-processing", {kJson}, trimmed).status, 200);
  // Taken after a non-default encoder setting was saved, so the comparison below would also notice
  // a refused post that reset the record.
  const config::Config before = controller_->config();
  const std::string band = R"({"enabled":true})";
  std::string bands = "[" + band;
  // Adds six bands to the first, giving seven, one above the limit of six.
  for (int i = 1; i < 7; ++i) bands += "," + band;
  const Answer many = post("/api/encoder/audio-processing", {kJson}, R"({"bands":)" + bands + "]}");
  EXPECT_EQ(many.status, 400);
  EXPECT_TRUE(many.json().value("error", "").find("at most 6 EQ bands") != std::string::npos) << many.body;
  EXPECT_EQ(controller_->config(), before);
  EXPECT_EQ(post("/api/encoder/audio-processing", {"Content-Type: text/plain"}, "{}").status, 415);
  EXPECT_EQ(post("/api/encoder/audio-processing", {kJson}, R"({"gain_db":"loud"})").status, 422);
}

// ---- End to end: a cue and a dump on air ----

// The SCTE-35 sections that begin in the packets of `pid`.
std::vector<scte::Info35> sections_on(const std::vector<std::uint8_t>& bytes, std::uint16_t pid) {
  std::vector<scte::Info35> out;
  // The file may still be growing while it is read, so an incomplete packet at its end is left for
  // the next poll. Packets are taken to be aligned from the first byte.
  for (std::size_t at = 0; at + ts::kPacketSize <= bytes.size(); at += ts::kPacketSize) {
    const std::uint8_t* p = &bytes[at];
    // A transport packet starts with 0x47. Its 13-bit PID is the low five bits of byte 1 followed
    // by byte 2, so 0x41 0xF4 gives 0x1F4, or 500. Bit 0x40 of byte 1 marks a packet in which a
    // section begins.
    if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid || (p[1] & 0x40) == 0) continue;
    // Byte 4 is the pointer field, the number of bytes to skip before the new section: 0 gives
    // offset 5, right after the four-byte header and the pointer. This holds for packets without
    // an adaptation field. An offset beyond the packet is skipped below.
    const std::size_t start = 5 + p[4];
    if (start >= ts::kPacketSize) continue;
    // Only the bytes left in this packet are passed on, so a section has to fit into a single
    // packet to be found.
    if (auto info = scte::parse_section(ts::ByteView(p + start, ts::kPacketSize - start))) out.push_back(*info);
  }
  return out;
}

TEST_F(RoutesTest, ACueAndADumpFromTheWebReachTheAir) {
  // The encoder takes the channel's 2 s delay and carries its cues to SRT,
  // where srt-live-transmit writes what it receives to a file.
  config::ChannelConfig ch = controller::runnable(1);
  ch.decoder.enabled = false;
  ch.scte.enabled = true;
  ch.ndi.source = ndi::local_source_name(ch.delay.ndi_name);
  const std::uint16_t port = test::free_udp_port();
  // The encoder makes the SRT connection and the receiver listens for it, so the receiver must
  // have its port bound before the channel starts.
  ch.srt.mode = "caller";
  ch.srt.port = port;
  const std::string captured = dir_ / "air.ts";
  test::Child receiver({"srt-live-transmit", "-q", "-a", "no",
                        fmt::format("srt://:{}?mode=listener&latency=120", port), "file://con"},
                       captured);
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(port); }, 5s)) << "srt-live-transmit does not listen";
  serve(with_channels({ch}));
  ASSERT_EQ(post("/api/channels/1/delay/start").body, R"({"ok":true})");
  ASSERT_EQ(post("/api/channels/1/encoder/start").body, R"({"ok":true})");
  // Pictures must already flow from the delay into the encoder before the cue is sent, or a
  // missing cue could mean only that the chain was not up yet.
  ASSERT_TRUE(test::eventually([&] { return controller_->channel(1).value()->encoder_stats->snapshot().frames_in > 25; },
                               20s))
      << "the encoder gets no pictures from the delay";

  const Answer cue = post("/api/channels/1/scte/cue?type=out&event_id=77");
  ASSERT_EQ(cue.status, 200) << cue.body;
  EXPECT_EQ(cue.body, R"({"cue":"operator splice out id 77 pre-roll 4000 ms break 30.0 s","ok":true})");
  // The clock starts after the answer has come back, when part of the two seconds may have passed.
  // The check below therefore asks for 1.5 s and not the full 2.
  const auto asked = std::chrono::steady_clock::now();
  std::optional<scte::Info35> aired;
  EXPECT_TRUE(test::eventually(
      [&] {
        // Reads the whole capture again on each poll and looks for this cue's own event id, so
        // other sections on the PID do not count.
        for (const auto& s : sections_on(test::read_file(captured), ch.scte.pid)) {
          if (s.command == "splice_insert" && s.event_id == 77) aired = s;
        }
        return aired.has_value();
      },
      20s));
  const double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(aired);
  EXPECT_GE(after_s, 1.5);  // it rode the 2 s delay
  EXPECT_TRUE(aired->out_of_network);
  EXPECT_TRUE(aired->auto_return);
  // Thirty seconds at 90000 ticks each, 2700000 in all: the default break length, as the query
  // gave none.
  EXPECT_EQ(aired->break_duration, 30u * 90000u);

  const Answer dump = post("/api/channels/1/delay/dump?seconds=1");
  EXPECT_EQ(dump.body, R"({"ok":true})");
  EXPECT_TRUE(test::eventually(
      [&] {
        // The engine updates these statistics while the test reads them, so the cell's mutex is
        // held during the search. The log line shows that the dump was carried out, where the HTTP
        // answer shows only that it was accepted.
        auto& cell = *controller_->channel(1).value()->delay_stats;
        std::lock_guard lock(cell.mutex);
        for (const auto& line : cell.stats.log_lines) {
          if (line.find("DUMP: 1.0 s removed") != std::string::npos) return true;
        }
        return false;
      },
      10s));
}

// The same road through the program itself: curl against `quorvel
// --headless`, which starts the channel's delay and its encoder.
TEST(ChannelRoutesHeadless, ACueAndADumpByCurlReachTheAir) {
  const test::TempDir dir;
  config::ChannelConfig ch = controller::runnable(1);
  ch.decoder.enabled = false;
  ch.scte.enabled = true;
  ch.ndi.source = ndi::local_source_name(ch.delay.ndi_name);
  ch.srt.mode = "caller";
  ch.srt.port = test::free_udp_port();
  config::Config d;
  d.channels = {ch};
  d.tcp.enabled = false;
  d.web.bind = "127.0.0.1";
  d.web.port = test::free_tcp_port();
  const std::string config_path = dir / "quorvel.json";
  // Saved before the program is launched, because it gets its whole set-up, ports included, from
  // this file.
  ASSERT_TRUE(d.save(config_path));

  const std::string captured = dir / "air.ts";
  test::Child receiver({"srt-live-transmit", "-q", "-a", "no",
                        fmt::format("srt://:{}?mode=listener&latency=120", ch.srt.port), "file://con"},
                       captured);
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(ch.srt.port); }, 5s));
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  // Inherits the NDI directory set just above, so that call has to come first; its last argument,
  // 0, keeps a value already present in the environment.
  test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", config_path});
  // Gives an empty string while the log file does not exist yet, so polling can begin before the
  // program has written anything.
  const auto log = [&] {
    const auto text = files::read_all(dir / "logs/quorvel.log");
    return text ? *text : std::string();
  };
  // No start request is sent in this test. The entry in the log shows that the program started the
  // channel's encoder by itself.
  ASSERT_TRUE(test::eventually([&] { return log().find("encoder.start") != std::string::npos; }, 30s)) << log();
  // The encoder carries pictures once it has found the delay's output.
  ASSERT_TRUE(test::eventually([&] { return test::read_file(captured).size() > 100 * ts::kPacketSize; }, 30s));

  const Answer cue = call(d.web.port, "POST", "/api/channels/1/scte/cue?type=out&event_id=77");
  EXPECT_EQ(cue.body, R"({"cue":"operator splice out id 77 pre-roll 4000 ms break 30.0 s","ok":true})");
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& s : sections_on(test::read_file(captured), ch.scte.pid)) {
          if (s.command == "splice_insert" && s.event_id == 77) return true;
        }
        return false;
      },
      20s));

  const Answer dump = call(d.web.port, "POST", "/api/channels/1/delay/dump?seconds=1");
  EXPECT_EQ(dump.body, R"({"ok":true})");
  // The program's statistics are out of reach from another process, so its audit line in the log
  // serves as proof. It names the origin, the client's address and the requested length.
  EXPECT_TRUE(test::eventually([&] { return log().find("web 127.0.0.1 delay.dump — 1 s at ") != std::string::npos; },
                               10s))
      << log();
  EXPECT_EQ(call(d.web.port, "POST", "/api/channels/9/delay/dump").status, 404);
}

// ---- Work on the pool ----

TEST_F(RoutesTest, AStopThatEndsAbnormallyIsRefusedWithItsDescription) {
  // Shared and atomic because the hook keeps its own copy of the pointer and may read the flag on
  // another thread while the test clears it.
  auto failing = std::make_shared<std::atomic<bool>>(true);
  controller::Options options;
  options.before_stop = [failing](std::uint32_t, std::string_view block) {
    if (*failing) throw std::runtime_error(fmt::format("{} would not let go", block));
  };
  // serve() adds its two recording hooks to these options and leaves before_stop as set here.
  serve(with_channels({sourceless(1)}), std::move(options));
  for (const char* block : {"encoder", "decoder"}) {
    const Answer a = post(fmt::format("/api/{}/stop", block));
    EXPECT_EQ(a.status, 400) << block;
    // The exception's own text is passed on after "the task failed: ", and the request ends as an
    // ordinary 400 with a JSON error.
    EXPECT_EQ(a.body, fmt::format(R"({{"error":"the task failed: {} would not let go"}})", block)) << block;
  }
  // The server goes on serving.
  *failing = false;
  EXPECT_EQ(post("/api/encoder/stop").body, R"({"ok":true})");
}

TEST_F(RoutesTest, AFadesSaveHeldOnTheDiskHoldsUpNoOtherRequest) {
  std::mutex mutex;
  std::condition_variable changed;
  bool saving = false;
  bool release = false;
  controller::Options options;
  // Holds each save until the test releases it. Waiting gives up the mutex, so further saves can
  // enter and the test can look at `saving`; the predicate guards against spurious wake-ups and
  // lets saves that come after the release straight through.
  options.before_save = [&] {
    std::unique_lock lock(mutex);
    saving = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  serve(with_channels({sourceless(1)}), std::move(options));
  // More held saves than the server has workers.
  std::vector<std::future<Answer>> fades;
  // std::launch::async is needed: a deferred call would not run before get(), so no save would
  // ever begin and the wait below would time out.
  for (int i = 0; i < 3; ++i) {
    fades.push_back(std::async(std::launch::async, [&, i] { return post(fmt::format("/api/delay/fades?ms={}", 100 + i)); }));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return saving; }));
  }
  // Sent while at least one save is held. If the saves blocked the server's workers, curl would
  // give up after its 60 s limit and the status would be 0.
  const Answer me = get("/api/auth/me");
  EXPECT_EQ(me.status, 200) << me.body;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  // Wakes every held save, not just one. The release must come before the futures are read, since
  // each get() waits for an answer that depends on it.
  changed.notify_all();
  for (auto& f : fades) EXPECT_EQ(f.get().body, R"({"ok":true})");
}

}  // namespace
}  // namespace quorvel::web
