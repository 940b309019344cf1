// E-mail over SMTP: one message with a plain-text and an HTML body to the
// recipients of the `email` settings, for alarms, the test mail and the
// delay's dump alerts; and the alarm e-mail itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "alarms/alarms.hpp"
#include "base/result.hpp"
#include "config/config_notify.hpp"

namespace quorvel::alarms {

// "&", "<" and ">" replaced by "&amp;", "&lt;" and "&gt;", in that order.
std::string html_escape(std::string_view text);

// A header text from configuration or alarm text: CR and LF become spaces,
// so it stays one header line.
std::string header_text(std::string_view text);

// What the transport needs beyond the settings.
struct MailTransport {
  std::string ca_file;  // extra trust anchors (PEM) for TLS; empty: the system's
  std::chrono::seconds timeout{20};  // connecting, and each read or write
};

// Sends one message (text and HTML alternatives) to every recipient of
// `email.to` in one transaction; the number of recipients. Blocks for the
// whole exchange and never retries. `email.enabled` is not consulted.
result::Result<std::size_t> send_email(const config::EmailConfig& email, std::string_view subject,
                                       std::string_view text_body, std::string_view html_body,
                                       const MailTransport& transport = {});

// "{prefix} SMTP test", whatever `email.enabled` says.
result::Result<std::size_t> send_test_email(const config::EmailConfig& email, const MailTransport& transport = {});

struct Mail {
  std::string subject;
  std::string text;
  std::string html;
};

// The alarm e-mail of a raise (`raised`) or a restore, with the instance
// name in the full place.
Mail alarm_email(const Alarm& alarm, bool raised, std::string_view instance, std::string_view subject_prefix);

}  // namespace quorvel::alarms
