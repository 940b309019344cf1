// The video codec words of the configuration, apart from the codec factory
// (media/codec) so the settings checks need none of the codec libraries.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::codec {

// The video codec of a stream: H.264 or HEVC.
struct Codec {
  enum Kind { h264, hevc };
  Kind kind;

  // "h264", "h.264", "avc" and "h265", "h.265", "hevc", in any ASCII letter
  // case and untrimmed; anything else is no codec.
  static std::optional<Codec> parse(std::string_view word);

  bool operator==(const Codec&) const = default;
};

}  // namespace quorvel::codec
