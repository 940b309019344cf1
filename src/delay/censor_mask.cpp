#include "delay/censor_mask.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::censor {
namespace {

// One running-sum pass over `count` lines of `length` samples: sample i of
// a line sits at base + i × step, and the lines start `line_step` apart.
void box_pass(const std::uint8_t* in, std::uint8_t* out, std::size_t length, std::size_t count,
              std::size_t step, std::size_t line_step, std::size_t radius) {
  const auto divisor = static_cast<std::uint32_t>(2 * radius + 1);
  const std::size_t last = length - 1;
  for (std::size_t line = 0; line < count; ++line) {
    const std::uint8_t* src = in + line * line_step;
    std::uint8_t* dst = out + line * line_step;
    auto at = [&](std::size_t i) { return std::uint32_t{src[std::min(i, last) * step]}; };
    std::uint32_t sum = static_cast<std::uint32_t>(radius) * at(0);
    for (std::size_t i = 0; i <= radius; ++i) sum += at(i);
    for (std::size_t i = 0; i < length; ++i) {
      dst[i * step] = static_cast<std::uint8_t>(sum / divisor);
      sum += at(i + radius + 1);
      sum -= at(i > radius ? i - radius : 0);
    }
  }
}

}  // namespace

void blur_plane(std::span<std::uint8_t> plane, std::size_t width, std::size_t height, std::size_t radius) {
  if (radius == 0 || width < 2 || height == 0 || plane.size() < width * height) return;
  std::vector<std::uint8_t> rows(width * height, 0);
  box_pass(plane.data(), rows.data(), width, height, 1, width, radius);
  box_pass(rows.data(), plane.data(), height, width, width, 1, radius);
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
