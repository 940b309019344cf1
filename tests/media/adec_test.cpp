#include "media/adec.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/aenc.hpp"
#include "support/audio_test_util.hpp"

namespace quorvel::adec {
namespace {

// ADTS made by ffmpeg's own AAC encoder: a 1 kHz tone at -6 dBFS.
class FfmpegAdts : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> make(int channels, int seconds = 1) {
    const auto path = dir_.file("in" + std::to_string(channels) + ".aac");
    int exit_code = -1;
    const std::string tone = "0.5*sin(2*PI*1000*t)";
    const std::string expr = channels == 1 ? tone : tone + "|" + tone;
    const auto out = test::run("ffmpeg -v error -f lavfi -i 'aevalsrc=" + expr + ":s=48000:d=" +
                                   std::to_string(seconds) + "' -c:a aac -b:a 128k -f adts -y " + path + " 2>&1",
                               &exit_code);
    EXPECT_EQ(exit_code, 0) << out;
    return test::read_file(path);
  }

  test::TempDir dir_;
};

// The frame's valid header over a payload of noise.
std::vector<std::uint8_t> with_noise(std::vector<std::uint8_t> frame, std::uint32_t seed) {
  for (std::size_t i = 7; i < frame.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    frame[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  return frame;
}

TEST_F(FfmpegAdts, StereoFramesDecodeToInterleavedStereo) {
  const auto frames = test::split_adts(make(2));
  ASSERT_GE(frames.size(), 40u);
  auto dec = AacDecoder::make();
  ASSERT_TRUE(dec.ok()) << dec.error().full();
  EXPECT_EQ(dec->channels(), 0u);
  EXPECT_EQ(dec->sample_rate(), 0u);

  std::vector<std::int16_t> all;
  for (const auto& frame : frames) {
    auto pcm = dec->decode(frame);
    ASSERT_TRUE(pcm.ok()) << pcm.error().full();
    EXPECT_EQ(pcm->size(), 2048u);
    EXPECT_EQ(dec->channels(), 2u);
    EXPECT_EQ(dec->sample_rate(), 48000u);
    all.insert(all.end(), pcm->begin(), pcm->end());
  }
  // The tone's RMS: -6 dB peak is -9.03 dBFS RMS (past the encoder's start).
  EXPECT_NEAR(test::rms_dbfs(all, 2, 0, 4096), -9.03, 0.3);
  EXPECT_NEAR(test::rms_dbfs(all, 2, 1, 4096), -9.03, 0.3);
}

TEST_F(FfmpegAdts, MonoIsSpreadToTwoIdenticalChannels) {
  const auto bytes = make(1);
  auto dec = AacDecoder::make();
  ASSERT_TRUE(dec.ok());
  auto pcm = dec->decode(bytes);
  ASSERT_TRUE(pcm.ok()) << pcm.error().full();
  EXPECT_EQ(dec->channels(), 2u);
  ASSERT_EQ(pcm->size() % 2048, 0u);
  ASSERT_GT(pcm->size(), 40 * 2048u);
  for (std::size_t i = 0; i < pcm->size(); i += 2) ASSERT_EQ((*pcm)[i], (*pcm)[i + 1]) << "frame " << i / 2;
  EXPECT_NEAR(test::rms_dbfs(*pcm, 2, 0, 4096), -9.03, 0.3);
}

TEST_F(FfmpegAdts, PartialAndJoinedFramesFollowTheBytes) {
  const auto frames = test::split_adts(make(2));
  ASSERT_GE(frames.size(), 3u);
  auto dec = AacDecoder::make();
  ASSERT_TRUE(dec.ok());

  // Half a frame waits inside the decoder; the other half completes it.
  const auto& f0 = frames[0];
  const std::size_t half = f0.size() / 2;
  auto first = dec->decode(std::span(f0).first(half));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  auto rest = dec->decode(std::span(f0).subspan(half));
  ASSERT_TRUE(rest.ok()) << rest.error().full();
  EXPECT_EQ(rest->size(), 2048u);

  // Two frames in one call come back to back, the same as one by one.
  std::vector<std::uint8_t> two(frames[1]);
  two.insert(two.end(), frames[2].begin(), frames[2].end());
  auto joined = dec->decode(two);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->size(), 4096u);

  auto other = AacDecoder::make();
  ASSERT_TRUE(other.ok());
  std::vector<std::int16_t> separate;
  for (std::size_t i = 0; i < 3; ++i) {
    auto pcm = other->decode(frames[i]);
    ASSERT_TRUE(pcm.ok());
    if (i > 0) separate.insert(separate.end(), pcm->begin(), pcm->end());
  }
  EXPECT_EQ(*joined, separate);

  auto nothing = dec->decode({});
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
}

TEST_F(FfmpegAdts, CorruptFrameIsAnErrorAndTheDecoderGoesOn) {
  const auto frames = test::split_adts(make(2));
  ASSERT_GE(frames.size(), 14u);
  auto dec = AacDecoder::make();
  ASSERT_TRUE(dec.ok());
  ASSERT_TRUE(dec->decode(frames[0]).ok());

  auto bad = dec->decode(with_noise(frames[1], 99));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full().rfind("fdk decode: AAC_DEC_", 0), 0u) << bad.error().full();

  // Later frames decode again.
  std::size_t samples = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    auto pcm = dec->decode(frames[i]);
    if (pcm.ok()) samples += pcm->size();
  }
  EXPECT_GE(samples, 2 * 2048u);

  // One undecodable frame among the eight of a PES costs that frame only.
  const std::uint64_t errors = dec->frame_errors();
  std::vector<std::uint8_t> pes;
  for (std::size_t k = 6; k < 14; ++k) {
    const auto f = k == 9 ? with_noise(frames[k], 5) : frames[k];
    pes.insert(pes.end(), f.begin(), f.end());
  }
  auto pcm = dec->decode(pes);
  ASSERT_TRUE(pcm.ok()) << pcm.error().full();
  EXPECT_EQ(pcm->size(), 7 * 2048u);
  EXPECT_EQ(dec->frame_errors(), errors + 1);
}

// As ffmpeg's muxer writes them: several ADTS frames per audio PES. A burst
// of PES with lost TS packets (15 % of their 184-byte pieces cut out) sits
// between two clean runs; the decoder resynchronises at the next whole frame
// and decodes the second clean run completely.
TEST_F(FfmpegAdts, CorruptBurstInMultiFramePesDoesNotSilenceLaterAudio) {
  constexpr std::size_t kPerPes = 8;
  const auto frames = test::split_adts(make(2, 4));
  ASSERT_GE(frames.size(), 180u);
  std::vector<std::vector<std::uint8_t>> pes;
  for (std::size_t i = 0; i + kPerPes <= frames.size(); i += kPerPes) {
    std::vector<std::uint8_t> p;
    for (std::size_t k = i; k < i + kPerPes; ++k) p.insert(p.end(), frames[k].begin(), frames[k].end());
    pes.push_back(std::move(p));
  }
  const std::size_t clean = 6;
  const std::size_t burst = pes.size() - 2 * clean;
  ASSERT_GE(burst, 6u);

  auto dec = AacDecoder::make();
  ASSERT_TRUE(dec.ok());
  auto decode_run = [&](std::size_t from, std::size_t to) {
    std::size_t samples = 0;
    for (std::size_t i = from; i < to; ++i) {
      auto pcm = dec->decode(pes[i]);
      if (pcm.ok()) samples += pcm->size();
    }
    return samples;
  };
  EXPECT_EQ(decode_run(0, clean), clean * kPerPes * 2048);

  std::uint32_t noise = 7;
  for (std::size_t i = clean; i < clean + burst; ++i) {
    std::vector<std::uint8_t> cut;
    for (std::size_t at = 0; at < pes[i].size(); at += 184) {
      noise = noise * 1664525u + 1013904223u;
      if ((noise >> 16) % 100 < 15) continue;  // this TS packet was lost
      const std::size_t end = std::min(at + 184, pes[i].size());
      cut.insert(cut.end(), pes[i].begin() + static_cast<std::ptrdiff_t>(at),
                 pes[i].begin() + static_cast<std::ptrdiff_t>(end));
    }
    (void)dec->decode(cut);
  }
  EXPECT_GT(dec->frame_errors(), 0u);
  EXPECT_EQ(dec->last_error().rfind("fdk decode: AAC_DEC_", 0), 0u) << dec->last_error();

  EXPECT_EQ(decode_run(clean + burst, pes.size()), clean * kPerPes * 2048);
  EXPECT_EQ(dec->channels(), 2u);
  EXPECT_EQ(dec->sample_rate(), 48000u);
}

// Our encoder, then our decoder: a 1 kHz tone keeps its level within 0.5 dB
// and its frequency.
TEST(AacRoundTrip, SineKeepsLevelAndFrequency) {
  for (const unsigned channels : {1u, 2u}) {
    auto enc = aenc::AacEncoder::make(48000, channels, 128);
    ASSERT_TRUE(enc.ok());
    auto dec = AacDecoder::make();
    ASSERT_TRUE(dec.ok());
    const auto tone = test::sine(1000, 0.5, 48000 * 2, channels);  // -6 dBFS, 2 s
    auto frames = enc->push(tone);
    ASSERT_TRUE(frames.ok());
    std::vector<std::int16_t> pcm;
    for (const auto& f : *frames) {
      auto out = dec->decode(f.data);
      ASSERT_TRUE(out.ok()) << out.error().full();
      pcm.insert(pcm.end(), out->begin(), out->end());
    }
    ASSERT_EQ(dec->channels(), 2u);
    ASSERT_EQ(dec->sample_rate(), 48000u);
    ASSERT_GT(pcm.size(), 2 * 48000u);

    const std::size_t from = enc->delay() + 4800;  // past the start-up
    const double level_in = test::rms_dbfs(tone, channels, 0, 4800);
    for (std::size_t c = 0; c < 2; ++c) EXPECT_NEAR(test::rms_dbfs(pcm, 2, c, from), level_in, 0.5);

    // Frequency from rising zero crossings over one second.
    std::size_t crossings = 0;
    for (std::size_t f = from + 1; f < from + 48000; ++f) {
      crossings += pcm[(f - 1) * 2] < 0 && pcm[f * 2] >= 0 ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(crossings), 1000.0, 1.0) << channels << " channel(s)";
  }
}

}  // namespace
}  // namespace quorvel::adec
