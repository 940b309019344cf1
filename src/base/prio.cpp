#include "base/prio.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace quorvel::prio {
namespace {

// Below the kernel's own real-time threads (99), above audio servers' usual
// choices, so a runaway media thread cannot starve the machine's watchdogs.
constexpr int kFifoPriority = 80;

std::mutex report_mutex;
std::string report_text;  // under report_mutex

std::string errno_text(int err) { return std::strerror(err); }

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Sets the nice value of every thread of the process (Linux keeps one per
// thread; threads made later inherit the creator's). Gives 0 or the errno of
// the main thread's refusal.
int set_process_nice(int nice) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), nice) != 0) return errno;
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno != 0) return errno;
  if (now != nice) return EPERM;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      const int tid = std::atoi(e->d_name);
      if (tid > 0 && tid != getpid()) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    }
    closedir(tasks);
  }
  return 0;
}

// The calling thread's lowest permitted nice value, tried from the top
// down; gives the value it has afterwards.
int lowest_thread_nice() {
  const pid_t tid = thread_id();
  errno = 0;
  int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) current = 0;
  for (int nice = -20; nice < current; ++nice) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return nice;
  }
  return current;
}

// The kernel's automatic session groups share CPU time between sessions
// before nice values order the threads inside one, so the session's group
// takes the process's nice value too (the session's other processes share
// it). Nothing to do where the kernel has no such groups.
void set_session_nice(int nice) {
  if (std::FILE* group = std::fopen("/proc/self/autogroup", "w")) {
    std::fprintf(group, "%d", nice);
    std::fclose(group);
  }
}

}  // namespace

void raise_process(std::string_view word) {
  std::string text;
  if (word == "normal") {
    text = "normal priority (as configured)";
  } else {
    const bool realtime = word == "realtime";
    const int err = set_process_nice(realtime ? -20 : -10);
    if (err == 0) {
      set_session_nice(realtime ? -20 : -10);
      text = fmt::format("process nice {}; pacing threads SCHED_FIFO", realtime ? -20 : -10);
    } else if (realtime && set_process_nice(-10) == 0) {
      set_session_nice(-10);
      text = "process nice -10 (nice -20 needs CAP_SYS_NICE); pacing threads SCHED_FIFO";
    } else {
      text = fmt::format("could not raise process nice (error {})", errno_text(err));
    }
  }
  std::lock_guard lock(report_mutex);
  report_text = std::move(text);
}

std::string raise_thread_realtime() {
  sched_param param{};
  param.sched_priority = std::min(kFifoPriority, sched_get_priority_max(SCHED_FIFO));
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (err == 0) return "thread SCHED_FIFO";

  return fmt::format("thread nice {} (SCHED_FIFO refused: {})", lowest_thread_nice(), errno_text(err));
}

std::string raise_thread_nice() { return fmt::format("thread nice {}", lowest_thread_nice()); }

std::string report() {
  std::lock_guard lock(report_mutex);
  return report_text;
}

Ordinary::Ordinary() {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  if (policy != SCHED_FIFO && policy != SCHED_RR) return;
  const sched_param ordinary{};
  if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary) != 0) return;
  policy_ = policy;
  priority_ = param.sched_priority;
}

Ordinary::~Ordinary() {
  if (policy_ < 0) return;
  sched_param param{};
  param.sched_priority = priority_;
  // Granted before, so granted again; were it refused, the thread would go
  // on at its nice value.
  (void)pthread_setschedparam(pthread_self(), policy_, &param);
}

}  // namespace quorvel::prio
