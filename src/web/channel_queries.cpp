#include "web/channel_queries.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/num.hpp"
#include "base/record.hpp"

namespace quorvel::web {

// ---- Record tables ----

const record::Table<Seconds>& record_table(const Seconds*) {
  static const record::Table<Seconds> table{"Seconds", {record::field("seconds", &Seconds::seconds)}};
  return table;
}

const record::Table<OnQ>& record_table(const OnQ*) {
  static const record::Table<OnQ> table{"OnQ", {record::field("on", &OnQ::on)}};
  return table;
}

const record::Table<CoughQ>& record_table(const CoughQ*) {
  using R = CoughQ;
  static const record::Table<R> table{"CoughQ", {record::field("down", &R::down), record::field("on", &R::on)}};
  return table;
}

const record::Table<FadesQ>& record_table(const FadesQ*) {
  using R = FadesQ;
  using record::field;
  static const record::Table<R> table{"FadesQ", {
      field("ms", &R::ms),
      field("rollout", &R::rollout),
      field("build", &R::build),
      field("dump", &R::dump),
  }};
  return table;
}

const record::Table<ForceQ>& record_table(const ForceQ*) {
  static const record::Table<ForceQ> table{"ForceQ", {record::field("force", &ForceQ::force)}};
  return table;
}

const record::Table<CueQ>& record_table(const CueQ*) {
  using R = CueQ;
  using record::field;
  static const record::Table<R> table{"CueQ", {
      field("type", &R::type),
      field("event_id", &R::event_id),
      field("pre_roll_ms", &R::pre_roll_ms),
      field("duration_s", &R::duration_s),
      field("program_id", &R::program_id),
      field("avail", &R::avail),
      field("avails", &R::avails),
      field("auto_return", &R::auto_return),
      field("seg_type", &R::seg_type),
      field("upid", &R::upid),
      field("segment", &R::segment),
      field("segments", &R::segments),
  }};
  return table;
}

const record::Table<SendQ>& record_table(const SendQ*) {
  using R = SendQ;
  static const record::Table<R> table{"SendQ", {
      record::required(record::field("sender", &R::sender)),
      record::required(record::field("text", &R::text)),
  }};
  return table;
}

const record::Table<LockBody>& record_table(const LockBody*) {
  using R = LockBody;
  static const record::Table<R> table{"LockBody", {record::field("holder", &R::holder), record::field("note", &R::note)}};
  return table;
}

const record::Table<NewChannel>& record_table(const NewChannel*) {
  static const record::Table<NewChannel> table{"NewChannel", {record::field("name", &NewChannel::name)}};
  return table;
}

const record::Table<NameBody>& record_table(const NameBody*) {
  static const record::Table<NameBody> table{"NameBody", {record::required(record::field("name", &NameBody::name))}};
  return table;
}

// ---- Delay commands ----

namespace {

using C = delay::Cmd;

// 0..600 inclusive; NaN is outside.
bool in_seconds_range(double s) { return s >= 0.0 && s <= 600.0; }

Reply seconds_refused() { return refusal(result::Error(std::string(kSecondsRange))); }

}  // namespace

delay::Cmd dump_command(const Seconds& query) {
  // `!(s > 0)` also catches NaN.
  std::optional<double> length = query.seconds;
  if (length && !(*length > 0.0)) length.reset();
  return {C::Dump{length, {}}};
}

std::variant<delay::Cmd, Reply> depth_command(const Seconds& query) {
  if (!query.seconds || !in_seconds_range(*query.seconds)) return seconds_refused();
  return delay::Cmd{C::Depth{*query.seconds}};
}

std::variant<delay::Cmd, Reply> censor_command(const Seconds& query) {
  if (!query.seconds) return delay::Cmd{C::Censor{}};
  if (!in_seconds_range(*query.seconds)) return seconds_refused();
  return delay::Cmd{C::Censor{*query.seconds > 0.0 ? query.seconds : std::nullopt}};
}

std::optional<bool> cough_state(const CoughQ& query) { return query.down ? query.down : query.on; }

delay::Cmd scte_block_command(const OnQ& query) { return {C::ScteBlock{query.on.value_or(true)}}; }

// ---- Cues ----

namespace {

using T = scte::SpliceType;

constexpr std::array<CueKind, 8> kCueKinds{{
    {"out", T::start_normal},
    {"out_now", T::start_immediate},
    {"out_immediate", T::start_immediate},
    {"in", T::end_normal},
    {"in_now", T::end_immediate},
    {"in_immediate", T::end_immediate},
    {"cancel", T::cancel},
    {"time_signal", std::nullopt},
}};

}  // namespace

std::span<const CueKind> cue_kinds() { return kCueKinds; }

std::optional<CueKind> cue_kind(std::string_view word) {
  const auto kinds = cue_kinds();
  const auto it = std::find_if(kinds.begin(), kinds.end(), [&](const CueKind& k) { return k.word == word; });
  if (it == kinds.end()) return std::nullopt;
  return *it;
}

std::uint16_t break_tenths(std::optional<double> duration_s) {
  if (!duration_s) return 300;
  return num::saturate<std::uint16_t>(std::round(*duration_s * 10.0));
}

std::optional<std::uint64_t> duration_ticks(std::optional<double> duration_s) {
  if (!duration_s || !(*duration_s > 0.0)) return std::nullopt;
  return num::saturate<std::uint64_t>(*duration_s * 90000.0);
}

scte::SpliceRequest splice_request(const CueQ& query, scte::SpliceType type) {
  scte::SpliceRequest r;
  r.event_id = query.event_id;
  r.unique_program_id = query.program_id;
  r.pre_roll_ms = static_cast<std::uint16_t>(std::min<std::uint32_t>(query.pre_roll_ms, 65535));
  r.break_tenths = break_tenths(query.duration_s);
  r.avail_num = query.avail;
  r.avails_expected = query.avails;
  r.splice_type = type;
  r.auto_return = query.auto_return;
  return r;
}

std::variant<scte::Signal, Reply> time_signal(const CueQ& query) {
  const std::optional<std::uint8_t> type_id = scte::seg_type_of(query.seg_type);
  if (!type_id) return refusal(result::Error(std::string(kSegTypeRefused)));
  // The MPU type of SCTE-35 whenever a UPID is given, even an empty one.
  constexpr std::uint8_t kUpidMpu = 0x0C;
  scte::Signal signal;
  scte::Segmentation35& s = signal.segmentation;
  s.duration_90k = duration_ticks(query.duration_s);
  s.event_id = query.event_id;
  s.cancel = false;
  s.type_id = *type_id;
  s.upid_type = query.upid ? kUpidMpu : 0;
  s.segment_num = query.segment;
  s.segments_expected = query.segments;
  if (query.upid) signal.upid.assign(query.upid->begin(), query.upid->end());
  signal.pre_roll_ms = query.pre_roll_ms;
  return signal;
}

}  // namespace quorvel::web
