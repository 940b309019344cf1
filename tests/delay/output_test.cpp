// The delay's air side: the output tick driven frame by frame on a test
// clock (build, live trimming, repeats, rollout, depth, dump and splice,
// dissolves and fill, timecodes), and the running thread behind a sink
// that stalls.
#include "delay/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "delay/censor_mask.hpp"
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
  const std::uint8_t* bytes = nullptr;  // where the picture handed over lay
};

class RecordingSink : public OutputSink {
 public:
  void video(const ndi::VideoFrame& frame, std::int64_t timecode) override {
    std::lock_guard lock(mutex);
    sent.push_back(Sent{frame, timecode, {}, Clock::now(), frame.data.data()});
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
  void tap(ndi::VideoFrame frame, std::optional<ndi::AudioFrame> audio) override {
    std::lock_guard lock(mutex);
    // An encoder on the tap hands each picture back once coded.
    if (hand_back) hand_back->give(std::move(frame.data));
    taps.push_back(std::move(frame));
    tap_audio.push_back(std::move(audio));
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<std::string> metadata_texts;
  std::vector<ndi::VideoFrame> taps;
  std::vector<std::optional<ndi::AudioFrame>> tap_audio;  // beside each tapped picture
  pool::SharedBuffers hand_back;  // where the taps' pictures go once used, if anywhere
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
               std::shared_ptr<data::DataHub> hub = nullptr, std::int32_t rate_n = 25, std::int32_t rate_d = 1,
               config::ScteConfig scte = {})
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
    in.scte = std::move(scte);
    in.scte.enabled = true;
    in.pictures = pictures;
    out = std::make_unique<Output>(std::move(in));
  }

  // Appends the next programme frame with 40 ms of stereo sound and the
  // payloads.
  void feed(std::vector<Payload> payloads = {}) {
    std::lock_guard lock(fifo->mutex);
    Fifo& f = fifo->fifo;
    Slot s;
    s.video = programme(fed_++, rate_n_, rate_d_);
    // The ingest's memory cap, when one is set: the oldest make room.
    while (cap_bytes && !f.slots.empty() && f.bytes + s.video.data.size() > cap_bytes) {
      f.bytes -= slot_bytes(f.slots.front());
      f.slots.pop_front();
      ++f.dropped;
    }
    s.audio.assign(static_cast<std::size_t>(std::int64_t{sample_rate} * rate_d_ / rate_n_) * 2, 1000);
    s.payloads = std::move(payloads);
    s.arrived = now;
    f.bytes += slot_bytes(s);
    f.sample_rate = sample_rate;
    f.channels = 2;
    ++f.frames_in;
    f.slots.push_back(std::move(s));
    fed_bytes.push_back(f.slots.back().video.data.data());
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
  // Where the output hands the pictures it is done with.
  std::shared_ptr<pool::Buffers> pictures = std::make_shared<pool::Buffers>(kSpentPictures);
  Clock::time_point now = Clock::now();
  std::unique_ptr<Output> out;
  std::uint64_t cap_bytes = 0;  // the ingest's memory cap; 0: none
  std::int32_t sample_rate = 48000;  // the programme's sound, set before the first feed
  std::vector<const std::uint8_t*> fed_bytes;  // where each fed picture lies, by its number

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

// A repeat's silence is one frame of the source's rate: 1764 sample frames
// at 44.1 kHz and 25 fps, to the output and to the tap alike.
TEST(Output, RepeatsCarryTheSilenceOfOneFrameAtTheSampleRate) {
  Air air(with_depth(0.0));
  air.sample_rate = 44100;
  air.feed();
  air.step(false);  // raster lock
  air.steps(4, false);  // frame 0, then three repeats
  const auto sent = air.sent();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].audio, std::vector<std::int16_t>(1764 * 2, 0));
  std::lock_guard lock(air.sink->mutex);
  for (const auto& block : air.sink->tap_audio) {
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->samples.size(), 1764u * 2);
  }
}

// Nothing dissolving and nothing censored: each aired picture reaches the
// sink in the buffer's own bytes, the taps get a copy of their own, and the
// aired slot is kept as the last aired one without another copy: the
// repeats of the emptied buffer are drawn into buffers that came from aired
// slots, so the output made no picture buffer of its own.
TEST(Output, APlainTickAirsTheBufferedPictureItself) {
  Air air(with_depth(0.0));
  air.step();  // the raster lock
  air.steps(8);
  air.steps(4, false);  // frame 8 airs, then three repeats of it
  const auto sent = air.sent();
  ASSERT_EQ(sent.size(), 12u);
  ASSERT_EQ(air.sink->taps.size(), 12u);
  const std::set<const std::uint8_t*> fed(air.fed_bytes.begin(), air.fed_bytes.end());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Sent& s = sent[i];
    const ndi::VideoFrame& tap = air.sink->taps[i];
    const std::uint64_t n = std::min<std::uint64_t>(i, 8);
    ASSERT_EQ(s.video.seq, n);
    EXPECT_EQ(s.video.data, programme(n).data);
    EXPECT_EQ(tap.data, programme(n).data);
    // The tap's own copy, in a spent buffer at most: never the bytes on air,
    // those still held for a repeat or those waiting in the buffer.
    EXPECT_NE(tap.data.data(), s.bytes);
    const std::uint64_t held_from = i <= 8 ? (n == 0 ? 0 : n - 1) : 8;
    for (std::uint64_t j = held_from; j < air.fed_bytes.size(); ++j) EXPECT_NE(tap.data.data(), air.fed_bytes[j]) << j;
    if (i <= 8) {
      EXPECT_EQ(s.bytes, air.fed_bytes[n]);
      EXPECT_EQ(s.timecode, programme(n).timecode);
      EXPECT_EQ(s.audio, std::vector<std::int16_t>(1920 * 2, 1000));
    } else {
      EXPECT_EQ(fed.count(s.bytes), 1u);
      EXPECT_NE(s.bytes, air.fed_bytes[8]);  // the last aired slot's bytes stay its own
      EXPECT_EQ(s.audio, std::vector<std::int16_t>(1920 * 2, 0));
    }
  }
  EXPECT_EQ(air.status().repeats, 3u);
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

// A short stall of the output is caught up at once, tick after tick: the
// frames that gathered meanwhile are owed to those ticks, not a surplus, so
// none is skipped and the delay keeps its depth.
TEST(Output, AShortStallCaughtUpSkipsNoFrameAndKeepsTheDepth) {
  config::DelayConfig c = with_depth(2.0);
  c.fade_build = false;
  Air air(c);
  air.step();
  air.steps(60);
  const std::size_t depth = air.slots();
  const std::size_t before = air.sent().size();
  for (int i = 0; i < 7; ++i) {  // 280 ms without a tick while the source goes on
    air.feed();
    air.now += 40ms;
  }
  for (int i = 0; i < 7; ++i) air.out->tick(air.now);  // the missed ticks, back to back
  air.steps(10);
  EXPECT_EQ(air.slots(), depth);
  const std::vector<Sent> sent = air.sent();
  ASSERT_EQ(sent.size(), before + 17);
  for (std::size_t i = before; i < sent.size(); ++i)
    EXPECT_EQ(number_of(sent[i].video), number_of(sent[i - 1].video) + 1) << "send " << i;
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

// The programme frames the output aired, in order: every frame it sent but
// fill and the dissolves into it (a blend from the fill is the aired
// slot's). A build that skips or repeats nothing leaves them consecutive.
std::vector<int> aired_numbers(const std::vector<Sent>& sent, std::size_t from = 0) {
  std::vector<int> out;
  for (std::size_t i = from; i < sent.size(); ++i)
    if (sent[i].video.fourcc != ndi::make_fourcc('F', 'I', 'L', 'L')) out.push_back(static_cast<int>(sent[i].video.seq));
  return out;
}

// Where consecutive numbers jump: (index, size of the jump) for each step
// that is not +1.
std::vector<std::pair<std::size_t, int>> jumps(const std::vector<int>& numbers) {
  std::vector<std::pair<std::size_t, int>> out;
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] != numbers[i - 1] + 1) out.emplace_back(i, numbers[i] - numbers[i - 1]);
  return out;
}

// Build pressed on a delay that holds its depth: no fill, no cut, only the
// line that says there is nothing to build.
TEST(Output, BuildAtDepthDoesNothingAndSaysSo) {
  auto air = delayed_by(2.0);
  const std::size_t before = air->sent().size();
  air->command(Cmd::Build{});
  air->steps(60);
  const DelayStats st = air->status();
  EXPECT_TRUE(has_line(st, "build to 2.0 s — already built (2.0 s buffered), nothing to do")) << st.log_lines.back();
  EXPECT_EQ(st.state, "delayed");
  EXPECT_FALSE(st.fill_active);
  const auto numbers = aired_numbers(air->sent(), before - 1);
  EXPECT_EQ(numbers.size(), 61u);  // no fill frame among them
  EXPECT_TRUE(jumps(numbers).empty());
  EXPECT_EQ(numbers.back(), static_cast<int>(air->fed()) - 50);  // still 2 s behind
}

// A build stops at its target, whatever dissolve into the fill it started:
// from live; a few frames short of the target, where the target comes before
// the dissolve ends (it turns round into the programme); and the rebuild
// after a short dump. The output never holds more than its target, and the
// programme airs without a skipped or repeated frame but for the dump's own
// cut.
TEST(Output, ABuildEndsAtItsTargetAndCutsNoProgramme) {
  struct Row {
    std::string what;
    std::function<void(Air&)> press;
    int dumped;  // frames the press itself removes
  };
  const std::vector<Row> rows{
      {"from live", [](Air& a) { a.command(Cmd::Rollout{}); a.steps(40); a.command(Cmd::Build{}); }, 0},
      {"five frames short", [](Air& a) { a.command(Cmd::Depth{2.2}); }, 0},
      {"after a 0.2 s dump", [](Air& a) { a.command(Cmd::Dump{0.2, {}}); }, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    config::DelayConfig c = with_depth(2.0);
    c.rebuild_after_dump = true;
    c.fade_rollout = false;  // the rollout of the first row: a jump cut
    auto air = delayed_by(2.0, c);
    r.press(*air);
    const std::size_t from = air->sent().size();
    std::size_t most = 0;
    for (int i = 0; i < 150; ++i) {
      air->step();
      most = std::max(most, air->slots());
    }
    const DelayStats st = air->status();
    EXPECT_EQ(st.state, "delayed");
    const std::uint64_t target = static_cast<std::uint64_t>(std::llround(st.depth_target_s * 25));
    EXPECT_LE(most, target) << "the buffer grew past its target";
    EXPECT_NEAR(st.depth_s * 25, static_cast<double>(target - 1), 1.0);
    const auto numbers = aired_numbers(air->sent(), from > 0 ? from - 1 : 0);
    const auto j = jumps(numbers);
    if (r.dumped == 0) {
      EXPECT_TRUE(j.empty()) << "jump of " << j.front().second << " at " << j.front().first;
    } else {
      ASSERT_EQ(j.size(), 1u);
      EXPECT_EQ(j.front().second, r.dumped + 1);
    }
    EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), numbers.size()) << "a frame repeated";
  }
}

// What the encoder taps get: both halves of every frame carry that frame's
// air time, one frame duration apart, through the build behind fill without
// sound, the dissolve into the programme, a dump with its splice, a censor
// and a rollout with fill; a frame without sound brings silence of its own
// length.
TEST(Output, TheTapTimesPictureAndSoundOfEachFrameByItsAirTime) {
  config::DelayConfig c = with_depth(1.0);
  c.fill.set.audio = "mute";  // fill frames carry no sound
  c.fill.rollout_fill = true;
  c.censor.audio = "silence";
  c.censor.video_mode = "slate";
  Air air(c);
  air.step();
  air.steps(45);  // built behind fill, then the dissolve into the programme
  air.command(Cmd::Dump{0.4, {}});
  air.steps(40);
  air.command(Cmd::Censor{0.5});
  air.steps(40);
  air.command(Cmd::Rollout{});
  air.steps(40);
  const std::size_t sent = air.sent().size();
  std::lock_guard lock(air.sink->mutex);
  const auto& pictures = air.sink->taps;
  const auto& sound = air.sink->tap_audio;
  ASSERT_EQ(pictures.size(), sent);
  ASSERT_GT(pictures.size(), 150u);
  std::size_t silent = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pictures[i].seq, i + 1);
    if (i > 0) {
      EXPECT_EQ(pictures[i].timestamp - pictures[i - 1].timestamp, 400000);
    }
    ASSERT_TRUE(sound[i].has_value());
    EXPECT_EQ(sound[i]->timestamp, pictures[i].timestamp);
    EXPECT_EQ(sound[i]->samples.size(), 1920u * 2);
    if (std::all_of(sound[i]->samples.begin(), sound[i]->samples.end(), [](std::int16_t v) { return v == 0; }))
      ++silent;
  }
  EXPECT_GE(silent, 25u);  // the build's fill and the censored frames
  // Air time: the stamps start at the wall clock of the raster lock.
  EXPECT_NEAR(static_cast<double>(pictures.front().timestamp), static_cast<double>(ndi::utc_100ns()), 60e7);
}

// The shares of silence follow the frame rate exactly: at 30000/1001 and
// 48 kHz the first five frames of soundless fill carry 8008 sample frames.
TEST(Output, SilenceForTheTapKeepsEverySampleAtNtscRates) {
  config::DelayConfig c = with_depth(1.0);
  c.fill.set.audio = "mute";
  Air air(c, std::nullopt, nullptr, 30000, 1001);
  air.step();
  air.steps(10);
  std::lock_guard lock(air.sink->mutex);
  const auto& sound = air.sink->tap_audio;
  ASSERT_EQ(sound.size(), 10u);
  std::size_t five = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(sound[i].has_value());
    five += sound[i]->samples.size() / 2;
  }
  EXPECT_EQ(five, 8008u);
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

// Leaving fill for live: the tick that ends the fill airs the fill, the next
// the oldest live frame; never a repeat of the picture aired before the fill.
TEST(Output, FillRunsUntilTheFirstLiveFrameWithoutAStaleRepeat) {
  struct Row {
    const char* name;
    std::uint32_t fade_ms;
    bool fade_rollout;
  };
  for (const Row& r : {Row{"fade_ms 0", 0, true}, Row{"rollout dissolve off", 500, false}}) {
    SCOPED_TRACE(r.name);
    config::DelayConfig c = with_depth(8.0);
    c.fill.rollout_fill = true;
    c.fill.set.video = "black";  // told apart from the programme and from a repeat
    c.fade_ms = r.fade_ms;
    c.fade_rollout = r.fade_rollout;
    auto air = delayed_by(8.0, c);
    air->steps(20);  // past the dissolve from the fill
    ASSERT_EQ(air->slots(), 199u);  // 200 once the next frame is in
    const std::size_t before = air->sent().size();
    air->command(Cmd::Rollout{});
    air->steps(200);
    ASSERT_TRUE(has_line(air->status(), "ROLLOUT: fill for 8.0 s, then live (8.0 s discarded)"));
    EXPECT_EQ(air->out->mode(), AirMode::Live);
    air->steps(3);
    const auto sent = air->sent();
    ASSERT_EQ(sent.size(), before + 203);
    for (std::size_t i = before; i < before + 200; ++i) {
      ASSERT_EQ(number_of(sent[i].video), -1) << "tick " << i - before + 1 << " of the fill";
      EXPECT_EQ(sent[i].video.data[0], 16) << "tick " << i - before + 1;
    }
    // The first live frame is the oldest of the two the live mode keeps.
    EXPECT_EQ(number_of(sent[before + 200].video), static_cast<int>(air->fed()) - 4);
    EXPECT_EQ(number_of(sent[before + 202].video), static_cast<int>(air->fed()) - 2);
    EXPECT_EQ(air->status().repeats, 0u);
  }
  {  // a jump cut while building from live: fill, then the newest frame
    config::DelayConfig c = with_depth(0.0);
    c.fade_ms = 0;
    c.fill.set.video = "black";
    Air air(c);
    air.step();
    air.steps(10);
    const int last_live = number_of(air.last_sent().video);
    ASSERT_GE(last_live, 0);
    air.command(Cmd::Depth{8.0});
    air.steps(50);
    ASSERT_EQ(air.out->mode(), AirMode::Building);
    air.command(Cmd::Rollout{});
    air.step();
    ASSERT_TRUE(has_line(air.status(), "ROLLOUT: jump cut to live, 2.1 s discarded"));
    EXPECT_EQ(number_of(air.last_sent().video), -1);  // the fill, not frame last_live again
    air.step();
    EXPECT_EQ(number_of(air.last_sent().video), static_cast<int>(air.fed()) - 1);
    EXPECT_FALSE(air.status().fill_active);
  }
}

// A memory cap below the depth: the build ends on the tick after the cap
// first makes room (the buffer then holds all it can), the programme airs
// from there at the depth held, the status shows that depth and one line per
// build says why with the two settings. A later Build finds it built; a new
// depth builds and ends at the cap again.
TEST(Output, ABuildTheMemoryCannotHoldEndsWhereTheBufferIsFull) {
  config::DelayConfig c = with_depth(10.0);
  c.max_memory_mb = 1;
  c.fade_ms = 0;  // no dissolve: the tick that ends the build airs the programme
  Air air(c);
  air.cap_bytes = 1'000'000;
  air.step();
  auto dropped = [&] {
    std::lock_guard lock(air.fifo->mutex);
    return air.fifo->fifo.dropped;
  };
  // Builds until the cap evicts; returns the ticks from the first eviction
  // to the first programme frame on air.
  auto build_to_cap = [&]() -> int {
    int evicted_at = -1;
    for (int tick = 0; tick < 400; ++tick) {
      const std::size_t sent = air.sent().size();
      air.step();
      if (evicted_at < 0 && dropped() > 0) evicted_at = tick;
      const auto now_sent = air.sent();
      if (now_sent.size() > sent && number_of(now_sent.back().video) >= 0 && evicted_at >= 0)
        return tick - evicted_at;
    }
    return -1;
  };
  const int lag = build_to_cap();
  ASSERT_GE(lag, 0) << "fill stayed on air";
  EXPECT_LE(lag, 1);
  air.steps(50);
  const DelayStats st = air.status();
  EXPECT_EQ(st.state, "delayed");
  EXPECT_FALSE(st.fill_active);
  const double per_frame = kPictureBytes + 2.0 * 1920 * 2;  // picture and 40 ms of stereo sound
  const double holds = std::floor(1e6 / per_frame) / 25;
  EXPECT_NEAR(st.depth_target_s, holds, 0.05);
  EXPECT_NEAR(st.depth_s, st.depth_target_s, 0.1);
  const std::string want = fmt::format(
      "memory cap: max_memory_mb 1 holds {0:.1f} s, less than the depth of 10.0 s; the delay runs at {0:.1f} s — "
      "raise max_memory_mb or lower depth_s",
      st.depth_target_s);
  auto lines = messages(st);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << fmt::format("{}", fmt::join(lines, "\n"));
  const auto numbers = aired_numbers(air.sent(), air.sent().size() - 50);
  EXPECT_TRUE(jumps(numbers).empty());

  air.command(Cmd::Build{});
  air.steps(10);
  EXPECT_TRUE(has_line(air.status(), fmt::format("build to {0:.1f} s — already built ({0:.1f} s buffered), nothing "
                                                  "to do",
                                                  st.depth_target_s)));
  EXPECT_EQ(air.out->mode(), AirMode::Delayed);

  // A new depth: the next build meets the full buffer at once.
  air.command(Cmd::Depth{10.0});
  air.steps(3);
  lines = messages(air.status());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 2) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(air.out->mode(), AirMode::Delayed);
}

// Build pressed while a rollout dissolves to live: the rollout is turned
// back and nothing is discarded, with the dissolve into fill on or off; the
// delay goes on at its depth without a cut.
TEST(Output, ABuildDuringARolloutDissolveKeepsTheBuffer) {
  for (const bool fade_build : {true, false}) {
    SCOPED_TRACE(fade_build ? "build dissolve on" : "build dissolve off");
    config::DelayConfig c = with_depth(2.0);
    c.fade_build = fade_build;
    auto air = delayed_by(2.0, c);
    const std::size_t from = air->sent().size();
    air->command(Cmd::Rollout{});
    air->steps(3);  // 0.12 s into the 500 ms dissolve
    ASSERT_EQ(air->status().state, "rolling out");
    air->command(Cmd::Build{});
    air->steps(60);
    const DelayStats st = air->status();
    const auto lines = messages(st);
    EXPECT_TRUE(has_line(st, "ROLLOUT: dissolving to live over 500 ms"));
    EXPECT_TRUE(has_line(st, fade_build ? "build to 2.0 s (dissolving to fill)" : "build to 2.0 s"));
    for (const std::string& l : lines) {
      EXPECT_FALSE(l.starts_with("ROLLOUT: live")) << l;
      EXPECT_EQ(l.find("already built"), std::string::npos) << l;
    }
    EXPECT_EQ(st.state, "delayed");
    EXPECT_EQ(air->out->mode(), AirMode::Delayed);
    EXPECT_NEAR(st.depth_s, 2.0, 0.1);
    // The three dissolving ticks carry the newest frame's number; the
    // programme goes on from the slots they blended from, with none lost.
    const auto numbers = aired_numbers(air->sent(), from - 1);
    ASSERT_GT(numbers.size(), 4u);
    const std::vector<int> after(numbers.begin() + 4, numbers.end());
    EXPECT_EQ(after.front(), numbers.front() + 4) << fmt::format("{}", fmt::join(numbers, " "));
    EXPECT_TRUE(jumps(after).empty()) << fmt::format("{}", fmt::join(numbers, " "));
    EXPECT_EQ(numbers.back(), static_cast<int>(air->fed()) - 50);  // still 2 s behind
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
  air.command(Cmd::MaintainConfig{maintain});  // as in force: no line
  maintain.enabled = true;
  air.command(Cmd::MaintainConfig{maintain});
  air.step();
  const DelayStats st = air.status();
  ASSERT_TRUE(st.fades);
  EXPECT_EQ(*st.fades, fades);
  EXPECT_TRUE(has_line(st, "fill settings updated"));
  EXPECT_TRUE(has_line(st, "audio processing: " + processing.describe()));
  EXPECT_EQ(st.audio_processing, processing.describe());
  EXPECT_TRUE(has_line(st, "SCTE: cues passing"));
  EXPECT_TRUE(has_line(st, "depth maintenance: hold · catch-up bounded (50000 ppm)"));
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

// A dissolving tick blends into a picture of its own: the dissolve from the
// fill at the end of a build, and the splice after a dump. The frame before
// the cut airs in its own bytes, which become the last aired slot, while
// the splice dissolve starts from a copy of it.
TEST(Output, ADissolvingTickGetsItsOwnPictureAndTheSpliceACopy) {
  config::DelayConfig c = with_depth(0.4);  // 10 frames
  c.fade_ms = 200;                          // 5 frames
  c.rebuild_after_dump = false;
  Air air(c);
  air.step();
  air.steps(8);  // building: fill
  ASSERT_EQ(air.status().state, "building");
  air.steps(5);  // built: the dissolve from the fill
  ASSERT_EQ(air.status().state, "delayed (dissolve)");
  air.steps(5);
  ASSERT_EQ(air.status().state, "delayed");
  std::vector<Sent> sent = air.sent();
  ASSERT_EQ(sent.size(), 18u);
  for (std::size_t i = 8; i < 13; ++i) {
    EXPECT_NE(sent[i].video.data, programme(sent[i].video.seq).data) << i;  // blended with the fill
    EXPECT_NE(sent[i].bytes, air.fed_bytes[sent[i].video.seq]) << i;
  }
  for (std::size_t i = 13; i < 18; ++i) {
    EXPECT_EQ(sent[i].video.data, programme(sent[i].video.seq).data) << i;
    EXPECT_EQ(sent[i].bytes, air.fed_bytes[sent[i].video.seq]) << i;
  }

  air.command(Cmd::Dump{0.2, {}});  // the newest 5: the one before them gets the splice flag
  air.step(false);
  std::uint64_t before_cut = 0;
  {
    std::lock_guard lock(air.fifo->mutex);
    before_cut = air.fifo->fifo.slots.back().video.seq;
  }
  while (!air.out->dissolve()) {
    air.step(false);
    ASSERT_LE(air.sent().back().video.seq, before_cut);
  }
  ASSERT_EQ(air.out->dissolve()->kind, DissolveKind::Splice);
  const Sent& cut = air.last_sent();
  ASSERT_EQ(cut.video.seq, before_cut);
  EXPECT_EQ(cut.bytes, air.fed_bytes[before_cut]);
  const auto& source = air.out->dissolve()->source;
  ASSERT_TRUE(source);
  EXPECT_EQ(source->video.data, programme(before_cut).data);
  EXPECT_NE(source->video.data.data(), air.fed_bytes[before_cut]);

  air.steps(4);  // the programme after the cut dissolves in from the copy
  sent = air.sent();
  for (std::size_t i = sent.size() - 4; i < sent.size(); ++i) {
    EXPECT_GT(sent[i].video.seq, before_cut + 5) << i;
    EXPECT_NE(sent[i].bytes, air.fed_bytes[sent[i].video.seq]) << i;
  }
  EXPECT_EQ(air.status().state, "delayed (splice dissolve)");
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

// ---- Censor, cough and slate at air ----

config::DelayConfig censoring(std::string video_mode, std::uint32_t fade_ms = 0) {
  config::DelayConfig c = with_depth(0.0);
  c.fade_ms = fade_ms;
  c.censor.video_mode = std::move(video_mode);
  return c;
}

// A held censor with "mask": each aired picture is the masked copy of the
// programme's (blur and mosaic alike) and the sound is the tone, the same
// on both channels; a picture too short for its size goes out unmasked.
TEST(OutputCensor, MaskCoversTheAiredPictureAndToneTheSound) {
  for (const std::string mask : {"blur", "mosaic"}) {
    SCOPED_TRACE(mask);
    config::DelayConfig c = censoring("mask");
    c.censor.mask = mask;
    c.censor.held_timeout_ms = 0;
    Air air(c);
    air.step();
    air.steps(3);
    air.command(Cmd::CensorHold{true});
    air.steps(3);
    const DelayStats st = air.status();
    EXPECT_TRUE(has_line(st, "CENSORON — audio+video held"));
    EXPECT_TRUE(st.censor_active);
    EXPECT_EQ(st.censor_kind, "audio+video");
    const Sent& s = air.last_sent();
    const auto want = censor::mask_i420(programme(s.video.seq).data, kW, kH, mask, c.censor.mask_strength);
    ASSERT_TRUE(want);
    EXPECT_EQ(s.video.data, *want);
    EXPECT_NE(s.video.data, programme(s.video.seq).data);
    ASSERT_EQ(s.audio.size(), 1920u * 2);
    EXPECT_NE(s.audio, std::vector<std::int16_t>(1920 * 2, 1000));
    for (std::size_t i = 0; i < s.audio.size(); i += 2) ASSERT_EQ(s.audio[i], s.audio[i + 1]) << i;

    // One byte short: the tap copy keeps the programme's bytes.
    air.feed();
    std::vector<std::uint8_t> short_picture;
    {
      std::lock_guard lock(air.fifo->mutex);
      auto& v = air.fifo->fifo.slots.back().video;
      v.data.pop_back();
      short_picture = v.data;
    }
    air.steps(2, false);
    const auto& taps = air.sink->taps;
    EXPECT_TRUE(std::any_of(taps.begin(), taps.end(), [&](const ndi::VideoFrame& f) { return f.data == short_picture; }));
  }
}

// In a delayed output the censor counts from the frame on air, not from
// the newest buffered one: a 1 s censor covers the 25 frames that air
// next, and its span, once passed, is gone (force off has nothing to clear).
TEST(OutputCensor, TimedCensorCoversTheFramesThatAirNextThenExpires) {
  config::DelayConfig c = censoring("mask");
  c.censor.mask = "solid";
  auto air = delayed_by(2.0, c);
  const int on_air = number_of(air->last_sent().video);
  air->command(Cmd::Censor{1.0});
  std::vector<int> censored;
  for (int i = 0; i < 40; ++i) {
    air->step();
    const Sent& s = air->last_sent();
    if (s.video.data[0] == 16) censored.push_back(static_cast<int>(s.video.seq));
  }
  ASSERT_EQ(censored.size(), 24u);  // [p − pre, p + 25): the frames after p
  EXPECT_EQ(censored.front(), on_air + 1);
  EXPECT_EQ(censored.back(), on_air + 24);
  DelayStats st = air->status();
  EXPECT_TRUE(has_line(st, "CENSOR 1.0 s — audio+video"));
  EXPECT_FALSE(st.censor_active);
  EXPECT_EQ(st.censor_presses, 1u);
  air->command(Cmd::CensorForceOff{});
  air->step();
  EXPECT_FALSE(has_line(air->status(), "censor cleared"));
}

// A censored picture stays hidden when the output repeats it: the source
// stops while the frames on air are censored, the buffer runs dry and the
// censor's span ends, yet every repeat of a censored frame is the masked
// picture, never the programme's.
TEST(OutputCensor, ARepeatOfACensoredFrameStaysMasked) {
  config::DelayConfig c = censoring("mask");
  c.censor.mask = "solid";
  c.maintain.enabled = false;
  auto air = delayed_by(0.4, c);
  const std::uint64_t on_air = air->last_sent().video.seq;
  air->command(Cmd::Censor{1.0});  // frames on_air + 1 … on_air + 24: all that is buffered
  const std::size_t before = air->sent().size();
  air->steps(40, false);
  const std::vector<Sent> sent = air->sent();
  std::size_t repeats = 0;
  for (std::size_t i = before; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    if (s.video.seq <= on_air) continue;
    EXPECT_EQ(s.video.data[0], 16) << "frame " << s.video.seq << " sent #" << i;
    if (s.video.seq == sent[i - 1].video.seq) ++repeats;
  }
  EXPECT_GT(repeats, 20u);
}

// A cough down censors from the next aired frame on and, when it comes up,
// for tail frames more (300 ms: 8 frames, the last censored one 7 after
// the frame on air); its lines name the pre-roll and the tail.
TEST(OutputCensor, CoughCensorsWhileDownAndForItsTail) {
  config::DelayConfig c = censoring("mask");
  c.censor.mask = "solid";
  auto air = delayed_by(2.0, c);
  air->command(Cmd::Cough{true});
  air->steps(10);
  EXPECT_EQ(air->last_sent().video.data[0], 16);
  EXPECT_TRUE(air->status().cough_active);
  const std::uint64_t up_at = air->last_sent().video.seq;
  air->command(Cmd::Cough{false});
  std::uint64_t last_censored = up_at;
  for (int i = 0; i < 15; ++i) {
    air->step();
    if (air->last_sent().video.data[0] == 16) last_censored = air->last_sent().video.seq;
  }
  EXPECT_EQ(last_censored, up_at + 7);
  const DelayStats st = air->status();
  EXPECT_TRUE(has_line(st, "COUGH down — censoring audio+video (back 500 ms)"));
  EXPECT_TRUE(has_line(st, "COUGH up — tail 300 ms"));
  EXPECT_FALSE(st.cough_active);
}

// A held censor with a 1 s timeout at 25 fps lets go by itself after 25
// output frames, with its line; the tail then runs out.
TEST(OutputCensor, HeldCensorTimesOutThroughTheTick) {
  config::DelayConfig c = censoring("none");
  c.censor.held_timeout_ms = 1000;
  Air air(c);
  air.step();
  air.steps(2);
  air.command(Cmd::CensorHold{true});
  air.steps(24);
  DelayStats st = air.status();
  EXPECT_TRUE(st.censor_held);
  EXPECT_FALSE(has_line(st, "censor released: held for more than 1 s with no release"));
  air.step();
  st = air.status();
  EXPECT_TRUE(has_line(st, "censor released: held for more than 1 s with no release"));
  EXPECT_FALSE(st.censor_held);
  EXPECT_FALSE(st.cough_active);
  air.steps(10);
  st = air.status();
  EXPECT_FALSE(st.censor_active);
  EXPECT_EQ(air.last_sent().audio, std::vector<std::int16_t>(1920 * 2, 1000));
}

// The slate with fade_ms 1000 at 25 fps: black in over 25 frames, the
// sound muted with it, and back out over 25 frames.
TEST(OutputCensor, SlateFadesInAndOutThroughTheTick) {
  config::DelayConfig c = censoring("none", 1000);
  c.censor.slate_from_fill = false;
  Air air(c);
  air.step();
  air.steps(2);
  air.command(Cmd::Slate{true});
  std::vector<int> luma;
  air.steps(27);
  air.command(Cmd::Slate{false});
  air.steps(27);
  for (const Sent& s : air.sent()) luma.push_back(s.video.data[100]);
  const std::size_t on = 2;  // two frames aired before the slate
  for (std::size_t k = 1; k <= 25; ++k) {
    const int a = static_cast<int>(std::lround(k / 25.0 * 256));
    EXPECT_NEAR(luma[on + k - 1], ((256 - a) * 128 + a * 16) >> 8, 1) << k;
  }
  EXPECT_EQ(luma[on + 25], 16);
  EXPECT_EQ(luma[on + 26], 16);
  EXPECT_LT(luma[on + 27], 128);  // fading out
  EXPECT_EQ(luma[on + 27 + 24], 128);
  EXPECT_EQ(luma.back(), 128);
  const DelayStats st = air.status();
  EXPECT_TRUE(has_line(st, "SLATEON — black, audio muted"));
  EXPECT_TRUE(has_line(st, "SLATEOFF"));
  EXPECT_FALSE(st.slate_active);
}

// A tick whose picture the cover draws on gets a picture of its own, while
// the cover fades in, stands and fades out again (200 ms: 5 frames); the
// buffered pictures are never drawn on, and once the cover is gone the
// programme airs in the buffer's own bytes again.
TEST(OutputCensor, ACoveredTickGetsItsOwnPicture) {
  struct Case {
    const char* name;
    std::string video_mode;
    Cmd on, off;
  };
  const Case cases[] = {
      {"slate", "none", Cmd{Cmd::Slate{true}}, Cmd{Cmd::Slate{false}}},
      {"held censor, solid mask", "mask", Cmd{Cmd::CensorHold{true}}, Cmd{Cmd::CensorHold{false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::DelayConfig cfg = censoring(c.video_mode, 200);
    cfg.censor.slate_from_fill = false;
    cfg.censor.mask = "solid";
    cfg.censor.held_timeout_ms = 0;
    cfg.censor.cough_tail_ms = 0;
    cfg.censor.pre_ms = 0;
    Air air(cfg);
    air.step();
    air.steps(3);
    air.command(c.on);
    air.steps(8);
    air.command(c.off);
    air.steps(12);
    const auto sent = air.sent();
    ASSERT_EQ(sent.size(), 23u);
    std::size_t covered = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Sent& s = sent[i];
      const bool lent = s.bytes == air.fed_bytes[s.video.seq];
      if (s.video.data != programme(s.video.seq).data) {
        ++covered;
        EXPECT_FALSE(lent) << i;
      }
      if (i < 3 || i >= 20) {
        EXPECT_TRUE(lent) << i;
        EXPECT_EQ(s.video.data, programme(s.video.seq).data) << i;
      }
      if (i >= 3 && i < 11) {
        EXPECT_FALSE(lent) << i;
      }
    }
    EXPECT_GE(covered, 8u + 4u);  // the cover and at least four frames of its fade-out
  }
}

// The pictures the output has aired go to the pool it was given, the one a
// test source feeding the delay draws into: once the depth is built every
// new picture finds a spent one, in the bytes an earlier picture aired in.
TEST(OutputPictures, AiredPicturesGoToTheGivenPoolForTheSourceToDrawInto) {
  Air air(with_depth(0.2));
  air.sink->hand_back = air.pictures;
  air.steps(60);  // built, and past the dissolve from the fill
  ASSERT_EQ(air.status().state, "delayed");
  const std::size_t spent = air.pictures->spare();
  EXPECT_EQ(spent, kSpentPictures);
  const std::set<const std::uint8_t*> fed(air.fed_bytes.begin(), air.fed_bytes.end());
  for (std::size_t i = 0; i < spent; ++i) {
    auto picture = air.pictures->reuse(kPictureBytes);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(fed.count(picture->data()), 1u) << "a fed picture's own bytes";
  }
}

// ---- Cue release at air ----

scte::Cue splice_cue(scte::SpliceType type, std::uint32_t event, std::uint16_t pre_roll, bool utc = false) {
  scte::SpliceRequest r;
  r.splice_type = type;
  r.event_id = event;
  r.pre_roll_ms = pre_roll;
  scte::Bytes m = scte::encode_104_mom(r, 1);
  if (utc) {
    m[10] = 1;                                     // time_type UTC
    m.insert(m.begin() + 11, {0, 0, 0, 0, 0, 0});  // its six bytes
  }
  return scte::Cue::from_104(scte::Source::ndi, std::move(m), 1);
}

std::vector<Payload> with_cue(const scte::Cue& cue) { return {Payload{Payload::Cue{cue}}}; }

// A live output: the same splice_insert on three neighbouring frames airs
// once (the two repeats are dropped without a line) and again ten frames
// later; `block_kinds` "out" blocks the outs and lets an in through; an
// out under the 4000 ms floor airs with the floor line.
TEST(OutputCues, DuplicatesBlockKindsAndThePreRollFloorAtAir) {
  config::ScteConfig scte;
  Air air(with_depth(0.0), std::nullopt, nullptr, 25, 1, scte);
  air.step();
  air.steps(2);
  const scte::Cue out7 = splice_cue(scte::SpliceType::start_normal, 7, 4000);
  for (int i = 0; i < 3; ++i) {
    air.feed(with_cue(out7));
    air.step(false);
  }
  air.steps(9);
  air.feed(with_cue(out7));
  air.steps(2, false);  // the live output airs one frame behind
  DelayStats st = air.status();
  EXPECT_EQ(st.cues_in, 4u);
  EXPECT_EQ(st.cues_aired, 2u);
  EXPECT_EQ(st.cues_dropped, 2u);
  const auto lines = messages(st);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SCTE aired: " + out7.describe()), 2);
  EXPECT_EQ(air.sink->metadata_texts, (std::vector<std::string>{out7.to_vanc_xml(), out7.to_vanc_xml()}));

  scte.block_kinds = "out";
  Air blocking(with_depth(0.0), std::nullopt, nullptr, 25, 1, scte);
  blocking.step();
  const scte::Cue out = splice_cue(scte::SpliceType::start_normal, 8, 4000);
  const scte::Cue in = splice_cue(scte::SpliceType::end_normal, 9, 4000);
  blocking.feed(with_cue(out));
  blocking.step(false);
  blocking.feed(with_cue(in));
  blocking.step(false);
  blocking.step(false);
  st = blocking.status();
  EXPECT_TRUE(has_line(st, "SCTE blocked: " + out.describe()));
  EXPECT_TRUE(has_line(st, "SCTE aired: " + in.describe()));
  EXPECT_EQ(st.cues_blocked, 1u);
  ASSERT_EQ(blocking.sink->taps.back().cues.size(), 1u);

  Air floor(with_depth(0.0));
  floor.step();
  const scte::Cue early = splice_cue(scte::SpliceType::start_normal, 10, 2000);
  const scte::Cue immediate = splice_cue(scte::SpliceType::start_immediate, 11, 0);
  floor.feed(with_cue(early));
  floor.step(false);
  floor.feed(with_cue(immediate));
  floor.step(false);
  floor.step(false);
  st = floor.status();
  EXPECT_TRUE(has_line(st, "SCTE: upstream pre-roll 2000 ms is under the 4000 ms floor — airing at the signalled "
                           "instant anyway: " + early.describe()));
  const auto floor_lines = messages(st);
  EXPECT_EQ(std::count_if(floor_lines.begin(), floor_lines.end(),
                          [](const std::string& l) { return l.starts_with("SCTE: upstream pre-roll"); }),
            1);
  EXPECT_EQ(st.cues_aired, 2u);
}

// Delayed by 10 s: a cue naming an absolute time is dropped with the delay
// it would have been late by; a relative one and a data message riding the
// same frames are released on the tick their frame airs, not before.
TEST(OutputCues, AbsoluteTimeDropAndDataReleasedOnItsFramesTick) {
  auto hub = hub_with_route();
  config::DelayConfig c = with_depth(10.0);
  Air air(c, std::nullopt, hub);
  air.step();
  air.steps(270);
  ASSERT_EQ(air.out->mode(), AirMode::Delayed);
  const scte::Cue absolute = splice_cue(scte::SpliceType::start_normal, 5, 4000, true);
  const scte::Cue relative = splice_cue(scte::SpliceType::start_normal, 6, 4000);
  ASSERT_TRUE(absolute.absolute_time());
  const std::uint64_t tagged = air.fed();
  air.feed({Payload{Payload::Cue{absolute}}, Payload{Payload::Cue{relative}},
            Payload{Payload::Data{data::DataMsg{"rx", "cue", 0}}}});
  for (int i = 0; i < 300 && number_of(air.last_sent().video) != static_cast<int>(tagged); ++i) {
    EXPECT_EQ(air.status().data_released, 0u);
    air.step();
  }
  ASSERT_EQ(number_of(air.last_sent().video), static_cast<int>(tagged));
  const DelayStats st = air.status();
  EXPECT_TRUE(has_line(
      st, fmt::format("SCTE dropped (absolute time, {:.1f} s of delay): {}", 249 / 25.0, absolute.describe())));
  EXPECT_TRUE(has_line(st, "SCTE aired: " + relative.describe()));
  EXPECT_EQ(st.cues_dropped, 1u);
  EXPECT_EQ(st.data_in, 1u);
  EXPECT_EQ(st.data_released, 1u);
  EXPECT_EQ(hub->counters(0).released.load(), 1u);
  EXPECT_EQ(air.sink->taps.back().cues.size(), 1u);
}

// ---- Depth maintenance at air ----

config::DelayConfig maintained(std::string catchup, double resync_s = 0.0) {
  config::DelayConfig c = with_depth(2.0);
  c.fade_build = false;
  c.maintain.enabled = true;
  c.maintain.catchup = std::move(catchup);
  c.maintain.catchup_max_ppm = 1000;
  c.maintain.resync_s = resync_s;
  return c;
}

// Bounded: 10 frames over the target play 1000 ppm faster, with no frame
// skipped; the pace follows the factor and "catching up" shows.
TEST(OutputMaintain, BoundedCatchUpPlaysFasterAtTheConfiguredRate) {
  auto air = delayed_by(2.0, maintained("bounded"));
  for (int i = 0; i < 10; ++i) air->feed();
  const std::size_t held = air->slots();
  air->steps(100);
  EXPECT_EQ(air->slots(), held);  // one in, one out: nothing cut or skipped
  air->out->deadline(air->now);
  EXPECT_DOUBLE_EQ(air->out->pacer().speed(), 1.001);
  EXPECT_DOUBLE_EQ(air->out->pacer().period_s(), 0.04 / 1.001);
  const DelayStats st = air->status();
  EXPECT_EQ(st.maintain_state, "catching up");
  EXPECT_EQ(st.maintain_mode, "hold");
  EXPECT_NEAR(st.catchup_s, 100 * 0.001 / 25, 1e-9);
}

// A surplus cut at once, past resync_s or by catchup "free", with its line
// and the splice dissolve of fade_dump; two surplus frames are left alone.
TEST(OutputMaintain, ResyncAndFreeCutTheSurplusAtOnce) {
  struct Row {
    std::string catchup;
    double resync_s;
    int surplus;
    std::string line;
  };
  const Row rows[] = {
      {"bounded", 0.2, 10, "depth maintenance: 0.4 s of surplus absorbed in one cut (past resync_s)"},
      {"free", 0.0, 4, "depth maintenance: 0.2 s of surplus absorbed in one cut (catchup=free)"},
      {"free", 0.0, 2, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto air = delayed_by(2.0, maintained(r.catchup, r.resync_s));
    for (int i = 0; i < r.surplus; ++i) air->feed();
    const std::uint64_t oldest_after_cut = air->fed() - 49;
    air->step();
    const DelayStats st = air->status();
    if (r.line.empty()) {
      EXPECT_EQ(air->slots(), 49u + r.surplus);
      EXPECT_EQ(st.state, "delayed");
      continue;
    }
    EXPECT_TRUE(has_line(st, r.line));
    EXPECT_EQ(air->slots(), 49u);
    EXPECT_EQ(air->last_sent().video.seq, oldest_after_cut);
    EXPECT_EQ(st.state, "delayed (splice dissolve)");
  }
}

// "hold" with fill_after_ms 500: when the source stops, the buffer drains
// for 0.5 s, then holds with fill on air ("delayed (maintaining)"); when
// it comes back, airing resumes from the oldest held frame.
TEST(OutputMaintain, HoldsTheProtectionWhileTheSourceIsStalled) {
  auto air = delayed_by(2.0, maintained("bounded"));
  std::size_t held = 0;
  for (int i = 0; i < 20 && air->status().state != "delayed (maintaining)"; ++i) {
    held = air->slots();
    air->step(false);
  }
  DelayStats st = air->status();
  ASSERT_EQ(st.state, "delayed (maintaining)");
  EXPECT_EQ(air->slots(), held);
  EXPECT_TRUE(
      has_line(st, fmt::format("depth maintenance: source stalled — airing fill, holding {:.1f} s of protection",
                               static_cast<double>(held) / 25)));
  EXPECT_EQ(st.source_gaps, 1u);
  const int before = number_of(air->last_sent().video);
  air->steps(50, false);
  st = air->status();
  EXPECT_EQ(air->slots(), held);
  EXPECT_TRUE(st.fill_active);
  EXPECT_EQ(number_of(air->last_sent().video), before);  // the freeze fill
  EXPECT_EQ(st.maintain_state, "holding");
  EXPECT_NEAR(st.maintained_s, 51 / 25.0, 0.01);

  air->step();
  st = air->status();
  EXPECT_NE(st.state, "delayed (maintaining)");
  const auto lines = messages(st);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("depth maintenance: source back after 2.") &&
           l.ends_with(fmt::format("— {:.1f} s still buffered", (held + 1) / 25.0));
  }));
  EXPECT_EQ(number_of(air->last_sent().video), before + 1);
}

// Settings pushed to a running output that no check has seen: the values
// are held to their ranges, the output keeps ticking and its pace and
// counts stay finite.
TEST(OutputMaintain, WildLiveSettingsAreHeldToTheirRanges) {
  auto air = delayed_by(2.0, maintained("bounded"));
  config::CensorConfig wild;
  wild.tone_hz = std::numeric_limits<double>::quiet_NaN();
  wild.tone_dbfs = 1e300;
  wild.pre_ms = std::numeric_limits<std::uint32_t>::max();
  wild.cough_tail_ms = std::numeric_limits<std::uint32_t>::max();
  wild.censor_seconds = std::numeric_limits<double>::infinity();
  wild.held_timeout_ms = std::numeric_limits<std::uint32_t>::max();
  wild.mask_strength = 0;
  wild.video_mode = "mask";
  air->command(Cmd::CensorConfig{wild});
  config::MaintainConfig runaway = maintained("bounded").maintain;
  runaway.catchup_max_ppm = std::numeric_limits<std::uint32_t>::max();
  runaway.resync_s = std::numeric_limits<double>::quiet_NaN();
  runaway.fill_after_ms = std::numeric_limits<std::uint32_t>::max();
  air->command(Cmd::MaintainConfig{runaway});
  air->command(Cmd::Censor{std::nullopt});
  air->command(Cmd::Cough{true});
  for (int i = 0; i < 10; ++i) air->feed();  // a surplus to catch up
  const std::size_t sent = air->sent().size();
  air->steps(60);
  EXPECT_EQ(air->sent().size(), sent + 60);
  air->out->deadline(air->now);
  const double speed = air->out->pacer().speed();
  EXPECT_GE(speed, 0.8);
  EXPECT_LE(speed, 1.2);
  EXPECT_GT(air->out->pacer().period_s(), 0.0);
  const DelayStats st = air->status();
  EXPECT_TRUE(has_line(st, "censor settings updated"));
  EXPECT_TRUE(has_line(st, "CENSOR 600.0 s — audio+video"));
  EXPECT_TRUE(std::isfinite(st.censor_remaining_s));
  EXPECT_LE(st.censor_remaining_s, 600.0 + 11.0);
  EXPECT_TRUE(st.censor_active);
  EXPECT_TRUE(std::isfinite(st.catchup_s));
  const Sent& last = air->last_sent();
  EXPECT_EQ(last.video.data.size(), kPictureBytes);
  EXPECT_NE(last.audio, std::vector<std::int16_t>(1920 * 2, 1000));  // the tone, at a held level
}

}  // namespace
}  // namespace quorvel::delay
