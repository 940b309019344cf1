/*
 * Checks the helpers shared by status records: subtracting a baseline from chosen counters,
 * copying a record as a new baseline, and keeping a bounded log of timestamped lines. A small
 * record stands for the real ones; it holds a baseline pointer and forwards its log call, which is
 * how the generic cell reaches its lines.
 */
#include "base/status.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::status {
namespace {

// A record that follows the status convention, as small as it gets.
struct Record {
  std::uint64_t frames = 0;
  std::uint64_t drops = 0;
  double seconds = 0.0;
  std::uint64_t width = 0;  // not a counter: shown as it is
  std::vector<std::string> log_lines;
  std::shared_ptr<const Record> baseline;

  void log(std::string_view message) { append_log(log_lines, message); }
};

TEST(StatusRecord, CountersShowFromTheBaselineAndNeverBelowZero) {
  Record now;
  now.frames = 1000, now.drops = 3, now.seconds = 12.5, now.width = 1920;
  Record base;
  base.frames = 400, base.drops = 5, base.seconds = 20.0, base.width = 1280;
  // Just the listed members are subtracted, so width keeps 1920. Frames give 1000 - 400 = 600,
  // while drops, 3 - 5, stop at 0 where unsigned arithmetic would wrap.
  less_base(now, base, &Record::frames, &Record::drops, &Record::seconds);
  EXPECT_EQ(now.frames, 600u);
  EXPECT_EQ(now.drops, 0u);  // the counter restarted below its baseline
  EXPECT_EQ(now.seconds, 0.0);
  EXPECT_EQ(now.width, 1920u);

  std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  less_base(big, 1);
  EXPECT_EQ(big, std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST(StatusRecord, BaselineIsACopyWithoutABaselineOfItsOwn) {
  Record r;
  r.frames = 7;
  r.baseline = std::make_shared<const Record>();
  const auto base = baseline_of(r);
  EXPECT_EQ(base->frames, 7u);
  // Dropping the inner pointer keeps successive resets from building a chain of older records.
  EXPECT_EQ(base->baseline, nullptr);
  EXPECT_NE(r.baseline, nullptr);

  const auto subtract = [](Record& out, const Record& b) { less_base(out, b, &Record::frames); };
  r.baseline = base;
  r.frames = 10;
  const Record shown = display_of(r, subtract);
  EXPECT_EQ(shown.frames, 3u);
  EXPECT_EQ(shown.baseline, nullptr);
  r.baseline.reset();
  EXPECT_EQ(display_of(r, subtract).frames, 10u);  // no reset yet: as counted
}

TEST(StatusRecord, EventLogKeepsTheNewestLinesWithTheirTimeOfDay) {
  Cell<Record> cell;
  for (int i = 1; i <= 250; ++i) cell.log("line " + std::to_string(i));
  const Record r = cell.snapshot();
  // 250 lines were logged and the oldest left is 51, so the limit is 200.
  ASSERT_EQ(r.log_lines.size(), kLogLines);
  EXPECT_TRUE(r.log_lines.front().ends_with(" line 51"));
  EXPECT_TRUE(r.log_lines.back().ends_with(" line 250"));
  // The last argument limits the search to the newest lines: 3 covers 248, 249 and 250.
  EXPECT_TRUE(log_has(r.log_lines, "line 248", 3));
  EXPECT_FALSE(log_has(r.log_lines, "line 247", 3));
  EXPECT_FALSE(log_has({}, "line", 3));
  EXPECT_EQ(log_prefix(7), "00:00:07 ");
  EXPECT_EQ(log_prefix(-5), "00:00:00 ");
  // Whole days fall away: 86400 is one day, 46800 s are 13 hours and 61 s are 00:01:01.
  EXPECT_EQ(log_prefix(86400 + 3600 * 13 + 61), "13:01:01 ");
}

}  // namespace
}  // namespace quorvel::status
