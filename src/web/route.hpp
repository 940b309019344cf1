// The web server's contract with its handlers: the request record a handler
// reads, the caller (`Who`) the server resolved for it, and the route row
// that names a handler. Each route group lives in its own src/web/<group>.cpp
// and returns its rows; routes.cpp joins them into the one table. Nothing
// here knows the HTTP library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/auth.hpp"
#include "web/reply.hpp"

namespace quorvel::controller {
class Controller;
}  // namespace quorvel::controller

namespace quorvel::web {

enum class Method : std::uint8_t { get, head, post, put, delete_, patch, options, other };

// "GET", "HEAD", ... ("OTHER" for the rest).
std::string_view method_word(Method method);
// The method of an upper-case word; `other` for an unknown one.
Method method_of(std::string_view word);

// The remote end of a request's connection.
struct Peer {
  std::string ip;  // IPv4 dotted, IPv6 in its standard text form (an IPv4-mapped one as IPv4); no port
  std::uint16_t port = 0;

  bool operator==(const Peer&) const = default;
};

// The caller of a request, resolved before any route is matched.
struct Who {
  std::optional<auth::Principal> principal;  // none: access control on and no valid credential
  Peer peer;
};

// One request as a handler sees it.
struct Request {
  Method method = Method::get;
  std::string path;   // the URL path as sent, not decoded ("/" when empty)
  std::string query;  // the raw query, without "?" (empty when none)
  std::vector<Header> headers;  // in the order sent, repeated names kept
  std::string body;
  Who who;
  // The route's named segments, percent-decoded; empty when the route has
  // none. `segments_ok` is false when a segment did not decode to UTF-8.
  std::map<std::string, std::string, std::less<>> segments;
  bool segments_ok = true;
  // The router's state: the one controller.
  std::shared_ptr<controller::Controller> controller;

  // The first header `name` (ASCII case ignored), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header `name`, in order.
  std::vector<std::string_view> headers_named(std::string_view name) const;
  // The decoded segment `name`; nothing when the route has none or the
  // segments did not decode.
  std::optional<std::string_view> segment(std::string_view name) const;
};

// The channel of a request (`Ch::of_request` of its "channel" segment and
// query) and its block (the "block" segment).
std::variant<Ch, Reply> channel_of(const Request& request);
std::variant<Blk, Reply> block_of(const Request& request);
// A segment as text; 400 "Invalid URL: …" (plain text) when the segments did
// not decode, 400 "Invalid URL: no segment `{name}`" when the route has none.
std::variant<std::string, Reply> segment_text(const Request& request, std::string_view name);

// A step's refusal, if it made one.
template <class T>
const Reply* refused(const std::variant<T, Reply>& step) {
  return std::get_if<Reply>(&step);
}

// The access a route group needs; each group's guard runs only for its own
// routes, after the route matched.
enum class Group : std::uint8_t {
  unguarded,      // no guard
  viewer,         // a valid caller
  operator_,      // the operator role
  admin,          // the admin role
  configuration,  // operator for GET, admin for every other method
};

// Where a route's handler runs.
enum class Runs : std::uint8_t {
  worker,  // on one of the two workers: quick work that never blocks
  pool,    // on the pool for blocking work (password hashing, file writes,
           // engine starts and stops, discovery, notification sends)
};

// A handler: the request in, the reply out. It never throws on purpose; an
// exception that escapes one is answered 500 {"error": "internal error: …"}.
using Handler = std::function<Reply(const Request&)>;

// One row of the route table.
struct Route {
  Route(Method method_, std::string pattern_, Group group_, Handler handler_, bool channel_form_ = false,
        Runs runs_ = Runs::worker)
      : method(method_),
        pattern(std::move(pattern_)),
        group(group_),
        handler(std::move(handler_)),
        channel_form(channel_form_),
        runs(runs_) {}

  Method method = Method::get;
  std::string pattern;  // "/api/users/{name}/role": literal segments and {name} segments
  Group group = Group::unguarded;
  Handler handler;
  bool channel_form = false;  // also served under "/api/channels/{channel}" in place of "/api"
  Runs runs = Runs::worker;
};

using Routes = std::vector<Route>;

// The pattern of a row's channel form: "/api/delay/dump" gives
// "/api/channels/{channel}/delay/dump".
std::string channel_pattern(std::string_view pattern);

}  // namespace quorvel::web
