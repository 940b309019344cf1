// The delay output's air clock: the deadlines the output thread keeps its
// ticks to (output.hpp). Declared on its own, so that a test drives it
// without an output.
#pragma once

#include <chrono>
#include <cstdint>

#include "delay/delay.hpp"

namespace quorvel::delay {

// How far past its deadline a tick may start before the pace starts afresh
// from now instead of catching up.
inline constexpr std::chrono::seconds kMaxLateness{2};

// The air clock: a fixed epoch and a tick count, so that errors do not add
// up; the deadline of tick k is epoch + k × period.
class Pacer {
 public:
  // Starts counting from `now` with the frame interval `period_s`.
  void start(Clock::time_point now, double period_s);
  // A new speed factor: the epoch restarts from now at interval / factor.
  // Nothing changes when the factor is the applied one.
  void set_speed(double factor, Clock::time_point now);
  Clock::time_point deadline() const;
  // True when `now` lies more than kMaxLateness past the deadline: the epoch
  // then becomes now, so the output resumes at its pace without a burst.
  bool restart_if_late(Clock::time_point now);
  // The ticks after the due one whose deadlines `now` has passed as well.
  std::uint64_t owed(Clock::time_point now) const;
  void advance() { ++ticks_; }

  double period_s() const { return period_s_; }
  double speed() const { return speed_; }
  std::uint64_t ticks() const { return ticks_; }

 private:
  Clock::time_point epoch_{};
  std::uint64_t ticks_ = 0;
  double interval_s_ = 1.0;
  double period_s_ = 1.0;
  double speed_ = 1.0;
};

}  // namespace quorvel::delay
