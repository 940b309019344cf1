// The alert of each dump: an e-mail with text and HTML bodies and a JSON
// webhook to every webhook address, sent through the alarm subsystem's
// senders on the clip writer's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "alarms/email.hpp"
#include "alarms/webhook.hpp"
#include "delay/clip.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::clip {

// "ch {id} · {name}", or the name alone for channel 0; "delay" for an empty
// name.
std::string alert_label(const DumpRecord& record);

// "{base}/api/clips/{name}" for a written or truncated clip when the base
// (trimmed, trailing slashes removed) is set; nothing otherwise.
std::optional<std::string> alert_link(const DumpRecord& record, std::string_view public_base_url);

// The dump e-mail's subject and bodies.
alarms::Mail alert_mail(const DumpRecord& record, std::string_view subject_prefix, std::string_view public_base_url,
                        std::string_view host);

// The dump webhook's compact body, members sorted by key.
std::string alert_webhook_body(const DumpRecord& record, std::string_view host);

// What the senders need beyond the settings.
struct AlertTransport {
  alarms::MailTransport mail;
  alarms::WebhookTransport webhook;
  std::string host;  // empty: this computer's instance name
};

// Sends the e-mail (when `clips.alert_email` and `email.enabled`) and then
// the webhooks (when `clips.alert_webhook` and `webhooks.enabled`); every
// outcome is logged, none is returned.
void alert(const config::Config& config, const DumpRecord& record, const AlertTransport& transport = {});

}  // namespace quorvel::clip
