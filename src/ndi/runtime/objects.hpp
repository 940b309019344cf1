// The runtime's objects behind the handles its entry points give out: a
// sender and its segments (sender.cpp), a receiver and the pool of its
// picture blocks (receiver.cpp), a finder (finder.cpp). Private to the
// runtime library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../ndi_abi.hpp"
#include "segment.hpp"

namespace quorvel::ndi_runtime {

using ndi::AudioFrameV3;
using ndi::MetadataFrame;
using ndi::NdiSource;
using ndi::VideoFrameV2;

inline std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---------------------------------------------------------------- sender

class Sender {
 public:
  static Sender* create(const char* name);
  ~Sender();

  void send_video(const VideoFrameV2& f);
  void send_audio(const AudioFrameV3& f);
  void send_metadata(const MetadataFrame& f);

 private:
  explicit Sender(std::string source) : source_(std::move(source)) {}

  // Creates a segment of `capacity` bytes and makes it the current one; the
  // earlier one, if any, is retired as superseded.
  bool open_segment(std::uint64_t capacity);
  // Ends the current segment: readers see the state and move on.
  void retire(SegmentState state);
  void publish(Desc& d, const void* payload, std::uint64_t size, std::string_view meta);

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
  ~PicturePool();

  // The data of a block of at least `bytes`, or nullptr when memory is out.
  std::uint8_t* take(std::uint64_t bytes);
  // Takes back the data of a block `take` gave (nullptr is ignored).
  static void give(void* data);
  // The receiver is going: spares are released now, blocks still out when
  // they come back.
  void close();

 private:
  struct Header {
    std::shared_ptr<PicturePool> pool;  // set while the block is out
    std::uint64_t capacity;             // data bytes
  };
  static constexpr std::size_t kHeaderBytes = 64;  // keeps the picture 64-byte aligned
  static_assert(sizeof(Header) <= kHeaderBytes);
  static constexpr std::uint64_t kGrain = 64 * 1024;
  static constexpr std::size_t kKeep = 4;  // spares at most

  static Header* header(std::uint8_t* raw);
  static void release(std::uint8_t* raw);
  static void release_all(const std::vector<std::uint8_t*>& blocks);

  // Keeps a block that came back; false when it is to be released. The
  // oldest spare goes when the pool is full, so blocks of a size no longer
  // asked for do not stay.
  bool keep(std::uint8_t* raw);

  std::mutex mutex_;
  bool closed_ = false;               // under mutex_
  std::vector<std::uint8_t*> spare_;  // under mutex_, oldest first
};

// ---------------------------------------------------------------- receiver

class Receiver {
 public:
  explicit Receiver(const ndi::RecvCreateV3& settings);
  ~Receiver();

  void connect(const char* name);
  std::int32_t capture(VideoFrameV2* video, AudioFrameV3* audio, MetadataFrame* meta,
                       std::uint32_t timeout_ms);
  void performance(ndi::RecvPerformance* total, ndi::RecvPerformance* dropped);

 private:
  // Finds the newest live segment of the wanted source and maps it.
  void attach(bool from_start);
  // Reads descriptor `cursor_`; gives the frame type delivered, or none when
  // the frame was lost or is of a kind the caller did not ask for.
  std::int32_t read_one(std::uint64_t published, VideoFrameV2* video, AudioFrameV3* audio,
                        MetadataFrame* meta);
  // The payload size agrees with what the descriptor says it holds, so
  // nothing is read past the frame's bytes.
  static bool layout_matches(const Desc& d);
  static char* copy_text(const std::uint8_t* src, std::uint64_t len);
  // One block from the picture pool: the picture, then the NUL-terminated
  // metadata text.
  void* copy_video(const Desc& d, const std::uint8_t* src, VideoFrameV2& out);
  static void* copy_audio(const Desc& d, const std::uint8_t* src, AudioFrameV3& out);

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
  explicit Finder(bool show_local);
  ~Finder();

  // Waits until the list differs from the one last handed out.
  bool wait(std::uint32_t timeout_ms);
  const NdiSource* current(std::uint32_t* count);

 private:
  std::vector<std::string> scan() const;
  void drain();

  std::mutex mutex_;
  bool show_local_;
  std::string dir_;
  int inotify_ = -1;
  std::vector<std::string> shown_;
  std::vector<NdiSource> sources_;
};

}  // namespace quorvel::ndi_runtime
