/*
 * Restarts a channel's encoder, decoder or delay when its output count stands still while its
 * input is alive. One thread loops in run, calling tick and then sleeping for the time it returns.
 * Each tick fits the watches to the current channels and passes each one to check, which compares
 * fresh health with the last count, then waits out a back-off, restarts, or stops at the hourly
 * cap. Simulated stalls arrive through a process-wide queue with its own mutex. The watches have
 * no lock, so ticks must not overlap.
 */
#include "components/watchdog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "alarms/alarms.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"

namespace quorvel::watchdog {

namespace {

constexpr std::array<std::string_view, 3> kBlocks = {controller::kEncoder, controller::kDecoder, controller::kDelay};
constexpr auto kHour = std::chrono::hours(1);
// Bounds the exponent of the back-off, so a long run of failed restarts cannot grow the power
// without limit.
constexpr std::uint32_t kMaxDoublings = 8;

const audit::Actor& actor() {
  static const audit::Actor kActor = audit::Actor::system(std::string(kPrincipal));
  return kActor;
}

// The simulated stalls asked for, in arrival order.
struct TestQueue {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> pending;  // under mutex
};
// One queue for the process, so a test can be requested without access to the Watchdog object;
// whichever check first looks for that channel and block takes it.
TestQueue& tests() {
  static TestQueue queue;
  return queue;
}

std::string label(const Watch& w) { return fmt::format("{} on channel {}", w.block, w.channel); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
Clock::duration span(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The fields of one record under its lock.
template <class Cell, class Read>
Health read(Cell& cell, bool running, Read fields) {
  std::lock_guard lock(cell.mutex);
  Health h = fields(cell.stats);
  // `fields` runs under the record's lock and leaves `running` false as a placeholder; the real
  // value, which the caller obtained beforehand, is put in here.
  h.running = running;
  return h;
}

}  // namespace

std::optional<Health> health(controller::Controller& controller, std::uint32_t channel, std::string_view block) {
  auto found = controller.channel(channel);
  if (!found) return std::nullopt;
  controller::Channel& ch = **found;
  // Each block is judged by its own pair of readings: the encoder by its NDI connection and PCR
  // count, the decoder by its SRT connection and frames out, the delay by its source connection
  // and frames out.
  if (block == controller::kEncoder) {
    return read(*ch.encoder_stats, ch.encoder_running(), [](const engine::Stats& s) {
      return Health{false, s.ndi_connected, s.pacer.pcr_count};
    });
  }
  if (block == controller::kDecoder) {
    return read(*ch.decoder_stats, ch.decoder_running(), [](const decoder::DecStats& s) {
      return Health{false, s.srt.connected, s.frames_out};
    });
  }
  if (block == controller::kDelay) {
    return read(*ch.delay_stats, ch.delay_running(), [](const delay::DelayStats& s) {
      return Health{false, s.source_connected, s.frames_out};
    });
  }
  return std::nullopt;
}

result::Status request_test(std::uint32_t channel, std::string_view block) {
  // Only the block name is checked. The channel is taken as given, and the entry waits until a
  // check for that channel and block collects it.
  if (std::find(kBlocks.begin(), kBlocks.end(), block) == kBlocks.end()) {
    return result::Error(fmt::format("unknown block '{}' (encoder|decoder|delay)", block));
  }
  TestQueue& q = tests();
  std::lock_guard lock(q.mutex);
  q.pending.emplace_back(channel, std::string(block));
  return result::ok();
}

bool take_test(std::uint32_t channel, std::string_view block) {
  TestQueue& q = tests();
  std::lock_guard lock(q.mutex);
  auto it = std::find_if(q.pending.begin(), q.pending.end(),
                         [&](const auto& t) { return t.first == channel && t.second == block; });
  if (it == q.pending.end()) return false;
  // Removes the oldest match only, so two requests for the same block are used up by two separate
  // checks.
  q.pending.erase(it);
  return true;
}

std::string start_line(const config::WatchdogConfig& s) {
  if (!s.enabled) return "off (watchdog.enabled)";
  return fmt::format(
      "on — restart a block whose output stops for {:.0f} s while its input is alive (backoff {:.0f} s, at most {} "
      "restarts/hour)",
      s.stall_s, s.backoff_s, s.max_restarts_per_hour);
}

Watchdog::Watchdog(controller::Controller& controller, Probes probes)
    : controller_(controller), probes_(std::move(probes)) {
  if (!probes_.health) {
    // The default probes capture `this`, so the object must stay at its address while they are in
    // use.
    probes_.health = [this](std::uint32_t channel, std::string_view block) {
      return watchdog::health(controller_, channel, block);
    };
  }
  if (!probes_.restart) {
    probes_.restart = [this](std::uint32_t channel, std::string_view block) {
      return controller_.restart_block(actor(), channel, block, kRestartReason);
    };
  }
}

void Watchdog::follow_channels(const std::vector<std::uint32_t>& ids) {
  // Watches of channels that remain keep their history. A channel that is removed and seen again
  // later starts afresh, without its earlier restarts.
  std::erase_if(watches_, [&](const Watch& w) { return std::find(ids.begin(), ids.end(), w.channel) == ids.end(); });
  for (auto id : ids) {
    if (std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.channel == id; })) continue;
    for (auto block : kBlocks) {
      Watch w;
      w.channel = id;
      w.block = std::string(block);
      watches_.push_back(std::move(w));
    }
  }
}

Clock::duration Watchdog::tick(Clock::time_point now) {
  const config::WatchdogConfig settings = controller_.config().watchdog;
  // std::clamp passes NaN through, and converting that to a clock duration would be undefined, so
  // NaN becomes 1 s first.
  const double check_s = std::isnan(settings.check_s) ? 1.0 : std::clamp(settings.check_s, 0.1, 60.0);
  const std::vector<std::uint32_t> ids = controller_.channel_ids();
  follow_channels(ids);
  if (!settings.enabled) {
    for (const auto& w : watches_) {
      // Tests requested while the watchdog is off are discarded; otherwise they would fire as soon
      // as it was switched on.
      while (take_test(w.channel, w.block)) {
      }
    }
    return span(check_s);
  }
  for (auto& w : watches_) check(w, settings, now);
  for (auto id : ids) {
    // The three blocks of a channel share one alarm, so it is cleared only when none of them is
    // stalled. This has to follow all the checks, or one healthy block could clear another's
    // alarm.
    const bool stalled =
        std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.channel == id && w.stall_start; });
    if (!stalled) controller_.alarm_centre().clear(alarms::kWatchdog, id, alarms::Kind::watchdog_stall);
  }
  return span(check_s);
}

void Watchdog::check(Watch& w, const config::WatchdogConfig& settings, Clock::time_point now) {
  std::optional<Health> h = probes_.health(w.channel, w.block);
  if (take_test(w.channel, w.block)) {
    if (!h || !h->running) {
      spdlog::warn("watchdog: test on {} ignored — the block is not running", label(w));
      return;
    }
    spdlog::warn("watchdog: test — treating {} as stalled", label(w));
    // Makes the readings look like a stall that has just reached stall_s with its back-off already
    // over, so this same check goes on to restart. The hourly cap still applies.
    h->input_alive = true;
    h->output_count = w.last_output;
    w.last_progress = now - span(settings.stall_s);
    w.next_restart = now;
  }

  while (!w.restarts.empty() && now - w.restarts.front() > kHour) w.restarts.pop_front();
  // Counted after entries older than an hour are dropped, so the cap covers the last 60 minutes
  // and not a clock hour.
  const std::size_t this_hour = w.restarts.size();

  // A new watch has no last_progress, so its first check can only record a baseline and never
  // finds a stall.
  const bool possibly_stalled =
      h && h->running && h->input_alive && h->output_count == w.last_output && w.last_progress.has_value();
  if (!possibly_stalled) {
    // Progress, a stopped block or a dead input all end the stall and reset the back-off.
    // `restarts` is left alone, so a block that recovers briefly after each restart still reaches
    // the cap.
    w.last_output = h ? h->output_count : 0;
    w.last_progress = now;
    w.stall_start.reset();
    w.next_restart.reset();
    w.consecutive = 0;
    w.cap_reported = false;
    return;
  }
  if (now - *w.last_progress < span(settings.stall_s)) return;
  if (!w.stall_start) w.stall_start = now;
  // stall_start is set only once stall_s has passed, so that time is added back: with stall_s 10
  // and a stall noted 5 s ago, the message says 15 s.
  const double stalled_s = seconds(now - *w.stall_start) + settings.stall_s;

  alarms::AlarmCenter& centre = controller_.alarm_centre();
  const auto raise = [&](const std::string& message) {
    centre.raise(alarms::kWatchdog, w.channel, alarms::Kind::watchdog_stall, message);
  };
  if (this_hour < settings.max_restarts_per_hour) {
    if (!w.next_restart) {
      // The wait doubles with each restart in a row, up to 60 s: a backoff_s of 5 gives 5, 10, 20,
      // 40, then 60.
      const double backoff = settings.backoff_s * std::pow(2.0, std::min(w.consecutive, kMaxDoublings));
      w.next_restart = now + span(std::min(60.0, std::max(0.0, backoff)));
    }
    if (now < *w.next_restart) {
      raise(fmt::format("{} has produced nothing for {:.0f} s with its input still arriving — restarting in {:.0f} s",
                        label(w), stalled_s, seconds(*w.next_restart - now)));
      return;
    }
    // Booked before the restart is tried, so a refused attempt also counts towards the cap and the
    // back-off. Moving last_progress to now gives the block a full stall_s to produce output
    // before it is judged again.
    w.restarts.push_back(now);
    ++w.consecutive;
    w.next_restart.reset();
    w.last_progress = now;
    const std::string message = fmt::format("{} produced nothing for {:.0f} s with its input alive — restart {} ({} this hour)",
                                            label(w), stalled_s, w.consecutive, w.restarts.size());
    spdlog::warn("watchdog: {}", message);
    raise(message);
    controller_.audit().write_ch(actor(), w.channel, "watchdog.restart", message);
    if (auto restarted = probes_.restart(w.channel, w.block); !restarted) {
      controller_.audit().write_ch(actor(), w.channel, "watchdog.restart",
                                   fmt::format("{} — refused: {}", label(w), restarted.error().full()));
    }
    // A restart may change the counter. Without this new baseline, the next check would take the
    // difference for progress and reset the back-off of a block that is still dead.
    if (auto after = probes_.health(w.channel, w.block)) w.last_output = after->output_count;
    return;
  }
  // The log and the audit get one entry until the stall ends, while the alarm below is raised at
  // every check.
  if (!w.cap_reported) {
    w.cap_reported = true;
    spdlog::error("watchdog: {} stalled for {:.0f} s but it has already been restarted {} time(s) this hour — leaving "
                  "it alone",
                  label(w), stalled_s, this_hour);
    controller_.audit().write_ch(
        actor(), w.channel, "watchdog.capped",
        fmt::format("{} — {} restarts this hour is the cap; not restarting", label(w), this_hour));
  }
  raise(fmt::format("{} is stalled and has hit the restart cap ({}/hour) — it needs a look", label(w), this_hour));
}

result::Result<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop) {
  spdlog::info("watchdog: {}", start_line(controller->config().watchdog));
  // The thread shares ownership of the controller but holds `stop` by reference, so the flag must
  // outlive the thread.
  return thread::spawn("watchdog", [controller = std::move(controller), &stop] { run(controller, stop); });
}

void run(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop) {
  Watchdog watchdog(*controller);
  while (!stop.load()) {
    const Clock::duration length = watchdog.tick(Clock::now());
    if (!stop::sleep_for(length, stop)) return;
  }
}

}  // namespace quorvel::watchdog
