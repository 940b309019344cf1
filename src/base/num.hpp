// Floating-point values turned into integers the one way the system does
// it (saturated at the integer type's bounds, NaN as 0), and the shortest
// decimal digits of a floating-point value that the text forms lay out.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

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

// The fewest significant digits that read back as a value at its own width:
// its sign, the digits, and the power of ten of the first digit (-0.0125 is
// {true, "125", -2}).
struct Shortest {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// `value` must be finite.
template <std::floating_point F>
Shortest shortest(F value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out;
  if (s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), out.exponent);
  return out;
}

// Those digits written out in full, padded with zeros, never with an
// exponent; a point only where digits follow it: 1250 as "1250", 0.0125 as
// "0.0125".
inline std::string positional(const Shortest& d) {
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= 0) {
    const auto whole = static_cast<std::size_t>(d.exponent) + 1;
    if (d.digits.size() <= whole) {
      out += d.digits;
      out.append(whole - d.digits.size(), '0');
    } else {
      out += d.digits.substr(0, whole);
      out += '.';
      out += d.digits.substr(whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace quorvel::num
