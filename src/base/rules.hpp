// The small helpers every settings check is written with.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::rules {

// Inclusive range; a value that is not a number lies outside every range.
inline bool within(double value, double lo, double hi) { return value >= lo && value <= hi; }

// True when `now`'s member lies outside lo..hi and is not the value `stored`
// already holds: with a stored record, only a value that is set or changed
// is held to the range; without one, every value is.
template <class Record, class T>
bool newly_outside(const Record& now, const Record* stored, T Record::*member, double lo, double hi) {
  if (within(static_cast<double>(now.*member), lo, hi)) return false;
  return stored == nullptr || !(stored->*member == now.*member);
}

// Exact, case-sensitive membership.
inline bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

inline result::Error fail(std::string text) { return result::Error(std::move(text)); }

inline bool http_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace quorvel::rules
