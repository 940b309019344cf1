/*
 * Fits pictures and converts sound from one format to another, keeping no state between calls. For
 * a picture, conform_i420 starts from a black frame, asks fit where the scaled picture lands, and
 * has scale_plane write luma there, then both chroma planes at half the position and size. That
 * halving is exact because fit returns even numbers. Sound goes through conform_pcm alone, which
 * shares nothing with the picture path.
 */
#include "delay/conform.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::fill {
namespace {

// round(v) as an unsigned size: negative (and not-a-number) to 0.
std::uint32_t round_size(double v) {
  const double r = std::round(v);
  // The negated test is what catches not-a-number: r <= 0 would be false for it and let it reach
  // the cast, which is undefined.
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r);
}

std::uint32_t even(std::uint32_t v) { return v & ~1u; }

// One side of a fitted picture: limited to the room, even, at least 2, and
// never past the room rounded down to even.
std::uint32_t fit_side(double scaled, std::uint32_t room) {
  std::uint32_t side = even(std::min(round_size(scaled), room));
  side = std::max<std::uint32_t>(side, 2);
  // In a room of 1 the minimum of 2 does not fit, and this step brings the side back to 0.
  return std::min(side, even(room));
}

}  // namespace

std::size_t i420_bytes(std::uint32_t width, std::uint32_t height) {
  // Widening the first factor keeps the product out of 32-bit arithmetic. The division comes last,
  // so 3 × 3 gives 27 / 2 = 13 bytes.
  return std::size_t{width} * height * 3 / 2;
}

std::vector<std::uint8_t> black_i420(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(i420_bytes(width, height), 128);
  std::fill_n(out.begin(), std::size_t{width} * height, std::uint8_t{16});
  return out;
}

void scale_plane(std::span<const std::uint8_t> src, std::uint32_t src_w, std::uint32_t src_h,
                 std::span<std::uint8_t> dst, std::size_t dst_stride, std::uint32_t x, std::uint32_t y,
                 std::uint32_t w, std::uint32_t h) {
  // A source one pixel wide arrives here with chroma of width 0; without this return src_w - 1
  // would wrap below.
  if (src_w == 0 || src_h == 0 || w == 0 || h == 0) return;
  if (src_w == w && src_h == h) {
    for (std::uint32_t r = 0; r < h; ++r) {
      std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * src_w), w,
                  dst.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} + r) * dst_stride + x));
    }
    return;
  }
  const float sx = static_cast<float>(src_w) / static_cast<float>(w);
  const float sy = static_cast<float>(src_h) / static_cast<float>(h);
  struct Column {
    std::uint32_t x0, x1, wx;
  };
  // Column positions and weights are the same for each row, so they are worked out once per plane.
  std::vector<Column> columns(w);
  for (std::uint32_t i = 0; i < w; ++i) {
    // Maps pixel centres: 4 columns to 2 gives sx 2 and positions 0.5 and 2.5. Enlarging 2 to 4
    // starts at -0.25, which is held at 0.
    const float fx = std::max((static_cast<float>(i) + 0.5f) * sx - 0.5f, 0.0f);
    const std::uint32_t x0 = std::min(static_cast<std::uint32_t>(std::floor(fx)), src_w - 1);
    columns[i] = {x0, std::min(x0 + 1, src_w - 1),
                  static_cast<std::uint32_t>((fx - static_cast<float>(x0)) * 256.0f)};
  }
  for (std::uint32_t j = 0; j < h; ++j) {
    const float fy = std::max((static_cast<float>(j) + 0.5f) * sy - 0.5f, 0.0f);
    const std::uint32_t y0 = std::min(static_cast<std::uint32_t>(std::floor(fy)), src_h - 1);
    const std::uint32_t y1 = std::min(y0 + 1, src_h - 1);
    const std::uint32_t wy = static_cast<std::uint32_t>((fy - static_cast<float>(y0)) * 256.0f);
    const std::uint8_t* row0 = src.data() + std::size_t{y0} * src_w;
    const std::uint8_t* row1 = src.data() + std::size_t{y1} * src_w;
    std::uint8_t* out = dst.data() + (std::size_t{y} + j) * dst_stride + x;
    for (std::uint32_t i = 0; i < w; ++i) {
      const Column& c = columns[i];
      const std::uint32_t top = row0[c.x0] * (256 - c.wx) + row0[c.x1] * c.wx;
      const std::uint32_t bottom = row1[c.x0] * (256 - c.wx) + row1[c.x1] * c.wx;
      // The two pairs of weights each add up to 256, so the sum is scaled by 65536, which the
      // shift removes. A flat 255 stays 255, and the sum fits in 32 bits.
      out[i] = static_cast<std::uint8_t>((top * (256 - wy) + bottom * wy) >> 16);
    }
  }
}

Placement fit(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h) {
  if (src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0) return {};
  // The smaller ratio keeps both sides inside. 1920x800 into 1280x720 takes 2/3: width 1280,
  // height 533 made even as 532, and y (720 - 532) / 2 = 94.
  const double s = std::min(static_cast<double>(dst_w) / src_w, static_cast<double>(dst_h) / src_h);
  Placement p;
  p.width = fit_side(src_w * s, dst_w);
  p.height = fit_side(s * src_h, dst_h);
  p.x = even((dst_w - p.width) / 2);
  p.y = even((dst_h - p.height) / 2);
  return p;
}

std::vector<std::uint8_t> conform_i420(std::span<const std::uint8_t> src, std::uint32_t src_w,
                                       std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h) {
  // A buffer of any other length takes the path below, which checks that the planes are there.
  if (src_w == dst_w && src_h == dst_h && src.size() == i420_bytes(src_w, src_h)) {
    return {src.begin(), src.end()};
  }
  std::vector<std::uint8_t> out = black_i420(dst_w, dst_h);
  // The planes of the source as laid out: Y, then U and V of
  // (w / 2) × (h / 2) each. For odd sizes that is less than (w × h × 3) / 2,
  // and a picture that holds its planes is used.
  const std::size_t luma = std::size_t{src_w} * src_h;
  const std::size_t chroma = std::size_t{src_w / 2} * (src_h / 2);
  if (src.size() < luma + 2 * chroma) return out;
  const Placement p = fit(src_w, src_h, dst_w, dst_h);
  if (p.width == 0) return out;
  const std::span<std::uint8_t> dst(out);
  const std::size_t dst_luma = std::size_t{dst_w} * dst_h;
  // For odd sizes these planes end before the buffer does; the bytes left over keep the 128 from
  // black_i420.
  const std::size_t dst_chroma = std::size_t{dst_w / 2} * (dst_h / 2);
  scale_plane(src.first(luma), src_w, src_h, dst.first(dst_luma), dst_w, p.x, p.y, p.width, p.height);
  for (std::size_t plane = 0; plane < 2; ++plane) {
    scale_plane(src.subspan(luma + plane * chroma, chroma), src_w / 2, src_h / 2,
                dst.subspan(dst_luma + plane * dst_chroma, dst_chroma), dst_w / 2, p.x / 2, p.y / 2,
                p.width / 2, p.height / 2);
  }
  return out;
}

std::vector<std::int16_t> conform_pcm(std::span<const std::int16_t> samples, std::int32_t in_rate,
                                      std::uint32_t in_channels, std::int32_t out_rate,
                                      std::uint32_t out_channels) {
  const std::size_t ic = std::max<std::uint32_t>(in_channels, 1);
  // Less than one whole sample frame gives no sound; a partial frame at the end of longer input is
  // ignored.
  if (samples.size() < ic || out_channels == 0) return {};
  const std::uint64_t frames = samples.size() / ic;
  const bool same_rate = in_rate == out_rate;
  std::uint64_t out_frames = frames;
  if (!same_rate) {
    // A rate below 1 gives no sound rather than a wrapped length.
    out_frames = out_rate < 1 ? 0 : frames * static_cast<std::uint64_t>(out_rate) /
                                        static_cast<std::uint64_t>(std::max(in_rate, 1));
  }
  std::vector<std::int16_t> out(out_frames * out_channels);
  for (std::uint64_t j = 0; j < out_frames; ++j) {
    const double p = same_rate ? static_cast<double>(j)
                               : std::max(static_cast<double>(j) * in_rate / out_rate, 0.0);
    // From 24000 to 48000, output 1 sits at 0.5, halfway between two input frames. Past the last
    // input frame i0 and i1 are the same, so that sample is held.
    const std::uint64_t i0 = std::min(static_cast<std::uint64_t>(std::floor(p)), frames - 1);
    const std::uint64_t i1 = std::min(i0 + 1, frames - 1);
    const double f = p - static_cast<double>(i0);
    for (std::uint32_t k = 0; k < out_channels; ++k) {
      // Mono input fills each output channel with channel 0; stereo into six repeats channel 1
      // from the third on.
      const std::size_t ch = std::min<std::size_t>(k, ic - 1);
      const double a = samples[i0 * ic + ch];
      const double b = samples[i1 * ic + ch];
      const double v = std::clamp((b - a) * f + a, -32768.0, 32767.0);
      out[j * out_channels + k] = static_cast<std::int16_t>(v);
    }
  }
  return out;
}

}  // namespace quorvel::fill
