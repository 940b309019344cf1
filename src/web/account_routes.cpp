/*
 * Turns account requests into controller calls and the results into replies. The `with_...`
 * templates run the input readers in a fixed order and return the first refusal as the reply, so a
 * handler's lambda runs only once its inputs are in hand. The two lists read no caller and rely on
 * the admin group of their table rows. The token handler reads a form body instead, takes the
 * credentials from the header or that body, and checks them against one copy of the configuration;
 * what the check decides goes to the audit log. `account_routes` ties the handlers to their paths.
 */
#include "web/account_routes.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "auth/auth_header.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/audit.hpp"
#include "control/controller.hpp"
#include "web/accounts.hpp"
#include "web/body.hpp"
#include "web/caller.hpp"
#include "web/guard.hpp"
#include "web/routes.hpp"

namespace quorvel::web {

namespace {

// A secret in a reply must not be kept by any cache on the way.
Reply not_stored(Reply reply) {
  // Added behind the headers the reply already has; status and body stay as they were.
  reply.headers.push_back({"Cache-Control", "no-store"});
  return reply;
}

// The token endpoint's refusals: {"error": code, "error_description": text}.
Reply token_error(std::uint16_t status, std::string_view code, std::string_view description) {
  // The codes passed in are those of the OAuth 2.0 standard, which client programs match on. The
  // description is free text for a person and can be reworded.
  return json_reply(status, json::Value{{"error", code}, {"error_description", description}});
}

// Also the answer when `grant_type` is absent, since an absent field compares unequal to the
// expected word.
Reply unsupported_grant() { return token_error(400, "unsupported_grant_type", "grant_type must be client_credentials"); }
Reply credentials_missing() {
  return token_error(400, "invalid_request", "client credentials missing (Basic auth or client_id/client_secret)");
}
// Sent after the form has been read, so a request that lacks credentials as well hears about those
// first.
Reply access_off() {
  return token_error(400, "invalid_request", "authentication is disabled — every request is already accepted");
}
// The standard has no code for rate limiting, so the 429 status is what tells this refusal from
// the other `invalid_request` replies.
Reply too_many() { return token_error(429, "invalid_request", "too many attempts — wait a minute"); }
// One text for an unknown id, a wrong secret and a check that threw, so the reply does not reveal
// which of them it was.
Reply invalid_client() { return token_error(401, "invalid_client", "unknown client or wrong secret"); }

// Either string may be empty: `client_id=` in the form counts as a given field, and the empty text
// goes on to `issue_token` as it stands.
struct Credentials {
  std::string id;
  std::string secret;
};

// From a Basic header that decodes, else from both body fields.
std::optional<Credentials> credentials_of(const Request& request, std::string_view body) {
  // A header that is not a readable Basic one is no error here; the body fields are tried next.
  // Once Basic decodes, the body's pair is not looked at, even if it differs.
  if (auto header = request.header("Authorization"); header && visible_ascii(*header)) {
    if (auto basic = auth::basic(*header)) return Credentials{std::move(basic->first), std::move(basic->second)};
  }
  // Both fields must be there. An id from one source is never joined with a secret from the other.
  auto id = form_field(body, "client_id");
  auto secret = form_field(body, "client_secret");
  if (!id || !secret) return std::nullopt;
  return Credentials{std::move(*id), std::move(*secret)};
}

// The handler's inputs in their order: the caller, then the body record.
template <class Body, class Call>
Reply with_body(const Request& request, Call call) {
  // The caller comes first, so a request without a valid one is refused before its body is parsed.
  auto caller = caller_of(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return std::move(*refusal);
  auto body = read_body<Body>(request);
  if (auto* refusal = std::get_if<Reply>(&body)) return std::move(*refusal);
  // The lambda gets references into the local variants `caller` and `body`; they hold only until
  // this call returns, so nothing may keep them.
  return call(std::get<auth::Principal>(caller), std::get<Body>(body));
}

// The caller, then the path segment `name`, then the body record.
template <class Body, class Call>
Reply with_segment_and_body(const Request& request, std::string_view name, Call call) {
  // The order decides which refusal a request with several faults receives: with a bad segment and
  // a bad body, the segment's reply is sent and the body is not read.
  auto caller = caller_of(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return std::move(*refusal);
  auto segment = segment_text(request, name);
  if (auto* refusal = std::get_if<Reply>(&segment)) return std::move(*refusal);
  auto body = read_body<Body>(request);
  if (auto* refusal = std::get_if<Reply>(&body)) return std::move(*refusal);
  return call(std::get<auth::Principal>(caller), std::get<std::string>(segment), std::get<Body>(body));
}

// The caller, then the path segment `name`.
template <class Call>
Reply with_segment(const Request& request, std::string_view name, Call call) {
  // A body sent along with such a request is ignored.
  auto caller = caller_of(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return std::move(*refusal);
  auto segment = segment_text(request, name);
  if (auto* refusal = std::get_if<Reply>(&segment)) return std::move(*refusal);
  return call(std::get<auth::Principal>(caller), std::get<std::string>(segment));
}

}  // namespace

// ---- Users ----

Reply users_list(const Request& request) {
  // Fields are picked one by one, so a field added to `UserRec` does not reach the reply until it
  // is named here.
  json::Value rows = json::Value::array();
  for (const config::UserRec& user : request.controller->users()) {
    rows.push_back({{"must_change_password", user.must_change_password}, {"name", user.name}, {"role", user.role}});
  }
  return json_reply(200, json::Value{{"users", std::move(rows)}});
}

// The role travels as plain text; whether it names a real role is for the controller to answer,
// and `outcome` turns that answer into the reply.
Reply users_create(const Request& request) {
  return with_body<NewUser>(request, [&](const auth::Principal& caller, const NewUser& body) {
    return outcome(request.controller->user_create(caller.actor(), body.name, body.password, body.role));
  });
}

Reply users_delete(const Request& request) {
  return with_segment(request, "name", [&](const auth::Principal& caller, const std::string& name) {
    return outcome(request.controller->user_delete(caller.actor(), name));
  });
}

Reply users_role(const Request& request) {
  return with_segment_and_body<RoleBody>(
      request, "name", [&](const auth::Principal& caller, const std::string& name, const RoleBody& body) {
        return outcome(request.controller->user_set_role(caller.actor(), name, body.role));
      });
}

// Takes the account from the path and asks for no current password, unlike `change_password`; the
// admin group on its route is what separates the two.
Reply users_reset_password(const Request& request) {
  return with_segment_and_body<PasswordBody>(
      request, "name", [&](const auth::Principal& caller, const std::string& name, const PasswordBody& body) {
        return outcome(request.controller->user_reset_password(caller.actor(), name, body.password));
      });
}

Reply change_password(const Request& request) {
  return with_body<PasswordChange>(request, [&](const auth::Principal& caller, const PasswordChange& body) {
    // Must stand before the controller call, which uses `caller.name` as the account to change.
    // That name comes from the caller and not from the request, so nobody can reach another user's
    // password this way.
    if (caller.kind != auth::Kind::session) return error_reply(400, "only a logged-in user has a password");
    return outcome(request.controller->user_change_password(caller.actor(), caller.name, body.current_password,
                                                            body.new_password));
  });
}

// ---- API clients ----

Reply clients_list(const Request& request) {
  // The secret is left out of the rows; the reply of `clients_create` is the one place here that
  // shows it.
  json::Value rows = json::Value::array();
  for (const config::ApiClientRec& client : request.controller->api_clients()) {
    rows.push_back({{"created", client.created}, {"id", client.id}, {"label", client.label}, {"role", client.role}});
  }
  return json_reply(200, json::Value{{"clients", std::move(rows)}});
}

Reply clients_create(const Request& request) {
  return with_body<NewClient>(request, [&](const auth::Principal& caller, const NewClient& body) {
    // `outcome` is not used because the success reply needs the new id and secret out of `made`.
    auto made = request.controller->client_create(caller.actor(), body.label, body.role);
    if (!made) return error_reply(400, made.error().full());
    return not_stored(
        json_reply(200, json::Value{{"id", made->id}, {"note", "the secret is shown once"}, {"secret", made->secret}}));
  });
}

Reply clients_delete(const Request& request) {
  return with_segment(request, "id", [&](const auth::Principal& caller, const std::string& id) {
    return outcome(request.controller->client_delete(caller.actor(), id));
  });
}

// ---- Tokens ----

Reply oauth_token(const Request& request) {
  // `body` below is a view and owns nothing; `form_field` returns strings of its own, so the
  // credentials do not depend on it.
  auto text = body_text(request);
  if (auto* refusal = std::get_if<Reply>(&text)) return std::move(*refusal);
  const std::string_view body = std::get<std::string_view>(text);
  if (form_field(body, "grant_type") != "client_credentials") return unsupported_grant();
  const std::optional<Credentials> given = credentials_of(request, body);
  if (!given) return credentials_missing();
  controller::Controller& controller = *request.controller;
  // A single copy serves both the `enabled` test and the credential check, so a configuration
  // change between the two cannot split them.
  const config::Config document = controller.config();
  if (!document.auth.enabled) return access_off();

  // Refusals are filed under the peer's address, because the client id in the request is still
  // unproven at that point.
  const std::string& peer = request.who.peer.ip;
  const audit::Actor from_peer = audit::Actor::rest(peer);
  // Starts out as a refusal. If `issue_token` throws, the assignment never happens and this value
  // stays, so an unfinished check cannot end in a token.
  std::variant<auth::Issued, auth::Denied> issued = auth::Denied::credentials;
  try {
    issued = controller.access().issue_token(document.auth, given->id, given->secret, peer);
  } catch (const std::exception&) {
    // A check that could not finish refuses like a wrong secret.
  }
  audit::Audit& audit = controller.audit();
  // Tested apart from the other denials because it has its own audit text and its own 429 reply.
  if (const auto* denied = std::get_if<auth::Denied>(&issued); denied && *denied == auth::Denied::rate_limited) {
    audit.write_refusal(from_peer, peer, "auth.token_denied",
                        fmt::format("rate limited (client '{}')", text::excerpt(given->id)));
    return too_many();
  }
  // The registry files a token only for the client as the live document
  // holds it, so one deleted after the copy above was taken is refused.
  const auto* token = std::get_if<auth::Issued>(&issued);
  // Null for any denial other than the rate limit, including the starting value left behind by an
  // exception.
  if (token == nullptr) {
    audit.write_refusal(from_peer, peer, "auth.token_denied",
                        fmt::format("client '{}'", text::excerpt(given->id)));
    return invalid_client();
  }
  // The scope is the role the issued token carries. A `scope` field in the form is not read.
  const std::string scope(auth::role_word(token->role));
  // The id is proven by now, so the entry is filed under the client and the address moves into the
  // text. The token itself stays out of the log.
  audit.write(audit::Actor::rest(given->id), "auth.token_issued", fmt::format("{} from {}", scope, peer));
  return not_stored(json_reply(200, json::Value{{"access_token", token->token},
                                                {"expires_in", token->lifetime_s},
                                                {"scope", scope},
                                                {"token_type", "Bearer"}}));
}

// Both replies name the configured issuer, also when the sign-in is off; only the status and the
// error text differ.
Reply oidc_start(const Request& request) {
  const config::OidcConfig oidc = request.controller->config().auth.oidc;
  if (oidc.enabled) {
    return json_reply(
        501, json::Value{{"error",
                          "OIDC is configured but not built in this version — see README 'Users, roles and API access'"},
                         {"issuer", oidc.issuer}});
  }
  return json_reply(404, json::Value{{"error", "OIDC is not enabled"}, {"issuer", oidc.issuer}});
}

// A POST to `/api/users/me/password` fits both password patterns, and the two differ in group and
// handler. A change to these rows or to the route matching must keep `me` going to
// `change_password`. Rows that end at the handler use the defaults of `Route` for the remaining
// values.
Routes account_routes() {
  // Every change writes the configuration file: on the pool, as do the
  // password hashes and checks.
  return {
      {Method::get, "/api/users", Group::admin, users_list},
      {Method::post, "/api/users", Group::admin, users_create, false, Runs::pool},
      {Method::delete_, "/api/users/{name}", Group::admin, users_delete, false, Runs::pool},
      {Method::post, "/api/users/{name}/role", Group::admin, users_role, false, Runs::pool},
      {Method::post, "/api/users/{name}/password", Group::admin, users_reset_password, false, Runs::pool},
      {Method::post, "/api/users/me/password", Group::viewer, change_password, false, Runs::pool},
      {Method::get, "/api/clients", Group::admin, clients_list},
      {Method::post, "/api/clients", Group::admin, clients_create, false, Runs::pool},
      {Method::delete_, "/api/clients/{id}", Group::admin, clients_delete, false, Runs::pool},
      {Method::post, "/oauth/token", Group::unguarded, oauth_token, false, Runs::pool},
      {Method::get, "/api/auth/oidc/start", Group::unguarded, oidc_start},
  };
}

}  // namespace quorvel::web
