#include "srt/srt_sock.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>
#include <srt/access_control.h>

#include "base/text.hpp"

namespace quorvel::srt_sock {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Callers a listener refuses ----
//
// libsrt refuses a caller (a wrong or missing passphrase, say) inside its
// handshake and tells the listening socket nothing. The listen callback sees
// each attempt with the socket libsrt made for it, and libsrt's log line for
// a refusal names that socket: together they give the listener the peer and
// the reason.

// One listen attempt's callers: seen by the callback, refused ones handed to
// the listen loop.
struct Callers {
  std::mutex mutex;
  std::unordered_map<SRTSOCKET, std::string> seen;  // socket → peer address
  std::vector<std::string> refused;                  // "caller <peer>: <reason>"
  // The hosts of the handshakes let through within kHandshakeWindow, oldest first.
  std::deque<std::pair<Clock::time_point, std::string>> admitted;
};

constexpr std::size_t kMaxCallers = 64;  // attempts kept per listener

// libsrt builds a caller's whole connection state (buffers, loss lists,
// keys: about half a megabyte) after the listen callback lets it on and
// before it checks the passphrase, and keeps a refused caller's state until
// its collector runs a second or two later. A storm of callers with a wrong
// passphrase would hold that much for each. So within this window a
// listener lets through at most so many handshakes from one host and so
// many in all; the callback refuses the rest before libsrt builds anything.
// A storm from elsewhere leaves a receiver on another host its way in.
constexpr auto kHandshakeWindow = std::chrono::seconds(2);
constexpr std::size_t kHandshakesPerHost = 16;
constexpr std::size_t kHandshakesAtOnce = 128;

// glibc keeps what libsrt frees after such a storm in its arenas: once no
// caller has been refused for this long (libsrt has collected them), it is
// handed back to the system.
constexpr auto kTrimAfterQuiet = std::chrono::seconds(3);
constexpr std::uint64_t kTrimAfterRefusals = 16;

// Refusals after libsrt built a caller's state, since the last hand-back,
// and the moment of the last one (steady clock, nanoseconds).
std::atomic<std::uint64_t> g_refused_built{0};
std::atomic<std::int64_t> g_refused_at{0};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Process-wide: the listen attempts by the number their callback is given
// (never a pointer, so a late callback finds nothing rather than freed
// memory), and the sockets of callers' attempts by their listener.
struct CallerRegistry {
  std::mutex mutex;
  std::uintptr_t next = 1;
  std::unordered_map<std::uintptr_t, std::weak_ptr<Callers>> listeners;
  std::unordered_map<SRTSOCKET, std::weak_ptr<Callers>> by_socket;
};

CallerRegistry& registry() {
  static CallerRegistry* r = new CallerRegistry();  // used by libsrt's threads up to exit
  return *r;
}

std::string address_text(const sockaddr_storage& addr);
std::string host_text(const sockaddr_storage& addr);

// Why a handshake from `host` may not go on now, or nothing; lets it
// through (and counts it) when it may. Called with callers.mutex held.
std::optional<std::string> over_budget(Callers& callers, const std::string& host) {
  const auto now = Clock::now();
  auto& admitted = callers.admitted;
  while (!admitted.empty() && now - admitted.front().first > kHandshakeWindow) admitted.pop_front();
  const auto from_host = static_cast<std::size_t>(
      std::count_if(admitted.begin(), admitted.end(), [&](const auto& a) { return a.second == host; }));
  const auto window_s = std::chrono::duration_cast<std::chrono::seconds>(kHandshakeWindow).count();
  if (from_host >= kHandshakesPerHost) {
    return fmt::format("refused: more than {} handshakes from {} within {} s", kHandshakesPerHost, host, window_s);
  }
  if (admitted.size() >= kHandshakesAtOnce) {
    return fmt::format("refused: more than {} handshakes within {} s", kHandshakesAtOnce, window_s);
  }
  admitted.emplace_back(now, host);
  return std::nullopt;
}

// libsrt's listen callback: one caller's attempt begins. Lets it go on
// within the listener's handshake budget.
int on_caller(void* opaque, SRTSOCKET ns, int, const sockaddr* peer, const char*) {
  sockaddr_storage addr{};
  if (peer != nullptr)
    std::memcpy(&addr, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  std::shared_ptr<Callers> callers;
  {
    CallerRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.listeners.find(reinterpret_cast<std::uintptr_t>(opaque));
    if (found == r.listeners.end() || !(callers = found->second.lock())) return 0;
    std::erase_if(r.by_socket, [](const auto& entry) { return entry.second.expired(); });
  }
  const std::string who = address_text(addr);
  {
    std::lock_guard lock(callers->mutex);
    if (auto why = over_budget(*callers, host_text(addr))) {
      if (callers->refused.size() < kMaxCallers) callers->refused.push_back(fmt::format("caller {}: {}", who, *why));
      srt_setrejectreason(ns, SRT_REJX_OVERLOAD);
      return -1;
    }
    if (callers->seen.size() >= kMaxCallers) callers->seen.clear();
    callers->seen[ns] = who;
  }
  CallerRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_socket[ns] = callers;
  return 0;
}

// Registers a listen attempt; the number is its callback's opaque value.
std::uintptr_t enrol(const std::shared_ptr<Callers>& callers) {
  CallerRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uintptr_t id = r.next++;
  r.listeners[id] = callers;
  return id;
}

// libsrt's names of its reject reasons, as its log lines write them, in the
// order of SRT_REJ_*.
constexpr std::array<std::string_view, SRT_REJ_E_SIZE> kRejectNames{
    "UNKNOWN", "SYSTEM",    "PEER",      "RESOURCE",   "ROGUE",      "BACKLOG", "IPE",   "CLOSE",  "VERSION",
    "RDVCOOKIE", "BADSECRET", "UNSECURE", "MESSAGEAPI", "CONGESTION", "FILTER",  "GROUP", "TIMEOUT"};

// A refusal line: "@<socket>:newConnection: connection rejected due to:
// <type> - ERROR:<NAME>". Hands the reason to the listener of that socket.
void note_refusal(std::string_view text) {
  constexpr std::string_view kRejected = ":newConnection: connection rejected due to: ";
  const std::size_t at = text.find(kRejected);
  if (at == std::string_view::npos) return;
  const std::size_t id_at = text.rfind('@', at);
  if (id_at == std::string_view::npos) return;
  SRTSOCKET ns = 0;
  const std::string_view digits = text.substr(id_at + 1, at - id_at - 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), ns).ptr != digits.data() + digits.size())
    return;
  std::string_view why = text.substr(at + kRejected.size());
  std::string reason(why);
  if (const std::size_t e = why.find("ERROR:"); e != std::string_view::npos) {
    const std::string_view name = why.substr(e + 6);
    const auto known = std::find(kRejectNames.begin(), kRejectNames.end(), name);
    if (known != kRejectNames.end()) reason = srt_rejectreason_str(static_cast<int>(known - kRejectNames.begin()));
  }
  g_refused_built.fetch_add(1);
  g_refused_at.store(steady_ns());
  std::shared_ptr<Callers> callers;
  {
    CallerRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.by_socket.find(ns);
    if (found == r.by_socket.end()) return;
    callers = found->second.lock();
    r.by_socket.erase(found);
  }
  if (!callers) return;
  std::lock_guard lock(callers->mutex);
  const auto peer = callers->seen.find(ns);
  const std::string who = peer != callers->seen.end() && !peer->second.empty() ? peer->second : "unknown";
  if (peer != callers->seen.end()) callers->seen.erase(peer);
  if (callers->refused.size() < kMaxCallers) callers->refused.push_back(fmt::format("caller {}: {}", who, reason));
}

// Ends a listen attempt's registration: it and its callers' sockets leave
// the registry.
void forget(std::uintptr_t id, const std::shared_ptr<Callers>& callers) {
  CallerRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.listeners.erase(id);
  std::erase_if(r.by_socket, [&](const auto& entry) {
    const auto owner = entry.second.lock();
    return !owner || owner == callers;
  });
}

// ---- libsrt's log ----

constexpr auto kRepeatWindow = std::chrono::seconds(10);

// Whether a line may go to the process log now: a line that differs from
// one already logged only in its numbers (socket ids, counts) is logged at
// most once per 10 s; the next one says how many were held back.
std::optional<std::uint64_t> may_log(std::string_view text) {
  struct Seen {
    Clock::time_point at;
    std::uint64_t held = 0;
  };
  static std::mutex mutex;
  static auto* lines = new std::unordered_map<std::string, Seen>();
  std::string key;
  key.reserve(text.size());
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit || key.empty() || key.back() != '#') key.push_back(digit ? '#' : c);
  }
  const auto now = Clock::now();
  std::lock_guard lock(mutex);
  if (lines->size() > 512) lines->clear();
  auto [it, fresh] = lines->try_emplace(std::move(key), Seen{now, 0});
  if (fresh) return 0;
  if (now - it->second.at < kRepeatWindow) {
    ++it->second.held;
    return std::nullopt;
  }
  const std::uint64_t held = std::exchange(it->second.held, 0);
  it->second.at = now;
  return held;
}

// libsrt's own log lines go to the process log, tagged with the library.
void srt_log(void*, int level, const char*, int, const char*, const char* message) {
  std::string_view text(message != nullptr ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (level > LOG_WARNING) return;
  note_refusal(text);
  const auto held = may_log(text);
  if (!held) return;
  const std::string more = *held > 0 ? fmt::format(" ({} alike held back in 10 s)", *held) : std::string();
  if (level <= LOG_ERR) {
    spdlog::error("[srt] {}{}", text, more);
  } else {
    spdlog::warn("[srt] {}{}", text, more);
  }
}

// The IP address alone ("127.0.0.1", "::1"; an IPv4 address mapped into
// IPv6 as IPv4), or "" for another family.
std::string host_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, host, sizeof host);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a.sin6_addr.s6_addr + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    }
  }
  return host;
}

std::string address_text(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return host_port(host_text(addr), ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port));
  if (addr.ss_family == AF_INET6) {
    return host_port(host_text(addr), ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port));
  }
  return {};
}

// The reason a connection attempt ended, from the socket.
std::string failure_text(SRTSOCKET s) {
  const int reason = srt_getrejectreason(s);
  if (reason != SRT_REJ_UNKNOWN) return srt_rejectreason_str(reason);
  return last_srt_error();
}

// Whether another socket holds the UDP port on any local address: libsrt
// binds with the address reused, so it would share the port rather than be
// refused. The reason, as the system gives it, when the port is held.
std::optional<std::string> in_use(std::uint16_t port) {
  auto held = [](int fd, const sockaddr* addr, socklen_t length) -> std::optional<std::string> {
    std::optional<std::string> reason;
    if (bind(fd, addr, length) != 0 && errno == EADDRINUSE) reason = std::strerror(errno);
    ::close(fd);
    return reason;
  };
  if (const int fd = socket(AF_INET6, SOCK_DGRAM, 0); fd >= 0) {
    const int v6only = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(port);
    return held(fd, reinterpret_cast<const sockaddr*>(&any6), sizeof any6);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  return held(fd, reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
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

Attempt listen(const config::SrtConfig& cfg, SetOptions set_options, const std::atomic<bool>& stop,
               const OnRefused& on_refused, Port port_use) {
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
  if (port_use == Port::Exclusive) {
    if (auto taken = in_use(cfg.port)) return fail(fmt::format("listen on port {}: {}", cfg.port, *taken));
  }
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
  const auto callers = std::make_shared<Callers>();
  struct Enrolment {
    std::uintptr_t id;
    std::shared_ptr<Callers> callers;
    ~Enrolment() { forget(id, callers); }
  } enrolment{enrol(callers), callers};
  srt_listen_callback(sock.get(), on_caller, reinterpret_cast<void*>(enrolment.id));
  if (srt_listen(sock.get(), 1) == SRT_ERROR)
    return fail(fmt::format("listen on port {}: {}", cfg.port, last_srt_error()));

  Epoll epoll;
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll.id(), sock.get(), &events);
  for (;;) {
    if (stop.load()) return stopped();
    SRT_EPOLL_EVENT ready[1];
    const int n = srt_epoll_uwait(epoll.id(), ready, 1, kPoll.count());
    std::vector<std::string> refused;
    {
      std::lock_guard lock(callers->mutex);
      refused.swap(callers->refused);
    }
    for (const std::string& text : refused) on_refused(text);
    release_after_refusals();
    if (n <= 0) continue;
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SRTSOCKET accepted = srt_accept(sock.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == SRT_INVALID_SOCK) continue;
    Attempt a;
    a.socket = Socket(accepted);
    a.peer = address_text(peer);
    // Whoever calls first is served: the log says who that was.
    spdlog::info("srt: listener on port {} accepted caller {}", cfg.port, a.peer);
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

void release_after_refusals() {
  const std::int64_t at = g_refused_at.load();
  if (at == 0 || g_refused_built.load() < kTrimAfterRefusals) return;
  if (steady_ns() - at < std::chrono::nanoseconds(kTrimAfterQuiet).count()) return;
  std::int64_t expected = at;
  if (!g_refused_at.compare_exchange_strong(expected, 0)) return;  // another thread does it
  g_refused_built.store(0);
  ::malloc_trim(0);
}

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

Attempt connect(const config::SrtConfig& cfg, SetOptions set_options, const std::atomic<bool>& stop,
                const OnRefused& on_refused, Port port_use) {
  return cfg.mode == "listener" ? listen(cfg, set_options, stop, on_refused, port_use)
                                : call(cfg, set_options, stop);
}

}  // namespace quorvel::srt_sock
