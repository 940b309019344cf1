// Stands in for the one-shot tools until they are part of this build: the
// command line already picks them, running one is refused.

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "control/tools.hpp"

namespace quorvel::tools {

std::optional<Tool> pick(const std::vector<std::string>& args) {
  static constexpr std::array<std::pair<std::string_view, Tool>, 5> kOrder{{
      {"--list", Tool::List},
      {"--selftest", Tool::Selftest},
      {"--probe", Tool::Probe},
      {"--prove-delay", Tool::ProveDelay},
      {"--testsend", Tool::TestSend},
  }};
  for (const auto& [option, tool] : kOrder) {
    if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), option) != args.end()) return tool;
  }
  return std::nullopt;
}

result::Result<int> run(Tool, const std::vector<std::string>&, const config::Config&) {
  return result::Error("the one-shot tools are not in this build yet");
}

}  // namespace quorvel::tools
