// The caller a guarded route acts for: the principal its group's guard let
// through, whose `actor()` names it in audit entries.
#pragma once

#include <variant>

#include "auth/auth.hpp"
#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// The request's principal; 401 {"error":"unauthorized"} when there is none
// (a guarded route always has one).
std::variant<auth::Principal, Reply> caller_of(const Request& request);

}  // namespace quorvel::web
