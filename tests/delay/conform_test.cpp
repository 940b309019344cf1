#include "delay/conform.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::fill {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// A uniform I420 picture.
Bytes flat(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  Bytes p(i420_bytes(w, h));
  const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{w / 2} * (h / 2);
  std::fill_n(p.begin(), luma, y);
  std::fill_n(p.begin() + luma, chroma, u);
  std::fill_n(p.begin() + luma + chroma, chroma, v);
  return p;
}

TEST(Conform, BlackIsStudioRangeAndSizedOnePicture) {
  EXPECT_EQ(black_i420(4, 2), (Bytes{16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}));
  EXPECT_EQ(black_i420(1920, 1080).size(), 3110400u);
  EXPECT_TRUE(black_i420(0, 0).empty());
}

TEST(Conform, FitKeepsTheAspectRatioOnEvenSizesAndOffsets) {
  const struct {
    std::uint32_t sw, sh, dw, dh;
    Placement want;
  } cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},  // fills the frame
      {720, 576, 1920, 1080, {284, 0, 1350, 1080}},  // pillarbox: 285 rounded down to even
      {1920, 1080, 720, 576, {0, 86, 720, 404}},  // letterbox: 405 rounded down to even
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {3, 1000, 64, 64, {30, 0, 2, 64}},  // a sliver is at least 2 wide
      {0, 1080, 1280, 720, {}},
      {1920, 1080, 0, 720, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit(c.sw, c.sh, c.dw, c.dh), c.want) << c.sw << "x" << c.sh << " into " << c.dw << "x" << c.dh;
  }
}

TEST(Conform, PillarboxBarsAreBlackOnBothSides) {
  const Bytes out = conform_i420(flat(720, 576, 200, 90, 60), 720, 576, 1920, 1080);
  ASSERT_EQ(out.size(), i420_bytes(1920, 1080));
  const std::size_t luma = 1920u * 1080, chroma = 960u * 540;
  for (const std::size_t row : {0u, 539u, 1079u}) {
    const std::uint8_t* y = out.data() + row * 1920;
    EXPECT_EQ(y[283], 16) << row;  // 284 columns of bar on the left
    EXPECT_EQ(y[284], 200) << row;
    EXPECT_EQ(y[1633], 200) << row;
    EXPECT_EQ(y[1634], 16) << row;  // 286 on the right
    EXPECT_EQ(y[1919], 16) << row;
  }
  const std::uint8_t* u = out.data() + luma + 270 * 960;
  const std::uint8_t* v = out.data() + luma + chroma + 270 * 960;
  EXPECT_EQ(u[141], 128);
  EXPECT_EQ(u[142], 90);
  EXPECT_EQ(u[816], 90);
  EXPECT_EQ(u[817], 128);
  EXPECT_EQ(v[142], 60);
  EXPECT_EQ(v[817], 128);
}

TEST(Conform, PicturesThatCannotBeScaledOrNeedNoScaling) {
  // Shorter than one picture: black of the destination size.
  EXPECT_EQ(conform_i420(Bytes(100, 200), 64, 48, 32, 16), black_i420(32, 16));
  // The destination's size with a longer buffer: its first picture, plane by plane.
  Bytes longer = flat(8, 4, 50, 60, 70);
  const Bytes picture = longer;
  longer.resize(longer.size() + 17, 9);
  EXPECT_EQ(conform_i420(longer, 8, 4, 8, 4), picture);
  // An exact picture of the destination's size is copied.
  EXPECT_EQ(conform_i420(picture, 8, 4, 8, 4), picture);
  // A source of zero size stays black.
  EXPECT_EQ(conform_i420(Bytes{}, 0, 0, 8, 4), black_i420(8, 4));
}

TEST(Conform, OddSizedSourceHoldingItsPlanesIsScaled) {
  // 3 x 3: nine luma bytes and one byte of each chroma plane.
  const Bytes src = {200, 200, 200, 200, 200, 200, 200, 200, 200, 90, 60};
  const Bytes out = conform_i420(src, 3, 3, 4, 4);
  ASSERT_EQ(out.size(), i420_bytes(4, 4));
  EXPECT_EQ(out[0], 200);
  EXPECT_EQ(out[15], 200);
  EXPECT_EQ(out[16], 90);
  EXPECT_EQ(out[20], 60);
}

TEST(Conform, ScalePlaneResamplesWithCentredSamples) {
  const struct {
    Bytes src;
    std::uint32_t sw, sh, w, h;
    Bytes want;
  } cases[] = {
      {{0, 100, 200, 255}, 4, 1, 2, 1, {50, 227}},  // weight 128 each; 227.5 truncated
      {{0, 255}, 2, 1, 4, 1, {0, 63, 191, 255}},  // upscaling holds the edges
      {{10, 20, 30, 40}, 2, 2, 1, 1, {25}},
  };
  for (const auto& c : cases) {
    Bytes dst(c.want.size(), 0);
    scale_plane(c.src, c.sw, c.sh, dst, c.w, 0, 0, c.w, c.h);
    EXPECT_EQ(dst, c.want);
  }
}

TEST(Conform, ScalePlaneCopiesSameSizeIntoItsRectangle) {
  const Bytes src = {1, 2, 3, 4};
  Bytes dst(5 * 3, 0);
  scale_plane(src, 2, 2, dst, 5, 2, 1, 2, 2);
  EXPECT_EQ(dst, (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 3, 4, 0}));
  // Nothing to do for an empty rectangle or source.
  scale_plane(src, 2, 2, dst, 5, 0, 0, 0, 2);
  scale_plane(src, 0, 2, dst, 5, 0, 0, 2, 2);
  EXPECT_EQ(dst[0], 0);
}

TEST(Conform, PcmRateConversion) {
  Samples in(4410 * 2);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i / 2);
  const Samples out = conform_pcm(in, 44100, 2, 48000, 2);
  ASSERT_EQ(out.size(), 4800u * 2);
  EXPECT_EQ(out[0], 0);
  // Frame 480 lies at 441 of the source.
  EXPECT_EQ(out[480 * 2], 441);
  EXPECT_EQ(out[480 * 2 + 1], 441);
  // Past the last source frame the last sample repeats.
  EXPECT_EQ(out.back(), 4409);
  EXPECT_EQ(conform_pcm(Samples{0, 100}, 1, 1, 2, 1), (Samples{0, 50, 100, 100}));
}

TEST(Conform, PcmChannelsAreMappedNeverMixed) {
  const struct {
    Samples in;
    std::uint32_t in_ch, out_ch;
    Samples want;
  } cases[] = {
      {{1, 2, 3, 4}, 2, 1, {1, 3}},  // keeps the left channel
      {{7, 8}, 1, 2, {7, 7, 8, 8}},  // mono into both channels
      {{1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16}, 6, 2, {1, 2, 11, 12}},  // first two of six
      {{1, 2, 3, 4}, 2, 3, {1, 2, 2, 3, 4, 4}},  // a missing channel repeats the last
      {{1, 2}, 6, 2, {}},  // fewer samples than one frame
      {{1, 2, 3}, 2, 2, {1, 2}},  // a trailing partial frame is ignored
      {{1, 2}, 2, 0, {}},
      {{5, -5}, 0, 1, {5, -5}},  // no channel count reads as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conform_pcm(c.in, 48000, c.in_ch, 48000, c.out_ch), c.want) << c.in_ch << " -> " << c.out_ch;
  }
}

TEST(Conform, PcmInterpolationClampsAndTruncates) {
  // Halfway between -32768 and 32767 is -0.5: truncated toward zero.
  EXPECT_EQ(conform_pcm(Samples{-32768, 32767}, 1, 1, 2, 1), (Samples{-32768, 0, 32767, 32767}));
}

}  // namespace
}  // namespace quorvel::fill
