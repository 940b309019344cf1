// A real decoder's tap feeding the delay's ingest: pictures with a cue go
// into our encoder through its tap input, out as SCTE-35 over SRT on
// loopback, through our decoder, and the decoder's tap hands each picture to
// the ingest with the cues that fell due at it.
#include <unistd.h>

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
  auto encoder = engine::Engine::start(enc_cfg, std::nullopt, enc_stats, nullptr, Feed{std::move(vrx), std::move(arx)});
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

}  // namespace
}  // namespace quorvel::delay
