// Helpers for the codec tests: temporary folders, ffmpeg/ffprobe runs, test
// pictures and Annex B access-unit splitting.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace quorvel::test {

inline std::vector<std::uint8_t> test_picture(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> pic(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) pic[std::size_t{y} * w + x] = static_cast<std::uint8_t>(x + y + 4 * n);
  for (std::size_t i = std::size_t{w} * h; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(128 + (i % 7));
  return pic;
}

// Splits an Annex B stream into access units at its access unit delimiters
// (H.264 NAL type 9, HEVC NAL type 35).
inline std::vector<std::vector<std::uint8_t>> split_access_units(const std::vector<std::uint8_t>& s, bool hevc) {
  std::vector<std::size_t> starts;  // start-code positions of delimiters
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const std::uint8_t header = s[i + 3];
    const bool aud = hevc ? ((header >> 1) & 0x3f) == 35 : (header & 0x1f) == 9;
    if (aud) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                       s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

// Encodes a short test stream with ffmpeg into `path` (raw Annex B with
// access unit delimiters); true on success.
inline bool make_stream(const std::string& path, const std::string& size, int frames,
                        const std::string& codec_args) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                          ":rate=25 -frames:v " + std::to_string(frames) + " " + codec_args + " '" + path +
                          "' </dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace quorvel::test
