// The sender threads of the data hub: a TCP client that redials, a TCP
// server with its accept thread, a UDP socket, and the write-back through a
// receiver's own connections.
#include <fmt/format.h>

#include "base/text.hpp"
#include "io/data.hpp"

namespace quorvel::data {
namespace {

using Clock = std::chrono::steady_clock;

// The text written after every new connection: none when `init` is empty.
std::string greeting(const config::DataSenderCfg& row) {
  return row.init.empty() ? std::string() : line_bytes(unescape(row.init), row.append_newline);
}

// Takes each message in turn until the stop flag is raised, waiting at most
// kQueueWait for each, and hands it to `write` as the wire bytes.
template <class Write>
void each_message(const DataHub& hub, chan::Receiver<std::string>& inbox, const config::DataSenderCfg& row,
                  Write&& write) {
  while (!hub.stop_flag().load()) {
    auto message = inbox.recv_for(kQueueWait);
    if (message) write(wire_bytes(*message, row.append_newline));
  }
}

void run_tcp_client(DataHub& hub, SenderRt& tx, chan::Receiver<std::string>& inbox) {
  const auto& stop = hub.stop_flag();
  const std::string endpoint = fmt::format("{}:{}", tx.row.host, tx.row.port);
  const std::string hello = greeting(tx.row);
  std::optional<net::Socket> connection;
  auto next_dial = Clock::now();
  std::uint32_t failures = 0;
  while (!stop.load()) {
    if (!connection && Clock::now() >= next_dial) {
      tx.set("connecting", "");
      auto address = net::resolve(endpoint);
      auto dialled = address ? net::connect(*address, kDialTimeout, &stop)
                             : result::Result<net::Socket>(result::Error("address does not resolve"));
      if (dialled) {
        net::set_nodelay(*dialled);
        tx.set("connected", "");
        tx.clients.store(1);
        hub.note(fmt::format("data sender \"{}\": connected to {}", tx.row.name, endpoint));
        if (!hello.empty()) (void)net::write_all(*dialled, hello, kWriteTimeout);  // a failure shows at the next write
        failures = 0;
        connection = std::move(*dialled);
      } else {
        if (stop.load()) break;
        tx.set("disconnected", dialled.error().full());
        tx.clients.store(0);
        ++failures;
        next_dial = Clock::now() + backoff(failures);
      }
    }
    auto message = inbox.recv_for(kQueueWait);
    if (!message) continue;
    const std::string wire = wire_bytes(*message, tx.row.append_newline);
    if (connection && net::write_all(*connection, wire, kWriteTimeout)) {
      tx.messages.fetch_add(1);
      continue;
    }
    if (connection) {
      // Lost (or stuck): dial again at once.
      connection->shutdown();
      connection.reset();
      next_dial = Clock::now();
    }
    tx.clients.store(0);
    tx.set("disconnected", "write failed");
    tx.failures.fetch_add(1);
  }
}

// A client that does not read never holds up the others: each takes the
// message at once or keeps it in its own backlog, written on here every
// kBacklogPoll while any is left.
void run_tcp_server(DataHub& hub, SenderRt& tx, chan::Receiver<std::string>& inbox) {
  bool backlogged = false;
  while (!hub.stop_flag().load()) {
    auto message = inbox.recv_for(backlogged ? kBacklogPoll : kQueueWait);
    if (message) {
      if (tx.peers->offer(wire_bytes(*message, tx.row.append_newline)) > 0) {
        tx.messages.fetch_add(1);
      } else {
        tx.failures.fetch_add(1);
      }
    }
    backlogged = tx.peers->flush();
  }
}

void run_udp(DataHub& hub, SenderRt& tx, chan::Receiver<std::string>& inbox) {
  const std::string local = text::blank(tx.row.bind) ? std::string("0.0.0.0:0") : fmt::format("{}:0", tx.row.bind);
  auto socket = net::bind_udp(local);
  if (!socket) {
    tx.set("error", socket.error().full());
    return;  // the queue closes with the inbox: producers count their copies as failures
  }
  const std::string destination = fmt::format("{}:{}", tx.row.host, tx.row.port);
  tx.set("ready", "");
  hub.note(fmt::format("data sender \"{}\": UDP to {}", tx.row.name, destination));
  // Resolved once; looked up again for the next message only after a
  // failure, so a name that changes or comes up late is still followed.
  std::optional<net::Address> to;
  each_message(hub, inbox, tx.row, [&](const std::string& wire) {
    if (!to) {
      if (auto found = net::resolve(destination)) to = *found;
    }
    if (to && net::send_to(*socket, wire, *to)) {
      tx.messages.fetch_add(1);
    } else {
      tx.failures.fetch_add(1);
      to.reset();
    }
  });
}

void run_through_receiver(DataHub& hub, SenderRt& tx, chan::Receiver<std::string>& inbox) {
  tx.set("linked", "");
  each_message(hub, inbox, tx.row, [&](const std::string& wire) {
    ReceiverRt* rx = hub.receiver_named(tx.row.receiver);
    if (rx == nullptr) {
      tx.set("error", fmt::format("no receiver named \"{}\"", tx.row.receiver));
      tx.failures.fetch_add(1);
      return;
    }
    const std::size_t took = rx->peers.broadcast(wire);
    tx.clients.store(static_cast<std::uint32_t>(rx->peers.count()));
    if (took > 0) {
      tx.messages.fetch_add(1);
    } else {
      tx.failures.fetch_add(1);
    }
  });
}

}  // namespace

void run_sender_accept(DataHub& hub, std::size_t index) {
  SenderRt& tx = *hub.senders()[index];
  const auto& stop = hub.stop_flag();
  const std::string endpoint = listen_endpoint(tx.row.bind, tx.row.port);
  auto listener = net::listen_tcp(endpoint);
  if (!listener) {
    const std::string why = listener.error().full();
    tx.set("error", fmt::format("bind {} failed: {}", endpoint, why));
    hub.note(fmt::format("data sender \"{}\": bind {} failed: {}", tx.row.name, endpoint, why));
    return;
  }
  tx.set("listening", "");
  hub.note(fmt::format("data sender \"{}\": listening on {}", tx.row.name, endpoint));
  const std::string hello = greeting(tx.row);
  net::accept_until_stopped(*listener, stop, kAcceptIdle, kAcceptError, [&](net::Accepted accepted) {
    net::set_nodelay(accepted.socket);
    if (!hello.empty()) (void)net::write_all(accepted.socket, hello, kWriteTimeout);
    tx.peers->add(std::move(accepted.socket));
  });
}

void run_sender(DataHub& hub, std::size_t index) {
  SenderRt& tx = *hub.senders()[index];
  chan::Receiver<std::string> inbox = tx.take_inbox();
  if (tx.row.kind == "tcp_client") {
    run_tcp_client(hub, tx, inbox);
  } else if (tx.row.kind == "tcp_server") {
    run_tcp_server(hub, tx, inbox);
  } else if (tx.row.kind == "udp") {
    run_udp(hub, tx, inbox);
  } else {
    run_through_receiver(hub, tx, inbox);
  }
}

}  // namespace quorvel::data
