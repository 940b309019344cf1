// The output's commands: each waiting one is taken from the queue and
// carried out on the buffer at once (build, depth, rollout, dump with its
// clip job and splice, fades, fill, audio processing, the cue block, depth
// maintenance and the censor's).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "base/overload.hpp"
#include "delay/output.hpp"
#include "delay/output_parts.hpp"
#include "delay/splice.hpp"

namespace quorvel::delay {
namespace {

using overload::Overload;

}  // namespace

// Runs until try_recv finds nothing, so it never waits for a command. Each one is carried out
// under the fifo mutex, and the state word is published after each, so the stats show the mode
// that command left behind.
void Output::serve_commands(Clock::time_point now) {
  while (auto cmd = in_.commands->try_recv()) {
    // Declared outside the lock scope, so that a job filled by a dump is submitted after both
    // mutexes are released.
    std::optional<clip::ClipJob> job;
    {
      std::lock_guard lock(in_.fifo->mutex);
      // A lambda naming the exact type beats the generic one in overload resolution, so the rest
      // go to censor_command. A new command type without a lambda of its own still compiles and
      // lands there too.
      std::visit(Overload{
                     [&](Cmd::Build& c) { command(c, now); },
                     [&](Cmd::Depth& c) { command(c, now); },
                     [&](Cmd::Rollout& c) { command(c, now); },
                     [&](Cmd::Dump& c) { command(c, now, job); },
                     [&](Cmd::Fades& c) { command(c); },
                     [&](Cmd::Fill& c) { command(c); },
                     [&](Cmd::AudioProcessing& c) { command(c); },
                     [&](Cmd::ScteBlock& c) { command(c); },
                     [&](Cmd::MaintainConfig& c) { command(c); },
                     [&](auto&) { censor_command(*cmd); },
                 },
                 cmd->what);
      // Taken after the visit, because several handlers lock the stats mutex themselves while the
      // fifo mutex is held. Keep that order, fifo before stats, in new handlers.
      std::lock_guard stats_lock(in_.stats->mutex);
      in_.stats->stats.state = mode_word(mode_);
    }
    // The clip job goes after the buffer is released, without waiting.
    if (job && in_.clips) {
      if (in_.clips->enabled())
        in_.clips->submit(std::move(*job));
      else
        in_.clips->note_skipped(*job, kClipsDisabled);
    }
  }
}

void Output::command(Cmd::Build&, Clock::time_point now) {
  if (!(target_s_ > 0.0) || mode_ == AirMode::Building) return;
  const std::size_t held = in_.fifo->fifo.slots.size();
  // A rollout dissolving to live is turned back: the buffer stays.
  const bool rolling_out = dissolve_ && dissolve_->kind == DissolveKind::ToLive;
  // Dropping the dissolve is enough to cancel that rollout, since its branch discards no slots.
  if (rolling_out) dissolve_.reset();
  // A buffer up to kBuiltSlack frames short of the target counts as built. A rollout just turned
  // back skips this test and goes on to Building even at full depth.
  if (mode_ == AirMode::Delayed && !rolling_out && held + kBuiltSlack >= frames_of(target_s_)) {
    // Building now would only cover programme with fill and then cut the
    // frames that gathered meanwhile to come back to the same depth.
    log(fmt::format("build to {:.1f} s — already built ({:.1f} s buffered), nothing to do", target_s_,
                    static_cast<double>(held) / fps_));
    return;
  }
  if (fades_.build) start_dissolve(DissolveKind::ToFill, to_fill_source(), now);
  log(fmt::format("build to {:.1f} s{}", target_s_, dissolve_ ? " (dissolving to fill)" : ""));
  mode_ = AirMode::Building;
}

// Too many slots are cut at once, too few start a build, and a buffer already at the target keeps
// its mode. While a rollout is running, a deeper setting changes just the target.
void Output::command(Cmd::Depth& cmd, Clock::time_point now) {
  Fifo& fifo = in_.fifo->fifo;
  // NaN needs its own test: std::max(NaN, 0.0) compares false and would return the NaN.
  target_s_ = std::isnan(cmd.seconds) ? 0.0 : std::max(cmd.seconds, 0.0);
  const std::uint64_t n = frames_of(target_s_);
  if (fifo.slots.size() > n) {
    ReleaseCounters& counts = release_.counters();
    // A dump passes its clip limit in this place; a depth change makes no clip and passes 0.
    drop_newest(fifo, fifo.slots.size() - n, 0, in_.hub.get(), counts.cues_cancelled, counts.data_cancelled);
  } else if (target_s_ > 0.0 && fifo.slots.size() < n && mode_ != AirMode::RollingOut) {
    if (fades_.build && mode_ != AirMode::Building) start_dissolve(DissolveKind::ToFill, to_fill_source(), now);
    mode_ = AirMode::Building;
  }
  if (target_s_ == 0.0) {
    dissolve_.reset();
    go_live_from_fill();
  }
  {
    std::lock_guard lock(in_.stats->mutex);
    in_.stats->stats.depth_target_s = target_s_;
    in_.stats->stats.log(fmt::format("depth set to {:.1f} s", target_s_));
  }
}

// Picks one of three ways to live: fill for the length of the discarded buffer, a dissolve that
// keeps the buffer for now, or a jump cut. The cut also serves an empty buffer and modes other
// than Delayed.
void Output::command(Cmd::Rollout&, Clock::time_point now) {
  Fifo& fifo = in_.fifo->fifo;
  const bool slots = !fifo.slots.empty();
  if (rollout_fill_ && mode_ == AirMode::Delayed && slots) {
    const std::size_t k = discard_all(fifo);
    if (fades_.rollout) start_dissolve(DissolveKind::ToFill, to_fill_source(), now);
    const double s = static_cast<double>(k) / fps_;
    log(fmt::format("ROLLOUT: fill for {:.1f} s, then live ({:.1f} s discarded)", s, s));
    maint_.end_hold();
    // One tick of fill per discarded frame: 250 slots at 25 fps give 10 s.
    countdown_ = k;
    mode_ = AirMode::RollingOut;
  } else if (fades_.rollout && fades_.ms > 0 && mode_ == AirMode::Delayed && slots) {
    // mode_ stays Delayed and the slots stay, which is what lets a later build turn this rollout
    // back.
    start_dissolve(DissolveKind::ToLive, std::nullopt, now);
    log(fmt::format("ROLLOUT: dissolving to live over {} ms", fades_.ms));
    maint_.end_hold();
  } else {
    const std::size_t k = discard_all(fifo);
    dissolve_.reset();
    log(fmt::format("ROLLOUT: jump cut to live, {:.1f} s discarded", static_cast<double>(k) / fps_));
    // Clears what an earlier rollout with fill may have left to count down.
    countdown_ = 0;
    maint_.end_hold();
    go_live_from_fill();
  }
}

void Output::command(Cmd::Dump& cmd, Clock::time_point now, std::optional<clip::ClipJob>& job) {
  Fifo& fifo = in_.fifo->fifo;
  const std::size_t before = fifo.slots.size();
  const std::uint64_t wanted = cmd.seconds ? round_frames(*cmd.seconds * fps_) : before;
  // Limited to what is held: 2.5 s at 25 fps is 62.5, rounded to 63 frames, but with 40 slots in
  // the buffer 40 go.
  const std::size_t removed = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, before));
  const bool clips_on = in_.clips && in_.clips->enabled();
  const std::size_t limit = clips_on ? static_cast<std::size_t>(in_.clips->max_frames(fps_)) : 0;
  std::vector<clip::DumpFrame> kept =
      drop_newest(fifo, removed, limit, in_.hub.get(), release_.counters().cues_cancelled,
                  release_.counters().data_cancelled);
  fifo.pending_audio.clear();
  const double removed_s = static_cast<double>(removed) / fps_;
  // Filled even while clips are disabled, because serve_commands needs the job to note the skipped
  // clip. `skipped` counts the removed frames that drop_newest did not hand back.
  if (in_.clips) {
    clip::ClipJob j;
    j.requested_s = cmd.seconds;
    j.skipped = removed - kept.size();
    j.frames = std::move(kept);
    j.channel_name = in_.config.ndi_name;
    if (!cmd.by.origin.empty() || !cmd.by.principal.empty()) j.by = cmd.by;
    j.seconds = removed_s;
    j.depth_before_s = static_cast<double>(before) / fps_;
    j.depth_after_s = static_cast<double>(fifo.slots.size()) / fps_;
    j.fps = fps_;
    j.audio_channels = std::max<std::uint64_t>(fifo.channels, 1);
    j.channel = in_.channel;
    j.audio_rate = fifo.sample_rate;
    job = std::move(j);
  }
  if (fades_.dump && fades_.ms > 0) {
    // The cut lies behind the newest slot left, so the mark goes on that slot. With nothing left
    // the cut is due now, and the dissolve starts from last_ if there is one.
    if (!fifo.slots.empty())
      fifo.slots.back().splice = true;
    else if (last_)
      start_dissolve(DissolveKind::Splice, *last_, now);
  }
  const bool rebuild = in_.config.rebuild_after_dump;
  log(fmt::format("DUMP: {:.1f} s removed ({} frames), {:.1f} s left in the buffer{}", removed_s, removed,
                  static_cast<double>(fifo.slots.size()) / fps_, rebuild ? " — rebuilding" : ""));
  if (rebuild && target_s_ > 0.0) {
    if (fades_.build && mode_ != AirMode::Building) start_dissolve(DissolveKind::ToFill, to_fill_source(), now);
    mode_ = AirMode::Building;
  }
  ++dumps_;
  // Adds the time really removed, which can be less than the time asked for.
  dumped_s_ += removed_s;
}

void Output::command(Cmd::Fades& cmd) {
  fades_ = cmd.settings;
  std::lock_guard lock(in_.stats->mutex);
  in_.stats->stats.fades = fades_;
}

void Output::command(Cmd::Fill& cmd) {
  // Must come before the next line, which moves the settings away.
  rollout_fill_ = cmd.settings.rollout_fill;
  in_.fill->set_config(std::move(cmd.settings));
  log("fill settings updated");
}

void Output::command(Cmd::AudioProcessing& cmd) {
  processor_.configure(cmd.settings);
  // Built before locking, so that the stats mutex is held just for the two updates.
  const std::string text = cmd.settings.describe();
  std::lock_guard lock(in_.stats->mutex);
  in_.stats->stats.audio_processing = text;
  in_.stats->stats.log("audio processing: " + text);
}

void Output::command(Cmd::ScteBlock& cmd) {
  release_.set_blocked(cmd.blocked);
  log_all(release_.take_logs());
}

void Output::command(Cmd::MaintainConfig& cmd) {
  maint_.configure(std::move(cmd.settings));
  log_all(maint_.take_logs());
}

void Output::censor_command(const Cmd& cmd) {
  if (censor_.command(cmd)) log_all(censor_.take_logs());
}

}  // namespace quorvel::delay
