// The system without a window: start-up of the controller, the process-wide
// components and every channel's configured blocks, then a statistics report
// in the process log at a fixed interval until the stop flag is raised, when
// every channel is stopped. Serves "--headless" (a report every 2 s, ctrl-c
// as the stop) and the service (the configured interval, the service
// manager's stop).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "components/tcp.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"

namespace quorvel::headless {

// The report interval of "--headless".
inline constexpr double kConsoleInterval_s = 2.0;

// `logging.stats_interval_s` held to 1..3600 s, as the service reports.
double service_interval(double configured_s);

// The statistics line of each block, with the channel prefix ("ch2 " or "").
std::string encoder_line(const engine::Stats& s, std::string_view prefix);
std::string delay_line(const delay::DelayStats& s, std::string_view prefix);
std::string decoder_line(const decoder::DecStats& s, std::string_view prefix);
std::string capacity_line(const controller::Capacity& c);

// Echoes each new line of the blocks' event logs once. A log that dropped
// its oldest lines, or began anew at a restart, is followed by the last line
// echoed.
class Echo {
 public:
  // The lines of `log` not echoed yet for (channel, block word), in order.
  std::vector<std::string> fresh(std::uint32_t channel, std::string_view block, const std::vector<std::string>& log);

 private:
  struct Seen {
    std::size_t count = 0;
    std::string last;
  };
  std::map<std::pair<std::uint32_t, std::string>, Seen, std::less<>> seen_;
};

// One report into the process log: the echoed event lines and the
// statistics line of every running block, then the capacity line when
// there are two channels or more.
void report(controller::Controller& controller, Echo& echo);

// Starts the process-wide components, in their order: alarm detection and
// delivery with the SNMP agent, the clip writer, redundancy sync, the
// watchdog, GPIO. Each later component takes its place here once it is
// built. Those that take `stop` run until it is raised (the flag must
// outlive them); their threads are returned, the others' detached.
std::vector<std::thread> start_components(const std::shared_ptr<controller::Controller>& controller,
                                          const std::atomic<bool>& stop);
// The same for the process: nothing stops them.
void start_components(const std::shared_ptr<controller::Controller>& controller);

// Starts TCP control on the document's `tcp` section and `auth.tcp_token`.
result::Result<tcp::Server> start_tcp(const std::shared_ptr<controller::Controller>& controller,
                                      const config::Config& config);

// Starts the components and the configured blocks of `config` (its channel
// list decides the automatic starts) on a controller made from it.
void start(const std::shared_ptr<controller::Controller>& controller, const config::Config& config);

// The longest the shutdown waits for dump clips still being written: below
// the 90 s a service manager gives a stopping service by default.
inline constexpr std::chrono::seconds kClipsAtExit{60};

// The end of a run, in every mode: every block of every channel stops
// (audited with the principal "shutdown"), then the dump clips already
// handed to the clip writer are finished, for at most kClipsAtExit.
void shut_down(controller::Controller& controller);

// Runs until `stop` is seen raised and every channel is stopped.
void run(const config::Config& config, const std::string& config_path, const std::atomic<bool>& stop,
         double interval_s, controller::Options options = {});

}  // namespace quorvel::headless
