/*
 * Decodes an ADTS AAC stream to 16-bit PCM with fdk-aac. make opens the library decoder and notes
 * the size of its empty input buffer; decode then alternates between filling that buffer and
 * draining frames from it, and buffered works out what is still waiting. Input may be cut at any
 * byte, because an unfinished frame stays in the library until the next call, so calls must follow
 * the order of the stream. Broken frames are counted and skipped, and the object owns its handle
 * alone.
 */
#include "media/adec.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fdk-aac/aacdecoder_lib.h>
#include <fmt/format.h>

namespace quorvel::adec {
namespace {

// The library's names for its error codes.
const char* error_name(AAC_DECODER_ERROR code) {
  switch (code) {
    case AAC_DEC_OK: return "AAC_DEC_OK";
    case AAC_DEC_OUT_OF_MEMORY: return "AAC_DEC_OUT_OF_MEMORY";
    case AAC_DEC_UNKNOWN: return "AAC_DEC_UNKNOWN";
    case AAC_DEC_TRANSPORT_SYNC_ERROR: return "AAC_DEC_TRANSPORT_SYNC_ERROR";
    case AAC_DEC_NOT_ENOUGH_BITS: return "AAC_DEC_NOT_ENOUGH_BITS";
    case AAC_DEC_INVALID_HANDLE: return "AAC_DEC_INVALID_HANDLE";
    case AAC_DEC_UNSUPPORTED_AOT: return "AAC_DEC_UNSUPPORTED_AOT";
    case AAC_DEC_UNSUPPORTED_FORMAT: return "AAC_DEC_UNSUPPORTED_FORMAT";
    case AAC_DEC_UNSUPPORTED_ER_FORMAT: return "AAC_DEC_UNSUPPORTED_ER_FORMAT";
    case AAC_DEC_UNSUPPORTED_EPCONFIG: return "AAC_DEC_UNSUPPORTED_EPCONFIG";
    case AAC_DEC_UNSUPPORTED_MULTILAYER: return "AAC_DEC_UNSUPPORTED_MULTILAYER";
    case AAC_DEC_UNSUPPORTED_CHANNELCONFIG: return "AAC_DEC_UNSUPPORTED_CHANNELCONFIG";
    case AAC_DEC_UNSUPPORTED_SAMPLINGRATE: return "AAC_DEC_UNSUPPORTED_SAMPLINGRATE";
    case AAC_DEC_INVALID_SBR_CONFIG: return "AAC_DEC_INVALID_SBR_CONFIG";
    case AAC_DEC_SET_PARAM_FAIL: return "AAC_DEC_SET_PARAM_FAIL";
    case AAC_DEC_NEED_TO_RESTART: return "AAC_DEC_NEED_TO_RESTART";
    case AAC_DEC_OUTPUT_BUFFER_TOO_SMALL: return "AAC_DEC_OUTPUT_BUFFER_TOO_SMALL";
    case AAC_DEC_TRANSPORT_ERROR: return "AAC_DEC_TRANSPORT_ERROR";
    case AAC_DEC_PARSE_ERROR: return "AAC_DEC_PARSE_ERROR";
    case AAC_DEC_UNSUPPORTED_EXTENSION_PAYLOAD: return "AAC_DEC_UNSUPPORTED_EXTENSION_PAYLOAD";
    case AAC_DEC_DECODE_FRAME_ERROR: return "AAC_DEC_DECODE_FRAME_ERROR";
    case AAC_DEC_CRC_ERROR: return "AAC_DEC_CRC_ERROR";
    case AAC_DEC_INVALID_CODE_BOOK: return "AAC_DEC_INVALID_CODE_BOOK";
    case AAC_DEC_UNSUPPORTED_PREDICTION: return "AAC_DEC_UNSUPPORTED_PREDICTION";
    case AAC_DEC_UNSUPPORTED_CCE: return "AAC_DEC_UNSUPPORTED_CCE";
    case AAC_DEC_UNSUPPORTED_LFE: return "AAC_DEC_UNSUPPORTED_LFE";
    case AAC_DEC_UNSUPPORTED_GAIN_CONTROL_DATA: return "AAC_DEC_UNSUPPORTED_GAIN_CONTROL_DATA";
    case AAC_DEC_UNSUPPORTED_SBA: return "AAC_DEC_UNSUPPORTED_SBA";
    case AAC_DEC_TNS_READ_ERROR: return "AAC_DEC_TNS_READ_ERROR";
    case AAC_DEC_RVLC_ERROR: return "AAC_DEC_RVLC_ERROR";
    case AAC_DEC_ANC_DATA_ERROR: return "AAC_DEC_ANC_DATA_ERROR";
    case AAC_DEC_TOO_SMALL_ANC_BUFFER: return "AAC_DEC_TOO_SMALL_ANC_BUFFER";
    case AAC_DEC_TOO_MANY_ANC_ELEMENTS: return "AAC_DEC_TOO_MANY_ANC_ELEMENTS";
    default: break;
  }
  // Codes the switch does not list are reported under this name too.
  return "AAC_DEC_UNKNOWN";
}

result::Error fdk_error(const char* prefix, AAC_DECODER_ERROR code) {
  return result::Error(fmt::format("{}: {}", prefix, error_name(code)));
}

}  // namespace

result::Result<AacDecoder> AacDecoder::make() {
  // The object owns the handle from the moment it is opened, so the early returns below close it
  // through the destructor.
  AacDecoder dec;
  dec.handle_ = aacDecoder_Open(TT_MP4_ADTS, 1);
  if (dec.handle_ == nullptr) return fdk_error("fdk", AAC_DEC_OUT_OF_MEMORY);
  // With the minimum and the maximum both at 2, mono is raised to two channels and larger layouts
  // are mixed down to two.
  for (const AACDEC_PARAM param : {AAC_PCM_MIN_OUTPUT_CHANNELS, AAC_PCM_MAX_OUTPUT_CHANNELS}) {
    if (const AAC_DECODER_ERROR e = aacDecoder_SetParam(dec.handle_, param, 2); e != AAC_DEC_OK) {
      return fdk_error("fdk", e);
    }
  }
  // Measured before the first fill, when all of the buffer is free, so this is its full size.
  // buffered depends on that.
  UINT free = 0;
  aacDecoder_GetFreeBytes(dec.handle_, &free);
  dec.buffer_size_ = free;
  dec.work_.assign(kWorkSamples, 0);
  return dec;
}

// The exchange leaves the source without a handle, so its destructor closes nothing and a later
// decode on it returns AAC_DEC_INVALID_HANDLE.
AacDecoder::AacDecoder(AacDecoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      work_(std::move(other.work_)),
      channels_(other.channels_),
      sample_rate_(other.sample_rate_),
      output_delay_(other.output_delay_),
      buffer_size_(other.buffer_size_),
      frame_errors_(other.frame_errors_),
      last_error_(std::move(other.last_error_)) {}

AacDecoder& AacDecoder::operator=(AacDecoder&& other) noexcept {
  // Without this test a self-move would close the handle and then go on using it.
  if (this != &other) {
    if (handle_ != nullptr) aacDecoder_Close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    work_ = std::move(other.work_);
    channels_ = other.channels_;
    sample_rate_ = other.sample_rate_;
    output_delay_ = other.output_delay_;
    buffer_size_ = other.buffer_size_;
    frame_errors_ = other.frame_errors_;
    last_error_ = std::move(other.last_error_);
  }
  return *this;
}

AacDecoder::~AacDecoder() {
  if (handle_ != nullptr) aacDecoder_Close(handle_);
}

// Returns the samples of every frame completed by these bytes. An empty result without an error is
// normal when they only add to an unfinished frame.
result::Result<std::vector<std::int16_t>> AacDecoder::decode(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out;
  if (handle_ == nullptr) return fdk_error("fdk decode", AAC_DEC_INVALID_HANDLE);
  // Kept so that a restart can go back to the first byte of this call.
  const std::span<const std::uint8_t> call_bytes = bytes;
  // Bytes of an earlier call wait in the library: the start of a frame that
  // these bytes were to complete.
  bool held = buffered() > 0;
  std::optional<AAC_DECODER_ERROR> failed;  // the first frame error of this call
  while (!bytes.empty()) {
    // The library reads through a non-const pointer but does not write.
    UCHAR* data = const_cast<UCHAR*>(bytes.data());
    // The library counts in 32 bits, so a longer span is fed over several rounds.
    const UINT size = static_cast<UINT>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    UINT left = size;
    if (const AAC_DECODER_ERROR e = aacDecoder_Fill(handle_, &data, &size, &left); e != AAC_DEC_OK) {
      return fdk_error("fdk fill", e);
    }
    // Fill lowers left to what it did not accept. Of 1000 bytes with 200 left over, 800 were taken
    // and the next round starts at byte 800.
    const std::size_t taken = size - left;
    bool restart = false;
    for (;;) {
      const std::size_t before = buffered();
      const AAC_DECODER_ERROR e =
          aacDecoder_DecodeFrame(handle_, work_.data(), static_cast<INT>(work_.size()), 0);
      // The usual end of a drain: what remains is less than a frame and waits in the library for
      // more input.
      if (e == AAC_DEC_NOT_ENOUGH_BITS) break;
      if (e != AAC_DEC_OK) {
        // The frame is lost and decoding goes on at the next one.
        ++frame_errors_;
        last_error_ = fmt::format("fdk decode: {}", error_name(e));
        if (!failed) failed = e;
        if (held && out.empty()) {
          // The rest an earlier call left was broken (its frame's bytes
          // were lost on the way) and took the start of these bytes with
          // it: drop it and decode these bytes from their first frame.
          aacDecoder_SetParam(handle_, AAC_TPDEC_CLEAR_BUFFER, 1);
          restart = true;
          break;
        }
        // Otherwise the library searches the next sync word itself; without
        // progress the rest waits for more bytes.
        if (buffered() == before) break;
        continue;
      }
      const CStreamInfo* info = aacDecoder_GetStreamInfo(handle_);
      if (info == nullptr) break;
      // Negative values are raised to 0 before the conversion, which would otherwise turn them
      // into huge unsigned numbers.
      sample_rate_ = static_cast<std::uint32_t>(std::max(info->sampleRate, 0));
      channels_ = static_cast<unsigned>(std::max(info->numChannels, 0));
      output_delay_ = info->outputDelay;
      // frameSize counts samples per channel, so 1024 with two channels gives 2048 values. The cap
      // keeps the copy inside work_.
      const std::size_t produced =
          std::min<std::size_t>(work_.size(), static_cast<std::size_t>(channels_) *
                                                  static_cast<std::size_t>(std::max(info->frameSize, 0)));
      out.insert(out.end(), work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(produced));
    }
    if (restart) {
      // With held cleared, a restart happens at most once per call. Nothing had been output before
      // it, so going back to the start repeats no samples.
      held = false;
      bytes = call_bytes;
      continue;
    }
    // Nothing was accepted even after draining, so another round would offer the same bytes again
    // without end.
    if (taken == 0) break;
    bytes = bytes.subspan(taken);
  }
  // The call fails over broken frames only if it yielded no samples, and then names the first
  // error. Otherwise the loss shows only in frame_errors_ and last_error_, which holds the latest
  // one.
  if (failed && out.empty()) return fdk_error("fdk decode", *failed);
  return out;
}

std::size_t AacDecoder::buffered() const {
  UINT free = 0;
  // The handle must not be null here; decode checks that first. A buffer of 8192 bytes with 8000
  // free holds 192. A failed query counts as empty, and the comparison keeps the subtraction from
  // wrapping.
  if (aacDecoder_GetFreeBytes(handle_, &free) != AAC_DEC_OK) return 0;
  return free < buffer_size_ ? buffer_size_ - free : 0;
}

}  // namespace quorvel::adec
