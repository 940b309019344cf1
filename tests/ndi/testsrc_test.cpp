/*
 * Checks the synthetic source in three layers: the name parser, the Generator that draws pictures
 * and makes the tone, and run(), which delivers both to callbacks. Drawing is tested twice, at
 * hand-worked sample points and byte for byte against a plain reference renderer. The frame number
 * travels inside the picture as a 16-band stripe, so read_counter can recover it after drawing,
 * after a JPEG round trip and from the output of run(). Tests of run() end it through a stop flag,
 * set inside a callback or by the test thread once a picture has arrived.
 */
#include "ndi/testsrc.hpp"

#include <atomic>
#include <cmath>
#include <numbers>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace quorvel::testsrc {
namespace {

TEST(TestSource, NameGrammar) {
  struct Row {
    const char* name;
    // nullopt means that the name must be refused. Rates are matched by spelling, not value: 29.97
    // passes but 29.970 does not, and 25 passes but 25.0 does not. When both scan letters are
    // given, the last decides, so "25pi" is interlaced and "25ip" progressive. 1918 fails as no
    // multiple of 4, while 60, 7684 and 4324 are multiples and fail on the size limits alone.
    std::optional<Spec> spec;
  };
  const Row rows[] = {
      {"test:1280x720@25", Spec{1280, 720, 25, 1, false}},
      {"test:1920x1080@29.97i", Spec{1920, 1080, 30000, 1001, true}},
      {"test:1280x720@50", Spec{1280, 720, 50, 1, false}},
      {"test:1280x720@50p", Spec{1280, 720, 50, 1, false}},
      {"  test:1280x720@50p \t", Spec{1280, 720, 50, 1, false}},
      {"test:1920x1080@23.98", Spec{1920, 1080, 24000, 1001, false}},
      {"test:1920x1080@23.976", Spec{1920, 1080, 24000, 1001, false}},
      {"test:1920x1080@59.94", Spec{1920, 1080, 60000, 1001, false}},
      {"test:+640x+480@+30", Spec{640, 480, 30, 1, false}},
      {"test:720x576@25pi", Spec{720, 576, 25, 1, true}},
      {"test:720x576@25ip", Spec{720, 576, 25, 1, false}},
      {"test:64x64@1", Spec{64, 64, 1, 1, false}},
      {"test:7680x4320@60", Spec{7680, 4320, 60, 1, false}},
      {"test:1280x720@25.0", std::nullopt},
      {"test:1280x720@0", std::nullopt},
      {"test:1280x720@-25", std::nullopt},
      {"TEST:1280x720@25", std::nullopt},
      {"test:1918x1080@25", std::nullopt},
      {"test:60x60@25", std::nullopt},
      {"test:1280x720", std::nullopt},
      {"test:1280@25", std::nullopt},
      {"test:1280x720@", std::nullopt},
      {"test:1280 x720@25", std::nullopt},
      {"test:-1280x720@25", std::nullopt},
      {"test:99999999999x720@25", std::nullopt},
      {"test:7684x4320@25", std::nullopt},  // beyond 7680 x 4320
      {"test:7680x4324@25", std::nullopt},
      {"test:1280x720@29.970", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse(row.name), row.spec) << row.name;
}

// Makes a new Generator for each call, so frame n is drawn without the frames before it. The
// buffer must have its full size before gen.draw fills it.
ndi::VideoFrame draw(const Spec& spec, std::uint64_t n) {
  Generator gen(spec);
  ndi::VideoFrame f;
  f.width = spec.width;
  f.height = spec.height;
  f.data.resize(gen.picture_bytes());
  gen.draw(n, f.data);
  return f;
}

TEST(TestSource, PictureLayout) {
  const Spec spec{1920, 1080, 25, 1, false};
  const auto f = draw(spec, 5);
  auto luma = [&](std::uint32_t row, std::uint32_t x) { return f.data[std::size_t{row} * 1920 + x]; };
  // Bars on top, left to right.
  const std::uint8_t bars[7] = {235, 210, 170, 145, 106, 81, 41};
  // The 10 extra pixels step over the rounding at a bar's edge: 1920 / 7 gives 274, which still
  // belongs to bar 0 because 7 x 274 = 1918 is below 1920.
  for (int b = 0; b < 7; ++b) EXPECT_EQ(luma(0, static_cast<std::uint32_t>(b * 1920 / 7 + 10)), bars[b]);
  EXPECT_EQ(luma(719, 1919), 41);
  // I420 planes follow each other without padding: full-size luma, then Cb and Cr at half the
  // width and half the height.
  const std::size_t u = 1920 * 1080;
  const std::size_t v = u + 960 * 540;
  EXPECT_EQ(f.data[u + 960 + 960 / 7 + 5], 16);   // bar 1 Cb, chroma row 1
  EXPECT_EQ(f.data[v + 960 + 960 / 7 + 5], 146);  // bar 1 Cr
  EXPECT_EQ(f.data[u + 359 * 960 + 959], 240);    // last chroma row of the bars (2k < 720)
  EXPECT_EQ(f.data[u + 360 * 960], 128);          // stripe and below: neutral
  // The stripe, rows 720..735: frame 5 shows bands 0 and 2 white.
  for (std::uint32_t row = 720; row < 736; ++row) {
    // Each band is 1920 / 16 = 120 pixels wide and is sampled at its centre: 60 is band 0, 180
    // band 1, 300 band 2 and 1860 band 15. Band 0 holds the lowest bit, and 5 is binary 101.
    EXPECT_EQ(luma(row, 60), 235);
    EXPECT_EQ(luma(row, 180), 16);
    EXPECT_EQ(luma(row, 300), 235);
    EXPECT_EQ(luma(row, 1860), 16);
  }
  EXPECT_EQ(read_counter(f), 5);
  // The moving bar at frame 5 (t = 0.2 s): left edge 192, 160 pixels wide.
  EXPECT_EQ(luma(736, 191), 16);
  // Rows 736 and 1079 are the first and last below the stripe, so these four checks pin both side
  // edges over the bar's full height.
  EXPECT_EQ(luma(736, 192), 235);
  EXPECT_EQ(luma(1079, 351), 235);
  EXPECT_EQ(luma(1079, 352), 16);
}

TEST(TestSource, MovingBarWrapsAndInterlacedFieldsMove) {
  // At 1 fps, frame 1 puts the edge at W / 2; frame 3 at 3W/2 mod W = W/2,
  // and a bar near the right edge wraps to column 0.
  const Spec spec{128, 64, 1, 1, false};
  // At 64 fps and width 128 the edge moves exactly one pixel a frame, which puts frame 127 on the
  // last column.
  const auto near_end = draw(Spec{128, 64, 64, 1, false}, 127);  // t = 127/64: edge 127
  // With height 64 the bars end at row 42 and the stripe at row 58, so rows 60 and 61 are an even
  // and an odd row of the moving bar.
  EXPECT_EQ(near_end.data[60 * 128 + 127], 235);
  EXPECT_EQ(near_end.data[60 * 128 + 0], 235);   // wrapped (width 10: 127..136 mod 128)
  EXPECT_EQ(near_end.data[60 * 128 + 8], 235);
  EXPECT_EQ(near_end.data[60 * 128 + 9], 16);
  const auto p = draw(spec, 1);
  EXPECT_EQ(p.data[60 * 128 + 64], 235);
  EXPECT_EQ(p.data[61 * 128 + 64], 235);  // progressive: both rows alike
  const auto i = draw(Spec{128, 64, 1, 1, true}, 1);
  EXPECT_EQ(i.data[60 * 128 + 64], 235);  // even row at t = 1
  EXPECT_EQ(i.data[61 * 128 + 64], 16);   // odd row at t = 1.5: edge 96
  EXPECT_EQ(i.data[61 * 128 + 96], 235);
}

TEST(TestSource, CounterStripeReader) {
  const Spec spec{640, 360, 25, 1, false};
  for (std::uint64_t n : {0ull, 1ull, 5ull, 0xabcdull, 65535ull, 65536ull, 70000ull}) {
    // The stripe carries 16 bits, so 65536 reads back as 0 and 70000 as 4464.
    EXPECT_EQ(read_counter(draw(spec, n)), static_cast<std::uint16_t>(n % 65536)) << n;
  }
  auto grey = draw(spec, 5);
  // Rows 240 to 255 are the whole stripe, since 2 x 360 / 3 = 240. Mid-grey is neither black nor
  // white, so the reader must give no number rather than a wrong one.
  for (std::uint32_t row = 240; row < 256; ++row) std::fill_n(grey.data.begin() + row * 640, 640, 128);
  EXPECT_FALSE(read_counter(grey));
  auto small = draw(Spec{64, 64, 25, 1, false}, 9);
  EXPECT_EQ(read_counter(small), 9);
  // The buffer still holds 64 x 64 pixels, more than 60 x 64 needs, so the refusal comes from the
  // width and not from missing data.
  small.width = 60;
  EXPECT_FALSE(read_counter(small));
  auto truncated = draw(spec, 3);
  // One byte short of the luma plane. The stripe's own rows are still complete, yet the reader
  // must refuse the frame.
  truncated.data.resize(640 * 360 - 1);
  EXPECT_FALSE(read_counter(truncated));
}

// The preview's JPEG decoded back to luma, as a tight I420 frame.
ndi::VideoFrame decode(const std::vector<std::uint8_t>& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  // The header has to be read first: it supplies the size and the chroma subsampling from which
  // the buffer below is sized.
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space), 0);
  ndi::VideoFrame f;
  f.width = static_cast<std::uint32_t>(w);
  f.height = static_cast<std::uint32_t>(h);
  // A row alignment of 1 means no padding, here and in the decompress call. The two must agree, or
  // the planes would not fit the buffer as laid out.
  f.data.resize(tjBufSizeYUV2(w, 1, h, sub));
  EXPECT_EQ(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), f.data.data(), w, 1, h, 0), 0);
  tjDestroy(tj);
  return f;
}

TEST(TestSource, CounterSurvivesThePreviewJpeg) {
  const Spec spec{640, 360, 25, 1, false};
  for (std::uint64_t n : {0ull, 5ull, 12345ull, 65535ull, 65537ull}) {
    // A new preview for each number, so latest() cannot return the picture of an earlier round.
    auto preview = preview::Preview::make(640, 1e9);
    (void)preview->latest();  // a watcher, so that the picture is encoded
    const auto f = draw(spec, n);
    preview->push_i420(640, 360, f.data);
    const auto latest = preview->latest();
    ASSERT_TRUE(latest.jpeg);
    const auto back = decode(*latest.jpeg);
    EXPECT_EQ(back.width, 640u);
    EXPECT_EQ(read_counter(back), static_cast<std::uint16_t>(n % 65536)) << n;
  }
}

TEST(TestSource, ToneBlocks) {
  Generator gen(Spec{640, 360, 30000, 1001, false});
  std::uint64_t total = 0;
  for (int i = 0; i < 30000; ++i) {
    const auto block = gen.next_audio();
    const std::size_t n = block.size() / 2;
    // One frame lasts 48000 x 1001 / 30000 = 1601.6 samples, so blocks must mix 1601 and 1602. The
    // total after the loop proves that the fraction is carried on and never lost.
    ASSERT_TRUE(n == 1601 || n == 1602) << n;
    total += n;
    if (i == 0) {
      EXPECT_EQ(block[0], 0);
      // Samples are interleaved, so index 2 is the second sample of the first channel. A step of
      // 1/48 turn at 48 kHz is a 1 kHz tone, and the amplitude is 32767 x 10^(-18/20). The cast
      // drops the fraction: 538.4 becomes 538.
      EXPECT_EQ(block[2], static_cast<std::int16_t>(std::sin(2.0 * std::numbers::pi / 48.0) * 4125.120896825948));
      EXPECT_EQ(block[2], block[3]);  // both channels
      const auto m = preview::meter_i16(block, 2);
      EXPECT_NEAR(m.peak_dbfs[0], -18.0, 0.01);
      // A sine's RMS lies 3.01 dB below its peak. The block is not a whole number of 48-sample
      // periods, hence the tolerance.
      EXPECT_NEAR(m.rms_dbfs[1], -21.01, 0.02);
    }
  }
  EXPECT_EQ(total, 48'048'000u);  // 1001 seconds at 48 kHz
  Generator pal(Spec{640, 360, 25, 1, false});
  EXPECT_EQ(pal.next_audio().size(), 1920u * 2);  // 48000 / 25, two channels
}

// Runs the source until `frames` pictures came out, then stops it.
struct Capture {
  // Held by the callbacks while they append and by the test while it reads, because the source
  // runs on a thread of its own.
  std::mutex mutex;
  std::vector<ndi::VideoFrame> video;
  std::vector<ndi::AudioFrame> audio;
  std::vector<std::string> log;
  std::vector<Figures> figures;
};

TEST(TestSource, RunProducesStampedPicturesAndTone) {
  const Spec spec{64, 64, 50, 1, false};
  std::atomic<bool> stop{false};
  Capture cap;
  std::atomic<std::uint64_t> clock{1000};
  Outputs out;
  out.video = [&](ndi::VideoFrame&& f) {
    std::lock_guard lock(cap.mutex);
    cap.video.push_back(std::move(f));
    return true;
  };
  out.audio = [&](ndi::AudioFrame&& a) {
    std::lock_guard lock(cap.mutex);
    cap.audio.push_back(std::move(a));
    return true;
  };
  // Every reading is 20 ms, one frame at 50 fps, later than the last; the first returns
  // 20,001,000. No two readings are equal, which the capture_ns checks below rely on.
  out.clock_ns = [&] { return clock += 20'000'000; };
  out.log = [&](const std::string& line) {
    std::lock_guard lock(cap.mutex);
    cap.log.push_back(line);
  };
  out.figures = [&](const Figures& f) {
    std::lock_guard lock(cap.mutex);
    cap.figures.push_back(f);
    // Ends the run from inside it. The check for exactly one report also shows that no second one
    // follows the stop.
    stop = true;  // one report is enough
  };
  auto preview = preview::Preview::make(480, 6);
  std::thread source([&] { run(spec, stop, out, preview.get()); });
  source.join();

  std::lock_guard lock(cap.mutex);
  ASSERT_EQ(cap.log, std::vector<std::string>{"test source: 64x64 @ 50/1 progressive"});
  ASSERT_FALSE(cap.video.empty());
  ASSERT_EQ(cap.audio.size(), cap.video.size());
  for (std::size_t i = 0; i < cap.video.size(); ++i) {
    const auto& f = cap.video[i];
    EXPECT_EQ(f.seq, i);
    EXPECT_EQ(f.fourcc, ndi::kFourccTest);
    EXPECT_EQ(f.frame_rate_n, 50);
    EXPECT_EQ(f.frame_rate_d, 1);
    EXPECT_EQ(f.timecode, f.timestamp);
    EXPECT_GT(f.timestamp, 0);
    EXPECT_EQ(read_counter(f), static_cast<std::uint16_t>(i));
    EXPECT_EQ(cap.audio[i].timestamp, f.timestamp);
    // As the test clock never repeats a value, equal stamps mean that the picture and its audio
    // share one reading.
    EXPECT_EQ(cap.audio[i].capture_ns, f.capture_ns);
    EXPECT_EQ(cap.audio[i].samples.size(), 960u * 2);
    EXPECT_EQ(cap.audio[i].sample_rate, 48000);
    if (i > 0) {
      EXPECT_GE(f.timestamp, cap.video[i - 1].timestamp);
      EXPECT_GT(f.capture_ns, cap.video[i - 1].capture_ns);
    }
  }
  ASSERT_EQ(cap.figures.size(), 1u);
  const Figures& fig = cap.figures[0];
  EXPECT_EQ(fig.frames_in, cap.video.size());
  EXPECT_EQ(fig.audio_blocks_in, cap.video.size());
  EXPECT_EQ(fig.video_dropped, 0u);
  EXPECT_EQ(fig.source_format, "TEST");
  EXPECT_EQ(fig.source_scan, "progressive");
  EXPECT_GT(fig.fps_in, 0.0);
  EXPECT_NEAR(fig.audio_peak_dbfs[0], -18.0, 0.1);
  EXPECT_GE(preview->activity().samples, 1u);  // the pictures reached the preview
}

TEST(TestSource, FullQueueCountsDroppedPictures) {
  const Spec spec{64, 64, 100, 1, true};
  std::atomic<bool> stop{false};
  std::vector<Figures> figures;
  std::vector<std::string> log;
  Outputs out;
  out.video = [](ndi::VideoFrame&&) { return false; };
  out.audio = [](ndi::AudioFrame&&) { return false; };
  out.log = [&](const std::string& line) { log.push_back(line); };
  out.figures = [&](const Figures& f) {
    figures.push_back(f);
    stop = true;
  };
  run(spec, stop, out, nullptr);
  ASSERT_EQ(log, std::vector<std::string>{"test source: 64x64 @ 100/1 interlaced (TFF)"});
  ASSERT_EQ(figures.size(), 1u);
  // A refused picture still counts as produced, so with every picture refused both figures are
  // equal.
  EXPECT_EQ(figures[0].video_dropped, figures[0].frames_in);
  EXPECT_EQ(figures[0].source_scan, "interlaced (TFF)");
}

// The picture drawn pixel by pixel, straight from the pattern's layout.
std::vector<std::uint8_t> reference_picture(const Spec& spec, std::uint64_t n) {
  struct Bar {
    std::uint8_t y, cb, cr;
  };
  constexpr Bar bars[7] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                           {106, 202, 222}, {81, 90, 240},  {41, 240, 110}};
  // Integer division, so the bars may end on an odd row: height 68 gives 45.
  const std::uint64_t w = spec.width, h = spec.height, s = 2 * h / 3;
  std::vector<std::uint8_t> out(w * h * 3 / 2);
  const auto edge = [&](std::uint64_t row) {
    // t = n / rate, odd rows of an interlaced picture half a frame later;
    // left edge (t x W / 2) mod W.
    const std::uint64_t halves = 2 * n + (spec.interlaced && row % 2 == 1 ? 1 : 0);
    // Half frames x den / (2 x num) is the time, and multiplying by W / 2 gives the 4 in the
    // divisor. Dividing last rounds once, and 128 bits keep the product from wrapping. Frame 5 at
    // 25 fps, width 1920: 10 x 1920 / 100 = 192.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(halves) * spec.fps_den * w /
                                      (4 * static_cast<unsigned __int128>(spec.fps_num)) % w);
  };
  for (std::uint64_t row = 0; row < h; ++row) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t v = 16;
      if (row < s) {
        v = bars[std::min<std::uint64_t>(7 * x / w, 6)].y;
      } else if (row < s + 16) {
        v = (n & 0xffff) >> (16 * x / w) & 1 ? 235 : 16;
      } else {
        // Distance to the right of the edge, with wrap-around. Adding w first keeps the unsigned
        // difference from going below zero: width 128, edge 127, column 0 gives 1, which is inside
        // the 10-pixel bar.
        v = (x + w - edge(row)) % w < w / 12 ? 235 : 16;
      }
      out[row * w + x] = v;
    }
  }
  for (std::uint64_t k = 0; k < h / 2; ++k) {
    for (std::uint64_t c = 0; c < w / 2; ++c) {
      // A chroma row takes its colour from the upper of its two luma rows. At height 68, chroma
      // row 22 is still coloured because 44 < 45, although luma row 45 is already stripe.
      const bool in_bars = 2 * k < s;
      const Bar& bar = bars[std::min<std::uint64_t>(7 * 2 * c / w, 6)];
      out[w * h + k * (w / 2) + c] = in_bars ? bar.cb : 128;
      out[w * h + w * h / 4 + k * (w / 2) + c] = in_bars ? bar.cr : 128;
    }
  }
  return out;
}

TEST(TestSource, DrawingMatchesThePatternPixelForPixel) {
  // 100 x 68 is the awkward size: its width divides evenly by none of 7, 12 and 16, and its bars
  // end on an odd row.
  const Spec specs[] = {{1920, 1080, 30, 1, false},      {1920, 1080, 30000, 1001, true}, {1280, 720, 50, 1, false},
                        {720, 576, 25, 1, true},         {64, 64, 24000, 1001, false},    {100, 68, 60, 1, true}};
  for (const Spec& spec : specs) {
    Generator gen(spec);
    // A buffer that held another picture before, as a reused one does.
    std::vector<std::uint8_t> picture(gen.picture_bytes(), 0x5a);
    // One Generator draws all of these with jumps between them and across the counter's wrap at
    // 65536, so anything it keeps from one frame must not show in the next.
    for (const std::uint64_t n : {0ull, 1ull, 5ull, 29ull, 59ull, 61ull, 65535ull, 65536ull + 37, 1000003ull}) {
      gen.draw(n, picture);
      ASSERT_EQ(picture, reference_picture(spec, n)) << spec.width << "x" << spec.height << " frame " << n;
    }
  }
}

// A consumer that hands every picture's buffer back, as the encoder does.
TEST(TestSource, PicturesReuseHandedBackBuffers) {
  const Spec spec{64, 64, 200, 1, false};
  std::atomic<bool> stop{false};
  auto buffers = std::make_shared<pool::Buffers>(4);
  std::uint64_t pictures = 0;
  Outputs out;
  out.buffers = buffers;
  out.video = [&](ndi::VideoFrame&& f) {
    // Must come before the buffer is moved out below.
    EXPECT_EQ(read_counter(f), static_cast<std::uint16_t>(pictures));
    if (++pictures == 40) stop = true;
    buffers->give(std::move(f.data));
    return true;
  };
  run(spec, stop, out, nullptr);
  EXPECT_EQ(pictures, 40u);
  // Each buffer is back in the pool before the next picture is drawn, so a single allocation
  // serves all 40.
  EXPECT_EQ(buffers->fresh(), 1u);
}

TEST(TestSource, RefusedPictureKeepsItsBufferForTheNext) {
  const Spec spec{64, 64, 200, 1, false};
  std::atomic<bool> stop{false};
  auto buffers = std::make_shared<pool::Buffers>(4);
  int offered = 0;
  Outputs out;
  out.buffers = buffers;
  out.video = [&](ndi::VideoFrame&&) {  // a full queue leaves the picture alone
    if (++offered == 20) stop = true;
    return false;
  };
  run(spec, stop, out, nullptr);
  EXPECT_EQ(offered, 20);
  // Nothing is given back here; run() must itself keep the buffer of a refused picture and draw
  // the next one into it.
  EXPECT_EQ(buffers->fresh(), 1u);
}

TEST(TestSource, StopIsSeenBetweenSlowFrames) {
  // One frame a second: a stop arrives within the wait for the next one.
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  Outputs out;
  out.video = [&](ndi::VideoFrame&&) {
    ++frames;
    return true;
  };
  std::thread source([&] { run(Spec{64, 64, 1, 1, false}, stop, out, nullptr); });
  while (frames.load() == 0) std::this_thread::yield();
  stop = true;
  source.join();
  // A loop that looked at the flag only before its wait would still deliver a second picture.
  EXPECT_EQ(frames.load(), 1);
}

}  // namespace
}  // namespace quorvel::testsrc
