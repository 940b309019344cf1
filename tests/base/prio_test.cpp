#include "base/prio.hpp"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::prio {
namespace {

// Runs `body` in a forked child (without privileges when this is root) and
// gives the text it wrote.
std::string in_unprivileged_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rlimit none{0, 0};
    setrlimit(RLIMIT_NICE, &none);
    setrlimit(RLIMIT_RTPRIO, &none);
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    }
    const std::string text = body();
    if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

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
