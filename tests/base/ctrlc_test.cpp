/*
 * Raises SIGINT in the test process and checks that the innermost living Watch sets its flag, and
 * that each scope's end hands the signal back to what was there before.
 */
#include "base/ctrlc.hpp"

#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

namespace quorvel::ctrlc {
namespace {

// A null new action makes sigaction report the handler without changing it.
sighandler_t current_handler() {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

TEST(Watch, InterruptsRaiseTheFlagWhileItLivesThenTheOldHandlingReturns) {
  ::signal(SIGINT, SIG_IGN);  // this process's own handling, to be given back
  std::atomic<bool> outer{false};
  std::atomic<bool> inner{false};
  {
    const Watch watch(outer);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(outer.load());
    // Cleared so the next raise must set it.
    outer = false;
    ASSERT_EQ(::raise(SIGINT), 0);  // every ctrl-c, not only the first
    EXPECT_TRUE(outer.load());
    outer = false;
    {
      const Watch nested(inner);
      ASSERT_EQ(::raise(SIGINT), 0);
      EXPECT_TRUE(inner.load());
      EXPECT_FALSE(outer.load());
    }
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(outer.load());
  }
  EXPECT_EQ(current_handler(), SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace quorvel::ctrlc
