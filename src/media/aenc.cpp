/*
 * Turns interleaved 16-bit PCM into ADTS AAC frames through FDK-AAC. make() opens the handle, sets
 * and applies the parameters, then reads back the frame length and delay that push() needs for
 * cutting input and computing times. push() appends to input_, encodes whole frames into the
 * scratch buffer output_ and copies each result out with a time derived from frames_out_. One
 * object at a time owns the handle: a move leaves the source with null, which the destructor and
 * push() both check.
 */
#include "media/aenc.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fdk-aac/aacenc_lib.h>
#include <fmt/format.h>

namespace quorvel::aenc {
namespace {

// Size of output_, offered whole to each encode call. The ADTS length field has 13 bits, so a
// single frame is at most 8191 bytes and fits.
constexpr std::size_t kOutputBytes = 8192;

// The library's own words for its error codes.
const char* error_text(AACENC_ERROR code) {
  // There is no default label, so a compiler can warn about an enumerator left out; a value
  // outside the list falls through to the last return.
  switch (code) {
    case AACENC_OK: return "No error happened. All fine.";
    case AACENC_INVALID_HANDLE: return "Handle passed to function call was invalid.";
    case AACENC_MEMORY_ERROR: return "Memory allocation failed.";
    case AACENC_UNSUPPORTED_PARAMETER: return "Parameter not available.";
    case AACENC_INVALID_CONFIG: return "Configuration not provided.";
    case AACENC_INIT_ERROR: return "General initialization error.";
    case AACENC_INIT_AAC_ERROR: return "AAC library initialization error.";
    case AACENC_INIT_SBR_ERROR: return "SBR library initialization error.";
    case AACENC_INIT_TP_ERROR: return "Transport library initialization error.";
    case AACENC_INIT_META_ERROR: return "Meta data library initialization error.";
    case AACENC_INIT_MPS_ERROR: return "MPS library initialization error.";
    case AACENC_ENCODE_ERROR: return "The encoding process was interrupted by an unexpected error.";
    case AACENC_ENCODE_EOF: return "End of file reached.";
  }
  return "Unknown error.";
}

// Gives texts such as "fdk-aac encode: End of file reached."; the prefix tells which step failed.
result::Error fdk_error(const char* prefix, AACENC_ERROR code) {
  return result::Error(fmt::format("{}: {}", prefix, error_text(code)));
}

}  // namespace

result::Result<AacEncoder> AacEncoder::make(std::uint32_t sample_rate, unsigned channels,
                                            std::uint32_t bitrate_kbps) {
  // Both checks come before the open, so a rejected request never creates a library instance.
  if (sample_rate != 44100 && sample_rate != 48000) {
    return result::Error(fmt::format("audio sample rate {} not supported (44100/48000)", sample_rate));
  }
  if (channels != 1 && channels != 2) {
    return result::Error(fmt::format("audio channels {} not supported (1/2)", channels));
  }

  // From here enc owns the handle, so every early return below closes it through the destructor.
  AacEncoder enc;
  // The 2 is the highest channel count the instance must handle, matching the check above.
  if (const AACENC_ERROR e = aacEncOpen(&enc.handle_, 0, 2); e != AACENC_OK) {
    enc.handle_ = nullptr;
    return fdk_error("fdk-aac", e);
  }
  // The library takes bits per second: 128 becomes 128000. Capping at 4294967 first keeps the
  // product at or below 4294967000, within 32 bits.
  const std::pair<AACENC_PARAM, UINT> params[] = {
      {AACENC_AOT, 2},  // AAC-LC
      {AACENC_BITRATE, std::min<std::uint32_t>(bitrate_kbps, UINT32_MAX / 1000) * 1000u},  // no wrap
      {AACENC_BITRATEMODE, 0},  // constant bitrate
      {AACENC_SAMPLERATE, sample_rate},
      {AACENC_TRANSMUX, 2},  // ADTS, one header per frame
      {AACENC_SBR_MODE, 0},
      {AACENC_CHANNELMODE, channels == 1 ? 1u : 2u},
  };
  for (const auto& [param, value] : params) {
    if (const AACENC_ERROR e = aacEncoder_SetParam(enc.handle_, param, value); e != AACENC_OK) {
      return fdk_error("fdk-aac", e);
    }
  }
  // A call with only null arguments encodes nothing; it makes the library apply the parameters. It
  // has to precede aacEncInfo, whose frame length and delay depend on them.
  if (const AACENC_ERROR e = aacEncEncode(enc.handle_, nullptr, nullptr, nullptr, nullptr); e != AACENC_OK) {
    return fdk_error("fdk-aac", e);
  }
  AACENC_InfoStruct info{};
  if (const AACENC_ERROR e = aacEncInfo(enc.handle_, &info); e != AACENC_OK) {
    return fdk_error("fdk-aac info", e);
  }
  enc.channels_ = channels;
  enc.sample_rate_ = sample_rate;
  enc.frame_length_ = info.frameLength;
  enc.delay_ = info.nDelay;
  enc.input_.reserve(static_cast<std::size_t>(channels) * info.frameLength);
  // Resized, not reserved, because push() passes output_.size() as the capacity.
  enc.output_.resize(kOutputBytes);
  return enc;
}

AacEncoder::AacEncoder(AacEncoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      channels_(other.channels_),
      frame_length_(other.frame_length_),
      frames_out_(other.frames_out_),
      delay_(other.delay_),
      sample_rate_(other.sample_rate_) {}

// The old instance is closed before the new handle is taken. Without the self check, assigning an
// encoder to itself would close the instance it is using.
AacEncoder& AacEncoder::operator=(AacEncoder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) aacEncClose(&handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    channels_ = other.channels_;
    frame_length_ = other.frame_length_;
    frames_out_ = other.frames_out_;
    delay_ = other.delay_;
    sample_rate_ = other.sample_rate_;
  }
  return *this;
}

AacEncoder::~AacEncoder() {
  if (handle_ != nullptr) aacEncClose(&handle_);
}

// Works through input_ by offset and erases the used front once at the end. With 1024-sample
// stereo frames a chunk is 2048 samples, so 5000 buffered samples give two chunks and leave 904
// for the next call.
result::Result<std::vector<AacFrame>> AacEncoder::push(std::span<const std::int16_t> samples) {
  std::vector<AacFrame> frames;
  if (handle_ == nullptr) return result::Error("fdk-aac encode: encoder is closed");
  input_.insert(input_.end(), samples.begin(), samples.end());

  const std::size_t chunk = static_cast<std::size_t>(channels_) * frame_length_;
  std::size_t offset = 0;  // samples consumed from the buffer's front
  std::optional<result::Error> failure;
  while (input_.size() - offset >= chunk) {
    // The descriptors hold pointers to these locals, which must therefore outlive the encode call.
    // input_ is not resized inside the loop, so the pointer into it stays valid.
    void* in_ptr = input_.data() + offset;
    INT in_id = IN_AUDIO_DATA;
    // Buffer sizes are in bytes, while numInSamples below counts samples over all channels: 2048
    // samples are 4096 bytes.
    INT in_size = static_cast<INT>(chunk * sizeof(std::int16_t));
    INT in_el = sizeof(std::int16_t);
    AACENC_BufDesc in{};
    in.numBufs = 1;
    in.bufs = &in_ptr;
    in.bufferIdentifiers = &in_id;
    in.bufSizes = &in_size;
    in.bufElSizes = &in_el;

    void* out_ptr = output_.data();
    INT out_id = OUT_BITSTREAM_DATA;
    INT out_size = static_cast<INT>(output_.size());
    INT out_el = 1;
    AACENC_BufDesc out{};
    out.numBufs = 1;
    out.bufs = &out_ptr;
    out.bufferIdentifiers = &out_id;
    out.bufSizes = &out_size;
    out.bufElSizes = &out_el;

    AACENC_InArgs in_args{};
    in_args.numInSamples = static_cast<INT>(chunk);
    AACENC_OutArgs out_args{};
    if (const AACENC_ERROR e = aacEncEncode(handle_, &in, &out, &in_args, &out_args); e != AACENC_OK) {
      // Kept for later instead of returned, so the erase after the loop still removes what earlier
      // chunks consumed; otherwise the next call would encode them twice.
      failure = fdk_error("fdk-aac encode", e);
      break;
    }
    // Advances by what the library reports as consumed, but by at least 1 so the loop ends, and by
    // no more than is left so offset stays inside input_.
    const std::size_t remaining = input_.size() - offset;
    offset += std::clamp<std::size_t>(static_cast<std::size_t>(std::max<INT>(out_args.numInSamples, 0)), 1,
                                      remaining);
    if (out_args.numOutBytes > 0) {
      // The time comes from the frame count, not from adding rounded steps, so rounding does not
      // build up. With a length of 1024, a delay of 2048 and 48000 Hz, frames 0 to 2 get 0 and
      // frame 3 gets 1024 * 90000 / 48000 = 1920.
      const std::uint64_t start = frames_out_ * frame_length_;
      const std::uint64_t shown = start > delay_ ? start - delay_ : 0;
      const auto bytes = std::min<std::size_t>(static_cast<std::size_t>(out_args.numOutBytes), output_.size());
      frames.push_back(AacFrame{std::vector<std::uint8_t>(output_.begin(), output_.begin() + bytes),
                                shown * 90000 / sample_rate_});
      // Also counts frames that a later error in this call discards, so the ones after them keep
      // their place in time.
      ++frames_out_;
    }
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
  if (failure) return *failure;
  return frames;
}

}  // namespace quorvel::aenc
