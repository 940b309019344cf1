/*
 * Answers GET /api/audit. The query string is read through a key table into an AuditQ, translated
 * into the log's own query, and the matching entries go back as one JSON document with the log's
 * tail length and folder. A query string that does not read ends the request with the reader's
 * refusal, before the log is asked.
 */
#include "web/audit_routes.hpp"

#include <nlohmann/json.hpp>

#include "control/controller.hpp"

namespace quorvel::web {
namespace {

// Makes "action=" the same as leaving the key out, so an empty filter box narrows nothing.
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

const QueryTable<AuditQ>& audit_q_table() {
  static const QueryTable<AuditQ> table = {
      query_field("limit", &AuditQ::limit),
      query_field("before", &AuditQ::before),
      query_field("action", &AuditQ::action),
      query_field("principal", &AuditQ::principal),
      query_field("channel", &AuditQ::channel),
  };
  return table;
}

Reply audit(const Request& request) {
  auto q = read_query(request, audit_q_table());
  if (auto* refused = std::get_if<Reply>(&q)) return std::move(*refused);
  const audit::Audit& log = request.controller->audit();
  const auto entries = log.query(audit_query(std::get<AuditQ>(q)));
  return json_reply(200, audit_document(entries, log.tail_len(), log.folder()));
}

Routes audit_routes() {
  // The query reads month files only for pages older than the tail.
  return {Route(Method::get, "/api/audit", Group::viewer, audit)};
}

}  // namespace quorvel::web
