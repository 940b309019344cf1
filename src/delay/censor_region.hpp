// One timed span of the delay's censor, in source sequence numbers.
#pragma once

#include <cstdint>

namespace quorvel::censor {

// What a censor hides.
struct Kinds {
  bool audio = false;
  bool video = false;

  bool any() const { return audio || video; }
  bool operator==(const Kinds&) const = default;
};

// Frames [start, end) of the source are censored with `kinds`.
struct Region {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  Kinds kinds;

  bool operator==(const Region&) const = default;
};

}  // namespace quorvel::censor
