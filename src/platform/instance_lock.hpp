// One running gateway per configuration folder. The folder holds what a
// run writes (the document and its history, the audit, the logs, the
// clips), so a second instance there would share them, fight over every
// port and send the first one's alarms as its own. The lock is an flock on
// "quorvel.lock" in the folder, a file that names the holder's pid: the
// kernel holds the lock for the open file and lets go of it when the
// process ends, however it ends, so a file left behind by a kill never
// blocks a start.
#pragma once

#include <string>

#include "base/result.hpp"

namespace quorvel::platform {

inline constexpr const char* kLockFile = "quorvel.lock";

class InstanceLock {
 public:
  // Takes the lock of the folder that holds `config_path` ("." when it has
  // none), creating the folder when it is missing. The error, when another
  // process holds it: "already running, pid N, on {folder} — one quorvel per
  // configuration folder" ("pid unknown" when the file does not name a live
  // process within 200 ms). A lock file that cannot be opened (a read-only
  // folder) is no reason to stay off the air: the lock then holds nothing
  // and `problem` says why.
  static result::Result<InstanceLock> take(const std::string& config_path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // lets go

  bool held() const { return fd_ >= 0; }
  // Why nothing is held; empty when the lock is.
  const std::string& problem() const { return problem_; }
  // The lock file's path.
  const std::string& path() const { return path_; }

 private:
  InstanceLock(int fd, std::string path, std::string problem)
      : fd_(fd), path_(std::move(path)), problem_(std::move(problem)) {}
  int fd_ = -1;
  std::string path_;
  std::string problem_;
};

}  // namespace quorvel::platform
