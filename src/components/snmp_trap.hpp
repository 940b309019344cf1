// Sends the SNMPv2 trap of one alarm raise or clear to the configured trap
// receiver: one datagram from a socket of its own, no retry.
#pragma once

#include <string>
#include <string_view>

#include "alarms/alarms.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::snmp {

// The standard trap port, added to a receiver given without one.
inline constexpr std::uint16_t kTrapPort = 162;

// The receiver trimmed, with ":162" added when it names no port ("host",
// "10.0.0.9", "[::1]").
std::string trap_destination(std::string_view receiver);

// Sends the trap with `trap_community`; gives the destination text, or
// "{destination}: {why}" (the system's text for a resolution or send
// error, "no address" for a name without one).
result::Result<std::string> send_trap(const config::SnmpConfig& settings, const alarms::Alarm& alarm, bool raised);

}  // namespace quorvel::snmp
