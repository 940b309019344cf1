#include "web/sync_route.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "io/redundancy_sync.hpp"
#include "support/controller_fixture.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;
using controller::ControllerTest;
using controller::document;
using controller::entries;

TEST(SyncToken, WhatAnAuthorizationValuePresents) {
  const struct {
    std::optional<std::string_view> header;
    const char* token;
  } cases[] = {
      {std::nullopt, ""},
      {"Bearer pair-token", "pair-token"},
      {"Bearer pair-token   ", "pair-token"},  // trailing blanks go
      {"Bearer \t pair-token", "pair-token"},
      {"bearer pair-token", ""},  // the scheme word exactly
      {"BEARER pair-token", ""},
      {"pair-token", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearerpair-token", ""},
      {"Bearer pair\x01token", ""},  // control byte
      {"Bearer p\xc3\xa4ir", ""},    // beyond ASCII
      {"Bearer  a b ", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presented_token(c.header), c.token) << (c.header ? std::string(*c.header) : "(none)");
  }
}

TEST(SyncWait, Bounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::optional<double> wait;
    std::chrono::nanoseconds bound;
  } cases[] = {
      {std::nullopt, 0ns}, {0.0, 0ns},          {-3.0, 0ns},     {nan, 0ns},   {2.5, 2500ms},
      {30.0, 30s},         {120.0, 120s},       {500.0, 120s},   {inf, 120s},  {-inf, 0ns},
      {0.000000001, 1ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait_bound(c.wait), c.bound) << (c.wait ? std::to_string(*c.wait) : "(none)");
  }
}

class SyncRouteTest : public ControllerTest {
 protected:
  std::shared_ptr<controller::Controller> primary(std::string token) {
    auto d = document({1});
    d.redundancy.role = "primary";
    d.redundancy.token = std::move(token);
    return make(d);
  }
};

TEST_F(SyncRouteTest, OnlyAPrimaryAnswersAndItAuditsNothingElsewhere) {
  for (const char* role : {"standalone", "backup", "Primary"}) {
    auto d = document({1});
    d.redundancy.role = role;
    d.redundancy.token = "pair-token";
    auto c = make(d);
    EXPECT_EQ(open_sync(*c, SyncQ{}, "Bearer pair-token", "127.0.0.1"), SyncGate::not_primary) << role;
    EXPECT_TRUE(entries(*c, "sync.auth_failed").empty());
    EXPECT_TRUE(c->redundancy().children().empty());
  }
  EXPECT_EQ(not_primary_reply(), (Reply{403, "{\"error\":\"this instance is not a primary (redundancy.role)\"}"}));
}

TEST_F(SyncRouteTest, EveryRefusalIsAuditedByThePeersAddress) {
  auto c = primary("pair-token");
  for (std::optional<std::string_view> header :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"bearer pair-token"},
        std::optional<std::string_view>{"Bearer wrong"}}) {
    EXPECT_EQ(open_sync(*c, SyncQ{}, header, "10.1.2.3"), SyncGate::refused);
  }
  const auto refused = entries(*c, "sync.auth_failed");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].detail, "bad or missing sync token from 10.1.2.3");
  EXPECT_EQ(refused[0].principal, "10.1.2.3");
  EXPECT_EQ(refused[0].origin, "web");
  EXPECT_EQ(refused[0].channel, 0u);
  EXPECT_TRUE(c->redundancy().children().empty());
  EXPECT_EQ(bad_token_reply(), (Reply{401, "{\"error\":\"bad or missing sync token\"}"}));

}

TEST_F(SyncRouteTest, AnEmptyConfiguredTokenRefusesEveryPoll) {
  auto c = primary("");
  EXPECT_EQ(open_sync(*c, SyncQ{}, "Bearer ", "10.1.2.3"), SyncGate::refused);
  EXPECT_EQ(open_sync(*c, SyncQ{}, std::nullopt, "10.1.2.3"), SyncGate::refused);
  EXPECT_EQ(entries(*c, "sync.auth_failed").size(), 2u);
}

TEST_F(SyncRouteTest, AConfiguredTokenWithBlanksCanNeverBePresented) {
  auto c = primary(" pair-token ");
  EXPECT_EQ(open_sync(*c, SyncQ{}, "Bearer  pair-token ", "10.1.2.3"), SyncGate::refused);
  EXPECT_EQ(open_sync(*c, SyncQ{}, "Bearer pair-token", "10.1.2.3"), SyncGate::refused);
}

TEST_F(SyncRouteTest, AnAcceptedPollIsRecordedOnce) {
  auto c = primary("pair-token");
  ASSERT_EQ(open_sync(*c, SyncQ{}, "Bearer pair-token  ", "127.0.0.1"), SyncGate::accepted);
  auto kids = c->redundancy().children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].name, "backup");
  EXPECT_EQ(kids[0].address, "127.0.0.1");
  EXPECT_EQ(kids[0].polls, 1u);
  const json::Value status = c->redundancy().status();
  EXPECT_EQ(status["children"][0]["name"], "backup");

  SyncQ q;
  q.id = "abc123";
  q.name = "studio b";
  q.state = "backup_synced";
  q.version = "0.11.0";
  q.since = std::string(64, 'f');
  ASSERT_EQ(open_sync(*c, q, "Bearer pair-token", "::1"), SyncGate::accepted);
  kids = c->redundancy().children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[1].name, "studio b");
  EXPECT_EQ(kids[1].address, "::1");
  EXPECT_EQ(kids[1].digest, std::string(64, 'f'));
  EXPECT_EQ(kids[1].state, "backup_synced");
  EXPECT_TRUE(entries(*c, "sync.auth_failed").empty());
}

TEST_F(SyncRouteTest, TheCycles) {
  auto c = primary("pair-token");
  const auto now = std::chrono::steady_clock::now();
  const std::string digest = redundancy::digest_of(c->config());

  // Another digest, or none: the full answer, whatever the wait.
  for (const std::string since : {std::string(), std::string("x"), [&] {
         std::string upper = digest;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }()}) {
    auto reply = sync_cycle(*c, since, now + 30s, now);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, full_answer(c->config(), digest));
  }
  // The digest it holds: nothing until the deadline, then the unchanged answer.
  EXPECT_FALSE(sync_cycle(*c, digest, now + 30s, now));
  auto unchanged = sync_cycle(*c, digest, now, now);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->body,
            "{\"app_version\":\"0.11.0\",\"digest\":\"" + digest + "\",\"schema\":1,\"unchanged\":true}");

  // A save is seen by the next look.
  config::Config changed = c->config();
  changed.channels[0].name = "Renamed";
  ASSERT_TRUE(c->save_config(audit::Actor::web("admin"), changed));
  auto after = sync_cycle(*c, digest, now + 30s, now);
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(after->body)->at("digest"), redundancy::digest_of(c->config()));
}

TEST_F(SyncRouteTest, TheFullAnswer) {
  auto c = primary("pair-token");
  const config::Config live = c->config();
  const std::string digest = redundancy::digest_of(live);
  const std::string body = full_answer(live, digest);
  auto value = json::parse(body);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 4u);
  EXPECT_TRUE(body.starts_with("{\"app_version\":\"0.11.0\",\"config\":{\"alarms\":{")) << body.substr(0, 60);
  EXPECT_TRUE(body.ends_with(",\"digest\":\"" + digest + "\",\"schema\":1}"));
  EXPECT_EQ((*value)["config"], live.to_value());
  // The digest names the record-order text, not the sorted member.
  const std::string sorted = json::to_text((*value)["config"], json::Layout::compact);
  EXPECT_NE(sorted, live.to_compact());
  EXPECT_EQ(digest, redundancy::digest_of(*config::Config::from_value((*value)["config"])));
}

}  // namespace
}  // namespace quorvel::web
