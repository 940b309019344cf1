// Lip sync through every road a programme takes, judged as a viewer would:
// a source flashes its picture for one frame every 2 s and beeps over that
// frame, and each flash is paired with its beep by the presentation times
// the program stamped (the PTS of what an SRT receiver got, the stamps of an
// NDI output).
//
// One table of source shapes (sound blocks of one frame, 1024 samples,
// 100 ms and 160 ms, a picture left out every 125, 44.1 kHz, 1080p at
// 30000/1001, a sender that stalls), each sent at once through the encoder fed straight, a delay
// with an encoder started beside it, a second encoder started on that delay
// 10 s later, and a delay worked by an operator (dump, cough, censor with
// silence and slate, rollout, build); then ffmpeg's own streams into the
// decoder, and the whole gateway.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "decoder/decoder.hpp"
#include "delay/delay.hpp"
#include "encoder/engine.hpp"
#include "support/av_delay.hpp"
#include "support/lip_sync.hpp"
#include "support/test_util.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

// What a viewer notices: sound more than 45 ms early or 90 ms late.
constexpr double kEarly = -45.0, kLate = 90.0;

std::string unique(const std::string& what) { return fmt::format("quorvel lip {} {}", what, getpid()); }

// An encoder with its SRT receiver (srt-live-transmit writing a file).
class Road {
 public:
  Road(std::string label, const test::TempDir& dir) : label_(std::move(label)), file_(dir / (label_ + ".ts")) {
    port_ = test::free_udp_port();
    receiver_ = std::make_unique<test::Child>(
        std::vector<std::string>{"srt-live-transmit", "-q", "-a", "no",
                                 "srt://:" + std::to_string(port_) + "?mode=listener&latency=120", "file://con"},
        file_);
    listening_ = test::eventually([&] { return test::udp_port_bound(port_); }, 5s);
  }

  // Starts the encoder on an NDI source, or on a tap when one is given.
  bool start(const std::string& source, std::optional<Feed> tap = std::nullopt) {
    config::EncoderSettings enc;
    enc.ndi.source = tap ? "delay" : source;
    enc.srt.mode = "caller";
    enc.srt.host = "127.0.0.1";
    enc.srt.port = port_;
    enc.srt.latency_ms = 120;
    std::optional<ndi::Ndi> ndi;
    if (!tap) {
      auto loaded = ndi::Ndi::load();
      if (!loaded) return false;
      ndi = *loaded;
    }
    auto e = engine::Engine::start(enc, ndi, stats_, nullptr, std::move(tap));
    if (!e) return false;
    encoder_ = std::move(*e);
    return true;
  }

  // The programme's clock (PTS seconds) of the picture being encoded.
  double clock() const { return 3600.0 + stats_->snapshot().video_clock_s; }

  // Notes the sound cut so far once a second of it is encoded, so that the
  // cut at the start (sound before the first picture) is not counted.
  void note_settled() {
    const engine::Stats s = stats_->snapshot();
    if (std::isnan(trim_base_) && s.audio_clock_s >= 1.0) trim_base_ = s.audio_trimmed_ms;
  }

  void stop() {
    if (encoder_) {
      const engine::Stats s = stats_->snapshot();
      trimmed_ = s.audio_trimmed_ms - (std::isnan(trim_base_) ? 0.0 : trim_base_);
      silence_ = s.silence_inserted_ms;
      dropped_ = s.video_dropped;
      encoder_->stop();
      encoder_.reset();
    }
    if (receiver_) {
      receiver_->kill(SIGKILL);
      receiver_.reset();
    }
  }

  test::LipPairs pairs(double frame_s, const std::vector<test::LipSpan>& cut = {}) const {
    const test::LipMarks m = test::ts_marks(test::read_file(file_), frame_s);
    return test::pair_marks(m, cut);
  }

  const std::string& label() const { return label_; }
  bool listening() const { return listening_; }
  double trimmed_ms() const { return trimmed_; }
  double silence_ms() const { return silence_; }
  // Pictures the encoder's queue had no room for.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::string label_;
  std::string file_;
  std::uint16_t port_ = 0;
  bool listening_ = false;
  std::unique_ptr<test::Child> receiver_;
  std::shared_ptr<engine::StatsCell> stats_ = std::make_shared<engine::StatsCell>();
  std::unique_ptr<engine::Engine> encoder_;
  double trim_base_ = NAN;
  double trimmed_ = 0.0, silence_ = 0.0;
  std::uint64_t dropped_ = 0;
};

std::string describe(const std::string& label, const test::LipPairs& p, double trimmed = NAN) {
  std::string line = fmt::format("{:<26} {:>3} events  median {:+7.1f} ms  range {:+7.1f} … {:+7.1f}  "
                                 "lone flashes {} beeps {}",
                                 label, p.offsets_ms.size(), p.median(), p.min(), p.max(), p.lone_flashes.size(),
                                 p.lone_beeps.size());
  if (!std::isnan(trimmed)) line += fmt::format("  trim {:.1f} ms", trimmed);
  line += "\n ";
  for (double o : p.offsets_ms) line += fmt::format(" {:+.1f}", o);
  for (double t : p.lone_flashes) line += fmt::format("\n  lone flash at {:.3f} s", t);
  for (double t : p.lone_beeps) line += fmt::format("\n  lone beep at {:.3f} s", t);
  if (p.missing > 0) line += fmt::format("\n  pictures missing {}", p.missing);
  for (double t : p.sound_gaps) line += fmt::format("\n  the sound does not go on at {:.3f} s", t);
  for (double t : p.beeps_over_missing) line += fmt::format("\n  beep over a missing picture at {:.3f} s", t);
  return line;
}

// A delay of 3 s without fades: a half-faded flash or beep is neither seen
// nor unseen.
StartSettings delay_settings(const std::string& source, const std::string& name) {
  return test::av_delay(source, name, 3.0, 1024, 0);
}

// ---- The table of source shapes over the roads ----

class LipSyncRoads : public ::testing::TestWithParam<test::LipShape> {};

TEST_P(LipSyncRoads, EveryRoadKeepsTheSoundWhereTheStraightRoadHasIt) {
  const test::LipShape shape = GetParam();
  auto ndi = ndi::Ndi::load();
  ASSERT_TRUE(ndi) << ndi.error().full();
  const test::TempDir dir;
  const std::string sender_name = unique(std::string("source ") + shape.name);
  test::LipSender sender(*ndi, sender_name, shape);
  ASSERT_TRUE(sender.ok());
  const std::string source = ndi::local_source_name(sender_name);

  Road straight("straight", dir), together("delay-together", dir), later("delay-encoder-10s-later", dir),
      worked("delay-actions", dir);
  for (Road* r : {&straight, &together, &later, &worked}) ASSERT_TRUE(r->listening()) << r->label();

  StartSettings plain = delay_settings(source, unique("delay"));
  const auto plain_stats = plain.stats;
  auto delay = DelayEngine::start(*ndi, std::move(plain));
  ASSERT_TRUE(delay) << delay.error().full();
  StartSettings acted = delay_settings(source, unique("delay acted"));
  const auto acted_stats = acted.stats;
  auto acted_delay = DelayEngine::start(*ndi, std::move(acted));
  ASSERT_TRUE(acted_delay) << acted_delay.error().full();
  const auto begin = Steady::now();
  ASSERT_TRUE(straight.start(source));
  ASSERT_TRUE(together.start("", (*delay)->tap()));
  ASSERT_TRUE(worked.start("", (*acted_delay)->tap()));

  // The operator's actions on the second delay; each marks on the programme's
  // clock the stretch where it cuts a flash from its beep.
  std::vector<test::LipSpan> cut;
  auto state = [&] { return acted_stats->snapshot().state; };
  auto await = [&](const char* word) {
    EXPECT_TRUE(test::eventually([&] { return state() == word; }, 15s)) << "waiting for " << word << ": " << state();
  };
  auto around = [&](double from, double to) { cut.push_back(test::LipSpan{from - 0.6, to + 0.6}); };
  std::thread operator_thread([&] {
    // The programme begins where the delay is built: a flash or beep whose
    // partner came before the delay's first picture stays alone.
    await("delayed");
    around(worked.clock() - 0.4, worked.clock());
    std::this_thread::sleep_for(2s);
    double at = worked.clock();
    (*acted_delay)->command(Cmd{Cmd::Dump{1.0, {}}});
    around(at, at);
    std::this_thread::sleep_for(200ms);
    await("delayed");
    around(worked.clock(), worked.clock());
    std::this_thread::sleep_for(2s);
    at = worked.clock();
    (*acted_delay)->command(Cmd{Cmd::Cough{true}});
    std::this_thread::sleep_for(2s);
    (*acted_delay)->command(Cmd{Cmd::Cough{false}});
    around(at, worked.clock() + 0.3);
    std::this_thread::sleep_for(2s);
    at = worked.clock();
    (*acted_delay)->command(Cmd{Cmd::Censor{1.0}});
    around(at, at + 1.0);
    std::this_thread::sleep_for(3s);
    at = worked.clock();
    (*acted_delay)->command(Cmd{Cmd::Rollout{}});
    around(at, at);
    await("live");
    around(worked.clock(), worked.clock());
    std::this_thread::sleep_for(3s);
    at = worked.clock();
    (*acted_delay)->command(Cmd{Cmd::Build{}});
    around(at, at);
    std::this_thread::sleep_for(200ms);
    await("delayed");
    around(worked.clock(), worked.clock());
  });
  std::vector<test::LipSpan> built;
  const auto poll = [&] {
    for (Road* r : {&straight, &together, &later, &worked}) r->note_settled();
    if (built.empty() && plain_stats->snapshot().state == "delayed")
      built.push_back(test::LipSpan{together.clock() - 1.0, together.clock() + 0.6});
    std::this_thread::sleep_for(200ms);
  };
  while (Steady::now() < begin + 10s) poll();
  const bool later_started = later.start("", (*delay)->tap());
  while (Steady::now() < begin + 42s) poll();
  operator_thread.join();
  ASSERT_TRUE(later_started);
  for (Road* r : {&straight, &together, &later, &worked}) r->stop();
  (*delay)->stop();
  (*acted_delay)->stop();
  sender.stop();

  const double frame = shape.frame_s();
  const test::LipPairs base = straight.pairs(frame);
  const double reference = base.median();
  auto dropped = [](const Road& r) {
    return r.dropped() > 0 ? fmt::format("\n  pictures the encoder dropped {}", r.dropped()) : std::string();
  };
  std::string report = std::string("\n") + shape.name +
                       fmt::format(" (flashes the sender itself sent late: {})\n", sender.late_flashes()) +
                       describe(straight.label(), base, straight.trimmed_ms()) + dropped(straight);
  const double one_aac_frame_ms = 1024.0 * 1000.0 / shape.rate;
  // A flash the sender itself sent late (its machine too busy) is stamped
  // late, so it airs a frame or more after its beep, or alone, on any road:
  // what a real source that late gives. Each such flash excuses one event;
  // on a machine that keeps up there are none.
  const std::uint64_t late = sender.late_flashes();
  auto lone = [](const test::LipPairs& p) { return p.lone_flashes.size() + p.lone_beeps.size(); };
  ASSERT_GE(base.offsets_ms.size(), 15u) << report;
  if (shape.sound_with_pictures()) {
    EXPECT_NEAR(reference, 0.0, 20.0) << report;
    EXPECT_LE(base.outside(kEarly, kLate) + lone(base), late) << report;
  }
  EXPECT_LE(lone(base), late) << report;
  EXPECT_LT(straight.trimmed_ms(), one_aac_frame_ms) << report;
  for (Road* r : {&together, &later, &worked}) {
    const std::vector<test::LipSpan> none;
    const test::LipPairs p = r->pairs(frame, r == &worked ? cut : r == &together ? built : none);
    report += "\n" + describe(r->label(), p, r->trimmed_ms()) + dropped(*r);
    for (const test::LipSpan& s : r == &worked ? cut : r == &together ? built : none)
      report += fmt::format("\n  excused {:.3f} … {:.3f} s", s.from, s.to);
    SCOPED_TRACE(r->label());
    EXPECT_GE(p.offsets_ms.size(), r == &later ? 10u : 8u) << report;
    EXPECT_LE(p.outside(reference - 20.0, reference + 20.0) + lone(p), late) << report;
    EXPECT_LT(r->trimmed_ms(), one_aac_frame_ms) << report;
  }
  std::printf("%s\n", report.c_str());
}

const test::LipShape kShapes[] = {
    {"one_block_a_frame"},
    {"blocks_of_1024", 320, 240, 25, 1, 48000, 1024},
    {"blocks_of_100ms", 320, 240, 25, 1, 48000, 4800},
    {"blocks_of_160ms", 320, 240, 25, 1, 48000, 7680},
    {"a_picture_left_out_every_125", 320, 240, 25, 1, 48000, 0, 125},
    {"at_44100_hz", 320, 240, 25, 1, 44100},
    {"hd_at_30000_1001", 1920, 1080, 30000, 1001, 48000},
    {"a_sender_stalling_300ms_every_10s", 320, 240, 25, 1, 48000, 0, 0, 250},
};

INSTANTIATE_TEST_SUITE_P(Shapes, LipSyncRoads, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ffmpeg's streams into the decoder, and the whole gateway ----

// ffmpeg's own flash and beep at 25 fps, sent as it sends by default (or
// with `extra` options) to an SRT listener.
std::unique_ptr<test::Child> ffmpeg_flashes(std::uint16_t port, int seconds, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"timeout", std::to_string(seconds + 30), "ffmpeg", "-nostdin", "-loglevel", "error",
                                "-re", "-f", "lavfi", "-i",
                                "color=black:s=320x240:r=25,geq=lum='if(eq(mod(N\\,50)\\,0)\\,235\\,16)':cb=128:cr=128",
                                "-f", "lavfi", "-i",
                                "aevalsrc='if(lt(mod(t\\,2)\\,0.04)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:c=stereo",
                                "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-t", std::to_string(seconds), "-f", "mpegts",
                           "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120000&pkt_size=1316"});
  return std::make_unique<test::Child>(args);
}

struct FfmpegCase {
  const char* name;
  std::vector<std::string> extra;
};

void PrintTo(const FfmpegCase& c, std::ostream* os) { *os << c.name; }

class LipSyncFfmpeg : public ::testing::TestWithParam<FfmpegCase> {};

config::DecoderConfig decoder_config(std::uint16_t port, const std::string& name) {
  config::DecoderConfig cfg;
  cfg.ndi_name = name;
  cfg.srt.mode = "listener";
  cfg.srt.port = port;
  cfg.srt.latency_ms = 120;
  return cfg;
}

// What the decoder counted and logged, for a report.
std::string decoder_report(const decoder::SharedDecStats& stats) {
  const decoder::DecStats s = stats.snapshot();
  std::string out = fmt::format("\n  decoder: {} pictures decoded, {} out, {} late, {} dropped, {} sound blocks",
                                s.frames_decoded, s.frames_out, s.frames_late, s.frames_dropped, s.audio_frames);
  for (const std::string& line : s.log_lines) out += "\n  decoder log: " + line;
  return out;
}

TEST_P(LipSyncFfmpeg, TheDecoderKeepsTheStreamsTiming) {
  auto ndi = ndi::Ndi::load();
  ASSERT_TRUE(ndi) << ndi.error().full();
  const std::uint16_t port = test::free_udp_port();
  const std::string name = unique(std::string("decoder ") + GetParam().name);
  auto stats = std::make_shared<decoder::SharedDecStats>();
  auto dec = decoder::DecEngine::start(decoder_config(port, name), *ndi, stats, nullptr, config::ScteConfig{});
  ASSERT_TRUE(dec) << dec.error().full();
  test::NdiMarks marks(*ndi, ndi::local_source_name(name), 0.04);
  ASSERT_TRUE(marks.ok());
  auto ffmpeg = ffmpeg_flashes(port, 30, GetParam().extra);
  EXPECT_EQ(ffmpeg->wait_for(70s), 0) << "ffmpeg";
  std::this_thread::sleep_for(2s);
  (*dec)->stop();
  const test::LipPairs p = test::pair_marks(marks.done());
  std::string report = "\n" + describe(std::string("decoder, ffmpeg ") + GetParam().name, p) + decoder_report(*stats);
  std::printf("%s\n", report.c_str());
  ASSERT_GE(p.offsets_ms.size(), 12u) << report;
  EXPECT_EQ(p.outside(kEarly, kLate), 0u) << report;
  EXPECT_NEAR(p.median(), 0.0, 20.0) << report;
  EXPECT_TRUE(p.lone_flashes.empty() && p.lone_beeps.empty()) << report;
}

const FfmpegCase kFfmpegCases[] = {
    {"defaults", {}},
    {"one_aac_frame_a_pes", {"-pes_payload_size", "0"}},
};

INSTANTIATE_TEST_SUITE_P(Streams, LipSyncFfmpeg, ::testing::ValuesIn(kFfmpegCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ffmpeg → SRT → decoder → delay of 3 s → encoder → SRT → receiver, for a
// minute and more.
TEST(LipSyncGateway, TheWholeGatewayKeepsTheSoundWithThePictures) {
  auto ndi = ndi::Ndi::load();
  ASSERT_TRUE(ndi) << ndi.error().full();
  const test::TempDir dir;
  const std::uint16_t port = test::free_udp_port();
  auto dec_stats = std::make_shared<decoder::SharedDecStats>();
  auto dec = decoder::DecEngine::start(decoder_config(port, unique("gateway decoder")), *ndi, dec_stats, nullptr,
                                       config::ScteConfig{});
  ASSERT_TRUE(dec) << dec.error().full();
  StartSettings d = delay_settings("decoder", unique("gateway delay"));
  d.decoder_feed = (*dec)->tap();
  auto delay = DelayEngine::start(*ndi, std::move(d));
  ASSERT_TRUE(delay) << delay.error().full();
  Road road("gateway", dir);
  ASSERT_TRUE(road.listening());
  ASSERT_TRUE(road.start("", (*delay)->tap()));
  auto ffmpeg = ffmpeg_flashes(port, 75, {});
  const auto until = Steady::now() + 78s;
  while (Steady::now() < until && ffmpeg->wait_for(200ms) == -1) road.note_settled();
  road.stop();
  (*delay)->stop();
  (*dec)->stop();
  const test::LipPairs p = road.pairs(0.04);
  const std::string report = "\n" + describe("gateway", p, road.trimmed_ms()) + decoder_report(*dec_stats);
  std::printf("%s\n", report.c_str());
  ASSERT_GE(p.offsets_ms.size(), 25u) << report;
  EXPECT_EQ(p.outside(kEarly, kLate), 0u) << report;
  EXPECT_NEAR(p.median(), 0.0, 40.0) << report;
  EXPECT_TRUE(p.lone_flashes.empty() && p.lone_beeps.empty()) << report;
  EXPECT_LT(road.trimmed_ms(), 1024.0 * 1000.0 / 48000 * 75.0 / 60.0) << report;  // one AAC frame a minute
}

}  // namespace
}  // namespace quorvel::delay
