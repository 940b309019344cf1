/*
 * Checks the target, then spawns the program with its standard streams on /dev/null and returns
 * once it is started. The result covers only the check and the spawn: what the program does
 * afterwards, its exit code included, is not reported.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace quorvel::opener {

namespace {

bool address_or_absolute(const std::string& target) {
  return target.starts_with("/") || target.starts_with("http://") || target.starts_with("https://");
}

}  // namespace

result::Status open_with(const std::string& program, const std::string& target) {
  if (!address_or_absolute(target)) {
    return result::Error(fmt::format("open: {}: not an absolute path or an address", target));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv needs mutable characters, so both strings are copied; the copies only have to last until
  // posix_spawnp returns.
  std::string name = program, argument = target;
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) return result::Error(fmt::format("open: {}: {}", program, std::strerror(spawned)));
  try {
    std::thread([pid] {
      // Repeated when a signal interrupts the wait, since giving up then would leave the child
      // uncollected.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the process is collected by no one until
    // this one ends; the open itself went ahead.
  }
  return result::ok();
}

result::Status open(const std::string& target) { return open_with("xdg-open", target); }

}  // namespace quorvel::opener
