/*
 * Keeps active alarms in a vector and cleared ones in a bounded deque, both under one mutex. A
 * raise appends a record, and a clear moves it to the history; each then logs and sends its event
 * once the lock is released. The bulk clears collect keys first and call clear() for each, so
 * every removal leaves a history entry, a log line and an event. Events queue in an unbounded
 * channel whose receiver waits in the object until take_events() hands it out. A constant table
 * indexed by Kind supplies the names, codes and severities.
 */
#include "alarms/alarms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "alarms/alarm_time.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace quorvel::alarms {
namespace {

// The fixed facts of one kind. The views point at string literals, so they stay valid for the
// whole run.
struct KindInfo {
  std::string_view name;
  std::string_view code;
  std::string_view friendly;
  Severity severity;
};

// In the order of Kind.
constexpr std::array<KindInfo, kKindCount> kKinds{{
    {"audio_silence", "ALARM_AUDIO_SILENCE", "Audio silence", Severity::critical},
    {"video_black", "ALARM_VIDEO_BLACK", "Video black", Severity::critical},
    {"video_frozen", "ALARM_VIDEO_FROZEN", "Video frozen", Severity::warning},
    {"source_lost", "ALARM_SOURCE_LOST", "Source lost", Severity::critical},
    {"srt_down", "ALARM_SRT_DOWN", "SRT link down", Severity::critical},
    {"decoder_stall", "ALARM_DECODER_STALL", "Decoder stalled", Severity::critical},
    {"depth_low", "ALARM_DEPTH_EROSION", "Delay depth eroded", Severity::warning},
    {"primary_lost", "ALARM_REDUNDANCY_PRIMARY_LOST", "Primary unreachable", Severity::critical},
    {"takeover", "ALARM_REDUNDANCY_TAKEOVER", "Backup has taken over", Severity::critical},
    {"sync_refused", "ALARM_REDUNDANCY_SYNC_REFUSED", "Primary's configuration refused", Severity::warning},
    {"watchdog_stall", "ALARM_WATCHDOG_STALL", "Block stalled (watchdog)", Severity::warning},
    {"gpio_down", "ALARM_GPIO_DOWN", "GPIO node unreachable", Severity::warning},
    {"poll_fault", "ALARM_REDUNDANCY_POLL_FAULT", "Backup cannot send its poll", Severity::warning},
}};

// The number of the kind is the row index, so the table and the enum must change together. at()
// throws std::out_of_range for a number beyond the table.
const KindInfo& info(Kind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

// Message, severity and id play no part in identity: encoder on channel 3 can hold audio_silence
// and video_black together, but each of them only once.
bool same_key(const Alarm& a, std::string_view block, std::uint32_t channel, Kind kind) {
  return a.block == block && a.channel == channel && a.kind == kind;
}

// The one-line list of `alarms` under `counts`, each item written by `item`.
template <class Item>
std::string one_line_of(const Summary& counts, const std::vector<Alarm>& alarms, Item item) {
  if (counts.active == 0) return "ACTIVE=0";
  std::vector<std::string> items;
  items.reserve(alarms.size());
  for (const Alarm& a : alarms) items.push_back(fmt::format("{}:{}", item(a), json_name(a.kind)));
  // A critical and a warning alarm on channel 3 give "ACTIVE=2 CRITICAL=1 WARNING=1
  // encoder@3:video_black,delay@3:depth_low"; `item` decides whether the channel is part of each
  // entry.
  return fmt::format("ACTIVE={} CRITICAL={} WARNING={} {}", counts.active, counts.critical, counts.warning,
                     text::join(items, ","));
}

}  // namespace

std::string_view json_name(Kind kind) { return info(kind).name; }
std::string_view code(Kind kind) { return info(kind).code; }
std::string_view friendly(Kind kind) { return info(kind).friendly; }
Severity severity(Kind kind) { return info(kind).severity; }

std::string_view severity_word(Severity severity) {
  return severity == Severity::critical ? "critical" : "warning";
}

std::optional<Kind> kind_from_name(std::string_view name) {
  // The index of the matching row is cast back to Kind, the inverse of info(), so this too relies
  // on the table's order.
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// ---- JSON forms

result::Status read_json(const json::Value& v, Kind& out) {
  // The type is checked before the string is taken by reference, so a number or null ends here and
  // `out` keeps its value.
  if (!v.is_string()) return json::invalid_type(v, "an alarm kind");
  const auto kind = kind_from_name(v.get_ref<const std::string&>());
  if (!kind) return json::invalid_value(v, "an alarm kind");
  out = *kind;
  return result::ok();
}

void write_json(json::Sink& sink, Kind kind) { sink.string(json_name(kind)); }

result::Status read_json(const json::Value& v, Severity& out) {
  // A value that is not a string equals neither word and gets the same error as an unknown word;
  // `out` then stays unchanged.
  if (v == "critical") {
    out = Severity::critical;
  } else if (v == "warning") {
    out = Severity::warning;
  } else {
    return json::invalid_value(v, "\"warning\" or \"critical\"");
  }
  return result::ok();
}

void write_json(json::Sink& sink, Severity severity) { sink.string(severity_word(severity)); }

// The pointer only selects the overload and is never read. The table is built on the first call
// and shared by later ones.
const record::Table<Alarm>& record_table(const Alarm*) {
  using R = Alarm;
  using record::field;
  static const record::Table<R> table{"Alarm", {
      field("id", &R::id),
      field("kind", &R::kind),
      field("code", &R::code),
      field("friendly", &R::friendly),
      field("severity", &R::severity),
      field("block", &R::block),
      field("channel", &R::channel),
      field("message", &R::message),
      field("raised_at", &R::raised_at),
      field("raised_at_utc", &R::raised_at_utc),
      field("cleared_at", &R::cleared_at),
      field("cleared_at_utc", &R::cleared_at_utc),
      field("acked", &R::acked),
      field("acked_at", &R::acked_at),
      field("dismissed", &R::dismissed),
  }};
  return table;
}

const record::Table<Summary>& record_table(const Summary*) {
  using R = Summary;
  using record::field;
  static const record::Table<R> table{"Summary", {
      field("active", &R::active),
      field("critical", &R::critical),
      field("warning", &R::warning),
      field("visible", &R::visible),
      field("dismissed", &R::dismissed),
      field("acked", &R::acked),
      field("worst", &R::worst),
  }};
  return table;
}

json::Value to_value(const Alarm& alarm) { return record::to_value(alarm); }
json::Value to_value(const Summary& summary) { return record::to_value(summary); }

// ---- Records

std::string Alarm::where_() const {
  return channel != 0 ? fmt::format("{}@{}", block, channel) : block;
}

// Both times come from the system clock, which can be set back between them; the negative
// difference is then reported as 0.
double Alarm::duration_s() const {
  // fmax also turns a NaN difference into 0.
  return std::fmax(cleared_at.value_or(unix_now()) - raised_at, 0.0);
}

// Three alarms, two critical with one of those dismissed, and an acknowledged warning, give active
// 3, critical 2, warning 1, dismissed 1, visible 2, acked 1 and worst "critical".
Summary Summary::of(const std::vector<Alarm>& active) {
  Summary s;
  s.active = active.size();
  for (const Alarm& a : active) {
    s.critical += static_cast<std::uint64_t>(a.severity);
    // Dismissal is tested first because dismiss() also sets acked; in the other order a dismissed
    // alarm would count as acknowledged.
    if (a.dismissed) {
      ++s.dismissed;
    } else if (a.acked) {
      ++s.acked;
    }
  }
  // These unsigned subtractions cannot wrap, since an alarm adds at most 1 to critical and at most
  // 1 to dismissed.
  s.warning = s.active - s.critical;
  s.visible = s.active - s.dismissed;
  s.worst = s.active == 0 ? "ok" : s.critical > 0 ? "critical" : "warning";
  return s;
}

// ---- The centre

AlarmCenter::AlarmCenter() {
  // The receiver is kept here so that events sent before the delivery thread takes it wait in the
  // queue.
  auto [sender, receiver] = chan::unbounded<Event>();
  events_ = std::move(sender);
  parked_.emplace(std::move(receiver));
}

bool AlarmCenter::raise(std::string_view block, std::uint32_t channel, Kind kind, std::string_view message) {
  Alarm alarm;
  {
    // The duplicate test and the insertion share one hold of the lock; otherwise two threads
    // raising the same key could both add it.
    std::lock_guard lock(mutex_);
    if (std::any_of(active_.begin(), active_.end(),
                    [&](const Alarm& a) { return same_key(a, block, channel, kind); })) {
      return false;
    }
    // The id is drawn after the duplicate test, so a refused raise uses none up.
    alarm.id = next_id_++;
    alarm.kind = kind;
    alarm.code = code(kind);
    alarm.friendly = friendly(kind);
    alarm.severity = severity(kind);
    alarm.block = block;
    alarm.channel = channel;
    alarm.message = message;
    alarm.raised_at = unix_now();
    alarm.raised_at_utc = utc_string(alarm.raised_at);
    // A copy is stored because the log line and the event below use the local record after the
    // lock is released, when another thread may already have changed or cleared the stored one.
    active_.push_back(alarm);
  }
  spdlog::warn("alarm raised: {} on {} [{}] — {}", alarm.code, alarm.where_(), severity_word(alarm.severity),
               alarm.message);
  // The record is moved last, after the log line has read it. The outcome of the send does not
  // change the result: the alarm is already stored.
  events_.try_send(Raised{std::move(alarm)});
  return true;
}

bool AlarmCenter::clear(std::string_view block, std::uint32_t channel, Kind kind) {
  Alarm alarm;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(active_.begin(), active_.end(),
                                 [&](const Alarm& a) { return same_key(a, block, channel, kind); });
    if (it == active_.end()) return false;
    // The record is moved out before erase() destroys its element; erase() keeps the others in
    // raise order.
    alarm = std::move(*it);
    active_.erase(it);
    // Set before the log line below, so duration_s() measures up to this instant and not to a
    // later now.
    alarm.cleared_at = unix_now();
    alarm.cleared_at_utc = utc_string(*alarm.cleared_at);
    history_.push_back(alarm);
    while (history_.size() > history_limit_) history_.pop_front();
  }
  spdlog::info("alarm cleared: {} on {} after {}", alarm.code, alarm.where_(), human_duration(alarm.duration_s()));
  events_.try_send(Cleared{std::move(alarm)});
  return true;
}

// The kinds are collected first because clear() locks the same non-recursive mutex and erases from
// the list walked here. An alarm that another thread clears in between still counts in the result.
std::size_t AlarmCenter::clear_block(std::string_view block, std::uint32_t channel) {
  std::vector<Kind> kinds;
  {
    std::lock_guard lock(mutex_);
    for (const Alarm& a : active_) {
      if (a.block == block && a.channel == channel) kinds.push_back(a.kind);
    }
  }
  for (Kind kind : kinds) clear(block, channel, kind);
  return kinds.size();
}

std::size_t AlarmCenter::clear_channel(std::uint32_t channel) {
  // Block names are copied into strings: a view into an alarm's block would dangle once that alarm
  // is erased.
  std::vector<std::pair<std::string, Kind>> keys;
  {
    std::lock_guard lock(mutex_);
    for (const Alarm& a : active_) {
      if (a.channel == channel) keys.emplace_back(a.block, a.kind);
    }
  }
  for (const auto& [block, kind] : keys) clear(block, channel, kind);
  return keys.size();
}

// Changes the record in place without a log line or an event; the acknowledgement goes into the
// history with the record when it is cleared.
bool AlarmCenter::ack(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (Alarm& a : active_) {
    if (a.id != id) continue;
    a.acked = true;
    a.acked_at = unix_now();
    return true;
  }
  return false;
}

bool AlarmCenter::dismiss(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (Alarm& a : active_) {
    if (a.id != id) continue;
    a.acked = true;
    a.dismissed = true;
    // An alarm acknowledged at 100.0 and dismissed at 160.0 keeps 100.0.
    if (!a.acked_at) a.acked_at = unix_now();
    return true;
  }
  return false;
}

// Returns a copy, so the caller can walk it without the lock while alarms come and go.
std::vector<Alarm> AlarmCenter::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::vector<Alarm> AlarmCenter::recent() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

std::vector<Alarm> AlarmCenter::active_for(std::string_view block, std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  std::vector<Alarm> out;
  std::copy_if(active_.begin(), active_.end(), std::back_inserter(out),
               [&](const Alarm& a) { return a.block == block && a.channel == channel; });
  return out;
}

std::vector<Alarm> AlarmCenter::active_on_channel(std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  std::vector<Alarm> out;
  std::copy_if(active_.begin(), active_.end(), std::back_inserter(out),
               [&](const Alarm& a) { return a.channel == channel; });
  return out;
}

Summary AlarmCenter::summary() const {
  std::lock_guard lock(mutex_);
  return Summary::of(active_);
}

// Takes no lock of its own: active_on_channel() locks the mutex, and holding it here as well would
// deadlock.
Summary AlarmCenter::summary_on_channel(std::uint32_t channel) const {
  return Summary::of(active_on_channel(channel));
}

std::string AlarmCenter::one_line() const {
  // Counts and items in two holds of the lock, as every other reader does.
  return one_line_of(summary(), active(), [](const Alarm& a) { return a.where_(); });
}

std::string AlarmCenter::one_line_on_channel(std::uint32_t channel) const {
  return one_line_of(summary_on_channel(channel), active_on_channel(channel),
                     [](const Alarm& a) { return a.block; });
}

void AlarmCenter::set_history_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  history_limit_ = std::max<std::size_t>(limit, 1);
  while (history_.size() > history_limit_) history_.pop_front();
}

std::optional<chan::Receiver<Event>> AlarmCenter::take_events() {
  std::lock_guard lock(parked_mutex_);
  // The exchange leaves an empty optional behind, so of two threads calling at once only one gets
  // the receiver.
  return std::exchange(parked_, std::nullopt);
}

// ---- Instance name

std::string instance_name(const platform::HostSources& sources) { return platform::host_name(sources, "quorvel"); }

std::string instance_name() { return instance_name(platform::HostSources::process()); }

}  // namespace quorvel::alarms
