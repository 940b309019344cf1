// Video codecs and the one place that chooses their implementations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/codec_word.hpp"
#include "config/config_channel.hpp"
#include "media/hevc_de265.hpp"
#include "media/hevc_x265.hpp"
#include "media/nv/cuda.hpp"
#include "media/nv/dec.hpp"
#include "media/nv/enc.hpp"
#include "media/vdec.hpp"
#include "media/venc.hpp"

namespace quorvel::codec {

// The NVIDIA driver libraries the hardware codecs load.
struct Drivers {
  std::string cuda = nv::cuda::kLibrary;
  std::string nvenc = nv::enc::kLibrary;
  std::string nvdec = nv::dec::kLibrary;
};

// A media thread's CUDA context, made on first use. Never shared between
// threads; the first attempt's outcome is kept, so a thread without a GPU
// probes once.
class Gpu {
 public:
  // `drivers` replaces the library names (tests load libraries by path).
  explicit Gpu(Drivers drivers = {}) : drivers_(std::move(drivers)) {}

  // This thread's context (device 0), or nullptr with error() telling why.
  std::shared_ptr<nv::cuda::Context> context();

  const std::optional<std::string>& error() const { return error_; }
  bool tried() const { return tried_; }
  const Drivers& drivers() const { return drivers_; }

 private:
  std::optional<std::string> error_;
  std::shared_ptr<nv::cuda::Context> context_;
  bool tried_ = false;
  Drivers drivers_;
};

// An open video encoder. Dropping it closes the encoder.
class VideoEnc {
 public:
  using Impl = std::variant<venc::VideoEncoder, nv::enc::NvEncoder, hevc_x265::X265Encoder>;
  explicit VideoEnc(Impl impl) : impl_(std::move(impl)) {}

  // Encodes one tight I420 picture of the opened size at a 90 kHz time, as a
  // key frame when `key` is asked (a new receiver joins); nothing while the
  // encoder fills its pipeline or skipped the picture.
  result::Result<std::optional<venc::Encoded>> encode(venc::I420 frame, std::int64_t pts_90k, bool key = false);

  // The raster and rate it was opened for, and its GOP length in frames.
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::int32_t fps_num() const;
  std::int32_t fps_den() const;
  std::uint32_t gop() const;

  const Impl& impl() const { return impl_; }

 private:
  Impl impl_;
};

// An open video decoder. Dropping it closes the decoder.
class VideoDec {
 public:
  using Impl = std::variant<vdec::VideoDecoder, hevc_de265::De265Decoder, nv::dec::NvDecoder>;
  explicit VideoDec(Impl impl) : impl_(std::move(impl)) {}

  // Decodes one access unit with its presentation time; returns the
  // pictures now ready, in display order, each with the time of the unit
  // that coded it (with B-frames, not this unit's).
  result::Result<std::vector<vdec::TimedFrame>> decode(std::span<const std::uint8_t> access_unit,
                                                       std::uint64_t pts);

  // The pictures still held at the end of a stream, with their times
  // (OpenH264 and libde265; NVDEC holds none back).
  result::Result<std::vector<vdec::TimedFrame>> flush();

  const Impl& impl() const { return impl_; }

 private:
  Impl impl_;
};

// An opened codec with its one-line description.
template <class T>
struct Opened {
  T codec;
  std::string description;
};

// GOP length in frames: round(max(fps_num,1) x gop_seconds / max(fps_den,1))
// in double precision, at least 1, saturated to 32 bits.
std::uint32_t gop_frames(std::int32_t fps_num, std::int32_t fps_den, float gop_seconds);

// Chooses and opens the video encoder for the settings (codec, encoder, scan,
// profile, bitrate_kbps, gop_seconds, threads) and source.
result::Result<Opened<VideoEnc>> open_encoder(const config::VideoConfig& settings, std::uint32_t width,
                                              std::uint32_t height, std::int32_t fps_num,
                                              std::int32_t fps_den, bool interlaced_source, Gpu& gpu);

// Chooses and opens the video decoder: `word` "auto" or "nvdec" tries NVDEC,
// any other word asks for software.
result::Result<Opened<VideoDec>> open_decoder(bool hevc, std::string_view word, Gpu& gpu);

}  // namespace quorvel::codec
