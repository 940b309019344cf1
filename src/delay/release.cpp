/*
 * Judges, forwards and counts the side data of aired slots in two steps. `take` sorts one slot's
 * payloads and sends each cue through `judge`; `emit` later passes what survived to NDI metadata,
 * the frame's own cues and the data hub. Both steps and the blocking switch share the counters and
 * a list of log lines that `take_logs` empties. Nothing here locks, so calls on one object must
 * not overlap.
 */
#include "delay/release.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quorvel::delay {

// `scte_` is declared before `blocked_` and so is initialised first; `blocked_` must read the
// member, as the parameter has been moved from.
Release::Release(config::ScteConfig scte) : scte_(std::move(scte)), blocked_(scte_.block) {}

void Release::set_blocked(bool blocked) {
  blocked_ = blocked;
  logs_.push_back(blocked ? "SCTE: cues BLOCKED" : "SCTE: cues passing");
}

bool Release::judge(const scte::Cue& cue, std::size_t buffered_slots, double fps, std::uint64_t output_counter) {
  const std::string description = cue.describe();
  counters_.last_cue = description;
  ++counters_.cues_in;
  const auto splice = cue.splice();
  // This only logs; the cue goes on to the tests below. A pre-roll of exactly 60000 ms is still
  // accepted silently.
  if (splice && (splice->pre_roll_ms > kPlausiblePreRollMs || splice->break_tenths > kPlausibleBreakTenths)) {
    logs_.push_back(fmt::format("SCTE: implausible units (pre-roll {} ms, break {} tenths) — check the upstream: {}",
                                splice->pre_roll_ms, splice->break_tenths, description));
  }
  // Either reason is enough: switching blocking off does not let the configured kinds through.
  if (blocked_ || scte::kind_blocked(scte_.block_kinds, cue.kind())) {
    logs_.push_back(fmt::format("SCTE blocked: {}", description));
    ++counters_.cues_blocked;
    return false;
  }
  // With a tolerance of 5, a cue passes at 5 buffered slots and is dropped at 6.
  if (cue.absolute_time() && !cue.time_signal() && scte_.absolute_action == "drop" &&
      buffered_slots > scte_.absolute_tolerance_frames) {
    const double delay_s = fps > 0 ? static_cast<double>(buffered_slots) / fps : 0.0;
    logs_.push_back(fmt::format("SCTE dropped (absolute time, {:.1f} s of delay): {}", delay_s, description));
    ++counters_.cues_dropped;
    return false;
  }
  // A key aired at output frame 100 is dropped at 101 and 102 and airs again at 103. A dropped
  // repeat does not extend the window, and only the latest key is remembered. Blocked cues never
  // get here, so they suppress nothing.
  if (const auto key = cue.dedupe_key()) {
    // The same message repeated on neighbouring frames airs once.
    if (key == last_key_ && output_counter - last_key_at_ <= 2) {
      ++counters_.cues_dropped;
      return false;
    }
    last_key_ = key;
    last_key_at_ = output_counter;
  }
  if (cue.below_floor()) {
    logs_.push_back(fmt::format(
        "SCTE: upstream pre-roll {} ms is under the {} ms floor — airing at the signalled instant anyway: {}",
        splice->pre_roll_ms, scte::kPreRollFloorMs, description));
  }
  counters_.last_cue_aired = description;
  logs_.push_back(fmt::format("SCTE aired: {}", description));
  ++counters_.cues_aired;
  return true;
}

Aired Release::take(std::vector<Payload> payloads, std::size_t buffered_slots, double fps,
                    std::uint64_t output_counter) {
  Aired out;
  for (Payload& p : payloads) {
    std::visit(
        [&](auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, Payload::Data>) {
            out.data.push_back(std::move(item.message));
            ++counters_.data_in;
          } else if constexpr (std::is_same_v<T, Payload::Metadata>) {
            out.metadata.push_back(std::move(item.text));
          } else {
            if (judge(item.cue, buffered_slots, fps, output_counter)) out.cues.push_back(std::move(item.cue));
          }
        },
        p.item);
  }
  return out;
}

void Release::emit(Aired aired, std::vector<scte::Cue>& frame_cues, const MetadataSend& send, data::DataHub* hub) {
  // The NDI loop only reads the cues, so it must come before the move into `frame_cues`. A failed
  // send is logged, but the cue stays counted as aired.
  if (scte_.enabled && scte_.emit_to_ndi && send) {
    for (const scte::Cue& cue : aired.cues) {
      if (auto sent = send(cue.to_vanc_xml()); !sent) {
        logs_.push_back(fmt::format("SCTE: NDI metadata send failed: {}", sent.error().text()));
      }
    }
  }
  if (scte_.enabled && scte_.emit_to_srt && !aired.cues.empty()) frame_cues = std::move(aired.cues);
  if (send) {
    for (const std::string& text : aired.metadata) (void)send(text);
  }
  // Without a hub the messages are discarded and `data_released` stays behind `data_in`.
  if (hub != nullptr) {
    for (data::DataMsg& message : aired.data) {
      hub->release(std::move(message));
      ++counters_.data_released;
    }
  }
}

// The exchange leaves a valid empty list for the next lines.
std::vector<std::string> Release::take_logs() { return std::exchange(logs_, {}); }

void Release::write_status(DelayStats& s) const {
  s.cues_in = counters_.cues_in;
  s.cues_aired = counters_.cues_aired;
  s.cues_blocked = counters_.cues_blocked;
  s.cues_dropped = counters_.cues_dropped;
  s.cues_cancelled = counters_.cues_cancelled;
  s.last_cue = counters_.last_cue;
  s.last_cue_aired = counters_.last_cue_aired;
  s.data_in = counters_.data_in;
  s.data_released = counters_.data_released;
  s.data_cancelled = counters_.data_cancelled;
}

}  // namespace quorvel::delay
