// What the channel command routes read from a request besides the channel:
// their query and body records, and the pure steps from a read record to
// the delay command, splice request or time signal the controller is
// handed. No HTTP here; the route group calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "delay/delay.hpp"
#include "media/scte.hpp"
#include "web/query.hpp"
#include "web/reply.hpp"

namespace quorvel::web {

// ---- Query records (every key optional unless said) ----

// "seconds": dump, depth and censor lengths.
struct Seconds {
  std::optional<double> seconds;
  bool operator==(const Seconds&) const = default;
};
const QueryTable<Seconds>& query_table(const Seconds*);

// "on": the SCTE cue block switch.
struct OnQ {
  std::optional<bool> on;
  bool operator==(const OnQ&) const = default;
};
const QueryTable<OnQ>& query_table(const OnQ*);

// "down" (the main page's key) or "on" (the touch panel's): the cough key.
struct CoughQ {
  std::optional<bool> down;
  std::optional<bool> on;
  bool operator==(const CoughQ&) const = default;
};
const QueryTable<CoughQ>& query_table(const CoughQ*);

// The four dissolve settings; what is absent stays as saved.
struct FadesQ {
  std::optional<std::uint32_t> ms;
  std::optional<bool> rollout;
  std::optional<bool> build;
  std::optional<bool> dump;
  bool operator==(const FadesQ&) const = default;
};
const QueryTable<FadesQ>& query_table(const FadesQ*);

// "force": an administrator's unlock of another principal's lock.
struct ForceQ {
  bool force = false;
  bool operator==(const ForceQ&) const = default;
};
const QueryTable<ForceQ>& query_table(const ForceQ*);

// An operator cue: a splice, or a time signal with one segmentation
// descriptor. Keys a kind does not use are ignored.
struct CueQ {
  std::string type = "out";
  std::uint32_t event_id = 1;
  std::uint32_t pre_roll_ms = 0;  // 0: the channel's pre-roll
  std::optional<double> duration_s;
  std::uint16_t program_id = 0;
  std::uint8_t avail = 0;
  std::uint8_t avails = 0;
  bool auto_return = true;
  std::string seg_type = "provider_ad_start";
  std::optional<std::string> upid;
  std::uint8_t segment = 1;
  std::uint8_t segments = 1;
  bool operator==(const CueQ&) const = default;
};
const QueryTable<CueQ>& query_table(const CueQ*);

// One message through a named data sender; both keys required.
struct SendQ {
  std::string sender;
  std::string text;
  bool operator==(const SendQ&) const = default;
};
const QueryTable<SendQ>& query_table(const SendQ*);

// ---- Body records ----

// The lock's holder name and note; both optional.
struct LockBody {
  std::string holder;
  std::string note;
  bool operator==(const LockBody&) const = default;
};
const record::Table<LockBody>& record_table(const LockBody*);

// A new channel's name; blank keeps the default "Channel {id}".
struct NewChannel {
  std::string name;
  bool operator==(const NewChannel&) const = default;
};
const record::Table<NewChannel>& record_table(const NewChannel*);

// A channel's new name; required.
struct NameBody {
  std::string name;
  bool operator==(const NameBody&) const = default;
};
const record::Table<NameBody>& record_table(const NameBody*);

// ---- Delay commands from their queries ----

inline constexpr std::string_view kSecondsRange = "seconds must be 0..600";

// A length above 0 dumps that much; none, 0, below 0 or NaN the whole
// buffer.
delay::Cmd dump_command(const Seconds& query);
// Required, 0..600 inclusive; else the 400 of kSecondsRange.
std::variant<delay::Cmd, Reply> depth_command(const Seconds& query);
// Without a length, or 0: the configured censor length; 0..600 when given.
std::variant<delay::Cmd, Reply> censor_command(const Seconds& query);
// The key state to send: `down`, else `on`; none means a press and a
// release.
std::optional<bool> cough_state(const CoughQ& query);
// Blocks cues unless `on` is false.
delay::Cmd scte_block_command(const OnQ& query);

// ---- Cues ----

inline constexpr std::string_view kCueTypeRefused = "type must be out|in|cancel|out_now|in_now|time_signal";
inline constexpr std::string_view kSegTypeRefused = "seg_type must be a segmentation type (word or number)";

// One word of the cue kind table; a time signal has no splice type.
struct CueKind {
  std::string_view word;
  std::optional<scte::SpliceType> splice;
};

// The kind words, compared exactly (case-sensitive).
std::span<const CueKind> cue_kinds();
// The kind of a "type" word, or nothing.
std::optional<CueKind> cue_kind(std::string_view word);

// "duration_s" × 10, halves away from zero, held to 0..65535; NaN gives 0;
// without it 300.
std::uint16_t break_tenths(std::optional<double> duration_s);
// "duration_s" × 90000 truncated, at most 2^64 − 1; nothing unless above 0.
std::optional<std::uint64_t> duration_ticks(std::optional<double> duration_s);

// The splice request of a splice kind. A pre-roll above 65535 ms is held at
// 65535, the most the field carries.
scte::SpliceRequest splice_request(const CueQ& query, scte::SpliceType type);
// The time signal of "time_signal" (descriptor, UPID bytes, pre-roll), or
// the 400 of kSegTypeRefused.
std::variant<scte::Signal, Reply> time_signal(const CueQ& query);

}  // namespace quorvel::web
