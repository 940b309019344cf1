#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvel::files {
namespace {

result::Error os_error(int err) {
  return result::Error(std::generic_category().message(err));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

result::Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return result::ok();
}

void sync_folder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

result::Result<std::string> read_all(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

result::Status write_atomic(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }

  mode_t mode = static_cast<mode_t>(options.new_mode);
  struct stat st {};
  if (!options.force_mode && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  static std::atomic<unsigned> counter{0};
  const fs::path temp = target.parent_path() /
                        fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter++);

  {
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) return os_error(errno);
    result::Status status = write_fully(out.fd, bytes);
    if (status && ::fchmod(out.fd, mode) != 0) status = os_error(errno);
    if (status && ::fsync(out.fd) != 0) status = os_error(errno);
    if (!status) {
      ::unlink(temp.c_str());
      return status;
    }
  }

  if (options.before_commit) {
    if (auto s = options.before_commit(); !s) {
      ::unlink(temp.c_str());
      return s;
    }
  }

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }
  sync_folder(target.parent_path());
  return result::ok();
}

}  // namespace quorvel::files
