// The delay output's air clock: deadlines from a fixed epoch, the restart
// after a long lateness and the speed factor.
#include "delay/output_pace.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;

TEST(AirClock, DeadlinesCountFromTheEpochAndLatenessOverTwoSecondsRestartsIt) {
  Pacer p;
  const Clock::time_point t0 = Clock::now();
  p.start(t0, 0.04);
  for (int k = 0; k < 3; ++k) p.advance();
  EXPECT_EQ(p.deadline(), t0 + 120ms);
  // A short lateness is caught up tick by tick: the deadlines stay put.
  EXPECT_FALSE(p.restart_if_late(t0 + 120ms + 1500ms));
  EXPECT_FALSE(p.restart_if_late(t0 + 120ms + 2s));  // 2 s exactly is not more
  EXPECT_EQ(p.deadline(), t0 + 120ms);
  // Over 2 s: the epoch is now and the next ticks are one interval apart.
  const Clock::time_point late = t0 + 120ms + 2001ms;
  EXPECT_TRUE(p.restart_if_late(late));
  EXPECT_EQ(p.deadline(), late);
  p.advance();
  EXPECT_EQ(p.deadline(), late + 40ms);
  // A speed factor restarts the epoch with the interval divided by it.
  p.set_speed(2.0, late + 50ms);
  EXPECT_EQ(p.ticks(), 0u);
  EXPECT_DOUBLE_EQ(p.period_s(), 0.02);
  p.advance();
  EXPECT_EQ(p.deadline(), late + 70ms);
  p.set_speed(2.0, late + 90ms);  // unchanged: nothing restarts
  EXPECT_EQ(p.ticks(), 1u);
}

}  // namespace
}  // namespace quorvel::delay
