#include "web/audit_routes.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::web {
namespace {

std::optional<std::string> unless_empty(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

audit::Query audit_query(const AuditQ& q) {
  audit::Query out;
  out.before = q.before;
  out.channel = q.channel;
  out.limit = q.limit.value_or(kAuditPage);
  out.action = unless_empty(q.action);
  out.principal = unless_empty(q.principal);
  return out;
}

json::Value audit_document(const std::vector<audit::Entry>& entries, std::size_t tail, const std::string& dir) {
  return json::Value{{"dir", dir}, {"entries", audit::to_value(entries)}, {"tail", tail}};
}

}  // namespace quorvel::web
