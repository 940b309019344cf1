/*
 * Runs the CUDA context, NVENC encoder and NVDEC decoder wrappers against a fake driver library.
 * The state behind fake_ works both ways: tests set results and stream properties in it before a
 * call, and read back what the wrappers passed in or left open. A context comes first, and
 * encoders and decoders are then made on it. Inner scopes end the life of these objects so that
 * the counters can show whether sessions, buffers, parsers and contexts were released and whether
 * every context push was matched by a pop.
 */
#include <ffnvcodec/nvEncodeAPI.h>
#include <gtest/gtest.h>

#include "media/nv/cuda.hpp"
#include "media/nv/dec.hpp"
#include "media/nv/enc.hpp"
#include "support/fake_nvidia.hpp"
#include "support/media_util.hpp"

namespace quorvel::nv {
namespace {

constexpr const char* kFake = QUORVEL_FAKE_NVIDIA;

class FakeDriver : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use fake_ without
  // checking it.
  void SetUp() override {
    fake_ = open_fake_nvidia();
    ASSERT_NE(fake_, nullptr);
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  std::shared_ptr<cuda::Context> context() {
    auto driver = cuda::Cuda::load(kFake);
    EXPECT_TRUE(driver) << driver.error().full();
    auto ctx = cuda::Cuda::context(*driver, 0);
    EXPECT_TRUE(ctx) << ctx.error().full();
    return *ctx;
  }
  FakeNvidia* fake_ = nullptr;
};

TEST(Cuda, CheckAndMissingDriver) {
  EXPECT_TRUE(cuda::check(CUDA_SUCCESS, "cuInit"));
  auto st = cuda::check(static_cast<CUresult>(100), "cuDeviceGet");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "cuDeviceGet: CUDA error 100");
  // Relies on the default library being absent from the machine; the fake is not used in this
  // test.
  auto missing = cuda::Cuda::load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "CUDA driver library not found (libcuda.so.1)");
}

TEST_F(FakeDriver, ContextIsNamedAndLeftNotCurrent) {
  {
    auto ctx = context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->name(), "Fake RTX");
    // cuCtxCreate leaves a new context current on the calling thread, so making one has to end
    // with it taken off again.
    EXPECT_EQ(fake_->pushes, fake_->pops);
    {
      // The returned guard keeps the context current for its lifetime: one push is open inside
      // this scope, none after it.
      auto current = cuda::Context::current(ctx);
      ASSERT_TRUE(current);
      EXPECT_EQ(fake_->pushes, fake_->pops + 1);
    }
    EXPECT_EQ(fake_->pushes, fake_->pops);
    // A refused push must not be followed by a pop, which would take off a context that was never
    // put on.
    fake_->push_result = 201;
    auto refused = cuda::Context::current(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "cuCtxPushCurrent: CUDA error 201");
    EXPECT_EQ(fake_->contexts_destroyed, 0);
  }
  // The context is destroyed when its last shared reference goes, here at the end of the outer
  // scope.
  EXPECT_EQ(fake_->contexts_destroyed, 1);
}

TEST_F(FakeDriver, DriverFailures) {
  // cuInit runs inside load() and cuCtxCreate inside context(), so each failure surfaces from a
  // different call.
  fake_->cuda_init_result = 100;
  auto init = cuda::Cuda::load(kFake);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().full(), "cuInit: CUDA error 100");
  fake_->cuda_init_result = 0;
  fake_->ctx_create_result = 2;
  auto driver = cuda::Cuda::load(kFake);
  ASSERT_TRUE(driver);
  auto ctx = cuda::Cuda::context(*driver, 0);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().full(), "cuCtxCreate: CUDA error 2");
}

// Opens a 64x48 encoder at 4000 kbit/s; the defaults give 25 frames per second and a GOP of 50.
result::Result<enc::NvEncoder> open_nvenc(std::shared_ptr<cuda::Context> ctx, bool hevc, const char* profile,
                                          bool field, std::uint32_t gop = 50, std::int32_t num = 25,
                                          std::int32_t den = 1, const std::string& library = kFake) {
  return enc::NvEncoder::make(std::move(ctx), 64, 48, num, den, hevc, 4000, gop, profile, field, library);
}

TEST_F(FakeDriver, EncoderSessionSettings) {
  const struct {
    bool hevc;
    const char* profile;
    bool field;
    // Profile numbers of the standards: 66 baseline, 77 main and 100 high for H.264, 1 main for
    // HEVC. Baseline has no field coding, so with fields it becomes main. An empty name means
    // high, and HEVC gets main even when baseline is asked for.
    int idc;
  } cases[] = {
      {false, "baseline", true, 77}, {false, "baseline", false, 66}, {false, "main", false, 77},
      {false, "high", false, 100},   {false, "", false, 100},        {true, "baseline", false, 1},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    // The encoder lives for one round, so the count of 8 buffers below does not grow and falls to
    // 0 after the loop.
    auto e = open_nvenc(ctx, c.hevc, c.profile, c.field);
    ASSERT_TRUE(e) << e.error().full();
    EXPECT_EQ(fake_->profile, c.idc) << c.profile << " field " << c.field;
    EXPECT_EQ(fake_->hevc, c.hevc);
    EXPECT_EQ(fake_->field_mode, c.field ? NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD : NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME);
    // A distance of 1 between P pictures means no B pictures, so output needs no reordering.
    EXPECT_EQ(fake_->frame_interval_p, 1u);
    EXPECT_EQ(fake_->rc_mode, NV_ENC_PARAMS_RC_CBR);
    EXPECT_EQ(fake_->average_bitrate, 4'000'000u);
    // The buffer equals the bit rate, which is one second of data.
    EXPECT_EQ(fake_->vbv_buffer, 4'000'000u);
    EXPECT_EQ(fake_->gop_length, 50u);
    // With both lengths equal, each GOP starts with an IDR picture.
    EXPECT_EQ(fake_->idr_period, 50u);
    EXPECT_EQ(fake_->buffers_live, 8);
  }
  EXPECT_EQ(fake_->buffers_live, 0);
  EXPECT_EQ(fake_->sessions_open, 0);

  // GOP length and both parts of the frame rate are raised from 0 to 1, which also keeps the
  // denominator from being zero.
  auto zero = open_nvenc(ctx, false, "high", false, 0, 0, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->gop(), 1u);
  EXPECT_EQ(fake_->gop_length, 1u);
  EXPECT_EQ(fake_->idr_period, 1u);
  EXPECT_EQ(fake_->init_fps_num, 1u);
  EXPECT_EQ(fake_->init_fps_den, 1u);
  EXPECT_EQ(fake_->pushes, fake_->pops);
}

TEST_F(FakeDriver, EncoderRefusals) {
  auto ctx = context();
  const struct {
    bool hevc, field;
    std::string library;
    // Whether the fake GPU reports support for field coding. The HEVC case has it set and is still
    // refused, because of the combination itself.
    int field_caps;
    std::string error;
  } cases[] = {
      {true, true, kFake, 1, "NVENC has no interlaced HEVC mode — field coding is H.264 only"},
      {false, false, "libnvidia-encode-absent.so.1", 1, "NVENC library not found (libnvidia-encode-absent.so.1)"},
      {false, true, kFake, 0,
       "this GPU's NVENC cannot field-encode (NVIDIA removed interlaced H.264 after the Turing generation) — "
       "1080i needs a Pascal/Turing card"},
  };
  for (const auto& c : cases) {
    fake_->field_caps = c.field_caps;
    auto e = open_nvenc(ctx, c.hevc, "high", c.field, 50, 25, 1, c.library);
    ASSERT_FALSE(e) << c.error;
    EXPECT_EQ(e.error().full(), c.error);
    EXPECT_EQ(fake_->sessions_open, 0) << c.error;  // a failed open leaves no session behind
  }
  // Error paths must balance their pushes too.
  EXPECT_EQ(fake_->pushes, fake_->pops);
  auto missing = enc::NvEncoder::make(ctx, 64, 48, 25, 1, false, 1000, 25, "high", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "NVENC library not found (libnvidia-encode.so.1)");
}

TEST_F(FakeDriver, EncodeRingKeysAndStatuses) {
  auto ctx = context();
  fake_->input_pitch = 128;  // wider than the 64-pixel rows
  auto e = open_nvenc(ctx, false, "high", true);
  ASSERT_TRUE(e) << e.error().full();
  // Planar 4:2:0: 3072 luma bytes, then 768 for each chroma plane, 4608 in all. Each plane gets
  // its own value so that a swapped or shifted plane shows in the first byte the fake reads.
  std::vector<std::uint8_t> pic(64 * 48 * 3 / 2, 0);
  std::fill(pic.begin(), pic.begin() + 64 * 48, 16);
  std::fill(pic.begin() + 64 * 48, pic.begin() + 64 * 48 + 32 * 24, 64);
  std::fill(pic.begin() + 64 * 48 + 32 * 24, pic.end(), 192);

  // Four input buffers are used in turn, so the fifth picture returns to the first.
  const std::uintptr_t expected_buffer[] = {1, 2, 3, 4, 1};
  for (int n = 0; n < 5; ++n) {
    auto unit = e->encode(pic, 3600 * n);
    ASSERT_TRUE(unit) << unit.error().full();
    ASSERT_TRUE(unit->has_value());
    EXPECT_EQ((*unit)->key, n == 0) << n;
    EXPECT_EQ(fake_->last_input, expected_buffer[n]) << n;
    // Only the first picture is forced to be an IDR; later key flags come from the picture type
    // the driver reports.
    EXPECT_EQ(fake_->last_flags, n == 0 ? std::uint32_t{NV_ENC_PIC_FLAG_FORCEIDR} : 0u) << n;
    EXPECT_EQ(fake_->last_struct, std::uint32_t{NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM});
    EXPECT_EQ(fake_->last_timestamp, 3600u * n);
    EXPECT_EQ(fake_->last_y0, 16);
    EXPECT_EQ(fake_->last_u0, 64);
    EXPECT_EQ(fake_->last_v0, 192);
  }
  fake_->picture_type = NV_ENC_PIC_TYPE_I;
  auto intra = e->encode(pic, 0);
  ASSERT_TRUE(intra && intra->has_value());
  EXPECT_TRUE((*intra)->key);

  // Needing more input is not an error: the call succeeds with an empty optional. The fake applies
  // a set status to one picture only, which is why the call after the busy one works without
  // restoring it.
  fake_->encode_status = NV_ENC_ERR_NEED_MORE_INPUT;
  auto pending = e->encode(pic, 0);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
  fake_->encode_status = NV_ENC_ERR_ENCODER_BUSY;
  auto busy = e->encode(pic, 0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().full(), "NVENC encode picture: status " + std::to_string(int{NV_ENC_ERR_ENCODER_BUSY}));
  auto after = e->encode(pic, 0);  // the session stays usable
  EXPECT_TRUE(after && after->has_value());

  // One byte under the 4608 that a picture needs is enough to be refused.
  std::vector<std::uint8_t> short_pic(64 * 48 * 3 / 2 - 1);
  auto refused = e->encode(short_pic, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "short frame");
  EXPECT_EQ(fake_->pushes, fake_->pops);
}

TEST_F(FakeDriver, DecoderPicturesAndSequences) {
  auto ctx = context();
  auto missing = dec::NvDecoder::make(ctx, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "NVDEC library not found (libnvcuvid.so.1)");
  {
    auto d = dec::NvDecoder::make(ctx, false, kFake);
    ASSERT_TRUE(d) << d.error().full();
    // No decoder exists yet: the picture size is known only once the parser reports a sequence.
    EXPECT_EQ(fake_->decoders_created, 0);
    const std::vector<std::uint8_t> au{0, 0, 0, 1, 0x65};
    auto first = d->decode(au, 1234);
    ASSERT_TRUE(first) << first.error().full();
    ASSERT_EQ(first->size(), 1u);
    const auto& [frame, pts] = first->front();
    EXPECT_EQ(pts, 1234u);
    EXPECT_EQ(frame.width, 1920u);
    EXPECT_EQ(frame.height, 1080u);
    // 1920 x 1080 x 3 / 2 bytes, so the planes are packed without row padding. The checks below
    // look at both sides of each plane border, where a wrong pitch or offset would show.
    ASSERT_EQ(frame.data.size(), 3'110'400u);
    EXPECT_FALSE(frame.interlaced);
    EXPECT_EQ(frame.data[0], 16);
    EXPECT_EQ(frame.data[1920 * 1080 - 1], 16);
    EXPECT_EQ(frame.data[1920 * 1080], 64);
    EXPECT_EQ(frame.data[1920 * 1080 + 960 * 540 - 1], 64);
    EXPECT_EQ(frame.data[1920 * 1080 + 960 * 540], 192);
    EXPECT_EQ(frame.data.back(), 192);

    // The same sequence again keeps the decoder; a new size makes a new one.
    ASSERT_TRUE(d->decode(au, 1235));
    EXPECT_EQ(fake_->decoders_created, 1);
    fake_->coded_width = fake_->display_width = 1280;
    fake_->coded_height = fake_->display_height = 720;
    // A sequence that is not progressive marks its pictures as interlaced.
    fake_->progressive = 0;
    auto resized = d->decode(au, 1236);
    ASSERT_TRUE(resized && resized->size() == 1);
    EXPECT_EQ(fake_->decoders_created, 2);
    EXPECT_EQ(fake_->decoders_destroyed, 1);
    EXPECT_EQ(resized->front().first.data.size(), 1'382'400u);
    EXPECT_TRUE(resized->front().first.interlaced);

    // A refused sequence is reported once; no picture comes while it lasts.
    const struct {
      // Depth is stored less 8, so 2 means 10-bit. Chroma format 1 is 4:2:0 and 2 is 4:2:2.
      int width, depth_minus8, chroma;
      std::string error;
    } refusals[] = {
        {640, 2, 1, "NVDEC: only 8-bit 4:2:0 is handled (stream is 10-bit, chroma format 1)"},
        {720, 0, 2, "NVDEC: only 8-bit 4:2:0 is handled (stream is 8-bit, chroma format 2)"},
    };
    for (const auto& r : refusals) {
      // The width differs from the one before, so the parser announces a new sequence and the
      // refusal is reached.
      fake_->coded_width = fake_->display_width = r.width;  // a new sequence
      fake_->bit_depth_luma_minus8 = r.depth_minus8;
      fake_->chroma_format = r.chroma;
      auto refused = d->decode(au, 1);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().full(), r.error);
      fake_->bit_depth_luma_minus8 = 0;
      fake_->chroma_format = 1;
      auto good = d->decode(au, 2);  // an acceptable sequence brings pictures back
      ASSERT_TRUE(good);
      EXPECT_EQ(good->size(), 1u);
    }
    fake_->parse_result = 999;
    auto failed = d->decode(au, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "cuvidParseVideoData: CUDA error 999");
    fake_->parse_result = 0;
    // A parse error is returned to the caller but leaves the parser alive.
    EXPECT_EQ(fake_->parsers_live, 1);
  }
  // Leaving the scope releases the parser and the last decoder, and the counts cover the decoders
  // replaced on the way.
  EXPECT_EQ(fake_->parsers_live, 0);
  EXPECT_EQ(fake_->decoders_created, fake_->decoders_destroyed);
  EXPECT_EQ(fake_->pushes, fake_->pops);
}

}  // namespace
}  // namespace quorvel::nv
