// The x265 software HEVC encoder, loaded at run time through x265's
// versioned API table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/venc.hpp"

namespace quorvel::hevc_x265 {

// The library file names tried, in order.
const std::vector<std::string>& library_names();

// x265 "veryfast"/"zerolatency" at a constant bitrate with a one-second VBV,
// no B-frames and repeated headers. Used by one thread.
class X265Encoder {
 public:
  // `gop` is the GOP length in frames. `names` replaces the library names
  // (tests load a library by path).
  static result::Result<X265Encoder> make(std::uint32_t width, std::uint32_t height,
                                          std::int32_t fps_num, std::int32_t fps_den,
                                          std::uint32_t bitrate_kbps, std::uint32_t gop,
                                          const std::vector<std::string>& names = library_names());
  X265Encoder(X265Encoder&&) noexcept;
  X265Encoder& operator=(X265Encoder&&) noexcept;
  ~X265Encoder();

  // Encodes one picture of the opened size; nothing while x265 holds it.
  result::Result<std::optional<venc::Encoded>> encode(venc::I420 frame, std::int64_t pts_90k, bool key = false);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::int32_t fps_num() const { return fps_num_; }
  std::int32_t fps_den() const { return fps_den_; }
  std::uint32_t gop() const { return gop_; }

 private:
  struct Session;
  X265Encoder(std::unique_ptr<Session> session, std::uint32_t width, std::uint32_t height,
              std::int32_t fps_num, std::int32_t fps_den, std::uint32_t gop);

  std::unique_ptr<Session> session_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::int32_t fps_num_;
  std::int32_t fps_den_;
  std::uint32_t gop_;
};

}  // namespace quorvel::hevc_x265
