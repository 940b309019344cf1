/*
 * Wraps the POSIX socket calls and returns their failures as result values. Endpoint text passes
 * through `split_endpoint` and `resolve_all` to become addresses, which `connect`, `listen_tcp`
 * and `bind_udp` turn into sockets. Waiting on a socket is done by `poll` in `wait_for`, and the
 * transfers themselves use MSG_DONTWAIT, so a call lasts about as long as its time-out allows even
 * on a blocking socket. The functions share no state; loops that can be stopped wait in steps of
 * `kStopStep` and look at the caller's flag in between.
 */
#include "io/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"

namespace quorvel::net {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a wait goes on before looking at a stop flag again.
constexpr Millis kStopStep{100};

result::Error system_error(int code) { return result::Error(std::system_category().message(code)); }
// Reads `errno`, so it has to come straight after the failed call, before another one can change
// it.
result::Error last_error() { return system_error(errno); }

// Waits at most `timeout` for `events` on the socket: true when they came.
result::Result<bool> wait_for(int fd, short events, Millis timeout) {
  // An error or a hang-up also ends the wait with true, even when not asked for. The call that
  // follows on the socket then brings out the cause.
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::max<Millis::rep>(0, timeout.count())));
  if (n < 0) {
    // A signal counts as a wait without result. Callers that have a deadline compute the time left
    // and wait again.
    if (errno == EINTR) return false;
    return last_error();
  }
  return n > 0;
}

void set_blocking(int fd, bool blocking) {
  // The flags are read first so that changing O_NONBLOCK leaves the others as they are.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Rounds toward zero and is negative once the deadline has passed, so less than 1 ms left already
// counts as none.
Millis left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<Millis>(deadline - Clock::now());
}

// Every address the system resolver gives for the endpoint text, in its
// order; never empty.
result::Result<std::vector<Address>> resolve_all(std::string_view endpoint, int socktype) {
  const auto parts = split_endpoint(endpoint);
  if (!parts) return result::Error("invalid socket address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type, and callers would
  // try the same one repeatedly.
  hints.ai_socktype = socktype;
  // The port is already a number, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(parts->second);
  const int rc = ::getaddrinfo(parts->first.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // For this code alone the reason is in `errno`; the others have texts of their own.
    if (rc == EAI_SYSTEM) return last_error();
    return result::Error(::gai_strerror(rc));
  }
  std::vector<Address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Address one;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(a->ai_addr), a->ai_addrlen,
                reinterpret_cast<std::uint8_t*>(&one.storage));
    one.length = a->ai_addrlen;
    out.push_back(one);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return result::Error("address does not resolve");
  return out;
}

result::Result<Address> resolve_as(std::string_view endpoint, int socktype) {
  auto all = resolve_all(endpoint, socktype);
  if (!all) return all.error();
  return all->front();
}

// The socket of the first address `open` succeeds with; the first
// address's error when none does. The resolver gives at least one address.
template <class Open>
result::Result<Socket> first_that_opens(const std::vector<Address>& addresses, Open open) {
  std::optional<result::Error> first_error;
  for (const Address& at : addresses) {
    auto sock = open(at);
    if (sock) return sock;
    if (!first_error) first_error = sock.error();
  }
  // Holds a value because `resolve_all` turns an empty list into an error, so the loop ran at
  // least once.
  return *first_error;
}

}  // namespace

// IPv6 addresses get brackets, so `split_endpoint` can take the text apart again. A family other
// than the two gives "?".
std::string Address::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "?";
}

std::string Address::ip() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
    return host;
  }
  if (storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
    return host;
  }
  return "?";
}

std::optional<std::pair<std::string, std::uint16_t>> split_endpoint(std::string_view endpoint) {
  // The last colon separates the port, which leaves the colons of an IPv6 host alone: "[::1]:93"
  // gives "::1" and 93.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view port_text = endpoint.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The 16-bit type refuses "70000", and the end check refuses "93x". Port 0 passes, as binding
  // with it lets the system choose a port.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::string(host), port);
}

// An `Address` keeps no socket type, so the result also serves `send_to` on a UDP socket.
result::Result<Address> resolve(std::string_view endpoint) { return resolve_as(endpoint, SOCK_STREAM); }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and lose it. Clearing
  // `other.fd_` leaves one owner, so the descriptor is not closed twice.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

result::Result<Socket> Socket::duplicate() const {
  // The new descriptor refers to the same connection but is closed on its own. It is marked
  // close-on-exec in the same call, so a program started by another thread cannot inherit it in
  // between.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return Socket(fd);
}

void Socket::shutdown() const {
  // The descriptor stays open and its number reserved, so a thread still reading on it sees the
  // end of the stream, not some newly opened file.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing. Without it the number might by then belong to another
  // descriptor.
  fd_ = -1;
}

result::Result<Socket> connect(const Address& to, Millis timeout, const std::atomic<bool>* stop) {
  Socket sock(::socket(to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return last_error();
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and goes on in the background; other
    // errors are final.
    if (errno != EINPROGRESS) return last_error();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (stop != nullptr && stop->load()) return result::Error("interrupted");
      const Millis left = left_until(deadline);
      if (left <= Millis::zero()) return system_error(ETIMEDOUT);
      // Waits in steps of at most 100 ms, so a raised stop flag is seen within about that time
      // even with a time-out of several seconds.
      auto ready = wait_for(sock.fd(), POLLOUT, std::min(left, kStopStep));
      if (!ready) return ready.error();
      if (*ready) break;
    }
    int code = 0;
    socklen_t length = sizeof code;
    // The socket turns writable on failure as well as on success; SO_ERROR tells which, with 0 for
    // connected.
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &code, &length) != 0) return last_error();
    if (code != 0) return system_error(code);
  }
  set_blocking(sock.fd(), true);
  return sock;
}

void set_nodelay(const Socket& socket) {
  // Small messages go out at once instead of waiting for earlier data to be acknowledged.
  const int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string rebind_wait_line(const result::Error& error, Millis every) {
  // The wait is given in seconds without trailing zeros: 2500 ms reads "2.5 s", 2000 ms "2 s".
  return fmt::format("{} — trying again every {:g} s", error.full(), std::chrono::duration<double>(every).count());
}

result::Result<Socket> listen_tcp(std::string_view endpoint) {
  auto all = resolve_all(endpoint, SOCK_STREAM);
  if (!all) return all.error();
  auto listen_on = [](const Address& at) -> result::Result<Socket> {
    // The listener has to be non-blocking: `accept` relies on EAGAIN to say that no peer waits,
    // and a blocking call would keep `accept_until_stopped` from its stop flag.
    Socket sock(::socket(at.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return last_error();
    // Lets a restarted process bind the port while connections of the previous run linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&at.storage), at.length) != 0) return last_error();
    if (::listen(sock.fd(), 128) != 0) return last_error();
    return sock;
  };
  return first_that_opens(*all, listen_on);
}

// After a bind to port 0 this tells which port the system chose.
result::Result<Address> local_address(const Socket& socket) {
  Address out;
  // The length goes in as the room available and comes back as the size used, so it must be set
  // before the call.
  out.length = sizeof out.storage;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) return last_error();
  return out;
}

result::Result<std::optional<Accepted>> accept(const Socket& listener) {
  Accepted out;
  out.peer.length = sizeof out.peer.storage;
  const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&out.peer.storage), &out.peer.length,
                           SOCK_CLOEXEC);
  if (fd < 0) {
    // An empty optional means that nobody is waiting, which is not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>();
    return last_error();
  }
  out.socket = Socket(fd);
  return std::optional<Accepted>(std::move(out));
}

// `on_client` runs on the calling thread, so the next peer is accepted only when it returns. An
// error in accepting pauses the loop but does not end it, and `each_pass`, when given, runs after
// each of the three outcomes.
void accept_until_stopped(const Socket& listener, const std::atomic<bool>& stop, Millis idle, Millis after_error,
                          const std::function<void(Accepted)>& on_client,
                          const std::function<void()>& each_pass) {
  while (!stop.load()) {
    auto accepted = accept(listener);
    if (!accepted) {
      stop::sleep_for(after_error, stop);
    } else if (!*accepted) {
      // Until a peer knocks, the time given or a look at the flag.
      (void)wait_for(listener.fd(), POLLIN, std::min(idle, kStopStep));
    } else {
      on_client(std::move(**accepted));
    }
    if (each_pass) each_pass();
  }
}

// Three outcomes besides an error: bytes, a time-out, or zero bytes with `timed_out` false, which
// means that the peer closed its side.
result::Result<ReadOutcome> read(const Socket& socket, std::span<char> buffer, Millis timeout) {
  auto ready = wait_for(socket.fd(), POLLIN, timeout);
  if (!ready) return ready.error();
  if (!*ready) return ReadOutcome{0, true};
  const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) {
    // Readiness can be gone by the time of the call. That counts as a time-out, so callers need no
    // case of their own for it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadOutcome{0, true};
    return last_error();
  }
  return ReadOutcome{static_cast<std::size_t>(n), false};
}

// Sends what the socket takes right now and returns that count, which may be 0 or less than asked.
// An error after a partial send comes back without the count.
result::Result<std::size_t> write_some(const Socket& socket, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; by default SIGPIPE
    // would end the process.
    const ssize_t n = ::send(socket.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EINTR) continue;
    return last_error();
  }
  return done;
}

// The deadline covers the whole text, not each piece. Sending comes before the first look at the
// clock, so even a time-out of zero makes one try. On failure, part of the text may already have
// gone out.
result::Status write_all(const Socket& socket, std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = write_some(socket, bytes.substr(done));
    if (!n) return n.error();
    done += *n;
    if (done == bytes.size()) break;
    const Millis left = left_until(deadline);
    if (left <= Millis::zero()) return result::Error("write timed out");
    // The result of the wait is checked for errors only: after a time-out or a signal the loop
    // tries once more and then looks at the deadline.
    auto ready = wait_for(socket.fd(), POLLOUT, left);
    if (!ready) return ready.error();
  }
  return result::ok();
}

result::Result<Socket> bind_udp(std::string_view endpoint) {
  auto all = resolve_all(endpoint, SOCK_DGRAM);
  if (!all) return all.error();
  auto bind_to = [](const Address& at) -> result::Result<Socket> {
    Socket sock(::socket(at.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return last_error();
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&at.storage), at.length) != 0) return last_error();
    return sock;
  };
  return first_that_opens(*all, bind_to);
}

result::Result<Datagram> receive_from(const Socket& socket, std::span<char> buffer, Millis timeout) {
  auto ready = wait_for(socket.fd(), POLLIN, timeout);
  if (!ready) return ready.error();
  Datagram out;
  if (!*ready) {
    out.timed_out = true;
    return out;
  }
  out.from.length = sizeof out.from.storage;
  // A datagram longer than the buffer is cut to fit and its rest dropped, so the buffer must hold
  // the largest one expected.
  const ssize_t n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&out.from.storage), &out.from.length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      out.timed_out = true;
      return out;
    }
    return last_error();
  }
  // May be 0 for an empty datagram; `timed_out` is what tells that from no datagram at all.
  out.bytes = static_cast<std::size_t>(n);
  return out;
}

result::Status send_to(const Socket& socket, std::string_view bytes, const Address& to) {
  // A datagram goes out whole or not at all, so there is no rest to send. A full send buffer comes
  // back as an error, not as a wait.
  const ssize_t n = ::sendto(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  if (n < 0) return last_error();
  return result::ok();
}

}  // namespace quorvel::net
