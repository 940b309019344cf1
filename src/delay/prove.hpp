// The delay proof, which measures a running delay from outside by the test
// pattern's frame counter, and the NDI test sender that feeds it; with the
// continuity trackers that the proof and the source probe share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "ndi/ndi.hpp"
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

// One received picture whose counter stripe could be read.
struct Sample {
  std::chrono::steady_clock::time_point arrived;
  std::int64_t timecode = 0;  // as the picture carried it, 100 ns units
  std::int64_t utc = 0;       // UTC receive time, 100 ns units
  std::uint16_t counter = 0;
};

// What watching one source gave.
struct Capture {
  TcTrack timecodes;
  std::vector<Sample> samples;  // in arrival order
  std::optional<std::string> error;
  std::uint64_t video = 0;
  std::uint64_t unreadable = 0;  // pictures without a readable counter
  std::uint64_t audio = 0;
};

// The receiver name the proof connects under.
inline constexpr std::string_view kReceiverName = "quorvel prove";

// Watches `source` for `seconds` from the moment its receiver exists, or
// until `stop` is set.
Capture capture_for(const ndi::Ndi& ndi, std::string_view source, double seconds, const std::atomic<bool>& stop);

// Matches the output's pictures to the input's by counter, writes the report
// lines to `err` and gives the verdict: true for PASS.
bool evaluate(const Capture& in, const Capture& out, std::ostream& err);

// Watches both sources at once for `seconds` and judges the delay between
// them; an error only when the NDI runtime does not load or a capture
// thread cannot start or ends abnormally.
result::Result<bool> prove_delay(std::string_view in, std::string_view out, double seconds, std::ostream& err);

// Publishes the test pattern of `spec` ("test:WxH@RATE[p|i]") as the NDI
// source `name` until `stop` is set, with a progress line every 5 s on
// `err`.
result::Status testsend(std::string_view name, std::string_view spec, const std::atomic<bool>& stop,
                        std::ostream& err);

// Starts the test sender's "testsend" thread, which runs the test source
// with `spec` into `out` until `stop` is set.
result::Result<std::thread> start_pattern(const testsrc::Spec& spec, const std::atomic<bool>& stop,
                                          testsrc::Outputs out);

}  // namespace quorvel::prove
