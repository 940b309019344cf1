// What every block's status record shares: the cell that holds it for the
// threads that write it and the readers that copy it, the event log of the
// block, and the baseline that a statistics reset stores.
//
// A status record `R` follows one convention:
//   std::vector<std::string> log_lines;   // the event log, JSON "log"
//   void log(std::string_view message);   // appends through `append_log`
//   std::shared_ptr<const R> baseline;    // the reset baseline, not in JSON
//   void reset();                         // stores `baseline_of(*this)`
//   R display() const;                    // `display_of` with its counters
// and its state words are named constants of its module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::status {

// Lines an event log keeps.
inline constexpr std::size_t kLogLines = 200;

// "HH:MM:SS " of a time in seconds since 1970 (0 before 1970), UTC.
std::string log_prefix(std::int64_t unix_seconds);

// Appends "HH:MM:SS message" (the UTC time of day now), dropping the oldest
// lines beyond kLogLines.
void append_log(std::vector<std::string>& lines, std::string_view message);

// True when one of the last `last` lines contains `needle`.
bool log_has(const std::vector<std::string>& lines, std::string_view needle, std::size_t last);

// One status record shared by the threads that write it (under `mutex`) and
// the readers that take copies.
template <class Record>
struct Cell {
  mutable std::mutex mutex;
  Record stats;

  Record snapshot() const {
    std::lock_guard lock(mutex);
    return stats;
  }
  // For records with an event log.
  void log(std::string_view message) {
    std::lock_guard lock(mutex);
    stats.log(message);
  }
};

// The baseline a reset stores: a copy of the record without a baseline of
// its own.
template <class Record>
std::shared_ptr<const Record> baseline_of(const Record& record) {
  auto copy = std::make_shared<Record>(record);
  copy->baseline.reset();
  return copy;
}

// The record for showing: a copy without baseline, on which `subtract(out,
// baseline)` has made the counters count from the baseline (when there is
// one).
template <class Record, class Subtract>
Record display_of(const Record& record, Subtract subtract) {
  Record out = record;
  out.baseline.reset();
  if (record.baseline) subtract(out, *record.baseline);
  return out;
}

// A counter as shown after a reset: counted from the baseline, and 0 when it
// went below it.
inline void less_base(std::uint64_t& value, std::uint64_t base) { value = value > base ? value - base : 0; }
inline void less_base(double& value, double base) { value = std::max(0.0, value - base); }

// Each named counter of `out` less the same counter of `base`.
template <class Record, class... Counter>
void less_base(Record& out, const Record& base, Counter Record::*... counters) {
  (less_base(out.*counters, base.*counters), ...);
}

}  // namespace quorvel::status
