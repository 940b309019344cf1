// The pacer of one encoder channel: packet batches in, a timed transport
// stream of 1316-byte datagrams out. It alone writes PCR, repeats PAT, PMT
// and SDT, and in constant-bitrate mode stuffs null packets so the output
// runs at exactly the configured rate on the 27 MHz timeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.hpp"
#include "base/record_fwd.hpp"
#include "base/rise.hpp"
#include "base/status.hpp"
#include "config/config_channel.hpp"
#include "media/clock.hpp"
#include "media/ts.hpp"

namespace quorvel::pacer {

constexpr std::size_t kDatagramSize = 7 * ts::kPacketSize;  // 1316
constexpr std::size_t kMaxBatches = 400;  // constant-bitrate backlog before dropping

// The pacer's status record, under "pacer" in the channel's statistics.
struct PacerStats {
  std::string sched;  // what the thread's priority raise applied
  double ts_mbps = 0.0;
  double null_percent = 0.0;
  std::uint64_t backlog_packets = 0;
  std::uint64_t late_units = 0;
  std::uint64_t dropped_units = 0;
  std::uint64_t pcr_count = 0;
  double pcr_interval_max_ms = 0.0;
  std::uint64_t link_dropped_groups = 0;
  std::uint64_t clock_reanchors = 0;
  double pts_minus_pcr_ms = 0.0;
  std::uint64_t clock_steps = 0;

  bool operator==(const PacerStats&) const = default;
};

const record::Table<PacerStats>& record_table(const PacerStats*);

// The statistics shared with the channel's "stats" thread.
using SharedStats = status::Cell<PacerStats>;

// Takes one datagram; false when it was refused (the pacer counts it).
// Each comes at its time.
using Sink = std::function<bool(std::vector<std::uint8_t>)>;

// Takes one datagram and how long ago it was due (ns). At a constant
// bitrate such a sink gets the datagrams in groups, one wake-up handing
// over every datagram due within kGroupNs, each up to kGroupNs after its
// time: the sink gives each its due time on the wire (the SRT sender stamps
// it as the message's source time, which the receiver plays out by).
using TimedSink = std::function<bool(std::vector<std::uint8_t>, std::uint64_t late_ns)>;
constexpr std::uint64_t kGroupNs = 8'000'000;

// The empty datagram handed to the sink where a joining receiver may start:
// the next datagram opens with the tables, then the key frame comes (or,
// when the encoder gave none within 3 s, whatever is due). The SRT sender
// sends it on to nobody.
inline std::vector<std::uint8_t> join_mark() { return {}; }

// How the thread is raised to real-time priority; returns what was applied.
using RaiseThread = std::function<std::string()>;

class Pacer {
 public:
  Pacer(config::TsOutConfig settings, std::shared_ptr<clock::SharedClock> clock, ts::Muxer muxer,
        chan::Receiver<ts::Packets> rx, Sink sink, std::shared_ptr<std::atomic<bool>> stop,
        RaiseThread raise = {});
  Pacer(config::TsOutConfig settings, std::shared_ptr<clock::SharedClock> clock, ts::Muxer muxer,
        chan::Receiver<ts::Packets> rx, TimedSink sink, std::shared_ptr<std::atomic<bool>> stop,
        RaiseThread raise = {});

  std::shared_ptr<SharedStats> stats() const { return stats_; }

  // A count that rises when a receiver joins (the SRT sender's connections):
  // at the next key frame the pacer hands the sink a join mark and opens the
  // next datagram with the tables, so the receiver can start at a picture it
  // can decode, knowing the programme. The sound and cues from that
  // picture's time on come after it, those handed over before the mark
  // included: the sink must keep everything before a mark from the joining
  // receiver. Set before `run`.
  void send_tables_on_join(std::shared_ptr<const rise::Count> joins) { joins_ = rise::Watch(std::move(joins)); }

  // The thread body: until the stop flag is set or every producer is gone.
  void run();

  std::uint64_t now_ns() { return clock_->now_ns(); }
  std::uint64_t clock_steps() { return clock_->steps(); }

 private:
  void run_constant_bitrate();
  void run_timestamp();

  config::TsOutConfig settings_;
  std::shared_ptr<clock::SharedClock> clock_;
  ts::Muxer muxer_;
  chan::Receiver<ts::Packets> rx_;
  TimedSink sink_;
  bool grouped_;  // datagrams leave in groups, each with its due time
  std::shared_ptr<std::atomic<bool>> stop_;
  RaiseThread raise_;
  std::shared_ptr<SharedStats> stats_;
  rise::Watch joins_;
};

// A PCR-only packet on `pid` with value `pcr_27m`, repeating `counter` (the
// last continuity counter of that PID). `discontinuity` sets the
// discontinuity_indicator, for the first PCR of a new timeline.
std::array<std::uint8_t, ts::kPacketSize> pcr_packet(std::uint16_t pid, std::uint8_t counter,
                                                     std::uint64_t pcr_27m, bool discontinuity);

// Follows the continuity counter of `pid` through the whole packets of
// `p`: `cc` becomes the counter of the last one that carries a payload
// (a PCR-only packet does not advance it).
void note_counter(const std::uint8_t* p, std::size_t length, std::uint16_t pid, std::uint8_t& cc);


}  // namespace quorvel::pacer
