/*
 * Sends one alarm change as a single UDP datagram: the receiver text is completed with a port and
 * resolved, then the encoded message leaves from a socket opened for this call.
 */
#include "components/snmp_trap.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include "alarms/snmp.hpp"
#include "base/text.hpp"
#include "components/snmp_tree.hpp"
#include "io/net.hpp"

namespace quorvel::snmp {

std::string trap_destination(std::string_view receiver) {
  std::string out(text::trim(receiver));
  // A closing bracket at the end means an IPv6 address without a port: "[::1]" becomes
  // "[::1]:162", while "[::1]:1162" stays as it is.
  if (out.find(':') == std::string::npos || out.ends_with(']')) out += fmt::format(":{}", kTrapPort);
  return out;
}

result::Result<std::string> send_trap(const config::SnmpConfig& settings, const alarms::Alarm& alarm, bool raised) {
  const std::string destination = trap_destination(settings.trap_receiver);
  auto to = net::resolve(destination);
  if (!to) {
    const bool none = to.error().full() == "address does not resolve";
    return result::Error(fmt::format("{}: {}", destination, none ? "no address" : to.error().full()));
  }
  // The socket's family must match the receiver's; port 0 lets the system choose the source port.
  auto socket = net::bind_udp(to->storage.ss_family == AF_INET6 ? "[::]:0" : "0.0.0.0:0");
  if (!socket) return socket.error();
  const Bytes datagram = encode(trap_message({alarm, raised, uptime_ticks(), settings.trap_community}));
  const std::string_view bytes(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (auto sent = net::send_to(*socket, bytes, *to); !sent) {
    return result::Error(fmt::format("{}: {}", destination, sent.error().full()));
  }
  return destination;
}

}  // namespace quorvel::snmp
