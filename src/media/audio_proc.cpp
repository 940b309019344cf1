/*
 * Processes interleaved 16-bit audio in place and measures its loudness.
 * AudioProcessor::configure() turns settings into ready-to-use factors; process_i16() designs the
 * filters when the rate is new, then runs trim, equaliser and compressor over a float copy in
 * work_. LoudnessMeter filters each channel through two biquads and sums squares into 100 ms
 * blocks, which end_block() passes to two sliding windows and a histogram; read() computes the
 * gated loudness from that histogram. Filter states, envelope and partial blocks carry over
 * between calls, so the blocks of a stream must arrive in order.
 */
#include "media/audio_proc.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/record.hpp"

namespace quorvel::audio_proc {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSampleScale = 1.0 / 32768.0;  // one 16-bit step as a fraction of full scale

// `value`, but at least `floor`; a value that is not a number gives `floor`.
double at_least(double value, double floor) { return value >= floor ? value : floor; }

// Back to 16 bits: rounded half away from zero, clamped; NaN gives 0.
std::int16_t to_i16(float value) {
  // A full-scale 1.0 scales to 32768, one above the largest 16-bit value, hence the clamp. NaN
  // must be caught before the cast, which is undefined for it.
  const double scaled = std::round(static_cast<double>(value) * 32768.0);
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// 10·log10(power) − 0.691, at least -100; -100 when there is no power.
double power_to_lufs(double power) {
  // Written as a negated comparison so that NaN also ends here.
  if (!(power > 0.0)) return -100.0;
  return std::max(10.0 * std::log10(power) - 0.691, -100.0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Equaliser band design

Coeffs Coeffs::design(std::string_view kind, double hz, double gain_db, double q, std::int32_t rate) {
  // Keeps the design frequency below half the rate: at 48000 Hz the top is 21600. NaN needs its
  // own test because std::min and std::max would pass it through.
  const double fs = std::max<double>(rate, 8000.0);
  const double top = 0.45 * fs;
  const double f0 = std::max(std::isnan(hz) ? top : std::min(hz, top), 1.0);
  const double w0 = kTwoPi * f0 / fs;
  // Divided by 40, not 20, so a is the square root of the band's linear gain; the numerator and
  // denominator each contribute one factor. For +6 dB a is about 1.413 and the gain about 1.995.
  // At 0 dB a is 1 and all three shapes become the identity.
  const double a = std::pow(10.0, gain_db / 40.0);
  const double alpha = std::sin(w0) / (2.0 * at_least(q, 0.01));
  const double cs = std::cos(w0);
  const double two_sqrt_a_alpha = 2.0 * std::sqrt(a) * alpha;

  double b0, b1, b2, a0, a1, a2;
  if (kind == "low_shelf") {
    b0 = a * ((a + 1) - (a - 1) * cs + two_sqrt_a_alpha);
    b1 = 2 * a * ((a - 1) - (a + 1) * cs);
    b2 = a * ((a + 1) - (a - 1) * cs - two_sqrt_a_alpha);
    a0 = (a + 1) + (a - 1) * cs + two_sqrt_a_alpha;
    a1 = -2 * ((a - 1) + (a + 1) * cs);
    a2 = (a + 1) + (a - 1) * cs - two_sqrt_a_alpha;
  } else if (kind == "high_shelf") {
    // The low shelf mirrored in frequency: the sign of cs flips, and b1 and a1 are negated.
    b0 = a * ((a + 1) + (a - 1) * cs + two_sqrt_a_alpha);
    b1 = -2 * a * ((a - 1) + (a + 1) * cs);
    b2 = a * ((a + 1) + (a - 1) * cs - two_sqrt_a_alpha);
    a0 = (a + 1) - (a - 1) * cs + two_sqrt_a_alpha;
    a1 = 2 * ((a - 1) - (a + 1) * cs);
    a2 = (a + 1) - (a - 1) * cs - two_sqrt_a_alpha;
  } else {
    b0 = 1 + alpha * a;
    b1 = -2 * cs;
    b2 = 1 - alpha * a;
    a0 = 1 + alpha / a;
    a1 = -2 * cs;
    a2 = 1 - alpha / a;
  }
  // With a0 divided out, the sample loops need no division.
  return Coeffs{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// ---------------------------------------------------------------------------
// Audio processor

void AudioProcessor::configure(const AudioProcessingConfig& settings) {
  // An empty prepared_ is what makes process_i16() leave audio untouched. Zeroing the envelope
  // means a later switch-on starts without old gain reduction.
  if (!settings.enabled) {
    prepared_.reset();
    envelope_db_ = 0.0;
    reported_reduction_db_ = 0.0;
    return;
  }
  Prepared p;
  p.gain = std::pow(10.0, settings.gain_db / 20.0);
  // Further bands are dropped, since coeffs_ and state_ have kMaxBands slots.
  p.band_count = std::min(settings.bands.size(), kMaxBands);
  for (std::size_t i = 0; i < p.band_count; ++i) {
    const EqBand& band = settings.bands[i];
    p.bands[i] = Band{band.kind, band.hz, band.gain_db, band.q, band.active()};
  }
  p.eq_enabled = settings.eq_enabled;
  const CompressorConfig& comp = settings.compressor;
  p.comp_enabled = comp.enabled;
  p.threshold_db = comp.threshold_db;
  // A ratio below 1 or NaN counts as 1, which keeps the slope in compress() from going negative. A
  // ratio of 4 gives 0.25.
  p.inverse_ratio = 1.0 / at_least(comp.ratio, 1.0);
  p.attack_ms = comp.attack_ms;
  p.release_ms = comp.release_ms;
  p.makeup = std::pow(10.0, comp.makeup_db / 20.0);
  prepared_ = std::move(p);
  // process_i16() rejects a rate of 0, so this value matches no real block and forces design() on
  // the next one.
  designed_rate_ = 0;
}

// Needs prepared_ to be set; process_i16() checks that before calling.
void AudioProcessor::design(std::int32_t rate) {
  const Prepared& p = *prepared_;
  for (std::size_t i = 0; i < p.band_count; ++i) {
    const Band& band = p.bands[i];
    coeffs_[i] = Coeffs::design(band.kind, band.hz, band.gain_db, band.q, rate);
  }
  // Frames per millisecond, 48 at 48000 Hz. The factors make a one-pole smoother that covers about
  // 63% of a step in the given time: 10 ms is 480 frames, a factor of about 0.0021. The lower
  // limits keep the divisor above zero.
  const double per_ms = 0.001 * rate;
  attack_ = 1.0 - std::exp(-1.0 / (at_least(p.attack_ms, 0.1) * per_ms));
  release_ = 1.0 - std::exp(-1.0 / (at_least(p.release_ms, 1.0) * per_ms));
  designed_rate_ = static_cast<std::uint32_t>(rate);
  // The stored values were computed with the previous coefficients and would not fit the new ones.
  state_ = {};
}

void AudioProcessor::process_i16(std::span<std::int16_t> samples, std::size_t channels, std::int32_t rate) {
  if (channels == 0 || samples.empty() || !prepared_ || rate <= 0) return;
  if (static_cast<std::uint32_t>(rate) != designed_rate_) design(rate);
  const std::size_t len = samples.size();
  if (len < channels) return;
  // Rounds down: 7 stereo samples are 3 frames, and the seventh is only converted to float and
  // back.
  const std::size_t frames = len / channels;
  const Prepared& p = *prepared_;

  // Grows but never shrinks, so it can be longer than this block; loops must stop at len, not at
  // work_.size().
  if (work_.size() < len) work_.resize(len, 0.0f);
  float* const work = work_.data();
  // A 16-bit value divided by 32768 is exact in a float, so samples no stage touches return
  // unchanged from to_i16().
  for (std::size_t i = 0; i < len; ++i) work[i] = static_cast<float>(samples[i] * kSampleScale);

  const bool trim = std::fabs(p.gain - 1.0) > 1e-9;
  const auto apply_trim = [&](std::size_t c) {
    for (std::size_t i = c; i < frames * channels; i += channels) {
      work[i] = static_cast<float>(static_cast<double>(work[i]) * p.gain);
    }
  };
  const std::size_t eq_channels = std::min(channels, kMaxEqChannels);
  // Runs one channel at a time, trim first, then the active bands in series, each over the whole
  // block. The limit is the number of channels state_ has room for.
  for (std::size_t c = 0; c < eq_channels; ++c) {
    if (trim) apply_trim(c);
    if (!p.eq_enabled) continue;
    for (std::size_t b = 0; b < p.band_count; ++b) {
      if (!p.bands[b].active) continue;
      const Coeffs& k = coeffs_[b];
      State& st = state_[b][c];
      // Worked on as locals and written back after the loop, so the next block continues without a
      // jump. s1 must be updated before s2 because it uses the old s2.
      double s1 = st.s1;
      double s2 = st.s2;
      for (std::size_t i = c; i < frames * channels; i += channels) {
        const double x = work[i];
        const double y = k.b0 * x + s1;
        s1 = k.b1 * x - k.a1 * y + s2;
        s2 = k.b2 * x - k.a2 * y;
        work[i] = static_cast<float>(y);
      }
      st.s1 = s1;
      st.s2 = s2;
    }
  }
  // The loop above has trimmed only the filtered channels; with ten channels this handles indices
  // 8 and 9.
  if (trim) {
    for (std::size_t c = eq_channels; c < channels; ++c) apply_trim(c);
  }

  if (p.comp_enabled) {
    compress(frames, channels);
  } else {
    envelope_db_ = 0.0;
    reported_reduction_db_ = 0.0;
  }

  for (std::size_t i = 0; i < len; ++i) samples[i] = to_i16(work[i]);
}

// Derives one gain per frame from its loudest channel and applies it to all, which preserves the
// balance between channels. envelope_db_ is the reduction as a positive number of dB. With
// threshold -20, ratio 4 and a peak at -8 dB, over is 12 and the target 0.75 * 12 = 9, so the
// level settles at -17 before makeup.
void AudioProcessor::compress(std::size_t frames, std::size_t channels) {
  const Prepared& p = *prepared_;
  const double slope = 1.0 - p.inverse_ratio;
  double block_max = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    float* const frame = work_.data() + f * channels;
    double peak = 0.0;
    for (std::size_t c = 0; c < channels; ++c) peak = std::max(peak, std::fabs(static_cast<double>(frame[c])));
    // The tiny offset keeps log10 away from zero; silence reads as -200 dB.
    const double over = 20.0 * std::log10(peak + 1e-10) - p.threshold_db;
    const double target = over > 0.0 ? slope * over : 0.0;
    // Reduction grows at the attack speed and fades at the release speed.
    const double factor = target > envelope_db_ ? attack_ : release_;
    envelope_db_ += (target - envelope_db_) * factor;
    block_max = std::max(block_max, envelope_db_);
    const double g = std::pow(10.0, -envelope_db_ / 20.0) * p.makeup;
    for (std::size_t c = 0; c < channels; ++c) frame[c] = static_cast<float>(static_cast<double>(frame[c]) * g);
  }
  reported_reduction_db_ = block_max;
}

// ---------------------------------------------------------------------------
// Loudness meter

namespace {

// The K-weighting biquads as published for 48 kHz.
constexpr double kShelf48[5] = {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                                0.73248077421585};
constexpr double kHighpass48[5] = {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};

}  // namespace

template <std::size_t N>
void LoudnessMeter::Ring<N>::add(double e) {
  // Once the ring is full, pos points at the oldest entry, whose power leaves the running sum
  // before being overwritten.
  if (filled == N) {
    sum -= power[pos];
  } else {
    ++filled;
  }
  power[pos] = e;
  sum += e;
  pos = (pos + 1) % N;
}

template <std::size_t N>
double LoudnessMeter::Ring<N>::lufs() const {
  // Averages only the blocks present, so a reading exists after the first 100 ms instead of after
  // a full window.
  return filled == 0 ? -100.0 : power_to_lufs(sum / static_cast<double>(filled));
}

LoudnessMeter LoudnessMeter::make(std::int32_t rate, std::size_t channels) { return LoudnessMeter(rate, channels); }

// rate_ is declared before block_frames_ and so is already set when the block length is taken from
// it: 4800 frames at 48000 Hz, 4410 at 44100.
LoudnessMeter::LoudnessMeter(std::int32_t rate, std::size_t channels)
    : rate_(rate <= 0 ? 48000u : static_cast<std::uint32_t>(rate)),
      channels_(std::clamp<std::size_t>(channels, 1, kMaxChannels)),
      block_frames_(std::max<std::size_t>(rate_ / 10, 1)) {
  Stage shelf;
  Stage highpass;
  if (rate_ == 48000) {
    shelf = Stage{kShelf48[0], kShelf48[1], kShelf48[2], kShelf48[3], kShelf48[4]};
    highpass = Stage{kHighpass48[0], kHighpass48[1], kHighpass48[2], kHighpass48[3], kHighpass48[4]};
  } else {
    const double fs = std::max<double>(rate_, 8000.0);
    {
      const double f0 = std::max(std::min(1681.974450955533, 0.45 * fs), 1.0);
      const double w = kTwoPi * f0 / fs;
      // The high-shelf formula of Coeffs::design with a fixed gain: ap1 is a + 1, am1 is a - 1 and
      // two_sqrt_a is 2·√a. Changing a means changing all three.
      const double a = 1.2589140960092773;
      const double ap1 = 2.2589140960092773;
      const double am1 = 0.2589140960092773;
      const double two_sqrt_a = 2.2440268233773653;
      const double alpha = std::sin(w) / 1.4143504739108392;
      const double c = std::cos(w);
      const double a0 = ap1 - am1 * c + two_sqrt_a * alpha;
      shelf = Stage{a * (ap1 + am1 * c + two_sqrt_a * alpha) / a0, -2 * a * (am1 + ap1 * c) / a0,
                    a * (ap1 + am1 * c - two_sqrt_a * alpha) / a0, 2 * (am1 - ap1 * c) / a0,
                    (ap1 - am1 * c - two_sqrt_a * alpha) / a0};
    }
    {
      const double f0 = std::min(38.13547087602444, 0.45 * fs);
      const double w = kTwoPi * f0 / fs;
      const double alpha = std::sin(w) / 1.0006540746477546;
      const double c = std::cos(w);
      const double a0 = 1 + alpha;
      // The three numerator terms add up to zero, so a constant offset in the signal does not
      // count as loudness.
      highpass = Stage{(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    }
  }
  // Every channel gets its own copy, because a Stage holds running state beside its coefficients.
  shelf_.fill(shelf);
  highpass_.fill(highpass);
}

void LoudnessMeter::reset() { *this = LoudnessMeter(static_cast<std::int32_t>(rate_), channels_); }

void LoudnessMeter::push_i16(std::span<const std::int16_t> samples, std::size_t channels, std::int32_t rate) {
  if (samples.empty() || channels == 0) return;
  // Maps the rate as the constructor does; otherwise a stream passing 0 would restart the meter at
  // every call.
  const std::uint32_t wanted_rate = rate <= 0 ? 48000u : static_cast<std::uint32_t>(rate);
  if (wanted_rate != rate_ || std::min(channels, kMaxChannels) != channels_) {
    *this = LoudnessMeter(rate, channels);
  }
  // Uses the caller's channel count, not the capped one: with ten channels the frames lie ten
  // samples apart and the first eight are measured.
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return;

  for (std::size_t f = 0; f < frames; ++f) {
    const std::int16_t* frame = samples.data() + f * channels;
    for (std::size_t c = 0; c < channels_; ++c) {
      const double x = frame[c] * kSampleScale;
      Stage& s = shelf_[c];
      const double y1 = s.b0 * x + s.s1;
      s.s1 = s.b1 * x - s.a1 * y1 + s.s2;
      s.s2 = s.b2 * x - s.a2 * y1;
      Stage& h = highpass_[c];
      const double y2 = h.b0 * y1 + h.s1;
      h.s1 = h.b1 * y1 - h.a1 * y2 + h.s2;
      h.s2 = h.b2 * y1 - h.a2 * y2;
      block_sum_[c] += y2 * y2;
    }
    // Blocks are independent of call sizes. With calls of 1024 frames at 48000 Hz, the first block
    // ends inside the fifth call.
    if (++block_count_ == block_frames_) end_block();
  }

  // The peak is taken from the unfiltered samples in a second pass. previous_ holds each channel's
  // last sample, so interpolation also spans the border between two calls.
  for (std::size_t c = 0; c < channels_; ++c) {
    double d = previous_[c];
    double peak = peak_;
    for (std::size_t f = 0; f < frames; ++f) {
      const double x = samples[f * channels + c] * kSampleScale;
      const double step = x - d;
      peak = std::max({peak, std::fabs(d + 0.25 * step), std::fabs(d + 0.5 * step), std::fabs(d + 0.75 * step),
                       std::fabs(x)});
      d = x;
    }
    previous_[c] = d;
    peak_ = peak;
  }
}

// Closes a block: averages each channel's squares, adds the weighted channels into one power and
// clears the sums for the next block.
void LoudnessMeter::end_block() {
  double e = 0.0;
  const double frames = static_cast<double>(block_count_);
  for (std::size_t c = 0; c < channels_; ++c) {
    const double weight = channels_ >= 5 && (c == 4 || c == 5) ? 1.41 : 1.0;
    e += block_sum_[c] / frames * weight;
  }
  block_sum_ = {};
  block_count_ = 0;

  momentary_.add(e);
  short_term_.add(e);
  momentary_lufs_ = momentary_.lufs();
  short_term_lufs_ = short_term_.lufs();

  // The integrated value is built from 400 ms windows that advance by 100 ms, starting with the
  // fourth block. The 0.25 averages the four entries and must follow kMomentaryBlocks.
  if (momentary_.filled == kMomentaryBlocks) {
    const double l = momentary_.sum * 0.25;
    if (l > 0.0) {
      const double loudness = power_to_lufs(l);
      // Windows quieter than -70 LUFS are left out of the integrated value for good.
      if (loudness >= -70.0) {
        // Bins are 0.1 LU wide from -70 up: -22.95 lands in bin 470, and anything from +10 up in
        // the last. The exact power is summed beside the count, so bin width does not blur the
        // averages.
        const auto bin = std::min<std::size_t>(static_cast<std::size_t>((loudness + 70.0) * 10.0), kBins - 1);
        ++bin_count_[bin];
        bin_power_[bin] += l;
      }
    }
  }
}

Loudness LoudnessMeter::read(double gain_reduction_db) const {
  Loudness out;
  out.momentary_lufs = momentary_lufs_;
  out.short_term_lufs = short_term_lufs_;
  out.gain_reduction_db = gain_reduction_db;

  std::uint64_t count = 0;
  double power = 0.0;
  for (std::size_t k = 0; k < kBins; ++k) {
    count += bin_count_[k];
    power += bin_power_[k];
  }
  if (count > 0) {
    const double mean = power / static_cast<double>(count);
    std::size_t first = 0;
    if (mean > 0.0) {
      // Second gate, 10 LU below the mean of the windows kept so far: a mean of -20 puts it at
      // -30, bin 400. It acts on whole bins, so windows slightly under the gate but in its bin
      // still count. A gate under -70 excludes nothing more.
      const double gate = power_to_lufs(mean) - 10.0;
      if (gate >= -70.0) first = std::min<std::size_t>(static_cast<std::size_t>((gate + 70.0) * 10.0), kBins - 1);
    }
    std::uint64_t kept = 0;
    double kept_power = 0.0;
    for (std::size_t k = first; k < kBins; ++k) {
      kept += bin_count_[k];
      kept_power += bin_power_[k];
    }
    // With no window kept, the default of -100 stands.
    if (kept > 0) out.integrated_lufs = power_to_lufs(kept_power / static_cast<double>(kept));
  }
  // Zero is handled apart because its logarithm is minus infinity. A peak of 0.5 reads about
  // -6.02.
  out.true_peak_dbtp = peak_ > 0.0 ? std::max(20.0 * std::log10(peak_), -100.0) : -100.0;
  return out;
}

// The unnamed pointer only selects the overload and is never read. The table is built once, on the
// first call.
const record::Table<Loudness>& record_table(const Loudness*) {
  using R = Loudness;
  static const record::Table<R> table{"Loudness", {
      record::field("momentary_lufs", &R::momentary_lufs),
      record::field("short_term_lufs", &R::short_term_lufs),
      record::field("integrated_lufs", &R::integrated_lufs),
      record::field("true_peak_dbtp", &R::true_peak_dbtp),
      record::field("gain_reduction_db", &R::gain_reduction_db),
  }};
  return table;
}

}  // namespace quorvel::audio_proc
