// The OpenH264 software H.264 encoder and the coded unit every video encoder
// returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config_channel.hpp"

namespace quorvel::venc {

// A tight I420 picture: the Y plane (width x height bytes), then U and then V
// ((width/2) x (height/2) bytes each), rows back to back.
using I420 = std::span<const std::uint8_t>;

// One coded access unit: every NAL unit of the picture, Annex B with start
// codes, and whether the picture is a key frame.
struct Encoded {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// H.264 profile_idc for the profile word: exactly "baseline" 66, exactly
// "main" 77, any other word 100 (High).
int profile_idc(std::string_view word);

// H.264 level_idc (51, 42, 40 or 31) for the picture area and frame rate.
int level_idc(std::uint32_t width, std::uint32_t height, float rate);

// OpenH264 worker threads: the configured count when not 0. Automatic (0):
// an encoder that runs alone in the process takes the processors reported
// (0: unknown, giving 2), at most 8; one that starts beside
// `other_encoders` live OpenH264 encoders takes 1 and codes its single
// slice on its own thread. OpenH264 keeps one pool of workers for the whole
// process, so slices of several channels would queue on the same workers,
// and a box running many channels is served better by one core per
// picture than by slices (which also cost more per picture). This count
// is taken when the encoder is made; one that took several while alone
// drops to 1 at its first IDR picture after others have opened (see
// VideoEncoder::encode), so at most a lone encoder uses the pool.
std::uint16_t worker_threads(std::uint32_t configured, unsigned processors, unsigned other_encoders = 0);

// Slices per picture for that many worker threads, so that each thread has
// a slice of its own: at least 1, at most one per macroblock row of a
// picture `height` high and at most kMaxSlices.
inline constexpr std::uint32_t kMaxSlices = 32;
std::uint32_t slice_count(std::uint16_t threads, std::uint32_t height);

// The encoder's own GOP length: round(gop_seconds x rate) in single
// precision, at least 1.
std::uint32_t gop_frames(float gop_seconds, std::int32_t fps_num, std::int32_t fps_den);

// OpenH264 at a constant bitrate, tuned for real time. Used by one thread.
class VideoEncoder {
 public:
  // Reads bitrate_kbps, gop_seconds, profile and threads (automatic threads
  // count the OpenH264 encoders live at this moment). Error: "openh264: {}".
  static result::Result<VideoEncoder> make(std::uint32_t width, std::uint32_t height,
                                           std::int32_t fps_num, std::int32_t fps_den,
                                           const config::VideoConfig& settings);
  VideoEncoder(VideoEncoder&&) noexcept;
  VideoEncoder& operator=(VideoEncoder&&) noexcept;
  ~VideoEncoder();

  // Encodes one picture of the opened size, as a key frame when `key` is
  // asked; nothing when the library skipped it. Error: "openh264 encode: {}".
  // With automatic threads, an encoder coding slices on the shared workers
  // while other encoders live reopens itself with one slice on its own
  // thread before coding an IDR picture (a `key` one or its GOP's next), and
  // returns that picture's unit as any call does.
  result::Result<std::optional<Encoded>> encode(I420 frame, std::int64_t pts_90k, bool key = false);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::int32_t fps_num() const { return fps_num_; }
  std::int32_t fps_den() const { return fps_den_; }
  std::uint32_t gop() const { return gop_; }

 private:
  struct Session;
  VideoEncoder(std::unique_ptr<Session> session, std::uint32_t width, std::uint32_t height,
               std::int32_t fps_num, std::int32_t fps_den, std::uint32_t gop);

  std::unique_ptr<Session> session_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::int32_t fps_num_;
  std::int32_t fps_den_;
  std::uint32_t gop_;
};

}  // namespace quorvel::venc
