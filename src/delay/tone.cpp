/*
 * Produces a sine from a phase counted in cycles, which `fill` carries from one block to the next
 * so that blocks join without a click.
 */
#include "delay/tone.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::tone {

// At 48000 Hz a 1000 Hz tone steps 1/48 cycle; -20 dBFS gives an amplitude of 3276.7.
Tone::Tone(double hz, double dbfs, double sample_rate)
    : step_(hz / std::max(sample_rate, 1.0)), amplitude_(std::pow(10.0, std::min(dbfs, 0.0) / 20.0) * 32767.0) {}

void Tone::fill(std::span<std::int16_t> out, std::size_t channels) {
  if (channels == 0) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return;
  }
  const std::size_t frames = out.size() / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const double v = std::clamp(std::sin(2.0 * std::numbers::pi * phase_) * amplitude_, -32768.0, 32767.0);
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(f * channels), channels, static_cast<std::int16_t>(v));
    phase_ += step_;
    // Dropping whole cycles keeps the phase precise over long runs.
    phase_ -= std::floor(phase_);
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * channels), out.end(), std::int16_t{0});
}

}  // namespace quorvel::tone
