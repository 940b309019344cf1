// Helpers shared by the audio codec tests: a private folder, running the
// ffmpeg tools, test tones and ADTS framing.
#pragma once

#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace quorvel::test {

inline std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t frames, std::size_t channels,
                                      double rate = 48000.0) {
  std::vector<std::int16_t> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const double v = std::round(amplitude * 32767.0 * std::sin(6.283185307179586 * hz * f / rate));
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<std::int16_t>(v);
  }
  return out;
}

// The ADTS frames of a stream, each as its own byte run (13-bit frame length
// at bits 30..42 of the header).
inline std::vector<std::vector<std::uint8_t>> split_adts(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t pos = 0;
  while (pos + 7 <= bytes.size() && bytes[pos] == 0xFF && (bytes[pos + 1] & 0xF0) == 0xF0) {
    const std::size_t len = ((bytes[pos + 3] & 0x03u) << 11) | (bytes[pos + 4] << 3) | (bytes[pos + 5] >> 5);
    if (len < 7 || pos + len > bytes.size()) break;
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  return frames;
}

// RMS level in dBFS of one channel of interleaved samples, from frame `from`.
inline double rms_dbfs(const std::vector<std::int16_t>& s, std::size_t channels, std::size_t channel,
                       std::size_t from = 0) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = from * channels + channel; i < s.size(); i += channels, ++n) {
    const double x = s[i] / 32768.0;
    sum += x * x;
  }
  return n == 0 ? -200.0 : 10.0 * std::log10(sum / n);
}

}  // namespace quorvel::test
