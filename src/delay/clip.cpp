#include "delay/clip.hpp"

#include <cmath>

#include "base/text.hpp"
#include "config/config.hpp"

namespace quorvel::clip {

CenterSettings center_settings(const config::Config& config) {
  // fmax keeps 1 for a value that is not a number.
  return CenterSettings{config.clips.enabled, std::fmax(config.clips.max_seconds, 1.0)};
}

std::filesystem::path clips_dir(const config::Config& config, const std::filesystem::path& config_path) {
  const std::string_view dir = text::trim(config.clips.dir);
  if (!dir.empty()) return std::filesystem::path(dir);
  std::filesystem::path parent = config_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "clips";
}

}  // namespace quorvel::clip
