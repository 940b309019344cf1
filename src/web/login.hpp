// Sign-in, sign-out and the caller's description: the handlers a browser
// uses to open and close a session (the cookie "quorvel_session") and to
// learn who it is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/record_fwd.hpp"
#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// The body of POST /api/auth/login: "name" (also "username") and "password".
struct LoginBody {
  std::string name;
  std::string password;
};
const record::Table<LoginBody>& record_table(const LoginBody*);

// How long a refused password waits before its answer.
inline constexpr std::chrono::milliseconds kRefusalPause{400};

// "quorvel_session={id}; Path=/; HttpOnly; SameSite=Strict; Max-Age={s}",
// the lifetime being `session_hours` × 3600 cut to whole seconds (0 when
// negative or not a number).
std::string session_cookie_text(std::string_view id, double session_hours);
inline constexpr std::string_view kClearingCookie = "quorvel_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

// POST /api/auth/login (runs on the pool): the session cookie and
// {"must_change_password","name","ok","role"}; 401 "invalid name or
// password" after kRefusalPause; 429 "too many attempts — wait a minute";
// with access control off the caller is the open administrator.
Reply login(const Request& request);
// POST /api/auth/logout: ends the cookie's session; 200 {"ok":true} with the
// clearing cookie in every case.
Reply logout(const Request& request);
// GET /api/auth/me: the access set-up and the caller.
Reply me(const Request& request);

}  // namespace quorvel::web
