// The delay engine: its start summary, sources, side data, taps, stop, and
// starts that fail part-way.
#include "delay/delay.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "config/fill_rules.hpp"
#include "delay/output.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "support/thread_util.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using test::count_entries;
using test::CountingSpawn;
using test::eventually;

// Every thread of the delay looks at its stop flag at least every 100 ms,
// so a stop takes a few of those steps, one after another; one that missed
// its flag never ends, or ends with whatever long wait it was in. A starved
// machine stretches the steps, never to seconds.
constexpr auto kPromptStop = 5s;

// Run by hand as well as by ctest: the runtime of this build.
const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

ndi::Ndi runtime() {
  auto rt = ndi::Ndi::load();
  if (!rt) ADD_FAILURE() << rt.error().full();
  return *rt;
}

// An output or source name no other test process uses.
std::string unique(const std::string& tag) { return test::unique_name("quorvel delay test", tag); }

StartSettings settings_for(std::string source) {
  StartSettings s;
  s.channel = 1;
  s.delay.source = std::move(source);
  s.delay.ndi_name = unique("out");
  s.delay.max_memory_mb = 20;  // nothing airs yet: keep the buffer small
  s.stats = std::make_shared<SharedDelayStats>();
  return s;
}

// The same settings again, without a decoder feed (which only moves).
StartSettings again(const StartSettings& s) {
  StartSettings out;
  out.channel = s.channel;
  out.delay = s.delay;
  out.stats = s.stats;
  out.preview = s.preview;
  out.preview_in = s.preview_in;
  out.scte = s.scte;
  out.hub = s.hub;
  return out;
}

// The log lines without their "HH:MM:SS " prefix.
std::vector<std::string> messages(const DelayStats& s) {
  std::vector<std::string> out;
  for (const std::string& line : s.log_lines) out.push_back(line.size() > 9 ? line.substr(9) : line);
  return out;
}

// A data hub with one receiver on loopback and the given routes (name,
// delayed, channel), all from that receiver.
std::shared_ptr<data::DataHub> hub_with(bool enabled, std::vector<std::tuple<std::string, bool, std::uint32_t>> routes) {
  config::DataConfig cfg;
  cfg.enabled = enabled;
  config::DataReceiverCfg rx;
  rx.name = "rx";
  rx.kind = "udp_server";
  rx.bind = "127.0.0.1";
  rx.port = test::free_udp_port();
  cfg.receivers.push_back(rx);
  for (const auto& [name, delayed, channel] : routes) {
    config::DataRouteCfg r;
    r.name = name;
    r.receiver = "rx";
    r.delayed = delayed;
    r.channel = channel;
    cfg.routes.push_back(r);
  }
  return data::DataHub::start(cfg);
}

// What a memory limit holds of a source, counted as the buffer counts it
// (I420 picture, 16-bit sound), and the depths it refuses: the demo's 720p25
// with 1024 MB holds 736 frames.
TEST(DepthCheck, TheMemoryLimitHoldsWholeFramesOfTheSourceAndRefusesMore) {
  auto source = [](std::uint64_t w, std::uint64_t h, std::int32_t n, std::int32_t d, std::int32_t rate,
                   std::uint64_t channels) {
    DelayStats s;
    s.width = w;
    s.height = h;
    s.fps_n = n;
    s.fps_d = d;
    s.audio_rate = rate;
    s.audio_channels = channels;
    return s;
  };
  const DelayStats hd = source(1280, 720, 25, 1, 48000, 2);
  EXPECT_EQ(frames_held(1024, hd), 736u);  // 1,382,400 + 7,680 bytes a frame
  EXPECT_EQ(frames_held(1024, source(1920, 1080, 30000, 1001, 48000, 2)), 328u);
  EXPECT_EQ(frames_held(256, source(320, 180, 25, 1, 0, 0)), 2962u);  // no sound yet: pictures alone
  EXPECT_EQ(frames_held(1024, source(0, 0, 0, 0, 0, 0)), std::nullopt);
  EXPECT_EQ(frames_held(1024, source(1280, 720, 0, 1, 48000, 2)), std::nullopt);

  const std::string over =
      "delay: max_memory_mb 1024 holds 29.4 s of this source (1280x720 at 25 fps), less than the depth of {} s — "
      "raise max_memory_mb or choose a smaller depth";
  const struct {
    double seconds;
    DelayStats source;
    std::string refusal;  // empty: taken
  } rows[] = {
      {30.0, hd, fmt::format(fmt::runtime(over), "30")},
      {29.5, hd, fmt::format(fmt::runtime(over), "29.5")},  // 737.5 frames, rounded up
      {29.44, hd, ""},                                       // exactly 736
      {29.0, hd, ""},
      {0.0, hd, ""},
      {9999.0, hd, config::kDepthRange},
      {1e308, hd, config::kDepthRange},
      {-5.0, hd, config::kDepthRange},
      {std::nan(""), hd, config::kDepthRange},
      {600.0, DelayStats{}, ""},  // the source not known yet: only the range
      {600.5, DelayStats{}, config::kDepthRange},
  };
  for (const auto& r : rows) {
    const result::Status s = check_depth(r.seconds, 1024, r.source);
    EXPECT_EQ(s ? std::string() : s.error().full(), r.refusal) << r.seconds;
  }
}

TEST(Summary, LinesWordForWord) {
  struct Row {
    const char* name;
    std::function<void(config::DelayConfig&, config::ScteConfig&)> edit;
    std::vector<std::string> want;
  };
  const std::string start = "start: test:320x240@25 → delay 12.0 s → NDI \"out\" (timecode passthrough)";
  const std::string censor = "censor: tone + video none · cough back 500 ms, tail 300 ms";
  const std::string off = "depth maintenance: off (a stalled source drains the buffer)";
  const std::vector<Row> rows = {
      {"defaults", [](auto&, auto&) {}, {start, "SCTE: off", censor, off}},
      {"srt in and ndi out only",
       [](auto&, config::ScteConfig& s) {
         s.enabled = true;
         s.accept_from_ndi = false;
         s.emit_to_srt = false;
       },
       {start, "SCTE: in srt · out ndi  · PID 500 · passing", censor, off}},
      {"no input flags, blocked kinds",
       [](auto&, config::ScteConfig& s) {
         s.enabled = true;
         s.accept_from_ndi = s.accept_from_srt = false;
         s.block = true;
         s.block_kinds = "out,in";
         s.pid = 600;
       },
       {start, "SCTE: in  · out ndi srt · PID 600 · BLOCKED (blocking out,in)", censor, off}},
      {"mask with dayparts, maintenance on",
       [](config::DelayConfig& d, auto&) {
         d.censor.audio = "silence";
         d.censor.video_mode = "mask";
         d.censor.mask = "blur";
         d.censor.schedule.resize(2);
         d.maintain.enabled = true;
         d.maintain.resync_s = 29.6;
       },
       {start, "SCTE: off", "censor: silence + video mask (blur) · cough back 500 ms, tail 300 ms · 2 daypart(s)",
        "depth maintenance: hold · fill after 500 ms · catch-up bounded (50000 ppm, resync 30 s)"}},
      {"\"Mask\" is not the mask mode",
       [](config::DelayConfig& d, auto&) { d.censor.video_mode = "Mask"; },
       {start, "SCTE: off", "censor: tone + video Mask · cough back 500 ms, tail 300 ms", off}},
  };
  for (const Row& r : rows) {
    config::DelayConfig d;
    d.source = "test:320x240@25";
    d.depth_s = 12.0;
    d.ndi_name = "out";
    config::ScteConfig s;
    r.edit(d, s);
    EXPECT_EQ(summary_lines(d, s, nullptr), r.want) << r.name;
  }

  // The data line: only for an enabled hub with routes; every delayed route
  // counts, whatever channel it names.
  config::DelayConfig d;
  d.source = "test:320x240@25";
  d.depth_s = 12.0;
  d.ndi_name = "out";
  const auto with_routes = hub_with(false, {{"a", true, 1}, {"b", true, 7}, {"c", false, 1}});
  EXPECT_EQ(summary_lines(d, {}, with_routes.get()).size(), 4u);  // disabled
  const auto enabled = hub_with(true, {{"a", true, 1}, {"b", true, 7}, {"c", false, 1}});
  const auto lines = summary_lines(d, {}, enabled.get());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "data: 1 receiver(s), 0 sender(s), 3 route(s) — 2 ride the delay");
  EXPECT_EQ(summary_lines(d, {}, hub_with(true, {}).get()).size(), 4u);  // no routes
}

// Start resets the record and logs the summary, then the fill line; stop
// marks it stopped and logs the running time. A restart begins anew.
TEST(DelayEngine, StartLogsTheSummaryThenTheFillLineAndStopTheRunningTime) {
  const ndi::Ndi rt = runtime();
  StartSettings s = settings_for("test:320x240@25");
  s.hub = hub_with(true, {{"a", true, 1}});
  s.delay.maintain.enabled = true;
  s.delay.maintain.mode = "drain";
  s.delay.fill.rollout_fill = true;
  {
    std::lock_guard lock(s.stats->mutex);
    s.stats->stats.log("from an earlier run");
    s.stats->stats.frames_out = 99;
  }
  const auto stats = s.stats;
  const std::string fill_line =
      "fill: " + fill::describe(s.delay.fill.set) + " · rollout airs the fill";
  for (int run = 0; run < 2; ++run) {
    auto engine = DelayEngine::start(rt, again(s));
    ASSERT_TRUE(engine) << engine.error().full();
    // The output takes over the state word: building towards the 10 s default.
    ASSERT_TRUE(eventually([&] { return stats->snapshot().state == kBuilding; }, 5s));
    DelayStats st = stats->snapshot();
    EXPECT_EQ(st.maintain_mode, "drain");
    EXPECT_EQ(st.ndi_name, s.delay.ndi_name);
    const auto lines = messages(st);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              summary_lines(s.delay, s.scte, s.hub.get()));
    EXPECT_EQ(lines[2], "data: 1 receiver(s), 0 sender(s), 1 route(s) — 1 ride the delay");
    EXPECT_EQ(lines[5], fill_line);
    const auto begin = std::chrono::steady_clock::now();
    (*engine)->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kPromptStop);
    st = stats->snapshot();
    EXPECT_EQ(st.state, kStopped);
    EXPECT_EQ(messages(st).back(), "stopped after 0 s");
  }
}

// A stopped delay holds nothing: its depth, frames held, memory and
// protection window read 0, while the target and the counters of the run
// stay readable.
TEST(DelayEngine, StopLeavesNoDepthButKeepsTheRunsCounters) {
  const ndi::Ndi rt = runtime();
  StartSettings s = settings_for("test:320x240@25");
  s.delay.depth_s = 5.0;
  const auto stats = s.stats;
  auto engine = DelayEngine::start(rt, again(s));
  ASSERT_TRUE(engine) << engine.error().full();
  // The output's figures and the ingest's (its first come a second after
  // its start, in a race with the output's) are both in the record.
  ASSERT_TRUE(eventually(
      [&] {
        const DelayStats st = stats->snapshot();
        return st.buffered_frames > 0 && st.depth_s > 0.0 && st.memory_mb > 0.0 && st.width > 0;
      },
      10s));
  (*engine)->stop();
  const DelayStats st = stats->snapshot().display();
  EXPECT_EQ(st.state, kStopped);
  EXPECT_EQ(st.depth_s, 0.0);
  EXPECT_EQ(st.buffered_frames, 0u);
  EXPECT_EQ(st.memory_mb, 0.0);
  EXPECT_EQ(st.protection_s, 0.0);
  EXPECT_EQ(st.depth_target_s, 5.0);
  EXPECT_GT(st.frames_in, 0u);
  EXPECT_EQ(st.width, 320u);
}

// " decoder " selects the decoder's feed (no "dsrc"); "Decoder" is an NDI
// source name; "test:…" that parses runs the test pattern, one that does
// not is an NDI name too. A test pattern reaches the ingest.
TEST(DelayEngine, SourceTextChoosesDecoderTestPatternOrNdi) {
  const ndi::Ndi rt = runtime();
  struct Row {
    std::string source;
    bool dsrc;
    bool pictures;  // the ingest sees the test pattern's raster
  };
  for (const Row& r : std::vector<Row>{{" decoder ", false, false},
                                       {"Decoder", true, false},
                                       {"test:320x240@25", true, true},
                                       {"test:320x240", true, false}}) {
    CountingSpawn spawn;
    StartSettings s = settings_for(r.source);
    const auto stats = s.stats;
    auto engine = DelayEngine::start(rt, again(s), spawn.make());
    ASSERT_TRUE(engine) << r.source;
    std::vector<std::string> want = {"dingest", "dfill", "dout"};
    if (r.dsrc) want.insert(want.begin(), "dsrc");
    EXPECT_EQ(*spawn.names, want) << r.source;
    if (r.pictures) {
      EXPECT_TRUE(eventually([&] { return stats->snapshot().width == 320; }, 10s)) << r.source;
      EXPECT_EQ(stats->snapshot().height, 240u);
      EXPECT_TRUE(eventually([&] { return stats->snapshot().audio_blocks_in > 0; }, 5s));
    }
    (*engine)->stop();
    EXPECT_EQ(spawn.running->load(), 0) << r.source;
    if (!r.pictures) {
      EXPECT_EQ(stats->snapshot().width, 0u) << r.source;
    }
  }
}

// The decoder's feed is the delay's input.
TEST(DelayEngine, ADecoderTapFeedsTheIngest) {
  const ndi::Ndi rt = runtime();
  Taps decoder_taps;  // the decoder's tap list
  StartSettings s = settings_for("decoder");
  s.decoder_feed = decoder_taps.add();
  const auto stats = s.stats;
  auto engine = DelayEngine::start(rt, std::move(s));
  ASSERT_TRUE(engine);
  ndi::VideoFrame f;
  f.width = 64;
  f.height = 48;
  f.frame_rate_n = 50;
  f.frame_rate_d = 1;
  f.data.assign(64 * 48 * 3 / 2, 16);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until && stats->snapshot().width != 64) {
    decoder_taps.offer_video(f);
    std::this_thread::sleep_for(20ms);  // the decoder's frame period
  }
  EXPECT_EQ(stats->snapshot().width, 64u);
  EXPECT_EQ(stats->snapshot().fps_n, 50);
  (*engine)->stop();
}

// Once the ingest has ended (here: no feed), every injection is refused;
// stop is still prompt and logs.
TEST(DelayEngine, InjectionsAreRefusedOnceTheIngestHasEnded) {
  const ndi::Ndi rt = runtime();
  CountingSpawn spawn;
  StartSettings s = settings_for("decoder");
  const auto stats = s.stats;
  auto engine = DelayEngine::start(rt, again(s), spawn.make());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return spawn.running->load() == 2; }, 5s));  // "dingest" has ended
  for (int i = 0; i < 3; ++i) {
    scte::Cue c;
    c.seq = static_cast<std::uint64_t>(i);
    const result::Status st = (*engine)->inject(Payload{Payload::Cue{c}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full(), "the delay is not accepting payloads (backlog)");
  }
  EXPECT_FALSE((*engine)->inject(Payload{Payload::Metadata{"<x/>"}}));
  (*engine)->command(Cmd{Cmd::Build{}});  // queued for the output, never fails
  const auto begin = std::chrono::steady_clock::now();
  (*engine)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kPromptStop);
  EXPECT_EQ(messages(stats->snapshot()).back(), "stopped after 0 s");
  // After stop: refused, lost, and a tap that is closed.
  EXPECT_FALSE((*engine)->inject(Payload{Payload::Metadata{"<x/>"}}));
  (*engine)->command(Cmd{Cmd::Rollout{}});
  EXPECT_TRUE((*engine)->tap().video.disconnected());
}

// While the ingest is held back, the payload queue takes 1024 payloads and
// refuses the next; once the ingest runs, injections are taken again.
TEST(DelayEngine, InjectAnswersBacklogWhenThePayloadQueueIsFull) {
  const ndi::Ndi rt = runtime();
  auto go = std::make_shared<std::atomic<bool>>(false);
  // Starts "dingest" only once `go` is set; every other thread at once.
  thread::Spawn held = [go](const std::string& name, std::function<void()> body) {
    if (name != "dingest") return thread::spawn_thread(name, std::move(body));
    return thread::spawn_thread(name, [go, body = std::move(body)] {
      while (!go->load()) std::this_thread::sleep_for(5ms);
      body();
    });
  };
  auto engine = DelayEngine::start(rt, settings_for("decoder"), held);
  ASSERT_TRUE(engine);
  struct Release {  // before the engine goes, even after a failed assertion
    std::atomic<bool>& go;
    ~Release() { go.store(true); }
  } release{*go};
  for (std::size_t i = 0; i < kPayloadQueue; ++i)
    ASSERT_TRUE((*engine)->inject(Payload{Payload::Metadata{"<m/>"}})) << i;
  const result::Status full = (*engine)->inject(Payload{Payload::Metadata{"<m/>"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().full(), kNotAccepting);
  go->store(true);
  (*engine)->stop();
}

// Two taps are two independent feeds; both receive every picture offered
// while each keeps up; a tap whose reader has gone is passed over.
TEST(Taps, TwoTapsBothReceiveAndAClosedOneIsPassedOver) {
  Taps taps;
  Feed first = taps.add();
  Feed second = taps.add();
  Feed closed = taps.add();
  closed.video.close();
  closed.audio.close();
  for (std::uint64_t i = 0; i < 5; ++i) {
    ndi::VideoFrame f;
    f.seq = i;
    scte::Cue c;
    c.seq = 40 + i;
    f.cues.push_back(c);
    taps.offer_video(f);
    ndi::AudioFrame a;
    a.samples.assign(4, static_cast<std::int16_t>(i));
    taps.offer_audio(a);
  }
  for (Feed* feed : {&first, &second}) {
    for (std::uint64_t i = 0; i < 5; ++i) {
      auto v = feed->video.try_recv();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->seq, i);
      ASSERT_EQ(v->cues.size(), 1u);
      EXPECT_EQ(v->cues[0].seq, 40 + i);
      auto a = feed->audio.try_recv();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->samples[0], static_cast<std::int16_t>(i));
    }
  }
  EXPECT_EQ(closed.video.dropped(), 0u);
  EXPECT_EQ(taps.size(), 3u);
  // One that does not keep up loses copies beyond its queue, nothing waits.
  Feed slow = taps.add();
  for (std::uint64_t i = 0; i < kTapVideo + 3; ++i) taps.offer_video(ndi::VideoFrame{});
  EXPECT_EQ(slow.video.size(), kTapVideo);
  EXPECT_EQ(slow.video.dropped(), 3u);
}

TEST(DelayEngine, TapHandsOutIndependentFeeds) {
  const ndi::Ndi rt = runtime();
  auto engine = DelayEngine::start(rt, settings_for("decoder"));
  ASSERT_TRUE(engine);
  Feed a = (*engine)->tap();
  Feed b = (*engine)->tap();
  EXPECT_FALSE(a.video.disconnected());
  EXPECT_FALSE(b.video.disconnected());
  EXPECT_EQ(a.video.capacity(), kTapVideo);
  EXPECT_EQ(a.audio.capacity(), kTapAudio);
  a.video.close();  // one encoder gone leaves the other's feed open
  EXPECT_FALSE(b.video.disconnected());
  (*engine)->stop();
  EXPECT_TRUE(b.video.disconnected());  // the output's senders went with the engine
}

// Messages that waited in the hub while no delay ran are cancelled by the
// next start, with one note; later ones ride into the delay. A delayed
// route of another channel only starts no "ddata".
TEST(DelayEngine, DataFromTheHubReachesDdataAndAStartCancelsWhatWaited) {
  const ndi::Ndi rt = runtime();
  test::LogCapture log;
  auto hub = hub_with(true, {{"mine", true, 1}, {"other", true, 2}});
  for (int i = 0; i < 5; ++i) data::ReceiverRt::deliver(*hub, 0, "peer", "early " + std::to_string(i));
  ASSERT_EQ(hub->counters(0).queued.load(), 5u);
  ASSERT_EQ(hub->channel_queue(1).size(), 5u);

  CountingSpawn spawn;
  StartSettings s = settings_for("decoder");
  s.hub = hub;
  auto engine = DelayEngine::start(rt, again(s), spawn.make());
  ASSERT_TRUE(engine);
  EXPECT_EQ((*spawn.names)[0], "ddata");
  ASSERT_TRUE(eventually([&] { return hub->counters(0).cancelled.load() == 5; }, 5s));
  EXPECT_EQ(hub->counters(0).queued.load(), 0u);
  EXPECT_EQ(hub->counters(1).queued.load(), 5u);  // channel 2's copies wait for its own delay
  EXPECT_EQ(hub->counters(1).cancelled.load(), 0u);
  const std::string note = "info data: 5 message(s) queued while the delay was stopped — cancelled";
  EXPECT_TRUE(eventually([&] { return log.text().find(note) != std::string::npos; }, 5s));
  (*engine)->stop();
  std::size_t notes = 0;
  for (const std::string& line : log.lines()) notes += line == note ? 1 : 0;
  EXPECT_EQ(notes, 1u);

  // Channel 3 has no delayed route: no "ddata"; channel 2's route counts in
  // the summary of channel 3 all the same.
  CountingSpawn other;
  StartSettings s3 = settings_for("decoder");
  s3.channel = 3;
  s3.hub = hub;
  auto e3 = DelayEngine::start(rt, again(s3), other.make());
  ASSERT_TRUE(e3);
  EXPECT_EQ(*other.names, (std::vector<std::string>{"dingest", "dfill", "dout"}));
  EXPECT_EQ(messages(s3.stats->snapshot())[2], "data: 1 receiver(s), 0 sender(s), 2 route(s) — 2 ride the delay");
  (*e3)->stop();
}

// "ddata" by itself: messages become data payloads in order; one the full
// payload queue refuses is counted cancelled on its route.
TEST(DataThread, MovesMessagesIntoThePayloadQueueAndCountsRefusals) {
  auto hub = hub_with(false, {{"mine", true, 1}});
  auto [ptx, prx] = chan::bounded<Payload>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  data::ReceiverRt::deliver(*hub, 0, "peer", "stale");
  std::thread t([&, ptx = ptx] { data_thread(ptx, hub, stop, 1); });
  test::StopAndJoin join(t, *stop);
  ASSERT_TRUE(eventually([&] { return hub->counters(0).cancelled.load() == 1; }, 5s));  // the stale one
  for (const char* m : {"one", "two", "three"}) data::ReceiverRt::deliver(*hub, 0, "peer", m);
  ASSERT_TRUE(eventually([&] { return hub->counters(0).cancelled.load() == 2; }, 5s));  // "three"
  stop->store(true);
  t.join();
  std::vector<std::string> got;
  while (auto p = prx.try_recv()) got.push_back(std::get<Payload::Data>(p->item).message.bytes);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(hub->counters(0).queued.load(), 2u);  // riding the delay

  // No queue for the channel: the thread ends by itself.
  std::thread none([&, ptx = ptx] { data_thread(ptx, hub, std::make_shared<std::atomic<bool>>(false), 9); });
  none.join();
}

// Each thread refused in turn: the start fails with the system's text, and
// every thread, queue, sender and descriptor it made is gone. A refused
// "dfill" does not fail the start: the reason goes to the event log.
// What the delay airs, frame by frame: the source's number of each
// programme frame (a blend out of the fill is the aired frame's), none for
// fill and the dissolves into it, and when the output sent it.
class AiredSink : public OutputSink {
 public:
  struct Aired {
    std::optional<std::uint64_t> seq;
    std::chrono::steady_clock::time_point at;
  };
  void video(const ndi::VideoFrame& f, std::int64_t) override {
    std::lock_guard lock(mutex);
    aired.push_back({f.fourcc == ndi::make_fourcc('F', 'I', 'L', 'L') ? std::nullopt : std::optional(f.seq),
                     std::chrono::steady_clock::now()});
  }
  void audio(std::int32_t, std::uint32_t, std::span<const std::int16_t>, std::int64_t) override {}
  result::Status metadata(std::string_view, std::int64_t) override { return result::ok(); }
  void preview(const ndi::VideoFrame&) override {}
  bool tapped() const override { return false; }
  void tap(ndi::VideoFrame, std::optional<ndi::AudioFrame>) override {}

  std::size_t size() {
    std::lock_guard lock(mutex);
    return aired.size();
  }

  std::mutex mutex;
  std::vector<Aired> aired;
};

// A source of numbered 320x240 pictures at 25 fps, each with its sound,
// into the delay's input queues. Like an NDI source it waits while the
// picture queue is full, so that every number reaches the buffer: a gap in
// what airs is the delay's.
class NumberedSource {
 public:
  NumberedSource() {
    auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(kInputVideo);
    auto [atx, arx] = chan::bounded<ndi::AudioFrame>(kInputAudio);
    feed_ = Feed{std::move(vrx), std::move(arx), nullptr};
    thread_ = std::thread([this, video = std::move(vtx), audio = std::move(atx)] {
      const auto start = std::chrono::steady_clock::now();
      for (std::uint64_t n = 0; !stop_.load(); ++n) {
        std::this_thread::sleep_until(start + n * 40ms);
        ndi::VideoFrame f;
        f.width = 320;
        f.height = 240;
        f.frame_rate_n = 25;
        f.frame_rate_d = 1;
        f.data.assign(320 * 240 * 3 / 2, static_cast<std::uint8_t>(16 + n % 200));
        f.seq = n;
        f.timestamp = f.timecode = ndi::utc_100ns();
        if (!video.send(std::move(f))) return;  // the delay has stopped
        ndi::AudioFrame a;
        a.sample_rate = 48000;
        a.channels = 2;
        a.samples.assign(1920 * 2, 0);
        (void)audio.try_send(std::move(a));
      }
    });
  }
  ~NumberedSource() {
    stop_.store(true);
    thread_.join();
  }
  NumberedSource(const NumberedSource&) = delete;
  NumberedSource& operator=(const NumberedSource&) = delete;

  // The delay's input; taken once.
  Feed feed() { return std::move(feed_); }

 private:
  std::atomic<bool> stop_{false};
  Feed feed_;
  std::thread thread_;
};

// A real delay: a build from live, then a build pressed at depth, air
// every programme frame once, in order; fill stands only in the first
// build. The builds are judged exactly: what airs after the fill is the
// frame after the last one before it, and the build at depth airs on
// without a fill. Elsewhere a busy machine may make the output do what it
// does when it runs late: repeat a frame when nothing is due yet (it counts
// those), and, once late by more than two frames, skip one a tick until it
// is back at its depth; such a skip comes with a send out of the pace.
TEST(DelayEngine, BuildsFromLiveAndAtDepthSkipNoProgrammeFrame) {
  const ndi::Ndi rt = runtime();
  NumberedSource source;
  StartSettings s = settings_for("decoder");
  s.decoder_feed = source.feed();
  s.delay.depth_s = 1.0;
  s.delay.max_memory_mb = 64;
  auto sink = std::make_shared<AiredSink>();
  s.sink = sink;
  const auto stats = s.stats;
  auto engine = DelayEngine::start(rt, std::move(s));
  ASSERT_TRUE(engine) << engine.error().full();
  auto state = [&] { return stats->snapshot().state; };
  ASSERT_TRUE(eventually([&] { return state() == "delayed"; }, 10s)) << state();
  (*engine)->command(Cmd{Cmd::Rollout{}});
  ASSERT_TRUE(eventually([&] { return state() == "live"; }, 10s)) << state();
  std::this_thread::sleep_for(1s);
  const std::size_t from_live = sink->size();
  (*engine)->command(Cmd{Cmd::Build{}});
  ASSERT_TRUE(eventually([&] { return state() == "building"; }, 10s)) << state();
  ASSERT_TRUE(eventually([&] { return state() == "delayed"; }, 10s)) << state();
  std::this_thread::sleep_for(1s);
  const std::size_t at_depth = sink->size();
  (*engine)->command(Cmd{Cmd::Build{}});
  std::this_thread::sleep_for(1500ms);
  (*engine)->stop();
  const DelayStats st = stats->snapshot();
  const auto lines = messages(st);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("build to 1.0 s — already built (") && l.ends_with(" s buffered), nothing to do");
  }));

  std::lock_guard lock(sink->mutex);
  const auto& aired = sink->aired;
  // The build from live: the first run of fill after the command.
  std::size_t fill_from = from_live;
  while (fill_from < aired.size() && aired[fill_from].seq) ++fill_from;
  std::size_t fill_to = fill_from;
  while (fill_to < aired.size() && !aired[fill_to].seq) ++fill_to;
  ASSERT_LT(fill_to, aired.size()) << "no programme after the build's fill";
  ASSERT_GT(fill_from, 0u);
  const std::size_t fill = fill_to - fill_from;
  EXPECT_GE(fill, 20u);  // the build from live
  ASSERT_TRUE(aired[fill_from - 1].seq);
  EXPECT_EQ(*aired[fill_to].seq, *aired[fill_from - 1].seq + 1) << "the first frame after the build's fill";

  std::size_t fill_at_depth = 0, repeats = 0, skips = 0;
  for (std::size_t i = fill_to + 1; i < aired.size(); ++i) {
    const auto& n = aired[i].seq;
    if (!n) {
      ++fill_at_depth;
      continue;
    }
    std::size_t before = i - 1;
    while (!aired[before].seq) --before;  // stops at fill_to at the latest
    const std::uint64_t last = *aired[before].seq;
    const auto apart = aired[i].at - aired[i - 1].at;
    if (*n == last) {
      ++repeats;
    } else if (*n == last + 2 && (apart < 20ms || apart > 60ms)) {
      ++skips;
    } else if (*n != last + 1) {
      ADD_FAILURE() << "frame " << i << " (" << std::chrono::duration<double, std::milli>(apart).count()
                    << " ms after the one before): " << last << " then " << *n;
    }
  }
  EXPECT_EQ(fill_at_depth, 0u);
  EXPECT_LE(repeats, st.repeats);
  std::printf("%zu frames, %zu of fill in the build from live, %zu repeats (%llu counted), %zu skips while late; "
              "the build at depth pressed at frame %zu\n",
              aired.size(), fill, repeats, static_cast<unsigned long long>(st.repeats), skips, at_depth);
}

TEST(DelayEngine, AFailedStartLeavesNoThreadOrDescriptorBehind) {
  const ndi::Ndi rt = runtime();
  auto hub = hub_with(true, {{"mine", true, 1}});
  {  // lazily opened library descriptors and threads are counted before
    StartSettings warm = settings_for("test:320x240@25");
    warm.hub = hub;
    auto e = DelayEngine::start(rt, again(warm));
    ASSERT_TRUE(e);
    (*e)->stop();
  }
  for (const std::string refuse : {"dsrc", "ddata", "dingest", "dfill", "dout"}) {
    const std::size_t tasks = count_entries("/proc/self/task");
    const std::size_t fds = count_entries("/proc/self/fd");
    CountingSpawn spawn;
    spawn.refuse = refuse;
    StartSettings s = settings_for("test:320x240@25");
    s.hub = hub;
    const auto stats = s.stats;
    const std::string out_name = s.delay.ndi_name;
    auto engine = DelayEngine::start(rt, again(s), spawn.make());
    if (refuse == "dfill") {
      ASSERT_TRUE(engine);
      const auto lines = messages(stats->snapshot());
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "fill: cannot start the thread \"dfill\": refused by the test"),
                lines.end());
      // While it runs, its output is listed (so the check below means something).
      EXPECT_TRUE(eventually(
          [&] {
            const auto sources = rt.find_sources(200, "");
            return sources && std::find(sources->begin(), sources->end(), ndi::local_source_name(out_name)) !=
                                  sources->end();
          },
          5s));
      (*engine)->stop();
    } else {
      ASSERT_FALSE(engine) << refuse;
      EXPECT_EQ(engine.error().full(), "cannot start the thread \"" + refuse + "\": refused by the test");
      EXPECT_EQ(stats->snapshot().state, kStarting) << refuse;
    }
    EXPECT_EQ(spawn.running->load(), 0) << refuse;
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= tasks; }, 5s))
        << refuse << ": " << count_entries("/proc/self/task") << " threads, " << tasks << " before";
    EXPECT_LE(count_entries("/proc/self/fd"), fds) << refuse;
    // The NDI output went with it.
    EXPECT_TRUE(eventually(
        [&] {
          const auto sources = rt.find_sources(200, "");
          return sources && std::find(sources->begin(), sources->end(), ndi::local_source_name(out_name)) ==
                                sources->end();
        },
        5s))
        << refuse;
  }
}

// An output the runtime refuses: the binding's text, no thread, the record
// left "starting" with its summary.
TEST(DelayEngine, AnOutputThatCannotOpenFailsTheStartBeforeAnyThread) {
  const ndi::Ndi rt = runtime();
  CountingSpawn spawn;
  StartSettings s = settings_for("test:320x240@25");
  s.delay.ndi_name = "";  // the runtime refuses a sender without a name
  const auto stats = s.stats;
  auto engine = DelayEngine::start(rt, again(s), spawn.make());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().full(), "NDIlib_send_create failed for \"\"");
  EXPECT_TRUE(spawn.names->empty());
  const DelayStats st = stats->snapshot();
  EXPECT_EQ(st.state, kStarting);
  EXPECT_EQ(messages(st), summary_lines(s.delay, s.scte, nullptr));
}

}  // namespace
}  // namespace quorvel::delay
