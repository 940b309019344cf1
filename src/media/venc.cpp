#include "media/venc.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/num.hpp"

namespace quorvel::venc {

namespace {
// OpenH264 encoders alive in this process, for the automatic thread count.
std::atomic<unsigned> live_encoders{0};

// Sets `threads` workers, each with a slice of its own: OpenH264 codes the
// slices of a picture in parallel, one picture's single slice on one core.
void set_workers(SEncParamExt& p, std::uint16_t threads) {
  const std::uint32_t slices = slice_count(threads, static_cast<std::uint32_t>(p.iPicHeight));
  SSliceArgument& slicing = p.sSpatialLayers[0].sSliceArgument;
  slicing.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  slicing.uiSliceNum = slices;
  p.iMultipleThreadIdc = threads;
}
}  // namespace

// The library instance with the parameters it is (to be) initialised with.
struct VideoEncoder::Session {
  ISVCEncoder* encoder = nullptr;
  SEncParamExt params;
  bool initialised = false;
  // The live encoders other than this one when it was made.
  unsigned others_at_start = live_encoders.fetch_add(1);
  // The threads setting is 0: the worker count is ours to choose.
  bool automatic = false;
  // Pictures coded since the last IDR, that IDR included: the library
  // starts a new GOP when this reaches its intra period (a forced IDR
  // starts one too).
  std::uint32_t since_idr = 0;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    live_encoders.fetch_sub(1);
    if (encoder == nullptr) return;
    if (initialised) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

int profile_idc(std::string_view word) {
  if (word == "baseline") return PRO_BASELINE;
  if (word == "main") return PRO_MAIN;
  return PRO_HIGH;
}

int level_idc(std::uint32_t width, std::uint32_t height, float rate) {
  const std::uint64_t area = std::uint64_t{width} * height;
  if (area > 2'088'960) return LEVEL_5_1;
  if (rate > 30.5f) return LEVEL_4_2;
  if (area >= 921'601) return LEVEL_4_0;
  return LEVEL_3_1;
}

std::uint16_t worker_threads(std::uint32_t configured, unsigned processors, unsigned other_encoders) {
  if (configured != 0) return static_cast<std::uint16_t>(configured);
  if (other_encoders > 0) return 1;
  if (processors == 0) return 2;
  return static_cast<std::uint16_t>(std::min(processors, 8u));
}

std::uint32_t slice_count(std::uint16_t threads, std::uint32_t height) {
  const std::uint32_t rows = std::max<std::uint32_t>((height + 15) / 16, 1);
  return std::clamp<std::uint32_t>(threads, 1, std::min(rows, kMaxSlices));
}

std::uint32_t gop_frames(float gop_seconds, std::int32_t fps_num, std::int32_t fps_den) {
  const float rate = static_cast<float>(fps_num) / static_cast<float>(std::max(fps_den, 1));
  return std::max(num::saturate<std::uint32_t>(std::round(gop_seconds * rate)), 1u);
}

VideoEncoder::VideoEncoder(std::unique_ptr<Session> session, std::uint32_t width, std::uint32_t height,
                           std::int32_t fps_num, std::int32_t fps_den, std::uint32_t gop)
    : session_(std::move(session)), width_(width), height_(height), fps_num_(fps_num),
      fps_den_(fps_den), gop_(gop) {}
VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
VideoEncoder::~VideoEncoder() = default;

result::Result<VideoEncoder> VideoEncoder::make(std::uint32_t width, std::uint32_t height,
                                                std::int32_t fps_num, std::int32_t fps_den,
                                                const config::VideoConfig& settings) {
  const float rate = static_cast<float>(fps_num) / static_cast<float>(std::max(fps_den, 1));
  const std::uint32_t gop = gop_frames(settings.gop_seconds, fps_num, fps_den);
  const int profile = profile_idc(settings.profile);
  const int level = level_idc(width, height, rate);
  auto session = std::make_unique<Session>();
  session->automatic = settings.threads == 0;
  const std::uint16_t threads =
      worker_threads(settings.threads, std::thread::hardware_concurrency(), session->others_at_start);
  if (const int rc = WelsCreateSVCEncoder(&session->encoder); rc != 0 || session->encoder == nullptr) {
    session->encoder = nullptr;
    return result::Error(fmt::format("openh264: WelsCreateSVCEncoder failed ({})", rc));
  }
  SEncParamExt& p = session->params;
  std::memset(&p, 0, sizeof p);
  session->encoder->GetDefaultParams(&p);
  const int bitrate = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{settings.bitrate_kbps} * 1000,
                                                               0x7fffffff));
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = rate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = rate;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.uiProfileIdc = static_cast<EProfileIdc>(profile);
  layer.uiLevelIdc = static_cast<ELevelIdc>(level);
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = gop;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  set_workers(p, threads);
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = false;
  return VideoEncoder(std::move(session), width, height, fps_num, fps_den, gop);
}

result::Result<std::optional<Encoded>> VideoEncoder::encode(I420 frame, std::int64_t pts_90k, bool key) {
  const std::size_t luma = std::size_t{width_} * height_;
  const std::size_t chroma = luma / 4;
  if (frame.size() < luma + 2 * chroma) return result::Error("short frame");

  Session& s = *session_;
  // Automatic threads on the shared workers are given up once other
  // encoders live, at an IDR (the first picture, a forced key frame or the
  // end of the GOP), so that the stream and its GOP go on unbroken: the
  // instance is initialised anew for one slice on this thread, as for an
  // encoder made beside others, and its rate control starts afresh as at a
  // stream's first picture. Reusing the instance takes the memory it freed
  // at once; a second instance would cost this picture tens of ms at 1080p.
  const bool idr = !s.initialised || key || s.since_idr >= gop_;
  const bool leave_workers = s.automatic && s.params.iMultipleThreadIdc > 1 && idr && live_encoders.load() > 1;
  if (s.initialised && leave_workers) {
    s.encoder->Uninitialize();  // the last user of the shared workers ends them
    s.initialised = false;
  }
  if (!s.initialised) {
    if (std::max(width_, height_) > 3840 || std::min(width_, height_) > 2160)
      return result::Error("openh264 encode: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    if (leave_workers) set_workers(s.params, 1);
    int quiet = WELS_LOG_QUIET;  // initialisation warnings too
    s.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (const int rc = s.encoder->InitializeExt(&s.params); rc != 0)
      return result::Error(fmt::format("openh264 encode: InitializeExt failed ({})", rc));
    s.initialised = true;
    int trace = 0;
    s.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    int format = videoFormatI420;
    s.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(width_);
  pic.iPicHeight = static_cast<int>(height_);
  pic.iStride[0] = static_cast<int>(width_);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
  auto* base = const_cast<unsigned char*>(frame.data());  // the library only reads it
  pic.pData[0] = base;
  pic.pData[1] = base + luma;
  pic.pData[2] = base + luma + chroma;
  pic.uiTimeStamp = pts_90k / 90;

  if (key) s.encoder->ForceIntraFrame(true);  // an IDR picture, with its parameter sets
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (const int rc = s.encoder->EncodeFrame(&pic, &info); rc != cmResultSuccess)
    return result::Error(fmt::format("openh264 encode: EncodeFrame failed ({})", rc));
  switch (info.eFrameType) {
    case videoFrameTypeIDR:
    case videoFrameTypeI:
    case videoFrameTypeP:
    case videoFrameTypeIPMixed:
      break;
    default:
      return std::optional<Encoded>();
  }
  Encoded out;
  out.key = info.eFrameType == videoFrameTypeIDR;
  s.since_idr = out.key ? 1 : s.since_idr + 1;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (out.bytes.empty()) return std::optional<Encoded>();
  return std::optional<Encoded>(std::move(out));
}

}  // namespace quorvel::venc
