/*
 * Carries messages from receivers to senders along the configured routes and counts what becomes
 * of them. For each route of its receiver, deliver either calls release at once or puts the
 * message on the channel's queue, to be settled later by release or cancel. release then offers
 * the bytes to the queue of each sender the route names. start fills the hub's lists before any
 * thread runs, which is what lets them be read without a lock and lets a message name its route by
 * index. Counters are atomic, and the texts shown in statistics have their own mutexes.
 */
#include "io/data.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/record.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace quorvel::data {

// ---- Texts and framing ----

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash with nothing after it is kept as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    switch (text[i + 1]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      default:
        out += '\\';  // an unknown escape stays; its character follows as usual
        // Goes round the ++i below, so the next pass starts at the character after the backslash:
        // \q comes out as \q.
        continue;
    }
    ++i;
  }
  return out;
}

std::string preview(std::string_view bytes) {
  constexpr std::size_t kChars = 80;
  const std::string utf8 = text::lossy_utf8(bytes);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const bool lead = (b & 0xC0) != 0x80;  // the text is well-formed now
    // Characters are counted at their first byte and the loop stops at the 81st, so the cut never
    // falls inside one.
    if (lead && ++chars > kChars) break;
    if (b == '\r' || b == '\n') {
      out += "\u00b7";
    } else {
      out += utf8[i];
    }
  }
  return out;
}

std::string line_bytes(std::string_view bytes, bool append_newline) {
  std::string out(bytes);
  // Empty input becomes a single newline; text that already ends in one gets no second.
  if (append_newline && (out.empty() || out.back() != '\n')) out += '\n';
  return out;
}

std::string wire_bytes(std::string_view bytes, bool append_newline) {
  return line_bytes(text::lossy_utf8(bytes), append_newline);
}

Millis backoff(std::uint32_t failures) {
  // Doubles from one second: 0 failures give 1000 ms, 5 give 32000, and 6 or more give 64000, cut
  // to 60000. Bounding the shift keeps a large count from overflowing.
  return Millis(std::min<std::int64_t>(1000LL << std::min<std::uint32_t>(failures, 6), 60000));
}

std::string listen_endpoint(std::string_view bind, std::uint16_t port) {
  return fmt::format("{}:{}", text::blank(bind) ? std::string_view("0.0.0.0") : bind, port);
}

std::string sender_endpoint(const config::DataSenderCfg& row) {
  if (row.kind == "receiver") return fmt::format("via receiver \"{}\"", row.receiver);
  if (row.kind == "tcp_server") return fmt::format("{}:{}", row.bind.empty() ? "*" : row.bind, row.port);
  return fmt::format("{}:{}", row.host, row.port);
}

// Returns the lines that `bytes` completes and keeps the unfinished tail for the next call. After
// "ab", the bytes "c\r\nd" give "abc" and leave "d"; an empty line comes out as an empty string.
std::vector<std::string> LineFramer::push(std::string_view bytes) {
  std::vector<std::string> out;
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    // scanned_ is the part of pending_ already searched without finding a newline, so a long line
    // arriving in small pieces is not searched from its start each time.
    const auto lf = pending_.find('\n', std::max(start, scanned_));
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    if (end > start && pending_[end - 1] == '\r') --end;
    out.emplace_back(pending_, start, end - start);
    start = lf + 1;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  // A tail that reaches kMaxLine goes out as it stands, which bounds pending_; whatever follows of
  // that line comes out as another one.
  if (pending_.size() >= kMaxLine) {
    out.push_back(std::move(pending_));
    pending_.clear();
    scanned_ = 0;
  }
  return out;
}

// ---- Counters and peers ----

void subtract_floor(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t now = counter.load();
  // A failed exchange reloads `now`, so the amount is worked out afresh. Taking the smaller of the
  // two stops at 0 instead of wrapping: 3 less 5 gives 0.
  while (!counter.compare_exchange_weak(now, now - std::min(now, n))) {
  }
}

Peers::Id Peers::add(net::Socket connection) {
  std::lock_guard lock(mutex_);
  const Id id = next_++;
  handles_.push_back(Handle{id, std::move(connection), {}, 0, {}});
  return id;
}

std::size_t Peers::count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void Peers::remove(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(handles_, [id](const Handle& h) { return h.id == id; });
}

// Writes to one peer after another with mutex_ held, and returns how many took the whole message.
// writing_ points to the socket in use under a lock of its own, held only briefly, so that close
// can reach it without waiting for mutex_.
std::size_t Peers::broadcast(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  std::size_t took = 0;
  for (auto it = handles_.begin(); it != handles_.end();) {
    bool closing = false;
    {
      std::lock_guard writing(writing_mutex_);
      // Once close has begun no further write starts, and the peers still to come are dropped.
      closing = closing_ > 0;
      if (!closing) writing_ = &it->socket;
    }
    const bool wrote = !closing && net::write_all(it->socket, bytes, kWriteTimeout);
    {
      std::lock_guard writing(writing_mutex_);
      // Cleared before the erase below, or close could reach for a socket that is gone.
      writing_ = nullptr;
    }
    if (wrote) {
      ++took;
      ++it;
    } else {
      // A timed-out write may have left part of the message on the wire:
      // the connection is ended rather than carrying on mid-message.
      it->socket.shutdown();
      it = handles_.erase(it);
    }
  }
  return took;
}

// Sends the queued messages in order until the socket takes no more. False means the peer must be
// dropped: a write failed, or nothing has moved for kWriteTimeout. The caller holds mutex_.
bool Peers::write_backlog(Handle& h, std::chrono::steady_clock::time_point now) {
  while (!h.backlog.empty()) {
    const std::string_view rest = std::string_view(h.backlog.front()).substr(h.written);
    auto n = net::write_some(h.socket, rest);
    if (!n) return false;
    if (*n > 0) h.moved = now;
    if (*n < rest.size()) {
      // `written` counts the bytes of the front message already sent: with 4 of 10 gone and 2 more
      // taken it becomes 6, and the next call starts there.
      h.written += *n;
      return now - h.moved < kWriteTimeout;
    }
    h.backlog.pop_front();
    h.written = 0;
  }
  return true;
}

// Unlike broadcast, this queues what a peer cannot take now, for a later offer or flush to send.
// The count returned includes peers for which the message was only queued.
std::size_t Peers::offer(std::string_view bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::size_t took = 0;
  for (auto it = handles_.begin(); it != handles_.end();) {
    Handle& h = *it;
    bool keep = write_backlog(h, now);
    // A direct write needs an empty backlog; otherwise the new message would overtake an older one
    // or land in the middle of it.
    if (keep && h.backlog.empty()) {
      auto n = net::write_some(h.socket, bytes);
      keep = static_cast<bool>(n);
      if (keep && *n < bytes.size()) {
        h.backlog.emplace_back(bytes);
        h.written = *n;
        // Starts the stall clock for this message, even when the socket took none of it.
        h.moved = now;
      }
    } else if (keep) {
      // A peer with kPeerBacklog messages waiting is dropped, which bounds what a slow one can
      // hold.
      keep = h.backlog.size() < kPeerBacklog;
      if (keep) h.backlog.emplace_back(bytes);
    }
    if (keep) {
      ++took;
      ++it;
    } else {
      h.socket.shutdown();
      it = handles_.erase(it);
    }
  }
  return took;
}

// True while some peer still has messages unsent, so the caller knows to come back.
bool Peers::flush() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  bool left = false;
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (write_backlog(*it, now)) {
      left = left || !it->backlog.empty();
      ++it;
    } else {
      it->socket.shutdown();
      it = handles_.erase(it);
    }
  }
  return left;
}

// Broadcast holds mutex_ while it writes, so the socket being written to is shut down first, under
// writing_mutex_ alone; then mutex_ is taken to end the rest. The two locks are not held together
// here, because broadcast takes writing_mutex_ inside mutex_ and the reverse order could deadlock.
void Peers::close() {
  {
    std::lock_guard writing(writing_mutex_);
    // A count rather than a flag: of two overlapping calls, the first to finish must not let
    // broadcast write again.
    ++closing_;
    if (writing_ != nullptr) writing_->shutdown();
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& h : handles_) h.socket.shutdown();
    handles_.clear();
  }
  std::lock_guard writing(writing_mutex_);
  --closing_;
}

// ---- Runtimes ----

void ReceiverRt::set(std::string state, std::string endpoint, std::string error) {
  // All three change under one lock, so status never returns a mix of two updates.
  std::lock_guard lock(status_mutex_);
  status_ = {std::move(state), std::move(endpoint), std::move(error)};
}

ReceiverStatus ReceiverRt::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::string ReceiverRt::last() const {
  std::lock_guard lock(last_mutex_);
  return last_;
}

// Empty bytes or an unknown index do nothing. Every matching route gets its own message, and
// undelayed ones are released on the calling thread.
void ReceiverRt::deliver(DataHub& hub, std::size_t index, std::string_view peer, std::string_view bytes) {
  if (bytes.empty() || index >= hub.receivers_.size()) return;
  ReceiverRt& rx = *hub.receivers_[index];
  const std::string shown = preview(bytes);
  rx.messages.fetch_add(1);
  rx.bytes.fetch_add(bytes.size());
  {
    std::lock_guard lock(rx.last_mutex_);
    rx.last_ = shown;
  }
  hub.messages_in_.fetch_add(1);
  {
    std::lock_guard lock(hub.last_in_mutex_);
    hub.last_in_ = fmt::format("{} \u2190 {}: {}", rx.row.name, peer, shown);
  }
  for (std::size_t r = 0; r < hub.routes_.size(); ++r) {
    const auto& route = hub.routes_[r];
    if (route.receiver != rx.row.name) continue;
    DataMsg msg{rx.row.name, std::string(bytes), r};
    if (!route.delayed) {
      hub.release(std::move(msg));
      continue;
    }
    auto& counters = *hub.counters_[r];
    // Counted before the send: a reader could otherwise release the message first, find nothing to
    // subtract, and leave `queued` one too high.
    counters.queued.fetch_add(1);
    const auto* queue = hub.queue_of(route.channel);
    if (queue == nullptr || !queue->sender.try_send(std::move(msg))) {
      subtract_floor(counters.queued, 1);
      counters.dropped.fetch_add(1);
    }
  }
}

SenderRt::SenderRt(config::DataSenderCfg row_in) : row(std::move(row_in)) {
  auto [tx, rx] = chan::bounded<std::string>(kSenderQueue);
  queue = std::move(tx);
  inbox_ = std::move(rx);
  // For other kinds `peers` stays null, so stop tests the pointer and stats tests the kind.
  if (row.kind == "tcp_server") peers = std::make_unique<Peers>();
}

void SenderRt::set(std::string state, std::string error) {
  std::lock_guard lock(status_mutex_);
  status_ = {std::move(state), std::move(error)};
}

SenderStatus SenderRt::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Moves the receiving end out, so it is for a single taker.
chan::Receiver<std::string> SenderRt::take_inbox() {
  std::lock_guard lock(inbox_mutex_);
  return std::move(inbox_);
}

// ---- Statistics ----

const record::Table<ReceiverStat>& record_table(const ReceiverStat*) {
  using R = ReceiverStat;
  using record::field;
  // The unnamed pointer parameter only selects the overload by type. The table is built on the
  // first call and shared by later ones.
  static const record::Table<R> table{"ReceiverStat", {
      field("name", &R::name),
      field("kind", &R::kind),
      field("state", &R::state),
      field("endpoint", &R::endpoint),
      field("clients", &R::clients),
      field("messages", &R::messages),
      field("bytes", &R::bytes),
      field("last", &R::last),
      field("error", &R::error),
  }};
  return table;
}

const record::Table<SenderStat>& record_table(const SenderStat*) {
  using R = SenderStat;
  using record::field;
  // release adds to `failures` when a sender's queue refuses a message; send_now reports that to
  // its caller instead.
  static const record::Table<R> table{"SenderStat", {
      field("name", &R::name),
      field("kind", &R::kind),
      field("state", &R::state),
      field("endpoint", &R::endpoint),
      field("clients", &R::clients),
      field("messages", &R::messages),
      field("failures", &R::failures),
      field("error", &R::error),
  }};
  return table;
}

const record::Table<RouteStat>& record_table(const RouteStat*) {
  using R = RouteStat;
  using record::field;
  // `queued` falls again as messages are released or cancelled, while the three counts after it
  // only grow.
  static const record::Table<R> table{"RouteStat", {
      field("name", &R::name),
      field("receiver", &R::receiver),
      field("channel", &R::channel),
      field("delayed", &R::delayed),
      field("sends", &R::sends),
      field("queued", &R::queued),
      field("released", &R::released),
      field("cancelled", &R::cancelled),
      field("dropped", &R::dropped),
  }};
  return table;
}

const record::Table<DataStats>& record_table(const DataStats*) {
  using R = DataStats;
  using record::field;
  // `cancelled` and `dropped` are sums over the routes here.
  static const record::Table<R> table{"DataStats", {
      field("enabled", &R::enabled),
      field("messages_in", &R::messages_in),
      field("messages_out", &R::messages_out),
      field("cancelled", &R::cancelled),
      field("dropped", &R::dropped),
      field("last_in", &R::last_in),
      field("last_out", &R::last_out),
      field("receivers", &R::receivers),
      field("senders", &R::senders),
      field("routes", &R::routes),
  }};
  return table;
}

// ---- The hub ----

std::shared_ptr<DataHub> DataHub::start(const config::DataConfig& config) {
  std::shared_ptr<DataHub> hub(new DataHub());
  for (const auto& route : config.routes) {
    if (!route.enabled) continue;
    // routes_ and counters_ grow together, so one index serves both. Disabled routes are left out,
    // so it may differ from the position in the configuration.
    hub->routes_.push_back(route);
    hub->counters_.push_back(std::make_unique<RouteCounters>());
    // Delayed routes on the same channel share one queue, made for the first of them.
    if (route.delayed && hub->queue_of(route.channel) == nullptr) {
      auto [tx, rx] = chan::bounded<DataMsg>(kChannelQueue);
      hub->queues_.push_back({route.channel, std::move(tx), std::move(rx).share()});
    }
  }
  for (const auto& row : config.senders)
    if (row.enabled) hub->senders_.push_back(std::make_unique<SenderRt>(row));
  for (const auto& row : config.receivers)
    if (row.enabled) hub->receivers_.push_back(std::make_unique<ReceiverRt>(row));
  hub->enabled_ = config.enabled;
  // A disabled hub still lists its rows in stats but runs no threads.
  if (!hub->enabled_) return hub;

  // If the threads held the shared_ptr they would keep the hub alive, and the destructor that
  // stops them would not run.
  DataHub* self = hub.get();  // the threads end before the hub: its destructor joins them
  for (std::size_t i = 0; i < hub->senders_.size(); ++i) {
    SenderRt& tx = *hub->senders_[i];
    if (tx.row.kind == "tcp_server") hub->spawn("dsend-accept", [self, i] { run_sender_accept(*self, i); });
    hub->spawn("dsend-" + tx.row.name, [self, i] { run_sender(*self, i); });
  }
  for (std::size_t i = 0; i < hub->receivers_.size(); ++i)
    hub->spawn("drecv-" + hub->receivers_[i]->row.name, [self, i] { run_receiver(*self, i); });
  hub->note(fmt::format("data: {} receiver(s), {} sender(s), {} route(s)", hub->receivers_.size(),
                        hub->senders_.size(), hub->routes_.size()));
  return hub;
}

void DataHub::spawn(std::string name, std::function<void()> body) {
  auto started = thread::spawn(name, std::move(body));
  if (started) threads_.push_back(std::move(*started));
}

// The joins finish before any member is destroyed, which the threads' plain pointer to the hub
// depends on.
DataHub::~DataHub() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

const DataHub::ChannelQueue* DataHub::queue_of(std::uint32_t channel) const {
  for (const auto& q : queues_)
    if (q.channel == channel) return &q;
  return nullptr;
}

// Gives an empty receiver when no delayed route uses the channel.
chan::SharedReceiver<DataMsg> DataHub::channel_queue(std::uint32_t channel) const {
  const auto* q = queue_of(channel);
  return q == nullptr ? chan::SharedReceiver<DataMsg>() : q->receiver;
}

ReceiverRt* DataHub::receiver_named(std::string_view name) const {
  for (const auto& rx : receivers_)
    if (rx->row.name == name) return rx.get();
  return nullptr;
}

// For a delayed route, call this once for each message taken from the channel's queue, as each
// call takes one off `queued`. A route index out of range is ignored.
void DataHub::release(DataMsg message) {
  if (message.route >= routes_.size()) return;
  const auto& route = routes_[message.route];
  auto& counters = *counters_[message.route];
  if (route.delayed) subtract_floor(counters.queued, 1);
  counters.released.fetch_add(1);
  messages_out_.fetch_add(1);
  {
    const std::string line = fmt::format("{} \u2192 {}: {}", message.receiver, text::join(route.sends, "+"),
                                         preview(message.bytes));
    std::lock_guard lock(last_out_mutex_);
    last_out_ = line;
  }
  for (const auto& name : route.sends) {
    const auto it = std::find_if(senders_.begin(), senders_.end(), [&](const auto& s) { return s->row.name == name; });
    if (it == senders_.end()) continue;  // a disabled sender: passed over
    // A full queue costs only this sender the message; the others named still get it.
    if (!(*it)->queue.try_send(message.bytes)) (*it)->failures.fetch_add(1);
  }
}

// Settles delayed messages that will not be released. With 3 queued and a count of 5, `queued`
// stops at 0 while `cancelled` still rises by 5.
void DataHub::cancel(std::size_t route, std::uint64_t count) {
  if (route >= counters_.size()) return;
  subtract_floor(counters_[route]->queued, count);
  counters_[route]->cancelled.fetch_add(count);
}

// Goes round the routes, so messages_out_ and the route counters stay as they are. Success means
// the sender's queue took the bytes, not that they have been sent.
result::Status DataHub::send_now(std::string_view sender, std::string_view bytes) {
  const auto it = std::find_if(senders_.begin(), senders_.end(), [&](const auto& s) { return s->row.name == sender; });
  if (it == senders_.end()) return result::Error(fmt::format("no sender named \"{}\"", text::excerpt(sender)));
  if (!(*it)->queue.try_send(std::string(bytes))) {
    return result::Error(fmt::format("sender \"{}\" is not accepting (backlog)", text::excerpt(sender)));
  }
  return result::ok();
}

DataStats DataHub::stats() const {
  DataStats out;
  out.enabled = enabled_;
  out.messages_in = messages_in_.load();
  out.messages_out = messages_out_.load();
  for (const auto& c : counters_) {
    out.cancelled += c->cancelled.load();
    out.dropped += c->dropped.load();
  }
  // Both locks are held to the end; deliver and release never hold one while taking the other, so
  // this order cannot deadlock with them. Counts are read one by one and may belong to slightly
  // different moments.
  std::lock_guard in_lock(last_in_mutex_);
  std::lock_guard out_lock(last_out_mutex_);
  out.last_in = last_in_;
  out.last_out = last_out_;
  for (const auto& rx : receivers_) {
    const auto status = rx->status();
    // Values go in by position, so their order must follow the fields of ReceiverStat.
    out.receivers.push_back({rx->row.name, rx->row.kind, status.state, status.endpoint, rx->clients.load(),
                             rx->messages.load(), rx->bytes.load(), rx->last(), status.error});
  }
  for (const auto& tx : senders_) {
    const auto status = tx->status();
    // A tcp_server's clients are its peers, and counting them waits for any broadcast under way.
    const std::uint32_t clients =
        tx->row.kind == "tcp_server" ? static_cast<std::uint32_t>(tx->peers->count()) : tx->clients.load();
    out.senders.push_back({tx->row.name, tx->row.kind, status.state, sender_endpoint(tx->row), clients,
                           tx->messages.load(), tx->failures.load(), status.error});
  }
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    const auto& route = routes_[r];
    const auto& c = *counters_[r];
    out.routes.push_back({route.name, route.receiver, route.channel, route.delayed,
                          static_cast<std::uint32_t>(route.sends.size()), c.queued.load(), c.released.load(),
                          c.cancelled.load(), c.dropped.load()});
  }
  return out;
}

void DataHub::note(std::string_view line) const { spdlog::info("{}", line); }

void DataHub::stop() {
  // Set before the peers are closed, so a thread whose connection ends can already see it.
  stop_.store(true);
  for (const auto& rx : receivers_) rx->peers.close();
  for (const auto& tx : senders_)
    if (tx->peers) tx->peers->close();
}

}  // namespace quorvel::data
