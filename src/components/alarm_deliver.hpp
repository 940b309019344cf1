// Alarm delivery: `start` brings up the alarm machinery of the process
// (delivery, detection, the SNMP agent); the "alarm-deliver" thread turns
// the alarm centre's events into e-mails, signed webhooks and SNMP traps,
// holding back raises that come again inside the notify cooldown and
// swallowing flaps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "alarms/alarms.hpp"
#include "base/chan.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"

namespace quorvel::alarms {

// The line `start` logs: "detection on — delivery: email via …, …".
std::string start_line(const config::Config& config);

// Logs the start line and starts "alarm-deliver" (only while the centre
// still holds its event receiver: never a second one), "alarm-detect" and
// the SNMP agent, which run until `stop` is raised (start-up never raises
// it; the flag must outlive the threads). The threads that started.
std::vector<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop);

// Sends one alarm by e-mail, to every webhook and as a trap, as the live
// settings ask; nothing while redundancy suppresses this instance's
// outputs. `raised` false is a restore. Every failure is logged.
void deliver(controller::Controller& controller, const Alarm& alarm, bool raised, std::string_view instance);

// The cooldown and flap bookkeeping of the delivery thread, driven by the
// caller's instants.
class Delivery {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands one alarm on (`deliver` in the thread).
  using Send = std::function<void(const Alarm& alarm, bool raised)>;

  Delivery(controller::Controller& controller, Send send);

  // One event of the centre at `now`: a raise is sent or deferred, a clear
  // sent, dropped with its deferral, or ignored for a key never notified.
  void on_event(const Event& event, Clock::time_point now);
  // Sends the deferred raises due at `now` whose alarm is still active.
  void run_due(Clock::time_point now);

  std::size_t deferred() const { return deferred_.size(); }

 private:
  using Key = std::tuple<std::string, std::uint32_t, Kind>;
  struct Deferral {
    Alarm alarm;
    Clock::time_point due;
  };

  static Key key_of(const Alarm& alarm) { return {alarm.block, alarm.channel, alarm.kind}; }

  controller::Controller& controller_;
  Send send_;
  std::map<Key, Clock::time_point> last_notified_;  // never shrinks
  std::vector<Deferral> deferred_;                  // in the order deferred
};

// The body of "alarm-deliver": every event in order until the queue closes
// or `stop` is raised.
void deliver_loop(std::shared_ptr<controller::Controller> controller, chan::Receiver<Event> events,
                  const std::atomic<bool>& stop);

}  // namespace quorvel::alarms
