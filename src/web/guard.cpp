/*
 * Works out who is calling from the request's headers and peer address, then judges by method,
 * path and role whether the call may go on. The judging functions share one convention: an empty
 * optional lets the request pass, and a reply stops it and is sent as it stands. `resolve` has to
 * run before them, because they read `request.who`, and `request.controller` has to be set by
 * then. The refusals of a foreign Host, a foreign origin and the redundancy lock also leave audit
 * entries.
 */
#include "web/guard.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth_header.hpp"
#include "base/text.hpp"
#include "control/controller.hpp"
#include "web/host.hpp"

namespace quorvel::web {

// An empty value passes.
bool visible_ascii(std::string_view value) {
  for (const char c : value) {
    // Unsigned, so a UTF-8 byte such as 0xC3 counts as 195 and fails the upper bound whatever the
    // sign of plain char.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

// "Bearer  abc " gives "abc". The bare prefix is 7 bytes long, so it passes the length test and
// gives an empty token, which still counts as a token for `principal_of`.
std::optional<std::string> bearer_token(std::string_view authorization) {
  if (!visible_ascii(authorization) || authorization.size() <= 6 || !authorization.starts_with(kBearerPrefix)) {
    return std::nullopt;
  }
  return std::string(text::trim(authorization.substr(kBearerPrefix.size())));
}

std::optional<std::string> session_cookie(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    // A Cookie header with any other byte is passed over whole, and a later one may still supply
    // the id.
    if (!text::iequals(h.name, "cookie") || !visible_ascii(h.value)) continue;
    if (auto id = auth::cookie(h.value, kSessionCookie)) return id;
  }
  return std::nullopt;
}

std::optional<auth::Principal> principal_of(controller::Controller& controller, const std::vector<Header>& headers,
                                            const Peer& peer) {
  // No header is looked at in this mode: each caller gets the administrator role, so `open_mode`
  // has to limit who may connect.
  if (!controller.auth_enabled()) return auth::Principal{peer.ip, false, auth::Role::admin, auth::Kind::open};
  for (const Header& h : headers) {
    if (!text::iequals(h.name, "authorization")) continue;
    // The first one decides whether this is a bearer call.
    if (auto token = bearer_token(h.value)) return controller.access().bearer(*token);
    // An Authorization value of another scheme ends the search, and the session cookie is tried
    // next. A bearer token returns above whatever the lookup finds, so a bad token is not rescued
    // by a good cookie.
    break;
  }
  if (auto id = session_cookie(headers)) return controller.access().session(*id);
  return std::nullopt;
}

Who resolve(controller::Controller& controller, const std::vector<Header>& headers, const Peer& peer) {
  return Who{principal_of(controller, headers, peer), peer};
}

std::optional<Reply> open_mode(const Request& request, std::string_view bind, admission::Machine& machine) {
  if (request.path == kSyncPath || request.controller->auth_enabled()) return std::nullopt;
  const std::string& ip = request.who.peer.ip;
  // The peer's address is judged before the Host header, so a remote caller is refused whatever
  // name it used.
  if (!admission::this_machine(ip)) return error_reply(403, std::string(kOpenModeRefusal));
  // A request without a Host (HTTP/1.0) comes from no browser's page.
  const auto value = request.header("host");
  if (!value) return std::nullopt;
  const auto host = host_of(*value);
  // A Host value that `host_of` cannot read falls through to the refusal, just like a foreign
  // name.
  if (host && names_this_machine(*host, bind, machine)) return std::nullopt;
  // The client's own text goes into the audit entry and the reply only as an excerpt.
  const std::string shown = text::excerpt(*value);
  request.controller->audit().write_refusal(
      audit::Actor::web(ip), ip, "web.foreign_host",
      fmt::format("{} {} for Host {}", method_word(request.method), request.path, shown), kCrossOriginEntriesPerMinute);
  return error_reply(403, fmt::format("{}, by a name or address of its own, not \"{}\"", kOpenModeRefusal, shown));
}

namespace {

// "scheme://authority" of a URL text; nothing when it has no "://".
std::optional<std::string> origin_of_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, end));
}

// Lower-case, without a default port: the form two origins are compared in.
std::string normal_origin(std::string_view origin) {
  std::string out = text::ascii_lower(text::trim(origin));
  if (out.starts_with("http://") && out.ends_with(":80")) out.resize(out.size() - 3);
  return out;
}

}  // namespace

// Two passes, so that Origin wins even when Referer stands earlier. An "Origin: null" is returned
// as it is and equals no origin built from a Host, so `cross_origin` refuses it.
std::optional<std::string> origin_named(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (text::iequals(h.name, "origin")) return std::string(text::trim(h.value));
  }
  for (const Header& h : headers) {
    if (!text::iequals(h.name, "referer")) continue;
    // A referrer that is no URL names no origin to compare with: it stands
    // for a page all the same.
    if (auto origin = origin_of_url(text::trim(h.value))) return origin;
    return std::string(text::trim(h.value));
  }
  return std::nullopt;
}

std::optional<std::string> origin_served(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    // Goes through the same normal form as the named origin, since `cross_origin` compares the two
    // as plain strings.
    if (text::iequals(h.name, "host")) return normal_origin(fmt::format("http://{}", text::trim(h.value)));
  }
  return std::nullopt;
}

std::optional<Reply> cross_origin(const Request& request) {
  if (request.method == Method::get || request.method == Method::head || request.method == Method::options) {
    return std::nullopt;
  }
  if (request.path == kSyncPath) return std::nullopt;
  controller::Controller& controller = *request.controller;
  if (controller.auth_enabled()) {
    // Only what a browser adds by itself, the session cookie, is judged.
    if (request.who.principal && request.who.principal->kind == auth::Kind::bearer) return std::nullopt;
    // Without the cookie there is no sign-in that a page could borrow from the browser, so the
    // role guards alone decide later.
    if (!session_cookie(request.headers)) return std::nullopt;
  }
  const auto named = origin_named(request.headers);
  if (!named) return std::nullopt;
  const auto served = origin_served(request.headers);
  // A request that names an origin but has no Host cannot be matched and is refused.
  if (served && normal_origin(*named) == *served) return std::nullopt;

  const std::string shown = text::excerpt(*named);
  // One entry a minute per address: a page can repeat its posts endlessly.
  controller.audit().write_refusal(audit::Actor::web(request.who.peer.ip), request.who.peer.ip, "web.cross_origin",
                                   fmt::format("{} {} from {}", method_word(request.method), request.path, shown),
                                   kCrossOriginEntriesPerMinute);
  return error_reply(403, fmt::format("refused: a page of another origin ({}) may not change anything here", shown));
}

// A base matches itself or a path below it: "/api/sync" and "/api/sync/config" pass,
// "/api/synchro" does not, because the character after the base has to be a slash. For alarms only
// the two endings count, as in "/api/alarms/7/ack".
bool lock_allowed(std::string_view path) {
  for (std::string_view base : {"/api/auth", "/api/redundancy", "/api/sync"}) {
    if (path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/')) {
      return true;
    }
  }
  return path.starts_with("/api/alarms/") && (path.ends_with("/ack") || path.ends_with("/dismiss"));
}

// Trailing slashes are dropped first, so "/delay/dump/" still gives "delay.dump". The result is
// the action that `lockout` puts to redundancy.
std::string_view action_of(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with("/delay/dump")) return "delay.dump";
  if (path.ends_with("/delay/rollout")) return "delay.rollout";
  return "control";
}

std::optional<Reply> lockout(const Request& request) {
  const std::string_view path = request.path;
  if (request.method == Method::get || request.method == Method::head || request.method == Method::options) {
    return std::nullopt;
  }
  // Runs before the route match, so a locked path gets this 403 even if no route serves it.
  if (!path.starts_with("/api") || lock_allowed(path)) return std::nullopt;
  auto& redundancy = request.controller->redundancy();
  const auto reason = redundancy.refuse_control(action_of(path));
  if (!reason) return std::nullopt;
  const std::string detail = fmt::format("{} {} — {}", method_word(request.method), path, *reason);
  // A known caller is audited under its own actor. The other branch goes through `write_refusal`,
  // which is keyed by the peer's address.
  if (request.who.principal) {
    request.controller->audit().write_ch(request.who.principal->actor(), 0, "control.locked", detail);
  } else {
    // Nobody signed in: a stranger's refusal, a few a minute per address.
    request.controller->audit().write_refusal(audit::Actor::system("web"), request.who.peer.ip, "control.locked",
                                              detail);
  }
  return json_reply(403, json::Value{{"error", *reason},
                                     {"locked_by_redundancy", true},
                                     {"state", std::string(redundancy::state_word(redundancy.state()))}});
}

Reply forbidden(auth::Role required) {
  return json_reply(403, json::Value{{"error", "forbidden"},
                                     {"required", required == auth::Role::admin ? "admin" : "operator"}});
}

std::optional<Reply> deny(const Request& request, auth::Role required) {
  const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  if (const auto& who = request.who.principal) {
    // Tested before the role, so that even an administrator is held to the two password paths
    // until the password is changed.
    if (who->must_change_password && path != kLogoutPath && path != kOwnPasswordPath) {
      return error_reply(403, "password_change_required");
    }
    // Relies on the roles comparing in rising order: viewer, operator, admin.
    if (who->role < required) return forbidden(required);
    return std::nullopt;
  }
  // The panel is a page that a person opens, so it leads to the main page rather than showing a
  // JSON error.
  if (path == "/panel") {
    Reply to_main = empty_reply(303);
    to_main.headers.push_back({"Location", "/"});
    return to_main;
  }
  return error_reply(401, "unauthorized");
}

std::optional<Reply> guard(const Request& request, Group group) {
  switch (group) {
    case Group::unguarded: return std::nullopt;
    case Group::viewer: return deny(request, auth::Role::viewer);
    case Group::operator_: return deny(request, auth::Role::operator_);
    case Group::admin: return deny(request, auth::Role::admin);
    // Only GET gets the lower role. HEAD counts with the rest here and needs an administrator,
    // unlike in `cross_origin` and `lockout`, where it is exempt.
    case Group::configuration:
      return deny(request, request.method == Method::get ? auth::Role::operator_ : auth::Role::admin);
  }
  return std::nullopt;
}

}  // namespace quorvel::web
