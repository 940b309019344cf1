// The segments' shared side: the per-user folder, the clock stamps and the
// futex wake-ups every segment uses, and the read side's mapping and scan
// of the folder.

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../ndi_abi.hpp"
#include "segment.hpp"

namespace quorvel::ndi_runtime {

// Returns the folder path, or an empty string when it can't be made or fails the checks;
// scan_segments answers an empty path with an empty list.
std::string segment_dir() {
  const std::string dir = "/dev/shm/quorvel-ndi-" + std::to_string(geteuid());
  // An existing entry is accepted here whatever it is, so the checks below have to judge it.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  // lstat doesn't follow a symlink, so a link fails the directory test. Any group or other
  // permission bit is refused too: mode 0750 leaves 050 after the mask.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

// Wall-clock time since the Unix epoch in 100 ns units: 1 s plus 250 ns gives 10,000,002. A clock
// set before the epoch gives 0.
std::int64_t now_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// Bumps the counter waiters compare against, and makes the system call only when someone is
// registered in sleepers.
void wake_all(Header* header) {
  header->wake.fetch_add(1, std::memory_order_release);
  if (header->sleepers.load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&header->wake), FUTEX_WAKE, INT_MAX,
            nullptr, nullptr, 0);
  }
}

// Sleeps until wake moves on from `seen` or the relative timeout runs out. Nothing tells the
// caller which happened, so it must look at the shared state again.
void wait_wake(Header* header, std::uint32_t seen, std::int64_t timeout_ns) {
  if (timeout_ns <= 0) return;
  // 1,500,000,000 ns splits into 1 s and 500,000,000 ns; the nanosecond part has to stay below one
  // second.
  timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000),
              static_cast<long>(timeout_ns % 1'000'000'000)};
  header->sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (header->wake.load(std::memory_order_seq_cst) == seen) {
    // The kernel compares wake with `seen` once more before sleeping, so a bump after the load
    // above makes the call return at once. The futex is not a private one, because the word lies
    // in memory shared between processes.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&header->wake), FUTEX_WAIT, seen, &ts,
            nullptr, 0);
  }
  header->sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Checks a header read from a file of `file_size` bytes.
bool header_sane(const Header& h, std::uint64_t file_size) {
  return h.magic == kMagic && h.version == kVersion && h.desc_count == kDescCount &&
         h.name_len <= kNameMax && h.capacity > 0 && h.capacity <= kMaxCapacity &&
         h.data_offset == data_offset_for_header() && file_size >= h.data_offset + h.capacity;
}

}  // namespace

// A shared lock is granted only while nobody holds the exclusive one. The kernel drops a flock
// when its last descriptor closes, so this also notices an owner that crashed. Any flock error
// counts as still owned.
bool owner_gone(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return true;
  }
  return false;
}

// Lists the live segments and clears away dead files on the way. An entry that can't be opened or
// fails a check is skipped without failing the scan.
std::vector<SegmentInfo> scan_segments(const std::string& dir) {
  std::vector<SegmentInfo> out;
  if (dir.empty()) return out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string_view fname = e->d_name;
    const bool tmp = ends_with(fname, ".tmp");
    if (!ends_with(fname, ".src") && !tmp) continue;
    const std::string path = dir + "/" + std::string(fname);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    if (tmp) {
      // A file being prepared; left over only when its maker died early.
      if (st.st_mtime + 10 < time(nullptr) && owner_gone(fd)) unlink(path.c_str());
      close(fd);
      continue;
    }
    if (owner_gone(fd)) {
      unlink(path.c_str());
      close(fd);
      continue;
    }
    // The fixed part of the header, up to the atomics.
    Header h;
    // Only the bytes before state are filled in; the rest of h stays unset and must not be read.
    const ssize_t got = pread(fd, &h, offsetof(Header, state), 0);
    const std::uint32_t state_word = [&] {
      std::uint32_t v = kClosed;
      // A short read counts as closed, so a truncated file is never listed.
      if (pread(fd, &v, sizeof v, offsetof(Header, state)) != sizeof v) return std::uint32_t{kClosed};
      return v;
    }();
    close(fd);
    if (got != static_cast<ssize_t>(offsetof(Header, state))) continue;
    if (!header_sane(h, static_cast<std::uint64_t>(st.st_size)) || state_word != kLive) continue;
    out.push_back({path, std::string(h.name, h.name_len), h.created_ns});
  }
  closedir(d);
  return out;
}

// Drops whatever m held before, even if the new open fails. On failure m is left reset; on success
// it holds the descriptor, mapping and length.
bool map_segment(const std::string& path, Mapping& m) {
  m.reset();
  m.fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (m.fd < 0) return false;
  struct stat st{};
  // The size check comes before mapping because touching pages past the end of a file raises
  // SIGBUS.
  if (fstat(m.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < sizeof(Header)) {
    m.reset();
    return false;
  }
  // Populated at once: page faults in the first lap of the ring would make a
  // new receiver fall behind.
  void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                 m.fd, 0);
  if (p == MAP_FAILED) {
    m.reset();
    return false;
  }
  m.header = static_cast<Header*>(p);
  m.length = static_cast<std::size_t>(st.st_size);
  if (!header_sane(*m.header, m.length)) {
    m.reset();
    return false;
  }
  return true;
}

// Bytes needed for one picture, or nullopt for an unknown format, a side outside 1 to 16384, or a
// stride too short for a row.
std::optional<std::uint64_t> picture_bytes(std::uint32_t fourcc, std::int64_t w, std::int64_t h,
                                           std::int64_t stride) {
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || stride <= 0) return std::nullopt;
  const std::uint64_t s = static_cast<std::uint64_t>(stride);
  const std::uint64_t rows = static_cast<std::uint64_t>(h);
  if (fourcc == ndi::kFourccUyvy) {
    if (stride < 2 * w) return std::nullopt;
    return s * rows;
  }
  if (fourcc == ndi::kFourccBgra || fourcc == ndi::kFourccBgrx) {
    if (stride < 4 * w) return std::nullopt;
    return s * rows;
  }
  if (fourcc == ndi::kFourccI420) {
    // Chroma rows of stride / 2 bytes, height / 2 of them: with the stride
    // at the width, the system's tight I420, whatever the size's parity.
    if (stride < w) return std::nullopt;
    // A 5x5 picture with stride 5 takes 25 + 2 * 2 * 2 = 33 bytes.
    return s * rows + 2 * (s / 2) * (rows / 2);
  }
  if (fourcc == ndi::kFourccNv12) {
    if (stride < w) return std::nullopt;
    // The interleaved chroma rows use the full stride and an odd height rounds up: 5 rows at
    // stride 6 take 30 + 6 * 3 = 48 bytes.
    return s * rows + s * ((rows + 1) / 2);
  }
  return std::nullopt;
}

}  // namespace quorvel::ndi_runtime
