// The server frame over Boost.Beast: C++20 coroutines on one io_context run
// by two named threads, and a second io_context run by the pool's threads
// for the rows marked `Runs::pool`. Each connection lives on a strand of its
// own: its reads, writes, timers and the close that a time-out or an
// eviction makes never run at the same time on the two threads.

#include "web/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "control/controller.hpp"
#include "web/body.hpp"
#include "web/guard.hpp"
#include "web/host.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"

namespace quorvel::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// The errors of requests that are not HTTP.
const beast::error_category& kHttpErrors = http::make_error_code(http::error::bad_method).category();

// The largest request header taken in.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// After a refused body: how much more is read (and dropped) before closing,
// so that the client sees the refusal rather than a reset.
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{2};

Peer peer_of(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return Peer{address.to_string(), endpoint.port()};
}

Method method_of_verb(http::verb verb) {
  switch (verb) {
    case http::verb::get: return Method::get;
    case http::verb::head: return Method::head;
    case http::verb::post: return Method::post;
    case http::verb::put: return Method::put;
    case http::verb::delete_: return Method::delete_;
    case http::verb::patch: return Method::patch;
    case http::verb::options: return Method::options;
    default: return Method::other;
  }
}

std::string allow_text(const std::vector<Method>& methods) {
  std::vector<std::string> words;
  for (Method m : methods) words.emplace_back(method_word(m));
  return text::join(words, ", ");
}

// The handler, with an escaped exception as 500.
Reply invoke(const Route& route, const Request& request) {
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    return error_reply(500, fmt::format("internal error: {}", e.what()));
  } catch (...) {
    return error_reply(500, "internal error: unknown exception");
  }
}

// Whether the client closed its end (or the connection failed): a peek
// that finds the end of its data. A client that sends more, or nothing,
// is still there.
bool peer_gone(asio::ip::tcp::socket& socket) {
  char c = 0;
  const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Opens a file reply's file: the file itself, never what a link names, and
// only a regular file (opening a pipe would wait for its writer).
beast::error_code open_regular(const std::filesystem::path& path, http::file_body::value_type& body) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {errno, beast::system_category()};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
  }
  beast::file file;
  file.native_handle(fd);
  beast::error_code ec;
  body.reset(std::move(file), ec);
  return ec;
}

// A body framed by anything but plain chunking: another coding ("chunked,
// identity", "gzip"), the header given twice, or chunking beside a length,
// which two readers could split into requests differently.
template <class Message>
std::optional<Reply> transfer_coding_refusal(const Message& message) {
  const auto codings = message.equal_range(http::field::transfer_encoding);
  const auto count = std::distance(codings.first, codings.second);
  if (count == 0) return std::nullopt;
  if (count > 1 || !text::iequals(text::trim(codings.first->value()), "chunked")) {
    return text_reply(501, "Transfer-Encoding other than chunked is not supported");
  }
  if (message.count(http::field::content_length) > 0) {
    return text_reply(400, "Bad request: Transfer-Encoding together with Content-Length");
  }
  return std::nullopt;
}

template <class Fields>
void put_headers(Fields& fields, const Reply& reply) {
  if (!reply.content_type.empty()) fields.set(http::field::content_type, reply.content_type);
  for (const Header& h : reply.headers) fields.insert(h.name, h.value);
}

}  // namespace

using Strand = asio::strand<asio::io_context::executor_type>;
using Parser = http::request_parser<http::string_body>;

// Where a connection stands, which decides whether it may give way to a
// new one at a bound.
enum class Stage : std::uint8_t {
  fresh,    // accepted; its first request not begun
  kept,     // kept alive after a reply; its next request not begun
  request,  // a request's header or body arriving
  serving,  // a whole request in: handled, its reply (or stream) under way
};

// One open connection as the accept loop sees it. `stream` is set, used and
// cleared only on `strand`; the rest is read under the table's mutex.
struct Conn {
  Conn(std::string i, Strand s) : ip(std::move(i)), strand(std::move(s)) {}
  std::string ip;
  Strand strand;
  beast::tcp_stream* stream = nullptr;
  Stage stage = Stage::fresh;
  // When the stage began: for a request, when the connection opened (the
  // first) or its first byte came (a later one).
  Clock::time_point since = Clock::now();
  // Bytes of the request under way.
  std::size_t received = 0;
  // Serving: a write of the reply under way since `since`.
  bool writing = false;
  // Chosen to give way: no longer counted; closed on its strand while it
  // waits, else it ends after the reply under way.
  std::atomic<bool> leaving{false};
};

// Addresses a report of what was shed counts one by one.
constexpr std::size_t kShedAddresses = 256;

// What the server closed to keep its bounds, counted between two reports.
struct Shed {
  std::size_t slow = 0;                           // a request that came slower than the least rate
  std::size_t gave_way = 0;                       // a connection that gave way to a new one
  std::size_t refused = 0;                        // a new connection closed with every place busy
  std::map<std::string, std::size_t> by_address;  // the first kShedAddresses addresses
  Clock::time_point began{};                      // the first of them
  std::size_t total() const { return slow + gave_way + refused; }
};

namespace {

// The log line of what was shed: how many of each kind, over how long, and
// from how many addresses, the busiest named.
std::string shed_report(const Shed& shed, Clock::time_point now) {
  const auto busiest = std::max_element(shed.by_address.begin(), shed.by_address.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  return fmt::format(
      "web: shed {} connections in {:.0f} s to keep the connection bounds: {} slow requests closed, {} gave way "
      "to new callers, {} refused with every place being served; from {}{} addresses, the most from {} ({})",
      shed.total(), std::max(1.0, std::chrono::duration<double>(now - shed.began).count()), shed.slow, shed.gave_way,
      shed.refused, shed.by_address.size() >= kShedAddresses ? "at least " : "", shed.by_address.size(),
      busiest == shed.by_address.end() ? "-" : busiest->first, busiest == shed.by_address.end() ? 0 : busiest->second);
}

}  // namespace

// The open connections, oldest first, and how many each address holds.
class ConnTable {
 public:
  using Handle = std::list<std::shared_ptr<Conn>>::iterator;

  // Takes a new connection of `ip`; first chooses one to give way when the
  // address or the whole server is at its bound (`give_way`). Nothing when
  // every candidate is busy: the new one is refused.
  std::optional<std::pair<Handle, std::shared_ptr<Conn>>> admit(const std::string& ip, Strand strand,
                                                                 const Options& options) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Conn> victim;
    const auto held = per_ip_.find(ip);
    const bool address_full = held != per_ip_.end() && held->second >= options.max_per_address;
    if (address_full || count_ >= options.max_connections) {
      victim = give_way(address_full ? &ip : nullptr, options);
      if (!victim) {
        count_shed(shed_.refused, ip);
        return std::nullopt;
      }
      forget(*victim);
      count_shed(shed_.gave_way, victim->ip);
    }
    auto conn = std::make_shared<Conn>(ip, std::move(strand));
    conns_.push_back(conn);
    ++per_ip_[ip];
    ++count_;
    return std::pair{std::prev(conns_.end()), std::move(victim)};
  }

  // Waiting for the next request of a kept-alive connection.
  void keep(Conn& conn) {
    std::lock_guard lock(mutex_);
    conn.stage = Stage::kept;
    conn.since = Clock::now();
    conn.received = 0;
  }

  // `n` more bytes of the request under way.
  void progress(Conn& conn, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (conn.stage == Stage::kept) conn.since = Clock::now();
    conn.stage = Stage::request;
    conn.received += n;
  }

  void serving(Conn& conn) {
    std::lock_guard lock(mutex_);
    conn.stage = Stage::serving;
  }

  Stage stage(const Conn& conn) const {
    std::lock_guard lock(mutex_);
    return conn.stage;
  }

  // A write of the reply begins (`under_way`), or none is under way now.
  void writes(Conn& conn, bool under_way) {
    std::lock_guard lock(mutex_);
    conn.writing = under_way;
    if (under_way) conn.since = Clock::now();
  }

  bool writing(const Conn& conn) const {
    std::lock_guard lock(mutex_);
    return conn.writing;
  }

  // A request of `conn` closed for coming too slowly.
  void too_slow(const Conn& conn) {
    std::lock_guard lock(mutex_);
    count_shed(shed_.slow, conn.ip);
  }

  // What was shed since the last call.
  Shed take_shed() {
    std::lock_guard lock(mutex_);
    return std::exchange(shed_, Shed{});
  }

  void remove(Handle handle) {
    std::lock_guard lock(mutex_);
    if (!(*handle)->leaving) forget(**handle);
    conns_.erase(handle);
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  // Under the mutex. The connection (of `ip` when given, not leaving
  // already) that gives way: of those with a request unfinished or not
  // begun since they opened, and those whose client has left a write of
  // the reply waiting longer than `write_stall`, the one furthest behind
  // (for a request its time since it began, less a second for every
  // `min_body_rate` bytes it has sent; for a write the time it has waited);
  // else the kept-alive one that has waited longest for its next request.
  // Connections served as they should be never give way.
  std::shared_ptr<Conn> give_way(const std::string* ip, const Options& options) const {
    const auto now = Clock::now();
    const double rate = static_cast<double>(std::max<std::size_t>(options.min_body_rate, 1));
    std::shared_ptr<Conn> behind, kept;
    double most_behind = 0;
    for (const auto& c : conns_) {
      if (c->leaving || (ip && c->ip != *ip)) continue;
      if (c->stage == Stage::fresh || c->stage == Stage::request) {
        const double lag =
            std::chrono::duration<double>(now - c->since).count() - static_cast<double>(c->received) / rate;
        if (!behind || lag > most_behind) {
          behind = c;
          most_behind = lag;
        }
      } else if (c->stage == Stage::serving && c->writing) {
        const double waited = std::chrono::duration<double>(now - c->since).count();
        if (waited > std::chrono::duration<double>(options.write_stall).count() && (!behind || waited > most_behind)) {
          behind = c;
          most_behind = waited;
        }
      } else if (c->stage == Stage::kept && (!kept || c->since < kept->since)) {
        kept = c;
      }
    }
    return behind ? behind : kept;
  }

  void forget(Conn& conn) {
    conn.leaving = true;
    if (auto it = per_ip_.find(conn.ip); it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
    --count_;
  }

  void count_shed(std::size_t& kind, const std::string& ip) {
    if (shed_.total() == 0) shed_.began = Clock::now();
    ++kind;
    if (auto it = shed_.by_address.find(ip); it != shed_.by_address.end()) {
      ++it->second;
    } else if (shed_.by_address.size() < kShedAddresses) {
      shed_.by_address.emplace(ip, 1);
    }
  }

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::size_t> per_ip_;
  std::size_t count_ = 0;
  Shed shed_;
};

struct Server::Impl {
  // Declared before the run times: what their pending work refers to
  // outlives them.
  std::shared_ptr<controller::Controller> controller;
  Router router;
  Options options;
  ConnTable conns;
  // The bind text, a name this server answers to in open mode.
  std::string bind;
  std::uint16_t port = 0;

  asio::io_context io{2};
  // Destroyed before `io`: its pending work holds work of `io`.
  asio::io_context pool;
  asio::executor_work_guard<asio::io_context::executor_type> pool_work = asio::make_work_guard(pool);
  tcp::acceptor acceptor{io};

  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  bool stopped = false;

  Impl(std::shared_ptr<controller::Controller> c, Routes routes, Options o)
      : controller(std::move(c)), router(std::move(routes)), options(std::move(o)) {}

  awaitable<void> accept_loop();
  awaitable<void> flush_loop();
  awaitable<void> session(tcp::socket socket, Peer peer, ConnTable::Handle handle);
  // Reads into `parser` until it holds the request's header, or with
  // `body_began` the whole request, counting what comes as the request's
  // progress; for a body each read moves the stream's expiry to when the
  // body would fall behind the least rate. The header's expiry is the
  // caller's.
  awaitable<beast::error_code> read_part(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                         Conn& conn, std::optional<Clock::time_point> body_began);
  awaitable<Reply> answer(Request& request);
  awaitable<bool> send(beast::tcp_stream& stream, Conn& conn, const Request& request, Reply reply, bool keep_alive);
  awaitable<void> refuse_and_drain(beast::tcp_stream& stream, beast::flat_buffer& buffer, Reply reply);
  void stop();
};

awaitable<void> Server::Impl::accept_loop() {
  auto last_logged = std::chrono::steady_clock::time_point{};
  for (;;) {
    // The socket is made on the strand its connection will live on.
    Strand strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: the listener stays; the log is not flooded.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_logged > std::chrono::seconds(10)) {
        spdlog::error("web: {}", ec.message());
        last_logged = now;
      }
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already; the socket closes with it
    Peer peer = peer_of(remote);
    if (options.peer_seen) peer = options.peer_seen(peer);
    auto admitted = conns.admit(peer.ip, strand, options);
    if (!admitted) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto& [handle, victim] = *admitted;
    if (victim) {
      // Closed on its own strand, between two of its operations. One being
      // served whose client has taken its write meanwhile ends after its
      // reply. One kept alive is only woken: it closes cleanly, or serves
      // the request that came meanwhile first.
      asio::post(victim->strand, [this, victim] {
        if (!victim->stream) return;
        const Stage stage = conns.stage(*victim);
        if (stage == Stage::kept) {
          victim->stream->cancel();
        } else if (stage != Stage::serving || conns.writing(*victim)) {
          beast::error_code ignored;
          victim->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
          victim->stream->socket().close(ignored);
        }
      });
    }
    asio::co_spawn(strand, session(std::move(socket), std::move(peer), handle), asio::detached);
  }
}

awaitable<void> Server::Impl::flush_loop() {
  asio::steady_timer timer(io);
  // Under a flood: one line as it begins, then one a report period.
  std::optional<Clock::time_point> reported;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    controller->audit().flush_refusals();
    const auto now = Clock::now();
    if (reported && now - *reported < options.shed_report_every) continue;
    const Shed shed = conns.take_shed();
    if (shed.total() == 0) continue;
    spdlog::warn("{}", shed_report(shed, now));
    reported = now;
  }
}

awaitable<void> Server::Impl::refuse_and_drain(beast::tcp_stream& stream, beast::flat_buffer& buffer, Reply reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  put_headers(res, reply);
  res.keep_alive(false);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  stream.expires_after(options.write_timeout);
  auto [wec, written] = co_await http::async_write(stream, res, kTuple);
  if (wec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Read on until the client closes, for a bounded time and amount.
  stream.expires_after(kDrainTime);
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    buffer.consume(buffer.size());
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
    if (rec) break;
    drained += n;
  }
}

awaitable<beast::error_code> Server::Impl::read_part(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, Conn& conn,
                                                     std::optional<Clock::time_point> body_began) {
  const bool whole = body_began.has_value();
  const auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  // Bytes of the body so far (some may have come with the header), and
  // the time they have earned.
  std::size_t body_bytes = whole ? buffer.size() : 0;
  const double rate = static_cast<double>(std::max<std::size_t>(options.min_body_rate, 1));
  const auto pace = [&] {
    if (!whole) return;
    const auto earned = options.body_grace + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(static_cast<double>(body_bytes) / rate));
    stream.expires_at(*body_began + std::min<Clock::duration>(options.body_timeout, earned));
  };
  pace();
  if (!whole && buffer.size() > 0) conns.progress(conn, buffer.size());  // sent with the last request
  for (;;) {
    beast::error_code ec;
    while (buffer.size() > 0 && !done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (done()) co_return beast::error_code{};
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    buffer.commit(n);
    if (n > 0) {
      conns.progress(conn, n);
      body_bytes += n;
      pace();
    }
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      if (!ec && !done()) ec = http::error::partial_message;
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

awaitable<void> Server::Impl::session(tcp::socket socket, Peer peer, ConnTable::Handle handle) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  Conn& conn = **handle;
  struct Leave {
    Impl& impl;
    ConnTable::Handle handle;
    ~Leave() {
      (*handle)->stream = nullptr;
      impl.conns.remove(handle);
    }
  } leave{*this, handle};
  conn.stream = &stream;

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    if (conn.leaving) break;  // gave way, before its first request or while serving
    if (!first) conns.keep(conn);
    stream.expires_after(options.header_timeout);
    const auto hec = co_await read_part(stream, buffer, parser, conn, std::nullopt);
    if (hec == asio::error::operation_aborted && conn.leaving) {
      // Woken between two requests to give way: nothing of a next one has
      // come, so it closes cleanly.
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    if (hec == http::error::body_limit) {
      co_await refuse_and_drain(stream, buffer, too_long());
      co_return;
    }
    if (hec == http::error::header_limit) {
      co_await refuse_and_drain(stream, buffer, text_reply(431, "Request header fields too large"));
      co_return;
    }
    if (hec && hec.category() == kHttpErrors && hec != http::error::end_of_stream &&
        hec != http::error::partial_message) {
      co_await refuse_and_drain(stream, buffer, text_reply(400, fmt::format("Bad request: {}", hec.message())));
      co_return;
    }
    if (hec == beast::error::timeout && conns.stage(conn) == Stage::request) conns.too_slow(conn);
    if (hec) co_return;  // closed or timed out
    if (auto refusal = transfer_coding_refusal(parser.get())) {
      co_await refuse_and_drain(stream, buffer, std::move(*refusal));
      co_return;
    }
    std::vector<std::string_view> hosts;
    for (const auto& field : parser.get()) {
      if (field.name() == http::field::host) hosts.push_back(field.value());
    }
    if (auto fault = host_fault(hosts, parser.get().version() >= 11)) {
      co_await refuse_and_drain(stream, buffer, text_reply(400, std::move(*fault)));
      co_return;
    }

    if (!parser.is_done()) {
      const auto expect = parser.get()[http::field::expect];
      if (text::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(options.write_timeout);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        if (cec) co_return;
      }
      const auto bec = co_await read_part(stream, buffer, parser, conn, Clock::now());
      if (bec == http::error::body_limit) {
        co_await refuse_and_drain(stream, buffer, too_long());
        co_return;
      }
      if (bec == beast::error::timeout) conns.too_slow(conn);
      if (bec) co_return;
    }
    stream.expires_never();
    conns.serving(conn);

    auto message = parser.release();
    Request request;
    request.method = method_of_verb(message.method());
    const std::string_view target = message.target();
    const std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    if (request.path.empty()) request.path = "/";
    if (mark != std::string_view::npos) request.query = std::string(target.substr(mark + 1));
    for (const auto& field : message) {
      request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    request.body = std::move(message.body());
    request.controller = controller;
    request.who = resolve(*controller, request.headers, peer);
    Reply reply = co_await answer(request);
    // One that gave way meanwhile says so and ends after this reply.
    const bool keep_alive = message.keep_alive() && !conn.leaving;
    if (!co_await send(stream, conn, request, std::move(reply), keep_alive) || !keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

awaitable<Reply> Server::Impl::answer(Request& request) {
  if (auto refusal = open_mode(request, bind, Machine::this_one())) co_return std::move(*refusal);
  if (auto refusal = cross_origin(request)) co_return std::move(*refusal);
  if (auto refusal = lockout(request)) co_return std::move(*refusal);
  auto match = router.match(request.method, request.path);
  if (std::holds_alternative<Router::NotFound>(match)) co_return empty_reply(404);
  if (const auto* other = std::get_if<Router::NotAllowed>(&match)) {
    Reply reply = empty_reply(405);
    reply.headers.push_back({"Allow", allow_text(other->allowed)});
    co_return reply;
  }
  auto& found = std::get<Router::Found>(match);
  request.segments = std::move(found.segments);
  request.segments_ok = found.segments_ok;
  if (auto refusal = guard(request, found.route->group)) co_return std::move(*refusal);
  const Route& route = *found.route;
  if (route.runs == Runs::worker) co_return invoke(route, request);
  co_return co_await asio::co_spawn(
      pool, [&route, &request]() -> awaitable<Reply> { co_return invoke(route, request); }, asio::use_awaitable);
}

awaitable<bool> Server::Impl::send(beast::tcp_stream& stream, Conn& conn, const Request& request, Reply reply,
                                   bool keep_alive) {
  const auto executor = co_await asio::this_coro::executor;
  if (reply.pause.count() > 0) {
    asio::steady_timer timer(executor, reply.pause);
    co_await timer.async_wait(kTuple);
  }
  if (auto* poll = std::get_if<std::shared_ptr<Poll>>(&reply.later)) {
    const std::shared_ptr<Poll> job = std::move(*poll);
    for (;;) {
      std::optional<Reply> ready;
      try {
        ready = job->ready();
      } catch (const std::exception& e) {
        ready = error_reply(500, fmt::format("internal error: {}", e.what()));
      }
      if (ready) {
        reply = std::move(*ready);
        reply.later = std::monostate{};
        break;
      }
      asio::steady_timer timer(executor, job->interval);
      co_await timer.async_wait(kTuple);
    }
  }
  const bool head = request.method == Method::head;
  // The writes of the reply, each marked while the client has yet to take
  // it: one it leaves waiting may give way at a bound.
  struct Writes {
    ConnTable& table;
    Conn& conn;
    void begin() { table.writes(conn, true); }
    void pause() { table.writes(conn, false); }
    ~Writes() { pause(); }
  } writes{conns, conn};
  writes.begin();

  if (auto* stream_job = std::get_if<std::shared_ptr<Stream>>(&reply.later)) {
    const std::shared_ptr<Stream> job = std::move(*stream_job);
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    put_headers(res, reply);
    res.keep_alive(keep_alive);
    if (head) {
      stream.expires_after(options.write_timeout);
      auto [ec, n] = co_await http::async_write(stream, res, kTuple);
      co_return !ec;
    }
    res.chunked(true);
    http::response_serializer<http::empty_body> serializer{res};
    stream.expires_after(options.write_timeout);
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec) co_return false;
    for (;;) {
      Chunk chunk;
      try {
        chunk = job->next();
      } catch (const std::exception& e) {
        spdlog::error("web: stream of {}: {}", request.path, e.what());
        co_return false;
      }
      if (!chunk.bytes.empty()) {
        writes.begin();
        stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk.bytes)), kTuple);
        if (ec) co_return false;
      }
      if (chunk.end) break;
      writes.pause();
      stream.expires_never();
      asio::steady_timer timer(executor, job->interval);
      co_await timer.async_wait(kTuple);
      // While nothing is sent no write fails: a client that went away is
      // seen here, so its connection does not outlive it; nor does one
      // that gave way.
      if (peer_gone(stream.socket()) || conn.leaving) co_return false;
    }
    writes.begin();
    stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
    co_return !ec;
  }

  if (auto* file = std::get_if<File>(&reply.later)) {
    const auto status = static_cast<http::status>(reply.status);
    http::response<http::file_body> res{status, 11};
    beast::error_code ec = open_regular(file->path, res.body());
    if (ec) {
      reply = error_reply(404, fmt::format("cannot open {}: {}", file->path.string(), ec.message()));
      reply.later = std::monostate{};
    } else {
      stream.expires_after(options.write_timeout);
      if (head) {
        http::response<http::empty_body> header{status, 11};
        put_headers(header, reply);
        header.keep_alive(keep_alive);
        header.content_length(res.body().size());
        auto [wec, n] = co_await http::async_write(stream, header, kTuple);
        co_return !wec;
      }
      put_headers(res, reply);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      // Piece by piece, each within the write timeout: a large file over a
      // slow link takes as long as it takes, a client that stops reading is
      // dropped.
      http::response_serializer<http::file_body> serializer{res};
      while (!serializer.is_done()) {
        writes.begin();
        stream.expires_after(options.write_timeout);
        auto [wec, n] = co_await http::async_write_some(stream, serializer, kTuple);
        if (wec) co_return false;
      }
      co_return true;
    }
  }

  const auto status = static_cast<http::status>(reply.status);
  const std::string_view body = reply.constant.empty() ? std::string_view(reply.body) : reply.constant;
  stream.expires_after(options.write_timeout);
  if (head) {
    http::response<http::empty_body> res{status, 11};
    put_headers(res, reply);
    res.keep_alive(keep_alive);
    res.content_length(body.size());
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec;
  }
  http::response<http::span_body<const char>> res{status, 11};
  put_headers(res, reply);
  res.keep_alive(keep_alive);
  res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

void Server::Impl::stop() {
  {
    std::lock_guard lock(threads_mutex);
    if (stopped) return;
    stopped = true;
  }
  asio::post(io, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
  });
  io.stop();
  pool_work.reset();
  pool.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::connections() const { return impl_->conns.count(); }

void Server::stop() {
  if (impl_) impl_->stop();
}

result::Result<std::unique_ptr<Server>> Server::start(std::shared_ptr<controller::Controller> controller,
                                                      const std::string& bind, std::uint16_t port, Routes routes,
                                                      Options options) {
  auto impl = std::make_unique<Impl>(std::move(controller), std::move(routes), std::move(options));
  impl->bind = bind;
  for (const std::string& hidden : impl->router.conflicts()) {
    spdlog::error("web: the route {} is hidden by an earlier row of the same shape", hidden);
  }
  const std::string context = fmt::format("web: bind {}:{}", bind, port);

  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto endpoints = resolver.resolve(bind, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return result::Error(ec.message()).wrap(context);
  beast::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::acceptor& a = impl->acceptor;
    beast::error_code step;
    a.open(entry.endpoint().protocol(), step);
    if (!step) a.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) a.bind(entry.endpoint(), step);
    if (!step) a.listen(asio::socket_base::max_listen_connections, step);
    if (!step) {
      last = {};
      break;
    }
    last = step;
    beast::error_code ignored;
    a.close(ignored);
  }
  if (last) return result::Error(last.message()).wrap(context);
  impl->acceptor.non_blocking(true, ec);
  if (ec) return result::Error(ec.message()).wrap(context);
  impl->port = impl->acceptor.local_endpoint(ec).port();

  Impl& state = *impl;
  asio::co_spawn(state.io, state.accept_loop(), asio::detached);
  asio::co_spawn(state.io, state.flush_loop(), asio::detached);
  std::unique_ptr<Server> server(new Server(std::move(impl)));

  const auto run = [](asio::io_context& context) {
    return [&context] {
      // A handler that throws ends its own work, not the thread.
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("web: {}", e.what());
        } catch (...) {
          spdlog::error("web: unknown exception");
        }
      }
    };
  };
  for (const char* name : {"web", "web-2"}) {
    auto t = thread::spawn(name, run(state.io));
    if (!t) return t.error();
    state.threads.push_back(std::move(*t));
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(state.options.pool_threads, 1); ++i) {
    auto t = thread::spawn("web-pool", run(state.pool));
    if (!t) return t.error();
    state.threads.push_back(std::move(*t));
  }
  return server;
}

std::string address_of(std::string_view bind, std::uint16_t port) {
  return fmt::format("http://{}:{}/", bind == "0.0.0.0" ? std::string_view("localhost") : bind, port);
}

std::optional<std::string> open_mode_warning(std::string_view bind, std::uint16_t port, bool auth_enabled) {
  if (auth_enabled || bind == "127.0.0.1" || bind == "localhost" || bind == "::1") return std::nullopt;
  return fmt::format(
      "web: authentication is OFF — only this machine may connect to {}:{}; set auth.enabled: true to serve the "
      "network",
      bind, port);
}

result::Result<Started> start(std::shared_ptr<controller::Controller> controller, const std::string& bind,
                              std::uint16_t port, std::chrono::milliseconds rebind_every) {
  const bool auth_enabled = controller->config().auth.enabled;
  // Serves until the process ends: nothing stops it.
  const auto serve = [=](std::unique_ptr<Server> server) {
    if (auto warning = open_mode_warning(bind, port, auth_enabled)) spdlog::warn("{}", *warning);
    (void)server.release();
  };
  Started started{address_of(bind, port), false};
  auto server = Server::start(controller, bind, port, routes());
  if (server) {
    serve(std::move(*server));
    started.listening = true;
    return started;
  }
  // Another program holds the port, say: the console comes up once it is free.
  spdlog::warn("{}", net::rebind_wait_line(server.error(), rebind_every));
  auto waiting = thread::spawn("web-bind", [=] {
    for (;;) {
      std::this_thread::sleep_for(rebind_every);
      auto again = Server::start(controller, bind, port, routes());
      if (!again) continue;
      serve(std::move(*again));
      spdlog::info("web interface: {}", started.address);
      return;
    }
  });
  if (!waiting) return waiting.error();
  waiting->detach();
  return started;
}

}  // namespace quorvel::web
