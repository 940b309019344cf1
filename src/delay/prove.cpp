#include "delay/prove.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/thread.hpp"

namespace quorvel::prove {

void TcTrack::push(std::int64_t timecode, std::int32_t fps_n, std::int32_t fps_d) {
  ++frames;
  // 0, negatives and the runtime's "synthesize" value carry no time.
  if (timecode < 1 || timecode == std::numeric_limits<std::int64_t>::max()) {
    last.reset();
    return;
  }
  ++stamped;
  const std::int64_t period =
      fps_n >= 1 ? std::int64_t{std::max(fps_d, 1)} * 10'000'000 / fps_n : std::int64_t{400'000};
  if (last) {
    // Both are positive, so the difference cannot overflow.
    const std::int64_t step = timecode - *last;
    if (step == 0) {
      ++repeats;
    } else if (step < 0) {
      ++backward;
    } else if (step > period + period / 2) {
      ++gaps;
      gap_total += static_cast<std::uint64_t>(step - period);
    }
  }
  last = timecode;
}

std::string TcTrack::summary() const {
  if (stamped == 0) return fmt::format("not stamped on {} frames", frames);
  return fmt::format("stamped on {}/{} frames: gaps {} ({:.0f} ms), repeats {}, backward steps {}", stamped, frames,
                     gaps, static_cast<double>(gap_total) / 10'000.0, repeats, backward);
}

void CounterTrack::push(std::optional<std::uint16_t> counter) {
  if (!counter) {
    ++absent;
    return;
  }
  const std::uint16_t v = *counter;
  ++present;
  if (!first) first = v;
  if (last) {
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(v - *last));
    if (d == 0) {
      ++repeats;
    } else if (d >= 2) {
      ++gaps;
      missing += static_cast<std::uint64_t>(d - 1);
    }
  }
  last = v;
}

std::string CounterTrack::summary() const {
  if (present == 0) return "not present";
  return fmt::format("present on {}/{} frames ({} … {}): gaps {} ({} frames missing), repeats {}", present,
                     present + absent, *first, *last, gaps, missing, repeats);
}

result::Result<std::thread> start_pattern(const testsrc::Spec& spec, const std::atomic<bool>& stop,
                                          testsrc::Outputs out) {
  return thread::spawn("testsend", [spec, &stop, out = std::move(out)] { testsrc::run(spec, stop, out, nullptr); });
}

}  // namespace quorvel::prove
