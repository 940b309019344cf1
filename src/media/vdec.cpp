/*
 * Wraps OpenH264 so that H.264 access units go in and owned, tightly packed I420 pictures with
 * their timestamps come out. Both decode and flush hand the library a zeroed info block and null
 * plane pointers, turn any state other than error-free into a text, and pass the rest through one
 * filter that copies the picture out of library memory. The decoder instance is the only state
 * kept between calls, and flush belongs after the last unit, when reordered pictures may still be
 * held.
 */
#include "media/vdec.hpp"

#include <wels/codec_api.h>

#include <cstring>

#include <fmt/format.h>

namespace quorvel::vdec {
namespace {

// OpenH264 reports decoding trouble as a set of state flags.
std::string describe_state(int state) {
  // Several flags can be set at once, so the texts are joined in table order: dsRefLost with
  // dsBitstreamError gives "reference lost, bitstream error", followed by the raw value in hex.
  static const struct {
    int flag;
    const char* text;
  } flags[] = {
      {dsFramePending, "frame pending"},
      {dsRefLost, "reference lost"},
      {dsBitstreamError, "bitstream error"},
      {dsDepLayerLost, "dependency layer lost"},
      {dsNoParamSets, "no parameter sets"},
      {dsDataErrorConcealed, "data error concealed"},
      {dsRefListNullPtrs, "reference list empty"},
      {dsInvalidArgument, "invalid argument"},
      {dsInitialOptExpected, "not initialised"},
      {dsOutOfMemory, "out of memory"},
      {dsDstBufNeedExpan, "output buffer too small"},
  };
  std::string out;
  for (const auto& f : flags) {
    if ((state & f.flag) == 0) continue;
    if (!out.empty()) out += ", ";
    out += f.text;
  }
  // A state with none of the listed bits still yields a readable message, and the hex value keeps
  // the unknown bits visible.
  if (out.empty()) out = "error";
  return fmt::format("{} (state 0x{:x})", out, state);
}

// The picture OpenH264 put out, when it is at least 2 x 2, with the time
// that came in with its own unit (OpenH264 carries it through reordering).
std::optional<TimedFrame> take(unsigned char* const planes[3], const SBufferInfo& info) {
  // Status 1 means a picture is ready; otherwise the size and plane fields describe nothing
  // usable.
  if (info.iBufferStatus != 1) return std::nullopt;
  const SSysMEMBuffer& sys = info.UsrData.sSystemBuffer;
  if (sys.iWidth < 2 || sys.iHeight < 2) return std::nullopt;
  if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) return std::nullopt;
  // The planes belong to the decoder, which may reuse them on a later call, so the pixels are
  // copied here. Stride 1 serves both chroma planes.
  return TimedFrame{pack(PlanarPicture{planes[0], planes[1], planes[2], static_cast<std::size_t>(sys.iStride[0]),
                                       static_cast<std::size_t>(sys.iStride[1]),
                                       static_cast<std::uint32_t>(sys.iWidth),
                                       static_cast<std::uint32_t>(sys.iHeight)}),
                    info.uiOutYuvTimeStamp};
}

}  // namespace

// Widened to size_t before multiplying so large sizes do not wrap in 32 bits. For 5 x 3 this is 15
// + 2 * 2 * 1 = 19 bytes.
std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height + 2 * std::size_t{width / 2} * (height / 2);
}

DecodedFrame pack(const PlanarPicture& p) {
  DecodedFrame out;
  out.width = p.width;
  out.height = p.height;
  out.data.resize(i420_size(p.width, p.height));
  std::uint8_t* dst = out.data.data();
  // The source advances by its stride and the destination by the width, which drops the padding at
  // the end of each row.
  for (std::uint32_t r = 0; r < p.height; ++r, dst += p.width)
    std::memcpy(dst, p.y + r * p.y_stride, p.width);
  const std::uint32_t cw = p.width / 2;
  const std::uint32_t ch = p.height / 2;
  for (const std::uint8_t* plane : {p.u, p.v})
    for (std::uint32_t r = 0; r < ch; ++r, dst += cw) std::memcpy(dst, plane + r * p.chroma_stride, cw);
  return out;
}

// Run by the unique_ptr for a non-null decoder; the library wants an instance uninitialised before
// it is destroyed.
void VideoDecoder::Close::operator()(ISVCDecoder* d) const {
  d->Uninitialize();
  WelsDestroyDecoder(d);
}

result::Result<VideoDecoder> VideoDecoder::make() {
  ISVCDecoder* raw = nullptr;
  if (const long rc = WelsCreateDecoder(&raw); rc != 0 || raw == nullptr)
    return result::Error(fmt::format("openh264 decoder: WelsCreateDecoder failed ({})", rc));
  // Ownership is taken before anything else can fail, so the error return below also releases the
  // instance.
  VideoDecoder decoder(raw);
  int quiet = WELS_LOG_QUIET;
  raw->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  param.sVideoProperty.size = sizeof param.sVideoProperty;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if (const long rc = raw->Initialize(&param); rc != 0)
    return result::Error(fmt::format("openh264 decoder: Initialize failed ({})", rc));
  return decoder;
}

result::Result<std::optional<TimedFrame>> VideoDecoder::decode(std::span<const std::uint8_t> au,
                                                               std::uint64_t pts) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  info.uiInBsTimeStamp = pts;
  const DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  // Any flag counts as failure, concealed errors included, so a picture produced alongside one is
  // not returned.
  if (state != dsErrorFree) return result::Error("decode: " + describe_state(state));
  return take(planes, info);
}

result::Result<std::vector<TimedFrame>> VideoDecoder::flush() {
  std::vector<TimedFrame> out;
  int remaining = 0;
  // Read once before the loop: each FlushFrame call hands out at most one picture, so this count
  // bounds the drain.
  decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
  for (int i = 0; i < remaining; ++i) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE state = decoder_->FlushFrame(planes, &info);
    if (state != dsErrorFree) return result::Error("flush: " + describe_state(state));
    if (auto frame = take(planes, info)) out.push_back(std::move(*frame));
  }
  return out;
}

}  // namespace quorvel::vdec
