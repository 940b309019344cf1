// Automation data channels: the hub that takes byte messages in from TCP and
// UDP receivers, carries each one along its routes (at once, or riding a
// channel's delay until its programme airs) and hands it to the senders that
// write it out over TCP or UDP or back through a receiver's connections.
//
// Threads, started by `DataHub::start` and only with the section enabled:
// each receiver reads on "drecv-{name}"; a TCP-server receiver adds one
// "drecv-peer" for every client; a TCP-client receiver that sends keep-alives
// adds "drecv-ka" for its connection; each sender writes on "dsend-{name}",
// and a TCP-server sender accepts on "dsend-accept". Every blocking wait
// looks at the hub's stop flag at least every 250 ms, and every write to a
// peer gives up after kWriteTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "config/config_notify.hpp"
#include "io/net.hpp"

namespace quorvel::data {

using Millis = std::chrono::milliseconds;

// Messages waiting for a channel's delay, per channel.
inline constexpr std::size_t kChannelQueue = 4096;
// Messages waiting for one sender's writer.
inline constexpr std::size_t kSenderQueue = 1024;
// The longest one write to one peer may take: a peer that does not read
// loses its connection instead of holding up a writer.
inline constexpr Millis kWriteTimeout{2000};
// Messages one client of a TCP-server sender may have waiting for its
// socket, as many as the sender's own queue holds.
inline constexpr std::size_t kPeerBacklog = 1024;
// How often a TCP-server sender writes its clients' backlogs on while any
// is left.
inline constexpr Millis kBacklogPoll{5};
// Dialling gives up after this long.
inline constexpr Millis kDialTimeout{5000};
// Reads wait this long before looking at the stop flag again.
inline constexpr Millis kReadTimeout{250};
// A listener with nothing pending, or one that reported an error, is asked
// again after these.
inline constexpr Millis kAcceptIdle{50};
inline constexpr Millis kAcceptError{200};
// The longest a writer waits for its next message.
inline constexpr Millis kQueueWait{200};
// A pending line that reaches this many bytes is delivered whole.
inline constexpr std::size_t kMaxLine = 65536;
// One TCP read; one UDP datagram.
inline constexpr std::size_t kReadBytes = 8192;
inline constexpr std::size_t kDatagramBytes = 65536;

// ---- Texts and framing, without sockets or threads ----

// The bytes a configured or typed text stands for: "\\" a backslash, "\n" a
// line feed, "\r" a carriage return, "\t" a tab, "\0" a NUL byte; a backslash
// before any other character, or at the very end, stays as written.
std::string unescape(std::string_view text);

// A short display text of a message: read as UTF-8 (invalid sequences as
// U+FFFD), its first 80 characters, each CR and LF shown as "·".
std::string preview(std::string_view bytes);

// The bytes with one line feed appended when `append_newline` is on and they
// are empty or do not end with one.
std::string line_bytes(std::string_view bytes, bool append_newline);

// A queued message as a sender writes it: read as UTF-8 (invalid sequences
// as EF BF BD), then `line_bytes`.
std::string wire_bytes(std::string_view bytes, bool append_newline);

// The wait before the next dial after `failures` failed dials in a row:
// min(1000 × 2^min(failures, 6), 60000) ms (1 s after a connection ended).
Millis backoff(std::uint32_t failures);

// The endpoint text of a listening socket: "0.0.0.0:{port}" when `bind` is
// blank, else "{bind}:{port}" with `bind` as written.
std::string listen_endpoint(std::string_view bind, std::uint16_t port);

// The endpoint a sender shows in its statistics: "via receiver \"{}\"" for
// kind "receiver", "{bind or *}:{port}" for "tcp_server", else
// "{host}:{port}".
std::string sender_endpoint(const config::DataSenderCfg& row);

// Cuts a TCP byte stream into lines: a message ends at a line feed, which is
// removed with one carriage return right before it; a pending line that
// reaches kMaxLine bytes without one is a message of its own. Empty lines
// come out as empty messages (delivery ignores them).
class LineFramer {
 public:
  std::vector<std::string> push(std::string_view bytes);
  // The bytes of the unterminated line so far.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
};

// ---- Messages and counters ----

// A message held back by a channel's delay, for one route.
struct DataMsg {
  std::string receiver;  // the name of the receiver it came from
  std::string bytes;
  std::size_t route = 0;  // index into the hub's routes
};

// The counters of one route.
struct RouteCounters {
  std::atomic<std::uint64_t> queued{0};     // riding a delay: accepted, not yet released or cancelled
  std::atomic<std::uint64_t> released{0};   // handed to the route's senders
  std::atomic<std::uint64_t> cancelled{0};  // discarded by the delay (dump, cut, rollout, overflow)
  std::atomic<std::uint64_t> dropped{0};    // refused by a full or missing channel queue
};

// Lowers `counter` by `n`, never below 0.
void subtract_floor(std::atomic<std::uint64_t>& counter, std::uint64_t n);

// The connections a receiver or a TCP-server sender writes to: second
// handles of connections whose reading side (if any) belongs to a thread.
class Peers {
 public:
  // Names one handle for `remove`.
  using Id = std::uint64_t;

  Id add(net::Socket connection);
  std::size_t count() const;
  // Closes the handle `id` and takes it out of the list, once the reading
  // side of its connection has ended; an id no longer held is ignored.
  void remove(Id id);
  // Writes all of `bytes` to every handle in turn, each within
  // kWriteTimeout, under the list's lock; a handle whose write fails or
  // times out is shut down, closed and removed. Returns how many handles
  // took the whole message.
  std::size_t broadcast(std::string_view bytes);
  // Hands `bytes` to every handle without waiting on any: a handle writes
  // what its socket takes now and keeps the rest in its own backlog, behind
  // what it already holds. A handle whose write fails, whose backlog would
  // pass kPeerBacklog messages, or whose backlog has not moved for
  // kWriteTimeout is shut down, closed and removed. Returns how many
  // handles took the whole message (written or waiting in their backlog).
  std::size_t offer(std::string_view bytes);
  // Writes the backlogs on as far as the sockets take them now, removing
  // the handles `offer` would remove; true while some backlog is left.
  bool flush();
  // Shuts every connection down in both directions and empties the list.
  // A `broadcast` under way is not waited for: the write it is in ends at
  // once and it writes to no other handle meanwhile.
  void close();

 private:
  struct Handle {
    Id id = 0;
    net::Socket socket;
    std::deque<std::string> backlog;  // whole messages, the first one from `written` on
    std::size_t written = 0;
    std::chrono::steady_clock::time_point moved;  // the backlog's last progress
  };
  // Writes the handle's backlog on; false when the handle must go.
  static bool write_backlog(Handle& handle, std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::vector<Handle> handles_;
  Id next_ = 1;
  // The socket `broadcast` is writing to (still held under `mutex_`), for
  // `close` to shut down without that lock; and how many closes wait.
  std::mutex writing_mutex_;
  const net::Socket* writing_ = nullptr;  // under writing_mutex_
  std::uint32_t closing_ = 0;             // under writing_mutex_
};

// ---- Runtimes ----

class DataHub;

struct ReceiverStatus {
  std::string state = "starting";
  std::string endpoint;
  std::string error;
};

// One enabled receiver row at run time.
class ReceiverRt {
 public:
  explicit ReceiverRt(config::DataReceiverCfg row) : row(std::move(row)) {}

  const config::DataReceiverCfg row;
  std::atomic<std::uint32_t> clients{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  Peers peers;

  void set(std::string state, std::string endpoint, std::string error);
  ReceiverStatus status() const;
  std::string last() const;

  // The entry of every received message into the hub: counts it, shows it
  // and carries it along every route that names receiver `index`. Empty
  // messages are ignored.
  static void deliver(DataHub& hub, std::size_t index, std::string_view peer, std::string_view bytes);

  // Reads one TCP connection until it ends, the stop flag is raised or a
  // read fails, delivering its messages by the receiver's framing ("lines",
  // else raw: every read is one message); the connection is closed at the
  // end and an unterminated line is discarded.
  static void read_stream(net::Socket connection, std::string_view peer, std::size_t index, DataHub& hub,
                          const std::atomic<bool>& stop);

 private:
  mutable std::mutex status_mutex_;
  ReceiverStatus status_;
  mutable std::mutex last_mutex_;
  std::string last_;
};

struct SenderStatus {
  std::string state = "starting";
  std::string error;
};

// One enabled sender row at run time, with its queue of kSenderQueue
// messages.
class SenderRt {
 public:
  explicit SenderRt(config::DataSenderCfg row);

  const config::DataSenderCfg row;
  // Offered to without waiting by `release` and `send_now`.
  chan::Sender<std::string> queue;
  std::atomic<std::uint32_t> clients{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> failures{0};
  // The accepted connections; only for kind "tcp_server".
  std::unique_ptr<Peers> peers;

  void set(std::string state, std::string error);
  SenderStatus status() const;
  // The receiving end of the queue, for the writer thread (once).
  chan::Receiver<std::string> take_inbox();

 private:
  mutable std::mutex status_mutex_;
  SenderStatus status_;
  std::mutex inbox_mutex_;
  chan::Receiver<std::string> inbox_;
};

// ---- Statistics ----

struct ReceiverStat {
  std::string name;
  std::string kind;
  std::string state;
  std::string endpoint;
  std::uint32_t clients = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::string last;
  std::string error;

  bool operator==(const ReceiverStat&) const = default;
};

struct SenderStat {
  std::string name;
  std::string kind;
  std::string state;
  std::string endpoint;
  std::uint32_t clients = 0;
  std::uint64_t messages = 0;
  std::uint64_t failures = 0;
  std::string error;

  bool operator==(const SenderStat&) const = default;
};

struct RouteStat {
  std::string name;
  std::string receiver;
  std::uint32_t channel = 0;
  bool delayed = false;
  std::uint32_t sends = 0;
  std::uint64_t queued = 0;
  std::uint64_t released = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t dropped = 0;

  bool operator==(const RouteStat&) const = default;
};

// One snapshot of the data channels, carried by the web state document
// under "data".
struct DataStats {
  bool enabled = false;
  std::uint64_t messages_in = 0;
  std::uint64_t messages_out = 0;
  std::uint64_t cancelled = 0;  // over all routes
  std::uint64_t dropped = 0;    // over all routes
  std::string last_in;          // "{receiver} ← {peer}: {preview}"
  std::string last_out;         // "{receiver} → {senders joined by +}: {preview}"
  std::vector<ReceiverStat> receivers;
  std::vector<SenderStat> senders;
  std::vector<RouteStat> routes;

  bool operator==(const DataStats&) const = default;
};

const record::Table<ReceiverStat>& record_table(const ReceiverStat*);
const record::Table<SenderStat>& record_table(const SenderStat*);
const record::Table<RouteStat>& record_table(const RouteStat*);
const record::Table<DataStats>& record_table(const DataStats*);

// ---- The hub ----

class DataHub {
 public:
  // Builds the runtimes of the enabled rows, the enabled routes and one
  // queue of kChannelQueue messages per channel that a delayed route rides;
  // starts the threads only when the section is enabled. Never fails: a
  // thread the system refuses is skipped and its row stays "starting".
  static std::shared_ptr<DataHub> start(const config::DataConfig& config);

  DataHub(const DataHub&) = delete;
  DataHub& operator=(const DataHub&) = delete;
  // Stops, then joins every thread the hub started.
  ~DataHub();

  // A message passes to its route's senders (at air for a delayed route).
  // An index outside the routes is ignored.
  void release(DataMsg message);
  // Counts `count` riding messages of the route as discarded.
  void cancel(std::size_t route, std::uint64_t count);
  // Puts the bytes straight into one sender's queue. Errors: "no sender
  // named \"{}\"", "sender \"{}\" is not accepting (backlog)".
  result::Status send_now(std::string_view sender, std::string_view bytes);
  DataStats stats() const;
  // One line of the process log, at info level.
  void note(std::string_view line) const;
  // Raises the stop flag and closes the peers of every receiver and
  // TCP-server sender; returns at once.
  void stop();

  // A receiving end of the channel's queue, for the channel's delay; one
  // that is already closed when no delayed route rides the channel.
  chan::SharedReceiver<DataMsg> channel_queue(std::uint32_t channel) const;

  bool enabled() const { return enabled_; }
  const std::vector<config::DataRouteCfg>& routes() const { return routes_; }
  const RouteCounters& counters(std::size_t route) const { return *counters_.at(route); }
  const std::vector<std::unique_ptr<ReceiverRt>>& receivers() const { return receivers_; }
  const std::vector<std::unique_ptr<SenderRt>>& senders() const { return senders_; }
  const std::atomic<bool>& stop_flag() const { return stop_; }
  // The first running receiver of that name, or null.
  ReceiverRt* receiver_named(std::string_view name) const;

 private:
  friend class ReceiverRt;
  struct ChannelQueue {
    std::uint32_t channel = 0;
    chan::Sender<DataMsg> sender;
    chan::SharedReceiver<DataMsg> receiver;
  };

  DataHub() = default;
  const ChannelQueue* queue_of(std::uint32_t channel) const;
  void spawn(std::string name, std::function<void()> body);

  bool enabled_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<ReceiverRt>> receivers_;
  std::vector<std::unique_ptr<SenderRt>> senders_;
  std::vector<config::DataRouteCfg> routes_;
  std::vector<std::unique_ptr<RouteCounters>> counters_;
  std::vector<ChannelQueue> queues_;
  std::atomic<std::uint64_t> messages_in_{0};
  std::atomic<std::uint64_t> messages_out_{0};
  // Lock order in `stats`: last_in_mutex_, then last_out_mutex_, then a
  // runtime's own locks; nothing else holds two of them.
  mutable std::mutex last_in_mutex_;
  std::string last_in_;
  mutable std::mutex last_out_mutex_;
  std::string last_out_;
  std::vector<std::thread> threads_;  // joined only by the destructor
};

// ---- The threads' bodies (data_recv.cpp, data_send.cpp) ----

// "drecv-{}": receiver `index` of the hub by its kind ("tcp_client",
// "udp_server", anything else as "tcp_server").
void run_receiver(DataHub& hub, std::size_t index);
// "dsend-accept": the listener of a TCP-server sender.
void run_sender_accept(DataHub& hub, std::size_t index);
// "dsend-{}": the writer of sender `index` by its kind ("tcp_client",
// "tcp_server", "udp", anything else as "receiver"); takes over the
// receiving end of the sender's queue.
void run_sender(DataHub& hub, std::size_t index);

}  // namespace quorvel::data
