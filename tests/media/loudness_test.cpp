/*
 * Feeds generated sines, silence and noise as interleaved 16-bit samples to LoudnessMeter and
 * compares its readings with known levels or with libebur128. tone() renders a list of segments
 * into one signal, and measure() sends it through a fresh meter block by block and returns the
 * last reading. Tests that need readings along the way drive a meter themselves, relying on its
 * history building up from push to push until a reset or a change of format. A level of -100 means
 * that there is nothing to report.
 */
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "media/audio_proc.hpp"

namespace quorvel::audio_proc {
namespace {

using Block = std::vector<std::int16_t>;

constexpr double kTwoPi = 6.283185307179586;

// One stretch of a test signal: a sine at a peak level per channel
// (nullopt-like NaN for a silent channel) for some seconds.
struct Segment {
  double seconds;
  // The first segment sets the channel count of the whole signal, so later segments need at least
  // as many entries: tone() indexes them without a check.
  std::vector<double> dbfs;  // per channel; NaN is silence
};

// A continuous-phase sine whose level changes at segment boundaries.
Block tone(double hz, const std::vector<Segment>& segments, int rate = 48000) {
  Block out;
  const std::size_t channels = segments.front().dbfs.size();
  // Counts frames from the start of the signal and is not restarted per segment, which keeps the
  // phase continuous when the level changes.
  std::size_t n = 0;
  for (const auto& seg : segments) {
    // Rounding keeps a product that lands just under a whole number from losing a frame: 1.34 s at
    // 48000 is 64320 frames.
    const auto frames = static_cast<std::size_t>(std::llround(seg.seconds * rate));
    for (std::size_t f = 0; f < frames; ++f, ++n) {
      const double s = std::sin(kTwoPi * hz * static_cast<double>(n) / rate);
      for (std::size_t c = 0; c < channels; ++c) {
        const double db = seg.dbfs[c];
        // NaN is tested first because it has no integer value to round to. At the crest of the
        // sine, 0 dBFS gives 32767 and -20 dBFS a tenth of it, 3277.
        out.push_back(std::isnan(db) ? 0 : static_cast<std::int16_t>(std::lround(s * 32767.0 * std::pow(10.0, db / 20.0))));
      }
    }
  }
  return out;
}

Block mono_tone(double hz, double dbfs, double seconds, int rate = 48000) {
  return tone(hz, {Segment{seconds, {dbfs}}}, rate);
}

Loudness measure(const Block& samples, std::size_t channels, int rate = 48000, std::size_t block_frames = 1024) {
  auto meter = LoudnessMeter::make(rate, channels);
  for (std::size_t pos = 0; pos < samples.size(); pos += block_frames * channels) {
    // Positions and sizes count samples, not frames, so a step is block_frames times channels and
    // the last block may be shorter.
    const auto n = std::min(block_frames * channels, samples.size() - pos);
    meter.push_i16(std::span(samples).subspan(pos, n), channels, rate);
  }
  return meter.read(0.0);
}

// The sine cases of BS.1770: a full-scale 997 Hz tone reads -3.01 LUFS.
TEST(LoudnessMeter, SineCasesReadTheirValues) {
  struct Case {
    int rate;
    double dbfs;
    double lufs;
    double tolerance;
  };
  for (const Case c : {Case{48000, 0.0, -3.01, 0.01}, Case{48000, -20.0, -23.01, 0.01},
                       Case{44100, 0.0, -3.27, 0.02}}) {
    // Three seconds fill the whole short-term window, so all three loudness values can be held to
    // the same figure.
    const auto r = measure(mono_tone(997, c.dbfs, 3.0, c.rate), 1, c.rate);
    EXPECT_NEAR(r.momentary_lufs, c.lufs, c.tolerance) << c.rate << " " << c.dbfs;
    EXPECT_NEAR(r.short_term_lufs, c.lufs, c.tolerance);
    EXPECT_NEAR(r.integrated_lufs, c.lufs, c.tolerance);
    // The peak is compared with the amplitude of the sine, without the 3.01 dB by which its mean
    // power lies lower.
    EXPECT_NEAR(r.true_peak_dbtp, c.dbfs, 0.01);
  }
}

TEST(LoudnessMeter, SilenceStaysAtTheFloor) {
  auto meter = LoudnessMeter::make(48000, 2);
  EXPECT_EQ(meter.read(0.0), Loudness{});
  const Block silence(48000 * 2, 0);
  for (int i = 0; i < 10; ++i) meter.push_i16(silence, 2, 48000);
  EXPECT_EQ(meter.read(0.0), (Loudness{-100, -100, -100, -100, 0}));
  // Gain reduction is not measured here: the meter hands the argument of read() through into the
  // reading.
  EXPECT_EQ(meter.read(3.5).gain_reduction_db, 3.5);
}

TEST(LoudnessMeter, ReadingsAppearBlockByBlock) {
  const Block sine = mono_tone(997, -20.0, 1.0);
  auto meter = LoudnessMeter::make(48000, 1);
  // 4799 frames complete no block; the next frame does.
  meter.push_i16(std::span(sine).first(4799), 1, 48000);
  EXPECT_EQ(meter.read(0).momentary_lufs, -100.0);
  // The peak follows every sample at once, while loudness waits for a complete block of 100 ms,
  // 4800 frames at this rate.
  EXPECT_GT(meter.read(0).true_peak_dbtp, -21.0);
  meter.push_i16(std::span(sine).subspan(4799, 1), 1, 48000);
  // One block is averaged over itself, not over the full 400 ms window: counting three missing
  // blocks as silence would read 6 dB lower. The tolerance is wide because this block includes the
  // filter starting from rest.
  EXPECT_NEAR(meter.read(0).momentary_lufs, -23.0, 0.3);

  // 300 ms: momentary and short-term, no integrated value yet.
  meter.push_i16(std::span(sine).subspan(4800, 9600), 1, 48000);
  auto r = meter.read(0);
  EXPECT_NEAR(r.momentary_lufs, -23.01, 0.05);
  EXPECT_NEAR(r.short_term_lufs, -23.01, 0.05);
  EXPECT_EQ(r.integrated_lufs, -100.0);
  // The fourth block ends the first 400 ms window.
  meter.push_i16(std::span(sine).subspan(14400, 4800), 1, 48000);
  EXPECT_NEAR(meter.read(0).integrated_lufs, -23.01, 0.05);
}

TEST(LoudnessMeter, GatesQuietProgramme) {
  // -75 LUFS never passes the absolute gate.
  EXPECT_EQ(measure(mono_tone(997, -72.0, 10.0), 1).integrated_lufs, -100.0);
  // The momentary value is not gated, so it still shows the level that the integrated value leaves
  // out.
  EXPECT_NEAR(measure(mono_tone(997, -72.0, 10.0), 1).momentary_lufs, -75.0, 0.05);

  // Ten minutes at -23 LUFS then ten at -40: the quiet part falls under the
  // relative gate.
  auto meter = LoudnessMeter::make(48000, 1);
  // A minute holds a whole number of 997 Hz cycles, so pushing the same block again continues the
  // sine without a jump.
  const Block loud = mono_tone(997, -20.0, 60.0);
  const Block quiet = mono_tone(997, -37.0, 60.0);
  for (int minute = 0; minute < 10; ++minute) meter.push_i16(loud, 1, 48000);
  for (int minute = 0; minute < 10; ++minute) meter.push_i16(quiet, 1, 48000);
  const auto r = meter.read(0);
  // Ungated, the two halves would average about -25.9 LUFS. The relative gate lies 10 below that,
  // near -35.9, so the blocks at -40 drop out and the result is the loud half alone.
  EXPECT_NEAR(r.integrated_lufs, -23.0, 0.05);
  // Short-term looks at the last 3 s only, which are all quiet.
  EXPECT_NEAR(r.short_term_lufs, -40.0, 0.05);
}

TEST(LoudnessMeter, NewFormatStartsAgainAndResetClears) {
  auto meter = LoudnessMeter::make(48000, 2);
  const Block loud = tone(997, {Segment{1.0, {0.0, 0.0}}});
  meter.push_i16(loud, 2, 48000);
  EXPECT_GT(meter.read(0).integrated_lufs, -10.0);

  const Block quiet_mono = mono_tone(997, -30.0, 1.0, 44100);
  // Pushing another rate or channel count is enough to switch the meter over. Had the full-scale
  // second been kept, the integrated value would stay far above -30.
  meter.push_i16(quiet_mono, 1, 44100);
  EXPECT_EQ(meter.rate(), 44100u);
  EXPECT_EQ(meter.channels(), 1u);
  auto r = meter.read(0);
  EXPECT_LT(r.integrated_lufs, -30.0);
  EXPECT_NEAR(r.true_peak_dbtp, -30.0, 0.01);  // the peak started again too

  // A reset clears the readings but keeps the current format.
  meter.reset();
  EXPECT_EQ(meter.read(0), Loudness{});
  EXPECT_EQ(meter.rate(), 44100u);

  // Rates of 0 or below mean 48000; channels are 1..8.
  EXPECT_EQ(LoudnessMeter::make(0, 0).rate(), 48000u);
  EXPECT_EQ(LoudnessMeter::make(-5, 0).channels(), 1u);
  EXPECT_EQ(LoudnessMeter::make(48000, 12).channels(), 8u);
  auto zero_rate = LoudnessMeter::make(0, 1);
  // A rate of 0 is accepted by push_i16 as well. The 96000 samples are the stereo signal taken as
  // mono, so they last two seconds.
  zero_rate.push_i16(std::span(loud).first(96000), 1, 0);
  EXPECT_GT(zero_rate.read(0).integrated_lufs, -10.0);
}

TEST(LoudnessMeter, WeighsTheFifthAndSixthOfUpToEightChannels) {
  // Puts the tone on one zero-based channel and silence on all others, so a reading shows the
  // weight of that channel alone.
  const auto one_channel_on = [](std::size_t channels, std::size_t on) {
    std::vector<double> levels(channels, std::nan(""));
    levels[on] = -20.0;
    return tone(997, {Segment{3.0, levels}});
  };
  // The meter keeps at most eight channels, but each frame still has ten samples, so push_i16 has
  // to step by the count it is given.
  const double plain = measure(one_channel_on(10, 0), 10).integrated_lufs;
  EXPECT_NEAR(plain, -23.01, 0.02);
  EXPECT_NEAR(measure(one_channel_on(10, 3), 10).integrated_lufs, plain, 1e-9);  // the fourth counts
  // A weight of 1.41 adds about 1.49 dB. The tolerance can be tiny because the same samples are
  // measured and only the weight differs.
  EXPECT_NEAR(measure(one_channel_on(10, 4), 10).integrated_lufs, plain + 10 * std::log10(1.41), 1e-9);
  EXPECT_NEAR(measure(one_channel_on(10, 5), 10).integrated_lufs, plain + 10 * std::log10(1.41), 1e-9);
  EXPECT_NEAR(measure(one_channel_on(10, 7), 10).integrated_lufs, plain, 1e-9);
  EXPECT_EQ(measure(one_channel_on(10, 8), 10).integrated_lufs, -100.0);  // beyond the eighth
  EXPECT_EQ(measure(one_channel_on(10, 9), 10).true_peak_dbtp, -100.0);
  // Under five channels every channel weighs 1.
  EXPECT_NEAR(measure(one_channel_on(4, 3), 4).integrated_lufs, plain, 1e-9);
}

TEST(LoudnessMeter, PeakEqualsTheSamplePeak) {
  // Samples at 45° of a quarter-rate sine: the interpolated points never
  // pass them, so the peak is -3.01 dB although the sine reaches full scale.
  Block quarter;
  // Two positive samples, then two negative ones; 23170 / 32768 is 0.7071, or -3.01 dB.
  for (int i = 0; i < 4800; ++i) quarter.push_back(i % 4 < 2 ? 23170 : -23170);
  EXPECT_NEAR(measure(quarter, 1).true_peak_dbtp, -3.01, 0.01);

  // A fixed seed and wrapping unsigned arithmetic give the same noise on every run.
  std::uint32_t seed = 1;
  Block noise(48000 * 2);
  int largest = 0;
  for (auto& s : noise) {
    seed = seed * 1664525u + 1013904223u;
    // The top 16 bits are shifted to -32768..32767 and then divided by 3, so the peak lies well
    // under full scale and has to be found by search.
    s = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) - 32768) / 3;
    largest = std::max(largest, std::abs(static_cast<int>(s)));
  }
  EXPECT_DOUBLE_EQ(measure(noise, 2).true_peak_dbtp, 20.0 * std::log10(largest / 32768.0));
  // -32768 has no positive counterpart in 16 bits, so its magnitude must be taken in a wider type.
  // With 32768 as full scale it reads exactly 0 dB.
  Block negative_full = {0, -32768, 0, 0};
  EXPECT_DOUBLE_EQ(measure(negative_full, 2).true_peak_dbtp, 0.0);
}

TEST(LoudnessReading, WritesItsFiveKeys) {
  // The initialiser follows declaration order: momentary, short-term, integrated, peak, gain
  // reduction.
  const Loudness r{-23.5, -22.25, -23.0, -1.5, 3.5};
  // As a status value the members come sorted by name.
  EXPECT_EQ(record::to_value(r).dump(),
            R"({"gain_reduction_db":3.5,"integrated_lufs":-23.0,"momentary_lufs":-23.5,"short_term_lufs":-22.25,"true_peak_dbtp":-1.5})");
}

// The reference: libebur128 fed the same samples.
class Reference {
 public:
  // Short-term mode includes momentary mode in libebur128, so momentary needs no flag of its own.
  Reference(std::size_t channels, int rate)
      : st_(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                         EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK)),
        channels_(channels) {}
  ~Reference() { ebur128_destroy(&st_); }
  // The library counts frames, so the sample count is divided by the channels.
  void push(std::span<const std::int16_t> s) { ebur128_add_frames_short(st_, s.data(), s.size() / channels_); }
  double momentary() const { return get(ebur128_loudness_momentary); }
  double short_term() const { return get(ebur128_loudness_shortterm); }
  double integrated() const { return get(ebur128_loudness_global); }
  // Takes the largest linear peak of all channels before converting to dB. Complete silence gives
  // minus infinity here, not the meter's -100.
  double peak_db() const {
    double peak = 0.0;
    for (unsigned c = 0; c < channels_; ++c) {
      double p = 0.0;
      ebur128_sample_peak(st_, c, &p);
      peak = std::max(peak, p);
    }
    return 20.0 * std::log10(peak);
  }

 private:
  double get(int (*f)(ebur128_state*, double*)) const {
    double out = 0.0;
    f(st_, &out);
    return out;
  }
  ebur128_state* st_;
  std::size_t channels_;
};

struct Tech3341Case {
  const char* name;
  std::vector<Segment> segments;
  double integrated;  // the expected reading; NaN where only the reference counts
  double steady_momentary = std::nan("");   // constant after 1 s
  double steady_short_term = std::nan("");  // constant after 3 s
};

// When a period is as long as the measuring window, every full window holds one whole period and
// the reading stays constant. For 1.34 s at -20 and 1.66 s at -30, the mean power over 3 s is
// 0.00502, or -23.0.
std::vector<Segment> repeat(const std::vector<Segment>& period, int times) {
  std::vector<Segment> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), period.begin(), period.end());
  return out;
}

// Each part is seconds and level, the same on both channels. Two equal channels add 3.01 dB, which
// cancels the offset of a sine, so -23 dBFS reads -23 LUFS.
std::vector<Segment> stereo(std::vector<std::pair<double, double>> parts) {
  std::vector<Segment> out;
  for (const auto& [seconds, db] : parts) out.push_back(Segment{seconds, {db, db}});
  return out;
}

// The EBU Tech 3341 test signals that are made of tones, generated here, and
// measured by this meter and by libebur128 at every 100 ms.
TEST(LoudnessMeterTech3341, AgreesWithTheReference) {
  const double none = std::nan("");
  // In case 6 the silent fourth channel adds nothing and the last two weigh 1.41: 2 x 0.00158 +
  // 0.00398 + 2 x 1.41 x 0.001 is 0.00997, halved for a sine 0.00498, or -23.0.
  const std::vector<Tech3341Case> cases = {
      {"1: stereo -23 dBFS", stereo({{20, -23}}), -23.0},
      {"2: stereo -33 dBFS", stereo({{20, -33}}), -33.0},
      {"3: -36/-23/-36", stereo({{10, -36}, {60, -23}, {10, -36}}), -23.0},
      {"4: -72/-36/-23/-36/-72", stereo({{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}), -23.0},
      {"5: -26/-20/-26", stereo({{20, -26}, {20.1, -20}, {20, -26}}), -23.0},
      {"6: 5.1 L R C Ls Rs", {Segment{20, {-28, -28, -24, none, -30, -30}}}, -23.0},
      {"9: short-term steps", repeat(stereo({{1.34, -20}, {1.66, -30}}), 5), none, none, -23.0},
      {"12: momentary steps", repeat(stereo({{0.18, -20}, {0.22, -30}}), 25), none, -23.0, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Block signal = tone(1000, c.segments);
    const std::size_t channels = c.segments.front().dbfs.size();
    auto meter = LoudnessMeter::make(48000, channels);
    Reference ref(channels, 48000);
    // 100 ms of samples, exactly one block of the meter, so both meters are read at the same block
    // boundary.
    const std::size_t step = 4800 * channels;
    std::size_t blocks = 0;
    double worst_m = 0.0;
    double worst_s = 0.0;
    for (std::size_t pos = 0; pos + step <= signal.size(); pos += step) {
      const auto block = std::span(signal).subspan(pos, step);
      meter.push_i16(block, channels, 48000);
      ref.push(block);
      ++blocks;
      const auto r = meter.read(0.0);
      // Comparison waits for a full 400 ms window because libebur128 counts the unfilled part as
      // silence and this meter does not. The level test leaves out passages such as -72 in case 4.
      if (blocks >= 4 && r.momentary_lufs > -70) worst_m = std::max(worst_m, std::fabs(r.momentary_lufs - ref.momentary()));
      // Thirty blocks fill the 3 s window, for the same reason.
      if (blocks >= 30 && r.short_term_lufs > -70) worst_s = std::max(worst_s, std::fabs(r.short_term_lufs - ref.short_term()));
      if (blocks >= 10 && !std::isnan(c.steady_momentary)) {
        EXPECT_NEAR(r.momentary_lufs, c.steady_momentary, 0.1) << blocks;
      }
      if (blocks >= 30 && !std::isnan(c.steady_short_term)) {
        EXPECT_NEAR(r.short_term_lufs, c.steady_short_term, 0.1) << blocks;
      }
    }
    const auto r = meter.read(0.0);
    EXPECT_LE(worst_m, 0.1);
    EXPECT_LE(worst_s, 0.1);
    EXPECT_NEAR(r.integrated_lufs, ref.integrated(), 0.1);
    if (!std::isnan(c.integrated)) {
      EXPECT_NEAR(r.integrated_lufs, c.integrated, 0.1);
    }
    // No filter is involved in the peak, so both must agree almost to the last digit.
    EXPECT_NEAR(r.true_peak_dbtp, ref.peak_db(), 1e-9);
  }
}

}  // namespace
}  // namespace quorvel::audio_proc
