#include "delay/ndi_fill.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "delay/fill.hpp"
#include "support/log_capture.hpp"
#include "support/ndi_peer_send.hpp"
#include "support/test_util.hpp"

namespace quorvel::fill {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Run by hand as well as by ctest: the runtime of this build.
const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

constexpr Raster kRaster{1280, 720, 2, 50, 1, 48000, false};

std::string unique(const std::string& tag) { return test::unique_name("quorvel fill test", tag); }

// An NDI fill on a sender in another process, stopped and joined at the end.
class Running {
 public:
  Running(const std::string& name, const Raster& raster = kRaster) {
    auto rt = ndi::Ndi::load();
    EXPECT_TRUE(rt) << rt.error().full();
    if (!rt) return;
    auto started = NdiFill::start(*rt, "  " + ndi::local_source_name(name) + " ", raster);
    EXPECT_TRUE(started) << started.error().full();
    if (!started) return;
    fill = started->first;
    thread_ = std::move(started->second);
  }
  ~Running() { stop(); }

  void stop() {
    if (fill) fill->request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<NdiFill> fill;

 private:
  std::thread thread_;
};

TEST(NdiFill, ConformsPicturesAndLogsEachNewSourceSizeOnce) {
  const struct {
    std::uint32_t w, h;
    bool logged;
  } cases[] = {{1920, 1080, true}, {1280, 720, false}};
  for (const auto& c : cases) {
    test::LogCapture log;
    const std::string name = unique("size");
    test::PeerSender peer(name, test::PeerFormat{20, c.w, c.h});
    ASSERT_TRUE(peer.ready());
    Running running(name);
    ASSERT_TRUE(running.fill);
    EXPECT_EQ(running.fill->source(), ndi::local_source_name(name));
    ASSERT_TRUE(test::eventually([&] { return running.fill->frames() >= 10; }, 10s)) << c.w;
    EXPECT_TRUE(running.fill->ok());
    const Picture latest = running.fill->latest();
    ASSERT_TRUE(latest);
    ASSERT_EQ(latest->size(), i420_bytes(1280, 720));
    // The source's picture is flat black below its counter bytes.
    EXPECT_EQ((*latest)[640 * 1280 + 640], 16);
    const std::string line = "delay fill: NDI source \"" + ndi::local_source_name(name) + "\" is " +
                             std::to_string(c.w) + "x" + std::to_string(c.h) + " — conforming to 1280x720";
    EXPECT_EQ(log.count(line), c.logged ? 1u : 0u) << log.text();
    if (!c.logged) {
      EXPECT_EQ(log.text().find("conforming"), std::string::npos);
    }
  }
}

// The test looks every millisecond at the count of pictures and at ok(),
// noting the clock before and after each look. The last picture's arrival
// lies between the look before the growth ahead of it and the look that saw
// the count grow by it; the moment ok() turned false between the last look
// that had it true and the first that had it false. Those bound the window
// exactly, however late the looks come on a busy machine.
TEST(NdiFill, OkTurnsFalseTwoSecondsAfterTheLastPicture) {
  const std::string name = unique("gone");
  test::PeerSender peer(name, test::PeerFormat{20});
  ASSERT_TRUE(peer.ready());
  Running running(name);
  ASSERT_TRUE(running.fill);
  EXPECT_FALSE(running.fill->ok());  // nothing yet
  ASSERT_TRUE(test::eventually([&] { return running.fill->ok(); }, 10s));
  std::future<int> finished;  // the source ends once the looks have seen it send

  struct Look {
    Clock::time_point from, to;  // the clock before and after it
    std::uint64_t frames = 0;
    bool ok = false;
  };
  const auto look = [&] {
    Look l;
    l.from = Clock::now();
    l.frames = running.fill->frames();
    l.ok = running.fill->ok();
    l.to = Clock::now();
    return l;
  };
  Look last = look();
  // The last picture arrived after `arrived_after` and before
  // `arrived_before`; the count grew by the one ahead of it after
  // `growth_after`. Until the looks have seen two growths nothing but the
  // test's start bounds the arrival from below.
  Clock::time_point arrived_after{}, growth_after{}, arrived_before = last.to;
  int growths = 0;
  const auto limit = Clock::now() + 10s;
  std::optional<Look> false_look;
  while (Clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
    const Look l = look();
    if (l.frames > last.frames) {
      // The last picture came after the one before it had been counted.
      arrived_after = l.frames - last.frames > 1 ? last.from : growth_after;
      growth_after = last.from;
      arrived_before = l.to;
      if (++growths == 3) finished = std::async(std::launch::async, [&] { return peer.finish(); });
    }
    if (!l.ok && last.ok) {
      false_look = l;
      break;
    }
    last = l;
  }
  ASSERT_TRUE(finished.valid()) << "the looks saw " << growths << " pictures come";
  ASSERT_EQ(finished.get(), 0);
  ASSERT_TRUE(false_look) << "ok() still true 10 s after the source ended";
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(running.fill->frames(), false_look->frames) << "a picture after the flip";
  // It was true at last.from: the window is longer than that less the
  // latest arrival; false at false_look->to: at most that less the earliest.
  const auto longer_than = last.from - arrived_before, at_most = false_look->to - arrived_after;
  std::printf("ok() held from more than %.3f s to at most %.3f s after the last picture\n",
              std::chrono::duration<double>(longer_than).count(), std::chrono::duration<double>(at_most).count());
  EXPECT_LE(longer_than, 2s) << std::chrono::duration<double>(longer_than).count()
                             << " s after the last picture ok() still held";
  EXPECT_GE(at_most, 2s) << "ok() ended at most " << std::chrono::duration<double>(at_most).count()
                         << " s after the last picture";
  EXPECT_TRUE(running.fill->latest());  // still there for the players
}

TEST(NdiFill, SoundOfAnotherRateAirsAsSilenceWhilePicturesAreUsed) {
  const std::string name = unique("rate");
  test::PeerSender peer(name, test::PeerFormat{20, 64, 48, 44100, 2});
  ASSERT_TRUE(peer.ready());
  Running running(name);
  ASSERT_TRUE(running.fill);
  ASSERT_TRUE(test::eventually([&] { return running.fill->frames() >= 5 && running.fill->rate_mismatch(); }, 10s));

  Prepared prepared;
  prepared.set.video = "ndi";
  prepared.set.audio = "ndi";
  prepared.set.ndi_source = running.fill->source();
  prepared.raster = kRaster;
  prepared.ndi = running.fill;
  prepared.pending = false;
  FillPlayer player(prepared, 1, nullptr, kRaster);
  for (int i = 0; i < 5; ++i) {
    const Picture before = running.fill->latest();
    const FillOut out = player.next();
    const Picture after = running.fill->latest();
    ASSERT_TRUE(out.audio);
    EXPECT_EQ(*out.audio, std::vector<std::int16_t>(960 * 2, 0));
    EXPECT_TRUE(out.available);
    EXPECT_TRUE(out.video.data == *before || out.video.data == *after);
  }
}

TEST(NdiFill, ChannelsAreMappedToTheRaster) {
  const struct {
    std::uint32_t channels;
    bool second_negated;  // the peer's channel 1 is the negation of channel 0
  } cases[] = {{1, false}, {6, true}, {2, true}};
  for (const auto& c : cases) {
    const std::string name = unique("channels");
    test::PeerSender peer(name, test::PeerFormat{20, 64, 48, 48000, c.channels});
    ASSERT_TRUE(peer.ready());
    Running running(name);
    ASSERT_TRUE(running.fill);
    std::vector<std::int16_t> got;
    // Wait for a queue that holds a block of a numbered frame other than 0.
    ASSERT_TRUE(test::eventually(
        [&] {
          running.fill->take_audio(480 * 2, got);
          return got[0] != 0;
        },
        10s))
        << c.channels;
    EXPECT_FALSE(running.fill->rate_mismatch());
    for (std::size_t f = 0; f < got.size() / 2 && got[2 * f] != 0; ++f) {
      EXPECT_EQ(got[2 * f + 1], c.second_negated ? -got[2 * f] : got[2 * f]) << c.channels << " frame " << f;
    }
  }
}

TEST(NdiFill, QueueHoldsAtMostOneSecondAndTakingPadsWithZeros) {
  NdiFill fill("src", kRaster);
  ndi::AudioFrame block;
  block.sample_rate = 48000;
  block.channels = 2;
  block.samples.assign(48000 * 2, 7);
  fill.on_audio(block);
  block.samples.assign(1000 * 2, 9);
  fill.on_audio(block);
  std::vector<std::int16_t> out;
  fill.take_audio(48000 * 2 + 10, out);
  ASSERT_EQ(out.size(), 48000u * 2 + 10);
  EXPECT_EQ(out[0], 7);  // the oldest 1000 frames were dropped
  EXPECT_EQ(out[47000 * 2 - 1], 7);
  EXPECT_EQ(out[47000 * 2], 9);
  EXPECT_EQ(out[48000 * 2 - 1], 9);
  EXPECT_EQ(out[48000 * 2], 0);
  fill.take_audio(4, out);
  EXPECT_EQ(out, std::vector<std::int16_t>(4, 0));
}

// The receiver's captures last 100 ms, so the stop is seen within one of
// them; a capture that waited for the absent source (seconds, or for ever)
// holds the stop past the bound, which leaves a starved machine many times
// the 100 ms.
TEST(NdiFill, StopsPromptlyWhileTheSourceIsAbsent) {
  Running running(unique("absent"));
  ASSERT_TRUE(running.fill);
  std::this_thread::sleep_for(150ms);  // let the loop reach a capture
  EXPECT_FALSE(running.fill->ok());
  const auto asked = Clock::now();
  running.stop();
  EXPECT_LT(Clock::now() - asked, 2s);
}

}  // namespace
}  // namespace quorvel::fill
