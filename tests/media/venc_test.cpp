#include "media/venc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include "media/hevc_x265.hpp"
#include "media/vdec.hpp"
#include "support/media_util.hpp"

namespace quorvel::venc {
namespace {

TEST(OpenH264Settings, ProfileWords) {
  const struct {
    const char* word;
    int idc;
  } cases[] = {{"baseline", 66}, {"main", 77}, {"high", 100}, {"High", 100}, {"", 100}, {"Baseline", 100}};
  for (const auto& c : cases) EXPECT_EQ(profile_idc(c.word), c.idc) << c.word;
}

TEST(OpenH264Settings, LevelFromAreaAndRate) {
  const struct {
    std::uint32_t w, h;
    float rate;
    int level;
  } cases[] = {
      {1920, 1080, 25.0f, 40}, {1920, 1080, 50.0f, 42}, {1280, 720, 50.0f, 42},
      {1280, 720, 25.0f, 31},  {3840, 2160, 25.0f, 51}, {1920, 1088, 60.0f, 42},
      {1280, 720, 30000.0f / 1001.0f, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(level_idc(c.w, c.h, c.rate), c.level) << c.w << "x" << c.h << "@" << c.rate;
}

TEST(OpenH264Settings, WorkerThreadsAndGop) {
  EXPECT_EQ(worker_threads(0, 16), 8);
  EXPECT_EQ(worker_threads(0, 4), 4);
  EXPECT_EQ(worker_threads(0, 0), 2);
  EXPECT_EQ(worker_threads(3, 16), 3);
  EXPECT_EQ(gop_frames(0.5f, 30000, 1001), 15u);
  EXPECT_EQ(gop_frames(0.0f, 30000, 1001), 1u);
  EXPECT_EQ(gop_frames(2.0f, 25, 0), 50u);
}

// Automatic threads: slices only for an encoder alone in the process; one
// that starts beside others codes on its own thread. A set count holds.
TEST(OpenH264Settings, AutomaticThreadsBesideOtherEncoders) {
  const struct {
    std::uint32_t configured;
    unsigned processors, others;
    std::uint16_t threads;
  } cases[] = {{0, 8, 0, 8}, {0, 8, 1, 1}, {0, 16, 15, 1}, {0, 0, 3, 1}, {0, 0, 0, 2}, {4, 8, 15, 4}, {1, 8, 0, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(worker_threads(c.configured, c.processors, c.others), c.threads)
        << c.configured << " " << c.processors << " " << c.others;
}

TEST(OpenH264Settings, OneSlicePerWorkerThread) {
  const struct {
    std::uint16_t threads;
    std::uint32_t height;
    std::uint32_t slices;
  } cases[] = {{1, 1080, 1}, {4, 1080, 4}, {8, 1080, 8}, {16, 64, 4}, {40, 2160, kMaxSlices}, {0, 1080, 1}};
  for (const auto& c : cases) EXPECT_EQ(slice_count(c.threads, c.height), c.slices) << c.threads << " " << c.height;
}

// The coded slices (NAL types 1 and 5) of one Annex B access unit.
int slices_in(const std::vector<std::uint8_t>& unit) {
  int slices = 0;
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const int type = unit[i + 3] & 0x1f;
    if (type == 1 || type == 5) ++slices;
  }
  return slices;
}

// What a stream of access units decodes to, picture by picture, with our
// decoder fed unit by unit and with ffmpeg reading them as one raw stream.
struct BothDecoders {
  std::vector<std::vector<std::uint8_t>> ours, theirs;
  std::string errors;  // ours and ffmpeg's, empty when both read it cleanly
};

BothDecoders decode_both(const std::vector<std::vector<std::uint8_t>>& units, std::uint32_t w, std::uint32_t h) {
  BothDecoders out;
  auto decoder = vdec::VideoDecoder::make();
  if (!decoder) {
    out.errors = decoder.error().full();
    return out;
  }
  std::vector<std::uint8_t> stream;
  for (const auto& unit : units) {
    stream.insert(stream.end(), unit.begin(), unit.end());
    auto picture = decoder->decode(unit);
    if (!picture) {
      out.errors += picture.error().full() + "\n";
    } else if (*picture) {
      out.ours.push_back((*picture)->first.data);
    }
  }
  auto rest = decoder->flush();
  if (!rest) {
    out.errors += rest.error().full() + "\n";
  } else {
    for (auto& f : *rest) out.ours.push_back(f.first.data);
  }

  test::TempDir dir;
  test::write_file(dir / "out.h264", stream);
  int rc = -1;
  out.errors += test::run("ffmpeg -v error -nostdin -f h264 -i '" + (dir / "out.h264") +
                              "' -f rawvideo -pix_fmt yuv420p '" + (dir / "out.yuv") + "' 2>&1",
                          &rc);
  if (rc != 0) out.errors += "ffmpeg exit " + std::to_string(rc);
  const auto raw = test::read_file(dir / "out.yuv");
  const std::size_t picture = std::size_t{w} * h * 3 / 2;
  for (std::size_t at = 0; at + picture <= raw.size(); at += picture)
    out.theirs.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                            raw.begin() + static_cast<std::ptrdiff_t>(at + picture));
  return out;
}

// The threads setting gives each picture that many slices, and the stream
// decodes to the same pictures with our decoder and with ffmpeg.
TEST(OpenH264Encoder, ThreadsSettingGivesSlicesThatBothDecodersRead) {
  constexpr std::uint32_t kW = 1280, kH = 720, kFrames = 12;
  for (const std::uint32_t threads : {1u, 2u, 4u}) {
    config::VideoConfig settings;
    settings.threads = threads;
    settings.gop_seconds = 0.2f;  // key frames and P frames alike
    auto encoder = VideoEncoder::make(kW, kH, 50, 1, settings);
    ASSERT_TRUE(encoder) << encoder.error().full();
    std::vector<std::vector<std::uint8_t>> units;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      auto unit = encoder->encode(test::test_picture(kW, kH, n), std::int64_t{n} * 1800);
      ASSERT_TRUE(unit) << unit.error().full();
      ASSERT_TRUE(unit->has_value()) << "frame " << n;
      EXPECT_EQ(slices_in((*unit)->bytes), static_cast<int>(threads)) << threads << " threads, frame " << n;
      units.push_back((*unit)->bytes);
    }
    const BothDecoders decoded = decode_both(units, kW, kH);
    EXPECT_EQ(decoded.errors, "") << threads << " threads";
    ASSERT_EQ(decoded.ours.size(), kFrames) << threads << " threads";
    ASSERT_EQ(decoded.theirs.size(), kFrames) << threads << " threads";
    for (std::uint32_t n = 0; n < kFrames; ++n)
      EXPECT_TRUE(decoded.ours[n] == decoded.theirs[n]) << threads << " threads, frame " << n;
  }
}

// What automatic threads give a picture, counted in its slices: the
// processors' worth (at most 8) while the encoder is alone, one slice for an
// encoder made while another lives, and many again once it is alone anew.
TEST(OpenH264Encoder, AutomaticThreadsGiveSlicesOnlyToAnEncoderAlone) {
  constexpr std::uint32_t kW = 1280, kH = 720;
  const int alone = static_cast<int>(slice_count(worker_threads(0, std::thread::hardware_concurrency()), kH));
  const auto slices_of_first_picture = [&](VideoEncoder& encoder) {
    auto unit = encoder.encode(test::test_picture(kW, kH, 0), 0);
    EXPECT_TRUE(unit && unit->has_value());
    return unit && unit->has_value() ? slices_in((*unit)->bytes) : -1;
  };
  auto first = VideoEncoder::make(kW, kH, 50, 1, config::VideoConfig{});
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(slices_of_first_picture(*first), alone);
  {
    auto second = VideoEncoder::make(kW, kH, 50, 1, config::VideoConfig{});
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(slices_of_first_picture(*second), 1);
    config::VideoConfig set;
    set.threads = 2;
    auto third = VideoEncoder::make(kW, kH, 50, 1, set);
    ASSERT_TRUE(third) << third.error().full();
    EXPECT_EQ(slices_of_first_picture(*third), 2);
  }
  // A replacement made before the encoder it replaces is gone is not alone.
  auto replacement = VideoEncoder::make(kW, kH, 50, 1, config::VideoConfig{});
  ASSERT_TRUE(replacement) << replacement.error().full();
  *first = std::move(*replacement);
  EXPECT_EQ(slices_of_first_picture(*first), 1);
  first = result::Error("gone");
  replacement = result::Error("gone");
  auto again = VideoEncoder::make(kW, kH, 50, 1, config::VideoConfig{});
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(slices_of_first_picture(*again), alone);
}

// Luma PSNR in dB of a decoded picture against its source.
double luma_psnr(const std::vector<std::uint8_t>& decoded, const std::vector<std::uint8_t>& source,
                 std::size_t luma) {
  double squares = 0;
  for (std::size_t i = 0; i < luma; ++i) {
    const double d = static_cast<double>(decoded[i]) - static_cast<double>(source[i]);
    squares += d * d;
  }
  return squares == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(luma) / squares);
}

// An encoder that opened alone, and a second one that opens beside it before
// its picture 4 (both 720p50, GOP 10, 2000 kbit/s): the first leaves the
// shared workers at its next IDR, that of its GOP or a forced one, and
// codes one slice on its own thread from there, with its GOP, its pictures
// and its bitrate going on as before; a configured thread count never
// changes. The first's stream decodes cleanly with both decoders.
TEST(OpenH264Encoder, EncoderOpenedAloneTakesOneSliceAtItsNextIdrOnceAnotherOpens) {
  constexpr std::uint32_t kW = 1280, kH = 720, kFrames = 36, kSecondAt = 4, kKbps = 2000;
  const int alone = static_cast<int>(slice_count(worker_threads(0, std::thread::hardware_concurrency()), kH));
  if (alone < 2) GTEST_SKIP() << "one processor: an encoder alone has no slices to give up";
  const struct {
    const char* name;
    std::uint32_t threads;
    int forced_key;  // picture coded as a forced key frame, or -1
    int switch_at;   // first picture of one slice, or -1
    std::vector<int> keys;
  } cases[] = {
      {"at its GOP's IDR", 0, -1, 10, {0, 10, 20, 30}},
      {"at a forced key frame", 0, 6, 6, {0, 6, 16, 26}},
      {"configured threads", 4, 6, -1, {0, 6, 16, 26}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t process_threads = test::count_entries("/proc/self/task");
    config::VideoConfig settings;
    settings.threads = c.threads;
    settings.gop_seconds = 0.2f;
    settings.bitrate_kbps = kKbps;
    auto first = VideoEncoder::make(kW, kH, 50, 1, settings);
    ASSERT_TRUE(first) << first.error().full();
    std::optional<result::Result<VideoEncoder>> second;
    const int before = c.threads == 0 ? alone : static_cast<int>(c.threads);
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<int> keys;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      if (n == kSecondAt) {
        second = VideoEncoder::make(kW, kH, 50, 1, config::VideoConfig{});
        ASSERT_TRUE(*second) << (*second).error().full();
      }
      const auto picture = test::test_picture(kW, kH, n);
      const std::int64_t pts = 324000000 + std::int64_t{n} * 1800;
      // The switching call returns its own picture's unit, like every other.
      auto unit = first->encode(picture, pts, static_cast<int>(n) == c.forced_key);
      ASSERT_TRUE(unit) << unit.error().full();
      ASSERT_TRUE(unit->has_value()) << "picture " << n;
      const bool switched = c.switch_at >= 0 && static_cast<int>(n) >= c.switch_at;
      EXPECT_EQ(slices_in((*unit)->bytes), switched ? 1 : before) << "picture " << n;
      if ((*unit)->key) keys.push_back(static_cast<int>(n));
      units.push_back((*unit)->bytes);
      if (second) {
        auto beside = (**second).encode(picture, pts);
        ASSERT_TRUE(beside && beside->has_value()) << "picture " << n;
        EXPECT_EQ(slices_in((*beside)->bytes), 1) << "picture " << n;
      }
      // OpenH264's worker pool lives while the first uses it and ends with
      // its last user (the second never uses it).
      if (static_cast<int>(n) + 1 == c.switch_at) {
        EXPECT_GT(test::count_entries("/proc/self/task"), process_threads) << "picture " << n;
      } else if (static_cast<int>(n) == c.switch_at) {
        EXPECT_TRUE(test::eventually(
            [&] { return test::count_entries("/proc/self/task") == process_threads; }, std::chrono::seconds(2)))
            << test::count_entries("/proc/self/task") << " threads, " << process_threads << " before";
      }
    }
    EXPECT_EQ(keys, c.keys);
    if (c.switch_at < 0) {
      EXPECT_GT(test::count_entries("/proc/self/task"), process_threads);
    }

    // The rate control starts afresh at the switching IDR: the GOP from
    // there stays near the target, as the next one does.
    for (const int gop_start : {c.keys[1], c.keys[2]}) {
      std::size_t bytes = 0;
      for (int n = gop_start; n < gop_start + 10; ++n) bytes += units[static_cast<std::size_t>(n)].size();
      const double kbps = static_cast<double>(bytes) * 8 * 50 / 10 / 1000;
      EXPECT_GT(kbps, 0.75 * kKbps) << "GOP from picture " << gop_start;
      EXPECT_LT(kbps, 1.25 * kKbps) << "GOP from picture " << gop_start;
    }

    const BothDecoders decoded = decode_both(units, kW, kH);
    EXPECT_EQ(decoded.errors, "");
    ASSERT_EQ(decoded.ours.size(), kFrames);
    ASSERT_EQ(decoded.theirs.size(), kFrames);
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      EXPECT_TRUE(decoded.ours[n] == decoded.theirs[n]) << "picture " << n;
      EXPECT_GT(luma_psnr(decoded.ours[n], test::test_picture(kW, kH, n), std::size_t{kW} * kH), 35.0)
          << "picture " << n;
    }
  }
}

// An encoder alone codes exactly what it did before encoders could switch:
// its bytes match those of one set to the same thread count, through GOP
// and forced IDRs, also when a second encoder lived for a few pictures
// between two IDRs.
TEST(OpenH264Encoder, EncoderAloneCodesTheSameBytesAsBefore) {
  constexpr std::uint32_t kW = 1280, kH = 720, kFrames = 30;
  const std::uint16_t alone = worker_threads(0, std::thread::hardware_concurrency());
  const auto encode_all = [&](std::uint32_t threads, bool visitor) {
    config::VideoConfig settings;
    settings.threads = threads;
    settings.gop_seconds = 0.2f;
    std::vector<std::vector<std::uint8_t>> units;
    auto encoder = VideoEncoder::make(kW, kH, 50, 1, settings);
    EXPECT_TRUE(encoder) << encoder.error().full();
    if (!encoder) return units;
    std::optional<result::Result<VideoEncoder>> beside;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      if (visitor && n == 3) beside = VideoEncoder::make(kW, kH, 50, 1, config::VideoConfig{});
      if (visitor && n == 8) beside.reset();
      auto unit = encoder->encode(test::test_picture(kW, kH, n), std::int64_t{n} * 1800, n == 13);
      EXPECT_TRUE(unit && unit->has_value()) << "picture " << n;
      units.push_back(unit && unit->has_value() ? (*unit)->bytes : std::vector<std::uint8_t>{});
    }
    return units;
  };
  const auto expected = encode_all(alone, false);  // alone too: gone before the next
  for (const bool visitor : {false, true}) {
    const auto units = encode_all(0, visitor);
    ASSERT_EQ(units.size(), expected.size());
    for (std::size_t n = 0; n < units.size(); ++n)
      EXPECT_TRUE(units[n] == expected[n]) << (visitor ? "with a visitor, " : "") << "picture " << n;
  }
}

// ffprobe's reading of a raw stream: profile, level and the key-frame flags.
struct Probe {
  std::string profile;
  int level = 0;
  std::vector<int> keys;  // indices of key frames
  int frames = 0;
};

Probe probe(const std::string& path, const std::string& format) {
  Probe p;
  std::istringstream stream(test::run("ffprobe -v error -f " + format +
                                          " -select_streams v:0 -show_entries stream=profile,level "
                                          "-of default=nw=1:nk=1 '" + path + "'"));
  std::getline(stream, p.profile);
  stream >> p.level;
  std::istringstream frames(test::run("ffprobe -v error -f " + format +
                                          " -show_entries frame=key_frame -of csv=p=0 '" + path + "'"));
  for (std::string line; std::getline(frames, line);) {
    if (line.empty()) continue;
    if (line[0] == '1') p.keys.push_back(p.frames);
    ++p.frames;
  }
  return p;
}

TEST(OpenH264Encoder, EncodesProfilesLevelsAndGopThatFfprobeReads) {
  const struct {
    const char* word;
    const char* profile;
  } cases[] = {{"baseline", "Constrained Baseline"}, {"main", "Main"}, {"high", "High"}};
  for (const auto& c : cases) {
    config::VideoConfig settings;
    settings.profile = c.word;
    settings.gop_seconds = 0.5f;
    settings.bitrate_kbps = 2000;
    auto encoder = VideoEncoder::make(1280, 720, 30000, 1001, settings);
    ASSERT_TRUE(encoder) << encoder.error().full();
    EXPECT_EQ(encoder->gop(), 15u);
    std::vector<std::uint8_t> stream;
    std::vector<int> keys;
    for (std::uint32_t n = 0; n < 31; ++n) {
      const auto pic = test::test_picture(1280, 720, n);
      auto unit = encoder->encode(pic, 324000000 + std::int64_t{n} * 3003);
      ASSERT_TRUE(unit) << unit.error().full();
      ASSERT_TRUE(unit->has_value()) << "frame " << n;
      if ((*unit)->key) keys.push_back(static_cast<int>(n));
      stream.insert(stream.end(), (*unit)->bytes.begin(), (*unit)->bytes.end());
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 15, 30})) << c.word;
    test::TempDir dir;
    test::write_file(dir / "out.h264", stream);
    const Probe p = probe(dir / "out.h264", "h264");
    EXPECT_EQ(p.profile, c.profile) << c.word;
    EXPECT_EQ(p.level, 31) << c.word;
    EXPECT_EQ(p.frames, 31) << c.word;
    EXPECT_EQ(p.keys, (std::vector<int>{0, 15, 30})) << c.word;
  }
}

TEST(OpenH264Encoder, RefusesShortAndOversizedPictures) {
  auto encoder = VideoEncoder::make(64, 64, 25, 1, config::VideoConfig{});
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> short_pic(64 * 64 * 3 / 2 - 1);
  auto r = encoder->encode(short_pic, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "short frame");

  auto big = VideoEncoder::make(4096, 2160, 25, 1, config::VideoConfig{});
  ASSERT_TRUE(big);
  std::vector<std::uint8_t> pic(std::size_t{4096} * 2160 * 3 / 2, 16);
  auto refused = big->encode(pic, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "openh264 encode: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
}

TEST(X265Encoder, DebianLibraryEncodesHevcWithKeyFramesEveryGop) {
  auto encoder = hevc_x265::X265Encoder::make(640, 360, 25, 1, 1500, 10);
  ASSERT_TRUE(encoder) << encoder.error().full();
  std::vector<std::uint8_t> stream;
  std::vector<int> keys;
  int out = 0;
  for (std::uint32_t n = 0; n < 21; ++n) {
    const auto pic = test::test_picture(640, 360, n);
    auto unit = encoder->encode(pic, std::int64_t{n} * 3600);
    ASSERT_TRUE(unit) << unit.error().full();
    if (!unit->has_value()) continue;
    if ((*unit)->key) keys.push_back(out);
    ++out;
    stream.insert(stream.end(), (*unit)->bytes.begin(), (*unit)->bytes.end());
  }
  EXPECT_EQ(out, 21);  // zerolatency, no B-frames: one unit per picture
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));
  test::TempDir dir;
  test::write_file(dir / "out.hevc", stream);
  const Probe p = probe(dir / "out.hevc", "hevc");
  EXPECT_EQ(p.profile, "Main");
  EXPECT_EQ(p.frames, 21);
  EXPECT_EQ(p.keys, (std::vector<int>{0, 10, 20}));
}

TEST(X265Encoder, ShortFrame) {
  auto encoder = hevc_x265::X265Encoder::make(1920, 1080, 25, 1, 6000, 50);
  ASSERT_TRUE(encoder) << encoder.error().full();
  std::vector<std::uint8_t> pic(3'110'399);
  auto r = encoder->encode(pic, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "short frame");
}

TEST(X265Encoder, LibraryRefusals) {
  const struct {
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {{"libx265-absent.so.199", "libx265-absent.so"},
       "libx265 not found (libx265-absent.so.199, libx265-absent.so) — no software HEVC encoder"},
      // A library without any x265 entry point.
      {{"libde265.so.0"}, "libx265: no x265_api_get_<build> export for 8-bit"},
      // A library whose only entry point is for build 209.
      {{QUORVEL_FAKE_X265}, "libx265 build 209 found; this binary understands build 199 (x265 3.5)"},
  };
  for (const auto& c : cases) {
    auto r = hevc_x265::X265Encoder::make(640, 360, 25, 1, 1000, 25, c.names);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
  }
  EXPECT_EQ(hevc_x265::library_names(), (std::vector<std::string>{"libx265.so.199", "libx265.so"}));
}

TEST(X265Encoder, EncoderOpenFailure) {
  auto r = hevc_x265::X265Encoder::make(0, 0, 25, 1, 1000, 25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "x265: encoder_open failed");
}

}  // namespace
}  // namespace quorvel::venc
