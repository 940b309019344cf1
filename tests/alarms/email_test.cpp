/*
 * Checks how alarm mails are built and sent: the escaping helpers, the refusals made before a
 * connection, the subject and bodies of raise and restore mails, and delivery over SMTP. Delivery
 * tests start a local sink in one of its modes, build a configuration that points at it, send, and
 * then read back the message as the sink parsed it. Failed sends must return an error and leave
 * the sink empty.
 */
#include "alarms/email.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/notify_sinks.hpp"

namespace quorvel::alarms {
namespace {

using test::SmtpSink;

// Builds a section with untidy input on purpose, so each delivery also exercises the trimming and
// the filtering of recipients.
config::EmailConfig section_for(const SmtpSink& sink, std::string security) {
  config::EmailConfig e;
  e.enabled = true;
  // The spaces must be trimmed before connecting.
  e.host = " 127.0.0.1 ";
  e.port = sink.port();
  e.security = std::move(security);
  e.from = "Quorvel Gateway <gateway@example.test>";
  // The blank entry and the one without @ are to be skipped, which leaves two recipients.
  e.to = "ops@example.test, ,not-an-address, night@example.test";
  return e;
}

TEST(HtmlEscape, AmpersandFirst) {
  // Escaping & after < would turn the new "&lt;" into "&amp;lt;". The input's own "&lt;" does
  // become "&amp;lt;", as it is text, and quotes stay as they are.
  EXPECT_EQ(html_escape("<b>&lt;\"'"), "&lt;b&gt;&amp;lt;\"'");
}

TEST(HeaderText, LineBreaksBecomeSpaces) {
  // Each CR and each LF gives one space, so the pair "\r\n" gives two and the length does not
  // change.
  EXPECT_EQ(header_text("a\r\nBcc: x@y\rz\n"), "a  Bcc: x@y z ");
}

TEST(SendEmail, RefusesBeforeConnecting) {
  config::EmailConfig e;
  e.host = "  ";
  e.to = "ops@example.test";
  e.from = "gw@example.test";
  // A host of spaces counts as not configured.
  EXPECT_EQ(send_email(e, "s", "t", "h").error().full(), "SMTP host is not configured");

  e.host = "127.0.0.1";
  e.port = 1;  // never reached: every case fails before connecting
  const struct {
    std::string from, user, to, expected;
  } cases[] = {
      {"", "", "ops@example.test", "from address \"\": empty address"},
      {"gateway", "", "ops@example.test", "from address \"gateway\": missing @ in address"},
      {"gw@example.test", "", "nobody, at all", "no recipient addresses"},
      {"gw@example.test", "", "", "no recipient addresses"},
      {"gw@example.test", "", "ops@example.test, bad @example.test",
       "recipient \"bad @example.test\": invalid character in address"},
      {"gw@example.test", "", "a@b@example.test", "recipient \"a@b@example.test\": more than one @ in address"},
  };
  // An entry without @ is passed over, and the send fails only if none remain. An entry that has @
  // but is malformed refuses the whole mail, even beside a good address.
  for (const auto& c : cases) {
    e.from = c.from;
    e.user = c.user;
    e.to = c.to;
    auto sent = send_email(e, "s", "t", "h");
    ASSERT_FALSE(sent) << c.expected;
    EXPECT_EQ(sent.error().full(), c.expected);
  }
}

TEST(AlarmEmail, RaiseAndRestore) {
  Alarm a;
  a.kind = Kind::audio_silence;
  a.code = "ALARM_AUDIO_SILENCE";
  a.friendly = "Audio <b>silence</b>";
  a.severity = Severity::warning;
  a.block = "encoder";
  a.channel = 2;
  a.message = "no audio for 30 s & more";
  a.raised_at = 1714564710.0;  // 11:58:30
  a.raised_at_utc = "2024-05-01 11:58:30 UTC";

  // The prefix comes with spaces at both ends; they are trimmed, and one space is put before the
  // rest of the subject.
  Mail raise = alarm_email(a, true, "studio-gw", " [quorvel] ");
  EXPECT_EQ(raise.subject, "[quorvel] ALARM ACTIVE: Audio <b>silence</b> — encoder@2");
  // The subject and plain text carry the alarm's words unescaped; only the HTML body below escapes
  // them.
  EXPECT_EQ(raise.text,
            "quorvel alarm active\n\nAlarm:    Audio <b>silence</b> (ALARM_AUDIO_SILENCE)\n"
            "Where:    encoder@2 (studio-gw)\nSeverity: warning\nWhen:     2024-05-01 11:58:30 UTC\n"
            "Detail:   no audio for 30 s & more\n");
  const std::string label = "style=\"padding:2px 12px 2px 0;color:#666\"";
  EXPECT_EQ(raise.html,
            "<h2 style=\"margin:0 0 12px;color:#dc2626\">quorvel alarm active</h2><table style=\"font:14px "
            "sans-serif;border-collapse:collapse\"><tr><td " + label +
                ">Alarm</td><td><b>Audio &lt;b&gt;silence&lt;/b&gt;</b> (ALARM_AUDIO_SILENCE)</td></tr><tr><td " +
                label + ">Where</td><td>encoder@2 (studio-gw)</td></tr><tr><td " + label +
                ">Severity</td><td>warning</td></tr><tr><td " + label +
                ">When</td><td>2024-05-01 11:58:30 UTC</td></tr><tr><td " + label +
                ">Detail</td><td>no audio for 30 s &amp; more</td></tr></table>");

  // 90 seconds after raised_at, which gives the "1m 30s" below.
  a.cleared_at = 1714564800.0;  // 12:00:00
  a.cleared_at_utc = "2024-05-01 12:00:00 UTC";
  Mail restore = alarm_email(a, false, "studio-gw", "");
  // An empty prefix still leaves its separating space at the front.
  EXPECT_EQ(restore.subject, " RESTORED: Audio <b>silence</b> — encoder@2");
  // In a restore mail, When is the time of clearing, not of raising.
  EXPECT_NE(restore.text.find("When:     2024-05-01 12:00:00 UTC\n"), std::string::npos);
  EXPECT_TRUE(restore.text.ends_with("Detail:   no audio for 30 s & more\nDuration: 1m 30s\n")) << restore.text;
  EXPECT_NE(restore.html.find("color:#16a34a\">quorvel restored</h2>"), std::string::npos);
  EXPECT_TRUE(restore.html.ends_with("<tr><td " + label + ">Duration</td><td>1m 30s</td></tr></table>"));
  EXPECT_EQ(raise.text.find("Duration"), std::string::npos);
}

// One message through the sink in each security mode, with its bodies
// intact and a subject that stays one header.
TEST(SendEmailToSink, EverySecurityModeDeliversBothBodies) {
  const struct {
    SmtpSink::Mode mode;
    std::string security;
  } cases[] = {
      {SmtpSink::Mode::plain, "none"},
      {SmtpSink::Mode::starttls, "starttls"},
      {SmtpSink::Mode::starttls, "STARTTLS"},  // any other word is STARTTLS
      {SmtpSink::Mode::tls, "tls"},
  };
  // The arrow is not ASCII and the run of x is longer than the 998 characters SMTP allows in a
  // line, so the body arrives intact only if it is encoded for transport and decoded again.
  const std::string text = "line one\nDepth:    10.0 s → 5.0 s\n" + std::string(1200, 'x') + "\n";
  const std::string html = "<p>" + std::string(1500, 'y') + " ch 1 · Studio</p>";
  for (const auto& c : cases) {
    SmtpSink sink(c.mode);
    ASSERT_TRUE(sink.ready()) << c.security;
    const config::EmailConfig e = section_for(sink, c.security);
    // The line break in the subject would start a Bcc header if it were sent as it stands. The
    // sink's certificate is passed as the trust anchor that the TLS modes need.
    auto sent = send_email(e, "[quorvel] DUMP on ch 1 · News\r\nBcc: victim@example.test at 09:12:33 UTC", text,
                           html, MailTransport{sink.cert()});
    ASSERT_TRUE(sent) << c.security << ": " << sent.error().full();
    // The result counts the recipients accepted from section_for's four entries.
    EXPECT_EQ(*sent, 2u);
    ASSERT_TRUE(sink.wait_for(1)) << c.security;
    const json::Value m = sink.messages().at(0);
    EXPECT_EQ(m["tls"], c.mode != SmtpSink::Mode::plain) << c.security;
    EXPECT_EQ(m["mail_from"], "gateway@example.test");
    // The envelope holds bare addresses, while the From header keeps its display name.
    EXPECT_EQ(m["rcpt_tos"], json::Value::array({"ops@example.test", "night@example.test"}));
    EXPECT_EQ(m["subject"], "[quorvel] DUMP on ch 1 · News  Bcc: victim@example.test at 09:12:33 UTC");
    EXPECT_EQ(m["subject_count"], 1);
    const auto& names = m["header_names"];
    // The text after the line break stayed within the subject and made no header of its own.
    EXPECT_EQ(std::count(names.begin(), names.end(), "bcc"), 0) << names.dump();
    EXPECT_EQ(m["from"], "Quorvel Gateway <gateway@example.test>");
    EXPECT_EQ(m["to"], "ops@example.test, night@example.test");
    EXPECT_EQ(m["content_type"], "multipart/alternative");
    // Order matters in multipart/alternative: readers prefer the last part they can show, so HTML
    // comes after plain text.
    EXPECT_EQ(m["parts"], json::Value::array({"text/plain", "text/html"}));
    EXPECT_EQ(m["text"]["body"], text);
    EXPECT_EQ(m["text"]["charset"], "utf-8");
    EXPECT_EQ(m["html"]["body"], html);
  }
}

TEST(SendEmailToSink, TlsIsVerifiedAndStarttlsIsRequired) {
  {
    SmtpSink sink(SmtpSink::Mode::tls);
    ASSERT_TRUE(sink.ready());
    // Without the test's trust anchor the self-signed certificate is refused.
    auto sent = send_email(section_for(sink, "tls"), "s", "t", "h");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sink.messages().empty());
  }
  {
    SmtpSink sink(SmtpSink::Mode::plain);  // offers no STARTTLS
    ASSERT_TRUE(sink.ready());
    // The send must fail here and not go on in plain text, which would expose the mail and any
    // login.
    auto sent = send_email(section_for(sink, "starttls"), "s", "t", "h");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sink.messages().empty());
  }
}

TEST(SendEmailToSink, TestMailUsesThePrefixWhateverEnabledSays) {
  SmtpSink sink(SmtpSink::Mode::plain);
  ASSERT_TRUE(sink.ready());
  config::EmailConfig e = section_for(sink, "none");
  // The test mail is for trying settings out, so it goes even while alarm mails are switched off.
  e.enabled = false;
  e.from = "";
  e.user = "";
  e.from = "  gw@example.test ";
  e.subject_prefix = "  [site] ";
  auto sent = send_test_email(e);
  ASSERT_TRUE(sent) << sent.error().full();
  ASSERT_TRUE(sink.wait_for(1));
  const json::Value m = sink.messages().at(0);
  // Both the prefix and the sender address lose their outer spaces.
  EXPECT_EQ(m["subject"], "[site] SMTP test");
  EXPECT_EQ(m["from"], "gw@example.test");
  EXPECT_EQ(m["text"]["body"], "quorvel SMTP settings are working.\n");
  EXPECT_EQ(m["html"]["body"], "<p style=\"font:14px sans-serif\">quorvel SMTP settings are working.</p>");
}

}  // namespace
}  // namespace quorvel::alarms
