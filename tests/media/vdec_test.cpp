/*
 * Runs the software H.264 and HEVC decoders on streams encoded by ffmpeg and compares picture
 * count, size, order and timestamps with what went in or with what ffprobe and ffmpeg report.
 * Streams are decoded one access unit at a time and then flushed, since a decoder may hold
 * pictures back until the end. One test goes through a transport stream and the demultiplexer, so
 * that real B-frame timestamps reach the decoder. Others cover plane packing, undecodable and
 * 10-bit input, and library loading. ffmpeg, ffprobe and libde265 must be installed.
 */
#include "media/vdec.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/codec.hpp"
#include "media/demux.hpp"
#include "media/hevc_de265.hpp"
#include "support/media_util.hpp"

namespace quorvel::vdec {
namespace {

// Counts the pictures ffprobe decodes from the first video stream, as an outside reference.
// csv=p=0 leaves the bare number for atoi, which turns empty output into 0.
int ffprobe_count(const std::string& path) {
  return std::atoi(test::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames -of csv=p=0 '" + path + "'").c_str());
}

TEST(Pack, TightPlanesFromPaddedStrides) {
  // Chroma sides are halved and rounded down: 1281 x 721 gives 923'601 luma bytes plus twice 640 x
  // 360, or 1'384'401. The odd last column and row get no chroma sample of their own.
  const struct {
    std::uint32_t w, h;
    std::size_t y_stride, c_stride, size;
  } cases[] = {
      {1280, 720, 1344, 672, 1'382'400},
      {1281, 721, 1281, 641, 1'384'401},
      {2, 2, 32, 16, 6},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> y(c.y_stride * c.h), u(c.c_stride * (c.h / 2)), v(c.c_stride * (c.h / 2));
    // Each luma row holds its own number, so swapped rows show, and columns past the width hold
    // 0xee. Row numbers wrap at 256; the check below casts in the same way.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i % c.y_stride < c.w ? i / c.y_stride : 0xee);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i % c.c_stride < c.w / 2 ? 1 : 0xee);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % c.c_stride < c.w / 2 ? 2 : 0xee);
    const DecodedFrame f = pack({y.data(), u.data(), v.data(), c.y_stride, c.c_stride, c.w, c.h});
    ASSERT_EQ(f.data.size(), c.size) << c.w;
    EXPECT_EQ(i420_size(c.w, c.h), c.size);
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    EXPECT_FALSE(f.interlaced);
    const std::size_t luma = std::size_t{c.w} * c.h, chroma = std::size_t{c.w / 2} * (c.h / 2);
    // No padding byte leaks into the packed picture, and rows keep their order.
    for (std::size_t i = 0; i < luma; ++i) ASSERT_EQ(f.data[i], static_cast<std::uint8_t>(i / c.w)) << i;
    for (std::size_t i = 0; i < chroma; ++i) ASSERT_EQ(f.data[luma + i], 1) << i;
    for (std::size_t i = 0; i < chroma; ++i) ASSERT_EQ(f.data[luma + chroma + i], 2) << i;
  }
}

// Decodes a whole stream access unit by access unit through the factory,
// then flushes; returns the pictures with their timestamps.
std::vector<TimedFrame> decode_all(codec::VideoDec& dec, const std::vector<std::uint8_t>& stream, bool hevc) {
  std::vector<TimedFrame> out;
  std::uint64_t pts = 90000;
  for (const auto& au : test::split_access_units(stream, hevc)) {
    auto frames = dec.decode(au, pts);
    // A failed unit is recorded and the loop goes on. The text after << is built only when the
    // check fails, so error() is not called on a good result.
    EXPECT_TRUE(frames) << frames.error().full();
    if (frames) for (auto& f : *frames) out.push_back(std::move(f));
    // The time advances for a failed unit too, so unit i has 90000 + 3600 * i, the value the
    // callers compare with.
    pts += 3600;
  }
  // Pictures still held for reordering come out here; leaving this out could make the counts fall
  // short.
  auto rest = dec.flush();
  EXPECT_TRUE(rest) << rest.error().full();
  if (rest) for (auto& f : *rest) out.push_back(std::move(f));
  return out;
}

TEST(OpenH264Decoder, DecodesFfmpegStreamsOfEveryProfile) {
  // H.264 codes whole 16-line macroblock rows, so 1080 lines are stored as 1088 and cropped. The
  // last case checks that the cropped height comes out.
  const struct {
    const char* args;
    const char* size;
    std::uint32_t w, h;
    int frames;
  } cases[] = {
      {"-profile:v baseline", "320x240", 320, 240, 20},
      {"-profile:v main -bf 0", "320x240", 320, 240, 20},
      {"-profile:v high -bf 2", "320x240", 320, 240, 20},
      {"-profile:v baseline", "1920x1080", 1920, 1080, 3},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir / "in.h264";
    ASSERT_TRUE(test::make_stream(path, c.size, c.frames,
                                  std::string("-c:v libx264 -pix_fmt yuv420p -x264-params aud=1 -f h264 ") + c.args));
    codec::Gpu gpu;
    auto dec = codec::open_decoder(false, "software", gpu);
    ASSERT_TRUE(dec) << dec.error().full();
    EXPECT_EQ(dec->description, "OpenH264 (software)");
    const auto frames = decode_all(dec->codec, test::read_file(path), false);
    EXPECT_EQ(static_cast<int>(frames.size()), ffprobe_count(path)) << c.args;
    EXPECT_EQ(static_cast<int>(frames.size()), c.frames) << c.args;
    for (const auto& [f, pts] : frames) {
      EXPECT_EQ(f.width, c.w);
      EXPECT_EQ(f.height, c.h);
      EXPECT_EQ(f.data.size(), i420_size(c.w, c.h));
    }
    if (std::string(c.args).find("baseline") != std::string::npos && c.w == 320) {
      // Without reordering each picture carries the time of its own unit.
      for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].second, 90000 + 3600 * i);
    }
  }
}

// The video access units of an MPEG-TS file, as the decoder's demultiplexer
// hands them out (decode order, each with its own PTS).
std::vector<demux::Video> ts_video_units(const std::string& path, std::string* codec) {
  const std::vector<std::uint8_t> file = test::read_file(path);
  demux::Demux demux;
  std::vector<demux::Video> units;
  const auto take = [&](std::vector<demux::Es> es) {
    for (auto& e : es)
      if (auto* v = std::get_if<demux::Video>(&e)) units.push_back(std::move(*v));
  };
  // Feeds one 188-byte packet at a time and ignores an incomplete one at the end. The flush
  // afterwards collects what the demultiplexer still holds, such as a last unit that no later
  // packet has closed.
  for (std::size_t at = 0; at + 188 <= file.size(); at += 188) take(demux.push(std::span(file).subspan(at, 188)));
  take(demux.flush());
  *codec = demux.info().video_codec;
  return units;
}

// Encoders with B-frames send pictures out of display order: each decoded
// picture still carries the PTS of the unit that coded it, so the output is
// in strictly rising presentation order whatever order the units came in.
TEST(VideoDecoders, ReorderedPicturesKeepTheirOwnPresentationTime) {
  const struct {
    const char* args;
    bool hevc;
  } cases[] = {
      {"-c:v libx264 -bf 3", false},  // libx264's defaults otherwise: High, B-pyramid
      {"-c:v libx265 -x265-params bframes=4:log-level=error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    test::TempDir dir;
    const std::string path = dir / "in.ts";
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30 "
                            "-frames:v 90 -pix_fmt yuv420p " + std::string(c.args) + " -f mpegts '" + path +
                            "' </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string codec_name;
    const auto units = ts_video_units(path, &codec_name);
    ASSERT_EQ(units.size(), 90u);
    EXPECT_EQ(codec_name, c.hevc ? "HEVC" : "H.264");
    std::vector<std::uint64_t> in;
    // value() throws for a unit without a PTS, which ends the test before *u.pts is reached in the
    // decoding loop.
    for (const auto& u : units) in.push_back(u.pts.value());
    ASSERT_FALSE(std::is_sorted(in.begin(), in.end())) << "the stream has no B-frames";

    codec::Gpu gpu;
    auto dec = codec::open_decoder(c.hevc, "software", gpu);
    ASSERT_TRUE(dec) << dec.error().full();
    std::vector<TimedFrame> pictures;
    for (const auto& u : units) {
      auto frames = dec->codec.decode(u.data, *u.pts);
      ASSERT_TRUE(frames) << frames.error().full();
      for (auto& f : *frames) pictures.push_back(std::move(f));
    }
    auto rest = dec->codec.flush();
    ASSERT_TRUE(rest) << rest.error().full();
    for (auto& f : *rest) pictures.push_back(std::move(f));

    // Every picture, the ones held at the end included, once and in order.
    std::vector<std::uint64_t> out;
    for (const auto& [f, pts] : pictures) out.push_back(pts);
    // Sorted input times are the expected output. Equality also covers the count: a picture lost,
    // doubled or stamped with another one's time breaks it. The loop after it rules out two units
    // sharing a PTS.
    std::sort(in.begin(), in.end());
    EXPECT_EQ(out, in);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i], out[i - 1]) << "picture " << i;

    // And each one is the picture shown at that place: closer to ffmpeg's
    // picture there than to its neighbours (OpenH264's B-pictures are not
    // bit-exact, libde265's are).
    const std::string raw_path = dir / "out.yuv";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + path +
                           "' -f rawvideo -pix_fmt yuv420p '" + raw_path + "' </dev/null").c_str()),
              0);
    const std::vector<std::uint8_t> shown = test::read_file(raw_path);
    const std::size_t size = i420_size(320, 240);
    ASSERT_EQ(shown.size(), size * pictures.size());
    const auto distance = [&](const DecodedFrame& f, std::size_t k) {
      double sum = 0;
      // Sums squared luma differences against picture k of the raw file, which starts at k *
      // 115'200 bytes. Chroma is left out. A smaller sum means a closer match, and the moving test
      // pattern makes neighbours differ.
      for (std::size_t j = 0; j < std::size_t{320} * 240; ++j) {
        const double d = static_cast<double>(f.data[j]) - static_cast<double>(shown[k * size + j]);
        sum += d * d;
      }
      return sum;
    };
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const DecodedFrame& f = pictures[i].first;
      ASSERT_EQ(f.data.size(), size);
      const double here = distance(f, i);
      // The first picture has no predecessor, and i - 1 would wrap at 0; likewise the last one has
      // no successor.
      if (i > 0) {
        EXPECT_LT(here, distance(f, i - 1)) << "picture " << i;
      }
      if (i + 1 < pictures.size()) {
        EXPECT_LT(here, distance(f, i + 1)) << "picture " << i;
      }
    }
  }
}

TEST(OpenH264Decoder, UndecodableInputAndEmptyFlush) {
  auto dec = VideoDecoder::make();
  ASSERT_TRUE(dec) << dec.error().full();
  // A fresh decoder holds no picture, so flushing it succeeds with an empty result and is not an
  // error.
  auto flushed = dec->flush();
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->empty());
  // An IDR slice with no parameter sets before it.
  const std::vector<std::uint8_t> slice{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x12, 0x34};
  auto r = dec->decode(slice);
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(r.error().full().rfind("decode: ", 0), 0u) << r.error().full();
  // The decoder goes on with the next unit.
  test::TempDir dir;
  ASSERT_TRUE(test::make_stream(dir / "in.h264", "64x64", 2, "-c:v libx264 -pix_fmt yuv420p -x264-params aud=1 -profile:v baseline -f h264"));
  int pictures = 0;
  for (const auto& au : test::split_access_units(test::read_file(dir / "in.h264"), false)) {
    auto frame = dec->decode(au);
    ASSERT_TRUE(frame) << frame.error().full();
    // Here decode gives at most one picture per unit, and the bool adds 0 or 1. Nothing is
    // flushed, so both pictures must come straight from their own units, with no trace of the
    // earlier error.
    pictures += frame->has_value();
  }
  EXPECT_EQ(pictures, 2);
}

TEST(De265Decoder, DecodesFfmpegHevcWithPushedTimestamps) {
  const struct {
    const char* size;
    std::uint32_t w, h;
    int frames;
  } cases[] = {{"320x240", 320, 240, 20}, {"1920x1080", 1920, 1080, 3}};
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir / "in.hevc";
    // bframes=0 keeps decode order equal to display order, so picture i must carry the time of
    // unit i. That holds even if the decoder hands it out some units later.
    ASSERT_TRUE(test::make_stream(path, c.size, c.frames,
                                  "-c:v libx265 -pix_fmt yuv420p -x265-params aud=1:bframes=0:log-level=error -f hevc"));
    codec::Gpu gpu;
    auto dec = codec::open_decoder(true, "software", gpu);
    ASSERT_TRUE(dec) << dec.error().full();
    EXPECT_EQ(dec->description, "libde265 (software, runtime library)");
    auto frames = decode_all(dec->codec, test::read_file(path), true);
    EXPECT_EQ(static_cast<int>(frames.size()), ffprobe_count(path));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].first.width, c.w);
      EXPECT_EQ(frames[i].first.height, c.h);
      EXPECT_EQ(frames[i].first.data.size(), i420_size(c.w, c.h));
      EXPECT_EQ(frames[i].second, 90000 + 3600 * i);
    }
  }
}

TEST(De265Decoder, TenBitGivesNothingAndNoError) {
  test::TempDir dir;
  const std::string path = dir / "in.hevc";
  ASSERT_TRUE(test::make_stream(path, "320x240", 5,
                                "-c:v libx265 -pix_fmt yuv420p10le -x265-params aud=1:log-level=error -f hevc"));
  auto dec = hevc_de265::De265Decoder::make();
  ASSERT_TRUE(dec) << dec.error().full();
  std::uint64_t pts = 0;
  for (const auto& au : test::split_access_units(test::read_file(path), true)) {
    // 10-bit pictures yield success with an empty list, so a caller sees no error, only missing
    // pictures. The argument is the raised pts, so the first unit gets 3600.
    auto frames = dec->decode(au, pts += 3600);
    ASSERT_TRUE(frames) << frames.error().full();
    EXPECT_TRUE(frames->empty());
  }
}

TEST(De265Decoder, LibraryNames) {
  EXPECT_EQ(hevc_de265::library_names(), (std::vector<std::string>{"libde265.so.0", "libde265.so"}));
  // The error lists the names in the order given, so the expected text below is tied to this list
  // and to the exact wording in make.
  auto absent = hevc_de265::De265Decoder::make({"libde265-absent.so.0", "libde265-absent.so"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().full(),
            "libde265 not found (libde265-absent.so.0, libde265-absent.so) — no software HEVC decoder");
  // Only the second name present: it opens from that one.
  auto second = hevc_de265::De265Decoder::make({"libde265-absent.so.0", "libde265.so.0"});
  EXPECT_TRUE(second) << second.error().full();
  // A library without the entry points: the loader's text names the first missing.
  auto wrong = hevc_de265::De265Decoder::make({"libx265.so.199"});
  ASSERT_FALSE(wrong);
  // libx265 loads but lacks the de265 functions. It must be installed under exactly this name,
  // because a library that cannot be opened ends in the not-found error instead, without the
  // missing function's name.
  EXPECT_NE(wrong.error().full().find("de265_new_decoder"), std::string::npos) << wrong.error().full();
}

}  // namespace
}  // namespace quorvel::vdec

