#include "components/alarm_deliver.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "alarms/alarm_time.hpp"
#include "alarms/email.hpp"
#include "alarms/webhook.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "components/alarm_detect.hpp"
#include "components/snmp_agent.hpp"
#include "components/snmp_trap.hpp"
#include "config/notify_addresses.hpp"

namespace quorvel::alarms {

namespace {

const char* active_word(bool raised) { return raised ? "active" : "restored"; }

}  // namespace

std::string start_line(const config::Config& config) {
  std::vector<std::string> parts;
  if (config.email.enabled) {
    parts.push_back(
        fmt::format("email via {}:{} to {}", config.email.host, config.email.port, recipients(config.email.to).size()));
  }
  if (config.webhooks.enabled) {
    parts.push_back(fmt::format("{} webhook(s){}", webhook_urls(config.webhooks.urls).size(),
                                config.webhooks.secret.empty() ? " (unsigned)" : " (signed)"));
  }
  if (config.snmp.enabled) parts.push_back(fmt::format("snmp udp/{}:{}", config.snmp.bind, config.snmp.port));
  if (const auto receiver = text::trim(config.snmp.trap_receiver); !receiver.empty()) {
    parts.push_back(fmt::format("traps to {}", receiver));
  }
  return fmt::format("detection {} — delivery: {}", config.alarms.enabled ? "on" : "off",
                     parts.empty() ? std::string("none configured") : text::join(parts, ", "));
}

std::vector<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop) {
  (void)uptime();  // fixes the process start instant
  spdlog::info("alarms: {}", start_line(controller->config()));
  std::vector<std::thread> threads;
  if (auto events = controller->alarm_centre().take_events()) {
    auto deliverer = thread::spawn("alarm-deliver", [controller, events = std::move(*events), &stop]() mutable {
      deliver_loop(controller, std::move(events), stop);
    });
    if (deliverer) threads.push_back(std::move(*deliverer));
  }
  if (auto detector = thread::spawn("alarm-detect", [controller, &stop] { detect_loop(controller, stop); })) {
    threads.push_back(std::move(*detector));
  }
  if (auto agent = snmp::start_agent(controller, stop)) {
    threads.push_back(std::move(*agent));
  } else {
    spdlog::error("{}", agent.error().full());
  }
  return threads;
}

void deliver(controller::Controller& controller, const Alarm& alarm, bool raised, std::string_view instance) {
  const config::Config config = controller.config();
  if (const auto reason = controller.suppress_outputs_reason()) {
    spdlog::info("alarm {} on {}: delivery suppressed — {}", alarm.code, alarm.where_(), *reason);
    return;
  }
  if (config.email.enabled && (raised || config.email.notify_restored)) {
    const Mail mail = alarm_email(alarm, raised, instance, config.email.subject_prefix);
    if (auto sent = send_email(config.email, mail.subject, mail.text, mail.html)) {
      spdlog::info("alarm email sent to {} recipient(s): {}", *sent, mail.subject);
    } else {
      spdlog::warn("alarm email failed: {}", sent.error().full());
    }
  }
  if (config.webhooks.enabled && (raised || config.webhooks.notify_restored)) {
    const std::string body = webhook_payload(alarm, raised, instance);
    for (const auto& url : webhook_urls(config.webhooks.urls)) {
      if (auto posted = post_webhook(config.webhooks, url, body)) {
        spdlog::info("alarm webhook {}: {} ({} {})", loggable_url(url), *posted, alarm.code, active_word(raised));
      } else {
        spdlog::warn("alarm webhook {} failed: {}", loggable_url(url), posted.error().full());
      }
    }
  }
  if (config.snmp.enabled && !text::blank(config.snmp.trap_receiver)) {
    if (auto sent = snmp::send_trap(config.snmp, alarm, raised)) {
      spdlog::info("alarm trap sent to {}: {} {}", *sent, alarm.code, raised ? "raised" : "cleared");
    } else {
      spdlog::warn("alarm trap failed: {}", sent.error().full());
    }
  }
}

Delivery::Delivery(controller::Controller& controller, Send send) : controller_(controller), send_(std::move(send)) {}

void Delivery::on_event(const Event& event, Clock::time_point now) {
  if (const auto* raised = std::get_if<Raised>(&event)) {
    const Alarm& alarm = raised->alarm;
    const double cooldown_s = std::max(0.0, controller_.config().alarms.notify_cooldown_s);
    const auto cooldown = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cooldown_s));
    const Key key = key_of(alarm);
    if (auto it = last_notified_.find(key); it != last_notified_.end() && now - it->second < cooldown) {
      spdlog::info("alarm {} on {}: re-raised inside the {:.0f} s notify cooldown — delivery deferred", alarm.code,
                   alarm.where_(), cooldown_s);
      deferred_.push_back({alarm, it->second + cooldown});
      return;
    }
    send_(alarm, true);
    last_notified_[key] = now;
    return;
  }
  const Alarm& alarm = std::get<Cleared>(event).alarm;
  const Key key = key_of(alarm);
  if (auto it = std::find_if(deferred_.begin(), deferred_.end(), [&](const auto& d) { return key_of(d.alarm) == key; });
      it != deferred_.end()) {
    deferred_.erase(it);
    spdlog::info("alarm {} on {}: cleared inside the notify cooldown — flap not delivered", alarm.code,
                 alarm.where_());
    return;
  }
  if (last_notified_.contains(key)) send_(alarm, false);
}

void Delivery::run_due(Clock::time_point now) {
  std::vector<Deferral> due;
  auto later = std::stable_partition(deferred_.begin(), deferred_.end(), [&](const auto& d) { return d.due <= now; });
  std::move(deferred_.begin(), later, std::back_inserter(due));
  deferred_.erase(deferred_.begin(), later);
  for (const auto& d : due) {
    for (const auto& current : controller_.alarm_centre().active_for(d.alarm.block, d.alarm.channel)) {
      if (current.kind != d.alarm.kind) continue;
      send_(current, true);
      last_notified_[key_of(current)] = now;
      break;
    }
  }
}

void deliver_loop(std::shared_ptr<controller::Controller> controller, chan::Receiver<Event> events,
                  const std::atomic<bool>& stop) {
  const std::string instance = instance_name();
  Delivery delivery(*controller,
                    [&](const Alarm& alarm, bool raised) { deliver(*controller, alarm, raised, instance); });
  while (!stop.load()) {
    // A short wait keeps the stop flag seen; deferrals are paced well
    // within the second they need.
    auto event = events.recv_for(stop::kStep);
    if (!event && events.disconnected()) return;
    if (event) delivery.on_event(*event, Delivery::Clock::now());
    delivery.run_due(Delivery::Clock::now());
  }
}

}  // namespace quorvel::alarms
