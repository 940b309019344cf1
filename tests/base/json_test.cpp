/*
 * Pins down the JSON layer from both ends: the exact text written for numbers, strings and whole
 * documents, and what the parser accepts, refuses and says about it. Many tests loop over a table
 * of cases and print the input or expected text on failure, so the broken row can be found.
 * Value::parse, the JSON library's own parser, builds expected documents. The later tests cover
 * describing values, comparing them strictly, finding non-finite floats, and locating values and
 * repeated keys in the source text.
 */
#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace quorvel::json {
namespace {

// The rows sit on both sides of the switch to exponents: 0.00001 and 1e15 are still plain
// decimals, 1e-6 and 1e16 are not. A whole number keeps ".0" so it reads back as a float, and the
// sign of -0.0 survives. JSON has no NaN or infinity, so these become null.
TEST(JsonNumbers, DoublesAreWrittenShortestInTheDocumentLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {-50.0, "-50.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
  }
}

TEST(JsonNumbers, FloatsAreShortestAtTheirOwnWidth) {
  EXPECT_EQ(format_float(0.3f), "0.3");
  EXPECT_EQ(format_float(2.0f), "2.0");
  // The same value widened to 64 bits needs all its digits.
  EXPECT_EQ(format_double(static_cast<double>(0.3f)), "0.30000001192092896");
}

TEST(JsonNumbers, WrittenTextReadsBackToTheSameValue) {
  // Among these, 1.0 / 3.0 has no short decimal form, 4.9e-324 is the smallest positive double,
  // and the last value lies just below 1e16, where the exponent form starts.
  for (double v : {0.1, 1.0 / 3.0, 6.02214076e23, 4.9e-324, 1e-5, 9.999999999999999e15}) {
    auto parsed = parse(format_double(v));
    ASSERT_TRUE(parsed) << format_double(v);
    EXPECT_EQ(parsed->get<double>(), v);
  }
}

// Quotes, backslashes and control bytes below 0x20 are escaped, with short forms where JSON has
// them. 0x7f, the slash and UTF-8 letters pass through as they are.
TEST(JsonText, EscapesOnlyWhatJsonNeeds) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\tb", R"("a\tb")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"é/ü", "\"é/ü\""},
      {"\x7f", "\"\x7f\""},
      {"12:00:01 ab\ncd \"é\" end", R"("12:00:01 ab\ncd \"é\" end")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << c.out;
    std::string appended = "[";
    append_quoted(appended, c.in);
    EXPECT_EQ(appended, std::string("[") + c.out);
  }
}

TEST(JsonText, StrayBytesBecomeReplacementCharacters) {
  // A byte that is not UTF-8 would make the written document unreadable.
  EXPECT_EQ(quote("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(quote("\xC3"), "\"\xEF\xBF\xBD\"");
}

TEST(JsonUtf8, Validation) {
  EXPECT_TRUE(valid_utf8("plain ascii"));
  EXPECT_TRUE(valid_utf8("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xE2\x82"));          // cut short
}

// Lines and columns count from 1, and the place is the byte where parsing fails: in "  tru}" the
// brace at column 6, not the start of the word.
TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
  const struct {
    const char* text;
    const char* where;
  } cases[] = {
      {"{\n  \"a\": 1,\n}", "line 3, column 1"},
      {"{\"a\": 1} x", "line 1, column 10"},
      {"// comment\n{}", "line 1, column 1"},
      {"", "line 1, column 1"},
      {"{\"a\":\n  tru}", "line 2, column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.where), std::string::npos) << r.error().text();
  }
}

TEST(JsonParse, ANulByteAfterTheValueIsTrailingData) {
  using namespace std::string_literals;
  const std::string taken = R"({"taken_over":true})";
  const struct {
    std::string text;
    const char* where;
  } cases[] = {
      {taken + "\0"s, "line 1, column 20"},
      {taken + "\0 x"s, "line 1, column 20"},
      {taken + "\0, \"taken_over\": false}"s, "line 1, column 20"},
      {taken + "\0\xFF\xFE"s, "line 1, column 20"},
      {taken + " \n\t\0"s, "line 2, column 2"},
      {"5\0"s, "line 1, column 2"},
  };
  for (const auto& c : cases) {
    for (const auto duplicates : {DuplicateKeys::keep_last, DuplicateKeys::refuse}) {
      auto r = parse(c.text, {duplicates});
      ASSERT_FALSE(r) << testing::PrintToString(c.text);
      EXPECT_EQ(r.error().text(), fmt::format("parse error at {}: syntax error while parsing value - unexpected NUL "
                                              "byte; expected end of input",
                                              c.where));
    }
  }
  // A NUL inside or before the value was refused already.
  EXPECT_FALSE(parse("\0"s + taken));
  EXPECT_FALSE(parse("[\"a\0b\"]"s));
  EXPECT_FALSE(parse("{\"a\":\0}"s));
  // Text read as a C string (no NUL in it) is unchanged.
  EXPECT_TRUE(parse(taken + " \n"));
}

TEST(JsonParse, RefusesAByteOrderMark) {
  auto r = parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("line 1, column 1"), std::string::npos);
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  // 129 opening brackets, so the first one too many is at column 129.
  auto r = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parse error at line 1, column 129: nesting deeper than 128 levels");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse("[\"" + std::string(500, '[') + "\"]"));
  // A syntax error before the limit is reported as such.
  auto early = parse("[x" + nested(kMaxDepth + 1) + "]");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text().find("nesting"), std::string::npos);
}

TEST(JsonParse, RepeatedKeyKeepsTheLastValue) {
  auto r = parse(R"({"a": 1, "b": true, "a": [2]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Value::parse(R"({"a": [2], "b": true})"));
}

TEST(JsonParse, RepeatedKeysCanBeRefused) {
  const ParseOptions refuse{DuplicateKeys::refuse};
  const struct {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"a": 1, "b": true, "a": [2]})", "duplicate field `a`"},
      {R"({"a": 1, "\u0061": 2})", "duplicate field `a`"},  // the same key once decoded
      {R"({"x": {"k": 1, "k": 2}})", "duplicate field `k`"},
      {R"([{"k": 1, "k": 1}])", "duplicate field `k`"},
      // One key in sibling or nested objects is no repetition.
      {R"({"k": {"k": 1}, "j": {"k": 2}})", ""},
      {R"([{"k": 1}, {"k": 2}])", ""},
      {R"({"a": 1, "A": 2})", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text, refuse);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, Value::parse(c.text)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  // Syntax errors are still reported with their place.
  auto syntax = parse(R"({"a": 1,})", refuse);
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().text().find("line 1, column 9"), std::string::npos) << syntax.error().text();
}

TEST(JsonParse, IntegersAndFloatsStayApart) {
  // The last number is 2^64 - 1, the largest a uint64 holds. 1e3 is a whole number, but its
  // exponent makes it a float.
  auto r = parse(R"([5, -5, 5.0, 1e3, 18446744073709551615])");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].is_number_unsigned());
  EXPECT_TRUE((*r)[1].is_number_integer());
  EXPECT_TRUE((*r)[2].is_number_float());
  EXPECT_TRUE((*r)[3].is_number_float());
  EXPECT_EQ((*r)[4].get<std::uint64_t>(), 18446744073709551615u);
}

// "-0" is valid JSON for zero: it reads wherever an unsigned integer does.
TEST(JsonParse, MinusZeroIsZero) {
  auto r = parse(R"([-0, -0.0, -1])");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].is_number_unsigned());
  EXPECT_EQ((*r)[0].get<std::uint64_t>(), 0u);
  EXPECT_TRUE((*r)[1].is_number_float());
  EXPECT_TRUE((*r)[2].is_number_integer());
  std::uint16_t port = 7;
  ASSERT_TRUE(record::Codec<std::uint16_t>::read((*r)[0], port));
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(record::Codec<std::uint16_t>::read((*r)[2], port).error().full(),
            "invalid value: integer `-1`, expected u16");
}

TEST(JsonWriters, TheFirstNonFiniteFloatIsNamedByItsKey) {
  Value doc = Value::parse(R"({"a": [1.5, {"b": 2.0}], "c": 3.0})");
  struct Row {
    const char* path;
    std::string expected;
  };
  const Row rows[] = {{"/a/0", "a.0"}, {"/a/1/b", "a.1.b"}, {"/c", "c"}};
  for (const Row& row : rows) {
    Value v = doc;
    // JSON text cannot spell infinity, so it is put into the parsed copy by pointer. "/a/1/b" must
    // then come back as "a.1.b", with array indexes as path steps.
    v[Value::json_pointer(row.path)] = std::numeric_limits<double>::infinity();
    NonFiniteFinder finder;
    emit(finder, v);
    EXPECT_EQ(finder.first(), row.expected) << row.path;
  }
  NonFiniteFinder finder;
  emit(finder, doc);
  EXPECT_EQ(finder.first(), "");
}

TEST(JsonDescribe, FoundValuesInErrorTexts) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(-3)), "integer `-3`");
  EXPECT_EQ(describe(Value(8090.0)), "floating point `8090.0`");
  EXPECT_EQ(describe(Value("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
  EXPECT_EQ(invalid_length(20, "fewer elements in array").text(),
            "invalid length 20, expected fewer elements in array");
}

// The input has b before a; the output follows the library's sorted object keys. Empty containers
// stay on one line even in the pretty layout.
TEST(JsonWriters, PrettyAndCompactLayouts) {
  const Value v = Value::parse(R"({"b": [1, {"x": null}], "a": {}, "c": [], "d": "t"})");
  EXPECT_EQ(to_text(v, Layout::compact), R"({"a":{},"b":[1,{"x":null}],"c":[],"d":"t"})");
  EXPECT_EQ(to_text(v, Layout::pretty),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": \"t\"\n"
            "}");
  EXPECT_EQ(to_text(Value(2.0), Layout::pretty), "2.0");
}

TEST(JsonWriters, ValueBuilderMakesNonFiniteNull) {
  // Calls come in document order, a key before its value, and take follows the last end. 0.5 is
  // exact in 32 and 64 bits, so the widened number equals the parsed one.
  ValueBuilder b;
  b.begin_array();
  b.number(std::nan(""));
  b.number32(0.5f);
  b.begin_object();
  b.key("k");
  b.unsigned_integer(7);
  b.end_object();
  b.end_array();
  EXPECT_EQ(b.take(), Value::parse(R"([null, 0.5, {"k": 7}])"));
}

// The library's == treats 1, 1u and 1.0 as equal. same has to be stricter, also deep inside arrays
// and objects, which is why {"b": 2} and {"b": 2.0} differ here.
TEST(JsonSame, TellsNumberKindsApartAtEveryDepth) {
  struct Case {
    Value a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {Value(1), Value(1u), false},
      {Value(1), Value(1.0), false},
      {Value(1u), Value(1.0), false},
      {Value(1u), Value(1u), true},
      {Value(-2), Value(-2), true},
      {Value(2.5), Value(2.5), true},
      {Value::parse(R"({"a": [1, {"b": true}]})"), Value::parse(R"({"a": [1, {"b": true}]})"), true},
      {Value::parse(R"({"a": [1, {"b": 2}]})"), Value::parse(R"({"a": [1, {"b": 2.0}]})"), false},
      {Value::parse(R"({"a": 1})"), Value::parse(R"({"a": 1, "b": 1})"), false},
      {Value::parse(R"({"a": 1})"), Value::parse(R"({"b": 1})"), false},
      {Value::parse("[1, 2]"), Value::parse("[2, 1]"), false},
      {Value("x"), Value("x"), true},
      {Value(nullptr), Value(false), false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(same(k.a, k.b), k.same) << k.a.dump() << " / " << k.b.dump();
    // Swapped as well, because a comparison that walks only the keys of its left side would miss
    // the extra key in {"a": 1, "b": 1}.
    EXPECT_EQ(same(k.b, k.a), k.same) << k.b.dump() << " / " << k.a.dump();
  }
}

TEST(JsonWhere, ValuesKeysAndRepeatsOfAText) {
  const std::string text = "{\"a\": [1, {\"b\\u0022\": \"x,]}\"}],\n \"c\" : {\"d\":null}, \"a\\n\": 2}";
  ASSERT_TRUE(parse(text));
  // A span holds the offsets of its first and last byte, both inclusive, hence the + 1. In a path
  // a string step is an object key and a number step an array index.
  const auto at = [&](const std::vector<Step>& path) {
    const auto span = locate(text, path);
    return span ? std::string(text.substr(span->first, span->last - span->first + 1)) : std::string("none");
  };
  EXPECT_EQ(at({}), text);
  EXPECT_EQ(at({std::string("a"), std::size_t{1}, std::string("b\"")}), "\"x,]}\"");
  EXPECT_EQ(at({std::string("c"), std::string("d")}), "null");
  EXPECT_EQ(at({std::string("a"), std::size_t{0}}), "1");
  EXPECT_EQ(at({std::string("a\n")}), "2");
  EXPECT_EQ(at({std::string("a"), std::size_t{2}}), "none");
  EXPECT_EQ(at({std::string("zz")}), "none");
  const auto keys = keys_at(text, {});
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].first, "c");
  EXPECT_EQ(text[keys[1].second], '"');
  EXPECT_EQ(line_column(text, keys[1].second), (std::pair<std::size_t, std::size_t>{2, 4}));
  EXPECT_FALSE(first_repeat(text));

  const std::string twice = R"([{"x": 1}, {"k": {"y": 1, "y": 2}, "k": 3}])";
  const auto repeat = first_repeat(twice);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->key, "y");  // met before the outer "k" is met again
  // The path leads to the object that holds the repeat. The offset is again that of the key's
  // closing quote, so stepping back 2 yields the whole "y".
  EXPECT_EQ(repeat->path, (std::vector<Step>{std::size_t{1}, std::string("k")}));
  EXPECT_EQ(twice.substr(repeat->offset - 2, 3), "\"y\"");
  EXPECT_EQ(valid_utf8_prefix("ab\xc3\xa9\xff"), 4u);
}

}  // namespace
}  // namespace quorvel::json
