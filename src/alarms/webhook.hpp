// Webhooks over HTTP: JSON bodies posted to the configured URLs with
// retries and an HMAC-SHA256 signature header, for alarms, the test and the
// delay's dump alerts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarms/alarms.hpp"
#include "base/result.hpp"
#include "config/config_notify.hpp"

namespace quorvel::alarms {

// "quorvel/{version}", the version the program writes into its backups.
std::string user_agent();
inline constexpr std::string_view kSignatureHeader = "X-Vantora-Signature";

// What the transport needs beyond the settings.
struct WebhookTransport {
  std::string ca_file;  // extra trust anchors (PEM) for HTTPS; empty: the system's
  // The wait between attempts; empty: the calling thread sleeps.
  std::function<void(std::chrono::seconds)> sleep;
};

// The URL as it may be logged: without its user-info ("user:password@")
// and its query string, where webhook services carry their tokens.
std::string loggable_url(std::string_view url);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string signature(std::string_view secret, std::string_view body);

// The wait before attempt `k` (2 and later): 3^(k-2) seconds.
std::chrono::seconds retry_wait(std::uint32_t k);

// Posts `body` to `url`: `webhooks.retries` attempts (at least 1) of at most
// `webhooks.timeout_s` seconds each (at least 1), signed when
// `webhooks.secret` is set; the 2xx status, or "{last error} after {n}
// attempt(s)". Blocks through every attempt and wait.
result::Result<std::uint16_t> post_webhook(const config::WebhooksConfig& webhooks, std::string_view url,
                                           std::string_view body, const WebhookTransport& transport = {});

// The alarm notification body, compact, members sorted by key.
std::string webhook_payload(const Alarm& alarm, bool raised, std::string_view instance);

// A test alarm posted to every URL in turn, whatever `webhooks.enabled`
// says; one result per URL, in order.
std::vector<std::pair<std::string, result::Result<std::uint16_t>>> send_test_webhook(
    const config::WebhooksConfig& webhooks, const WebhookTransport& transport = {});

}  // namespace quorvel::alarms
