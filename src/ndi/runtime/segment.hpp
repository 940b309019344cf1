// The shared-memory segment of one sender: a header, a ring of frame
// descriptors and a ring of frame bytes. One writer (the sender, under its
// own mutex), any number of readers in any process, none of which the writer
// ever waits for: a reader that falls a whole ring behind finds its frames
// overwritten and counts them as lost.
//
// Every sender's segment is a file in one per-user folder on tmpfs. The
// sender holds an exclusive flock on it for its whole life, so the kernel
// releases the lock when the process dies and any finder or receiver can tell
// a dead sender's file from a live one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::ndi_runtime {

inline constexpr std::uint32_t kMagic = 0x3149444e;  // "NDI1"
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kDescCount = 256;     // power of two
inline constexpr std::size_t kNameMax = 1024;        // bytes of a source name
inline constexpr std::uint64_t kDefaultCapacity = 32ull << 20;
inline constexpr std::uint64_t kMaxCapacity = 2ull << 30;
// A frame may take at most this share of the ring; a larger one makes the
// sender move to a larger segment.
inline constexpr std::uint64_t kFramesPerRing = 4;

// Segment life: readers leave a segment that is no longer live.
enum SegmentState : std::uint32_t { kLive = 0, kSuperseded = 1, kClosed = 2 };

// Kinds of frame, also the index of their per-kind counters.
enum Kind : std::int32_t { kVideo = 0, kAudio = 1, kMetadata = 2, kKinds = 3 };

// One published frame. `seq` is a sequence lock: 2i + 1 while descriptor i is
// written into this slot, 2i + 2 once it is complete.
struct Desc {
  std::atomic<std::uint64_t> seq;
  std::int32_t kind;
  std::int32_t xres, yres;          // video
  std::uint32_t fourcc;             // video and audio
  std::int32_t rate_n, rate_d;
  float aspect;
  std::int32_t format_type;
  std::int32_t stride;              // video line stride
  std::int32_t sample_rate;         // audio
  std::int32_t channels;
  std::int32_t samples;
  std::int32_t channel_stride;
  std::int64_t timecode;
  std::int64_t timestamp;
  std::uint64_t ordinal;            // number of earlier frames of this kind
  std::uint64_t offset;             // absolute position of the bytes in the data ring
  std::uint64_t size;               // payload bytes
  std::uint64_t meta_len;           // text bytes after the payload (no NUL)
};

struct Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t capacity;           // bytes of the data ring
  std::uint64_t data_offset;        // where the data ring starts in the file
  std::uint32_t desc_count;
  std::uint32_t name_len;
  char name[kNameMax];              // the source name, not NUL-terminated
  std::int64_t created_ns;          // CLOCK_REALTIME at creation: newest wins
  std::int32_t pid;
  std::atomic<std::uint32_t> state;
  alignas(64) std::atomic<std::uint32_t> wake;      // futex word, bumped per publish
  std::atomic<std::uint32_t> sleepers;              // readers inside a futex wait
  alignas(64) std::atomic<std::uint64_t> published; // descriptors ever published
  std::atomic<std::uint64_t> write_pos;             // data bytes ever reserved
  std::atomic<std::uint64_t> kind_count[kKinds];    // frames ever published, per kind
  Desc descs[kDescCount];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr std::uint64_t data_offset_for_header() {
  return (sizeof(Header) + 4095) / 4096 * 4096;
}

// The per-user folder that holds every sender's segment file; created 0700
// when missing. Empty when it cannot be made or is not ours.
std::string segment_dir();

// CLOCK_REALTIME in 100 ns units since 1970 (0 before 1970).
std::int64_t now_100ns();

// Wakes every reader waiting on the segment.
void wake_all(Header* header);
// Waits while `wake` still holds `seen`, at most `timeout_ns`.
void wait_wake(Header* header, std::uint32_t seen, std::int64_t timeout_ns);

// True when nobody holds the segment file's lock: its sender is gone.
bool owner_gone(int fd);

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

// The live segments of the folder; files of dead senders are removed.
std::vector<SegmentInfo> scan_segments(const std::string& dir);

// Maps the segment at `path` for reading.
bool map_segment(const std::string& path, Mapping& m);

// Bytes of a picture's planes in the stored format, or nothing when the
// format is unknown or the stride cannot hold a row.
std::optional<std::uint64_t> picture_bytes(std::uint32_t fourcc, std::int64_t w, std::int64_t h,
                                           std::int64_t stride);

}  // namespace quorvel::ndi_runtime
