#include "delay/censor_mask.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::censor {
namespace {

// Division of a window sum by the window size 2 × radius + 1 as a multiply
// by a 40-bit reciprocal, exact for every sum a window of 8-bit samples can
// have while the window is below 65536 samples (the error stays below one
// step of 1 / divisor); wider windows divide.
class WindowMean {
 public:
  explicit WindowMean(std::size_t radius)
      : divisor_(2 * static_cast<std::uint64_t>(radius) + 1),
        reciprocal_(((std::uint64_t{1} << 40) + divisor_ - 1) / divisor_),
        fast_(divisor_ < 65536) {}
  std::uint8_t operator()(std::uint32_t sum) const {
    return static_cast<std::uint8_t>(fast_ ? (sum * reciprocal_) >> 40 : sum / divisor_);
  }

 private:
  std::uint64_t divisor_;
  std::uint64_t reciprocal_;
  bool fast_;
};

// The horizontal pass: a running sum along each row of `in` into `out`.
void blur_rows(const std::uint8_t* in, std::uint8_t* out, std::size_t width, std::size_t height,
               std::size_t radius) {
  const WindowMean mean(radius);
  const std::size_t last = width - 1;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* src = in + y * width;
    std::uint8_t* dst = out + y * width;
    auto at = [&](std::size_t x) { return std::uint32_t{src[std::min(x, last)]}; };
    std::uint32_t sum = static_cast<std::uint32_t>(radius) * at(0);
    for (std::size_t x = 0; x <= radius; ++x) sum += at(x);
    for (std::size_t x = 0; x < width; ++x) {
      dst[x] = mean(sum);
      sum += at(x + radius + 1);
      sum -= at(x > radius ? x - radius : 0);
    }
  }
}

// The vertical pass: the same running sum down every column at once, one
// sum per column, so the plane is read row by row.
void blur_columns(const std::uint8_t* in, std::uint8_t* out, std::size_t width, std::size_t height,
                  std::size_t radius) {
  const WindowMean mean(radius);
  const std::size_t last = height - 1;
  auto row = [&](std::size_t y) { return in + std::min(y, last) * width; };
  std::vector<std::uint32_t> sum(width);
  for (std::size_t x = 0; x < width; ++x) sum[x] = static_cast<std::uint32_t>(radius) * in[x];
  for (std::size_t y = 0; y <= radius; ++y) {
    const std::uint8_t* src = row(y);
    for (std::size_t x = 0; x < width; ++x) sum[x] += src[x];
  }
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* dst = out + y * width;
    for (std::size_t x = 0; x < width; ++x) dst[x] = mean(sum[x]);
    const std::uint8_t* gained = row(y + radius + 1);
    const std::uint8_t* lost = row(y > radius ? y - radius : 0);
    for (std::size_t x = 0; x < width; ++x) sum[x] = sum[x] + gained[x] - lost[x];
  }
}

}  // namespace

void blur_plane(std::span<std::uint8_t> plane, std::size_t width, std::size_t height, std::size_t radius) {
  if (radius == 0 || width < 2 || height == 0 || plane.size() < width * height) return;
  std::vector<std::uint8_t> rows(width * height, 0);
  blur_rows(plane.data(), rows.data(), width, height, radius);
  blur_columns(rows.data(), plane.data(), width, height, radius);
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

std::optional<std::vector<std::uint8_t>> mask_i420(std::span<const std::uint8_t> frame, std::uint32_t width,
                                                   std::uint32_t height, std::string_view mask,
                                                   std::uint32_t strength) {
  const std::size_t luma = std::size_t{width} * height;
  if (width == 0 || height == 0 || frame.size() < luma * 3 / 2) return std::nullopt;
  const std::size_t s = mask_size(height, strength);
  const std::size_t cw = width / 2, ch = height / 2, chroma = cw * ch;
  std::vector<std::uint8_t> out(frame.begin(), frame.end());
  std::span<std::uint8_t> y(out.data(), luma), u(out.data() + luma, chroma), v(out.data() + luma + chroma, chroma);
  if (mask == "blur") {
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
