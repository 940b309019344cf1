// The NDI runtime's network configuration file: the document's NDI network
// section and the channels' extra source addresses written as a private
// "ndi-config.v1.json" beside the configuration document, with
// NDI_CONFIG_DIR pointed at its folder for this process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"

namespace quorvel::ndi_setup {

// Writes the private file (or leaves the runtime on the machine's own file
// when nothing is configured) and gives the one-line summary to log. Never
// fails: every outcome is in the text. Sets NDI_CONFIG_DIR only when its
// value changes, so a later call while threads run leaves it alone; call it
// before the NDI runtime is loaded.
std::string apply(const config::Config& config, const std::string& config_path);

// The file's document for these settings, before the advanced overlay.
json::Value render(const config::NdiNetworkConfig& network,
                   const std::vector<config::ChannelConfig>& channels);

// Deep merge: objects member by member, anything else replaced by a copy.
void merge(json::Value& base, const json::Value& overlay);

// A comma-separated list: items trimmed, empty ones dropped.
std::vector<std::string> csv(std::string_view text);

}  // namespace quorvel::ndi_setup
