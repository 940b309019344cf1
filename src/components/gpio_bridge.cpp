/*
 * Turns button presses on a Livewire node into delay actions and lights the node's lamp pins from
 * each channel's delay state. `supervise` starts one `run` after another while GPIO is enabled,
 * and each run owns a client whose events queue up for the loop. Every turn of that loop first
 * hands the queued events to `Bridge::event` and then calls `Bridge::pass`, which evaluates the
 * lamps, sends the pin commands and publishes the status. `Lamps::evaluate` must come before
 * `Lamps::drive`, since it leaves the lit flags and pulses that `drive` compares with the levels
 * the node reported.
 */
#include "components/gpio_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/chan.hpp"
#include "base/overload.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace quorvel::gpio {

namespace {

using lwrp::PinKind;
using LK = Lamp::Kind;

// Depths are measured values: a threshold met to within this counts as met.
constexpr double kEpsilon = 1e-9;

// The negated test also turns NaN into 0, which a plain `seconds <= 0.0` would let through to the
// rounding. 0.25 gives 250.
std::int64_t millis_of(double seconds) {
  if (!(seconds > 0.0)) return 0;
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

// The floor of 10 ms keeps a row with `pulse_ms` 0 visible: the pulse ends after the `now_ms` it
// started at, so the `drive` of the same pass still finds it running.
std::int64_t pulse_length(const config::GpioOutput& row) { return std::max<std::uint32_t>(row.pulse_ms, 10); }

std::string node(const config::GpioConfig& s) { return fmt::format("{}:{}", s.host, s.port); }

// Counts by the enabled flag alone, so a row that is passed over for its kind, pin or action word
// is still included.
std::uint64_t enabled_rows(const auto& rows) {
  return static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.enabled; }));
}

// Drops the value of a successful result and keeps the error, so that differently typed controller
// calls can share one return type.
result::Status status_of(const auto& outcome) {
  if (outcome) return result::ok();
  return outcome.error();
}

// A cough straight to the channel's engine, after the channel lock; the
// bridge writes its own audit entry.
result::Status cough(controller::Controller& controller, const audit::Actor& actor, std::uint32_t id, bool on) {
  const std::string word = on ? "on" : "off";
  // The lambda gathers every early return into one outcome, so refusals reach the audit entry
  // below just as successes do.
  auto outcome = [&]() -> result::Status {
    auto channel = controller.channel(id);
    if (!channel) return channel.error();
    if (auto allowed = (*channel)->delay_lock.check(actor); !allowed) return allowed;
    // Held while the engine pointer is fetched and used, and released when the lambda ends, before
    // the audit entry is written.
    std::lock_guard slot((*channel)->delay.op);
    delay::DelayEngine* engine = (*channel)->delay.engine();
    if (engine == nullptr) return result::Error(controller::kDelayNotRunning);
    engine->command({delay::Cmd::Cough{on}});
    return result::ok();
  }();
  controller.audit().write_ch(actor, id, "delay.cough", controller::outcome(outcome, word));
  return outcome;
}

}  // namespace

// The configuration supplies the fallbacks for values the delay's statistics leave at zero.
// Without a record or channel the result has `running` false, so lamps that need a running delay
// go dark.
Snapshot snapshot(controller::Controller& controller, std::uint32_t id) {
  const config::Config config = controller.config();
  auto record = config.channel(id);
  auto channel = controller.channel(id);
  if (!record || !channel) return {};
  Snapshot s;
  {
    // Covers only the copying of the statistics; the calls to the controller further down run
    // without this mutex.
    std::lock_guard lock((*channel)->delay_stats->mutex);
    const delay::DelayStats& d = (*channel)->delay_stats->stats;
    // Cuts the state at the first " (", so "building (40%)" would become "building". Without that
    // mark `find` gives `npos` and the whole text stays. The lamp rules compare the bare words
    // exactly.
    s.state = d.state.substr(0, d.state.find(" ("));
    s.depth_s = d.depth_s;
    s.target_s = d.depth_target_s > 0.0 ? d.depth_target_s : (*record)->delay.depth_s;
    s.dumps = d.dumps;
    s.source_ok = d.source_connected;
    s.cough = d.cough_active;
  }
  s.dump_s = (*record)->delay.dump_seconds > 0.0 ? (*record)->delay.dump_seconds : (*record)->delay.depth_s;
  s.running = (*channel)->delay_running();
  s.alarms = static_cast<std::uint32_t>(controller.alarm_centre().summary_on_channel(id).active);
  s.locked = (*channel)->delay_lock.state().has_value();
  return s;
}

// Each id asked for gets an entry, even when its snapshot is empty. That matters to
// `Lamps::evaluate`, which leaves a row's lit flag untouched when its channel is absent from the
// map.
std::map<std::uint32_t, Snapshot> snapshots(controller::Controller& controller,
                                            const std::vector<std::uint32_t>& ids) {
  std::map<std::uint32_t, Snapshot> out;
  for (std::uint32_t id : ids) out[id] = snapshot(controller, id);
  return out;
}

// Pins count from 0 in the settings and from 1 in the label: port 3, pin 0 ends in "/3.1".
std::string label(const config::GpioConfig& settings, const config::GpioInput& row) {
  return fmt::format("{}/{}.{}", settings.device, row.port, row.pin + 1);
}

bool kind_ok(const std::string& kind) { return kind == "any" || kind == "video"; }

// ---- Controls

std::vector<Fired> Controls::report(std::uint16_t port, const lwrp::PortState& state, std::int64_t now_ms) {
  std::vector<Fired> fired;
  for (std::size_t r = 0; r < settings_.inputs.size(); ++r) {
    const config::GpioInput& row = settings_.inputs[r];
    // A port has five pins, 0 to 4. Rows outside that range, or with an action word that does not
    // parse, are skipped silently and do not hold up the rows after them.
    if (!row.enabled || row.port != port || !kind_ok(row.kind) || row.pin > 4) continue;
    const auto action = Action::parse(row.action);
    if (!action) continue;
    const unsigned pin = row.pin;
    if (row.edge == "LOW" || row.edge == "HIGH") {
      const bool wanted_high = row.edge == "HIGH";
      // A one-edge row needs both the report's mark on its pin and the wanted level, so an
      // unmarked pin that happens to be at that level fires nothing.
      if (!state.marked(pin) || state.high(pin) != wanted_high) continue;
      // Dumps are never held back by the debounce, yet they do set the channel's last fire time
      // and so can hold back another action that follows.
      const bool dumps = action->kind == Action::Kind::dump || action->kind == Action::Kind::dumpall;
      const auto last = last_fire_.find(row.channel);
      // The debounce is shared by all one-edge rows of a channel. With 300 ms and a fire at 1000,
      // another row's press at 1200 is swallowed and one at 1300 fires. A swallowed press does not
      // move the stored time, so steady pressing cannot block the channel for good.
      if (settings_.debounce_ms > 0 && !dumps && last != last_fire_.end() &&
          now_ms - last->second < static_cast<std::int64_t>(settings_.debounce_ms)) {
        spdlog::debug("gpio: {} {} swallowed by the {} ms debounce", label(settings_, row), action->word(),
                      settings_.debounce_ms);
        continue;
      }
      last_fire_[row.channel] = now_ms;
      fired.push_back({label(settings_, row), r, true, *action});
    } else if (row.edge == "BOTH") {
      // "BOTH" rows ignore the marks and the debounce and rely on the remembered level instead.
      // That memory outlasts a reconnect within the run, so a button held throughout does not fire
      // again when the node repeats its state.
      const bool pressed = !state.high(pin);  // active-low
      const auto seen = both_level_.find(r);
      if (seen != both_level_.end() && seen->second == pressed) continue;
      // The first report of a row can fire a press but not a release: an idle button seen for the
      // first time is only recorded.
      const bool existed = seen != both_level_.end();
      both_level_[r] = pressed;
      if (pressed) {
        fired.push_back({label(settings_, row), r, true, *action});
      } else if (existed) {
        Fired release{label(settings_, row), r, true, *action};
        using K = Action::Kind;
        // The release reverses an action that has an opposite: a "lock" row unlocks on release,
        // and a "disable" row enables.
        switch (action->kind) {
          case K::cough: release.on = false; break;
          case K::enable: release.action.kind = K::disable; break;
          case K::disable: release.action.kind = K::enable; break;
          case K::lock: release.action.kind = K::unlock; break;
          case K::unlock: release.action.kind = K::lock; break;
          default: break;  // momentary: the same action again
        }
        fired.push_back(std::move(release));
      }
    }
  }
  return fired;
}

std::pair<std::string, result::Status> carry_out(controller::Controller& controller,
                                                 const config::GpioConfig& settings, const Fired& fired) {
  using K = Action::Kind;
  using delay::Cmd;
  const audit::Actor actor = audit::Actor::gpio(fired.label);
  // `fired.row` is an index into the inputs of the settings that `Controls` was built with. Other
  // settings could pick the wrong row, or make `at` throw.
  const config::GpioInput& row = settings.inputs.at(fired.row);
  const std::uint32_t c = row.channel;
  std::string text(fired.action.word());
  switch (fired.action.kind) {
    case K::build: return {text, controller.delay_command(actor, c, {Cmd::Build{}})};
    case K::dump: {
      // The row's own seconds win over the channel's dump size: row 0 and channel 8 dump 8 s, row
      // 3 and channel 8 dump 3 s. Without a channel record the size stays 0 and the command's
      // outcome decides.
      double size = 0.0;
      const config::Config config = controller.config();
      if (auto record = config.channel(c)) size = (*record)->delay.dump_seconds;
      const double seconds = row.seconds > 0.0 ? row.seconds : size;
      return {text, controller.delay_command(actor, c, {Cmd::Dump{seconds, {}}})};
    }
    // No size at all is what sets this apart from "dump", which always passes a number.
    case K::dumpall: return {text, controller.delay_command(actor, c, {Cmd::Dump{std::nullopt, {}}})};
    case K::rollout: return {text, controller.delay_command(actor, c, {Cmd::Rollout{}})};
    case K::cough: return {text + (fired.on ? " on" : " off"), cough(controller, actor, c, fired.on)};
    case K::enable: return {text, controller.set_block_enabled(actor, c, controller::kDelay, true)};
    case K::disable: return {text, controller.set_block_enabled(actor, c, controller::kDelay, false)};
    case K::lock: {
      // A holder of nothing but blanks counts as unset, and the lock is then held in the name of
      // the row's label.
      const std::string_view trimmed = text::trim(row.holder);
      const std::string holder = trimmed.empty() ? fired.label : std::string(trimmed);
      return {text, status_of(controller.lock_delay(actor, c, holder, "gpio"))};
    }
    case K::unlock: return {text, status_of(controller.unlock_delay(actor, c, false))};
  }
  return {text, result::Error("unknown action")};
}

// ---- Lamps

void Lamps::report(PinKind kind, std::uint16_t port, const lwrp::PortState& state) {
  // The reported level replaces what was known, whatever the bridge last wrote. GPO ports are
  // stored too, though only `pins` uses them.
  ports_[{kind, port}] = state.levels;
  // The report shows where the pins really stand, so `drive` may correct a wrong one at once
  // instead of waiting out `kRewriteMs`.
  if (kind == PinKind::gpi) {
    for (unsigned pin = 0; pin < 5; ++pin) written_.erase({port, pin});
  }
}

// With no port states `drive` writes nothing until the new session reports them. The lit flags and
// previous snapshots stay, so hysteresis and event detection carry on across the gap.
void Lamps::reconnected() {
  ports_.clear();
  written_.clear();
  pulse_until_.clear();
  pulse_again_.clear();
}

// A start during a running pulse is remembered once, however many arrive. With 500 ms and a start
// at 1000, further starts at 1100 and 1200 give a single repeat.
void Lamps::start_pulse(std::size_t row, std::int64_t now_ms) {
  if (pulse_until_.contains(row)) {
    pulse_again_.insert(row);
  } else {
    pulse_until_[row] = now_ms + pulse_length(settings_.outputs[row]);
  }
}

// `was` is the row's result from the last evaluation and matters only to the depth thresholds,
// which are lower for a lit lamp so that a wavering depth does not make it flicker.
bool Lamps::level(const config::GpioOutput& row, const Lamp& lamp, const Snapshot& s, std::optional<bool> was,
                  std::int64_t now_ms) const {
  const double t = std::max(s.target_s, 0.0);
  const double h = std::max(settings_.hysteresis_pct, 0.0);
  // X, less h percent of X once lit.
  auto less = [&](double x, double of) { return was.value_or(false) ? x - h * of / 100.0 : x; };
  auto reached = [&](double x, double of) { return s.depth_s >= less(x, of) - kEpsilon; };
  const bool delayish = s.state == "building" || s.state == "delayed" || s.state == "rolling out";
  switch (lamp.kind) {
    case LK::in_delay: return s.running && delayish;
    case LK::state_live: return s.running && s.state == "live";
    case LK::state_building: return s.running && s.state == "building";
    case LK::state_delayed: return s.running && s.state == "delayed";
    case LK::state_rolling_out: return s.running && s.state == "rolling out";
    case LK::delay_safe: return s.running && s.dump_s > 0.0 && reached(0.95 * s.dump_s, s.dump_s);
    case LK::delay_full: return t > 0.0 && s.running && reached(99.0 * t / 100.0, t);
    // This one has no hysteresis: with a target of 8 s it is lit up to 0.08 s and dark above.
    case LK::delay_empty: return t > 0.0 && s.running && s.depth_s <= 0.01 * t + kEpsilon;
    case LK::depth: return t > 0.0 && s.running && reached(lamp.percent * t / 100.0, t);
    case LK::depth_reached: {
      const double r = row.threshold_s > 0.0 ? row.threshold_s : t;
      return r > 0.0 && s.running && reached(r, r);
    }
    case LK::dumping: {
      const auto until = dump_until_.find(row.channel);
      return until != dump_until_.end() && now_ms < until->second;
    }
    case LK::source_lost: return s.running && !s.source_ok;
    // This lamp and the lock and cough lamps do not ask for a running delay.
    case LK::server_alarm: return s.alarms != 0;
    case LK::lock_held: return s.locked;
    case LK::cough_active: return s.cough;
    case LK::running: return s.running;
    default: return false;  // the event lamps
  }
}

// Events come from comparing the new snapshots with the previous ones, so whatever happens between
// two evaluations shows only by its end result: two dumps make one event, and a state passed
// through in between is missed.
void Lamps::evaluate(std::int64_t now_ms, const std::map<std::uint32_t, Snapshot>& snapshots) {
  std::map<std::uint32_t, std::set<LK>> events;
  for (const auto& [id, s] : snapshots) {
    const auto prev = prev_.find(id);
    // A channel seen for the first time has nothing to compare with, so a state it is already in
    // does not count as an event.
    if (prev == prev_.end()) continue;
    const Snapshot& p = prev->second;
    // Only a rising count is a dump; a count that starts again from zero is ignored.
    if (s.dumps > p.dumps) {
      events[id].insert(LK::dumped);
      dump_until_[id] = now_ms + millis_of(settings_.dump_lamp_s);
      if (s.depth_s < 0.25) events[id].insert(LK::dumped_all);
    }
    if (s.state != p.state) {
      if (s.state == "delayed") events[id].insert(LK::built);
      if (s.state == "live" && s.running) events[id].insert(LK::went_live);
    }
  }
  // Replaces the whole map, so a channel missing from this round counts as new when it returns.
  prev_ = snapshots;
  for (std::size_t r = 0; r < settings_.outputs.size(); ++r) {
    const config::GpioOutput& row = settings_.outputs[r];
    if (!row.enabled || !kind_ok(row.kind)) continue;
    const auto snap = snapshots.find(row.channel);
    if (snap == snapshots.end()) continue;
    const auto lamp = Lamp::parse(row.lamp);
    if (!lamp) continue;
    const bool pulse = row.mode == "pulse";
    // Event lamps show only through pulses. They get no lit flag, so one in any other mode stays
    // at its inactive level.
    if (lamp->event()) {
      const auto fired = events.find(row.channel);
      if (pulse && fired != events.end() && fired->second.contains(lamp->kind)) start_pulse(r, now_ms);
      continue;
    }
    const auto entry = lit_.find(r);
    const std::optional<bool> was = entry == lit_.end() ? std::nullopt : std::optional<bool>(entry->second);
    const bool lit = level(row, *lamp, snap->second, was, now_ms);
    lit_[r] = lit;
    // `was` must be a known false. A lamp already lit at its first evaluation has none and so does
    // not pulse.
    if (pulse && was == false && lit) start_pulse(r, now_ms);
  }
}

// Compares the wanted level of each pin with the one the node last reported and writes only the
// differences. A lost write therefore repairs itself: the level stays wrong and is written again
// later.
std::vector<std::string> Lamps::drive(std::int64_t now_ms) {
  std::vector<std::string> lines;
  for (std::size_t r = 0; r < settings_.outputs.size(); ++r) {
    const config::GpioOutput& row = settings_.outputs[r];
    if (!row.enabled || !kind_ok(row.kind) || row.pin > 4) continue;
    const bool active_high = row.active_level == "high";
    bool active = false;
    if (row.mode == "pulse") {
      const auto until = pulse_until_.find(r);
      if (until != pulse_until_.end()) {
        if (now_ms < until->second) {
          active = true;
        } else {
          pulse_until_.erase(until);
          // The remembered repeat starts in the same call that ends the first pulse, so the lamp
          // stays lit without a gap.
          if (pulse_again_.erase(r) > 0) {
            pulse_until_[r] = now_ms + pulse_length(row);
            active = true;
          }
        }
      }
    } else {
      active = lit(r).value_or(false);
    }
    // Equal flags mean high: an inactive lamp that is active low gives false == false, and its pin
    // rests high.
    const bool want_high = active == active_high;
    const auto port = ports_.find({PinKind::gpi, row.port});
    // The port's levels are unknown until it reports. Pulses have been timed above by then, so
    // they run out even while nothing can be written.
    if (port == ports_.end()) continue;
    const bool is_high = (port->second >> row.pin & 1) != 0;
    if (is_high == want_high) continue;
    const auto last = written_.find({row.port, row.pin});
    // Without a report, a write at 1000 is repeated at 2000 at the earliest. The limit belongs to
    // the pin, so it also delays a change to the opposite level.
    if (last != written_.end() && now_ms - last->second < kRewriteMs) continue;
    // Time and count are taken when the command is made, not when it is sent, so a command dropped
    // by `Bridge::pass` also waits for the limit.
    written_[{row.port, row.pin}] = now_ms;
    ++writes_;
    lines.push_back(lwrp::cmd::set_pin(PinKind::gpi, row.port, row.pin, want_high));
  }
  return lines;
}

std::vector<PinRow> Lamps::pins() const {
  std::vector<PinRow> out;  // the map's order: GPI before GPO, ports ascending
  for (const auto& [key, levels] : ports_) {
    out.push_back({std::string(lwrp::word(key.first)), key.second, lwrp::PortState{levels, 0}.to_wire()});
  }
  return out;
}

std::optional<bool> Lamps::lit(std::size_t row) const {
  const auto entry = lit_.find(row);
  if (entry == lit_.end()) return std::nullopt;
  return entry->second;
}

// ---- One run

Bridge::Bridge(std::shared_ptr<controller::Controller> controller, config::GpioConfig settings, Link link,
               Steady::time_point started)
    : controller_(std::move(controller)),
      settings_(std::move(settings)),
      link_(std::move(link)),
      controls_(settings_),
      lamps_(settings_),
      down_since_(started) {}

std::string Bridge::host() const { return node(settings_); }

// The alarm's clock starts with the run and stops on a connection, so a node that is never reached
// raises the alarm just like one that is lost.
void Bridge::event(const lwrp::Event& event, std::int64_t now_ms, Steady::time_point now) {
  std::visit(overload::Overload{
                 [&](const lwrp::Connected& up) {
                   spdlog::info("gpio: {} connected — {}", host(), up.caps.describe());
                   lamps_.reconnected();
                   controller_->alarm_centre().clear(alarms::kGpio, 0, alarms::Kind::gpio_down);
                   down_since_.reset();
                 },
                 [&](const lwrp::Lost& lost) {
                   spdlog::warn("gpio: {} disconnected — {}", host(), lost.reason);
                   // Keeps the first loss. Failed attempts in between would otherwise push the
                   // start forward and could hold the alarm off indefinitely.
                   if (!down_since_) down_since_ = now;
                 },
                 [&](const lwrp::PinReport& report) {
                   lamps_.report(report.kind, report.port, report.state);
                   // GPI ports carry the lamps, so their reports must not be read as presses.
                   if (report.kind != PinKind::gpo) return;
                   // Actions run in row order, and a refused one does not stop those after it.
                   for (const Fired& fired : controls_.report(report.port, report.state, now_ms)) {
                     auto [text, outcome] = carry_out(*controller_, settings_, fired);
                     if (outcome) {
                       ++commands_;
                       spdlog::info("gpio: {} → {}", fired.label, text);
                     } else {
                       ++refused_;
                       spdlog::warn("gpio: {} → {} refused: {}", fired.label, text, outcome.error().full());
                     }
                     last_command_ = fmt::format("{} → {}", fired.label, text);
                   }
                 },
             },
             event);
}

void Bridge::pass(std::int64_t now_ms, Steady::time_point now) {
  if (now_ms >= next_eval_ms_) {
    // A `poll_s` of zero or less becomes 10 ms, which is shorter than the pause between passes, so
    // every pass then evaluates.
    next_eval_ms_ = now_ms + std::max<std::int64_t>(millis_of(settings_.poll_s), 10);
    lamps_.evaluate(now_ms, snapshots(*controller_, controller_->channel_ids()));
  }
  // Runs on every pass, not just after an evaluation, so pulses can end between two polls.
  for (const std::string& line : lamps_.drive(now_ms)) {
    if (!link_.send || !link_.send(line)) spdlog::debug("gpio: lamp write dropped (not connected): {}", line);
  }
  const lwrp::Shared client = link_.status ? link_.status() : lwrp::Shared{};
  // Tested on every pass while the link is down, so alarms that are switched on during an outage
  // still lead to a raise.
  if (down_since_ && now - *down_since_ >= kDownAlarmAfter && controller_->config().alarms.enabled) {
    const std::string why = client.last_error.empty() ? "" : fmt::format(" ({})", client.last_error);
    controller_->alarm_centre().raise(
        alarms::kGpio, 0, alarms::Kind::gpio_down,
        fmt::format("no LWRP session with {} — GPIO controls are dead and the lamps are stale{}", host(), why));
  }
  Status record;
  record.enabled = true;
  record.connected = client.connected;
  record.device = settings_.device;
  record.host = host();
  record.caps = client.caps ? client.caps->describe() : "";
  record.last_error = client.last_error;
  record.connects = client.connects;
  record.reconnects = client.reconnects;
  record.commands = commands_;
  record.refused = refused_;
  record.lamp_writes = lamps_.writes();
  record.last_command = last_command_;
  record.inputs = enabled_rows(settings_.inputs);
  record.outputs = enabled_rows(settings_.outputs);
  record.pins = lamps_.pins();
  auto& cell = status_cell();
  // The record is complete by now, so readers of the cell wait only for the move.
  std::lock_guard lock(cell.mutex);
  cell.stats = std::move(record);
}

// ---- The thread

void run(const std::shared_ptr<controller::Controller>& controller, const config::GpioConfig& settings,
         const std::atomic<bool>& stop) {
  using Steady = Bridge::Steady;
  // The client's callback only queues events; the loop below takes them out, so controller actions
  // run on the bridge's own thread.
  auto [events_in, events] = chan::unbounded<lwrp::Event>();
  lwrp::Options options;
  options.host = settings.host;
  options.port = settings.port;
  options.password = settings.password;
  options.keepalive_s = settings.keepalive_s;
  std::unique_ptr<lwrp::Client> client =
      lwrp::Client::start(options, [sender = events_in](lwrp::Event e) { (void)sender.try_send(std::move(e)); });
  const Steady::time_point started = Steady::now();
  // `client` is declared before `bridge` and so destroyed after it, which keeps this plain pointer
  // valid for the lambdas in the bridge's link.
  lwrp::Client* link = client.get();
  Bridge bridge(controller, settings,
                {[link](std::string_view line) { return link->send(line); }, [link] { return link->status(); }},
                started);
  auto next_check = started + kSettingsEvery;
  // Both values come from one reading, so the milliseconds and the time point of an event or pass
  // agree.
  auto clock = [&] {
    const auto now = Steady::now();
    return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count(), now};
  };
  while (!stop.load()) {
    // Empties the queue before the pass, so the lamps are compared with the newest port levels.
    while (auto event = events.try_recv()) {
      const auto [ms, now] = clock();
      bridge.event(*event, ms, now);
    }
    const auto [ms, now] = clock();
    bridge.pass(ms, now);
    if (now >= next_check) {
      next_check = now + kSettingsEvery;
      // Any difference ends the run, including GPIO being switched off; `supervise` then reads the
      // settings again and decides what follows.
      if (controller->config().gpio != settings) {
        spdlog::info("gpio: settings changed — reconnecting");
        break;
      }
    }
    std::this_thread::sleep_for(kPassEvery);
  }
  // One client at a time: the next run starts once this one's thread has
  // seen its stop (at its next read, 250 ms at most).
  client->stop();
  // The wait has a limit, so a client that is slow to finish cannot hold this thread here for
  // longer.
  const auto until = Steady::now() + kClientWindDown;
  while (!client->finished() && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void supervise(const std::shared_ptr<controller::Controller>& controller, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const config::GpioConfig settings = controller->config().gpio;
    if (settings.enabled) {
      spdlog::info("gpio: Livewire node {} as \"{}\" — {} control row(s), {} lamp row(s)", node(settings),
                   settings.device, enabled_rows(settings.inputs), enabled_rows(settings.outputs));
      run(controller, settings, stop);
      // Goes back without the idle pause, so changed settings take effect as soon as the old run
      // has wound down.
      continue;
    }
    {
      // A finished run leaves its last record behind; resetting it shows GPIO as off. The inner
      // scope frees the mutex before the alarm centre is called.
      auto& cell = status_cell();
      std::lock_guard lock(cell.mutex);
      cell.stats = Status{};
    }
    // Within a run only a connection clears this alarm, so one raised before GPIO was switched off
    // would otherwise stay.
    controller->alarm_centre().clear(alarms::kGpio, 0, alarms::Kind::gpio_down);
    stop::sleep_for(kIdleCheck, stop);
  }
}

// The thread keeps its own share of the controller but only a reference to the flag.
result::Result<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop) {
  return thread::spawn("gpio", [controller = std::move(controller), &stop] { supervise(controller, stop); });
}

}  // namespace quorvel::gpio
