/*
 * Loads the NDI runtime with dlopen, finds sources, and receives and sends video, audio and
 * metadata through entry points looked up by name on each call. Receivers and senders share
 * ownership of the loaded library, so its code stays mapped until the last of them has destroyed
 * its instance. Received frames are converted into owned tight I420 or interleaved 16-bit samples
 * before the runtime's buffers are given back; sending goes the other way and lends the runtime
 * memory for the length of a call. Failures come back as results naming the entry point or the
 * input at fault.
 */
#include "ndi/ndi.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"

namespace quorvel::ndi {

// The loaded library; unloaded when the last user lets go of it.
class Library {
 public:
  // Takes over a handle that must not be null; the destructor closes it without a check.
  explicit Library(void* handle) : handle_(handle) {}
  // A copy would close the same handle twice, so the library is shared through shared_ptr instead.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { dlclose(handle_); }

  // The entry point `name`, or "NDI symbol {name}" with the loader's error.
  template <class Fn>
  result::Result<Fn> symbol(const char* name) const {
    // Clears any error left by an earlier loader call, so that the text read after a failed lookup
    // belongs to this symbol.
    dlerror();
    void* p = dlsym(handle_, name);
    if (p == nullptr) {
      const char* why = dlerror();
      return result::Error(why != nullptr ? why : "symbol not found")
          .wrap(fmt::format("NDI symbol {}", name));
    }
    // Nothing checks the signature: Fn has to match the runtime's real function type, or the call
    // through it is undefined.
    return reinterpret_cast<Fn>(p);
  }

 private:
  void* handle_;
};

namespace {

constexpr const char* kLibraryName = "libndi.so.6";
constexpr const char* kBesideFolder = "ndi-runtime";  // beside the executable
constexpr std::int64_t kMaxPictureSide = 16384;

// A copy that can be handed to the runtime as a C string.
result::Result<std::string> c_text(std::string_view text, std::string_view context) {
  // The runtime would stop reading at an embedded NUL and silently use a shortened name, so such
  // text is refused with its position, counted from 0.
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    return result::Error(fmt::format("text holds a NUL byte at position {}", at)).wrap(std::string(context));
  }
  return std::string(text);
}

// Zero and negative timecodes both ask the runtime to make up its own, so a caller without a
// timecode can pass 0.
std::int64_t timecode_or_synthesize(std::int64_t timecode) {
  return timecode < 1 ? kTimecodeSynthesize : timecode;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so even a truncated
// name stays terminated.
std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// Rounds to the nearest integer before clamping; the bounds must lie within 0 to 255 for the cast
// to hold.
std::uint8_t round_clamp(float v, float lo, float hi) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), lo, hi));
}

// UYVY (U, Y0, V, Y1 per two pixels) to I420; chroma of each row pair
// averaged, an odd last row or column adding no chroma.
void uyvy_to_i420(const std::uint8_t* src, std::uint64_t stride, std::uint32_t w, std::uint32_t h,
                  std::uint8_t* dst) {
  // Plane offsets are computed in 64 bits; dst must have room for width * height * 3 / 2 bytes.
  const std::uint64_t luma = std::uint64_t{w} * h;
  std::uint8_t* u = dst + luma;
  std::uint8_t* v = u + luma / 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + y * stride;
    std::uint8_t* out = dst + std::uint64_t{y} * w;
    // Luma sits in the odd bytes: pixel 0 at byte 1, pixel 1 at byte 3, pixel 2 at byte 5.
    for (std::uint32_t x = 0; x < w; ++x) out[x] = row[2 * std::uint64_t{x} + 1];
  }
  const std::uint32_t cw = w / 2;
  for (std::uint32_t i = 0; i < h / 2; ++i) {
    const std::uint8_t* top = src + 2 * std::uint64_t{i} * stride;
    const std::uint8_t* bottom = top + stride;
    for (std::uint32_t k = 0; k < cw; ++k) {
      // Each four-byte group already shares one U and one V across two pixels, so only the
      // vertical direction needs averaging. Adding 1 rounds halves up: 100 and 101 give 101.
      u[std::uint64_t{i} * cw + k] = static_cast<std::uint8_t>((top[4 * k] + bottom[4 * k] + 1) >> 1);
      v[std::uint64_t{i} * cw + k] =
          static_cast<std::uint8_t>((top[4 * k + 2] + bottom[4 * k + 2] + 1) >> 1);
    }
  }
}

// I420 as the runtime lays it out (chroma rows of stride / 2 bytes, height / 2
// of them) to tight I420: one copy, a single one when the rows are tight.
void i420_to_tight(const std::uint8_t* src, std::uint64_t stride, std::uint32_t w, std::uint32_t h,
                   std::uint8_t* dst) {
  const std::uint64_t cw = w / 2;
  const std::uint64_t ch = h / 2;
  // With stride equal to width, the source chroma stride w / 2 equals cw as well, so both layouts
  // agree byte for byte and one copy covers all three planes.
  if (stride == w) {
    std::memcpy(dst, src, std::uint64_t{w} * h + 2 * cw * ch);
    return;
  }
  const std::uint64_t cs = stride / 2;
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(dst + std::uint64_t{y} * w, src + y * stride, w);
  // The source planes are located by their padded sizes: U starts after stride * h bytes and V
  // after another cs * ch. For stride 2048 and height 1080 that puts U at 2211840 and V 552960
  // bytes later.
  const std::uint8_t* u = src + stride * h;
  const std::uint8_t* v = u + cs * ch;
  std::uint8_t* out = dst + std::uint64_t{w} * h;
  for (const std::uint8_t* plane : {u, v}) {
    for (std::uint64_t i = 0; i < ch; ++i) std::memcpy(out + i * cw, plane + i * cs, cw);
    out += cw * ch;
  }
}

}  // namespace

// ---------------------------------------------------------------- loading

std::vector<std::string> Ndi::candidates() {
  // The order is the order of trial. A bare file name comes first, which leaves the search to the
  // system loader; the entries after it are full paths built from a folder.
  std::vector<std::string> out{kLibraryName};
  for (const char* var : {"NDI_RUNTIME_DIR_V6", "NDI_RUNTIME_DIR_V5"}) {
    const char* dir = std::getenv(var);
    // A folder that is not valid UTF-8 is passed over, which also keeps the list printable in the
    // error that load builds from it.
    if (dir != nullptr && json::valid_utf8(dir)) out.push_back(fmt::format("{}/{}", dir, kLibraryName));
  }
  // Last, the runtime the build puts beside the program.
  if (const auto exe = platform::executable_path())
    out.push_back((std::filesystem::path(*exe).parent_path() / kBesideFolder / kLibraryName).string());
  return out;
}

result::Result<Ndi> Ndi::load() {
  const auto names = candidates();
  void* handle = nullptr;
  std::string last_error;
  for (const auto& name : names) {
    // RTLD_NOW resolves the library's own dependencies at once, so an unusable copy fails here and
    // the next candidate gets its turn, rather than failing at a later call. RTLD_LOCAL keeps its
    // symbols out of the lookups of other libraries.
    handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* why = dlerror();
    // Copied at once, because the loader's text may be overwritten by the next attempt. Only the
    // last candidate's reason survives into the message, beside the names of all that were tried.
    last_error = why != nullptr ? why : "cannot load";
  }
  if (handle == nullptr) {
    return result::Error(fmt::format("NDI runtime not found (tried {}): {}. Install the NDI runtime, or set "
                                     "NDI_RUNTIME_DIR_V6 to the folder that holds {}.",
                                     text::join(names, ", "), last_error, kLibraryName));
  }
  // From here the handle has an owner, so the failure returns below unload the library again.
  auto lib = std::make_shared<Library>(handle);
  dlerror();
  auto* init = reinterpret_cast<FnInitialize>(dlsym(handle, "NDIlib_initialize"));
  if (init == nullptr) {
    const char* why = dlerror();
    return result::Error(why != nullptr ? why : "symbol not found").wrap("NDIlib_initialize");
  }
  // Initialisation has to succeed before an Ndi exists, so every method on one obtained here can
  // rely on a running runtime.
  if (!init()) return result::Error("NDIlib_initialize returned false (unsupported CPU?)");
  return Ndi(std::move(lib));
}

// ---------------------------------------------------------------- discovery

result::Result<std::vector<std::string>> Ndi::find_sources(std::uint32_t timeout_ms,
                                                           std::string_view extra_ips) const {
  // All four entry points are resolved before a finder is created; a missing destroy function is
  // thus found while there is nothing to release.
  auto create = lib_->symbol<FnFindCreateV2>("NDIlib_find_create_v2");
  if (!create) return create.error();
  auto wait = lib_->symbol<FnFindWaitForSources>("NDIlib_find_wait_for_sources");
  if (!wait) return wait.error();
  auto current = lib_->symbol<FnFindGetCurrentSources>("NDIlib_find_get_current_sources");
  if (!current) return current.error();
  auto destroy = lib_->symbol<FnFindDestroy>("NDIlib_find_destroy");
  if (!destroy) return destroy.error();

  auto ips = c_text(text::trim(extra_ips), "NDI extra IPs");
  if (!ips) return ips.error();
  std::vector<std::string> names;
  // A zero timeout still reports missing symbols and bad IP text, but creates no finder and
  // returns an empty list.
  if (timeout_ms == 0) return names;

  FindCreate settings;
  settings.show_local_sources = true;
  settings.groups = nullptr;
  // No extra addresses are passed as null rather than as an empty string. The pointer refers into
  // ips, which outlives the finder.
  settings.extra_ips = ips->empty() ? nullptr : ips->c_str();
  void* finder = (*create)(&settings);
  if (finder == nullptr) return result::Error("NDIlib_find_create_v2 failed");

  using clock = std::chrono::steady_clock;
  // A steady clock keeps the wait at its intended length even if the system time is changed
  // meanwhile.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto now = clock::now(); now < deadline; now = clock::now()) {
    // Waits are cut into pieces of at most one second: 2500 ms runs as about 1000, 1000 and 500. A
    // wait that ends early because the sources changed does not end the search, which goes on
    // until the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    (*wait)(finder, static_cast<std::uint32_t>(std::min<std::int64_t>(left, 1000)));
    std::uint32_t count = 0;
    const NdiSource* sources = (*current)(finder, &count);
    // The runtime reports its whole current list each time, so the last round replaces earlier
    // ones and a source that has vanished drops out.
    names.clear();
    for (std::uint32_t i = 0; sources != nullptr && i < count; ++i) {
      // The names belong to the finder and must be copied before it is destroyed.
      if (sources[i].ndi_name != nullptr) names.push_back(text::lossy_utf8(sources[i].ndi_name));
    }
  }
  (*destroy)(finder);
  // std::unique removes only adjacent duplicates, so the sort is needed for correctness as well as
  // for a stable order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::int64_t utc_100ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // One second is 10,000,000 of these units. A system clock set before 1970 gives 0 rather than a
  // negative time.
  return ns < 0 ? 0 : ns / 100;
}

// Combines this machine's host name with the sender name, so the result matches the local host
// only.
std::string local_source_name(std::string_view sender_name) {
  return source_name(host_name(), sender_name);
}

// ---------------------------------------------------------------- receiver

result::Result<Receiver> Ndi::receiver(std::string_view source, std::string_view receiver_name) const {
  auto create = lib_->symbol<FnRecvCreateV3>("NDIlib_recv_create_v3");
  if (!create) return create.error();
  auto connect = lib_->symbol<FnRecvConnect>("NDIlib_recv_connect");
  if (!connect) return connect.error();
  auto src = c_text(source, "NDI source");
  if (!src) return src.error();
  auto name = c_text(receiver_name, "NDI receiver name");
  if (!name) return name.error();

  RecvCreateV3 settings;
  // The receiver is created unconnected, and the source is given by the separate connect call once
  // creation has succeeded.
  settings.source_to_connect_to = NdiSource{};
  settings.color_format = kColorUyvyBgra;
  settings.bandwidth = kBandwidthHighest;
  // Asks for whole frames instead of separate fields, since each captured picture is converted on
  // its own.
  settings.allow_video_fields = false;
  settings.ndi_recv_name = name->c_str();
  void* instance = (*create)(&settings);
  if (instance == nullptr) return result::Error("NDIlib_recv_create_v3 failed");
  // The instance is wrapped before connecting, so from here on its destructor is responsible for
  // releasing it.
  Receiver receiver(lib_, instance);
  // The strings behind this struct and the settings are local copies; they need to stay alive
  // across the runtime calls that read them.
  const NdiSource target{src->c_str(), nullptr};
  (*connect)(instance, &target);
  return receiver;
}

Receiver::Receiver(std::shared_ptr<Library> lib, void* instance)
    : lib_(std::move(lib)), instance_(instance) {}

// Exchanging the instance for null leaves exactly one object to destroy it. The source also loses
// its library pointer, so afterwards it may only be destroyed or assigned to.
Receiver::Receiver(Receiver&& other) noexcept
    : rejected_audio(std::move(other.rejected_audio)),
      frame_metadata(std::move(other.frame_metadata)),
      lib_(std::move(other.lib_)),
      instance_(std::exchange(other.instance_, nullptr)),
      rejected_pictures_(other.rejected_pictures_),
      buffers_(std::move(other.buffers_)) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // Moves the old instance and its library reference into a temporary, which destroys them at
    // the end of this block. The self-assignment check matters because this step empties the
    // object.
    Receiver gone(std::move(*this));
    rejected_audio = std::move(other.rejected_audio);
    frame_metadata = std::move(other.frame_metadata);
    lib_ = std::move(other.lib_);
    instance_ = std::exchange(other.instance_, nullptr);
    rejected_pictures_ = other.rejected_pictures_;
    buffers_ = std::move(other.buffers_);
  }
  return *this;
}

Receiver::~Receiver() {
  // A moved-from receiver has no library either, so this test must come before lib_ is used.
  if (instance_ == nullptr) return;
  if (auto destroy = lib_->symbol<FnRecvDestroy>("NDIlib_recv_destroy")) (*destroy)(instance_);
}

result::Result<Captured> Receiver::capture(std::uint32_t timeout_ms) {
  // The three free functions are looked up before capturing, so a frame is never taken that could
  // not be given back.
  auto capture = lib_->symbol<FnRecvCaptureV3>("NDIlib_recv_capture_v3");
  if (!capture) return capture.error();
  auto free_video = lib_->symbol<FnRecvFreeVideoV2>("NDIlib_recv_free_video_v2");
  if (!free_video) return free_video.error();
  auto free_audio = lib_->symbol<FnRecvFreeAudioV3>("NDIlib_recv_free_audio_v3");
  if (!free_audio) return free_audio.error();
  auto free_metadata = lib_->symbol<FnRecvFreeMetadata>("NDIlib_recv_free_metadata");
  if (!free_metadata) return free_metadata.error();

  VideoFrameV2 video{};
  AudioFrameV3 audio{};
  MetadataFrame meta{};
  // The return value tells which one of the three structs was filled; only that one is converted
  // and freed below.
  const std::int32_t type = (*capture)(instance_, &video, &audio, &meta, timeout_ms);
  switch (type) {
    case kFrameVideo: {
      // Metadata is read before the frame is freed, and cleared when a frame carries none, so
      // frame_metadata describes the latest video frame and not an older one.
      if (video.metadata != nullptr && video.metadata[0] != '\0') {
        frame_metadata = text::lossy_utf8(video.metadata);
      } else {
        frame_metadata.reset();
      }
      // Conversion copies the pixels and therefore has to precede the free call, after which
      // video.data is no longer valid.
      auto frame = convert_video(video, std::nullopt, buffers_.get());
      if (!frame && video.data != nullptr && video.xres > 0 && video.yres > 0 &&
          (video.fourcc == kFourccUyvy || video.fourcc == kFourccBgra || video.fourcc == kFourccBgrx ||
           video.fourcc == kFourccI420)) {
        ++rejected_pictures_;  // a format we take, with rows its stride cannot hold
      }
      (*free_video)(instance_, &video);
      if (!frame) return Captured{Nothing{}};
      return Captured{std::move(*frame)};
    }
    case kFrameAudio: {
      auto frame = convert_audio(audio);
      if (!frame) {
        // Keeps a description of the latest rejected frame for the caller, written while the
        // struct is still filled. The capture itself reports nothing rather than an error, so
        // reception can go on.
        rejected_audio = fmt::format("audio frame rejected: fourcc={} rate={} ch={} samples={} data={}",
                                     fourcc_str(audio.fourcc), audio.sample_rate, audio.no_channels,
                                     audio.no_samples, audio.data != nullptr);
      }
      (*free_audio)(instance_, &audio);
      if (!frame) return Captured{Nothing{}};
      return Captured{std::move(*frame)};
    }
    case kFrameMetadata: {
      std::string body;
      // The body is copied before the runtime takes its buffer back; an empty or absent one is
      // reported as nothing.
      if (meta.p_data != nullptr) body = text::lossy_utf8(meta.p_data);
      (*free_metadata)(instance_, &meta);
      if (body.empty()) return Captured{Nothing{}};
      return Captured{Metadata{std::move(body)}};
    }
    case kFrameError:
      // An error frame is a normal result here, distinct from the failed Result that a missing
      // entry point gives. There is no buffer to free.
      return Captured{ErrorFrame{}};
    default:
      return Captured{Nothing{}};
  }
}

result::Result<ReceiverCounts> Receiver::counts() const {
  auto perf = lib_->symbol<FnRecvGetPerformance>("NDIlib_recv_get_performance");
  if (!perf) return perf.error();
  // The runtime writes both counters through the pointers, filling total and dropped in one call.
  ReceiverCounts out;
  (*perf)(instance_, &out.total, &out.dropped);
  return out;
}

// ---------------------------------------------------------------- sender

result::Result<std::shared_ptr<NdiSender>> Ndi::sender(std::string_view name) const {
  auto create = lib_->symbol<FnSendCreate>("NDIlib_send_create");
  if (!create) return create.error();
  auto copy = c_text(name, "NDI name");
  if (!copy) return copy.error();
  SendCreate settings;
  settings.ndi_name = copy->c_str();
  settings.groups = nullptr;
  // Both clocks are off, so the runtime does not hold back send calls to pace them; the timing is
  // left to the caller.
  settings.clock_video = false;
  settings.clock_audio = false;
  void* instance = (*create)(&settings);
  if (instance == nullptr) return result::Error(fmt::format("NDIlib_send_create failed for \"{}\"", *copy));
  // The sender takes a share in the library, which keeps the code loaded for as long as its
  // instance exists.
  return std::shared_ptr<NdiSender>(new NdiSender(lib_, std::move(*copy), instance));
}

NdiSender::NdiSender(std::shared_ptr<Library> lib, std::string name, void* instance)
    : lib_(std::move(lib)), name_(std::move(name)), instance_(instance) {}

NdiSender::~NdiSender() {
  // The body runs before lib_ is released, so the destroy function is still mapped when it is
  // called.
  if (auto destroy = lib_->symbol<FnSendDestroy>("NDIlib_send_destroy")) (*destroy)(instance_);
}

result::Status NdiSender::send_video_i420(std::uint32_t width, std::uint32_t height,
                                          std::int32_t frame_rate_n, std::int32_t frame_rate_d,
                                          std::span<const std::uint8_t> data, bool interlaced,
                                          std::int64_t timecode) const {
  auto send = lib_->symbol<FnSendSendVideoV2>("NDIlib_send_send_video_v2");
  if (!send) return send.error();
  // The planes take one and a half bytes per pixel: 1920 x 1080 needs 3110400. A longer buffer is
  // accepted and its tail ignored.
  const std::uint64_t needed = std::uint64_t{width} * height * 3 / 2;
  if (data.size() < needed) return result::Error("short I420 buffer");
  if (width > static_cast<std::uint32_t>(INT32_MAX) || height > static_cast<std::uint32_t>(INT32_MAX)) {
    return result::Error("picture too large");
  }
  VideoFrameV2 frame;
  frame.xres = static_cast<std::int32_t>(width);
  frame.yres = static_cast<std::int32_t>(height);
  frame.fourcc = kFourccI420;
  frame.frame_rate_n = frame_rate_n;
  // Raises a zero or negative denominator to 1, so the rate handed over never divides by zero.
  frame.frame_rate_d = std::max(frame_rate_d, 1);
  // Zero leaves the aspect ratio to be derived from the picture size, as for square pixels.
  frame.picture_aspect_ratio = 0.0f;
  frame.frame_format_type = interlaced ? kFormatInterleaved : kFormatProgressive;
  frame.timecode = timecode_or_synthesize(timecode);
  // The runtime's struct has no const pointer, hence the cast. The pixels are lent, not copied
  // here, so the buffer must stay valid during the call.
  frame.data = const_cast<std::uint8_t*>(data.data());
  // The stride equals the width because the input rows are tight; the chroma rows follow at half
  // of it.
  frame.line_stride_in_bytes = static_cast<std::int32_t>(width);
  frame.metadata = nullptr;
  frame.timestamp = 0;
  (*send)(instance_, &frame);
  return result::ok();
}

result::Status NdiSender::send_audio(std::int32_t sample_rate, std::uint32_t channels,
                                     std::span<const std::int16_t> samples,
                                     std::int64_t timecode) const {
  auto send = lib_->symbol<FnSendSendAudioV3>("NDIlib_send_send_audio_v3");
  if (!send) return send.error();
  // A channel count of 0 is treated as mono, which also keeps the division below defined.
  const std::size_t ch = std::max<std::uint32_t>(channels, 1);
  // Less than one sample per channel is not an error: nothing is sent. A trailing incomplete group
  // is dropped too, so 5 samples in 2 channels make 2 frames.
  if (samples.size() < ch) return result::ok();
  const std::size_t frames = samples.size() / ch;
  // The channel stride in bytes, four per float, goes into a signed 32-bit field and so sets the
  // limit on the block length.
  if (ch > static_cast<std::size_t>(INT32_MAX) || frames * 4 > static_cast<std::size_t>(INT32_MAX)) {
    return result::Error("audio block too large");
  }
  std::vector<float> planar(frames * ch);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < ch; ++c) {
      // Turns interleaved samples into one run per channel: L0 R0 L1 R1 becomes L0 L1 R0 R1.
      // Dividing by 32768 maps -32768 to exactly -1.0 and 16384 to 0.5.
      planar[c * frames + i] = static_cast<float>(samples[i * ch + c]) * (1.0f / 32768.0f);
    }
  }
  AudioFrameV3 frame;
  frame.sample_rate = sample_rate;
  frame.no_channels = static_cast<std::int32_t>(ch);
  frame.no_samples = static_cast<std::int32_t>(frames);
  frame.timecode = timecode_or_synthesize(timecode);
  frame.fourcc = kFourccFltp;
  // Points into the local planar vector, which lives until the send call has returned.
  frame.data = reinterpret_cast<std::uint8_t*>(planar.data());
  frame.channel_stride_in_bytes = static_cast<std::int32_t>(frames * 4);
  frame.metadata = nullptr;
  frame.timestamp = 0;
  (*send)(instance_, &frame);
  return result::ok();
}

result::Status NdiSender::send_metadata(std::string_view text, std::int64_t timecode) const {
  auto send = lib_->symbol<FnSendSendMetadata>("NDIlib_send_send_metadata");
  if (!send) return send.error();
  auto copy = c_text(text, "NDI metadata");
  if (!copy) return copy.error();
  if (copy->size() + 1 > static_cast<std::size_t>(INT32_MAX)) return result::Error("metadata too long");
  MetadataFrame frame;
  // The length counts the terminating NUL, so "abc" is sent with length 4; the limit check above
  // includes that byte as well.
  frame.length = static_cast<std::int32_t>(copy->size() + 1);
  frame.timecode = timecode_or_synthesize(timecode);
  frame.p_data = copy->data();
  (*send)(instance_, &frame);
  return result::ok();
}

// ---------------------------------------------------------------- conversions

std::optional<VideoFrame> convert_video(const VideoFrameV2& frame, std::optional<std::uint64_t> data_bytes,
                                        pool::Buffers* buffers) {
  // Sizes are checked while still signed, since a negative value would turn into a huge one in the
  // unsigned conversions below.
  if (frame.xres <= 0 || frame.yres <= 0 || frame.data == nullptr) return std::nullopt;
  if (frame.xres > kMaxPictureSide || frame.yres > kMaxPictureSide) return std::nullopt;
  // Serves the stride check and later selects the converter: 2 is UYVY, 4 is BGRA or BGRX, while
  // I420 is told apart by planar.
  std::uint64_t bytes_per_pixel = 0;  // of the first plane
  const bool planar = frame.fourcc == kFourccI420;
  if (frame.fourcc == kFourccUyvy) {
    bytes_per_pixel = 2;
  } else if (frame.fourcc == kFourccBgra || frame.fourcc == kFourccBgrx) {
    bytes_per_pixel = 4;
  } else if (planar) {
    bytes_per_pixel = 1;
  } else {
    return std::nullopt;
  }
  const auto w = static_cast<std::uint32_t>(frame.xres);
  const auto h = static_cast<std::uint32_t>(frame.yres);
  if (frame.line_stride_in_bytes <= 0) return std::nullopt;
  const auto stride = static_cast<std::uint64_t>(frame.line_stride_in_bytes);
  // A row must hold all its pixels: a UYVY picture 1920 wide needs a stride of at least 3840, a
  // BGRA one 7680.
  if (stride < bytes_per_pixel * w) return std::nullopt;
  // The bytes the converters may read, including row padding. I420 at 1920 x 1080 with stride 2048
  // gives 2211840 + 2 * 1024 * 540 = 3317760. The comparison is made only when the caller knows
  // the buffer's length.
  const std::uint64_t source_bytes = stride * h + (planar ? 2 * (stride / 2) * (h / 2) : 0);
  if (data_bytes && *data_bytes < source_bytes) return std::nullopt;

  VideoFrame out;
  const std::uint64_t bytes = std::uint64_t{w} * h * 3 / 2;
  if (buffers != nullptr) {
    out.data = buffers->take(bytes);
    // The planes of an odd size leave a few bytes at the end unwritten.
    const std::uint64_t planes = std::uint64_t{w} * h + 2 * std::uint64_t{w / 2} * (h / 2);
    std::fill(out.data.begin() + static_cast<std::ptrdiff_t>(planes), out.data.end(), std::uint8_t{0});
  } else {
    out.data.assign(bytes, 0);
  }
  if (planar) {
    i420_to_tight(frame.data, stride, w, h, out.data.data());
  } else if (bytes_per_pixel == 2) {
    uyvy_to_i420(frame.data, stride, w, h, out.data.data());
  } else {
    // The stride test above and the size of out.data already satisfy the conditions this converter
    // checks for itself.
    bgra_to_i420({frame.data, stride * h}, w, h, stride, out.data);
  }
  out.width = w;
  out.height = h;
  out.frame_rate_n = frame.frame_rate_n;
  out.frame_rate_d = frame.frame_rate_d;
  out.timecode = frame.timecode;
  out.timestamp = frame.timestamp;
  // Records the format the picture arrived in; the data itself is I420 by now.
  out.fourcc = frame.fourcc;
  out.interlaced = frame.frame_format_type == kFormatInterleaved;
  return out;
}

std::optional<AudioFrame> convert_audio(const AudioFrameV3& frame) {
  if (frame.data == nullptr || frame.no_channels <= 0 || frame.no_samples <= 0 ||
      frame.fourcc != kFourccFltp) {
    return std::nullopt;
  }
  const auto channels = static_cast<std::size_t>(frame.no_channels);
  const auto count = static_cast<std::size_t>(frame.no_samples);
  // A stride that is zero or negative is read as channels packed back to back: 480 samples give
  // 1920 bytes.
  const std::size_t stride = frame.channel_stride_in_bytes > 0
                                 ? static_cast<std::size_t>(frame.channel_stride_in_bytes)
                                 : count * sizeof(float);
  if (stride < count * sizeof(float)) return std::nullopt;
  AudioFrame out;
  out.samples.resize(channels * count);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::uint8_t* plane = frame.data + c * stride;
    for (std::size_t i = 0; i < count; ++i) {
      float x = 0.0f;
      // Copied bytewise because the plane is a byte pointer with an arbitrary stride, so a float
      // read in place could be misaligned.
      std::memcpy(&x, plane + i * sizeof(float), sizeof x);
      // NaN would pass through the clamps, and converting it to an integer is undefined, so it
      // becomes silence.
      if (std::isnan(x)) x = 0.0f;
      // Input beyond full scale is limited instead of wrapping. The cast truncates toward zero:
      // 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383.
      const float scaled = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
      out.samples[i * channels + c] = static_cast<std::int16_t>(scaled);
    }
  }
  out.channels = static_cast<std::uint32_t>(channels);
  out.sample_rate = frame.sample_rate;
  out.timestamp = frame.timestamp;
  return out;
}

bool bgra_to_i420(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::span<std::uint8_t> dst) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  if (w == 0 || h == 0) return true;
  // The last row need not carry its padding, so the source may end right after its final pixel.
  // Nothing is written when a size does not fit.
  if (stride < 4 * w || src.size() < stride * (h - 1) + 4 * w || dst.size() < w * h * 3 / 2) return false;
  // Heights from 720 up use the BT.709 weights and smaller ones BT.601. The green weight is the
  // remainder, so the three add up to 1 and grey keeps its value.
  const bool hd = height >= 720;
  const float kr = hd ? 0.2126f : 0.299f;
  const float kb = hd ? 0.0722f : 0.114f;
  const float kg = 1.0f - kr - kb;
  auto luma_prime = [&](const std::uint8_t* px) {
    return kr * static_cast<float>(px[2]) + kg * static_cast<float>(px[1]) + kb * static_cast<float>(px[0]);
  };
  std::uint8_t* yp = dst.data();
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src.data() + y * stride;
    for (std::uint64_t x = 0; x < w; ++x) {
      // Squeezes 0 to 255 into the limited video range: black becomes 16 and white 219 + 16 = 235.
      yp[y * w + x] = round_clamp(luma_prime(row + 4 * x) * (219.0f / 255.0f) + 16.0f, 16.0f, 235.0f);
    }
  }
  std::uint8_t* up = dst.data() + w * h;
  std::uint8_t* vp = up + (w * h) / 4;
  const std::uint64_t cw = w / 2;
  for (std::uint64_t i = 0; i < h / 2; ++i) {
    for (std::uint64_t k = 0; k < cw; ++k) {
      float cb = 0.0f;
      float cr = 0.0f;
      for (std::uint64_t dy = 0; dy < 2; ++dy) {
        for (std::uint64_t dx = 0; dx < 2; ++dx) {
          // Sums the colour differences of a 2 x 2 block, whose top left pixel is (2k, 2i);
          // halving the loop bounds keeps the block inside the picture when a side is odd.
          const std::uint8_t* px = src.data() + (2 * i + dy) * stride + 4 * (2 * k + dx);
          const float yl = luma_prime(px);
          cb += (static_cast<float>(px[0]) - yl) / (2.0f * (1.0f - kb));
          cr += (static_cast<float>(px[2]) - yl) / (2.0f * (1.0f - kr));
        }
      }
      // The factor 0.25 turns the sum of four into a mean. Four pure blue pixels add up to 4 *
      // 127.5 = 510, which scales to 112 and lands on 240, the upper limit; grey stays at 128.
      up[i * cw + k] = round_clamp(cb * (224.0f / 255.0f) * 0.25f + 128.0f, 16.0f, 240.0f);
      vp[i * cw + k] = round_clamp(cr * (224.0f / 255.0f) * 0.25f + 128.0f, 16.0f, 240.0f);
    }
  }
  return true;
}

std::string fourcc_str(std::uint32_t fourcc) {
  // The lowest byte is the first character, so 0x59565955 reads "UYVY". Shifting makes this
  // independent of the machine's byte order.
  const char bytes[4] = {static_cast<char>(fourcc & 0xff), static_cast<char>((fourcc >> 8) & 0xff),
                         static_cast<char>((fourcc >> 16) & 0xff), static_cast<char>((fourcc >> 24) & 0xff)};
  // The explicit length of 4 is needed because the array has no terminator; bytes that are not
  // valid UTF-8 are replaced, so an unknown code can still go into a message.
  return text::lossy_utf8(std::string_view(bytes, 4));
}

}  // namespace quorvel::ndi
