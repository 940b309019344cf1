// The receiver threads of the data hub: a TCP server with one reader per
// client, a TCP client that keeps its connection up (greeting and
// keep-alive), and a UDP socket.
#include <array>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "base/thread.hpp"
#include "io/data.hpp"

namespace quorvel::data {
namespace {

using Clock = std::chrono::steady_clock;

// The keep-alive thread looks at its clock and its peers once per tick, so a message can go out
// about 200 ms after its period is up, and joining the thread can take about as long.
constexpr Millis kKeepAliveTick{200};
// A fixed wait, apart from `backoff`: a name that does not resolve leaves the count of failed
// dials as it was.
constexpr Millis kUnresolvedPause{5000};

// A reader thread of one client, joined once it has ended.
struct Child {
  std::thread thread;
  // Shared by the reader thread and the list. The reader sets it as its last step, so a join made
  // after seeing it true hardly waits.
  std::shared_ptr<std::atomic<bool>> done;
};

// With `all` false only readers that have finished are joined, so the accept loop is not held up;
// with `all` true it waits for every reader, which needs the stop flag raised or the clients gone.
void reap(std::vector<Child>& children, bool all) {
  for (auto it = children.begin(); it != children.end();) {
    if (all || it->done->load()) {
      // Must come before the erase: destroying a `std::thread` that is still joinable terminates
      // the process.
      it->thread.join();
      it = children.erase(it);
    } else {
      ++it;
    }
  }
}

// A listening receiver that cannot bind is out of service until the next start.
void bind_failed(DataHub& hub, ReceiverRt& rx, const std::string& endpoint, const result::Error& error) {
  const std::string why = error.full();
  rx.set("error", endpoint, fmt::format("bind {} failed: {}", endpoint, why));
  hub.note(fmt::format("data receiver \"{}\": bind {} failed: {}", rx.row.name, endpoint, why));
}

void run_tcp_server(DataHub& hub, std::size_t index) {
  ReceiverRt& rx = *hub.receivers()[index];
  const auto& stop = hub.stop_flag();
  const std::string endpoint = listen_endpoint(rx.row.bind, rx.row.port);
  auto listener = net::listen_tcp(endpoint);
  if (!listener) {
    bind_failed(hub, rx, endpoint, listener.error());
    return;
  }
  rx.set("listening", endpoint, "");
  hub.note(fmt::format("data receiver \"{}\": listening on {} ({} framing)", rx.row.name, endpoint, rx.row.framing));

  std::vector<Child> children;
  net::accept_until_stopped(*listener, stop, kAcceptIdle, kAcceptError, [&](net::Accepted client) {
    // Finished readers are collected only here and at shutdown, so they stay in the list until the
    // next client connects.
    reap(children, false);
    net::set_nodelay(client.socket);
    // The write handle lives as long as the client's reading side: a client
    // that has gone holds no descriptor.
    std::optional<Peers::Id> handle;
    // Added before the reader starts, so `forget` cannot run ahead of it. If duplicating fails,
    // the client is still read but receives nothing written through `rx.peers`.
    if (auto second = client.socket.duplicate()) handle = rx.peers.add(std::move(*second));
    const auto forget = [&rx, handle] {
      if (handle) rx.peers.remove(*handle);
    };
    // Counted before the thread exists: a reader that ended at once would otherwise take the
    // unsigned counter below 0.
    rx.clients.fetch_add(1);
    const std::string peer = client.peer.text();
    hub.note(fmt::format("data receiver \"{}\": {} connected", rx.row.name, peer));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto reader = thread::spawn("drecv-peer", [&hub, &rx, index, peer, done, forget,
                                               sock = std::move(client.socket)]() mutable {
      ReceiverRt::read_stream(std::move(sock), peer, index, hub, hub.stop_flag());
      forget();
      rx.clients.fetch_sub(1);
      hub.note(fmt::format("data receiver \"{}\": {} disconnected", rx.row.name, peer));
      done->store(true);
    });
    if (reader) {
      children.push_back({std::move(*reader), done});
    } else {
      forget();  // its connection went with the thread that never ran
      rx.clients.fetch_sub(1);
    }
  });
  // Closed before the join, so no new client can connect while the last readers finish.
  listener->close();
  reap(children, true);
}

// "drecv-ka": the keep-alive of one TCP-client connection; ends with the
// connection (its handle leaves the peers) or the stop flag.
void keep_alive_loop(Peers& peers, const std::string& bytes, std::uint32_t period_s, const std::atomic<bool>& stop) {
  // Starting from now puts the first keep-alive one full period after the thread starts.
  auto last = Clock::now();
  while (!stop.load() && peers.count() > 0) {
    if (Clock::now() - last >= std::chrono::seconds(period_s)) {
      // Taken before the write, so time spent in a slow `broadcast` counts towards the next
      // period.
      last = Clock::now();
      peers.broadcast(bytes);
    }
    std::this_thread::sleep_for(kKeepAliveTick);
  }
}

void run_tcp_client(DataHub& hub, std::size_t index) {
  ReceiverRt& rx = *hub.receivers()[index];
  const auto& stop = hub.stop_flag();
  const std::string endpoint = fmt::format("{}:{}", rx.row.host, rx.row.port);
  std::uint32_t failures = 0;
  while (!stop.load()) {
    rx.set("connecting", endpoint, "");
    auto address = net::resolve(endpoint);
    if (!address) {
      rx.set("error", endpoint, "address does not resolve");
      stop::sleep_for(kUnresolvedPause, stop);
      continue;
    }
    auto dialled = net::connect(*address, kDialTimeout, &stop);
    if (!dialled) {
      // A dial that failed while stopping is neither shown as "disconnected" nor counted.
      if (stop.load()) break;
      rx.set("disconnected", endpoint, dialled.error().full());
      // The first failure gives a wait of 2000 ms, the second 4000 ms; from the sixth on, 64000 is
      // capped to 60000 ms.
      ++failures;
    } else {
      net::Socket connection = std::move(*dialled);
      net::set_nodelay(connection);
      rx.set("connected", endpoint, "");
      rx.clients.store(1);
      hub.note(fmt::format("data receiver \"{}\": connected to {}", rx.row.name, endpoint));
      // Must precede the greeting, which goes out through `rx.peers` and would otherwise reach
      // nobody.
      if (auto second = connection.duplicate()) rx.peers.add(std::move(*second));
      if (!rx.row.on_connect.empty()) rx.peers.broadcast(unescape(rx.row.on_connect));
      std::optional<std::thread> keeper;
      // A period of 0 turns keep-alives off; in the loop it would send on every tick.
      if (rx.row.keep_alive_s > 0 && !rx.row.keep_alive.empty()) {
        auto started = thread::spawn("drecv-ka", [&rx, &stop, bytes = unescape(rx.row.keep_alive)] {
          keep_alive_loop(rx.peers, bytes, rx.row.keep_alive_s, stop);
        });
        if (started) keeper = std::move(*started);
      }
      ReceiverRt::read_stream(std::move(connection), endpoint, index, hub, stop);
      // Before the join: emptying the list is what ends `keep_alive_loop`, and it also cuts short
      // a write under way. Joining first could block until the hub stops.
      rx.peers.close();
      rx.clients.store(0);
      // Joined before the next dial, so an old keep-alive thread never sees the new connection's
      // handle.
      if (keeper) keeper->join();
      failures = 0;
    }
    stop::sleep_for(backoff(failures), stop);
  }
}

void run_udp(DataHub& hub, std::size_t index) {
  ReceiverRt& rx = *hub.receivers()[index];
  const auto& stop = hub.stop_flag();
  const std::string endpoint = listen_endpoint(rx.row.bind, rx.row.port);
  auto socket = net::bind_udp(endpoint);
  if (!socket) {
    bind_failed(hub, rx, endpoint, socket.error());
    return;
  }
  rx.set("listening", endpoint, "");
  hub.note(fmt::format("data receiver \"{}\": UDP on {}", rx.row.name, endpoint));
  std::vector<char> buffer(kDatagramBytes);
  while (!stop.load()) {
    auto got = net::receive_from(*socket, buffer, kReadTimeout);
    if (!got) {
      stop::sleep_for(kAcceptIdle, stop);  // ignored, without spinning on a lasting error
      continue;
    }
    // An empty datagram is skipped, and unlike 0 bytes on a TCP stream it does not end the loop.
    if (got->timed_out || got->bytes == 0) continue;
    // Each datagram is one message, whatever the row's framing says.
    ReceiverRt::deliver(hub, index, got->from.text(), std::string_view(buffer.data(), got->bytes));
  }
}

}  // namespace

void ReceiverRt::read_stream(net::Socket connection, std::string_view peer, std::size_t index, DataHub& hub,
                             const std::atomic<bool>& stop) {
  const bool lines = hub.receivers()[index]->row.framing == "lines";
  // Lives across reads, so a split line is joined: "AB" then "C\r\nD" delivers "ABC" and keeps "D"
  // pending.
  LineFramer framer;
  std::array<char, kReadBytes> buffer{};
  while (!stop.load()) {
    auto got = net::read(connection, buffer, kReadTimeout);
    if (!got || (!got->timed_out && got->bytes == 0)) break;  // an error or the end of the stream
    if (got->timed_out) continue;
    const std::string_view bytes(buffer.data(), got->bytes);
    if (!lines) {
      deliver(hub, index, peer, bytes);
      continue;
    }
    for (const auto& message : framer.push(bytes)) deliver(hub, index, peer, message);
  }
  connection.close();
}

// Returning ends the receiver's thread: at the stop flag, or at once for a listening kind that
// cannot bind. A TCP client keeps dialling until the stop.
void run_receiver(DataHub& hub, std::size_t index) {
  const std::string& kind = hub.receivers()[index]->row.kind;
  if (kind == "tcp_client") {
    run_tcp_client(hub, index);
  } else if (kind == "udp_server") {
    run_udp(hub, index);
  } else {
    run_tcp_server(hub, index);
  }
}

}  // namespace quorvel::data
