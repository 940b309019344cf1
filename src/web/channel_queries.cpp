/*
 * Holds the key tables that map query strings and bodies onto records, and the pure conversions
 * from a read record to a delay command, splice request or time signal. The tables are
 * function-local statics, built on first use and shared afterwards; the record pointer an accessor
 * takes only picks the overload and is not read. Conversions that can refuse return a variant,
 * which the caller must check before taking the result. For a cue, cue_kind comes first: a kind
 * with a splice type leads to splice_request, the one without to time_signal.
 */
#include "web/channel_queries.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/num.hpp"
#include "base/record.hpp"

namespace quorvel::web {

// ---- Query and body tables ----

const QueryTable<Seconds>& query_table(const Seconds*) {
  static const QueryTable<Seconds> table{query_field("seconds", &Seconds::seconds)};
  return table;
}

const QueryTable<OnQ>& query_table(const OnQ*) {
  static const QueryTable<OnQ> table{query_field("on", &OnQ::on)};
  return table;
}

const QueryTable<CoughQ>& query_table(const CoughQ*) {
  static const QueryTable<CoughQ> table{query_field("down", &CoughQ::down), query_field("on", &CoughQ::on)};
  return table;
}

const QueryTable<FadesQ>& query_table(const FadesQ*) {
  using R = FadesQ;
  static const QueryTable<R> table{
      query_field("ms", &R::ms),
      query_field("rollout", &R::rollout),
      query_field("build", &R::build),
      query_field("dump", &R::dump),
  };
  return table;
}

const QueryTable<ForceQ>& query_table(const ForceQ*) {
  static const QueryTable<ForceQ> table{query_field("force", &ForceQ::force)};
  return table;
}

const QueryTable<CueQ>& query_table(const CueQ*) {
  using R = CueQ;
  static const QueryTable<R> table{
      query_field("type", &R::type),
      query_field("event_id", &R::event_id),
      query_field("pre_roll_ms", &R::pre_roll_ms),
      query_field("duration_s", &R::duration_s),
      query_field("program_id", &R::program_id),
      query_field("avail", &R::avail),
      query_field("avails", &R::avails),
      query_field("auto_return", &R::auto_return),
      query_field("seg_type", &R::seg_type),
      query_field("upid", &R::upid),
      query_field("segment", &R::segment),
      query_field("segments", &R::segments),
  };
  return table;
}

const QueryTable<SendQ>& query_table(const SendQ*) {
  // The third argument makes a key required; the other query tables here leave it out.
  static const QueryTable<SendQ> table{
      query_field("sender", &SendQ::sender, true),
      query_field("text", &SendQ::text, true),
  };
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
  // Clearing the length, instead of passing 0 on, makes "seconds=-3" the same command as no length
  // at all.
  if (length && !(*length > 0.0)) length.reset();
  return {C::Dump{length, {}}};
}

std::variant<delay::Cmd, Reply> depth_command(const Seconds& query) {
  // A depth has no default to fall back on, so a missing length gets the same refusal as one out
  // of range, such as 600.5.
  if (!query.seconds || !in_seconds_range(*query.seconds)) return seconds_refused();
  return delay::Cmd{C::Depth{*query.seconds}};
}

std::variant<delay::Cmd, Reply> censor_command(const Seconds& query) {
  if (!query.seconds) return delay::Cmd{C::Censor{}};
  if (!in_seconds_range(*query.seconds)) return seconds_refused();
  // An explicit 0 passes the range check but is sent as no length, so "seconds=0" equals a missing
  // key, while "seconds=8" sends 8.
  return delay::Cmd{C::Censor{*query.seconds > 0.0 ? query.seconds : std::nullopt}};
}

// The test is on presence, not on the value: "down=false&on=true" gives false, so a release is not
// overridden by the other key.
std::optional<bool> cough_state(const CoughQ& query) { return query.down ? query.down : query.on; }

delay::Cmd scte_block_command(const OnQ& query) { return {C::ScteBlock{query.on.value_or(true)}}; }

// ---- Cues ----

namespace {

using T = scte::SpliceType;

// The _now and _immediate spellings are synonyms. The empty splice type in the last row is what
// tells scte_cue to build a time signal.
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
  // 300 tenths is a break of 30 seconds.
  if (!duration_s) return 300;
  // 12.34 s becomes 123.4 and rounds to 123; 7000 s would be 70000 and is held at 65535.
  return num::saturate<std::uint16_t>(std::round(*duration_s * 10.0));
}

std::optional<std::uint64_t> duration_ticks(std::optional<double> duration_s) {
  // The negated comparison also drops NaN, which a plain `<= 0.0` test would let through.
  if (!duration_s || !(*duration_s > 0.0)) return std::nullopt;
  // 30 s gives 2,700,000 ticks of the 90 kHz clock.
  return num::saturate<std::uint64_t>(*duration_s * 90000.0);
}

// The type is passed in because the caller has already looked up query.type; the word is not read
// again here.
scte::SpliceRequest splice_request(const CueQ& query, scte::SpliceType type) {
  scte::SpliceRequest r;
  r.event_id = query.event_id;
  r.unique_program_id = query.program_id;
  // Held before the cast, which would otherwise wrap: 70000 would become 4464, and 65536 would
  // become 0, the value that stands for the channel's own pre-roll.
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
  // The same presence test as for upid_type, so the bytes and their type are set together.
  if (query.upid) signal.upid.assign(query.upid->begin(), query.upid->end());
  signal.pre_roll_ms = query.pre_roll_ms;
  return signal;
}

}  // namespace quorvel::web
