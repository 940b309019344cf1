// A real decoder's tap feeding the delay's ingest: pictures with a cue go
// into our encoder through its tap input, out as SCTE-35 over SRT on
// loopback, through our decoder, and the decoder's tap hands each picture to
// the ingest with the cues that fell due at it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "decoder/decoder.hpp"
#include "delay/delay.hpp"
#include "encoder/engine.hpp"
#include "ndi/testsrc.hpp"
#include "support/av_check.hpp"
#include "support/av_delay.hpp"
#include "support/test_util.hpp"
#include "support/thread_util.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Run by hand as well as by ctest: the runtime of this build.
const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

TEST(DelayChain, ADecoderTapFeedsTheIngestWithItsCuesInTheFrame) {
  auto ndi = ndi::Ndi::load();
  ASSERT_TRUE(ndi) << ndi.error().full();
  const std::uint16_t port = test::free_udp_port();

  config::ScteConfig scte;
  scte.enabled = true;
  config::DecoderConfig dec_cfg;
  dec_cfg.ndi_name = "quorvel delay chain test " + std::to_string(getpid());
  dec_cfg.srt.mode = "listener";
  dec_cfg.srt.port = port;
  dec_cfg.srt.latency_ms = 120;
  auto dec_stats = std::make_shared<decoder::SharedDecStats>();
  auto decoder = decoder::DecEngine::start(dec_cfg, *ndi, dec_stats, nullptr, scte);
  ASSERT_TRUE(decoder) << decoder.error().full();

  // The delay's ingest on the decoder's tap.
  Feed feed = (*decoder)->tap();
  auto [ptx, prx] = chan::bounded<Payload>(kPayloadQueue);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stats = std::make_shared<SharedDelayStats>();
  auto fifo = std::make_shared<SharedFifo>();
  std::thread ingest([&, v = std::move(feed.video), a = std::move(feed.audio), p = std::move(prx)]() mutable {
    ingest_thread(std::move(v), std::move(a), std::move(p), stop, stats, fifo, nullptr, 100'000'000);
  });
  test::StopAndJoin join(ingest, *stop);

  // The encoder, fed through its tap input like a delay feeds it.
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(kTapVideo);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(kTapAudio);
  config::EncoderSettings enc_cfg;
  enc_cfg.ndi.source = "delay";
  enc_cfg.audio.enabled = false;
  enc_cfg.scte = scte;
  enc_cfg.srt.mode = "caller";
  enc_cfg.srt.host = "127.0.0.1";
  enc_cfg.srt.port = port;
  enc_cfg.srt.latency_ms = 120;
  auto enc_stats = std::make_shared<engine::StatsCell>();
  auto encoder = engine::Engine::start(enc_cfg, std::nullopt, enc_stats, nullptr, Feed{std::move(vrx), std::move(arx), nullptr});
  ASSERT_TRUE(encoder) << encoder.error().full();

  scte::SpliceRequest request;
  request.event_id = 4242;
  request.splice_type = scte::SpliceType::start_immediate;
  const scte::Cue cue = scte::Cue::originate(request, 1);

  // 25 pictures a second; one cue a second rides a picture (the first may
  // go out before the SRT connection stands).
  testsrc::Generator gen(testsrc::Spec{320, 240, 25, 1, false});
  auto found = [&] {
    std::lock_guard lock(fifo->mutex);
    for (const Slot& slot : fifo->fifo.slots)
      for (const Payload& p : slot.payloads)
        if (const auto* c = std::get_if<Payload::Cue>(&p.item))
          if (c->cue.splice() && c->cue.splice()->event_id == 4242 && c->cue.source == scte::Source::srt) return true;
    return false;
  };
  const auto begin = Steady::now();
  bool seen = false;
  for (int i = 0; i < 25 * 20 && !seen; ++i) {
    std::this_thread::sleep_until(begin + i * 40ms);
    ndi::VideoFrame f;
    f.width = 320;
    f.height = 240;
    f.frame_rate_n = 25;
    f.frame_rate_d = 1;
    f.data.resize(gen.picture_bytes());
    gen.draw(static_cast<std::uint64_t>(i), f.data);
    f.timestamp = -1;
    if (i % 25 == 10) f.cues.push_back(cue);
    vtx.try_send(std::move(f));
    if (i % 5 == 0) seen = found();
  }
  const auto enc_log = enc_stats->snapshot().log_lines;
  const auto dec_log = dec_stats->snapshot().log_lines;
  (*encoder)->stop();
  (*decoder)->stop();
  EXPECT_TRUE(seen) << "encoder: " << (enc_log.empty() ? "" : enc_log.back())
                    << "\ndecoder: " << (dec_log.empty() ? "" : dec_log.back());
  std::lock_guard lock(fifo->mutex);
  ASSERT_FALSE(fifo->fifo.slots.empty());
  EXPECT_EQ(fifo->fifo.slots.back().video.width, 320u);
  for (const Slot& slot : fifo->fifo.slots) EXPECT_TRUE(slot.video.cues.empty());  // moved into the payloads
}

// An encoder on its delay's tap hands each picture back to the delay's pool
// once coded: a steady delayed channel makes no fresh picture a frame.
// Whatever the machine's load, no more can be in flight than the tap's and
// the capture queue's places and the encoder's own; without the hand-back
// every aired frame would cost one.
TEST(DelayChain, AnEncoderOnItsDelaysTapHandsItsPicturesBack) {
  auto ndi = ndi::Ndi::load();
  ASSERT_TRUE(ndi) << ndi.error().full();
  StartSettings d =
      test::av_delay("test:320x240@25", "quorvel tap pool test " + std::to_string(getpid()), 1.0, 64, 200);
  const auto delay_stats = d.stats;
  auto delay = DelayEngine::start(*ndi, std::move(d));
  ASSERT_TRUE(delay) << delay.error().full();
  Feed feed = (*delay)->tap();
  const pool::SharedBuffers pictures = feed.pictures;
  ASSERT_NE(pictures, nullptr);

  config::EncoderSettings enc;
  enc.ndi.source = "delay";
  enc.srt.mode = "listener";  // nobody calls: the encoder codes regardless
  enc.srt.host = "127.0.0.1";
  enc.srt.port = test::free_udp_port();
  auto enc_stats = std::make_shared<engine::StatsCell>();
  auto encoder = engine::Engine::start(enc, std::nullopt, enc_stats, nullptr, std::move(feed));
  ASSERT_TRUE(encoder) << encoder.error().full();

  EXPECT_TRUE(test::eventually([&] { return delay_stats->snapshot().state == "delayed"; }, 10s))
      << delay_stats->snapshot().state;
  std::this_thread::sleep_for(2s);
  const std::uint64_t frames0 = enc_stats->snapshot().frames_in, fresh0 = pictures->fresh();
  std::this_thread::sleep_for(4s);
  const std::uint64_t frames1 = enc_stats->snapshot().frames_in, fresh1 = pictures->fresh();
  (*encoder)->stop();
  (*delay)->stop();

  const std::uint64_t coded = frames1 - frames0;
  ASSERT_GE(coded, 50u) << "the encoder took too few pictures to judge";
  EXPECT_LE(fresh1 - fresh0, kTapVideo + engine::kCaptureQueueMax + 3) << "over " << coded << " pictures";
}

// An encoder on its channel's delay, both started together, as a receiver
// sees it: through the start behind fill, a censor (silence and a black
// slate), a dump and its rebuild, a rollout with fill and a new build, the
// sound arrives as far ahead of its PCR as the pictures do, none of it late,
// and every black stretch of the pictures is silent for the same frames.
TEST(DelayChain, AnEncoderOnItsDelayKeepsTheSoundWithThePictures) {
  auto ndi = ndi::Ndi::load();
  ASSERT_TRUE(ndi) << ndi.error().full();
  const test::TempDir dir;
  const std::string file = dir / "out.ts";
  const std::uint16_t port = test::free_udp_port();
  test::Child receiver({"srt-live-transmit", "-q", "-a", "no",
                        "srt://:" + std::to_string(port) + "?mode=listener&latency=120", "file://con"},
                       file);
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(port); }, 5s)) << "srt-live-transmit does not listen";

  StartSettings d =
      test::av_delay("test:320x240@25", "quorvel av chain test " + std::to_string(getpid()), 1.5, 64, 200);
  const auto delay_stats = d.stats;
  auto delay = DelayEngine::start(*ndi, std::move(d));
  ASSERT_TRUE(delay) << delay.error().full();

  config::EncoderSettings enc;
  enc.ndi.source = "delay";
  enc.srt.mode = "caller";
  enc.srt.host = "127.0.0.1";
  enc.srt.port = port;
  enc.srt.latency_ms = 120;
  auto enc_stats = std::make_shared<engine::StatsCell>();
  auto encoder = engine::Engine::start(enc, std::nullopt, enc_stats, nullptr, (*delay)->tap());
  ASSERT_TRUE(encoder) << encoder.error().full();

  auto state = [&] { return delay_stats->snapshot().state; };
  auto settle = [&](const char* why) {
    EXPECT_TRUE(test::eventually([&] { return state() == "delayed"; }, 10s)) << why << ": " << state();
    std::this_thread::sleep_for(1s);
  };
  settle("the first build");
  (*delay)->command(Cmd{Cmd::Censor{0.6}});
  std::this_thread::sleep_for(2s);
  (*delay)->command(Cmd{Cmd::Dump{0.5, {}}});
  std::this_thread::sleep_for(300ms);
  settle("the rebuild after the dump");
  (*delay)->command(Cmd{Cmd::Rollout{}});
  EXPECT_TRUE(test::eventually([&] { return state() == "live"; }, 10s)) << state();
  std::this_thread::sleep_for(1s);
  (*delay)->command(Cmd{Cmd::Build{}});
  std::this_thread::sleep_for(300ms);
  settle("the build after the rollout");
  const engine::Stats during = enc_stats->snapshot();
  (*encoder)->stop();
  (*delay)->stop();
  receiver.kill(SIGKILL);

  EXPECT_LT(during.audio_trimmed_ms, 1024.0 * 1000 / 48000) << "programme sound cut at the start";
  const test::AvCheck av = test::check_av(test::read_file(file));
  ASSERT_GT(av.units.size(), 500u);
  const double video = av.median_ahead(true), audio = av.median_ahead(false);
  EXPECT_NEAR(audio, video, 100.0) << "sound " << audio << " ms ahead of its PCR, pictures " << video;
  // Sound placed a depth early reaches the pacer after its time, every
  // unit of it; a starved machine hands over a few units late at most.
  const std::size_t sound_units = static_cast<std::size_t>(
      std::count_if(av.units.begin(), av.units.end(), [](const test::UnitTiming& u) { return !u.video; }));
  EXPECT_LE(av.late_audio(), sound_units / 10) << "of " << sound_units << " sound units";

  // Black pictures: the fill of the builds and the rollout, and the slate.
  // Each such stretch is silent over the same frames, give or take two,
  // and the AAC frame of 1024 samples that holds each edge: silence is
  // judged a whole AAC frame at a time.
  const auto black = test::quiet_spans(av.pictures, 4);
  const auto silent = test::quiet_spans(av.sound, 8);
  ASSERT_GE(black.size(), 3u);
  constexpr double kFrame = 3600;     // 40 ms at 90 kHz
  constexpr double kAacFrame = 1920;  // 1024 samples at 48 kHz, in 90 kHz ticks
  for (const auto& [from, to] : black) {
    SCOPED_TRACE(testing::Message() << "black from " << from << " to " << to);
    const auto match = std::find_if(silent.begin(), silent.end(), [&](const auto& q) {
      return q.first < to && from < q.second;  // they overlap
    });
    ASSERT_NE(match, silent.end()) << "no silence beside it";
    EXPECT_NEAR(static_cast<double>(match->first), static_cast<double>(from), 2 * kFrame + kAacFrame);
    EXPECT_NEAR(static_cast<double>(match->second), static_cast<double>(to), 2 * kFrame + kAacFrame);
  }
}

}  // namespace
}  // namespace quorvel::delay
