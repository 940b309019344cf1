/*
 * Checks how codec settings turn into a concrete encoder or decoder, and what text explains the
 * choice or the refusal. The same choices run twice: once where no NVIDIA driver is found, and
 * once against a fake driver library that answers for CUDA, NVENC and NVDEC. A Gpu object is
 * passed to each open call; it probes the driver when first needed and keeps the result, so a test
 * that wants a fresh probe builds a new Gpu. Opened codecs are then fed a few pictures or bytes to
 * show that the factory's result works.
 */
#include "media/codec.hpp"

#include <gtest/gtest.h>

#include "support/fake_nvidia.hpp"
#include "support/media_util.hpp"

namespace quorvel::codec {
namespace {

// Case and the dot in the name do not matter, but the word must match in full: a leading space is
// enough to give no codec.
TEST(CodecParse, Words) {
  const struct {
    const char* word;
    std::optional<Codec> codec;
  } cases[] = {
      {"h264", Codec{Codec::h264}}, {"H.264", Codec{Codec::h264}}, {"AVC", Codec{Codec::h264}},
      {"h265", Codec{Codec::hevc}}, {"h.265", Codec{Codec::hevc}}, {"HeVc", Codec{Codec::hevc}},
      {" h264", std::nullopt},      {"", std::nullopt},             {"mpeg2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Codec::parse(c.word), c.codec) << c.word;
}


// 30000/1001 fps for 0.5 s is 14.985 frames, rounded to 15. A zero denominator counts as 1 (25/0
// for 2 s gives 50), and 0/0 acts as one frame per second. The result is held between 1 and
// 4294967295, so zero, negative and huge durations still give a usable GOP.
TEST(GopFrames, RoundedInDoublePrecision) {
  const struct {
    std::int32_t num, den;
    float seconds;
    std::uint32_t frames;
  } cases[] = {
      {30000, 1001, 0.5f, 15}, {30000, 1001, 0.0f, 1}, {25, 0, 2.0f, 50},   {25, 1, 2.0f, 50},
      {0, 0, 3.0f, 3},         {50, 1, 0.01f, 1},      {25, 1, -1.0f, 1},  {25, 1, 1e30f, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(gop_frames(c.num, c.den, c.seconds), c.frames) << c.num << "/" << c.den << " " << c.seconds;
}

// Fields not set here keep the defaults of VideoConfig. The GOP checks below lean on that: 50
// frames at 25 fps and 60 at 30000/1001 fps both come from the default gop_seconds.
config::VideoConfig video(const char* codec, const char* encoder, const char* scan) {
  config::VideoConfig v;
  v.codec = codec;
  v.encoder = encoder;
  v.scan = scan;
  v.bitrate_kbps = 1000;
  return v;
}

// On these machines there is no NVIDIA driver: every hardware path ends in
// the CUDA driver's "not found" text.
constexpr const char* kNoCuda = "CUDA driver library not found (libcuda.so.1)";

// A row with an empty description expects a refusal with the exact error text; the others expect
// an encoder. "auto" falls back to software, and for H.264 the description says why NVENC was not
// used, while an explicit "nvenc" fails instead of falling back. The encoder word is compared with
// its case: "NVENC" in capitals takes the software path without a note.
TEST(OpenEncoder, ChoicesWithoutGpu) {
  const struct {
    config::VideoConfig settings;
    bool interlaced;
    std::string description;  // empty: refused
    std::string error;
  } cases[] = {
      {video("h264", "auto", "auto"), false, std::string("OpenH264 (software) — NVENC not used: ") + kNoCuda, ""},
      {video("h264", "auto", "auto"), true,
       std::string("OpenH264 (software) — NVENC not used: ") + kNoCuda +
           " — interlaced source coded as progressive frames (field coding needs NVENC H.264)",
       ""},
      {video("AVC", "software", "auto"), true,
       "OpenH264 (software) — interlaced source coded as progressive frames (field coding needs NVENC H.264)", ""},
      {video("h264", "software", "progressive"), false, "OpenH264 (software)", ""},
      {video("h264", "NVENC", "auto"), false, "OpenH264 (software)", ""},
      {video("hevc", "auto", "auto"), true, "x265 (software, runtime library)", ""},
      {video("h.265", "software", "progressive"), false, "x265 (software, runtime library)", ""},
      {video("h264", "nvenc", "auto"), false, "", std::string("NVENC requested but unavailable: ") + kNoCuda},
      {video("hevc", "nvenc", "progressive"), false, "", std::string("NVENC requested but unavailable: ") + kNoCuda},
      {video("h264", "software", "interlaced"), false, "",
       "interlaced (field-coded) output needs NVENC H.264: no NVIDIA GPU"},
      {video("h264", "auto", "interlaced"), true, "",
       std::string("interlaced (field-coded) output needs NVENC H.264: ") + kNoCuda},
      {video("hevc", "auto", "interlaced"), true, "",
       "interlaced HEVC is not available (NVENC has no HEVC field mode); use H.264 for a 1080i feed"},
      {video("mpeg2", "auto", "auto"), false, "", "unknown codec \"mpeg2\""},
  };
  for (const auto& c : cases) {
    // A new holder for each row, because a Gpu remembers its probe and would carry the outcome of
    // one row into the next.
    Gpu gpu;
    auto opened = open_encoder(c.settings, 320, 240, 25, 1, c.interlaced, gpu);
    const std::string label = c.settings.codec + "/" + c.settings.encoder + "/" + c.settings.scan;
    if (c.description.empty()) {
      ASSERT_FALSE(opened) << label;
      EXPECT_EQ(opened.error().full(), c.error) << label;
    } else {
      ASSERT_TRUE(opened) << label << ": " << opened.error().full();
      EXPECT_EQ(opened->description, c.description) << label;
      EXPECT_EQ(opened->codec.width(), 320u);
      EXPECT_EQ(opened->codec.height(), 240u);
      EXPECT_EQ(opened->codec.fps_num(), 25);
      EXPECT_EQ(opened->codec.fps_den(), 1);
      EXPECT_EQ(opened->codec.gop(), 50u);
    }
  }
}

TEST(OpenEncoder, HevcInterlacedIsRefusedBeforeAnyGpuProbe) {
  Gpu gpu;
  auto opened = open_encoder(video("hevc", "auto", "interlaced"), 1920, 1080, 25, 1, true, gpu);
  ASSERT_FALSE(opened);
  // The combination can be refused from the settings alone, so the driver must not be loaded just
  // to say no.
  EXPECT_FALSE(gpu.tried());
}

TEST(OpenEncoder, OpenedEncoderEncodes) {
  Gpu gpu;
  for (const char* codec : {"h264", "hevc"}) {
    auto opened = open_encoder(video(codec, "auto", "auto"), 320, 240, 25, 1, false, gpu);
    ASSERT_TRUE(opened) << opened.error().full();
    const auto pic = test::test_picture(320, 240, 0);
    auto unit = opened->codec.encode(pic, 0);
    ASSERT_TRUE(unit) << unit.error().full();
    ASSERT_TRUE(unit->has_value());
    // The first unit has to be a key frame, since a decoder has nothing earlier to refer to.
    EXPECT_TRUE((*unit)->key);
    EXPECT_GE((*unit)->bytes.size(), 4u);
    EXPECT_EQ((*unit)->bytes[2] | (*unit)->bytes[3], 1);  // starts with a start code
  }
}

// As for the encoders, "auto" falls back to software and a lower-case "nvdec" is refused when the
// driver is absent. "NVDEC" in capitals is not taken as the hardware word and gives the software
// decoder.
TEST(OpenDecoder, ChoicesWithoutGpu) {
  const struct {
    bool hevc;
    const char* word;
    std::string description;
    std::string error;
  } cases[] = {
      {false, "auto", "OpenH264 (software)", ""},
      {true, "auto", "libde265 (software, runtime library)", ""},
      {true, "software", "libde265 (software, runtime library)", ""},
      {false, "NVDEC", "OpenH264 (software)", ""},
      {false, "nvdec", "", std::string("NVDEC requested but unavailable: ") + kNoCuda},
      {true, "nvdec", "", std::string("NVDEC requested but unavailable: ") + kNoCuda},
  };
  for (const auto& c : cases) {
    Gpu gpu;
    auto opened = open_decoder(c.hevc, c.word, gpu);
    if (c.description.empty()) {
      ASSERT_FALSE(opened) << c.word;
      EXPECT_EQ(opened.error().full(), c.error);
    } else {
      ASSERT_TRUE(opened) << c.word << ": " << opened.error().full();
      EXPECT_EQ(opened->description, c.description);
    }
    // The software word must not touch the driver at all, and neither does the capitalised
    // "NVDEC"; of the words in this table just "auto" and "nvdec" cause a probe.
    EXPECT_EQ(gpu.tried(), std::string(c.word) == "auto" || std::string(c.word) == "nvdec") << c.word;
  }
}

TEST(Gpu, ProbesOnceAndRemembersWhy) {
  Gpu gpu;
  EXPECT_FALSE(gpu.tried());
  EXPECT_FALSE(gpu.error());
  // This call does the probe. The reads of tried() and error() before it must leave the holder
  // untouched, or error() would already carry the driver text.
  EXPECT_EQ(gpu.context(), nullptr);
  EXPECT_TRUE(gpu.tried());
  EXPECT_EQ(gpu.error(), std::optional<std::string>(kNoCuda));
  // The configured library name goes into the message, so a user can see which file was looked
  // for.
  Gpu named(Drivers{.cuda = "libcuda-absent.so.1"});
  EXPECT_EQ(named.context(), nullptr);
  EXPECT_EQ(named.error(), std::optional<std::string>("CUDA driver library not found (libcuda-absent.so.1)"));
}

// The same choices with a GPU: the stand-in driver answers for CUDA, NVENC
// and NVDEC.
Drivers fake_drivers() { return Drivers{QUORVEL_FAKE_NVIDIA, QUORVEL_FAKE_NVIDIA, QUORVEL_FAKE_NVIDIA}; }

// A key frame asked for mid-GOP comes out as one, for each encoder; the
// pictures around it stay as the GOP has them.
TEST(OpenEncoder, AnAskedKeyFrameComesOut) {
  // Returns the indices of the encode calls that gave a key unit. With an encoder that delays its
  // output such an index is later than the picture it belongs to. Nothing is flushed at the end,
  // so enough pictures must follow the asked one to push its unit out. The timestamp step of 3600
  // is one picture at 25 fps on a 90 kHz clock.
  const auto keys_of = [](VideoEnc& enc, int frames, int asked) {
    std::vector<int> keys;
    for (int n = 0; n < frames; ++n) {
      const auto pic = test::test_picture(enc.width(), enc.height(), static_cast<std::uint32_t>(n));
      auto unit = enc.encode(pic, n * 3600, n == asked);
      EXPECT_TRUE(unit) << unit.error().full();
      if (unit && *unit && (*unit)->key) keys.push_back(n);
    }
    return keys;
  };
  Gpu gpu;
  for (const char* codec : {"h264", "hevc"}) {
    auto settings = video(codec, "auto", "auto");
    // 10 s at 25 fps is a GOP of 250 pictures, far more than the 40 sent, so a second key frame
    // can come only from the request at picture 20.
    settings.gop_seconds = 10.0f;
    auto opened = open_encoder(settings, 320, 240, 25, 1, false, gpu);
    ASSERT_TRUE(opened) << opened.error().full();
    // Software encoders that hold pictures back (x265's look-ahead) give
    // units later than their pictures: count them, not the positions.
    const auto keys = keys_of(opened->codec, 40, 20);
    EXPECT_EQ(keys.size(), 2u) << codec;
    if (!keys.empty()) {
      EXPECT_EQ(keys.front(), 0) << codec;
    }
  }
  FakeNvidia* fake = open_fake_nvidia();
  ASSERT_NE(fake, nullptr);
  Gpu nvidia(fake_drivers());
  auto nvenc = open_encoder(video("h264", "nvenc", "auto"), 64, 48, 25, 1, false, nvidia);
  ASSERT_TRUE(nvenc) << nvenc.error().full();
  // Here units come out with their own pictures, so the exact positions can be compared. The
  // default GOP of 50 is longer than the 10 pictures sent and adds no key of its own.
  EXPECT_EQ(keys_of(nvenc->codec, 10, 5), (std::vector<int>{0, 5}));
}

TEST(OpenEncoder, ChoicesWithFakeGpu) {
  FakeNvidia* fake = open_fake_nvidia();
  ASSERT_NE(fake, nullptr);
  const struct {
    config::VideoConfig settings;
    bool interlaced;
    // What the fake driver reports for field coding: with 1 NVENC can code interlaced pictures,
    // with 0 it cannot. An interlaced source on "auto" then falls back to progressive software
    // coding, but a scan of "interlaced" is refused, since software cannot meet it.
    int field_caps;
    std::string description;
    std::string error;
  } cases[] = {
      {video("h264", "auto", "auto"), false, 1, "NVENC H.264 on Fake RTX", ""},
      {video("hevc", "nvenc", "auto"), true, 1, "NVENC HEVC on Fake RTX", ""},
      {video("h264", "auto", "auto"), true, 1, "NVENC H.264 interlaced (field pictures, TFF) on Fake RTX", ""},
      {video("h264", "nvenc", "interlaced"), false, 1, "NVENC H.264 interlaced (field pictures, TFF) on Fake RTX", ""},
      {video("h264", "software", "auto"), false, 1, "OpenH264 (software)", ""},
      {video("h264", "auto", "auto"), true, 0,
       "OpenH264 (software) — NVENC not used: this GPU's NVENC cannot field-encode (NVIDIA removed interlaced "
       "H.264 after the Turing generation) — 1080i needs a Pascal/Turing card — interlaced source coded as "
       "progressive frames (field coding needs NVENC H.264)",
       ""},
      {video("h264", "auto", "interlaced"), false, 0, "",
       "interlaced (field-coded) output needs NVENC H.264: this GPU's NVENC cannot field-encode (NVIDIA removed "
       "interlaced H.264 after the Turing generation) — 1080i needs a Pascal/Turing card"},
  };
  for (const auto& c : cases) {
    // Set before the encoder is opened, because the capability is asked for while opening. The
    // fake is shared by the rows, so each row must write its own value.
    fake->field_caps = c.field_caps;
    Gpu gpu(fake_drivers());
    auto opened = open_encoder(c.settings, 64, 48, 30000, 1001, c.interlaced, gpu);
    if (c.description.empty()) {
      ASSERT_FALSE(opened) << c.error;
      EXPECT_EQ(opened.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(opened->description, c.description);
    // 30000/1001 fps for two seconds is 59.94 frames, rounded to 60.
    EXPECT_EQ(opened->codec.gop(), 60u);
  }
}

TEST(OpenEncoder, NvencFailureFallsBackWithItsNote) {
  FakeNvidia* fake = open_fake_nvidia();
  ASSERT_NE(fake, nullptr);
  // CUDA loads here and only the encode library is absent, so the note must name that library and
  // not CUDA.
  Gpu gpu(Drivers{QUORVEL_FAKE_NVIDIA, "libnvidia-encode-absent.so.1", QUORVEL_FAKE_NVIDIA});
  auto h264 = open_encoder(video("h264", "auto", "auto"), 64, 48, 25, 1, false, gpu);
  ASSERT_TRUE(h264) << h264.error().full();
  EXPECT_EQ(h264->description,
            "OpenH264 (software) — NVENC not used: NVENC library not found (libnvidia-encode-absent.so.1)");
  auto hevc = open_encoder(video("hevc", "auto", "auto"), 320, 240, 25, 1, false, gpu);
  ASSERT_TRUE(hevc) << hevc.error().full();
  // The HEVC fallback gives the plain software description; the reason NVENC was passed over is
  // added for H.264 alone.
  EXPECT_EQ(hevc->description, "x265 (software, runtime library)");
  EXPECT_EQ(fake->cuda_init_calls, 1);  // one probe for the thread's holder
}

TEST(OpenDecoder, ChoicesWithFakeGpu) {
  FakeNvidia* fake = open_fake_nvidia();
  ASSERT_NE(fake, nullptr);
  Gpu gpu(fake_drivers());
  auto h264 = open_decoder(false, "auto", gpu);
  ASSERT_TRUE(h264) << h264.error().full();
  EXPECT_EQ(h264->description, "NVDEC H.264 on Fake RTX");
  auto hevc = open_decoder(true, "nvdec", gpu);
  ASSERT_TRUE(hevc) << hevc.error().full();
  EXPECT_EQ(hevc->description, "NVDEC HEVC on Fake RTX");
  // Both decoders were opened through one Gpu, so CUDA was initialised once and its context served
  // both.
  EXPECT_EQ(fake->cuda_init_calls, 1);
  // NVDEC's pictures come through the factory with their own timestamps;
  // it holds nothing back to flush.
  auto frames = hevc->codec.decode(std::vector<std::uint8_t>{0, 0, 1, 0x40}, 777);
  ASSERT_TRUE(frames) << frames.error().full();
  ASSERT_EQ(frames->size(), 1u);
  // The timestamp given with the input comes back on the picture unchanged.
  EXPECT_EQ(frames->front().second, 777u);
  auto flushed = hevc->codec.flush();
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->empty());

  // CUDA is present and the decode library is not. The explicit word then fails with that
  // library's name, while "auto" with the same holder still finds a software decoder.
  Gpu no_nvdec(Drivers{QUORVEL_FAKE_NVIDIA, QUORVEL_FAKE_NVIDIA, "libnvcuvid-absent.so.1"});
  auto refused = open_decoder(true, "nvdec", no_nvdec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "NVDEC requested but unavailable: NVDEC library not found (libnvcuvid-absent.so.1)");
  auto software = open_decoder(false, "auto", no_nvdec);
  ASSERT_TRUE(software);
  EXPECT_EQ(software->description, "OpenH264 (software)");
}

}  // namespace
}  // namespace quorvel::codec
