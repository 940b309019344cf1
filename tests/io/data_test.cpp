#include "io/data.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvel::data {
namespace {

using namespace std::string_literals;

TEST(Unescape, ResolvesTheFiveEscapesAndKeepsTheRest) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(\\)", "\\"},
      {R"(a\nb)", "a\nb"},
      {R"(\r\n)", "\r\n"},
      {R"(\t)", "\t"},
      {R"(A\0B)", "A\0B"s},
      {R"(\x\)", R"(\x\)"},         // an unknown escape and a trailing backslash stay
      {R"(\)", R"(\)"},
      {R"(\\n)", R"(\n)"},          // an escaped backslash does not start another escape
      {R"(\\\n)", "\\\n"},
      {R"(\N\R\T)", R"(\N\R\T)"},   // escapes are lower-case only
      {R"(\1)", R"(\1)"},           // no numeric escapes
      {"caf\u00e9\\n", "caf\u00e9\n"},
      {"\\\u00e9", "\\\u00e9"},     // a backslash before a multi-byte character stays
      {R"(LOGIN\r\n)", "LOGIN\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace quorvel::data
