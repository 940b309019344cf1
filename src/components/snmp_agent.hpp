// The SNMP agent: the "snmp-agent" thread answers SNMPv2c Get, GetNext and
// GetBulk requests from the MIB tree and applies SetRequests on the channel
// command column. It always runs and follows the `snmp` settings by polling
// them: enabling, disabling, a new address or port rebind; new communities
// apply at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "alarms/snmp.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"
#include "io/net.hpp"

namespace quorvel::snmp {

// How often the settings are read, and the longest wait for a datagram.
inline constexpr std::chrono::seconds kSettingsEvery{5};
inline constexpr std::chrono::seconds kReceiveWait{1};
// The largest datagram taken in, and the largest reply sent to a read.
inline constexpr std::size_t kReceiveBytes = 65536;
inline constexpr std::size_t kMaxReplyBytes = 65000;
// The cap on a GetBulkRequest's max-repetitions.
inline constexpr std::int32_t kMaxRepetitions = 200;
// A GetBulkRequest's answer stops at the repetitions that fit one
// unfragmented datagram on an Ethernet path (1500 − 20 − 8), as SNMPv2
// lets an agent answer fewer than asked: a request with a forged source
// brings its victim a few times its own size, not hundreds. Its first
// binding goes out whatever its size.
inline constexpr std::size_t kMaxBulkReplyBytes = 1472;

// Starts "snmp-agent" running `agent_loop` until `stop` is raised (start-up
// never raises it; the flag must outlive the thread).
result::Result<std::thread> start_agent(std::shared_ptr<controller::Controller> controller,
                                        const std::atomic<bool>& stop);

void agent_loop(controller::Controller& controller, const std::atomic<bool>& stop);

// The reply to one decoded request under the settings in force, or none
// (wrong version or community, SET while writing is off, a PDU that is not
// a request). The tree is built only for a read that passed both checks.
std::optional<Message> handle(controller::Controller& controller, const config::SnmpConfig& settings,
                              const Message& request, const net::Address& from);

}  // namespace quorvel::snmp
