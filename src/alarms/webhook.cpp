/*
 * Posts JSON notifications over HTTP and gives back the 2xx status or the last error. post_webhook
 * runs the loop of attempts and waits, while attempt makes one transfer on a libcurl handle of its
 * own and signs the body when a secret is set. webhook_payload turns an alarm into the body, and
 * send_test_webhook joins the two for a made-up alarm. No state is kept between calls.
 */
#include "alarms/webhook.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include "alarms/alarm_time.hpp"
#include "config/notify_addresses.hpp"
#include "config/store.hpp"
#include "platform/curl_easy.hpp"

namespace quorvel::alarms {
namespace {

// Returning the full byte count tells libcurl the reply body was consumed; a smaller count would
// abort the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST; the status code, or the attempt's error text.
result::Result<std::uint16_t> attempt(const config::WebhooksConfig& webhooks, const std::string& url,
                                      std::string_view body, const WebhookTransport& transport) {
  platform::CurlEasy easy;
  CURL* curl = easy.get();
  if (curl == nullptr) return result::Error("cannot create an HTTP client");
  // An "Expect:" header without a value makes libcurl leave out its own "Expect: 100-continue", so
  // a larger body does not wait for the endpoint's go-ahead.
  std::vector<std::string> headers = {"Content-Type: application/json", "Expect:"};
  if (!webhooks.secret.empty()) {
    headers.push_back(fmt::format("{}: {}", kSignatureHeader, signature(webhooks.secret, body)));
  }
  const std::string agent = user_agent();
  // To libcurl a timeout of 0 means no limit at all, hence the floor of 1 second.
  const long timeout = static_cast<long>(std::max<std::uint32_t>(webhooks.timeout_s, 1));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and copies nothing, so `body` must stay alive until perform
  // returns. The size is passed as well because a string_view need not end in a NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.list(headers));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (!transport.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, transport.ca_file.c_str());
  if (const std::string error = easy.perform(); !error.empty()) return result::Error(error);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A 302 that arrives here is as much a failure as a 500, and post_webhook tries again after
  // either.
  if (status >= 200 && status <= 299) return static_cast<std::uint16_t>(status);
  return result::Error(fmt::format("endpoint returned {}", status));
}

}  // namespace

std::string user_agent() { return fmt::format("quorvel/{}", store::kAppVersion); }

// The MAC covers the exact bytes posted, so the body must not be reformatted after signing.
// SHA-256 gives 32 bytes, which makes 7 + 64 = 71 characters.
std::string signature(std::string_view secret, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac.data(), &length);
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

std::string loggable_url(std::string_view url) {
  // scheme://[userinfo@]host[:port][/path][?query][#fragment]
  std::string out;
  std::size_t at = 0;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    at = scheme + 3;
    // The search for '@' stops at the end of the host part, so an '@' in the path is not taken for
    // user-info.
    const std::size_t end = std::min(url.find_first_of("/?#", at), url.size());
    // The last '@' counts, so a password that itself contains one is dropped whole.
    const std::size_t user = url.substr(at, end - at).rfind('@');
    out.append(url.substr(0, at));
    if (user != std::string_view::npos) at += user + 1;
  }
  const std::size_t query = url.find_first_of("?#", at);
  out.append(url.substr(at, query == std::string_view::npos ? std::string_view::npos : query - at));
  if (query != std::string_view::npos) {
    const std::size_t fragment = url.find('#', query);
    if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  }
  return out;
}

// Attempts 2, 3 and 4 wait 1, 3 and 9 seconds.
std::chrono::seconds retry_wait(std::uint32_t k) {
  std::int64_t wait = 1;
  for (std::uint32_t i = 2; i < k; ++i) wait *= 3;
  return std::chrono::seconds(wait);
}

result::Result<std::uint16_t> post_webhook(const config::WebhooksConfig& webhooks, std::string_view url,
                                           std::string_view body, const WebhookTransport& transport) {
  // `retries` counts all attempts, the first included. With 3 retries and a 5 s timeout, a dead
  // endpoint holds the caller for up to 3 × 5 + 1 + 3 = 19 seconds.
  const std::uint32_t attempts = std::max<std::uint32_t>(webhooks.retries, 1);
  // libcurl needs a NUL-terminated URL, which a string_view does not promise.
  const std::string target(url);
  std::string last;
  for (std::uint32_t k = 1; k <= attempts; ++k) {
    if (k > 1) {
      if (transport.sleep) {
        transport.sleep(retry_wait(k));
      } else {
        std::this_thread::sleep_for(retry_wait(k));
      }
    }
    auto status = attempt(webhooks, target, body, transport);
    if (status) return status;
    last = status.error().full();
    spdlog::debug("webhook {} attempt {}/{}: {}", loggable_url(target), k, attempts, last);
  }
  return result::Error(fmt::format("{} after {} attempt(s)", last, attempts));
}

std::string webhook_payload(const Alarm& alarm, bool raised, std::string_view instance) {
  // A clear without a recorded clearing time falls back to the time of the raise, so `time` and
  // `whenUtc` are always filled.
  const double time = raised ? alarm.raised_at : alarm.cleared_at.value_or(alarm.raised_at);
  json::Value body = json::Value::object();
  body["active"] = raised;
  body["activeDurationSeconds"] = raised ? json::Value(nullptr) : json::Value(alarm.duration_s());
  body["alarm"] = to_value(alarm);
  body["category"] = alarm.block;
  body["channel"] = alarm.channel;
  body["channelName"] = alarm.where_();
  body["code"] = alarm.code;
  body["event"] = "alarm";
  body["friendlyName"] = alarm.friendly;
  body["host"] = std::string(instance);
  body["instance"] = std::string(instance);
  body["severity"] = std::string(severity_word(alarm.severity));
  body["time"] = time;
  body["whenUtc"] = iso_string(time);
  return json::to_text(body, json::Layout::compact);
}

std::vector<std::pair<std::string, result::Result<std::uint16_t>>> send_test_webhook(
    const config::WebhooksConfig& webhooks, const WebhookTransport& transport) {
  Alarm test;
  test.id = 0;
  test.kind = Kind::srt_down;
  test.code = "ALARM_TEST";
  test.friendly = "Webhook test";
  test.severity = Severity::warning;
  test.block = "system";
  test.channel = 0;
  test.message = "test fire from the web page";
  test.raised_at = unix_now();
  test.raised_at_utc = utc_string(test.raised_at);
  const std::string body = webhook_payload(test, true, instance_name());
  std::vector<std::pair<std::string, result::Result<std::uint16_t>>> out;
  // The URLs share one body but are served one after another, so a slow endpoint delays those
  // behind it.
  for (const auto& url : webhook_urls(webhooks.urls)) out.emplace_back(url, post_webhook(webhooks, url, body, transport));
  return out;
}

}  // namespace quorvel::alarms
