// What the SRT sender and receiver share: libsrt's start-up, socket and epoll
// holders, option setting, and one connection attempt as caller or listener.
// Internal to srt_out and srt_in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <srt/srt.h>

#include "base/result.hpp"
#include "base/stop.hpp"
#include "config/config_channel.hpp"

namespace quorvel::srt_sock {

// How often waits wake to look at the stop flag.
constexpr std::chrono::milliseconds kPoll{100};

// Starts libsrt once per process, its warnings and errors going to the
// process log as "[srt] ...".
void startup_once();

// libsrt's text for the calling thread's last error.
std::string last_srt_error();

// After a storm of callers refused once libsrt had built their state, and
// once none has come for a few seconds, hands the memory libsrt freed back
// to the system (the allocator would keep it). Cheap when there was none;
// called from the sending and receiving loops and while listening.
void release_after_refusals();

// "host:port", with an IPv6 literal host in brackets ("[::1]:9001").
std::string host_port(std::string_view host, std::uint16_t port);

// An SRT socket closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SRTSOCKET s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = SRT_INVALID_SOCK; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      s_ = o.s_;
      o.s_ = SRT_INVALID_SOCK;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  SRTSOCKET get() const { return s_; }
  void close() {
    if (s_ != SRT_INVALID_SOCK) srt_close(s_);
    s_ = SRT_INVALID_SOCK;
  }

 private:
  SRTSOCKET s_ = SRT_INVALID_SOCK;
};

// An SRT epoll set released when it goes out of scope.
class Epoll {
 public:
  Epoll() : id_(srt_epoll_create()) {}
  ~Epoll() {
    if (id_ >= 0) srt_epoll_release(id_);
  }
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  int id() const { return id_; }

 private:
  int id_;
};

// One socket option; the error reads "<what>: <libsrt's text>".
template <class T>
result::Status set_flag(SRTSOCKET s, SRT_SOCKOPT option, const T& value, const char* what) {
  if (srt_setsockflag(s, option, &value, sizeof value) == SRT_ERROR)
    return result::Error(fmt::format("{}: {}", what, last_srt_error()));
  return result::ok();
}

// Encryption when a passphrase is given, and the stream id on a caller.
result::Status set_security(SRTSOCKET s, const config::SrtConfig& cfg, bool caller);

// A direction's own options (latency, blocking), set on each socket it
// creates before connecting or binding; `caller` is false for a listener.
using SetOptions = result::Status (*)(SRTSOCKET s, const config::SrtConfig& cfg, bool caller);

// Outcome of one connection attempt: a socket, an error, or the stop flag.
struct Attempt {
  Socket socket;
  std::string peer;  // the remote address, as IP:port
  std::optional<std::string> error;
  bool stopped = false;
};

// Told of each caller a listener's handshake refused: "caller <IP:port>:
// <libsrt's reason>" (for instance "Incorrect passphrase").
using OnRefused = std::function<void(const std::string&)>;

// How a listener takes its port. `Shared`: as libsrt does, with the address
// reused (a listener binding again after its connection ended shares the
// port with that connection's closing socket). `Exclusive`: first refused
// ("Address already in use") while any other socket holds the port.
enum class Port { Shared, Exclusive };

// One connection attempt as the settings' mode says: a caller connects to
// host:port; a listener binds every local address on the port and accepts
// one caller (the listening socket then closes), reporting the callers it
// refuses meanwhile and listening on. Polls `stop` every 100 ms.
Attempt connect(const config::SrtConfig& cfg, SetOptions set_options, const std::atomic<bool>& stop,
                const OnRefused& on_refused, Port port_use = Port::Shared);

// Attempts until a connection comes up, one second after each failure.
// Before each attempt the status shows not connected with `reconnects`; a
// failed attempt, and each caller a listener refuses, leaves "connect:
// <why>" as its last error and counts one reconnect. Empty once `stop` is
// seen. `Shared` holds `mutex` and `stats`
// (with `connected`, `reconnects` and `last_error`).
template <class Shared>
std::optional<Attempt> connect_retrying(const config::SrtConfig& cfg, SetOptions set_options,
                                        Shared& shared, std::uint64_t& reconnects,
                                        const std::atomic<bool>& stop, Port port_use = Port::Shared) {
  constexpr std::chrono::seconds kRetryAfterFailure{1};
  for (;;) {
    if (stop.load()) return std::nullopt;
    {
      std::lock_guard lock(shared.mutex);
      shared.stats.connected = false;
      shared.stats.reconnects = reconnects;
    }
    const OnRefused refused = [&](const std::string& why) {
      ++reconnects;
      std::lock_guard lock(shared.mutex);
      shared.stats.last_error = "connect: " + why;
      shared.stats.reconnects = reconnects;
    };
    Attempt attempt = connect(cfg, set_options, stop, refused, port_use);
    if (attempt.stopped) return std::nullopt;
    if (!attempt.error) return attempt;
    {
      std::lock_guard lock(shared.mutex);
      shared.stats.last_error = "connect: " + *attempt.error;
    }
    if (!stop::sleep_for(kRetryAfterFailure, stop)) return std::nullopt;
    ++reconnects;
  }
}

}  // namespace quorvel::srt_sock
