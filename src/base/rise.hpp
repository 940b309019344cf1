// A count that one thread raises and another looks at: the looker learns
// once of each rise (an SRT connection, say) without a queue between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace quorvel::rise {

using Count = std::atomic<std::uint64_t>;

class Watch {
 public:
  Watch() = default;
  explicit Watch(std::shared_ptr<const Count> count) : count_(std::move(count)) {}

  // True once after each rise of the count since the last look; never
  // without a count.
  bool rose() {
    if (!count_) return false;
    const std::uint64_t now = count_->load();
    if (now == seen_) return false;
    seen_ = now;
    return true;
  }

 private:
  std::shared_ptr<const Count> count_;
  std::uint64_t seen_ = 0;
};

}  // namespace quorvel::rise
