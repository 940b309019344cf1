// The web server's HTTP session over Boost.Beast, private to the server:
// one connection's requests read (header, body at the least rate), judged
// (host, guards, route) and answered (replies, polls, streams, files), and
// the refusals that drain what the client still sends. Its place and
// standing are kept in the server's admission table, which ranks who gives
// way at a bound. The listener (server.cpp) accepts and starts sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "io/admission.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace quorvel::web::http_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using Parser = http::request_parser<http::string_body>;
using Stage = admission::Http::Stage;

// One open connection as the accept loop sees it. `stream` is set, used and
// cleared only on `strand`; its standing is kept in the table.
struct Conn {
  Conn(std::string i, Strand s) : ip(std::move(i)), strand(std::move(s)) {}
  std::string ip;
  Strand strand;
  admission::Number number = 0;  // its place, set before its session starts
  beast::tcp_stream* stream = nullptr;
  // Chosen to give way: no longer counted; closed on its strand while it
  // waits, else it ends after the reply under way.
  std::atomic<bool> leaving{false};
};

// The open connections, oldest first, in the admission table: each with
// where it stands, which decides whether it may give way to a new one.
class ConnTable {
 public:
  // Held by the connection's session; its place is given back with `remove`.
  using Handle = std::shared_ptr<Conn>;

  // Takes a new connection of `ip`; first chooses one to give way when the
  // address or the whole server is at its bound (`admission::FurthestBehind`
  // with the options' rate and write stall). Nothing when every candidate
  // is busy: the new one is refused.
  std::optional<std::pair<Handle, std::shared_ptr<Conn>>> admit(const std::string& ip, Strand strand,
                                                                 const Options& options);

  // Waiting for the next request of a kept-alive connection.
  void keep(Conn& conn);
  // `n` more bytes of the request under way.
  void progress(Conn& conn, std::size_t n);
  void serving(Conn& conn);
  Stage stage(const Conn& conn);
  // A write of the reply begins (`under_way`), or none is under way now.
  void writes(Conn& conn, bool under_way);
  bool writing(const Conn& conn);
  // A request of `conn` closed for coming too slowly.
  void too_slow(const Conn& conn) { table_.too_slow(conn.ip); }
  // What was shed since the last call.
  admission::Shed take_shed() { return table_.take_shed(); }
  void remove(const Handle& handle) { table_.give_back(handle->number); }
  std::size_t count() const { return table_.held(0); }

 private:
  struct Standing : admission::Http {
    std::shared_ptr<Conn> conn;
  };
  admission::Table<Standing, admission::Http> table_;
};

// What every session of one server shares, and the session itself.
struct Sessions {
  Sessions(std::shared_ptr<controller::Controller> c, Routes routes, Options o)
      : controller(std::move(c)), router(std::move(routes)), options(std::move(o)) {}

  std::shared_ptr<controller::Controller> controller;
  Router router;
  Options options;
  ConnTable conns;
  // The bind text, a name this server answers to in open mode.
  std::string bind;
  // The run time of the rows marked `Runs::pool`; the server's own.
  asio::io_context* pool = nullptr;

  // Serves the connection's requests until it closes, times out or gives
  // way; its place is given back at the end.
  awaitable<void> session(tcp::socket socket, Peer peer, ConnTable::Handle handle);

 private:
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
};

}  // namespace quorvel::web::http_session
