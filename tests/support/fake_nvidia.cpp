// A stand-in NVIDIA driver for tests: the CUDA driver, NVENC, NVDEC and NVML
// entry points the system calls, answering as the control block says.
#include "support/fake_nvidia.hpp"

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_nvcuvid.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstring>
#include <vector>

// Serves the CUDA, NVENC, NVDEC and NVML calls from one shared control block, which supplies the
// answers and collects counts and parameters. NVENC callers get the internal functions through the
// table that NvEncodeAPICreateInstance fills; initialize must run before pictures are locked or
// encoded, because the plane offsets use the recorded size. On the decoding side,
// cuvidParseVideoData runs the caller's callbacks synchronously, cuvidCreateDecoder records the
// target size, and cuvidMapVideoFrame64 paints a surface of that size. Device addresses are plain
// host pointers, so cuMemcpy2D_v2 can copy a mapped surface with memcpy.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeNvidia state;

bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// NVENC: four input buffers of host memory, identified 1..n.
std::vector<std::vector<std::uint8_t>> inputs;
// Carries the forced-IDR request from encode_picture to lock_bitstream; it describes only the
// latest encode.
bool forced_idr = false;
// The same twelve bytes are handed out for every picture, whatever its codec or reported type.
const std::uint8_t kUnit[] = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x65, 0x88};

NVENCSTATUS NVENCAPI open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** session) {
  // Rejected before the count goes up, so a refused open needs no matching destroy_encoder.
  if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA || p->device == nullptr) return NV_ENC_ERR_INVALID_DEVICE;
  ++state.sessions_open;
  *session = &state;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI get_caps(void*, GUID, NV_ENC_CAPS_PARAM* caps, int* value) {
  *value = caps->capsToQuery == NV_ENC_CAPS_SUPPORT_FIELD_ENCODING ? state.field_caps : 0;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI preset_config(void*, GUID, GUID, NV_ENC_TUNING_INFO, NV_ENC_PRESET_CONFIG* preset) {
  // These preset values reach state only if the caller leaves them in its config, so 250 or 3
  // recorded by initialize shows a setting that was not replaced.
  preset->presetCfg.gopLength = 250;
  preset->presetCfg.frameIntervalP = 3;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI initialize(void*, NV_ENC_INITIALIZE_PARAMS* p) {
  state.init_width = p->encodeWidth;
  state.init_height = p->encodeHeight;
  state.init_fps_num = p->frameRateNum;
  state.init_fps_den = p->frameRateDen;
  const NV_ENC_CONFIG& c = *p->encodeConfig;
  // Must be set before idr_period below, which uses it to pick the member of the codec config
  // union.
  state.hevc = same(p->encodeGUID, NV_ENC_CODEC_HEVC_GUID);
  state.gop_length = c.gopLength;
  state.frame_interval_p = c.frameIntervalP;
  state.field_mode = c.frameFieldMode;
  state.rc_mode = c.rcParams.rateControlMode;
  state.average_bitrate = c.rcParams.averageBitRate;
  state.vbv_buffer = c.rcParams.vbvBufferSize;
  state.idr_period = state.hevc ? c.encodeCodecConfig.hevcConfig.idrPeriod : c.encodeCodecConfig.h264Config.idrPeriod;
  state.profile = same(c.profileGUID, NV_ENC_H264_PROFILE_BASELINE_GUID) ? 66
                  : same(c.profileGUID, NV_ENC_H264_PROFILE_MAIN_GUID)   ? 77
                  : same(c.profileGUID, NV_ENC_H264_PROFILE_HIGH_GUID)   ? 100
                  : same(c.profileGUID, NV_ENC_HEVC_PROFILE_MAIN_GUID)   ? 1
                                                                         : 0;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI create_input(void*, NV_ENC_CREATE_INPUT_BUFFER* p) {
  // The pitch sizes the buffer here and is reported again by lock_input, so a test sets
  // input_pitch before the buffers are created. At width 160, height 90 and no override, the
  // buffer takes 160 * 90 * 3 / 2 = 21600 bytes.
  const std::size_t pitch = state.input_pitch != 0 ? state.input_pitch : p->width;
  inputs.emplace_back(pitch * p->height * 3 / 2, 0);
  // The handle is the count after insertion, so the first buffer is 1 and never looks like a null
  // pointer.
  p->inputBuffer = reinterpret_cast<NV_ENC_INPUT_PTR>(inputs.size());
  ++state.buffers_live;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI destroy_input(void*, NV_ENC_INPUT_PTR) {
  // Only the count drops; the memory stays in inputs until the reset, which keeps the ids of the
  // other buffers valid.
  --state.buffers_live;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI create_bitstream(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
  // Borrows the current number of input buffers as the handle, so it is non-null only once an
  // input buffer exists. lock_bitstream does not look at it.
  p->bitstreamBuffer = reinterpret_cast<NV_ENC_OUTPUT_PTR>(inputs.size());
  ++state.buffers_live;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI destroy_bitstream(void*, NV_ENC_OUTPUT_PTR) {
  --state.buffers_live;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI lock_input(void*, NV_ENC_LOCK_INPUT_BUFFER* p) {
  p->bufferDataPtr = inputs[reinterpret_cast<std::uintptr_t>(p->inputBuffer) - 1].data();
  // Without an override the pitch is the encode width, not the width the buffer was created with,
  // so the two have to agree.
  p->pitch = state.input_pitch != 0 ? state.input_pitch : state.init_width;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI unlock_input(void*, NV_ENC_INPUT_PTR) { return NV_ENC_SUCCESS; }
NVENCSTATUS NVENCAPI encode_picture(void*, NV_ENC_PIC_PARAMS* p) {
  // Counted before the status is known, so failed encodes are included.
  ++state.encodes;
  state.last_input = reinterpret_cast<std::uintptr_t>(p->inputBuffer);
  state.last_flags = p->encodePicFlags;
  state.last_struct = p->pictureStruct;
  state.last_timestamp = p->inputTimeStamp;
  // The handle must come from create_input: it is used as a 1-based index with no range check.
  const auto& buf = inputs[state.last_input - 1];
  const std::size_t pitch = p->inputPitch;
  state.last_y0 = buf[0];
  // Planar 4:2:0 layout: U follows the luma rows and V follows U at half pitch and half height.
  // With pitch 160 and height 90, U starts at 14400 and V at 14400 + 80 * 45 = 18000.
  state.last_u0 = buf[pitch * state.init_height];
  state.last_v0 = buf[pitch * state.init_height + (pitch / 2) * (state.init_height / 2)];
  forced_idr = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
  // Taken and cleared in one call, so an injected failure hits one encode and a retry succeeds.
  const int status = state.encode_status;
  state.encode_status = 0;
  return static_cast<NVENCSTATUS>(status);
}
NVENCSTATUS NVENCAPI lock_bitstream(void*, NV_ENC_LOCK_BITSTREAM* p) {
  // The cast only satisfies the API's non-const pointer; the caller must treat the bytes as
  // read-only.
  p->bitstreamBufferPtr = const_cast<std::uint8_t*>(kUnit);
  p->bitstreamSizeInBytes = sizeof kUnit;
  // Zero is itself a valid type (P), which is why a negative value means "not overridden".
  p->pictureType = state.picture_type >= 0 ? static_cast<NV_ENC_PIC_TYPE>(state.picture_type)
                   : forced_idr            ? NV_ENC_PIC_TYPE_IDR
                                           : NV_ENC_PIC_TYPE_P;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI unlock_bitstream(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }
NVENCSTATUS NVENCAPI destroy_encoder(void*) {
  --state.sessions_open;
  return NV_ENC_SUCCESS;
}

// NVDEC: one parser at a time; mapped surfaces are host memory.
CUVIDPARSERPARAMS parser_params;
int target_width = 0, target_height = 0;
// Backs the latest mapped frame; the next map overwrites it and may move it, so a mapped address
// is good only until then.
std::vector<std::uint8_t> surface;
// Must be at least the target width, or the painted rows would run into each other.
constexpr unsigned kSurfacePitch = 2048;

}  // namespace

EXPORT FakeNvidia* fake_nvidia() { return &state; }
EXPORT void fake_nvidia_reset() {
  // Assigned in place, so a pointer obtained earlier from fake_nvidia() stays valid and sees the
  // defaults.
  state = FakeNvidia{};
  inputs.clear();
}

// CUDA driver
EXPORT CUresult cuInit(unsigned int) {
  ++state.cuda_init_calls;
  return static_cast<CUresult>(state.cuda_init_result);
}
EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  *device = ordinal;
  return CUDA_SUCCESS;
}
EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice) {
  // strncpy adds no terminator when the name fills the buffer: the eight characters of "Fake RTX"
  // need a len of at least 9.
  std::strncpy(name, state.device_name, static_cast<std::size_t>(len));
  return CUDA_SUCCESS;
}
EXPORT CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned int, CUdevice) {
  if (state.ctx_create_result != 0) return static_cast<CUresult>(state.ctx_create_result);
  *ctx = reinterpret_cast<CUcontext>(&state);
  // As in the real driver, creation leaves the context current, so pushes and pops balance only if
  // the caller pops once for it.
  ++state.pushes;  // a new context is current
  return CUDA_SUCCESS;
}
EXPORT CUresult cuCtxDestroy_v2(CUcontext) {
  ++state.contexts_destroyed;
  return CUDA_SUCCESS;
}
EXPORT CUresult cuCtxPushCurrent_v2(CUcontext) {
  // A failed push is not counted, so a pop after it would upset the balance.
  if (state.push_result != 0) return static_cast<CUresult>(state.push_result);
  ++state.pushes;
  return CUDA_SUCCESS;
}
EXPORT CUresult cuCtxPopCurrent_v2(CUcontext*) {
  ++state.pops;
  return CUDA_SUCCESS;
}
EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* c) {
  // Unlike encode_status this is not cleared, so every copy fails until the test changes it.
  if (state.copy_result != 0) return static_cast<CUresult>(state.copy_result);
  const auto* src = reinterpret_cast<const std::uint8_t*>(c->srcDevice);
  auto* dst = static_cast<std::uint8_t*>(c->dstHost);
  // Goes row by row because the pitches can differ, for example 2048 in the surface and 1920 at
  // the destination. The x and y offsets of the descriptor are not applied.
  for (std::size_t r = 0; r < c->Height; ++r) std::memcpy(dst + r * c->dstPitch, src + r * c->srcPitch, c->WidthInBytes);
  return CUDA_SUCCESS;
}

// NVENC
EXPORT NVENCSTATUS NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  *version = state.nvenc_max_version;
  return NV_ENC_SUCCESS;
}
EXPORT NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  // The caller has to fill in the version first. Entries not assigned below keep whatever the
  // caller's table held.
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
  list->nvEncOpenEncodeSessionEx = open_session;
  list->nvEncGetEncodeCaps = get_caps;
  list->nvEncGetEncodePresetConfigEx = preset_config;
  list->nvEncInitializeEncoder = initialize;
  list->nvEncCreateInputBuffer = create_input;
  list->nvEncDestroyInputBuffer = destroy_input;
  list->nvEncCreateBitstreamBuffer = create_bitstream;
  list->nvEncDestroyBitstreamBuffer = destroy_bitstream;
  list->nvEncLockInputBuffer = lock_input;
  list->nvEncUnlockInputBuffer = unlock_input;
  list->nvEncEncodePicture = encode_picture;
  list->nvEncLockBitstream = lock_bitstream;
  list->nvEncUnlockBitstream = unlock_bitstream;
  list->nvEncDestroyEncoder = destroy_encoder;
  return NV_ENC_SUCCESS;
}

// NVML
EXPORT int nvmlInit_v2() { return state.nvml_init_result; }
EXPORT int nvmlShutdown() {
  ++state.nvml_shutdowns;
  return 0;
}
EXPORT int nvmlDeviceGetCount_v2(unsigned int* count) {
  *count = state.nvml_devices;
  return 0;
}
// Neighbouring indexes get different non-null handles, but nvmlDeviceGetName ignores the handle
// and gives every device the same name.
EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  *device = &state.nvml_name[index % 2];
  return 0;
}
EXPORT int nvmlDeviceGetName(void*, char* name, unsigned int len) {
  // Fills all len bytes and leaves no terminator, so the caller must bound its own read.
  if (state.nvml_name_unterminated) std::memset(name, 'G', len);
  else std::strncpy(name, state.nvml_name, len);
  return 0;
}
EXPORT int nvmlSystemGetDriverVersion(char* version, unsigned int len) {
  std::strncpy(version, state.nvml_driver, len);
  return 0;
}

// NVDEC
EXPORT CUresult cuvidCreateVideoParser(CUvideoparser* parser, CUVIDPARSERPARAMS* params) {
  // The struct is copied and need not outlive this call, but pUserData and the callbacks must stay
  // usable while packets are parsed.
  parser_params = *params;
  ++state.parsers_live;
  *parser = reinterpret_cast<CUvideoparser>(&parser_params);
  return CUDA_SUCCESS;
}
EXPORT CUresult cuvidDestroyVideoParser(CUvideoparser) {
  --state.parsers_live;
  return CUDA_SUCCESS;
}
EXPORT CUresult cuvidParseVideoData(CUvideoparser, CUVIDSOURCEDATAPACKET* packet) {
  // An injected error returns before any callback runs.
  if (state.parse_result != 0) return static_cast<CUresult>(state.parse_result);
  // The format is announced for every packet, even when unchanged, so the sequence callback has to
  // cope with repeats.
  CUVIDEOFORMAT format{};
  format.codec = static_cast<cudaVideoCodec>(state.codec);
  format.coded_width = static_cast<unsigned>(state.coded_width);
  format.coded_height = static_cast<unsigned>(state.coded_height);
  format.display_area.right = state.display_width;
  format.display_area.bottom = state.display_height;
  format.bit_depth_luma_minus8 = static_cast<unsigned char>(state.bit_depth_luma_minus8);
  format.chroma_format = static_cast<cudaVideoChromaFormat>(state.chroma_format);
  format.min_num_decode_surfaces = 3;
  // A callback returning 0 ends the packet early, yet the call still reports success; the caller
  // must keep track of its own callback failures.
  if (parser_params.pfnSequenceCallback(parser_params.pUserData, &format) == 0) return CUDA_SUCCESS;
  CUVIDPICPARAMS pic{};
  pic.CurrPicIdx = 0;
  if (parser_params.pfnDecodePicture(parser_params.pUserData, &pic) == 0) return CUDA_SUCCESS;
  CUVIDPARSERDISPINFO display{};
  display.picture_index = 0;
  display.progressive_frame = state.progressive;
  display.top_field_first = 1;
  display.timestamp = packet->timestamp;
  parser_params.pfnDisplayPicture(parser_params.pUserData, &display);
  return CUDA_SUCCESS;
}
EXPORT CUresult cuvidCreateDecoder(CUvideodecoder* decoder, CUVIDDECODECREATEINFO* info) {
  ++state.decoders_created;
  // Kept for cuvidMapVideoFrame64, which has no other source for the picture size.
  target_width = static_cast<int>(info->ulTargetWidth);
  target_height = static_cast<int>(info->ulTargetHeight);
  *decoder = reinterpret_cast<CUvideodecoder>(&target_width);
  return CUDA_SUCCESS;
}
EXPORT CUresult cuvidDestroyDecoder(CUvideodecoder) {
  ++state.decoders_destroyed;
  return CUDA_SUCCESS;
}
EXPORT CUresult cuvidDecodePicture(CUvideodecoder, CUVIDPICPARAMS*) { return CUDA_SUCCESS; }
// An NV12 surface: luma rows 16, chroma pairs (U 64, V 192), at a wide pitch.
EXPORT CUresult cuvidMapVideoFrame64(CUvideodecoder, int, unsigned long long* dev, unsigned int* pitch,
                                     CUVIDPROCPARAMS*) {
  // Rounds an odd height up so that chroma gets whole rows: 89 becomes 90 luma rows plus 45 chroma
  // rows, while 1080 stays 1080 plus 540.
  const std::size_t rows = static_cast<std::size_t>((target_height + 1) & ~1);
  // The 0xee filler differs from all the picture values, so a copy with a wrong pitch or plane
  // offset shows up in the result.
  surface.assign(kSurfacePitch * (rows + rows / 2), 0xee);
  for (std::size_t r = 0; r < static_cast<std::size_t>(target_height); ++r)
    std::memset(&surface[r * kSurfacePitch], 16, static_cast<std::size_t>(target_width));
  // Chroma begins after the rounded luma rows, not after target_height. With an odd width the last
  // column has no complete pair and keeps the filler.
  for (std::size_t r = 0; r < rows / 2; ++r)
    for (int j = 0; j + 1 < target_width; j += 2) {
      surface[(rows + r) * kSurfacePitch + static_cast<std::size_t>(j)] = 64;
      surface[(rows + r) * kSurfacePitch + static_cast<std::size_t>(j) + 1] = 192;
    }
  *dev = reinterpret_cast<unsigned long long>(surface.data());
  *pitch = kSurfacePitch;
  return CUDA_SUCCESS;
}
EXPORT CUresult cuvidUnmapVideoFrame64(CUvideodecoder, unsigned long long) { return CUDA_SUCCESS; }
