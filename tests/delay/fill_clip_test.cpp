/*
 * Exercises clip loading end to end: small media files are generated in a temporary directory,
 * decoded through Clip::load, and the resulting pictures, times, sound and log lines are compared
 * with values worked out by hand. The load helper gathers the result and the log of one call, so a
 * test can check both together. Times are in 90 kHz ticks counted from the first picture, and
 * sound is interleaved 16-bit stereo that has to span the same length as the pictures. The last
 * test leaves files aside and feeds raw timestamps straight to the timestamp extender that handles
 * the 33-bit wrap.
 */
#include "delay/fill_clip.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/demux.hpp"
#include "support/fill_clip_util.hpp"

namespace quorvel::fill {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The expected numbers below follow from this raster: at 25 pictures a second one picture lasts
// 90000 / 25 = 3600 ticks, which is 48000 / 25 = 1920 sample frames of sound. Changing it means
// reworking them.
constexpr Raster kRaster{320, 180, 2, 25, 1, 48000, false};

// Holds the outcome of one load. The clip is either a value or an error, so tests assert on it
// before dereferencing; the log is filled in whichever way the load ends.
struct Loaded {
  result::Result<std::shared_ptr<const Clip>> clip;
  std::vector<std::string> log;
};

// The default byte limit is the largest 64-bit value, so memory never cuts a clip unless a test
// passes its own limit.
Loaded load(const std::string& path, double max_seconds = 20.0, std::uint64_t max_bytes = UINT64_MAX,
            const Raster& raster = kRaster) {
  std::vector<std::string> log;
  // The callback writes to the local log by reference, so it is valid only until this function
  // returns.
  auto clip = Clip::load(path, raster, ClipLimits{max_seconds, max_bytes}, [&](std::string l) { log.push_back(l); });
  return {std::move(clip), std::move(log)};
}

// Keeps the stored order and does not sort, so comparing the result also checks that the frames
// are in time order.
std::vector<std::uint64_t> times(const Clip& clip) {
  std::vector<std::uint64_t> out;
  for (const auto& f : clip.frames) out.push_back(f.time_90k);
  return out;
}

// RMS of channel 0 over sample frames [from, to).
double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  // Needs from < to and at least 2 * to samples: an empty range would divide by zero.
  double sum = 0;
  // Samples are interleaved in pairs, so index 2 * f is channel 0 of sample frame f. Widening to
  // double before multiplying keeps the sum free of integer overflow.
  for (std::size_t f = from; f < to; ++f) sum += double(s[2 * f]) * s[2 * f];
  return std::sqrt(sum / double(to - from));
}

// The first time, 1000, is subtracted from each, giving 0, 3600 and 7200. The gaps are both 3600,
// so the last picture lasts 3600 too and the clip ends at 10800. The shuffled case must give the
// same result from units stored out of time order.
TEST(FillClip, TimesStartAtZeroWithTheMedianPictureDuration) {
  const struct {
    const char* name;
    bool hevc;
    std::vector<std::uint64_t> pts;
  } cases[] = {
      {"h264", false, {1000, 4600, 8200}},
      {"hevc", true, {1000, 4600, 8200}},
      {"h264-shuffled", false, {8200, 1000, 4600}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::ClipSpec spec;
    spec.hevc = c.hevc;
    spec.video_pts = c.pts;
    spec.audio_pts = 1000;
    const std::string path = test::make_clip(dir, "clip.ts", spec);
    ASSERT_FALSE(path.empty()) << c.name;
    // The blanks around the path must be stripped, as clip.path is compared with the bare path
    // below.
    auto got = load("  " + path + " ");
    ASSERT_TRUE(got.clip) << c.name << ": " << got.clip.error().full();
    // The first dereference opens the result, the second the shared pointer inside it.
    const Clip& clip = **got.clip;
    EXPECT_EQ(clip.path, path);
    EXPECT_EQ(times(clip), (std::vector<std::uint64_t>{0, 3600, 7200})) << c.name;
    EXPECT_EQ(clip.duration_90k, 10800u) << c.name;
    EXPECT_EQ(clip.refused, 0u);
    EXPECT_FALSE(clip.cut);
    for (const auto& f : clip.frames) EXPECT_EQ(f.picture.size(), i420_bytes(320, 180));
    // 0.12 s of stereo at 48 kHz.
    EXPECT_EQ(clip.audio.size(), 5760u * 2) << c.name;
    // A successful load reports itself in exactly one line, which carries any note about a cut as
    // well.
    ASSERT_EQ(got.log.size(), 1u);
    EXPECT_THAT(got.log[0], MatchesRegex("fill: clip .*/clip.ts decoded: 3 frames, 0.12 s, 0 MB in [0-9.]+ s"));
  }
}

TEST(FillClip, OnePictureLastsOneRasterFrameAndClipMaxZeroKeepsOne) {
  test::TempDir dir;
  test::ClipSpec one;
  one.video_pts = {5000};
  auto single = load(test::make_clip(dir, "one.ts", one));
  ASSERT_TRUE(single.clip) << single.clip.error().full();
  // A single picture has no gap to measure, so its length comes from the raster: 3600 ticks, hence
  // the 1920 sample frames of silence.
  EXPECT_EQ((*single.clip)->duration_90k, 3600u);
  // No sound: silence of the full length.
  EXPECT_EQ((*single.clip)->audio, std::vector<std::int16_t>(1920 * 2, 0));

  test::ClipSpec three;
  // A limit of zero seconds still has to yield a usable clip, so the first picture stays and the
  // clip is marked as cut.
  auto cut = load(test::make_clip(dir, "three.ts", three), 0.0);
  ASSERT_TRUE(cut.clip) << cut.clip.error().full();
  EXPECT_EQ((*cut.clip)->frames.size(), 1u);
  EXPECT_TRUE((*cut.clip)->cut);
  ASSERT_EQ(cut.log.size(), 1u);
  EXPECT_THAT(cut.log[0], EndsWith(" (cut at clip_max_s 0)"));
  EXPECT_THAT(cut.log[0], HasSubstr("decoded: 1 frames"));
}

TEST(FillClip, SoundIsAlignedToTheFirstPicture) {
  // One second of pictures from 90000; the sound starts half a second after
  // them, or before them.
  std::vector<std::uint64_t> pts;
  // The last picture starts at 90000 + 24 * 3600 and lasts 3600, so the pictures span exactly
  // 90000 ticks.
  for (int i = 0; i < 25; ++i) pts.push_back(90000 + 3600 * i);
  const struct {
    const char* name;
    std::uint64_t audio_pts;
    bool leading_silence;
  } cases[] = {{"late", 90000 + 45000, true}, {"early", 90000 - 45000, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    test::ClipSpec spec;
    spec.video_pts = pts;
    spec.audio_pts = c.audio_pts;
    // Two seconds of sound cover the picture span in both cases: the early one runs from -0.5 s to
    // 1.5 s, the late one from 0.5 s to 2.5 s. What lies outside 0 to 1 s must be dropped, leaving
    // 48000 sample frames.
    spec.audio_seconds = 2.0;
    auto got = load(test::make_clip(dir, "clip.ts", spec));
    ASSERT_TRUE(got.clip) << c.name << ": " << got.clip.error().full();
    const auto& audio = (*got.clip)->audio;
    ASSERT_EQ((*got.clip)->duration_90k, 90000u);
    ASSERT_EQ(audio.size(), 48000u * 2) << c.name;
    if (c.leading_silence) {
      // 24000 sample frames of padding, then the tone (after the encoder's priming).
      EXPECT_EQ(std::vector<std::int16_t>(audio.begin(), audio.begin() + 24000 * 2),
                std::vector<std::int16_t>(24000 * 2, 0));
      // The range starts 4096 sample frames after the padding so that the quiet encoder priming
      // does not pull the level down.
      EXPECT_GT(rms(audio, 24000 + 4096, 48000), 1000.0) << c.name;
    } else {
      // The first half second (priming included) is cut: the tone from the start.
      EXPECT_GT(rms(audio, 0, 1024), 1000.0) << c.name;
      EXPECT_GT(rms(audio, 0, 48000), 1000.0) << c.name;
    }
  }
}

TEST(FillClip, ResynchronisesAndReadsAFileLargerThanOneReadInPackets) {
  test::TempDir dir;
  test::ClipSpec plain;
  plain.audio_pts = 1000;
  plain.null_packets = 3000;  // well over one read of the file
  test::ClipSpec spaced = plain;
  // Junk between packets breaks the regular packet spacing, so the reader has to find the next
  // packet start again. Times, sound and pictures must still match the plain file exactly.
  spaced.junk_before_packets = true;
  auto a = load(test::make_clip(dir, "plain.ts", plain));
  auto b = load(test::make_clip(dir, "spaced.ts", spaced));
  ASSERT_TRUE(a.clip) << a.clip.error().full();
  ASSERT_TRUE(b.clip) << b.clip.error().full();
  EXPECT_EQ(times(**b.clip), times(**a.clip));
  EXPECT_EQ((*b.clip)->frames.size(), 3u);
  EXPECT_EQ((*b.clip)->audio, (*a.clip)->audio);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*b.clip)->frames[i].picture, (*a.clip)->frames[i].picture);
}

TEST(FillClip, MemoryLimitKeepsWhatFits) {
  test::TempDir dir;
  test::ClipSpec spec;
  spec.video_pts = {0, 3600, 7200, 10800, 14400};
  spec.audio_pts = 0;
  // One I420 picture of 320x180 takes 320 * 180 * 3 / 2 = 86400 bytes, so the limit is 216000. Two
  // pictures use 172800 and a third would need 259200.
  const std::string path = test::make_clip(dir, "clip.ts", spec);
  // Room for two and a half pictures of the raster.
  const std::uint64_t limit = i420_bytes(320, 180) * 5 / 2;
  auto got = load(path, 20.0, limit);
  ASSERT_TRUE(got.clip) << got.clip.error().full();
  const Clip& clip = **got.clip;
  EXPECT_EQ(clip.frames.size(), 2u);
  EXPECT_TRUE(clip.memory_cut);
  // The two flags are separate: cut reports the time limit, memory_cut the byte limit.
  EXPECT_FALSE(clip.cut);
  EXPECT_EQ(clip.max_bytes, limit);
  // Length and sound follow the pictures kept, not the file: 2 * 3600 = 7200 ticks, or 0.08 s,
  // which is 3840 sample frames.
  EXPECT_EQ(clip.duration_90k, 7200u);
  EXPECT_EQ(clip.audio.size(), 3840u * 2);
  ASSERT_EQ(got.log.size(), 1u);
  EXPECT_THAT(got.log[0], EndsWith(" (cut at the memory limit of 0 MB)"));
  // Even a limit below one picture keeps the first.
  auto tiny = load(path, 20.0, 10);
  ASSERT_TRUE(tiny.clip);
  EXPECT_EQ((*tiny.clip)->frames.size(), 1u);
}

TEST(FillClip, FailuresNameTheFile) {
  test::TempDir dir;
  auto missing = load(dir / "absent.ts");
  ASSERT_FALSE(missing.clip);
  EXPECT_EQ(missing.clip.error().full(), "read " + dir / "absent.ts" + ": No such file or directory");

  const std::string text = dir / "notes.ts";
  // A run of the letter x contains no 0x47 sync byte, so no transport packet is found and no unit
  // reaches the decoder. That is why the count in the message is 0.
  test::write_file(text, std::vector<std::uint8_t>(5000, 'x'));
  auto not_ts = load(text);
  ASSERT_FALSE(not_ts.clip);
  EXPECT_EQ(not_ts.clip.error().full(),
            "no decodable video in " + text +
                " (0 units refused). The built-in H.264 decoder (OpenH264) takes constrained-baseline only: "
                "re-encode with \"-c:v libx264 -profile:v baseline -bf 0\", or use HEVC");
}

TEST(FillClip, UndecodableVideoCountsTheRefusedUnits) {
  // 4:4:4 H.264, which the built-in decoder cannot take.
  test::TempDir dir;
  test::ClipSpec spec;
  spec.video_pts = {0, 3600, 7200, 10800};
  spec.video_args = "-c:v libx264 -pix_fmt yuv444p -profile:v high444 -bf 0 -x264-params aud=1 -f h264";
  const std::string path = test::make_clip(dir, "444.ts", spec);
  ASSERT_FALSE(path.empty());
  auto got = load(path);
  ASSERT_FALSE(got.clip);
  EXPECT_THAT(got.clip.error().full(), StartsWith("no decodable video in " + path + " ("));
  EXPECT_THAT(got.clip.error().full(),
              EndsWith(" units refused). The built-in H.264 decoder (OpenH264) takes constrained-baseline only: "
                       "re-encode with \"-c:v libx264 -profile:v baseline -bf 0\", or use HEVC"));
  // The suffix check above would also accept a count of zero, so this line is what proves that
  // refused units were counted.
  EXPECT_THAT(got.clip.error().full(), Not(HasSubstr("(0 units refused)")));
}

TEST(FillClip, WithBFramesKeepsPicturesInDisplayOrder) {
  // Each picture is brighter than the one before; ffmpeg writes the stream
  // with B-frames, so units come in another order than their times.
  for (const char* codec : {"-c:v libx265 -x265-params bframes=3:b-adapt=0:log-level=error",
                            "-c:v libx264 -bf 3"}) {
    SCOPED_TRACE(codec);
    test::TempDir dir;
    const std::string path = dir / "bframes.ts";
    int code = -1;
    test::run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"color=c=black:s=64x64:r=25,"
              "geq=lum='16+8*N':cb=128:cr=128\" -frames:v 20 -pix_fmt yuv420p " + std::string(codec) +
              " -f mpegts '" + path + "' </dev/null",
              &code);
    ASSERT_EQ(code, 0);
    // The raster matches the 64x64 source, so the brightness check reads pictures that need no
    // scaling.
    auto got = load(path, 20.0, UINT64_MAX, Raster{64, 64, 2, 25, 1, 48000, false});
    ASSERT_TRUE(got.clip) << got.clip.error().full();
    const Clip& clip = **got.clip;
    ASSERT_EQ(clip.frames.size(), 20u);
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      EXPECT_EQ(clip.frames[i].time_90k, 3600 * i);
      // The index is row 32, column 32 of the luma plane, the middle of the picture. Neighbouring
      // pictures differ by 8, so a tolerance of 3 absorbs coding loss yet still catches two
      // swapped pictures.
      EXPECT_NEAR(clip.frames[i].picture[32 * 64 + 32], 16 + 8 * i, 3) << "picture " << i;
    }
  }
}

// Each value is placed in the wrap period that brings it nearest to the preceding ones. After wrap
// - 3600, a raw 0 is 3600 ticks ahead rather than almost a full period back, so it becomes wrap.
// The raw value wrap - 1800 then lies 5400 ticks behind wrap + 3600 and stays in the earlier
// period, as reordered units require.
TEST(FillClip, UnwrapFollowsTheThirtyThreeBitWrap) {
  const std::uint64_t wrap = std::uint64_t{1} << 33;
  demux::PtsExtender u;
  EXPECT_EQ(u.extend(wrap - 3600), wrap - 3600);  // the first is taken as it is
  EXPECT_EQ(u.extend(0), wrap);  // wrapped forward
  EXPECT_EQ(u.extend(3600), wrap + 3600);
  EXPECT_EQ(u.extend(wrap - 1800), wrap - 1800);  // a unit from before the wrap
  demux::PtsExtender fresh;
  EXPECT_EQ(fresh.extend(wrap - 1), wrap - 1);
  EXPECT_EQ(fresh.extend(wrap - 2), wrap - 2);  // no wrap back below zero
}

}  // namespace
}  // namespace quorvel::fill
