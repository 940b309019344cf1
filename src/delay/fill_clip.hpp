// Fill clips: an MPEG-TS file (H.264 or HEVC video, AAC sound) decoded once
// into memory. Pictures are scaled to the programme's size, the sound is
// resampled to its format and lined up with the pictures, so the clip loops
// from memory with no disk access.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "delay/conform.hpp"

namespace quorvel::fill {

// One picture of a clip at its time from the clip's first picture.
struct ClipFrame {
  std::uint64_t time_90k = 0;
  std::vector<std::uint8_t> picture;  // I420 of the raster's size
};

// What bounds a clip held in memory.
struct ClipLimits {
  double max_seconds = 20.0;  // clip_max_s: pictures beyond it are left out
  // Decoded bytes (pictures and sound) the clip may take; pictures and sound
  // past it are left out, though the first picture is always kept.
  std::uint64_t max_bytes = UINT64_MAX;
};

// One decoded clip; immutable once loaded and shared by reference count.
struct Clip {
  std::string path;  // as configured, trimmed
  std::vector<ClipFrame> frames;  // ascending time, the first at 0
  std::vector<std::int16_t> audio;  // raster rate and channels, as long as the clip
  std::uint64_t duration_90k = 0;  // last picture's time plus one picture's duration
  std::uint32_t refused = 0;  // video access units the decoder rejected
  bool cut = false;  // pictures left out at clip_max_s
  bool memory_cut = false;  // pictures or sound left out at the memory limit
  std::uint64_t max_bytes = 0;  // the memory limit it was loaded under

  // Decoded bytes held: pictures and sound.
  std::uint64_t bytes() const;

  // Reads, demultiplexes and decodes `path` for `raster`; the summary line
  // goes to `log`. May take seconds: run on the fill manager's thread.
  static result::Result<std::shared_ptr<const Clip>> load(std::string_view path, const Raster& raster,
                                                          const ClipLimits& limits,
                                                          const std::function<void(std::string)>& log);
};

}  // namespace quorvel::fill
