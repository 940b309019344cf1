/*
 * Sends queued datagrams over one SRT connection from a background thread and reconnects for as
 * long as the stop flag is clear. SrtSender::start makes the bounded queue, the shared statistics
 * and the stop flag, then hands them to a thread that executes run(). That loop gets a connected
 * socket from call or listen, empties the queue, and then alternates between sending and sampling
 * until the socket is lost or the queue is disconnected. Statistics are written under the mutex
 * they share a struct with, and the polling loops wait at most 100 ms at a time so that a stop is
 * noticed soon.
 */
#include "srt_out.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <srt/srt.h>

#include "record.hpp"
#include "text.hpp"

namespace quorvel::srt_out {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 100ms;            // stop flag and queue polling
constexpr auto kRetryAfterFailure = 1s;
constexpr auto kRetryAfterLoss = 500ms;
constexpr auto kStatsPeriod = 1s;
// A send that cannot hand over its message within this time fails, and run() takes any failed send
// as a lost connection.
constexpr int kSendTimeoutMs = 100;

// libsrt's own log lines go to the process log, tagged with the library.
void srt_log(void*, int level, const char*, int, const char*, const char* message) {
  // A null message becomes an empty text. Trailing line breaks are cut because spdlog ends each
  // line itself.
  std::string_view text(message != nullptr ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Syslog levels fall as severity rises, so this branch also takes LOG_CRIT and graver ones.
  // Levels above LOG_WARNING are dropped.
  if (level <= LOG_ERR) {
    spdlog::error("[srt] {}", text);
  } else if (level == LOG_WARNING) {
    spdlog::warn("[srt] {}", text);
  }
}

// However many senders run, libsrt is started once per process. call_once holds a second thread
// back until the first has finished, so neither creates a socket before srt_startup has returned.
void startup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The process log outlives the handler: the handler is taken away at
    // exit before the log's own statics go (libsrt's go later still).
    spdlog::default_logger();
    // Exit handlers and static destructors run in reverse order of registration, so touching the
    // default logger first puts this handler ahead of the logger's destruction.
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

// The error belongs to the calling thread and a later libsrt call may replace it, so read it right
// after the call that failed.
std::string last_srt_error() { return srt_getlasterror_str(); }

// Sleeps `duration`, waking every 100 ms to look at the stop flag.
bool sleep_unless_stopped(Clock::duration duration, const std::atomic<bool>& stop) {
  // A fixed deadline keeps oversleeping from adding up. With 250 ms to wait, the sleeps are 100,
  // 100 and 50 ms.
  const auto until = Clock::now() + duration;
  while (!stop.load()) {
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kPoll));
  }
  // The flag was set before the pause ended; run() returns on this result instead of trying again.
  return false;
}

// An SRT socket closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SRTSOCKET s) : s_(s) {}
  // The source is left with the invalid id, so the two objects do not both close the socket.
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = SRT_INVALID_SOCK; }
  // The socket held so far is closed before the other is taken. listen() relies on this when it
  // swaps its IPv6 socket for an IPv4 one.
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      s_ = o.s_;
      o.s_ = SRT_INVALID_SOCK;
    }
    return *this;
  }
  ~Socket() { close(); }

  SRTSOCKET get() const { return s_; }
  // Resetting the id lets run() close early on a stop and the destructor follow without a second
  // srt_close.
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
    // A failed srt_epoll_create leaves a negative id, and there is nothing to release then.
    if (id_ >= 0) srt_epoll_release(id_);
  }
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  int id() const { return id_; }

 private:
  int id_;
};

// T must be exactly the type the option expects, because its size is passed to libsrt along with
// the value. The name in `what` goes in front of the error text.
template <class T>
result::Status set_flag(SRTSOCKET s, SRT_SOCKOPT option, const T& value, const char* what) {
  if (srt_setsockflag(s, option, &value, sizeof value) == SRT_ERROR)
    return result::Error(fmt::format("{}: {}", what, last_srt_error()));
  return result::ok();
}

// Call this before the socket is connected or bound, since libsrt refuses options such as the
// passphrase on a connected socket. The first failure ends the sequence. A listener passes false
// for caller because the stream id is sent by the connecting side.
result::Status set_options(SRTSOCKET s, const config::SrtConfig& cfg, bool caller) {
  const int latency = static_cast<int>(cfg.latency_ms);
  if (auto st = set_flag(s, SRTO_LATENCY, latency, "latency"); !st) return st;
  if (!cfg.passphrase.empty()) {
    const int key_len = cfg.key_len;
    if (auto st = set_flag(s, SRTO_PBKEYLEN, key_len, "key length"); !st) return st;
    // set_flag would pass the size of the string object, so the characters and their count are
    // given directly here and for the stream id.
    if (srt_setsockflag(s, SRTO_PASSPHRASE, cfg.passphrase.data(),
                        static_cast<int>(cfg.passphrase.size())) == SRT_ERROR)
      return result::Error(fmt::format("passphrase: {}", last_srt_error()));
  }
  if (caller && !cfg.stream_id.empty()) {
    if (srt_setsockflag(s, SRTO_STREAMID, cfg.stream_id.data(),
                        static_cast<int>(cfg.stream_id.size())) == SRT_ERROR)
      return result::Error(fmt::format("stream id: {}", last_srt_error()));
  }
  // This makes connect and accept return at once, so that call and listen can poll the stop flag.
  // Sending stays blocking and is bounded by the time-out set next.
  const bool no = false;
  if (auto st = set_flag(s, SRTO_RCVSYN, no, "non-blocking mode"); !st) return st;
  const int send_timeout = kSendTimeoutMs;
  return set_flag(s, SRTO_SNDTIMEO, send_timeout, "send time-out");
}

// An address that is neither IPv4 nor IPv6 gives an empty text.
std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return host_port(host, ntohs(a.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    // A socket serving both families reports an IPv4 peer in mapped form. The last 4 of the 16
    // bytes are the IPv4 address, so they are copied from offset 12 and printed in dotted form.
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
  // A refused handshake leaves its own reason on the socket; without one, the thread's last error
  // has to serve.
  const int reason = srt_getrejectreason(s);
  if (reason != SRT_REJ_UNKNOWN) return srt_rejectreason_str(reason);
  return last_srt_error();
}

// Outcome of one connection attempt: a socket, an error, or the stop flag.
struct Attempt {
  // Filled only on success, so run() tests `stopped` and `error` before taking it.
  Socket socket;
  std::string peer;  // the remote address, as IP:port
  std::optional<std::string> error;
  bool stopped = false;
};

Attempt fail(std::string text) {
  Attempt a;
  a.error = std::move(text);
  return a;
}

// The name is resolved anew on each attempt, so a retry can pick up a changed DNS entry.
Attempt call(const config::SrtConfig& cfg, const std::atomic<bool>& stop) {
  const std::string host(text::trim(cfg.host));
  const std::string target = host_port(host, cfg.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SRT runs over UDP, and naming one socket type keeps the resolver from listing an address once
  // per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(cfg.port);
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(fmt::format("{}: {}", target, gai_strerror(rc)));
  // Only the first result is tried. It is copied out so that the list can be freed ahead of the
  // many returns below.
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
    if (stop.load()) {
      Attempt a;
      a.stopped = true;
      return a;
    }
    SRT_EPOLL_EVENT ready[1];
    // The result is not looked at: after a wake or a time-out alike, the socket state decides.
    // While the handshake is still going on, no test below matches and the loop goes round.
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

// The listening socket is built afresh for each attempt, because it closes when a caller has been
// accepted. The accepted socket inherits the options set on it.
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
  // Zero makes the IPv6 wildcard socket take IPv4 callers too; it has to be set before the bind.
  const int v6only = 0;
  bool bound = srt_setsockflag(sock.get(), SRTO_IPV6ONLY, &v6only, sizeof v6only) != SRT_ERROR &&
               srt_bind(sock.get(), reinterpret_cast<const sockaddr*>(&any6), sizeof any6) != SRT_ERROR;
  if (!bound) {
    // Options belong to the socket, so the replacement needs them all set again before its own
    // bind.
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
  // A caller waiting to be accepted makes the listening socket readable.
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll.id(), sock.get(), &events);
  for (;;) {
    if (stop.load()) {
      Attempt a;
      a.stopped = true;
      return a;
    }
    SRT_EPOLL_EVENT ready[1];
    if (srt_epoll_uwait(epoll.id(), ready, 1, std::chrono::milliseconds(kPoll).count()) <= 0)
      continue;
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SRTSOCKET accepted = srt_accept(sock.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    // The accept can still fail after a wake, for instance when the caller has gone; listening
    // simply goes on.
    if (accepted == SRT_INVALID_SOCK) continue;
    Attempt a;
    a.socket = Socket(accepted);
    a.peer = address_text(peer);
    return a;  // the listening socket closes here: one caller at a time
  }
}

// All fields changed by one update are set under one lock, so a reader holding the same mutex sees
// them together.
void write(SharedStats& shared, auto&& update) {
  std::lock_guard lock(shared.mutex);
  update(shared.stats);
}

bool connection_up(SRTSOCKET s) { return srt_getsockstate(s) == SRTS_CONNECTED; }

}  // namespace

// The pointer is not read; its type selects the overload. The table is built on the first call and
// shared afterwards.
const record::Table<SrtStats>& record_table(const SrtStats*) {
  using R = SrtStats;
  using record::field;
  static const record::Table<R> table{"SrtStats", {
      field("connected", &R::connected),
      field("peer", &R::peer),
      field("rtt_ms", &R::rtt_ms),
      field("send_mbps", &R::send_mbps),
      field("packets_sent", &R::packets_sent),
      field("packets_lost", &R::packets_lost),
      field("packets_retransmitted", &R::packets_retransmitted),
      field("packets_dropped", &R::packets_dropped),
      field("flight", &R::flight),
      field("buffered_ms", &R::buffered_ms),
      field("reconnects", &R::reconnects),
      field("last_error", &R::last_error),
      field("bytes_sent", &R::bytes_sent),
  }};
  return table;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  // Brackets keep the colons of an IPv6 host apart from the one before the port: "a:b" with port
  // 9000 gives "[a:b]:9000", and a host already in brackets is not wrapped again.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Returns when stop is set or the queue is disconnected; a failed connect or send leads to a pause
// and another attempt.
void run(const config::SrtConfig& cfg, chan::Receiver<Datagram>& rx, SharedStats& stats,
         const std::atomic<bool>& stop) {
  startup_once();
  const bool listener = cfg.mode == "listener";
  // Counts failed attempts as well as lost connections: two failures followed by a connection that
  // is later lost give 3.
  std::uint64_t reconnects = 0;

  for (;;) {
    // 1.
    if (stop.load()) return;
    write(stats, [&](SrtStats& s) {
      s.connected = false;
      s.reconnects = reconnects;
    });

    // 2. and 3.
    Attempt attempt = listener ? listen(cfg, stop) : call(cfg, stop);
    if (attempt.stopped) return;
    if (attempt.error) {
      write(stats, [&](SrtStats& s) { s.last_error = "connect: " + *attempt.error; });
      if (!sleep_unless_stopped(kRetryAfterFailure, stop)) return;
      ++reconnects;
      continue;
    }

    // 4. Connected: start at the live edge.
    Socket sock = std::move(attempt.socket);
    const std::string peer = attempt.peer;
    write(stats, [&](SrtStats& s) {
      s.connected = true;
      s.peer = peer;
      s.last_error.clear();
    });
    // Discards what gathered while there was no connection, so no backlog goes out ahead of
    // current data.
    rx.drain();
    // Bytes are counted per connection, like libsrt's totals for a new socket.
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_at_sample = 0;
    auto sample_time = Clock::now();
    auto next_sample = sample_time + kStatsPeriod;

    // 5.
    bool lost = false;
    while (!lost) {
      if (stop.load()) {
        sock.close();
        return;
      }
      const auto now = Clock::now();
      // Wakes for whichever comes first: with 30 ms left to the next sample the wait is 30 ms, not
      // 100. An overdue sample gives zero rather than a negative wait.
      const auto wait = std::min<Clock::duration>(kPoll, next_sample > now ? next_sample - now
                                                                          : Clock::duration::zero());
      if (auto datagram = rx.recv_for(wait)) {
        bytes_sent += datagram->size();
        if (srt_sendmsg2(sock.get(), reinterpret_cast<const char*>(datagram->data()),
                         static_cast<int>(datagram->size()), nullptr) == SRT_ERROR) {
          write(stats, [&](SrtStats& s) { s.last_error = "send: " + last_srt_error(); });
          lost = true;
          break;
        }
      } else if (rx.disconnected()) {
        // Nothing arrived and the queue is disconnected, so the thread ends instead of
        // reconnecting.
        sock.close();
        return;
      }

      if (Clock::now() >= next_sample) {
        SRT_TRACEBSTATS perf{};
        if (!connection_up(sock.get()) || srt_bstats(sock.get(), &perf, 0) == SRT_ERROR) {
          lost = true;
          break;
        }
        // The rate uses the time that really passed, with a floor of 1 ms against division by
        // zero. 1,250,000 bytes in 2 s are 10,000,000 bits, which gives 5 Mbit/s.
        const auto t = Clock::now();
        const double dt = std::max(std::chrono::duration<double>(t - sample_time).count(), 0.001);
        const double mbps = static_cast<double>(bytes_sent - bytes_at_sample) * 8.0 / dt / 1e6;
        write(stats, [&](SrtStats& s) {
          s.connected = true;
          s.rtt_ms = -1.0;
          s.send_mbps = mbps;
          // libsrt's counters are signed, and a negative one would become a huge number when cast,
          // so it is held at 0.
          s.packets_sent = static_cast<std::uint64_t>(std::max<std::int64_t>(perf.pktSentTotal, 0));
          s.packets_lost = static_cast<std::uint64_t>(std::max(perf.pktSndLossTotal, 0));
          s.packets_retransmitted = static_cast<std::uint64_t>(std::max(perf.pktRetransTotal, 0));
          s.packets_dropped = static_cast<std::uint64_t>(std::max(perf.pktSndDropTotal, 0));
          s.flight = static_cast<std::uint64_t>(std::max(perf.pktFlightSize, 0));
          s.buffered_ms = perf.msSndBuf;
          s.bytes_sent = bytes_sent;
        });
        bytes_at_sample = bytes_sent;
        sample_time = t;
        // Counting from the sample just taken keeps a late one from being followed by a burst of
        // catch-up samples.
        next_sample = t + kStatsPeriod;
      } else if (!connection_up(sock.get())) {
        lost = true;
      }
    }

    // 6. Lost: rebuild after a pause, without a graceful close.
    ++reconnects;
    write(stats, [&](SrtStats& s) {
      s.connected = false;
      s.reconnects = reconnects;
    });
    // The old socket is still in scope during the pause and closes at the end of this round,
    // before the next attempt begins.
    if (!sleep_unless_stopped(kRetryAfterLoss, stop)) return;
  }
}

result::Result<std::unique_ptr<SrtSender>> SrtSender::start(config::SrtConfig settings) {
  std::unique_ptr<SrtSender> sender(new SrtSender());
  auto [tx, rx] = chan::bounded<Datagram>(kQueueCapacity);
  sender->tx_ = std::move(tx);
  // The thread holds its own references to the statistics and the flag, so they last as long as
  // either side needs them.
  sender->stats_ = std::make_shared<SharedStats>();
  sender->stop_ = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread owns the settings and the receiving end. The lambda is mutable because run()
    // takes the receiver by non-const reference.
    sender->thread_ = std::thread(
        [settings = std::move(settings), rx = std::move(rx), stats = sender->stats_,
         stop = sender->stop_]() mutable {
          pthread_setname_np(pthread_self(), "srt");
          run(settings, rx, *stats, *stop);
        });
  } catch (const std::system_error& e) {
    return result::Error(fmt::format("cannot start the SRT thread: {}", e.what()));
  }
  return sender;
}

// Moves the sending end out of the object, so it is meant to be called once.
chan::Sender<Datagram> SrtSender::take_sender() { return std::move(tx_); }

// The flag must be set before the join, which waits for run() to see it. A second call finds no
// joinable thread and does nothing more. The sender's own thread must not call this, as it would
// join itself.
void SrtSender::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

SrtSender::~SrtSender() { stop(); }

}  // namespace quorvel::srt_out
