/*
 * Runs the header parsers through tables of inputs: a cookie looked up by name, Basic credentials,
 * and percent-decoding. The loops use EXPECT, so a wrong row is reported with its input and the
 * rows after it still run.
 */
#include "auth/auth_header.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace quorvel::auth {
namespace {

std::string b64(std::string_view text) {
  return base64::encode(base64::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The name must match whole and in the same case, and the first match wins. An empty value is
// found as "", which differs from no cookie at all. Only the first "=" splits, so "a=b" survives
// as a value.
TEST(CookieHeader, FindsTheNamedCookie) {
  const std::optional<std::string> none;
  const struct {
    const char* header;
    std::optional<std::string> value;
  } cases[] = {
      {"theme=dark; quorvel_session=abc123; lang=en", "abc123"},
      {"quorvel_session=first; quorvel_session=second", "first"},
      {"  quorvel_session=padded  ;x=1", "padded"},
      {"quorvel_session=", ""},
      {"quorvel_session", none},
      {"quorvel_sessionid=zzz; other=1", none},
      {"quorvel_sessionid=zzz; quorvel_session=real", "real"},
      {"Quorvel_session=abc", none},
      {"quorvel_session=a=b", "a=b"},
      {"", none},
      {";;", none},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie(c.header, "quorvel_session"), c.value) << c.header;
}

// The split comes before percent-decoding: "id%3Aa:s%3Ab+c" gives "id:a" and "s:b+c", where
// decoding first would cut the id at "id".
TEST(BasicHeader, CredentialsOrNothing) {
  using Pair = std::pair<std::string, std::string>;
  const std::optional<Pair> none;
  const struct {
    std::string header;
    std::optional<Pair> credentials;
  } cases[] = {
      {"Basic " + b64("qc_0123456789abcdef:qs_secret"), Pair{"qc_0123456789abcdef", "qs_secret"}},
      {"Basic   " + b64("id:secret") + "  ", Pair{"id", "secret"}},
      {"Basic " + b64("id:sec:ret"), Pair{"id", "sec:ret"}},  // only the first colon splits
      {"Basic " + b64("id%3Aa:s%3Ab+c"), Pair{"id:a", "s:b+c"}},  // "+" stays
      {"Basic " + b64(":"), Pair{"", ""}},
      {"basic " + b64("id:secret"), none},
      {"Basic " + b64("no colon here"), none},
      {"Basic " + b64("id:\xff\xfe"), none},  // not UTF-8
      {"Basic " + b64("id:secre").substr(0, 11), none},  // padding missing
      {"Basic", none},
      {"Basic ", none},
      {"Bearer abc", none},
  };
  for (const auto& c : cases) EXPECT_EQ(basic(c.header), c.credentials) << c.header;
}

TEST(PercentDecode, Table) {
  // A "%" without two hex digits stays as it is, and reading goes on at the next character, so
  // "%%41" gives "%A". Decoded bytes that are not UTF-8 become U+FFFD.
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"%41", "A"},
      {"%c3%a9", "\xc3\xa9"},
      {"%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"50%2", "50%2"},
      {"%zz1", "%zz1"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%FF", "\xef\xbf\xbd"},
      {"x%ffy", "x\xef\xbf\xbdy"},
      {"%e2%82", "\xef\xbf\xbd"},  // one truncated sequence, one replacement
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), std::string(c.decoded)) << c.text;
  // Outside the table because its const char* fields would end at the zero byte.
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace quorvel::auth
