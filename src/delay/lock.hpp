// The channel lock on a delay's operator controls: whoever takes it may
// still drive the delay from any surface; everybody else is refused with a
// text beginning "LOCKED: ". It lives only in memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "config/audit.hpp"

namespace quorvel::lock {

// The prefix every refusal by a lock begins with; callers map it onto their
// own refusal codes.
inline constexpr std::string_view kLockedPrefix = "LOCKED: ";
inline constexpr std::string_view kNotLocked = "the delay is not locked";

// Who holds a lock.
struct Holder {
  std::string holder;     // shown as the owner: the given name trimmed, else the principal
  std::string principal;  // the identity the lock compares
  std::string origin;     // the actor's origin word
  std::uint64_t taken_at = 0;  // Unix seconds (0 before 1970)
  std::string taken_at_iso;    // local "YYYY-MM-DDTHH:MM:SS.mmm"
  std::string note;            // trimmed, possibly empty

  bool operator==(const Holder&) const = default;
};

const record::Table<Holder>& record_table(const Holder*);

// The holder as one line: its name, origin and user in brackets, "since"
// and the time it was taken, then " — " and the note when there is one.
std::string describe(const Holder& holder);

// A holder as JSON, or null for a free lock.
json::Value to_value(const std::optional<Holder>& holder);

class ChannelLock {
 public:
  // Free, or held by the actor's principal (compared exactly).
  result::Status check(const audit::Actor& actor) const;
  // Takes (or retakes) the lock for the actor's principal.
  result::Result<Holder> acquire(const audit::Actor& actor, std::string_view holder, std::string_view note);
  // Releases the lock of the actor's principal, or anybody's with `force`;
  // gives the holder it had.
  result::Result<Holder> release(const audit::Actor& actor, bool force);
  std::optional<Holder> state() const;

 private:
  // The refusal for an actor other than the holder, or nothing. Called
  // under mutex_.
  std::optional<result::Error> refusal(const audit::Actor& actor) const;

  mutable std::mutex mutex_;
  std::optional<Holder> holder_;  // guarded by mutex_
};

}  // namespace quorvel::lock
