/*
 * Checks the alarm module's clock and text helpers against fixed tables: Unix seconds to UTC and
 * ISO texts, lengths of time to short human texts, and the two running clocks. The tables go
 * through the edges where a wrong rounding or cast would show: fractions, times before 1970,
 * not-a-number, infinity and huge values. The clock tests read the real clock, so they assert
 * bounds and not exact values.
 */
#include "alarms/alarm_time.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::alarms {
namespace {

// Unix seconds of a UTC calendar time.
double unix_of(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // Adding seconds makes the sum a time point in whole seconds, so count() below is Unix seconds
  // with no scaling.
  const auto t = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return static_cast<double>(t.time_since_epoch().count());
}

TEST(AlarmTime, UtcAndIsoTexts) {
  const struct {
    double t;
    const char* utc;
    const char* iso;
  } cases[] = {
      {0.0, "1970-01-01 00:00:00 UTC", "1970-01-01T00:00:00Z"},
      {unix_of(2000, 2, 29, 0, 0, 0), "2000-02-29 00:00:00 UTC", "2000-02-29T00:00:00Z"},
      // The fraction is dropped, never rounded.
      {unix_of(2024, 3, 1, 17, 5, 9) + 0.999, "2024-03-01 17:05:09 UTC", "2024-03-01T17:05:09Z"},
      {unix_of(2024, 3, 1, 17, 5, 59) + 0.9, "2024-03-01 17:05:59 UTC", "2024-03-01T17:05:59Z"},
      // Before 1970 the floor still applies.
      {-1.0, "1969-12-31 23:59:59 UTC", "1969-12-31T23:59:59Z"},
      {-0.5, "1969-12-31 23:59:59 UTC", "1969-12-31T23:59:59Z"},
      {unix_of(1900, 3, 1, 12, 0, 0), "1900-03-01 12:00:00 UTC", "1900-03-01T12:00:00Z"},
      {unix_of(2100, 12, 31, 23, 59, 59), "2100-12-31 23:59:59 UTC", "2100-12-31T23:59:59Z"},
      {std::nan(""), "1970-01-01 00:00:00 UTC", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_string(c.t), c.utc) << c.t;
    EXPECT_EQ(iso_string(c.t), c.iso) << c.t;
  }
  // Far outside the calendar: a text, no crash.
  EXPECT_FALSE(utc_string(std::numeric_limits<double>::infinity()).empty());
  EXPECT_FALSE(iso_string(-1e300).empty());
}

TEST(AlarmTime, HumanDurations) {
  const struct {
    double s;
    const char* text;
  } cases[] = {
      {0.0, "0s"},         {59.4, "59s"},          {59.5, "1m 0s"},     {125.0, "2m 5s"},
      {3599.4, "59m 59s"}, {3599.5, "1h 0m 0s"},   {3605.0, "1h 0m 5s"}, {90061.0, "25h 1m 1s"},
      {-5.0, "0s"},        {std::nan(""), "0s"},   {0.49, "0s"},
  };
  // The value is rounded to whole seconds before it is split: 59.5 becomes 60 and reads "1m 0s",
  // never "60s".
  for (const auto& c : cases) EXPECT_EQ(human_duration(c.s), c.text) << c.s;
  // The text is that of 2^64 - 1 seconds: 5124095576030431 hours with 15 seconds left over.
  EXPECT_EQ(human_duration(1e300), "5124095576030431h 0m 15s");  // saturated
}

TEST(AlarmTime, UnixNowFollowsTheSystemClock) {
  const double before = static_cast<double>(std::time(nullptr));
  const double now = unix_now();
  // std::time gives whole seconds, so the finer reading taken after it cannot be smaller unless
  // the clock is set back.
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 5.0);
}

TEST(AlarmTime, UptimeCountsFromTheFirstCall) {
  const auto first = uptime();
  EXPECT_LT(first, std::chrono::seconds(1));
  const auto later = uptime();
  EXPECT_GE(later, first);
}

}  // namespace
}  // namespace quorvel::alarms
