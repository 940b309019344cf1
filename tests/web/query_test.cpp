/*
 * Checks how a raw query string is turned into a typed struct, and the plain-text 400 that answers
 * it when it cannot be. A table ties field names to struct members; read_query takes it with the
 * raw text and yields either the filled struct or a Reply. The splitting into decoded name and
 * value pairs is tested by itself.
 */
#include "web/query.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::web {
namespace {

struct Q {
  std::optional<bool> keep_local;
  double wait = 0;
  std::string since;
  std::optional<std::uint32_t> seconds;
  std::int16_t offset = 0;
};
// The member's type decides how its text is read. No field here is required, so an empty query
// still gives a Q.
const QueryTable<Q> kTable = {query_field("keep_local", &Q::keep_local), query_field("wait", &Q::wait),
                              query_field("since", &Q::since), query_field("seconds", &Q::seconds),
                              query_field("offset", &Q::offset)};

std::string refusal(std::string_view raw) {
  auto read = read_query(raw, kTable);
  // An accepted query shows up as the text "read" in the comparison instead of as an exception
  // from std::get.
  if (!std::holds_alternative<Reply>(read)) return "read";
  const Reply& r = std::get<Reply>(read);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  return r.body;
}

TEST(QueryReader, ValuesAreFormDecodedAndReadByType) {
  // Decoding comes before the number is read, so %2B7 becomes "+7" and gives 7. The unknown name
  // other is ignored.
  auto q = std::get<Q>(read_query("since=ab%2Bc+d&wait=2.5&keep_local=false&&other=x&seconds=%2B7&offset=-32768", kTable));
  EXPECT_EQ(q.since, "ab+c d");
  EXPECT_EQ(q.wait, 2.5);
  EXPECT_EQ(q.keep_local, false);
  EXPECT_EQ(q.seconds, 7u);
  EXPECT_EQ(q.offset, -32768);
  auto empty = std::get<Q>(read_query("", kTable));
  EXPECT_FALSE(empty.keep_local);
  EXPECT_FALSE(empty.seconds);
  EXPECT_TRUE(std::isinf(std::get<Q>(read_query("wait=inf", kTable)).wait));
  EXPECT_TRUE(std::isnan(std::get<Q>(read_query("wait=NaN", kTable)).wait));
  EXPECT_EQ(std::get<Q>(read_query("wait=-3", kTable)).wait, -3.0);
  EXPECT_EQ(std::get<Q>(read_query("wait=1e400", kTable)).wait, HUGE_VAL);
}

// Form decoding never refuses: an escape that does not read stays as
// written, bytes that are no UTF-8 become U+FFFD, empty pieces are skipped.
TEST(QueryPairs, EveryPieceReadsAndNoneRefuses) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The split is at the first raw "=", before decoding: a%3Db=c==d gives the name "a=b" and the
  // value "c==d".
  const struct {
    std::string_view raw;
    Pairs pairs;
  } cases[] = {
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2B", {{"a", "+"}}},
      {"a=50%", {{"a", "50%"}}},
      {"a=%", {{"a", "%"}}},
      {"a=%zz&b=%4", {{"a", "%zz"}, {"b", "%4"}}},
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
      {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
      {"a%3Db=c==d", {{"a=b", "c==d"}}},
      {"=x", {{"", "x"}}},
      {"a&&b&", {{"a", ""}, {"b", ""}}},
      {"&", {}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_pairs(c.raw), c.pairs) << c.raw;
  // A value with a stray percent sign reads as written.
  EXPECT_EQ(std::get<Q>(read_query("since=50%&wait=1", kTable)).since, "50%");
}

TEST(QueryReader, RefusalTexts) {
  const std::string head = "Failed to deserialize query string: ";
  struct Case {
    std::string raw, expected;
  };
  // A minus sign is a bad digit to the unsigned seconds, while offset=-32769, one below the int16
  // range, is too small. Names are case-sensitive: Wait is unknown, so its x is never parsed and
  // the repeated since is what gets refused.
  const std::vector<Case> cases = {
      {"keep_local=yes", head + "keep_local: provided string was not `true` or `false`"},
      {"keep_local=True", head + "keep_local: provided string was not `true` or `false`"},
      {"keep_local", head + "keep_local: provided string was not `true` or `false`"},
      {"keep_local=true&keep_local=true", head + "duplicate field `keep_local`"},
      {"wait=soon", head + "wait: invalid float literal"},
      {"wait=", head + "wait: cannot parse float from empty string"},
      {"wait=0x10", head + "wait: invalid float literal"},
      {"seconds=", head + "seconds: cannot parse integer from empty string"},
      {"seconds=-1", head + "seconds: invalid digit found in string"},
      {"seconds=1.5", head + "seconds: invalid digit found in string"},
      {"seconds=4294967296", head + "seconds: number too large to fit in target type"},
      {"offset=-32769", head + "offset: number too small to fit in target type"},
      {"offset=%2B", head + "offset: invalid digit found in string"},
      {"seconds=+7", head + "seconds: invalid digit found in string"},  // "+" is a space
      {"Wait=x&since=a&since=b", head + "duplicate field `since`"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.raw), c.expected) << c.raw;

  struct Need {
    std::string id;
  };
  // The third argument makes id required; x is unknown and does not stand in for it.
  const QueryTable<Need> need = {query_field("id", &Need::id, true)};
  EXPECT_EQ(std::get<Reply>(read_query("x=1", need)).body, head + "missing field `id`");
}

}  // namespace
}  // namespace quorvel::web
