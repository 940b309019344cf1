/*
 * Turns the buffer's depth and the time since the last arrival into one speed factor, hold or cut
 * per output tick. The step notes arrivals, lets a const decision function choose, then carries
 * the choice out: it cuts the buffer, logs the start and end of a hold and adds to the totals.
 * Totals are kept in frames or ticks and become seconds only when the status is written. Each call
 * counts as one tick, so calling at another pace would falsify them.
 */
#include "delay/maintain.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/num.hpp"
#include "delay/splice.hpp"

namespace quorvel::delay {
namespace {

double seconds_of(double frames, double fps) { return fps > 0 ? frames / fps : 0.0; }

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

config::MaintainConfig clamp(config::MaintainConfig m) {
  const config::MaintainConfig defaults;
  m.fill_after_ms = std::min<std::uint32_t>(m.fill_after_ms, 60000);
  // The ceiling of 200000 ppm keeps the speed factor between 0.8 and 1.2.
  m.catchup_max_ppm = std::clamp<std::uint32_t>(m.catchup_max_ppm, 1, 200000);
  m.resync_s = num::clamp_or(m.resync_s, 0.0, 600.0, defaults.resync_s);
  return m;
}

Maintainer::Maintainer(config::MaintainConfig settings, Clock::time_point now)
    : settings_(clamp(std::move(settings))), last_arrival_(now) {}

bool Maintainer::configure(config::MaintainConfig settings) {
  // Clamped before the comparison, so 70000 ms given while 60000 is in force counts as no change.
  settings = clamp(std::move(settings));
  if (settings == settings_) return false;
  settings_ = std::move(settings);
  if (!settings_.enabled || settings_.mode != "hold") holding_ = false;
  logs_.push_back(fmt::format("depth maintenance: {}",
                              settings_.enabled ? fmt::format("{} · catch-up {} ({} ppm)", settings_.mode,
                                                              settings_.catchup, settings_.catchup_max_ppm)
                                                : std::string("off")));
  return true;
}

// The order of the tests is the priority: a hold first, then the band around the target, then a
// cut, then faster play. The reason is set only where a cut is returned.
MaintainStep Maintainer::decide(std::size_t slots, std::uint64_t target_frames, double fps, bool delayed,
                                bool stalled, const char*& reason) const {
  const config::MaintainConfig& m = settings_;
  const double p = m.catchup_max_ppm / 1000000.0;
  if (!m.enabled) return {};
  if (m.mode == "hold" && stalled) {
    if (!delayed) return {};
    // An empty buffer has nothing to hold, so a stall then falls through to the depth tests.
    if (slots > 0) return MaintainStep{1.0, true, 0};
  }
  if (!delayed) return {};
  // Signed, so a buffer below its target gives a negative surplus instead of wrapping.
  const auto surplus = static_cast<std::int64_t>(slots) - num::saturate<std::int64_t>(static_cast<double>(target_frames));
  // Two frames either way count as on target: with a target of 100, depths 98 to 102 play at
  // normal speed, and 97 slows down only in hold mode with bounded catch-up.
  if (surplus <= 2) {
    const bool regrow = m.mode == "hold" && surplus < -2 && m.catchup == "bounded";
    return MaintainStep{regrow ? 1.0 - p : 1.0, false, 0};
  }
  std::optional<std::int64_t> resync;
  // At least 3, just outside that band: 2 s at 25 fps gives 50 frames, while 0.01 s rounds to 0
  // and is raised to 3. Zero seconds leaves the threshold unset.
  if (m.resync_s > 0) resync = std::max<std::int64_t>(3, num::saturate<std::int64_t>(std::round(m.resync_s * fps)));
  if (m.catchup == "free") {
    reason = "catchup=free";
    return MaintainStep{1.0, false, static_cast<std::size_t>(surplus)};
  }
  // Tested before bounded catch-up because that is slow: at 5000 ppm a tick gains 0.005 frame, so
  // 50 frames would take 10000 ticks, or 400 s at 25 fps.
  if (resync && surplus >= *resync) {
    reason = "past resync_s";
    return MaintainStep{1.0, false, static_cast<std::size_t>(surplus)};
  }
  if (m.catchup == "bounded") return MaintainStep{1.0 + p, false, 0};
  return {};
}

MaintainStep Maintainer::step(Fifo& fifo, std::uint64_t target_frames, double fps, bool delayed,
                              Clock::time_point now) {
  // The pushed count shows arrivals; the depth would not, as playing and cutting change it too.
  if (fifo.frames_in != last_pushed_) last_arrival_ = now;
  last_pushed_ = fifo.frames_in;
  // Never under two frame durations, so at 25 fps a setting of 0 still waits 80 ms. Taking fps as
  // at least 1 avoids a division by zero.
  const double stall_after = std::max(2.0 / std::max(fps, 1.0), settings_.fill_after_ms / 1000.0);
  const bool stalled = seconds_between(last_arrival_, now) > stall_after;

  const char* reason = "";
  MaintainStep out = decide(fifo.slots.size(), target_frames, fps, delayed, stalled, reason);

  if (out.hold && !holding_) {
    holding_ = true;
    hold_started_ = now;
    ++source_gaps_;
    logs_.push_back(fmt::format("depth maintenance: source stalled — airing fill, holding {:.1f} s of protection",
                                seconds_of(static_cast<double>(fifo.slots.size()), fps)));
  } else if (!out.hold && holding_) {
    holding_ = false;
    logs_.push_back(fmt::format("depth maintenance: source back after {:.1f} s — {:.1f} s still buffered",
                                seconds_between(hold_started_, now),
                                seconds_of(static_cast<double>(fifo.slots.size()), fps)));
  }
  if (out.cut > 0) {
    // The count returned replaces the one asked for, so the total and the log line follow what was
    // removed.
    out.cut = discard_oldest(fifo, out.cut);
    catchup_ += static_cast<double>(out.cut);
    logs_.push_back(fmt::format("depth maintenance: {:.1f} s of surplus absorbed in one cut ({})",
                                seconds_of(static_cast<double>(out.cut), fps), reason));
  }
  const double p = settings_.catchup_max_ppm / 1000000.0;
  // A tick at 1 + p plays p of a frame more than normal, so 200 ticks at 5000 ppm add up to one
  // frame.
  if (out.factor > 1.0) catchup_ += p;
  if (out.factor < 1.0) regrown_ += p;
  if (out.hold) ++held_ticks_;

  if (!settings_.enabled) {
    state_.clear();
  } else {
    state_ = out.hold           ? kMaintainHolding
             : out.factor > 1.0 ? kMaintainCatchingUp
             : out.factor < 1.0 ? kMaintainRegrowing
                                : kMaintainOk;
  }
  // Read after the cut, so the age is that of the oldest slot still there.
  if (!fifo.slots.empty()) protection_s_ = seconds_between(fifo.slots.front().arrived, now);
  return out;
}

std::vector<std::string> Maintainer::take_logs() { return std::exchange(logs_, {}); }

void Maintainer::write_status(DelayStats& s, double fps) const {
  s.maintain_mode = settings_.enabled ? settings_.mode : "off";
  s.maintain_state = state_;
  s.maintained_s = seconds_of(static_cast<double>(held_ticks_), fps);
  s.catchup_s = seconds_of(catchup_, fps);
  s.regrown_s = seconds_of(regrown_, fps);
  s.source_gaps = source_gaps_;
  s.protection_s = protection_s_;
}

}  // namespace quorvel::delay
