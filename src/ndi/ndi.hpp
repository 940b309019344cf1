// The NDI runtime binding: the system's only door to the NDI runtime library,
// loaded at run time by name. Discovery, a receiver that turns what the
// runtime delivers into the system's own frames (I420 pictures, interleaved
// 16-bit audio, metadata text), a sender of the same, and the picture
// conversions.
//
// Every operation looks up the runtime functions it needs when it runs; a
// missing one fails only that operation, with "NDI symbol {name}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/pool.hpp"
#include "base/result.hpp"
#include "media/scte.hpp"
#include "ndi/ndi_abi.hpp"

namespace quorvel::ndi {

// One picture in tight I420: the Y plane (width x height), then the U and V
// planes of (width x height) / 4 bytes each, rows of width / 2 bytes.
struct VideoFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t seq = 0;  // set by the capturing thread
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t timestamp = 0;    // 100 ns units, as the runtime stamped the frame
  std::uint64_t capture_ns = 0;  // reference-clock time of capture; set by the capturer
  std::int64_t timecode = 0;     // 100 ns units
  std::int32_t frame_rate_n = 0;
  std::int32_t frame_rate_d = 0;
  std::uint32_t fourcc = 0;  // of the source picture: "UYVY", "BGRA", "BGRX", "I420" or "TEST"
  bool interlaced = false;   // the source frame held interleaved fields
  std::vector<scte::Cue> cues;  // splice cues riding on this picture, in arrival order
};

// One block of interleaved signed 16-bit audio.
struct AudioFrame {
  std::vector<std::int16_t> samples;
  std::uint32_t channels = 0;
  std::int64_t timestamp = 0;  // 100 ns units
  std::uint64_t capture_ns = 0;
  std::int32_t sample_rate = 0;
};

// What one capture gave.
struct Nothing {};      // timeout, no usable frame, or a status change
struct Metadata {
  std::string text;     // never empty
};
struct ErrorFrame {};   // the runtime reported its error frame type
using Captured = std::variant<Nothing, VideoFrame, AudioFrame, Metadata, ErrorFrame>;

class Library;  // the loaded runtime; shared by everything made from it

// What a receiver delivered and lost, per kind of frame.
struct ReceiverCounts {
  RecvPerformance total;
  RecvPerformance dropped;
};

// One connected receiver, owned by the thread that captures from it.
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Waits at most `timeout_ms` for one frame.
  result::Result<Captured> capture(std::uint32_t timeout_ms);

  // The runtime's count of frames delivered and lost by this receiver.
  result::Result<ReceiverCounts> counts() const;

  // Pictures dropped because their stride or buffer could not hold them.
  std::uint64_t rejected_pictures() const { return rejected_pictures_; }

  // Where captured pictures take their buffers from (their consumers hand
  // them back); without it every picture is a fresh buffer.
  void use_buffers(pool::SharedBuffers buffers) { buffers_ = std::move(buffers); }

  // The description of the last rejected audio frame; callers take it.
  std::optional<std::string> rejected_audio;
  // The metadata text of the last captured picture, absent when it had none.
  std::optional<std::string> frame_metadata;

 private:
  friend class Ndi;
  Receiver(std::shared_ptr<Library> lib, void* instance);

  std::shared_ptr<Library> lib_;
  void* instance_ = nullptr;
  std::uint64_t rejected_pictures_ = 0;
  pool::SharedBuffers buffers_;
};

// One NDI output; several threads may send on it at once.
class NdiSender {
 public:
  NdiSender(const NdiSender&) = delete;
  NdiSender& operator=(const NdiSender&) = delete;
  ~NdiSender();

  // `data` holds at least width x height x 3 / 2 bytes of tight I420; a
  // timecode below 1 lets the runtime stamp the frame.
  result::Status send_video_i420(std::uint32_t width, std::uint32_t height, std::int32_t frame_rate_n,
                                 std::int32_t frame_rate_d, std::span<const std::uint8_t> data,
                                 bool interlaced, std::int64_t timecode) const;
  // Whole frames of interleaved samples, sent as planar float.
  result::Status send_audio(std::int32_t sample_rate, std::uint32_t channels,
                            std::span<const std::int16_t> samples, std::int64_t timecode) const;
  result::Status send_metadata(std::string_view text, std::int64_t timecode) const;

  // The published name, as given.
  const std::string& name() const { return name_; }

 private:
  friend class Ndi;
  NdiSender(std::shared_ptr<Library> lib, std::string name, void* instance);

  std::shared_ptr<Library> lib_;
  std::string name_;  // kept for the sender's whole life
  void* instance_ = nullptr;
};

// The loaded runtime. Cheap to copy: every copy shares one library handle,
// which stays loaded while any copy, receiver or sender lives.
class Ndi {
 public:
  // Loads the first candidate library that loads and initialises it.
  static result::Result<Ndi> load();
  // The library names `load` tries, in order: "libndi.so.6", then the same
  // name in $NDI_RUNTIME_DIR_V6, then in $NDI_RUNTIME_DIR_V5, then in the
  // folder "ndi-runtime" beside the executable (where the build puts its own).
  static std::vector<std::string> candidates();

  // Discovers for the whole of `timeout_ms` and gives the source names,
  // sorted and without duplicates.
  result::Result<std::vector<std::string>> find_sources(std::uint32_t timeout_ms,
                                                        std::string_view extra_ips) const;
  // A receiver connected to the source named `source` (which may not exist
  // yet); `receiver_name` is how other NDI tools see the connection.
  result::Result<Receiver> receiver(std::string_view source, std::string_view receiver_name) const;
  // A sender publishing under `name`.
  result::Result<std::shared_ptr<NdiSender>> sender(std::string_view name) const;

 private:
  explicit Ndi(std::shared_ptr<Library> lib) : lib_(std::move(lib)) {}
  std::shared_ptr<Library> lib_;
};

// The current UTC time in the unit of NDI timecodes: 100 ns since
// 1970-01-01 00:00:00, truncated; 0 when the system clock lies before it.
std::int64_t utc_100ns();

// The source name under which finders on this host list a sender's `name`.
std::string local_source_name(std::string_view sender_name);

// A runtime picture as tight I420, or nothing when it has no usable picture:
// a size that is not positive, no data, a FourCC other than UYVY, BGRA, BGRX
// and I420, or a stride or buffer too small for its rows. An I420 picture's
// line stride is that of its Y rows; its U and V planes follow with rows of
// half the stride (rounded down), height / 2 of them. `data_bytes` is the
// size of the frame's buffer when the caller knows it. The picture's buffer
// comes from `buffers` when given.
std::optional<VideoFrame> convert_video(const VideoFrameV2& frame,
                                        std::optional<std::uint64_t> data_bytes = std::nullopt,
                                        pool::Buffers* buffers = nullptr);
// A runtime audio frame as interleaved 16-bit samples; only planar float
// ("FLTp") with data, channels and samples is accepted.
std::optional<AudioFrame> convert_audio(const AudioFrameV3& frame);

// BGRA or BGRX (the fourth byte ignored) to studio-range I420: BT.601 below
// 720 lines, BT.709 from 720 up. `dst` holds at least width x height x 3 / 2
// bytes; returns false, writing nothing, when either buffer is too small or
// `stride` is shorter than a row.
bool bgra_to_i420(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::span<std::uint8_t> dst);

// The four bytes of a FourCC, lowest first, as text (invalid UTF-8 replaced).
std::string fourcc_str(std::uint32_t fourcc);

}  // namespace quorvel::ndi
