// Helpers for tests of components that start threads: counting what a
// process holds (once it stands still), a spawner that can refuse one
// thread by name, and a guard that stops and joins a test's own worker
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "support/test_util.hpp"

namespace quorvel::test {

// A spawner that records the names it started, counts the bodies still
// running and refuses the name `refuse` with "cannot start the thread
// \"NAME\": refused by the test".
struct CountingSpawn {
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
  std::string refuse;

  thread::Spawn make() const {
    return [running = running, names = names, refuse = refuse](const std::string& name,
                                                               std::function<void()> body)
               -> result::Result<std::thread> {
      if (name == refuse) return result::Error("cannot start the thread \"" + name + "\": refused by the test");
      names->push_back(name);
      running->fetch_add(1);
      return thread::spawn_thread(name, [running, body = std::move(body)] {
        body();
        running->fetch_sub(1);
      });
    };
  }
};

// Raises `stop` and joins `thread` when it goes, so that a failed assertion
// does not leave a test's worker running.
class StopAndJoin {
 public:
  StopAndJoin(std::thread& thread, std::atomic<bool>& stop) : thread_(thread), stop_(stop) {}
  ~StopAndJoin() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  StopAndJoin(const StopAndJoin&) = delete;
  StopAndJoin& operator=(const StopAndJoin&) = delete;

 private:
  std::thread& thread_;
  std::atomic<bool>& stop_;
};

// The process's thread count once it stood still for `still` (a component
// that just started may still be starting threads of its threads), or the
// last count after `within`.
inline std::size_t settled_thread_count(std::chrono::milliseconds still = std::chrono::milliseconds(300),
                                        std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::size_t count = count_entries("/proc/self/task");
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = count_entries("/proc/self/task");
    if (now != count) {
      count = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      break;
    }
  }
  return count;
}

}  // namespace quorvel::test
