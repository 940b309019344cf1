// Picture buffers handed round between the thread that fills them and the
// threads that use them up, so that a steady stream of pictures costs no
// fresh allocation (and no page faults) per picture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel::pool {

class Buffers {
 public:
  // Keeps at most `keep` spent buffers for reuse.
  explicit Buffers(std::size_t keep) : keep_(keep) {}

  // A buffer of exactly `bytes`: a spent one of that size when there is
  // one (its contents are left over), else a fresh one.
  std::vector<std::uint8_t> take(std::size_t bytes) {
    if (auto spent = reuse(bytes)) return std::move(*spent);
    return make(bytes);
  }

  // A spent buffer of exactly `bytes`, when there is one.
  std::optional<std::vector<std::uint8_t>> reuse(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      if (it->size() != bytes) continue;
      std::vector<std::uint8_t> out = std::move(*it);
      free_.erase(std::next(it).base());
      return out;
    }
    return std::nullopt;
  }

  // A fresh buffer of `bytes`, zeroed (its memory is touched here), counted
  // in `fresh()`.
  std::vector<std::uint8_t> make(std::size_t bytes) {
    fresh_.fetch_add(1, std::memory_order_relaxed);
    return std::vector<std::uint8_t>(bytes);
  }

  // Hands a spent buffer back. When the pool is full the oldest spent
  // buffer goes, so that buffers of a size no longer asked for do not stay.
  void give(std::vector<std::uint8_t>&& buffer) {
    if (buffer.empty()) return;
    std::vector<std::uint8_t> gone;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (keep_ == 0) return;
    if (free_.size() >= keep_) {
      gone = std::move(free_.front());
      free_.erase(free_.begin());
    }
    free_.push_back(std::move(buffer));
  }

  // Fresh buffers made so far.
  std::uint64_t fresh() const { return fresh_.load(std::memory_order_relaxed); }
  // Spent buffers waiting for reuse.
  std::size_t spare() const {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;  // oldest first
  std::atomic<std::uint64_t> fresh_{0};
};

using SharedBuffers = std::shared_ptr<Buffers>;

}  // namespace quorvel::pool
