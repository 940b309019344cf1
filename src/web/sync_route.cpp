/*
 * Answers a backup's request for the primary's configuration as a long poll. `sync_config` reads
 * the query, lets `open_sync` check role and token, and runs `sync_cycle` once. A digest other
 * than the caller's `since` brings the full configuration at once; otherwise the reply carries a
 * poll that repeats the cycle until the configuration changes or the deadline passes.
 */
#include "web/sync_route.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/store.hpp"
#include "io/redundancy.hpp"
#include "io/redundancy_sync.hpp"
#include "web/guard.hpp"
#include "web/routes.hpp"

namespace quorvel::web {

namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

const QueryTable<SyncQ>& sync_query_table() {
  static const QueryTable<SyncQ> table{
      query_field("since", &SyncQ::since), query_field("wait", &SyncQ::wait),
      query_field("id", &SyncQ::id),       query_field("name", &SyncQ::name),
      query_field("state", &SyncQ::state), query_field("version", &SyncQ::version),
  };
  return table;
}

Reply sync_config(const Request& request) {
  auto read = read_query(request, sync_query_table());
  if (auto* refusal = std::get_if<Reply>(&read)) return std::move(*refusal);
  const SyncQ& query = std::get<SyncQ>(read);
  const std::shared_ptr<controller::Controller> controller = request.controller;

  // Passed once per request, so a held request notes its child once and not at each recheck.
  switch (open_sync(*controller, query, request.header("Authorization"), request.who.peer.ip)) {
    case SyncGate::not_primary: return not_primary_reply();
    case SyncGate::refused: {
      Reply reply = bad_token_reply();
      // The server waits this out after the handler returns; sleeping here would hold up the
      // thread.
      reply.pause = kSyncRefusalPause;
      return reply;
    }
    case SyncGate::accepted: break;
  }

  // Fixed once, so rechecks do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait_bound(query.wait);
  const std::string since = query.since.value_or("");
  if (auto answer = sync_cycle(*controller, since, deadline)) return std::move(*answer);
  Reply held;
  auto poll = std::make_shared<Poll>();
  poll->interval = kSyncRecheck;
  // Captures copies and a shared controller, because `query` and `read` are gone when the server
  // calls this. An empty result means keep waiting.
  poll->ready = [controller, since, deadline] { return sync_cycle(*controller, since, deadline); };
  held.later = std::move(poll);
  return held;
}

Routes sync_routes() {
  Routes rows;
  // No group guard applies, since `open_sync` checks the token itself.
  rows.emplace_back(Method::get, std::string(kSyncPath), Group::unguarded, sync_config);
  return rows;
}

std::string presented_token(std::optional<std::string_view> authorization) {
  if (!authorization) return {};
  const std::string_view value = *authorization;
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  // The match is case-sensitive: "Bearer abc" gives "abc", while "bearer abc" gives an empty
  // token, as a missing header does.
  if (!visible || value.size() <= 6 || !value.starts_with(kBearer)) return {};
  return std::string(text::trim(value.substr(kBearer.size())));
}

std::chrono::nanoseconds wait_bound(std::optional<double> wait) {
  const double seconds = wait.value_or(0.0);
  // NaN fails every comparison, so it would slip past both bounds into `llround`.
  if (std::isnan(seconds) || seconds <= 0.0) return std::chrono::nanoseconds(0);
  const double max = std::chrono::duration<double>(kSyncMaxWait).count();
  // Capping before the multiplication keeps huge or infinite waits from overflowing the nanosecond
  // count. Below the cap, 2.5 becomes 2500000000.
  if (seconds >= max) return kSyncMaxWait;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

SyncGate open_sync(controller::Controller& controller, const SyncQ& query,
                   std::optional<std::string_view> authorization, const std::string& peer_address) {
  const config::Config live = controller.config();
  // The role comes first, so a machine that is not primary neither checks the token nor writes an
  // audit entry.
  if (redundancy::parse_role(live.redundancy.role) != redundancy::Role::primary) return SyncGate::not_primary;
  if (!redundancy::token_matches(presented_token(authorization), live.redundancy.token)) {
    controller.audit().write_refusal(audit::Actor::web(peer_address), peer_address, "sync.auth_failed",
                                     fmt::format("bad or missing sync token from {}", peer_address));
    return SyncGate::refused;
  }
  // Reached only with a matching token, so refused callers are not noted as children.
  controller.redundancy().note_child(query.id.value_or("?"), query.name.value_or("backup"), peer_address,
                                     query.version.value_or(""), query.state.value_or(""),
                                     query.since.value_or(""),
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(redundancy::poll_interval(query.wait.value_or(0.0)))));
  return SyncGate::accepted;
}

Reply not_primary_reply() { return error_reply(403, std::string(kNotPrimary)); }
Reply bad_token_reply() { return error_reply(401, std::string(kBadSyncToken)); }

std::optional<Reply> sync_cycle(controller::Controller& controller, const std::string& since,
                                std::chrono::steady_clock::time_point deadline,
                                std::chrono::steady_clock::time_point now) {
  const config::Config copy = controller.config();
  const std::string digest = redundancy::digest_of(copy);
  // Compared before the deadline, so a change found at the last recheck is still sent. Digest and
  // body come from the same copy and therefore match.
  if (digest != since) return Reply(200, full_answer(copy, digest));
  if (now >= deadline) return Reply(200, unchanged_answer(digest));
  return std::nullopt;
}

std::string full_answer(const config::Config& document, const std::string& digest) {
  json::Value body = json::Value::object();
  body["app_version"] = std::string(store::kAppVersion);
  body["config"] = document.to_value();
  body["digest"] = digest;
  body["schema"] = redundancy::kSyncSchema;
  return json::to_text(body, json::Layout::compact);
}

// Carries no "config"; the digest equals the caller's `since`.
std::string unchanged_answer(const std::string& digest) {
  json::Value body = json::Value::object();
  body["app_version"] = std::string(store::kAppVersion);
  body["digest"] = digest;
  body["schema"] = redundancy::kSyncSchema;
  body["unchanged"] = true;
  return json::to_text(body, json::Layout::compact);
}

}  // namespace quorvel::web
