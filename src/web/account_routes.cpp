#include "web/account_routes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth_header.hpp"
#include "base/json.hpp"
#include "config/audit.hpp"

namespace quorvel::web {

namespace {

Reply json_reply(std::uint16_t status, const json::Value& body) {
  return Reply{status, json::to_text(body, json::Layout::compact)};
}

// The token endpoint's refusals.
Reply token_error(std::uint16_t status, std::string_view code, std::string_view description) {
  return json_reply(status, json::Value{{"error", code}, {"error_description", description}});
}

Reply unsupported_grant() {
  return token_error(400, "unsupported_grant_type", "grant_type must be client_credentials");
}
Reply credentials_missing() {
  return token_error(400, "invalid_request", "client credentials missing (Basic auth or client_id/client_secret)");
}
Reply access_off() {
  return token_error(400, "invalid_request", "authentication is disabled — every request is already accepted");
}
Reply too_many() { return token_error(429, "invalid_request", "too many attempts — wait a minute"); }
Reply invalid_client() { return token_error(401, "invalid_client", "unknown client or wrong secret"); }

// Bytes 32 to 126 and tab: a header value any other byte is in counts as
// absent.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

struct Credentials {
  std::string id;
  std::string secret;
};

// From a usable Basic header, else from both body fields.
std::optional<Credentials> credentials_of(std::optional<std::string_view> authorization, std::string_view body) {
  if (authorization && visible_ascii(*authorization)) {
    if (auto basic = auth::basic(*authorization)) return Credentials{std::move(basic->first), std::move(basic->second)};
  }
  auto id = form_field(body, "client_id");
  auto secret = form_field(body, "client_secret");
  if (!id || !secret) return std::nullopt;
  return Credentials{std::move(*id), std::move(*secret)};
}

bool client_exists(controller::Controller& controller, std::string_view id) {
  const auto clients = controller.api_clients();
  return std::any_of(clients.begin(), clients.end(), [&](const config::ApiClientRec& c) { return c.id == id; });
}

}  // namespace

// ---- Users ----

Reply users_list(controller::Controller& controller) {
  json::Value rows = json::Value::array();
  for (const config::UserRec& user : controller.users()) {
    rows.push_back({{"name", user.name}, {"role", user.role}, {"must_change_password", user.must_change_password}});
  }
  return json_reply(200, json::Value{{"users", std::move(rows)}});
}

Reply users_create(controller::Controller& controller, const auth::Principal& caller, const NewUser& body) {
  return outcome(controller.user_create(caller.actor(), body.name, body.password, body.role));
}

Reply users_delete(controller::Controller& controller, const auth::Principal& caller, std::string_view name) {
  return outcome(controller.user_delete(caller.actor(), name));
}

Reply users_role(controller::Controller& controller, const auth::Principal& caller, std::string_view name,
                 const RoleBody& body) {
  return outcome(controller.user_set_role(caller.actor(), name, body.role));
}

Reply users_reset_password(controller::Controller& controller, const auth::Principal& caller,
                           std::string_view name, const PasswordBody& body) {
  return outcome(controller.user_reset_password(caller.actor(), name, body.password));
}

Reply change_password(controller::Controller& controller, const auth::Principal& caller,
                      const PasswordChange& body) {
  if (caller.kind != auth::Kind::session) {
    return json_reply(400, json::Value{{"error", "only a logged-in user has a password"}});
  }
  return outcome(
      controller.user_change_password(caller.actor(), caller.name, body.current_password, body.new_password));
}

// ---- API clients ----

Reply clients_list(controller::Controller& controller) {
  json::Value rows = json::Value::array();
  for (const config::ApiClientRec& client : controller.api_clients()) {
    rows.push_back({{"id", client.id}, {"label", client.label}, {"role", client.role}, {"created", client.created}});
  }
  return json_reply(200, json::Value{{"clients", std::move(rows)}});
}

Reply clients_create(controller::Controller& controller, const auth::Principal& caller, const NewClient& body) {
  auto made = controller.client_create(caller.actor(), body.label, body.role);
  if (!made) return json_reply(400, json::Value{{"error", made.error().full()}});
  return json_reply(200, json::Value{{"id", made->id}, {"note", "the secret is shown once"}, {"secret", made->secret}});
}

Reply clients_delete(controller::Controller& controller, const auth::Principal& caller, std::string_view id) {
  return outcome(controller.client_delete(caller.actor(), id));
}

// ---- Tokens ----

Reply oauth_token(controller::Controller& controller, std::string_view peer,
                  std::optional<std::string_view> authorization, std::string_view body) {
  if (form_field(body, "grant_type") != "client_credentials") return unsupported_grant();
  const std::optional<Credentials> given = credentials_of(authorization, body);
  if (!given) return credentials_missing();
  const config::Config document = controller.config();
  if (!document.auth.enabled) return access_off();

  audit::Audit& audit = controller.audit();
  const audit::Actor from_peer = audit::Actor::rest(std::string(peer));
  auto issued = controller.access().issue_token(document.auth, given->id, given->secret, peer);
  if (const auto* denied = std::get_if<auth::Denied>(&issued); denied && *denied == auth::Denied::rate_limited) {
    audit.write(from_peer, "auth.token_denied", fmt::format("rate limited (client '{}')", given->id));
    return too_many();
  }
  // The secret was checked against the copy taken above: a client deleted
  // since then keeps no token. Its deletion drops the tokens it finds, and
  // this one was filed before the look below.
  const auto* token = std::get_if<auth::Issued>(&issued);
  if (token != nullptr && !client_exists(controller, given->id)) {
    controller.access().drop_client(given->id);
    token = nullptr;
  }
  if (token == nullptr) {
    audit.write(from_peer, "auth.token_denied", fmt::format("client '{}'", given->id));
    return invalid_client();
  }
  audit.write(audit::Actor::rest(given->id), "auth.token_issued",
              fmt::format("{} from {}", auth::role_word(token->role), peer));
  return json_reply(200, json::Value{{"access_token", token->token},
                                     {"expires_in", token->lifetime_s},
                                     {"scope", auth::role_word(token->role)},
                                     {"token_type", "Bearer"}});
}

Reply oidc_start(controller::Controller& controller) {
  const config::OidcConfig oidc = controller.config().auth.oidc;
  if (oidc.enabled) {
    return json_reply(501, json::Value{{"error",
                                        "OIDC is configured but not built in this version — see README 'Users, "
                                        "roles and API access'"},
                                       {"issuer", oidc.issuer}});
  }
  return json_reply(404, json::Value{{"error", "OIDC is not enabled"}, {"issuer", oidc.issuer}});
}

}  // namespace quorvel::web
