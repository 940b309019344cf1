/*
 * Composes alarm mails and sends mail through libcurl as one SMTP transaction. send_email() checks
 * the settings and parses every address before it creates a client, so one bad recipient stops the
 * mail for all of them before any connection. The bare addresses then form the envelope, while
 * display names and the subject are encoded into header lines, and the two bodies become
 * alternative parts of one message. alarm_email() only builds the subject and both bodies from an
 * alarm and sends nothing.
 */
#include "alarms/email.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "alarms/alarm_time.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "config/notify_addresses.hpp"
#include "platform/curl_easy.hpp"

namespace quorvel::alarms {
namespace {

// An address taken apart, without quotes or angle brackets, so that the header and the envelope
// can each add their own.
struct Mailbox {
  std::string display;  // may be empty
  std::string address;
};

// A bare address or "Display Name <address>".
result::Result<Mailbox> parse_mailbox(std::string_view text) {
  text = text::trim(text);
  Mailbox box;
  std::string_view address = text;
  if (const auto open = text.find('<'); open != std::string_view::npos) {
    // Finding the opening bracket proves the text is not empty, so back() is valid. The closing
    // one must be the very last character; text after it is refused.
    if (text.back() != '>') return result::Error("missing closing angle bracket");
    std::string_view display = text::trim(text.substr(0, open));
    // The outer quotes are dropped because header_mailbox() writes its own. The size test keeps a
    // lone quote from being taken as both ends.
    if (display.size() >= 2 && display.front() == '"' && display.back() == '"') {
      display = display.substr(1, display.size() - 2);
    }
    for (const unsigned char c : display) {
      // Control characters could break the header line, and a quote or backslash would end or
      // alter the quoted string that header_mailbox() writes. Bytes from 0x80 up pass, as
      // encode_words() deals with them.
      if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\') {
        return result::Error("invalid character in display name");
      }
    }
    box.display = std::string(display);
    // The 2 stands for both brackets: in a text of 9 characters with the opening bracket at 4, the
    // 3 characters from 5 on remain.
    address = text::trim(text.substr(open + 1, text.size() - open - 2));
  }
  if (address.empty()) return result::Error("empty address");
  for (const unsigned char c : address) {
    // Only printable ASCII without spaces passes, so an address can neither break an envelope line
    // nor, with a comma, split into two entries of the To header.
    if (c <= 0x20 || c >= 0x7f || std::string_view("<>()[],;:\\\"").find(static_cast<char>(c)) != std::string_view::npos) {
      return result::Error("invalid character in address");
    }
  }
  const auto at = address.find('@');
  if (at == std::string_view::npos) return result::Error("missing @ in address");
  if (address.find('@', at + 1) != std::string_view::npos) return result::Error("more than one @ in address");
  if (at == 0) return result::Error("missing user name before @");
  if (at + 1 == address.size()) return result::Error("missing domain after @");
  box.address = std::string(address);
  return box;
}

// Tabs, line breaks and DEL also count as not plain, so a text holding one is encoded.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// RFC 2047 encoded words ("=?UTF-8?B?...?=") for a header text that is not
// plain ASCII, cut between UTF-8 characters; the text itself otherwise.
std::string encode_words(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  // A multiple of 3, so a full piece needs no base64 padding; with the 12 characters around it a
  // word is 72 long, within the limit of 75.
  constexpr std::size_t kChunk = 45;  // 60 base64 characters a word
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The cut moves back while it would land on a UTF-8 continuation byte: with a two-byte
    // character at bytes 44 and 45, the first piece ends before byte 44. At least one byte stays
    // in each piece, so malformed text made of continuation bytes still ends the loop.
    std::size_t end = std::min(pos + kChunk, text.size());
    while (end < text.size() && end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::string_view piece = text.substr(pos, end - pos);
    // Mail readers drop the space between two neighbouring encoded words, so the pieces join again
    // without a gap.
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())) +
           "?=";
    pos = end;
  }
  return out;
}

std::string header_mailbox(const Mailbox& box) {
  if (box.display.empty()) return "<" + box.address + ">";
  // Encoded words stand without quotes, because inside a quoted string they would be shown
  // undecoded.
  const std::string display = plain_ascii(box.display) ? "\"" + box.display + "\"" : encode_words(box.display);
  return display + " <" + box.address + ">";
}

void add_text_part(curl_mime* mime, std::string_view body, const char* type) {
  curl_mimepart* part = curl_mime_addpart(mime);
  // libcurl copies the body here, so the view need not outlive this call.
  curl_mime_data(part, body.data(), body.size());
  curl_mime_type(part, type);
  curl_mime_encoder(part, "quoted-printable");
}

}  // namespace

// Works in a single pass, so the ampersand of a replacement just written is not replaced again.
// Quotes stay as they are: the result suits element text, not attribute values.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string header_text(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

result::Result<std::size_t> send_email(const config::EmailConfig& email, std::string_view subject,
                                       std::string_view text_body, std::string_view html_body,
                                       const MailTransport& transport) {
  const std::string host(text::trim(email.host));
  if (host.empty()) return result::Error("SMTP host is not configured");
  const std::string user(text::trim(email.user));
  std::string sender(text::trim(email.from));
  // The login name stands in for a blank from address and must then parse as a mailbox itself.
  if (sender.empty()) sender = user;
  auto from = parse_mailbox(sender);
  if (!from) return result::Error(fmt::format("from address \"{}\": {}", sender, from.error().full()));
  const std::vector<std::string> to = recipients(email.to);
  if (to.empty()) return result::Error("no recipient addresses");
  std::vector<Mailbox> boxes;
  for (const auto& r : to) {
    auto box = parse_mailbox(r);
    if (!box) return result::Error(fmt::format("recipient \"{}\": {}", r, box.error().full()));
    boxes.push_back(std::move(*box));
  }

  platform::CurlEasy easy;
  CURL* curl = easy.get();
  if (curl == nullptr) return result::Error("cannot create an SMTP client");
  // The colons of an IPv6 literal would run into the port, so "::1" becomes "[::1]"; a host
  // already in brackets is kept.
  const std::string bracketed = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  const std::string word = email.security;
  // "tls" encrypts from the first byte through smtps, and "none" stays in plain text. Any other
  // word starts in plain text and must upgrade, as CURLUSESSL_ALL fails the transfer when the
  // server offers no TLS.
  const bool implicit_tls = word == "tls";
  const std::string url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", bracketed, email.port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USE_SSL, word == "none" ? static_cast<long>(CURLUSESSL_NONE)
                                                         : static_cast<long>(CURLUSESSL_ALL));
  if (!transport.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, transport.ca_file.c_str());
  // At least 1, because libcurl takes 0 as its own default for connecting and as no limit at all
  // for slow transfers.
  const long timeout = static_cast<long>(std::max<std::chrono::seconds::rep>(transport.timeout.count(), 1));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
  // Any read or write that stalls for the time limit ends the exchange.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, email.password.c_str());
  }
  const std::string mail_from = "<" + from->address + ">";
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mail_from.c_str());
  std::vector<std::string> rcpt;
  std::vector<std::string> to_header;
  for (const auto& b : boxes) {
    rcpt.push_back("<" + b.address + ">");
    to_header.push_back(header_mailbox(b));
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, easy.list(rcpt));
  // header_text() runs before encode_words(): a line break left in the subject would make it count
  // as not plain and be encoded, while as a space it lets an ASCII subject stay readable.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER,
                   easy.list({"From: " + header_mailbox(*from), "To: " + text::join(to_header, ", "),
                              "Subject: " + encode_words(header_text(subject)), "MIME-Version: 1.0",
                              "Content-Type: multipart/alternative"}));

  curl_mime* mime = curl_mime_init(curl);
  // The plain text goes first because mail readers prefer the last alternative they can show, here
  // the HTML.
  add_text_part(mime, text_body, "text/plain; charset=utf-8");
  add_text_part(mime, html_body, "text/html; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  const std::string error = easy.perform();
  // Freed only after perform(), which reads the parts, and before the error test, so both outcomes
  // release it.
  curl_mime_free(mime);
  if (!error.empty()) return result::Error(error);
  return boxes.size();
}

result::Result<std::size_t> send_test_email(const config::EmailConfig& email, const MailTransport& transport) {
  return send_email(email, fmt::format("{} SMTP test", text::trim(email.subject_prefix)),
                    "quorvel SMTP settings are working.\n",
                    "<p style=\"font:14px sans-serif\">quorvel SMTP settings are working.</p>", transport);
}

Mail alarm_email(const Alarm& alarm, bool raised, std::string_view instance, std::string_view subject_prefix) {
  const std::string where = alarm.where_();
  const std::string full_place = fmt::format("{} ({})", where, instance);
  // A restore whose record has no clear time shows the raise time instead.
  const std::string time = raised ? alarm.raised_at_utc : alarm.cleared_at_utc.value_or(alarm.raised_at_utc);
  const std::string severity(severity_word(alarm.severity));
  constexpr std::string_view kLabel = "style=\"padding:2px 12px 2px 0;color:#666\"";
  Mail mail;
  mail.subject = fmt::format("{} {}: {} — {}", text::trim(subject_prefix), raised ? "ALARM ACTIVE" : "RESTORED",
                             alarm.friendly, where);
  mail.text = fmt::format(
      "quorvel alarm {}\n\nAlarm:    {} ({})\nWhere:    {}\nSeverity: {}\nWhen:     {}\nDetail:   {}\n",
      raised ? "active" : "restored", alarm.friendly, alarm.code, full_place, severity, time, alarm.message);
  mail.html = fmt::format(
      "<h2 style=\"margin:0 0 12px;color:{0}\">quorvel {1}</h2><table style=\"font:14px "
      "sans-serif;border-collapse:collapse\"><tr><td {2}>Alarm</td><td><b>{3}</b> ({4})</td></tr><tr><td "
      "{2}>Where</td><td>{5}</td></tr><tr><td {2}>Severity</td><td>{6}</td></tr><tr><td "
      "{2}>When</td><td>{7}</td></tr><tr><td {2}>Detail</td><td>{8}</td></tr>",
      raised ? "#dc2626" : "#16a34a", raised ? "alarm active" : "restored", kLabel, html_escape(alarm.friendly),
      alarm.code, html_escape(full_place), severity, time, html_escape(alarm.message));
  // The HTML table is still open here, so the duration can follow as one more row before the
  // closing tag is added.
  if (!raised) {
    const std::string duration = human_duration(alarm.duration_s());
    mail.text += fmt::format("Duration: {}\n", duration);
    mail.html += fmt::format("<tr><td {}>Duration</td><td>{}</td></tr>", kLabel, duration);
  }
  mail.html += "</table>";
  return mail;
}

}  // namespace quorvel::alarms
