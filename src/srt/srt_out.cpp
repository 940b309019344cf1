#include "srt/srt_out.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <srt/srt.h>

#include "base/prio.hpp"
#include "base/record.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"
#include "srt/srt_sock.hpp"

namespace quorvel::srt_out {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using srt_sock::kPoll;  // stop flag and queue polling
using srt_sock::last_srt_error;
using srt_sock::set_flag;
using srt_sock::Socket;

constexpr auto kRetryAfterLoss = 500ms;
constexpr auto kStatsPeriod = 1s;

// The sender's side: one latency for both ends; sends never wait (a full
// buffer refuses the datagram), so a producer may send on its own thread.
result::Status set_options(SRTSOCKET s, const config::SrtConfig& cfg, bool caller) {
  const int latency = static_cast<int>(cfg.latency_ms);
  if (auto st = set_flag(s, SRTO_LATENCY, latency, "latency"); !st) return st;
  if (auto st = srt_sock::set_security(s, cfg, caller); !st) return st;
  const bool no = false;
  if (auto st = set_flag(s, SRTO_RCVSYN, no, "non-blocking mode"); !st) return st;
  return set_flag(s, SRTO_SNDSYN, no, "non-blocking send");
}

void write(SharedStats& shared, auto&& update) {
  std::lock_guard lock(shared.mutex);
  update(shared.stats);
}

bool connection_up(SRTSOCKET s) { return srt_getsockstate(s) == SRTS_CONNECTED; }

}  // namespace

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

Datagram due(std::vector<std::uint8_t> bytes, std::uint64_t late_ns) {
  const auto late_us = static_cast<std::int64_t>(late_ns / 1000);
  return Datagram(std::move(bytes), std::max<std::int64_t>(srt_time_now() - late_us, 1));
}

std::string host_port(std::string_view host, std::uint16_t port) {
  return srt_sock::host_port(host, port);
}

// ---- Link ----

bool Link::offer(Datagram d) {
  std::lock_guard lock(mutex_);
  if (socket_ == SRT_INVALID_SOCK || failure_) {
    if (held_ >= kQueueCapacity) return false;
    ++held_;
    return true;
  }
  if (d.empty()) {
    waiting_for_mark_ = false;
    return true;
  }
  if (waiting_for_mark_) return true;  // made before the joining receiver's start
  SRT_MSGCTRL control = srt_msgctrl_default;
  if (d.due_us != 0) {
    source_us_ = std::max({source_us_, d.due_us, srt_time_now() - late_limit_us_});
    control.srctime = source_us_;
  }
  if (srt_sendmsg2(socket_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), &control) ==
      SRT_ERROR) {
    if (srt_getlasterror(nullptr) != SRT_EASYNCSND) failure_ = "send: " + last_srt_error();
    return false;
  }
  bytes_sent_ += d.size();
  return true;
}

void Link::open(int socket, bool wait_for_mark, std::int64_t late_limit_us) {
  std::lock_guard lock(mutex_);
  socket_ = socket;
  waiting_for_mark_ = wait_for_mark;
  // Source times never go back, nor before the connection (libsrt refuses a
  // source time before its socket started). Nor more than half the latency
  // behind the clock: after a stall the late datagrams then play out late at
  // the receiver instead of being dropped there as too late.
  source_us_ = srt_time_now();
  late_limit_us_ = late_limit_us;
  bytes_sent_ = 0;
  held_ = 0;
  failure_.reset();
}

void Link::close() {
  std::lock_guard lock(mutex_);
  socket_ = SRT_INVALID_SOCK;
  held_ = 0;
}

std::optional<std::string> Link::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::uint64_t Link::bytes_sent() const {
  std::lock_guard lock(mutex_);
  return bytes_sent_;
}

void run(const config::SrtConfig& cfg, chan::Receiver<Datagram>& rx, SharedStats& stats,
         const std::atomic<bool>& stop, Connections* connections, Start start, Link* given) {
  srt_sock::startup_once();
  Link own;
  Link& link = given != nullptr ? *given : own;
  std::uint64_t reconnects = 0;
  // Until the first connection a listener's port is its own or refused (the
  // event log then says it is in use); afterwards it binds again beside the
  // ended connection's socket.
  srt_sock::Port port_use = srt_sock::Port::Exclusive;

  for (;;) {
    // 1. to 3.
    std::optional<srt_sock::Attempt> attempt =
        srt_sock::connect_retrying(cfg, set_options, stats, reconnects, stop, port_use);
    if (!attempt) return;
    port_use = srt_sock::Port::Shared;

    // 4. Connected: start at the live edge.
    Socket sock = std::move(attempt->socket);
    const std::string peer = attempt->peer;
    write(stats, [&](SrtStats& s) {
      s.connected = true;
      s.peer = peer;
      s.last_error.clear();
    });
    rx.drain();
    // What was made for the old connection, and before the key frame this one
    // asks for, does not reach it: it starts at the next mark.
    link.open(sock.get(), start == Start::AtMark, static_cast<std::int64_t>(cfg.latency_ms) * 1000 / 2);
    // The new receiver starts at the live edge: a key frame lets it show a
    // picture at once rather than at the next GOP.
    if (connections != nullptr) connections->fetch_add(1);
    std::uint64_t bytes_at_sample = 0;
    auto sample_time = Clock::now();
    auto next_sample = sample_time + kStatsPeriod;
    // Nothing more goes to the socket once this returns.
    const auto end = [&] {
      link.close();
      sock.close();
    };

    // 5.
    bool lost = false;
    while (!lost) {
      if (stop.load()) {
        end();
        return;
      }
      const auto now = Clock::now();
      const auto wait = std::min<Clock::duration>(kPoll, next_sample > now ? next_sample - now
                                                                          : Clock::duration::zero());
      if (auto datagram = rx.recv_for(wait)) {
        (void)link.offer(std::move(*datagram));
      } else if (rx.disconnected()) {
        end();
        return;
      }
      if (auto failed = link.failure()) {
        write(stats, [&](SrtStats& s) { s.last_error = *failed; });
        lost = true;
        break;
      }

      if (Clock::now() >= next_sample) {
        SRT_TRACEBSTATS perf{};
        if (!connection_up(sock.get()) || srt_bstats(sock.get(), &perf, 0) == SRT_ERROR) {
          lost = true;
          break;
        }
        const auto t = Clock::now();
        const double dt = std::max(std::chrono::duration<double>(t - sample_time).count(), 0.001);
        const std::uint64_t bytes_sent = link.bytes_sent();
        const double mbps = static_cast<double>(bytes_sent - bytes_at_sample) * 8.0 / dt / 1e6;
        write(stats, [&](SrtStats& s) {
          s.connected = true;
          s.rtt_ms = -1.0;
          s.send_mbps = mbps;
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
        next_sample = t + kStatsPeriod;
        srt_sock::release_after_refusals();
      } else if (!connection_up(sock.get())) {
        lost = true;
      }
    }

    // 6. Lost: rebuild after a pause, without a graceful close.
    link.close();
    ++reconnects;
    // Down: nothing is sent, so the last sample's rate goes with the link.
    write(stats, [&](SrtStats& s) {
      s.connected = false;
      s.send_mbps = 0.0;
      s.reconnects = reconnects;
    });
    if (!stop::sleep_for(kRetryAfterLoss, stop)) return;
  }
}

result::Result<std::unique_ptr<SrtSender>> SrtSender::start(config::SrtConfig settings, Start start) {
  std::unique_ptr<SrtSender> sender(new SrtSender());
  auto [tx, rx] = chan::bounded<Datagram>(kQueueCapacity);
  sender->tx_ = std::move(tx);
  sender->stats_ = std::make_shared<SharedStats>();
  sender->stop_ = std::make_shared<std::atomic<bool>>(false);
  sender->connections_ = std::make_shared<Connections>(0);
  sender->link_ = std::make_shared<Link>();
  std::promise<std::string> raised;
  std::future<std::string> sched = raised.get_future();
  auto thread = thread::spawn("srt", [settings = std::move(settings), rx = std::move(rx), stats = sender->stats_,
                                     stop = sender->stop_, connections = sender->connections_,
                                     link = sender->link_, raised = std::move(raised), start]() mutable {
    // libsrt's collector thread comes from its start-up: made before the
    // raise, it keeps normal priority. The sending and receiving threads of
    // each connection are made from this thread when it binds or connects,
    // and take its priority with them.
    srt_sock::startup_once();
    raised.set_value(prio::raise_thread_realtime());
    run(settings, rx, *stats, *stop, connections.get(), start, link.get());
  });
  if (!thread) return thread.error();
  sender->thread_ = std::move(*thread);
  sender->sched_ = sched.get();
  return sender;
}

chan::Sender<Datagram> SrtSender::take_sender() { return std::move(tx_); }

void SrtSender::request_stop() {
  if (stop_) stop_->store(true);
  // A sender whose pacer sends on the link puts nothing on the queue: giving
  // up this end wakes the thread from its wait at once.
  tx_.reset();
}

void SrtSender::stop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

SrtSender::~SrtSender() { stop(); }

}  // namespace quorvel::srt_out
