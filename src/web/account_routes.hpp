// The user, API-client and token endpoints, and the stub of the OpenID
// Connect sign-in. Thin layers: the controller's account operations check,
// save and audit; the handlers read their inputs (the caller, the path
// segment, the body, in that order) and shape the replies.
#pragma once

#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// GET /api/users: {"users":[{"must_change_password","name","role"}]}, never a hash.
Reply users_list(const Request& request);
// POST /api/users with `NewUser`.
Reply users_create(const Request& request);
// DELETE /api/users/{name}.
Reply users_delete(const Request& request);
// POST /api/users/{name}/role with `RoleBody`.
Reply users_role(const Request& request);
// POST /api/users/{name}/password with `PasswordBody`: an administrator's reset.
Reply users_reset_password(const Request& request);
// POST /api/users/me/password with `PasswordChange`: only a caller signed
// in with a session has a password to change.
Reply change_password(const Request& request);

// GET /api/clients: {"clients":[{"created","id","label","role"}]}.
Reply clients_list(const Request& request);
// POST /api/clients with `NewClient`: the id and the secret, shown this
// once and never cached.
Reply clients_create(const Request& request);
// DELETE /api/clients/{id}: its tokens end at once.
Reply clients_delete(const Request& request);

// POST /oauth/token, the client-credentials grant, from a form body and
// optionally Basic credentials; audits what it issues and refuses. A token
// whose client was deleted while it was being issued is dropped and
// refused.
Reply oauth_token(const Request& request);

// GET /api/auth/oidc/start: OpenID Connect sign-in is not built in (404
// when off, 501 when configured).
Reply oidc_start(const Request& request);

}  // namespace quorvel::web
