// AAC decoder: ADTS bytes in, interleaved two-channel 16-bit PCM out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

struct AAC_DECODER_INSTANCE;

namespace quorvel::adec {

// Wraps one FDK-AAC decoder instance for ADTS. Mono is spread to both
// channels and multichannel mixed down to two. After an error the decoder
// stays usable for the next bytes.
class AacDecoder {
 public:
  // Size of the work buffer one frame is decoded into, in samples.
  static constexpr std::size_t kWorkSamples = 16384;

  static result::Result<AacDecoder> make();

  AacDecoder(AacDecoder&& other) noexcept;
  AacDecoder& operator=(AacDecoder&& other) noexcept;
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;
  ~AacDecoder();

  // Feeds whole or partial ADTS frames; an incomplete frame waits inside the
  // decoder for the next call. Gives the samples of every frame completed,
  // back to back, possibly none. A frame that cannot be decoded is skipped
  // (counted in `frame_errors`) and decoding resumes at the next frame; a
  // broken rest of an earlier call is dropped rather than let it take the
  // first frame of these bytes with it. The call fails with "fdk decode: ..."
  // only when such a frame left it with no samples at all.
  result::Result<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> bytes);

  // Of the last decoded frame; 0 before the first.
  unsigned channels() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  // Sample frames by which what comes out lags what went in: the library's
  // output limiter and its concealment hold that much back (1744 at 48 kHz
  // by default). A frame's samples come out that much after its time.
  std::uint32_t output_delay() const { return output_delay_; }
  // Frames skipped as undecodable since creation, and the text of the last.
  std::uint64_t frame_errors() const { return frame_errors_; }
  const std::string& last_error() const { return last_error_; }

 private:
  AacDecoder() = default;
  // Bytes waiting in the library's input buffer.
  std::size_t buffered() const;

  AAC_DECODER_INSTANCE* handle_ = nullptr;
  std::vector<std::int16_t> work_;
  unsigned channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t output_delay_ = 0;
  std::size_t buffer_size_ = 0;  // of the library's input buffer
  std::uint64_t frame_errors_ = 0;
  std::string last_error_;
};

}  // namespace quorvel::adec
