// The control block of the stand-in NVIDIA driver library (fake_nvidia.cpp):
// tests set what the "driver" answers and read what it was asked.
#pragma once

#include <cstdint>

struct FakeNvidia {
  // CUDA driver
  int cuda_init_result = 0;
  int cuda_init_calls = 0;
  int ctx_create_result = 0;
  int push_result = 0;
  int pushes = 0;
  int pops = 0;
  int contexts_destroyed = 0;
  char device_name[128] = "Fake RTX";
  int copy_result = 0;  // of cuMemcpy2D_v2

  // NVML and the NVENC version probe
  int nvml_init_result = 0;
  unsigned nvml_devices = 1;
  char nvml_name[96] = "Fake RTX";
  bool nvml_name_unterminated = false;
  char nvml_driver[80] = "550.54";
  int nvml_shutdowns = 0;
  std::uint32_t nvenc_max_version = 0xC2;

  // NVENC session
  int field_caps = 1;
  int sessions_open = 0;
  int buffers_live = 0;
  std::uint32_t init_width = 0, init_height = 0, init_fps_num = 0, init_fps_den = 0;
  std::uint32_t gop_length = 0, idr_period = 0, frame_interval_p = 0, field_mode = 0, rc_mode = 0;
  std::uint32_t average_bitrate = 0, vbv_buffer = 0;
  int profile = 0;  // 66, 77, 100 for H.264, 1 for HEVC Main, 0 unknown
  bool hevc = false;
  std::uint32_t input_pitch = 0;  // the pitch the fake gives locked input buffers
  int encode_status = 0;          // returned by the next encode (then reset to 0)
  int picture_type = -1;          // reported type; -1: IDR for a forced IDR, else P
  int encodes = 0;
  std::uintptr_t last_input = 0;  // 1-based id of the buffer last encoded
  std::uint32_t last_flags = 0, last_struct = 0;
  std::uint64_t last_timestamp = 0;
  std::uint8_t last_y0 = 0, last_u0 = 0, last_v0 = 0;  // first byte of each plane as copied

  // NVDEC: what the parser announces for each packet
  int parsers_live = 0;
  int decoders_created = 0;
  int decoders_destroyed = 0;
  int codec = 4;  // cudaVideoCodec of the announced sequence
  int coded_width = 1920, coded_height = 1088;
  int display_width = 1920, display_height = 1080;
  int bit_depth_luma_minus8 = 0;
  int chroma_format = 1;
  int progressive = 1;
  int parse_result = 0;
};

extern "C" FakeNvidia* fake_nvidia();
extern "C" void fake_nvidia_reset();

#ifdef QUORVEL_FAKE_NVIDIA
#include <dlfcn.h>

// Opens the stand-in driver (kept loaded for the test process), resets it
// and returns its control block.
inline FakeNvidia* open_fake_nvidia() {
  static void* handle = dlopen(QUORVEL_FAKE_NVIDIA, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  reinterpret_cast<void (*)()>(dlsym(handle, "fake_nvidia_reset"))();
  return reinterpret_cast<FakeNvidia* (*)()>(dlsym(handle, "fake_nvidia"))();
}
#endif
