/*
 * Drives logins, API tokens, attempt limits, lifetimes and account changes of Auth against a clock
 * that moves only when a test advances it. The fixture first files the shared accounts through
 * adopt_accounts; a login or token request then gets a configuration of its own, so a test can let
 * the two differ. A granted request yields an id or token, which is looked up again through
 * session or bearer to see whether it still resolves. Attempts are counted per peer address inside
 * one Auth, so tests use further addresses or advance the clock to stay clear of the limits.
 */
#include "auth/auth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "auth/auth_secret.hpp"

namespace quorvel::auth {
namespace {

using namespace std::chrono_literals;

// The accounts of the tests, hashed once.
const config::AuthConfig& accounts() {
  // Built on the first call and shared afterwards. Having one set of hashes keeps accounts() equal
  // from call to call, which the tests that adopt the same accounts again depend on. Tests that
  // need a variation change a copy.
  static const config::AuthConfig c = [] {
    config::AuthConfig a;
    a.enabled = true;
    a.session_hours = 8.0;
    // The order matters: tests reach alice as users[0] and root as users[1], or erase begin() to
    // remove alice. Guest's role text is deliberately not a known word and reads as viewer.
    a.users = {
        {"alice", hash_password("alice-pw"), "operator", false},
        {"root", hash_password("root-pw"), "admin", true},
        {"guest", hash_password("guest-pw"), "superuser", false},
    };
    // Tests also pick these by position, the client ending in aa first. "Admin" with a capital is
    // not a role word, so the second client ends up as viewer.
    a.api_clients = {
        {"qc_00000000000000aa", "automation", hash_password("qs_secret"), "operator", "2026-01-01T00:00:00.000"},
        {"qc_00000000000000bb", "odd", hash_password("qs_other"), "Admin", "2026-01-01T00:00:00.000"},
    };
    return a;
  }();
  return c;
}

// A new fixture is made for each test, so sessions, tokens and attempt counts start empty and the
// clock starts at the same instant.
class AuthTest : public ::testing::Test {
 protected:
  // The lambda holds its own copy of the shared pointer, so Auth reads the very instant that
  // advance() moves. Without the adoption here, logins would have no filed accounts to be held
  // against.
  AuthTest() : auth_([now = now_] { return *now; }) { auth_.adopt_accounts(accounts()); }

  void advance(std::chrono::steady_clock::duration d) { *now_ += d; }

  // A refusal is recorded as a test failure but does not stop the test: the caller gets an empty
  // Login and the later checks run on it. The peer is the address the attempt is counted against.
  Login login_ok(std::string_view name, std::string_view password, std::string_view peer = "10.0.0.1") {
    auto r = auth_.login(accounts(), name, password, peer);
    EXPECT_TRUE(std::holds_alternative<Login>(r)) << name;
    return std::holds_alternative<Login>(r) ? std::get<Login>(r) : Login{};
  }
  // Works like login_ok for API clients: a refusal fails the test and gives back an empty Issued.
  Issued token_ok(std::string_view id, std::string_view secret, std::string_view peer = "10.0.0.1") {
    auto r = auth_.issue_token(accounts(), id, secret, peer);
    EXPECT_TRUE(std::holds_alternative<Issued>(r)) << id;
    return std::holds_alternative<Issued>(r) ? std::get<Issued>(r) : Issued{};
  }
  // Gives the reason of a refusal, or nullopt if the request was granted. Comparing the result
  // with one reason therefore fails both on a grant and on a different reason.
  template <class V>
  static std::optional<Denied> denied(const V& r) {
    if (const auto* d = std::get_if<Denied>(&r)) return *d;
    return std::nullopt;
  }

  // Must stay declared before auth_: members are initialised in declaration order, and the
  // constructor copies this pointer into the clock given to auth_.
  std::shared_ptr<Instant> now_ = std::make_shared<Instant>(Instant{} + 100h);
  Auth auth_;
};

TEST(AuthVocabulary, RolesKindsAndActors) {
  EXPECT_EQ(role_of("admin"), Role::admin);
  EXPECT_EQ(role_of("operator"), Role::operator_);
  // Role words match exactly. Wrong case, a leading blank, empty text and unknown words all fall
  // back to the lowest role instead of failing.
  for (const char* other : {"viewer", "Admin", "", " operator", "root"}) EXPECT_EQ(role_of(other), Role::viewer);
  // The enumerators must keep this order for roles to be comparable by rank.
  EXPECT_LT(Role::viewer, Role::operator_);
  EXPECT_LT(Role::operator_, Role::admin);
  EXPECT_EQ(role_word(Role::operator_), "operator");
  EXPECT_EQ(kind_word(Kind::bearer), "bearer");

  // Bearer principals are recorded as REST actors, session and open ones as web actors. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Principal{"qc_1", false, Role::operator_, Kind::bearer}.actor()), audit::Actor::rest("qc_1"));
  EXPECT_EQ((Principal{"alice", false, Role::admin, Kind::session}.actor()), audit::Actor::web("alice"));
  EXPECT_EQ((Principal{"192.168.1.20", false, Role::admin, Kind::open}.actor()), audit::Actor::web("192.168.1.20"));
}

TEST_F(AuthTest, LoginOpensASessionThatResolvesToItsPrincipal) {
  const Login alice = login_ok("alice", "alice-pw");
  EXPECT_EQ(alice.session_id.size(), 43u);
  const Principal expected{"alice", false, Role::operator_, Kind::session};
  EXPECT_EQ(alice.principal, expected);
  EXPECT_EQ(auth_.session(alice.session_id), expected);

  const Login root = login_ok("root", "root-pw");
  EXPECT_EQ(root.principal, (Principal{"root", true, Role::admin, Kind::session}));
  EXPECT_EQ(login_ok("guest", "guest-pw").principal.role, Role::viewer);  // an unknown role text

  // An id that was never given out and an empty one are ordinary misses, reported as nullopt.
  EXPECT_EQ(auth_.session("not-a-session"), std::nullopt);
  EXPECT_EQ(auth_.session(""), std::nullopt);
  EXPECT_EQ(auth_.bearer(alice.session_id), std::nullopt);  // sessions are no tokens
}

// The result does not reveal whether the name or the password was wrong. "Alice" shows that names
// are matched with their case. The four attempts stay below the limit of five, which would
// otherwise change the reason.
TEST_F(AuthTest, UnknownNamesAndWrongPasswordsGetTheSameRefusal) {
  EXPECT_EQ(denied(auth_.login(accounts(), "alice", "wrong", "10.0.0.1")), Denied::credentials);
  EXPECT_EQ(denied(auth_.login(accounts(), "mallory", "alice-pw", "10.0.0.1")), Denied::credentials);
  EXPECT_EQ(denied(auth_.login(accounts(), "Alice", "alice-pw", "10.0.0.1")), Denied::credentials);
  // Only the copy passed to this login carries the changed hash; the adopted accounts keep the
  // original. The answer is again a plain credentials refusal, with no exception and no reason of
  // its own.
  config::AuthConfig broken = accounts();
  broken.users[0].password_hash = "pbkdf2-sha256$100$x$y";
  EXPECT_EQ(denied(auth_.login(broken, "alice", "alice-pw", "10.0.0.1")), Denied::credentials);
}

TEST_F(AuthTest, TheSixthLoginInAWindowIsRateLimitedEvenWithTheRightPassword) {
  // The five failures fall at 0, 10, 20, 30 and 40 s, and the last advance leaves the clock at 50
  // s.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(denied(auth_.login(accounts(), "alice", "wrong", "10.0.0.1")), Denied::credentials) << i;
    advance(10s);
  }
  // 50 s after the first attempt.
  EXPECT_EQ(denied(auth_.login(accounts(), "alice", "alice-pw", "10.0.0.1")), Denied::rate_limited);
  // Now at 59 s, still inside the window that opened at 0 s. The refusal at 50 s must not have
  // moved its end, or the login at 60 s below would fail.
  advance(9s);
  EXPECT_EQ(denied(auth_.login(accounts(), "alice", "alice-pw", "10.0.0.1")), Denied::rate_limited);
  // Another address has its own count, and token requests from the same
  // address theirs.
  login_ok("alice", "alice-pw", "10.0.0.2");
  token_ok("qc_00000000000000aa", "qs_secret", "10.0.0.1");

  // 60 s after the first attempt a fresh window opens.
  advance(1s);
  const Login late = login_ok("alice", "alice-pw", "10.0.0.1");
  EXPECT_TRUE(auth_.session(late.session_id));
}

TEST_F(AuthTest, TokenAttemptsHaveTheirOwnLimitOfTen) {
  // All ten failures happen at the same instant, so the eleventh request is refused although its
  // secret is right. The login after it shows that the two kinds of attempt do not share a count.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(denied(auth_.issue_token(accounts(), "qc_00000000000000aa", "bad", "10.0.0.9")), Denied::credentials);
  }
  EXPECT_EQ(denied(auth_.issue_token(accounts(), "qc_00000000000000aa", "qs_secret", "10.0.0.9")),
            Denied::rate_limited);
  login_ok("alice", "alice-pw", "10.0.0.9");
  advance(60s);
  token_ok("qc_00000000000000aa", "qs_secret", "10.0.0.9");
}

// With a limit of 2, the attempts at 0 and 30 s pass and those at 30 and 59 s are refused.
TEST_F(AuthTest, AttemptWindowsAreFixedAndCountRefusedAttempts) {
  EXPECT_TRUE(auth_.allow("k", "login", 2));
  advance(30s);
  EXPECT_TRUE(auth_.allow("k", "login", 2));
  EXPECT_FALSE(auth_.allow("k", "login", 2));
  advance(29s);
  EXPECT_FALSE(auth_.allow("k", "login", 2));  // refused ones keep the window busy
  // The key and the kind of attempt together select a count, so changing either one starts from
  // zero.
  EXPECT_TRUE(auth_.allow("k", "token", 2));
  EXPECT_TRUE(auth_.allow("other", "login", 2));
  advance(1s);  // 60 s since the window opened
  // Two attempts pass at 60 s. A sliding window would still count the one made at 30 s and have
  // room for just one.
  EXPECT_TRUE(auth_.allow("k", "login", 2));
  EXPECT_TRUE(auth_.allow("k", "login", 2));
  EXPECT_FALSE(auth_.allow("k", "login", 2));
}

TEST_F(AuthTest, SessionsExpireAfterTheirLifetime) {
  const Login s = login_ok("alice", "alice-pw");
  // The end is exclusive: at 28 799 s the session still resolves, at 28 800 s it no longer does.
  advance(8h - 1s);
  EXPECT_TRUE(auth_.session(s.session_id));
  advance(1s);  // 28 800 s
  EXPECT_EQ(auth_.session(s.session_id), std::nullopt);
  // Another login sweeps it out; a new session is not affected.
  const Login next = login_ok("alice", "alice-pw");
  EXPECT_EQ(auth_.session(s.session_id), std::nullopt);
  EXPECT_TRUE(auth_.session(next.session_id));
}

TEST(AuthLifetime, SessionHoursWithinTheirBounds) {
  // The bounds are 0.1 h and 8760 h: 0.1 × 3600 = 360 s and 8760 × 3600 = 31 536 000 s. Zero,
  // negative values and NaN land on the lower bound, infinity on the upper.
  const struct {
    double hours;
    std::chrono::seconds lifetime;
  } cases[] = {
      {8.0, 28800s},
      {0.1, 360s},
      {0.0, 360s},
      {-5.0, 360s},
      {std::nan(""), 360s},
      {8760.0, 31536000s},
      {1e300, 31536000s},  // a hand-edited file: no overflow
      {std::numeric_limits<double>::infinity(), 31536000s},
  };
  for (const auto& c : cases) {
    config::AuthConfig a;
    a.session_hours = c.hours;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(lifetime(a)), c.lifetime) << c.hours;
  }
}

TEST_F(AuthTest, TokensResolveToTheirClient) {
  const Issued t = token_ok("qc_00000000000000aa", "qs_secret");
  EXPECT_EQ(t.token.size(), 43u);
  // 8 hours × 3600 = 28 800 s, from the configuration passed to the request.
  EXPECT_EQ(t.lifetime_s, 28800u);
  EXPECT_EQ(t.role, Role::operator_);
  EXPECT_EQ(auth_.bearer(t.token), (Principal{"qc_00000000000000aa", false, Role::operator_, Kind::bearer}));
  EXPECT_EQ(auth_.session(t.token), std::nullopt);
  EXPECT_EQ(token_ok("qc_00000000000000bb", "qs_other").role, Role::viewer);  // "Admin" is no role word

  // The secret is valid, but for the other client, so a secret counts only together with its own
  // id.
  EXPECT_EQ(denied(auth_.issue_token(accounts(), "qc_00000000000000aa", "qs_other", "10.0.0.1")),
            Denied::credentials);
  EXPECT_EQ(denied(auth_.issue_token(accounts(), "qc_unknown", "qs_secret", "10.0.0.1")), Denied::credentials);

  // 0.01 h would be 36 s and is raised to the lower bound of 360 s. Only the lifetime differs from
  // the adopted configuration; the client itself is unchanged, so the token is still issued.
  config::AuthConfig short_lived = accounts();
  short_lived.session_hours = 0.01;
  const auto brief = auth_.issue_token(short_lived, "qc_00000000000000aa", "qs_secret", "10.0.0.3");
  ASSERT_TRUE(std::holds_alternative<Issued>(brief));
  EXPECT_EQ(std::get<Issued>(brief).lifetime_s, 360u);

  // The brief token ends exactly at its 360 s, while the earlier one keeps the lifetime it was
  // issued with.
  advance(360s);
  EXPECT_EQ(auth_.bearer(std::get<Issued>(brief).token), std::nullopt);
  EXPECT_TRUE(auth_.bearer(t.token));
  advance(8h);
  EXPECT_EQ(auth_.bearer(t.token), std::nullopt);
}

TEST_F(AuthTest, LogoutEndsOneSession) {
  const Login a = login_ok("alice", "alice-pw");
  const Login b = login_ok("alice", "alice-pw");
  // Logout hands back the user and role of the session it ended, which can no longer be looked up
  // afterwards. Repeating it, or naming an unknown id, gives nullopt.
  const auto ended = auth_.logout(a.session_id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->user, "alice");
  EXPECT_EQ(ended->role, Role::operator_);
  EXPECT_EQ(auth_.session(a.session_id), std::nullopt);
  EXPECT_TRUE(auth_.session(b.session_id));
  EXPECT_EQ(auth_.logout(a.session_id), std::nullopt);
  EXPECT_EQ(auth_.logout("unknown"), std::nullopt);
}

// An account that goes ends its own sessions or tokens and nobody else's.
TEST_F(AuthTest, AnAccountThatGoesEndsOnlyItsOwnSessionsAndTokens) {
  const Login first = login_ok("alice", "alice-pw");
  const Login second = login_ok("alice", "alice-pw", "10.0.0.2");
  const Login other = login_ok("root", "root-pw");
  const Issued t1 = token_ok("qc_00000000000000aa", "qs_secret");
  const Issued t2 = token_ok("qc_00000000000000aa", "qs_secret");
  const Issued t3 = token_ok("qc_00000000000000bb", "qs_other");

  config::AuthConfig without_alice = accounts();
  // Removing the first entry also moves root and guest forward, so root's session surviving shows
  // that position plays no part.
  without_alice.users.erase(without_alice.users.begin());
  auth_.adopt_accounts(without_alice);
  EXPECT_EQ(auth_.session(first.session_id), std::nullopt);
  EXPECT_EQ(auth_.session(second.session_id), std::nullopt);
  EXPECT_TRUE(auth_.session(other.session_id));
  EXPECT_TRUE(auth_.bearer(t1.token));  // a user is no client

  // Starts from the list without alice, so that this adoption changes nothing but the clients.
  config::AuthConfig without_aa = without_alice;
  without_aa.api_clients.erase(without_aa.api_clients.begin());
  auth_.adopt_accounts(without_aa);
  EXPECT_EQ(auth_.bearer(t1.token), std::nullopt);
  EXPECT_EQ(auth_.bearer(t2.token), std::nullopt);
  EXPECT_TRUE(auth_.bearer(t3.token));
  EXPECT_TRUE(auth_.session(other.session_id));
}

TEST_F(AuthTest, SessionsAndTokensLastOnlyAsLongAsTheAccountTheyWereFiledFor) {
  const Login alice = login_ok("alice", "alice-pw");
  const Login root = login_ok("root", "root-pw");
  const Issued automation = token_ok("qc_00000000000000aa", "qs_secret");
  const Issued odd = token_ok("qc_00000000000000bb", "qs_other");

  // The same accounts again, in another order: nothing ends.
  config::AuthConfig same = accounts();
  // Accounts are found again by name, not by their place in the list.
  std::reverse(same.users.begin(), same.users.end());
  auth_.adopt_accounts(same);
  EXPECT_TRUE(auth_.session(alice.session_id));
  EXPECT_TRUE(auth_.session(root.session_id)->must_change_password);
  EXPECT_TRUE(auth_.bearer(automation.token));

  // Alice gone, root with another role, one client gone and the other with
  // another secret: each of theirs ends.
  config::AuthConfig changed = accounts();
  // After the erase root is users[0], so the next line changes root's role and not alice's.
  changed.users.erase(changed.users.begin());
  changed.users[0].role = "operator";
  changed.api_clients[0].secret_hash = hash_password("qs_new");
  changed.api_clients.pop_back();
  auth_.adopt_accounts(changed);
  EXPECT_EQ(auth_.session(alice.session_id), std::nullopt);
  EXPECT_EQ(auth_.session(root.session_id), std::nullopt);
  EXPECT_EQ(auth_.bearer(automation.token), std::nullopt);
  EXPECT_EQ(auth_.bearer(odd.token), std::nullopt);

  // A sign-in checked against a copy taken before the change is refused,
  // like a wrong password; one against the accounts as they are works.
  EXPECT_EQ(denied(auth_.login(accounts(), "alice", "alice-pw", "10.0.0.3")), Denied::credentials);
  // The password is right for the copy passed in, but root's role there differs from the adopted
  // one. Granting this would open a session under a role that root no longer has.
  EXPECT_EQ(denied(auth_.login(accounts(), "root", "root-pw", "10.0.0.3")), Denied::credentials);
  EXPECT_EQ(denied(auth_.issue_token(accounts(), "qc_00000000000000aa", "qs_secret", "10.0.0.3")),
            Denied::credentials);
  auto now = auth_.login(changed, "root", "root-pw", "10.0.0.4");
  ASSERT_TRUE(std::holds_alternative<Login>(now));
  EXPECT_EQ(std::get<Login>(now).principal.role, Role::operator_);
  auto renewed = auth_.issue_token(changed, "qc_00000000000000aa", "qs_new", "10.0.0.4");
  ASSERT_TRUE(std::holds_alternative<Issued>(renewed));
  EXPECT_TRUE(auth_.bearer(std::get<Issued>(renewed).token));

  // The accounts back exactly as they were: what ended stays ended.
  auth_.adopt_accounts(accounts());
  // Ending has to be permanent. If sessions were merely compared with the current accounts at
  // lookup, restoring the accounts would bring these back to life.
  EXPECT_EQ(auth_.session(alice.session_id), std::nullopt);
  EXPECT_EQ(auth_.session(root.session_id), std::nullopt);
  EXPECT_EQ(auth_.bearer(automation.token), std::nullopt);
  // Opened under the changed role, this session does not fit the restored account either and ends
  // with it.
  EXPECT_EQ(auth_.session(std::get<Login>(now).session_id), std::nullopt);
  EXPECT_EQ(auth_.bearer(std::get<Issued>(renewed).token), std::nullopt);
  EXPECT_TRUE(auth_.session(login_ok("alice", "alice-pw", "10.0.0.5").session_id));
}

// A role set to the one the user already has: the accounts read as before,
// yet that user's sessions end, so it signs in again; nobody else's, and no
// token, end with them.
TEST_F(AuthTest, AUserNamedAsRenewedLosesItsSessionsThoughItsAccountReadsTheSame) {
  const Login a = login_ok("alice", "alice-pw");
  const Login b = login_ok("alice", "alice-pw", "10.0.0.2");
  const Login root = login_ok("root", "root-pw");
  const Issued automation = token_ok("qc_00000000000000aa", "qs_secret");
  // The third argument names the user to renew. Without it this adoption would end nothing, since
  // the accounts are identical.
  auth_.adopt_accounts(accounts(), {}, "alice");
  EXPECT_EQ(auth_.session(a.session_id), std::nullopt);
  EXPECT_EQ(auth_.session(b.session_id), std::nullopt);
  EXPECT_TRUE(auth_.session(root.session_id));
  EXPECT_TRUE(auth_.bearer(automation.token));
  // The next sign-in holds like any other.
  const Login again = login_ok("alice", "alice-pw", "10.0.0.3");
  // Renewal applies to that one adoption only: adopting the same accounts without a name leaves
  // the new session alone.
  auth_.adopt_accounts(accounts());
  EXPECT_TRUE(auth_.session(again.session_id));
}

// Root's sessions are asked for a password change until root makes it.
TEST_F(AuthTest, AUsersOwnPasswordChangeCarriesItsSessionsOnly) {
  const Login a = login_ok("root", "root-pw");
  const Login b = login_ok("root", "root-pw", "10.0.0.2");
  const Login alice = login_ok("alice", "alice-pw");
  EXPECT_TRUE(auth_.session(a.session_id)->must_change_password);
  // Both passwords change in one adoption, but only root is named as the user making its own
  // change.
  config::AuthConfig changed = accounts();
  changed.users[1].password_hash = hash_password("root-new-pw");
  changed.users[1].must_change_password = false;
  changed.users[0].password_hash = hash_password("alice-new-pw");
  auth_.adopt_accounts(changed, "root");
  // The carried sessions take on the new account state: must_change_password was true above and is
  // now false.
  EXPECT_EQ(auth_.session(a.session_id), (Principal{"root", false, Role::admin, Kind::session}));
  EXPECT_EQ(auth_.session(b.session_id), (Principal{"root", false, Role::admin, Kind::session}));
  EXPECT_EQ(auth_.session(alice.session_id), std::nullopt);  // another's password changed: ended
  // A session already ended is not carried by a later change of its user's.
  auth_.adopt_accounts(accounts());
  // The adoption just before brought back the old root password and ended both sessions, so this
  // one finds none of them left to carry.
  auth_.adopt_accounts(changed, "root");
  EXPECT_EQ(auth_.session(a.session_id), std::nullopt);
}

}  // namespace
}  // namespace quorvel::auth
