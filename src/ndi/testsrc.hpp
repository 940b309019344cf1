// The built-in test source "test:WxH@RATE": colour bars, a burnt-in 16-bit
// frame counter and a moving bar, with a 1 kHz tone at -18 dBFS. The counter
// stripe is an exchange format: the delay-proof tools measure a chain in
// frames by reading it back from decoded pictures with `read_counter`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pool.hpp"
#include "media/preview.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::testsrc {

// Largest picture a test source makes.
inline constexpr std::uint32_t kMaxWidth = 7680;
inline constexpr std::uint32_t kMaxHeight = 4320;

struct Spec {
  std::uint32_t width = 0;   // at least 64, a multiple of 4
  std::uint32_t height = 0;  // at least 64, a multiple of 4
  std::int32_t fps_num = 0;  // greater than 0
  std::uint32_t fps_den = 1; // 1 or 1001
  bool interlaced = false;

  bool operator==(const Spec&) const = default;
};

// "test:WxH@RATE" with an optional trailing "p" or "i"; RATE is an integer
// or 23.98, 23.976, 29.97, 59.94. Nothing for any other text.
std::optional<Spec> parse(std::string_view name);

// Draws pictures and makes the tone for one spec.
class Generator {
 public:
  explicit Generator(const Spec& spec);

  // Bytes of one tight I420 picture.
  std::size_t picture_bytes() const;
  // Draws frame `n` into `out` (picture_bytes() long). The bars and the
  // chroma are drawn once per raster and copied; only the counter stripe
  // and the moving bar are drawn per picture.
  void draw(std::uint64_t n, std::span<std::uint8_t> out) const;
  // The next block of the tone, stereo interleaved: one frame's share of
  // 48000 samples a second, the remainder carried to the next block.
  std::vector<std::int16_t> next_audio();

 private:
  Spec spec_;
  std::vector<std::uint8_t> still_;  // the bars and the chroma of every picture
  std::uint64_t carry_ = 0;
  double phase_ = 0.0;
};

// The counter burnt into a picture, or nothing when the stripe is unreadable
// or the picture is smaller than 64 x 64.
std::optional<std::uint16_t> read_counter(const ndi::VideoFrame& frame);

// What the source reports once a second, for the channel's statistics.
struct Figures {
  bool ndi_connected = true;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t fps_n = 0;
  std::uint32_t fps_d = 1;
  std::string source_format = "TEST";
  std::string source_scan;   // "progressive" or "interlaced (TFF)"
  double fps_in = 0.0;       // pictures since the last report per second
  std::uint64_t frames_in = 0;
  std::uint64_t video_dropped = 0;
  std::int32_t audio_rate = 48000;
  std::uint32_t audio_channels = 2;
  std::uint64_t audio_blocks_in = 0;
  std::array<double, 2> audio_peak_dbfs{-100.0, -100.0};  // of the last block
  preview::Meter meter;                                    // of the last block
};

// Where the source's output goes. The sends never wait: false means the
// queue was full and the item is dropped. A refused picture is left as it
// was, so that its buffer serves the next one.
struct Outputs {
  std::function<bool(ndi::VideoFrame&&)> video;
  // Where the pictures' buffers come from, and where their consumers hand
  // them back; the source keeps a small pool of its own when none is given.
  pool::SharedBuffers buffers;
  std::function<bool(ndi::AudioFrame&&)> audio;
  // The channel's reference clock in nanoseconds (read under its mutex).
  std::function<std::uint64_t()> clock_ns;
  // A line for the statistics record's event log.
  std::function<void(const std::string&)> log;
  // The figures, once a second (the receiver also keeps the peak hold).
  std::function<void(const Figures&)> figures;
};

// The body of the source's thread: one picture and one audio block per
// frame period on an absolute schedule, until `stop` is set (seen within
// 100 ms). `preview` may be null.
void run(const Spec& spec, const std::atomic<bool>& stop, const Outputs& out, preview::Preview* preview);

}  // namespace quorvel::testsrc
