// The SRT output of one encoder channel: datagrams from the pacer's queue,
// one SRT message each, as caller or listener, reconnecting for ever.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/record_fwd.hpp"
#include "base/rise.hpp"
#include "base/status.hpp"
#include "base/result.hpp"
#include "config/config_channel.hpp"

namespace quorvel::srt_out {

// One 1316-byte datagram, moved through the queue, never copied, with the
// moment it was due on libsrt's clock (µs, `srt_time_now`; 0: when it is
// handed to libsrt). The due time becomes the message's source time, by
// which the receiver plays it out; an empty datagram is a start mark.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::int64_t due_us = 0;

  Datagram() = default;
  // Implicit: plain bytes are a datagram due when it is sent.
  Datagram(std::vector<std::uint8_t> b, std::int64_t due = 0) : bytes(std::move(b)), due_us(due) {}
  Datagram(std::size_t n, std::uint8_t value) : bytes(n, value) {}
  template <std::input_iterator It>
  Datagram(It first, It last) : bytes(first, last) {}

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }
};

// A datagram that was due `late_ns` ago (the pacer's timed sink).
Datagram due(std::vector<std::uint8_t> bytes, std::uint64_t late_ns);

constexpr std::size_t kQueueCapacity = 2048;

// The sender's status record, under "srt" in the channel's statistics.
struct SrtStats {
  bool connected = false;
  std::string peer;  // remote address of the current or last connection
  double rtt_ms = 0.0;
  double send_mbps = 0.0;  // 0 while the link is down
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t packets_retransmitted = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t flight = 0;
  double buffered_ms = 0.0;
  std::uint64_t reconnects = 0;  // failed attempts plus lost connections
  std::string last_error;        // emptied when a connection comes up
  std::uint64_t bytes_sent = 0;  // on the current connection

  bool operator==(const SrtStats&) const = default;
};

const record::Table<SrtStats>& record_table(const SrtStats*);

using SharedStats = status::Cell<SrtStats>;

// "host:port", with an IPv6 literal host in brackets ("[::1]:9001").
std::string host_port(std::string_view host, std::uint16_t port);

// Connections made so far (a reconnection counts anew): a change tells the
// video encoder that a receiver is joining and wants a key frame.
using Connections = rise::Count;

// Where a new connection starts. `Anywhere`: at the next datagram.
// `AtMark`: at the next start mark, an empty datagram that the producer (the
// pacer) puts where the stream opens with the tables before a key frame;
// what comes before it is not sent to that connection. Marks are never sent.
enum class Start { Anywhere, AtMark };

// The sending end of the sender's connection, whichever is up. The "srt"
// thread opens and closes it as connections come and go; a producer may
// offer its datagrams here on its own thread instead of through the queue,
// so that one wake-up of the producer hands a whole group to libsrt, whose
// own send thread puts them on the wire. Sends never wait.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one datagram as a message stamped with its due time (see
  // Datagram); an empty one is a start mark. While no connection is up it
  // is taken as the queue would take it, up to kQueueCapacity, and goes no
  // further: what waits when the next connection comes up is never sent.
  // False when refused: that allowance is used up, libsrt's buffer is full,
  // or the send failed (the connection is then lost, see `failure`).
  bool offer(Datagram d);

  // The "srt" thread's side. `open`: a connection is up on `socket`; it
  // starts at the next start mark when `wait_for_mark`, its source times
  // never more than `late_limit_us` behind the clock. `close`: nothing more
  // goes to the socket (returns once a send under way has ended), which the
  // caller may then close. `failure`: the error of a failed send since
  // `open`, if any. `bytes_sent`: datagram bytes given to the socket since
  // `open`.
  void open(int socket, bool wait_for_mark, std::int64_t late_limit_us);
  void close();
  std::optional<std::string> failure() const;
  std::uint64_t bytes_sent() const;

 private:
  mutable std::mutex mutex_;
  int socket_ = -1;  // SRTSOCKET; -1 while no connection is up
  bool waiting_for_mark_ = false;
  std::int64_t source_us_ = 0;      // the last source time given
  std::int64_t late_limit_us_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::size_t held_ = 0;            // taken while down
  std::optional<std::string> failure_;
};

// The sender's task body: until `stop` is set or the queue is closed. It
// sends what the queue brings through `link`, and opens `link` to each
// connection (a link of its own when none is given).
void run(const config::SrtConfig& settings, chan::Receiver<Datagram>& rx, SharedStats& stats,
         const std::atomic<bool>& stop, Connections* connections = nullptr, Start start = Start::Anywhere,
         Link* link = nullptr);

class SrtSender {
 public:
  // Starts the thread "srt"; fails only when the thread cannot start.
  static result::Result<std::unique_ptr<SrtSender>> start(config::SrtConfig settings, Start start = Start::Anywhere);

  SrtSender(const SrtSender&) = delete;
  SrtSender& operator=(const SrtSender&) = delete;
  ~SrtSender();

  // The producer end of the datagram queue (capacity 2048), read by the
  // "srt" thread; once every copy is gone the sender closes and ends.
  chan::Sender<Datagram> take_sender();
  // The connection's sending end, for a producer that sends on its own
  // thread (the encoder's pacer). A sender whose queue was never taken
  // runs until `stop`.
  std::shared_ptr<Link> link() const { return link_; }
  std::shared_ptr<SharedStats> stats() const { return stats_; }
  std::shared_ptr<const Connections> connections() const { return connections_; }
  // What the "srt" thread's priority raise applied (`prio::raise_thread_realtime`):
  // libsrt's threads of each connection, whose send thread puts the pacer's
  // datagrams on the wire, are made from it and inherit the pacer's priority.
  const std::string& sched() const { return sched_; }

  // Raises the sender's stop flag and gives up the queue's producer end,
  // without waiting: the thread ends within one poll. `stop` then joins.
  void request_stop();
  // Sets the sender's stop flag and joins the thread.
  void stop();

 private:
  SrtSender() = default;

  chan::Sender<Datagram> tx_;
  std::shared_ptr<SharedStats> stats_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<Link> link_;
  std::string sched_;
  std::thread thread_;
};

}  // namespace quorvel::srt_out
