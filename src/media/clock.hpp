// The reference clock of media channels, the drift meter of the system clock
// and the genlocked output grid. The words that name a reference are
// config/clock_ref.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "config/clock_ref.hpp"

namespace quorvel::clock {

// The host's two clocks, in nanoseconds from an arbitrary origin each. Tests
// give their own; everything else uses `host_clocks()`.
struct HostClocks {
  std::function<std::int64_t()> mono_ns;  // never goes back
  std::function<std::int64_t()> sys_ns;   // wall time: may step and slew
};
HostClocks host_clocks();

// Seconds on the raw monotonic scale, from an origin fixed the first time the
// calling thread asks (each thread has its own origin).
double raw_now_s();

// A channel's clock: nanoseconds since the channel started. On the system
// reference it follows the wall clock's rate but absorbs its steps (a jump of
// more than a second between two readings). Not thread-safe: see SharedClock.
class RefClock {
 public:
  explicit RefClock(Reference reference, HostClocks host = host_clocks());

  std::uint64_t now_ns();
  // System clock steps absorbed so far.
  std::uint64_t steps() const { return steps_; }
  Reference reference() const { return reference_; }

 private:
  HostClocks host_;
  std::int64_t start_;     // monotonic reading at creation
  __int128 offset_ns_ = 0; // added to the system reading
  __int128 last_sys_ns_ = 0;
  std::int64_t sys_start_;  // system reading at creation
  std::uint64_t last_mono_ns_ = 0;  // 0: no reading yet
  std::uint64_t steps_ = 0;
  Reference reference_;
};

// One channel's RefClock shared by its threads: each reading takes the lock.
class SharedClock {
 public:
  explicit SharedClock(Reference reference, HostClocks host = host_clocks())
      : clock_(reference, std::move(host)) {}

  std::uint64_t now_ns() {
    std::lock_guard lock(mutex_);
    return clock_.now_ns();
  }
  std::uint64_t steps() {
    std::lock_guard lock(mutex_);
    return clock_.steps();
  }

 private:
  std::mutex mutex_;
  RefClock clock_;
};

// How far the system clock runs from the monotonic one, in parts per million
// (positive: the system clock is fast). Create and sample on one thread.
class DriftMeter {
 public:
  // The default monotonic source is the calling thread's raw scale.
  explicit DriftMeter(HostClocks host = {});

  // The current estimate; 0 until more than 5 s have passed.
  double sample();
  double elapsed_s() const { return elapsed_; }

 private:
  HostClocks host_;
  double mono_start_;      // seconds
  std::int64_t sys_start_; // ns
  double ppm_ = 0.0;
  double elapsed_ = 0.0;
};

// Output timing of a genlocked channel: slots are whole frame periods
// apart, counted from the first.
struct Genlock {
  Genlock(std::int64_t fps_num, std::int64_t fps_den);

  // The time of slot `index`; the first call anchors the grid at `now_ns`.
  std::uint64_t next_slot_ns(std::uint64_t now_ns);

  std::optional<std::uint64_t> origin_ns;
  std::uint64_t period_ns;
  std::uint64_t index = 0;
  // Kept by the genlocked video thread for its counters.
  std::uint64_t repeats = 0;      // slots that repeated a picture
  std::uint64_t drops = 0;        // pictures dropped as surplus
  std::uint64_t pictures_in = 0;  // pictures taken from the source
};

}  // namespace quorvel::clock
