/*
 * Judges a sign-in, ends a session and describes the caller. A login body goes through the
 * controller's access object, whose verdict becomes either a session cookie or a refusal, with an
 * audit entry for both. Sign-out and the description work from the cookie and the principal that
 * the request already carries. These handlers keep no state between requests; sessions are opened
 * and ended through the controller.
 */
#include "web/login.hpp"

#include <exception>

#include <fmt/format.h>

#include "auth/auth_secret.hpp"
#include "base/num.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "control/controller.hpp"
#include "web/body.hpp"
#include "web/guard.hpp"
#include "web/routes.hpp"

namespace quorvel::web {

// The unused pointer only picks the overload for this record type. The table is built on the first
// call and shared by later ones.
const record::Table<LoginBody>& record_table(const LoginBody*) {
  using R = LoginBody;
  static const record::Table<R> table(
      "LoginBody", {record::also(record::required(record::field("name", &R::name)), {"username"}),
                    record::required(record::field("password", &R::password))});
  return table;
}

// Worked values: 12 hours gives Max-Age=43200, and 0.0001 hours is 0.36 seconds, cut to 0, which
// makes the browser drop the cookie at once.
std::string session_cookie_text(std::string_view id, double session_hours) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}", kSessionCookie, id,
                     num::saturate<std::uint64_t>(session_hours * 3600.0));
}

Reply login(const Request& request) {
  auto body = read_body<LoginBody>(request);
  // The body is read before the access setting is looked at, so a malformed one is refused even
  // with access control off.
  if (auto* refusal = std::get_if<Reply>(&body)) return std::move(*refusal);
  const LoginBody& credentials = std::get<LoginBody>(body);
  controller::Controller& controller = *request.controller;
  const std::string& peer = request.who.peer.ip;
  if (!controller.config().auth.enabled) {
    return json_reply(200, json::Value{{"auth_enabled", false}, {"name", peer}, {"ok", true}, {"role", "admin"}});
  }

  // One copy serves both the check and the cookie's lifetime, so a configuration change during the
  // check cannot mix two settings.
  const config::Config config = controller.config();
  // Starts as a refusal: when the login call throws, the assignment never happens and this value
  // stands.
  std::variant<auth::Login, auth::Denied> outcome = auth::Denied::credentials;
  try {
    outcome = controller.access().login(config.auth, credentials.name, credentials.password, peer);
  } catch (const std::exception&) {
    // A check that could not finish refuses like a wrong password.
  }
  audit::Audit& audit = controller.audit();
  if (const auto* done = std::get_if<auth::Login>(&outcome)) {
    const auth::Principal& who = done->principal;
    audit.write_ch(who.actor(), 0, "auth.login", fmt::format("{} from {}", auth::role_word(who.role), peer));
    Reply reply = json_reply(200, json::Value{{"must_change_password", who.must_change_password},
                                              {"name", who.name},
                                              {"ok", true},
                                              {"role", std::string(auth::role_word(who.role))}});
    reply.headers.push_back({"Set-Cookie", session_cookie_text(done->session_id, config.auth.session_hours)});
    return reply;
  }
  // A stranger's refusals: a few a minute per address, the rest summed.
  const std::string name = text::excerpt(credentials.name);
  // The get cannot throw here, since a successful login has returned above.
  if (std::get<auth::Denied>(outcome) == auth::Denied::rate_limited) {
    audit.write_refusal(audit::Actor::web(peer), peer, "auth.login_failed", fmt::format("rate limited (user '{}')", name));
    return error_reply(429, "too many attempts — wait a minute");
  }
  audit.write_refusal(audit::Actor::web(peer), peer, "auth.login_failed", fmt::format("user '{}'", name));
  Reply reply = error_reply(401, "invalid name or password");
  // The handler does not sleep; it hands the wait over with the reply.
  reply.pause = kRefusalPause;
  return reply;
}

Reply logout(const Request& request) {
  controller::Controller& controller = *request.controller;
  if (auto id = session_cookie(request.headers)) controller.access().logout(*id);
  // The cookie's session is ended above whatever the principal is, but only a caller signed in by
  // session leaves an audit entry.
  if (const auto& who = request.who.principal; who && who->kind == auth::Kind::session) {
    controller.audit().write_ch(who->actor(), 0, "auth.logout", "");
  }
  Reply reply = success();
  reply.headers.push_back({"Set-Cookie", std::string(kClearingCookie)});
  return reply;
}

Reply me(const Request& request) {
  const config::Config config = request.controller->config();
  // Whether the first administrator's one-time password still waits to be
  // used: the sign-in page then names its file. Never the password itself.
  const bool first_login =
      auth::first_login_pending(config, request.controller->config_path().string());
  json::Value out{{"auth_enabled", config.auth.enabled},
                  {"first_login_pending", first_login},
                  {"oidc_enabled", config.auth.oidc.enabled},
                  {"users_configured", !config.auth.users.empty()}};
  // Without a principal the reply has no kind, name or role at all, so a client must look at
  // "authenticated" first.
  if (const auto& who = request.who.principal) {
    out["authenticated"] = true;
    out["kind"] = std::string(auth::kind_word(who->kind));
    out["must_change_password"] = who->must_change_password;
    out["name"] = who->name;
    out["role"] = std::string(auth::role_word(who->role));
  } else {
    out["authenticated"] = false;
  }
  return json_reply(200, out);
}

// Sign-in and the description are unguarded because a caller needs them before having a session.
Routes session_routes() {
  return {
      {Method::post, "/api/auth/login", Group::unguarded, login, false, Runs::pool},
      {Method::get, "/api/auth/me", Group::unguarded, me},
      {Method::post, "/api/auth/logout", Group::viewer, logout},
  };
}

}  // namespace quorvel::web
