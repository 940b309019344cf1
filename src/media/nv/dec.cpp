/*
 * Turns compressed access units into planar 8-bit 4:2:0 pictures in system memory.
 * NvDecoder::decode hands a unit to the NVDEC parser, which calls back on_sequence, on_decode and
 * on_display with the shared State: the first makes the GPU decoder, the second submits pictures
 * to it, the third copies a finished picture out and queues it in State::ready. The callbacks run
 * inside cuvidParseVideoData on the calling thread, so the CUDA context that decode makes current
 * covers them too. decode then returns the queue, or the error that on_sequence left behind.
 */
#include "media/nv/dec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::nv::dec {

// Members are destroyed in reverse order and only after the destructor body, so the library is
// still loaded when the body calls into it. The context outlives both the library and the state.
struct NvDecoder::Session {
  std::shared_ptr<cuda::Context> context;
  dynlib::Library library;
  tcuvidCreateVideoParser* cuvidCreateVideoParser = nullptr;
  tcuvidParseVideoData* cuvidParseVideoData = nullptr;
  tcuvidDestroyVideoParser* cuvidDestroyVideoParser = nullptr;
  CUvideoparser parser = nullptr;
  std::unique_ptr<State> state = std::make_unique<State>();

  Session(std::shared_ptr<cuda::Context> ctx, dynlib::Library lib)
      : context(std::move(ctx)), library(std::move(lib)) {}

  // Returns early when make failed before a parser existed, as there is nothing to free. The
  // parser goes before the decoder, so that no callback can reach a decoder already destroyed.
  ~Session() {
    if (parser == nullptr && state->decoder == nullptr) return;
    auto current = cuda::Context::current(context);
    if (!current) return;  // cannot reach the GPU: leave its objects alone
    if (parser != nullptr) cuvidDestroyVideoParser(parser);
    if (state->decoder != nullptr) state->cuvidDestroyDecoder(state->decoder);
  }
};

// Returns 0 to refuse the stream; a larger value tells the parser how many decode surfaces to
// cycle through, so it must match what the decoder was created with. A stream that needs 1 gets
// max(1, 4) + 2 = 6, one that needs 8 gets 10.
int CUDAAPI on_sequence(void* user, CUVIDEOFORMAT* format) {
  State& s = *static_cast<State*>(user);
  const int surfaces = std::max<int>(format->min_num_decode_surfaces, 4) + 2;
  // The picture size comes from the display area, since the coded size is rounded up to whole
  // blocks: 1080-line H.264 is coded as 1088 lines. The floor of 2 leaves at least one chroma
  // sample each way.
  const std::uint32_t width = static_cast<std::uint32_t>(
      std::max(format->display_area.right - format->display_area.left, 2));
  const std::uint32_t height = static_cast<std::uint32_t>(
      std::max(format->display_area.bottom - format->display_area.top, 2));
  if (s.decoder != nullptr) {
    // Sequence headers recur within a stream; one with the same codec and size keeps the decoder
    // and the reference pictures it holds.
    if (s.codec == format->codec && s.width == width && s.height == height) return surfaces;
    s.cuvidDestroyDecoder(s.decoder);
    // Cleared at once, because the new sequence may be refused below; on_decode and on_display
    // then see null and return 0.
    s.decoder = nullptr;
  }
  if (format->bit_depth_luma_minus8 != 0 || format->chroma_format != cudaVideoChromaFormat_420) {
    // A callback can only return a number to the parser, so the text waits here for decode to pick
    // up.
    s.pending_error = fmt::format("NVDEC: only 8-bit 4:2:0 is handled (stream is {}-bit, chroma format {})",
                                  format->bit_depth_luma_minus8 + 8, static_cast<int>(format->chroma_format));
    return 0;
  }
  CUVIDDECODECREATEINFO info;
  std::memset(&info, 0, sizeof info);
  info.ulWidth = info.ulMaxWidth = format->coded_width;
  info.ulHeight = info.ulMaxHeight = format->coded_height;
  info.ulNumDecodeSurfaces = static_cast<tcu_ulong>(surfaces);
  info.CodecType = format->codec;
  info.ChromaFormat = cudaVideoChromaFormat_420;
  info.ulCreationFlags = cudaVideoCreate_PreferCUVID;
  info.bitDepthMinus8 = 0;
  info.ulIntraDecodeOnly = 0;
  info.display_area.left = static_cast<short>(format->display_area.left);
  info.display_area.top = static_cast<short>(format->display_area.top);
  info.display_area.right = static_cast<short>(format->display_area.right);
  info.display_area.bottom = static_cast<short>(format->display_area.bottom);
  info.OutputFormat = cudaVideoSurfaceFormat_NV12;
  info.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;
  // The target has the size of the display area, so the hardware crops and does not scale:
  // 1920x1088 coded becomes 1920x1080 here.
  info.ulTargetWidth = width;
  info.ulTargetHeight = height;
  info.target_rect.left = 0;
  info.target_rect.top = 0;
  info.target_rect.right = static_cast<short>(width);
  info.target_rect.bottom = static_cast<short>(height);
  info.ulNumOutputSurfaces = 2;
  info.vidLock = nullptr;
  CUvideodecoder decoder = nullptr;
  if (const CUresult rc = s.cuvidCreateDecoder(&decoder, &info); rc != CUDA_SUCCESS) {
    s.pending_error = fmt::format("cuvidCreateDecoder: CUDA error {}", static_cast<int>(rc));
    return 0;
  }
  // Written only once creation has succeeded, so a non-null decoder goes with the codec, size and
  // staging buffer set here.
  s.decoder = decoder;
  s.codec = format->codec;
  s.width = width;
  s.height = height;
  s.staging.assign(std::size_t{width} * height * 3 / 2, 0);
  return surfaces;
}

int CUDAAPI on_decode(void* user, CUVIDPICPARAMS* picture) {
  State& s = *static_cast<State*>(user);
  if (s.decoder == nullptr) return 0;
  return s.cuvidDecodePicture(s.decoder, picture) == CUDA_SUCCESS ? 1 : 0;
}

// Maps the decoded surface, copies its luma and chroma planes to staging, unmaps it, then splits
// the interleaved chroma into separate U and V planes.
int CUDAAPI on_display(void* user, CUVIDPARSERDISPINFO* info) {
  State& s = *static_cast<State*>(user);
  if (s.decoder == nullptr) return 0;
  CUVIDPROCPARAMS proc;
  std::memset(&proc, 0, sizeof proc);
  proc.progressive_frame = info->progressive_frame;
  proc.top_field_first = info->top_field_first;
  // The parser marks a lone field by a negative repeat_first_field.
  proc.unpaired_field = info->repeat_first_field < 0 ? 1 : 0;
  proc.second_field = 0;
  proc.output_stream = nullptr;
  unsigned long long surface = 0;
  unsigned int pitch = 0;
  if (s.cuvidMapVideoFrame64(s.decoder, info->picture_index, &surface, &pitch, &proc) != CUDA_SUCCESS) return 0;

  const std::size_t w = s.width;
  const std::size_t h = s.height;
  CUDA_MEMCPY2D copy;
  std::memset(&copy, 0, sizeof copy);
  copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.srcDevice = surface;
  copy.srcPitch = pitch;
  copy.dstMemoryType = CU_MEMORYTYPE_HOST;
  copy.dstHost = s.staging.data();
  // A destination pitch equal to the width drops the padding that ends each surface row.
  copy.dstPitch = w;
  copy.WidthInBytes = w;
  copy.Height = h;
  bool copied = s.cuMemcpy2D_v2(&copy) == CUDA_SUCCESS;
  if (copied) {
    // The chroma plane of an NV12 surface starts at the next even row.
    copy.srcDevice = surface + std::size_t{pitch} * ((h + 1) & ~std::size_t{1});
    copy.dstHost = s.staging.data() + w * h;
    // A chroma row holds w / 2 pairs of U and V, so it is as wide in bytes as a luma row, but
    // there are half as many rows.
    copy.Height = h / 2;
    copied = s.cuMemcpy2D_v2(&copy) == CUDA_SUCCESS;
  }
  // Unmapped before the copy's result is looked at, so a failed copy doesn't keep one of the two
  // output surfaces occupied.
  s.cuvidUnmapVideoFrame64(s.decoder, surface);
  if (!copied) return 0;

  vdec::DecodedFrame frame;
  frame.width = s.width;
  frame.height = s.height;
  frame.interlaced = info->progressive_frame == 0;
  frame.data.assign(w * h * 3 / 2, 0);
  std::memcpy(frame.data.data(), s.staging.data(), w * h);
  // U follows luma and V follows U: at 1920x1080, U starts at byte 2,073,600 and V 518,400 bytes
  // later.
  std::uint8_t* u = frame.data.data() + w * h;
  std::uint8_t* v = u + (w / 2) * (h / 2);
  for (std::size_t r = 0; r < h / 2; ++r) {
    const std::uint8_t* uv = s.staging.data() + w * h + r * w;
    for (std::size_t j = 0; j < w / 2; ++j) {
      u[r * (w / 2) + j] = uv[2 * j];
      v[r * (w / 2) + j] = uv[2 * j + 1];
    }
  }
  s.ready.emplace_back(std::move(frame), static_cast<std::uint64_t>(info->timestamp));
  return 1;
}

// These are defined here because Session is incomplete in the header and unique_ptr needs the
// whole type to destroy it.
NvDecoder::NvDecoder(std::unique_ptr<Session> session) : session_(std::move(session)) {}
NvDecoder::NvDecoder(NvDecoder&&) noexcept = default;
NvDecoder& NvDecoder::operator=(NvDecoder&&) noexcept = default;
NvDecoder::~NvDecoder() = default;

result::Result<NvDecoder> NvDecoder::make(std::shared_ptr<cuda::Context> context, bool hevc,
                                          const std::string& library) {
  auto lib = dynlib::Library::open(library);
  if (!lib) return result::Error(fmt::format("NVDEC library not found ({})", library));
  auto s = std::make_unique<Session>(std::move(context), std::move(*lib));
  State& st = *s->state;
  dynlib::Binder binder(s->library);
  const auto bind = [&](auto& fn, const char* name) { binder.bind(fn, name); };
  bind(s->cuvidCreateVideoParser, "cuvidCreateVideoParser");
  bind(s->cuvidParseVideoData, "cuvidParseVideoData");
  bind(s->cuvidDestroyVideoParser, "cuvidDestroyVideoParser");
  bind(st.cuvidCreateDecoder, "cuvidCreateDecoder");
  bind(st.cuvidDestroyDecoder, "cuvidDestroyDecoder");
  bind(st.cuvidDecodePicture, "cuvidDecodePicture");
  bind(st.cuvidMapVideoFrame64, "cuvidMapVideoFrame64");
  bind(st.cuvidUnmapVideoFrame64, "cuvidUnmapVideoFrame64");
  if (binder.missing()) return *binder.missing();
  // Copied into State because that is all the callbacks receive.
  st.cuMemcpy2D_v2 = s->context->cuda().cuMemcpy2D_v2;

  auto current = cuda::Context::current(s->context);
  if (!current) return current.error();
  CUVIDPARSERPARAMS params;
  std::memset(&params, 0, sizeof params);
  params.CodecType = hevc ? cudaVideoCodec_HEVC : cudaVideoCodec_H264;
  // Only a starting value: on_sequence's return value replaces it.
  params.ulMaxNumDecodeSurfaces = 8;
  params.ulClockRate = 90000;
  params.ulErrorThreshold = 0;
  params.ulMaxDisplayDelay = 1;
  params.pUserData = s->state.get();
  params.pfnSequenceCallback = on_sequence;
  params.pfnDecodePicture = on_decode;
  params.pfnDisplayPicture = on_display;
  if (auto checked = cuda::check(s->cuvidCreateVideoParser(&s->parser, &params), "cuvidCreateVideoParser");
      !checked) {
    // Keeps the destructor from destroying a parser that was not made.
    s->parser = nullptr;
    return checked.error();
  }
  return NvDecoder(std::move(s));
}

// One call may return no picture, one or several, depending on what the parser releases for
// display.
result::Result<std::vector<vdec::TimedFrame>> NvDecoder::decode(std::span<const std::uint8_t> au,
                                                                std::uint64_t pts) {
  Session& s = *session_;
  auto current = cuda::Context::current(s.context);
  if (!current) return current.error();
  CUVIDSOURCEDATAPACKET packet;
  std::memset(&packet, 0, sizeof packet);
  // Without this flag the parser ignores the packet's timestamp, which on_display later reads back
  // for the picture.
  packet.flags = CUVID_PKT_TIMESTAMP;
  packet.payload = au.data();
  packet.payload_size = static_cast<tcu_ulong>(au.size());
  packet.timestamp = static_cast<CUvideotimestamp>(pts);
  if (auto checked = cuda::check(s.cuvidParseVideoData(s.parser, &packet), "cuvidParseVideoData"); !checked)
    return checked.error();
  // Taking the text out also clears it, so one refusal is reported once.
  if (!s.state->pending_error.empty()) return result::Error(std::exchange(s.state->pending_error, {}));
  return std::exchange(s.state->ready, {});
}

}  // namespace quorvel::nv::dec
