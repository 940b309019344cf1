#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio_proc.hpp"
#include "support/audio_test_util.hpp"

// Counts every allocation of this test program, to show that the processing
// path allocates nothing once it has seen its largest block.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ cannot see that the matching operator new above takes from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorvel::audio_proc {
namespace {

using Block = std::vector<std::int16_t>;

AudioProcessingConfig enabled() {
  AudioProcessingConfig c;
  c.enabled = true;
  return c;
}

AudioProcessingConfig with_band(const char* kind, double hz, double gain_db, double q) {
  auto c = enabled();
  c.eq_enabled = true;
  c.bands = {EqBand{true, kind, hz, gain_db, q}};
  return c;
}

AudioProcessingConfig compressor(double threshold_db, double ratio, double makeup_db) {
  auto c = enabled();
  c.compressor = CompressorConfig{true, threshold_db, ratio, 10.0, 200.0, makeup_db};
  return c;
}

Block dc(std::int16_t value, std::size_t frames, std::size_t channels = 2) {
  return Block(frames * channels, value);
}

Block noise(std::size_t samples, std::uint32_t seed = 7) {
  Block out(samples);
  for (auto& s : out) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) - 32768) / 4;
  }
  return out;
}

// Gain in dB of the processor at one frequency, from a settled mono tone.
double measured_gain_db(const AudioProcessingConfig& settings, double hz, std::int32_t rate = 48000) {
  AudioProcessor p;
  p.configure(settings);
  const std::size_t frames = static_cast<std::size_t>(rate);  // 1 s; measure the last half
  const Block in = test::sine(hz, 0.25, frames, 1, rate);
  Block out = in;
  p.process_i16(out, 1, rate);
  return test::rms_dbfs(out, 1, 0, frames / 2) - test::rms_dbfs(in, 1, 0, frames / 2);
}

// |H| of a biquad in dB at `hz`.
double response_db(const Coeffs& k, double hz, double rate) {
  const std::complex<double> z = std::polar(1.0, -6.283185307179586 * hz / rate);
  const auto h = (k.b0 + k.b1 * z + k.b2 * z * z) / (1.0 + k.a1 * z + k.a2 * z * z);
  return 20.0 * std::log10(std::abs(h));
}

TEST(AudioProcessor, LeavesBlocksItCannotOrNeedNotProcessUntouched) {
  auto band_at_zero = with_band("peaking", 1000, 0.0, 4.0);
  auto band_disabled = with_band("low_shelf", 200, 12.0, 0.7);
  band_disabled.bands[0].enabled = false;
  auto almost_zero = with_band("high_shelf", 5000, 0.01, 0.7);
  auto off_with_values = with_band("peaking", 1000, 9.0, 1.0);
  off_with_values.enabled = false;
  off_with_values.gain_db = 6.0;
  off_with_values.compressor.enabled = true;

  const AudioProcessingConfig neutral[] = {AudioProcessingConfig{}, enabled(), band_at_zero, band_disabled,
                                           almost_zero, off_with_values};
  const Block in = noise(4800);
  for (const auto& settings : neutral) {
    AudioProcessor p;
    p.configure(settings);
    Block out = in;
    p.process_i16(out, 2, 48000);
    EXPECT_EQ(out, in) << settings.describe();
  }

  // Blocks that cannot be processed, even with a trim of +6 dB.
  auto loud = enabled();
  loud.gain_db = 6.0;
  AudioProcessor p;
  p.configure(loud);
  Block block = {1000, -1000, 3};
  p.process_i16(block, 0, 48000);  // no channels
  p.process_i16(std::span(block).first(0), 2, 48000);  // empty
  p.process_i16(std::span(block).first(1), 2, 48000);  // shorter than a frame
  p.process_i16(block, 2, 0);  // no sample rate
  p.process_i16(block, 2, -48000);
  EXPECT_EQ(block, (Block{1000, -1000, 3}));
}

TEST(AudioProcessor, TrimShiftsTheLevelExactly) {
  for (const double gain_db : {-18.0, -3.5, 0.5, 6.0, 12.0}) {
    auto settings = enabled();
    settings.gain_db = gain_db;
    AudioProcessor p;
    p.configure(settings);
    const Block in = test::sine(997, 0.1, 48000, 2);
    Block out = in;
    p.process_i16(out, 2, 48000);
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_NEAR(test::rms_dbfs(out, 2, c) - test::rms_dbfs(in, 2, c), gain_db, 0.002) << gain_db;
    }
    // Sample by sample: the scaled value rounded half away from zero.
    const double linear = std::pow(10.0, gain_db / 20.0);
    for (std::size_t i = 0; i < in.size(); i += 97) {
      EXPECT_NEAR(out[i], in[i] * linear, 0.5 + 1e-3) << i;
    }
  }

  // Doubling is exact; a trailing partial frame comes back unchanged.
  auto twice = enabled();
  twice.gain_db = 20.0 * std::log10(2.0);
  AudioProcessor p;
  p.configure(twice);
  Block block(1601);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i) - 800;
  Block out = block;
  p.process_i16(out, 2, 48000);
  for (std::size_t i = 0; i < 1600; ++i) ASSERT_EQ(out[i], 2 * block[i]) << i;
  EXPECT_EQ(out[1600], block[1600]);

  // Full scale with +6 dB clips at both ends.
  auto six = enabled();
  six.gain_db = 6.0;
  p.configure(six);
  Block edge = {32767, -32768, 20000, -20000};
  p.process_i16(edge, 2, 48000);
  EXPECT_EQ(edge, (Block{32767, -32768, 32767, -32768}));
}

// A stepped sine sweep through a peaking band: its largest gain sits at the
// centre frequency with the band's gain, and every step follows the designed
// response.
TEST(AudioProcessorEq, PeakingBandOnASineSweepPeaksAtItsCentre) {
  struct Case {
    double hz, gain_db, q;
  };
  for (const Case c : {Case{1000, 6.0, 0.9}, Case{2500, -9.0, 2.0}, Case{315, 12.0, 4.0}}) {
    const auto settings = with_band("peaking", c.hz, c.gain_db, c.q);
    const Coeffs k = Coeffs::design("peaking", c.hz, c.gain_db, c.q, 48000);
    double extreme_hz = 0.0;
    double extreme_db = 0.0;
    for (int step = -48; step <= 48; ++step) {  // four octaves each side, 1/12 octave apart
      const double hz = c.hz * std::pow(2.0, step / 12.0);
      const double gain = measured_gain_db(settings, hz);
      EXPECT_NEAR(gain, response_db(k, hz, 48000), 0.02) << hz;
      if (std::fabs(gain) > std::fabs(extreme_db)) {
        extreme_db = gain;
        extreme_hz = hz;
      }
    }
    EXPECT_DOUBLE_EQ(extreme_hz, c.hz);
    EXPECT_NEAR(extreme_db, c.gain_db, 0.02);
    EXPECT_NEAR(measured_gain_db(settings, c.hz / 16), 0.0, 0.3);
  }
}

TEST(AudioProcessorEq, ShelvesLiftTheirSideOnly) {
  const auto low = with_band("low_shelf", 100, 6.0, 0.71);
  EXPECT_NEAR(measured_gain_db(low, 20), 6.0, 0.3);
  EXPECT_NEAR(measured_gain_db(low, 100), 3.0, 0.3);
  EXPECT_NEAR(measured_gain_db(low, 5000), 0.0, 0.05);
  const auto high = with_band("high_shelf", 8000, -6.0, 0.71);
  EXPECT_NEAR(measured_gain_db(high, 20000), -6.0, 0.5);
  EXPECT_NEAR(measured_gain_db(high, 8000), -3.0, 0.3);
  EXPECT_NEAR(measured_gain_db(high, 200), 0.0, 0.05);

  // Bands run in order; only the first six count.
  auto seven = enabled();
  seven.eq_enabled = true;
  for (int i = 0; i < 7; ++i) seven.bands.push_back(EqBand{true, "peaking", 1000, 2.0, 1.0});
  seven.bands.erase(seven.bands.begin(), seven.bands.begin() + 4);  // drop the four defaults
  EXPECT_NEAR(measured_gain_db(seven, 1000), 12.0, 0.03);
}

TEST(AudioProcessorEq, FiltersTheFirstEightChannelsOnly) {
  auto settings = with_band("peaking", 1000, 9.0, 1.0);
  settings.gain_db = -6.0;
  AudioProcessor p;
  p.configure(settings);
  const Block in = test::sine(1000, 0.2, 48000, 10);
  Block out = in;
  p.process_i16(out, 10, 48000);
  for (std::size_t c = 0; c < 8; ++c) EXPECT_NEAR(test::rms_dbfs(out, 10, c, 24000) - test::rms_dbfs(in, 10, c, 24000), 3.0, 0.02);
  const double linear = std::pow(10.0, -6.0 / 20.0);
  for (std::size_t c = 8; c < 10; ++c) {
    for (std::size_t f = 0; f < 48000; f += 101) EXPECT_NEAR(out[f * 10 + c], in[f * 10 + c] * linear, 0.5001);
  }
}

TEST(CoeffsDesign, GuardsItsArithmetic) {
  const Coeffs identity;
  EXPECT_EQ(identity, (Coeffs{1, 0, 0, 0, 0}));
  // Above 0.45 × rate the band is designed at 0.45 × rate; under 8000 Hz the
  // rate is 8000; q at least 0.01; a frequency that is not a number sits at
  // the top.
  EXPECT_EQ(Coeffs::design("peaking", 30000, 6, 1, 48000), Coeffs::design("peaking", 21600, 6, 1, 48000));
  EXPECT_EQ(Coeffs::design("low_shelf", 1000, 6, 1, 4000), Coeffs::design("low_shelf", 1000, 6, 1, 8000));
  EXPECT_EQ(Coeffs::design("high_shelf", 1000, 6, 0.001, 48000), Coeffs::design("high_shelf", 1000, 6, 0.01, 48000));
  EXPECT_EQ(Coeffs::design("peaking", 1000, 6, std::nan(""), 48000), Coeffs::design("peaking", 1000, 6, 0.01, 48000));
  EXPECT_EQ(Coeffs::design("peaking", std::nan(""), 6, 1, 48000), Coeffs::design("peaking", 21600, 6, 1, 48000));
  // Any other word is a peaking band; a band of 0 dB is the identity.
  EXPECT_EQ(Coeffs::design("Peaking", 500, 3, 1, 48000), Coeffs::design("peaking", 500, 3, 1, 48000));
  const Coeffs flat = Coeffs::design("low_shelf", 500, 0, 1, 48000);
  EXPECT_NEAR(response_db(flat, 100, 48000), 0.0, 1e-9);
  EXPECT_NEAR(response_db(flat, 10000, 48000), 0.0, 1e-9);
}

class AudioProcessorCompressor : public ::testing::Test {
 protected:
  // -6 dBFS: 12 dB over the default threshold of -18 dBFS.
  const std::int16_t level_ = static_cast<std::int16_t>(std::lround(32768 * std::pow(10.0, -6.0 / 20.0)));
};

TEST_F(AudioProcessorCompressor, DcTwelveDecibelsOverAtRatioThreeSettlesAtEight) {
  for (const double makeup : {0.0, 8.0}) {
    AudioProcessor p;
    p.configure(compressor(-18.0, 3.0, makeup));
    Block block;
    for (int i = 0; i < 20; ++i) {  // 2 s
      block = dc(level_, 4800);
      p.process_i16(block, 2, 48000);
    }
    EXPECT_NEAR(p.gain_reduction_db(), 8.0, 0.001);
    const double out_db = 20.0 * std::log10(block.back() / 32768.0);
    EXPECT_NEAR(out_db, -6.0 - 8.0 + makeup, 0.01) << makeup;
    if (makeup == 8.0) {
      EXPECT_NEAR(block.back(), level_, 1);
    }
  }
}

TEST_F(AudioProcessorCompressor, ReleasesOnSilenceAndReportsTheBlockMaximum) {
  AudioProcessor p;
  p.configure(compressor(-18.0, 3.0, 0.0));
  for (int i = 0; i < 30; ++i) {
    Block block = dc(level_, 4800);
    p.process_i16(block, 2, 48000);
  }
  const double settled = p.gain_reduction_db();
  const double keep = std::exp(-1.0 / (200.0 * 0.001 * 48000));  // one release step
  Block zeros = dc(0, 4800);
  p.process_i16(zeros, 2, 48000);
  EXPECT_NEAR(p.gain_reduction_db(), settled * keep, 1e-9);
  p.process_i16(zeros, 2, 48000);
  EXPECT_NEAR(p.gain_reduction_db(), settled * std::pow(keep, 4801), 1e-9);
  EXPECT_EQ(zeros, dc(0, 4800));
}

TEST_F(AudioProcessorCompressor, ReductionSurvivesNewSettingsAndRatesButNotSwitchingOff) {
  AudioProcessor p;
  p.configure(compressor(-18.0, 3.0, 0.0));
  for (int i = 0; i < 20; ++i) {
    Block block = dc(level_, 4800);
    p.process_i16(block, 2, 48000);
  }
  // New settings and another rate: the reduction carries on from 8 dB.
  p.configure(compressor(-18.0, 3.0, 2.0));
  Block block = dc(level_, 10);
  p.process_i16(block, 2, 44100);
  EXPECT_NEAR(p.gain_reduction_db(), 8.0, 0.01);

  // Off and on again: the attack starts from 0 dB.
  p.configure(AudioProcessingConfig{});
  EXPECT_EQ(p.gain_reduction_db(), 0.0);
  p.configure(compressor(-18.0, 3.0, 0.0));
  block = dc(level_, 10);
  p.process_i16(block, 2, 48000);
  const double attack = 1.0 - std::exp(-1.0 / (10.0 * 0.001 * 48000));
  EXPECT_NEAR(p.gain_reduction_db(), 8.0 * (1.0 - std::pow(1.0 - attack, 10)), 0.001);

  // A block with the compressor off clears it.
  p.configure(enabled());
  p.process_i16(block, 2, 48000);
  EXPECT_EQ(p.gain_reduction_db(), 0.0);
}

TEST_F(AudioProcessorCompressor, GuardsRatioAttackAndRelease) {
  // Ratio below 1 acts as 1: nothing is reduced.
  AudioProcessor p;
  p.configure(compressor(-18.0, 0.5, 0.0));
  Block block = dc(level_, 4800);
  p.process_i16(block, 2, 48000);
  EXPECT_EQ(p.gain_reduction_db(), 0.0);
  EXPECT_EQ(block, dc(level_, 4800));

  // Attack below 0.1 ms and release below 1 ms act as those limits.
  const auto run = [this](double attack_ms, double release_ms) {
    auto settings = compressor(-30.0, 4.0, 0.0);
    settings.compressor.attack_ms = attack_ms;
    settings.compressor.release_ms = release_ms;
    AudioProcessor q;
    q.configure(settings);
    Block out = dc(level_, 480);
    Block quiet = dc(328, 480);  // -40 dBFS, under the threshold: the release shows
    out.insert(out.end(), quiet.begin(), quiet.end());
    q.process_i16(out, 2, 48000);
    return out;
  };
  EXPECT_EQ(run(0.01, 0.2), run(0.1, 1.0));
  EXPECT_NE(run(0.1, 1.0), run(0.2, 1.0));
  EXPECT_NE(run(0.1, 1.0), run(0.1, 2.0));
}

TEST(AudioProcessor, RateChangeRedesignsAndRestartsTheFilters) {
  const auto settings = with_band("peaking", 1000, 9.0, 1.0);
  const Block second = noise(4410 * 2, 3);
  AudioProcessor a;
  a.configure(settings);
  Block first = noise(4800 * 2, 5);
  a.process_i16(first, 2, 48000);
  Block from_a = second;
  a.process_i16(from_a, 2, 44100);

  AudioProcessor b;
  b.configure(settings);
  Block from_b = second;
  b.process_i16(from_b, 2, 44100);
  EXPECT_EQ(from_a, from_b);

  // The same rate keeps the state: a fresh filter gives another result.
  Block again_a = second;
  a.process_i16(again_a, 2, 44100);
  AudioProcessor c;
  c.configure(settings);
  Block again_c = second;
  c.process_i16(again_c, 2, 44100);
  EXPECT_NE(again_a, again_c);

  // Configuring again restarts from zero state too.
  a.configure(settings);
  Block reconfigured = second;
  a.process_i16(reconfigured, 2, 44100);
  EXPECT_EQ(reconfigured, from_b);
}

TEST(AudioProcessingPath, AllocatesNothingAfterTheLargestBlock) {
  auto settings = with_band("peaking", 1000, 6.0, 1.0);
  settings.bands.push_back(EqBand{true, "high_shelf", 8000, -3.0, 0.7});
  settings.gain_db = -2.0;
  settings.compressor.enabled = true;
  AudioProcessor p;
  p.configure(settings);
  auto meter = LoudnessMeter::make(48000, 2);
  Block large = noise(4800 * 2);
  Block small = noise(480 * 2);
  p.process_i16(large, 2, 48000);
  meter.push_i16(large, 2, 48000);

  const long before = g_allocations.load();
  for (int i = 0; i < 50; ++i) {
    p.process_i16(small, 2, 48000);
    meter.push_i16(small, 2, 48000);
    p.process_i16(large, 2, 48000);
    meter.push_i16(large, 2, 48000);
    (void)meter.read(p.gain_reduction_db());
  }
  p.process_i16(large, 2, 44100);  // a new rate designs again, still in place
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace quorvel::audio_proc
