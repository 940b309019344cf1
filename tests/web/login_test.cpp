/*
 * Exercises signing in, asking who one is and signing out over HTTP, first against the real
 * headless program driven by curl, then against a server inside the test process. The curl half
 * starts a child with a saved config, waits for its log to announce the web address, and then goes
 * through one session in a fixed order. That order matters, because each login attempt counts
 * towards the address's limit for the minute. The in-process half builds a config, adds users,
 * calls `serve`, and then judges both the replies and the audit entries they leave behind. One
 * test calls the login handler directly, since the pause it asks for is a field of the reply and
 * not something a client can read.
 */
#include "web/login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "support/web_fixture.hpp"
#include "web/body.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

// ---- Against `quorvel --headless`, with curl

struct Curl {
  // Stays 0 when curl prints no usable result, so a failed call fails the status check instead of
  // throwing.
  int status = 0;
  double seconds = 0;
  std::string body;
  std::string headers;
};

// A missing file reads as empty text, which lets the log be polled before the program has created
// it.
std::string read_or_empty(const std::string& path) {
  auto text = files::read_all(path);
  return text ? *text : std::string();
}

// One curl call; `args` of the test's own making.
Curl curl(const test::TempDir& dir, const std::string& args) {
  // The counter is shared by all threads, and each call takes its own number from it, so two calls
  // at once never write to the same output files.
  static std::atomic<int> calls{0};  // calls run on several threads at once
  const int n = ++calls;
  const std::string out = dir / fmt::format("curl-{}.body", n);
  const std::string head = dir / fmt::format("curl-{}.head", n);
  // curl puts the body and the headers into files and prints only the status and the total time,
  // for example "401 0.512".
  const std::string line =
      test::run(fmt::format("curl -s -o {} -D {} -w '%{{http_code}} %{{time_total}}' {}", out, head, args));
  Curl c;
  // With "401 0.512", the first three characters give 401 and the text from index 4 gives 0.512.
  // Anything shorter than five characters can't hold both, and parsing it would throw.
  if (line.size() >= 5) {
    c.status = std::stoi(line.substr(0, 3));
    c.seconds = std::stod(line.substr(4));
  }
  c.body = read_or_empty(out);
  c.headers = read_or_empty(head);
  return c;
}

std::string log_text(const test::TempDir& dir) { return read_or_empty(dir / "logs/quorvel.log"); }

// The steps share one server and one client address. Adding or moving a login changes which
// attempt is the sixth, and so which one gets 429.
TEST(SignIn, CurlAgainstTheHeadlessProgram) {
  test::TempDir dir;
  const std::string config_path = dir / "quorvel.json";
  config::Config d;
  d.channels.clear();
  d.auth.enabled = true;
  d.tcp.enabled = false;
  d.web.bind = "127.0.0.1";
  // A port found free at run time keeps the test from clashing with another server on the machine.
  d.web.port = test::free_tcp_port();
  ASSERT_TRUE(d.save(config_path));
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  // Started after `setenv`, so that the variable is already in the environment a child can
  // inherit. The last argument of 0 there keeps a value that was set beforehand.
  test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", config_path});
  const std::string base = fmt::format("http://127.0.0.1:{}", d.web.port);
  // The log line is the sign that requests can be sent; the first curl call would otherwise race
  // the program's start.
  ASSERT_TRUE(test::eventually([&] { return log_text(dir).find("web interface: " + base + "/") != std::string::npos; },
                               20s))
      << log_text(dir);
  const auto initial = files::read_all(dir / "admin-initial-password.txt");
  ASSERT_TRUE(initial);
  // Drops the 6 characters of "admin\n" and the final newline, 7 in all. For "admin\nabc\n", 10
  // characters long, that takes 3 characters from index 6: "abc".
  const std::string password = initial->substr(6, initial->size() - 7);  // "admin\n{}\n"
  const std::string json = "-H 'Content-Type: application/json'";

  // Without a session this still answers 200 and says so in the body, so a page can ask before
  // anyone has signed in.
  const Curl me = curl(dir, base + "/api/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"auth_enabled":true,"authenticated":false,"first_login_pending":true,"oidc_enabled":false,)"
            R"("users_configured":true})");

  // A refused password waits; a request sent meanwhile is answered. (That
  // the wait is the reply's pause, which the server carries out without a
  // worker, is judged in process below and in the server's tests: here
  // the wait and a busy machine's slowness are of one size.)
  Curl wrong, meanwhile;
  // Runs on its own thread because curl blocks until the delayed answer arrives. The thread writes
  // `wrong`, which may therefore be read only after the join.
  std::thread refused([&] {
    wrong = curl(dir, fmt::format("{} -d '{{\"name\":\"admin\",\"password\":\"wrong-one\"}}' {}/api/auth/login", json,
                                  base));
  });
  // Gives the wrong login time to reach the server, so that the next request falls within its
  // wait.
  std::this_thread::sleep_for(150ms);
  meanwhile = curl(dir, base + "/api/auth/me");
  refused.join();
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"invalid name or password"})");
  // Only a lower bound is checked, since a slow machine can lengthen the wait but not shorten it.
  EXPECT_GE(wrong.seconds, 0.4);
  EXPECT_EQ(meanwhile.status, 200);

  const Curl ok = curl(dir, fmt::format("{} -d '{{\"name\":\"admin\",\"password\":\"{}\"}}' {}/api/auth/login", json,
                                        password, base));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"must_change_password":true,"name":"admin","ok":true,"role":"admin"})");
  // Group 2 is the bare token. The match points into `ok.headers`, which must outlive it. The
  // Max-Age of 28800 is 8 hours of 3600 seconds.
  std::smatch cookie;
  ASSERT_TRUE(std::regex_search(ok.headers, cookie,
                                std::regex("Set-Cookie: (quorvel_session=([A-Za-z0-9_-]{43}); Path=/; HttpOnly; "
                                           "SameSite=Strict; Max-Age=28800)\r\n")))
      << ok.headers;
  const std::string session = "-H 'Cookie: quorvel_session=" + cookie[2].str() + "'";
  // `first_login_pending` is still true: signing in with the initial password doesn't settle it
  // while the password remains unchanged.
  EXPECT_EQ(curl(dir, session + " " + base + "/api/auth/me").body,
            R"({"auth_enabled":true,"authenticated":true,"first_login_pending":true,"kind":"session",)"
            R"("must_change_password":true,)"
            R"("name":"admin","oidc_enabled":false,"role":"admin","users_configured":true})");

  const Curl out = curl(dir, session + " -X POST " + base + "/api/auth/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_NE(out.headers.find("Set-Cookie: quorvel_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0\r\n"),
            std::string::npos)
      << out.headers;
  // The old cookie is sent again by hand, as a client that ignored the clearing header would do.
  // The answer shows that the session has ended on the server too.
  EXPECT_EQ(curl(dir, session + " " + base + "/api/auth/me").body,
            R"({"auth_enabled":true,"authenticated":false,"first_login_pending":true,"oidc_enabled":false,)"
            R"("users_configured":true})");

  // Two attempts so far; three more, then the sixth within the minute.
  for (int i = 0; i < 3; ++i) {
    // Another user name is used here, so reaching the limit shows that attempts are counted across
    // names, with the successful one included.
    EXPECT_EQ(curl(dir, fmt::format("{} -d '{{\"name\":\"eve\",\"password\":\"x\"}}' {}/api/auth/login", json, base))
                  .status,
              401);
  }
  // The password is right, and `username` is accepted in place of `name`, so the count alone is
  // what turns this attempt away.
  const Curl limited = curl(dir, fmt::format("{} -d '{{\"username\":\"admin\",\"password\":\"{}\"}}' {}/api/auth/login",
                                             json, password, base));
  // Answered without the wrong password's pause: judged in process, by
  // the reply the handler makes.
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"too many attempts — wait a minute"})");
  // Polled, because the line may reach the log file a little after the reply reaches curl.
  EXPECT_TRUE(test::eventually(
      [&] { return log_text(dir).find("auth.login_failed — rate limited (user 'admin')") != std::string::npos; }, 5s))
      << log_text(dir);

  ::kill(quorvel.pid(), SIGINT);
  // An interrupt has to end in a clean exit with code 0. Waiting for it also means the log is read
  // after the program has finished writing.
  EXPECT_EQ(quorvel.wait_for(10s), 0);
  const std::string log = log_text(dir);
  EXPECT_NE(log.find("auth.login — admin from 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("auth.login_failed — user 'admin'"), std::string::npos) << log;
  EXPECT_NE(log.find("auth.logout"), std::string::npos) << log;
}

// ---- In process

class Login : public test::WebTest {
 protected:
  // An empty `type` sends no Content-Type header at all, which is a different case from sending a
  // wrong one.
  test::HttpReply login(const std::string& body, const std::string& type = "Content-Type: application/json") {
    std::vector<std::string> headers;
    if (!type.empty()) headers.push_back(type);
    return call("POST", "/api/auth/login", headers, body);
  }
  // Compares the action exactly after the query, so that asking for "auth.login" can't also count
  // "auth.login_failed".
  std::vector<audit::Entry> entries(const std::string& action) {
    audit::Query q;
    q.action = action;
    std::vector<audit::Entry> out;
    for (auto& e : controller_->audit().query(q)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }
};

// The three statuses mark three stages: 415 for a content type that isn't JSON, even with a good
// body, 400 for text that doesn't parse, and 422 for JSON that doesn't fit the login.
TEST_F(Login, BodiesTheReaderRefuses) {
  config::Config d = document(true);
  add_user(d, "otto", "otto-password", "operator");
  serve(d);
  const std::string unfit = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body, type;
    int status;
    std::string reply;
  };
  // Columns count from 1 and are part of the expected text. The cut-off body has 15 characters, so
  // its error is at column 16, just past the end. In the duplicate case the key `username` ends at
  // column 25, and it counts as a second `name`.
  const std::vector<Case> cases = {
      {R"({"name":"otto","password":"otto-password"})", "Content-Type: text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"name":"otto","password":"otto-password"})", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"name":"otto",)", "Content-Type: application/json", 400,
       "Failed to parse the request body as JSON: syntax error while parsing object key - unexpected end of input; "
       "expected string literal at line 1 column 16"},
      {R"({"name":"otto","username":"o","password":"p"})", "Content-Type: application/json", 422,
       unfit + "duplicate field `name` at line 1 column 25"},
      {R"({"name":"otto"})", "Content-Type: application/json", 422,
       unfit + "missing field `password` at line 1 column 15"},
      {R"({"name":"otto","password":7})", "Content-Type: application/json", 422,
       unfit + "password: invalid type: integer `7`, expected a string at line 1 column 27"},
  };
  for (const Case& c : cases) {
    const auto reply = login(c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(entries("auth.").empty());  // refused before anything else
}

TEST_F(Login, AnOperatorUnderEitherNameWithTheSessionLifetime) {
  config::Config d = document(true);
  add_user(d, "otto", "otto-password", "operator");
  // A fractional lifetime checks that hours become seconds without being rounded first: 1.5 × 3600
  // is the 5400 expected in the cookie.
  d.auth.session_hours = 1.5;
  serve(d);
  const auto reply = login(R"({"username":"otto","password":"otto-password"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"must_change_password":false,"name":"otto","ok":true,"role":"operator"})");
  const auto set = reply.header("set-cookie");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=5400")) << *set;
  const auto login_entries = entries("auth.login");
  ASSERT_EQ(login_entries.size(), 1u);
  // After a success the user is the principal and the address goes into the detail. For a failure
  // it is the other way round, as the name sent is unproven.
  EXPECT_EQ(login_entries[0].principal, "otto");
  EXPECT_EQ(login_entries[0].origin, "web");
  EXPECT_EQ(login_entries[0].detail, "operator from 127.0.0.1");
  // The failed attempt names the peer and the name sent.
  EXPECT_EQ(login(R"({"name":"nobody","password":"x"})").status, 401);
  const auto failed = entries("auth.login_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].principal, "127.0.0.1");
  EXPECT_EQ(failed[0].detail, "user 'nobody'");

  // A negative lifetime or one that isn't a number gives Max-Age=0, a cookie that expires at once.
  // NaN needs its own case because converting it to an integer is undefined in C++.
  EXPECT_EQ(session_cookie_text("abc", -2.0), "quorvel_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(session_cookie_text("abc", std::nan("")), "quorvel_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(session_cookie_text("abc", 8.0), "quorvel_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800");
}

// With access off, the name and password are not checked: the caller is named by its address, gets
// the admin role and receives no cookie, as there is no session to carry.
TEST_F(Login, WithAccessOffEveryoneIsTheOpenAdministrator) {
  serve(document(false));
  const auto reply = login(R"({"name":"whoever","password":"anything"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"auth_enabled":false,"name":"127.0.0.1","ok":true,"role":"admin"})");
  EXPECT_FALSE(reply.header("set-cookie"));
  EXPECT_EQ(call("GET", "/api/auth/me").body,
            R"({"auth_enabled":false,"authenticated":true,"first_login_pending":false,"kind":"open",)"
            R"("must_change_password":false,)"
            R"("name":"127.0.0.1","oidc_enabled":false,"role":"admin","users_configured":false})");
  EXPECT_EQ(call("POST", "/api/auth/logout").status, 200);
  EXPECT_TRUE(entries("auth.").empty());
}

TEST_F(Login, MeAndLogoutForBearerCallersAndTwoCookies) {
  config::Config d = document(true);
  add_user(d, "alice", "alice-password", "viewer");
  add_user(d, "carol", "carol-password", "viewer", true);
  const std::string secret = "qs_secret-of-the-login-tests";
  // The config holds only the secret's hash; the plain secret is kept here because it is needed to
  // obtain a token.
  d.auth.api_clients.push_back(config::ApiClientRec{"qc_aabbccddeeff0011", "", auth::hash_password(secret), "admin", ""});
  serve(d);
  auto issued = controller_->access().issue_token(controller_->config().auth, "qc_aabbccddeeff0011", secret, "x");
  // `std::get` throws if the token was refused, so a failed issue stops the test here.
  const std::string bearer = "Authorization: Bearer " + std::get<auth::Issued>(issued).token;
  EXPECT_EQ(call("GET", "/api/auth/me", {bearer}).body,
            R"({"auth_enabled":true,"authenticated":true,"first_login_pending":false,"kind":"bearer",)"
            R"("must_change_password":false,)"
            R"("name":"qc_aabbccddeeff0011","oidc_enabled":false,"role":"admin","users_configured":true})");
  // A bearer caller has no session to end, so signing out succeeds but writes no audit entry.
  EXPECT_EQ(call("POST", "/api/auth/logout", {bearer}).status, 200);
  EXPECT_TRUE(entries("auth.logout").empty());
  EXPECT_EQ(call("POST", "/api/auth/logout").status, 401);  // the viewer guard

  // Of two Cookie headers, the first holding the session names the one to end.
  const std::string first = session_of("alice", "alice-password");
  // A second session of the same user, to show that signing out ends one session and not all those
  // of the user.
  const std::string second = session_of("alice", "alice-password");
  const auto out = call("POST", "/api/auth/logout", {"Cookie: theme=dark", first, second});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("set-cookie"), std::string(kClearingCookie));
  // Both are asked after the sign-out: the session named first is gone, while the second still
  // answers as alice.
  EXPECT_EQ(call("GET", "/api/auth/me", {first}).body.find("\"authenticated\":false") != std::string::npos, true);
  EXPECT_EQ(call("GET", "/api/auth/me", {second}).body.find("\"name\":\"alice\"") != std::string::npos, true);
  const auto logout_entries = entries("auth.logout");
  ASSERT_EQ(logout_entries.size(), 1u);
  EXPECT_EQ(logout_entries[0].principal, "alice");
  EXPECT_EQ(logout_entries[0].detail, "");

  // A caller who must change the password may still sign out and ask who it is.
  const std::string carol = session_of("carol", "carol-password");
  EXPECT_EQ(call("GET", "/api/auth/me", {carol}).status, 200);
  // The same session is turned away from an ordinary page, which shows that the calls around it
  // pass as exceptions.
  EXPECT_EQ(call("GET", "/panel", {carol}).body, R"({"error":"password_change_required"})");
  EXPECT_EQ(call("POST", "/api/auth/logout", {carol}).status, 200);
}

TEST_F(Login, ASixthAttemptWithinTheMinuteIsRefusedEvenWhenRight) {
  config::Config d = document(true);
  add_user(d, "otto", "otto-password", "operator");
  serve(d);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(R"({"name":"otto","password":"nope"})").status, 401);
  const auto limited = login(R"({"name":"otto","password":"otto-password"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"too many attempts — wait a minute"})");
  // Five refusals of one address a minute are written; the sixth waits
  // for the minute's sum.
  const auto failed = entries("auth.login_failed");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0].detail, "user 'otto'");
}

// The refusal's wait is the reply's pause, which the server carries out
// without holding a worker; a rate-limited attempt has none.
TEST_F(Login, ARefusedPasswordWaitsInItsReplyAndARateLimitedOneDoesNot) {
  config::Config d = document(true);
  add_user(d, "otto", "otto-password", "operator");
  serve(d);
  // Calls the handler without a server, so the peer and the controller have to be filled in by
  // hand. The pause comes back as a value and no time is spent waiting.
  const auto attempt = [&](const std::string& password) {
    Request request;
    request.method = Method::post;
    request.path = "/api/auth/login";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = fmt::format(R"({{"name":"otto","password":"{}"}})", password);
    request.who.peer = Peer{"127.0.0.7", 40000};
    request.controller = controller_;
    return web::login(request);
  };
  for (int i = 0; i < 5; ++i) {
    const Reply refused = attempt("nope");
    EXPECT_EQ(refused.status, 401) << i;
    // Checked on all five, so the wait neither starts late nor fades as the attempts add up.
    EXPECT_EQ(refused.pause, kRefusalPause) << i;
  }
  const Reply limited = attempt("otto-password");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.pause.count(), 0);
}

// A stranger's flood of wrong logins costs a few audit entries, the last
// of which sums the rest; the right password from elsewhere still works.
// The audit log's clock stands still, so that the flood falls in one of its
// minutes however long a busy machine takes over it.
TEST_F(Login, TenThousandWrongLoginsFromOneAddressWriteAFewEntries) {
  config::Config d = document(true);
  add_user(d, "otto", "otto-password", "operator");
  controller::Options made;
  // The time is taken once, when the lambda is made, and each call returns that same value.
  made.audit_clock = [frozen = std::chrono::system_clock::now()] { return frozen; };
  serve(d, routes(), {}, std::move(made));
  const std::string name(5000, 'n');  // quoted cut short
  const std::string wrong = fmt::format(R"({{"name":"{}","password":"nope"}})", name);
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  // 8 threads of 1250 calls make the 10000 attempts that the later counts rely on.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 1250; ++i) {
        const auto r = test::http(port_, "POST", "/api/auth/login", {"Content-Type: application/json"}, wrong,
                                  std::chrono::seconds(20), "127.0.0.9");
        // Adds 1 for either refusal. How many attempts get as far as the password check is left
        // open, so the total doesn't depend on the limiter's timing.
        refused += r.status == 401 || r.status == 429;
      }
    });
  }
  // The threads use `wrong` and `refused` by reference, so they must be finished before the total
  // is read.
  for (auto& c : callers) c.join();
  EXPECT_EQ(refused.load(), 10000);
  // Comes from another loopback address, whose own count is still empty, so the flood can't lock
  // this user out.
  const auto right = test::http(port_, "POST", "/api/auth/login", {"Content-Type: application/json"},
                                R"({"name":"otto","password":"otto-password"})", std::chrono::seconds(20),
                                "127.0.0.10");
  EXPECT_EQ(right.status, 200) << right.body;
  ASSERT_EQ(entries("auth.login_failed").size(), audit::Audit::kRefusalsPerMinute);
  // The name sent has 5000 characters; a detail under 200 shows that it was cut before being
  // written.
  for (const auto& e : entries("auth.login_failed")) EXPECT_LT(e.detail.size(), 200u) << e.detail;

  // The minute's sum is written when it is over, at the latest when the
  // program stops.
  server_.reset();
  // Copied before the controller is destroyed, because the audit log it is read from goes with it.
  const std::string folder = controller_->audit().folder();
  controller_->stop_all(audit::Actor::system("shutdown"));
  controller_.reset();
  // Reads the entries back from disk through a new log, which shows that the sum was really
  // stored.
  const auto reopened = audit::Audit::open(folder, 12);
  // The limit is well above the six entries expected, so any surplus would show up in the count.
  const auto failed = reopened->query({.action = "auth.login_failed", .limit = 100});
  ASSERT_EQ(failed.size(), audit::Audit::kRefusalsPerMinute + 1);
  // 10000 refusals less the 5 written singly leave 9995. The sum was written last and is expected
  // at the front of the result.
  EXPECT_EQ(failed.front().detail, "… and 9995 more from 127.0.0.9 in the last minute");
}

}  // namespace
}  // namespace quorvel::web
