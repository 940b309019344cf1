// The web server's listener over Boost.Beast: C++20 coroutines on one
// io_context run by two named threads, and a second io_context run by the
// pool's threads for the rows marked `Runs::pool`. Each connection lives on
// a strand of its own, where its HTTP session (http_session.cpp) runs: its
// reads, writes, timers and the close that a time-out or an eviction makes
// never run at the same time on the two threads.

#include "web/server.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/thread.hpp"
#include "control/controller.hpp"
#include "web/http_session.hpp"
#include "web/routes.hpp"

namespace quorvel::web {

namespace {

using namespace http_session;

Peer peer_of(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return Peer{address.to_string(), endpoint.port()};
}

// The log line of what was shed: how many of each kind, over how long, and
// from how many addresses, the busiest named.
std::string shed_report(const admission::Shed& shed, Clock::time_point now) {
  const auto busiest = std::max_element(shed.by_address.begin(), shed.by_address.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  return fmt::format(
      "web: shed {} connections in {:.0f} s to keep the connection bounds: {} slow requests closed, {} gave way "
      "to new callers, {} refused with every place being served; from {}{} addresses, the most from {} ({})",
      shed.total(), std::max(1.0, std::chrono::duration<double>(now - shed.began).count()), shed.slow, shed.gave_way,
      shed.refused, shed.by_address.size() >= admission::kShedAddresses ? "at least " : "", shed.by_address.size(),
      busiest == shed.by_address.end() ? "-" : busiest->first, busiest == shed.by_address.end() ? 0 : busiest->second);
}

}  // namespace

using namespace http_session;

struct Server::Impl {
  // Declared before the run times: what their pending work refers to
  // outlives them.
  http_session::Sessions serving;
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
      : serving(std::move(c), std::move(routes), std::move(o)) {
    serving.pool = &pool;
  }

  awaitable<void> accept_loop();
  awaitable<void> flush_loop();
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
    if (serving.options.peer_seen) peer = serving.options.peer_seen(peer);
    auto admitted = serving.conns.admit(peer.ip, strand, serving.options);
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
        const Stage stage = serving.conns.stage(*victim);
        if (stage == Stage::kept) {
          victim->stream->cancel();
        } else if (stage != Stage::serving || serving.conns.writing(*victim)) {
          beast::error_code ignored;
          victim->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
          victim->stream->socket().close(ignored);
        }
      });
    }
    asio::co_spawn(strand, serving.session(std::move(socket), std::move(peer), handle), asio::detached);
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
    serving.controller->audit().flush_refusals();
    const auto now = Clock::now();
    if (reported && now - *reported < serving.options.shed_report_every) continue;
    const admission::Shed shed = serving.conns.take_shed();
    if (shed.total() == 0) continue;
    spdlog::warn("{}", shed_report(shed, now));
    reported = now;
  }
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

std::size_t Server::connections() const { return impl_->serving.conns.count(); }

void Server::stop() {
  if (impl_) impl_->stop();
}

result::Result<std::unique_ptr<Server>> Server::start(std::shared_ptr<controller::Controller> controller,
                                                      const std::string& bind, std::uint16_t port, Routes routes,
                                                      Options options) {
  auto impl = std::make_unique<Impl>(std::move(controller), std::move(routes), std::move(options));
  impl->serving.bind = bind;
  for (const std::string& hidden : impl->serving.router.conflicts()) {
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
  for (std::size_t i = 0; i < std::max<std::size_t>(state.serving.options.pool_threads, 1); ++i) {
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
