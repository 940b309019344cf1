#include "delay/censor_mask.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvel::censor {
namespace {

// Division of a window sum by the window size 2 × radius + 1 as a multiply
// by a reciprocal and a shift. Windows up to 256 samples use a 24-bit
// reciprocal in 32-bit arithmetic: with m = ceil(2^24 / d) the product of
// the largest sum 255 × d and m stays below 2^32, and the error, below
// 255 × d² / 2^24 ≤ 1 step of 1 / d, never carries the quotient past the
// next multiple. Wider windows divide.
class WindowMean {
 public:
  explicit WindowMean(std::size_t radius)
      : divisor_(2 * static_cast<std::uint32_t>(radius) + 1),
        reciprocal_(divisor_ <= 256 ? ((std::uint32_t{1} << 24) + divisor_ - 1) / divisor_ : 0) {}
  bool fast() const { return reciprocal_ != 0; }
  std::uint32_t reciprocal() const { return reciprocal_; }
  std::uint8_t operator()(std::uint32_t sum) const {
    return static_cast<std::uint8_t>(fast() ? (sum * reciprocal_) >> 24 : sum / divisor_);
  }

 private:
  std::uint32_t divisor_;
  std::uint32_t reciprocal_;
};

// The horizontal pass over one row: a running sum along `src` into `dst`,
// the clamped edges apart from the middle, where the window lies wholly
// inside the row.
void blur_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t radius,
              const WindowMean& mean) {
  const std::size_t last = width - 1;
  auto at = [&](std::size_t x) { return std::uint32_t{src[std::min(x, last)]}; };
  std::uint32_t sum = static_cast<std::uint32_t>(radius) * at(0);
  for (std::size_t x = 0; x <= radius; ++x) sum += at(x);
  // x enters the middle once x > radius (nothing lost from before the row)
  // and leaves it once x + radius + 1 would pass the last sample.
  const std::size_t begin = std::min(radius + 1, width);
  const std::size_t end = width > radius + 1 ? std::max(begin, width - radius - 1) : begin;
  std::size_t x = 0;
  for (; x < begin; ++x) {
    dst[x] = mean(sum);
    sum += at(x + radius + 1);
    sum -= at(0);
  }
  if (const std::uint32_t m = mean.reciprocal(); m != 0) {
    for (; x < end; ++x) {
      dst[x] = static_cast<std::uint8_t>((sum * m) >> 24);
      sum += src[x + radius + 1];
      sum -= src[x - radius];
    }
  }
  for (; x < end; ++x) {
    dst[x] = mean(sum);
    sum += src[x + radius + 1];
    sum -= src[x - radius];
  }
  for (; x < width; ++x) {
    dst[x] = mean(sum);
    sum += at(x + radius + 1);
    sum -= at(x > radius ? x - radius : 0);
  }
}

// The exact mean in 16-bit lanes for windows up to 128 samples: a window
// sum then fits 16 bits, and with k the least shift (at least 16) for which
// 2^k ≥ 255 × d², m = ceil(2^k / d) stays below 2^16, so the mean is the
// high half of a 16 × 16-bit product shifted by k - 16 (exact by the same
// bound as above).
struct NarrowMean {
  std::uint32_t reciprocal = 0;
  unsigned shift = 0;  // beyond the high half
};

std::optional<NarrowMean> narrow_mean(std::size_t radius) {
  const std::uint64_t d = 2 * static_cast<std::uint64_t>(radius) + 1;
  if (d > 128) return std::nullopt;
  unsigned k = 16;
  while ((std::uint64_t{1} << k) < 255 * d * d) ++k;
  return NarrowMean{static_cast<std::uint32_t>(((std::uint64_t{1} << k) + d - 1) / d), k - 16};
}

// The vertical running sum of one picture row: the means of `sums` into
// `dst`, then each sum moved one row down.
template <class Sum, class Mean>
void column_step(Sum* sums, std::uint8_t* dst, const std::uint8_t* gained, const std::uint8_t* lost,
                 std::size_t width, Mean mean) {
  for (std::size_t x = 0; x < width; ++x) {
    dst[x] = mean(sums[x]);
    sums[x] = static_cast<Sum>(sums[x] + gained[x] - lost[x]);
  }
}

// One pass down the output rows [y0, y1) of the plane `src` into `dst`:
// each row is blurred horizontally into a ring of the 2 × radius + 2 newest
// such rows just before the vertical running sum needs it, so the working
// set stays in cache. With src and dst the same plane, [0, height) is
// blurred in place: every row is read before it is written.
template <class Sum, class Mean>
void blur_rows_with(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height,
                    std::size_t radius, std::size_t y0, std::size_t y1, const WindowMean& row_mean,
                    Mean column_mean) {
  const std::size_t last = height - 1;
  const std::size_t slots = std::min(2 * radius + 2, height);
  std::vector<std::uint8_t> ring(slots * width);
  std::vector<Sum> sum(width, 0);
  std::size_t made = y0 > radius ? y0 - radius : 0;  // the next row to blur horizontally
  auto row = [&](std::size_t y) {
    y = std::min(y, last);
    for (; made <= y; ++made) {
      blur_row(src + made * width, ring.data() + made % slots * width, width, radius, row_mean);
    }
    return static_cast<const std::uint8_t*>(ring.data() + y % slots * width);
  };
  // The window of row y0: rows y0 - radius to y0 + radius, clamped.
  for (std::size_t j = y0; j <= y0 + 2 * radius; ++j) {
    const std::uint8_t* r = row(j > radius ? j - radius : 0);
    for (std::size_t x = 0; x < width; ++x) sum[x] = static_cast<Sum>(sum[x] + r[x]);
  }
  for (std::size_t y = y0; y < y1; ++y) {
    const std::uint8_t* gained = row(y + radius + 1);
    const std::uint8_t* lost = row(y > radius ? y - radius : 0);
    column_step(sum.data(), dst + y * width, gained, lost, width, column_mean);
  }
}

// Blurs rows [y0, y1) of `src` into `dst` with the fastest exact mean.
void blur_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height,
               std::size_t radius, std::size_t y0, std::size_t y1) {
  const WindowMean mean(radius);
  if (const auto narrow = narrow_mean(radius)) {
    const std::uint32_t m = narrow->reciprocal;
    const unsigned shift = narrow->shift;
    blur_rows_with<std::uint16_t>(src, dst, width, height, radius, y0, y1, mean, [m, shift](std::uint16_t s) {
      return static_cast<std::uint8_t>(static_cast<std::uint16_t>((std::uint32_t{s} * m) >> 16) >> shift);
    });
  } else {
    blur_rows_with<std::uint32_t>(src, dst, width, height, radius, y0, y1, mean, mean);
  }
}

}  // namespace

void blur_plane(std::span<std::uint8_t> plane, std::size_t width, std::size_t height, std::size_t radius) {
  if (radius == 0 || width < 2 || height == 0 || plane.size() < width * height) return;
  blur_rows(plane.data(), plane.data(), width, height, radius, 0, height);
}

void mosaic_plane(std::span<std::uint8_t> plane, std::size_t width, std::size_t height, std::size_t block) {
  if (width == 0 || height == 0 || plane.size() < width * height) return;
  const std::size_t b = std::clamp<std::size_t>(block, 2, std::max<std::size_t>(width, 2));
  for (std::size_t y0 = 0; y0 < height; y0 += b) {
    const std::size_t h = std::min(b, height - y0);
    for (std::size_t x0 = 0; x0 < width; x0 += b) {
      const std::size_t w = std::min(b, width - x0);
      std::uint32_t sum = 0;
      for (std::size_t y = y0; y < y0 + h; ++y) {
        for (std::size_t x = x0; x < x0 + w; ++x) sum += plane[y * width + x];
      }
      const auto mean = static_cast<std::uint8_t>(sum / static_cast<std::uint32_t>(w * h));
      for (std::size_t y = y0; y < y0 + h; ++y) std::fill_n(plane.begin() + static_cast<std::ptrdiff_t>(y * width + x0), w, mean);
    }
  }
}

std::size_t mask_size(std::uint32_t height, std::uint32_t strength) {
  const double s = std::round(static_cast<double>(height) * strength / 1080.0);
  const std::size_t most = std::max<std::size_t>(height / 2, 2);
  return std::clamp<std::size_t>(static_cast<std::size_t>(s), 2, most);
}

// From this many luma samples (720p) up, the blur is shared out among
// threads of its own.
constexpr std::size_t kSharedBlur = 1280 * 720;

std::optional<std::vector<std::uint8_t>> mask_i420(std::span<const std::uint8_t> frame, std::uint32_t width,
                                                   std::uint32_t height, std::string_view mask,
                                                   std::uint32_t strength) {
  const std::size_t luma = std::size_t{width} * height;
  if (width == 0 || height == 0 || frame.size() < luma * 3 / 2) return std::nullopt;
  const std::size_t s = mask_size(height, strength);
  const std::size_t cw = width / 2, ch = height / 2, chroma = cw * ch;
  std::vector<std::uint8_t> out(frame.begin(), frame.end());
  std::span<std::uint8_t> y(out.data(), luma), u(out.data() + luma, chroma), v(out.data() + luma + chroma, chroma);
  if (mask == "blur" && luma >= kSharedBlur && width >= 2 && ch > 0 && cw >= 2) {
    // Three equal shares on three cores, each reading the untouched frame:
    // the luma's upper and lower halves and the two chroma planes.
    const std::uint8_t* in = frame.data();
    std::uint8_t* to = out.data();
    auto lower = [&] { blur_rows(in, to, width, height, s, height / 2, height); };
    auto chroma_planes = [&] {
      blur_rows(in + luma, to + luma, cw, ch, chroma_size(s), 0, ch);
      blur_rows(in + luma + chroma, to + luma + chroma, cw, ch, chroma_size(s), 0, ch);
    };
    std::optional<std::thread> helpers[2];
    try {
      helpers[0].emplace(lower);
      helpers[1].emplace(chroma_planes);
    } catch (const std::system_error&) {
      // No thread to be had: the shares not handed over are done here.
    }
    blur_rows(in, to, width, height, s, 0, height / 2);
    if (helpers[0]) helpers[0]->join(); else lower();
    if (helpers[1]) helpers[1]->join(); else chroma_planes();
  } else if (mask == "blur") {
    blur_plane(y, width, height, s);
    blur_plane(u, cw, ch, chroma_size(s));
    blur_plane(v, cw, ch, chroma_size(s));
  } else if (mask == "solid") {
    std::fill(y.begin(), y.end(), std::uint8_t{16});
    std::fill(u.begin(), u.end(), std::uint8_t{128});
    std::fill(v.begin(), v.end(), std::uint8_t{128});
  } else {
    mosaic_plane(y, width, height, s);
    mosaic_plane(u, cw, ch, chroma_size(s));
    mosaic_plane(v, cw, ch, chroma_size(s));
  }
  return out;
}

}  // namespace quorvel::censor
