/*
 * Checks the words accepted as codec names: case does not matter and each codec has several
 * spellings, but a leading space, an empty word or an unknown name gives no codec.
 */
#include "codec.hpp"

#include <gtest/gtest.h>

namespace quorvel::codec {
namespace {

TEST(CodecParse, Words) {
  const struct {
    const char* word;
    std::optional<Codec> codec;
  } cases[] = {
      {"h264", Codec{Codec::h264}}, {"H.264", Codec{Codec::h264}}, {"AVC", Codec{Codec::h264}},
      {"h265", Codec{Codec::hevc}}, {"h.265", Codec{Codec::hevc}}, {"HeVc", Codec{Codec::hevc}},
      {" h264", std::nullopt},      {"", std::nullopt},             {"mpeg2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Codec::parse(c.word), c.codec) << c.word;
}

}  // namespace
}  // namespace quorvel::codec
