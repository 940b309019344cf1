// The C records and entry points through which the NDI binding talks to the
// runtime library it loads at run time. One declaration serves both sides:
// the binding (src/ndi/ndi.cpp) and the project's own runtime
// (src/ndi/runtime/).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::ndi {

// A FourCC as four ASCII bytes, the first character in the lowest byte.
constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

inline constexpr std::uint32_t kFourccUyvy = make_fourcc('U', 'Y', 'V', 'Y');
inline constexpr std::uint32_t kFourccBgra = make_fourcc('B', 'G', 'R', 'A');
inline constexpr std::uint32_t kFourccBgrx = make_fourcc('B', 'G', 'R', 'X');
inline constexpr std::uint32_t kFourccI420 = make_fourcc('I', '4', '2', '0');
inline constexpr std::uint32_t kFourccNv12 = make_fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t kFourccFltp = make_fourcc('F', 'L', 'T', 'p');
inline constexpr std::uint32_t kFourccTest = make_fourcc('T', 'E', 'S', 'T');

// What one capture delivered.
enum FrameType : std::int32_t {
  kFrameNone = 0,
  kFrameVideo = 1,
  kFrameAudio = 2,
  kFrameMetadata = 3,
  kFrameError = 4,
  kFrameStatusChange = 100,
};

// Picture formats a receiver asks for. kColorUyvyBgra: UYVY unless the
// picture has alpha, then BGRA.
inline constexpr std::int32_t kColorUyvyBgra = 1;
inline constexpr std::int32_t kBandwidthHighest = 100;

// A picture's scan: interleaved fields in one frame, or progressive.
inline constexpr std::int32_t kFormatInterleaved = 0;
inline constexpr std::int32_t kFormatProgressive = 1;

// A timecode that asks the runtime to stamp the frame itself.
inline constexpr std::int64_t kTimecodeSynthesize = INT64_MAX;

// Finder settings.
struct FindCreate {
  bool show_local_sources = true;
  const char* groups = nullptr;     // comma-separated; null: the default groups
  const char* extra_ips = nullptr;  // comma-separated; null: none
};

// One source: its NDI name and, optionally, its URL address.
struct NdiSource {
  const char* ndi_name = nullptr;
  const char* url_address = nullptr;
};

// Receiver settings.
struct RecvCreateV3 {
  NdiSource source_to_connect_to{};
  std::int32_t color_format = kColorUyvyBgra;
  std::int32_t bandwidth = kBandwidthHighest;
  bool allow_video_fields = true;
  const char* ndi_recv_name = nullptr;
};

struct VideoFrameV2 {
  std::int32_t xres = 0;
  std::int32_t yres = 0;
  std::uint32_t fourcc = 0;
  std::int32_t frame_rate_n = 30000;
  std::int32_t frame_rate_d = 1001;
  float picture_aspect_ratio = 0.0f;  // 0: square pixels
  std::int32_t frame_format_type = kFormatProgressive;
  std::int64_t timecode = kTimecodeSynthesize;  // 100 ns units
  std::uint8_t* data = nullptr;
  std::int32_t line_stride_in_bytes = 0;
  const char* metadata = nullptr;  // NUL-terminated text or null
  std::int64_t timestamp = 0;      // 100 ns units since 1970, set by the runtime
};

struct AudioFrameV3 {
  std::int32_t sample_rate = 48000;
  std::int32_t no_channels = 2;
  std::int32_t no_samples = 0;  // per channel
  std::int64_t timecode = kTimecodeSynthesize;
  std::uint32_t fourcc = kFourccFltp;
  std::uint8_t* data = nullptr;
  std::int32_t channel_stride_in_bytes = 0;  // distance between planes
  const char* metadata = nullptr;
  std::int64_t timestamp = 0;
};

struct MetadataFrame {
  std::int32_t length = 0;  // bytes, counting the terminating NUL
  std::int64_t timecode = kTimecodeSynthesize;
  char* p_data = nullptr;
};

// Sender settings.
struct SendCreate {
  const char* ndi_name = nullptr;
  const char* groups = nullptr;
  bool clock_video = false;
  bool clock_audio = false;
};

// Frame counts of one receiver: what it delivered and what it lost.
struct RecvPerformance {
  std::int64_t video_frames = 0;
  std::int64_t audio_frames = 0;
  std::int64_t metadata_frames = 0;
};

// Entry point types, by the names the runtime exports.
using FnInitialize = bool (*)();
using FnFindCreateV2 = void* (*)(const FindCreate*);
using FnFindWaitForSources = bool (*)(void* finder, std::uint32_t timeout_ms);
using FnFindGetCurrentSources = const NdiSource* (*)(void* finder, std::uint32_t* count);
using FnFindDestroy = void (*)(void* finder);
using FnRecvCreateV3 = void* (*)(const RecvCreateV3*);
using FnRecvConnect = void (*)(void* recv, const NdiSource* source);
using FnRecvCaptureV3 = std::int32_t (*)(void* recv, VideoFrameV2* video, AudioFrameV3* audio,
                                         MetadataFrame* metadata, std::uint32_t timeout_ms);
using FnRecvFreeVideoV2 = void (*)(void* recv, const VideoFrameV2* video);
using FnRecvFreeAudioV3 = void (*)(void* recv, const AudioFrameV3* audio);
using FnRecvFreeMetadata = void (*)(void* recv, const MetadataFrame* metadata);
using FnRecvGetPerformance = void (*)(void* recv, RecvPerformance* total,
                                      RecvPerformance* dropped);
using FnRecvDestroy = void (*)(void* recv);
using FnSendCreate = void* (*)(const SendCreate*);
using FnSendSendVideoV2 = void (*)(void* send, const VideoFrameV2* video);
using FnSendSendAudioV3 = void (*)(void* send, const AudioFrameV3* audio);
using FnSendSendMetadata = void (*)(void* send, const MetadataFrame* metadata);
using FnSendDestroy = void (*)(void* send);

// The one rule from a sender's name to the source name that finders list:
// "HOST (name)", with the host name as the system reports it.
inline std::string source_name(std::string_view host, std::string_view sender_name) {
  std::string out;
  out.reserve(host.size() + sender_name.size() + 3);
  out.append(host).append(" (").append(sender_name).append(")");
  return out;
}

}  // namespace quorvel::ndi
