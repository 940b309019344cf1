// Depth maintenance of a delayed output: hold the buffer (and air fill)
// while the source is stalled, and absorb a surplus of buffered frames by
// playing slightly faster or by cutting it at once. One step per output
// tick, under the buffer's lock; the caller's clock is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_channel.hpp"
#include "delay/delay.hpp"
#include "delay/delay_stats.hpp"

namespace quorvel::delay {

// The maintenance state texts.
inline constexpr const char* kMaintainHolding = "holding";
inline constexpr const char* kMaintainCatchingUp = "catching up";
inline constexpr const char* kMaintainRegrowing = "regrowing";
inline constexpr const char* kMaintainOk = "ok";

// The settings held within the ranges their check accepts (a value that is
// not a number takes the record's default), so that settings pushed to a
// running delay can never divide by zero or run away.
config::MaintainConfig clamp(config::MaintainConfig settings);

// What maintenance decided for one tick.
struct MaintainStep {
  double factor = 1.0;  // the wanted speed factor for the pacing of the next tick
  bool hold = false;    // no slot airs in this tick; the fill covers
  std::size_t cut = 0;  // oldest slots removed in this tick
};

class Maintainer {
 public:
  // Takes the settings through `clamp`; `now` is the first arrival instant.
  Maintainer(config::MaintainConfig settings, Clock::time_point now);

  // `delay::Cmd::MaintainConfig` (through `clamp`): nothing when equal to
  // the settings in force; else replaced and logged, and a hold ends
  // without a line unless the new settings hold too. Returns whether they
  // changed.
  bool configure(config::MaintainConfig settings);
  // A rollout: a hold ends without a line.
  void end_hold() { holding_ = false; }

  // One tick with the buffer's lock held: notes an arrival when the
  // buffer's pushed count moved, decides, and cuts the surplus from the old
  // end of `fifo` (payloads carried forward). `delayed` is whether the air
  // mode is delayed; `target_frames` the target depth in frames.
  MaintainStep step(Fifo& fifo, std::uint64_t target_frames, double fps, bool delayed, Clock::time_point now);

  // Event-log lines since the last call, in order.
  std::vector<std::string> take_logs();

  const config::MaintainConfig& settings() const { return settings_; }
  bool holding() const { return holding_; }
  // "holding", "catching up", "regrowing", "ok"; "" while disabled.
  const std::string& state() const { return state_; }
  std::uint64_t held_ticks() const { return held_ticks_; }
  std::uint64_t source_gaps() const { return source_gaps_; }
  double catchup_frames() const { return catchup_; }
  double regrown_frames() const { return regrown_; }
  // How old the oldest buffered slot was, as of the latest tick with
  // anything buffered.
  double protection_s() const { return protection_s_; }

  // The maintenance fields of the status record.
  void write_status(DelayStats& stats, double fps) const;

 private:
  MaintainStep decide(std::size_t slots, std::uint64_t target_frames, double fps, bool delayed, bool stalled,
                      const char*& reason) const;

  config::MaintainConfig settings_;
  bool holding_ = false;
  Clock::time_point hold_started_{};
  Clock::time_point last_arrival_;
  std::uint64_t last_pushed_ = 0;  // the buffer's pushed count last seen
  double catchup_ = 0.0;  // frames
  double regrown_ = 0.0;  // frames
  std::uint64_t held_ticks_ = 0;
  std::uint64_t source_gaps_ = 0;
  double protection_s_ = 0.0;
  std::string state_;
  std::vector<std::string> logs_;
};

}  // namespace quorvel::delay
