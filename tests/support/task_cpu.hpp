// What the threads of a process cost, from /proc/PID/task: CPU seconds
// (user and system in clock ticks, and the whole to the nanosecond) and
// context switches (its wake-ups), for the benches that break a process's
// cost down by thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "base/files.hpp"

namespace quorvel::test {

struct TaskSample {
  std::string name;
  double user = 0, system = 0;  // CPU seconds, counted in clock ticks
  double cpu = 0;               // CPU seconds, from the scheduler's nanoseconds
  std::uint64_t switches = 0;   // voluntary and involuntary
};

// Every thread of process `pid` (0: this one), by thread id.
inline std::map<int, TaskSample> sample_tasks(pid_t pid = 0) {
  std::map<int, TaskSample> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string dir = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string tid = entry.path().filename();
    const std::string base = entry.path();
    auto stat = files::read_all(base + "/stat");
    auto status = files::read_all(base + "/status");
    if (!stat || !status) continue;
    TaskSample t;
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    t.name = stat->substr(open + 1, close - open - 1);
    std::istringstream in(stat->substr(close + 2));
    std::string field;
    for (int i = 3; in >> field; ++i) {
      if (i == 14) t.user = std::stod(field) / tick;
      if (i == 15) {
        t.system = std::stod(field) / tick;
        break;
      }
    }
    if (auto sched = files::read_all(base + "/schedstat")) t.cpu = std::strtod(sched->c_str(), nullptr) / 1e9;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const auto at = status->find(key);
      if (at != std::string::npos) t.switches += std::stoull(status->substr(at + std::strlen(key)));
    }
    out[std::stoi(tid)] = t;
  }
  return out;
}

struct Cost {
  double user = 0, system = 0, cores = 0;  // cores (user and system by clock ticks)
  double wakes = 0;                        // wake-ups a second
};

// What each group of threads used between two samples, per second; `group_of`
// names a thread's group from its name, empty for threads left out.
inline std::map<std::string, Cost> costs(const std::map<int, TaskSample>& a, const std::map<int, TaskSample>& b,
                                         double seconds, const std::function<std::string(const std::string&)>& group_of) {
  std::map<std::string, Cost> out;
  for (const auto& [tid, end] : b) {
    const std::string group = group_of(end.name);
    if (group.empty()) continue;
    const auto start = a.find(tid);
    const TaskSample zero{end.name};
    const TaskSample& s = start == a.end() ? zero : start->second;
    Cost& c = out[group];
    c.user += (end.user - s.user) / seconds;
    c.system += (end.system - s.system) / seconds;
    c.cores += (end.cpu - s.cpu) / seconds;
    c.wakes += static_cast<double>(end.switches - s.switches) / seconds;
  }
  return out;
}

}  // namespace quorvel::test
