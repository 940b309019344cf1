// Feeds any bytes to the AAC decoder as the demux thread does, one audio PES
// payload after another (the input cut into pieces whose sizes its own bytes
// choose), and checks what comes out: two-channel samples whole frames of,
// and a decoder that keeps going after every error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/adec.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto made = quorvel::adec::AacDecoder::make();
  require(made.ok());
  quorvel::adec::AacDecoder& dec = *made;
  const std::span<const std::uint8_t> bytes(data, size);
  std::size_t at = 0;
  std::uint64_t errors = 0;
  while (at < size) {
    // A piece of 1 to 2048 bytes, its size from the byte at the cut.
    const std::size_t piece = std::min<std::size_t>(size - at, 1 + (std::size_t{bytes[at]} * 8 + at) % 2048);
    auto pcm = dec.decode(bytes.subspan(at, piece));
    if (pcm.ok()) {
      require(pcm->size() % 2 == 0);
      if (!pcm->empty()) {
        require(dec.channels() == 2);
        require(dec.sample_rate() >= 7350 && dec.sample_rate() <= 96000);
      }
    } else {
      require(pcm.error().full().rfind("fdk ", 0) == 0);
    }
    require(dec.frame_errors() >= errors);
    errors = dec.frame_errors();
    at += piece;
  }
  auto nothing = dec.decode({});
  require(nothing.ok() && nothing->empty());
  return 0;
}
