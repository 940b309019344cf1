// The backup's side of the pair, over the controller: the "redundancy"
// thread that long-polls the primary and mirrors its configuration, raises
// and clears the redundancy alarms and takes over by itself once the primary
// has been gone long enough; and the takeover and rejoin that operators ask
// for from the web and the window.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "config/audit.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"
#include "io/redundancy_sync.hpp"

namespace quorvel::redundancy {

// Outside the backup role the loop looks at its settings this often.
inline constexpr std::chrono::milliseconds kIdleStep{500};
// The longest pause after a failed poll (shorter when the interval is).
inline constexpr std::chrono::seconds kFailurePauseMax{5};
// The shortest pause after this box refused the primary's configuration:
// the primary sends it straight back, and each refusal is an ERROR line.
inline constexpr std::chrono::seconds kRefusedPauseMin{5};

struct LoopOptions {
  std::string ca_file;  // extra trust anchors (PEM) for an https primary
  // The machine's name; empty: the host's own.
  std::string host;
  // Waits `length` unless `stop` is raised first (false then); empty: the
  // stop flag's own sleep.
  std::function<bool(std::chrono::steady_clock::duration length, const std::atomic<bool>& stop)> sleep;
};

// "redundancy: standalone", "redundancy: primary — ..." or the backup's
// line with its primary, suffix and takeover time.
std::string role_line(const config::RedundancyConfig& config);

// Logs the role line and starts "redundancy" running `sync_loop` until
// `stop` is raised (start-up never raises it; the flag must outlive the
// thread).
result::Result<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop,
                                  LoopOptions options = {});

// Polls the primary while the role is backup, else looks again every
// kIdleStep; returns once `stop` is raised.
void sync_loop(controller::Controller& controller, const std::atomic<bool>& stop, const LoopOptions& options = {});

// What one turn of the loop asks for next.
enum class Next : std::uint8_t {
  idle,     // not a backup: kIdleStep
  at_once,  // the primary answered: its own wait paces the loop
  failed,   // the poll failed: the interval, at most kFailurePauseMax
  // this box refused the configuration or could not send its poll: the
  // interval, at least kRefusedPauseMin
  refused,
  // taken over, the primary's changed document set aside: the same pause,
  // since the primary sends it straight back
  set_aside,
};

// One turn: one poll of the primary and what follows from its answer.
Next poll_once(controller::Controller& controller, const LoopOptions& options, const std::atomic<bool>& stop);

// The pause after a turn, for a poll interval of `interval_s`.
std::chrono::milliseconds pause_after(Next next, double interval_s);

// Takes over: refused when this is not a backup, when it has taken over
// already, and for an operator (not `automatic`) while the primary answers;
// each refusal is audited "redundancy.takeover" with "refused: ...". Else
// persists the takeover, audits it, raises `takeover`, clears
// `primary_lost` and puts the channels on air (`restart_for_names`).
result::Status takeover(controller::Controller& controller, const audit::Actor& actor, bool automatic);

// Hands control back to the primary: refused when this is not a backup or
// has not taken over (audited "redundancy.rejoin"). Else persists, audits,
// clears `takeover`, forgets the digest for a full resync (a poll already
// out is dropped), takes its encoders off the air when its outputs are held
// and restarts the NDI blocks under their suffixed names.
result::Status rejoin(controller::Controller& controller, const audit::Actor& actor);

// Restarts each running decoder and delay so its NDI output takes the name
// now in force. After a takeover ("takeover") also starts each enabled
// decoder and delay that is not running, then each enabled encoder with an
// NDI source: the whole chain, upstream first. After a rejoin ("rejoin")
// on a backup whose outputs are held, first stops every running encoder,
// as this box's start-up would have left them.
void restart_for_names(controller::Controller& controller, const audit::Actor& actor, std::string_view why);

}  // namespace quorvel::redundancy
