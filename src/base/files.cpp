/*
 * Reads, stamps and replaces files through POSIX calls, turning a failed call's errno into the
 * system's text. A replacement goes to a temporary file in the target's folder, which is given its
 * mode, flushed, closed and then renamed over the target, and the folder is flushed last; a rename
 * before the flush could leave partial contents after a crash. The temporary name carries the
 * writer's process id, which the cleanup of stale files parses to tell whether the writer is gone.
 */
#include "base/files.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvel::files {
namespace {

// A temporary file is ".{target}.tmp-{pid}-{count}".
constexpr std::string_view kTempMark = ".tmp-";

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

// One write may take just part of the bytes: with 10 to go and 4 taken, the view shrinks to the
// last 6 and the loop writes those. EINTR means that a signal came before anything was written, so
// the call is repeated.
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

// Flushing a file does not flush its name in the folder, so after a rename the folder needs a
// flush of its own.
void sync_folder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

result::Result<Reader> Reader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return Reader(fd);
}

// The source is left at -1, so its destructor does not close the descriptor this object now owns.
// The self-check keeps a self-move from closing the descriptor in use.
Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

// A short read does not mean the end of the file, so the loop goes on until dst is full or the
// system answers 0. An empty dst gives 0 too, so 0 marks the end just for a non-empty one.
result::Result<std::size_t> Reader::read(std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    const ssize_t n = ::read(fd_, dst.data() + got, dst.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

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

namespace {

// Picks the largest unit that divides evenly, so nothing is rounded: 2097152 gives "2 MiB", 2048
// "2 KiB" and 1536 "1536 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % (std::size_t{1} << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

result::Result<std::string> read_regular(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK opening a FIFO waits for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return os_error(errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file read below even
  // if the name passes to another one meanwhile.
  if (::fstat(file.fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return result::Error("not a regular file");
  const auto too_large = [&] { return result::Error(fmt::format("larger than {}", size_text(limit))); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew while it was read.
    const std::size_t room = limit + 1 - out.size();
    const ssize_t n = ::read(file.fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // With a limit of 10, a file of exactly 10 bytes leaves room for 1 more, the next read answers
    // 0 and the file is accepted. Had it grown, that read brings an eleventh byte and the file is
    // refused.
    if (out.size() > limit) return too_large();
  }
  return out;
}

std::optional<Stamp> stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

result::Status write_atomic(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(target, ec)) {
    if (!options.follow_link) return link_in_the_way(path).wrap(fmt::format("write {}", path));
    // A rename replaces a link itself, not the file it points to, so the target becomes the
    // resolved path and the temporary file lands in the real file's folder.
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }

  mode_t mode = static_cast<mode_t>(options.new_mode);
  struct stat st {};
  if (!options.force_mode && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // Shared by the threads of the process, so two writes to one target at once get different
  // temporary names; the process id does the same between processes.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = target.parent_path() / fmt::format(".{}{}{}-{}", target.filename().string(), kTempMark,
                                                           ::getpid(), counter++);

  // Every failure names the file and the step it failed at.
  const auto failed = [&](const result::Error& cause, std::string step) {
    return cause.wrap(std::move(step)).wrap(fmt::format("write {}", target.string()));
  };
  {
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) return failed(os_error(errno), fmt::format("creating the temporary file {}", temp.string()));
    result::Status status = write_fully(out.fd, bytes);
    // The umask does not narrow fchmod as it does the mode given to open. It comes before fsync so
    // that the flush covers the mode too.
    if (status && ::fchmod(out.fd, mode) != 0) status = os_error(errno);
    if (status && ::fsync(out.fd) != 0) status = os_error(errno);
    if (!status) {
      ::unlink(temp.c_str());
      return failed(status.error(), fmt::format("writing the temporary file {}", temp.string()));
    }
  }

  if (options.before_commit) {
    if (auto s = options.before_commit(); !s) {
      ::unlink(temp.c_str());
      return s;
    }
  }

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The unlink may overwrite errno, so the cause of the failed rename is saved first.
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(os_error(err), fmt::format("renaming the temporary file {} over it", temp.string()));
  }
  sync_folder(target.parent_path());
  return result::ok();
}

result::Error link_in_the_way(const std::string& path) {
  return result::Error(fmt::format("{} is a symbolic link (not followed)", path));
}

result::Result<int> open_append(const std::string& path, unsigned mode, bool read_too) {
  const int access = read_too ? O_RDWR : O_WRONLY;
  const int fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st {};
  // Too many links among the parent folders give ELOOP as well, so lstat confirms that the last
  // component is itself a link before it is blamed.
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_in_the_way(path);
  return os_error(err).wrap(fmt::format("open {}", path));
}

result::Status rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // These two mean that the flag or the call is not supported. Another error, such as EEXIST for
    // a name already taken, is final.
    if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
    // A file system without the flag: a second link fails on an existing
    // name just the same, and the old name goes once the new one stands.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
    ::unlink(from.c_str());
  }
  sync_folder(std::filesystem::path(to).parent_path());
  return result::ok();
}

result::Status create_private_dirs(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path made;
  for (const fs::path& part : fs::path(folder)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      // The umask may have taken bits away; a private folder has exactly these.
      if (::chmod(made.c_str(), 0700) != 0) return os_error(errno).wrap(fmt::format("create {}", made.string()));
      continue;
    }
    // EEXIST also stands for a plain file or a link of that name, which is why the last component
    // is examined after the loop.
    if (errno == EEXIST) continue;
    return os_error(errno).wrap(fmt::format("create {}", made.string()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return os_error(errno).wrap(fmt::format("create {}", folder));
  if (S_ISLNK(st.st_mode)) {
    // "dir/" names the link's target; the link itself is what is refused.
    return link_in_the_way(folder).wrap(fmt::format("create {}", folder));
  }
  if (!S_ISDIR(st.st_mode)) return result::Error(fmt::format("create {}: not a folder", folder));
  return result::ok();
}

std::size_t remove_stale_temps(const std::string& folder, const std::function<bool(std::string_view)>& ours) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t mark = name.rfind(kTempMark);
    // A mark at 2 or later leaves the dot and at least one character of the target's name. For
    // ".a.tmp-12-0" the mark is at 2, so ours is asked about "a" and the tail is "12-0".
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) continue;
    if (!ours(std::string_view(name).substr(1, mark - 1))) continue;
    // "{pid}-{count}", both decimal.
    const std::string_view tail = std::string_view(name).substr(mark + kTempMark.size());
    const std::size_t dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) continue;
    if (tail.find_first_not_of("0123456789-") != std::string_view::npos) continue;
    pid_t pid = 0;
    if (std::from_chars(tail.data(), tail.data() + dash, pid).ec != std::errc() || pid <= 0) continue;
    // Signal 0 delivers nothing and just tests for the process. ESRCH alone shows that it is gone;
    // EPERM means it exists under another user.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still run
    std::error_code gone;
    if (fs::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace quorvel::files
