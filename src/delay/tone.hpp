// A sine tone in 16-bit samples, the same on every channel, whose phase runs
// on from block to block: the fill's tone and the censor's bleep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::tone {

class Tone {
 public:
  Tone() = default;
  // Starts at phase 0; the level is held at 0 dBFS at most and the rate is
  // taken as at least 1 Hz.
  Tone(double hz, double dbfs, double sample_rate);

  // Fills whole sample frames of `channels` samples (samples beyond the last
  // whole frame are set to 0): amplitude × sin(2π × phase), limited to 16
  // bits and cut towards zero, then the phase advances by one step.
  void fill(std::span<std::int16_t> out, std::size_t channels);

  double phase() const { return phase_; }  // in [0, 1)
  double step() const { return step_; }
  double amplitude() const { return amplitude_; }

 private:
  double phase_ = 0.0;
  double step_ = 0.0;
  double amplitude_ = 0.0;
};

}  // namespace quorvel::tone
