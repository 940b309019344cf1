// The primary's end of configuration sync (GET /api/sync/config): the role
// and token gate, the record of each poll, and the long poll's cycles. Plain
// functions over the controller; the server carries out the pauses between
// them without holding a worker.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "control/controller.hpp"
#include "web/query.hpp"
#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// The poll's query: every key optional.
struct SyncQ {
  std::optional<std::string> since;  // the digest the backup holds
  std::optional<double> wait;        // seconds the poll may be held when nothing changed
  std::optional<std::string> id;     // the backup's instance id
  std::optional<std::string> name;
  std::optional<std::string> state;
  std::optional<std::string> version;
};

// Its reader: the keys as the backup sends them.
const QueryTable<SyncQ>& sync_query_table();

// GET /api/sync/config: 403 unless this is a primary; 401 after the refusal
// pause for a token that does not match; else the full answer as soon as
// the configuration differs from `since`, or the unchanged answer once the
// wait is over, looked at every kSyncRecheck without holding a worker.
Reply sync_config(const Request& request);

// The pause before a refused poll is answered.
inline constexpr std::chrono::milliseconds kSyncRefusalPause{400};
// The pause between two looks at the configuration while a poll waits.
inline constexpr std::chrono::milliseconds kSyncRecheck{250};
// The longest a poll is held.
inline constexpr std::chrono::seconds kSyncMaxWait{120};

inline constexpr std::string_view kNotPrimary = "this instance is not a primary (redundancy.role)";
inline constexpr std::string_view kBadSyncToken = "bad or missing sync token";

// The token an Authorization value presents: only a value of visible ASCII
// and tabs, longer than six bytes, beginning exactly "Bearer ", gives one,
// the rest trimmed of white space; anything else presents "".
std::string presented_token(std::optional<std::string_view> authorization);

// How long the poll may be held: `wait` (absent 0) clamped to 0..120 s, an
// infinite wait 120 s and a wait that is not a number 0 (one look).
std::chrono::nanoseconds wait_bound(std::optional<double> wait);

// The outcome of the gate.
enum class SyncGate {
  not_primary,  // 403 at once, nothing audited
  refused,      // audited; 401 after the refusal pause
  accepted,     // the poll is recorded; the cycles follow
};

// The gate over the live configuration: the role first, then the token.
// A refusal writes "sync.auth_failed" by the peer's address; an accepted
// poll is recorded in the children table once.
SyncGate open_sync(controller::Controller& controller, const SyncQ& query,
                   std::optional<std::string_view> authorization, const std::string& peer_address);

// 403 {"error": kNotPrimary} and 401 {"error": kBadSyncToken}.
Reply not_primary_reply();
Reply bad_token_reply();

// One look at the live configuration: the full answer when its digest is
// not `since`, else the unchanged answer once `deadline` has come, else
// nothing (look again after kSyncRecheck).
std::optional<Reply> sync_cycle(controller::Controller& controller, const std::string& since,
                                std::chrono::steady_clock::time_point deadline,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The two answers' bodies: members in key order at every depth.
std::string full_answer(const config::Config& document, const std::string& digest);
std::string unchanged_answer(const std::string& digest);

}  // namespace quorvel::web
