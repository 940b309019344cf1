#include "media/preview.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include "support/test_util.hpp"

namespace quorvel::preview {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> i420(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u = 128,
                               std::uint8_t v = 128) {
  const std::size_t luma = std::size_t{w} * h;
  std::vector<std::uint8_t> px(luma * 3 / 2, u);
  std::fill_n(px.begin(), luma, y);
  std::fill(px.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4), px.end(), v);
  return px;
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space), 0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return d;
}

// A preview with a reader, so that the pictures it takes are encoded.
std::shared_ptr<Preview> watched(std::uint32_t target_width, double max_rate) {
  auto p = Preview::make(target_width, max_rate);
  (void)p->latest();
  return p;
}

TEST(Preview, ThumbnailSizes) {
  struct Row {
    std::uint32_t w, h, target;
    int tw, th;
  };
  const Row rows[] = {
      {1920, 1080, 480, 480, 270}, {1280, 720, 480, 426, 240}, {720, 576, 480, 360, 288},
      {4, 4, 480, 4, 4},           {2, 2, 480, 2, 2},           {1920, 1080, 0, 2, 2},
      {1918, 1080, 959, 958, 540},
  };
  for (const auto& row : rows) {
    auto p = watched(row.target, 6);
    p->push_i420(row.w, row.h, i420(row.w, row.h, 128));
    const auto latest = p->latest();
    ASSERT_EQ(latest.seq, 1u) << row.w;
    ASSERT_TRUE(latest.jpeg);
    const auto d = decode(*latest.jpeg);
    EXPECT_EQ(d.width, row.tw) << row.w << "x" << row.h;
    EXPECT_EQ(d.height, row.th) << row.w << "x" << row.h;
    EXPECT_EQ(p->thumb_size(), (std::pair<std::uint32_t, std::uint32_t>(row.tw, row.th)));
  }
}

TEST(Preview, ColourFollowsTheRecommendationOfThePictureSize) {
  // A saturated red in each recommendation's own coding decodes to red.
  struct Row {
    std::uint32_t h;
    std::uint8_t y, u, v;
  };
  const Row rows[] = {{576, 81, 90, 240}, {720, 63, 102, 240}};
  for (const auto& row : rows) {
    auto p = watched(480, 6);
    p->push_i420(64, row.h, i420(64, row.h, row.y, row.u, row.v));
    const auto d = decode(*p->latest().jpeg);
    EXPECT_NEAR(d.rgb[0], 255, 6) << row.h;
    EXPECT_NEAR(d.rgb[1], 0, 6) << row.h;
    EXPECT_NEAR(d.rgb[2], 0, 6) << row.h;
  }
  auto white = watched(480, 6);
  white->push_i420(64, 64, i420(64, 64, 235));
  const auto d = decode(*white->latest().jpeg);
  EXPECT_NEAR(d.rgb[0], 255, 2);
  EXPECT_NEAR(d.rgb[1], 255, 2);
}

TEST(Preview, RateLimitAndRefusedPictures) {
  auto p = Preview::make(480, 0);  // 0 means one picture every two seconds
  EXPECT_EQ(p->interval(), std::chrono::seconds(2));
  EXPECT_EQ(p->latest().seq, 0u);
  EXPECT_FALSE(p->latest().jpeg);
  p->push_i420(64, 64, i420(64, 64, 100));
  const auto first = p->latest();
  EXPECT_EQ(first.seq, 1u);
  p->push_i420(64, 64, i420(64, 64, 200));  // too soon
  EXPECT_EQ(p->latest().seq, 1u);
  EXPECT_EQ(p->activity().samples, 1u);
  EXPECT_EQ(Preview::make(480, 6)->interval(),
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / 6)));

  auto q = Preview::make(480, 1e9);
  auto short_buffer = i420(64, 64, 100);
  short_buffer.pop_back();
  q->push_i420(64, 64, short_buffer);
  q->push_i420(1, 64, i420(1, 64, 100));
  q->push_i420(64, 1, i420(64, 1, 100));
  EXPECT_EQ(q->latest().seq, 0u);
  // A handed-out JPEG stays valid after a newer one replaces it.
  q->push_i420(64, 64, i420(64, 64, 16));
  const auto held = q->latest().jpeg;
  q->push_i420(64, 64, i420(64, 64, 235));
  EXPECT_EQ(q->latest().seq, 2u);
  EXPECT_NE(*held, *q->latest().jpeg);
  EXPECT_EQ(decode(*held).rgb[0], 0);
}

TEST(Preview, Activity) {
  auto p = Preview::make(480, 1e9);
  p->push_i420(1920, 1080, i420(1920, 1080, 16));
  auto a = p->activity();
  EXPECT_EQ(a.samples, 1u);
  EXPECT_DOUBLE_EQ(a.mean_luma, 16.0);
  EXPECT_DOUBLE_EQ(a.motion, 255.0);  // the first measurement
  p->push_i420(1920, 1080, i420(1920, 1080, 16));
  a = p->activity();
  EXPECT_DOUBLE_EQ(a.motion, 0.0);
  p->push_i420(1920, 1080, i420(1920, 1080, 26));
  EXPECT_DOUBLE_EQ(p->activity().motion, 10.0);
  EXPECT_DOUBLE_EQ(p->activity().mean_luma, 26.0);
  p->push_i420(32, 16, i420(32, 16, 26));  // another grid size
  EXPECT_DOUBLE_EQ(p->activity().motion, 255.0);
  EXPECT_EQ(p->activity().samples, 4u);
}

// Without a reader the pictures taken are measured but not encoded; a
// reader that comes finds no JPEG and the next picture taken, at most one
// interval later, is encoded: at once with no rate limit, after the
// interval at six a second.
TEST(Preview, OnlyAWatchedPreviewEncodesAndTheNextPictureTakenDoes) {
  for (const double rate : {1e9, 6.0}) {
    SCOPED_TRACE(rate);
    auto p = Preview::make(480, rate);
    p->push_i420(64, 48, i420(64, 48, 16));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(test::eventually(
          [&] {
            const auto before = p->activity().samples;
            p->push_i420(64, 48, i420(64, 48, 40));
            return p->activity().samples > before;
          },
          5s));
    }
    auto a = p->activity();
    EXPECT_EQ(a.samples, 4u);
    EXPECT_DOUBLE_EQ(a.mean_luma, 40.0);
    EXPECT_DOUBLE_EQ(a.motion, 0.0);
    EXPECT_EQ(p->thumb_size(), (std::pair<std::uint32_t, std::uint32_t>(0, 0)));  // nothing encoded

    const auto arrived = p->latest();
    EXPECT_EQ(arrived.seq, 0u);
    EXPECT_FALSE(arrived.jpeg);
    EXPECT_TRUE(test::eventually(
        [&] {
          p->push_i420(64, 48, i420(64, 48, 235));
          return p->activity().samples == 5;
        },
        5s));
    const auto watched = p->latest();
    EXPECT_EQ(watched.seq, 1u);  // the first picture taken after the reader came
    ASSERT_TRUE(watched.jpeg);
    EXPECT_NEAR(decode(*watched.jpeg).rgb[0], 255, 2);
  }
}

// Once the last reader stops asking, the pictures taken are still measured
// but no longer encoded after kWatchWindow. A reader coming back is not
// handed the JPEG left from before; the next picture taken brings a fresh
// one.
TEST(Preview, ThumbnailsStopAfterTheWatchWindowAndAReturningReaderGetsNoOldOne) {
  using Clock = std::chrono::steady_clock;
  auto p = Preview::make(64, 100);  // a picture every 10 ms at most
  const auto asked_from = Clock::now();
  (void)p->latest();
  const auto asked_to = Clock::now();
  // A source of about a hundred pictures a second, until past the window.
  struct Taken {
    Clock::time_point before, after;
  };
  std::vector<Taken> taken;
  while (Clock::now() - asked_to < kWatchWindow + 500ms) {
    const auto before = Clock::now();
    const auto samples = p->activity().samples;
    p->push_i420(64, 48, i420(64, 48, 100));
    if (p->activity().samples != samples) taken.push_back({before, Clock::now()});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(p->activity().samples, taken.size());

  const auto back = p->latest();
  ASSERT_GT(back.seq, 1u);            // encoded while watched
  ASSERT_LT(back.seq, taken.size());  // and then measured only
  // The last picture encoded was taken within the window after the ask,
  // the first one left alone after it.
  EXPECT_LE(taken[back.seq - 1].before - asked_to, kWatchWindow);
  EXPECT_GT(taken[back.seq].after - asked_from, kWatchWindow);
  EXPECT_FALSE(back.jpeg);  // the picture from before the spell is not handed out
  EXPECT_FALSE(p->latest().jpeg);

  EXPECT_TRUE(test::eventually(
      [&] {
        p->push_i420(64, 48, i420(64, 48, 235));
        return p->latest().seq == back.seq + 1;
      },
      5s));
  const auto fresh = p->latest();
  ASSERT_TRUE(fresh.jpeg);
  EXPECT_NEAR(decode(*fresh.jpeg).rgb[0], 255, 2);
}

TEST(Meter, Levels) {
  const Meter silent = meter_i16({}, 2);
  EXPECT_EQ(silent, Meter{});
  EXPECT_EQ(silent.peak_dbfs[0], -100.0);
  EXPECT_EQ(silent.rms_dbfs[1], -100.0);

  std::vector<std::int16_t> square;
  for (int i = 0; i < 480; ++i) {
    square.push_back(i % 2 ? -32768 : 32767);
    square.push_back(0);
  }
  const Meter sq = meter_i16(square, 2);
  EXPECT_DOUBLE_EQ(sq.peak_dbfs[0], 0.0);
  EXPECT_EQ(sq.peak_dbfs[1], -100.0);

  // A half-scale sine: peak -6.02 dBFS, RMS 3.01 dB lower.
  std::vector<std::int16_t> sine;
  for (int i = 0; i < 4800; ++i) {
    sine.push_back(static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * i / 48.0))));
    sine.push_back(0);
    sine.push_back(9999);  // a third channel is not measured
  }
  const Meter s = meter_i16(sine, 3);
  EXPECT_NEAR(s.peak_dbfs[0], -6.0206, 0.01);
  EXPECT_NEAR(s.rms_dbfs[0], -9.0309, 0.01);
  EXPECT_EQ(s.rms_dbfs[1], -100.0);

  const Meter mono = meter_i16(std::vector<std::int16_t>(100, 16384), 1);
  EXPECT_NEAR(mono.peak_dbfs[0], -6.0206, 0.001);
  EXPECT_EQ(mono.peak_dbfs[1], -100.0);
  EXPECT_EQ(meter_i16(std::vector<std::int16_t>(100, 16384), 0), mono);  // channels at least 1
}

TEST(Meter, Json) {
  Meter m;
  m.peak_dbfs = {-1.5, -100.0};
  m.rms_dbfs = {-20.25, -30.0};
  json::TextWriter w(json::Layout::compact);
  write_json(w, m);
  EXPECT_EQ(w.text(), R"({"peak_dbfs":[-1.5,-100.0],"rms_dbfs":[-20.25,-30.0]})");
  Meter back;
  ASSERT_TRUE(read_json(*json::parse(w.text()), back).ok());
  EXPECT_EQ(back, m);
  EXPECT_FALSE(read_json(*json::parse(R"({"peak_dbfs":[1]})"), back).ok());
  EXPECT_FALSE(read_json(*json::parse(R"([1,2])"), back).ok());
}

}  // namespace
}  // namespace quorvel::preview
