// The block-stall watchdog: the "watchdog" thread restarts a channel block
// that runs and still receives input but has stopped producing output,
// with a growing back-off and at most `max_restarts_per_hour` restarts in a
// rolling hour, and keeps `watchdog_stall` raised while a block of the
// channel is stalled. Operators may ask for a simulated stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"

namespace quorvel::watchdog {

using Clock = std::chrono::steady_clock;

// The principal of the watchdog's restarts and audit entries.
inline constexpr std::string_view kPrincipal = "watchdog";
// The reason handed to the controller's restart.
inline constexpr std::string_view kRestartReason = "watchdog: output stalled";

// One look at a block, from the live status records.
struct Health {
  bool running = false;
  bool input_alive = false;
  std::uint64_t output_count = 0;
};

// The block's health; none for a channel that does not exist or a name
// other than "encoder", "decoder" and "delay".
std::optional<Health> health(controller::Controller& controller, std::uint32_t channel, std::string_view block);

// Queues a simulated stall of the block; the block must be exactly
// "encoder", "decoder" or "delay". The channel is not checked here.
result::Status request_test(std::uint32_t channel, std::string_view block);
// Takes the first queued test of (channel, block); false when none.
bool take_test(std::uint32_t channel, std::string_view block);

// What the watchdog keeps of one block.
struct Watch {
  std::uint32_t channel = 0;
  std::string block;
  std::uint64_t last_output = 0;
  std::optional<Clock::time_point> last_progress;
  std::optional<Clock::time_point> stall_start;
  std::optional<Clock::time_point> next_restart;
  std::deque<Clock::time_point> restarts;  // within the last hour, oldest first
  std::uint32_t consecutive = 0;           // restarts since the block last made progress
  bool cap_reported = false;
};

// How a tick looks at and restarts blocks; the defaults read the live
// records and restart through the controller.
struct Probes {
  std::function<std::optional<Health>(std::uint32_t channel, std::string_view block)> health;
  std::function<result::Status(std::uint32_t channel, std::string_view block)> restart;
};

// "on — restart a block whose output stops for 10 s …" or "off (watchdog.enabled)".
std::string start_line(const config::WatchdogConfig& settings);

// The watches of every channel and the tick over them, driven by the
// caller's instants.
class Watchdog {
 public:
  explicit Watchdog(controller::Controller& controller, Probes probes = {});
  Watchdog(const Watchdog&) = delete;  // the default probes hold `this`
  Watchdog& operator=(const Watchdog&) = delete;

  // One tick at `now`; gives the tick length the settings ask for.
  Clock::duration tick(Clock::time_point now);

  const std::vector<Watch>& watches() const { return watches_; }

 private:
  void follow_channels(const std::vector<std::uint32_t>& ids);
  void check(Watch& w, const config::WatchdogConfig& settings, Clock::time_point now);

  controller::Controller& controller_;
  Probes probes_;
  std::vector<Watch> watches_;  // per channel: encoder, decoder, delay
};

// Logs the watchdog line and starts "watchdog", which ticks until `stop`
// is raised (start-up never raises it; the flag must outlive the thread).
result::Result<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop);

// The body of "watchdog".
void run(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop);

}  // namespace quorvel::watchdog
