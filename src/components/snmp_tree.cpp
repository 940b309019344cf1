#include "components/snmp_tree.hpp"

#include <cmath>
#include <mutex>
#include <string_view>

#include "base/num.hpp"
#include "base/text.hpp"
#include "config/store.hpp"

namespace quorvel::snmp {
namespace {

// The few fields of each status record the tree shows, copied under the
// record's lock: a whole `display` copy would also copy the event log and
// every counter, for nothing. The one counter read (the delay's frames out)
// is taken from the reset baseline as `display` shows it.
struct EncoderView {
  bool input = false;
  bool output = false;
  double fps_out = 0.0;
};
struct DecoderView {
  bool input = false;
  double fps_out = 0.0;
};
struct DelayView {
  std::string state;
  double depth_s = 0.0;
  double memory_mb = 0.0;
  bool censor_active = false;
  bool cough_active = false;
  bool input = false;
  std::uint64_t frames_out = 0;
  double fps_out = 0.0;
};

EncoderView view_of(const engine::StatsCell& cell) {
  std::lock_guard lock(cell.mutex);
  return {cell.stats.ndi_connected, cell.stats.srt.connected, cell.stats.fps_out};
}

DecoderView view_of(const decoder::SharedDecStats& cell) {
  std::lock_guard lock(cell.mutex);
  return {cell.stats.srt.connected, cell.stats.fps_out};
}

DelayView view_of(const delay::SharedDelayStats& cell) {
  std::lock_guard lock(cell.mutex);
  const delay::DelayStats& s = cell.stats;
  std::uint64_t frames_out = s.frames_out;
  if (s.baseline) status::less_base(frames_out, s.baseline->frames_out);
  return {s.state, s.depth_s, s.memory_mb, s.censor_active, s.cough_active, s.source_connected, frames_out, s.fps_out};
}

// Halves away from zero, saturated, NaN as 0.
std::int64_t nearest(double x) { return num::saturate<std::int64_t>(std::round(x)); }
std::int64_t flag(bool b) { return b ? 1 : 0; }

std::int64_t delay_state(std::string_view state) {
  if (state.starts_with("building")) return 1;
  if (state.starts_with("delayed")) return 2;
  if (state.starts_with("rolling")) return 3;
  return 0;
}

std::vector<alarms::Alarm> select(const std::vector<alarms::Alarm>& active, std::string_view block,
                                  std::uint32_t channel) {
  std::vector<alarms::Alarm> out;
  for (const auto& a : active) {
    if (a.channel == channel && a.block == block) out.push_back(a);
  }
  return out;
}

// The block table's three rows in index order: 1 encoder, 2 decoder, 3 delay.
struct BlockRow {
  std::string_view name;
  bool running = false;
  bool input = false;
  bool output = false;
  double fps_out = 0.0;
};

}  // namespace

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
  put({1, 0}, static_cast<std::int64_t>(summary.active));
  put({2, 0}, static_cast<std::int64_t>(summary.critical));
  put({3, 0}, static_cast<std::int64_t>(summary.warning));
  put({4, 0}, std::int64_t{summary.critical > 0 ? 2 : summary.warning > 0 ? 1 : 0});
  put({5, 0}, std::int64_t{0});
  put({6, 0}, std::int64_t{1});
  put({7, 0}, std::int64_t{0});

  const config::Config document = controller.config();
  for (const auto& ch : controller.channels()) {
    auto found = document.channel(ch->id);
    if (!found) continue;
    const config::ChannelConfig& cfg = **found;
    const std::uint32_t id = ch->id;

    const EncoderView enc = view_of(*ch->encoder_stats);
    const DecoderView dec = view_of(*ch->decoder_stats);
    const DelayView del = view_of(*ch->delay_stats);
    const bool enc_running = ch->encoder_running();
    const bool dec_running = ch->decoder_running();
    const bool del_running = ch->delay_running();

    const auto delay_alarms = select(active, alarms::kDelay, id);
    const auto column = [&](std::uint32_t c, Value value) { put({kChannelTable, 1, c, id}, std::move(value)); };
    column(1, octets(cfg.name));
    column(2, std::int64_t{0});
    column(3, del_running ? delay_state(del.state) : 0);
    column(4, del_running ? num::saturate<std::int64_t>(del.depth_s * 1000.0) : 0);
    column(5, static_cast<std::int64_t>(delay_alarms.size()));
    column(6, worst_severity(delay_alarms));
    column(7, octets(csv(delay_alarms)));
    column(8, flag(del_running && del.censor_active));
    column(9, flag(del_running && del.cough_active));
    column(10, flag(enc_running && text::trim(cfg.ndi.source) == "delay"));
    column(11, std::int64_t{0});
    column(kCommandColumn, std::int64_t{0});
    column(13, octets(cfg.delay.ndi_name));
    column(14, del_running ? nearest(del.memory_mb) : 0);

    const BlockRow rows[] = {
        {alarms::kEncoder, enc_running, enc.input, enc.output, enc.fps_out},
        {alarms::kDecoder, dec_running, dec.input, dec.fps_out > 0.0, dec.fps_out},
        {alarms::kDelay, del_running, del.input, del.frames_out != 0, del.fps_out},
    };
    for (std::uint32_t index = 1; index <= 3; ++index) {
      const BlockRow& row = rows[index - 1];
      const auto block_alarms = select(active, row.name, id);
      const auto cell = [&](std::uint32_t c, Value value) {
        put({kBlockTable, 1, c, index, id}, std::move(value));
      };
      cell(1, octets(row.name));
      cell(2, flag(row.running));
      cell(3, flag(row.running && row.input));
      cell(4, flag(row.running && row.output));
      cell(5, row.running ? nearest(row.fps_out) : 0);
      cell(6, static_cast<std::int64_t>(block_alarms.size()));
      cell(7, worst_severity(block_alarms));
      cell(8, octets(csv(block_alarms)));
    }
  }

  const controller::Capacity capacity = controller.capacity();
  put({40, 1, 0}, octets(store::kAppVersion));
  put({40, 2, 0}, TimeTicks{uptime_ticks()});
  put({40, 3, 0}, static_cast<std::int64_t>(capacity.channels));
  put({40, 4, 0}, nearest(capacity.memory_mb));
  put({40, 5, 0}, nearest(capacity.buffered_s));
  return tree;
}

VarBind next_after(const Tree& tree, const Oid& oid) {
  const auto it = tree.upper_bound(oid);
  if (it == tree.end()) return {oid, EndOfMibView{}};
  return *it;
}

}  // namespace quorvel::snmp
