/*
 * Turns Unix seconds and durations into fixed texts, and measures uptime on the steady clock,
 * which changes to the wall clock do not move.
 */
#include "alarms/alarm_time.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/num.hpp"
#include "config/store.hpp"

namespace quorvel::alarms {
namespace {

// Floors rather than truncates, so a time before the epoch falls into the second it belongs to:
// -0.5 gives -1, not 0.
store::Utc utc_of(double t) { return store::Utc::from_unix(num::saturate<std::int64_t>(std::floor(t))); }

}  // namespace

std::chrono::steady_clock::duration uptime() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return std::chrono::steady_clock::now() - start;
}

std::string utc_string(double t) {
  const store::Utc u = utc_of(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", u.year, u.month, u.day, u.hour, u.minute, u.second);
}

std::string iso_string(double t) { return utc_of(t).iso(); }

std::string human_duration(double s) {
  // std::round rounds halves away from zero; negative values and NaN give 0.
  const std::uint64_t n = num::saturate<std::uint64_t>(std::round(std::fmax(s, 0.0)));
  // Rounding is done before the split, so 59.6 gives "1m 0s" and never "60s".
  if (n >= 3600) return fmt::format("{}h {}m {}s", n / 3600, n / 60 % 60, n % 60);
  if (n >= 60) return fmt::format("{}m {}s", n / 60, n % 60);
  return fmt::format("{}s", n);
}

}  // namespace quorvel::alarms
