/*
 * Builds the sorted object map that reads are answered from. build_tree takes the active alarms
 * once and uses that list for the summary and for the channel rows, so the counts agree within one
 * tree. For a channel that is also in the configuration, facts_of copies the status under its
 * locks, and put_channel turns the copy into rows without touching the live records. next_after
 * relies on the map's order to step through the result.
 */
#include "components/snmp_tree.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>

#include "alarms/alarm_time.hpp"
#include "base/num.hpp"
#include "base/text.hpp"
#include "config/store.hpp"

namespace quorvel::snmp {
namespace {

// Halves away from zero, saturated, NaN as 0.
std::int64_t nearest(double x) { return num::saturate<std::int64_t>(std::round(x)); }
Integer flag(bool b) { return {b ? 1 : 0}; }

// Only the beginning of the text is compared, so what follows the state word does not matter; an
// unknown or empty state gives 0.
std::int64_t delay_state(std::string_view state) {
  if (state.starts_with("building")) return 1;
  if (state.starts_with("delayed")) return 2;
  if (state.starts_with("rolling")) return 3;
  return 0;
}

// Keeps the order of the active list, which is therefore the order of the codes in csv.
std::vector<alarms::Alarm> select(const std::vector<alarms::Alarm>& active, std::string_view block,
                                  std::uint32_t channel) {
  std::vector<alarms::Alarm> out;
  for (const auto& a : active) {
    if (a.channel == channel && a.block == block) out.push_back(a);
  }
  return out;
}

}  // namespace

std::uint32_t uptime_ticks() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(alarms::uptime()).count();
  // The cast to 32 bits makes the count wrap: 12345 ms gives 1234 ticks, and after 4294967295,
  // about 497 days, it starts again at 0.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms / 10));
}

std::string csv(const std::vector<alarms::Alarm>& alarms) {
  std::string out;
  for (const auto& a : alarms) {
    if (!out.empty()) out += ',';
    out += a.code;
  }
  return out;
}

std::int64_t worst_severity(const std::vector<alarms::Alarm>& alarms) {
  if (alarms.empty()) return 0;
  // One critical alarm settles it; several of a lower severity still give 1.
  for (const auto& a : alarms) {
    if (a.severity == alarms::Severity::critical) return 2;
  }
  return 1;
}

Tree build_tree(controller::Controller& controller) {
  Tree tree;
  const std::vector<alarms::Alarm> active = controller.alarm_centre().active();
  const alarms::Summary summary = alarms::Summary::of(active);
  const auto put = [&](std::initializer_list<std::uint32_t> suffix, Value value) {
    tree.insert_or_assign(oid(suffix), std::move(value));
  };
  put({1, 0}, Integer{static_cast<std::int64_t>(summary.active)});
  put({2, 0}, Integer{static_cast<std::int64_t>(summary.critical)});
  put({3, 0}, Integer{static_cast<std::int64_t>(summary.warning)});
  // Critical outranks warning: one critical and three warnings give 2, three warnings alone give
  // 1.
  put({4, 0}, Integer{summary.critical > 0 ? 2 : summary.warning > 0 ? 1 : 0});
  put({5, 0}, Integer{0});
  put({6, 0}, Integer{1});
  put({7, 0}, Integer{0});

  const config::Config document = controller.config();
  for (const auto& ch : controller.channels()) {
    auto found = document.channel(ch->id);
    // The rows need the channel's settings, so a channel absent from this copy of the
    // configuration is left out of the tree.
    if (!found) continue;
    put_channel(tree, **found, facts_of(*ch), active);
  }

  const controller::Capacity capacity = controller.capacity();
  put({40, 1, 0}, octets(store::kAppVersion));
  put({40, 2, 0}, TimeTicks{uptime_ticks()});
  put({40, 3, 0}, Integer{static_cast<std::int64_t>(capacity.channels)});
  put({40, 4, 0}, Integer{nearest(capacity.memory_mb)});
  put({40, 5, 0}, Integer{nearest(capacity.buffered_s)});
  return tree;
}

ChannelFacts facts_of(const controller::Channel& channel) {
  ChannelFacts f;
  {
    // Each record is locked in a scope of its own, so two of these locks are never held together;
    // the three blocks may show slightly different moments.
    std::lock_guard lock(channel.encoder_stats->mutex);
    const engine::Stats& s = channel.encoder_stats->stats;
    f.encoder = {false, s.ndi_connected, s.srt.connected, s.fps_out};
  }
  {
    std::lock_guard lock(channel.decoder_stats->mutex);
    const decoder::DecStats& s = channel.decoder_stats->stats;
    f.decoder = {false, s.srt.connected, s.fps_out > 0.0, s.fps_out};
  }
  {
    std::lock_guard lock(channel.delay_stats->mutex);
    const delay::DelayStats& s = channel.delay_stats->stats;
    std::uint64_t frames_out = s.frames_out;
    // With 500 frames out and a baseline of 500, nothing has left since the reset, so the output
    // reads as false.
    if (s.baseline) status::less_base(frames_out, s.baseline->frames_out);
    f.delay = {false, s.source_connected, frames_out != 0, s.fps_out};
    f.delay_state = s.state;
    f.depth_s = s.depth_s;
    f.memory_mb = s.memory_mb;
    f.censor_active = s.censor_active;
    f.cough_active = s.cough_active;
  }
  // Asked once the record locks are released; until here running stands at false in all three
  // blocks.
  f.encoder.running = channel.encoder_running();
  f.decoder.running = channel.decoder_running();
  f.delay.running = channel.delay_running();
  return f;
}

void put_channel(Tree& tree, const config::ChannelConfig& channel, const ChannelFacts& f,
                 const std::vector<alarms::Alarm>& active) {
  const std::uint32_t id = channel.id;
  // Columns taken from the delay's record show 0 while it is stopped, whatever the record still
  // holds; the alarm columns are filled either way.
  const bool delaying = f.delay.running;
  const auto delay_alarms = select(active, alarms::kDelay, id);
  const auto column = [&](std::uint32_t c, Value value) {
    tree.insert_or_assign(oid({kChannelTable, 1, c, id}), std::move(value));
  };
  column(1, octets(channel.name));
  column(2, Integer{0});
  column(3, Integer{delaying ? delay_state(f.delay_state) : 0});
  column(4, Integer{delaying ? num::saturate<std::int64_t>(f.depth_s * 1000.0) : 0});
  column(5, Integer{static_cast<std::int64_t>(delay_alarms.size())});
  column(6, Integer{worst_severity(delay_alarms)});
  column(7, octets(csv(delay_alarms)));
  column(8, flag(delaying && f.censor_active));
  column(9, flag(delaying && f.cough_active));
  column(10, flag(f.encoder.running && text::trim(channel.ndi.source) == "delay"));
  column(11, Integer{0});
  // Reads as 0 because a SET acts at once through apply_set and leaves no value here.
  column(kCommandColumn, Integer{0});
  column(13, octets(channel.delay.ndi_name));
  column(14, Integer{delaying ? nearest(f.memory_mb) : 0});

  // The position is the block index in the object names, rows[0] being index 1, so reordering
  // would renumber the objects managers read.
  const std::pair<std::string_view, const BlockFacts*> rows[] = {
      {alarms::kEncoder, &f.encoder}, {alarms::kDecoder, &f.decoder}, {alarms::kDelay, &f.delay}};
  for (std::uint32_t index = 1; index <= 3; ++index) {
    const auto& [name, block] = rows[index - 1];
    const bool on = block->running;
    const auto block_alarms = select(active, name, id);
    const auto cell = [&](std::uint32_t c, Value value) {
      // The block index stands before the channel id, so a walk of one column gives the encoders
      // of all channels before the first decoder.
      tree.insert_or_assign(oid({kBlockTable, 1, c, index, id}), std::move(value));
    };
    cell(1, octets(name));
    cell(2, flag(on));
    cell(3, flag(on && block->input));
    cell(4, flag(on && block->output));
    cell(5, Integer{on ? nearest(block->fps_out) : 0});
    cell(6, Integer{static_cast<std::int64_t>(block_alarms.size())});
    cell(7, Integer{worst_severity(block_alarms)});
    cell(8, octets(csv(block_alarms)));
  }
}

VarBind next_after(const Tree& tree, const Oid& oid) {
  // An exact match is skipped, and a name not in the tree works too, so a walk can start from a
  // bare prefix.
  const auto it = tree.upper_bound(oid);
  if (it == tree.end()) return {oid, endOfMibView{}};
  return *it;
}

}  // namespace quorvel::snmp
