/*
 * Checks which route a method and path lead to, what the path's named segments then hold and what
 * a handler reads from them. The tests build a Router from small tables of their own, except the
 * last, which takes the one from routes(). match gives Found, NotFound or NotAllowed, and a helper
 * turns that into a short text for comparing.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include "web/routes.hpp"

namespace quorvel::web {
namespace {

// Rows that say which one was chosen.
Route row(Method method, std::string pattern, bool channel_form = false) {
  const std::string tag = std::string(method_word(method)) + " " + pattern;
  return Route(method, pattern, Group::unguarded, [tag](const Request&) { return Reply(200, tag); }, channel_form);
}

// Reports the method and pattern of the route, not of the request, so HEAD on a GET row reads as
// "GET" and a channel form shows its long pattern.
std::string chosen(const Router& router, Method method, std::string_view path) {
  auto match = router.match(method, path);
  if (std::holds_alternative<Router::NotFound>(match)) return "404";
  if (std::holds_alternative<Router::NotAllowed>(match)) return "405";
  const Route& found = *std::get<Router::Found>(match).route;
  return std::string(method_word(found.method)) + " " + found.pattern;
}

TEST(Router, LiteralSegmentsWinOverNamedOnesAndHeadTakesGet) {
  // The {name}/password row comes before me/password, so taking the first row that fits would
  // choose the wrong one.
  const Router router({
      row(Method::post, "/api/users/{name}/password"),
      row(Method::post, "/api/users/me/password"),
      row(Method::delete_, "/api/users/{name}"),
      row(Method::post, "/api/delay/start", true),
      row(Method::post, "/api/{block}/enable", true),
      row(Method::get, "/api/channels"),
      row(Method::post, "/api/channels"),
      row(Method::get, "/api/clips/{name}"),
      row(Method::delete_, "/api/clips/{name}"),
      row(Method::post, "/api/channels/{channel}/name"),
  });
  struct Case {
    Method method;
    std::string path, expected;
  };
  // A literal segment does not shut out a named one: "delay" has only start below it, yet
  // /api/delay/enable still reaches {block}. A 405 needs a row that fits the path under another
  // method; without one the answer is 404.
  const std::vector<Case> cases = {
      {Method::post, "/api/users/me/password", "POST /api/users/me/password"},
      {Method::post, "/api/users/bob/password", "POST /api/users/{name}/password"},
      {Method::delete_, "/api/users/me", "DELETE /api/users/{name}"},
      {Method::get, "/api/users/me/password", "405"},  // the path is the literal one's, which has no GET
      {Method::post, "/api/delay/start", "POST /api/delay/start"},
      {Method::post, "/api/delay/enable", "POST /api/{block}/enable"},
      {Method::post, "/api/channels/3/delay/start", "POST /api/channels/{channel}/delay/start"},
      {Method::post, "/api/channels/3/encoder/enable", "POST /api/channels/{channel}/{block}/enable"},
      {Method::post, "/api/channels/3/name", "POST /api/channels/{channel}/name"},
      {Method::get, "/api/channels", "GET /api/channels"},
      {Method::post, "/api/channels", "POST /api/channels"},
      {Method::head, "/api/channels", "GET /api/channels"},
      {Method::put, "/api/channels", "405"},
      {Method::delete_, "/api/clips/a.ts", "DELETE /api/clips/{name}"},
      {Method::get, "/api/clips/", "404"},  // a named segment is never empty
      {Method::get, "/api/state/", "404"},
      {Method::get, "/nothing", "404"},
      {Method::get, "/", "404"},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen(router, c.method, c.path), c.expected) << c.path;
}

TEST(Router, NotAllowedNamesTheMethodsOfThePath) {
  const Router router({row(Method::get, "/a"), row(Method::post, "/a")});
  auto match = router.match(Method::delete_, "/a");
  ASSERT_TRUE(std::holds_alternative<Router::NotAllowed>(match));
  // HEAD is listed though no row has it, because the GET row answers it.
  EXPECT_EQ(std::get<Router::NotAllowed>(match).allowed, (std::vector<Method>{Method::get, Method::head, Method::post}));
}

TEST(Router, SegmentsArePercentDecodedAndMustBeUtf8) {
  const Router router({row(Method::post, "/api/channels/{channel}/{block}/reset")});
  auto found = std::get<Router::Found>(router.match(Method::post, "/api/channels/%207/de%6Cay/reset"));
  EXPECT_TRUE(found.segments_ok);
  EXPECT_EQ(found.segments.at("channel"), " 7");
  EXPECT_EQ(found.segments.at("block"), "delay");
  // "+" stays as it is in a path.
  EXPECT_EQ(std::get<Router::Found>(router.match(Method::post, "/api/channels/+5/a/reset")).segments.at("channel"),
            "+5");
  // A lone FF byte is no UTF-8. The route is still found, only with the flag cleared, so the
  // handler has to deal with it.
  EXPECT_FALSE(std::get<Router::Found>(router.match(Method::post, "/api/channels/%FF/a/reset")).segments_ok);

  // What a handler then reads.
  Request request;
  request.segments = found.segments;
  EXPECT_EQ(std::get<Ch>(channel_of(request)).id, 7u);
  EXPECT_EQ(std::get<Blk>(block_of(request)).name, "delay");
  // The segments still hold " 7", but with the flag cleared channel_of passes them by for the
  // query, while segment_text refuses.
  request.segments_ok = false;
  request.query = "channel=4";
  EXPECT_EQ(std::get<Ch>(channel_of(request)).id, 4u);  // as if there were no segment
  EXPECT_EQ(std::get<Reply>(segment_text(request, "block")).status, 400);
  EXPECT_TRUE(std::get<Reply>(segment_text(request, "block")).body.starts_with("Invalid URL: "));
}

TEST(Router, EachChannelFormRowIsServedTwice) {
  const Router router({row(Method::post, "/api/delay/dump", true), row(Method::get, "/api/state")});
  // Two for the channel form row and one for the plain row.
  EXPECT_EQ(router.size(), 3u);
  EXPECT_EQ(channel_pattern("/api/delay/dump"), "/api/channels/{channel}/delay/dump");
}

TEST(Router, ARowOfAnotherRowsMethodAndShapeIsAConflict) {
  // The name inside the braces is not part of the shape: {y} repeats {x}, so it is reported and
  // the earlier row stays in force. {z} has another method and is no conflict.
  const Router router({row(Method::get, "/a/{x}"), row(Method::get, "/a/{y}"), row(Method::post, "/a/{z}")});
  EXPECT_EQ(router.conflicts(), (std::vector<std::string>{"GET /a/{y}"}));
  EXPECT_EQ(chosen(router, Method::get, "/a/1"), "GET /a/{x}");
  EXPECT_EQ(chosen(router, Method::post, "/a/1"), "POST /a/{z}");
}

TEST(Router, TheSystemTableHasOneRowPerMethodAndShape) {
  const Router router(routes());
  // The streamed front() runs only when the check fails, so it is never called on an empty list.
  EXPECT_TRUE(router.conflicts().empty()) << router.conflicts().front();
  EXPECT_GE(router.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Router::Found>(router.match(Method::get, "/")));
  EXPECT_TRUE(std::holds_alternative<Router::Found>(router.match(Method::head, "/panel")));
}

}  // namespace
}  // namespace quorvel::web
