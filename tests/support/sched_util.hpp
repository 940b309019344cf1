// Scheduling as the kernel sees it, for the tests of priorities: this
// process's threads with their policy and nice value, whether the system
// grants SCHED_FIFO here, and a child process without the right to raise.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::test {

struct Task {
  pid_t tid = 0;
  std::string name;  // the thread's name (comm)
  int policy = -1;   // SCHED_OTHER, SCHED_FIFO, ...
  int nice = 0;
};

// The threads of this process whose name starts with `prefix` (all of
// them for an empty prefix).
inline std::vector<Task> tasks(std::string_view prefix = {}) {
  std::vector<Task> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    Task t;
    t.tid = tid;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::getline(comm, t.name);
    if (!t.name.starts_with(prefix)) continue;
    t.policy = ::sched_getscheduler(tid);
    errno = 0;
    t.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    out.push_back(std::move(t));
  }
  ::closedir(dir);
  return out;
}

// Whether a thread of this process may take SCHED_FIFO; `why` gets the
// system's refusal.
inline bool fifo_granted(std::string* why = nullptr) {
  int err = 0;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
  }).join();
  if (err != 0 && why != nullptr) *why = std::strerror(err);
  return err == 0;
}

// Runs `body` in a forked child after `setup`; gives the text it wrote.
inline std::string in_child(const std::function<void()>& setup, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    setup();
    const std::string text = body();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Runs `body` in a forked child that may not take SCHED_FIFO and may lower
// its nice value no further than 20 - `nice_limit` (RLIMIT_NICE), without
// privileges when this is root; gives the text it wrote.
inline std::string in_unprivileged_child(const std::function<std::string()>& body, rlim_t nice_limit = 0) {
  return in_child(
      [nice_limit] {
        rlimit nice{nice_limit, nice_limit};
        ::setrlimit(RLIMIT_NICE, &nice);
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_RTPRIO, &none);
        if (::geteuid() == 0) {
          const passwd* nobody = ::getpwnam("nobody");
          const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
          if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        }
      },
      body);
}

// Runs `body` in a forked child that leads a session of its own, so what
// it does to its session's scheduling group stays there; gives its text.
inline std::string in_own_session(const std::function<std::string()>& body) {
  return in_child([] { (void)::setsid(); }, body);
}

}  // namespace quorvel::test
