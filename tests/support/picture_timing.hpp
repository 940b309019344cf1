// How the pictures of an NDI source go out: a feed of ffmpeg's moving test
// picture with B-frames for the decoder, and the send instant, timecode and
// frame rate of each picture a receiver in this process sees.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ndi/ndi.hpp"

namespace quorvel::test {

// ffmpeg sending `seconds` of testsrc2 (WxH at `fps`) with stereo 48 kHz AAC
// to `url` in real time; libx264 with its defaults (High profile, B-pyramid)
// and `bframes` B-frames.
inline std::vector<std::string> bframe_feed(const std::string& url, const std::string& size, int fps, int seconds,
                                            int bframes) {
  return {"timeout", std::to_string(seconds + 30), "ffmpeg", "-nostdin", "-loglevel", "error", "-re",
          "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(fps),
          "-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-ac", "2",
          "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", std::to_string(bframes),
          "-g", std::to_string(2 * fps), "-c:a", "aac", "-t", std::to_string(seconds), "-f", "mpegts", url};
}

struct SentPicture {
  std::int64_t timestamp = 0;  // the sender's instant of sending, 100 ns units
  std::int64_t timecode = 0;
  std::int32_t fps_n = 0, fps_d = 0;
};

// The pictures of `source` seen within `limit`, at most `wanted` of them.
inline std::vector<SentPicture> watch_pictures(const ndi::Ndi& ndi, const std::string& source, std::size_t wanted,
                                               std::chrono::milliseconds limit) {
  std::vector<SentPicture> seen;
  auto rx = ndi.receiver(source, "picture-timing");
  if (!rx) return seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && seen.size() < wanted) {
    auto got = rx->capture(100);
    if (!got) continue;
    if (auto* v = std::get_if<ndi::VideoFrame>(&*got))
      seen.push_back({v->timestamp, v->timecode, v->frame_rate_n, v->frame_rate_d});
  }
  return seen;
}

// The gaps between consecutive sends in ms, sorted.
inline std::vector<double> picture_gaps_ms(const std::vector<SentPicture>& pictures) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < pictures.size(); ++i)
    gaps.push_back(static_cast<double>(pictures[i].timestamp - pictures[i - 1].timestamp) / 1e4);
  std::sort(gaps.begin(), gaps.end());
  return gaps;
}

// The value below which a share `p` (0..1) of the sorted values lies.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace quorvel::test
