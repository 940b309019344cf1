// The ingest thread against its three queues and the buffer.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "delay/delay.hpp"
#include "support/test_util.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using test::eventually;

ndi::VideoFrame picture(std::size_t bytes, std::uint64_t seq, std::vector<std::uint64_t> cue_seqs = {}) {
  ndi::VideoFrame f;
  f.data.assign(bytes, 16);
  f.seq = seq;
  f.width = 64;
  f.height = 48;
  f.frame_rate_n = 25;
  f.frame_rate_d = 1;
  for (std::uint64_t s : cue_seqs) {
    scte::Cue c;
    c.seq = s;
    f.cues.push_back(c);
  }
  return f;
}

ndi::AudioFrame block(std::size_t samples, std::int16_t value = 100) {
  ndi::AudioFrame a;
  a.samples.assign(samples, value);
  a.channels = 2;
  a.sample_rate = 48000;
  return a;
}

Payload cue(std::uint64_t seq) {
  scte::Cue c;
  c.seq = seq;
  return Payload{Payload::Cue{c}};
}

std::vector<std::uint64_t> cue_seqs(const std::vector<Payload>& list) {
  std::vector<std::uint64_t> out;
  for (const Payload& p : list)
    if (const auto* c = std::get_if<Payload::Cue>(&p.item)) out.push_back(c->cue.seq);
  return out;
}

// An ingest thread with its own queues, stopped and joined at the end.
class Ingest : public ::testing::Test {
 protected:
  void start(std::uint64_t cap_bytes, std::optional<Feed> feed = std::nullopt) {
    auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(kInputVideo);
    auto [atx, arx] = chan::bounded<ndi::AudioFrame>(kInputAudio);
    auto [ptx, prx] = chan::bounded<Payload>(kPayloadQueue);
    if (feed) {
      vrx = std::move(feed->video);
      arx = std::move(feed->audio);
    }
    video_ = std::move(vtx);
    audio_ = std::move(atx);
    payloads_ = std::move(ptx);
    thread_ = std::thread([=, this, vrx = std::move(vrx), arx = std::move(arx), prx = std::move(prx)]() mutable {
      ingest_thread(std::move(vrx), std::move(arx), std::move(prx), stop_, stats_, fifo_, nullptr, cap_bytes);
      ended_ = true;
    });
  }
  void TearDown() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  template <class F>
  auto with_fifo(F f) {
    std::lock_guard lock(fifo_->mutex);
    return f(fifo_->fifo);
  }
  bool frames_in(std::uint64_t n) {
    return eventually([&] { return with_fifo([&](Fifo& f) { return f.frames_in == n; }); }, 10s);
  }

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedDelayStats> stats_ = std::make_shared<SharedDelayStats>();
  std::shared_ptr<SharedFifo> fifo_ = std::make_shared<SharedFifo>();
  chan::Sender<ndi::VideoFrame> video_;
  chan::Sender<ndi::AudioFrame> audio_;
  chan::Sender<Payload> payloads_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// 256 MB holds 82 pictures of 1080p I420 (3,110,400 bytes); the 83rd drops
// the oldest, whose cue moves onto the new oldest slot.
TEST_F(Ingest, MemoryCapAt1080pHoldsEightyTwoAndCarriesTheDroppedCuesForward) {
  constexpr std::size_t kPicture = 1920 * 1080 * 3 / 2;
  start(256'000'000);
  for (std::uint64_t i = 0; i < 82; ++i) {
    ASSERT_TRUE(video_.send(picture(kPicture, i, i < 2 ? std::vector<std::uint64_t>{100 + i} : std::vector<std::uint64_t>{})));
  }
  ASSERT_TRUE(frames_in(82));
  with_fifo([&](Fifo& f) {
    EXPECT_EQ(f.slots.size(), 82u);
    EXPECT_EQ(f.dropped, 0u);
    EXPECT_EQ(f.bytes, 82u * kPicture);
  });
  ASSERT_TRUE(video_.send(picture(kPicture, 82)));
  ASSERT_TRUE(frames_in(83));
  with_fifo([&](Fifo& f) {
    EXPECT_EQ(f.slots.size(), 82u);
    EXPECT_EQ(f.dropped, 1u);
    EXPECT_EQ(f.bytes, 82u * kPicture);
    EXPECT_EQ(f.slots.front().video.seq, 1u);
    EXPECT_EQ(cue_seqs(f.slots.front().payloads), (std::vector<std::uint64_t>{100, 101}));
    EXPECT_EQ(f.slots.back().video.seq, 82u);
  });
}

// A picture larger than the cap empties the buffer and is stored alone,
// after the cues of every slot it pushed out.
TEST_F(Ingest, OneFrameBeyondTheCapIsStoredAloneAfterTheCarriedCues) {
  start(1000);
  ASSERT_TRUE(video_.send(picture(400, 0, {1})));
  ASSERT_TRUE(video_.send(picture(400, 1, {2})));
  ASSERT_TRUE(frames_in(2));
  ASSERT_TRUE(video_.send(picture(5000, 2, {3})));
  ASSERT_TRUE(frames_in(3));
  with_fifo([&](Fifo& f) {
    ASSERT_EQ(f.slots.size(), 1u);
    EXPECT_EQ(f.dropped, 2u);
    EXPECT_EQ(f.bytes, 5000u);
    EXPECT_EQ(cue_seqs(f.slots.front().payloads), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(f.pending_payloads.empty());
  });
}

// Audio before the first picture goes with it; audio after a picture goes
// with that picture until the next arrives. Pending audio is not counted.
TEST_F(Ingest, AudioJoinsTheFirstFrameAndThenTheNewest) {
  start(1'000'000);
  ASSERT_TRUE(audio_.send(block(6, 7)));
  ASSERT_TRUE(eventually([&] { return stats_->snapshot().audio_blocks_in == 1; }, 5s));
  with_fifo([&](Fifo& f) {
    EXPECT_EQ(f.pending_audio.size(), 6u);
    EXPECT_EQ(f.bytes, 0u);
    EXPECT_EQ(f.sample_rate, 48000);
    EXPECT_EQ(f.channels, 2u);
  });
  ASSERT_TRUE(video_.send(picture(100, 0)));
  ASSERT_TRUE(frames_in(1));
  ASSERT_TRUE(audio_.send(block(4, 8)));
  ASSERT_TRUE(eventually([&] { return stats_->snapshot().audio_blocks_in == 2; }, 5s));
  ASSERT_TRUE(video_.send(picture(100, 1)));
  ASSERT_TRUE(frames_in(2));
  with_fifo([&](Fifo& f) {
    EXPECT_EQ(f.slots[0].audio.size(), 10u);
    EXPECT_EQ(f.slots[0].audio.front(), 7);
    EXPECT_EQ(f.slots[0].audio.back(), 8);
    EXPECT_TRUE(f.slots[1].audio.empty());
    EXPECT_TRUE(f.pending_audio.empty());
    EXPECT_EQ(f.bytes, 200u + 2 * 10);
  });
  const DelayStats s = stats_->snapshot();
  EXPECT_GT(s.meter_in.peak_dbfs[0], -100.0);
}

// A payload that arrives while the buffer is empty airs ahead of the next
// frame's own cues; one that arrives later rides the newest frame.
TEST_F(Ingest, PendingPayloadPrecedesTheFramesOwnCues) {
  start(1'000'000);
  ASSERT_TRUE(payloads_.try_send(cue(1)));
  ASSERT_TRUE(eventually([&] { return with_fifo([](Fifo& f) { return f.pending_payloads.size() == 1; }); }, 5s));
  ASSERT_TRUE(video_.send(picture(100, 0, {2, 3})));
  ASSERT_TRUE(frames_in(1));
  ASSERT_TRUE(payloads_.try_send(cue(4)));
  ASSERT_TRUE(eventually(
      [&] { return with_fifo([](Fifo& f) { return f.slots.front().payloads.size() == 4; }); }, 5s));
  with_fifo([&](Fifo& f) {
    EXPECT_EQ(cue_seqs(f.slots.front().payloads), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(f.slots.front().video.cues.empty());
    EXPECT_TRUE(f.pending_payloads.empty());
  });
}

// The decoder's tap type fills the ingest directly: the cues due at a
// picture ride in its `cues` and become the slot's payloads. When the tap's
// sending side is gone, the ingest ends.
TEST_F(Ingest, ATapFeedsTheIngestWithItsCuesAndItsEndEndsIt) {
  auto taps = std::make_unique<Taps>();
  start(1'000'000, taps->add());
  taps->offer_video(picture(100, 0, {5, 6}));
  ndi::AudioFrame a = block(8);
  taps->offer_audio(a);
  ASSERT_TRUE(frames_in(1));
  ASSERT_TRUE(eventually([&] { return stats_->snapshot().audio_blocks_in == 1; }, 5s));
  with_fifo([&](Fifo& f) { EXPECT_EQ(cue_seqs(f.slots.front().payloads), (std::vector<std::uint64_t>{5, 6})); });
  taps.reset();
  EXPECT_TRUE(eventually([&] { return ended_.load(); }, 5s));
}

// Once a second the input's raster, rate and scan reach the record. The
// rate is the pictures taken since the last update over the time since: a
// source that pauses for a second in its first second is counted over the
// whole 1.5 s. The test knows when it handed each picture over and when
// the buffer held it, which bounds the count and the time the ingest saw,
// however slowly the machine runs.
TEST_F(Ingest, StatisticsFollowTheInputOnceASecond) {
  using SteadyClock = std::chrono::steady_clock;
  const auto begin = SteadyClock::now();  // before the ingest's first update time
  start(10'000'000);
  std::vector<SteadyClock::time_point> sent, held;
  bool connected = false;
  for (std::uint64_t i = 0; SteadyClock::now() < begin + 10s && !connected; ++i) {
    if (i == 25) std::this_thread::sleep_until(begin + 1500ms);
    ndi::VideoFrame f = picture(64 * 48 * 3 / 2, i);
    f.interlaced = true;
    sent.push_back(SteadyClock::now());
    ASSERT_TRUE(video_.send(std::move(f)));
    ASSERT_TRUE(frames_in(i + 1));
    held.push_back(SteadyClock::now());
    connected = stats_->snapshot().source_connected;
    std::this_thread::sleep_until(sent.back() + 20ms);  // a source's frame period
  }
  const DelayStats s = stats_->snapshot();
  ASSERT_TRUE(s.source_connected);
  EXPECT_EQ(s.width, 64u);
  EXPECT_EQ(s.height, 48u);
  EXPECT_EQ(s.fps_n, 25);
  EXPECT_EQ(s.source_scan, "interlaced");
  // The update came with the last picture or the one before (whose update
  // may have been under way when the test looked), and not before a second
  // had passed. With picture k it counted k + 1 pictures over a time
  // between k's hand-over less the first picture's arrival (at least 1 s),
  // and k's arrival less the start.
  using Seconds = std::chrono::duration<double>;
  std::string bounds;
  bool within = false;
  const std::size_t last = sent.size() - 1;
  for (std::size_t k = last > 0 ? last - 1 : 0; k <= last; ++k) {
    if (held[k] - begin < 1s) continue;
    const double count = static_cast<double>(k + 1);
    const double low = count / Seconds(held[k] - begin).count();
    const double high = count / std::max(1.0, Seconds(sent[k] - held[0]).count());
    within = within || (low <= s.fps_in && s.fps_in <= high);
    bounds += fmt::format(" [{:.2f}, {:.2f}]", low, high);
  }
  EXPECT_TRUE(within) << s.fps_in << " pictures a second, not within any of" << bounds;
}

}  // namespace
}  // namespace quorvel::delay
