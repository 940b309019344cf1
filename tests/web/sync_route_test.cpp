/*
 * Checks how a primary answers a backup's configuration poll, first by calling the route's
 * functions directly and then over HTTP. A poll goes through two stages: open_sync looks at role
 * and token and records the caller, then sync_cycle compares the caller's digest with the live
 * configuration and gives a full answer, an unchanged answer or nothing yet. The direct tests pass
 * the clock in, so they need no sleeping. The HTTP tests start a server, poll it with curl or raw
 * sockets, and look at the same controller's audit entries and child list afterwards.
 */
#include "web/sync_route.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "io/redundancy_sync.hpp"
#include "support/controller_fixture.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;
using controller::ControllerTest;
using controller::document;
using controller::entries;

TEST(SyncToken, WhatAnAuthorizationValuePresents) {
  // An empty token means that nothing usable was presented. Blanks around the token are dropped
  // but inner ones stay, so "Bearer  a b " gives "a b". The hex escapes end at the next letter
  // that is not a hex digit, which is why t and i can follow them directly.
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
  // The bound is clamped to 0 to 120 s: -3 gives 0 and 500 gives 120 s. NaN counts as no wait,
  // while positive infinity takes the upper limit. The last case shows that fractions survive down
  // to one nanosecond.
  const struct {
    std::optional<double> wait;
    std::chrono::nanoseconds bound;
  } cases[] = {
      {std::nullopt, 0ns}, {0.0, 0ns},          {-3.0, 0ns},     {nan, 0ns},   {2.5, 2500ms},
      {30.0, 30s},         {120.0, 120s},       {500.0, 120s},   {inf, 120s},  {-inf, 0ns},
      {0.000000001, 1ns},
  };
  for (const auto& c : cases) {
    // std::to_string prints six decimals, so a failure of the one-nanosecond case is labelled
    // 0.000000.
    EXPECT_EQ(wait_bound(c.wait), c.bound) << (c.wait ? std::to_string(*c.wait) : "(none)");
  }
}

class SyncRouteTest : public ControllerTest {
 protected:
  // Sets the role to exactly "primary", so that the token is what decides a test's outcome.
  std::shared_ptr<controller::Controller> primary(std::string token) {
    auto d = document({1});
    d.redundancy.role = "primary";
    d.redundancy.token = std::move(token);
    return make(d);
  }
};

TEST_F(SyncRouteTest, OnlyAPrimaryAnswersAndItAuditsNothingElsewhere) {
  // The capitalised "Primary" is here because the role must match exactly. The right token is
  // configured and presented each time, so the role alone causes the answer.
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
  // The elements are spelled out as optionals because a braced list in a range-for needs one
  // common element type. They cover a missing header, a wrong scheme word and a wrong token.
  for (std::optional<std::string_view> header :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"bearer pair-token"},
        std::optional<std::string_view>{"Bearer wrong"}}) {
    EXPECT_EQ(open_sync(*c, SyncQ{}, header, "10.1.2.3"), SyncGate::refused);
  }
  const auto refused = entries(*c, "sync.auth_failed");
  // Fatal on a mismatch, since the lines below index into the list.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].detail, "bad or missing sync token from 10.1.2.3");
  EXPECT_EQ(refused[0].principal, "10.1.2.3");
  EXPECT_EQ(refused[0].origin, "web");
  EXPECT_EQ(refused[0].channel, 0u);
  // A refused poll must not show up as a backup.
  EXPECT_TRUE(c->redundancy().children().empty());
  EXPECT_EQ(bad_token_reply(), (Reply{401, "{\"error\":\"bad or missing sync token\"}"}));

}

TEST_F(SyncRouteTest, AnEmptyConfiguredTokenRefusesEveryPoll) {
  auto c = primary("");
  // Both calls present the empty token, which equals the configured one. A plain comparison would
  // let them in, so an empty configured token has to be refused separately.
  EXPECT_EQ(open_sync(*c, SyncQ{}, "Bearer ", "10.1.2.3"), SyncGate::refused);
  EXPECT_EQ(open_sync(*c, SyncQ{}, std::nullopt, "10.1.2.3"), SyncGate::refused);
  EXPECT_EQ(entries(*c, "sync.auth_failed").size(), 2u);
}

TEST_F(SyncRouteTest, AConfiguredTokenWithBlanksCanNeverBePresented) {
  // Blanks are stripped from the presented value but not from the configured one, so "pair-token"
  // is compared with " pair-token " and can't match.
  auto c = primary(" pair-token ");
  EXPECT_EQ(open_sync(*c, SyncQ{}, "Bearer  pair-token ", "10.1.2.3"), SyncGate::refused);
  EXPECT_EQ(open_sync(*c, SyncQ{}, "Bearer pair-token", "10.1.2.3"), SyncGate::refused);
}

TEST_F(SyncRouteTest, AnAcceptedPollIsRecordedOnce) {
  auto c = primary("pair-token");
  ASSERT_EQ(open_sync(*c, SyncQ{}, "Bearer pair-token  ", "127.0.0.1"), SyncGate::accepted);
  auto kids = c->redundancy().children();
  ASSERT_EQ(kids.size(), 1u);
  // The query was empty, so "backup" is the fallback name.
  EXPECT_EQ(kids[0].name, "backup");
  EXPECT_EQ(kids[0].address, "127.0.0.1");
  EXPECT_EQ(kids[0].polls, 1u);
  const json::Value status = c->redundancy().status();
  EXPECT_EQ(status["children"][0]["name"], "backup");

  // A different id makes this a second child instead of another poll of the first. The since value
  // is what the child then reports as its digest.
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
  for (const std::string& since : {std::string(), std::string("x"), [&] {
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
  // Same old digest and same distant deadline as the call that returned nothing, so only the saved
  // change can explain an answer.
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
  // Members come in sorted order: app_version, config, digest, schema. Start and end are checked
  // as text because parsing would hide the order.
  EXPECT_TRUE(body.starts_with("{\"app_version\":\"0.11.0\",\"config\":{\"alarms\":{")) << body.substr(0, 60);
  EXPECT_TRUE(body.ends_with(",\"digest\":\"" + digest + "\",\"schema\":1}"));
  EXPECT_EQ((*value)["config"], live.to_value());
  // The digest names the record-order text, not the sorted member.
  const std::string sorted = json::to_text((*value)["config"], json::Layout::compact);
  EXPECT_NE(sorted, live.to_compact());
  // Reading the member back into a Config restores the record order, so a receiver can recompute
  // the digest from what it was sent.
  EXPECT_EQ(digest, redundancy::digest_of(*config::Config::from_value((*value)["config"])));
}

// ---- Over HTTP, with curl as the backup

struct Curl {
  // Stays 0 when curl's output can't be read, which no expected status matches.
  int status = 0;
  double seconds = 0.0;  // curl's own total time
  std::string body;
};

class SyncHttpTest : public test::WebTest {
 protected:
  // Call this before polling: it starts the server that poll() addresses.
  void serve_as(const std::string& role, const std::string& token) {
    config::Config d = document(false);
    d.redundancy.role = role;
    d.redundancy.token = token;
    serve(d);
  }

  // One poll by curl; `authorization` is the header's value, none for no header.
  Curl poll(const std::string& query, std::optional<std::string> authorization = "Bearer pair-token") {
    // A new file for each poll keeps an earlier body from being read as this one's.
    const std::string out_file = dir_ / fmt::format("curl-{}.out", ++polls_);
    // Doubled braces come out as single ones, leaving curl its own %{http_code} and %{time_total}.
    // The body goes to the file, so the output holds just these two, such as "200 0.001234".
    std::string command = fmt::format("curl -s -o {} -w '%{{http_code}} %{{time_total}}'", out_file);
    if (authorization) command += fmt::format(" -H 'Authorization: {}'", *authorization);
    command += fmt::format(" 'http://127.0.0.1:{}/api/sync/config{}'", port_, query);
    const std::string written = test::run(command);
    Curl c;
    std::sscanf(written.c_str(), "%d %lf", &c.status, &c.seconds);
    if (auto text = files::read_all(out_file)) c.body = std::move(*text);
    return c;
  }

  // Computed from the live configuration at each call, so a test that needs the digest from before
  // a save must keep a copy.
  std::string digest() { return redundancy::digest_of(controller_->config()); }

  int polls_ = 0;
};

TEST_F(SyncHttpTest, AStandaloneInstanceRefusesEveryPollAndAuditsNothing) {
  serve_as("standalone", "pair-token");
  const Curl c = poll("");
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.body, "{\"error\":\"this instance is not a primary (redundancy.role)\"}");
  EXPECT_TRUE(controller::entries(*controller_, "sync.auth_failed").empty());
  EXPECT_TRUE(controller_->redundancy().children().empty());
}

TEST_F(SyncHttpTest, AnEmptyConfiguredTokenRefusesAfterThePause) {
  serve_as("primary", "");
  // The second round shows that the pause applies to a repeated refusal as well.
  for (int i = 0; i < 2; ++i) {
    const Curl c = poll("", "Bearer ");
    EXPECT_EQ(c.status, 401);
    EXPECT_EQ(c.body, "{\"error\":\"bad or missing sync token\"}");
    EXPECT_GE(c.seconds, 0.4);
  }
  const auto refused = controller::entries(*controller_, "sync.auth_failed");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].detail, "bad or missing sync token from 127.0.0.1");
  EXPECT_EQ(refused[0].principal, "127.0.0.1");
  EXPECT_TRUE(controller_->redundancy().children().empty());
}

TEST_F(SyncHttpTest, TheTokenAsPresented) {
  serve_as("primary", "pair-token");
  EXPECT_EQ(poll("", "bearer pair-token").status, 401);
  EXPECT_EQ(poll("", "pair-token").status, 401);
  EXPECT_EQ(poll("", std::nullopt).status, 401);
  EXPECT_EQ(poll("", "Bearer pair-token   ").status, 200);  // trailing blanks accepted
  // Three refusals, three entries; the accepted poll adds none.
  EXPECT_EQ(controller::entries(*controller_, "sync.auth_failed").size(), 3u);
}

TEST_F(SyncHttpTest, WithoutSinceTheWholeDocumentComesAtOnce) {
  serve_as("primary", "pair-token");
  const Curl c = poll("?wait=30");
  ASSERT_EQ(c.status, 200);
  EXPECT_LT(c.seconds, 5.0);  // not held for the wait
  EXPECT_EQ(c.body, full_answer(controller_->config(), digest()));
  auto body = json::parse(c.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["digest"], digest());
  // The digest is not that of the sorted member.
  EXPECT_NE(json::to_text((*body)["config"], json::Layout::compact), controller_->config().to_compact());

  // A poll with the token alone is the backup "?" named "backup".
  const auto kids = controller_->redundancy().children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].name, "backup");
  EXPECT_EQ(kids[0].address, "127.0.0.1");
  EXPECT_EQ(controller_->redundancy().status()["children"].size(), 1u);
}

TEST_F(SyncHttpTest, AHeldPollAnswersTheSaveMadeMeanwhile) {
  serve_as("primary", "pair-token");
  const std::string before = digest();
  // Written by the admin thread and compared only after the join, when its final value is in
  // place.
  std::atomic<double> saved_at{0.0};
  const auto started = std::chrono::steady_clock::now();
  std::thread admin([&] {
    std::this_thread::sleep_for(2s);  // the scenario: a save two seconds into the wait
    config::Config changed = controller_->config();
    changed.channels[0].name = "Renamed during the wait";
    EXPECT_TRUE(controller_->save_config(audit::Actor::web("admin"), changed));
    saved_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  });
  const Curl c = poll(fmt::format("?since={}&wait=30&id=b1&name=studio%20b", before));
  const double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Join before the fatal assertions: leaving the test with a joinable thread would terminate the
  // program.
  admin.join();
  ASSERT_EQ(c.status, 200);
  auto body = json::parse(c.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["digest"], digest());
  EXPECT_NE((*body)["digest"], before);
  EXPECT_FALSE(body->contains("unchanged"));
  // The save can't happen before two seconds have passed, so an earlier answer would not be a
  // reply to it.
  EXPECT_GE(answered, 2.0);
  // Seen at the next look, 250 ms on; a poll that noticed the save only at
  // its deadline would answer 28 s after it.
  EXPECT_LT(answered - saved_at, 10.0);
  EXPECT_EQ(controller_->redundancy().children().at(0).name, "studio b");
}

TEST_F(SyncHttpTest, NothingChangedWithinTheWait) {
  serve_as("primary", "pair-token");
  const std::string held = digest();
  const Curl at_once = poll(fmt::format("?since={}", held));
  ASSERT_EQ(at_once.status, 200);
  EXPECT_EQ(at_once.body, unchanged_answer(held));
  // NaN reads as a valid float and gives a zero wait, unlike "abc", which is rejected as a query.
  const Curl nan = poll(fmt::format("?since={}&wait=NaN", held));  // one look
  EXPECT_EQ(nan.status, 200);
  EXPECT_EQ(nan.body, unchanged_answer(held));
  const Curl negative = poll(fmt::format("?since={}&wait=-3", held));
  EXPECT_EQ(negative.body, unchanged_answer(held));
  const Curl held_poll = poll(fmt::format("?since={}&wait=1", held));
  EXPECT_EQ(held_poll.body, unchanged_answer(held));
  EXPECT_GE(held_poll.seconds, 1.0);
}

TEST_F(SyncHttpTest, AQueryThatDoesNotRead) {
  serve_as("primary", "pair-token");
  const struct {
    const char* query;
    const char* body;
  } cases[] = {
      {"?wait=abc", "Failed to deserialize query string: wait: invalid float literal"},
      {"?wait=", "Failed to deserialize query string: wait: cannot parse float from empty string"},
      {"?since=a&since=b", "Failed to deserialize query string: duplicate field `since`"},
  };
  for (const auto& k : cases) {
    const Curl c = poll(k.query);
    EXPECT_EQ(c.status, 400) << k.query;
    EXPECT_EQ(c.body, k.body) << k.query;
  }
  // The token was right, yet no child is recorded: an unreadable query is turned away before the
  // poll counts.
  EXPECT_TRUE(controller::entries(*controller_, "sync.auth_failed").empty());
  EXPECT_TRUE(controller_->redundancy().children().empty());
}

// Fifty held polls leave the workers free: the state is answered while
// every one of them waits out its 30 s, and a save then answers them all.
// A poll holding a worker would keep the state waiting the 30 s.
TEST_F(SyncHttpTest, FiftyWaitingBackupsHoldNoWorker) {
  serve_as("primary", "pair-token");
  const std::string held = digest();
  // Raw sockets let one thread keep fifty requests open, where poll() would block on the first.
  // Connection: close asks the server to end the connection after its reply.
  const std::string request = fmt::format(
      "GET /api/sync/config?since={}&wait=30 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer pair-token\r\n"
      "Connection: close\r\n\r\n",
      held);
  std::vector<int> waiting;
  for (int i = 0; i < 50; ++i) {
    const int fd = test::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that kills the
    // test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    waiting.push_back(fd);
  }
  // Every poll is in (each records itself) before the state is asked for.
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto kids = controller_->redundancy().children();
        // The requests carry no id, so all fifty count towards a single child.
        return !kids.empty() && kids[0].polls == 50;
      },
      20s));
  const auto started = std::chrono::steady_clock::now();
  // The 40 s limit exceeds the polls' 30 s wait, so a delayed state request still returns and
  // fails on the time check below.
  const auto state = test::http(port_, "GET", "/api/state", {}, {}, 40s);
  EXPECT_EQ(state.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // ... while every poll still waits.
  for (int fd : waiting) {
    // The leading colons are needed because the fixture's own poll() hides the system call. A
    // result of 0 after one millisecond means that nothing has arrived.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
  config::Config changed = controller_->config();
  changed.channels[0].name = "Renamed while fifty wait";
  ASSERT_TRUE(controller_->save_config(audit::Actor::web("admin"), changed));
  for (int fd : waiting) {
    const auto reply = test::parse_reply(test::read_all(fd, 20s));
    EXPECT_EQ(reply.status, 200);
    // The full new document is expected, not the unchanged answer that an expired wait would
    // bring.
    EXPECT_EQ(reply.body, full_answer(controller_->config(), digest()));
    ::close(fd);
  }
  EXPECT_NE(digest(), held);
}

}  // namespace
}  // namespace quorvel::web
