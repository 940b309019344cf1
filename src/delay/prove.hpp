// The continuity trackers of the delay-proof and probe tools, and the
// pattern thread of the test sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "ndi/testsrc.hpp"

namespace quorvel::prove {

// Follows the NDI timecodes of a stream's pictures.
struct TcTrack {
  std::optional<std::int64_t> last;  // the previous stamped timecode
  std::uint64_t frames = 0;
  std::uint64_t stamped = 0;    // frames with a usable timecode
  std::uint64_t gaps = 0;       // steps longer than 1.5 frame periods
  std::uint64_t gap_total = 0;  // sum of (step - period) over the gaps, 100 ns units
  std::uint64_t repeats = 0;    // steps of zero
  std::uint64_t backward = 0;   // negative steps

  // One picture's timecode (100 ns units) and frame rate.
  void push(std::int64_t timecode, std::int32_t fps_n, std::int32_t fps_d);
  // "stamped on {}/{} frames: gaps {} ({} ms), repeats {}, backward steps {}"
  // or "not stamped on {} frames".
  std::string summary() const;
};

// Follows the test pattern's 16-bit frame counter.
struct CounterTrack {
  std::uint64_t present = 0;
  std::uint64_t absent = 0;
  std::uint64_t gaps = 0;     // forward jumps of 2 or more
  std::uint64_t missing = 0;  // counter values those jumps skipped
  std::uint64_t repeats = 0;
  std::optional<std::uint16_t> first;
  std::optional<std::uint16_t> last;

  // One picture's counter, or nothing when the stripe was unreadable.
  void push(std::optional<std::uint16_t> counter);
  // "present on {}/{} frames ({} … {}): gaps {} ({} frames missing), repeats
  // {}" or "not present".
  std::string summary() const;
};

// Starts the test sender's "testsend" thread, which runs the test source
// with `spec` into `out` until `stop` is set.
result::Result<std::thread> start_pattern(const testsrc::Spec& spec, const std::atomic<bool>& stop,
                                          testsrc::Outputs out);

}  // namespace quorvel::prove
