// What the delay output's files share and nothing else includes: the
// rounding of a time to whole frames, for the tick's counts and a dump's,
// and the copying of a picture into a spent buffer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/num.hpp"
#include "base/pool.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::delay {

// `v`'s properties with other picture bytes.
ndi::VideoFrame with_data(const ndi::VideoFrame& v, std::vector<std::uint8_t> data);

// A copy in a spent buffer of `buffers`: a steady output makes no fresh
// picture allocation, and so no page faults, per tick.
ndi::VideoFrame copy_picture(const ndi::VideoFrame& v, pool::Buffers& buffers);

inline std::uint64_t round_frames(double x) { return num::saturate<std::uint64_t>(std::round(std::max(x, 0.0))); }

}  // namespace quorvel::delay
