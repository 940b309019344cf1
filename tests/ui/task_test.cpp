// Work on a short-lived thread: its answer is taken without waiting, once,
// and the thread may outlive whoever started it.

#include "ui/task.hpp"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace quorvel::ui {
namespace {

using namespace std::chrono_literals;

TEST(Task, TheAnswerIsTakenOnceWithoutWaiting) {
  Pending<std::string> none;
  EXPECT_FALSE(take(none));

  std::promise<void> release;
  auto started = launch<std::string>("test-task", [go = release.get_future().share()] {
    go.wait();
    return std::string("done");
  });
  ASSERT_TRUE(started) << started.error().full();
  Pending<std::string> pending = *started;
  // Running: nothing yet, and the slot stays.
  EXPECT_FALSE(take(pending));
  EXPECT_TRUE(pending);

  release.set_value();
  std::optional<std::string> answer;
  ASSERT_TRUE(test::eventually([&] { return (answer = take(pending)).has_value(); }, 10s));
  EXPECT_EQ(*answer, "done");
  EXPECT_FALSE(pending);  // released once taken
  EXPECT_FALSE(take(pending));
}

TEST(Task, AnAnswerNobodyTakesAnyMoreIsDroppedWithItsSlot) {
  std::promise<void> release;
  std::weak_ptr<Slot<int>> slot;
  {
    auto started = launch<int>("test-task", [go = release.get_future().share()] {
      go.wait();
      return 7;
    });
    ASSERT_TRUE(started);
    slot = *started;
  }
  // The window let go of it; the thread still holds the slot until it ends.
  EXPECT_FALSE(slot.expired());
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return slot.expired(); }, 10s));
}

}  // namespace
}  // namespace quorvel::ui
