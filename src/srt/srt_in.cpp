/*
 * Receives SRT messages on a dedicated thread and passes each one, stamped with its arrival time,
 * to a bounded queue. The thread repeats one cycle: connect, read until the connection ends,
 * record why, pause, connect again. One socket serves both the data and a periodic statistics
 * snapshot, and neither a full queue nor a quiet peer can block the loop for long. The status
 * record is shared under its mutex and the stop flag is atomic, so other threads may read the one
 * and set the other at any moment.
 */
#include "srt/srt_in.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <srt/srt.h>

#include "base/record.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"
#include "srt/srt_sock.hpp"

namespace quorvel::srt_in {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using srt_sock::Epoll;
using srt_sock::kPoll;  // stop flag polling while connecting and receiving
using srt_sock::last_srt_error;
using srt_sock::set_flag;
using srt_sock::Socket;

constexpr auto kRetryAfterLoss = 500ms;
constexpr auto kStatsPeriod = 1s;
constexpr int kMaxPayload = 1500;  // SRT live messages carry at most 1456 bytes

// Live-mode defaults, with both latencies set and encryption when a
// passphrase is given; the socket never blocks.
result::Status set_options(SRTSOCKET s, const config::SrtConfig& cfg, bool caller) {
  // The first option is the delay this end applies to what it receives, the second the least delay
  // it asks of the peer for the opposite direction.
  const int latency = static_cast<int>(cfg.latency_ms);
  if (auto st = set_flag(s, SRTO_RCVLATENCY, latency, "latency"); !st) return st;
  if (auto st = set_flag(s, SRTO_PEERLATENCY, latency, "peer latency"); !st) return st;
  if (auto st = srt_sock::set_security(s, cfg, caller); !st) return st;
  const bool no = false;
  // Without this srt_recvmsg2 would block on an empty buffer instead of failing with
  // SRT_EASYNCRCV, which the drain loop in run needs to see to stop reading.
  if (auto st = set_flag(s, SRTO_RCVSYN, no, "non-blocking receive"); !st) return st;
  return set_flag(s, SRTO_SNDSYN, no, "non-blocking send");
}

// The update runs with the mutex held, so readers never see half of a snapshot; keep it short and
// do not lock the same record inside it.
void write(SharedStats& shared, auto&& update) {
  std::lock_guard lock(shared.mutex);
  update(shared.stats);
}

// A negative counter would turn into a huge number when cast to unsigned: -1 becomes 0 here.
std::uint64_t count(std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); }

}  // namespace

// The pointer is never read; its type alone selects the overload.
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

void run(const config::SrtConfig& cfg, const chan::Sender<Payload>& queue, SharedStats& stats,
         const std::atomic<bool>& stop) {
  srt_sock::startup_once();
  // Lives across connections, whereas total and mark below start again at zero with each one.
  std::uint64_t reconnects = 0;

  for (;;) {
    std::optional<srt_sock::Attempt> attempt =
        srt_sock::connect_retrying(cfg, set_options, stats, reconnects, stop);
    if (!attempt) return;

    Socket sock = std::move(attempt->socket);
    write(stats, [&](SrtRecvStats& s) {
      s.connected = true;
      s.peer = attempt->peer;
      s.last_error.clear();
    });
    Epoll epoll;
    // The error event wakes the wait when the connection breaks, not just when data arrives.
    int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    srt_epoll_add_usock(epoll.id(), sock.get(), &events);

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
        // The first snapshot comes almost at once after connecting, so the floor of 1 ms keeps the
        // division from blowing up.
        const double dt = std::max(std::chrono::duration<double>(now - sample_time).count(), 0.001);
        // For example, 1,250,000 bytes since the last snapshot over 1 s give 10 Mbit/s.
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
        srt_sock::release_after_refusals();
      }
      const auto now = Clock::now();
      // An overdue snapshot gives zero rather than a negative wait, and kPoll bounds how long a
      // stop request can go unnoticed.
      const auto wait = std::clamp<Clock::duration>(next_sample - now, Clock::duration::zero(), kPoll);
      SRT_EPOLL_EVENT ready[1];
      // The result is not needed: after an event or a timeout alike, the receive call below finds
      // out what there is. The wait is at least 1 ms because a remainder such as 0.4 ms truncates
      // to 0, which would spin.
      srt_epoll_uwait(epoll.id(), ready, 1,
                      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1));
      // Take every message waiting.
      for (;;) {
        // A new buffer for each message, since the previous one was moved into the queue.
        std::vector<std::uint8_t> payload(kMaxPayload);
        const int n = srt_recvmsg2(sock.get(), reinterpret_cast<char*>(payload.data()), kMaxPayload, nullptr);
        if (n == SRT_ERROR) {
          const int code = srt_getlasterror(nullptr);
          if (code == SRT_EASYNCRCV) break;  // nothing more for now
          const SRT_SOCKSTATUS state = srt_getsockstate(sock.get());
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
        // Counted before the queue is tried, so bytes and rate include messages dropped there.
        total += payload.size();
        queue.try_send(Payload{Clock::now(), std::move(payload)});  // full: dropped
        // Checked here too, because a steady stream could keep this inner loop from ever returning
        // to the outer check.
        if (stop.load()) {
          sock.close();
          return;
        }
      }
    }

    // Nothing arrives any more: the rate of the ended connection is not
    // shown while the link is down.
    write(stats, [&](SrtRecvStats& s) {
      s.recv_mbps = 0.0;
      if (ended) s.last_error = *ended;
    });
    ++reconnects;
    if (!stop::sleep_for(kRetryAfterLoss, stop)) return;
  }
}

result::Result<std::unique_ptr<SrtReceiver>> SrtReceiver::start(config::SrtConfig settings,
                                                                chan::Sender<Payload> queue) {
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<SrtReceiver> receiver(new SrtReceiver());
  receiver->stats_ = std::make_shared<SharedStats>();
  receiver->stop_ = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own references to the record and the flag, and owns the settings and the
  // queue end, so it never touches the receiver object itself.
  auto thread = thread::spawn("srt-rx", [settings = std::move(settings), queue = std::move(queue),
                                        stats = receiver->stats_, stop = receiver->stop_]() {
    run(settings, queue, *stats, *stop);
  });
  if (!thread) return thread.error();
  receiver->thread_ = std::move(*thread);
  return receiver;
}

void SrtReceiver::request_stop() {
  // The flag pointer is null until start has set it.
  if (stop_) stop_->store(true);
}

void SrtReceiver::stop() {
  request_stop();
  // After a join the thread is no longer joinable, which makes a second call, such as the
  // destructor's, harmless.
  if (thread_.joinable()) thread_.join();
}

SrtReceiver::~SrtReceiver() { stop(); }

}  // namespace quorvel::srt_in
