// The machine's own timing, beside which the pacing figures are read: a
// thread sleeping to absolute deadlines (clock_nanosleep, TIMER_ABSTIME) at
// a fixed period, and how far its wake-ups stray from them.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::test {

// Magnitudes in microseconds: median, p99 and largest.
struct Spread {
  double median_us = 0.0;
  double p99_us = 0.0;
  double max_us = 0.0;
};

inline Spread spread(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

// |t_k - t_0 - k × period| for times in ns, in microseconds.
inline std::vector<double> schedule_deviations(const std::vector<std::uint64_t>& times, double period_ns) {
  std::vector<double> out;
  for (std::size_t k = 0; k < times.size(); ++k)
    out.push_back(std::abs(static_cast<double>(times[k] - times[0]) - static_cast<double>(k) * period_ns) / 1000.0);
  return out;
}

inline std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A thread waking at absolute deadlines every `period_ns` from `start_ns`
// (by default 10 ms from now) until finished; `prepare` runs on it first
// (to raise it like the thread it stands beside).
class WakeBaseline {
 public:
  explicit WakeBaseline(double period_ns, std::function<void()> prepare = {}, std::uint64_t start_ns = 0)
      : period_ns_(period_ns), start_ns_(start_ns != 0 ? start_ns : monotonic_ns() + 10'000'000) {
    thread_ = std::thread([this, prepare = std::move(prepare), start_ns = start_ns_] {
      if (prepare) prepare();
      for (std::uint64_t k = 0; !stop_.load(); ++k) {
        const auto due = start_ns + static_cast<std::uint64_t>(static_cast<double>(k) * period_ns_);
        timespec ts{static_cast<time_t>(due / 1'000'000'000u), static_cast<long>(due % 1'000'000'000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        wakes_.push_back(monotonic_ns());
      }
    });
  }
  ~WakeBaseline() { finish(); }
  WakeBaseline(const WakeBaseline&) = delete;
  WakeBaseline& operator=(const WakeBaseline&) = delete;

  // Stops the thread (once) and gives the spread of its wake-ups.
  Spread finish() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    return spread(schedule_deviations(wakes_, period_ns_));
  }

  // Stops the thread (once) and gives how late each wake-up came after its
  // deadline, in microseconds, in the order they came.
  std::vector<double> lateness_us() {
    finish();
    std::vector<double> out;
    for (std::size_t k = 0; k < wakes_.size(); ++k)
      out.push_back((static_cast<double>(wakes_[k] - start_ns_) - static_cast<double>(k) * period_ns_) / 1000.0);
    return out;
  }

 private:
  double period_ns_;
  std::uint64_t start_ns_;  // the first deadline
  std::atomic<bool> stop_{false};
  std::vector<std::uint64_t> wakes_;  // the thread's own until joined
  std::thread thread_;
};

}  // namespace quorvel::test
