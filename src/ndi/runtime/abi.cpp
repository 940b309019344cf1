// The project's own NDI runtime: senders and receivers in any process of one
// host meet through shared-memory segments (segment.hpp). Sends copy a frame
// into the sender's ring and return; they never wait for a receiver and never
// pace. Each receiver reads the rings at its own pace; a receiver that falls
// a ring behind loses frames, counted, and slows nobody.
//
// Groups and extra addresses are accepted and ignored: every source of the
// host (of the same user) is visible to every finder.
//
// This file holds the library's C entry points, the functions the binding
// loads by name; each hands its call to the object behind the handle
// (objects.hpp).

#include <cstdint>
#include <cstdlib>
#include <new>

#include "../ndi_abi.hpp"
#include "objects.hpp"

#define NDI_EXPORT extern "C" __attribute__((visibility("default")))

namespace rt = quorvel::ndi_runtime;
namespace abi = quorvel::ndi;

NDI_EXPORT bool NDIlib_initialize() { return true; }

NDI_EXPORT void* NDIlib_find_create_v2(const abi::FindCreate* settings) {
  return new (std::nothrow) rt::Finder(settings == nullptr || settings->show_local_sources);
}
NDI_EXPORT bool NDIlib_find_wait_for_sources(void* finder, std::uint32_t timeout_ms) {
  return finder != nullptr && static_cast<rt::Finder*>(finder)->wait(timeout_ms);
}
NDI_EXPORT const abi::NdiSource* NDIlib_find_get_current_sources(void* finder, std::uint32_t* count) {
  if (finder == nullptr) {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  return static_cast<rt::Finder*>(finder)->current(count);
}
NDI_EXPORT void NDIlib_find_destroy(void* finder) { delete static_cast<rt::Finder*>(finder); }

NDI_EXPORT void* NDIlib_recv_create_v3(const abi::RecvCreateV3* settings) {
  if (settings == nullptr) return nullptr;
  return new (std::nothrow) rt::Receiver(*settings);
}
NDI_EXPORT void NDIlib_recv_connect(void* recv, const abi::NdiSource* source) {
  if (recv == nullptr) return;
  static_cast<rt::Receiver*>(recv)->connect(source != nullptr ? source->ndi_name : nullptr);
}
NDI_EXPORT std::int32_t NDIlib_recv_capture_v3(void* recv, abi::VideoFrameV2* video,
                                               abi::AudioFrameV3* audio, abi::MetadataFrame* meta,
                                               std::uint32_t timeout_ms) {
  if (recv == nullptr) return abi::kFrameError;
  return static_cast<rt::Receiver*>(recv)->capture(video, audio, meta, timeout_ms);
}
NDI_EXPORT void NDIlib_recv_free_video_v2(void*, const abi::VideoFrameV2* video) {
  if (video != nullptr) rt::PicturePool::give(video->data);
}
NDI_EXPORT void NDIlib_recv_free_audio_v3(void*, const abi::AudioFrameV3* audio) {
  if (audio != nullptr) std::free(audio->data);
}
NDI_EXPORT void NDIlib_recv_free_metadata(void*, const abi::MetadataFrame* meta) {
  if (meta != nullptr) std::free(meta->p_data);
}
NDI_EXPORT void NDIlib_recv_get_performance(void* recv, abi::RecvPerformance* total,
                                            abi::RecvPerformance* dropped) {
  if (recv != nullptr) static_cast<rt::Receiver*>(recv)->performance(total, dropped);
}
NDI_EXPORT void NDIlib_recv_destroy(void* recv) { delete static_cast<rt::Receiver*>(recv); }

NDI_EXPORT void* NDIlib_send_create(const abi::SendCreate* settings) {
  if (settings == nullptr) return nullptr;
  return rt::Sender::create(settings->ndi_name);
}
NDI_EXPORT void NDIlib_send_send_video_v2(void* send, const abi::VideoFrameV2* video) {
  if (send != nullptr && video != nullptr) static_cast<rt::Sender*>(send)->send_video(*video);
}
#ifndef QUORVEL_NDI_RUNTIME_WITHOUT_SEND_AUDIO
NDI_EXPORT void NDIlib_send_send_audio_v3(void* send, const abi::AudioFrameV3* audio) {
  if (send != nullptr && audio != nullptr) static_cast<rt::Sender*>(send)->send_audio(*audio);
}
#endif
#ifndef QUORVEL_NDI_RUNTIME_WITHOUT_SEND_METADATA
NDI_EXPORT void NDIlib_send_send_metadata(void* send, const abi::MetadataFrame* meta) {
  if (send != nullptr && meta != nullptr) static_cast<rt::Sender*>(send)->send_metadata(*meta);
}
#endif
NDI_EXPORT void NDIlib_send_destroy(void* send) { delete static_cast<rt::Sender*>(send); }
