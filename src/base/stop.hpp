// Waits that a worker thread's stop flag cuts short.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace quorvel::stop {

// The step between looks at the flag: a stop is seen within it.
inline constexpr std::chrono::milliseconds kStep{100};

// Sleeps until `until`; false when the flag was raised first.
inline bool sleep_until(std::chrono::steady_clock::time_point until, const std::atomic<bool>& flag) {
  while (!flag.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
  }
  return false;
}

// Sleeps for `length`; false when the flag was raised first.
inline bool sleep_for(std::chrono::steady_clock::duration length, const std::atomic<bool>& flag) {
  return sleep_until(std::chrono::steady_clock::now() + length, flag);
}

}  // namespace quorvel::stop
