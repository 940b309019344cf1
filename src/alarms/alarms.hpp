// The alarm centre: the process's one store of alarms, raised and cleared by
// (block, channel, kind), with the active list, a bounded history of cleared
// alarms, acknowledgement and dismissal, the summaries every surface shows,
// and an event for the delivery thread on every raise and clear. The clocks
// and time texts are in alarms/alarm_time.hpp.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chan.hpp"
#include "base/json.hpp"
#include "platform/hostname.hpp"

namespace quorvel::alarms {

// The kinds of fault, in their fixed order (the number is the kind's byte).
enum class Kind : std::uint8_t {
  audio_silence,
  video_black,
  video_frozen,
  source_lost,
  srt_down,
  decoder_stall,
  depth_low,
  primary_lost,
  takeover,
  sync_refused,
  watchdog_stall,
  gpio_down,
  poll_fault,  // a backup could not build or send its poll: its own fault, not the primary's
};

inline constexpr std::size_t kKindCount = 13;

// Summaries add severities up to count critical alarms: keep these values.
enum class Severity : std::uint8_t { warning = 0, critical = 1 };

// What each kind fixes.
std::string_view json_name(Kind kind);  // "audio_silence", ... "depth_low", ...
std::string_view code(Kind kind);       // "ALARM_AUDIO_SILENCE", ... "ALARM_DEPTH_EROSION", ...
std::string_view friendly(Kind kind);   // "Audio silence", ...
Severity severity(Kind kind);
// "warning" or "critical".
std::string_view severity_word(Severity severity);
// The kind whose JSON name is exactly `name`.
std::optional<Kind> kind_from_name(std::string_view name);

// Alarm block names.
inline constexpr std::string_view kEncoder = "encoder";
inline constexpr std::string_view kDecoder = "decoder";
inline constexpr std::string_view kDelay = "delay";
inline constexpr std::string_view kWatchdog = "watchdog";
inline constexpr std::string_view kRedundancy = "redundancy";
inline constexpr std::string_view kGpio = "gpio";

// One alarm. Its key is (block, channel, kind); channel 0 is process-wide.
struct Alarm {
  std::uint64_t id = 0;  // from 1 upward, never reused while the process runs
  Kind kind = Kind::audio_silence;
  std::string code;      // the kind's code, copied at raise time
  std::string friendly;  // the kind's friendly name
  Severity severity = Severity::warning;
  std::string block;
  std::uint32_t channel = 0;
  std::string message;  // the raiser's detail sentence
  double raised_at = 0.0;  // Unix seconds
  std::string raised_at_utc;
  std::optional<double> cleared_at;  // absent while active
  std::optional<std::string> cleared_at_utc;
  bool acked = false;
  std::optional<double> acked_at;
  bool dismissed = false;  // hidden from the visible count

  // "encoder@3", or the block alone for a process-wide alarm ("redundancy").
  std::string where_() const;
  // Seconds from the raise to the clear (to now while active), never below 0.
  double duration_s() const;

  bool operator==(const Alarm&) const = default;
};

// Counts over a list of active alarms. Dismissed alarms count for worst,
// critical and warning, but not as visible or acknowledged.
struct Summary {
  std::uint64_t active = 0;
  std::uint64_t critical = 0;
  std::uint64_t warning = 0;
  std::uint64_t visible = 0;
  std::uint64_t dismissed = 0;
  std::uint64_t acked = 0;  // acknowledged and not dismissed
  std::string worst = "ok";  // "ok", "warning" or "critical"

  static Summary of(const std::vector<Alarm>& active);

  bool operator==(const Summary&) const = default;
};

// The JSON forms (members sorted by key; times as plain numbers).
json::Value to_value(const Alarm& alarm);
json::Value to_value(const Summary& summary);

// What the centre hands the delivery thread: a copy of the record as it was
// raised, or as it was cleared.
struct Raised {
  Alarm alarm;
};
struct Cleared {
  Alarm alarm;
};
using Event = std::variant<Raised, Cleared>;

// History kept by a new centre.
inline constexpr std::size_t kDefaultHistory = 500;

// The store. Every operation may be called from any thread; the one lock is
// held only for the lists, never while logging or sending events.
class AlarmCenter {
 public:
  AlarmCenter();

  // Raises the alarm; false (nothing changed, logged or sent) while one with
  // the same key is active, whose first message then stands.
  bool raise(std::string_view block, std::uint32_t channel, Kind kind, std::string_view message);
  // Clears the active alarm of the key into the history; false when none.
  bool clear(std::string_view block, std::uint32_t channel, Kind kind);
  // Clears every active alarm of one block on one channel; the number found.
  std::size_t clear_block(std::string_view block, std::uint32_t channel);
  // Clears every active alarm on the channel, any block; the number found.
  std::size_t clear_channel(std::uint32_t channel);

  // Marks the active alarm acknowledged (a repeat moves the time forward);
  // false when no active alarm has the id.
  bool ack(std::uint64_t id);
  // Marks it acknowledged and dismissed, keeping an earlier acknowledgement
  // time; false when no active alarm has the id.
  bool dismiss(std::uint64_t id);

  std::vector<Alarm> active() const;  // in raise order
  std::vector<Alarm> recent() const;  // cleared ones, oldest first
  std::vector<Alarm> active_for(std::string_view block, std::uint32_t channel) const;
  std::vector<Alarm> active_on_channel(std::uint32_t channel) const;
  Summary summary() const;
  Summary summary_on_channel(std::uint32_t channel) const;

  // "ACTIVE=n CRITICAL=n WARNING=n" and the active items as
  // block@channel:kind, comma-joined; only "ACTIVE=0" when nothing is active.
  std::string one_line() const;
  // The same over one channel, items without the channel: "delay:depth_low".
  std::string one_line_on_channel(std::uint32_t channel) const;

  // Keeps at most the larger of `limit` and 1 cleared alarms, dropping the
  // oldest at once.
  void set_history_limit(std::size_t limit);

  // The receiving end of the event queue, handed out once; nothing after.
  std::optional<chan::Receiver<Event>> take_events();

 private:
  mutable std::mutex mutex_;  // guards the four below
  std::vector<Alarm> active_;
  std::deque<Alarm> history_;
  std::uint64_t next_id_ = 1;
  std::size_t history_limit_ = kDefaultHistory;

  chan::Sender<Event> events_;
  std::mutex parked_mutex_;
  std::optional<chan::Receiver<Event>> parked_;
};

// This instance's name in notifications: the host name the sources give,
// "quorvel" when none gives a usable one.
std::string instance_name(const platform::HostSources& sources);
std::string instance_name();

}  // namespace quorvel::alarms
