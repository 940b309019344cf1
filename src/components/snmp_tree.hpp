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

// What the rows of one channel show of its blocks: the few fields read,
// copied from the status records under their locks (the delay's frames out
// counted from the last reset, as its display copy counts them).
struct BlockFacts {
  bool running = false;
  bool input = false;   // encoder: NDI video; decoder: SRT link; delay: its source
  bool output = false;  // encoder: SRT link; decoder: pictures out; delay: frames out
  double fps_out = 0.0;
};
struct ChannelFacts {
  BlockFacts encoder;
  BlockFacts decoder;
  BlockFacts delay;
  std::string delay_state;
  double depth_s = 0.0;
  double memory_mb = 0.0;
  bool censor_active = false;
  bool cough_active = false;
};

// The channel's facts now.
ChannelFacts facts_of(const controller::Channel& channel);

// Puts the channel row (P.10.1.c.id) and its three block rows (P.20.1.c.b.id)
// of a channel, their alarm columns selected from `active`.
void put_channel(Tree& tree, const config::ChannelConfig& channel, const ChannelFacts& facts,
                 const std::vector<alarms::Alarm>& active);

// The first entry strictly after `oid`, or `oid` with endOfMibView.
VarBind next_after(const Tree& tree, const Oid& oid);

// Time since the alarm service started (`alarms::uptime`) in hundredths of
// a second, modulo 2^32: P.40.2.0 and every trap's sysUpTime.
std::uint32_t uptime_ticks();

// The codes of the alarms joined by "," in list order.
std::string csv(const std::vector<alarms::Alarm>& alarms);
// 2 when one is critical, else 1 when there is one, else 0.
std::int64_t worst_severity(const std::vector<alarms::Alarm>& alarms);

}  // namespace quorvel::snmp
