// The user, API-client and token endpoints, and the stub of the OpenID
// Connect login. Thin layers: the controller's account operations check,
// save and audit; the handlers read their inputs and shape the replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "control/controller.hpp"
#include "web/accounts.hpp"
#include "web/reply.hpp"

namespace quorvel::web {

// GET /api/users: {"users":[{must_change_password, name, role}]}.
Reply users_list(controller::Controller& controller);
// POST /api/users.
Reply users_create(controller::Controller& controller, const auth::Principal& caller, const NewUser& body);
// DELETE /api/users/{name}.
Reply users_delete(controller::Controller& controller, const auth::Principal& caller, std::string_view name);
// POST /api/users/{name}/role.
Reply users_role(controller::Controller& controller, const auth::Principal& caller, std::string_view name,
                 const RoleBody& body);
// POST /api/users/{name}/password.
Reply users_reset_password(controller::Controller& controller, const auth::Principal& caller,
                           std::string_view name, const PasswordBody& body);
// POST /api/users/me/password: only a caller signed in with a session has
// a password to change.
Reply change_password(controller::Controller& controller, const auth::Principal& caller,
                      const PasswordChange& body);

// GET /api/clients: {"clients":[{created, id, label, role}]}.
Reply clients_list(controller::Controller& controller);
// POST /api/clients: the id and the secret, shown this once.
Reply clients_create(controller::Controller& controller, const auth::Principal& caller, const NewClient& body);
// DELETE /api/clients/{id}.
Reply clients_delete(controller::Controller& controller, const auth::Principal& caller, std::string_view id);

// POST /oauth/token, the client-credentials grant: `authorization` is the
// request's first Authorization header, `peer` the caller's IP address
// text, `body` the form body. Audits what it issues and refuses.
Reply oauth_token(controller::Controller& controller, std::string_view peer,
                  std::optional<std::string_view> authorization, std::string_view body);

// GET /api/auth/oidc/start: OpenID Connect sign-in is not built in.
Reply oidc_start(controller::Controller& controller);

}  // namespace quorvel::web
