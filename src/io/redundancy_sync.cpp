/*
 * Carries one configuration poll from request to verdict. sync_request builds the URL, header and
 * time limit, fetch sends them through libcurl and fills an Answer, and judge turns that into a
 * payload or a failure text. Failures travel by separate routes: a Result error when no answer
 * came, local_fault when this machine could not ask, and the status or body when the primary's
 * answer is unusable. The functions keep no state between calls apart from the static field table.
 */
#include "io/redundancy_sync.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "config/store.hpp"
#include "platform/curl_easy.hpp"

namespace quorvel::redundancy {

namespace {

// Returns the 32 raw bytes, which may include zeros; the explicit length keeps them whole. Callers
// turn them into hexadecimal.
std::string sha256(std::string_view bytes) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
  return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

// Keeps the body up to kMaxAnswer; one byte more ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto& answer = *static_cast<Answer*>(out);
  const std::size_t bytes = size * count;
  // The body never grows past kMaxAnswer, so this subtraction cannot wrap. With 6 bytes of room
  // left, a chunk of 6 is kept and one of 7 is refused.
  if (bytes > kMaxAnswer - answer.body.size()) {
    answer.over_limit = true;
    // Assigning a new string lets go of the collected body. Returning 0 for a non-empty chunk
    // makes libcurl fail the transfer, and over_limit tells fetch why.
    answer.body = std::string();
    return 0;
  }
  // With 1 MiB full and 16 KiB arriving, the capacity goes to 2 MiB. The check above guarantees
  // that the limit still covers what is needed.
  if (answer.body.capacity() < answer.body.size() + bytes) {
    // Doubling, but never beyond the limit.
    answer.body.reserve(std::min(kMaxAnswer, std::max(answer.body.capacity() * 2, answer.body.size() + bytes)));
  }
  answer.body.append(data, bytes);
  return bytes;
}

// The failures of this box's own making: the request was not built or not
// sent as asked, and says nothing about the primary.
bool local_code(CURLcode code) {
  // A code not listed here, such as a refused connection, a timeout or an abort by stop_check, is
  // not local and becomes an error result in fetch.
  switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FUNCTION_NOT_FOUND:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE: return true;
    default: return false;
  }
}

// Non-zero ends the transfer: the loop's stop flag was raised, or the poll
// was superseded.
int stop_check(void* given, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transport = *static_cast<const SyncTransport*>(given);
  // The flag is tested first, so superseded is not called once a stop is raised. Either member may
  // be unset.
  if (transport.stop != nullptr && transport.stop->load()) return 1;
  return transport.superseded && transport.superseded() ? 1 : 0;
}

}  // namespace

std::string digest_of(const config::Config& document) {
  // The hash covers the serialised bytes, so a change in how to_compact writes the same settings
  // also changes the digest.
  return text::lower_hex(sha256(document.to_compact()));
}

bool is_digest(std::string_view text) {
  return text.size() == 2 * SHA256_DIGEST_LENGTH &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool token_matches(std::string_view given, std::string_view expected) {
  // Without the first test, an unset token would match an empty one. The lengths must be equal
  // before the comparison, which reads expected.size() bytes from both sides.
  if (expected.empty() || given.size() != expected.size()) return false;
  // OpenSSL's comparison reads every byte and is kept from the optimiser.
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string urlenc(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be negative, which would break the ranges and the table index below. Byte
    // 0xC3 gives "%C3" and a space gives "%20".
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string instance_id(std::string_view host, std::string_view config_path) {
  std::string bytes(host);
  bytes += config_path;
  // The cut is made on raw bytes, before the conversion, so 8 bytes become 16 digits.
  return text::lower_hex(sha256(bytes).substr(0, 8));
}

double poll_interval(double poll_s) {
  // Clamping would hand a NaN back unchanged, because every comparison with it is false.
  // Infinities need no such case and land on the bounds.
  if (std::isnan(poll_s)) return 0.5;
  return std::clamp(poll_s, 0.5, 300.0);
}

std::string base_url(std::string_view primary_url) {
  std::string_view url = text::trim(primary_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string poller_name(const config::RedundancyConfig& config, std::string_view host) {
  // A name of nothing but whitespace trims to empty and so falls back to the host.
  const std::string_view name = text::trim(config.instance_name);
  return std::string(name.empty() ? host : name);
}

SyncRequest sync_request(const config::RedundancyConfig& config, const Poller& poller) {
  // The wait asked of the primary and the local limit come from the same value. A poll_s of 5
  // sends wait=5 and allows 5000 + 15000 = 20000 ms.
  const double interval = poll_interval(config.poll_s);
  SyncRequest request;
  // fmt rounds half to even, so 0.5 asks for no wait at all.
  request.url =
      fmt::format("{}/api/sync/config?since={}&wait={:.0f}&id={}&name={}&state={}&version={}",
                  base_url(config.primary_url), urlenc(is_digest(poller.since) ? poller.since : ""), interval,
                  urlenc(poller.id), urlenc(poller.name), urlenc(poller.state), urlenc(store::kAppVersion));
  request.authorization = fmt::format("Bearer {}", config.token);
  // The limit must outlast the wait, or a primary that holds the poll for its full time would look
  // like a timeout.
  request.limit = std::chrono::milliseconds(std::llround(interval * 1000.0)) + kPollSlack;
  return request;
}

result::Result<Answer> fetch(const SyncRequest& request, const SyncTransport& transport) {
  Answer answer;
  // Gives a successful Result whose local_fault is set, so judge can tell this machine's failures
  // from those of the connection.
  auto local = [&](std::string_view what, CURLcode code) {
    answer.local_fault = fmt::format("{}: {}", what, curl_easy_strerror(code));
    return answer;
  };
  platform::CurlEasy easy;
  CURL* curl = easy.get();
  if (curl == nullptr) return local("cannot create an HTTP client", CURLE_FAILED_INIT);
  const std::string agent = fmt::format("quorvel/{}", store::kAppVersion);
  // Only these can fail for what they are given; the rest only when memory
  // runs out, which the transfer then reports.
  if (const CURLcode set = curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()); set != CURLE_OK) {
    return local("the poll's URL was refused", set);
  }
  curl_slist* headers = easy.list({"Authorization: " + request.authorization, "Accept: application/json"});
  // Two headers are required; a shorter list would send the poll without its token or its Accept
  // line.
  if (headers == nullptr || headers->next == nullptr) return local("the poll's headers", CURLE_OUT_OF_MEMORY);
  // Another scheme in the configured address fails with CURLE_UNSUPPORTED_PROTOCOL, which
  // local_code counts as this machine's fault.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!transport.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, transport.ca_file.c_str());
  if (transport.stop != nullptr || transport.superseded) {
    // libcurl leaves progress callbacks off by default, so without this stop_check would not run.
    // The transport is handed over by address and must live until perform returns.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_check);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<SyncTransport*>(&transport));
  }
  const std::string error = easy.perform();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // Must come before the error checks: collect's refusal also makes the transfer fail, and that
  // would hide the real reason.
  if (answer.over_limit) return answer;
  if (!error.empty() && local_code(easy.code())) {
    // Clears any status or partial body, so that only local_fault speaks.
    answer = Answer();
    answer.local_fault = text::excerpt(error);
    return answer;
  }
  if (!error.empty()) return result::Error(text::readable(error));
  return answer;
}

const record::Table<SyncPayload>& record_table(const SyncPayload*) {
  using R = SyncPayload;
  using record::field;
  static const record::Table<R> table{"SyncPayload",
                                      {
                                          field("app_version", &R::app_version),
                                          field("config", &R::config),
                                          field("digest", &R::digest),
                                          field("schema", &R::schema),
                                          field("unchanged", &R::unchanged),
                                      },
                                      record::Forms::object_only};
  return table;
}

result::Result<SyncPayload> read_payload(std::string_view body) {
  auto value = json::parse(body, {json::DuplicateKeys::refuse});
  if (!value) return value.error();
  return record::from_value<SyncPayload>(*value);
}

std::string refusal_text(long status, std::string_view body) {
  // Any failure to find a string "error" falls through to quoting the body. A 403 with
  // {"error":"bad token"} gives "primary answered 403: bad token".
  if (auto value = json::parse(body); value && value->is_object()) {
    if (auto error = value->find("error"); error != value->end() && error->is_string()) {
      return fmt::format("primary answered {}: {}", status,
                         text::excerpt(error->get_ref<const std::string&>()));
    }
  }
  return fmt::format("primary answered {}: {}", status, text::excerpt(body));
}

// The order of the checks matters. A local fault leaves status 0 and an oversized answer leaves an
// empty body, so either one, tested later, would be reported as a bad status or unreadable JSON.
result::Result<SyncPayload> judge(const result::Result<Answer>& answer) {
  if (!answer) return answer.error();
  if (!answer->local_fault.empty()) return result::Error(answer->local_fault);
  if (answer->over_limit) return result::Error(std::string(kAnswerTooLarge));
  if (answer->status != 200) return result::Error(refusal_text(answer->status, answer->body));
  auto payload = read_payload(answer->body);
  if (!payload) {
    return result::Error(
        fmt::format("primary sent something unreadable: {}", text::excerpt(payload.error().full())));
  }
  // A body without "schema" keeps the default 0 and is refused here as well.
  if (payload->schema != kSyncSchema) {
    return result::Error(fmt::format("sync schema {} from the primary, this build speaks {} — upgrade the pair together",
                                     payload->schema, kSyncSchema));
  }
  return payload;
}

}  // namespace quorvel::redundancy
