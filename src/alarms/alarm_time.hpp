// The clocks and time texts of alarms, shared with notifications, SNMP,
// redundancy and the delay's dump records.
#pragma once

#include <chrono>
#include <string>

namespace quorvel::alarms {

// Seconds since the Unix epoch from the system clock with their fraction;
// 0 when the clock reads before the epoch.
inline double unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Time since the process start instant, which the first call fixes.
std::chrono::steady_clock::duration uptime();
// "2024-03-01 17:05:09 UTC": the floor of `t` (saturated, NaN as 0).
std::string utc_string(double t);
// "2024-03-01T17:05:09Z", the same way.
std::string iso_string(double t);
// "59s", "2m 5s", "25h 1m 1s": `s` rounded to whole seconds (halves away
// from zero, negative as 0).
std::string human_duration(double s);

}  // namespace quorvel::alarms
