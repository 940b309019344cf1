// The channel command column: a SetRequest binding on P.10.1.12.channel
// builds (1), dumps `dump_seconds` (2), dumps the whole buffer (3) or rolls
// out (4) the channel's delay, through the redundancy gate and the
// controller's delay command, acting as the manager's address.
#pragma once

#include <string_view>

#include "alarms/snmp.hpp"
#include "control/controller.hpp"
#include "io/net.hpp"

namespace quorvel::snmp {

// Applies one binding: noError, or the status of the first check it fails
// (notWritable, inconsistentName, wrongType, wrongValue,
// resourceUnavailable, authorizationError).
ErrorStatus apply_set(controller::Controller& controller, const net::Address& manager, const Oid& oid,
                      const Value& value);

}  // namespace quorvel::snmp
