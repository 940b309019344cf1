// The HTTP/1.1 server: one plain listener, two worker threads ("web" and
// "web-2") on one run time, and a pool for blocking work ("web-pool").
// Every request passes `resolve`, `open_mode` and `lockout`, the route
// match (404 with an empty body, 405), its group's guard and its handler;
// the reply's waits (pause, poll, stream, file) are carried out without
// holding a worker. Connections are kept alive; one that begins no request,
// is slow to send one, or does not take its reply within the timeouts is
// dropped. A request without exactly one Host that is a host and port is
// refused 400 (an HTTP/1.0 one may carry none). The HTTP library stays
// inside server.cpp (the listener) and http_session.hpp/.cpp (a connection's
// requests and replies).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "io/net.hpp"
#include "web/route.hpp"

namespace quorvel::controller {
class Controller;
}  // namespace quorvel::controller

namespace quorvel::web {

struct Options {
  // A connection that sends no complete request header within this (the
  // first request, or the next on a kept-alive connection) is dropped.
  std::chrono::milliseconds header_timeout{5000};
  // The same for a request's body once its header is in.
  std::chrono::milliseconds body_timeout{60000};
  // The least rate of a body: within `body_timeout`, a body is closed once
  // it is more than `body_grace` behind `min_body_rate` bytes a second.
  // The same rate ranks who gives way at a bound.
  std::size_t min_body_rate = 1024;
  std::chrono::milliseconds body_grace{10000};
  // A reply, or one piece of a stream, the client does not take within this.
  std::chrono::milliseconds write_timeout{30000};
  // At a bound, a connection whose client has left a write waiting longer
  // than this may give way, as a request that far behind.
  std::chrono::milliseconds write_stall{2000};
  // At most this many connections in all, and from one address: a new one
  // beyond either takes the place of a connection (of that address, or of
  // any): the one whose request, begun or not, is furthest behind the least
  // rate, or whose reply has waited longest beyond `write_stall` for its
  // client; without such, the kept-alive one that has waited longest for
  // its next request. When every one is being served as it should be, the
  // new one is closed as soon as it is accepted.
  std::size_t max_connections = 1000;
  std::size_t max_per_address = 64;
  // What was shed to keep these bounds is logged in one line at most this
  // often.
  std::chrono::milliseconds shed_report_every{60000};
  // Threads of the pool for blocking work: enough that discoveries, test
  // sends and slow saves never hold up logins.
  std::size_t pool_threads = 16;
  // What the server takes a connection's peer for (tests stand in another
  // machine); none: the socket's own.
  std::function<Peer(const Peer&)> peer_seen;
};

class Server {
 public:
  // Binds (`bind` a host name or an address text; port 0 lets the system
  // choose) on the caller's thread and starts the threads. Errors: "web:
  // bind {bind}:{port}: {reason}", or a thread the system refused.
  static result::Result<std::unique_ptr<Server>> start(std::shared_ptr<controller::Controller> controller,
                                                       const std::string& bind, std::uint16_t port, Routes routes,
                                                       Options options = {});
  ~Server();  // `stop`
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port bound.
  std::uint16_t port() const;
  // Connections open now.
  std::size_t connections() const;
  // Closes the listener and every connection and joins the threads; work
  // under way on the pool is waited for.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "http://{bind}:{port}/", with "localhost" for the bind text "0.0.0.0".
std::string address_of(std::string_view bind, std::uint16_t port);

// The start-up warning of a server that access control leaves open to this
// machine only, bound to more than loopback; nothing otherwise.
std::optional<std::string> open_mode_warning(std::string_view bind, std::uint16_t port, bool auth_enabled);

// What `start` leaves behind.
struct Started {
  std::string address;     // the pages' address (`address_of`)
  bool listening = false;  // false: the port is not had yet ("web-bind" waits for it)
};

// Binds, logs `open_mode_warning`, and serves the system's route table
// until the process ends. A port that cannot be had (another program holds
// it) is tried again every `rebind_every` on a thread "web-bind" until the
// bind succeeds: the wait is logged once as a warning (the bind error, then
// "— trying again every N s"), the start once ("web interface: {address}").
// An error only when that thread cannot start.
result::Result<Started> start(std::shared_ptr<controller::Controller> controller, const std::string& bind,
                              std::uint16_t port, std::chrono::milliseconds rebind_every = net::kRebindEvery);

}  // namespace quorvel::web
