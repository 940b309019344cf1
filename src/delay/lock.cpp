/*
 * Keeps at most one holder of a delay's controls in memory and decides by the actor's principal
 * alone who may pass. Checking, acquiring and an unforced release each take the mutex and then ask
 * the same refusal test, so the test and the change that follows it cannot be split by another
 * thread. The display name, origin and note only feed texts and JSON.
 */
#include "delay/lock.hpp"

#include <chrono>

#include "base/logging.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace quorvel::lock {

const record::Table<Holder>& record_table(const Holder*) {
  using R = Holder;
  using record::field;
  static const record::Table<R> table{"Holder", {
      field("holder", &R::holder),
      field("principal", &R::principal),
      field("origin", &R::origin),
      field("taken_at", &R::taken_at),
      field("taken_at_iso", &R::taken_at_iso),
      field("note", &R::note),
  }};
  return table;
}

std::string describe(const Holder& h) {
  std::string out = h.holder + " (" + h.origin + " " + h.principal + ") since " + h.taken_at_iso;
  if (!h.note.empty()) out += " — " + h.note;
  return out;
}

json::Value to_value(const std::optional<Holder>& holder) { return record::to_value(holder); }

// Reads holder_ without locking: the callers already hold mutex_, and a std::mutex must not be
// locked twice by one thread.
std::optional<result::Error> ChannelLock::refusal(const audit::Actor& actor) const {
  if (!holder_ || holder_->principal == actor.principal) return std::nullopt;
  return result::Error(std::string(kLockedPrefix) + "the delay is locked to " + describe(*holder_));
}

result::Status ChannelLock::check(const audit::Actor& actor) const {
  std::lock_guard lock(mutex_);
  if (auto refused = refusal(actor)) return *refused;
  return result::ok();
}

result::Result<Holder> ChannelLock::acquire(const audit::Actor& actor, std::string_view holder,
                                            std::string_view note) {
  std::lock_guard lock(mutex_);
  // The holder's own principal passes, so a retake replaces the whole record: the time starts anew
  // and an empty note clears the earlier one.
  if (auto refused = refusal(actor)) return *refused;
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Holder h;
  h.holder = std::string(text::trim(holder));
  if (h.holder.empty()) h.holder = actor.principal;
  h.principal = actor.principal;
  h.origin = actor.origin.word();
  // Tested before the cast, since a negative count would wrap to a huge unsigned number.
  h.taken_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  h.taken_at_iso = logging::local_iso(now).first;
  h.note = std::string(text::trim(note));
  holder_ = h;
  return h;
}

result::Result<Holder> ChannelLock::release(const audit::Actor& actor, bool force) {
  std::lock_guard lock(mutex_);
  // Comes before the force test, so forcing a free lock is an error too.
  if (!holder_) return result::Error(std::string(kNotLocked));
  if (!force) {
    if (auto refused = refusal(actor)) return *refused;
  }
  Holder previous = std::move(*holder_);
  // Moving the value out leaves the optional engaged; only the reset frees the lock.
  holder_.reset();
  return previous;
}

std::optional<Holder> ChannelLock::state() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

}  // namespace quorvel::lock
