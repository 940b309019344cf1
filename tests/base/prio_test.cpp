#include "base/prio.hpp"

#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sched_util.hpp"

namespace quorvel::prio {
namespace {

using test::in_unprivileged_child;

TEST(Prio, ReportIsEmptyBeforeTheFirstCall) { EXPECT_EQ(report(), ""); }

TEST(Prio, NormalLeavesTheProcessAlone) {
  const int before = getpriority(PRIO_PROCESS, 0);
  raise_process("normal");
  EXPECT_EQ(report(), "normal priority (as configured)");
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}

TEST(Prio, ProcessWordsInTheirLinuxForm) {
  // Granted or refused, the report is one of the sentences; the system decides.
  const std::regex high(
      R"(process nice -10; pacing threads SCHED_FIFO|could not raise process nice \(error .+\))");
  const std::regex realtime(
      R"(process nice -20; pacing threads SCHED_FIFO|process nice -10 \(nice -20 needs CAP_SYS_NICE\); pacing threads SCHED_FIFO|could not raise process nice \(error .+\))");
  for (const char* word : {"high", "", "Realtime"}) {
    const std::string text = in_unprivileged_child([&] {
      raise_process(word);
      return report();
    });
    EXPECT_TRUE(std::regex_match(text, high)) << word << ": " << text;
  }
  const std::string text = in_unprivileged_child([] {
    raise_process("realtime");
    return report();
  });
  EXPECT_TRUE(std::regex_match(text, realtime)) << text;
}

TEST(Prio, RefusalsAreReportedNotFailed) {
  const std::string process = in_unprivileged_child([] {
    raise_process("high");
    return report();
  });
  EXPECT_EQ(process, "could not raise process nice (error Permission denied)");
  const std::string thread = in_unprivileged_child([] { return raise_thread_realtime(); });
  EXPECT_TRUE(std::regex_match(thread, std::regex(R"(thread nice -?\d+ \(SCHED_FIFO refused: .+\))"))) << thread;
}

// The encoders' threads: the lowest nice value allowed, never real time.
TEST(Prio, ANiceRaiseTakesTheLowestNiceAllowed) {
  // Nice 2 where the child may go that far down; a container without
  // CAP_SYS_RESOURCE keeps its limit, and then it stays at 10.
  const std::string text = in_unprivileged_child(
      [] {
        if (setpriority(PRIO_PROCESS, 0, 10) != 0) return std::string("setpriority failed");
        std::string out;
        std::thread([&] {
          out = raise_thread_nice();
          out += sched_getscheduler(0) == SCHED_OTHER ? " other" : " not other";
        }).join();
        return out;
      },
      18);
  EXPECT_TRUE(text == "thread nice 2 other" || text == "thread nice 10 other") << text;
}

// A granted raise lifts the session's scheduling group too, where the
// kernel groups sessions; a refused one leaves it.
TEST(Prio, TheSessionGroupTakesTheProcessNice) {
  std::ifstream probe("/proc/self/autogroup");
  if (!probe) GTEST_SKIP() << "this kernel has no session groups";
  const auto group_nice = [] {
    std::ifstream in("/proc/self/autogroup");
    std::string line;
    std::getline(in, line);
    const auto at = line.find(" nice ");
    return at == std::string::npos ? std::string("?") : line.substr(at + 6);
  };
  const std::string granted = test::in_own_session([&] {
    raise_process("high");
    return report() + " | " + group_nice();
  });
  if (granted.starts_with("could not raise")) {
    EXPECT_TRUE(granted.ends_with(" | 0")) << granted;  // refused here: left alone
  } else {
    EXPECT_EQ(granted, "process nice -10; pacing threads SCHED_FIFO | -10");
  }
  const std::string refused = test::in_own_session([&] {
    return in_unprivileged_child([&] {
      raise_process("high");
      return report() + " | " + group_nice();
    });
  });
  EXPECT_EQ(refused, "could not raise process nice (error Permission denied) | 0");
}

// Inside the scope a real-time thread is ordinary at its nice value; after it
// the thread is real time again at the same priority. An ordinary thread is
// left alone.
TEST(Prio, AnOrdinaryScopeLowersARealTimeThreadForItsLength) {
  if (!test::fifo_granted()) GTEST_SKIP() << "SCHED_FIFO is not granted here";
  std::string seen;
  std::thread([&] {
    const auto now = [] {
      int policy = -1;
      sched_param p{};
      pthread_getschedparam(pthread_self(), &policy, &p);
      return std::to_string(policy) + "/" + std::to_string(p.sched_priority);
    };
    sched_param p{};
    p.sched_priority = 7;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    seen = now();
    {
      Ordinary ordinary;
      seen += " " + now();
    }
    seen += " " + now();
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    {
      Ordinary ordinary;
      seen += " " + now();
    }
    seen += " " + now();
  }).join();
  const std::string fifo = std::to_string(SCHED_FIFO) + "/7";
  const std::string other = std::to_string(SCHED_OTHER) + "/0";
  EXPECT_EQ(seen, fifo + " " + other + " " + fifo + " " + other + " " + other);
}

TEST(Prio, ThreadRaisesItself) {
  std::string text;
  std::thread([&] { text = raise_thread_realtime(); }).join();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(thread SCHED_FIFO|thread nice -?\d+ \(SCHED_FIFO refused: .+\))")))
      << text;
}

}  // namespace
}  // namespace quorvel::prio

namespace quorvel::prio {
namespace {

TEST(Prio, GrantedRaiseIsReal) {
  // In a session of its own: a granted raise also lifts the session's group.
  const std::string text = test::in_own_session([] {
    raise_process("high");
    return report() + " | " + std::to_string(getpriority(PRIO_PROCESS, 0));
  });
  if (text.starts_with("process nice -10")) {
    EXPECT_EQ(text, "process nice -10; pacing threads SCHED_FIFO | -10");
  } else {
    EXPECT_EQ(text.rfind("could not raise process nice (error ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace quorvel::prio
