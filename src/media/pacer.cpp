#include "media/pacer.hpp"

#include "base/prio.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/record.hpp"

namespace quorvel::pacer {
namespace {

using i128 = __int128;

constexpr std::int64_t kTicksPerMs = 27'000;
constexpr std::int64_t kEarlyTicks = 1'350'000;          // 50 ms
constexpr std::uint64_t kReanchorNs = 2'000'000'000;     // 2 s behind
constexpr std::uint64_t kLateNs = 100'000'000;           // timestamp mode: 100 ms
constexpr std::uint64_t kStatsNs = 1'000'000'000;
constexpr std::int64_t kPollNs = 100'000'000;            // stop flag polling
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
constexpr std::chrono::milliseconds kReceiveTimeout{100};
// A join waits this long for a key frame before the stream is marked
// without one (an encoder that gives none stays watchable from its next).
constexpr std::uint64_t kJoinWaitNs = 3'000'000'000;

// A receiver that joined and whose start is not marked yet.
struct Join {
  bool pending = false;
  std::uint64_t since_ns = 0;

  void begin(std::uint64_t now_ns) {
    pending = true;
    since_ns = now_ns;
  }
  // Whether the start is marked here: at a key frame, or once waiting for
  // one has lasted too long.
  bool due(bool key_frame_next, std::uint64_t now_ns) const {
    return key_frame_next || now_ns - since_ns > kJoinWaitNs;
  }
};

// The sound and cue batches that lie ahead of the newest picture handed on.
// Sound overtakes the pictures it goes with (a picture takes longer to
// encode), so a receiver that joins would lose the sound of its first
// picture: part of it went out before its mark and more comes before its key
// frame. This list keeps such batches after they are handed on and, while a
// receiver waits for its start, takes the new ones instead of sending them;
// at the start it gives back those not earlier than the receiver's first
// batch, to follow it. The sink withholds what comes before a mark from the
// joining receiver, so none reaches it twice.
class SoundAhead {
 public:
  // A batch handed to the sink: a picture retires the batches it caught up
  // with; sound and cues ahead of the newest picture are kept.
  void handed_on(ts::Packets batch) {
    if (batch.video) {
      picture_90k_ = batch.time_90k;
      std::erase_if(kept_, [&](const ts::Packets& b) { return b.time_90k <= batch.time_90k; });
    } else if (!picture_90k_ || batch.time_90k > *picture_90k_) {
      keep(std::move(batch));
    }
  }
  // A sound or cue batch held back while a receiver waits for its start.
  void hold(ts::Packets batch) { keep(std::move(batch)); }
  // A receiver starts at a batch due at `start_90k` (nothing: at no batch):
  // the kept batches not earlier than it, in their order; the rest go.
  std::vector<ts::Packets> release(std::optional<std::uint64_t> start_90k) {
    std::vector<ts::Packets> follow;
    for (auto& b : kept_)
      if (start_90k && b.time_90k >= *start_90k) follow.push_back(std::move(b));
    kept_.clear();
    return follow;
  }

 private:
  // As many as the backlog may hold; the oldest go first (only sound with no
  // picture to catch up with comes near).
  void keep(ts::Packets batch) {
    kept_.push_back(std::move(batch));
    if (kept_.size() > kMaxBatches) kept_.pop_front();
  }

  std::deque<ts::Packets> kept_;
  std::optional<std::uint64_t> picture_90k_;  // the newest picture handed on
};

using Packet = std::array<std::uint8_t, ts::kPacketSize>;

std::int64_t due_of(const ts::Packets& batch) {
  return static_cast<std::int64_t>(batch.time_90k) * 300;
}

// Sleeps until the clock reads `target_ns`, looking at the stop flag at
// least every 100 ms. False when the stop flag ended the wait.
bool sleep_until(clock::SharedClock& clock, std::uint64_t target_ns, const std::atomic<bool>& stop) {
  for (;;) {
    const std::uint64_t now = clock.now_ns();
    if (now >= target_ns) return true;
    if (stop.load()) return false;
    const auto wait = std::min<std::uint64_t>(target_ns - now, kPollNs);
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  }
}

Packet null_packet() {
  Packet p;
  p.fill(0xFF);
  p[0] = 0x47;
  p[1] = 0x1F;
  p[2] = 0xFF;
  p[3] = 0x10;
  return p;
}

// The statistics window, reset once a second.
struct Window {
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t nulls = 0;
  std::int64_t pcr_gap_max = 0;  // ticks
  std::uint64_t start_ns = 0;

  void note_pcr_gap(std::int64_t gap) { pcr_gap_max = std::max(pcr_gap_max, gap); }
};

// The counters both modes keep since start.
struct Counters {
  std::uint64_t late_units = 0;
  std::uint64_t dropped_units = 0;
  std::uint64_t pcr_count = 0;
  std::uint64_t link_dropped_groups = 0;
  std::uint64_t clock_reanchors = 0;
  double pts_minus_pcr_ms = 0.0;
};

void write_stats(SharedStats& shared, const Window& w, std::uint64_t now_ns, bool nulls_count,
                 std::uint64_t backlog, const Counters& c, std::uint64_t clock_steps) {
  const double elapsed = static_cast<double>(now_ns - w.start_ns) / 1e9;
  std::lock_guard lock(shared.mutex);
  PacerStats& s = shared.stats;
  s.ts_mbps = elapsed > 0 ? static_cast<double>(w.bytes) * 8.0 / elapsed / 1e6 : 0.0;
  s.null_percent = (nulls_count && w.packets > 0)
                       ? static_cast<double>(w.nulls) * 100.0 / static_cast<double>(w.packets)
                       : 0.0;
  s.backlog_packets = backlog;
  s.late_units = c.late_units;
  s.dropped_units = c.dropped_units;
  s.pcr_count = c.pcr_count;
  s.pcr_interval_max_ms = static_cast<double>(w.pcr_gap_max) / static_cast<double>(kTicksPerMs);
  s.link_dropped_groups = c.link_dropped_groups;
  s.clock_reanchors = c.clock_reanchors;
  s.pts_minus_pcr_ms = c.pts_minus_pcr_ms;
  s.clock_steps = clock_steps;
}

}  // namespace

const record::Table<PacerStats>& record_table(const PacerStats*) {
  using record::field;
  using R = PacerStats;
  static const record::Table<R> table{"PacerStats", {
      field("sched", &R::sched),
      field("ts_mbps", &R::ts_mbps),
      field("null_percent", &R::null_percent),
      field("backlog_packets", &R::backlog_packets),
      field("late_units", &R::late_units),
      field("dropped_units", &R::dropped_units),
      field("pcr_count", &R::pcr_count),
      field("pcr_interval_max_ms", &R::pcr_interval_max_ms),
      field("link_dropped_groups", &R::link_dropped_groups),
      field("clock_reanchors", &R::clock_reanchors),
      field("pts_minus_pcr_ms", &R::pts_minus_pcr_ms),
      field("clock_steps", &R::clock_steps),
  }};
  return table;
}

void note_counter(const std::uint8_t* p, std::size_t length, std::uint16_t pid, std::uint8_t& cc) {
  for (std::size_t off = 0; off + ts::kPacketSize <= length; off += ts::kPacketSize) {
    const std::uint8_t* packet = p + off;
    const std::uint16_t packet_pid = static_cast<std::uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
    if (packet_pid == pid && (packet[3] & 0x10) != 0) cc = packet[3] & 0x0F;
  }
}

std::array<std::uint8_t, ts::kPacketSize> pcr_packet(std::uint16_t pid, std::uint8_t counter,
                                                     std::uint64_t pcr_27m, bool discontinuity) {
  Packet p;
  p.fill(0xFF);
  const std::uint64_t base = (pcr_27m / 300) & ((std::uint64_t{1} << 33) - 1);
  const std::uint64_t ext = pcr_27m % 300;
  p[0] = 0x47;
  p[1] = static_cast<std::uint8_t>((pid >> 8) & 0x1F);
  p[2] = static_cast<std::uint8_t>(pid);
  p[3] = static_cast<std::uint8_t>(0x20 | (counter & 0x0F));  // adaptation field only
  p[4] = 183;
  p[5] = discontinuity ? 0x90 : 0x10;  // PCR_flag, and discontinuity_indicator
  p[6] = static_cast<std::uint8_t>(base >> 25);
  p[7] = static_cast<std::uint8_t>(base >> 17);
  p[8] = static_cast<std::uint8_t>(base >> 9);
  p[9] = static_cast<std::uint8_t>(base >> 1);
  p[10] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
  p[11] = static_cast<std::uint8_t>(ext);
  return p;
}

Pacer::Pacer(config::TsOutConfig settings, std::shared_ptr<clock::SharedClock> clock,
             ts::Muxer muxer, chan::Receiver<ts::Packets> rx, Sink sink,
             std::shared_ptr<std::atomic<bool>> stop, RaiseThread raise)
    : Pacer(std::move(settings), std::move(clock), std::move(muxer), std::move(rx),
            TimedSink([sink = std::move(sink)](std::vector<std::uint8_t> d, std::uint64_t) {
              return sink(std::move(d));
            }),
            std::move(stop), std::move(raise)) {
  grouped_ = false;
}

Pacer::Pacer(config::TsOutConfig settings, std::shared_ptr<clock::SharedClock> clock,
             ts::Muxer muxer, chan::Receiver<ts::Packets> rx, TimedSink sink,
             std::shared_ptr<std::atomic<bool>> stop, RaiseThread raise)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      muxer_(std::move(muxer)),
      rx_(std::move(rx)),
      sink_(std::move(sink)),
      grouped_(true),
      stop_(std::move(stop)),
      raise_(std::move(raise)),
      stats_(std::make_shared<SharedStats>()) {}

void Pacer::run() {
  // Datagrams leave on sleeps of a millisecond or less: wake on time rather
  // than within the default 50 µs slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const std::string sched = raise_ ? raise_() : prio::raise_thread_realtime();
  {
    std::lock_guard lock(stats_->mutex);
    stats_->stats.sched = sched;
  }
  if (stop_->load()) return;
  if (settings_.transport_bitrate_kbps > 0) {
    run_constant_bitrate();
  } else {
    run_timestamp();
  }
}

void Pacer::run_constant_bitrate() {
  const i128 rate = i128{settings_.transport_bitrate_kbps} * 1000;  // bit/s
  const std::int64_t delay = std::int64_t{settings_.decoder_delay_ms} * kTicksPerMs;
  const std::int64_t pcr_interval = std::int64_t{settings_.pcr_interval_ms} * kTicksPerMs;
  const std::int64_t table_interval = std::int64_t{settings_.pat_pmt_interval_ms} * kTicksPerMs;
  const std::int64_t sdt_interval = std::int64_t{settings_.sdt_interval_ms} * kTicksPerMs;
  const std::uint16_t video_pid = muxer_.config().video_pid;
  const Packet null = null_packet();

  std::uint64_t start_ns = clock_->now_ns();
  std::uint64_t position = 0;  // bytes on the transport timeline
  std::optional<std::int64_t> offset;  // content time minus stream time, ticks
  // Times of the last PCR, PAT/PMT and SDT; kNone before the first.
  std::int64_t last_pcr = kNone, last_tables = kNone, last_sdt = kNone;
  bool new_timeline = false;  // the next PCR starts a new timeline
  std::deque<ts::Packets> batches;
  std::size_t read_pos = 0;
  std::deque<Packet> tables;
  std::uint8_t video_cc = 15;
  Counters counters;
  Window window;
  window.start_ns = start_ns;

  const auto stream_time = [&](std::uint64_t bytes) {
    return static_cast<std::int64_t>(i128(bytes) * 216'000'000 / rate);
  };

  Join join;
  SoundAhead sound_ahead;

  for (;;) {
    if (joins_.rose()) join.begin(clock_->now_ns());
    // 1. Intake, without waiting.
    for (auto& batch : rx_.drain()) {
      // Whole packets only; an empty batch has nothing to send.
      if (batch.data.empty() || batch.data.size() % ts::kPacketSize != 0) continue;
      batches.push_back(std::move(batch));
    }
    if (rx_.disconnected()) return;
    // A joining receiver's sound and cues wait for its key frame (a batch
    // partly sent goes on).
    if (join.pending) {
      std::deque<ts::Packets> pictures;
      for (std::size_t i = 0; i < batches.size(); ++i) {
        if (batches[i].video || (i == 0 && read_pos > 0)) {
          pictures.push_back(std::move(batches[i]));
        } else {
          sound_ahead.hold(std::move(batches[i]));
        }
      }
      batches = std::move(pictures);
    }

    // 2. Backlog cut from the oldest end.
    while (batches.size() > kMaxBatches) {
      batches.pop_front();
      ++counters.dropped_units;
      read_pos = 0;
    }

    // 3. The first batch anchors content time to the stream.
    if (!offset && !batches.empty())
      offset = due_of(batches.front()) - (stream_time(position) + delay);

    // A joining receiver starts at a datagram that opens with the tables,
    // before the key frame: the mark goes ahead of that datagram.
    bool mark = false;
    if (join.pending && join.due(!batches.empty() && read_pos == 0 && batches.front().keyframe, clock_->now_ns())) {
      mark = true;
      join.pending = false;
      tables.clear();
      last_tables = last_sdt = kNone;
      // Its sound and cues follow the batch it starts with. (Never an empty
      // range: with GCC 12's library that empties the elements after it.)
      std::vector<ts::Packets> follow =
          sound_ahead.release(batches.empty() ? std::nullopt : std::optional(batches.front().time_90k));
      if (!follow.empty())
        batches.insert(batches.begin() + 1, std::make_move_iterator(follow.begin()),
                       std::make_move_iterator(follow.end()));
    }

    // 4. Seven slots.
    std::vector<std::uint8_t> datagram(kDatagramSize);
    for (std::size_t i = 0; i < 7; ++i) {
      std::uint8_t* slot = datagram.data() + i * ts::kPacketSize;
      std::int64_t t = stream_time(position + ts::kPacketSize * i) + offset.value_or(0);
      if (t < 0) t = 0;

      if (offset && (last_pcr == kNone || t - last_pcr >= pcr_interval)) {
        if (last_pcr != kNone) window.note_pcr_gap(t - last_pcr);
        const Packet p = pcr_packet(video_pid, video_cc, static_cast<std::uint64_t>(t), new_timeline);
        new_timeline = false;
        std::memcpy(slot, p.data(), p.size());
        ++counters.pcr_count;
        last_pcr = t;
      } else if (!tables.empty()) {
        std::memcpy(slot, tables.front().data(), ts::kPacketSize);
        tables.pop_front();
      } else if (last_tables == kNone || t - last_tables >= table_interval) {
        const ts::Bytes pat_pmt = muxer_.pat_pmt_packets();
        const auto queue = [&](const std::uint8_t* p) {
          Packet packet;
          std::memcpy(packet.data(), p, ts::kPacketSize);
          tables.push_back(packet);
        };
        queue(pat_pmt.data());
        queue(pat_pmt.data() + ts::kPacketSize);
        if (last_sdt == kNone || t - last_sdt >= sdt_interval) {
          queue(muxer_.sdt_packets().data());
          last_sdt = t;
        }
        std::memcpy(slot, tables.front().data(), ts::kPacketSize);
        tables.pop_front();
        last_tables = t;
      } else if (!batches.empty() && due_of(batches.front()) <= t + delay + kEarlyTicks &&
                 !(join.pending && read_pos == 0 && batches.front().keyframe)) {
        // (A joining receiver's key frame waits for the next datagram.)
        ts::Packets& batch = batches.front();
        const std::int64_t due = due_of(batch);
        if (read_pos == 0 && due < t + kEarlyTicks) ++counters.late_units;
        counters.pts_minus_pcr_ms = static_cast<double>(due - t) / kTicksPerMs;
        std::memcpy(slot, batch.data.data() + read_pos, ts::kPacketSize);
        note_counter(slot, ts::kPacketSize, video_pid, video_cc);
        read_pos += ts::kPacketSize;
        if (read_pos >= batch.data.size()) {
          sound_ahead.handed_on(std::move(batch));
          batches.pop_front();
          read_pos = 0;
        }
      } else {
        std::memcpy(slot, null.data(), ts::kPacketSize);
        ++window.nulls;
      }
    }

    // 5. The datagram leaves when the transport clock reaches its last byte.
    position += kDatagramSize;
    const std::uint64_t send_ns =
        start_ns + static_cast<std::uint64_t>(i128(position) * 8'000'000'000 / rate);

    // 6. Fallen far behind: start a new timeline rather than send a burst.
    // A datagram not yet due is waited for; grouped, the wait also takes in
    // what falls due in the next kGroupNs, so one wake-up hands over a group.
    std::uint64_t now = clock_->now_ns();
    if (now > send_ns + kReanchorNs) {
      ++counters.clock_reanchors;
      last_pcr = last_tables = last_sdt = kNone;
      offset.reset();
      position = 0;
      start_ns = now;
      new_timeline = true;
    } else if (now < send_ns && !sleep_until(*clock_, send_ns + (grouped_ ? kGroupNs : 0), *stop_)) {
      return;
    }

    // 7. Hand over.
    now = clock_->now_ns();
    const std::uint64_t late = now > send_ns ? now - send_ns : 0;
    if (mark && !sink_(join_mark(), late)) join.begin(now);  // refused: mark the next key frame
    if (!sink_(std::move(datagram), late)) ++counters.link_dropped_groups;
    window.bytes += kDatagramSize;
    window.packets += 7;

    // 8. Statistics once a second.
    now = clock_->now_ns();
    if (now >= window.start_ns + kStatsNs) {
      std::uint64_t backlog = 0;
      for (const auto& b : batches) backlog += b.data.size() / ts::kPacketSize;
      write_stats(*stats_, window, now, true, backlog, counters, clock_->steps());
      window = Window{};
      window.start_ns = now;
    }

    // 9.
    if (stop_->load()) return;
  }
}

void Pacer::run_timestamp() {
  const std::int64_t delay = std::int64_t{settings_.decoder_delay_ms} * kTicksPerMs;
  const std::int64_t pcr_interval = std::int64_t{settings_.pcr_interval_ms} * kTicksPerMs;
  const std::int64_t table_interval = std::int64_t{settings_.pat_pmt_interval_ms} * kTicksPerMs;
  const std::int64_t sdt_interval = std::int64_t{settings_.sdt_interval_ms} * kTicksPerMs;
  const std::uint16_t video_pid = muxer_.config().video_pid;

  ts::Bytes out = muxer_.psi_packets();
  std::optional<std::pair<std::int64_t, std::uint64_t>> origin;  // (content ticks, clock ns)
  std::int64_t last_pcr = 0, last_tables = 0, last_sdt = 0;  // 0: none yet
  std::uint8_t video_cc = 15;
  Join join;
  SoundAhead sound_ahead;
  Counters counters;
  counters.pts_minus_pcr_ms = static_cast<double>(settings_.decoder_delay_ms);
  Window window;
  window.start_ns = clock_->now_ns();

  const auto statistics = [&] {
    const std::uint64_t now = clock_->now_ns();
    if (now < window.start_ns + kStatsNs) return;
    write_stats(*stats_, window, now, false, rx_.size(), counters, clock_->steps());
    window = Window{};
    window.start_ns = now;
  };

  for (;;) {
    auto batch = rx_.recv_for(kReceiveTimeout);
    if (!batch) {
      if (rx_.disconnected() || stop_->load()) return;
      statistics();
      continue;
    }

    const std::int64_t due = due_of(*batch);
    if (!origin) origin.emplace(due, clock_->now_ns());
    const std::int64_t ahead = std::max<std::int64_t>(due - origin->first, 0);
    const std::uint64_t release = origin->second + static_cast<std::uint64_t>(i128(ahead) * 1000 / 27);
    const std::uint64_t now = clock_->now_ns();
    if (now < release) {
      if (!sleep_until(*clock_, release, *stop_)) return;
    } else if (now - release > kLateNs) {
      ++counters.late_units;
    }

    const std::int64_t p = std::max<std::int64_t>(due - delay, 0);
    if (joins_.rose()) join.begin(clock_->now_ns());
    bool started = false;  // a joining receiver starts at this batch
    if (join.pending && join.due(batch->keyframe, clock_->now_ns())) {
      // A joining receiver starts here, at the tables before this batch: what
      // is left of the last datagram is closed with null packets, then the mark.
      if (!out.empty()) {
        const Packet null = null_packet();
        while (out.size() < kDatagramSize) out.insert(out.end(), null.begin(), null.end());
        if (!sink_(std::move(out), 0)) ++counters.link_dropped_groups;
        window.bytes += kDatagramSize;
        window.packets += 7;
        out.clear();
      }
      join.pending = !sink_(join_mark(), 0);
      started = !join.pending;
      last_tables = last_sdt = 0;
    }
    // A joining receiver's sound and cues wait for its key frame.
    if (join.pending && !batch->video) {
      sound_ahead.hold(std::move(*batch));
      statistics();
      if (stop_->load()) return;
      continue;
    }
    if (last_tables == 0 || p - last_tables >= table_interval) {
      const ts::Bytes pat_pmt = muxer_.pat_pmt_packets();
      out.insert(out.end(), pat_pmt.begin(), pat_pmt.end());
      if (last_sdt == 0 || p - last_sdt >= sdt_interval) {
        const ts::Bytes sdt = muxer_.sdt_packets();
        out.insert(out.end(), sdt.begin(), sdt.end());
        last_sdt = p;
      }
      last_tables = p;
    }
    if (last_pcr == 0 || p - last_pcr >= pcr_interval) {
      if (last_pcr != 0) window.note_pcr_gap(p - last_pcr);
      const Packet pcr = pcr_packet(video_pid, video_cc, static_cast<std::uint64_t>(p), false);
      out.insert(out.end(), pcr.begin(), pcr.end());
      ++counters.pcr_count;
      last_pcr = p;
    }
    note_counter(batch->data.data(), batch->data.size(), video_pid, video_cc);
    out.insert(out.end(), batch->data.begin(), batch->data.end());
    std::vector<ts::Packets> follow = started ? sound_ahead.release(batch->time_90k) : std::vector<ts::Packets>{};
    sound_ahead.handed_on(std::move(*batch));
    for (auto& b : follow) {
      out.insert(out.end(), b.data.begin(), b.data.end());
      sound_ahead.handed_on(std::move(b));
    }

    std::size_t off = 0;
    for (; out.size() - off >= kDatagramSize; off += kDatagramSize) {
      std::vector<std::uint8_t> datagram(out.begin() + static_cast<std::ptrdiff_t>(off),
                                         out.begin() + static_cast<std::ptrdiff_t>(off + kDatagramSize));
      if (!sink_(std::move(datagram), 0)) ++counters.link_dropped_groups;
      window.bytes += kDatagramSize;
      window.packets += 7;
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(off));

    statistics();
    if (stop_->load()) return;
  }
}

}  // namespace quorvel::pacer
