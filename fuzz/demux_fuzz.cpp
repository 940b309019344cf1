// Feeds any byte stream to the demultiplexer the way the decoder does (cut at
// sync bytes into 188-byte packets), plus the slices of wrong length that a
// careless caller could hand it, and checks what comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "media/demux.hpp"

namespace {

using namespace quorvel::demux;

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const Es& unit) {
  if (const auto* v = std::get_if<Video>(&unit)) {
    require(!v->data.empty() && v->data.size() <= kMaxVideoPes);
    require(v->pts.has_value() == v->dts.has_value());
    require(!v->pts || *v->pts < (std::uint64_t{1} << 33));
    require(!v->dts || *v->dts < (std::uint64_t{1} << 33));
  } else if (const auto* a = std::get_if<Audio>(&unit)) {
    require(!a->data.empty() && a->data.size() <= kMaxAudioPes);
    require(!a->pts || *a->pts < (std::uint64_t{1} << 33));
  } else {
    const auto& s = std::get<Scte>(unit).section;
    require(s.size() >= 3 && s.size() <= 4096);
    require(s.size() == ((static_cast<std::size_t>(s[1] & 0x0F) << 8) | s[2]) + 3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  Demux demux;
  std::uint64_t pushed = 0;
  std::size_t at = 0;
  while (at + 188 <= size) {
    if (stream[at] != 0x47) {
      ++at;
      continue;
    }
    if (at + 188 < size && stream[at + 188] != 0x47) {
      // Where the stream loses sync, also offer the cut packet: a slice of
      // wrong length changes nothing.
      const std::uint64_t before = demux.packets();
      require(demux.push(stream.subspan(at, 1 + stream[at + 188] % 187)).empty());
      require(demux.packets() == before);
    }
    for (const Es& unit : demux.push(stream.subspan(at, 188))) check(unit);
    ++pushed;
    at += 188;
  }
  require(demux.push(stream.subspan(at)).empty());
  for (const Es& unit : demux.flush()) check(unit);
  require(demux.flush().empty());
  require(demux.packets() == pushed);
  require(demux.cc_errors() <= pushed && demux.pcr_count() <= pushed);
  return 0;
}
