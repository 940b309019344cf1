/*
 * Feeds requests to the body readers and pins the exact refusal texts, including the path to the
 * bad member and the line and column where reading stopped. Two small record types, each with a
 * required member, stand in for real bodies; record_table() describes them to the reader.
 * refusal() boils a result down to one string, "read" or the status and text, so that most checks
 * are plain comparisons.
 */
#include "web/body.hpp"

#include <gtest/gtest.h>

#include "base/record.hpp"

namespace quorvel::web {
namespace {

// A record with a nested one and a list, as later bodies have.
struct Inner {
  std::string role;
  std::uint32_t level = 0;
};
struct Outer {
  std::string name;
  Inner inner;
  std::vector<Inner> items;
};
const record::Table<Inner>& record_table(const Inner*) {
  // Built on the first call and shared from then on. The pointer parameter goes unused; its type
  // picks the overload for the record.
  static const record::Table<Inner> t("Inner", {record::required(record::field("role", &Inner::role)),
                                                record::field("level", &Inner::level)});
  return t;
}
const record::Table<Outer>& record_table(const Outer*) {
  // name is also accepted as username or user, yet refusals call it `name` whichever key was sent.
  // Outer has three members, but the length errors below ask for 1 element, the number of required
  // ones.
  static const record::Table<Outer> t(
      "Outer", {record::also(record::required(record::field("name", &Outer::name)), {"username", "user"}),
                record::field("inner", &Outer::inner), record::field("items", &Outer::items)});
  return t;
}

Request post(std::string body, std::string type = "application/json") {
  Request r;
  r.method = Method::post;
  // An empty type sends no Content-Type header at all, not one with an empty value.
  if (!type.empty()) r.headers.push_back({"Content-Type", type});
  r.body = std::move(body);
  return r;
}

template <class R>
std::string refusal(const Request& r) {
  auto read = read_body<R>(r);
  if (!std::holds_alternative<Reply>(read)) return "read";
  const Reply& reply = std::get<Reply>(read);
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  return std::to_string(reply.status) + " " + reply.body;
}

TEST(BodyReader, RefusalsNameTheMemberAndWhereReadingStopped) {
  // Valid JSON that does not fit the record gives 422, while text that is not JSON, an empty body
  // included, gives 400.
  const std::string unfit = "422 Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body, expected;
  };
  // Columns count from 1. For a duplicate key the position is the key's closing quote: in the
  // first such row `{"name":"a",` takes 12 characters and `"username"` 10 more, giving column 22.
  // A missing field is reported at the closing brace of its object. Records can also be read from
  // lists by position, and unknown keys are skipped.
  const std::vector<Case> cases = {
      {R"({"name":"a"})", "read"},
      {R"({"username":"a","extra":[1,{}]})", "read"},
      {R"(["a",{"role":"r"}])", "read"},
      {R"({"name":"a","username":"b"})", unfit + "duplicate field `name` at line 1 column 22"},
      {R"({"user":"b","name":"a"})", unfit + "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name":"b"})", unfit + "duplicate field `name` at line 1 column 18"},
      {R"({"password":"x"})", unfit + "missing field `name` at line 1 column 16"},
      {"{\n  \"name\": 5\n}", unfit + "name: invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name":"a","inner":{"level":1}})", unfit + "inner: missing field `role` at line 1 column 31"},
      {R"({"name":"a","inner":{"role":true}})", unfit + "inner.role: invalid type: boolean `true`, expected a string at line 1 column 32"},
      {R"({"name":"a","items":[{"role":"x"},{"role":"y","level":-1}]})",
       unfit + "items[1].level: invalid value: integer `-1`, expected u32 at line 1 column 56"},
      {R"({"name":"a","inner":[]})", unfit + "inner: invalid length 0, expected struct Inner with 1 element at line 1 column 22"},
      {R"({"name":"a","inner":"x"})", unfit + "inner: invalid type: string \"x\", expected struct Inner at line 1 column 23"},
      {R"({"name":"a","inner":{"role":"r","role":"s"}})", unfit + "inner: duplicate field `role` at line 1 column 38"},
      {R"("text")", unfit + "invalid type: string \"text\", expected struct Outer at line 1 column 6"},
      {R"([])", unfit + "invalid length 0, expected struct Outer with 1 element at line 1 column 2"},
      {R"({"name":)", "400 Failed to parse the request body as JSON: syntax error while parsing value - unexpected end "
                      "of input; expected '[', '{', or a literal at line 1 column 9"},
      {"", "400 Failed to parse the request body as JSON: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<Outer>(post(c.body)), c.expected) << c.body;
}

TEST(BodyReader, TheContentTypeMustBeJsonAndTheBodyFitTheLimit) {
  // Case and parameters don't matter, and a +json suffix counts as JSON. In the refused list
  // below, application/+json has nothing before the suffix.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/problem+json", "application/vnd.x+json ;q=1"}) {
    EXPECT_EQ(refusal<Outer>(post(R"({"name":"a"})", type)), "read") << type;
  }
  for (const char* type : {"", "text/plain", "application/jsonx", "application/+json", "text/json", "json"}) {
    // `{}` lacks name and would give 422 if it were read, so 415 shows that the type is checked
    // first.
    EXPECT_EQ(refusal<Outer>(post("{}", type)),
              "415 Expected request with `Content-Type: application/json`")
        << type;
  }
  // One byte over the limit. Blank text is no JSON either, so 413 instead of 400 shows that the
  // size is checked before parsing.
  EXPECT_EQ(refusal<Outer>(post(std::string(kBodyLimit + 1, ' '))),
            "413 Failed to buffer the request body: length limit exceeded");
}

TEST(BodyReader, AnOptionalBodyIsNothingWhenItDoesNotRead) {
  EXPECT_EQ(read_optional_body<Outer>(post(R"({"name":"a"})"))->name, "a");
  // A missing body and a body that lacks name end the same way: the caller gets nothing, and no
  // refusal to send.
  EXPECT_FALSE(read_optional_body<Outer>(post("", "")));
  EXPECT_FALSE(read_optional_body<Outer>(post("{}")));
}

TEST(BodyReader, TextBodiesMustBeUtf8) {
  Request r = post("caf\xc3\xa9", "");
  EXPECT_EQ(std::get<std::string_view>(body_text(r)), "caf\xc3\xa9");
  // The first two bytes are valid, so the index in the text, counted from 0, is 2.
  r.body = "ab\xff";
  EXPECT_EQ(std::get<Reply>(body_text(r)).body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index 2");
}

}  // namespace
}  // namespace quorvel::web
