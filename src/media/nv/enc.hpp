// The NVENC hardware encoder (H.264 frames or fields, HEVC frames) on a CUDA
// context, through the driver's NVENC library loaded at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "media/nv/cuda.hpp"
#include "media/venc.hpp"

namespace quorvel::nv::enc {

// The NVENC library's file name.
inline constexpr const char* kLibrary = "libnvidia-encode.so.1";

// Synchronous NVENC: low-latency P4, CBR with a one-second VBV, no B-frames,
// four input/bitstream buffer pairs in a ring. Used by one thread.
class NvEncoder {
 public:
  // `library` replaces the file name (tests load a library by path).
  static result::Result<NvEncoder> make(std::shared_ptr<cuda::Context> context, std::uint32_t width,
                                        std::uint32_t height, std::int32_t fps_num,
                                        std::int32_t fps_den, bool hevc, std::uint32_t bitrate_kbps,
                                        std::uint32_t gop, const std::string& profile, bool field,
                                        const std::string& library = kLibrary);
  NvEncoder(NvEncoder&&) noexcept;
  NvEncoder& operator=(NvEncoder&&) noexcept;
  ~NvEncoder();

  // Encodes one tight I420 picture of the opened size; nothing while NVENC
  // needs more input.
  result::Result<std::optional<venc::Encoded>> encode(venc::I420 frame, std::int64_t pts_90k, bool key = false);

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::int32_t fps_num() const;
  std::int32_t fps_den() const;
  std::uint32_t gop() const;  // at least 1

 private:
  struct Session;
  explicit NvEncoder(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace quorvel::nv::enc
