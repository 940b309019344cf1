#include "decoder/decoder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/prio.hpp"
#include "base/record.hpp"
#include "media/aenc.hpp"
#include "media/ts.hpp"
#include "media/venc.hpp"
#include "ndi/testsrc.hpp"
#include "srt/srt_out.hpp"
#include "support/audio_test_util.hpp"
#include "support/media_util.hpp"
#include "support/ndi_peer_recv.hpp"
#include "support/picture_timing.hpp"
#include "support/wake_baseline.hpp"

namespace quorvel::decoder {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::free_udp_port;
using test::Child;

// ffmpeg sending a 320x240 25 fps test picture with stereo 48 kHz AAC.
std::unique_ptr<Child> ffmpeg_sender(const std::string& url, const std::string& vcodec = "libx264") {
  std::vector<std::string> args{"timeout", "30", "ffmpeg", "-nostdin", "-loglevel", "error", "-re",
                                "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                                "-ac", "2", "-c:v", vcodec, "-pix_fmt", "yuv420p", "-g", "25"};
  if (vcodec == "libx264") {
    args.insert(args.end(), {"-profile:v", "baseline"});
  } else {
    args.insert(args.end(), {"-x265-params", "log-level=error:bframes=0"});
  }
  args.insert(args.end(), {"-c:a", "aac", "-t", "25", "-f", "mpegts", url});
  return std::make_unique<Child>(args);
}

// ---- Status record ----

TEST(DecStats, FreshJsonHasEveryKeyInOrder) {
  const json::Value v = record::to_value(DecStats{});
  const std::vector<std::string> keys{
      "state", "uptime_s", "srt", "ts", "ts_packets", "ts_mbps", "cc_errors", "pcr_count", "decoder_name",
      "scan", "width", "height", "fps_out", "frames_decoded", "decode_ms", "frames_out", "frames_late",
      "frames_dropped", "video_buffer_ms", "audio_rate", "audio_channels", "audio_frames", "meter",
      "audio_peak_hold", "av_offset_ms", "ndi_name", "timecode", "log", "scte_pid", "scte_sections",
      "scte_bad", "scte_emitted", "scte_last"};
  // The text keeps the record's order; the parsed value sorts its members.
  const std::string text = record::to_text(DecStats{}, json::Layout::compact);
  std::size_t at = 0;
  for (const auto& k : keys) {
    const auto found = text.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  EXPECT_EQ(v.size(), 33u);
  EXPECT_TRUE(v["log"].is_array());
  EXPECT_EQ(v["ts"]["video_pid"], 0);
  EXPECT_EQ(v["srt"]["connected"], false);
  EXPECT_EQ(v["srt"].size(), 11u);
  EXPECT_EQ(v["meter"]["peak_dbfs"][0], 0.0);
}

TEST(DecStats, LogKeepsTheLast200Lines) {
  DecStats s;
  for (int i = 1; i <= 250; ++i) s.log("line " + std::to_string(i));
  ASSERT_EQ(s.log_lines.size(), 200u);
  EXPECT_TRUE(s.log_lines.front().ends_with(" line 51"));
  EXPECT_TRUE(s.log_lines.back().ends_with(" line 250"));
  EXPECT_EQ(status::log_prefix(7), "00:00:07 ");
  EXPECT_EQ(status::log_prefix(-5), "00:00:00 ");
  EXPECT_EQ(status::log_prefix(86400 + 3600 * 13 + 61), "13:01:01 ");
}

TEST(DecStats, ResetShowsCountsFromTheBaseline) {
  DecStats s;
  s.frames_out = 1000;
  s.srt.reconnects = 4;
  s.fps_out = 25.0;
  s.reset();
  EXPECT_TRUE(s.log_lines.back().ends_with(" stats reset"));
  s.frames_out += 20;
  EXPECT_EQ(s.display().frames_out, 20u);
  EXPECT_EQ(s.display().srt.reconnects, 0u);
  EXPECT_EQ(s.display().fps_out, 25.0);
  EXPECT_FALSE(s.display().baseline);
  EXPECT_EQ(s.frames_out, 1020u);
  s.reset();
  EXPECT_EQ(s.display().frames_out, 0u);
  s.frames_out = 3;  // counters started again below the baseline
  EXPECT_EQ(s.display().frames_out, 0u);
}

// ---- Timestamps ----

TEST(Pts, ExtensionFollowsWrapsBothWays) {
  constexpr std::uint64_t k33 = std::uint64_t{1} << 33;
  PtsExtender x;
  EXPECT_EQ(x.extend(k33 - 592), k33 - 592);
  EXPECT_EQ(x.extend(100), k33 + 100);
  EXPECT_EQ(x.extend(k33 - 1592), k33 - 1592);
  EXPECT_EQ(x.extend(200), k33 + 200);
}

TEST(Pts, FrameRateFromStep) {
  const std::vector<std::pair<std::uint64_t, Rate>> rows{
      {1500, {60, 1}},   {1501, {60000, 1001}}, {1502, {60000, 1001}}, {1800, {50, 1}}, {3000, {30, 1}},
      {3003, {30000, 1001}}, {3600, {25, 1}},   {3002, {29, 1}},       {3753, {23, 1}}};
  for (const auto& [step, rate] : rows) EXPECT_EQ(rate_from_step(step), rate) << step;
  EXPECT_TRUE(timecode_from_pts(" PtS "));
  EXPECT_FALSE(timecode_from_pts("synthesize"));
  EXPECT_FALSE(timecode_from_pts(""));
}

TEST(Timeline, DueAndTimecodeFromTheAnchor) {
  Timeline tl;
  const auto now = Clock::now();
  const auto delay = 300ms;
  EXPECT_EQ(tl.due(90000, delay, now), now + delay);
  EXPECT_EQ(tl.due(90000 + 3600, delay, now), now + delay + 40ms);
  EXPECT_EQ(tl.due(90000 - 9000, delay, now), now + delay - 100ms);
  const std::int64_t tc = tl.anchor_tc;
  EXPECT_EQ(tl.timecode(180000, delay), tc + 10'000'000);
  EXPECT_EQ(tl.timecode(0, delay), tc - 10'000'000);
  EXPECT_EQ(tl.av_offset_ms(), 0.0);
  tl.video_pts = 9000;
  tl.video_at = now;
  tl.audio_pts = 0;
  tl.audio_at = now;
  EXPECT_DOUBLE_EQ(tl.av_offset_ms(), 100.0);
}

TEST(Timeline, QueuesHoldTheOutputDelay) {
  EXPECT_EQ(video_queue_capacity(0), kVideoQueue);
  EXPECT_GE(video_queue_capacity(300), 18u + 1);  // 300 ms at 60 fps
  EXPECT_GE(video_queue_capacity(5000), 300u + 1);
  EXPECT_EQ(audio_queue_capacity(0), kAudioQueue);
  EXPECT_GE(audio_queue_capacity(5000), 470u);  // 5 s of 1024-sample blocks at 96 kHz
}

// ---- The demux thread ----

// What the demux thread loses where no record field counts it shows in the
// event log with its count: payloads at the full payload queue, audio blocks
// and cues at their full queues, an over-long PES, a PES whose header points
// past its data, and a PMT with a bad CRC.
TEST(DemuxThread, LossesAreLoggedWithTheirCounts) {
  ts::TsConfig tc;
  tc.scte35_pid = 500;
  ts::Muxer mux(tc);
  ts::Bytes stream = mux.pat_pmt_packets();
  auto enc = aenc::AacEncoder::make(48000, 2, 128);
  ASSERT_TRUE(enc);
  auto frames = enc->push(test::sine(1000, 0.5, 48000, 2));
  ASSERT_TRUE(frames);
  ASSERT_GE(frames->size(), 30u);
  constexpr std::size_t kBlocks = 30;
  constexpr std::size_t kCues = 6;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::uint64_t pts = 90000 + i * 1920;
    const auto p = mux.audio((*frames)[i].data, pts);
    stream.insert(stream.end(), p.data.begin(), p.data.end());
    if (i < kCues) {
      scte::SpliceRequest r;
      r.event_id = static_cast<std::uint32_t>(100 + i);
      const auto c = mux.scte35(*scte::Cue::originate(r, i + 1).to_section(pts, 0, 4095), pts);
      stream.insert(stream.end(), c->data.begin(), c->data.end());
    }
  }
  // An audio PES past its bound, one whose header length points past its
  // data, then one good PES that completes the broken one.
  mux.pes_packets(*tc.audio_pid, ts::pes_packet(0xC0, ts::Bytes(demux::kMaxAudioPes + 1000, 0x11), 0, {}, true, false),
                  false, stream);
  const ts::Bytes broken{0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0x80, 0xF0, 0x21, 0x00, 0x01, 0x00, 0x01};
  mux.pes_packets(*tc.audio_pid, broken, false, stream);
  const auto last = mux.audio((*frames)[kBlocks].data, 90000 + kBlocks * 1920);
  stream.insert(stream.end(), last.data.begin(), last.data.end());
  // A PMT naming other PIDs with one bit flipped.
  ts::TsConfig other = tc;
  other.audio_pid = 0x300;
  ts::Bytes bad_pmt = ts::Muxer(other).pmt();
  bad_pmt[13] ^= 0x01;
  mux.section_packets(tc.pmt_pid, bad_pmt, stream);

  auto [payload_tx, payload_rx] = chan::bounded<srt_in::Payload>(1);
  ASSERT_TRUE(payload_tx.try_send({Clock::now(), stream}));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(payload_tx.try_send({Clock::now(), {0x47}}));
  auto [video_tx, video_rx] = chan::bounded<VFrame>(4);
  auto [audio_tx, audio_rx] = chan::bounded<ABlock>(2);
  auto [cue_tx, cue_rx] = chan::bounded<QueuedCue>(1);
  auto stats = std::make_shared<SharedDecStats>();
  DemuxArgs args;
  args.stop = std::make_shared<std::atomic<bool>>(false);
  args.stats = stats;
  args.payloads = std::move(payload_rx);
  args.video = std::move(video_tx);
  args.audio = std::move(audio_tx);
  args.cues = std::move(cue_tx);
  args.scte.enabled = true;
  args.scte.accept_from_srt = true;
  std::thread t([args = std::move(args)]() mutable { demux_thread(std::move(args)); });
  const std::vector<std::string> wanted{
      "5 SRT payloads lost at the full queue (5 in all)",
      fmt::format("{} audio blocks lost at the full queue ({} in all)", kBlocks - 1, kBlocks - 1),
      fmt::format("{} SCTE cues lost at the full queue ({} in all)", kCues - 1, kCues - 1),
      "1 PES discarded past their size bound (1 in all)",
      "1 PES without a start code or payload dropped (1 in all)",
      "1 PAT/PMT sections with a bad CRC ignored (1 in all)"};
  auto logged = [&](const std::string& line) { return stats->snapshot().recent_log_has(line, 200); };
  EXPECT_TRUE(eventually([&] { return std::all_of(wanted.begin(), wanted.end(), logged); }, 5s));
  payload_tx = {};  // the thread ends when its queue closes
  t.join();
  const DecStats s = stats->snapshot();
  for (const auto& line : wanted) EXPECT_TRUE(logged(line)) << line;
  EXPECT_EQ(s.audio_frames, kBlocks + 1);  // the last one completed when the stream stood still
  EXPECT_EQ(s.scte_sections, kCues);
  EXPECT_EQ(s.ts.audio_pid, *tc.audio_pid);  // the bad PMT was not applied
}

// ---- The engine with real peers ----

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = ndi::Ndi::load();
    ASSERT_TRUE(loaded) << loaded.error().full();
    ndi_ = std::make_unique<ndi::Ndi>(*loaded);
    port_ = free_udp_port();
    name_ = "dec-test-" + std::to_string(getpid()) + "-" + std::to_string(port_);
    cfg_.ndi_name = name_;
    cfg_.srt.mode = "listener";
    cfg_.srt.port = port_;
    cfg_.srt.latency_ms = 120;
    cfg_.output_delay_ms = 100;
  }

  void start() {
    auto e = DecEngine::start(cfg_, *ndi_, stats_, preview::Preview::make(160, 5), scte_);
    ASSERT_TRUE(e) << e.error().full();
    engine_ = std::move(*e);
  }

  std::string srt_url(const std::string& mode) const {
    std::string url = "srt://127.0.0.1:" + std::to_string(port_) + "?mode=" + mode + "&latency=120000&pkt_size=1316";
    if (!cfg_.srt.passphrase.empty()) url += "&passphrase=" + cfg_.srt.passphrase + "&pbkeylen=16";
    return url;
  }

  // What an NDI receiver sees of the decoder's source within `limit`.
  struct Seen {
    std::uint32_t width = 0, height = 0;
    std::int32_t fps_n = 0, fps_d = 0;
    std::int32_t rate = 0;
    std::uint32_t channels = 0;
    int pictures = 0, blocks = 0;
  };
  Seen watch(std::chrono::milliseconds limit, int pictures_wanted) {
    Seen seen;
    auto rx = ndi_->receiver(ndi::local_source_name(name_), "decoder-test");
    EXPECT_TRUE(rx) << rx.error().full();
    if (!rx) return seen;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && (seen.pictures < pictures_wanted || seen.blocks < 5)) {
      auto got = rx->capture(100);
      if (!got) continue;
      if (auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
        seen.width = v->width;
        seen.height = v->height;
        seen.fps_n = v->frame_rate_n;
        seen.fps_d = v->frame_rate_d;
        ++seen.pictures;
      } else if (auto* a = std::get_if<ndi::AudioFrame>(&*got)) {
        seen.rate = a->sample_rate;
        seen.channels = a->channels;
        ++seen.blocks;
      }
    }
    return seen;
  }

  DecStats stats() const { return stats_->snapshot(); }

  std::unique_ptr<ndi::Ndi> ndi_;
  std::uint16_t port_ = 0;
  std::string name_;
  config::DecoderConfig cfg_;
  config::ScteConfig scte_;
  std::shared_ptr<SharedDecStats> stats_ = std::make_shared<SharedDecStats>();
  std::unique_ptr<DecEngine> engine_;
};

// What ffmpeg sends is seen by a receiver in another process.
TEST_F(Engine, ListenerDecodesH264AndAacToNdi) {
  start();
  EXPECT_TRUE(eventually([&] { return stats().state == "waiting for SRT"; }, 3s));
  test::PeerReceiver receiver(ndi::local_source_name(name_), 3);
  auto peer = ffmpeg_sender(srt_url("caller"));
  const test::PeerSeen seen = receiver.wait(40s);
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.exit_code, 0);
  // 3 s at 25 fps: at least a second of them however the machine held up
  // the decoder or the peer.
  ASSERT_GE(seen.video.size(), 25u);
  // At the stream's rate: the pictures the peer saw, and those the runtime
  // lost to it, over the span of the stamps the runtime gave them as the
  // decoder sent them (a stall moves both ends of a span of three seconds
  // by a few hundred ms at most; a unit a second, or half the rate, is far
  // off).
  const double sent_s = static_cast<double>(seen.video.back().stamp - seen.video.front().stamp) / 1e7;
  const auto pictures = static_cast<double>(seen.video.size() + seen.lost_video);
  EXPECT_NEAR((pictures - 1) / sent_s, 25.0, 4.0) << pictures << " pictures in " << sent_s << " s";
  for (const auto& v : seen.video) {
    EXPECT_EQ(v.width, 320u);
    EXPECT_EQ(v.height, 240u);
    EXPECT_EQ(v.fps_n, 25);
    EXPECT_EQ(v.fps_d, 1);
  }
  ASSERT_FALSE(seen.audio.empty());  // blocks of several AAC frames each, as ffmpeg packs them
  std::size_t samples = 0;
  for (const auto& a : seen.audio) {
    EXPECT_EQ(a.rate, 48000);
    EXPECT_EQ(a.channels, 2u);
    samples += a.samples;
  }
  // The sound keeps up with the pictures, not a unit a second: at least
  // half their duration (counting the blocks lost to the peer as the size
  // of those it got).
  const double lost_samples = static_cast<double>(seen.lost_audio * samples) / static_cast<double>(seen.audio.size());
  EXPECT_GT((static_cast<double>(samples) + lost_samples) / 48000.0, pictures / 25.0 / 2)
      << samples << " samples, " << seen.lost_audio << " blocks lost";
  EXPECT_TRUE(eventually([&] { return stats().state == "running"; }, 5s)) << stats().state;
  const DecStats s = stats();
  EXPECT_EQ(s.ts.video_codec, "H.264");
  EXPECT_EQ(s.ts.audio_codec, "AAC");
  EXPECT_TRUE(s.srt.connected);
  EXPECT_GT(s.frames_out, 0u);
  EXPECT_EQ(s.audio_rate, 48000u);
  EXPECT_EQ(s.width, 320u);
  EXPECT_EQ(s.scan, "progressive");
  EXPECT_FALSE(s.decoder_name.empty());
  bool program_line = false;
  for (const auto& line : s.log_lines) program_line |= line.find("program: H.264 on PID") != std::string::npos;
  EXPECT_TRUE(program_line);

  const auto t0 = Clock::now();
  engine_->stop();
  EXPECT_LT(Clock::now() - t0, 3500ms);
  EXPECT_EQ(stats().state, "stopped");
  EXPECT_TRUE(stats().log_lines.back().find("stopped after ") != std::string::npos);
}

// An ordinary High-profile feed with B-frames: its pictures leave the
// decoder in presentation order, one frame apart on the output timeline and
// evenly on the wall clock, at the stream's rate, and none is counted late
// that the machine did not hold up.
TEST_F(Engine, BFramePicturesGoOutEvenlyInPresentationOrder) {
  cfg_.output_delay_ms = 300;
  cfg_.timecode = "pts";
  start();
  test::Child peer(test::bframe_feed(srt_url("caller"), "320x240", 30, 8, 3));
  // A thread like the output's sleeping to a 30 fps grid beside it: how
  // late this machine lets such a thread go out meanwhile.
  test::WakeBaseline machine(1e9 / 30, [] { (void)prio::raise_thread_realtime(); },
                             test::monotonic_ns() + 100'000'000);
  const auto seen = test::watch_pictures(*ndi_, ndi::local_source_name(name_), 150, 30s);
  std::vector<double> machine_late = machine.lateness_us();
  ASSERT_GE(seen.size(), 150u);
  // PTS timecodes: 3000 ticks are 333,333.3 units of 100 ns.
  std::size_t backwards = 0, uneven = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const std::int64_t step = seen[i].timecode - seen[i - 1].timecode;
    backwards += step <= 0;
    uneven += step != 333333 && step != 333334;
  }
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(uneven, 0u);
  std::size_t off_rate = 0;
  for (std::size_t i = 5; i < seen.size(); ++i) off_rate += seen[i].fps_n != 30 || seen[i].fps_d != 1;
  EXPECT_EQ(off_rate, 0u);
  // Evenly: each picture against its slot, the wall-clock instant its
  // timecode names (the output's anchor plus its PTS), by the runtime's
  // stamp of its send. None leaves before its slot (sent as it leaves the
  // decoder, pictures go out in clumps, up to the 300 ms delay early), and
  // nine in ten within half a frame of it, as far as a thread like the
  // output's was let go out on time here.
  std::vector<double> late_ms;
  for (const auto& p : seen) late_ms.push_back(static_cast<double>(p.timestamp - p.timecode) / 1e4);
  std::sort(late_ms.begin(), late_ms.end());
  std::sort(machine_late.begin(), machine_late.end());
  const double machine_p90_ms = test::percentile(machine_late, 0.9) / 1000.0;
  EXPECT_GT(late_ms.front(), -5.0) << "a picture left before its slot";
  EXPECT_LT(test::percentile(late_ms, 0.9), 17.0 + machine_p90_ms)
      << "the machine's own sleeper: nine in ten within " << machine_p90_ms << " ms";
  ASSERT_TRUE(eventually([&] { return stats().frames_out >= seen.size(); }, 5s));
  const DecStats s = stats();
  // Late by over 100 ms: no more pictures than the sleeper beside had
  // wake-ups that late.
  const auto machine_late_wakes = static_cast<std::uint64_t>(
      std::count_if(machine_late.begin(), machine_late.end(), [](double us) { return us > 100'000.0; }));
  EXPECT_LE(s.frames_late, machine_late_wakes) << "of " << s.frames_out << " pictures";
  EXPECT_EQ(s.frames_dropped, 0u);
}

TEST_F(Engine, CallerWithPassphraseDecodesFromAListener) {
  cfg_.srt.mode = "caller";
  cfg_.srt.host = " 127.0.0.1 ";
  cfg_.srt.passphrase = "correct-horse-battery";
  auto peer = ffmpeg_sender(srt_url("listener"));
  start();
  const Seen seen = watch(15s, 10);
  EXPECT_EQ(seen.width, 320u);
  EXPECT_EQ(seen.channels, 2u);
  EXPECT_EQ(stats().srt.peer, "127.0.0.1:" + std::to_string(port_));
}

// A caller with a wrong passphrase, then one with none, at the decoder's
// listener: each refusal shows in the record as a failed attempt naming the
// caller and libsrt's reason, the listener keeps listening, and libsrt's
// lines for the refusals reach the process log once per 10 s for each
// reason, not once per attempt.
TEST_F(Engine, RefusedCallersShowInTheRecordAndLogOncePer10s) {
  std::ostringstream process_log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(process_log);
  spdlog::default_logger()->sinks().push_back(sink);
  struct Unhook {
    std::shared_ptr<spdlog::sinks::sink> sink;
    ~Unhook() { std::erase(spdlog::default_logger()->sinks(), sink); }
  } unhook{sink};

  cfg_.srt.passphrase = "correct-horse-battery";
  start();
  struct Row {
    const char* passphrase;
    const char* reason;
  };
  std::uint64_t attempts = 0;
  std::size_t allowed = 0;  // lines for the refusals, once per reason in each 10 s
  for (const Row row : {Row{"a-wrong-passphrase", "Incorrect passphrase"},
                        Row{"", "Password required or unexpected"}}) {
    SCOPED_TRACE(row.reason);
    const auto began = Clock::now();
    config::SrtConfig sc;
    sc.mode = "caller";
    sc.host = "127.0.0.1";
    sc.port = port_;
    sc.latency_ms = 120;
    sc.passphrase = row.passphrase;
    const std::uint64_t before = stats().srt.reconnects;
    auto sender = srt_out::SrtSender::start(sc);
    ASSERT_TRUE(sender);
    // Our sender calls again a second after each refusal.
    ASSERT_TRUE(eventually([&] { return stats().srt.reconnects >= before + 3; }, 30s))
        << stats().srt.last_error;
    const DecStats s = stats();
    attempts += s.srt.reconnects - before;
    allowed += 1 + static_cast<std::size_t>((Clock::now() - began) / 10s);
    EXPECT_FALSE(s.srt.connected);
    EXPECT_EQ(s.srt.last_error.rfind("connect: caller 127.0.0.1:", 0), 0u) << s.srt.last_error;
    EXPECT_TRUE(s.srt.last_error.ends_with(std::string(": ") + row.reason)) << s.srt.last_error;
  }
  spdlog::default_logger()->flush();
  const std::string text = process_log.str();
  std::size_t refusals = 0;
  for (std::size_t at = text.find("connection rejected due to"); at != std::string::npos;
       at = text.find("connection rejected due to", at + 1))
    ++refusals;
  EXPECT_GE(refusals, 1u) << text;
  EXPECT_LE(refusals, allowed) << text;
  EXPECT_LT(refusals, attempts) << text;

  // The right passphrase still gets in.
  config::SrtConfig good;
  good.mode = "caller";
  good.host = "127.0.0.1";
  good.port = port_;
  good.latency_ms = 120;
  good.passphrase = cfg_.srt.passphrase;
  auto sender = srt_out::SrtSender::start(good);
  ASSERT_TRUE(sender);
  EXPECT_TRUE(eventually([&] { return stats().srt.connected; }, 10s)) << stats().srt.last_error;
  EXPECT_TRUE(stats().srt.last_error.empty());
}

TEST_F(Engine, HevcThroughLibde265) {
  cfg_.hw = "software";
  start();
  auto peer = ffmpeg_sender(srt_url("caller"), "libx265");
  const Seen seen = watch(20s, 10);
  EXPECT_EQ(seen.width, 320u);
  EXPECT_EQ(seen.height, 240u);
  EXPECT_EQ(stats().ts.video_codec, "HEVC");
}

TEST_F(Engine, ReconnectsAfterThePeerVanishes) {
  start();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t before = stats().frames_out;
    auto peer = ffmpeg_sender(srt_url("caller"));
    ASSERT_TRUE(eventually([&] { return stats().srt.connected && stats().frames_out > before + 10; }, 15s)) << round;
    if (round == 0) {
      ASSERT_TRUE(eventually([&] { return stats().srt.recv_mbps > 0.0; }, 5s));
    }
    // A peer that vanishes, then one that closes in order, by turns.
    peer->kill(round % 2 == 0 ? SIGKILL : SIGTERM);
    ASSERT_TRUE(eventually([&] { return !stats().srt.connected; }, 15s)) << round;
    EXPECT_EQ(stats().srt.recv_mbps, 0.0) << round;  // no rate while down
  }
  EXPECT_GE(stats().srt.reconnects, std::uint64_t{kRounds});
}

TEST_F(Engine, StopWithoutAPeerEndsEveryThread) {
  cfg_.srt.mode = "caller";  // nobody listens
  start();
  EXPECT_TRUE(eventually([&] { return stats().srt.reconnects >= 1; }, 5s));
  EXPECT_TRUE(stats().srt.last_error.starts_with("connect: ")) << stats().srt.last_error;
  EXPECT_EQ(stats().state, "waiting for SRT");
  engine_->stop();
  EXPECT_EQ(stats().state, "stopped");
}

TEST_F(Engine, NdiSenderFailureLeavesStarting) {
  cfg_.ndi_name = "";  // the runtime refuses a sender without a name
  auto e = DecEngine::start(cfg_, *ndi_, stats_, nullptr, scte_);
  ASSERT_FALSE(e);
  EXPECT_EQ(stats().state, "starting");
  EXPECT_EQ(stats().log_lines.size(), 1u);
}

// A TS of `frames` 160x120 H.264 pictures at 25 fps from our own writer,
// picture i showing the test source's counter i, with a splice_insert
// section (event 77) after picture `cue_at` and, when asked, a burst of junk
// between pictures.
std::vector<std::uint8_t> our_stream(int frames, int cue_at, bool junk) {
  config::VideoConfig vc;
  vc.profile = "baseline";
  auto enc = venc::VideoEncoder::make(160, 120, 25, 1, vc);
  EXPECT_TRUE(enc) << enc.error().full();
  ts::TsConfig tc;
  tc.audio_pid.reset();
  tc.scte35_pid = 500;
  ts::Muxer mux(tc);
  std::vector<std::uint8_t> out;
  const testsrc::Generator pattern(testsrc::Spec{160, 120, 25, 1, false});
  std::vector<std::uint8_t> pic(pattern.picture_bytes());
  std::uint32_t noise = 12345;
  for (int i = 0; i < frames; ++i) {
    const std::uint64_t pts = 90000 + std::uint64_t(i) * 3600;
    if (i % 10 == 0) {
      const auto psi = mux.psi_packets();
      out.insert(out.end(), psi.begin(), psi.end());
    }
    pattern.draw(static_cast<std::uint64_t>(i), pic);
    auto e = enc->encode(pic, static_cast<std::int64_t>(pts));
    if (e && *e) {
      const auto p = mux.video((*e)->bytes, pts, pts, (*e)->key);
      out.insert(out.end(), p.data.begin(), p.data.end());
    }
    if (i == cue_at) {
      scte::SpliceRequest r;
      r.event_id = 77;
      const auto section = scte::Cue::originate(r, 1).to_section(pts, 0, 4095);
      const auto p = mux.scte35(*section, pts);
      out.insert(out.end(), p->data.begin(), p->data.end());
    }
    if (junk && i % 7 == 3) {
      for (int k = 0; k < 301; ++k) {
        noise = noise * 1103515245u + 12345u;
        out.push_back(static_cast<std::uint8_t>(noise >> 16));
      }
    }
  }
  return out;
}

// Our SRT sender calling `port`, once connected (empty when it does not connect).
std::unique_ptr<srt_out::SrtSender> connected_sender(std::uint16_t port) {
  config::SrtConfig sc;
  sc.mode = "caller";
  sc.host = "127.0.0.1";
  sc.port = port;
  sc.latency_ms = 120;
  auto sender = srt_out::SrtSender::start(sc);
  if (!sender) return nullptr;
  if (!eventually([&] { return (*sender)->stats()->snapshot().connected; }, 5s)) return nullptr;
  return std::move(*sender);
}

// Sends `ts` into `tx` in odd-sized datagrams (packets are cut across
// them): spread evenly over `over` when given (the stream's own duration, so
// the decoder is not flooded past its queues), otherwise about one
// picture's worth every 40 ms.
void feed(const chan::Sender<srt_out::Datagram>& tx, const std::vector<std::uint8_t>& ts,
          std::optional<Clock::duration> over = std::nullopt) {
  constexpr std::size_t kChunk = 1000;
  const std::size_t chunks = (ts.size() + kChunk - 1) / kChunk;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t at = i * kChunk;
    const std::size_t n = std::min(kChunk, ts.size() - at);
    tx.send(srt_out::Datagram(ts.begin() + static_cast<std::ptrdiff_t>(at),
                              ts.begin() + static_cast<std::ptrdiff_t>(at + n)));
    if (over)
      std::this_thread::sleep_until(start + *over * static_cast<std::int64_t>(i + 1) / static_cast<std::int64_t>(chunks));
    else if (i % 2 == 1)
      std::this_thread::sleep_for(20ms);
  }
}

// Sends `ts` to our listener through our SRT sender, as `feed` does.
void send_stream(std::uint16_t port, const std::vector<std::uint8_t>& ts,
                 std::optional<Clock::duration> over = std::nullopt) {
  const auto sender = connected_sender(port);
  ASSERT_TRUE(sender);
  const auto tx = sender->take_sender();
  feed(tx, ts, over);
  std::this_thread::sleep_for(1s);
}

TEST_F(Engine, SpliceInsertArrivesAsNdiMetadataAmidJunk) {
  scte_.enabled = true;
  start();
  auto rx = ndi_->receiver(ndi::local_source_name(name_), "decoder-test");
  ASSERT_TRUE(rx);
  // At the stream's own rate (75 pictures, 3 s): nothing is lost at the
  // decoder's queues, so the cue can be placed among the pictures.
  const auto stream = our_stream(75, 30, true);
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    send_stream(port_, stream, 3s);
    fed = true;
  });
  // The counters of the pictures received before the metadata.
  std::vector<std::optional<std::uint16_t>> before_cue;
  std::string metadata;
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until && (metadata.empty() || !fed)) {
    auto got = rx->capture(100);
    if (!got) continue;
    if (auto* v = std::get_if<ndi::VideoFrame>(&*got); v && metadata.empty())
      before_cue.push_back(testsrc::read_counter(*v));
    if (auto* m = std::get_if<ndi::Metadata>(&*got); m && metadata.empty()) metadata = m->text;
  }
  feeder.join();
  EXPECT_NE(metadata.find("<vancData"), std::string::npos) << metadata;
  ASSERT_TRUE(scte::read_vanc_user_data(metadata));
  // The cue goes out right after the first picture that reaches the one it
  // followed (picture 30, or the next one the junk left decodable), and not
  // before.
  ASSERT_FALSE(before_cue.empty());
  ASSERT_TRUE(before_cue.back().has_value());
  EXPECT_GE(*before_cue.back(), 30);
  for (std::size_t i = 0; i + 1 < before_cue.size(); ++i) {
    if (before_cue[i]) {
      EXPECT_LT(*before_cue[i], 30) << "picture " << i << " before the cue";
    }
  }
  const DecStats s = stats();
  EXPECT_EQ(s.frames_dropped, 0u);
  EXPECT_EQ(s.scte_sections, 1u);
  EXPECT_EQ(s.scte_emitted, 1u);
  EXPECT_EQ(s.scte_pid, 500);
  EXPECT_TRUE(s.scte_last.starts_with("splice_insert id 77")) << s.scte_last;
  EXPECT_GT(s.cc_errors, 0u);  // the junk is seen as damage, nothing worse
  bool logged = false;
  for (const auto& line : s.log_lines) logged |= line.find("SCTE-35 → NDI: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

// `seconds` of ffmpeg's test picture (320x240 at 25 fps, stereo AAC) as a
// TS, its timestamps from 1.4 s + `offset_s`.
std::vector<std::uint8_t> encoded_stretch(int offset_s, int seconds) {
  const test::TempDir dir;
  const std::string cmd =
      "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
      "-i sine=frequency=1000:sample_rate=48000 -ac 2 -t " + std::to_string(seconds) +
      " -c:v libx264 -profile:v baseline -tune zerolatency -pix_fmt yuv420p -g 25 -c:a aac -output_ts_offset " +
      std::to_string(offset_s) + " -f mpegts " + dir / "stretch.ts";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return test::read_file(dir / "stretch.ts");
}

std::size_t log_count(const DecStats& s, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(s.log_lines.begin(), s.log_lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// The sender stays connected but stops sending for 4 s, resumes with
// timestamps that moved on with the pause, then once more with timestamps
// 30 s further on. Each stretch goes out at its own rate when its
// timestamps say, so the pause is the one the timestamps show, however
// slowly the machine encodes or starts a program.
TEST_F(Engine, StreamThatStopsWhileTheConnectionStays) {
  const auto first = encoded_stretch(0, 2);    // pictures at 1.4 s to 3.4 s
  const auto resumed = encoded_stretch(6, 2);  // 7.4 s to 9.4 s
  const auto jumped = encoded_stretch(40, 2);  // 41.4 s to 43.4 s, about 30 s early
  start();
  const auto sender = connected_sender(port_);
  ASSERT_TRUE(sender);
  const auto tx = sender->take_sender();

  const auto began = Clock::now();
  feed(tx, first, 2s);
  const auto resume_at = began + 6s;
  ASSERT_TRUE(eventually([&] { return stats().state == "running"; }, 3s)) << stats().state;
  // Within the pause: the output rate falls to 0 and the meter to its floor,
  // while the connection and the block's state stay.
  const auto silent = [](const DecStats& s) {
    return s.meter.peak_dbfs == std::array{-100.0, -100.0} && s.meter.rms_dbfs == std::array{-100.0, -100.0};
  };
  EXPECT_TRUE(eventually([&] { const DecStats s = stats(); return silent(s) && s.fps_out == 0.0; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(resume_at - Clock::now())))
      << "fps_out " << stats().fps_out << ", meter " << stats().meter.peak_dbfs[0];
  const DecStats during = stats();
  EXPECT_TRUE(during.srt.connected);
  EXPECT_EQ(during.srt.reconnects, 0u);
  EXPECT_EQ(during.state, "running");
  // All 50 pictures went out, the last one too, without waiting for the
  // stream to resume.
  EXPECT_EQ(during.frames_decoded, 50u);
  EXPECT_EQ(during.frames_out, 50u);
  std::this_thread::sleep_until(resume_at);

  // Timestamps that moved on with the wall clock keep the timeline.
  std::thread resume([&] { feed(tx, resumed, 2s); });
  EXPECT_TRUE(eventually([&] { const DecStats s = stats(); return !silent(s) && s.fps_out > 10.0; }, 10s))
      << "fps_out " << stats().fps_out;
  resume.join();
  EXPECT_EQ(log_count(stats(), "re-anchored"), 0u);

  // Timestamps far ahead of the wall clock re-anchor it once; nothing is
  // held for the 30 s they jumped.
  std::this_thread::sleep_for(1s);
  const std::uint64_t before_jump = stats().frames_out;
  feed(tx, jumped, 2s);
  EXPECT_TRUE(eventually([&] { return stats().frames_out >= before_jump + 40; }, 15s))
      << stats().frames_out - before_jump;
  const DecStats after = stats();
  EXPECT_EQ(log_count(after, "PTS jump: output timeline re-anchored"), 1u);
  EXPECT_EQ(log_count(after, "output fell 3 s behind"), 0u);
  EXPECT_TRUE(after.srt.connected);
  EXPECT_EQ(after.srt.reconnects, 0u);
  EXPECT_EQ(after.frames_dropped, 0u);
}

TEST_F(Engine, AudioFlowsWhileTheVideoDecoderCannotOpen) {
  cfg_.hw = "nvdec";  // no GPU here: every open fails
  start();
  auto peer = ffmpeg_sender(srt_url("caller"));
  auto rx = ndi_->receiver(ndi::local_source_name(name_), "decoder-test");
  ASSERT_TRUE(rx);
  // The sound after the first block until 4 s of it came (or 20 s passed),
  // and the stamps the runtime gave the blocks as the decoder sent them.
  std::size_t samples = 0, blocks = 0;
  int pictures = 0;
  std::optional<std::int64_t> first, last;
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until && samples < 48000u * 4) {
    auto got = rx->capture(100);
    if (!got) continue;
    if (auto* a = std::get_if<ndi::AudioFrame>(&*got)) {
      if (first) {
        samples += a->samples.size() / std::max<std::uint32_t>(a->channels, 1);
        ++blocks;
      } else {
        first = a->timestamp;
      }
      last = a->timestamp;
    }
    if (std::holds_alternative<ndi::VideoFrame>(*got)) ++pictures;
  }
  ASSERT_TRUE(first);
  ASSERT_GT(blocks, 0u);
  // About real time, not a unit a second: the samples sent per second of
  // sending (counting blocks the runtime lost to this receiver at the size
  // of those it got).
  const auto lost = rx->counts();
  ASSERT_TRUE(lost);
  const double lost_samples = static_cast<double>(lost->dropped.audio_frames) * static_cast<double>(samples) /
                              static_cast<double>(blocks);
  const double sent_s = static_cast<double>(*last - *first) / 1e7;
  EXPECT_NEAR((static_cast<double>(samples) + lost_samples) / 48000.0 / sent_s, 1.0, 0.25)
      << samples << " samples in " << sent_s << " s, " << lost->dropped.audio_frames << " blocks lost";
  EXPECT_EQ(pictures, 0);
  const DecStats s = stats();
  bool logged = false;
  for (const auto& line : s.log_lines) logged |= line.find("NVDEC requested but unavailable") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(s.state, "decoding");
}

TEST_F(Engine, SwitchFromH264ToHevcMidStream) {
  cfg_.hw = "software";
  test::TempDir dir;
  for (const auto& [name, codec] : {std::pair{"a.ts", "libx264"}, std::pair{"b.ts", "libx265"}}) {
    const std::string extra = std::string(codec) == "libx264" ? "-profile:v baseline" : "-x265-params log-level=error";
    const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                            "-t 3 -c:v " + std::string(codec) + " " + extra + " -pix_fmt yuv420p -g 25 -f mpegts " +
                            dir / name;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  auto stream = test::read_file(dir / "a.ts");
  const auto hevc = test::read_file(dir / "b.ts");
  stream.insert(stream.end(), hevc.begin(), hevc.end());
  start();
  send_stream(port_, stream);
  ASSERT_TRUE(eventually([&] { return stats().ts.video_codec == "HEVC"; }, 5s));
  // Both halves decode, 75 pictures each: the HEVC ones after the switch
  // (on a busy machine the last of them some time after they were sent).
  EXPECT_TRUE(eventually([&] { return stats().frames_decoded > 100; }, 15s)) << stats().frames_decoded;
  const DecStats s = stats();
  bool h264 = false, h265 = false;
  for (const auto& line : s.log_lines) {
    h264 |= line.find("video decoder: OpenH264") != std::string::npos;
    h265 |= line.find("video decoder: libde265") != std::string::npos;
  }
  EXPECT_TRUE(h264);
  EXPECT_TRUE(h265);
}

TEST_F(Engine, ProgrammeMatchesWhatFfprobeSees) {
  test::TempDir dir;
  const std::string file = dir / "p.ts";
  const std::string cmd =
      "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
      "-i sine=sample_rate=44100 -ac 1 -t 3 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -c:a aac "
      "-mpegts_pmt_start_pid 0x200 -mpegts_start_pid 0x300 -f mpegts " + file;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string probe = test::run("ffprobe -v error -show_entries stream=id,codec_name -of csv=p=0 " + file);
  EXPECT_NE(probe.find("h264,0x300"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac,0x301"), std::string::npos) << probe;
  start();
  send_stream(port_, test::read_file(file));
  ASSERT_TRUE(eventually([&] { return stats().audio_frames > 0; }, 5s));
  const DecStats s = stats();
  EXPECT_EQ(s.ts.pmt_pid, 0x200);
  EXPECT_EQ(s.ts.video_pid, 0x300);
  EXPECT_EQ(s.ts.video_codec, "H.264");
  EXPECT_EQ(s.ts.audio_pid, 0x301);
  EXPECT_EQ(s.ts.audio_codec, "AAC");
  EXPECT_EQ(s.audio_rate, 44100u);
  EXPECT_EQ(s.audio_channels, 2u);  // mono is spread to both channels
}

// An output delay above the 3 s jump window holds every picture for the
// delay instead of re-anchoring on each one.
TEST_F(Engine, LongOutputDelayIsHeldNotTakenForAJump) {
  cfg_.output_delay_ms = 3500;
  start();
  auto peer = ffmpeg_sender(srt_url("caller"));
  ASSERT_TRUE(eventually([&] { return stats().frames_out > 25; }, 20s));
  const DecStats s = stats();
  for (const auto& line : s.log_lines) EXPECT_EQ(line.find("re-anchored"), std::string::npos) << line;
  EXPECT_EQ(s.frames_dropped, 0u);  // the queue holds 3.5 s of pictures
  EXPECT_GT(s.video_buffer_ms, 2000.0);
}

TEST_F(Engine, TwoTapsEachGetEveryPictureAndAClosedOneIsPassedOver) {
  start();
  delay::Feed first = engine_->tap();
  delay::Feed second = engine_->tap();
  delay::Feed unread = engine_->tap();  // never read: fills and loses, nothing slows
  // Closed by its reader: the output skips it before copying anything, so
  // nothing is offered to it and nothing counts as dropped there.
  delay::Feed closed = engine_->tap();
  closed.video.close();
  closed.audio.close();
  auto peer = ffmpeg_sender(srt_url("caller"));
  std::vector<std::uint64_t> seqs[2];
  const auto until = Clock::now() + 15s;
  while (Clock::now() < until && (seqs[0].size() < 30 || seqs[1].size() < 30)) {
    for (int i = 0; i < 2; ++i) {
      delay::Feed& t = i == 0 ? first : second;
      while (auto v = t.video.try_recv()) {
        EXPECT_EQ(ndi::fourcc_str(v->fourcc), "DEC ");
        EXPECT_EQ(v->width, 320u);
        EXPECT_EQ(v->data.size(), 320u * 240 * 3 / 2);
        seqs[i].push_back(v->seq);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& list : seqs) {
    ASSERT_GE(list.size(), 30u);
    for (std::size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k], k);  // no gaps
  }
  EXPECT_EQ(unread.video.size(), delay::kTapVideo);
  EXPECT_GT(first.audio.size() + second.audio.size(), 0u);
  EXPECT_EQ(closed.video.dropped(), 0u);
  EXPECT_EQ(closed.audio.dropped(), 0u);
}

}  // namespace
}  // namespace quorvel::decoder
