/*
 * Opens the lock file in the configuration's folder and tries a non-blocking flock on it, with
 * three outcomes: a held lock, an InstanceLock without a descriptor that carries the reason, or an
 * error about the other holder. The open descriptor is the lock: moving the object hands it over,
 * and closing it lets go. The pid in the file only serves the refusal message and does not decide
 * who holds the lock.
 */
#include "platform/instance_lock.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"

namespace quorvel::platform {
namespace {

// How long a refused start waits for the holder's pid to be in the file:
// the holder writes it right after it takes the lock.
constexpr int kPidLooks = 20;
constexpr std::chrono::milliseconds kPidLookEvery{10};

std::string system_text(int err) { return std::generic_category().message(err); }

int open_lock_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts, where an inherited copy
  // would keep the flock after this process had ended. O_NOFOLLOW makes the open fail when the
  // file is a symbolic link.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The pid the file names, when that process is alive.
std::optional<pid_t> live_holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  // Signal 0 only tests for existence; EPERM means the process exists but belongs to another user,
  // so it counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

}  // namespace

result::Result<InstanceLock> InstanceLock::take(const std::string& config_path) {
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(config_path).parent_path();
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  const std::string path = (folder / kLockFile).string();
  const auto unguarded = [&](int err, std::string_view step) {
    return InstanceLock(-1, path,
                        fmt::format("cannot {} {}: {} — a second start on {} is not refused", step, path,
                                    system_text(err), folder.string()));
  };

  int fd = open_lock_file(path);
  if (fd < 0 && errno == ENOENT && files::create_private_dirs(folder.string())) fd = open_lock_file(path);
  if (fd < 0) return unguarded(errno, "open");
  std::optional<pid_t> holder;
  // Each look tries the lock again, so this start still gets it when the holder ends before a live
  // pid is read.
  for (int look = 0; look < kPidLooks; ++look) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // For the refusal of a second start, and for the reader of the folder.
      const std::string pid = fmt::format("{}\n", ::getpid());
      // A failed write is ignored: the lock holds without the pid.
      if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
      return InstanceLock(fd, path, {});
    }
    if (errno != EWOULDBLOCK) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return unguarded(err, "lock");
    }
    holder = live_holder(fd);
    if (holder) break;
    std::this_thread::sleep_for(kPidLookEvery);  // taken a moment ago, or its holder just ended
  }
  ::close(fd);
  return result::Error(fmt::format("already running, pid {}, on {} — one quorvel per configuration folder",
                                   holder ? std::to_string(*holder) : std::string("unknown"), folder.string()));
}

// The -1 left in the source keeps its destructor from closing the descriptor now owned here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), problem_(std::move(other.problem_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    problem_ = std::move(other.problem_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvel::platform
