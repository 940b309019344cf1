// The JSON status documents the pages and API clients poll: the main state
// document, the channel list, the touch panel's state, the redundancy, GPIO
// and alarm lists, and the source list's answer. Each is built afresh from
// the controller on every request, as a JSON value whose objects keep their
// members in key order; none holds state of its own, and no lock is held
// across a document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"
#include "web/reply.hpp"

namespace quorvel::web {

// How long the source list lets the NDI discovery run.
inline constexpr std::uint32_t kSourcesWaitMs = 2500;

// GET /api/state: one row per channel with its three status records, flags,
// state words, lock holder and alarms, the mirrored channel's (channel 1,
// else the first) block members at the top, and the process-wide members.
json::Value state_document(controller::Controller& controller);
// The same over a given configuration copy (the document's first step).
json::Value state_document(controller::Controller& controller, const config::Config& copy);

// GET /api/channels: a compact entry per channel and the capacity.
json::Value channel_list(controller::Controller& controller);
json::Value channel_list(controller::Controller& controller, const config::Config& copy);

// GET /api/panel/state: the touch panel's document about one channel, or
// the no-channel text when the controller or the configuration lacks it.
result::Result<json::Value> panel_document(controller::Controller& controller, std::uint32_t channel);

// GET /api/redundancy: the redundancy status with "instance" (this
// machine's name) and "watchdog" (its settings, without check_s).
json::Value redundancy_document(controller::Controller& controller);

// GET /api/gpio: the bridge's status, the configured rows, the lamp names
// and the action words.
json::Value gpio_document(controller::Controller& controller);

// GET /api/alarms: the summary, the active alarms, the 50 most recently
// cleared (newest first) and whether detection is enabled.
json::Value alarm_list(controller::Controller& controller);

// GET /api/sources: what the discovery found, 200 {"sources": [...]}, or
// its failure, 503 {"error": text}.
Reply sources_reply(const result::Result<std::vector<std::string>>& found);

// The state document's "redundancy": exactly the members "connected",
// "controls_locked", "outputs_suppressed", "primary_back", "reason", "role",
// "state" and "taken_over" of the redundancy status, null where it lacks one.
json::Value redundancy_summary(const json::Value& status);

// A channel's delay state for the lists: the running delay's state text up
// to its first " (" ("delayed (maintaining)" is "delayed"), else the block
// state word.
std::string delay_state_text(bool running, const std::string& status_state, const std::string& block_state);

// `x` rounded to `decimals` places, halves away from zero.
double rounded(double x, int decimals);

}  // namespace quorvel::web
