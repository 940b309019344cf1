// AAC-LC encoder: interleaved 16-bit PCM in, ADTS frames with 90 kHz
// presentation times out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

struct AACENCODER;

namespace quorvel::aenc {

// One encoded frame: an ADTS header followed by the raw AAC data.
struct AacFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t pts = 0;  // 90 kHz ticks from the encoder's own start

  bool operator==(const AacFrame&) const = default;
};

// Wraps one FDK-AAC encoder instance (constant bitrate, ADTS, no SBR).
// Accepts blocks of any size and buffers samples until a whole frame is
// present. Samples still buffered when it is dropped are lost.
class AacEncoder {
 public:
  // 44100 or 48000 Hz, 1 or 2 channels.
  static result::Result<AacEncoder> make(std::uint32_t sample_rate, unsigned channels,
                                         std::uint32_t bitrate_kbps);

  AacEncoder(AacEncoder&& other) noexcept;
  AacEncoder& operator=(AacEncoder&& other) noexcept;
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;
  ~AacEncoder();

  // Buffers `samples` (interleaved) and encodes every whole frame now present.
  // On an encoding error the frames of this call are discarded and the
  // samples not yet consumed stay buffered.
  result::Result<std::vector<AacFrame>> push(std::span<const std::int16_t> samples);

  unsigned channels() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  // Samples per channel in one AAC frame (1024 for AAC-LC).
  std::uint32_t frame_length() const { return frame_length_; }
  // The library's encoder delay in samples per channel.
  std::uint32_t delay() const { return delay_; }
  std::uint64_t frames_out() const { return frames_out_; }
  // Samples (all channels) waiting for a whole frame.
  std::size_t buffered() const { return input_.size(); }

 private:
  AacEncoder() = default;

  AACENCODER* handle_ = nullptr;
  std::vector<std::int16_t> input_;
  std::vector<std::uint8_t> output_;
  unsigned channels_ = 0;
  std::uint32_t frame_length_ = 0;
  std::uint64_t frames_out_ = 0;
  std::uint32_t delay_ = 0;
  std::uint32_t sample_rate_ = 0;
};

}  // namespace quorvel::aenc
