// Conforming fill material to the programme: black pictures, plane
// resampling, fitting an I420 picture into the programme size (letterbox or
// pillarbox on black) and converting 16-bit sound to the programme's rate
// and channel count. Pure functions, one output allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::fill {

// The programme format all fill is conformed to, announced by the delay's
// output thread.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::int32_t frame_rate_n = 0;
  std::int32_t frame_rate_d = 0;
  std::int32_t sample_rate = 0;
  bool interlaced = false;

  bool operator==(const Raster&) const = default;
};

// Bytes of a fill I420 picture: (w × h × 3) / 2.
std::size_t i420_bytes(std::uint32_t width, std::uint32_t height);

// Studio-range black: Y 16, U and V 128.
std::vector<std::uint8_t> black_i420(std::uint32_t width, std::uint32_t height);

// Scales one plane (`src`, src_w × src_h) to w × h and writes it into `dst`
// with its top-left corner at column x, row y (rows of `dst_stride` bytes).
// Equal sizes are a row copy; otherwise bilinear, 8-bit fixed point,
// centred samples.
// `src` holds src_w × src_h bytes and the rectangle lies inside `dst`.
void scale_plane(std::span<const std::uint8_t> src, std::uint32_t src_w, std::uint32_t src_h,
                 std::span<std::uint8_t> dst, std::size_t dst_stride, std::uint32_t x, std::uint32_t y,
                 std::uint32_t w, std::uint32_t h);

// Where a picture of src_w × src_h lands inside dst_w × dst_h when it keeps
// its aspect ratio: even size and even offsets, all zero when a side is 0.
struct Placement {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Placement&) const = default;
};
Placement fit(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h);

// `src` (tight I420 of src_w × src_h) fitted into a dst_w × dst_h picture on
// black; black when `src` is too short for its size.
std::vector<std::uint8_t> conform_i420(std::span<const std::uint8_t> src, std::uint32_t src_w,
                                       std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h);

// Interleaved samples at in_rate with in_channels to out_rate with
// out_channels: linear interpolation between sample frames, channels mapped
// (never mixed): output channel k takes source channel min(k, in − 1).
std::vector<std::int16_t> conform_pcm(std::span<const std::int16_t> samples, std::int32_t in_rate,
                                      std::uint32_t in_channels, std::int32_t out_rate,
                                      std::uint32_t out_channels);

}  // namespace quorvel::fill
