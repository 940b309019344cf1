// What the delay output's files share and nothing else includes: the
// rounding of a time to whole frames, for the tick's counts and a dump's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/num.hpp"

namespace quorvel::delay {

inline std::uint64_t round_frames(double x) { return num::saturate<std::uint64_t>(std::round(std::max(x, 0.0))); }

}  // namespace quorvel::delay
