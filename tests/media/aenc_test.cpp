/*
 * Drives the AAC encoder wrapper from construction to a finished stream: make() refuses or accepts
 * a format, and push() takes interleaved 16-bit samples and returns the ADTS frames they complete.
 * Samples and frame counts carry over from one push to the next, so the expected numbers depend on
 * the order of the calls. The last suite writes the frames to a temporary file and has ffprobe and
 * ffmpeg read it, so it needs both programs.
 */
#include "media/aenc.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_test_util.hpp"

namespace quorvel::aenc {
namespace {

using test::sine;

// Plain joining gives a playable stream because each ADTS frame carries its own header.
std::vector<std::uint8_t> concat(const std::vector<AacFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

TEST(AacEncoderOpen, RefusesUnsupportedFormatsWithTheirTexts) {
  struct Case {
    std::uint32_t rate;
    unsigned channels;
    const char* error;
  };
  const Case cases[] = {
      {32000, 2, "audio sample rate 32000 not supported (44100/48000)"},
      {0, 2, "audio sample rate 0 not supported (44100/48000)"},
      {96000, 6, "audio sample rate 96000 not supported (44100/48000)"},  // the rate is checked first
      {48000, 6, "audio channels 6 not supported (1/2)"},
      {44100, 0, "audio channels 0 not supported (1/2)"},
  };
  for (const auto& c : cases) {
    auto enc = AacEncoder::make(c.rate, c.channels, 128);
    // Stops on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(enc.ok()) << c.rate << "/" << c.channels;
    EXPECT_EQ(enc.error().full(), c.error);
  }
}

TEST(AacEncoderOpen, ReportsTheLibrarysFraming) {
  for (const std::uint32_t rate : {44100u, 48000u}) {
    for (const unsigned channels : {1u, 2u}) {
      auto enc = AacEncoder::make(rate, channels, 96);
      ASSERT_TRUE(enc.ok()) << enc.error().full();
      EXPECT_EQ(enc->frame_length(), 1024u);
      // Only a positive delay is required here; the stamping test pins the exact value at 48 kHz.
      EXPECT_GT(enc->delay(), 0u);
      EXPECT_EQ(enc->channels(), channels);
      EXPECT_EQ(enc->sample_rate(), rate);
      EXPECT_EQ(enc->frames_out(), 0u);
    }
  }
}

TEST(AacEncoderPush, BuffersUntilAWholeFrameIsPresent) {
  auto enc = AacEncoder::make(48000, 2, 128);
  ASSERT_TRUE(enc.ok());
  // 2048 frames of two channels make 4096 samples. The spans below and buffered() count samples,
  // not frames.
  const auto tone = sine(1000, 0.5, 2048, 2);

  auto none = enc->push(std::span(tone).first(0));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto first = enc->push(std::span(tone).first(2000));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  // 2000 samples are 1000 stereo frames, 24 short of the 1024 that one AAC frame takes.
  EXPECT_EQ(enc->buffered(), 2000u);

  // 48 more frames (96 samples) complete the first 1024-frame chunk; the
  // 24 frames beyond it stay buffered.
  auto second = enc->push(std::span(tone).subspan(2000, 96));
  ASSERT_TRUE(second.ok());
  // 2000 + 96 - 2048 = 48 samples are left over.
  EXPECT_EQ(enc->buffered(), 48u);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(enc->frames_out(), 1u);
}

// Every frame carries max(0, n × 1024 − delay) at 90 kHz: the first frames
// share pts 0, then the pts steps by 1920 at 48 kHz.
TEST(AacEncoderPush, StampsFramesFromTheFrameCountMinusTheDelay) {
  for (const std::uint32_t rate : {44100u, 48000u}) {
    auto enc = AacEncoder::make(rate, 2, 128);
    ASSERT_TRUE(enc.ok());
    const auto tone = sine(440, 0.3, rate, 2, rate);  // one second, pushed in odd blocks
    std::vector<AacFrame> frames;
    // 733 shares no factor with 1024, so no push within this second ends on a chunk boundary and
    // each leaves a remainder for the next.
    for (std::size_t pos = 0; pos < tone.size(); pos += 2 * 733) {
      const auto n = std::min<std::size_t>(2 * 733, tone.size() - pos);
      auto out = enc->push(std::span(tone).subspan(pos, n));
      ASSERT_TRUE(out.ok()) << out.error().full();
      frames.insert(frames.end(), out->begin(), out->end());
    }
    ASSERT_GE(frames.size(), 40u);
    const std::uint64_t delay = enc->delay();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::uint64_t start = i * 1024;
      // The values are unsigned, so the delay is subtracted only where it cannot wrap. Frame 3 at
      // 48 kHz gives (3072 - 2048) * 90000 / 48000 = 1920. At 44.1 kHz a step is 2089.8 ticks;
      // dividing the running total keeps that rounding from adding up.
      const std::uint64_t expected = (start > delay ? start - delay : 0) * 90000 / rate;
      EXPECT_EQ(frames[i].pts, expected) << "frame " << i << " at " << rate;
      EXPECT_FALSE(frames[i].data.empty());
      EXPECT_EQ(frames[i].data[0], 0xFF) << "ADTS sync";
    }
    if (rate == 48000) {
      // The library's delay for AAC-LC at 48 kHz: frames 0..2 at 0, then 1920.
      EXPECT_EQ(delay, 2048u);
      EXPECT_EQ(frames[3].pts, 1920u);
      EXPECT_EQ(frames[4].pts, 3840u);
    }
  }
}

struct ProbeCase {
  std::uint32_t rate;
  unsigned channels;
  std::uint32_t kbps;
};

class AacEncoderProbe : public ::testing::TestWithParam<ProbeCase> {};

// ffprobe reads our ADTS as AAC-LC at the configured format and near the
// configured bitrate.
TEST_P(AacEncoderProbe, FfprobeReadsTheStream) {
  const auto& p = GetParam();
  auto enc = AacEncoder::make(p.rate, p.channels, p.kbps);
  ASSERT_TRUE(enc.ok());
  // The bitrate is checked as an average, so the stream is long enough for start-up frames to
  // weigh little.
  const std::size_t seconds = 10;
  std::vector<std::int16_t> pcm(p.rate * seconds * p.channels);
  std::uint32_t noise = 12345;
  for (std::size_t f = 0; f < pcm.size() / p.channels; ++f) {
    for (unsigned c = 0; c < p.channels; ++c) {
      // The generator advances for each channel, so left and right get different noise.
      noise = noise * 1664525u + 1013904223u;  // busy programme: tones over noise
      const double t = static_cast<double>(f) / p.rate;
      // Tones sit at 300 Hz and 500 Hz. The peak is at most 0.3 + 0.1 = 0.4 of full scale, so the
      // cast to 16 bits cannot overflow.
      const double v = 0.3 * std::sin(6.283185307179586 * (300 + 200 * c) * t) +
                       0.1 * (static_cast<int>(noise >> 16) - 32768) / 32768.0;
      pcm[f * p.channels + c] = static_cast<std::int16_t>(v * 32767);
    }
  }
  auto frames = enc->push(pcm);
  ASSERT_TRUE(frames.ok()) << frames.error().full();
  const auto bytes = concat(*frames);

  test::TempDir dir;
  const auto path = dir.file("out.aac");
  test::write_file(path, bytes);
  int exit_code = -1;
  const auto out = test::run(
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of json " + path, &exit_code);
  ASSERT_EQ(exit_code, 0) << out;
  const auto doc = nlohmann::json::parse(out);
  const auto& stream = doc.at("streams").at(0);
  EXPECT_EQ(stream.at("codec_name"), "aac");
  EXPECT_EQ(stream.at("profile"), "LC");
  // ffprobe writes the sample rate as a JSON string but the channel count as a number.
  EXPECT_EQ(stream.at("sample_rate"), std::to_string(p.rate));
  EXPECT_EQ(stream.at("channels"), static_cast<int>(p.channels));

  // Bitrate from the payload over the stream's duration (frames × 1024).
  const double duration = frames->size() * 1024.0 / p.rate;
  // The ADTS headers count towards the rate. At 128 kbps the 5 % tolerance is 6.4 kbps either way.
  const double kbps = bytes.size() * 8.0 / duration / 1000.0;
  EXPECT_NEAR(kbps, p.kbps, p.kbps * 0.05);

  // ffmpeg decodes every frame without complaint.
  const auto decoded = test::run("ffmpeg -v error -i " + path + " -f s16le -y " + dir.file("out.pcm") + " 2>&1", &exit_code);
  EXPECT_EQ(exit_code, 0);
  // With 2>&1 and -v error the captured text holds ffmpeg's error messages, so an empty string
  // means it had none.
  EXPECT_EQ(decoded, "");
  // Two bytes per sample. The equality also shows that the start-up samples are still in the
  // decoded output.
  EXPECT_EQ(test::read_file(dir.file("out.pcm")).size(), frames->size() * 1024 * p.channels * 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, AacEncoderProbe,
                         ::testing::Values(ProbeCase{48000, 2, 128}, ProbeCase{44100, 2, 192},
                                           ProbeCase{48000, 1, 64}));

}  // namespace
}  // namespace quorvel::aenc
