/*
 * Checks how controller results, channel and block names and JSON bodies become HTTP replies.
 * outcome and not_found_or map a result to a status and body. The readers of a request return
 * either the parsed value or a ready 400 Reply, so their tests ask which one is held before
 * reading it. Bodies are compared as exact text, which fixes key order and escaping too.
 */
#include "web/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorvel::web {
namespace {

result::Status failure(const std::string& text) { return result::Error(text); }

TEST(ReplyMapping, ControllerResults) {
  // The prefix "LOCKED: " is cut, with its space, as often as it repeats: "LOCKED: LOCKED: twice"
  // leaves "twice". "LOCKED:no space" is still a 403 but keeps its whole text. The two functions
  // part at "no channel 9", 400 against 404; "no channels here" must not be taken for it.
  const struct {
    result::Status result;
    Reply outcome;       // through `outcome`
    Reply not_found_or;  // through `not_found_or`
  } cases[] = {
      {result::ok(), {200, R"({"ok":true})"}, {200, R"({"ok":true})"}},
      {failure("LOCKED: the delay is locked to web:alice"),
       {403, R"({"error":"ERR_LOCKED","message":"the delay is locked to web:alice"})"},
       {403, R"({"error":"ERR_LOCKED","message":"the delay is locked to web:alice"})"}},
      {failure("LOCKED:no space"), {403, R"({"error":"ERR_LOCKED","message":"LOCKED:no space"})"},
       {403, R"({"error":"ERR_LOCKED","message":"LOCKED:no space"})"}},
      {failure("LOCKED: LOCKED: twice"), {403, R"({"error":"ERR_LOCKED","message":"twice"})"},
       {403, R"({"error":"ERR_LOCKED","message":"twice"})"}},
      {failure("locked: lower case"), {400, R"({"error":"locked: lower case"})"},
       {400, R"({"error":"locked: lower case"})"}},
      {failure("no channel 9 — this process has 1, 2"), {400, R"({"error":"no channel 9 — this process has 1, 2"})"},
       {404, R"({"error":"no channel 9 — this process has 1, 2"})"}},
      {failure("no channels here"), {400, R"({"error":"no channels here"})"},
       {400, R"({"error":"no channels here"})"}},
      {failure("say \"no\"\n"), {400, R"({"error":"say \"no\"\n"})"}, {400, R"({"error":"say \"no\"\n"})"}},
  };
  for (const auto& c : cases) {
    // error() is asked for only on a failure; a success holds none.
    const std::string what = c.result ? "success" : c.result.error().full();
    EXPECT_EQ(outcome(c.result), c.outcome) << what;
    EXPECT_EQ(not_found_or(c.result), c.not_found_or) << what;
  }
}

TEST(ReplyMapping, ASuccessNeverCarriesItsDetail) {
  const result::Result<std::string> detail(std::string("dumped 4.0 s"));
  EXPECT_EQ(outcome(detail), (Reply{200, R"({"ok":true})"}));
  EXPECT_EQ(not_found_or(detail), (Reply{200, R"({"ok":true})"}));
  // The cause chain is part of the text.
  const result::Result<int> wrapped(result::Error("disk full").wrap("cannot save"));
  EXPECT_EQ(outcome(wrapped), (Reply{400, R"({"error":"cannot save: disk full"})"}));
}

// Puts the text in without escaping it, so it suits only texts that JSON leaves as they are, like
// the refused ones in these tables.
Reply bad_channel(const std::string& text) {
  return Reply{400, R"({"error":"channel must be a number 1 or more, not \")" + text + R"(\""})"};
}

TEST(ChannelOfRequest, ParseCh) {
  // Blanks around the number, one plus sign and leading zeros are allowed, so " 12\t" is 12. The
  // largest uint32, 4294967295, is the upper bound; one more is refused instead of wrapping to 0.
  const struct {
    const char* text;
    std::uint32_t id;  // 0: refused
  } cases[] = {
      {"1", 1},        {"007", 7},        {"+5", 5},          {" 12\t", 12},
      {"4294967295", 4294967295u},         {"0", 0},           {"4294967296", 0},
      {"", 0},         {"+", 0},          {"-", 0},           {"-1", 0},
      {"++1", 0},      {"1x", 0},         {"x", 0},           {"1 2", 0},
      {"%32", 0},      {"+ 5", 0},
  };
  for (const auto& c : cases) {
    const auto r = parse_ch(c.text);
    if (c.id != 0) {
      ASSERT_TRUE(std::holds_alternative<std::uint32_t>(r)) << c.text;
      EXPECT_EQ(std::get<std::uint32_t>(r), c.id);
    } else {
      ASSERT_TRUE(std::holds_alternative<Reply>(r)) << c.text;
      EXPECT_EQ(std::get<Reply>(r), bad_channel(c.text));  // named as received
    }
  }
}

TEST(ChannelOfRequest, PathThenQueryThenOne) {
  const std::optional<std::string_view> no_segment;
  // A segment decides alone: "0" is refused though the query offers channel=2. In the query the
  // first channel piece with a "=" wins, matched by its whole name, so chan=2 leaves the default
  // 1. The value starts after the first "=", which makes channel=3=4 the bad text "3=4".
  const struct {
    std::optional<std::string_view> segment;
    const char* query;
    std::variant<std::uint32_t, Reply> expected;
  } cases[] = {
      {no_segment, "", 1u},
      {no_segment, "seconds=5", 1u},
      {no_segment, "chan=2", 1u},
      {no_segment, "channel=2&channel=3", 2u},
      {no_segment, "seconds=5&channel=4", 4u},
      {no_segment, "channel&channel=6", 6u},  // pieces without "=" are skipped
      {no_segment, "x=channel=9&channel=8", 8u},
      {no_segment, "channel=%32", bad_channel("%32")},  // never decoded
      {no_segment, "channel=", bad_channel("")},
      {no_segment, "channel=+3", 3u},
      {no_segment, "channel=3=4", bad_channel("3=4")},
      {"5", "channel=2", 5u},
      {"+5", "", 5u},
      {"007", "", 7u},
      {"0", "channel=2", bad_channel("0")},
  };
  for (const auto& c : cases) {
    const auto r = Ch::of_request(c.segment, c.query);
    // An ASSERT below ends the whole test at the first bad row, so the trace has to name that row.
    SCOPED_TRACE(std::string(c.segment.value_or("(none)")) + " ? " + c.query);
    if (const auto* id = std::get_if<std::uint32_t>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<Ch>(r));
      EXPECT_EQ(std::get<Ch>(r).id, *id);
    } else {
      ASSERT_TRUE(std::holds_alternative<Reply>(r));
      EXPECT_EQ(std::get<Reply>(r), std::get<Reply>(c.expected));
    }
  }
}

TEST(BlockOfRequest, TheSegmentUncheckedOrA400) {
  const auto named = Blk::of_request("decoder");
  ASSERT_TRUE(std::holds_alternative<Blk>(named));
  EXPECT_EQ(std::get<Blk>(named).name, "decoder");
  // An unknown name passes through unchanged, trailing blank included; holding a Blk is no proof
  // that the block exists.
  const auto odd = Blk::of_request("Encoder ");
  ASSERT_TRUE(std::holds_alternative<Blk>(odd));
  EXPECT_EQ(std::get<Blk>(odd).name, "Encoder ");
  const auto missing = Blk::of_request(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Reply>(missing));
  EXPECT_EQ(std::get<Reply>(missing), (Reply{400, R"({"error":"no block in the path"})"}));
}

TEST(ReplyWriter, SortedCompactTextWithNonFiniteFloatsAsNull) {
  json::Value body = json::Value::object();
  body["zeta"] = 1;
  // JSON has no NaN or infinity, so both must come out as null, nested or not.
  body["alpha"] = json::Value{{"b", std::nan("")}, {"a", 0.5}};
  body["mid"] = std::numeric_limits<double>::infinity();
  const Reply r = json_reply(200, body);
  EXPECT_EQ(r.body, R"({"alpha":{"a":0.5,"b":null},"mid":null,"zeta":1})");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(text_reply(415, "x").content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(empty_reply(404).content_type, "");
  Reply with = success();
  with.headers.push_back({"Set-Cookie", "a=1"});
  // Header names are looked up without regard to case; an absent one gives an empty result.
  EXPECT_EQ(with.header("set-cookie"), "a=1");
  EXPECT_FALSE(with.header("location"));
}

}  // namespace
}  // namespace quorvel::web
