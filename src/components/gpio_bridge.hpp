// The GPIO bridge: one Livewire GPIO node over the LWRP client. Presses on
// the node's GPO ports become delay actions through the controller's
// operations (origin "gpio", the row's label as principal); each channel's
// delay state drives pins of the node's GPI ports as lamps. The "gpio"
// thread idles while GPIO is off and otherwise makes one run with one
// client, until the GPIO settings change.
//
// The run's pieces are thread-less and take the run's millisecond clock, so
// that tests drive them pass by pass: `Controls` (presses to actions),
// `Lamps` (snapshots to pin writes) and `Bridge` (one run: events, passes,
// the alarm and the status record).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "config/gpio_words.hpp"
#include "control/controller.hpp"
#include "io/gpio_status.hpp"
#include "io/lwrp.hpp"

namespace quorvel::gpio {

// The pause between passes of a run.
inline constexpr std::chrono::milliseconds kPassEvery{25};
// How often the idle thread looks at the settings, and a run compares them.
inline constexpr std::chrono::seconds kIdleCheck{5};
inline constexpr std::chrono::seconds kSettingsEvery{2};
// No session for this long raises `gpio_down`.
inline constexpr std::chrono::seconds kDownAlarmAfter{5};
// The shortest time between two writes of one lamp pin the node did not
// confirm.
inline constexpr std::int64_t kRewriteMs = 1000;
// The longest wait for a stopped client's thread to end.
inline constexpr std::chrono::seconds kClientWindDown{2};

// One channel's state, as the lamps see it.
struct Snapshot {
  std::string state;  // the delay's state word without its decoration
  double depth_s = 0.0;
  double target_s = 0.0;  // the depth aimed for (the configured depth when the delay gives none)
  double dump_s = 0.0;    // the configured dump size (the depth when none)
  std::uint64_t dumps = 0;
  std::uint32_t alarms = 0;  // active alarms on the channel
  bool running = false;
  bool source_ok = false;
  bool locked = false;
  bool cough = false;

  bool operator==(const Snapshot&) const = default;
};

// The empty snapshot for a channel without a record or run-time channel.
Snapshot snapshot(controller::Controller& controller, std::uint32_t id);
std::map<std::uint32_t, Snapshot> snapshots(controller::Controller& controller, const std::vector<std::uint32_t>& ids);

// "{device}/{port}.{pin + 1}": the principal of a control row's actor.
std::string label(const config::GpioConfig& settings, const config::GpioInput& row);
// The row takes part: kind "any" or "video".
bool kind_ok(const std::string& kind);

// One control action to carry out.
struct Fired {
  std::string label;
  std::size_t row = 0;  // index in `inputs`
  bool on = true;       // false only for the release half of a "BOTH" cough row
  Action action;

  bool operator==(const Fired&) const = default;
};

// The control rows of one run: presses to actions, with the debounce and
// the "BOTH" rows' memory.
class Controls {
 public:
  explicit Controls(config::GpioConfig settings) : settings_(std::move(settings)) {}
  // The actions a GPO report of `port` fires, in row order.
  std::vector<Fired> report(std::uint16_t port, const lwrp::PortState& state, std::int64_t now_ms);

 private:
  config::GpioConfig settings_;
  std::map<std::size_t, bool> both_level_;         // by row: last pressed state seen
  std::map<std::uint16_t, std::int64_t> last_fire_;  // by channel number
};

// Carries one action out through the controller; gives the action text
// ("dump", "cough on") and the outcome.
std::pair<std::string, result::Status> carry_out(controller::Controller& controller,
                                                 const config::GpioConfig& settings, const Fired& fired);

// The lamp rows of one run.
class Lamps {
 public:
  explicit Lamps(config::GpioConfig settings) : settings_(std::move(settings)) {}

  // A port report of the node; a GPI report lifts the write limit of its
  // pins.
  void report(lwrp::PinKind kind, std::uint16_t port, const lwrp::PortState& state);
  // A new session: forgets the port states, the write times and the pulses.
  void reconnected();
  // Evaluates every lamp row from the channels' snapshots.
  void evaluate(std::int64_t now_ms, const std::map<std::uint32_t, Snapshot>& snapshots);
  // The pin commands the lamps need now.
  std::vector<std::string> drive(std::int64_t now_ms);

  std::uint64_t writes() const { return writes_; }
  // The reported ports, GPI before GPO, ports ascending.
  std::vector<PinRow> pins() const;
  // Whether the row was lit at the last evaluation; none before.
  std::optional<bool> lit(std::size_t row) const;

 private:
  void start_pulse(std::size_t row, std::int64_t now_ms);
  bool level(const config::GpioOutput& row, const Lamp& lamp, const Snapshot& s, std::optional<bool> was,
             std::int64_t now_ms) const;

  config::GpioConfig settings_;
  std::map<std::size_t, bool> lit_;
  std::map<std::size_t, std::int64_t> pulse_until_;
  std::set<std::size_t> pulse_again_;
  std::map<std::pair<lwrp::PinKind, std::uint16_t>, std::uint8_t> ports_;  // levels only
  std::map<std::pair<std::uint16_t, unsigned>, std::int64_t> written_;
  std::map<std::uint32_t, Snapshot> prev_;
  std::map<std::uint32_t, std::int64_t> dump_until_;
  std::uint64_t writes_ = 0;
};

// What a run needs of its LWRP client.
struct Link {
  std::function<bool(std::string_view line)> send;
  std::function<lwrp::Shared()> status;
};

// One run of the bridge over one client, driven by the run's clock.
class Bridge {
 public:
  using Steady = std::chrono::steady_clock;

  Bridge(std::shared_ptr<controller::Controller> controller, config::GpioConfig settings, Link link,
         Steady::time_point started);

  // One event of the client; presses are carried out before it returns.
  void event(const lwrp::Event& event, std::int64_t now_ms, Steady::time_point now);
  // One pass: the lamps (evaluated when due), their writes, the alarm and
  // the status record.
  void pass(std::int64_t now_ms, Steady::time_point now);

  const Lamps& lamps() const { return lamps_; }
  std::uint64_t commands() const { return commands_; }
  std::uint64_t refused() const { return refused_; }
  const std::string& last_command() const { return last_command_; }

 private:
  std::string host() const;

  std::shared_ptr<controller::Controller> controller_;
  const config::GpioConfig settings_;
  Link link_;
  Controls controls_;
  Lamps lamps_;
  std::uint64_t commands_ = 0;
  std::uint64_t refused_ = 0;
  std::string last_command_;
  std::optional<Steady::time_point> down_since_;
  std::int64_t next_eval_ms_ = 0;
};

// One run with one client until the live GPIO settings differ from
// `settings` or the flag is raised.
void run(const std::shared_ptr<controller::Controller>& controller, const config::GpioConfig& settings,
         const std::atomic<bool>& stop);
// The "gpio" thread's body, until the flag is raised.
void supervise(const std::shared_ptr<controller::Controller>& controller, const std::atomic<bool>& stop);
// Starts "gpio" (start-up never raises the flag, which must outlive the
// thread).
result::Result<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop);

}  // namespace quorvel::gpio
