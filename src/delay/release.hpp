// What the delay output does with the side data of each frame it airs: the
// SCTE cues pass the blocking switch and the configured kinds, the absolute-
// time rule, duplicate suppression and the pre-roll floor check; metadata
// texts and automation data messages pass as they are. The output thread
// takes the aired slot's payloads (`take`) and, once the frame's output
// timecode is known, sends what was released (`emit`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config_channel.hpp"
#include "delay/delay.hpp"
#include "delay/delay_stats.hpp"
#include "io/data.hpp"
#include "media/scte.hpp"

namespace quorvel::delay {

// The limits above which a cue's units are reported as implausible.
inline constexpr std::uint16_t kPlausiblePreRollMs = 60000;
inline constexpr std::uint16_t kPlausibleBreakTenths = 36000;

// The side data released with one aired frame, in payload order.
struct Aired {
  std::vector<scte::Cue> cues;  // to emit
  std::vector<std::string> metadata;
  std::vector<data::DataMsg> data;
};

// The cue and data counters of the status record. The two cancellation
// counters are raised by `drop_newest` for dumped, cut or rolled-out frames.
struct ReleaseCounters {
  std::uint64_t cues_in = 0;
  std::uint64_t cues_aired = 0;
  std::uint64_t cues_blocked = 0;
  std::uint64_t cues_dropped = 0;
  std::uint64_t cues_cancelled = 0;
  std::uint64_t data_in = 0;
  std::uint64_t data_released = 0;
  std::uint64_t data_cancelled = 0;
  std::string last_cue;
  std::string last_cue_aired;
};

// Sends one NDI metadata text with the frame's output timecode.
using MetadataSend = std::function<result::Status(std::string_view text)>;

class Release {
 public:
  // The cue-blocking switch starts as the settings' `block`.
  explicit Release(config::ScteConfig scte);

  // `delay::Cmd::ScteBlock`: logs "SCTE: cues BLOCKED" or "SCTE: cues passing".
  void set_blocked(bool blocked);
  bool blocked() const { return blocked_; }

  // The payloads of the slot that went to air, judged in order.
  // `buffered_slots` is the buffer's slot count this tick, `output_counter`
  // the frames sent so far.
  Aired take(std::vector<Payload> payloads, std::size_t buffered_slots, double fps, std::uint64_t output_counter);

  // Sends what `take` released: the cues become the frame's own
  // (`frame_cues`, towards the encoder taps) when they go to SRT, and go
  // out as NDI metadata through `send` when they go to NDI; metadata texts
  // go through `send`; data messages to the hub when there is one.
  void emit(Aired aired, std::vector<scte::Cue>& frame_cues, const MetadataSend& send, data::DataHub* hub);

  // Event-log lines since the last call, in order.
  std::vector<std::string> take_logs();

  ReleaseCounters& counters() { return counters_; }
  const ReleaseCounters& counters() const { return counters_; }
  // The cue and data fields of the status record.
  void write_status(DelayStats& stats) const;

 private:
  // Whether the cue airs; counts and logs it either way.
  bool judge(const scte::Cue& cue, std::size_t buffered_slots, double fps, std::uint64_t output_counter);

  config::ScteConfig scte_;
  bool blocked_ = false;
  std::optional<std::uint64_t> last_key_;
  std::uint64_t last_key_at_ = 0;  // the output counter when it aired
  ReleaseCounters counters_;
  std::vector<std::string> logs_;
};

}  // namespace quorvel::delay
