// The status documents' routes: each reads the controller afresh and
// answers its document; only the source list waits, on the pool, for the
// NDI discovery.
#include <variant>

#include <nlohmann/json.hpp>

#include "control/controller.hpp"
#include "web/routes.hpp"
#include "web/status_docs.hpp"

namespace quorvel::web {

namespace {

Reply state(const Request& request) { return json_reply(200, state_document(*request.controller)); }

Reply channels_list(const Request& request) { return json_reply(200, channel_list(*request.controller)); }

Reply panel_state(const Request& request) {
  auto channel = channel_of(request);
  if (auto* refusal = std::get_if<Reply>(&channel)) return std::move(*refusal);
  auto doc = panel_document(*request.controller, std::get<Ch>(channel).id);
  if (!doc) return missing_channel_or_refusal(doc.error());
  return json_reply(200, *doc);
}

Reply redundancy_status(const Request& request) { return json_reply(200, redundancy_document(*request.controller)); }

Reply gpio_status(const Request& request) { return json_reply(200, gpio_document(*request.controller)); }

Reply alarms(const Request& request) { return json_reply(200, alarm_list(*request.controller)); }

// On the pool: the discovery blocks for its whole time.
Reply sources(const Request& request) { return sources_reply(request.controller->find_sources(kSourcesWaitMs)); }

}  // namespace

Routes status_routes() {
  Routes rows;
  rows.emplace_back(Method::get, "/api/state", Group::viewer, state);
  rows.emplace_back(Method::get, "/api/channels", Group::viewer, channels_list);
  rows.emplace_back(Method::get, "/api/panel/state", Group::operator_, panel_state, true);
  rows.emplace_back(Method::get, "/api/redundancy", Group::viewer, redundancy_status);
  rows.emplace_back(Method::get, "/api/gpio", Group::operator_, gpio_status);
  rows.emplace_back(Method::get, "/api/alarms", Group::viewer, alarms);
  rows.emplace_back(Method::get, "/api/sources", Group::operator_, sources, false, Runs::pool);
  return rows;
}

}  // namespace quorvel::web
