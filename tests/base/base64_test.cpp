/*
 * Encodes and decodes known pairs in the standard and the URL alphabet, then checks that each
 * decoder answers malformed text with nullopt.
 */
#include "base/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::base64 {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 4648's test vectors, in both alphabets.
TEST(Base64, RfcVectorsRoundTrip) {
  struct Case {
    std::string data, standard, url;
  };
  // The last row is where the alphabets differ: fb ff bf splits into the six-bit values 62, 63,
  // 62, 63, written +/+/ or -_-_.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(bytes_of(c.data)), c.standard) << c.data;
    EXPECT_EQ(decode(c.standard), bytes_of(c.data)) << c.standard;
    EXPECT_EQ(encode_url(bytes_of(c.data)), c.url) << c.data;
    EXPECT_EQ(decode_url(c.url), bytes_of(c.data)) << c.url;
  }
}

TEST(Base64, MalformedTextGivesNothing) {
  // Standard text needs complete padding, at the very end, and no blanks or line breaks.
  for (const char* text : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "-_-_", "Zm9v!A=="}) {
    EXPECT_EQ(decode(text), std::nullopt) << text;
  }
  // URL text takes no padding. "Zm9vY" leaves one character over, six bits, too few for a byte.
  for (const char* text : {"Z", "Zg==", "+/+/", "Zm9vY", "Zm 9v"}) {
    EXPECT_EQ(decode_url(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quorvel::base64
