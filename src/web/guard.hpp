// Who is calling and whether the call may go on: the caller of a request
// (session cookie, bearer token, or anyone on this machine while access
// control is off), the open-mode limit to this machine, the redundancy lock
// on state changes, and the role guards of the route groups. Every request
// meets them in this order: `resolve`, `open_mode`, `cross_origin`,
// `lockout`, the route match, `guard`; then the handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "base/text.hpp"
#include "web/host.hpp"
#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

inline constexpr std::string_view kSessionCookie = "quorvel_session";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
// The paths a caller who must change the password may still use.
inline constexpr std::string_view kLogoutPath = "/api/auth/logout";
inline constexpr std::string_view kOwnPasswordPath = "/api/users/me/password";
// The redundancy sync route: it proves its callers by its own token.
inline constexpr std::string_view kSyncPath = "/api/sync/config";

// Audit entries a minute of one address's cross-origin refusals; the rest
// are summed.
inline constexpr std::uint32_t kCrossOriginEntriesPerMinute = 1;

inline constexpr std::string_view kOpenModeRefusal =
    "access control is off (auth.enabled): only this machine may connect";

// Bytes 32 to 126 and tab only.
bool visible_ascii(std::string_view value);

// The token of an Authorization value: visible ASCII, longer than 6 bytes,
// beginning "Bearer " (case-sensitive); the rest, trimmed. Else nothing.
std::optional<std::string> bearer_token(std::string_view authorization);

// The session id of the first visible-ASCII Cookie header that holds
// "quorvel_session"; nothing when none does.
std::optional<std::string> session_cookie(const std::vector<Header>& headers);

// The caller: with access control off, an open administrator named by the
// peer's address; else the bearer token's client when the first
// Authorization header carries one (even an unknown one), else the session
// of the cookie, else nobody.
std::optional<auth::Principal> principal_of(controller::Controller& controller, const std::vector<Header>& headers,
                                            const Peer& peer);
Who resolve(controller::Controller& controller, const std::vector<Header>& headers, const Peer& peer);

// While access control is off, a caller that is not this machine (not a
// loopback address: `admission::this_machine`) gets 403 {"error":
// kOpenModeRefusal}, and one whose Host names none of the machine's names
// and addresses (`names_this_machine`) 403 {"error": kOpenModeRefusal
// ", by a name or address of its own, not \"{Host}\""}, that refusal
// audited "web.foreign_host" once a minute per address; nothing is done.
// The sync route is not judged.
std::optional<Reply> open_mode(const Request& request, std::string_view bind, admission::Machine& machine);

// The origin a browser names in "Origin" (or, without it, the scheme, host
// and port of "Referer"); nothing when the request names neither.
std::optional<std::string> origin_named(const std::vector<Header>& headers);
// "http://" and the request's Host, with ":80" dropped and ASCII case
// lowered; nothing without a Host header.
std::optional<std::string> origin_served(const std::vector<Header>& headers);
// A state change (any method but GET, HEAD and OPTIONS) that a browser
// sends with this server's session cookie, or any while access control is
// off, from a page of another origin: 403 {"error": "…"} with nothing done,
// the refusal audited "web.cross_origin" once a minute per address. A
// bearer call and the sync route are not judged; neither is a request that
// names no origin (a program, not a page).
std::optional<Reply> cross_origin(const Request& request);

// The API paths the redundancy lock never refuses.
bool lock_allowed(std::string_view path);
// "delay.dump", "delay.rollout" or "control".
std::string_view action_of(std::string_view path);
// A state change under /api that redundancy refuses: 403 {"error": reason,
// "locked_by_redundancy": true, "state": state} and one "control.locked"
// audit entry. Nothing for requests that may go on.
std::optional<Reply> lockout(const Request& request);

// 403 {"error":"forbidden","required": "admin" or "operator"}.
Reply forbidden(auth::Role required);
// The refusal of a caller who lacks `required`: 403
// "password_change_required" first, then `forbidden`; without a caller 401
// {"error":"unauthorized"}, or 303 to "/" for the panel page.
std::optional<Reply> deny(const Request& request, auth::Role required);
// The guard of a route group (operator for GET and admin for the rest in
// the configuration group).
std::optional<Reply> guard(const Request& request, Group group);

}  // namespace quorvel::web
