/*
 * Lowercases the word, then compares it whole with three spellings per codec, so "AVC" and "H.264"
 * both give h264.
 */
#include "config/codec_word.hpp"

#include "base/text.hpp"

namespace quorvel::codec {

std::optional<Codec> Codec::parse(std::string_view word) {
  const std::string w = text::ascii_lower(word);
  if (w == "h264" || w == "h.264" || w == "avc") return Codec{h264};
  if (w == "h265" || w == "h.265" || w == "hevc") return Codec{hevc};
  return std::nullopt;
}

}  // namespace quorvel::codec
