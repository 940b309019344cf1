// Dump clips: where they are written and what the clip centre holds for the
// delays.
#pragma once

#include <filesystem>

#include "config/config_notify.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::clip {

// The values the clip centre hands every delay at the moment of a dump.
struct CenterSettings {
  bool enabled = config::ClipsConfig{}.enabled;  // does a dump write a clip
  double max_seconds = config::ClipsConfig{}.max_seconds;  // longest clip, at least 1

  bool operator==(const CenterSettings&) const = default;
};

// What `ClipCenter::configure` takes from the document: `clips.enabled` and
// the larger of `clips.max_seconds` and 1.
CenterSettings center_settings(const config::Config& config);

// The clips folder: `clips.dir` trimmed when it is not blank (used as
// written), otherwise "clips" in the configuration file's folder ("." when
// the path has none).
std::filesystem::path clips_dir(const config::Config& config, const std::filesystem::path& config_path);

}  // namespace quorvel::clip
