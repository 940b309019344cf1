#include "base/prio.hpp"

#include <sys/resource.h>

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
  raise_process("high");
  const std::string text = report();
  if (text == "process nice -10; pacing threads SCHED_FIFO") {
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), -10);
  } else {
    EXPECT_EQ(text.rfind("could not raise process nice (error ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace quorvel::prio
