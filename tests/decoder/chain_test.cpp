// The whole road of a picture: the test source through our encoder, SRT on
// loopback, our decoder and its NDI output to a receiver in another process,
// which reads each picture's counter stripe.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "decoder/decoder.hpp"
#include "encoder/engine.hpp"
#include "support/ndi_peer_recv.hpp"
#include "support/test_util.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// QUORVEL_CHAIN_S sets the length of the run (default 60 s).
int chain_seconds() {
  const char* v = std::getenv("QUORVEL_CHAIN_S");
  return v != nullptr && *v != '\0' ? std::max(5, std::atoi(v)) : 60;
}

// Where the counter sequence does not step by one.
struct Gap {
  std::size_t at;  // index of the picture after the gap
  std::optional<std::uint16_t> from, to;
};

std::vector<Gap> counter_gaps(const std::vector<test::PeerSeen::Video>& video) {
  std::vector<Gap> gaps;
  for (std::size_t i = 1; i < video.size(); ++i) {
    const auto& a = video[i - 1].counter;
    const auto& b = video[i].counter;
    if (!a || !b || static_cast<std::uint16_t>(*b - *a) != 1) gaps.push_back({i, a, b});
  }
  return gaps;
}

std::string describe(const std::vector<Gap>& gaps, const engine::Stats& enc, const decoder::DecStats& dec) {
  std::ostringstream out;
  out << gaps.size() << " gaps:";
  for (std::size_t i = 0; i < gaps.size() && i < 20; ++i) {
    const auto text = [](const std::optional<std::uint16_t>& c) { return c ? std::to_string(*c) : "unreadable"; };
    out << " [picture " << gaps[i].at << ": " << text(gaps[i].from) << " -> " << text(gaps[i].to) << "]";
  }
  out << "\nencoder: video_dropped " << enc.video_dropped << ", audio_dropped " << enc.audio_dropped
      << ", pacer dropped_units " << enc.pacer.dropped_units << ", late_units " << enc.pacer.late_units
      << ", link_dropped_groups " << enc.pacer.link_dropped_groups << ", srt packets_lost " << enc.srt.packets_lost
      << ", packets_dropped " << enc.srt.packets_dropped << ", reconnects " << enc.srt.reconnects
      << "\ndecoder: frames_dropped " << dec.frames_dropped << ", frames_late " << dec.frames_late
      << ", cc_errors " << dec.cc_errors << ", srt packets_lost " << dec.srt.packets_lost << ", packets_dropped "
      << dec.srt.packets_dropped << ", reconnects " << dec.srt.reconnects;
  return out.str();
}

TEST(EndToEnd, TestPatternThroughEncoderSrtAndDecoderHasNoCounterGap) {
  const int seconds = chain_seconds();
  auto ndi = ndi::Ndi::load();
  ASSERT_TRUE(ndi) << ndi.error().full();
  const std::uint16_t port = test::free_udp_port();
  const std::string name = "chain-test-" + std::to_string(getpid());

  config::DecoderConfig dec_cfg;
  dec_cfg.ndi_name = name;
  dec_cfg.srt.mode = "listener";
  dec_cfg.srt.port = port;
  dec_cfg.srt.latency_ms = 120;
  auto dec_stats = std::make_shared<decoder::SharedDecStats>();
  auto decoder = decoder::DecEngine::start(dec_cfg, *ndi, dec_stats, nullptr, config::ScteConfig{});
  ASSERT_TRUE(decoder) << decoder.error().full();

  test::PeerReceiver receiver(ndi::local_source_name(name), seconds);

  config::EncoderSettings enc_cfg;
  enc_cfg.ndi.source = "test:640x360@25";
  enc_cfg.srt.mode = "caller";
  enc_cfg.srt.host = "127.0.0.1";
  enc_cfg.srt.port = port;
  enc_cfg.srt.latency_ms = 120;
  auto enc_stats = std::make_shared<engine::StatsCell>();
  auto encoder = engine::Engine::start(enc_cfg, std::nullopt, enc_stats, nullptr, std::nullopt);
  ASSERT_TRUE(encoder) << encoder.error().full();

  const test::PeerSeen seen = receiver.wait(std::chrono::seconds(seconds + 40));
  const engine::Stats enc = enc_stats->snapshot();
  const decoder::DecStats dec = dec_stats->snapshot();
  (*encoder)->stop();
  (*decoder)->stop();

  ASSERT_TRUE(seen.ended) << "the receiving peer did not finish (exit " << seen.exit_code << ")";
  // Every picture of the run arrives, each one counter after the last, but
  // for those the receiving peer itself fell behind on (the runtime counts
  // them: a starved receiver's, not the chain's).
  EXPECT_GE(seen.video.size() + seen.lost_video, static_cast<std::size_t>(seconds - 1) * 25);
  const auto gaps = counter_gaps(seen.video);
  EXPECT_LE(seen.missing_counters(), seen.lost_video) << describe(gaps, enc, dec);
  for (const Gap& gap : gaps) EXPECT_TRUE(gap.from && gap.to) << "an unreadable picture: " << describe(gaps, enc, dec);
  ASSERT_FALSE(seen.video.empty());
  EXPECT_EQ(seen.video.back().width, 640u);
  EXPECT_EQ(seen.video.back().height, 360u);
  EXPECT_EQ(seen.video.back().fps_n, 25);
  EXPECT_EQ(seen.video.back().fps_d, 1);
  ASSERT_FALSE(seen.audio.empty());
  EXPECT_EQ(seen.audio.back().rate, 48000);
  EXPECT_EQ(seen.audio.back().channels, 2u);
  EXPECT_EQ(dec.frames_dropped, 0u);
}

}  // namespace
}  // namespace quorvel
