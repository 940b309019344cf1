// What both ends of configuration sync agree on: the digest that names a
// version of the configuration and the check of the shared token; and the
// backup's half without threads: the poll's request, its transport, the
// answer's reader and the failure texts it gives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // the payload holds a whole document

#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace quorvel::redundancy {

// The sync answer's "schema".
inline constexpr std::uint64_t kSyncSchema = 1;

// SHA-256 of the document's compact JSON (members in the record's own
// order, not sorted) as 64 lower-case hexadecimal digits.
std::string digest_of(const config::Config& document);
// Whether a text has the form `digest_of` gives.
bool is_digest(std::string_view text);

// Whether the presented token is the configured one: never when the
// configured token is empty; otherwise equal length and every byte equal,
// compared over all bytes whatever they hold.
bool token_matches(std::string_view given, std::string_view expected);

// ---- The backup's poll

// Query-value percent-encoding: ASCII letters, digits and "-._~" pass, every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string urlenc(std::string_view text);

// One installation on one machine: the first 8 bytes of SHA-256 over the
// host name followed by the configuration file's path, as 16 lower-case
// hexadecimal digits.
std::string instance_id(std::string_view host, std::string_view config_path);

// `poll_s` held to 0.5 .. 300 s (a value that is not a number: 0.5).
double poll_interval(double poll_s);

// The primary's base URL: trimmed, then every trailing "/" removed.
std::string base_url(std::string_view primary_url);

// The name a backup polls under: `instance_name` trimmed, else `host`.
std::string poller_name(const config::RedundancyConfig& config, std::string_view host);

// The extra time a poll may take beyond the primary's wait.
inline constexpr std::chrono::seconds kPollSlack{15};

// One poll, ready to send.
struct SyncRequest {
  std::string url;
  std::string authorization;  // the Authorization header's value
  std::chrono::milliseconds limit{0};  // the whole request, connection to last byte
};

// What the backup tells the primary about itself.
struct Poller {
  std::string since;  // the digest it holds, "" for the whole document (and for what is not a digest)
  std::string id;     // `instance_id`
  std::string name;   // `poller_name`
  std::string state;  // its state word
};

SyncRequest sync_request(const config::RedundancyConfig& config, const Poller& poller);

// How the poll is carried.
struct SyncTransport {
  std::string ca_file;  // extra trust anchors (PEM) for HTTPS; empty: the system's
  // When raised, a transfer in progress is abandoned.
  const std::atomic<bool>* stop = nullptr;
  // The same when it answers true: what the poll was sent for no longer
  // holds.
  std::function<bool()> superseded{};
};

// The most of an answer's body a backup reads; a whole document is far
// smaller.
inline constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;
// Why an answer with a longer body is refused.
inline constexpr std::string_view kAnswerTooLarge = "sync answer larger than 16 MiB";

// An answer of any status; the body as it came.
struct Answer {
  long status = 0;
  std::string body;
  // The body passed kMaxAnswer: reading stopped there and `body` is empty.
  bool over_limit = false;
  // Not empty when this box could not build or send the request for
  // reasons of its own (the client refused the URL or an option, memory
  // ran out, its trust anchors do not read): the primary was not asked, and
  // nothing else of the answer holds.
  std::string local_fault{};
};

// Sends one GET on a handle of its own; the client's error text when no
// answer came (connection, name, TLS, time limit). Certificates are checked.
// A body longer than kMaxAnswer ends the transfer as soon as it passes it.
result::Result<Answer> fetch(const SyncRequest& request, const SyncTransport& transport);

// The primary's answer. Every key optional; unknown keys are ignored.
struct SyncPayload {
  std::string app_version;
  std::optional<json::Value> config;  // absent (or null) in an unchanged answer
  std::string digest;
  std::uint64_t schema = 0;
  bool unchanged = false;

  bool operator==(const SyncPayload&) const = default;
};

const record::Table<SyncPayload>& record_table(const SyncPayload*);

// Whether the answer brings a document to mirror: a "config" and no
// "unchanged": true beside it.
inline bool carries_config(const SyncPayload& payload) { return !payload.unchanged && payload.config.has_value(); }

// Reads an answer's body: a key given twice anywhere makes it unreadable.
result::Result<SyncPayload> read_payload(std::string_view body);

// What an answer means for the poll: the payload of a 200 whose body reads
// and speaks this schema, or the failure text; kAnswerTooLarge for a body
// over the limit, the local fault's text for a request never sent.
result::Result<SyncPayload> judge(const result::Result<Answer>& answer);

// "primary answered {status}: {the "error" member, else the body}", the
// quote cut as `text::excerpt` cuts it.
std::string refusal_text(long status, std::string_view body);

}  // namespace quorvel::redundancy
