/*
 * Encodes I420 pictures from system memory to H.264 or HEVC on the GPU. NvEncoder::make loads the
 * library, fills a table of entry points and has Session::open_steps open and configure an encode
 * session and create its buffer pairs. Each encode call then takes the next pair, copies the
 * picture into the input buffer, submits it and copies the bitstream out before it returns. NVENC
 * calls on the session need the CUDA context current, so make, encode and the destructor each hold
 * a guard for it.
 */
#include "media/nv/enc.hpp"

#include <ffnvcodec/nvEncodeAPI.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel::nv::enc {

namespace {

// Names the failed step in the error: code 8 at "initialize" gives "NVENC initialize: status 8".
result::Status status(NVENCSTATUS code, std::string_view step) {
  if (code == NV_ENC_SUCCESS) return result::ok();
  return result::Error(fmt::format("NVENC {}: status {}", step, static_cast<int>(code)));
}

// For a null entry in the function table; entries are tested before use, so an absent one becomes
// an error and not a call through null.
result::Error missing(std::string_view function) {
  return result::Error(fmt::format("NVENC: {} missing", function));
}

// HEVC ignores the word. H.264 Baseline has no field coding, so "baseline" with fields becomes
// Main; a word that is neither "main" nor "baseline" gives High.
GUID profile_guid(bool hevc, const std::string& word, bool field) {
  if (hevc) return NV_ENC_HEVC_PROFILE_MAIN_GUID;
  if (word == "main") return NV_ENC_H264_PROFILE_MAIN_GUID;
  if (word == "baseline") return field ? NV_ENC_H264_PROFILE_MAIN_GUID : NV_ENC_H264_PROFILE_BASELINE_GUID;
  return NV_ENC_H264_PROFILE_HIGH_GUID;
}

}  // namespace

// Each entry of buffers ties an input buffer to the bitstream buffer its picture is encoded into,
// and next is the index of the pair the coming encode call takes. A non-null session means there
// is an encoder to destroy.
struct NvEncoder::Session {
  std::vector<std::pair<NV_ENC_INPUT_PTR, NV_ENC_OUTPUT_PTR>> buffers;
  std::shared_ptr<cuda::Context> context;
  std::unique_ptr<NV_ENCODE_API_FUNCTION_LIST> api;
  dynlib::Library library;
  void* session = nullptr;
  std::size_t next = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames = 0;
  std::int32_t fps_num = 0;
  std::int32_t fps_den = 0;
  std::uint32_t gop = 1;
  bool hevc = false;
  bool field = false;

  Session(std::shared_ptr<cuda::Context> ctx, dynlib::Library lib)
      : context(std::move(ctx)), api(std::make_unique<NV_ENCODE_API_FUNCTION_LIST>()), library(std::move(lib)) {}

  // Destroys the buffers and the session; the context must be current.
  void destroy_session() {
    // The buffers belong to the session, so they go before it.
    for (auto& [input, output] : buffers) {
      if (api->nvEncDestroyInputBuffer != nullptr) api->nvEncDestroyInputBuffer(session, input);
      if (api->nvEncDestroyBitstreamBuffer != nullptr) api->nvEncDestroyBitstreamBuffer(session, output);
    }
    buffers.clear();
    if (api->nvEncDestroyEncoder != nullptr) api->nvEncDestroyEncoder(session);
    session = nullptr;
  }

  // Opening steps from the session to the buffers, with the context current.
  result::Status open_steps(std::uint32_t bitrate_kbps, const std::string& profile) {
    // The first step that fails returns at once and leaves what was already made; make then calls
    // destroy_session to free it.
    Session& s = *this;
    NV_ENCODE_API_FUNCTION_LIST& api = *s.api;
    if (api.nvEncOpenEncodeSessionEx == nullptr) return missing("nvEncOpenEncodeSessionEx");
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    open.device = s.context->handle();
    open.apiVersion = NVENCAPI_VERSION;
    void* session = nullptr;
    if (auto st = status(api.nvEncOpenEncodeSessionEx(&open, &session), "open session"); !st) return st;
    // The member is set only after a successful open, as make and the destructor read a non-null
    // value as a session to close.
    s.session = session;

    const GUID codec = s.hevc ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID;
    // Only field coding depends on the GPU's generation in a way worth asking about first. The
    // query can name H.264 outright because make has already refused fields with HEVC.
    if (s.field) {
      if (api.nvEncGetEncodeCaps == nullptr) return missing("nvEncGetEncodeCaps");
      NV_ENC_CAPS_PARAM caps{};
      caps.version = NV_ENC_CAPS_PARAM_VER;
      caps.capsToQuery = NV_ENC_CAPS_SUPPORT_FIELD_ENCODING;
      int value = 0;
      if (auto st = status(api.nvEncGetEncodeCaps(s.session, NV_ENC_CODEC_H264_GUID, &caps, &value),
                           "query field-encoding caps");
          !st)
        return st;
      if (value == 0)
        return result::Error(
            "this GPU's NVENC cannot field-encode (NVIDIA removed interlaced H.264 after the Turing "
            "generation) — 1080i needs a Pascal/Turing card");
    }

    if (api.nvEncGetEncodePresetConfigEx == nullptr) return missing("nvEncGetEncodePresetConfigEx");
    auto preset = std::make_unique<NV_ENC_PRESET_CONFIG>();
    std::memset(preset.get(), 0, sizeof *preset);
    // NVENC checks the version in each structure it is given, the nested one included, so both are
    // set before the call.
    preset->version = NV_ENC_PRESET_CONFIG_VER;
    preset->presetCfg.version = NV_ENC_CONFIG_VER;
    if (auto st = status(api.nvEncGetEncodePresetConfigEx(s.session, codec, NV_ENC_PRESET_P4_GUID,
                                                          NV_ENC_TUNING_INFO_LOW_LATENCY, preset.get()),
                         "preset config");
        !st)
      return st;

    // Starts from the driver's P4 low-latency preset; the lines below override only what this
    // encoder fixes itself.
    auto config = std::make_unique<NV_ENC_CONFIG>(preset->presetCfg);
    // Multiplied in 64 bits and capped to what the 32-bit field holds: 8,000 kbps gives 8,000,000,
    // while 5,000,000 kbps would be 5,000,000,000 and becomes 4,294,967,295.
    const std::uint32_t bits = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{bitrate_kbps} * 1000, 0xffffffffu));
    config->version = NV_ENC_CONFIG_VER;
    config->profileGUID = profile_guid(s.hevc, profile, s.field);
    config->gopLength = s.gop;
    // A distance of 1 between P pictures leaves no room for B-pictures, so output keeps the input
    // order and needs no reordering delay.
    config->frameIntervalP = 1;
    config->frameFieldMode = s.field ? NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD : NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    config->rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    config->rcParams.averageBitRate = bits;
    config->rcParams.maxBitRate = bits;
    config->rcParams.vbvBufferSize = bits;
    config->rcParams.vbvInitialDelay = 0;
    config->rcParams.enableLookahead = 0;
    if (s.hevc) {
      NV_ENC_CONFIG_HEVC& h = config->encodeCodecConfig.hevcConfig;
      h.level = 0;
      h.idrPeriod = s.gop;
      h.chromaFormatIDC = 1;
      h.pixelBitDepthMinus8 = 0;
      // Parameter sets are repeated with the IDR pictures, which lets a receiver that joins midway
      // start at the next one.
      h.repeatSPSPPS = 1;
      h.outputAUD = 1;
    } else {
      NV_ENC_CONFIG_H264& h = config->encodeCodecConfig.h264Config;
      h.level = 0;
      h.idrPeriod = s.gop;
      h.chromaFormatIDC = 1;
      h.repeatSPSPPS = 1;
      h.outputAUD = 1;
    }

    if (api.nvEncInitializeEncoder == nullptr) return missing("nvEncInitializeEncoder");
    NV_ENC_INITIALIZE_PARAMS init{};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = codec;
    init.presetGUID = NV_ENC_PRESET_P4_GUID;
    // The display aspect ratio is given as the picture size itself, which means square pixels.
    init.encodeWidth = init.darWidth = init.maxEncodeWidth = s.width;
    init.encodeHeight = init.darHeight = init.maxEncodeHeight = s.height;
    // A zero or negative rate is raised to 1 for NVENC only; fps_num() and fps_den() still return
    // what make was given.
    init.frameRateNum = static_cast<std::uint32_t>(std::max(s.fps_num, 1));
    init.frameRateDen = static_cast<std::uint32_t>(std::max(s.fps_den, 1));
    init.enableEncodeAsync = 0;
    // NVENC decides the picture types itself, so encode only has to ask for an IDR when it wants
    // one.
    init.enablePTD = 1;
    // Only a pointer is stored, so config has to stay alive until the initialize call below
    // returns.
    init.encodeConfig = config.get();
    init.tuningInfo = NV_ENC_TUNING_INFO_LOW_LATENCY;
    init.bufferFormat = NV_ENC_BUFFER_FORMAT_IYUV;
    if (auto st = status(api.nvEncInitializeEncoder(s.session, &init), "initialize"); !st) return st;

    for (int i = 0; i < 4; ++i) {
      if (api.nvEncCreateInputBuffer == nullptr) return missing("nvEncCreateInputBuffer");
      NV_ENC_CREATE_INPUT_BUFFER input{};
      input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
      input.width = s.width;
      input.height = s.height;
      input.bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
      if (auto st = status(api.nvEncCreateInputBuffer(s.session, &input), "create input buffer"); !st) return st;
      if (api.nvEncCreateBitstreamBuffer == nullptr) {
        // This input buffer is not in buffers yet, so destroy_session would not find it; it is
        // freed here, as it is when creating the bitstream buffer fails.
        if (api.nvEncDestroyInputBuffer != nullptr) api.nvEncDestroyInputBuffer(s.session, input.inputBuffer);
        return missing("nvEncCreateBitstreamBuffer");
      }
      NV_ENC_CREATE_BITSTREAM_BUFFER output{};
      output.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
      if (auto st = status(api.nvEncCreateBitstreamBuffer(s.session, &output), "create bitstream buffer"); !st) {
        if (api.nvEncDestroyInputBuffer != nullptr) api.nvEncDestroyInputBuffer(s.session, input.inputBuffer);
        return st;
      }
      s.buffers.emplace_back(input.inputBuffer, output.bitstreamBuffer);
    }
    return result::ok();
  }

  // Does nothing if no session was opened or if make has already destroyed it after a failed step.
  ~Session() {
    if (session == nullptr) return;
    auto current = cuda::Context::current(context);
    if (!current) return;  // cannot reach the GPU: leave the session alone
    destroy_session();
  }
};



// Defined where Session is complete, as its unique_ptr requires. Moving an encoder moves only the
// pointer, so the session and its buffers stay where they are.
NvEncoder::NvEncoder(std::unique_ptr<Session> session) : session_(std::move(session)) {}
NvEncoder::NvEncoder(NvEncoder&&) noexcept = default;
NvEncoder& NvEncoder::operator=(NvEncoder&&) noexcept = default;
NvEncoder::~NvEncoder() = default;

// These getters, like encode, read through session_, so an encoder that was moved from must not be
// asked.
std::uint32_t NvEncoder::width() const { return session_->width; }
std::uint32_t NvEncoder::height() const { return session_->height; }
std::int32_t NvEncoder::fps_num() const { return session_->fps_num; }
std::int32_t NvEncoder::fps_den() const { return session_->fps_den; }
std::uint32_t NvEncoder::gop() const { return session_->gop; }

result::Result<NvEncoder> NvEncoder::make(std::shared_ptr<cuda::Context> context, std::uint32_t width,
                                          std::uint32_t height, std::int32_t fps_num, std::int32_t fps_den,
                                          bool hevc, std::uint32_t bitrate_kbps, std::uint32_t gop,
                                          const std::string& profile, bool field, const std::string& library) {
  if (hevc && field) return result::Error("NVENC has no interlaced HEVC mode — field coding is H.264 only");
  auto lib = dynlib::Library::open(library);
  if (!lib) return result::Error(fmt::format("NVENC library not found ({})", library));

  auto s = std::make_unique<Session>(std::move(context), std::move(*lib));
  s->width = width;
  s->height = height;
  s->fps_num = fps_num;
  s->fps_den = fps_den;
  // A GOP of 0 becomes 1, which makes each picture a key frame.
  s->gop = std::max(gop, 1u);
  s->hevc = hevc;
  s->field = field;

  // Zeroed first so that an entry the driver does not fill stays null, which the checks before the
  // calls rely on. The version must be set before the driver is asked to fill the table.
  std::memset(s->api.get(), 0, sizeof *s->api);
  s->api->version = NV_ENCODE_API_FUNCTION_LIST_VER;
  using CreateInstance = NVENCSTATUS NVENCAPI(NV_ENCODE_API_FUNCTION_LIST*);
  auto create = s->library.function<CreateInstance>("NvEncodeAPICreateInstance");
  if (!create) return create.error();
  if (auto st = status((*create)(s->api.get()),
                       fmt::format("NvEncodeAPICreateInstance (driver older than API {}.{}?)",
                                   NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION));
      !st)
    return st.error();

  auto current = cuda::Context::current(s->context);
  if (!current) return current.error();
  if (auto st = s->open_steps(bitrate_kbps, profile); !st) {
    // Closed here while the context is still current. It leaves session null, so the Session
    // destructor that runs on return has nothing more to do.
    if (s->session != nullptr) s->destroy_session();
    return st.error();
  }
  return NvEncoder(std::move(s));
}

result::Result<std::optional<venc::Encoded>> NvEncoder::encode(venc::I420 frame, std::int64_t pts_90k, bool key) {
  Session& s = *session_;
  const std::size_t w = s.width;
  const std::size_t h = s.height;
  // Checked before a buffer pair is taken, so a short picture leaves the ring as it was. At
  // 1280x720 the least is 1,382,400 bytes; bytes beyond that are ignored.
  if (frame.size() < w * h * 3 / 2) return result::Error("short frame");
  auto current = cuda::Context::current(s.context);
  if (!current) return current.error();

  NV_ENCODE_API_FUNCTION_LIST& api = *s.api;
  const auto [input, output] = s.buffers[s.next];
  // Moves on before the steps that can fail, so a failed call still uses up its turn: the indices
  // run 0, 1, 2, 3, 0.
  s.next = (s.next + 1) % s.buffers.size();

  if (api.nvEncLockInputBuffer == nullptr) return missing("nvEncLockInputBuffer");
  NV_ENC_LOCK_INPUT_BUFFER lock{};
  lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  lock.inputBuffer = input;
  if (auto st = status(api.nvEncLockInputBuffer(s.session, &lock), "lock input"); !st) return st.error();
  const std::size_t pitch = lock.pitch;
  auto* dst = static_cast<std::uint8_t*>(lock.bufferDataPtr);
  const std::uint8_t* src = frame.data();
  // Copied row by row because the driver chooses the pitch, which may exceed the width, while the
  // source rows are packed.
  for (std::size_t r = 0; r < h; ++r) std::memcpy(dst + r * pitch, src + r * w, w);
  // In the locked buffer the chroma pitch is half the luma pitch, and V follows U. With a pitch of
  // 2048 and 1080 rows, U starts at byte 2,211,840 and V at 2,764,800.
  const std::size_t cw = w / 2, ch = h / 2, cp = pitch / 2;
  std::uint8_t* u = dst + pitch * h;
  std::uint8_t* v = u + cp * ch;
  const std::uint8_t* su = src + w * h;
  const std::uint8_t* sv = su + cw * ch;
  for (std::size_t r = 0; r < ch; ++r) {
    std::memcpy(u + r * cp, su + r * cw, cw);
    std::memcpy(v + r * cp, sv + r * cw, cw);
  }
  if (api.nvEncUnlockInputBuffer == nullptr) return missing("nvEncUnlockInputBuffer");
  // NVENC must have the input buffer back before the picture that uses it is submitted.
  if (auto st = status(api.nvEncUnlockInputBuffer(s.session, input), "unlock input"); !st) return st.error();

  if (api.nvEncEncodePicture == nullptr) return missing("nvEncEncodePicture");
  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputWidth = s.width;
  pic.inputHeight = s.height;
  pic.inputPitch = static_cast<std::uint32_t>(pitch);
  // The condition groups as (first picture or key), so the stream opens with an IDR picture even
  // when the caller did not ask for one.
  pic.encodePicFlags = s.frames == 0 || key ? NV_ENC_PIC_FLAG_FORCEIDR : 0;
  pic.inputTimeStamp = static_cast<std::uint64_t>(pts_90k);
  pic.inputBuffer = input;
  pic.outputBitstream = output;
  pic.bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
  // In field mode the input is still one whole picture with both fields interleaved by row; NVENC
  // codes the top field first.
  pic.pictureStruct = s.field ? NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM : NV_ENC_PIC_STRUCT_FRAME;
  const NVENCSTATUS encoded = api.nvEncEncodePicture(s.session, &pic);
  ++s.frames;
  // Not a failure: the picture was accepted but no output is ready, so the bitstream buffer is not
  // locked.
  if (encoded == NV_ENC_ERR_NEED_MORE_INPUT) return std::optional<venc::Encoded>();
  if (auto st = status(encoded, "encode picture"); !st) return st.error();

  if (api.nvEncLockBitstream == nullptr) return missing("nvEncLockBitstream");
  NV_ENC_LOCK_BITSTREAM bits{};
  bits.version = NV_ENC_LOCK_BITSTREAM_VER;
  bits.outputBitstream = output;
  // In synchronous mode this lock waits until the picture is encoded.
  if (auto st = status(api.nvEncLockBitstream(s.session, &bits), "lock bitstream"); !st) return st.error();
  venc::Encoded out;
  const auto* data = static_cast<const std::uint8_t*>(bits.bitstreamBufferPtr);
  // The bytes are copied out while the lock is held, since the memory belongs to NVENC and the
  // buffer is used again four pictures later.
  out.bytes.assign(data, data + bits.bitstreamSizeInBytes);
  out.key = bits.pictureType == NV_ENC_PIC_TYPE_I || bits.pictureType == NV_ENC_PIC_TYPE_IDR;
  if (api.nvEncUnlockBitstream == nullptr) return missing("nvEncUnlockBitstream");
  if (auto st = status(api.nvEncUnlockBitstream(s.session, output), "unlock bitstream"); !st) return st.error();
  return std::optional<venc::Encoded>(std::move(out));
}

}  // namespace quorvel::nv::enc
