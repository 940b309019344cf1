// The delay's air side: the output tick driven frame by frame on a test
// clock (build, live trimming, repeats, rollout, depth, dump and splice,
// dissolves and fill, timecodes), the air clock, and the running thread
// behind a sink that stalls.
#include "delay/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "delay/splice.hpp"
#include "support/test_util.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr std::uint32_t kW = 64;
constexpr std::uint32_t kH = 48;
constexpr std::size_t kPictureBytes = kW * kH * 3 / 2;
constexpr std::int64_t kTc0 = 17'000'000'000'000'000;  // some day in 2023, in 100 ns

// What the sink was handed, in order.
struct Sent {
  ndi::VideoFrame video;
  std::int64_t timecode = 0;
  std::vector<std::int16_t> audio;
  Clock::time_point at;
};

class RecordingSink : public OutputSink {
 public:
  void video(const ndi::VideoFrame& frame, std::int64_t timecode) override {
    std::lock_guard lock(mutex);
    sent.push_back(Sent{frame, timecode, {}, Clock::now()});
  }
  void audio(std::int32_t, std::uint32_t, std::span<const std::int16_t> samples, std::int64_t) override {
    std::lock_guard lock(mutex);
    if (!sent.empty()) sent.back().audio.assign(samples.begin(), samples.end());
  }
  result::Status metadata(std::string_view text, std::int64_t) override {
    std::lock_guard lock(mutex);
    metadata_texts.emplace_back(text);
    return result::ok();
  }
  void preview(const ndi::VideoFrame&) override {}
  bool tapped() const override { return true; }
  void tap(ndi::VideoFrame frame, std::optional<ndi::AudioFrame>) override {
    std::lock_guard lock(mutex);
    taps.push_back(std::move(frame));
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<std::string> metadata_texts;
  std::vector<ndi::VideoFrame> taps;
};

// A programme picture that carries its number in its first two luma bytes
// (fill is black: 16) and its timecode.
ndi::VideoFrame programme(std::uint64_t n, std::int32_t rate_n = 25, std::int32_t rate_d = 1) {
  ndi::VideoFrame f;
  f.width = kW;
  f.height = kH;
  f.frame_rate_n = rate_n;
  f.frame_rate_d = rate_d;
  f.seq = n;
  f.data.assign(kPictureBytes, 128);
  f.data[0] = static_cast<std::uint8_t>(100 + n % 100);
  f.data[1] = static_cast<std::uint8_t>(100 + n / 100 % 100);
  f.timecode = kTc0 + static_cast<std::int64_t>(n) * (std::int64_t{rate_d} * 10'000'000 / rate_n);
  return f;
}

// The number a picture carries, or -1 for one that is not a programme frame.
int number_of(const ndi::VideoFrame& f) {
  if (f.data.size() < 2 || f.data[0] < 100 || f.data[1] < 100) return -1;
  return (f.data[0] - 100) + 100 * (f.data[1] - 100);
}

std::vector<std::string> messages(const DelayStats& s) {
  std::vector<std::string> out;
  for (const std::string& line : s.log_lines) out.push_back(line.size() > 9 ? line.substr(9) : line);
  return out;
}

bool has_line(const DelayStats& s, const std::string& line) {
  const auto m = messages(s);
  return std::find(m.begin(), m.end(), line) != m.end();
}

scte::Cue cue_numbered(std::uint64_t n) {
  scte::Cue c;
  c.seq = n;
  return c;
}

std::shared_ptr<data::DataHub> hub_with_route() {
  config::DataConfig cfg;
  config::DataRouteCfg r;
  r.name = "route";
  r.receiver = "rx";
  r.delayed = true;
  r.channel = 1;
  cfg.routes.push_back(r);
  return data::DataHub::start(cfg);
}

// One output on a test clock: each step feeds one programme frame (when
// asked), serves the commands and ticks 40 ms later.
class Air {
 public:
  explicit Air(config::DelayConfig cfg, std::optional<clip::ClipSink> clips = std::nullopt,
               std::shared_ptr<data::DataHub> hub = nullptr, std::int32_t rate_n = 25, std::int32_t rate_d = 1)
      : rate_n_(rate_n), rate_d_(rate_d) {
    auto [tx, rx] = chan::unbounded<Cmd>();
    commands_ = std::move(tx);
    OutputInputs in;
    in.channel = 1;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.stats = stats;
    in.fifo = fifo;
    in.commands = std::make_shared<chan::Receiver<Cmd>>(std::move(rx));
    in.sink = sink;
    in.config = cfg;
    in.started = now;
    in.fill = std::make_shared<fill::FillManager>(cfg.fill, std::nullopt, 100'000'000);
    in.clips = std::move(clips);
    in.hub = std::move(hub);
    in.scte.enabled = true;
    out = std::make_unique<Output>(std::move(in));
  }

  // Appends the next programme frame with 40 ms of stereo sound and the
  // payloads.
  void feed(std::vector<Payload> payloads = {}) {
    std::lock_guard lock(fifo->mutex);
    Fifo& f = fifo->fifo;
    Slot s;
    s.video = programme(fed_++, rate_n_, rate_d_);
    s.audio.assign(1920 * 2, 1000);
    s.payloads = std::move(payloads);
    s.arrived = now;
    f.bytes += slot_bytes(s);
    f.sample_rate = 48000;
    f.channels = 2;
    ++f.frames_in;
    f.slots.push_back(std::move(s));
  }
  template <class C>
  void command(C c) {
    commands_.send(Cmd{std::move(c)});
  }
  // One frame interval: commands, then the raster lock or a tick.
  void step(bool feeding = true) {
    if (feeding) feed();
    now += std::chrono::milliseconds(1000 * rate_d_ / rate_n_);
    out->serve_commands(now);
    if (!out->raster_locked())
      out->lock_raster(now);
    else
      out->tick(now);
  }
  void steps(int n, bool feeding = true) {
    for (int i = 0; i < n; ++i) step(feeding);
  }
  DelayStats status() {
    out->write_status(now);
    return stats->snapshot();
  }
  std::size_t slots() {
    std::lock_guard lock(fifo->mutex);
    return fifo->fifo.slots.size();
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(sink->mutex);
    return sink->sent;
  }
  const Sent& last_sent() { return sink->sent.back(); }
  std::uint64_t fed() const { return fed_; }

  std::shared_ptr<SharedDelayStats> stats = std::make_shared<SharedDelayStats>();
  std::shared_ptr<SharedFifo> fifo = std::make_shared<SharedFifo>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Clock::time_point now = Clock::now();
  std::unique_ptr<Output> out;

 private:
  chan::Sender<Cmd> commands_;
  std::uint64_t fed_ = 0;
  std::int32_t rate_n_;
  std::int32_t rate_d_;
};

config::DelayConfig with_depth(double seconds) {
  config::DelayConfig c;
  c.depth_s = seconds;
  c.ndi_name = "out";
  return c;
}

// ---- The air clock ----

TEST(AirClock, DeadlinesCountFromTheEpochAndLatenessOverTwoSecondsRestartsIt) {
  Pacer p;
  const Clock::time_point t0 = Clock::now();
  p.start(t0, 0.04);
  for (int k = 0; k < 3; ++k) p.advance();
  EXPECT_EQ(p.deadline(), t0 + 120ms);
  // A short lateness is caught up tick by tick: the deadlines stay put.
  EXPECT_FALSE(p.restart_if_late(t0 + 120ms + 1500ms));
  EXPECT_FALSE(p.restart_if_late(t0 + 120ms + 2s));  // 2 s exactly is not more
  EXPECT_EQ(p.deadline(), t0 + 120ms);
  // Over 2 s: the epoch is now and the next ticks are one interval apart.
  const Clock::time_point late = t0 + 120ms + 2001ms;
  EXPECT_TRUE(p.restart_if_late(late));
  EXPECT_EQ(p.deadline(), late);
  p.advance();
  EXPECT_EQ(p.deadline(), late + 40ms);
  // A speed factor restarts the epoch with the interval divided by it.
  p.set_speed(2.0, late + 50ms);
  EXPECT_EQ(p.ticks(), 0u);
  EXPECT_DOUBLE_EQ(p.period_s(), 0.02);
  p.advance();
  EXPECT_EQ(p.deadline(), late + 70ms);
  p.set_speed(2.0, late + 90ms);  // unchanged: nothing restarts
  EXPECT_EQ(p.ticks(), 1u);
}

// A 30000/1001 source: the raster line shows 29.970 and fill after the last
// stamped frame continues its timecode by 333666 units per frame.
TEST(Output, NtscRateLogsThePacingLineAndContinuesTimecodes) {
  Air air(with_depth(0.0), std::nullopt, nullptr, 30000, 1001);
  air.step();  // the raster lock
  EXPECT_TRUE(air.out->raster_locked());
  EXPECT_EQ(air.out->frame_duration(), 333666);
  EXPECT_TRUE(has_line(air.stats->snapshot(), "source 64x48 @ 29.970 fps — pacing output on the host clock"));
  air.steps(3);
  air.steps(4, false);  // an empty buffer: repeats
  const auto sent = air.sent();
  ASSERT_EQ(sent.size(), 7u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].timecode - sent[i - 1].timecode, 333666) << i;
}

// "synthesize" in capitals with blanks around it: every frame is sent with
// the synthesize value, and the taps keep the picture's own timecode.
TEST(Output, SynthesizeTimecodeSettingIsReadLoosely) {
  config::DelayConfig c = with_depth(0.0);
  c.timecode = "  SYNTHESIZE ";
  Air air(c);
  air.steps(5);
  for (const Sent& s : air.sent()) EXPECT_EQ(s.timecode, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(air.sink->taps.front().timecode, programme(0).timecode);
}

// ---- Air modes ----

// depth 10 at 25 fps: "building" with fill aired until 250 frames are held,
// then "delay built: 10.0 s", a dissolve from the fill and "delayed", with
// each frame aired 250 frames after it arrived.
TEST(Output, BuildsBehindFillThenAirsTheDelayedProgramme) {
  Air air(with_depth(10.0));
  air.step();  // the raster lock
  EXPECT_EQ(air.status().state, "building");
  air.steps(248);
  EXPECT_EQ(air.slots(), 249u);
  auto sent = air.sent();
  ASSERT_EQ(sent.size(), 248u);
  for (const Sent& s : sent) ASSERT_EQ(number_of(s.video), -1);  // all fill
  EXPECT_EQ(sent.back().video.data[0], 16);                      // black
  DelayStats st = air.status();
  EXPECT_EQ(st.state, "building");
  EXPECT_TRUE(st.fill_active);
  EXPECT_FALSE(has_line(st, "delay built: 10.0 s"));

  air.step();
  st = air.status();
  EXPECT_TRUE(has_line(st, "delay built: 10.0 s"));
  EXPECT_EQ(st.state, "delayed (dissolve)");  // fade_build: from the fill
  air.steps(13);  // past the 500 ms dissolve
  st = air.status();
  EXPECT_EQ(st.state, "delayed");
  EXPECT_FALSE(st.fill_active);
  EXPECT_NEAR(st.depth_s, 249.0 / 25, 0.01);
  // After the dissolve every frame airs 250 frame intervals after it was
  // fed, with its own timecode.
  air.steps(10);
  EXPECT_EQ(number_of(air.last_sent().video), static_cast<int>(air.fed()) - 250);
  EXPECT_EQ(air.last_sent().timecode, programme(air.fed() - 250).timecode);
  EXPECT_EQ(air.status().frames_out, air.sent().size());
  const auto lines = messages(air.stats->snapshot());
  const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("source 64x48 @ 25.000 fps — pacing output on the host clock"), at("delay built: 10.0 s"));
}

// A live output keeps at most 2 frames buffered, airs the oldest each tick
// and carries the side data of the frames it skips onto the next one.
TEST(Output, LiveKeepsAtMostTwoSlotsAndCarriesSkippedSideData) {
  Air air(with_depth(0.0));
  air.step();
  air.steps(3);
  EXPECT_LE(air.slots(), 2u);
  air.feed({Payload{Payload::Metadata{"<skipped/>"}}});
  air.feed();
  air.feed();
  air.step();  // 4 buffered: two are skipped, their side data airs now
  EXPECT_LE(air.slots(), 2u);
  EXPECT_EQ(air.sink->metadata_texts, std::vector<std::string>{"<skipped/>"});
  EXPECT_EQ(number_of(air.last_sent().video), static_cast<int>(air.fed()) - 2);
}

// With nothing buffered, the last picture is repeated with silence and each
// tick counts one repeat; before anything aired nothing is sent.
TEST(Output, AnEmptyBufferRepeatsTheLastPictureWithSilence) {
  Air air(with_depth(0.0));
  air.feed();
  air.step(false);  // raster lock
  air.step(false);  // airs frame 0
  ASSERT_EQ(air.sent().size(), 1u);
  air.steps(5, false);
  const auto sent = air.sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(air.status().repeats, 5u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].video.data, sent[0].video.data);
    EXPECT_EQ(sent[i].audio, std::vector<std::int16_t>(1920 * 2, 0));
    EXPECT_EQ(sent[i].timecode, sent[0].timecode + static_cast<std::int64_t>(i) * 400000);
  }

  Air nothing(with_depth(0.0));
  nothing.feed();
  nothing.step(false);
  { std::lock_guard lock(nothing.fifo->mutex); nothing.fifo->fifo.slots.clear(); }
  nothing.steps(3, false);
  EXPECT_TRUE(nothing.sent().empty());
  EXPECT_EQ(nothing.status().repeats, 3u);
}

// Delayed with target + 4 frames held, maintenance off and no dissolve: one
// frame is skipped per tick (its side data moves on) until target + 2.
TEST(Output, ASurplusOverTwoFramesPlaysAtDoubleSpeed) {
  config::DelayConfig c = with_depth(2.0);
  c.fade_build = false;
  Air air(c);
  air.step();
  air.steps(60);
  ASSERT_EQ(air.slots(), 49u);  // target 50, one aired per tick
  for (int i = 0; i < 5; ++i) air.feed();
  ASSERT_EQ(air.slots(), 54u);
  std::uint64_t oldest = 0;
  {
    std::lock_guard lock(air.fifo->mutex);
    Slot& front = air.fifo->fifo.slots.front();
    front.payloads.push_back(Payload{Payload::Metadata{"<carried/>"}});
    oldest = front.video.seq;
  }
  std::vector<std::size_t> held;
  for (int i = 0; i < 3; ++i) {
    air.step(false);
    held.push_back(air.slots());
    if (i == 0) {
      // The skipped frame's text went out with the frame after it.
      EXPECT_EQ(air.sink->metadata_texts, std::vector<std::string>{"<carried/>"});
      EXPECT_EQ(number_of(air.last_sent().video), static_cast<int>(oldest) + 1);
    }
  }
  EXPECT_EQ(held, (std::vector<std::size_t>{52, 51, 50}));  // 54: skip and air, then air only
}

// ---- Build, rollout and depth ----

// A delay held at 8 s by building to it.
std::unique_ptr<Air> delayed_by(double seconds, config::DelayConfig c = with_depth(0.0)) {
  c.depth_s = seconds;
  auto air = std::make_unique<Air>(c);
  air->step();
  air->steps(static_cast<int>(seconds * 25) + 20);
  EXPECT_EQ(air->out->mode(), AirMode::Delayed);
  return air;
}

TEST(Output, BuildFromLiveDissolvesToFillAndHoldsTheNewDepth) {
  config::DelayConfig c = with_depth(0.0);
  Air air(c);
  air.step();
  air.steps(5);
  air.command(Cmd::Depth{4.0});
  air.step();
  DelayStats st = air.status();
  EXPECT_TRUE(has_line(st, "depth set to 4.0 s"));
  EXPECT_EQ(st.state, "building (dissolve)");  // fade_build, fade_ms 500
  air.steps(13);
  EXPECT_EQ(air.status().state, "building");
  air.steps(100);
  st = air.status();
  EXPECT_TRUE(has_line(st, "delay built: 4.0 s"));
  air.steps(20);
  EXPECT_EQ(air.status().state, "delayed");
  EXPECT_EQ(number_of(air.last_sent().video), static_cast<int>(air.fed()) - 100);

  // A build while building does nothing; a build with target 0 neither.
  Air zero(with_depth(0.0));
  zero.step();
  zero.command(Cmd::Build{});
  zero.step();
  EXPECT_EQ(zero.out->mode(), AirMode::Live);
  EXPECT_FALSE(has_line(zero.status(), "build to 0.0 s"));
}

TEST(Output, BuildLogLineNamesTheDissolve) {
  struct Row {
    bool fade_build;
    std::string line;
    std::string state;
  };
  for (const Row& r : std::vector<Row>{{true, "build to 2.0 s (dissolving to fill)", "building (dissolve)"},
                                       {false, "build to 2.0 s", "building"}}) {
    config::DelayConfig c = with_depth(2.0);
    c.fade_build = r.fade_build;
    auto air = delayed_by(2.0, c);
    air->command(Cmd::Rollout{});  // live again, by a dissolve
    air->steps(20);
    ASSERT_EQ(air->out->mode(), AirMode::Live);
    air->command(Cmd::Build{});
    air->step();
    const DelayStats st = air->status();
    EXPECT_TRUE(has_line(st, r.line)) << r.line;
    EXPECT_EQ(st.state, r.state) << r.line;
  }
}

// Rollout: fill for as long as was discarded, a dissolve to live, or a jump
// cut; each with its line and the modes it passes.
TEST(Output, RolloutByFillByDissolveAndByJumpCut) {
  {  // with fill: 200 slots discarded, 200 ticks of fill, then live
    config::DelayConfig c = with_depth(8.0);
    c.fill.rollout_fill = true;
    auto air = delayed_by(8.0, c);
    air->command(Cmd::Rollout{});
    air->step();
    DelayStats st = air->status();
    EXPECT_TRUE(has_line(st, "ROLLOUT: fill for 8.0 s, then live (8.0 s discarded)"));
    EXPECT_EQ(st.state, "rolling out (dissolve)");
    air->steps(20);
    EXPECT_EQ(air->status().state, "rolling out (fill)");
    air->steps(177);
    EXPECT_EQ(air->out->mode(), AirMode::RollingOut);
    air->steps(3);
    st = air->status();
    EXPECT_TRUE(has_line(st, "ROLLOUT: live (dissolving from fill)"));
    EXPECT_EQ(st.state, "live (dissolve)");
    air->steps(20);
    st = air->status();
    EXPECT_EQ(st.state, "live");
    EXPECT_GE(number_of(air->last_sent().video), static_cast<int>(air->fed()) - 2);
  }
  {  // by dissolve: the mode stays delayed until the dissolve ends
    auto air = delayed_by(8.0);
    air->command(Cmd::Rollout{});
    air->step();
    DelayStats st = air->status();
    EXPECT_TRUE(has_line(st, "ROLLOUT: dissolving to live over 500 ms"));
    EXPECT_EQ(st.state, "rolling out");
    EXPECT_EQ(air->out->mode(), AirMode::Delayed);
    air->steps(13);
    st = air->status();
    EXPECT_EQ(st.state, "live");
    const auto lines = messages(st);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("ROLLOUT: live, 8."); }));
    air->step();
    EXPECT_GE(number_of(air->last_sent().video), static_cast<int>(air->fed()) - 2);
  }
  {  // fade_ms 0: a jump cut
    config::DelayConfig c = with_depth(8.0);
    c.fade_ms = 0;
    auto air = delayed_by(8.0, c);
    const std::size_t held = air->slots();
    air->command(Cmd::Rollout{});
    air->step();
    DelayStats st = air->status();
    EXPECT_TRUE(has_line(st, fmt::format("ROLLOUT: jump cut to live, {:.1f} s discarded", held / 25.0)));
    EXPECT_EQ(st.state, "live");
  }
  {  // while building: a jump cut of the partial buffer
    Air air(with_depth(8.0));
    air.step();
    air.steps(48);  // 50 held once the next frame is in
    air.command(Cmd::Rollout{});
    air.step();
    EXPECT_TRUE(has_line(air.status(), "ROLLOUT: jump cut to live, 2.0 s discarded"));
    EXPECT_EQ(air.out->mode(), AirMode::Live);
  }
}

// Depth 10 → 4 with 250 held: the 150 newest are cut with their cues and
// the mode stays; depth 0 goes live at once.
TEST(Output, DepthCutsTheNewestAndZeroGoesLive) {
  config::DelayConfig c = with_depth(10.0);
  auto air = delayed_by(10.0, c);
  {
    std::lock_guard lock(air->fifo->mutex);
    air->fifo->fifo.slots.back().payloads.push_back(Payload{Payload::Cue{cue_numbered(1)}});
  }
  const std::size_t held = air->slots();
  air->command(Cmd::Depth{4.0});
  air->step(false);
  DelayStats st = air->status();
  EXPECT_EQ(air->slots(), 100u - 1);  // cut to 100, then one aired
  EXPECT_EQ(held, 249u);
  EXPECT_TRUE(has_line(st, "depth set to 4.0 s"));
  EXPECT_EQ(st.state, "delayed");
  EXPECT_EQ(st.cues_cancelled, 1u);
  EXPECT_DOUBLE_EQ(st.depth_target_s, 4.0);

  air->command(Cmd::Depth{0.0});
  air->step();
  EXPECT_EQ(air->out->mode(), AirMode::Live);
  EXPECT_TRUE(has_line(air->status(), "depth set to 0.0 s"));
}

// Pictures of two rasters are never mixed, even when they hold the same
// number of bytes: the new one is shown alone.
TEST(Output, ADissolveNeverMixesPicturesOfDifferentSizes) {
  auto air = delayed_by(2.0);
  {  // the newest frame turns 48 x 64: as many bytes, another raster
    std::lock_guard lock(air->fifo->mutex);
    ndi::VideoFrame& v = air->fifo->fifo.slots.back().video;
    v.width = kH;
    v.height = kW;
  }
  air->command(Cmd::Rollout{});  // ToLive: old = the aired slot, new = the newest
  air->step(false);
  ASSERT_TRUE(air->out->dissolve());
  const Sent& s = air->last_sent();
  EXPECT_EQ(s.video.width, kH);
  std::lock_guard lock(air->fifo->mutex);
  EXPECT_EQ(s.video.data, air->fifo->fifo.slots.back().video.data);

  // Same raster: a real mix of both.
  const std::vector<std::uint8_t> a(16, 0), b(16, 200);
  EXPECT_EQ(blend_video(a, b, 0.5f), std::vector<std::uint8_t>(16, 100));
}

// The settings commands: each takes effect at once with its line; the fades
// show in the record; the state word follows the mode after each command.
TEST(Output, SettingsCommandsApplyWithTheirLines) {
  Air air(with_depth(0.0));
  air.step();
  const FadeSettings fades{250, false, true, false};
  air.command(Cmd::Fades{fades});
  config::FillConfig fill;
  fill.rollout_fill = true;
  air.command(Cmd::Fill{fill});
  audio_proc::AudioProcessingConfig processing;
  air.command(Cmd::AudioProcessing{processing});
  air.command(Cmd::ScteBlock{false});
  config::MaintainConfig maintain;
  air.command(Cmd::MaintainConfig{maintain});
  air.step();
  const DelayStats st = air.status();
  ASSERT_TRUE(st.fades);
  EXPECT_EQ(*st.fades, fades);
  EXPECT_TRUE(has_line(st, "fill settings updated"));
  EXPECT_TRUE(has_line(st, "audio processing: " + processing.describe()));
  EXPECT_EQ(st.audio_processing, processing.describe());
  EXPECT_TRUE(has_line(st, "SCTE: cues passing"));
  EXPECT_TRUE(has_line(st, maintain_line(maintain)));
  EXPECT_EQ(st.state, "live");
}

// ---- Dissolves and fill ----

// A dissolve to fill of 1000 ms at 25 fps: the sound fades into the fill's
// silence, passing half way on the 13th tick.
TEST(Output, DissolveToFillCrossfadesTheSoundIntoTheFill) {
  config::DelayConfig c = with_depth(0.0);
  c.fade_ms = 1000;
  Air air(c);
  air.step();
  air.steps(3);
  const std::size_t before = air.sent().size();
  air.command(Cmd::Depth{8.0});
  air.steps(30);
  const auto sent = air.sent();
  std::vector<int> level;
  for (std::size_t i = before; i < sent.size(); ++i) level.push_back(sent[i].audio.empty() ? 0 : sent[i].audio[0]);
  // Tick k of the dissolve carries (1 − k × 0.04) of the programme's 1000.
  for (std::size_t k = 0; k < 25; ++k) EXPECT_NEAR(level[k], 1000.0 * (1.0 - 0.04 * k), 1.0) << k;
  const auto half = std::find_if(level.begin(), level.end(), [](int v) { return v <= 500; }) - level.begin();
  EXPECT_EQ(half, 13);
  EXPECT_EQ(level.back(), 0);  // the fill's silence once the dissolve is over
}

// Fill is wanted from the start of a build, but no player is made before
// the raster is known; nothing is sent then.
TEST(Output, NoFillBeforeTheRasterIsLocked) {
  Air air(with_depth(10.0));
  air.steps(5, false);
  EXPECT_FALSE(air.out->raster_locked());
  const DelayStats st = air.status();
  EXPECT_FALSE(st.fill_active);
  EXPECT_TRUE(air.sent().empty());
  const auto lines = messages(st);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("fill"); }));
  air.step();  // the first frame locks the raster
  air.step();
  EXPECT_TRUE(air.status().fill_active);
}

// A build that completes without a dissolve drops the fill in the same
// tick, naming how long it aired.
TEST(Output, LeavingTheBuildWithoutADissolveEndsTheFillAtOnce) {
  config::DelayConfig c = with_depth(2.0);
  c.fade_build = false;
  Air air(c);
  air.step();
  air.steps(49);
  const DelayStats st = air.status();
  const auto lines = messages(st);
  const auto built = std::find(lines.begin(), lines.end(), "delay built: 2.0 s");
  ASSERT_NE(built, lines.end());
  ASSERT_NE(built + 1, lines.end());
  EXPECT_TRUE((built + 1)->starts_with("fill end: ")) << *(built + 1);
  EXPECT_TRUE((built + 1)->ends_with(" after 1.9 s")) << *(built + 1);  // 48 fill frames
  EXPECT_EQ(st.state, "delayed");
  EXPECT_FALSE(st.fill_active);
  EXPECT_EQ(number_of(air.last_sent().video), 0);
}

// ---- Side data at air ----

// A cue, a metadata text and a data message airing with their frame: the
// cue goes out as VANC metadata and on the tap picture, the text follows
// it, the message is released; the taps number the frames from 1.
TEST(Output, SideDataAirsWithItsFrame) {
  auto hub = hub_with_route();
  Air air(with_depth(0.0), std::nullopt, hub);
  air.step();
  air.steps(2);
  scte::Cue cue = cue_numbered(3);
  air.feed({Payload{Payload::Cue{cue}}, Payload{Payload::Metadata{"<m/>"}},
            Payload{Payload::Data{data::DataMsg{"rx", "hello", 0}}}});
  air.step(false);  // the frame before it
  EXPECT_TRUE(air.sink->metadata_texts.empty());
  air.step(false);
  const DelayStats st = air.status();
  EXPECT_TRUE(has_line(st, "SCTE aired: " + cue.describe()));
  EXPECT_EQ(st.cues_in, 1u);
  EXPECT_EQ(st.cues_aired, 1u);
  EXPECT_EQ(st.last_cue_aired, cue.describe());
  EXPECT_EQ(air.sink->metadata_texts, (std::vector<std::string>{cue.to_vanc_xml(), "<m/>"}));
  EXPECT_EQ(st.data_in, 1u);
  EXPECT_EQ(st.data_released, 1u);
  EXPECT_EQ(hub->counters(0).released.load(), 1u);
  const auto& taps = air.sink->taps;
  ASSERT_EQ(taps.size(), 4u);
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i].seq, i + 1);
  ASSERT_EQ(taps.back().cues.size(), 1u);
  EXPECT_EQ(taps.back().cues[0].seq, 3u);
  EXPECT_TRUE(taps.front().cues.empty());

  // Blocked: logged and counted, never aired.
  air.command(Cmd::ScteBlock{true});
  air.feed({Payload{Payload::Cue{cue}}});
  air.step(false);
  const DelayStats blocked = air.status();
  EXPECT_TRUE(has_line(blocked, "SCTE: cues BLOCKED"));
  EXPECT_TRUE(has_line(blocked, "SCTE blocked: " + cue.describe()));
  EXPECT_EQ(blocked.cues_blocked, 1u);
  EXPECT_EQ(blocked.cues_aired, 1u);
  EXPECT_TRUE(air.sink->taps.back().cues.empty());
}

// ---- Dump and splice ----

TEST(Output, DumpRemovesTheNewestSecondsCancelsTheirSideDataAndHandsTheClip) {
  clip::ClipCenter center;
  auto jobs = center.take_receiver();
  ASSERT_TRUE(jobs);
  auto hub = hub_with_route();
  config::DelayConfig c = with_depth(10.0);
  c.rebuild_after_dump = false;
  c.fade_ms = 300;
  Air air(c, center.sink(), hub);
  air.step();
  air.steps(249);
  air.steps(20);  // delayed, the dissolve from fill over
  ASSERT_EQ(air.out->mode(), AirMode::Delayed);
  ASSERT_EQ(air.slots(), 250u - 1);
  air.feed();  // 250 held
  {
    std::lock_guard lock(air.fifo->mutex);
    auto& slots = air.fifo->fifo.slots;
    // Inside the newest 5 s: a cue and a data message; before it, one of
    // each that airs.
    slots[200].payloads.push_back(Payload{Payload::Cue{cue_numbered(7)}});
    slots[210].payloads.push_back(Payload{Payload::Data{data::DataMsg{"rx", "dumped", 0}}});
    slots[10].payloads.push_back(Payload{Payload::Data{data::DataMsg{"rx", "kept", 0}}});
  }
  air.command(Cmd::Dump{5.0, clip::DumpBy{"web", "ann"}});
  air.step(false);
  DelayStats st = air.status();
  EXPECT_TRUE(has_line(st, "DUMP: 5.0 s removed (125 frames), 5.0 s left in the buffer"));
  EXPECT_EQ(st.dumps, 1u);
  EXPECT_DOUBLE_EQ(st.dumped_s, 5.0);
  EXPECT_EQ(st.cues_cancelled, 1u);
  EXPECT_EQ(st.data_cancelled, 1u);
  EXPECT_EQ(hub->counters(0).cancelled.load(), 1u);
  EXPECT_EQ(st.state, "delayed");

  auto job = jobs->try_recv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->frames.size(), 125u);
  EXPECT_EQ(job->skipped, 0u);
  EXPECT_DOUBLE_EQ(job->seconds, 5.0);
  EXPECT_DOUBLE_EQ(job->depth_before_s, 10.0);
  EXPECT_DOUBLE_EQ(job->depth_after_s, 5.0);
  EXPECT_EQ(job->channel_name, "out");
  EXPECT_EQ(job->by, (clip::DumpBy{"web", "ann"}));
  EXPECT_EQ(job->audio_channels, 2u);
  EXPECT_EQ(job->audio_rate, 48000);
  EXPECT_EQ(number_of(job->frames.front().video), number_of(programme(air.fed() - 125)));
  EXPECT_EQ(number_of(job->frames.back().video), static_cast<int>(air.fed()) - 1);

  // Airing on: the kept message is released, the splice dissolves from the
  // last frame before the cut, and the cancelled items never air.
  air.steps(123, false);
  EXPECT_FALSE(has_line(air.status(), "dump splice: dissolving over 300 ms"));
  air.step(false);
  st = air.status();
  EXPECT_TRUE(has_line(st, "dump splice: dissolving over 300 ms"));
  EXPECT_EQ(st.state, "delayed (splice dissolve)");
  air.steps(10, false);
  st = air.status();
  EXPECT_EQ(st.state, "delayed");
  EXPECT_EQ(st.data_released, 1u);
  EXPECT_EQ(hub->counters(0).released.load(), 1u);
  EXPECT_EQ(st.cues_in, 0u);
  EXPECT_EQ(hub->counters(0).cancelled.load(), 1u);
  EXPECT_TRUE(air.sink->metadata_texts.empty());
  const auto sent = air.sent();
  for (const Sent& s : sent) ASSERT_LT(number_of(s.video), static_cast<int>(air.fed()) - 125);
}

// A dump of everything with rebuild on: "— rebuilding" and building; a
// dump longer than the clip limit keeps its newest part; clips disabled
// leave a "skipped" record; an empty buffer still logs and hands a job.
TEST(Output, DumpAllRebuildsAndClipLimitsAndDisabledClips) {
  clip::ClipCenter center;
  config::ClipsConfig clips;
  clips.max_seconds = 2.0;
  center.configure(clips);
  auto jobs = center.take_receiver();
  auto air = std::make_unique<Air>(with_depth(4.0), center.sink());
  air->step();
  air->steps(120);
  air->feed();  // 100 held
  air->command(Cmd::Dump{std::nullopt, {}});
  air->step(false);
  DelayStats st = air->status();
  EXPECT_TRUE(has_line(st, "DUMP: 4.0 s removed (100 frames), 0.0 s left in the buffer — rebuilding"));
  EXPECT_EQ(st.state, "building (dissolve)");
  auto job = jobs->try_recv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->frames.size(), 50u);  // the newest 2 s
  EXPECT_EQ(job->skipped, 50u);
  EXPECT_FALSE(job->requested_s);
  EXPECT_FALSE(job->by);

  air->command(Cmd::Dump{3.0, {}});  // nothing buffered yet
  air->step(false);
  EXPECT_TRUE(has_line(air->status(), "DUMP: 0.0 s removed (0 frames), 0.0 s left in the buffer — rebuilding"));
  job = jobs->try_recv();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->frames.empty());

  clips.enabled = false;
  center.configure(clips);
  air->command(Cmd::Dump{1.0, {}});
  air->step(false);
  EXPECT_FALSE(jobs->try_recv());
  const auto recent = center.recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].status, clip::kSkipped);
  EXPECT_EQ(recent[0].note, "clips are disabled");
}

}  // namespace
}  // namespace quorvel::delay
