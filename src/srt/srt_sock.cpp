#include "srt/srt_sock.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/text.hpp"

namespace quorvel::srt_sock {
namespace {

using Clock = std::chrono::steady_clock;

// libsrt's own log lines go to the process log, tagged with the library.
void srt_log(void*, int level, const char*, int, const char*, const char* message) {
  std::string_view text(message != nullptr ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (level <= LOG_ERR) {
    spdlog::error("[srt] {}", text);
  } else if (level == LOG_WARNING) {
    spdlog::warn("[srt] {}", text);
  }
}

std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return host_port(host, ntohs(a.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a.sin6_addr.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    }
    return host_port(host, ntohs(a.sin6_port));
  }
  return {};
}

// The reason a connection attempt ended, from the socket.
std::string failure_text(SRTSOCKET s) {
  const int reason = srt_getrejectreason(s);
  if (reason != SRT_REJ_UNKNOWN) return srt_rejectreason_str(reason);
  return last_srt_error();
}

Attempt fail(std::string text) {
  Attempt a;
  a.error = std::move(text);
  return a;
}

Attempt stopped() {
  Attempt a;
  a.stopped = true;
  return a;
}

Attempt call(const config::SrtConfig& cfg, SetOptions set_options, const std::atomic<bool>& stop) {
  const std::string host(text::trim(cfg.host));
  const std::string target = host_port(host, cfg.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(cfg.port);
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(fmt::format("{}: {}", target, gai_strerror(rc)));
  sockaddr_storage addr{};
  const auto addr_length = static_cast<int>(found->ai_addrlen);
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);

  Socket sock(srt_create_socket());
  if (sock.get() == SRT_INVALID_SOCK) return fail(last_srt_error());
  if (auto st = set_options(sock.get(), cfg, true); !st) return fail(st.error().full());

  Epoll epoll;
  int events = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll.id(), sock.get(), &events);
  if (srt_connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addr_length) == SRT_ERROR)
    return fail(fmt::format("{}: {}", target, last_srt_error()));
  for (;;) {
    if (stop.load()) return stopped();
    SRT_EPOLL_EVENT ready[1];
    srt_epoll_uwait(epoll.id(), ready, 1, kPoll.count());
    const SRT_SOCKSTATUS state = srt_getsockstate(sock.get());
    if (state == SRTS_CONNECTED) {
      Attempt a;
      a.socket = std::move(sock);
      a.peer = address_text(addr);
      return a;
    }
    if (state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST)
      return fail(fmt::format("{}: {}", target, failure_text(sock.get())));
  }
}

Attempt listen(const config::SrtConfig& cfg, SetOptions set_options, const std::atomic<bool>& stop) {
  Socket sock(srt_create_socket());
  if (sock.get() == SRT_INVALID_SOCK) return fail(last_srt_error());
  if (auto st = set_options(sock.get(), cfg, false); !st) return fail(st.error().full());

  // Every local address: IPv6 and IPv4 on one socket where the host has
  // IPv6, else IPv4 alone.
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(cfg.port);
  const int v6only = 0;
  const bool bound =
      srt_setsockflag(sock.get(), SRTO_IPV6ONLY, &v6only, sizeof v6only) != SRT_ERROR &&
      srt_bind(sock.get(), reinterpret_cast<const sockaddr*>(&any6), sizeof any6) != SRT_ERROR;
  if (!bound) {
    sock = Socket(srt_create_socket());
    if (auto st = set_options(sock.get(), cfg, false); !st) return fail(st.error().full());
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(cfg.port);
    if (srt_bind(sock.get(), reinterpret_cast<const sockaddr*>(&any4), sizeof any4) == SRT_ERROR)
      return fail(fmt::format("listen on port {}: {}", cfg.port, last_srt_error()));
  }
  if (srt_listen(sock.get(), 1) == SRT_ERROR)
    return fail(fmt::format("listen on port {}: {}", cfg.port, last_srt_error()));

  Epoll epoll;
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll.id(), sock.get(), &events);
  for (;;) {
    if (stop.load()) return stopped();
    SRT_EPOLL_EVENT ready[1];
    if (srt_epoll_uwait(epoll.id(), ready, 1, kPoll.count()) <= 0) continue;
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SRTSOCKET accepted = srt_accept(sock.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == SRT_INVALID_SOCK) continue;
    Attempt a;
    a.socket = Socket(accepted);
    a.peer = address_text(peer);
    return a;  // the listening socket closes here: one caller at a time
  }
}

}  // namespace

void startup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The process log outlives the handler: the handler is taken away at
    // exit before the log's own statics go (libsrt's go later still).
    spdlog::default_logger();
    std::atexit([] {
      srt_setloglevel(LOG_CRIT);
      srt_setloghandler(nullptr, nullptr);
    });
    srt_startup();
    srt_setloglevel(LOG_WARNING);
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME |
                    SRT_LOGF_DISABLE_SEVERITY | SRT_LOGF_DISABLE_EOL);
    srt_setloghandler(nullptr, srt_log);
  });
}

std::string last_srt_error() { return srt_getlasterror_str(); }

std::string host_port(std::string_view host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

result::Status set_security(SRTSOCKET s, const config::SrtConfig& cfg, bool caller) {
  if (!cfg.passphrase.empty()) {
    const int key_len = cfg.key_len;
    if (auto st = set_flag(s, SRTO_PBKEYLEN, key_len, "key length"); !st) return st;
    if (srt_setsockflag(s, SRTO_PASSPHRASE, cfg.passphrase.data(),
                        static_cast<int>(cfg.passphrase.size())) == SRT_ERROR)
      return result::Error(fmt::format("passphrase: {}", last_srt_error()));
  }
  if (caller && !cfg.stream_id.empty()) {
    if (srt_setsockflag(s, SRTO_STREAMID, cfg.stream_id.data(),
                        static_cast<int>(cfg.stream_id.size())) == SRT_ERROR)
      return result::Error(fmt::format("stream id: {}", last_srt_error()));
  }
  return result::ok();
}

Attempt connect(const config::SrtConfig& cfg, SetOptions set_options, const std::atomic<bool>& stop) {
  return cfg.mode == "listener" ? listen(cfg, set_options, stop) : call(cfg, set_options, stop);
}

}  // namespace quorvel::srt_sock
