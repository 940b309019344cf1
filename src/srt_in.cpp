/*
 * Receives a live SRT stream on a thread of its own and queues each message with the time it was
 * read. The thread runs one loop: make a connection as caller or listener, drain it until it ends,
 * wait, then start again. Both ways of connecting hand back an Attempt, whose socket the loop
 * takes over. The owner and the thread share the statistics, written under a mutex, and an atomic
 * stop flag that the waits poll about every 100 ms. Stopping sets the flag and joins the thread.
 */
#include "srt_in.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <srt/srt.h>

#include "record.hpp"
#include "srt_out.hpp"
#include "text.hpp"

namespace quorvel::srt_in {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 100ms;  // stop flag polling while connecting and receiving
// Spaces out attempts that fail at once, such as a port that cannot be bound; otherwise the loop
// would spin.
constexpr auto kRetryAfterFailure = 1s;
constexpr auto kRetryAfterLoss = 500ms;
constexpr auto kStatsPeriod = 1s;
constexpr int kMaxPayload = 1500;  // SRT live messages carry at most 1456 bytes

// Can be called for each receiver: the first call starts libsrt, and one made at the same time
// waits until that is done.
void startup_once() {
  static std::once_flag once;
  std::call_once(once, [] { srt_startup(); });
}

// libsrt keeps the last error per thread, so ask on the thread whose call failed, before another
// libsrt call can replace it.
std::string last_srt_error() { return srt_getlasterror_str(); }

// Sleeps `duration`, waking every 100 ms to look at the stop flag; false
// when the flag was seen.
bool sleep_unless_stopped(Clock::duration duration, const std::atomic<bool>& stop) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto until = Clock::now() + duration;
  while (!stop.load()) {
    const auto now = Clock::now();
    if (now >= until) return true;
    // The last sleep covers only what is left: with 30 ms to go it sleeps 30 ms, not 100.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kPoll));
  }
  return false;
}

// An SRT socket closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SRTSOCKET s) : s_(s) {}
  // The source gives up its handle, so just one Socket closes it.
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = SRT_INVALID_SOCK; }
  // Closes the socket held so far before taking the new one, or its handle would leak. The
  // self-check keeps a move onto itself from closing the socket it should keep.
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
  // Can be called again: the handle is invalid after the first close, so the destructor then does
  // nothing.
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
    // A failed create leaves a negative id, which must not be released.
    if (id_ >= 0) srt_epoll_release(id_);
  }
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  int id() const { return id_; }

 private:
  int id_;
};

// Passes the value's own bytes and size, so T must be the plain type libsrt expects for the
// option, such as int or bool.
template <class T>
result::Status set_flag(SRTSOCKET s, SRT_SOCKOPT option, const T& value, const char* what) {
  if (srt_setsockflag(s, option, &value, sizeof value) == SRT_ERROR)
    return result::Error(fmt::format("{}: {}", what, last_srt_error()));
  return result::ok();
}

// Live-mode defaults, with both latencies set and encryption when a
// passphrase is given; the socket never blocks.
result::Status set_options(SRTSOCKET s, const config::SrtConfig& cfg, bool caller) {
  // libsrt reads these options as int, whatever type the setting has.
  const int latency = static_cast<int>(cfg.latency_ms);
  if (auto st = set_flag(s, SRTO_RCVLATENCY, latency, "latency"); !st) return st;
  if (auto st = set_flag(s, SRTO_PEERLATENCY, latency, "peer latency"); !st) return st;
  if (!cfg.passphrase.empty()) {
    const int key_len = cfg.key_len;
    if (auto st = set_flag(s, SRTO_PBKEYLEN, key_len, "key length"); !st) return st;
    // Set directly, since set_flag would pass the bytes of the std::string object instead of its
    // characters.
    if (srt_setsockflag(s, SRTO_PASSPHRASE, cfg.passphrase.data(),
                        static_cast<int>(cfg.passphrase.size())) == SRT_ERROR)
      return result::Error(fmt::format("passphrase: {}", last_srt_error()));
  }
  if (caller && !cfg.stream_id.empty()) {
    if (srt_setsockflag(s, SRTO_STREAMID, cfg.stream_id.data(),
                        static_cast<int>(cfg.stream_id.size())) == SRT_ERROR)
      return result::Error(fmt::format("stream id: {}", last_srt_error()));
  }
  // Receive mode also governs connect and accept, so this is what lets both return at once and
  // leaves the waiting to epoll, where the stop flag gets its turn.
  const bool no = false;
  if (auto st = set_flag(s, SRTO_RCVSYN, no, "non-blocking receive"); !st) return st;
  return set_flag(s, SRTO_SNDSYN, no, "non-blocking send");
}

// Gives IP:port, or an empty string for any other address family. An IPv4 caller reaching the IPv6
// listening socket arrives as a mapped address; its last four bytes, 12 to 15, are the IPv4
// address and are shown in that form.
std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return srt_out::host_port(host, ntohs(a.sin_port));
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
    return srt_out::host_port(host, ntohs(a.sin6_port));
  }
  return {};
}

// Prefers the handshake's reject reason, which says why the other side refused; the thread's last
// error is used when no reason is known.
std::string failure_text(SRTSOCKET s) {
  const int reason = srt_getrejectreason(s);
  if (reason != SRT_REJ_UNKNOWN) return srt_rejectreason_str(reason);
  return last_srt_error();
}

// Outcome of one connection attempt: a socket, an error, or the stop flag.
struct Attempt {
  Socket socket;
  std::string peer;
  std::optional<std::string> error;
  bool stopped = false;
};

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

// Resolves the host and uses the first address found. The name lookup blocks and does not look at
// the stop flag; the polling starts once the connection is under way.
Attempt call(const config::SrtConfig& cfg, const std::atomic<bool>& stop) {
  const std::string host(text::trim(cfg.host));
  const std::string target = srt_out::host_port(host, cfg.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(cfg.port);
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(fmt::format("{}: {}", target, gai_strerror(rc)));
  sockaddr_storage addr{};
  const auto addr_length = static_cast<int>(found->ai_addrlen);
  // Copied out so the list can be freed here, before the returns below.
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);

  Socket sock(srt_create_socket());
  if (sock.get() == SRT_INVALID_SOCK) return fail(last_srt_error());
  if (auto st = set_options(sock.get(), cfg, true); !st) return fail(st.error().full());

  Epoll epoll;
  int events = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
  // Added before connecting, so the wait below can end as soon as the handshake does.
  srt_epoll_add_usock(epoll.id(), sock.get(), &events);
  if (srt_connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addr_length) == SRT_ERROR)
    return fail(fmt::format("{}: {}", target, last_srt_error()));
  for (;;) {
    if (stop.load()) return stopped();
    SRT_EPOLL_EVENT ready[1];
    // The result is ignored: the wait is only a sleep that can end early, and the socket's state
    // decides what happens.
    srt_epoll_uwait(epoll.id(), ready, 1, std::chrono::milliseconds(kPoll).count());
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

// Binds the port, then waits for one caller. The accepted socket inherits the options set on the
// listening one, so they must be in place before listening.
Attempt listen(const config::SrtConfig& cfg, const std::atomic<bool>& stop) {
  Socket sock(srt_create_socket());
  if (sock.get() == SRT_INVALID_SOCK) return fail(last_srt_error());
  if (auto st = set_options(sock.get(), cfg, false); !st) return fail(st.error().full());

  // Every local address: IPv6 and IPv4 on one socket where the host has
  // IPv6, else IPv4 alone.
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(cfg.port);
  // Must be switched off before the bind for IPv4 callers to reach the IPv6 socket; a failure here
  // or in the bind leads to the IPv4 fallback.
  const int v6only = 0;
  const bool bound =
      srt_setsockflag(sock.get(), SRTO_IPV6ONLY, &v6only, sizeof v6only) != SRT_ERROR &&
      srt_bind(sock.get(), reinterpret_cast<const sockaddr*>(&any6), sizeof any6) != SRT_ERROR;
  if (!bound) {
    // The assignment closes the first socket, and the new one starts with libsrt's defaults, so
    // the options are set again.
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
    if (srt_epoll_uwait(epoll.id(), ready, 1, std::chrono::milliseconds(kPoll).count()) <= 0)
      continue;
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SRTSOCKET accepted = srt_accept(sock.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    // A caller can vanish between the event and the accept; listening simply goes on.
    if (accepted == SRT_INVALID_SOCK) continue;
    Attempt a;
    a.socket = Socket(accepted);
    a.peer = address_text(peer);
    return a;  // the listening socket closes here: one caller at a time
  }
}

// The update runs with the mutex held, so a reader that takes it sees the fields of one update
// together. Keep updates short.
void write(SharedStats& shared, auto&& update) {
  std::lock_guard lock(shared.mutex);
  update(shared.stats);
}

// Turns a negative counter into 0; a plain cast would make -1 a huge number.
std::uint64_t count(std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); }

}  // namespace

// The pointer is not read; its type alone selects this overload. The table is built on the first
// call and shared by later ones.
const record::Table<SrtRecvStats>& record_table(const SrtRecvStats*) {
  using R = SrtRecvStats;
  using record::field;
  static const record::Table<R> table{"SrtRecvStats", {
      field("connected", &R::connected),
      field("peer", &R::peer),
      field("rtt_ms", &R::rtt_ms),
      field("recv_mbps", &R::recv_mbps),
      field("packets_received", &R::packets_received),
      field("packets_lost", &R::packets_lost),
      field("packets_dropped", &R::packets_dropped),
      field("packets_retransmitted", &R::packets_retransmitted),
      field("bytes", &R::bytes),
      field("reconnects", &R::reconnects),
      field("last_error", &R::last_error),
  }};
  return table;
}

// Runs until the stop flag is seen. `reconnects` grows after each failed attempt and each ended
// connection: two failures, then a connection that drops, show 3 at the next attempt.
void run(const config::SrtConfig& cfg, const chan::Sender<Payload>& queue, SharedStats& stats,
         const std::atomic<bool>& stop) {
  startup_once();
  // Any other mode is treated as caller.
  const bool listener = cfg.mode == "listener";
  std::uint64_t reconnects = 0;

  for (;;) {
    if (stop.load()) return;
    write(stats, [&](SrtRecvStats& s) {
      s.connected = false;
      s.reconnects = reconnects;
    });

    Attempt attempt = listener ? listen(cfg, stop) : call(cfg, stop);
    if (attempt.stopped) return;
    if (attempt.error) {
      write(stats, [&](SrtRecvStats& s) { s.last_error = "connect: " + *attempt.error; });
      if (!sleep_unless_stopped(kRetryAfterFailure, stop)) return;
      ++reconnects;
      continue;
    }

    Socket sock = std::move(attempt.socket);
    write(stats, [&](SrtRecvStats& s) {
      s.connected = true;
      s.peer = attempt.peer;
      s.last_error.clear();
    });
    Epoll epoll;
    int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    srt_epoll_add_usock(epoll.id(), sock.get(), &events);

    // Both restart at 0 with each connection, so the published byte count covers the current one,
    // unlike `reconnects`.
    std::uint64_t total = 0;
    std::uint64_t mark = 0;
    auto sample_time = Clock::now();
    auto next_sample = sample_time;  // the first snapshot right after connecting
    std::optional<std::string> ended;  // why the connection ended, once it has

    while (!ended) {
      if (stop.load()) {
        sock.close();
        return;
      }
      // Statistics snapshot.
      if (Clock::now() >= next_sample) {
        SRT_TRACEBSTATS perf{};
        if (srt_bstats(sock.get(), &perf, 0) == SRT_ERROR) break;  // keeps last_error
        const auto now = Clock::now();
        // The first snapshot comes right after connecting, when almost no time has passed; the 1
        // ms floor avoids a division by zero.
        const double dt = std::max(std::chrono::duration<double>(now - sample_time).count(), 0.001);
        // Bytes since the last snapshot as megabits per second: 1,250,000 bytes in 1 s give 10.
        const double mbps = static_cast<double>(total - mark) * 8.0 / dt / 1e6;
        write(stats, [&](SrtRecvStats& s) {
          s.rtt_ms = -1.0;
          s.recv_mbps = mbps;
          s.packets_received = count(perf.pktRecvTotal);
          s.packets_lost = count(perf.pktRcvLossTotal);
          s.packets_dropped = count(perf.pktRcvDropTotal);
          s.packets_retransmitted = count(perf.pktRcvRetrans);  // never cleared: the total
          s.bytes = total;
        });
        mark = total;
        sample_time = now;
        next_sample = now + kStatsPeriod;
      }
      const auto now = Clock::now();
      // Sleeps until the next snapshot is due but at most 100 ms: 700 ms left gives 100, 40 left
      // gives 40. The floor of 1 below covers a remainder under a millisecond, which the cast
      // would cut to 0.
      const auto wait = std::clamp<Clock::duration>(next_sample - now, Clock::duration::zero(), kPoll);
      SRT_EPOLL_EVENT ready[1];
      srt_epoll_uwait(epoll.id(), ready, 1,
                      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1));
      // Take every message waiting.
      for (;;) {
        // A new buffer for each message, because its storage moves into the queue.
        std::vector<std::uint8_t> payload(kMaxPayload);
        const int n = srt_recvmsg2(sock.get(), reinterpret_cast<char*>(payload.data()), kMaxPayload, nullptr);
        if (n == SRT_ERROR) {
          const int code = srt_getlasterror(nullptr);
          if (code == SRT_EASYNCRCV) break;  // nothing more for now
          const SRT_SOCKSTATUS state = srt_getsockstate(sock.get());
          // A lost link can show in the error code or only in the socket's state, so both are
          // checked.
          if (code == SRT_ECONNLOST || state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST)
            ended = "peer closed";
          else
            ended = "recv: " + last_srt_error();
          break;
        }
        if (n == 0) {
          ended = "peer closed";
          break;
        }
        payload.resize(static_cast<std::size_t>(n));
        // Counted before queueing, so the bytes include messages a full queue drops.
        total += payload.size();
        queue.try_send(Payload{Clock::now(), std::move(payload)});  // full: dropped
        // Checked after each message, as a steady stream could keep this inner loop from ending.
        if (stop.load()) {
          sock.close();
          return;
        }
      }
    }

    if (ended) write(stats, [&](SrtRecvStats& s) { s.last_error = *ended; });
    ++reconnects;
    // `sock` lives until the end of this pass, so the old connection is closed after the wait and
    // before the next attempt.
    if (!sleep_unless_stopped(kRetryAfterLoss, stop)) return;
  }
}

// The thread holds its own references to the statistics and the stop flag, and takes over the
// settings and queue, so it uses nothing through the receiver object.
result::Result<std::unique_ptr<SrtReceiver>> SrtReceiver::start(config::SrtConfig settings,
                                                                chan::Sender<Payload> queue) {
  std::unique_ptr<SrtReceiver> receiver(new SrtReceiver());
  receiver->stats_ = std::make_shared<SharedStats>();
  receiver->stop_ = std::make_shared<std::atomic<bool>>(false);
  try {
    receiver->thread_ = std::thread([settings = std::move(settings), queue = std::move(queue),
                                     stats = receiver->stats_, stop = receiver->stop_]() {
      pthread_setname_np(pthread_self(), "srt-rx");
      run(settings, queue, *stats, *stop);
    });
  } catch (const std::system_error& e) {
    return result::Error(fmt::format("cannot start the SRT receiver thread: {}", e.what()));
  }
  return receiver;
}

// Can be called repeatedly, and after a failed start: a thread that was joined or never started is
// skipped. The join normally takes about one poll interval, longer during a name lookup.
void SrtReceiver::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

SrtReceiver::~SrtReceiver() { stop(); }

}  // namespace quorvel::srt_in
