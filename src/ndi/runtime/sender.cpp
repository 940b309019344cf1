// The sender: copies each frame into its segment's ring and returns, moving
// to a larger segment when a frame outgrows the ring.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "objects.hpp"

namespace quorvel::ndi_runtime {
namespace {

// The last byte of the zeroed buffer is withheld from gethostname, so a truncated name still ends
// in a NUL. A failed call or an empty name gives "localhost", which keeps the host part of the
// source name from being empty.
std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace

Sender* Sender::create(const char* name) {
  if (name == nullptr) return nullptr;
  // Looking one byte past kNameMax tells a name that just fits from one that is too long, without
  // scanning an unbounded string. The size is checked again below because source_name adds the
  // host, and the result must fit Header::name.
  const std::size_t len = strnlen(name, kNameMax + 1);
  if (len == 0 || len > kNameMax) return nullptr;
  auto* s = new Sender(ndi::source_name(host_name(), std::string_view(name, len)));
  if (s->source_.size() > kNameMax || !s->open_segment(kDefaultCapacity)) {
    delete s;
    return nullptr;
  }
  return s;
}

// The mutex is not taken here, so no send may still be running. Readers see kClosed rather than
// kSuperseded, which tells an ended source from one that moved to another segment.
Sender::~Sender() {
  if (header_ != nullptr) retire(kClosed);
}

// Fills in what the caller knows and leaves timestamp, ordinal and offset to publish, which sets
// them under the mutex. A picture whose size cannot be worked out is dropped without a word.
void Sender::send_video(const VideoFrameV2& f) {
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

void Sender::send_audio(const AudioFrameV3& f) {
  if (f.data == nullptr || f.no_channels <= 0 || f.no_samples <= 0 || f.no_channels > 1024) return;
  std::int64_t stride = f.channel_stride_in_bytes;
  std::uint64_t bytes = 0;
  if (f.fourcc == ndi::kFourccFltp) {
    const std::int64_t plane = std::int64_t{4} * f.no_samples;
    if (stride == 0) stride = plane;
    if (stride < plane || stride > INT32_MAX) return;
    // The last channel needs its samples but no padding after them: 2 channels of 1000 samples at
    // a stride of 5000 take 5000 + 4000 = 9000 bytes.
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

void Sender::send_metadata(const MetadataFrame& f) {
  if (f.p_data == nullptr) return;
  // A positive length is an upper bound, so "abc" with a length of 5 that counts trailing NULs
  // still gives 3 bytes. With zero or less, the text must be NUL-terminated.
  const std::size_t len =
      f.length > 0 ? strnlen(f.p_data, static_cast<std::size_t>(f.length)) : strlen(f.p_data);
  Desc d{};
  d.kind = kMetadata;
  d.timecode = f.timecode;
  publish(d, nullptr, 0, std::string_view(f.p_data, len));
}

// Builds the new segment completely before touching the current one, so on any failure the sender
// keeps the segment it had. Once the sender is in use, publish calls this with the mutex held.
bool Sender::open_segment(std::uint64_t capacity) {
  const std::string dir = segment_dir();
  if (dir.empty()) return false;
  static std::atomic<std::uint64_t> counter{0};
  // The pid separates processes and the counter separates the segments of one process, including
  // those a single sender moves through.
  const std::string stem = dir + "/" + std::to_string(getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) ;
  const std::string tmp = stem + ".tmp";
  const std::string final_path = stem + ".src";
  const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::uint64_t length = data_offset_for_header() + capacity;
  void* p = MAP_FAILED;
  // The lock is taken before the rename below, so a finder cannot see the .src file unlocked and
  // take its sender for dead. ftruncate fills the new file with zeros, which is how every counter
  // and sequence number starts.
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
  // The old segment goes after the new one has its final name, so a reader woken by kSuperseded
  // can already find the successor. It must also go before path_, fd_ and length_ are replaced,
  // since retire works on those.
  if (header_ != nullptr) retire(kSuperseded);
  fd_ = fd;
  header_ = h;
  length_ = length;
  path_ = final_path;
  return true;
}

// The file name goes first, so nobody newly opens a segment that is ending. The state is stored
// before the wake, so a woken reader sees why it was woken. Readers that have the file mapped keep
// their own mapping.
void Sender::retire(SegmentState state) {
  unlink(path_.c_str());
  header_->state.store(state, std::memory_order_release);
  wake_all(header_);
  munmap(header_, length_);
  close(fd_);
  header_ = nullptr;
  fd_ = -1;
}

void Sender::publish(Desc& d, const void* payload, std::uint64_t size, std::string_view meta) {
  std::lock_guard lock(mutex_);
  const std::uint64_t total = size + meta.size();
  // A 3840 x 2160 picture at 2 bytes a pixel has 16588800 bytes; four of them exceed 32 MiB, so
  // the capacity doubles once to 64 MiB. If the new segment cannot be opened, this frame is lost
  // and the old ring stays in use.
  if (total * kFramesPerRing > header_->capacity) {
    std::uint64_t capacity = header_->capacity;
    while (capacity < total * kFramesPerRing && capacity < kMaxCapacity) capacity *= 2;
    if (total * kFramesPerRing > capacity || !open_segment(capacity)) return;  // too large: dropped
  }
  Header* h = header_;
  const std::uint64_t cap = h->capacity;
  std::uint64_t pos = h->write_pos.load(std::memory_order_relaxed);
  // Positions count up without wrapping and are reduced modulo the capacity on use. With a
  // capacity of 100, position 90 and 20 bytes to write, the frame starts at 100, which is offset
  // 0, and the 10 bytes at the end are skipped.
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
  // The ordinals belong to the sender, not the segment, so they run on across a move while
  // published restarts at 0.
  d.ordinal = ordinals_[d.kind]++;
  d.offset = pos;
  d.size = size;
  d.meta_len = meta.size();

  const std::uint64_t index = h->published.load(std::memory_order_relaxed);
  Desc& slot = h->descs[index % kDescCount];
  // The odd value marks the slot as being written, and the fence keeps it ahead of the copy.
  // Descriptor 256 reuses slot 0 with 513, then 514, so a reader expecting 2 for descriptor 0 can
  // tell that it is gone.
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

}  // namespace quorvel::ndi_runtime
