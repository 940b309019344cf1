// Audio processing: the processor that applies the trim gain, equaliser
// bands and compressor of config/audio_settings to a block of sound, and the
// loudness meter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/audio_settings.hpp"

namespace quorvel::audio_proc {

// One biquad, normalised by a0, for y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2.
// The default is the identity filter.
struct Coeffs {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;

  // One equaliser band after the RBJ cookbook: "low_shelf", "high_shelf",
  // anything else a peaking band. Rates under 8000 Hz are designed as 8000 Hz,
  // frequencies above 0.45 × rate as 0.45 × rate, q at least 0.01.
  static Coeffs design(std::string_view kind, double hz, double gain_db, double q, std::int32_t rate);

  bool operator==(const Coeffs&) const = default;
};

// Applies trim gain, the equaliser and a feed-forward peak compressor with
// makeup gain to interleaved 16-bit audio, in place. One processor belongs to
// one thread; after the first block of the largest size it allocates nothing.
class AudioProcessor {
 public:
  // Most channels the equaliser filters; gain and compressor act on all.
  static constexpr std::size_t kMaxEqChannels = 8;

  // Takes new settings between two blocks. Switching processing off clears
  // the compressor; otherwise its gain reduction carries on and the next
  // block designs the filters afresh from zero state.
  void configure(const AudioProcessingConfig& settings);

  // Processes one block in place. A block it cannot process (no channels,
  // shorter than one frame, a rate of 0 or below, processing off) is left
  // unchanged; samples of a trailing partial frame come back unchanged.
  void process_i16(std::span<std::int16_t> samples, std::size_t channels, std::int32_t rate);

  // The largest compressor gain reduction of the last processed block, in dB
  // (0 or more).
  double gain_reduction_db() const { return reported_reduction_db_; }

 private:
  struct Band {
    std::string kind;
    double hz = 0.0;
    double gain_db = 0.0;
    double q = 0.0;
    bool active = false;
  };
  struct Prepared {
    double gain = 1.0;
    std::size_t band_count = 0;
    std::array<Band, kMaxBands> bands;
    bool eq_enabled = false;
    bool comp_enabled = false;
    double threshold_db = 0.0;
    double inverse_ratio = 1.0;
    double attack_ms = 0.0;
    double release_ms = 0.0;
    double makeup = 1.0;
  };
  struct State {
    double s1 = 0.0;
    double s2 = 0.0;
  };

  void design(std::int32_t rate);
  void compress(std::size_t frames, std::size_t channels);

  std::vector<float> work_;
  std::optional<Prepared> prepared_;
  std::array<Coeffs, kMaxBands> coeffs_{};
  std::array<std::array<State, kMaxEqChannels>, kMaxBands> state_{};
  double envelope_db_ = 0.0;
  double attack_ = 0.0;
  double release_ = 0.0;
  double reported_reduction_db_ = 0.0;
  std::uint32_t designed_rate_ = 0;  // 0: not designed since the last configure
};

// A loudness reading: BS.1770 loudness in LUFS, the peak in dBTP and the
// compressor's gain reduction handed in by the owner. Every value is at least
// -100.
struct Loudness {
  double momentary_lufs = -100.0;   // last 400 ms
  double short_term_lufs = -100.0;  // last 3 s
  double integrated_lufs = -100.0;  // gated, since the meter started
  double true_peak_dbtp = -100.0;   // highest peak since the meter started
  double gain_reduction_db = 0.0;

  bool operator==(const Loudness&) const = default;
};

const record::Table<Loudness>& record_table(const Loudness*);

// Measures one stream after ITU-R BS.1770 / EBU R128: K-weighted momentary,
// short-term and gated integrated loudness in 100 ms blocks, and the peak by
// 4× linear interpolation (which equals the sample peak). Up to eight
// channels; with five or more the fifth and sixth weigh 1.41. One meter
// belongs to one thread and allocates nothing after creation.
class LoudnessMeter {
 public:
  static constexpr std::size_t kMaxChannels = 8;

  // A rate of 0 or below means 48000; 0 channels mean 1, more than 8 mean 8.
  static LoudnessMeter make(std::int32_t rate, std::size_t channels);
  LoudnessMeter(std::int32_t rate, std::size_t channels);

  // Feeds one block of interleaved samples. A block whose rate or channel
  // count (capped at 8) differs from the meter's starts every measurement
  // again; trailing samples of a partial frame are ignored.
  void push_i16(std::span<const std::int16_t> samples, std::size_t channels, std::int32_t rate);

  // The current reading, carrying `gain_reduction_db` as given.
  Loudness read(double gain_reduction_db) const;

  // Starts afresh with the current rate and channel count.
  void reset();

  std::uint32_t rate() const { return rate_; }
  std::size_t channels() const { return channels_; }

 private:
  static constexpr std::size_t kMomentaryBlocks = 4;
  static constexpr std::size_t kShortTermBlocks = 30;
  static constexpr std::size_t kBins = 801;

  struct Stage {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;
  };
  template <std::size_t N>
  struct Ring {
    std::array<double, N> power{};
    std::size_t filled = 0;
    std::size_t pos = 0;
    double sum = 0.0;
    void add(double e);
    double lufs() const;
  };

  void end_block();

  std::uint32_t rate_ = 48000;
  std::size_t channels_ = 1;
  std::size_t block_frames_ = 4800;
  std::array<Stage, kMaxChannels> shelf_{};
  std::array<Stage, kMaxChannels> highpass_{};
  std::array<double, kMaxChannels> block_sum_{};
  std::size_t block_count_ = 0;
  Ring<kMomentaryBlocks> momentary_;
  Ring<kShortTermBlocks> short_term_;
  double momentary_lufs_ = -100.0;
  double short_term_lufs_ = -100.0;
  std::array<std::uint32_t, kBins> bin_count_{};
  std::array<double, kBins> bin_power_{};
  std::array<double, kMaxChannels> previous_{};
  double peak_ = 0.0;
};

}  // namespace quorvel::audio_proc
