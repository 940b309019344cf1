// The command line's service actions: install, uninstall, start, stop and
// query the systemd service "quorvel", and "service run", the command line
// that systemd itself launches.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/systemd.hpp"

namespace quorvel::service {

using Runner = platform::systemd::Runner;

// The installed data folder.
inline constexpr const char* kDataDir = "/var/lib/quorvel";

std::string data_dir();
// "quorvel.json" in the data folder: the service's configuration when the
// command line names none.
std::string default_config_path();
// The service's command line after the program: "service", "run",
// "--config" and the path.
std::vector<std::string> launch_arguments(const std::string& config_path);

// Runs one action; every line it prints goes to `out`. Every action but
// "run" drops the runner without calling it.
result::Status dispatch(const std::string& action, const std::string& config_path, bool no_start, Runner runner,
                        std::ostream& out);

}  // namespace quorvel::service
