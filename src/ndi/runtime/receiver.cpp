// The receiver: follows the newest live segment of the source it wants and
// reads the ring at its own pace, counting the frames it lost; the pictures
// it hands out live in blocks of its picture pool.

#include <ctime>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "objects.hpp"

namespace quorvel::ndi_runtime {

// ---------------------------------------------------------------- picture blocks

PicturePool::~PicturePool() { release_all(spare_); }

// Rounds the request up to whole 64 KiB grains, so 100,000 bytes make a capacity of 131,072, then
// reuses a spare or allocates.
std::uint8_t* PicturePool::take(std::uint64_t bytes) {
  const std::uint64_t capacity = (bytes + kGrain - 1) / kGrain * kGrain;
  std::uint8_t* raw = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The newest spare that fits without wasting more than the block holds.
    for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
      const std::uint64_t have = header(*it)->capacity;
      // For that request a spare of 100,000 to 262,144 bytes will do; a larger one stays for
      // bigger pictures or ages out.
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
  // This reference keeps the pool alive while the block is out, even after the receiver has gone.
  header(raw)->pool = shared_from_this();
  return raw + kHeaderBytes;
}

void PicturePool::give(void* data) {
  if (data == nullptr) return;
  std::uint8_t* raw = static_cast<std::uint8_t*>(data) - kHeaderBytes;
  // Left in place, the reference would make the pool own itself through its spares and never be
  // destroyed.
  std::shared_ptr<PicturePool> pool = std::move(header(raw)->pool);  // a spare holds no pool
  if (pool == nullptr || !pool->keep(raw)) release(raw);
}

void PicturePool::close() {
  std::vector<std::uint8_t*> gone;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone.swap(spare_);
  }
  release_all(gone);
}

PicturePool::Header* PicturePool::header(std::uint8_t* raw) { return std::launder(reinterpret_cast<Header*>(raw)); }

void PicturePool::release(std::uint8_t* raw) {
  header(raw)->~Header();
  std::free(raw);
}

void PicturePool::release_all(const std::vector<std::uint8_t*>& blocks) {
  for (std::uint8_t* raw : blocks) release(raw);
}

bool PicturePool::keep(std::uint8_t* raw) {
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

// ---------------------------------------------------------------- receiver

Receiver::Receiver(const ndi::RecvCreateV3& settings) {
  if (settings.source_to_connect_to.ndi_name != nullptr) {
    connect(settings.source_to_connect_to.ndi_name);
  }
}

Receiver::~Receiver() { pictures_->close(); }

// Waits for a running capture, which holds the lock until it returns. Zeroing the attach time lets
// the next capture look for the source at once; a null name leaves it with nothing to read until
// its deadline. The counters carry on.
void Receiver::connect(const char* name) {
  std::lock_guard lock(mutex_);
  map_.reset();
  wanted_ = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
  next_attach_ns_ = 0;
}

// The deadline is tested only when no published frame is left to read, so even a timeout of 0 can
// deliver a frame that is waiting.
std::int32_t Receiver::capture(VideoFrameV2* video, AudioFrameV3* audio, MetadataFrame* meta,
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
      // Taken before published: a frame published after that load also changes wake, so wait_wake
      // does not sleep through it.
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
      // A sender that died leaves the state at live, so after half a second of silence its file
      // lock is tested, at most once per half second.
      if (now - last_frame_ns_ > 500'000'000 && now - last_check_ns_ > 500'000'000) {
        last_check_ns_ = now;
        if (owner_gone(map_.fd)) {
          map_.reset();
          continue;
        }
      }
      // Capped at 100 ms so that the test above still runs when no wake comes.
      wait_wake(h, seen, std::min<std::int64_t>(deadline - now, 100'000'000));
      continue;
    }
    if (now >= deadline) return ndi::kFrameNone;
    // Sleeps until the next attach is due, at least 1 ms, but not past the deadline: with 20 ms to
    // the attach and 5 ms left it sleeps 5 ms.
    const std::int64_t pause = std::min(deadline, std::max(next_attach_ns_, now + 1'000'000)) - now;
    timespec ts{static_cast<time_t>(pause / 1'000'000'000), static_cast<long>(pause % 1'000'000'000)};
    nanosleep(&ts, nullptr);
  }
}

void Receiver::performance(ndi::RecvPerformance* total, ndi::RecvPerformance* dropped) {
  std::lock_guard lock(mutex_);
  if (total != nullptr) *total = {delivered_[kVideo], delivered_[kAudio], delivered_[kMetadata]};
  if (dropped != nullptr) *dropped = {lost_[kVideo], lost_[kAudio], lost_[kMetadata]};
}

void Receiver::attach(bool from_start) {
  if (!wanted_) return;
  auto found = scan_segments(segment_dir());
  const SegmentInfo* best = nullptr;
  for (const auto& s : found) {
    // A sender opens its new ring before it retires the old one, so both can be listed as live;
    // the newest wins.
    if (s.name == *wanted_ && (best == nullptr || s.created_ns > best->created_ns)) best = &s;
  }
  if (best == nullptr || !map_segment(best->file, map_)) return;
  // expected_ is kept here, since the sender's ordinals run on from ring to ring and a gap across
  // the move still counts as loss.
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

std::int32_t Receiver::read_one(std::uint64_t published, VideoFrameV2* video, AudioFrameV3* audio,
                                MetadataFrame* meta) {
  Header* h = map_.header;
  // Only the latest kDescCount slots still exist. The skipped frames are not counted here; the
  // ordinals show them below.
  if (published - cursor_ > kDescCount) cursor_ = published - kDescCount;  // lapped
  const std::uint64_t index = cursor_++;
  const Desc& slot = h->descs[index % kDescCount];
  const std::uint64_t s1 = slot.seq.load(std::memory_order_acquire);
  // The writer sets 2 * index + 1 while it fills a slot and 2 * index + 2 when done: frame 5 is
  // ready at 12. Another value means the slot is being rewritten or holds another frame.
  if (s1 != 2 * index + 2) return ndi::kFrameNone;
  Desc d;
  std::memcpy(reinterpret_cast<char*>(&d) + sizeof(d.seq),
              reinterpret_cast<const char*>(&slot) + sizeof(slot.seq), sizeof(Desc) - sizeof(d.seq));
  std::atomic_thread_fence(std::memory_order_acquire);
  // Unchanged after the copy means the writer did not touch the slot meanwhile, so d is whole.
  if (slot.seq.load(std::memory_order_relaxed) != s1) return ndi::kFrameNone;
  if (d.kind < 0 || d.kind >= kKinds) return ndi::kFrameNone;

  const std::uint64_t cap = h->capacity;
  const std::uint64_t total = d.size + d.meta_len;
  // Offsets count bytes since the ring began and a frame never wraps: with a capacity of 1000,
  // offset 2300 lies at 300 and may hold up to 700 bytes.
  if (total > cap || d.offset % cap + total > cap) return ndi::kFrameNone;
  const std::uint8_t* src = map_.data() + d.offset % cap;
  if (!layout_matches(d)) return ndi::kFrameNone;

  // Frames between the last one of this kind and this one were lost.
  if (d.ordinal > expected_[d.kind]) lost_[d.kind] += d.ordinal - expected_[d.kind];
  // With 7 expected and ordinal 10 arriving, 7, 8 and 9 are lost and 11 comes next. This runs
  // before the kind is matched to the caller, so frames the caller did not ask for are not taken
  // as lost.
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
  // The writer moves write_pos before it writes. At capacity 1000 the frame at 2300 is intact up
  // to a write_pos of 3300 and lost beyond it.
  if (h->write_pos.load(std::memory_order_relaxed) > d.offset + cap) {
    if (d.kind == kVideo) {
      PicturePool::give(block);
    } else {
      std::free(block);
    }
    // Its ordinal is already marked as seen, so the gap count will not catch it.
    lost_[d.kind] += 1;
    return ndi::kFrameNone;
  }
  delivered_[d.kind] += 1;
  return type;
}

bool Receiver::layout_matches(const Desc& d) {
  if (d.kind == kVideo) {
    const auto bytes = picture_bytes(d.fourcc, d.xres, d.yres, d.stride);
    return bytes && *bytes == d.size;
  }
  if (d.kind == kAudio) {
    if (d.channels <= 0 || d.samples <= 0 || d.channel_stride <= 0) return false;
    const std::uint64_t stride = static_cast<std::uint64_t>(d.channel_stride);
    const std::uint64_t channels = static_cast<std::uint64_t>(d.channels);
    // The last channel needs only its samples, not a full stride: 2 channels of 1000 samples at
    // stride 4096 take 4096 + 4000 = 8096 bytes.
    if (d.fourcc == ndi::kFourccFltp) {
      return d.size == stride * (channels - 1) + 4 * static_cast<std::uint64_t>(d.samples);
    }
    return d.size == stride * channels;
  }
  // A metadata frame has no payload; its text is counted in meta_len.
  return d.size == 0;
}

char* Receiver::copy_text(const std::uint8_t* src, std::uint64_t len) {
  auto* text = static_cast<char*>(std::malloc(len + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, src, len);
  text[len] = '\0';
  return text;
}

void* Receiver::copy_video(const Desc& d, const std::uint8_t* src, VideoFrameV2& out) {
  // Delivered in the format it was sent, bytes and stride as they are.
  std::uint8_t* block = pictures_->take(d.size + d.meta_len + 1);
  if (block == nullptr) return nullptr;
  std::memcpy(block, src, d.size);
  char* meta = nullptr;
  if (d.meta_len > 0) {
    meta = reinterpret_cast<char*>(block + d.size);
    std::memcpy(meta, src + d.size, d.meta_len);
    meta[d.meta_len] = '\0';
  }
  out = VideoFrameV2{};
  out.xres = d.xres;
  out.yres = d.yres;
  out.fourcc = d.fourcc;
  out.frame_rate_n = d.rate_n;
  out.frame_rate_d = d.rate_d;
  out.picture_aspect_ratio = d.aspect;
  out.frame_format_type = d.format_type;
  out.timecode = d.timecode;
  out.data = block;
  out.line_stride_in_bytes = d.stride;
  out.metadata = meta;
  out.timestamp = d.timestamp;
  return block;
}

// Uses malloc, not the pool, because NDIlib_recv_free_audio_v3 hands the data to std::free.
void* Receiver::copy_audio(const Desc& d, const std::uint8_t* src, AudioFrameV3& out) {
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

}  // namespace quorvel::ndi_runtime
