// Floating-point values turned into integers the one way the system does
// it: saturated at the integer type's bounds, NaN as 0.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace quorvel::num {

// `x` cut towards zero and held within I's range; NaN gives 0. Round or
// floor first where that is the rule.
template <std::integral I>
I saturate(double x) {
  if (std::isnan(x)) return 0;
  // The bounds as doubles: the lowest is exact, one past the highest too.
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::lowest());
  constexpr double past_hi = (static_cast<double>(std::numeric_limits<I>::max() / 2 + 1)) * 2.0;
  if (x <= lo) return std::numeric_limits<I>::lowest();
  if (x >= past_hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// `x` held within lo..hi; NaN gives `fallback`.
inline double clamp_or(double x, double lo, double hi, double fallback) {
  if (std::isnan(x)) return fallback;
  return x < lo ? lo : x > hi ? hi : x;
}

}  // namespace quorvel::num
