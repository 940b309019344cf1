#include "web/preview_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> grey(std::uint32_t w, std::uint32_t h, std::uint8_t y) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3 / 2, 128);
  std::fill_n(px.begin(), std::size_t{w} * h, y);
  return px;
}

// Pushes a picture of luma `y` until the preview takes it (it takes at most
// its rate); the preview's new sequence number.
std::uint64_t put_picture(preview::Preview& p, std::uint8_t y) {
  const std::uint64_t before = p.latest().seq;
  EXPECT_TRUE(test::eventually(
      [&] {
        p.push_i420(64, 48, grey(64, 48, y));
        return p.latest().seq != before;
      },
      5s));
  return p.latest().seq;
}

TEST(PreviewTap, TrailingMjpgGoesAndTheRestStays) {
  const struct {
    std::string_view segment, tap;
  } cases[] = {
      {"encoder", "encoder"},       {"encoder.mjpg", "encoder"},     {"delay-pre.mjpg", "delay-pre"},
      {"delay.mjpg.mjpg", "delay"}, {".mjpg", ""},                   {"audio", "audio"},
      {"delay.MJPG", "delay.MJPG"}, {"delay.mjpg.x", "delay.mjpg.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_tap(c.segment), c.tap) << c.segment;
  EXPECT_EQ(no_preview("audio"), "no preview \"audio\" — delay|delay-pre|encoder|decoder");
}

TEST(PreviewChunk, PartHeaderJpegAndLineBreak) {
  const std::vector<std::uint8_t> jpeg{0xff, 0xd8, 0x00, 0xff, 0xd9};
  EXPECT_EQ(mjpeg_chunk(jpeg), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n" +
                                   std::string("\xff\xd8\x00\xff\xd9", 5) + "\r\n");
}

TEST(PreviewStream, EachPictureOnceOnlyTheNewestAndNothingBeforeTheFirst) {
  auto p = preview::Preview::make(64, 1000.0);
  Mjpeg stream(p);
  EXPECT_FALSE(stream.next());  // no picture yet

  put_picture(*p, 40);
  const auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, mjpeg_chunk(*p->latest().jpeg));
  EXPECT_FALSE(stream.next());  // unchanged: nothing again

  // Two pictures between two asks: only the newer one goes out.
  put_picture(*p, 120);
  put_picture(*p, 220);
  const auto newest = p->latest();
  const auto second = stream.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, mjpeg_chunk(*newest.jpeg));
  EXPECT_FALSE(stream.next());

  // Streams are independent: a new one starts from the current picture.
  Mjpeg other(p);
  EXPECT_EQ(other.next(), second);
}

}  // namespace
}  // namespace quorvel::web
