// The encoder side of a dump clip: the removed pictures and their sound
// coded to H.264 or HEVC and AAC and multiplexed into the clip's transport
// stream file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config_notify.hpp"
#include "delay/clip.hpp"

namespace quorvel::clip {

// The writer's picture: "quorvel dump" by "Tessaloom", programme 1.
inline constexpr const char* kServiceName = "quorvel dump";
inline constexpr const char* kProviderName = "Tessaloom";
// Clip content starts at 10 s (90 kHz); the PCR runs 0.4 s behind it.
inline constexpr std::uint64_t kContentStart90k = 900'000;
inline constexpr std::uint64_t kPcrBehind27m = 10'800'000;

// What `encode_ts` wrote.
struct EncodedClip {
  std::uint64_t bytes = 0;        // bytes written to the file
  std::uint64_t clip_frames = 0;  // frames given to the video encoder
  std::vector<std::string> notes;  // what the clip lacks, and why
};

// Encodes `frames` (oldest first; the first one's raster and rate rule)
// with the job's audio format and the clips settings, and writes the
// transport stream to `path` (created or truncated; a symbolic link is
// refused), flushed to disk.
result::Result<EncodedClip> encode_ts(std::span<const DumpFrame> frames, const ClipJob& job,
                                      const config::ClipsConfig& clips, const std::filesystem::path& path);

}  // namespace quorvel::clip
