// The NVDEC hardware decoder (H.264 and HEVC, 8-bit 4:2:0) on a CUDA context,
// through the driver's video decoding library loaded at run time.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
// The video decoding declarations need the CUDA types above.
#include <ffnvcodec/dynlink_nvcuvid.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/dynlib.hpp"
#include "base/result.hpp"
#include "media/nv/cuda.hpp"
#include "media/vdec.hpp"

namespace quorvel::nv::dec {

// The NVDEC library's file name.
inline constexpr const char* kLibrary = "libnvcuvid.so.1";

// What the parser's callbacks share with the decoder; its address is the
// parser's user data and never changes.
struct State {
  tcuvidCreateDecoder* cuvidCreateDecoder = nullptr;
  tcuvidDestroyDecoder* cuvidDestroyDecoder = nullptr;
  tcuvidDecodePicture* cuvidDecodePicture = nullptr;
  tcuvidMapVideoFrame64* cuvidMapVideoFrame64 = nullptr;
  tcuvidUnmapVideoFrame64* cuvidUnmapVideoFrame64 = nullptr;
  tcuMemcpy2D_v2* cuMemcpy2D_v2 = nullptr;

  CUvideodecoder decoder = nullptr;  // none until a sequence is accepted
  cudaVideoCodec codec = cudaVideoCodec_H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> staging;      // NV12, width x height x 3 / 2
  std::vector<vdec::TimedFrame> ready;    // collected by on_display
  std::string pending_error;              // set by on_sequence
};

// The parser's callbacks; `user` is the State.
int CUDAAPI on_sequence(void* user, CUVIDEOFORMAT* format);
int CUDAAPI on_decode(void* user, CUVIDPICPARAMS* picture);
int CUDAAPI on_display(void* user, CUVIDPARSERDISPINFO* info);

class NvDecoder {
 public:
  // A parser for H.264 or HEVC; the GPU decoder is made by the first
  // sequence header. `library` replaces the file name (tests load by path).
  static result::Result<NvDecoder> make(std::shared_ptr<cuda::Context> context, bool hevc,
                                        const std::string& library = kLibrary);
  NvDecoder(NvDecoder&&) noexcept;
  NvDecoder& operator=(NvDecoder&&) noexcept;
  ~NvDecoder();

  // Feeds one Annex B access unit; returns the pictures that became ready for
  // display, in display order, each with the timestamp NVDEC reports.
  result::Result<std::vector<vdec::TimedFrame>> decode(std::span<const std::uint8_t> access_unit,
                                                       std::uint64_t pts);

 private:
  struct Session;
  explicit NvDecoder(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace quorvel::nv::dec
