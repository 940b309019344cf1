// Audio processing settings: the trim gain, equaliser bands and compressor
// that an encoder's audio thread and a delay's output apply to their sound.
// The records of the configuration document; the processor that applies
// them is media/audio_proc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace quorvel::audio_proc {

// One biquad band of the equaliser.
struct EqBand {
  bool enabled = false;
  std::string kind = "peaking";  // "low_shelf", "peaking" or "high_shelf"
  double hz = 1000.0;            // centre (peaking) or corner (shelves) frequency
  double gain_db = 0.0;          // boost (positive) or cut (negative)
  double q = 0.9;                // quality factor; also the slope of the shelves

  // Enabled and boosting or cutting by more than 0.01 dB: only such a band
  // filters.
  bool active() const;

  bool operator==(const EqBand&) const = default;
};

struct CompressorConfig {
  bool enabled = false;  // make-up gain applies only while this is on
  double threshold_db = -18.0;
  double ratio = 3.0;
  double attack_ms = 10.0;
  double release_ms = 200.0;
  double makeup_db = 0.0;

  bool operator==(const CompressorConfig&) const = default;
};

// The bands a new setting starts with: four switched-off bands at 0 dB.
std::vector<EqBand> default_bands();

struct AudioProcessingConfig {
  bool enabled = false;  // master switch: while off the sound passes untouched
  double gain_db = 0.0;  // trim, applied first
  bool eq_enabled = false;
  std::vector<EqBand> bands = default_bands();  // applied in list order
  CompressorConfig compressor;

  // Success, or "{owner}: {rule}" for the first broken rule. Every value is
  // checked whatever the switches say; a value that is not a number fails.
  result::Status validate(std::string_view owner) const;

  // One line for logs, audit entries and status: "off", or for example
  // "trim -3.5 dB · EQ 2 band(s) · comp -18 dB 3.0:1".
  std::string describe() const;

  bool operator==(const AudioProcessingConfig&) const = default;
};

// Most bands the settings may hold.
inline constexpr std::size_t kMaxBands = 6;

const record::Table<EqBand>& record_table(const EqBand*);
const record::Table<CompressorConfig>& record_table(const CompressorConfig*);
const record::Table<AudioProcessingConfig>& record_table(const AudioProcessingConfig*);

}  // namespace quorvel::audio_proc
