#include "web/config_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace quorvel::web {

namespace {

Reply json_reply(std::uint16_t status, const json::Value& body) {
  return Reply{status, json::to_text(body, json::Layout::compact)};
}

// The restore and reset replies: the installed document's view, or the
// refusal as it stands (a "LOCKED:" text too is a 400 here).
Reply installed(const result::Result<config::Config>& document) {
  if (!document) return json_reply(400, json::Value{{"error", document.error().full()}});
  return json_reply(200, json::Value{{"config", config_view(*document).to_value()}, {"ok", true}});
}

}  // namespace

Reply get_config(controller::Controller& controller) {
  return Reply{200, config_view(controller.config()).to_compact()};
}

Reply put_config(controller::Controller& controller, const auth::Principal& caller, json::Value body) {
  auto incoming = config::Config::from_value(std::move(body));
  if (!incoming) {
    return json_reply(400, json::Value{{"error", fmt::format("configuration does not parse: {}",
                                                             incoming.error().full())}});
  }
  config::Config document = unmask_credentials(std::move(*incoming), controller.config());
  return outcome(controller.save_config_full(caller.actor(), std::move(document), "config.save", std::nullopt,
                                             true, 0));
}

Reply config_history(controller::Controller& controller) {
  json::Value entries = json::Value::array();
  for (const store::HistoryEntry& entry : controller.config_history()) entries.push_back(record::to_value(entry));
  return json_reply(200, json::Value{{"dir", controller.config_store().history_dir()}, {"entries", std::move(entries)}});
}

Reply config_restore(controller::Controller& controller, const auth::Principal& caller, std::string_view id) {
  return installed(controller.restore_config(caller.actor(), id));
}

Reply config_backup(controller::Controller& controller) {
  const store::BackupDoc backup = controller.config_store().backup(controller.config());
  // TODO(frame): Content-Disposition and Cache-Control headers.
  return Reply{200, backup.to_pretty()};
}

Reply config_restore_backup(controller::Controller& controller, const auth::Principal& caller, const ActorQ& query,
                            std::string_view body) {
  return installed(controller.restore_backup(caller.actor(), body, query.keep_local));
}

Reply config_reset(controller::Controller& controller, const auth::Principal& caller, const ActorQ& query) {
  return installed(controller.reset_config(caller.actor(), query.keep_local));
}

}  // namespace quorvel::web
