/*
 * Handles the requests that read, replace, restore, back up and reset the configuration. Handlers
 * that change the document first settle the caller, then whatever path segment, query or body they
 * need, and return the first refusal before the controller is asked to change anything. The
 * controller does the actual work, and its result is turned into a reply here. Restores and the
 * reset share installed(), which masks the new document through config_view before it is sent.
 */
#include "web/config_routes.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "control/controller.hpp"
#include "web/body.hpp"
#include "web/caller.hpp"
#include "web/config_api.hpp"
#include "web/query.hpp"
#include "web/routes.hpp"

namespace quorvel::web {

namespace {

// The restore and reset replies: the installed document's view, members
// sorted at every depth, or the refusal as it stands ("LOCKED:" too is a
// 400 here).
Reply installed(const result::Result<config::Config>& document) {
  // The error must be handled first, since the document may be dereferenced only when the result
  // holds one.
  if (!document) return error_reply(400, document.error().full());
  return json_reply(200, json::Value{{"config", config_view(*document).to_value()}, {"ok", true}});
}

}  // namespace

Reply get_config(const Request& request) {
  // The text is written straight from the record; going through json::Value, as installed() does,
  // would sort the keys.
  return Reply{200, config_view(request.controller->config()).to_compact()};
}

Reply put_config(const Request& request) {
  auto caller = caller_of(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return std::move(*refusal);
  auto body = body_value(request);
  if (auto* refusal = std::get_if<Reply>(&body)) return std::move(*refusal);
  controller::Controller& controller = *request.controller;
  // One copy of the live document serves both the parsing and the unmasking, so the two work from
  // the same state even if the configuration changes meanwhile.
  const config::Config live = controller.config();
  auto incoming = config::Config::from_sent(std::move(std::get<json::Value>(body)), live);
  if (!incoming) return error_reply(400, fmt::format("configuration does not parse: {}", incoming.error().full()));
  // Unmasking has to come before the save; otherwise the eight asterisks that get_config shows
  // would be passed on as the credential itself.
  config::Config document = unmask_credentials(std::move(*incoming), live);
  return outcome(controller.save_config_full(std::get<auth::Principal>(caller).actor(), std::move(document),
                                             "config.save", std::nullopt, true, 0));
}

Reply config_history(const Request& request) {
  controller::Controller& controller = *request.controller;
  json::Value entries = json::Value::array();
  // Entries keep the order the controller returns them in; nothing is sorted here, so newest first
  // depends on that call.
  for (const store::HistoryEntry& entry : controller.config_history()) entries.push_back(record::to_value(entry));
  return json_reply(200, json::Value{{"dir", controller.config_store().history_dir()}, {"entries", std::move(entries)}});
}

Reply config_restore(const Request& request) {
  auto caller = caller_of(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return std::move(*refusal);
  auto id = segment_text(request, "id");
  if (auto* refusal = std::get_if<Reply>(&id)) return std::move(*refusal);
  return installed(
      request.controller->restore_config(std::get<auth::Principal>(caller).actor(), std::get<std::string>(id)));
}

Reply config_backup(const Request& request) {
  controller::Controller& controller = *request.controller;
  // This handler does not pass the document through config_view, so it applies no mask, unlike
  // get_config.
  const store::BackupDoc backup = controller.config_store().backup(controller.config());
  Reply reply{200, backup.to_pretty()};
  // The host in the file name is taken from the backup itself, so the two agree. backup_file_name
  // reduces it to letters, digits and dashes, which cannot break the quoted header value.
  reply.headers.push_back(
      {"Content-Disposition", fmt::format("attachment; filename=\"{}\"", backup_file_name(backup.host, store::utc_now()))});
  // Tells browsers and proxies not to keep a copy of the download.
  reply.headers.push_back({"Cache-Control", "no-store"});
  return reply;
}

Reply config_restore_backup(const Request& request) {
  auto caller = caller_of(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return std::move(*refusal);
  auto query = read_query(request, actor_query());
  if (auto* refusal = std::get_if<Reply>(&query)) return std::move(*refusal);
  // The variant holds a string_view, which does not own its bytes; they must stay alive until
  // restore_backup returns.
  auto text = body_text(request);
  if (auto* refusal = std::get_if<Reply>(&text)) return std::move(*refusal);
  return installed(request.controller->restore_backup(std::get<auth::Principal>(caller).actor(),
                                                      std::get<std::string_view>(text),
                                                      std::get<ActorQ>(query).keep_local));
}

// Takes the same query as the backup upload but reads no body, so keep_local is the only choice
// the caller makes.
Reply config_reset(const Request& request) {
  auto caller = caller_of(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return std::move(*refusal);
  auto query = read_query(request, actor_query());
  if (auto* refusal = std::get_if<Reply>(&query)) return std::move(*refusal);
  return installed(
      request.controller->reset_config(std::get<auth::Principal>(caller).actor(), std::get<ActorQ>(query).keep_local));
}

// The two restore rows do not clash: one path has a further {id} segment, whose name must match
// the key config_restore asks for. Reading and replacing the view needs Group::configuration,
// while history, backup, restores and reset need Group::admin.
Routes config_routes() {
  // What writes files runs on the pool; reads of the document and of the
  // small history index stay on the worker.
  return {
      {Method::get, "/api/config", Group::configuration, get_config},
      {Method::put, "/api/config", Group::configuration, put_config, false, Runs::pool},
      {Method::get, "/api/config/history", Group::admin, config_history},
      {Method::post, "/api/config/restore/{id}", Group::admin, config_restore, false, Runs::pool},
      {Method::get, "/api/config/backup", Group::admin, config_backup},
      {Method::post, "/api/config/restore", Group::admin, config_restore_backup, false, Runs::pool},
      {Method::post, "/api/config/reset", Group::admin, config_reset, false, Runs::pool},
  };
}

}  // namespace quorvel::web
