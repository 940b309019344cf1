// TCP and UDP sockets of the host for the line- and byte-oriented links of
// the system (automation data, TCP control, LWRP): name resolution, connect
// with a time-out, listeners with a non-blocking accept, reads that wait at
// most a given time, and writes that never block longer than their time-out.
//
// Addresses are endpoint texts "host:port" ("[::1]:port" for IPv6), resolved
// with the system resolver; the first address found is the one used. Error
// texts are the system's own ("Connection refused").
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::net {

using Millis = std::chrono::milliseconds;

// One socket address of either family.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "IP:port", IPv6 in brackets ("[::1]:9710").
  std::string text() const;
  // The IP address alone in its usual text form ("::1", "127.0.0.1"); "?"
  // for another family.
  std::string ip() const;
};

// "{host}:{port}" cut at its last colon (brackets around an IPv6 host
// removed); none when there is no colon or the port is not a number.
std::optional<std::pair<std::string, std::uint16_t>> split_endpoint(std::string_view endpoint);

// The first address the system resolver gives for the endpoint text. Errors:
// "invalid socket address" (no port), the resolver's own text, or "address
// does not resolve" when it answers with no address.
result::Result<Address> resolve(std::string_view endpoint);

// An owned socket descriptor, closed with the object. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // A second handle of the same connection (its own descriptor): closing
  // one handle leaves the other working; shutting down ends both.
  result::Result<Socket> duplicate() const;
  // Ends the connection in both directions (errors ignored); the handle
  // stays open until `close`.
  void shutdown() const;
  void close();

 private:
  int fd_ = -1;
};

// Dials the address, waiting at most `timeout`; with a stop flag the wait
// ends early ("interrupted") when the flag is raised.
result::Result<Socket> connect(const Address& to, Millis timeout, const std::atomic<bool>* stop = nullptr);

// Switches the Nagle delay off.
void set_nodelay(const Socket& socket);

// A listening TCP socket on the endpoint text, in non-blocking mode: the
// first of the resolved addresses that binds; the first address's error when
// none does.
result::Result<Socket> listen_tcp(std::string_view endpoint);

// How often a listener whose port could not be had at start (another
// program holds it, the address is not up yet) tries again.
inline constexpr Millis kRebindEvery{3000};

// The line a listener logs once when it begins to wait for its port:
// "{error} — trying again every {N} s".
std::string rebind_wait_line(const result::Error& error, Millis every);

// The local address a socket is bound to.
result::Result<Address> local_address(const Socket& socket);

struct Accepted {
  Socket socket;
  Address peer;
};

// One pending connection of a non-blocking listener, or none when nothing
// waits. The accepted socket is blocking; reads and writes here bound their
// own waits.
result::Result<std::optional<Accepted>> accept(const Socket& listener);

// Accepts on a non-blocking listener until the stop flag is raised, handing
// each connection to `on_client`; when nothing is pending, waits for the
// next peer `idle` at most (100 ms at most between looks at the flag), and
// sleeps `after_error` after an accept error, cut short by the flag.
// `each_pass`, when given, runs once per turn of the loop: after every
// connection, every wait and every pause after an error.
void accept_until_stopped(const Socket& listener, const std::atomic<bool>& stop, Millis idle, Millis after_error,
                          const std::function<void(Accepted)>& on_client,
                          const std::function<void()>& each_pass = {});

// What one read brought: `bytes` > 0, the end of the stream (0 and not
// timed out), or nothing within the time-out.
struct ReadOutcome {
  std::size_t bytes = 0;
  bool timed_out = false;
};

// Reads what is there, up to the buffer's size, waiting at most `timeout`.
result::Result<ReadOutcome> read(const Socket& socket, std::span<char> buffer, Millis timeout);

// Writes as much of `bytes` as the socket takes at once, without waiting:
// how many bytes it took (0 when its buffer is full). Never raises SIGPIPE.
result::Result<std::size_t> write_some(const Socket& socket, std::string_view bytes);

// Writes all of `bytes` within `timeout` (counted over the whole write);
// "write timed out" when the peer does not take them in time. Never raises
// SIGPIPE.
result::Status write_all(const Socket& socket, std::string_view bytes, Millis timeout);

// A UDP socket bound to the endpoint text ("0.0.0.0:0" for any port): the
// first of the resolved addresses that binds; the first address's error
// when none does.
result::Result<Socket> bind_udp(std::string_view endpoint);

struct Datagram {
  std::size_t bytes = 0;
  Address from;
  bool timed_out = false;
};

// Receives one datagram into the buffer, waiting at most `timeout`.
result::Result<Datagram> receive_from(const Socket& socket, std::span<char> buffer, Millis timeout);

// Sends `bytes` (possibly none) as one datagram.
result::Status send_to(const Socket& socket, std::string_view bytes, const Address& to);

}  // namespace quorvel::net
