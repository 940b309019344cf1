#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace quorvel::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE2\x80\x83", "x"},  // no-break space, em space
      {"\xE3\x80\x80", ""},           // ideographic space only
      {"é", "é"},
      {"\xC3\xA9 ", "\xC3\xA9"},  // a trailing space after a two-byte letter
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(blank(" \t"));
  EXPECT_FALSE(blank(" x "));
}

TEST(Text, CommaListsDropEmptyItems) {
  EXPECT_EQ(split_list(" 10.0.0.5 , ,10.0.0.6,"), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_TRUE(split_list(" , ,").empty());
  EXPECT_TRUE(split_list("").empty());
  EXPECT_EQ(join({"studio", "mcr"}, ","), "studio,mcr");
  EXPECT_EQ(ascii_lower("DeBUG É"), "debug É");
}

TEST(Text, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain É text \\ as is", "plain É text \\ as is"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7f"},
      {"csi\xc2\x9b" "2J\xc2\x80 \xc2\xa0\xc2\xa9", "csi\\u009b2J\\u0080 \xc2\xa0\xc2\xa9"},  // C1 only
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Text, LossyUtf8ReplacesEachIllFormedSequence) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xff" "b\xfe", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},             // a truncated sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate, byte by byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(Text, ReadableCutsByCharactersAfterMendingAndEscapes) {
  const struct {
    std::string in;
    std::size_t chars;
    std::string out;
  } cases[] = {
      {"plain", std::string::npos, "plain"},
      {"abcdef", 3, "abc"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // characters, not bytes
      {"a\xff" "bc", 2, "a\xef\xbf\xbd"},
      {"a\r\nb\x1b[2J", std::string::npos, "a\\r\\nb\\x1b[2J"},
      {"\n\n\n", 4, "\\n\\n"},  // an escape counts as what it shows
      {"ab\x1b", 5, "ab"},  // never half an escape
      {"ab\xc3", 5, "ab\xef\xbf\xbd"},  // a sequence cut short at the end
      {"日本語テキスト", 3, "日本語"},
      {"tab\there", std::string::npos, "tab\\there"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(readable(c.in, c.chars), c.out) << c.in;
  // A huge text: only its head is read, and a character cut at the read's
  // edge is not kept half.
  std::string huge(30 * 1000 * 1000, 'x');
  huge.replace(0, 3, "\xe2\x82\xac");
  const std::string head = readable(huge, 120);
  EXPECT_EQ(head, "\xe2\x82\xac" + std::string(119, 'x'));
  EXPECT_EQ(readable(std::string(10, '\xe2'), 4), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, DecimalsAreTheShortestDigitsWrittenOutWithoutAnExponent) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {7.0, "7"},
      {7.5, "7.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-50.0, "-50"},
      {-2.5, "-2.5"},
      {0.00001, "0.00001"},
      {2.5e-7, "0.00000025"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.3, "0.3"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e308, "1" + std::string(308, '0')},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal(c.value), c.text) << c.text;

  // The ends of the range: every digit written, and each reads back as itself.
  for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                         std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()}) {
    const std::string text = decimal(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  EXPECT_EQ(decimal(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_TRUE(decimal(std::numeric_limits<double>::max()).starts_with("17976931348623157"));
  EXPECT_EQ(decimal(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace quorvel::text
