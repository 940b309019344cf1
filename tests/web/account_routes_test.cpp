/*
 * Drives the user, password, API client, token and OIDC routes over HTTP, then compares the
 * replies with the controller's state, the saved configuration and the audit log. A test first
 * brings up a server with start() or serve(); root_, client() and bearer() count on start(), which
 * sets up access control and signs root in. Requests then go out through call() or post() with
 * ready-made header lines, or through curl() where a cookie jar, Basic credentials or a chosen
 * source address matter. Most reply bodies are compared as exact text, so a changed wording or key
 * order fails here.
 */
#include "web/account_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/web_calls.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::web {
namespace {

using test::HttpReply;

// The body in OnlyASessionHasAPasswordToChange spells this password out, so the two have to change
// together.
const std::string kRootPass = "root-pass-1";
const std::string kOpsPass = "ops-pass-1";
// Serves both as a header line for call() and inside single quotes after curl's -H, so it must
// hold no single quote.
const std::string kJson = "Content-Type: application/json";

json::Value parsed(const HttpReply& reply) {
  // A body that is not JSON is reported with its text but does not stop the test: the caller gets
  // a default value instead of a dereferenced failure.
  auto value = json::parse(reply.body);
  EXPECT_TRUE(value) << reply.body;
  return value ? *value : json::Value();
}

// Comparing the whole set of names makes an additional field fail a test just as a missing one
// does, which is how the tests notice a hash or secret appearing in a listing.
std::set<std::string> keys(const json::Value& object) {
  std::set<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key());
  return out;
}

class Accounts : public test::WebTest {
 protected:
  // Access control on; "root" (admin) and "ops" (operator); root signed in.
  void start(double session_hours = 8.0) {
    // Users go into the document before serve() takes it over, and root can sign in only once the
    // server runs. The order of the two matters too: tests expect root at index 0 and ops at index
    // 1.
    config::Config d = document(true);
    d.auth.session_hours = session_hours;
    add_user(d, "root", kRootPass, "admin");
    add_user(d, "ops", kOpsPass, "operator");
    serve(std::move(d));
    root_ = session_of("root", kRootPass);
  }

  // A new API client of `role`: its id and secret.
  controller::NewClient client(const std::string& role, const std::string& label = "robot") {
    // Goes straight to the controller as a system actor, so a test needs no HTTP request to get a
    // client. The returned secret is what tests put into their token requests.
    auto made = controller_->client_create(audit::Actor::system("test"), label, role);
    EXPECT_TRUE(made) << made.error().full();
    return *made;
  }

  // "Authorization: Bearer …" of a token of a new client of `role`.
  std::string bearer(const std::string& role) {
    const controller::NewClient c = client(role);
    // The token comes from the access object directly, not from the token route. The result is a
    // variant: a refusal would be another alternative, and the std::get below would then throw.
    auto issued = controller_->access().issue_token(controller_->config().auth, c.id, c.secret, "127.0.0.9");
    EXPECT_TRUE(std::holds_alternative<auth::Issued>(issued));
    return "Authorization: Bearer " + std::get<auth::Issued>(issued).token;
  }

  // `credential` is a complete header line, such as root_ or the result of bearer(), not a bare
  // token.
  HttpReply post(const std::string& path, const std::string& body, const std::string& credential) {
    return call("POST", path, {credential, kJson}, body);
  }

  // curl against this server: `args` before the URL path.
  HttpReply curl(const std::string& args, const std::string& path) {
    // The `test::` qualifier is needed, as a plain `curl` would find this member and call itself.
    // `args` is one string, so headers and bodies with blanks bring their own quotes.
    return test::curl(dir_.path().string(), fmt::format("{} http://127.0.0.1:{}{}", args, port_, path));
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Entries come newest first: after a successful change and then a refused one, front() is the
  // refusal. Tests that index the result rely on this.
  std::vector<audit::Entry> audited(const std::string& action) { return test::audited(controller_->audit(), action); }

  // A whole header line carrying root's session, filled by start(). It stays empty in tests that
  // call serve() alone.
  std::string root_;
};

// The rows form one sequence on one server and cannot be reordered freely: " ann" is a duplicate
// only because "  ann  " was stored trimmed before it, fay must exist before her role is set, and
// the user named me is created before being deleted.
TEST_F(Accounts, UserEdgeCasesThroughHttp) {
  start();
  // An admin that is not root itself. With root's session, deleting root stops at the own-account
  // rule, so only this token gets as far as the last-admin rule.
  const std::string admin_token = bearer("admin");
  // The 422 texts end in a column number that the rows leave open, which is why they are compared
  // as a beginning only.
  const std::string unfit = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string reply;  // the whole body, or its beginning when `prefix`
    bool prefix = false;
    bool by_token = false;
  } cases[] = {
      {"blanks trimmed, 8 bytes", "POST", "/api/users", R"({"name":"  ann  ","password":"12345678","role":"viewer"})",
       200, R"({"ok":true})"},
      {"duplicate by blanks", "POST", "/api/users", R"({"name":" ann","password":"12345678","role":"viewer"})", 400,
       R"({"error":"user 'ann' already exists"})"},
      {"7 bytes", "POST", "/api/users", R"({"name":"bob","password":"1234567","role":"viewer"})", 400,
       R"({"error":"password must be at least 8 characters"})"},
      {"256 bytes", "POST", "/api/users",
       R"({"name":"bob","password":")" + std::string(256, 'p') + R"(","role":"viewer"})", 200, R"({"ok":true})"},
      {"257 bytes", "POST", "/api/users",
       R"({"name":"cat","password":")" + std::string(257, 'p') + R"(","role":"viewer"})", 400,
       R"({"error":"password is too long"})"},
      {"four two-byte characters", "POST", "/api/users", R"({"name":"dee","password":"éééé","role":"viewer"})", 200,
       R"({"ok":true})"},
      {"capital role", "POST", "/api/users", R"({"name":"eve","password":"12345678","role":"Admin"})", 400,
       R"({"error":"role must be admin|operator|viewer"})"},
      {"username for name", "POST", "/api/users", R"({"username":"fay","password":"12345678","role":"operator"})",
       200, R"({"ok":true})"},
      {"name and username", "POST", "/api/users",
       R"({"name":"gus","username":"gus","password":"12345678","role":"viewer"})", 422,
       unfit + "duplicate field `name` at line 1 column ", true},
      {"no role", "POST", "/api/users", R"({"name":"hal","password":"12345678"})", 422,
       unfit + "missing field `role` at line 1 column ", true},
      {"two elements", "POST", "/api/users", R"(["ivy","12345678"])", 422,
       unfit + "invalid length 2, expected struct NewUser with 3 elements at line 1 column ", true},
      {"own account", "DELETE", "/api/users/root", "", 400, R"({"error":"you cannot delete your own account"})"},
      {"unknown user", "DELETE", "/api/users/ghost", "", 400, R"({"error":"no user 'ghost'"})"},
      {"own role lowered", "POST", "/api/users/root/role", R"({"role":"operator"})", 400,
       R"({"error":"you cannot lower your own role"})"},
      {"last admin", "DELETE", "/api/users/root", "", 400, R"({"error":"cannot delete the last admin"})", false, true},
      {"role of another", "POST", "/api/users/fay/role", R"({"role":"viewer"})", 200, R"({"ok":true})"},
      {"a user named me", "POST", "/api/users", R"({"name":"me","password":"12345678","role":"viewer"})", 200,
       R"({"ok":true})"},
      {"me/password is the caller's own change", "POST", "/api/users/me/password",
       R"({"current":"not-the-password","new":"12345678"})", 400, R"({"error":"current password is incorrect"})"},
      {"DELETE of me deletes that user", "DELETE", "/api/users/me", "", 200, R"({"ok":true})"},
  };
  // Password length counts bytes, from 8 to 256 inclusive: four "é" of two bytes each make 8 and
  // pass, while "1234567" is 7 and fails. The path word "me" means the caller only in the password
  // route, where root's wrong current password is refused; DELETE on the same word removes the
  // user of that name.
  for (const auto& c : cases) {
    const HttpReply r = call(c.method, c.path, {c.by_token ? admin_token : root_, kJson}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.reply)) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
  }

  // The body `{}` lacks every field and would be unfit as JSON too, so a 415 shows that the
  // content type is judged before the fields.
  const HttpReply text = call("POST", "/api/users", {root_, "Content-Type: text/plain"}, "{}");
  EXPECT_EQ(text.status, 415);
  EXPECT_EQ(text.body, "Expected request with `Content-Type: application/json`");

  // Order of creation is kept. The refused names cat, eve, gus, hal and ivy are absent, me was
  // created and deleted again, and root outlived three attempts on its account.
  std::vector<std::string> names;
  for (const auto& user : controller_->users()) names.push_back(user.name);
  EXPECT_EQ(names, (std::vector<std::string>{"root", "ops", "ann", "bob", "dee", "fay"}));
  // Reading the file back shows that the changes were saved, not just held in memory. Index 5 is
  // fay, created as operator and later set to viewer.
  auto file = config::Config::load(dir_ / "quorvel.json");
  ASSERT_TRUE(file) << file.error().full();
  EXPECT_EQ(file->auth.users.at(2).name, "ann");
  EXPECT_EQ(file->auth.users.at(5).role, "viewer");

  // Refused creations are audited as well, with the role as it was sent. The loop searches because
  // other creations stand under the same action.
  bool refused_audited = false;
  for (const auto& e : audited("user.create")) {
    refused_audited |= e.detail == "eve (Admin) — refused: role must be admin|operator|viewer";
  }
  EXPECT_TRUE(refused_audited);
}

TEST_F(Accounts, TheListShowsNoHash) {
  start();
  const HttpReply r = call("GET", "/api/users", {root_});
  ASSERT_EQ(r.status, 200) << r.body;
  // Searches the raw text, so a hash would be found under whatever key or nesting it appeared; the
  // key sets below then pin the exact fields of each row.
  EXPECT_EQ(r.body.find("pbkdf2"), std::string::npos) << r.body;
  const json::Value users = parsed(r)["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], (json::Value{{"must_change_password", false}, {"name", "root"}, {"role", "admin"}}));
  for (const auto& row : users) EXPECT_EQ(keys(row), (std::set<std::string>{"must_change_password", "name", "role"}));
}

// Follows one user through an administrator's reset, the forced change at the next login and a
// change of her own, using the same cookie jar throughout.
TEST_F(Accounts, AResetEndsTheSessionsAndTheNextLoginMustChangeThePassword) {
  start();
  // Added after root and ops, so ann is the last user, which the users().back() check further down
  // depends on.
  ASSERT_TRUE(controller_->user_create(audit::Actor::system("test"), "ann", "ann-pass-1", "operator"));
  const std::string jar = dir_ / "ann.jar";
  // `-c` writes the session cookie to the jar and the later `-b` calls send it. Signing in again
  // stores the new session in the same jar.
  auto sign_in = [&](const std::string& password) {
    return curl(fmt::format("-H '{}' -c {} -d '{{\"name\":\"ann\",\"password\":\"{}\"}}'", kJson, jar, password),
                "/api/auth/login");
  };
  ASSERT_EQ(sign_in("ann-pass-1").status, 200);
  EXPECT_EQ(parsed(curl("-b " + jar, "/api/auth/me"))["authenticated"], true);

  EXPECT_EQ(post("/api/users/ann/password", R"({"password":"fresh-pass-2"})", root_).body, R"({"ok":true})");
  // Nothing was signed out here: the jar still holds the cookie that was authenticated a moment
  // ago, and the reset alone made it worthless.
  EXPECT_EQ(parsed(curl("-b " + jar, "/api/auth/me"))["authenticated"], false);

  const HttpReply again = sign_in("fresh-pass-2");
  EXPECT_EQ(parsed(again)["must_change_password"], true) << again.body;
  // The login with the reset password succeeds, yet its session gets no further than changing the
  // password until that is done.
  EXPECT_EQ(curl("-b " + jar, "/api/config").body, R"({"error":"password_change_required"})");
  const HttpReply changed =
      curl(fmt::format("-b {} -H '{}' -d '{{\"current\":\"fresh-pass-2\",\"new\":\"own-pass-3\"}}'", jar, kJson),
           "/api/users/me/password");
  EXPECT_EQ(changed.body, R"({"ok":true})");
  // The same cookie now works, so a user's own change lifts the restriction and keeps the session,
  // whereas the administrator's reset ended it.
  EXPECT_EQ(curl("-b " + jar, "/api/config").status, 200);
  EXPECT_TRUE(auth::verify_password("own-pass-3", controller_->users().back().password_hash));

  // Exactly one entry: the administrator's reset is not recorded under this action. An empty
  // detail marks success, a refusal carries its reason.
  const auto entries = audited("auth.password_changed");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].principal, "ann");
  EXPECT_EQ(entries[0].detail, "");
  // A wrong current password is refused and audited as such.
  const HttpReply wrong =
      curl(fmt::format("-b {} -H '{}' -d '{{\"current_password\":\"nope-nope\",\"new_password\":\"own-pass-4\"}}'",
                       jar, kJson),
           "/api/users/me/password");
  EXPECT_EQ(wrong.body, R"({"error":"current password is incorrect"})");
  EXPECT_EQ(audited("auth.password_changed").front().detail, "refused: current password is incorrect");
}

// An administrator sets a user's role to the one it has, or to another: the
// user's session is refused at once, other sessions go on.
TEST_F(Accounts, ARoleSetEndsTheUsersSessionsAlsoWhenItIsTheSameRole) {
  start();
  const std::string jar = dir_ / "ops.jar";
  // The ASSERTs are allowed because the lambda returns nothing, but a failure leaves only the
  // lambda, not the test. The state request shows that the session worked, so that the later 401
  // can be put down to the role change.
  auto sign_in = [&] {
    const HttpReply r = curl(
        fmt::format("-H '{}' -c {} -d '{{\"name\":\"ops\",\"password\":\"{}\"}}'", kJson, jar, kOpsPass),
        "/api/auth/login");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(curl("-b " + jar, "/api/state").status, 200);
  };
  // ops starts as operator, so the first round sets the role it already has and the second really
  // changes it. Each round signs in afresh because the one before ended the session.
  for (const char* role : {"operator", "viewer"}) {
    SCOPED_TRACE(role);
    sign_in();
    const HttpReply set = curl(fmt::format("-H '{}' -H '{}' -d '{{\"role\":\"{}\"}}'", root_, kJson, role),
                               "/api/users/ops/role");
    EXPECT_EQ(set.body, R"({"ok":true})");
    const HttpReply after = curl("-b " + jar, "/api/state");
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, R"({"error":"unauthorized"})");
    EXPECT_EQ(curl("-H '" + root_ + "'", "/api/users").status, 200);  // the administrator's own goes on
  }
  // The newest entry belongs to the second round, hence viewer.
  EXPECT_EQ(audited("user.role").front().detail, "ops → viewer");
}

TEST_F(Accounts, OnlyASessionHasAPasswordToChange) {
  start();
  const std::string body = R"({"current":"root-pass-1","new":"another-pass"})";
  // The body holds root's correct password, but the caller is an API client: the refusal depends
  // on the kind of caller, not on the password, and leaves no audit entry.
  const HttpReply r = post("/api/users/me/password", body, bearer("viewer"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"only a logged-in user has a password"})");
  EXPECT_TRUE(audited("auth.password_changed").empty());
}

TEST_F(Accounts, WithAccessOffNobodyHasAPasswordToChange) {
  // No credential is sent. With access control off the request is not turned away with 401 but
  // reaches the handler, which finds no user to change.
  serve(document(false));
  const HttpReply r = call("POST", "/api/users/me/password", {kJson}, R"({"current":"a","new":"bbbbbbbb"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"only a logged-in user has a password"})");
  EXPECT_TRUE(audited("auth.password_changed").empty());
}

// One client's whole life: creation, listing, three token requests, use of a token against two
// guards, deletion, and a second deletion that finds nothing.
TEST_F(Accounts, ClientsAndTokensWithCurl) {
  start();
  const std::string admin = "-H '" + root_ + "'";
  // The label is sent with blanks around it and listed below as "robot", so it is trimmed like a
  // user name.
  const HttpReply created =
      curl(fmt::format("{} -H '{}' -d '{{\"label\":\" robot \",\"role\":\"operator\"}}'", admin, kJson), "/api/clients");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("Cache-Control"), "no-store");
  const json::Value made = parsed(created);
  EXPECT_EQ(keys(made), (std::set<std::string>{"id", "note", "secret"}));
  EXPECT_EQ(made["note"], "the secret is shown once");
  // Both are kept from this reply because the listing that follows has the id but no secret.
  const std::string id = made["id"], secret = made["secret"];

  const json::Value listed = parsed(curl(admin, "/api/clients"))["clients"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys(listed[0]), (std::set<std::string>{"created", "id", "label", "role"}));
  EXPECT_EQ(listed[0]["label"], "robot");
  EXPECT_EQ(listed[0]["id"], id);

  // By Basic, by the body with an escaped underscore; "+" is a blank.
  const HttpReply basic = curl(fmt::format("-u {}:{} -d grant_type=client_credentials", id, secret), "/oauth/token");
  ASSERT_EQ(basic.status, 200) << basic.body;
  EXPECT_EQ(basic.header("Cache-Control"), "no-store");
  const json::Value token = parsed(basic);
  EXPECT_EQ(keys(token), (std::set<std::string>{"access_token", "expires_in", "scope", "token_type"}));
  EXPECT_EQ(token["access_token"].get<std::string>().size(), 43u);
  // The default of 8.0 session hours times 3600 seconds gives 28800.
  EXPECT_EQ(token["expires_in"], 28800);
  EXPECT_EQ(token["scope"], "operator");
  EXPECT_EQ(token["token_type"], "Bearer");
  // %5F is an underscore, decoded in the field's name as well as in its value, so this request
  // equals the plain spelling.
  const HttpReply by_body = curl(
      fmt::format("-d 'grant%5Ftype=client%5Fcredentials&client_id={}&client_secret={}'", id, secret), "/oauth/token");
  EXPECT_EQ(by_body.status, 200) << by_body.body;
  // The plus turns the value into "client credentials" with a blank, which is not the accepted
  // grant type, although id and secret are right.
  const HttpReply plus =
      curl(fmt::format("-d 'grant_type=client+credentials&client_id={}&client_secret={}'", id, secret), "/oauth/token");
  EXPECT_EQ(plus.status, 400);
  EXPECT_EQ(parsed(plus)["error"], "unsupported_grant_type");

  // For an issued token the principal is the client's id; for a denied one it is the caller's
  // address, as TheTokenEndpointsRefusals checks.
  bool issued_audited = false;
  for (const auto& e : audited("auth.token_issued")) issued_audited |= e.principal == id && e.origin == "rest";
  EXPECT_TRUE(issued_audited);

  // An operator's token: past the operator guard, not the admin one.
  const std::string use = fmt::format("-H 'Authorization: Bearer {}'", token["access_token"].get<std::string>());
  EXPECT_EQ(curl(use, "/api/config").status, 200);
  const HttpReply users = curl(use, "/api/users");
  EXPECT_EQ(users.status, 403);
  EXPECT_EQ(users.body, R"({"error":"forbidden","required":"admin"})");

  // Deleted, the client's tokens end at once.
  EXPECT_EQ(curl(admin + " -X DELETE", "/api/clients/" + id).body, R"({"ok":true})");
  const HttpReply after = curl(use, "/api/config");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"error":"unauthorized"})");
  // Deleting again is an error that names the id, not a silent success. The doubled braces are
  // fmt's escape for single ones.
  EXPECT_EQ(curl(admin + " -X DELETE", "/api/clients/" + id).body,
            fmt::format(R"({{"error":"no API client '{}'"}})", id));
}

TEST_F(Accounts, ClientCreationBodies) {
  start();
  const std::string unfit = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    const char* body;
    int status;
    std::string reply;  // the whole body, or its beginning for a 422
  } cases[] = {
      {R"({"role":"viewer"})", 200, ""},
      {R"({"label":"x","role":"Operator"})", 400, R"({"error":"role must be admin|operator|viewer"})"},
      {R"({"label":"x"})", 422, unfit + "missing field `role` at line 1 column "},
      {R"(["x"])", 422, unfit + "invalid length 1, expected struct NewClient with 2 elements at line 1 column "},
  };
  // Every string starts with the empty one, so the first row checks the status alone; its reply
  // carries a newly made id and secret.
  for (const auto& c : cases) {
    const HttpReply r = post("/api/clients", c.body, root_);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.body << ": " << r.body;
  }
  // Only the first row created a client, and its missing label was read as an empty one.
  const auto clients = controller_->api_clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].label, "");
  // Two entries for four requests: the creation and the refused role. The two 422 bodies never
  // became a creation attempt. Newest first, the refusal is entry 0, and only the end of its
  // detail is pinned.
  const auto entries = audited("client.create");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].detail.ends_with("'x' (Operator) — refused: role must be admin|operator|viewer"))
      << entries[0].detail;
}

// A wrong secret and an unknown id get the same answer, so the reply does not tell which ids
// exist. Credentials in a decodable Basic header take precedence over the body; a header that does
// not decode is passed over and the body's are used.
TEST_F(Accounts, TheTokenEndpointsRefusals) {
  start();
  const controller::NewClient c = client("viewer");
  const struct {
    const char* what;
    std::string args;
    int status;
    std::string reply;
  } cases[] = {
      {"no grant type", fmt::format("-d 'client_id={}&client_secret={}'", c.id, c.secret), 400,
       R"({"error":"unsupported_grant_type","error_description":"grant_type must be client_credentials"})"},
      {"no credentials", "-d grant_type=client_credentials", 400,
       R"j({"error":"invalid_request","error_description":"client credentials missing (Basic auth or client_id/client_secret)"})j"},
      {"an id alone", fmt::format("-d 'grant_type=client_credentials&client_id={}'", c.id), 400,
       R"j({"error":"invalid_request","error_description":"client credentials missing (Basic auth or client_id/client_secret)"})j"},
      {"wrong secret", fmt::format("-u {}:wrong -d grant_type=client_credentials", c.id), 401,
       R"({"error":"invalid_client","error_description":"unknown client or wrong secret"})"},
      {"unknown id", fmt::format("-u qc_0000000000000000:{} -d grant_type=client_credentials", c.secret), 401,
       R"({"error":"invalid_client","error_description":"unknown client or wrong secret"})"},
      {"Basic wins over the body",
       fmt::format("-u {}:{} -d 'grant_type=client_credentials&client_id={}&client_secret=wrong'", c.id, c.secret,
                   c.id),
       200, ""},
      {"a Basic header that does not decode",
       fmt::format("-H 'Authorization: Basic !!!' -d 'grant_type=client_credentials&client_id={}&client_secret={}'",
                   c.id, c.secret),
       200, ""},
  };
  // All rows come from one address, and seven requests stay under the ten a minute it is allowed.
  // A much longer table could start to receive 429.
  for (const auto& row : cases) {
    const HttpReply r = curl(row.args, "/oauth/token");
    EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
    // An empty reply marks the rows that succeed, whose body holds a fresh token and cannot be
    // compared as text.
    if (row.reply.empty()) continue;
    EXPECT_EQ(r.body, row.reply) << row.what;
  }
  bool denied_audited = false;
  for (const auto& e : audited("auth.token_denied")) {
    // No client was authenticated, so the principal is the address and the id that was tried
    // stands in the detail.
    denied_audited |= e.detail == fmt::format("client '{}'", c.id) && e.principal == "127.0.0.1";
  }
  EXPECT_TRUE(denied_audited);
}

TEST_F(Accounts, TheEleventhTokenRequestFromOneAddressInAMinuteIs429) {
  start();
  const controller::NewClient c = client("viewer");
  const std::string right = fmt::format("-u {}:{} -d grant_type=client_credentials", c.id, c.secret);
  const std::string wrong = fmt::format("-u {}:wrong -d grant_type=client_credentials", c.id);
  // Successes count as well as failures: one right request and nine wrong ones use up the ten
  // attempts.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(curl("--interface 127.0.0.77 " + (i == 0 ? right : wrong), "/oauth/token").status, i == 0 ? 200 : 401)
        << i;
  }
  // The credentials are right this time, so the 429 shows that the limit applies whatever the
  // secret.
  const HttpReply limited = curl("--interface 127.0.0.77 " + right, "/oauth/token");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"invalid_request","error_description":"too many attempts — wait a minute"})");
  // The address's first five refusals are written one each; the rest, the
  // limited one included, wait for the minute's sum.
  const auto denied = audited("auth.token_denied");
  ASSERT_EQ(denied.size(), audit::Audit::kRefusalsPerMinute);
  EXPECT_EQ(denied.front().detail, fmt::format("client '{}'", c.id));
  EXPECT_EQ(denied.front().principal, "127.0.0.77");
  // Another address has its own count.
  EXPECT_EQ(curl("--interface 127.0.0.78 " + right, "/oauth/token").status, 200);
}

// The three requests show the order of the checks: the grant type first, then whether credentials
// are present, and only then that access control is off. No client exists here, so the id and
// secret are made up.
TEST_F(Accounts, WithAccessOffATokenIsNeverIssued) {
  serve(document(false));
  const HttpReply with = curl("-u qc_1:qs_2 -d grant_type=client_credentials", "/oauth/token");
  EXPECT_EQ(with.status, 400);
  EXPECT_EQ(with.body,
            R"({"error":"invalid_request","error_description":"authentication is disabled — every request is already accepted"})");
  const HttpReply without = curl("-d grant_type=client_credentials", "/oauth/token");
  EXPECT_EQ(parsed(without)["error_description"], "client credentials missing (Basic auth or client_id/client_secret)");
  EXPECT_EQ(parsed(curl("-d grant_type=password", "/oauth/token"))["error"], "unsupported_grant_type");
}

TEST_F(Accounts, ATokenLivesTheSessionHours) {
  // 0.1 hours times 3600 seconds is 360, which shows that a token's lifetime follows the
  // configured session length and is given in seconds.
  start(0.1);
  const controller::NewClient c = client("admin");
  const HttpReply r = curl(fmt::format("-u {}:{} -d grant_type=client_credentials", c.id, c.secret), "/oauth/token");
  EXPECT_EQ(parsed(r)["expires_in"], 360) << r.body;
  EXPECT_EQ(parsed(r)["scope"], "admin");
}

TEST_F(Accounts, TheOidcStub) {
  start();
  const HttpReply off = curl("", "/api/auth/oidc/start");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, R"({"error":"OIDC is not enabled","issuer":""})");

  config::Config d = document(true);
  d.auth.oidc.enabled = true;
  d.auth.oidc.issuer = "https://id.example";
  // The first server is dropped before another is served from the new configuration. No credential
  // is sent in either half, so the route answers without a login: 404 while OIDC is disabled, 501
  // once it is enabled.
  server_.reset();
  serve(std::move(d));
  const HttpReply on = curl("", "/api/auth/oidc/start");
  EXPECT_EQ(on.status, 501);
  EXPECT_EQ(on.body,
            R"({"error":"OIDC is configured but not built in this version — see README 'Users, roles and API access'","issuer":"https://id.example"})");
}

// Eight callers ask for tokens of one client, each from its own address,
// while the client is deleted: once all have answered, no token of that
// client is left, whichever side of the deletion its check fell on.
TEST_F(Accounts, ADeletedClientKeepsNoTokenIssuedDuringItsDeletion) {
  start();
  const controller::NewClient c = client("operator");
  std::atomic<bool> deleted{false};
  std::atomic<int> issued_before{0};
  std::mutex tokens_mutex;
  std::vector<std::string> tokens;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is shared by
    // reference, so the threads must be joined before these locals go out of scope.
    callers.emplace_back([&, i] {
      // Ten attempts a minute per address: the limit is never what answers.
      for (int attempt = 0; attempt < 10; ++attempt) {
        // Read before the request is sent: when it is true, the whole request ran after the
        // deletion, and the caller stops after that one. A flag read afterwards could not tell
        // this from a request that overlapped the deletion.
        const bool after_deletion = deleted.load();
        const HttpReply r = curl(fmt::format("--interface 127.0.0.{} -u {}:{} -d grant_type=client_credentials",
                                             40 + i, c.id, c.secret),
                                 "/oauth/token");
        EXPECT_TRUE(r.status == 200 || r.status == 401) << r.status << " " << r.body;
        if (r.status == 200) {
          // Counts only tokens whose reply arrived before the flag was set; the main thread waits
          // for four of them.
          if (!deleted.load()) ++issued_before;
          std::lock_guard lock(tokens_mutex);
          tokens.push_back(parsed(r)["access_token"]);
        }
        if (after_deletion) break;
      }
    });
  }
  // Deleting only after four tokens were issued makes sure there is something to revoke. Eight
  // callers with ten attempts each make at most 80 requests, so others may still be under way.
  ASSERT_TRUE(test::eventually([&] { return issued_before.load() >= 4; }, std::chrono::seconds(60)));
  const HttpReply gone = call("DELETE", "/api/clients/" + c.id, {root_});
  deleted = true;
  EXPECT_EQ(gone.body, R"({"ok":true})");
  // After the joins no thread writes to `tokens`, so it can be read below without the lock.
  for (auto& t : callers) t.join();

  ASSERT_FALSE(tokens.empty());
  for (const auto& token : tokens) {
    // Each token is tried twice, against the access object itself and through a real request, so
    // neither may still accept it.
    EXPECT_FALSE(controller_->access().bearer(token).has_value());
    EXPECT_EQ(call("GET", "/api/auth/me", {"Authorization: Bearer " + token}).body.find("\"authenticated\":true"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel::web
