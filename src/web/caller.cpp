/*
 * Hands a route its own copy of the request's principal, or a 401.
 */
#include "web/caller.hpp"

namespace quorvel::web {

std::variant<auth::Principal, Reply> caller_of(const Request& request) {
  if (!request.who.principal) return error_reply(401, "unauthorized");
  return *request.who.principal;
}

}  // namespace quorvel::web
