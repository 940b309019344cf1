/*
 * Checks the conversion of doubles to integer types: the fraction is dropped towards zero, a value
 * beyond the type's range becomes its nearest bound, and NaN becomes 0.
 */
#include "base/num.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::num {
namespace {

TEST(Saturate, CutsTowardsZeroWithinTheTypesBounds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturate<std::int64_t>(2.9), 2);
  EXPECT_EQ(saturate<std::int64_t>(-2.9), -2);
  EXPECT_EQ(saturate<std::int64_t>(std::nan("")), 0);
  EXPECT_EQ(saturate<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  // 2^63 is one above the int64 maximum, and that maximum converted to double rounds up to this
  // same value, so a plain "greater than" test would miss it and reach an undefined cast.
  EXPECT_EQ(saturate<std::int64_t>(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate<std::int64_t>(9223372036854774784.0), 9223372036854774784);  // largest double below 2^63
  EXPECT_EQ(saturate<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(saturate<std::uint64_t>(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate<std::uint32_t>(4294967295.0), 4294967295u);
  EXPECT_EQ(saturate<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturate<std::uint32_t>(inf), 4294967295u);
  EXPECT_EQ(saturate<std::int16_t>(-40000.0), -32768);
}

}  // namespace
}  // namespace quorvel::num
