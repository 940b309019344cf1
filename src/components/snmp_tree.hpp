// The MIB tree the SNMP agent answers from: a sorted map of every object
// under the agent prefix, built afresh for each request from the alarm
// centre, the configured channels with their block status and the process
// capacity.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "alarms/alarms.hpp"
#include "alarms/snmp.hpp"
#include "control/controller.hpp"

namespace quorvel::snmp {

// Ordered arc by arc, a prefix before its extensions: a walk goes column by
// column, each in ascending channel id.
using Tree = std::map<Oid, Value>;

// Channel table columns (P.10.1.column.channel) and block table columns
// (P.20.1.column.block.channel, block 1 encoder, 2 decoder, 3 delay).
inline constexpr std::uint32_t kChannelTable = 10;
inline constexpr std::uint32_t kBlockTable = 20;
inline constexpr std::uint32_t kCommandColumn = 12;

// The tree for one request.
Tree build_tree(controller::Controller& controller);

// The first entry strictly after `oid`, or `oid` with endOfMibView.
VarBind next_after(const Tree& tree, const Oid& oid);

// The codes of the alarms joined by "," in list order.
std::string csv(const std::vector<alarms::Alarm>& alarms);
// 2 when one is critical, else 1 when there is one, else 0.
std::int64_t worst_severity(const std::vector<alarms::Alarm>& alarms);

}  // namespace quorvel::snmp
