// The audit query route: the audit log page by page, newest first, filtered
// by action prefix, principal and channel. It writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/audit.hpp"
#include "web/query.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// Entries of a page when the query names no limit.
inline constexpr std::size_t kAuditPage = 50;

// The query string of GET /api/audit; other keys are ignored.
struct AuditQ {
  std::optional<std::size_t> limit;
  std::optional<std::uint64_t> before;
  std::optional<std::string> action;     // a prefix; empty counts as absent
  std::optional<std::string> principal;  // exactly; empty counts as absent
  std::optional<std::uint32_t> channel;  // 0: the entries without a channel
};

// The audit log's query of a request: the limit defaults to a page, empty
// texts filter nothing.
audit::Query audit_query(const AuditQ& q);

// The reply: "dir" (the log's folder), "entries" (newest first) and "tail"
// (the entries the log holds in memory).
json::Value audit_document(const std::vector<audit::Entry>& entries, std::size_t tail, const std::string& dir);

// The keys of `AuditQ`.
const QueryTable<AuditQ>& audit_q_table();

// GET /api/audit: the matching entries, newest first.
Reply audit(const Request& request);

// Its row.
Routes audit_routes();

}  // namespace quorvel::web
