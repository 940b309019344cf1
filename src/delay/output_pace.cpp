// The output's pace: the air clock and the thread body "dout" that waits
// out each tick's deadline on it.
#include "delay/output_pace.hpp"

#include <fmt/format.h>

#include <string>

#include "base/prio.hpp"
#include "base/stop.hpp"
#include "delay/output.hpp"

namespace quorvel::delay {

void Pacer::start(Clock::time_point now, double period_s) {
  epoch_ = now;
  ticks_ = 0;
  interval_s_ = period_s;
  period_s_ = period_s;
  speed_ = 1.0;
}

void Pacer::set_speed(double factor, Clock::time_point now) {
  // Zero, negative and NaN factors are ignored, so the period stays positive.
  if (factor == speed_ || !(factor > 0.0)) return;
  // Without a fresh epoch the old ticks would be rescaled: 100 ticks of 0.04 s at factor 2 would
  // move the deadline from 4 s back to 2 s.
  epoch_ = now;
  ticks_ = 0;
  speed_ = factor;
  // Derived from the plain interval, so successive factors do not multiply.
  period_s_ = interval_s_ / factor;
}

Clock::time_point Pacer::deadline() const {
  return epoch_ + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(ticks_) * period_s_));
}

std::uint64_t Pacer::owed(Clock::time_point now) const {
  const double late = std::chrono::duration<double>(now - deadline()).count();
  // Truncated to whole periods: 0.1 s late at 0.04 s per tick gives 2.
  return late > 0.0 ? static_cast<std::uint64_t>(late / period_s_) : 0;
}

bool Pacer::restart_if_late(Clock::time_point now) {
  if (now - deadline() <= kMaxLateness) return false;
  epoch_ = now;
  ticks_ = 0;
  return true;
}

Clock::time_point Output::deadline(Clock::time_point now) {
  pacer_.set_speed(wanted_speed_, now);
  return pacer_.deadline();
}

void output_thread(OutputInputs in) {
  const std::string raised = prio::raise_thread_realtime();
  in.stats->log(fmt::format("scheduling: {} · {}", prio::report(), raised));
  // Copied before `in` is moved into the output, as the loop still needs the flag.
  const std::shared_ptr<std::atomic<bool>> stop = in.stop;
  Output out(std::move(in));
  while (!stop->load()) {
    out.serve_commands(Clock::now());
    // Without a locked raster no tick runs, but commands are still served between waits.
    if (!out.raster_locked()) {
      out.lock_raster(Clock::now());
      if (!stop::sleep_for(kRasterWait, *stop)) return;
      continue;
    }
    const Clock::time_point due = out.deadline(Clock::now());
    if (Clock::now() < due) {
      if (!stop::sleep_until(due, *stop)) return;
    } else {
      // A smaller lateness is left alone: the next ticks follow without sleeping until the
      // deadlines are caught up.
      out.pacer().restart_if_late(Clock::now());
    }
    out.tick(Clock::now());
  }
}

}  // namespace quorvel::delay
