// The process entry: the command line, the configuration path and document,
// the process log, and the run mode (a service action, a one-shot tool,
// headless or the desktop).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::startup {

// An option: an argument equal to it, anywhere after the program path.
bool has(const std::vector<std::string>& args, std::string_view option);

// The action after the first "service"; none when "service" is missing or
// the last argument.
std::optional<std::string> service_action(const std::vector<std::string>& args);

// Whether the command line runs the gateway itself (headless, the
// service's "run", the desktop), which takes the configuration folder's
// instance lock, rather than a one-shot tool or another service action,
// which work beside a running instance.
bool runs_gateway(const std::vector<std::string>& args);

// Where the configuration path may come from besides the command line.
struct Places {
  std::optional<std::string> env_config;  // QUORVEL_CONFIG
  std::string executable;                 // the program's path; empty when unknown
  std::string data_dir;                   // the installed data folder

  // This process's.
  static Places process();
};

// Where the configuration file is. A service action without "--config"
// always uses the data folder's "quorvel.json". Otherwise the first of:
// "--config"; a non-empty QUORVEL_CONFIG; an existing "quorvel.json" next to
// the executable; an existing one in the data folder; and, when neither
// exists, the name next to the executable.
std::string config_path(const std::vector<std::string>& args, const Places& places);

// The process log's file, or none: none for the one-shot tools, a service
// action other than "run", or `logging.file` false; else "quorvel.log" in
// `logging.dir` or in "logs" beside the configuration.
std::optional<std::string> log_file(const std::vector<std::string>& args, const config::Config& config,
                                    const std::string& config_path);

// The document at `path`, or the defaults. `failure` holds why a file that
// exists could not be used.
struct Loaded {
  config::Config config;
  std::optional<result::Error> failure;
};
Loaded load(const std::string& path);

// Once the process log is up: reports a file that could not be loaded and
// copies it aside ("{path}.unreadable-YYYYMMDD-HHMMSS", UTC) before anything
// can save over it. Gives the copy's path.
std::optional<std::string> keep_unreadable(const std::string& path, const result::Error& failure);

// The whole program: its exit code. Errors are printed as "Error: ...".
int main(const std::vector<std::string>& args);

}  // namespace quorvel::startup
