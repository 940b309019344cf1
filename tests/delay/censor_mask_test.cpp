#include "delay/censor_mask.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "delay/conform.hpp"

namespace quorvel::censor {
namespace {

using Plane = std::vector<std::uint8_t>;

// A plane whose samples run through a fixed, uneven pattern.
Plane pattern(std::size_t w, std::size_t h) {
  Plane p(w * h);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 37 + i / w * 11) % 251);
  return p;
}

// The blur written out the slow way: the mean of the clamped window,
// horizontally and then vertically, each pass rounding down.
Plane reference_blur(const Plane& in, std::size_t w, std::size_t h, std::size_t r) {
  auto pass = [&](const Plane& src, bool rows) {
    Plane out(w * h);
    const auto ri = static_cast<std::ptrdiff_t>(r);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        std::uint32_t sum = 0;
        for (std::ptrdiff_t d = -ri; d <= ri; ++d) {
          const auto cx = rows ? std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(x) + d, 0, w - 1)
                               : static_cast<std::ptrdiff_t>(x);
          const auto cy = rows ? static_cast<std::ptrdiff_t>(y)
                               : std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) + d, 0, h - 1);
          sum += src[static_cast<std::size_t>(cy) * w + static_cast<std::size_t>(cx)];
        }
        out[y * w + x] = static_cast<std::uint8_t>(sum / (2 * r + 1));
      }
    }
    return out;
  };
  return pass(pass(in, true), false);
}

TEST(MaskSize, ScalesWithThePictureHeight) {
  struct Row {
    std::uint32_t height, strength;
    std::size_t size, chroma;
  };
  for (const Row& r : std::vector<Row>{{1080, 24, 24, 12},
                                       {720, 24, 16, 8},
                                       {480, 24, 11, 5},  // 10.67 rounds up
                                       {480, 2, 2, 1},    // 0.89 rounds to 1, raised to 2
                                       {288, 200, 53, 26},
                                       {1080, 200, 200, 100},
                                       {100, 1000, 50, 25},  // held to height / 2
                                       {2, 24, 2, 1}}) {    // under four lines: 2
    SCOPED_TRACE(testing::Message() << r.height << " lines, strength " << r.strength);
    EXPECT_EQ(mask_size(r.height, r.strength), r.size);
    EXPECT_EQ(chroma_size(r.size), r.chroma);
  }
}

TEST(BlurPlane, MatchesTheWindowMeanAndLeavesConstantPlanesAlone) {
  for (const auto& [w, h, r] : std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
           {16, 9, 1}, {16, 9, 3}, {7, 5, 20} /* radius wider than the plane */, {2, 40, 2},
           {3, 1200, 540} /* the widest window a 1080-line picture can ask for */}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " radius " << r);
    Plane p = pattern(w, h);
    const Plane expected = reference_blur(p, w, h, r);
    blur_plane(p, w, h, r);
    EXPECT_EQ(p, expected);
    for (std::uint8_t value : {0, 16, 200, 255}) {
      Plane flat(w * h, value);
      blur_plane(flat, w, h, r);
      EXPECT_EQ(flat, Plane(w * h, value));
    }
  }
  // Radius 0 and a plane one sample wide change nothing.
  Plane p = pattern(8, 8);
  const Plane before = p;
  blur_plane(p, 8, 8, 0);
  EXPECT_EQ(p, before);
  Plane column = pattern(1, 8);
  const Plane column_before = column;
  blur_plane(column, 1, 8, 3);
  EXPECT_EQ(column, column_before);
}

TEST(MosaicPlane, BlocksOfTwoOnFiveByFive) {
  Plane p(25);
  std::iota(p.begin(), p.end(), std::uint8_t{0});
  mosaic_plane(p, 5, 5, 2);
  // Means rounded down: 2 × 2 inside, 1 × 2 on the right, 2 × 1 at the
  // bottom, 1 × 1 in the corner.
  const Plane expected = {3,  3,  5,  5,  6,   //
                          3,  3,  5,  5,  6,   //
                          13, 13, 15, 15, 16,  //
                          13, 13, 15, 15, 16,  //
                          20, 20, 22, 22, 24};
  EXPECT_EQ(p, expected);

  Plane low = {0, 1, 1, 1};
  mosaic_plane(low, 2, 2, 2);
  EXPECT_EQ(low, Plane(4, 0));  // 3 / 4 rounds down

  Plane once = {10, 20, 30, 40};
  mosaic_plane(once, 2, 2, 1);  // raised to block 2
  EXPECT_EQ(once, Plane(4, 25));
  Plane none;
  mosaic_plane(none, 0, 0, 4);
  EXPECT_TRUE(none.empty());
}

TEST(MaskI420, EachMaskWorksOnTheThreePlanesOfACopy) {
  const std::uint32_t w = 64, h = 48;  // mask size round(48 × 24 / 1080) = 1, raised to 2
  const std::size_t luma = std::size_t{w} * h, chroma = luma / 4;
  const Plane frame = pattern(w, h * 3 / 2);

  const auto solid = mask_i420(frame, w, h, "solid", 24);
  ASSERT_TRUE(solid);
  EXPECT_EQ(*solid, fill::black_i420(w, h));

  const auto blurred = mask_i420(frame, w, h, "blur", 24);
  const auto mosaic = mask_i420(frame, w, h, "mosaic", 24);
  const auto other = mask_i420(frame, w, h, "anything", 24);
  ASSERT_TRUE(blurred && mosaic && other);
  EXPECT_EQ(*other, *mosaic);
  auto planes = [&](const Plane& f) {
    return std::array<Plane, 3>{Plane(f.begin(), f.begin() + luma),
                                Plane(f.begin() + luma, f.begin() + luma + chroma),
                                Plane(f.begin() + luma + chroma, f.begin() + luma + 2 * chroma)};
  };
  const auto in = planes(frame);
  const auto b = planes(*blurred);
  EXPECT_EQ(b[0], reference_blur(in[0], w, h, 2));
  EXPECT_EQ(b[1], reference_blur(in[1], w / 2, h / 2, 1));
  EXPECT_EQ(b[2], reference_blur(in[2], w / 2, h / 2, 1));
  const auto m = planes(*mosaic);
  Plane y = in[0], u = in[1];
  mosaic_plane(y, w, h, 2);
  mosaic_plane(u, w / 2, h / 2, 2);  // chroma 1 is raised to 2
  EXPECT_EQ(m[0], y);
  EXPECT_EQ(m[1], u);

  // A frame one byte short goes out unmasked; so does one without a side.
  const Plane short_frame(luma * 3 / 2 - 1, 7);
  EXPECT_FALSE(mask_i420(short_frame, w, h, "solid", 24));
  EXPECT_FALSE(mask_i420(frame, 0, h, "solid", 24));
  // A picture two lines high is still masked.
  const auto tiny = mask_i420(Plane(8 * 3, 9), 8, 2, "mosaic", 24);
  EXPECT_TRUE(tiny);
}

TEST(MaskI420, ALargePictureBlurredInSharesEqualsTheWindowMean) {
  // 720p and up are blurred in shares on threads of their own: the luma's
  // halves meet at line 360 and the chroma planes go apart.
  for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}, {1282, 722}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const std::size_t luma = std::size_t{w} * h, cw = w / 2, ch = h / 2, chroma = cw * ch;
    const Plane frame = pattern(w, h * 3 / 2);
    const auto blurred = mask_i420(frame, w, h, "blur", 24);
    ASSERT_TRUE(blurred);
    const std::size_t s = mask_size(h, 24);
    const Plane in_y(frame.begin(), frame.begin() + luma);
    const Plane in_u(frame.begin() + luma, frame.begin() + luma + chroma);
    const Plane in_v(frame.begin() + luma + chroma, frame.begin() + luma + 2 * chroma);
    EXPECT_TRUE(Plane(blurred->begin(), blurred->begin() + luma) == reference_blur(in_y, w, h, s));
    EXPECT_TRUE(Plane(blurred->begin() + luma, blurred->begin() + luma + chroma) ==
                reference_blur(in_u, cw, ch, chroma_size(s)));
    EXPECT_TRUE(Plane(blurred->begin() + luma + chroma, blurred->begin() + luma + 2 * chroma) ==
                reference_blur(in_v, cw, ch, chroma_size(s)));
  }
}

}  // namespace
}  // namespace quorvel::censor
