/*
 * Checks the webhook signature, retry waits, payload and posting, the last against a local HTTP
 * sink that records the requests it gets. Tests that provoke retries pass a transport whose sleep
 * only notes the wait, so they can compare the waits without spending the time. Posting tests look
 * at both ends: the status or error that post_webhook returns, and what the sink received. The
 * sink keeps its requests for its whole life, so a test with several posts counts from where the
 * previous one ended.
 */
#include "alarms/webhook.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/notify_sinks.hpp"

namespace quorvel::alarms {
namespace {

using std::chrono::seconds;

// Records the waits instead of sleeping them.
struct Waits {
  std::vector<seconds> seen;
  // The returned transport points back at this object, so the Waits must outlive the post that
  // uses it. Fields other than sleep keep their defaults.
  WebhookTransport transport() {
    WebhookTransport t;
    t.sleep = [this](seconds s) { seen.push_back(s); };
    return t;
  }
};

TEST(WebhookSignature, HmacSha256OfTheBody) {
  // RFC 4231 test case 2.
  EXPECT_EQ(signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The argument is the number of the attempt about to be made, so the first wait belongs to attempt
// 2. The wait is 3^(n - 2) seconds: attempt 10 waits 3^8 = 6561.
TEST(WebhookRetry, WaitsArePowersOfThree) {
  EXPECT_EQ(retry_wait(2), seconds(1));
  EXPECT_EQ(retry_wait(3), seconds(3));
  EXPECT_EQ(retry_wait(4), seconds(9));
  EXPECT_EQ(retry_wait(10), seconds(6561));
}

TEST(WebhookPayload, RaiseAndRestore) {
  Alarm a;
  a.id = 4;
  a.kind = Kind::primary_lost;
  a.code = "ALARM_PRIMARY_LOST";
  a.friendly = "Primary lost";
  a.severity = Severity::critical;
  a.block = "redundancy";
  a.channel = 0;
  a.message = "no answer";
  a.raised_at = 1000.25;
  a.raised_at_utc = "1970-01-01 00:16:40 UTC";

  json::Value raise = json::parse(webhook_payload(a, true, "gw1")).value();
  EXPECT_EQ(raise["active"], true);
  // The duration is null while the alarm is active, as no clearing time exists yet.
  EXPECT_TRUE(raise["activeDurationSeconds"].is_null());
  EXPECT_EQ(raise["channel"], 0);
  // This alarm has channel 0, and channelName carries its block's name.
  EXPECT_EQ(raise["channelName"], "redundancy");
  EXPECT_EQ(raise["category"], "redundancy");
  EXPECT_EQ(raise["event"], "alarm");
  EXPECT_EQ(raise["host"], "gw1");
  EXPECT_EQ(raise["instance"], "gw1");
  EXPECT_EQ(raise["severity"], "critical");
  EXPECT_EQ(raise["time"], 1000.25);
  // The alarm's text form "1970-01-01 00:16:40 UTC" is rewritten with a T and a Z. It drops the
  // quarter second that "time" keeps.
  EXPECT_EQ(raise["whenUtc"], "1970-01-01T00:16:40Z");
  EXPECT_EQ(raise["alarm"], to_value(a));
  const std::string text = webhook_payload(a, true, "gw1");
  // rfind with position 0 can match at the start alone, so this is a prefix test. It also fixes
  // the order of the first keys, which parsing would hide.
  EXPECT_EQ(text.rfind(R"({"active":true,"activeDurationSeconds":null,"alarm":{"acked":false,)", 0), 0u) << text;
  EXPECT_EQ(text, json::to_text(json::parse(text).value(), json::Layout::compact));  // compact

  // For a restore, "time" moves to the clearing moment and the duration is the difference: 1100.75
  // - 1000.25 = 100.5.
  a.cleared_at = 1100.75;
  a.cleared_at_utc = "1970-01-01 00:18:20 UTC";
  json::Value restore = json::parse(webhook_payload(a, false, "gw1")).value();
  EXPECT_EQ(restore["active"], false);
  EXPECT_EQ(restore["activeDurationSeconds"], 100.5);
  EXPECT_EQ(restore["time"], 1100.75);
}

TEST(PostWebhook, SignedPostTheReceiverVerifies) {
  test::WebhookSink sink("s3cret ");
  ASSERT_TRUE(sink.ready());
  config::WebhooksConfig w;
  w.secret = "s3cret ";  // used as stored, blank included
  // The dot in the name is more than one byte in UTF-8, so the signature has to be taken over the
  // same bytes that are sent.
  const std::string body = R"({"event":"dump","name":"ch 1 · News"})";
  auto posted = post_webhook(w, sink.url(), body);
  ASSERT_TRUE(posted) << posted.error().full();
  EXPECT_EQ(*posted, 200);
  // A 204 counts as success just like a 200, and the caller gets the actual status back.
  posted = post_webhook(w, sink.url("/status/204"), body);
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, 204);

  const auto got = sink.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["body"], body);
  EXPECT_EQ(got[0]["verified"], true);
  EXPECT_EQ(got[0]["signature"], signature("s3cret ", body));
  EXPECT_EQ(got[0]["user_agent"], "quorvel/0.11.0");
  EXPECT_EQ(got[0]["content_type"], "application/json");
}

TEST(PostWebhook, UnsignedWithoutSecret) {
  test::WebhookSink sink;
  ASSERT_TRUE(sink.ready());
  ASSERT_TRUE(post_webhook(config::WebhooksConfig{}, sink.url(), "{}"));
  const auto got = sink.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["signature"].is_null());
}

TEST(PostWebhook, RetriesWithTheirWaits) {
  test::WebhookSink sink;
  ASSERT_TRUE(sink.ready());
  test::LogCapture log;
  const struct {
    // `retries` is the total number of attempts, not the extra ones: 3 makes three requests with
    // two waits between them, and 0 still makes one. A 404 is retried in the same way as a 500.
    std::uint32_t retries;
    std::string path;
    std::size_t attempts;
    std::vector<seconds> waits;
    std::string error;
  } cases[] = {
      {3, "/status/500", 3, {seconds(1), seconds(3)}, "endpoint returned 500 after 3 attempt(s)"},
      {0, "/status/503", 1, {}, "endpoint returned 503 after 1 attempt(s)"},
      {4, "/status/404", 4, {seconds(1), seconds(3), seconds(9)}, "endpoint returned 404 after 4 attempt(s)"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    config::WebhooksConfig w;
    w.retries = c.retries;
    Waits waits;
    auto posted = post_webhook(w, sink.url(c.path), "{}", waits.transport());
    ASSERT_FALSE(posted) << c.path;
    EXPECT_EQ(posted.error().full(), c.error);
    EXPECT_EQ(waits.seen, c.waits) << c.path;
    // The sink's list grows across the cases, so `before` marks where this case began.
    EXPECT_EQ(sink.requests().size() - before, c.attempts) << c.path;
    before = sink.requests().size();
  }
  // A failed attempt leaves a log line with its number out of the total, apart from the final
  // error that sums them up.
  EXPECT_EQ(log.count("webhook " + sink.url("/status/500") + " attempt 2/3: endpoint returned 500"), 1u) << log.text();

  // A connection failure carries the client's own text.
  config::WebhooksConfig w;
  w.retries = 2;
  w.timeout_s = 0;  // counts as 1
  Waits waits;
  // The port was free a moment ago and nothing listens on it, so the connection fails without any
  // HTTP status. Two attempts leave one wait of a second.
  auto refused = post_webhook(w, "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/", "{}",
                              waits.transport());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full().ends_with(" after 2 attempt(s)")) << refused.error().full();
  EXPECT_EQ(waits.seen, (std::vector<seconds>{seconds(1)}));
}

TEST(SendTestWebhook, EveryUrlInOrder) {
  test::WebhookSink sink;
  ASSERT_TRUE(sink.ready());
  config::WebhooksConfig w;
  // A test send goes out even while webhooks are switched off.
  w.enabled = false;
  // One attempt for each URL, so the failing one costs no retry wait.
  w.retries = 1;
  // Splitting at the commas gives five pieces, two of them empty. Blanks are trimmed and empty
  // pieces skipped, which leaves three URLs.
  w.urls = " " + sink.url("/a") + " ,," + sink.url("/status/500") + ", " + sink.url("/c") + ",";
  const auto results = send_test_webhook(w);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, sink.url("/a"));
  EXPECT_TRUE(results[0].second);
  // The failure in the middle is reported in its own place and does not keep the third URL from
  // being posted.
  EXPECT_FALSE(results[1].second);
  EXPECT_TRUE(results[2].second);
  const auto got = sink.requests();
  ASSERT_EQ(got.size(), 3u);
  const json::Value body = json::parse(got[0]["body"].get<std::string>()).value();
  EXPECT_EQ(body["channelName"], "system");
  EXPECT_EQ(body["code"], "ALARM_TEST");
  EXPECT_EQ(body["alarm"]["kind"], "srt_down");
  EXPECT_EQ(body["active"], true);

  w.urls = "";
  EXPECT_TRUE(send_test_webhook(w).empty());
}

}  // namespace
}  // namespace quorvel::alarms
