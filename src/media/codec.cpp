/*
 * Opens a video encoder or decoder for the given settings and hides which library does the work.
 * The open functions try the NVIDIA hardware first where the settings allow it, then fall back to
 * software, carrying the reason for the failure along in a note. The result is wrapped in VideoEnc
 * or VideoDec, which pass each call to the variant member that was opened. The Gpu passed in keeps
 * its CUDA context between calls, so opening several codecs with one Gpu loads the driver once.
 */
#include "media/codec.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "base/text.hpp"

namespace quorvel::codec {
namespace {

using overload::Overload;

const char* codec_name(bool hevc) { return hevc ? "HEVC" : "H.264"; }

}  // namespace

std::shared_ptr<nv::cuda::Context> Gpu::context() {
  if (!tried_) {
    // Set before the attempt, so a failure is final for this object: later calls return the null
    // `context_` and leave `error_` as it was.
    tried_ = true;
    auto cuda = nv::cuda::Cuda::load(drivers_.cuda);
    if (!cuda) {
      error_ = cuda.error().full();
    } else if (auto ctx = nv::cuda::Cuda::context(*cuda, 0); !ctx) {
      error_ = ctx.error().full();
    } else {
      context_ = std::move(ctx).value();
    }
  }
  return context_;
}

// The lambda is generic, so a type added to Impl must offer `encode` and the getters below under
// the same names or the visit does not compile.
result::Result<std::optional<venc::Encoded>> VideoEnc::encode(venc::I420 frame, std::int64_t pts_90k, bool key) {
  return std::visit([&](auto& e) { return e.encode(frame, pts_90k, key); }, impl_);
}
std::uint32_t VideoEnc::width() const { return std::visit([](auto& e) { return e.width(); }, impl_); }
std::uint32_t VideoEnc::height() const { return std::visit([](auto& e) { return e.height(); }, impl_); }
std::int32_t VideoEnc::fps_num() const { return std::visit([](auto& e) { return e.fps_num(); }, impl_); }
std::int32_t VideoEnc::fps_den() const { return std::visit([](auto& e) { return e.fps_den(); }, impl_); }
std::uint32_t VideoEnc::gop() const { return std::visit([](auto& e) { return e.gop(); }, impl_); }

result::Result<std::vector<vdec::TimedFrame>> VideoDec::decode(std::span<const std::uint8_t> au,
                                                               std::uint64_t pts) {
  // The OpenH264 decoder gives at most one picture per call, so its optional is turned into a
  // vector of none or one. The other decoders already return a vector and take the generic lambda;
  // for VideoDecoder the exact, non-template lambda wins.
  return std::visit(
      Overload{[&](vdec::VideoDecoder& d) -> result::Result<std::vector<vdec::TimedFrame>> {
                 auto picture = d.decode(au, pts);
                 if (!picture) return picture.error();
                 std::vector<vdec::TimedFrame> out;
                 if (*picture) out.push_back(std::move(**picture));
                 return out;
               },
               [&](auto& d) -> result::Result<std::vector<vdec::TimedFrame>> { return d.decode(au, pts); }},
      impl_);
}

result::Result<std::vector<vdec::TimedFrame>> VideoDec::flush() {
  return std::visit(
      Overload{[](vdec::VideoDecoder& d) { return d.flush(); },
               [](hevc_de265::De265Decoder& d) { return d.flush(); },
               [](nv::dec::NvDecoder&) -> result::Result<std::vector<vdec::TimedFrame>> {
                 // The return type is spelled out above because std::visit needs the same type
                 // from each alternative, and a bare vector would not match the Result of the
                 // other two.
                 return std::vector<vdec::TimedFrame>{};
               }},
      impl_);
}

std::uint32_t gop_frames(std::int32_t fps_num, std::int32_t fps_den, float gop_seconds) {
  // Example: 30000/1001 with 2 s gives 59.94, which rounds to 60 frames. Zero or negative rates
  // are raised to 1 first, so the division cannot be by zero.
  const double frames = static_cast<double>(std::max(fps_num, 1)) * static_cast<double>(gop_seconds) /
                        static_cast<double>(std::max(fps_den, 1));
  double r = std::round(frames);
  // A NaN length would pass through the clamp, and converting it to an integer is undefined; as 0
  // it ends up as a GOP of 1. Infinity is caught by the upper limit.
  if (std::isnan(r)) r = 0;
  r = std::clamp(std::max(r, 1.0), 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(r);
}

// Works by elimination: impossible requests are refused first, then NVENC is tried, then the
// requests that only NVENC can meet fail, and what remains goes to software. The order matters, as
// the later steps rely on NVENC having already been tried or ruled out.
result::Result<Opened<VideoEnc>> open_encoder(const config::VideoConfig& settings, std::uint32_t width,
                                              std::uint32_t height, std::int32_t fps_num,
                                              std::int32_t fps_den, bool interlaced_source, Gpu& gpu) {
  const auto codec = Codec::parse(settings.codec);
  if (!codec) return result::Error(fmt::format("unknown codec \"{}\"", settings.codec));
  const bool hevc = codec->kind == Codec::hevc;

  // Wanted asks NVENC for field pictures but accepts progressive software output; required turns a
  // missing NVENC into an error. "auto" with an interlaced H.264 source sets only the first,
  // "interlaced" sets both.
  bool field_wanted = false;
  bool field_required = false;
  if (settings.scan == "auto" && interlaced_source) {
    field_wanted = !hevc;
  } else if (settings.scan == "interlaced") {
    if (hevc)
      return result::Error(
          "interlaced HEVC is not available (NVENC has no HEVC field mode); use H.264 for a 1080i feed");
    field_wanted = field_required = true;
  }
  const std::uint32_t gop = gop_frames(fps_num, fps_den, settings.gop_seconds);

  std::optional<std::string> nvenc_note;
  if (settings.encoder == "auto" || settings.encoder == "nvenc") {
    if (auto context = gpu.context()) {
      // The name is copied out before the context is moved into the encoder, since the description
      // still needs it afterwards.
      const std::string device = context->name();
      auto nvenc = nv::enc::NvEncoder::make(std::move(context), width, height, fps_num, fps_den, hevc,
                                            settings.bitrate_kbps, gop, settings.profile, field_wanted,
                                            gpu.drivers().nvenc);
      if (nvenc)
        return Opened<VideoEnc>{
            VideoEnc(std::move(nvenc).value()),
            fmt::format("NVENC {}{} on {}", codec_name(hevc),
                        field_wanted ? " interlaced (field pictures, TFF)" : "", device)};
      // Under "auto" this is no error yet: the text is kept so that the software encoder's
      // description or error can tell why the hardware was passed over.
      nvenc_note = nvenc.error().full();
    } else {
      nvenc_note = gpu.error();
    }
  }
  // Reached only when NVENC did not open, so an explicit request ends here instead of falling
  // back.
  if (settings.encoder == "nvenc")
    return result::Error(fmt::format("NVENC requested but unavailable: {}", nvenc_note.value_or("")));
  if (field_required)
    return result::Error(fmt::format("interlaced (field-coded) output needs NVENC H.264: {}",
                                     nvenc_note.value_or("no NVIDIA GPU")));

  if (hevc) {
    auto x265 = hevc_x265::X265Encoder::make(width, height, fps_num, fps_den, settings.bitrate_kbps, gop);
    if (!x265)
      return result::Error(fmt::format("no HEVC encoder: {}{}", x265.error().full(),
                                       nvenc_note ? "; NVENC: " + *nvenc_note : ""));
    return Opened<VideoEnc>{VideoEnc(std::move(x265).value()), "x265 (software, runtime library)"};
  }
  // Only H.264 gets here. The settings go in whole, unlike the other two encoders, which are
  // handed single values.
  auto openh264 = venc::VideoEncoder::make(width, height, fps_num, fps_den, settings);
  if (!openh264) return openh264.error();
  return Opened<VideoEnc>{
      VideoEnc(std::move(openh264).value()),
      fmt::format("OpenH264 (software){}{}", nvenc_note ? " — NVENC not used: " + *nvenc_note : "",
                  field_wanted ? " — interlaced source coded as progressive frames (field coding needs "
                                 "NVENC H.264)"
                               : "")};
}

// Follows the same order as open_encoder. A software word skips the block below, so the GPU is not
// probed and no CUDA context is made for it.
result::Result<Opened<VideoDec>> open_decoder(bool hevc, std::string_view word, Gpu& gpu) {
  std::optional<std::string> nvdec_note;
  if (word == "auto" || word == "nvdec") {
    if (auto context = gpu.context()) {
      const std::string device = context->name();
      auto nvdec = nv::dec::NvDecoder::make(std::move(context), hevc, gpu.drivers().nvdec);
      if (nvdec)
        return Opened<VideoDec>{VideoDec(std::move(nvdec).value()),
                                fmt::format("NVDEC {} on {}", codec_name(hevc), device)};
      nvdec_note = nvdec.error().full();
    } else {
      nvdec_note = gpu.error();
    }
  }
  // "nvdec" is strict, while "auto" goes on to libde265 for HEVC or OpenH264 for H.264.
  if (word == "nvdec")
    return result::Error(fmt::format("NVDEC requested but unavailable: {}", nvdec_note.value_or("")));
  if (hevc) {
    auto de265 = hevc_de265::De265Decoder::make();
    if (!de265)
      return result::Error(fmt::format("no HEVC decoder: {}{}", de265.error().full(),
                                       nvdec_note ? "; NVDEC: " + *nvdec_note : ""));
    return Opened<VideoDec>{VideoDec(std::move(de265).value()), "libde265 (software, runtime library)"};
  }
  auto openh264 = vdec::VideoDecoder::make();
  if (!openh264) return openh264.error();
  return Opened<VideoDec>{VideoDec(std::move(openh264).value()), "OpenH264 (software)"};
}

}  // namespace quorvel::codec
