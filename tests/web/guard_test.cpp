/*
 * Sends requests with chosen credentials, hosts, origins and peer addresses to a live server and
 * checks who is let through, by status, body and audit entries. The real route table is extended
 * with small probe handlers that report the caller or simply succeed, so a refusal there comes
 * from the layers in front of the handler. With access control on, credentials decide; with it
 * off, the peer address and the Host header do. The origin check and the lock of a redundancy
 * backup come on top, and several cases fix which of these layers answers first. The parsing
 * helpers are tested at the end without a server.
 */
#include "web/guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "io/admission.hpp"
#include "platform/hostname.hpp"
#include "platform/netif.hpp"
#include "support/web_fixture.hpp"
#include "web/pages.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

// The system's rows and a few that show what the layers decided.
Routes probes() {
  // Starts from the real table, so that the panel, the token endpoint and the delay actions are
  // tested beside the probes.
  Routes out = routes();
  // Reports how the caller was recognised. It is registered as unguarded, so it also answers when
  // no credential was accepted, and a test can see "nobody" where a guarded route would give 401.
  const auto whoami = [](const Request& r) {
    if (!r.who.principal) return json_reply(200, json::Value{{"nobody", true}});
    const auth::Principal& p = *r.who.principal;
    return json_reply(200, json::Value{{"kind", std::string(auth::kind_word(p.kind))},
                                       {"name", p.name},
                                       {"role", std::string(auth::role_word(p.role))}});
  };
  out.emplace_back(Method::get, "/api/whoami", Group::unguarded, whoami);
  out.emplace_back(Method::get, "/api/viewer-thing", Group::viewer, [](const Request&) { return success(); });
  out.emplace_back(Method::post, "/api/admin-thing", Group::admin, [](const Request&) { return success(); });
  out.emplace_back(Method::post, "/api/operator-thing", Group::operator_, [](const Request&) { return success(); });
  out.emplace_back(Method::get, "/api/operator-thing", Group::operator_, [](const Request&) { return success(); });
  // The same group on two methods: reading the configuration takes an operator, writing it an
  // administrator.
  out.emplace_back(Method::get, "/api/config-thing", Group::configuration, [](const Request&) { return success(); });
  out.emplace_back(Method::put, "/api/config-thing", Group::configuration, [](const Request&) { return success(); });
  return out;
}

class Guards : public test::WebTest {};

TEST_F(Guards, CallersAndRefusals) {
  config::Config d = document(true);
  add_user(d, "alice", "alice-password", "viewer");
  add_user(d, "otto", "otto-password", "operator");
  // The last argument marks carol as having to change her password, which two of the cases below
  // rely on.
  add_user(d, "carol", "carol-password", "viewer", true);
  const std::string secret = "qs_client-secret-for-the-tests";
  // The record holds a hash of the secret, so the plain text has to be kept here to obtain a token
  // with it.
  d.auth.api_clients.push_back(config::ApiClientRec{"qc_0011223344556677", "", auth::hash_password(secret), "operator", ""});
  serve(d, probes());
  // Issued by the controller directly and not through the token endpoint, so that this test
  // depends on how a token is recognised and not on how it is requested.
  auto issued = controller_->access().issue_token(controller_->config().auth, "qc_0011223344556677", secret, "x");
  ASSERT_TRUE(std::holds_alternative<auth::Issued>(issued));
  const std::string token = std::get<auth::Issued>(issued).token;
  const std::string alice = session_of("alice", "alice-password");
  const std::string otto = session_of("otto", "otto-password");
  const std::string carol = session_of("carol", "carol-password");

  // `what` is the label printed when a case fails, since many cases share the same path.
  struct Case {
    std::string what, method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string bearer = R"({"kind":"bearer","name":"qc_0011223344556677","role":"operator"})";
  const std::string alice_session = R"({"kind":"session","name":"alice","role":"viewer"})";
  const std::string nobody = R"({"nobody":true})";
  // The whoami rows fix the precedence of credentials. A header with the exact word Bearer decides
  // alone, so an unknown token means nobody even beside a valid cookie, while "bearer" or Basic
  // leaves the decision to the cookie. A session header starts with "Cookie: ", eight characters,
  // which substr(8) cuts off to place the pair among other cookies.
  const std::vector<Case> cases = {
      {"bearer, two spaces trimmed", "GET", "/api/whoami", {"Authorization: Bearer  " + token + " "}, 200, bearer},
      {"lower-case bearer falls to the cookie", "GET", "/api/whoami", {"Authorization: bearer " + token, alice},
       200, alice_session},
      {"an unknown token beside a valid cookie is nobody", "GET", "/api/whoami",
       {"Authorization: Bearer nope", alice}, 200, nobody},
      {"the first Authorization header decides", "GET", "/api/whoami",
       {"Authorization: Basic eDp5", "Authorization: Bearer " + token, alice}, 200, alice_session},
      {"the first Cookie holding the session decides", "GET", "/api/whoami",
       {"Cookie: theme=dark", "Cookie: quorvel_session=gone", alice}, 200, nobody},
      {"a session among other cookies", "GET", "/api/whoami", {"Cookie: a=1; " + alice.substr(8) + "; b=2"}, 200,
       alice_session},
      {"a cookie header that is not visible ASCII is skipped", "GET", "/api/whoami",
       {"Cookie: quorvel_session=\xc3\xa9", alice}, 200, alice_session},
      {"no credential", "GET", "/api/whoami", {}, 200, nobody},
      {"must change, admin route", "POST", "/api/admin-thing", {carol}, 403, R"({"error":"password_change_required"})"},
      {"must change, viewer route", "GET", "/api/viewer-thing", {carol}, 403,
       R"({"error":"password_change_required"})"},
      {"viewer on an admin route", "POST", "/api/admin-thing", {alice}, 403,
       R"({"error":"forbidden","required":"admin"})"},
      {"viewer on a viewer route", "GET", "/api/viewer-thing", {alice}, 200, R"({"ok":true})"},
      {"viewer reads the configuration", "GET", "/api/config-thing", {alice}, 403,
       R"({"error":"forbidden","required":"operator"})"},
      {"operator reads the configuration", "GET", "/api/config-thing", {otto}, 200, R"({"ok":true})"},
      {"operator writes the configuration", "PUT", "/api/config-thing", {otto}, 403,
       R"({"error":"forbidden","required":"admin"})"},
      {"HEAD of the configuration needs admin", "HEAD", "/api/config-thing", {otto}, 403, ""},
      {"nobody on a guarded route", "GET", "/api/viewer-thing", {}, 401, R"({"error":"unauthorized"})"},
      {"the panel without login goes to the main page", "GET", "/panel", {}, 303, ""},
      {"the panel for a viewer", "GET", "/panel", {alice}, 403, R"({"error":"forbidden","required":"operator"})"},
      {"the panel for an operator", "GET", "/panel", {otto}, 200, std::string(kPanelPage)},
      {"the main page without login", "GET", "/", {}, 200, std::string(kIndexPage)},
  };
  // Two rows are easy to misread. Carol gets the password error on the viewer route too, although
  // her role would do, so the pending change is checked before the role. HEAD on the configuration
  // is refused for an operator who may GET it, and its body is empty because a HEAD reply carries
  // none.
  for (const Case& c : cases) {
    const auto reply = call(c.method, c.path, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
  }
  // The table checks just the status of this redirect, so its target is checked here.
  EXPECT_EQ(call("GET", "/panel").header("location"), "/");
}

TEST_F(Guards, WithAccessOffEveryLocalCallerIsAnOpenAdministrator) {
  serve(document(false), probes());
  // Nobody signs in: the caller is named after its address and given the administrator's role.
  EXPECT_EQ(call("GET", "/api/whoami").body, R"({"kind":"open","name":"127.0.0.1","role":"admin"})");
  EXPECT_EQ(call("POST", "/api/admin-thing").body, R"({"ok":true})");
  EXPECT_EQ(call("PUT", "/api/config-thing").status, 200);

  // Over IPv6 loopback the name is the IPv6 text.
  auto v6 = Server::start(controller_, "::1", 0, probes());
  // A second server on the same controller, with port 0 so that the system picks a free one. Where
  // IPv6 loopback is not available the rest is skipped, after the IPv4 checks have already run.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().full();
  // The fixture's own client talks to the first server, so this request goes over a socket opened
  // here. "Connection: close" makes the server end the stream, which is how the reader knows that
  // the reply is complete.
  const std::string raw = [&] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons((*v6)->port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string q = "GET /api/whoami HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
    (void)::send(fd, q.data(), q.size(), MSG_NOSIGNAL);
    std::string text = test::read_all(fd, 10s);
    ::close(fd);
    return text;
  }();
  EXPECT_EQ(test::parse_reply(raw).body, R"({"kind":"open","name":"::1","role":"admin"})");
}

TEST_F(Guards, WithAccessOffACallerFromAnotherMachineIsRefusedWithNothingDone) {
  // Connections stand for another machine while `remote` holds.
  auto remote = std::make_shared<std::atomic<bool>>(true);
  Options options;
  options.peer_seen = [remote](const Peer& p) { return *remote ? Peer{"192.0.2.7", p.port} : p; };
  config::Config d = document(false);
  d.redundancy.role = "backup";  // a lock that would audit, were the request let in
  serve(d, probes(), options);
  const std::string refusal = R"({"error":"access control is off (auth.enabled): only this machine may connect"})";
  // A page, a probe, a real action and a path without a route. The last would give 404 if routing
  // came first, so the same 403 for each shows that the peer is checked before that.
  for (const char* path : {"/", "/api/whoami", "/api/delay/dump", "/nothing"}) {
    for (const char* method : {"GET", "POST"}) {
      const auto reply = call(method, path);
      EXPECT_EQ(reply.status, 403) << method << " " << path;
      EXPECT_EQ(reply.body, refusal);
    }
  }
  // The sync route proves its callers itself.
  EXPECT_NE(call("GET", "/api/sync/config").body, refusal);
  // The lock of a backup audits the state changes it refuses. None of the POST requests above
  // appears here, so they were turned away before reaching it.
  audit::Query q;
  q.action = "control.locked";
  EXPECT_TRUE(controller_->audit().query(q).empty());

  // This machine is served.
  remote->store(false);
  // These are reads on purpose: the document is still a locked backup, which would refuse a change
  // from this machine as well.
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(call("GET", "/api/whoami").body, R"({"kind":"open","name":"127.0.0.1","role":"admin"})");
}

// Only loopback is this machine: a caller from one of the machine's own
// network addresses may be anyone who reaches that address, and is refused
// as TCP control refuses it.
TEST_F(Guards, WithAccessOffACallerFromAnOwnNonLoopbackAddressOfTheMachineIsRefused) {
  std::string own;
  // Ends up with the last address that is not loopback. Any one of them serves the purpose.
  for (const std::string& a : platform::local_addresses()) {
    if (!admission::is_loopback(a)) own = a;
  }
  if (own.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  Options options;
  // The request still travels over loopback, and just the address the server goes by is changed.
  options.peer_seen = [own](const Peer& p) { return Peer{own, p.port}; };
  serve(document(false), probes(), options);
  const std::string refusal = R"({"error":"access control is off (auth.enabled): only this machine may connect"})";
  EXPECT_EQ(call("GET", "/api/whoami").status, 403);
  EXPECT_EQ(call("GET", "/api/whoami").body, refusal);
  // The origin is that of the server itself, so the origin check has no objection and the refusal
  // must come from the peer address.
  EXPECT_EQ(call("POST", "/api/admin-thing", {"Origin: http://127.0.0.1"}).status, 403);
}

// With access off a request must name this machine in its Host: a page of
// another name that a resolver points at 127.0.0.1 (DNS rebinding) passes
// the origin check as a page of this server, and would act as an
// administrator. It reads and changes nothing.
TEST_F(Guards, WithAccessOffARequestForAnotherHostIsRefusedWithNothingDone) {
  config::Config d = document(false);
  d.redundancy.role = "backup";  // a lock that would audit, were the request let in
  serve(d, probes());
  // Spellings that count as this machine: with and without a port, in mixed case with a trailing
  // dot, a name under localhost, and a loopback address other than 127.0.0.1. The machine's own
  // addresses and its system name are added below.
  std::vector<std::string> served = {fmt::format("127.0.0.1:{}", port_),
                                     fmt::format("localhost:{}", port_),
                                     "LocalHost.",
                                     "console.localhost",
                                     "127.0.0.9",
                                     fmt::format("[::1]:{}", port_)};
  // An address with a colon is IPv6 and has to stand in brackets in a Host header.
  for (const std::string& a : platform::local_addresses())
    served.push_back(a.find(':') == std::string::npos ? a : "[" + a + "]");
  if (auto name = platform::HostSources::process().system()) served.push_back(*name);
  for (const std::string& host : served) {
    EXPECT_EQ(call("GET", "/api/whoami", {"Host: " + host}).status, 200) << host;
    // The expected 403 is the lock's and not that of the host check. Both have the same status, so
    // the audit entries counted after the loop are what tells them apart.
    EXPECT_EQ(call("POST", "/api/admin-thing", {"Host: " + host, "Origin: http://" + host}).status, 403) << host;
  }
  // (A locked backup: the state change above met the lock, so the Host let it in.)
  audit::Query locked;
  locked.action = "control.locked";
  const std::size_t lock_refusals = controller_->audit().query(locked).size();
  // One entry from the lock for each name in the list, so no POST was stopped at the host check.
  EXPECT_EQ(lock_refusals, served.size());

  const std::string host = fmt::format("rebind.test:{}", port_);
  // Doubled braces are literal braces to the formatter, and the backslashes are part of the
  // expected text, since JSON escapes the quotes around the host.
  const std::string refusal = fmt::format(
      R"({{"error":"access control is off (auth.enabled): only this machine may connect, by a name or address of its own, not \"{}\""}})",
      host);
  for (const std::string& other : {host, std::string("127.0.0.1.rebind.test"), std::string("0.0.0.0")}) {
    const auto read = call("GET", "/api/whoami", {"Host: " + other});
    EXPECT_EQ(read.status, 403) << other;
    EXPECT_NE(read.body.find(other), std::string::npos) << read.body;
  }
  // The second path has no POST route among the probes, yet it gets the same refusal, so the host
  // is checked before the route is looked up.
  for (const char* path : {"/api/delay/build", "/api/config-thing"}) {
    const auto change = call("POST", path, {"Host: " + host, "Origin: http://" + host});
    EXPECT_EQ(change.status, 403) << path;
    EXPECT_EQ(change.body, refusal);
  }
  EXPECT_EQ(controller_->audit().query(locked).size(), lock_refusals);  // nothing reached the lock
  // Refusals are audited once a minute for the address.
  audit::Query q;
  q.action = "web.foreign_host";
  const auto entries = controller_->audit().query(q);
  // Five requests for another host were refused above, three reads and two changes, but the trail
  // holds no more than the limit, which is shared with the origin check. The entry compared next
  // belongs to the first of them, the read with `host`.
  ASSERT_EQ(entries.size(), kCrossOriginEntriesPerMinute);
  EXPECT_EQ(entries.back().detail, fmt::format("GET /api/whoami for Host {}", host));
  EXPECT_EQ(entries.back().principal, "127.0.0.1");

  // The sync route proves its callers itself; with no Host (HTTP/1.0) the
  // caller is no page.
  EXPECT_EQ(call("GET", "/api/sync/config", {"Host: " + host}).body.find("access control is off"), std::string::npos);
  // Written by hand because the request must go out without a Host header. HTTP/1.0 does not
  // require one, and its connection ends with the reply, so reading to the end works.
  const int fd = test::connect_loopback(port_);
  const std::string old = "GET /api/whoami HTTP/1.0\r\n\r\n";
  (void)::send(fd, old.data(), old.size(), MSG_NOSIGNAL);
  EXPECT_EQ(test::parse_reply(test::read_all(fd, 5s)).status, 200);
  ::close(fd);
}

TEST_F(Guards, WithAccessOnAnyHostIsJudgedByItsCredentials) {
  config::Config d = document(true);
  add_user(d, "otto", "otto-password", "operator");
  serve(d, probes());
  const std::string otto = session_of("otto", "otto-password");
  // With access on the host is not checked. The page is served to anyone, the next request fails
  // for lack of a credential and the one after it passes with the cookie, all under the same
  // foreign name.
  EXPECT_EQ(call("GET", "/", {"Host: studio-console.example:8090"}).status, 200);
  EXPECT_EQ(call("GET", "/api/viewer-thing", {"Host: studio-console.example"}).status, 401);
  EXPECT_EQ(call("GET", "/api/viewer-thing", {"Host: studio-console.example", otto}).status, 200);
  // The origin is compared with the Host that the request carries, so a page served under this
  // name may change things.
  EXPECT_EQ(call("POST", "/api/operator-thing",
                 {"Host: studio-console.example", otto, "Origin: http://studio-console.example"})
                .status,
            200);
}

TEST_F(Guards, WithAccessOnAnotherMachineIsServedAsUsual) {
  Options options;
  // The same address that is refused with 403 while access is off. Here it gets the page and an
  // ordinary 401, so the peer address has no say.
  options.peer_seen = [](const Peer& p) { return Peer{"192.0.2.7", p.port}; };
  serve(document(true), probes(), options);
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(call("GET", "/api/viewer-thing").status, 401);
}

TEST_F(Guards, ALockedBackupRefusesStateChangesUnderApiAndAuditsThem) {
  config::Config d = document(true);
  d.redundancy.role = "backup";
  d.redundancy.primary_url = "http://127.0.0.1:9/";
  serve(d, probes());
  // The primary's URL leads to no running primary. The state is asserted because the lock, its
  // reason and the expected reply depend on it.
  ASSERT_EQ(controller_->redundancy().state(), redundancy::State::backup_primary_lost);
  const std::string reason = *controller_->redundancy().refuse_control("control");

  // This path has no route, so a 403 in place of a 404 shows that the lock answers before the
  // route table.
  const auto refused = call("POST", "/api/no/route/here");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, nlohmann::json({{"error", reason},
                                          {"locked_by_redundancy", true},
                                          {"state", "backup_primary_lost"}})
                              .dump());
  audit::Query q;
  q.action = "control.locked";
  const auto entries = controller_->audit().query(q);
  ASSERT_EQ(entries.size(), 1u);
  // The request carried no credential, so the entry is filed under a general name instead of a
  // user.
  EXPECT_EQ(entries[0].principal, "web");
  EXPECT_EQ(entries[0].origin, "system");
  EXPECT_EQ(entries[0].detail, "POST /api/no/route/here — " + reason);

  // What the lock lets pass meets the route table (and its guards); the
  // token endpoint answers its own refusal of a request without a grant, and
  // the alarm and redundancy actions ask a caller of their own.
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A 404, 401 or 400 means the lock let the request through to a later layer. The admin probe
  // shows the lock by its 403, because its guard would answer 401 to a caller without credentials.
  // The trailing slash of the last path does not get it past the lock.
  for (const Case& c : {Case{"POST", "/oauth/token", 400}, Case{"GET", "/api/no/route", 404},
                        Case{"POST", "/api/auth/nothing", 404}, Case{"POST", "/api/alarms/5/ack", 401},
                        Case{"POST", "/api/redundancy/takeover", 401}, Case{"POST", "/api/sync", 404},
                        Case{"POST", "/api/admin-thing", 403}, Case{"DELETE", "/api/delay/dump/", 403}}) {
    EXPECT_EQ(call(c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
  // One entry from the first refusal and two from the loop. The six requests that passed the lock
  // added none.
  EXPECT_EQ(controller_->audit().query(q).size(), 3u);  // the admin thing and the dump
}

// A page of another origin cannot make a signed-in browser, or any page
// on this machine while access is off, change anything; programs that send
// no origin, and bearer callers, are not judged.
TEST_F(Guards, StateChangesFromAPageOfAnotherOriginAreRefused) {
  config::Config d = document(true);
  add_user(d, "otto", "otto-password", "operator");
  const std::string secret = "qs_client-secret-for-the-tests";
  d.auth.api_clients.push_back(config::ApiClientRec{"qc_0011223344556677", "", auth::hash_password(secret), "operator", ""});
  serve(d, probes());
  const std::string otto = session_of("otto", "otto-password");
  auto issued = controller_->access().issue_token(controller_->config().auth, "qc_0011223344556677", secret, "x");
  ASSERT_TRUE(std::holds_alternative<auth::Issued>(issued));
  const std::string bearer = "Authorization: Bearer " + std::get<auth::Issued>(issued).token;

  struct Case {
    std::string what, method;
    std::vector<std::string> headers;
    int status;
  };
  // The client's requests go to Host 127.0.0.1 (port 80 implied).
  const std::vector<Case> cases = {
      {"another port", "POST", {otto, "Origin: http://127.0.0.1:9999"}, 403},
      {"another host", "POST", {otto, "Origin: http://evil.example"}, 403},
      {"an opaque origin", "POST", {otto, "Origin: null"}, 403},
      {"the referrer of another origin", "POST", {otto, "Referer: http://127.0.0.1:9999/page?x=1"}, 403},
      {"a referrer that is no URL", "POST", {otto, "Referer: elsewhere"}, 403},
      {"the origin decides before the referrer", "POST",
       {otto, "Origin: http://127.0.0.1:9999", "Referer: http://127.0.0.1/"}, 403},
      {"the same origin", "POST", {otto, "Origin: http://127.0.0.1"}, 200},
      {"the same origin, port and case spelt out", "POST", {otto, "Origin: HTTP://127.0.0.1:80"}, 200},
      {"the same referrer", "POST", {otto, "Referer: http://127.0.0.1/index.html#x"}, 200},
      {"a program naming no origin", "POST", {otto}, 200},
      {"a read is never judged", "GET", {otto, "Origin: http://127.0.0.1:9999"}, 200},
      {"a bearer caller is not judged", "POST", {bearer, "Origin: http://127.0.0.1:9999"}, 200},
      {"without the cookie the guard answers", "POST", {"Origin: http://127.0.0.1:9999"}, 401},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.method, "/api/operator-thing", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // A role that is too low gives 403 as well, so the text is checked to make sure it was the
    // origin check that refused.
    if (c.status == 403) {
      EXPECT_NE(reply.body.find("another origin"), std::string::npos) << reply.body;
    }
  }
  // Refusals are audited once a minute for the address.
  for (int i = 0; i < 50; ++i) call("POST", "/api/operator-thing", {otto, "Origin: http://127.0.0.1:9999"});
  audit::Query q;
  q.action = "web.cross_origin";
  const auto entries = controller_->audit().query(q);
  // Six cases in the table and fifty repeats were refused, 56 in all, and the trail still holds no
  // more than the limit.
  EXPECT_EQ(entries.size(), kCrossOriginEntriesPerMinute);
  EXPECT_EQ(entries.back().detail, "POST /api/operator-thing from http://127.0.0.1:9999");
  EXPECT_EQ(entries.back().principal, "127.0.0.1");
}

TEST_F(Guards, WithAccessOffAPageOfAnotherOriginIsRefusedToo) {
  serve(document(false), probes());
  // Every caller is an administrator while access is off, so the origin check is what keeps a
  // foreign page on this machine from acting as one.
  EXPECT_EQ(call("POST", "/api/admin-thing", {"Origin: http://127.0.0.1:9999"}).status, 403);
  EXPECT_EQ(call("DELETE", "/api/delay/dump", {"Referer: http://localhost:8000/"}).status, 403);
  EXPECT_EQ(call("POST", "/api/admin-thing", {"Origin: http://127.0.0.1"}).status, 200);
  EXPECT_EQ(call("POST", "/api/admin-thing").status, 200);
}

TEST(GuardWords, LockAllowedAndActions) {
  // A prefix is matched by whole path segments: "/api/auth" and what lies below it pass,
  // "/api/authx" does not. For an alarm the last segment has to be exactly "ack" or "dismiss",
  // while the id need not be a number.
  for (const char* path : {"/api/auth", "/api/auth/logout", "/api/redundancy/rejoin", "/api/sync/config",
                           "/api/alarms/5/ack", "/api/alarms/x/dismiss"}) {
    EXPECT_TRUE(lock_allowed(path)) << path;
  }
  for (const char* path : {"/api/authx", "/api/users/me/password", "/api/alarms/5/acked", "/api/config", "/api"}) {
    EXPECT_FALSE(lock_allowed(path)) << path;
  }
  // The name of an action leaves out the channel part and trailing slashes, so
  // "/api/channels/2/delay/rollout//" gives the same form as a path without a channel. A path with
  // no action name of its own, such as the build, falls back to "control".
  EXPECT_EQ(action_of("/api/delay/dump"), "delay.dump");
  EXPECT_EQ(action_of("/api/channels/2/delay/rollout//"), "delay.rollout");
  EXPECT_EQ(action_of("/api/delay/build"), "control");
  // The word Bearer has to match in case and be followed by a blank; blanks around the token are
  // trimmed. Without that blank there is no token at all, which leaves the cookie to decide, while
  // an empty token counts as a credential that fails. A control character such as 0x7f rules out
  // the whole header.
  EXPECT_EQ(bearer_token("Bearer  abc  "), "abc");
  EXPECT_FALSE(bearer_token("Bearer"));
  EXPECT_EQ(bearer_token("Bearer "), "");  // an empty token, which finds nobody
  EXPECT_FALSE(bearer_token("bearer abc"));
  EXPECT_FALSE(bearer_token("Bearer ab\x7f"));
}

}  // namespace
}  // namespace quorvel::web
