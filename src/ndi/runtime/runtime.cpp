// The project's own NDI runtime: senders and receivers in any process of one
// host meet through shared-memory segments (segment.hpp). Sends copy a frame
// into the sender's ring and return; they never wait for a receiver and never
// pace. Each receiver reads the rings at its own pace; a receiver that falls
// a ring behind loses frames, counted, and slows nobody.
//
// Groups and extra addresses are accepted and ignored: every source of the
// host (of the same user) is visible to every finder.

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../ndi_abi.hpp"
#include "segment.hpp"

#define NDI_EXPORT extern "C" __attribute__((visibility("default")))

namespace quorvel::ndi_runtime {

using ndi::AudioFrameV3;
using ndi::MetadataFrame;
using ndi::NdiSource;
using ndi::VideoFrameV2;

std::string segment_dir() {
  const std::string dir = "/dev/shm/quorvel-ndi-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

std::int64_t now_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

void wake_all(Header* header) {
  header->wake.fetch_add(1, std::memory_order_release);
  if (header->sleepers.load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&header->wake), FUTEX_WAKE, INT_MAX,
            nullptr, nullptr, 0);
  }
}

void wait_wake(Header* header, std::uint32_t seen, std::int64_t timeout_ns) {
  if (timeout_ns <= 0) return;
  timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000),
              static_cast<long>(timeout_ns % 1'000'000'000)};
  header->sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (header->wake.load(std::memory_order_seq_cst) == seen) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&header->wake), FUTEX_WAIT, seen, &ts,
            nullptr, 0);
  }
  header->sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

namespace {

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// True when nobody holds the segment file's lock: its sender is gone.
bool owner_gone(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return true;
  }
  return false;
}

// A mapped segment, read side.
struct Mapping {
  int fd = -1;
  Header* header = nullptr;
  std::size_t length = 0;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  void reset() {
    if (header != nullptr) munmap(header, length);
    if (fd >= 0) close(fd);
    header = nullptr;
    fd = -1;
    length = 0;
  }
  const std::uint8_t* data() const {
    return reinterpret_cast<const std::uint8_t*>(header) + header->data_offset;
  }
};

// What a directory entry holds, read without mapping the ring.
struct SegmentInfo {
  std::string file;
  std::string name;
  std::int64_t created_ns = 0;
};

// Checks a header read from a file of `file_size` bytes.
bool header_sane(const Header& h, std::uint64_t file_size) {
  return h.magic == kMagic && h.version == kVersion && h.desc_count == kDescCount &&
         h.name_len <= kNameMax && h.capacity > 0 && h.capacity <= kMaxCapacity &&
         h.data_offset == data_offset_for_header() && file_size >= h.data_offset + h.capacity;
}

// The live segments of the folder; files of dead senders are removed.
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
    const ssize_t got = pread(fd, &h, offsetof(Header, state), 0);
    const std::uint32_t state_word = [&] {
      std::uint32_t v = kClosed;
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

// Maps the segment at `path` for reading.
bool map_segment(const std::string& path, Mapping& m) {
  m.reset();
  m.fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (m.fd < 0) return false;
  struct stat st{};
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

// Bytes of a picture's planes in the stored format, or nothing when the
// format is unknown or the stride cannot hold a row.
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
    if (stride < w) return std::nullopt;
    return s * rows + 2 * ((s + 1) / 2) * ((rows + 1) / 2);
  }
  if (fourcc == ndi::kFourccNv12) {
    if (stride < w) return std::nullopt;
    return s * rows + s * ((rows + 1) / 2);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- sender

class Sender {
 public:
  static Sender* create(const char* name) {
    if (name == nullptr) return nullptr;
    const std::size_t len = strnlen(name, kNameMax + 1);
    if (len == 0 || len > kNameMax) return nullptr;
    auto* s = new Sender(ndi::source_name(host_name(), std::string_view(name, len)));
    if (s->source_.size() > kNameMax || !s->open_segment(kDefaultCapacity)) {
      delete s;
      return nullptr;
    }
    return s;
  }

  ~Sender() {
    if (header_ != nullptr) retire(kClosed);
  }

  void send_video(const VideoFrameV2& f) {
    const auto bytes = picture_bytes(f.fourcc, f.xres, f.yres, f.line_stride_in_bytes);
    if (!bytes || f.data == nullptr) return;
    Desc d{};
    d.kind = kVideo;
    d.xres = f.xres;
    d.yres = f.yres;
    d.fourcc = f.fourcc;
    d.rate_n = f.frame_rate_n;
    d.rate_d = f.frame_rate_d;
    d.aspect = f.picture_aspect_ratio;
    d.format_type = f.frame_format_type;
    d.stride = f.line_stride_in_bytes;
    d.timecode = f.timecode;
    const std::string_view meta = f.metadata != nullptr ? std::string_view(f.metadata) : "";
    publish(d, f.data, *bytes, meta);
  }

  void send_audio(const AudioFrameV3& f) {
    if (f.data == nullptr || f.no_channels <= 0 || f.no_samples <= 0 || f.no_channels > 1024) return;
    std::int64_t stride = f.channel_stride_in_bytes;
    std::uint64_t bytes = 0;
    if (f.fourcc == ndi::kFourccFltp) {
      const std::int64_t plane = std::int64_t{4} * f.no_samples;
      if (stride == 0) stride = plane;
      if (stride < plane || stride > INT32_MAX) return;
      bytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(f.no_channels - 1) +
              static_cast<std::uint64_t>(plane);
    } else {
      // Another layout passes through as the channel stride describes it.
      if (stride <= 0) return;
      bytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(f.no_channels);
    }
    Desc d{};
    d.kind = kAudio;
    d.fourcc = f.fourcc;
    d.sample_rate = f.sample_rate;
    d.channels = f.no_channels;
    d.samples = f.no_samples;
    d.channel_stride = static_cast<std::int32_t>(stride);
    d.timecode = f.timecode;
    const std::string_view meta = f.metadata != nullptr ? std::string_view(f.metadata) : "";
    publish(d, f.data, bytes, meta);
  }

  void send_metadata(const MetadataFrame& f) {
    if (f.p_data == nullptr) return;
    const std::size_t len =
        f.length > 0 ? strnlen(f.p_data, static_cast<std::size_t>(f.length)) : strlen(f.p_data);
    Desc d{};
    d.kind = kMetadata;
    d.timecode = f.timecode;
    publish(d, nullptr, 0, std::string_view(f.p_data, len));
  }

 private:
  explicit Sender(std::string source) : source_(std::move(source)) {}

  // Creates a segment of `capacity` bytes and makes it the current one; the
  // earlier one, if any, is retired as superseded.
  bool open_segment(std::uint64_t capacity) {
    const std::string dir = segment_dir();
    if (dir.empty()) return false;
    static std::atomic<std::uint64_t> counter{0};
    const std::string stem = dir + "/" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) ;
    const std::string tmp = stem + ".tmp";
    const std::string final_path = stem + ".src";
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::uint64_t length = data_offset_for_header() + capacity;
    void* p = MAP_FAILED;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, static_cast<off_t>(length)) == 0) {
      p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    }
    if (p == MAP_FAILED) {
      unlink(tmp.c_str());
      close(fd);
      return false;
    }
    auto* h = static_cast<Header*>(p);
    h->magic = kMagic;
    h->version = kVersion;
    h->capacity = capacity;
    h->data_offset = data_offset_for_header();
    h->desc_count = kDescCount;
    h->name_len = static_cast<std::uint32_t>(source_.size());
    std::memcpy(h->name, source_.data(), source_.size());
    h->created_ns = now_100ns();
    h->pid = getpid();
    h->state.store(kLive, std::memory_order_release);
    if (rename(tmp.c_str(), final_path.c_str()) != 0) {
      munmap(p, length);
      unlink(tmp.c_str());
      close(fd);
      return false;
    }
    if (header_ != nullptr) retire(kSuperseded);
    fd_ = fd;
    header_ = h;
    length_ = length;
    path_ = final_path;
    return true;
  }

  // Ends the current segment: readers see the state and move on.
  void retire(SegmentState state) {
    unlink(path_.c_str());
    header_->state.store(state, std::memory_order_release);
    wake_all(header_);
    munmap(header_, length_);
    close(fd_);
    header_ = nullptr;
    fd_ = -1;
  }

  void publish(Desc& d, const void* payload, std::uint64_t size, std::string_view meta) {
    std::lock_guard lock(mutex_);
    const std::uint64_t total = size + meta.size();
    if (total * kFramesPerRing > header_->capacity) {
      std::uint64_t capacity = header_->capacity;
      while (capacity < total * kFramesPerRing && capacity < kMaxCapacity) capacity *= 2;
      if (total * kFramesPerRing > capacity || !open_segment(capacity)) return;  // too large: dropped
    }
    Header* h = header_;
    const std::uint64_t cap = h->capacity;
    std::uint64_t pos = h->write_pos.load(std::memory_order_relaxed);
    if (pos % cap + total > cap) pos += cap - pos % cap;  // never split a frame
    // Claim the bytes before writing them, so a reader still copying an
    // older frame from there sees that it was overwritten.
    h->write_pos.store(pos + total, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(h) + h->data_offset + pos % cap;
    if (size > 0) std::memcpy(data, payload, size);
    if (!meta.empty()) std::memcpy(data + size, meta.data(), meta.size());

    const std::int64_t stamp = now_100ns();
    d.timestamp = stamp;
    if (d.timecode == ndi::kTimecodeSynthesize) d.timecode = stamp;
    d.ordinal = ordinals_[d.kind]++;
    d.offset = pos;
    d.size = size;
    d.meta_len = meta.size();

    const std::uint64_t index = h->published.load(std::memory_order_relaxed);
    Desc& slot = h->descs[index % kDescCount];
    slot.seq.store(2 * index + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const std::uint64_t seq = 2 * index + 2;
    std::memcpy(reinterpret_cast<char*>(&slot) + sizeof(slot.seq),
                reinterpret_cast<const char*>(&d) + sizeof(d.seq), sizeof(Desc) - sizeof(d.seq));
    slot.seq.store(seq, std::memory_order_release);
    h->kind_count[d.kind].store(ordinals_[d.kind], std::memory_order_relaxed);
    h->published.store(index + 1, std::memory_order_release);
    wake_all(h);
  }

  std::mutex mutex_;
  std::string source_;
  std::string path_;
  int fd_ = -1;
  Header* header_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t ordinals_[kKinds] = {};
};

// ---------------------------------------------------------------- picture blocks

// The blocks a receiver hands out with its pictures come back through the
// free call and carry the next pictures, so that a steady stream allocates,
// and faults in, no fresh memory per picture. Each block starts with a
// header naming the pool it came from; a block freed after its receiver is
// gone is released.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  ~PicturePool() { release_all(spare_); }

  // The data of a block of at least `bytes`, or nullptr when memory is out.
  std::uint8_t* take(std::uint64_t bytes) {
    const std::uint64_t capacity = (bytes + kGrain - 1) / kGrain * kGrain;
    std::uint8_t* raw = nullptr;
    {
      std::lock_guard lock(mutex_);
      // The newest spare that fits without wasting more than the block holds.
      for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
        const std::uint64_t have = header(*it)->capacity;
        if (have < bytes || have > 2 * capacity) continue;
        raw = *it;
        spare_.erase(std::next(it).base());
        break;
      }
    }
    if (raw == nullptr) {
      raw = static_cast<std::uint8_t*>(std::aligned_alloc(kHeaderBytes, kHeaderBytes + capacity));
      if (raw == nullptr) return nullptr;
      new (raw) Header{{}, capacity};
    }
    header(raw)->pool = shared_from_this();
    return raw + kHeaderBytes;
  }

  // Takes back the data of a block `take` gave (nullptr is ignored).
  static void give(void* data) {
    if (data == nullptr) return;
    std::uint8_t* raw = static_cast<std::uint8_t*>(data) - kHeaderBytes;
    std::shared_ptr<PicturePool> pool = std::move(header(raw)->pool);  // a spare holds no pool
    if (pool == nullptr || !pool->keep(raw)) release(raw);
  }

  // The receiver is going: spares are released now, blocks still out when
  // they come back.
  void close() {
    std::vector<std::uint8_t*> gone;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      gone.swap(spare_);
    }
    release_all(gone);
  }

 private:
  struct Header {
    std::shared_ptr<PicturePool> pool;  // set while the block is out
    std::uint64_t capacity;             // data bytes
  };
  static constexpr std::size_t kHeaderBytes = 64;  // keeps the picture 64-byte aligned
  static_assert(sizeof(Header) <= kHeaderBytes);
  static constexpr std::uint64_t kGrain = 64 * 1024;
  static constexpr std::size_t kKeep = 4;  // spares at most

  static Header* header(std::uint8_t* raw) { return std::launder(reinterpret_cast<Header*>(raw)); }
  static void release(std::uint8_t* raw) {
    header(raw)->~Header();
    std::free(raw);
  }
  static void release_all(const std::vector<std::uint8_t*>& blocks) {
    for (std::uint8_t* raw : blocks) release(raw);
  }

  // Keeps a block that came back; false when it is to be released. The
  // oldest spare goes when the pool is full, so blocks of a size no longer
  // asked for do not stay.
  bool keep(std::uint8_t* raw) {
    std::uint8_t* gone = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (spare_.size() >= kKeep) {
        gone = spare_.front();
        spare_.erase(spare_.begin());
      }
      spare_.push_back(raw);
    }
    if (gone != nullptr) release(gone);
    return true;
  }

  std::mutex mutex_;
  bool closed_ = false;               // under mutex_
  std::vector<std::uint8_t*> spare_;  // under mutex_, oldest first
};

// ---------------------------------------------------------------- receiver

class Receiver {
 public:
  explicit Receiver(const ndi::RecvCreateV3& settings) {
    if (settings.source_to_connect_to.ndi_name != nullptr) {
      connect(settings.source_to_connect_to.ndi_name);
    }
  }
  ~Receiver() { pictures_->close(); }

  void connect(const char* name) {
    std::lock_guard lock(mutex_);
    map_.reset();
    wanted_ = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    next_attach_ns_ = 0;
  }

  std::int32_t capture(VideoFrameV2* video, AudioFrameV3* audio, MetadataFrame* meta,
                       std::uint32_t timeout_ms) {
    std::lock_guard lock(mutex_);
    const std::int64_t deadline = mono_ns() + std::int64_t{timeout_ms} * 1'000'000;
    for (;;) {
      const std::int64_t now = mono_ns();
      if (map_.header == nullptr && wanted_ && now >= next_attach_ns_) {
        attach(/*from_start=*/false);
        next_attach_ns_ = now + 20'000'000;
      }
      if (map_.header != nullptr) {
        Header* h = map_.header;
        // The state is read first: a sender publishes its last frame before
        // it retires a segment, so that frame is seen below.
        const std::uint32_t state = h->state.load(std::memory_order_acquire);
        const std::uint32_t seen = h->wake.load(std::memory_order_acquire);
        const std::uint64_t published = h->published.load(std::memory_order_acquire);
        if (cursor_ >= published && state != kLive) {
          // Superseded: the sender moved to a larger ring; read that from its start.
          map_.reset();
          if (state == kSuperseded) attach(/*from_start=*/true);
          continue;
        }
        if (cursor_ < published) {
          last_frame_ns_ = now;
          if (const std::int32_t type = read_one(published, video, audio, meta); type != ndi::kFrameNone) {
            return type;
          }
          continue;
        }
        if (now >= deadline) return ndi::kFrameNone;
        if (now - last_frame_ns_ > 500'000'000 && now - last_check_ns_ > 500'000'000) {
          last_check_ns_ = now;
          if (owner_gone(map_.fd)) {
            map_.reset();
            continue;
          }
        }
        wait_wake(h, seen, std::min<std::int64_t>(deadline - now, 100'000'000));
        continue;
      }
      if (now >= deadline) return ndi::kFrameNone;
      const std::int64_t pause = std::min(deadline, std::max(next_attach_ns_, now + 1'000'000)) - now;
      timespec ts{static_cast<time_t>(pause / 1'000'000'000), static_cast<long>(pause % 1'000'000'000)};
      nanosleep(&ts, nullptr);
    }
  }

  void performance(ndi::RecvPerformance* total, ndi::RecvPerformance* dropped) {
    std::lock_guard lock(mutex_);
    if (total != nullptr) *total = {delivered_[kVideo], delivered_[kAudio], delivered_[kMetadata]};
    if (dropped != nullptr) *dropped = {lost_[kVideo], lost_[kAudio], lost_[kMetadata]};
  }

 private:
  // Finds the newest live segment of the wanted source and maps it.
  void attach(bool from_start) {
    if (!wanted_) return;
    auto found = scan_segments(segment_dir());
    const SegmentInfo* best = nullptr;
    for (const auto& s : found) {
      if (s.name == *wanted_ && (best == nullptr || s.created_ns > best->created_ns)) best = &s;
    }
    if (best == nullptr || !map_segment(best->file, map_)) return;
    if (from_start) {
      cursor_ = 0;
    } else {
      // Frames from here on count: lost ones are missing ordinals.
      cursor_ = map_.header->published.load(std::memory_order_acquire);
      for (int k = 0; k < kKinds; ++k) {
        expected_[k] = map_.header->kind_count[k].load(std::memory_order_relaxed);
      }
    }
    last_frame_ns_ = mono_ns();
  }

  // Reads descriptor `cursor_`; gives the frame type delivered, or none when
  // the frame was lost or is of a kind the caller did not ask for.
  std::int32_t read_one(std::uint64_t published, VideoFrameV2* video, AudioFrameV3* audio,
                        MetadataFrame* meta) {
    Header* h = map_.header;
    if (published - cursor_ > kDescCount) cursor_ = published - kDescCount;  // lapped
    const std::uint64_t index = cursor_++;
    const Desc& slot = h->descs[index % kDescCount];
    const std::uint64_t s1 = slot.seq.load(std::memory_order_acquire);
    if (s1 != 2 * index + 2) return ndi::kFrameNone;
    Desc d;
    std::memcpy(reinterpret_cast<char*>(&d) + sizeof(d.seq),
                reinterpret_cast<const char*>(&slot) + sizeof(slot.seq), sizeof(Desc) - sizeof(d.seq));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.seq.load(std::memory_order_relaxed) != s1) return ndi::kFrameNone;
    if (d.kind < 0 || d.kind >= kKinds) return ndi::kFrameNone;

    const std::uint64_t cap = h->capacity;
    const std::uint64_t total = d.size + d.meta_len;
    if (total > cap || d.offset % cap + total > cap) return ndi::kFrameNone;
    const std::uint8_t* src = map_.data() + d.offset % cap;
    if (!layout_matches(d)) return ndi::kFrameNone;

    // Frames between the last one of this kind and this one were lost.
    if (d.ordinal > expected_[d.kind]) lost_[d.kind] += d.ordinal - expected_[d.kind];
    expected_[d.kind] = std::max(expected_[d.kind], d.ordinal + 1);

    std::int32_t type = ndi::kFrameNone;
    void* block = nullptr;
    if (d.kind == kVideo && video != nullptr) {
      block = copy_video(d, src, *video);
      type = ndi::kFrameVideo;
    } else if (d.kind == kAudio && audio != nullptr) {
      block = copy_audio(d, src, *audio);
      type = ndi::kFrameAudio;
    } else if (d.kind == kMetadata && meta != nullptr) {
      block = copy_text(src, d.meta_len);
      if (block != nullptr) {
        *meta = MetadataFrame{};
        meta->p_data = static_cast<char*>(block);
        meta->length = static_cast<std::int32_t>(d.meta_len + 1);
        meta->timecode = d.timecode;
      }
      type = ndi::kFrameMetadata;
    } else {
      return ndi::kFrameNone;  // a kind the caller does not take
    }
    if (block == nullptr) return ndi::kFrameNone;
    // The bytes are good only if the writer has not come round to them.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (h->write_pos.load(std::memory_order_relaxed) > d.offset + cap) {
      if (d.kind == kVideo) {
        PicturePool::give(block);
      } else {
        std::free(block);
      }
      lost_[d.kind] += 1;
      return ndi::kFrameNone;
    }
    delivered_[d.kind] += 1;
    return type;
  }

  // The payload size agrees with what the descriptor says it holds, so
  // nothing is read past the frame's bytes.
  static bool layout_matches(const Desc& d) {
    if (d.kind == kVideo) {
      const auto bytes = picture_bytes(d.fourcc, d.xres, d.yres, d.stride);
      return bytes && *bytes == d.size;
    }
    if (d.kind == kAudio) {
      if (d.channels <= 0 || d.samples <= 0 || d.channel_stride <= 0) return false;
      const std::uint64_t stride = static_cast<std::uint64_t>(d.channel_stride);
      const std::uint64_t channels = static_cast<std::uint64_t>(d.channels);
      if (d.fourcc == ndi::kFourccFltp) {
        return d.size == stride * (channels - 1) + 4 * static_cast<std::uint64_t>(d.samples);
      }
      return d.size == stride * channels;
    }
    return d.size == 0;
  }

  static char* copy_text(const std::uint8_t* src, std::uint64_t len) {
    auto* text = static_cast<char*>(std::malloc(len + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, src, len);
    text[len] = '\0';
    return text;
  }

  // One block from the picture pool: the picture, then the NUL-terminated
  // metadata text.
  void* copy_video(const Desc& d, const std::uint8_t* src, VideoFrameV2& out) {
    const std::uint64_t w = static_cast<std::uint64_t>(d.xres);
    const std::uint64_t hgt = static_cast<std::uint64_t>(d.yres);
    const bool to_uyvy = d.fourcc == ndi::kFourccI420;
    const std::uint64_t out_stride = to_uyvy ? (w + 1) / 2 * 4 : static_cast<std::uint64_t>(d.stride);
    const std::uint64_t out_bytes = to_uyvy ? out_stride * hgt : d.size;
    std::uint8_t* block = pictures_->take(out_bytes + d.meta_len + 1);
    if (block == nullptr) return nullptr;
    if (to_uyvy) {
      const std::uint64_t ys = static_cast<std::uint64_t>(d.stride);
      const std::uint64_t cs = (ys + 1) / 2;
      const std::uint8_t* yp = src;
      const std::uint8_t* up = src + ys * hgt;
      const std::uint8_t* vp = up + cs * ((hgt + 1) / 2);
      const std::uint64_t cw = w / 2;  // chroma samples a row holds
      for (std::uint64_t y = 0; y < hgt; ++y) {
        const std::uint8_t* yr = yp + y * ys;
        const std::uint8_t* ur = up + (y / 2) * cs;
        const std::uint8_t* vr = vp + (y / 2) * cs;
        std::uint8_t* o = block + y * out_stride;
        for (std::uint64_t k = 0; k < cw; ++k) {
          o[4 * k] = ur[k];
          o[4 * k + 1] = yr[2 * k];
          o[4 * k + 2] = vr[k];
          o[4 * k + 3] = yr[2 * k + 1];
        }
        if (w % 2 == 1) {  // the odd last pixel: neutral chroma, luma repeated
          o[4 * cw] = 128;
          o[4 * cw + 1] = yr[w - 1];
          o[4 * cw + 2] = 128;
          o[4 * cw + 3] = yr[w - 1];
        }
      }
    } else {
      std::memcpy(block, src, d.size);
    }
    char* meta = nullptr;
    if (d.meta_len > 0) {
      meta = reinterpret_cast<char*>(block + out_bytes);
      std::memcpy(meta, src + d.size, d.meta_len);
      meta[d.meta_len] = '\0';
    }
    out = VideoFrameV2{};
    out.xres = d.xres;
    out.yres = d.yres;
    out.fourcc = to_uyvy ? ndi::kFourccUyvy : d.fourcc;
    out.frame_rate_n = d.rate_n;
    out.frame_rate_d = d.rate_d;
    out.picture_aspect_ratio = d.aspect;
    out.frame_format_type = d.format_type;
    out.timecode = d.timecode;
    out.data = block;
    out.line_stride_in_bytes = static_cast<std::int32_t>(out_stride);
    out.metadata = meta;
    out.timestamp = d.timestamp;
    return block;
  }

  static void* copy_audio(const Desc& d, const std::uint8_t* src, AudioFrameV3& out) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(d.size + d.meta_len + 1));
    if (block == nullptr) return nullptr;
    std::memcpy(block, src, d.size);
    char* meta = nullptr;
    if (d.meta_len > 0) {
      meta = reinterpret_cast<char*>(block + d.size);
      std::memcpy(meta, src + d.size, d.meta_len);
      meta[d.meta_len] = '\0';
    }
    out = AudioFrameV3{};
    out.sample_rate = d.sample_rate;
    out.no_channels = d.channels;
    out.no_samples = d.samples;
    out.timecode = d.timecode;
    out.fourcc = d.fourcc;
    out.data = block;
    out.channel_stride_in_bytes = d.channel_stride;
    out.metadata = meta;
    out.timestamp = d.timestamp;
    return block;
  }

  std::mutex mutex_;
  const std::shared_ptr<PicturePool> pictures_ = std::make_shared<PicturePool>();
  std::optional<std::string> wanted_;
  Mapping map_;
  std::uint64_t cursor_ = 0;
  std::int64_t next_attach_ns_ = 0;
  std::int64_t last_frame_ns_ = 0;
  std::int64_t last_check_ns_ = 0;
  std::uint64_t expected_[kKinds] = {};
  std::int64_t delivered_[kKinds] = {};
  std::int64_t lost_[kKinds] = {};
};

// ---------------------------------------------------------------- finder

class Finder {
 public:
  explicit Finder(bool show_local) : show_local_(show_local) {
    dir_ = segment_dir();
    if (!dir_.empty()) {
      inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotify_ >= 0) inotify_add_watch(inotify_, dir_.c_str(), IN_MOVED_TO | IN_DELETE | IN_CREATE);
    }
  }
  ~Finder() {
    if (inotify_ >= 0) close(inotify_);
  }

  // Waits until the list differs from the one last handed out.
  bool wait(std::uint32_t timeout_ms) {
    std::lock_guard lock(mutex_);
    const std::int64_t deadline = mono_ns() + std::int64_t{timeout_ms} * 1'000'000;
    for (;;) {
      if (scan() != shown_) return true;
      const std::int64_t left = deadline - mono_ns();
      if (left <= 0) return false;
      // Events wake at once; dead senders leave no event, so look again
      // at least every 250 ms.
      const int ms = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 250));
      if (inotify_ >= 0) {
        pollfd p{inotify_, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) drain();
      } else {
        usleep(static_cast<useconds_t>(ms) * 1000);
      }
    }
  }

  const NdiSource* current(std::uint32_t* count) {
    std::lock_guard lock(mutex_);
    shown_ = scan();
    sources_.clear();
    for (const auto& n : shown_) sources_.push_back({n.c_str(), nullptr});
    if (count != nullptr) *count = static_cast<std::uint32_t>(sources_.size());
    return sources_.empty() ? nullptr : sources_.data();
  }

 private:
  std::vector<std::string> scan() const {
    std::vector<std::string> names;
    if (!show_local_) return names;
    for (auto& s : scan_segments(dir_)) names.push_back(std::move(s.name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  void drain() {
    alignas(inotify_event) char buf[4096];
    while (read(inotify_, buf, sizeof buf) > 0) {
    }
  }

  std::mutex mutex_;
  bool show_local_;
  std::string dir_;
  int inotify_ = -1;
  std::vector<std::string> shown_;
  std::vector<NdiSource> sources_;
};

}  // namespace
}  // namespace quorvel::ndi_runtime

namespace rt = quorvel::ndi_runtime;
namespace abi = quorvel::ndi;

NDI_EXPORT bool NDIlib_initialize() { return true; }

NDI_EXPORT void* NDIlib_find_create_v2(const abi::FindCreate* settings) {
  return new (std::nothrow) rt::Finder(settings == nullptr || settings->show_local_sources);
}
NDI_EXPORT bool NDIlib_find_wait_for_sources(void* finder, std::uint32_t timeout_ms) {
  return finder != nullptr && static_cast<rt::Finder*>(finder)->wait(timeout_ms);
}
NDI_EXPORT const abi::NdiSource* NDIlib_find_get_current_sources(void* finder, std::uint32_t* count) {
  if (finder == nullptr) {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  return static_cast<rt::Finder*>(finder)->current(count);
}
NDI_EXPORT void NDIlib_find_destroy(void* finder) { delete static_cast<rt::Finder*>(finder); }

NDI_EXPORT void* NDIlib_recv_create_v3(const abi::RecvCreateV3* settings) {
  if (settings == nullptr) return nullptr;
  return new (std::nothrow) rt::Receiver(*settings);
}
NDI_EXPORT void NDIlib_recv_connect(void* recv, const abi::NdiSource* source) {
  if (recv == nullptr) return;
  static_cast<rt::Receiver*>(recv)->connect(source != nullptr ? source->ndi_name : nullptr);
}
NDI_EXPORT std::int32_t NDIlib_recv_capture_v3(void* recv, abi::VideoFrameV2* video,
                                               abi::AudioFrameV3* audio, abi::MetadataFrame* meta,
                                               std::uint32_t timeout_ms) {
  if (recv == nullptr) return abi::kFrameError;
  return static_cast<rt::Receiver*>(recv)->capture(video, audio, meta, timeout_ms);
}
NDI_EXPORT void NDIlib_recv_free_video_v2(void*, const abi::VideoFrameV2* video) {
  if (video != nullptr) rt::PicturePool::give(video->data);
}
NDI_EXPORT void NDIlib_recv_free_audio_v3(void*, const abi::AudioFrameV3* audio) {
  if (audio != nullptr) std::free(audio->data);
}
NDI_EXPORT void NDIlib_recv_free_metadata(void*, const abi::MetadataFrame* meta) {
  if (meta != nullptr) std::free(meta->p_data);
}
NDI_EXPORT void NDIlib_recv_get_performance(void* recv, abi::RecvPerformance* total,
                                            abi::RecvPerformance* dropped) {
  if (recv != nullptr) static_cast<rt::Receiver*>(recv)->performance(total, dropped);
}
NDI_EXPORT void NDIlib_recv_destroy(void* recv) { delete static_cast<rt::Receiver*>(recv); }

NDI_EXPORT void* NDIlib_send_create(const abi::SendCreate* settings) {
  if (settings == nullptr) return nullptr;
  return rt::Sender::create(settings->ndi_name);
}
NDI_EXPORT void NDIlib_send_send_video_v2(void* send, const abi::VideoFrameV2* video) {
  if (send != nullptr && video != nullptr) static_cast<rt::Sender*>(send)->send_video(*video);
}
#ifndef QUORVEL_NDI_RUNTIME_WITHOUT_SEND_AUDIO
NDI_EXPORT void NDIlib_send_send_audio_v3(void* send, const abi::AudioFrameV3* audio) {
  if (send != nullptr && audio != nullptr) static_cast<rt::Sender*>(send)->send_audio(*audio);
}
#endif
#ifndef QUORVEL_NDI_RUNTIME_WITHOUT_SEND_METADATA
NDI_EXPORT void NDIlib_send_send_metadata(void* send, const abi::MetadataFrame* meta) {
  if (send != nullptr && meta != nullptr) static_cast<rt::Sender*>(send)->send_metadata(*meta);
}
#endif
NDI_EXPORT void NDIlib_send_destroy(void* send) { delete static_cast<rt::Sender*>(send); }
