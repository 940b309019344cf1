/*
 * Checks how a dump record becomes an operator alert: the channel label, the link to a saved clip,
 * the mail as text and HTML, the webhook JSON, and the sending of both. The first tests compare
 * strings built from one sample record. The later ones use a fixture that aims the configuration
 * at local mail and HTTP sinks, call the sender, and read back what the sinks received and what
 * was logged. Sent bodies are compared with what the builder functions return for the same record,
 * so the delivery tests rest on the exact-text tests before them.
 */
#include "delay/clip_alert.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/record.hpp"
#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/notify_sinks.hpp"

namespace quorvel::clip {
namespace {

const std::string kS = "style=\"padding:2px 12px 2px 0;color:#666\"";

DumpRecord dump(std::string status) {
  DumpRecord r;
  r.name = "dump-ch3-20240501-091233-5s.ts";
  r.channel = 3;
  r.ts = "2024-05-01T11:12:33.250";
  r.utc = "2024-05-01 09:12:33 UTC";
  r.unix = 1714554753.25;
  r.origin = "web";
  r.principal = "operator1";
  r.channel_name = "News <late>";
  r.requested_s = 5.0;
  r.seconds = 5.04;
  r.frames = 126;
  r.clip_frames = 126;
  r.depth_before_s = 10.0;
  r.depth_after_s = 4.96;
  r.fps = 25.0;
  r.audio_rate = 48000;
  r.audio_channels = 2;
  r.clip_s = 5.04;
  r.bytes = 3250000;
  r.codec = "h264";
  r.status = std::move(status);
  r.write_s = 0.5;
  return r;
}

// The "ch N · " prefix appears only for a channel number other than zero, and an empty name falls
// back to "delay"; the four steps cover both choices in each combination.
TEST(AlertLabel, ChannelAndName) {
  DumpRecord r;
  EXPECT_EQ(alert_label(r), "delay");
  r.channel_name = "Studio";
  EXPECT_EQ(alert_label(r), "Studio");
  r.channel = 4;
  EXPECT_EQ(alert_label(r), "ch 4 · Studio");
  r.channel_name.clear();
  EXPECT_EQ(alert_label(r), "ch 4 · delay");
}

// A link needs a status that stands for a file on disk, a base address that is not blank, and a
// clip name. In the first row the blanks and all three closing slashes go before "/api/clips/" is
// added, so exactly one slash joins the parts.
TEST(AlertLink, OnlyForSavedClipsWithOneSlash) {
  const struct {
    std::string status, base;
    std::optional<std::string> expected;
  } cases[] = {
      {"written", " https://gw.example/// ", "https://gw.example/api/clips/dump-ch3-20240501-091233-5s.ts"},
      {"truncated", "https://gw.example", "https://gw.example/api/clips/dump-ch3-20240501-091233-5s.ts"},
      {"written", "  ", std::nullopt},
      {"skipped", "https://gw.example", std::nullopt},
      {"dropped", "https://gw.example", std::nullopt},
      {"failed", "https://gw.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(alert_link(dump(c.status), c.base), c.expected) << c.status << c.base;
  DumpRecord nameless = dump("written");
  nameless.name.clear();
  EXPECT_FALSE(alert_link(nameless, "https://gw.example"));
}

// The prefix is trimmed before it opens the subject. The text part keeps the channel name raw,
// while the HTML part must turn its angle brackets into entities or a mail reader would take them
// for a tag.
TEST(AlertMail, WrittenClipWithLink) {
  const alarms::Mail m = alert_mail(dump("written"), " [quorvel] ", "https://gw.example/", "gw1");
  EXPECT_EQ(m.subject, "[quorvel] DUMP on ch 3 · News <late> at 09:12:33 UTC");
  EXPECT_EQ(m.text,
            "quorvel DUMP alert\n\n"
            "Channel:  ch 3 · News <late> (gw1)\n"
            "When:     2024-05-01 09:12:33 UTC\n"
            "By:       operator1 via web\n"
            "Flushed:  126 frames (5.0 s)\n"
            "Depth:    10.0 s → 5.0 s\n"
            "Clip:     dump-ch3-20240501-091233-5s.ts (3.2 MB)\n"
            "\nView the dumped content (sign-in required):\n"
            "https://gw.example/api/clips/dump-ch3-20240501-091233-5s.ts\n");
  EXPECT_EQ(m.html,
            "<h2 style=\"margin:0 0 12px;color:#0284c7\">quorvel DUMP</h2><table style=\"font:14px "
            "sans-serif;border-collapse:collapse\">"
            "<tr><td " + kS + ">Channel</td><td><b>ch 3 · News &lt;late&gt;</b> (gw1)</td></tr>"
            "<tr><td " + kS + ">When</td><td>2024-05-01 09:12:33 UTC</td></tr>"
            "<tr><td " + kS + ">By</td><td>operator1 via web</td></tr>"
            "<tr><td " + kS + ">Flushed</td><td>126 frames (5.0 s)</td></tr>"
            "<tr><td " + kS + ">Depth</td><td>10.0 s &rarr; 5.0 s</td></tr>"
            "<tr><td " + kS + ">Clip</td><td>dump-ch3-20240501-091233-5s.ts (3.2 MB)</td></tr></table>"
            "<p style=\"margin:16px 0 4px\"><a href=\"https://gw.example/api/clips/dump-ch3-20240501-091233-5s.ts\" "
            "style=\"background:#0284c7;color:#fff;padding:8px 14px;border-radius:6px;text-decoration:none;font:14px "
            "sans-serif\">View dumped content</a></p><p style=\"font:12px sans-serif;color:#666\">Sign-in "
            "required.</p>");
}

// The status picks the wording of the Clip line. A truncated clip also tells how much was kept:
// `clip_s` 2.0 against `seconds` 5.04 gives "last 2.0 s of 5.0 s".
TEST(AlertMail, ClipTextByStatusAndNoLink) {
  DumpRecord truncated = dump("truncated");
  truncated.clip_s = 2.0;
  alarms::Mail m = alert_mail(truncated, "", "", "gw1");
  EXPECT_EQ(m.subject, " DUMP on ch 3 · News <late> at 09:12:33 UTC");  // empty prefix leaves a blank
  EXPECT_NE(m.text.find("Clip:     dump-ch3-20240501-091233-5s.ts (3.2 MB, last 2.0 s of 5.0 s)\n"), std::string::npos);
  // Without a base address the text ends with a hint that names the setting, whereas the HTML just
  // stops after the table.
  EXPECT_TRUE(m.text.ends_with("\n\n(Set clips.public_base_url to include a link to the clip.)\n")) << m.text;
  EXPECT_TRUE(m.html.ends_with("</table>"));

  // With nearly every optional part empty the fixed words stay, hence the two blanks in "at  UTC".
  DumpRecord dropped = dump("dropped");
  dropped.name.clear();
  dropped.note = "writer busy <2 jobs>";
  dropped.channel = 0;
  dropped.channel_name.clear();
  dropped.utc = "";
  m = alert_mail(dropped, "[q]", "https://gw.example", "gw1");
  EXPECT_EQ(m.subject, "[q] DUMP on delay at  UTC");
  EXPECT_NE(m.text.find("Clip:     not saved — writer busy <2 jobs> (dropped)\n"), std::string::npos);
  EXPECT_NE(m.html.find("<td>not saved — writer busy &lt;2 jobs&gt; (dropped)</td>"), std::string::npos);
  // The base address is set in this call, so it is the unsaved clip that suppresses the link.
  EXPECT_EQ(m.html.find("<a href"), std::string::npos);
}

TEST(AlertWebhookBody, SortedCompactMembers) {
  DumpRecord r = dump("written");
  r.channel = 0;
  r.channel_name.clear();
  const std::string body = alert_webhook_body(r, "gw1");
  const json::Value v = json::parse(body).value();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "channel", "channelName", "clip", "clipBytes", "clipStatus",
                                            "code", "depthAfterSeconds", "depthBeforeSeconds", "dump", "event",
                                            "frames", "friendlyName", "host", "instance", "oneShot", "origin",
                                            "principal", "seconds", "severity", "time", "whenUtc"}));
  // Serialising the parsed value again must give the same bytes, which fixes the order and spacing
  // of the text itself and not just of the parsed members.
  EXPECT_EQ(body, json::to_text(v, json::Layout::compact));
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(body.rfind(R"({"category":"delay","channel":0,"channelName":"delay","clip":"dump-ch3-)", 0), 0u) << body;
  EXPECT_EQ(v["dump"], record::to_value(r));
  // The whole record travels under "dump"; a field added to the record changes this count and the
  // positional form in the reader tests.
  EXPECT_EQ(v["dump"].size(), 25u);
  EXPECT_EQ(v["clipBytes"], 3250000);
  EXPECT_EQ(v["oneShot"], true);
  EXPECT_EQ(v["severity"], "info");
  EXPECT_EQ(v["time"], 1714554753.25);
  EXPECT_EQ(v["whenUtc"], "2024-05-01T09:12:33Z");
  EXPECT_EQ(v["friendlyName"], "Dump");
}

// Each test starts with both channels on and three webhook addresses, the middle one answering
// 500, and then switches off what it does not need.
class AlertSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp_.ready());
    ASSERT_TRUE(hooks_.ready());
    config_.email.enabled = true;
    config_.email.host = "127.0.0.1";
    config_.email.port = smtp_.port();
    config_.email.security = "none";
    config_.email.from = "gw@example.test";
    config_.email.to = "ops@example.test";
    config_.webhooks.enabled = true;
    // `retries` counts the attempts altogether: 1 means a failing address is tried once.
    config_.webhooks.retries = 1;
    config_.webhooks.urls = hooks_.url("/one") + "," + hooks_.url("/status/500") + "," + hooks_.url("/three");
    transport_.host = "gw1";
  }

  test::SmtpSink smtp_{test::SmtpSink::Mode::plain};
  test::WebhookSink hooks_;
  config::Config config_;
  AlertTransport transport_;
};

TEST_F(AlertSend, MailThenEveryWebhookEvenAfterAFailure) {
  test::LogCapture log;
  DumpRecord r = dump("written");
  // A line break in the name could start a header of its own. Each of its two characters becomes a
  // blank in the subject, hence the double blank after "News".
  r.channel_name = "News\r\nBcc: victim@example.test";
  alert(config_, r, transport_);

  ASSERT_TRUE(smtp_.wait_for(1));
  const json::Value m = smtp_.messages().at(0);
  EXPECT_EQ(m["subject"], "[quorvel] DUMP on ch 3 · News  Bcc: victim@example.test at 09:12:33 UTC");
  EXPECT_EQ(m["subject_count"], 1);
  // The body keeps the name as it is; the sink reads its line ends as line feeds.
  std::string text = alert_mail(r, "[quorvel]", "", "gw1").text;
  text.replace(text.find("\r\n"), 2, "\n");
  EXPECT_EQ(m["text"]["body"], text);
  EXPECT_EQ(log.count("dump alert emailed to 1 recipient(s): [quorvel] DUMP on ch 3 · News  Bcc: "
                      "victim@example.test at 09:12:33 UTC"),
            1u)
      << log.text();

  const auto got = hooks_.requests();
  // One request per address: the 500 was neither repeated nor allowed to stop the third.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["body"], alert_webhook_body(r, "gw1"));
  EXPECT_EQ(got[2]["path"], "/three");
  EXPECT_EQ(log.count("dump webhook " + hooks_.url("/one") + ": 200"), 1u) << log.text();
  EXPECT_EQ(log.count("dump webhook " + hooks_.url("/three") + ": 200"), 1u);
  EXPECT_EQ(log.count("dump webhook " + hooks_.url("/status/500") + " failed: endpoint returned 500 after 1 attempt(s)"),
            1u);
}

TEST_F(AlertSend, WebhookUrlsAreLoggedWithoutTheirCredentials) {
  // Only host and port are kept, so that user names and passwords can be put in front of them.
  const std::string host = hooks_.url("").substr(std::string("http://").size());
  config_.email.enabled = false;
  config_.webhooks.retries = 2;
  config_.webhooks.urls = "http://ops:s3cr3t@" + host + "/one?token=t0ken, http://k3y@" + host + "/status/500";
  // The pause between attempts goes through this function; an empty one makes the retry immediate.
  transport_.webhook.sleep = [](std::chrono::seconds) {};
  test::LogCapture log;
  alert(config_, dump("written"), transport_);
  // One request for the first address and two attempts at the second.
  ASSERT_EQ(hooks_.requests().size(), 3u);
  EXPECT_EQ(hooks_.requests()[0]["path"], "/one?token=t0ken");  // sent whole
  EXPECT_EQ(log.count("dump webhook " + hooks_.url("/one") + ": 200"), 1u) << log.text();
  EXPECT_EQ(log.count("webhook " + hooks_.url("/status/500") + " attempt 1/2: endpoint returned 500"), 1u);
  EXPECT_EQ(log.count("dump webhook " + hooks_.url("/status/500") + " failed: endpoint returned 500 after 2 attempt(s)"),
            1u);
  for (const char* secret : {"s3cr3t", "t0ken", "k3y"}) EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

// A channel sends only when its alert switch and its general switch are both on. In the second
// half the webhook count stays at 3, and an address list without a usable recipient ends in a log
// line.
TEST_F(AlertSend, EachChannelHasItsOwnSwitches) {
  test::LogCapture log;
  config_.clips.alert_email = false;  // the e-mail settings stay enabled
  alert(config_, dump("written"), transport_);
  EXPECT_EQ(hooks_.requests().size(), 3u);
  EXPECT_TRUE(smtp_.messages().empty());

  config_.clips.alert_email = true;
  config_.webhooks.enabled = false;
  config_.email.to = "nobody";
  alert(config_, dump("written"), transport_);
  EXPECT_EQ(hooks_.requests().size(), 3u);
  EXPECT_EQ(log.count("dump alert email failed: no recipient addresses"), 1u) << log.text();
}

}  // namespace
}  // namespace quorvel::clip
