/*
 * Serves HTTP/1 connections from admission to close. `ConnTable` records how far each connection
 * has come, so that at a limit one can be made to give way: it is flagged `leaving`, and its own
 * session ends it at the next check. `session` loops over the requests of one connection:
 * `read_part` takes in the header and then the body, `answer` runs the guards and the handler, and
 * `send` writes the reply. A request that fails on its form goes to `refuse_and_drain` instead,
 * which ends the connection.
 */
#include "web/http_session.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "control/controller.hpp"
#include "web/body.hpp"
#include "web/guard.hpp"
#include "web/host.hpp"

namespace quorvel::web::http_session {

namespace {

// The errors of requests that are not HTTP.
const beast::error_category& kHttpErrors = http::make_error_code(http::error::bad_method).category();

// The largest request header taken in.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// After a refused body: how much more is read (and dropped) before closing,
// so that the client sees the refusal rather than a reset.
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
// Set once before the drain loop, so it bounds all its reads together, not each one.
constexpr std::chrono::seconds kDrainTime{2};

// Verbs without a word of their own become `other`, which the guards treat as a state change.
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

// Gives the Allow value of a 405 reply, such as "GET, HEAD".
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
  // The peek leaves the byte in the socket for the next request's read, and MSG_DONTWAIT keeps a
  // silent client from blocking the thread.
  const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Opens a file reply's file: the file itself, never what a link names, and
// only a regular file (opening a pipe would wait for its writer).
beast::error_code open_regular(const std::filesystem::path& path, http::file_body::value_type& body) {
  // O_NONBLOCK lets the open of a pipe return at once, so that the check below can refuse it.
  // O_NOFOLLOW makes the open fail when the last part of the path is a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {errno, beast::system_category()};
  struct stat st {};
  // The type is read from the open descriptor, not from the path, so a file swapped in between
  // cannot slip past. If fstat fails, `st` is still zeroed and the error is invalid_argument.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
  }
  beast::file file;
  // From here the file object owns the descriptor and closes it, also when the reset fails.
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
  // The whole value has to be "chunked" in any case. A list such as "gzip, chunked" is refused
  // too, because nothing here undoes the other coding.
  if (count > 1 || !text::iequals(text::trim(codings.first->value()), "chunked")) {
    return text_reply(501, "Transfer-Encoding other than chunked is not supported");
  }
  if (message.count(http::field::content_length) > 0) {
    return text_reply(400, "Bad request: Transfer-Encoding together with Content-Length");
  }
  return std::nullopt;
}

// The content type is set, which replaces an earlier one. The other headers are inserted, so a
// name given twice, such as Set-Cookie, goes out twice.
template <class Fields>
void put_headers(Fields& fields, const Reply& reply) {
  if (!reply.content_type.empty()) fields.set(http::field::content_type, reply.content_type);
  for (const Header& h : reply.headers) fields.insert(h.name, h.value);
}

}  // namespace

// Returns nothing when the connection gets no place. Otherwise the pair holds the new connection
// and the one that gave way for it, or null when none had to. The victim is only flagged here; its
// session still has to notice `leaving` and end.
std::optional<std::pair<ConnTable::Handle, std::shared_ptr<Conn>>> ConnTable::admit(const std::string& ip,
                                                                                     Strand strand,
                                                                                     const Options& options) {
  auto conn = std::make_shared<Conn>(ip, std::move(strand));
  Standing standing;
  standing.conn = conn;
  auto placed = table_.admit(ip, 0, std::move(standing), {options.max_per_address, options.max_connections},
                             admission::FurthestBehind(Clock::now(), options.min_body_rate, options.write_stall),
                             [](auto& victim) { victim.standing.conn->leaving = true; });
  if (!placed.number) return std::nullopt;
  conn->number = *placed.number;
  std::shared_ptr<Conn> victim = placed.gave_way ? std::move(placed.gave_way->standing.conn) : nullptr;
  return std::pair{std::move(conn), std::move(victim)};
}

// Restarts the clock and the byte count, so the idle time and the next request are not judged by
// the figures of the last one.
void ConnTable::keep(Conn& conn) {
  table_.update(conn.number, [](Standing& s) {
    s.stage = Stage::kept;
    s.since = Clock::now();
    s.received = 0;
  });
}

void ConnTable::progress(Conn& conn, std::size_t n) {
  table_.update(conn.number, [n](Standing& s) {
    // The first bytes after an idle wait restart the clock: kept at second 10 and heard from at
    // second 40, the request is timed from 40. A fresh connection has no such restart, so its
    // silence before the first byte counts.
    if (s.stage == Stage::kept) s.since = Clock::now();
    s.stage = Stage::request;
    s.received += n;
  });
}

void ConnTable::serving(Conn& conn) {
  table_.update(conn.number, [](Standing& s) { s.stage = Stage::serving; });
}

// The answer comes out through a reference to a local, so `update` has to run the callback before
// it returns. If the callback is not run, the answer is `fresh`.
Stage ConnTable::stage(const Conn& conn) {
  Stage stage = Stage::fresh;
  table_.update(conn.number, [&stage](Standing& s) { stage = s.stage; });
  return stage;
}

// Each start of a write restarts the clock, so a stall is measured from the latest piece and not
// from the start of the reply. Ending a write leaves the clock alone.
void ConnTable::writes(Conn& conn, bool under_way) {
  table_.update(conn.number, [under_way](Standing& s) {
    s.writing = under_way;
    if (under_way) s.since = Clock::now();
  });
}

bool ConnTable::writing(const Conn& conn) {
  bool writing = false;
  table_.update(conn.number, [&writing](Standing& s) { writing = s.writing; });
  return writing;
}

// Sends the reply, closes only the sending side, then reads and drops what the client still has
// under way. Callers have to return afterwards, since the connection cannot carry another request.
awaitable<void> Sessions::refuse_and_drain(beast::tcp_stream& stream, beast::flat_buffer& buffer, Reply reply) {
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
    // Drops what the parser left over. The reads below are never committed, so the buffer does not
    // grow while draining.
    buffer.consume(buffer.size());
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
    if (rec) break;
    drained += n;
  }
}

// Reads until the header is complete, or, when `body_began` is given, until the whole message is.
// An empty error code means that part is complete. Bytes beyond it stay in the buffer for the next
// call, which is how pipelined requests survive.
awaitable<beast::error_code> Sessions::read_part(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, Conn& conn,
                                                     std::optional<Clock::time_point> body_began) {
  const bool whole = body_began.has_value();
  const auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  // Bytes of the body so far (some may have come with the header), and
  // the time they have earned.
  std::size_t body_bytes = whole ? buffer.size() : 0;
  // At least 1, so a configured rate of 0 cannot divide by zero.
  const double rate = static_cast<double>(std::max<std::size_t>(options.min_body_rate, 1));
  // The body's deadline moves with its bytes: with a grace of 10 s and a rate of 1000 bytes a
  // second, 5000 bytes allow 15 s from `body_began`, but never more than `body_timeout`. For the
  // header nothing is moved, so the deadline set by `session` stands however slowly bytes trickle
  // in.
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
      // The used bytes are consumed before the error is looked at, as `need_more` is no failure:
      // the unused rest stays buffered and more is read behind it.
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) co_return ec;
      // A parser that takes nothing would otherwise spin here on the same bytes.
      if (used == 0) break;
    }
    if (done()) co_return beast::error_code{};
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    // Done before `rec` is examined, so that the count always matches what the buffer holds.
    buffer.commit(n);
    if (n > 0) {
      conns.progress(conn, n);
      body_bytes += n;
      pace();
    }
    // A close before the first byte is the normal end of a connection. After that the parser
    // decides whether the end completes the message; if not, it is `partial_message`.
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      if (!ec && !done()) ec = http::error::partial_message;
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

awaitable<void> Sessions::session(tcp::socket socket, Peer peer, ConnTable::Handle handle) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  Conn& conn = *handle;
  // Declared after `stream` and so destroyed before it: `conn.stream` is cleared while the stream
  // still exists, and the table entry goes on each way out, exceptions included.
  struct Leave {
    Sessions& impl;
    ConnTable::Handle handle;
    ~Leave() {
      handle->stream = nullptr;
      impl.conns.remove(handle);
    }
  } leave{*this, handle};
  conn.stream = &stream;

  // Outlives the loop's turns, because it may already hold the start of the next request. The
  // parser serves one message only and is made anew.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    if (conn.leaving) break;  // gave way, before its first request or while serving
    // A first request leaves the connection `fresh`, so it is not taken for one that is idle
    // between requests.
    if (!first) conns.keep(conn);
    // One deadline for both the idle wait and the header that follows it.
    stream.expires_after(options.header_timeout);
    const auto hec = co_await read_part(stream, buffer, parser, conn, std::nullopt);
    if (hec == asio::error::operation_aborted && conn.leaving) {
      // Woken between two requests to give way: nothing of a next one has
      // come, so it closes cleanly.
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    // Already possible in the header pass: a Content-Length above the limit is refused before any
    // of the body is read.
    if (hec == http::error::body_limit) {
      co_await refuse_and_drain(stream, buffer, too_long());
      co_return;
    }
    if (hec == http::error::header_limit) {
      co_await refuse_and_drain(stream, buffer, text_reply(431, "Request header fields too large"));
      co_return;
    }
    // The two excluded errors share the parser's category but mean that the client closed, so
    // nobody waits for a 400.
    if (hec && hec.category() == kHttpErrors && hec != http::error::end_of_stream &&
        hec != http::error::partial_message) {
      co_await refuse_and_drain(stream, buffer, text_reply(400, fmt::format("Bad request: {}", hec.message())));
      co_return;
    }
    // Only a client that had begun a request counts as too slow; one that just stayed idle is
    // closed quietly.
    if (hec == beast::error::timeout && conns.stage(conn) == Stage::request) conns.too_slow(conn);
    if (hec) co_return;  // closed or timed out
    // Judged before the body is read, because these headers decide where the body ends.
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
      // Comes after the checks of the header, so a client that waits for this line does not send a
      // body that would be refused anyway. A missing Expect reads as empty and does not match.
      if (text::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(options.write_timeout);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        if (cec) co_return;
      }
      // The body's clock starts only now, after the 100 Continue is out, so the client is not
      // charged for that wait.
      const auto bec = co_await read_part(stream, buffer, parser, conn, Clock::now());
      if (bec == http::error::body_limit) {
        co_await refuse_and_drain(stream, buffer, too_long());
        co_return;
      }
      if (bec == beast::error::timeout) conns.too_slow(conn);
      if (bec) co_return;
    }
    // The handler's time is not limited by the stream; `send` sets a deadline of its own for each
    // write.
    stream.expires_never();
    conns.serving(conn);

    auto message = parser.release();
    Request request;
    request.method = method_of_verb(message.method());
    const std::string_view target = message.target();
    // "/api/x?a=1" splits into path "/api/x" and query "a=1", and "?a=1" alone gives the path "/".
    // Nothing is percent-decoded here, so the guards compare the path as it was sent.
    const std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    if (request.path.empty()) request.path = "/";
    if (mark != std::string_view::npos) request.query = std::string(target.substr(mark + 1));
    for (const auto& field : message) {
      request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    request.body = std::move(message.body());
    request.controller = controller;
    // Needs the headers and has to come before `answer`, whose guards read the caller from the
    // request.
    request.who = resolve(*controller, request.headers, peer);
    Reply reply = co_await answer(request);
    // One that gave way meanwhile says so and ends after this reply.
    const bool keep_alive = message.keep_alive() && !conn.leaving;
    // A connection asked to leave during the send still finishes its reply; the check at the top
    // of the loop then ends it.
    if (!co_await send(stream, conn, request, std::move(reply), keep_alive) || !keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// The first refusal wins, and the order shows outside: the origin and lock checks need only the
// path, while `guard` needs the route's group and follows the match. An unknown path therefore
// gives 404 without a check of the role.
awaitable<Reply> Sessions::answer(Request& request) {
  if (auto refusal = open_mode(request, bind, admission::Machine::this_one())) co_return std::move(*refusal);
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
  // Moved over before the handler runs, which gets its path segments from the request alone.
  request.segments = std::move(found.segments);
  request.segments_ok = found.segments_ok;
  if (auto refusal = guard(request, found.route->group)) co_return std::move(*refusal);
  const Route& route = *found.route;
  // A `worker` route runs right here and holds this thread until it returns. The others go to the
  // pool. Their lambda takes route and request by reference, which holds because this coroutine
  // stays suspended until the lambda is done.
  if (route.runs == Runs::worker) co_return invoke(route, request);
  co_return co_await asio::co_spawn(
      *pool, [&route, &request]() -> awaitable<Reply> { co_return invoke(route, request); }, asio::use_awaitable);
}

// Returns whether the reply went out whole, so that the connection can be used again. A pause or a
// poll is waited out first; what is left is then sent as a stream, a file or a body in memory.
// After false the stream may hold half a reply and has to be closed.
awaitable<bool> Sessions::send(beast::tcp_stream& stream, Conn& conn, const Request& request, Reply reply,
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
        // Asked once before the first wait, so a result that is already there goes out without
        // delay.
        ready = job->ready();
      } catch (const std::exception& e) {
        ready = error_reply(500, fmt::format("internal error: {}", e.what()));
      }
      if (ready) {
        reply = std::move(*ready);
        // A polled result goes out from memory: clearing this keeps it from being taken for a
        // stream or a file below.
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
    // Clears the mark on each way out, so a failed write does not leave the connection marked as
    // writing.
    ~Writes() { pause(); }
  } writes{conns, conn};
  // Comes after the pause and the poll, so time the server spends waiting is not held against the
  // client.
  writes.begin();

  if (auto* stream_job = std::get_if<std::shared_ptr<Stream>>(&reply.later)) {
    const std::shared_ptr<Stream> job = std::move(*stream_job);
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    put_headers(res, reply);
    res.keep_alive(keep_alive);
    // HEAD gets the header alone, and the job is never asked for a chunk.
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
      // The status line is already out, so a failure can no longer become a 500. Ending without
      // the last chunk shows the client that the body was cut short.
      try {
        chunk = job->next();
      } catch (const std::exception& e) {
        spdlog::error("web: stream of {}: {}", request.path, e.what());
        co_return false;
      }
      // An empty chunk has to be skipped: in chunked coding a chunk of size zero ends the body.
      if (!chunk.bytes.empty()) {
        writes.begin();
        stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk.bytes)), kTuple);
        if (ec) co_return false;
      }
      // The last bytes and the end may come in one chunk, so this is tested after the write and
      // saves a wait.
      if (chunk.end) break;
      // The wait between chunks is the job's, not the client's, so neither the write mark nor the
      // deadline may run on.
      writes.pause();
      stream.expires_never();
      asio::steady_timer timer(executor, job->interval);
      co_await timer.async_wait(kTuple);
      // While nothing is sent no write fails: a client that went away is
      // seen here, so its connection does not outlive it; nor does one
      // that gave way.
      if (peer_gone(stream.socket()) || conn.leaving) co_return false;
    }
    // Marks and times the closing chunk as a write of its own, since the end may come without
    // bytes right after a pause.
    writes.begin();
    stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
    co_return !ec;
  }

  if (auto* file = std::get_if<File>(&reply.later)) {
    const auto status = static_cast<http::status>(reply.status);
    http::response<http::file_body> res{status, 11};
    beast::error_code ec = open_regular(file->path, res.body());
    // A file that cannot be opened becomes a 404 and leaves this block for the in-memory path at
    // the end, which also handles HEAD.
    if (ec) {
      reply = error_reply(404, fmt::format("cannot open {}: {}", file->path.string(), ec.message()));
      reply.later = std::monostate{};
    } else {
      stream.expires_after(options.write_timeout);
      if (head) {
        http::response<http::empty_body> header{status, 11};
        put_headers(header, reply);
        header.keep_alive(keep_alive);
        // The size comes from the opened file, so HEAD reports the length a GET would send.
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
        // Restarts the stall clock for each piece, in step with the renewed deadline below.
        writes.begin();
        stream.expires_after(options.write_timeout);
        auto [wec, n] = co_await http::async_write_some(stream, serializer, kTuple);
        if (wec) co_return false;
      }
      co_return true;
    }
  }

  const auto status = static_cast<http::status>(reply.status);
  // A non-empty `constant` wins over `body`. The view points into `reply`, which lives in this
  // coroutine until the write is done.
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
  // A span body refers to the bytes instead of copying them, so a large reply is not held twice.
  http::response<http::span_body<const char>> res{status, 11};
  put_headers(res, reply);
  res.keep_alive(keep_alive);
  res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

}  // namespace quorvel::web::http_session
