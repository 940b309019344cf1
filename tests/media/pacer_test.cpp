#include "media/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "base/record.hpp"
#include "base/rise.hpp"
#include "media/demux.hpp"
#include "support/ts_check.hpp"

namespace quorvel::pacer {
namespace {

using namespace std::chrono_literals;

// Waits for `condition` up to `limit`; true when it held.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A monotonic host clock the test can push forward (a stalled thread).
struct JumpClock {
  std::atomic<std::int64_t> offset{0};
  clock::HostClocks clocks() {
    const auto real = clock::host_clocks();
    return {[this, real] { return real.mono_ns() + offset.load(); }, real.sys_ns};
  }
};

// A running pacer whose datagrams the test collects.
class Harness {
 public:
  explicit Harness(config::TsOutConfig cfg, clock::HostClocks host = clock::host_clocks())
      : cfg_(cfg), clock_(std::make_shared<clock::SharedClock>(clock::Reference::monotonic, host)) {
    auto [tx, rx] = chan::bounded<ts::Packets>(512);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  ~Harness() { finish(); }

  void push(ts::Packets batch) { ASSERT_TRUE(tx_.try_send(std::move(batch))); }

  void start() {
    ts::TsConfig ts_cfg;
    pacer_ = std::make_unique<Pacer>(
        cfg_, clock_, ts::Muxer(ts_cfg), std::move(rx_),
        [this](std::vector<std::uint8_t> datagram) {
          std::lock_guard lock(mutex_);
          if (datagram.empty()) {  // a join mark
            marks_.push_back(stream_.size());
            return true;
          }
          sizes_ok_ = sizes_ok_ && datagram.size() == kDatagramSize;
          times_.push_back(clock_->now_ns());
          stream_.insert(stream_.end(), datagram.begin(), datagram.end());
          ++calls_;
          const bool refused = refuse_.load();
          refused_ += refused ? 1 : 0;
          return !refused;
        },
        stop_, [] { return std::string("test thread"); });
    stats_ = pacer_->stats();
    pacer_->send_tables_on_join(joins_);
    thread_ = std::thread([this] { pacer_->run(); });
  }

  void finish() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::size_t datagrams() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The datagrams the sink refused.
  std::size_t refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // The pacer's clock now.
  std::uint64_t now_ns() { return clock_->now_ns(); }
  std::vector<std::uint8_t> stream() {
    std::lock_guard lock(mutex_);
    return stream_;
  }
  std::vector<std::uint64_t> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  test::TsCheck check() {
    test::TsCheck c;
    const auto s = stream();
    c.push_all(s.data(), s.size());
    return c;
  }
  // Where the join marks came, as byte offsets into the stream.
  std::vector<std::size_t> marks() {
    std::lock_guard lock(mutex_);
    return marks_;
  }
  rise::Count& joins() { return *joins_; }
  PacerStats stats() { return stats_->snapshot(); }
  bool sizes_ok() {
    std::lock_guard lock(mutex_);
    return sizes_ok_;
  }

  chan::Sender<ts::Packets>& tx() { return tx_; }
  std::atomic<bool>& refuse() { return refuse_; }
  std::shared_ptr<std::atomic<bool>> stop_flag() { return stop_; }

 private:
  config::TsOutConfig cfg_;
  std::shared_ptr<clock::SharedClock> clock_;
  chan::Sender<ts::Packets> tx_;
  chan::Receiver<ts::Packets> rx_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Pacer> pacer_;
  std::shared_ptr<SharedStats> stats_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::uint8_t> stream_;
  std::vector<std::uint64_t> times_;
  std::vector<std::size_t> marks_;
  std::shared_ptr<rise::Count> joins_ = std::make_shared<rise::Count>(0);
  std::size_t calls_ = 0;
  std::size_t refused_ = 0;
  bool sizes_ok_ = true;
  std::atomic<bool> refuse_{false};
};

ts::Packets video_batch(ts::Muxer& mux, std::uint64_t time_90k, std::size_t bytes = 2000, bool key = true) {
  std::vector<std::uint8_t> au(bytes, 0x42);
  au[0] = 0;
  au[1] = 0;
  au[2] = 0;
  au[3] = 1;
  au[4] = key ? 0x65 : 0x41;
  return mux.video(au, time_90k + 3600, time_90k, key);
}

config::TsOutConfig cbr(std::uint32_t kbps = 8000) {
  config::TsOutConfig cfg;
  cfg.transport_bitrate_kbps = kbps;
  return cfg;
}

// Whether the pacer's last statistics window went at 8 Mbit/s. A window in
// which a busy machine stalled the pacer ends before it caught up and reads
// low, the next high; a rate paced or reckoned wrong is off in every one.
auto at_8_mbps(Harness& h) {
  return [&h] { return std::abs(h.stats().ts_mbps - 8.0) <= 1.0; };
}

constexpr std::uint16_t kVideoPid = 0x100;
constexpr std::uint16_t kAudioPid = 0x101;

std::uint16_t pid_at(const std::vector<std::uint8_t>& s, std::size_t packet) {
  const std::uint8_t* p = s.data() + packet * 188;
  return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// The units of `pid` that begin in the stream's bytes [from, to).
std::size_t unit_starts(const std::vector<std::uint8_t>& s, std::uint16_t pid, std::size_t from = 0,
                        std::size_t to = std::numeric_limits<std::size_t>::max()) {
  std::size_t n = 0;
  for (std::size_t off = from; off + 188 <= std::min(to, s.size()); off += 188)
    n += pid_at(s, off / 188) == pid && (s[off + 1] & 0x40) != 0;
  return n;
}

TEST(PcrPacket, Layout) {
  const auto p = pcr_packet(0x100, 7, 97'189'200'123, false);
  EXPECT_EQ(p[0], 0x47);
  EXPECT_EQ(p[1], 0x01);
  EXPECT_EQ(p[2], 0x00);
  EXPECT_EQ(p[3], 0x27);
  EXPECT_EQ(p[4], 183);
  EXPECT_EQ(p[5], 0x10);
  EXPECT_EQ(p[187], 0xFF);
  test::TsCheck c;
  c.push(p.data());
  ASSERT_EQ(c.pcrs.size(), 1u);
  EXPECT_EQ(c.pcrs[0].value, 97'189'200'123u);
  EXPECT_FALSE(c.pcrs[0].discontinuity);
  EXPECT_EQ(pcr_packet(0x100, 7, 1, true)[5], 0x90);
  // The base keeps 33 bits.
  test::TsCheck wrap;
  wrap.push(pcr_packet(0x100, 0, ((std::uint64_t{1} << 33) + 5) * 300 + 17, false).data());
  EXPECT_EQ(wrap.pcrs[0].value, 5u * 300 + 17);
}

TEST(ConstantBitrate, IdleStreamIsTablesThenNulls) {
  Harness h(cbr());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.datagrams() >= 400; }));
  h.finish();
  const auto s = h.stream();
  EXPECT_TRUE(h.sizes_ok());
  EXPECT_EQ(pid_at(s, 0), 0x0000);
  EXPECT_EQ(pid_at(s, 1), 0x1000);
  EXPECT_EQ(pid_at(s, 2), 0x0011);
  EXPECT_EQ(pid_at(s, 3), 0x1FFF);
  const test::TsCheck c = h.check();
  EXPECT_TRUE(c.pcrs.empty());
  EXPECT_EQ(c.cc_errors, 0u);
  // PAT/PMT every 100 ms of stream time: 8 Mbit/s × 0.1 s ÷ 1504 bits.
  ASSERT_GE(c.pat_at.size(), 4u);
  for (std::size_t i = 1; i < c.pat_at.size(); ++i) {
    const std::size_t gap = c.pat_at[i] - c.pat_at[i - 1];
    EXPECT_GE(gap, 531u);
    EXPECT_LE(gap, 533u);
  }
  // SDT every 500 ms.
  ASSERT_GE(c.sdt_at.size(), 1u);
  EXPECT_EQ(c.nulls + 2 * c.pat_at.size() + c.sdt_at.size(), c.packets);
}

TEST(ConstantBitrate, FirstPcrOfTheExampleBatchAndTheNext) {
  Harness h(cbr());
  ts::Muxer mux{ts::TsConfig{}};
  h.push(video_batch(mux, 324'000'000));
  h.start();
  ASSERT_TRUE(eventually([&] { return h.check().pcrs.size() >= 3; }));
  h.finish();
  const test::TsCheck c = h.check();
  ASSERT_GE(c.pcrs.size(), 2u);
  EXPECT_EQ(c.pcrs[0].packet, 0u);  // the first slot of the datagram
  EXPECT_EQ(c.pcrs[0].value, 97'189'200'000u);
  const std::uint64_t gap = c.pcrs[1].value - c.pcrs[0].value;
  EXPECT_GE(gap, 30u * 27'000);
  EXPECT_LT(gap, 30u * 27'000 + 5076);  // within one packet time at 8 Mbit/s
  // PCR values follow the byte position exactly.
  for (std::size_t i = 1; i < c.pcrs.size(); ++i) {
    const std::uint64_t bytes = (c.pcrs[i].packet - c.pcrs[0].packet) * 188;
    EXPECT_EQ(c.pcrs[i].value - c.pcrs[0].value, bytes * 216'000'000 / 8'000'000);
  }
  // The video follows the tables; the PCR repeats the video counter.
  EXPECT_EQ(pid_at(h.stream(), 1), 0x0000);
  ts::Muxer counting{ts::TsConfig{}};
  EXPECT_EQ(c.per_pid.at(0x100), video_batch(counting, 0).data.size() / 188 + c.pcrs.size());
  EXPECT_EQ(c.cc_errors, 0u);
}

TEST(ConstantBitrate, LateBatchesAndStatistics) {
  Harness h(cbr());
  ts::Muxer mux{ts::TsConfig{}};
  h.push(video_batch(mux, 324'000'000));
  h.push(video_batch(mux, 324'000'000 - 90'000));  // due a second before the first
  h.start();
  ASSERT_TRUE(eventually([&] { return h.stats().pcr_count > 0; }));
  EXPECT_TRUE(eventually(at_8_mbps(h), 10s)) << h.stats().ts_mbps;
  h.finish();
  const PacerStats s = h.stats();
  EXPECT_EQ(s.late_units, 1u);
  EXPECT_EQ(s.sched, "test thread");
  EXPECT_EQ(s.dropped_units, 0u);
  EXPECT_GT(s.null_percent, 90.0);
  EXPECT_LE(s.pcr_interval_max_ms, 30.2);
  EXPECT_GE(s.pcr_interval_max_ms, 30.0);
  EXPECT_LT(s.pts_minus_pcr_ms, 0.0);  // the late batch was sent last
  EXPECT_EQ(h.check().cc_errors, 0u);
}

TEST(ConstantBitrate, BacklogAbove400IsCutFromTheOldestEnd) {
  Harness h(cbr());
  ts::Muxer mux{ts::TsConfig{}};
  for (int i = 0; i < 401; ++i) h.push(video_batch(mux, 324'000'000 + 3600u * i, 100));
  h.start();
  ASSERT_TRUE(eventually([&] { return h.stats().pcr_count > 0; }));
  h.finish();
  const PacerStats s = h.stats();
  EXPECT_EQ(s.dropped_units, 1u);
  EXPECT_GT(s.backlog_packets, 300u);
}

// Every datagram the sink refuses is counted, and the pacing goes on at its
// rate meanwhile.
TEST(ConstantBitrate, RefusingSinkIsCountedAndPacingGoesOn) {
  Harness h(cbr());
  h.refuse() = true;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.stats().link_dropped_groups > 0; }));
  EXPECT_TRUE(eventually(at_8_mbps(h), 10s)) << h.stats().ts_mbps;
  // Once the sink takes them again the count stands still, and the next
  // statistics pass shows every refusal.
  h.refuse() = false;
  const std::size_t refused = h.refused();
  EXPECT_TRUE(eventually([&] { return h.stats().link_dropped_groups == refused; }, 10s))
      << h.stats().link_dropped_groups << " counted, " << refused << " refused";
  h.finish();
  EXPECT_LT(refused, h.datagrams());
}

TEST(ConstantBitrate, StallReanchorsOnceAndMarksTheNewTimeline) {
  JumpClock jump;
  Harness h(cbr(), jump.clocks());
  ts::Muxer mux{ts::TsConfig{}};
  h.push(video_batch(mux, 324'000'000));
  h.start();
  ASSERT_TRUE(eventually([&] { return h.check().pcrs.size() >= 2; }));
  jump.offset += 3'000'000'000;  // as if the thread had stalled for 3 s
  ASSERT_TRUE(eventually([&] { return h.stats().clock_reanchors == 1; }));
  h.push(video_batch(mux, 324'000'000 + 90'000));
  ASSERT_TRUE(eventually([&] {
    const auto c = h.check();
    return std::any_of(c.pcrs.begin(), c.pcrs.end(), [](const auto& p) { return p.discontinuity; });
  }));
  h.finish();
  // No burst: catching up on the 3 s stall at 8 Mbit/s would be 2280
  // datagrams at once. 600 take 790 ms on schedule; a busy machine's own
  // stall of a few hundred ms is caught up in a few hundred at most.
  const auto times = h.times();
  for (std::size_t i = 0; i + 600 < times.size(); ++i)
    ASSERT_GE(times[i + 600] - times[i], 100'000'000u) << "burst at datagram " << i;
  EXPECT_EQ(h.stats().clock_reanchors, 1u);
  const test::TsCheck c = h.check();
  std::size_t marked = 0;
  for (const auto& pcr : c.pcrs) marked += pcr.discontinuity ? 1 : 0;
  EXPECT_EQ(marked, 1u);
  const auto first_new = std::find_if(c.pcrs.begin(), c.pcrs.end(), [](const auto& p) { return p.discontinuity; });
  ASSERT_NE(first_new, c.pcrs.end());
  EXPECT_EQ(first_new->value, (324'000'000ull + 90'000) * 300 - 400ull * 27'000);
  EXPECT_EQ(c.cc_errors, 0u);
  // The stream restarts with tables on the new timeline.
  ASSERT_GE(c.pat_at.size(), 2u);
}

TEST(ConstantBitrate, EndsWhenTheProducersAreGone) {
  Harness h(cbr());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.datagrams() > 5; }));
  h.tx().reset();
  ASSERT_TRUE(eventually([&] {
    const std::size_t n = h.datagrams();
    std::this_thread::sleep_for(20ms);
    return h.datagrams() == n;
  }));
}

TEST(Timestamp, ReleasesOnContentTimeAndRepeatsTablesAfterZero) {
  config::TsOutConfig cfg;
  cfg.transport_bitrate_kbps = 0;
  Harness h(cfg);
  ts::Muxer mux{ts::TsConfig{}};
  // Seven packets each: with the tables the first batch fills two datagrams.
  h.push(video_batch(mux, 0, 1200));
  h.push(video_batch(mux, 9000, 1200));
  // The first batch anchors content time no earlier than this; the second,
  // 100 ms of content later, goes out no earlier than 100 ms after it (the
  // first batch's own sends may come late on a busy machine).
  const std::uint64_t before_anchor = h.now_ns();
  h.start();
  ASSERT_TRUE(eventually([&] { return h.datagrams() >= 3; }));
  h.finish();
  const auto times = h.times();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[2] - before_anchor, 100'000'000u);
  const test::TsCheck c = h.check();
  ASSERT_EQ(c.pcrs.size(), 2u);
  EXPECT_EQ(c.pcrs[0].value, 0u);
  EXPECT_EQ(c.pcrs[1].value, 0u);  // 100 ms of content minus a 400 ms decoder delay: held at 0
  EXPECT_EQ(c.pat_at.size(), 3u);  // start, and again because a time of 0 is not remembered
  EXPECT_EQ(c.sdt_at.size(), 3u);
  EXPECT_EQ(c.cc_errors, 0u);
  EXPECT_TRUE(h.sizes_ok());
}

TEST(Timestamp, PacesAStreamWithPcrAtItsInterval) {
  config::TsOutConfig cfg;
  cfg.transport_bitrate_kbps = 0;
  Harness h(cfg);
  ts::Muxer mux{ts::TsConfig{}};
  for (int i = 0; i < 30; ++i) h.push(video_batch(mux, 324'000'000 + 1800u * i, 3000));  // 50 per second
  h.start();
  ASSERT_TRUE(eventually([&] { return h.datagrams() * 1316 >= 29 * 17 * 188; }));
  h.finish();
  const test::TsCheck c = h.check();
  EXPECT_EQ(c.cc_errors, 0u);
  // 20 ms batches and a 30 ms PCR interval: one PCR every other batch.
  ASSERT_GE(c.pcrs.size(), 10u);
  for (std::size_t i = 1; i < c.pcrs.size(); ++i) EXPECT_EQ(c.pcrs[i].value - c.pcrs[i - 1].value, 2u * 1800 * 300);
  EXPECT_EQ(h.stats().dropped_units, 0u);
}

// A receiver joins while pictures made before its key frame are queued: the
// mark comes where the tables open a datagram, and the first picture after
// it is the key frame. In both modes.
TEST(Pacer, AJoinIsMarkedAtTheTablesBeforeTheKeyFrame) {
  for (const std::uint32_t kbps : {8000u, 0u}) {
    SCOPED_TRACE(kbps);
    Harness h(cbr(kbps));
    ts::Muxer mux{ts::TsConfig{}};
    for (std::uint64_t n = 0; n < 8; ++n) h.push(video_batch(mux, n * 3600, 1200, n == 5));
    h.joins() = 1;  // joined before the first batch goes out
    h.start();
    ASSERT_TRUE(eventually([&] { return !h.marks().empty() && h.stream().size() > h.marks()[0]; }));
    h.finish();
    const std::vector<std::uint8_t> s = h.stream();
    const std::vector<std::size_t> marks = h.marks();
    ASSERT_EQ(marks.size(), 1u);
    ASSERT_EQ(marks[0] % kDatagramSize, 0u);
    std::vector<std::uint16_t> after;  // the PIDs of the payloads after the mark, up to the first picture
    bool key = false;
    for (std::size_t off = marks[0]; off < s.size(); off += 188) {
      const std::uint8_t* p = s.data() + off;
      const std::uint16_t pid = pid_at(s, off / 188);
      if (pid == 0x1FFF || (p[3] & 0x10) == 0) continue;
      after.push_back(pid);
      if (pid == kVideoPid) {
        key = (p[1] & 0x40) != 0 && (p[3] & 0x20) != 0 && (p[5] & 0x40) != 0;
        break;
      }
    }
    EXPECT_TRUE(key);
    EXPECT_EQ(after, (std::vector<std::uint16_t>{0, 0x1000, 0x11, kVideoPid}));  // PAT, PMT, SDT, the key frame
    // The pictures before the key frame did go out, before the mark.
    EXPECT_EQ(unit_starts(s, kVideoPid, 0, marks[0]), 5u);
    EXPECT_TRUE(h.sizes_ok());
  }
}

// Sound overtakes the pictures it goes with (a picture takes longer to
// encode): a receiver that joins gets, after its key frame, the sound from
// the key frame's time on, both what came while it waited for the key frame
// and what went out ahead of it before the join; sound from before the key
// frame's time does not follow it. In both modes.
TEST(Pacer, AJoiningReceiverGetsTheSoundOfItsFirstPictureAfterIt) {
  constexpr std::uint64_t kKey = 324'000'000;  // the key frame's DTS
  for (const std::uint32_t kbps : {8000u, 0u}) {
    SCOPED_TRACE(kbps);
    Harness h(cbr(kbps));
    ts::Muxer mux{ts::TsConfig{}};
    // Each at least a datagram's worth of packets, so that in timestamp mode
    // its first packet leaves as soon as the pacer takes it.
    const auto sound = [&](std::uint64_t pts) { return mux.audio(std::vector<std::uint8_t>(1300, 0x21), pts); };
    const auto audio_starts = [&] { return unit_starts(h.stream(), kAudioPid); };
    // Before anyone joins: a picture, then sound ahead of it.
    h.push(video_batch(mux, kKey - 3600, 1200, false));
    h.push(sound(kKey - 1800));  // ends before the key frame's time
    h.push(sound(kKey));
    h.start();
    ASSERT_TRUE(eventually([&] { return audio_starts() == 2; }));
    h.joins() = 1;
    // At a constant rate the pacer looks for a join once a datagram; in
    // timestamp mode when the next batch comes.
    const std::size_t before = h.datagrams();
    if (kbps > 0) {
      ASSERT_TRUE(eventually([&] { return h.datagrams() >= before + 2; }));
    }
    // While it waits for its key frame, more sound comes first.
    h.push(sound(kKey + 1920));
    h.push(sound(kKey + 3840));
    h.push(video_batch(mux, kKey, 1200, true));
    // The next picture pushes everything before it out (in timestamp mode
    // the last part of a datagram waits for the next batch).
    h.push(video_batch(mux, kKey + 3600, 1200, false));
    const auto pictures_after_mark = [&] {
      const std::vector<std::uint8_t> s = h.stream();
      const std::vector<std::size_t> marks = h.marks();
      return unit_starts(s, kVideoPid, marks.empty() ? s.size() : marks[0]);
    };
    ASSERT_TRUE(eventually([&] { return pictures_after_mark() >= 2; }));
    h.finish();

    const std::vector<std::uint8_t> s = h.stream();
    ASSERT_EQ(h.marks().size(), 1u);
    demux::Demux reader;  // what the receiver gets: the stream from the mark on
    std::vector<std::uint64_t> pictures, sounds;
    std::size_t first_sound = s.size(), first_picture = s.size();
    for (std::size_t off = h.marks()[0]; off + 188 <= s.size(); off += 188) {
      const std::uint16_t pid = pid_at(s, off / 188);
      const bool start = (s[off + 1] & 0x40) != 0;
      if (start && pid == kVideoPid) first_picture = std::min(first_picture, off);
      if (start && pid == kAudioPid) first_sound = std::min(first_sound, off);
      for (auto& unit : reader.push(std::span(s.data() + off, 188))) {
        if (const auto* v = std::get_if<demux::Video>(&unit)) pictures.push_back(v->dts.value_or(0));
        if (const auto* a = std::get_if<demux::Audio>(&unit)) sounds.push_back(a->pts.value_or(0));
      }
    }
    for (auto& unit : reader.flush())
      if (const auto* a = std::get_if<demux::Audio>(&unit)) sounds.push_back(a->pts.value_or(0));
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures[0], kKey);
    EXPECT_EQ(sounds, (std::vector<std::uint64_t>{kKey, kKey + 1920, kKey + 3840}));
    EXPECT_LT(first_picture, first_sound);  // the key frame leads
    EXPECT_EQ(reader.cc_errors(), 0u);
    EXPECT_TRUE(h.sizes_ok());
  }
}

TEST(Pacer, StopBeforeRunAndStatsJson) {
  auto [tx, rx] = chan::bounded<ts::Packets>(4);
  auto stop = std::make_shared<std::atomic<bool>>(true);
  Pacer p(cbr(), std::make_shared<clock::SharedClock>(clock::Reference::monotonic), ts::Muxer(ts::TsConfig{}),
          std::move(rx), [](std::vector<std::uint8_t>) { return true; }, stop, [] { return std::string("x"); });
  p.run();  // returns at once
  EXPECT_EQ(p.stats()->snapshot().sched, "x");
  const std::string text = record::to_text(p.stats()->snapshot(), json::Layout::compact);
  EXPECT_NE(text.find("\"pcr_interval_max_ms\""), std::string::npos);
  EXPECT_NE(text.find("\"link_dropped_groups\""), std::string::npos);
}

// A timed sink against a plain one on the same input: the same datagrams,
// byte for byte; the timed one gets them in groups, one wake-up handing
// over what fell due meanwhile, and hand-over less lateness is each
// datagram's own time on the constant-rate schedule.
TEST(ConstantBitrate, ATimedSinkGetsTheSameStreamInGroupsWithEachDatagramsDueTime) {
  constexpr std::size_t kDatagrams = 400;
  struct Got {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint64_t> handed, due;  // clock ns
  };
  const auto run = [&](bool timed) {
    auto clock = std::make_shared<clock::SharedClock>(clock::Reference::monotonic);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = chan::bounded<ts::Packets>(8);
    ts::Muxer mux{ts::TsConfig{}};
    EXPECT_TRUE(tx.try_send(video_batch(mux, 324'000'000)));
    std::mutex mutex;
    Got got;
    const auto take = [&](std::vector<std::uint8_t> d, std::uint64_t late) {
      const std::uint64_t now = clock->now_ns();
      std::lock_guard lock(mutex);
      if (got.handed.size() < kDatagrams) {
        got.stream.insert(got.stream.end(), d.begin(), d.end());
        got.handed.push_back(now);
        got.due.push_back(now - late);
      }
      return true;
    };
    std::unique_ptr<Pacer> p;
    if (timed)
      p = std::make_unique<Pacer>(cbr(), clock, ts::Muxer(ts::TsConfig{}), std::move(rx), TimedSink(take), stop,
                                  [] { return std::string("test"); });
    else
      p = std::make_unique<Pacer>(cbr(), clock, ts::Muxer(ts::TsConfig{}), std::move(rx),
                                  Sink([&](std::vector<std::uint8_t> d) { return take(std::move(d), 0); }), stop,
                                  [] { return std::string("test"); });
    std::thread thread([&] { p->run(); });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return got.handed.size() >= kDatagrams;
    }));
    stop->store(true);
    thread.join();
    return got;
  };
  const Got plain = run(false);
  const Got timed = run(true);
  ASSERT_EQ(timed.handed.size(), kDatagrams);
  ASSERT_EQ(plain.stream.size(), kDatagrams * kDatagramSize);
  EXPECT_TRUE(timed.stream == plain.stream) << "the same bytes";
  test::TsCheck c;
  c.push_all(timed.stream.data(), timed.stream.size());
  EXPECT_EQ(c.cc_errors, 0u);
  EXPECT_GE(c.pcrs.size(), 15u);

  // Groups: hand-overs within 0.2 ms of the one before belong to its group.
  std::size_t groups = 1;
  for (std::size_t k = 1; k < kDatagrams; ++k) groups += timed.handed[k] - timed.handed[k - 1] > 200'000 ? 1 : 0;
  EXPECT_LE(groups, kDatagrams / 4) << "about six datagrams of 1.316 ms fall due in 8 ms";
  // Due times: k periods of 1316 bytes at 8 Mbit/s after the first, within
  // the moment between the pacer's reading of its clock and the sink's.
  constexpr double kPeriodNs = 1316.0 * 8 / 8e6 * 1e9;
  std::size_t on_time = 0;
  for (std::size_t k = 0; k < kDatagrams; ++k) {
    const double off = static_cast<double>(timed.due[k] - timed.due[0]) - static_cast<double>(k) * kPeriodNs;
    on_time += std::abs(off) <= 100'000 ? 1 : 0;
    EXPECT_LE(timed.due[k], timed.handed[k]);
  }
  EXPECT_GE(on_time, kDatagrams * 95 / 100);
}

}  // namespace
}  // namespace quorvel::pacer
