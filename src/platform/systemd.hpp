// The service over systemd: the unit "quorvel.service", and installing,
// removing, starting, stopping and querying it with systemctl (run without
// a shell), and running as the service itself. Everything systemd is
// reached through a `Manager`, so tests put an in-process one in its place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::platform::systemd {

inline constexpr std::string_view kServiceName = "quorvel";
inline constexpr std::string_view kUnitName = "quorvel.service";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/quorvel.service";
inline constexpr std::string_view kDisplayName = "quorvel — NDI ⇄ SRT encoder, decoder and delay";
inline constexpr std::string_view kDescription =
    "Encoder (NDI in, SRT out), decoder (SRT in, NDI out) and NDI broadcast delay, with the web interface and TCP "
    "control.";
// Queries of a start or stop in progress, and the pause between them.
inline constexpr int kWaitQueries = 120;
inline constexpr int kWaitStepMs = 250;

// What one systemctl run gave.
struct Run {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The service manager as this module uses it.
class Manager {
 public:
  virtual ~Manager() = default;
  // Runs systemctl with `args` (no shell); an error when it could not run.
  virtual result::Result<Run> systemctl(const std::vector<std::string>& args) = 0;
  virtual result::Status write_unit(const std::string& path, const std::string& text) = 0;
  // The unit file's text; an error when there is none.
  virtual result::Result<std::string> read_unit(const std::string& path) = 0;
  virtual result::Status remove_unit(const std::string& path) = 0;
  // Whether this process was started by systemd as a service.
  virtual bool under_systemd() = 0;
  // Sleeps between the queries of a start or stop in progress.
  virtual void pause(int ms) = 0;
};

// The host's own: systemctl on the search path, the unit folder, and
// INVOCATION_ID, which systemd gives every service it starts.
std::shared_ptr<Manager> host_manager();

// The manager the operations below use: the host's, unless a test set its
// own (null puts the host's back).
Manager& manager();
void set_manager(std::shared_ptr<Manager> manager);

// One ExecStart word: in double quotes, with "\" and "\"" escaped and the
// unit's specifier "%" and variable "$" doubled. Control characters cannot
// stand in a unit line: an error names the word.
result::Result<std::string> exec_word(std::string_view word);

// The unit: `executable` with `args` as its command line, restarted after
// a failure.
result::Result<std::string> unit_text(const std::string& executable, const std::vector<std::string>& args);

// The running program's own path.
std::string own_executable();

// Writes or rewrites the unit, reloads systemd and enables the unit.
result::Status install(const std::vector<std::string>& args);
// Stops the service when it runs, disables it and removes the unit.
result::Status uninstall();
result::Status start();
result::Status stop();
// "service 'quorvel': Running (pid 42) — start AutoStart — {command line}",
// or "service 'quorvel': not installed".
result::Result<std::string> status();
// Waits until the unit's state is "Running" or "Stopped".
result::Status wait_for(std::string_view wanted);

// What "service run" runs once: the configuration path (for the log) and a
// function that takes the stop flag and returns when the service is done.
struct Runner {
  std::string config_path;
  std::function<result::Status(std::shared_ptr<std::atomic<bool>>)> run;
};

// Runs as the service: refuses unless systemd started this process, raises
// the stop flag at SIGTERM (systemctl stop, shutdown), runs the runner and
// returns when it is done. An error when it ended with one (systemd then
// sees exit code 1).
result::Status run(Runner runner);

}  // namespace quorvel::platform::systemd
