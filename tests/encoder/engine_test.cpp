#include "encoder/engine.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/prio.hpp"
#include "base/record.hpp"
#include "media/scte.hpp"
#include "ndi/testsrc.hpp"
#include "support/sched_util.hpp"
#include "support/thread_util.hpp"
#include "support/ts_check.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::free_udp_port;
using test::udp_port_bound;
using SteadyClock = std::chrono::steady_clock;
using test::Child;
using test::count_entries;
using test::CountingSpawn;

config::EncoderSettings test_settings(std::uint16_t port) {
  config::EncoderSettings s;
  s.ndi.source = "test:1280x720@25";
  s.srt.mode = "caller";
  s.srt.host = "127.0.0.1";
  s.srt.port = port;
  s.srt.latency_ms = 120;
  s.scte.enabled = true;
  return s;
}

SharedStats new_stats() { return std::make_shared<StatsCell>(); }

// ---- status record ----

TEST(EngineStats, LogKeepsTheNewest200LinesWithATimeOfDay) {
  Stats s;
  for (int i = 0; i < 250; ++i) s.log("line " + std::to_string(i));
  ASSERT_EQ(s.log_lines.size(), 200u);
  EXPECT_TRUE(s.log_lines.front().ends_with(" line 50"));
  EXPECT_TRUE(s.log_lines.back().ends_with(" line 249"));
  const std::string& l = s.log_lines.front();
  EXPECT_EQ(l[2], ':');
  EXPECT_EQ(l[5], ':');
  EXPECT_EQ(l[8], ' ');
}

TEST(EngineStats, ResetMakesCountersRelativeAndFloorsThemAtZero) {
  Stats s;
  s.frames_in = 500;
  s.srt.packets_sent = 70;
  s.silence_inserted_ms = 40.0;
  s.loudness.integrated_lufs = -23.0;
  s.reset();
  EXPECT_EQ(s.loudness_reset_seq, 1u);
  EXPECT_EQ(s.loudness.integrated_lufs, -100.0);
  EXPECT_TRUE(s.log_lines.back().ends_with(" stats reset"));
  Stats d = s.display();
  EXPECT_EQ(d.frames_in, 0u);
  EXPECT_EQ(d.srt.packets_sent, 0u);
  EXPECT_FALSE(d.baseline);
  s.frames_in = 600;
  EXPECT_EQ(s.display().frames_in, 100u);
  EXPECT_EQ(s.frames_in, 600u);
  s.frames_in = 10;             // restarted below its baseline
  s.silence_inserted_ms = 5.0;  // likewise
  d = s.display();
  EXPECT_EQ(d.frames_in, 0u);
  EXPECT_EQ(d.silence_inserted_ms, 0.0);
}

TEST(EngineStats, JsonHasExactlyTheKeysSorted) {
  const std::string text = record::to_text(Stats{}, json::Layout::compact);
  const auto v = nlohmann::json::parse(text);
  ASSERT_EQ(v.size(), 47u);
  EXPECT_EQ(v.begin().key(), "aac_frames");
  EXPECT_EQ((--v.end()).key(), "width");
  EXPECT_EQ(v["loudness"]["integrated_lufs"], -100.0);
  EXPECT_EQ(v["audio_peak_dbfs"].size(), 2u);
  EXPECT_TRUE(v["log"].is_array());
  // Emitted text of a value built from the record lists members by name.
  const std::string sorted = record::to_value(Stats{}).dump();
  const auto keys = nlohmann::json::parse(sorted);
  std::string previous;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }
}

// ---- content time and cue rail ----

TEST(EngineTiming, ContentTime) {
  struct Row {
    std::uint64_t n;
    std::int64_t fn, fd;
    std::uint64_t pts;
  };
  for (const Row& r : std::vector<Row>{{0, 25, 1, 324000000},
                                       {25, 25, 1, 324090000},
                                       {1, 30000, 1001, 324003003},
                                       {30000, 30000, 1001, 324000000 + 1001ull * 90000},
                                       {3, 0, 0, 324270000}}) {
    EXPECT_EQ(content_90k(r.n, r.fn, r.fd), r.pts) << r.n << " @ " << r.fn << "/" << r.fd;
  }
}

TEST(EngineScteRail, HeartbeatEveryIntervalAndACueResetsIt) {
  ts::TsConfig cfg;
  cfg.scte35_pid = 500;
  ts::Muxer muxer(cfg);
  auto [tx, rx] = chan::bounded<ts::Packets>(512);
  ScteRail rail;
  rail.cfg.enabled = true;
  rail.cfg.null_interval_ms = 2000;
  std::vector<scte::Cue> none;
  std::vector<std::uint64_t> nulls_at;
  scte::SpliceRequest request;
  request.event_id = 7;
  for (std::uint64_t k = 0; k < 200; ++k) {  // 8 s at 25 fps
    const std::uint64_t pts = content_90k(k, 25, 1);
    const auto before = rail.nulls;
    if (k == 75) {  // a cue at 3 s
      std::vector<scte::Cue> cues{scte::Cue::originate(request, 1)};
      EXPECT_TRUE(rail.on_cues(cues, muxer, tx, pts).has_value());
    } else {
      EXPECT_FALSE(rail.on_cues(none, muxer, tx, pts).has_value());
    }
    if (rail.nulls != before) nulls_at.push_back(k);
  }
  EXPECT_EQ(rail.sections, 1u);
  EXPECT_EQ(nulls_at, (std::vector<std::uint64_t>{0, 50, 125, 175}));
  EXPECT_EQ(rx.size(), 5u);

  rail.cfg.emit_to_srt = false;
  EXPECT_FALSE(rail.on_cues(none, muxer, tx, content_90k(1000, 25, 1)).has_value());
  EXPECT_EQ(rail.nulls, 4u);
}

// ---- the whole channel ----

int env_seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::max(2, std::atoi(v)) : fallback;
}

bool log_has(const Stats& s, std::string_view text, std::size_t* count = nullptr) {
  std::size_t n = 0;
  for (const auto& l : s.log_lines) n += l.find(text) != std::string::npos ? 1 : 0;
  if (count) *count = n;
  return n > 0;
}

// The stop line: "HH:MM:SS stopped after N s".
bool is_stop_line(const std::string& line) {
  static const std::regex form(R"(\d{2}:\d{2}:\d{2} stopped after \d+ s)");
  return std::regex_match(line, form);
}

// ffprobe's programmes, streams and format of a file or an SRT address
// (`options` go before the input).
nlohmann::json probe(const std::string& input, const std::string& options = "") {
  const std::string out = test::run("ffprobe -v quiet " + options +
                                    " -show_programs -show_streams -show_format -of json '" + input + "'");
  return nlohmann::json::parse(out.empty() ? "{}" : out, nullptr, false);
}

// What any receiver of a test-pattern channel sees: one programme with H.264
// at the source's size and rate, AAC-LC 48 kHz stereo and the cue stream on
// `scte_pid`, starting at one hour, or as much later as the receiver joined
// after the channel started (at most `joined_within_s`).
void expect_programme(const nlohmann::json& doc, int width, int height, const std::string& rate,
                      std::uint16_t scte_pid, double joined_within_s = 0.0) {
  ASSERT_TRUE(doc.is_object() && doc.contains("programs")) << doc.dump();
  ASSERT_EQ(doc["programs"].size(), 1u) << doc.dump();
  std::set<std::string> codecs;
  for (const auto& st : doc["programs"][0]["streams"]) {
    const std::string codec = st.value("codec_name", std::string());
    codecs.insert(codec);
    // ffmpeg knows the cue stream by the program's CUEI registration.
    if (codec == "scte_35") {
      EXPECT_EQ(st.value("id", ""), fmt::format("0x{:x}", scte_pid));
    }
    if (codec == "h264") {
      EXPECT_EQ(st["width"], width);
      EXPECT_EQ(st["height"], height);
      EXPECT_EQ(st["r_frame_rate"], rate);
    }
    if (codec == "aac") {
      EXPECT_EQ(st["profile"], "LC");
      EXPECT_EQ(st["sample_rate"], "48000");
      EXPECT_EQ(st["channels"], 2);
    }
  }
  EXPECT_TRUE(codecs.count("h264")) << doc.dump();
  EXPECT_TRUE(codecs.count("aac")) << doc.dump();
  EXPECT_TRUE(codecs.count("scte_35")) << doc.dump();
  // A receiver joins at the live edge: the programme began when the channel
  // did, at one hour.
  const double start = std::stod(doc["format"].value("start_time", "0"));
  EXPECT_GE(start, 3600.0 - 1.0);
  EXPECT_LE(start, 3600.0 + joined_within_s + 1.0);
}

// The command types of the SCTE-35 sections that start on `pid` of a stream.
std::vector<int> cue_commands(const std::vector<std::uint8_t>& bytes, std::uint16_t pid) {
  std::vector<int> commands;
  for (std::size_t at = 0; at + ts::kPacketSize <= bytes.size(); at += ts::kPacketSize) {
    const std::uint8_t* p = &bytes[at];
    if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid || (p[1] & 0x40) == 0) continue;
    const std::size_t start = 5 + p[4];
    if (start >= ts::kPacketSize) continue;
    if (const auto info = scte::parse_section(ts::ByteView(p + start, ts::kPacketSize - start)))
      commands.push_back(info->command_type);
  }
  return commands;
}

// The PTS (90 kHz) of the first video and the first audio packet of a file,
// and the latest video PTS, from ffprobe's packet list.
struct StreamPts {
  std::optional<std::int64_t> video, audio, video_last;
};

StreamPts stream_pts(const std::string& path) {
  const std::string out =
      test::run("ffprobe -v quiet -show_entries packet=codec_type,pts -of csv=p=0 '" + path + "'");
  StreamPts pts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || comma + 1 >= line.size()) continue;
    const std::string type = line.substr(0, comma);
    if (type != "video" && type != "audio") continue;
    const std::int64_t value = std::stoll(line.substr(comma + 1));
    auto& first = type == "video" ? pts.video : pts.audio;
    if (!first) first = value;
    if (type == "video") pts.video_last = std::max(pts.video_last.value_or(value), value);
  }
  return pts;
}

// A run of the engine as SRT caller to a local srt-live-transmit listener
// (at the engine's latency) that writes the stream to a file.
struct Captured {
  Stats during;  // just before the stop
  Stats after;   // once stopped
  std::string file;
  std::uint16_t port = 0;
};

Captured capture_run(config::EncoderSettings settings, int seconds, const test::TempDir& dir,
                     std::optional<ndi::Ndi> ndi = std::nullopt,
                     const std::function<void(const SharedStats&)>& meanwhile = {}) {
  Captured c;
  c.port = free_udp_port();
  c.file = dir / "out.ts";
  Child receiver({"srt-live-transmit", "-q", "-a", "no",
                  "srt://:" + std::to_string(c.port) + "?mode=listener&latency=" +
                      std::to_string(settings.srt.latency_ms),
                  "file://con"},
                 c.file);
  EXPECT_TRUE(eventually([&] { return udp_port_bound(c.port); }, 5s)) << "srt-live-transmit does not listen";
  settings.srt.mode = "caller";
  settings.srt.host = "127.0.0.1";
  settings.srt.port = c.port;
  auto stats = new_stats();
  auto engine = Engine::start(settings, ndi, stats, preview::Preview::make(320, 2.0), std::nullopt);
  if (!engine) {
    ADD_FAILURE() << engine.error().full();
    return c;
  }
  EXPECT_TRUE(eventually([&] { return stats->snapshot().state == kRunning; }, 15s)) << stats->snapshot().state;
  if (meanwhile) meanwhile(stats);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  c.during = stats->snapshot();
  (*engine)->stop();
  receiver.kill(SIGKILL);
  c.after = stats->snapshot();
  return c;
}

// The capture and video threads hand a small set of picture buffers round:
// after many pictures only about as many buffers were ever made as can be
// in flight (the queue, the picture encoded, the one drawn), free-running
// and genlocked alike.
TEST(EngineCapture, PicturesCirculateInAFewReusedBuffers) {
  for (const bool genlock : {false, true}) {
    config::EncoderSettings settings;
    settings.ndi.source = "test:320x240@100";
    settings.clock.lock_output = genlock;
    Shared shared{std::make_shared<std::atomic<bool>>(false), new_stats(),
                  std::make_shared<clock::SharedClock>(settings.clock.reference), std::make_shared<SharedSync>(),
                  settings, std::make_shared<pool::Buffers>(7), nullptr};
    auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(4);
    auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
    auto [ptx, prx] = chan::bounded<ts::Packets>(4096);
    std::thread capture([&, vtx = std::move(vtx), atx = std::move(atx)]() mutable {
      capture_thread(shared, std::move(vtx), std::move(atx), std::nullopt, nullptr, std::nullopt);
    });
    std::thread video([&, vrx = std::move(vrx), ptx = std::move(ptx)]() mutable {
      video_thread(shared, std::move(vrx), std::move(ptx), ts::Muxer(ts_config(settings)));
    });
    const bool enough = eventually(
        [&] {
          std::lock_guard lock(shared.stats->mutex);
          return shared.stats->stats.frames_in >= 150;
        },
        20s);
    *shared.stop = true;
    capture.join();
    video.join();
    ASSERT_TRUE(enough) << "genlock " << genlock;
    EXPECT_LE(shared.pictures->fresh(), 7u) << "genlock " << genlock;
    EXPECT_GT(prx.size(), 0u) << "genlock " << genlock;  // pictures were encoded
  }
}

// The capture queue is sized in time: 300 ms at the picture's own rate,
// between 4 and 18 pictures. A picture beyond that is refused and stays
// with the capture thread, whose buffer then serves the next one.
TEST(EngineCapture, TheQueueHoldsItsSpanAtThePicturesRate) {
  struct Row {
    std::int32_t n, d;
    std::size_t pictures;
  };
  for (const Row& r : std::vector<Row>{{30, 1, 9},
                                       {25, 1, 8},
                                       {30000, 1001, 9},
                                       {50, 1, 15},
                                       {60, 1, 18},
                                       {120, 1, 18},
                                       {10, 1, 4},
                                       {0, 0, 4},
                                       {30, 0, 4}}) {
    SCOPED_TRACE(testing::Message() << r.n << "/" << r.d);
    EXPECT_EQ(capture_queue_pictures(r.n, r.d), r.pictures);
    auto [tx, rx] = chan::bounded<ndi::VideoFrame>(kCaptureQueueMax);
    std::size_t queued = 0;
    for (int i = 0; i < 30; ++i) {
      ndi::VideoFrame f;
      f.frame_rate_n = r.n;
      f.frame_rate_d = r.d;
      f.data.assign(16, 1);
      if (offer_picture(tx, f)) {
        ++queued;
      } else {
        EXPECT_EQ(f.data.size(), 16u) << "a refused picture stays with its caller";
      }
    }
    EXPECT_EQ(queued, r.pictures);
    // Room again once "venc" took one.
    ASSERT_TRUE(rx.try_recv().has_value());
    ndi::VideoFrame f;
    f.frame_rate_n = r.n;
    f.frame_rate_d = r.d;
    EXPECT_TRUE(offer_picture(tx, f));
  }
}

// The figures the source reports once a second: its count of pictures, when
// it next changes (within 5 s), and when that was seen.
std::pair<std::uint64_t, SteadyClock::time_point> next_report(const SharedStats& stats) {
  const std::uint64_t before = stats->snapshot().frames_in;
  eventually([&] { return stats->snapshot().frames_in != before; }, 5s);
  return {stats->snapshot().frames_in, SteadyClock::now()};
}

TEST(Engine, TestPatternToSrtCallerGivesOneProgrammeWithVideoAudioAndScte) {
  const test::TempDir dir;
  const int seconds = env_seconds("QUORVEL_ENGINE_TEST_S", 6);
  // The source's pace: the pictures it counted between two of its reports
  // seconds apart, over the time between them (a stall moves either end by
  // no more than itself; a pace set wrong is off all along).
  double pace = 0.0;
  const Captured c = capture_run(test_settings(0), 0, dir, std::nullopt, [&](const SharedStats& stats) {
    const auto [from, from_at] = next_report(stats);
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 1));
    const auto [to, to_at] = next_report(stats);
    pace = static_cast<double>(to - from) / std::chrono::duration<double>(to_at - from_at).count();
  });
  const Stats& s = c.during;
  EXPECT_EQ(s.source_format, "TEST");
  EXPECT_NEAR(pace, 25.0, 3.0) << "pictures a second";
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_GT(s.aac_frames, 0u);
  EXPECT_GT(s.scte_nulls, 0u);
  EXPECT_EQ(s.scte_pid, 500);
  EXPECT_EQ(s.clock_reference, "monotonic");

  EXPECT_EQ(c.after.state, kStopped);
  // Stopped, it sends nothing, whatever its last sample of the link said.
  EXPECT_TRUE(s.srt.connected);
  EXPECT_FALSE(c.after.srt.connected);
  EXPECT_EQ(c.after.srt.send_mbps, 0.0);
  ASSERT_GE(c.after.log_lines.size(), 4u);
  EXPECT_TRUE(c.after.log_lines[0].ends_with(" start: test:1280x720@25 → srt caller 127.0.0.1:" +
                                             std::to_string(c.port)));
  EXPECT_NE(c.after.log_lines[1].find(" scheduling: "), std::string::npos);
  // The "srt" thread's own raise, granted or refused.
  EXPECT_TRUE(std::regex_search(c.after.log_lines[2],
                                std::regex(R"( scheduling: srt thread (SCHED_FIFO|nice -?\d+ \(SCHED_FIFO refused: .+\)), )"
                                           R"(inherited by libsrt's connection threads$)")))
      << c.after.log_lines[2];
  EXPECT_TRUE(c.after.log_lines[3].ends_with(" SCTE-35: PID 500 (stream type 0x86, CUEI registration), "
                                             "splice_null every 1000 ms"));
  EXPECT_TRUE(is_stop_line(c.after.log_lines.back())) << c.after.log_lines.back();

  expect_programme(probe(c.file), 1280, 720, "25/1", 500);

  // The listener was up before the engine called: the capture holds the
  // programme from its first picture, and the sound starts with it.
  const StreamPts pts = stream_pts(c.file);
  ASSERT_TRUE(pts.video && pts.audio);
  EXPECT_EQ(*pts.video, static_cast<std::int64_t>(kContentOrigin));
  EXPECT_LE(std::abs(*pts.audio - *pts.video), 1920) << "more than one AAC frame (1024 samples at 48 kHz) apart";

  // Our own reader finds the splice_null heartbeat on the cue PID, one for
  // each second of the programme's own time the capture holds.
  const auto commands = cue_commands(test::read_file(c.file), 500);
  const std::int64_t captured_s = (*pts.video_last - *pts.video) / 90000;
  EXPECT_GE(captured_s, seconds - 2);
  EXPECT_GE(std::count(commands.begin(), commands.end(), 0), captured_s) << captured_s << " s captured";

  // ffmpeg remuxes every stream, the cues included (its writer has no
  // SCTE-35 of its own and carries them as a data stream).
  const std::string copy = (dir.path() / "copy.ts").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + c.file + "' -map 0 -c copy -f mpegts '" + copy + "'").c_str()), 0);
  const auto copied = probe(copy);
  ASSERT_TRUE(copied.contains("streams")) << copied.dump();
  std::multiset<std::string> kinds;
  for (const auto& st : copied["streams"]) kinds.insert(st.value("codec_type", std::string()));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"video", "audio", "data"})) << copied.dump();
}

// A listener whose port another program holds says so in its event log,
// once, and listens as soon as the port is free.
TEST(Engine, ListenerOnAPortInUseSaysSoOnceAndListensWhenItIsFree) {
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  auto settings = test_settings(port);
  settings.srt.mode = "listener";
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().full();
  const std::string line = fmt::format("srt: connect: listen on port {}: ", port);
  const auto said = [&] {
    std::size_t n = 0;
    for (const std::string& l : stats->snapshot().log_lines)
      if (l.find(line) != std::string::npos && l.ends_with(" Address already in use")) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return said() == 1; }, 5s));
  std::this_thread::sleep_for(2500ms);  // two more attempts fail alike
  EXPECT_EQ(said(), 1u);
  close(holder);
  const auto doc = probe("srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120",
                         "-analyzeduration 2500000");
  (*engine)->stop();
  ASSERT_TRUE(doc.contains("streams")) << doc.dump();
  EXPECT_FALSE(doc["streams"].empty());
}

TEST(Engine, TestPatternAsSrtListenerForFfprobe) {
  const std::uint16_t port = free_udp_port();
  auto settings = test_settings(port);
  settings.srt.mode = "listener";
  auto stats = new_stats();
  const auto began = SteadyClock::now();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().full();
  ASSERT_TRUE(eventually([&] { return udp_port_bound(port); }, 5s)) << "the engine does not listen";
  // Two seconds of analysis cover a key frame (GOP 2 s) and the cue stream.
  const auto doc = probe("srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120",
                         "-analyzeduration 2500000");
  const double joined_within_s = std::chrono::duration<double>(SteadyClock::now() - began).count();
  (*engine)->stop();
  expect_programme(doc, 1280, 720, "25/1", 500, joined_within_s);
  const Stats after = stats->snapshot();
  EXPECT_TRUE(log_has(after, " start: test:1280x720@25 → srt listener 127.0.0.1:" + std::to_string(port)));
  // The event log names the caller the listener took.
  ASSERT_TRUE(after.srt.peer.starts_with("127.0.0.1:")) << after.srt.peer;
  EXPECT_TRUE(log_has(after, " srt: connected · " + after.srt.peer));
}

// A receiver that joins mid-GOP gets a key frame at once: GStreamer's plain
// pipeline (which stalls for good when its first seconds hold no picture)
// decodes pictures and sound from its first seconds. The GOP is a minute,
// longer than both rounds together, so without the key frame asked on each
// connection no picture would come at all, however slow the machine.
TEST(Engine, AReceiverJoiningMidGopDecodesFromItsFirstSeconds) {
  if (std::system("gst-inspect-1.0 srtsrc >/dev/null 2>&1 && gst-inspect-1.0 avdec_h264 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "GStreamer with srtsrc and avdec_h264 is not installed";
  }
  const std::uint16_t port = free_udp_port();
  auto settings = test_settings(port);
  settings.srt.mode = "listener";
  settings.video.gop_seconds = 60.0f;
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().full();
  ASSERT_TRUE(eventually([&] { return udp_port_bound(port) && stats->snapshot().keyframes > 0; }, 5s));
  std::this_thread::sleep_for(1500ms);  // well inside the first GOP
  for (int round = 0; round < 2; ++round) {  // the first connection, then a reconnection
    const std::uint64_t keys_before = stats->snapshot().keyframes;
    const std::string out = test::run(
        "timeout -k 2 -s INT 10 gst-launch-1.0 -e -v srtsrc uri='srt://127.0.0.1:" + std::to_string(port) +
        "?mode=caller&latency=120' ! tsdemux name=d d. ! queue ! h264parse ! avdec_h264 ! fakesink name=pictures "
        "silent=false sync=false d. ! queue ! aacparse ! avdec_aac ! fakesink name=sound silent=false sync=false "
        "2>&1");
    const auto count = [&](const std::string& sink) {
      std::size_t n = 0;
      for (std::size_t at = out.find(sink + ": last-message = chain"); at != std::string::npos;
           at = out.find(sink + ": last-message = chain", at + 1))
        ++n;
      return n;
    };
    // Ten seconds at 25 fps; the pipeline's start-up, slow on a busy
    // machine, and SRT latency take some of them.
    EXPECT_GE(count("pictures"), 40u) << "round " << round << "\n" << out.substr(0, 4000);
    EXPECT_GE(count("sound"), 60u) << "round " << round;
    EXPECT_GT(stats->snapshot().keyframes, keys_before) << "round " << round;
    // A receiver killed before it could close is noticed at libsrt's peer
    // idle timeout (5 s): wait past it.
    ASSERT_TRUE(eventually([&] { return !stats->snapshot().srt.connected; }, 12s));
  }
  (*engine)->stop();
}

// The integrated loudness the channel reports is that of what it sends, as
// ffmpeg's EBU R128 meter reads the received sound; the trim moves both.
// QUORVEL_ENGINE_LOUDNESS_S sets the length of each run (default 5 s).
TEST(Engine, LoudnessAgreesWithEbur128AndFollowsTheTrim) {
  const int seconds = env_seconds("QUORVEL_ENGINE_LOUDNESS_S", 5);
  struct Reading {
    double ours = 0.0, ffmpeg = 0.0;
  };
  std::vector<Reading> readings;
  for (const double trim : {0.0, 6.0}) {
    SCOPED_TRACE(fmt::format("trim {} dB", trim));
    const test::TempDir dir;
    auto settings = test_settings(0);
    settings.ndi.source = "test:320x240@25";
    settings.video.bitrate_kbps = 1000;
    settings.audio.processing.enabled = true;
    settings.audio.processing.gain_db = trim;
    const Captured c = capture_run(settings, seconds, dir);
    const std::string out =
        test::run("ffmpeg -hide_banner -nostats -i '" + c.file + "' -map 0:a -af ebur128 -f null - 2>&1");
    const auto at = out.rfind("I:");  // the summary's integrated loudness comes last
    ASSERT_NE(at, std::string::npos) << out;
    Reading r{c.during.loudness.integrated_lufs, std::strtod(out.c_str() + at + 2, nullptr)};
    EXPECT_NEAR(r.ours, r.ffmpeg, 0.5);
    readings.push_back(r);
  }
  // The tone is 1 kHz at -18 dBFS on both channels: about -18 LUFS.
  EXPECT_NEAR(readings[0].ours, -18.0, 1.0);
  EXPECT_NEAR(readings[1].ours - readings[0].ours, 6.0, 0.3);
  EXPECT_NEAR(readings[1].ffmpeg - readings[0].ffmpeg, 6.0, 0.3);
}

// A stand-in NDI source in a child process: 320x240 at 25 fps, sending one
// SCTE-104 splice request as metadata once a second, until killed.
pid_t ndi_source_process(const std::string& name) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto lib = ndi::Ndi::load();
  if (!lib) _exit(2);
  auto sender = lib->sender(name);
  if (!sender) _exit(3);
  std::vector<std::uint8_t> picture(320 * 240 * 3 / 2, 128);
  std::vector<std::int16_t> audio(1920 * 2, 0);
  scte::SpliceRequest request;
  request.event_id = 42;
  request.splice_type = scte::SpliceType::start_immediate;
  const auto start = SteadyClock::now();
  for (std::uint64_t i = 0;; ++i) {
    std::this_thread::sleep_until(start + i * 40ms);
    (void)(*sender)->send_video_i420(320, 240, 25, 1, picture, false, 0);
    (void)(*sender)->send_audio(48000, 2, audio, 0);
    if (i % 25 == 10) (void)(*sender)->send_metadata(scte::Cue::originate(request, i).to_vanc_xml(), 0);
  }
}

void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Engine, NdiSourceInAnotherProcessLossReturnAndCuesToScte35) {
  auto lib = ndi::Ndi::load();
  if (!lib) GTEST_SKIP() << "NDI runtime stand-in not found: " << lib.error().full();
  const std::string sender_name = "engine-test-" + std::to_string(getpid());
  pid_t source = ndi_source_process(sender_name);
  const test::TempDir dir;
  auto settings = test_settings(0);
  settings.ndi.source = ndi::local_source_name(sender_name);
  const Captured c = capture_run(settings, 0, dir, *lib, [&](const SharedStats& stats) {
    EXPECT_TRUE(eventually([&] { return stats->snapshot().scte_sections > 0; }, 5s));
    EXPECT_EQ(stats->snapshot().source_format, "I420");
    // The capture and both encoders run at the lowest nice value a thread
    // may take here, ahead of ordinary processes, and not in real time (so
    // do the threads they make, which share their names).
    int lowest = 0;
    std::thread([&] { lowest = std::stoi(prio::raise_thread_nice().substr(std::string("thread nice ").size())); }).join();
    for (const char* name : {"ndi", "venc", "aenc"}) {
      std::size_t found = 0;
      for (const test::Task& t : test::tasks(name)) {
        if (t.name != name) continue;
        ++found;
        EXPECT_EQ(t.nice, lowest) << name;
        EXPECT_EQ(t.policy, SCHED_OTHER) << name;
      }
      EXPECT_GE(found, 1u) << name;
    }

    // The loss is noticed once 3 s passed without a picture: not before
    // (less what the source may have been held up just before it ended),
    // and not never.
    end_process(source);
    const auto ended = SteadyClock::now();
    EXPECT_TRUE(eventually([&] { return !stats->snapshot().ndi_connected; }, 15s));
    EXPECT_GT(SteadyClock::now() - ended, 2500ms) << "noticed before 3 s without a picture";
    EXPECT_EQ(stats->snapshot().fps_in, 0.0);
    std::this_thread::sleep_for(1s);
    std::size_t losses = 0;
    EXPECT_TRUE(log_has(stats->snapshot(), "NDI: no video for 3 s", &losses));
    EXPECT_EQ(losses, 1u);

    source = ndi_source_process(sender_name);
    EXPECT_TRUE(eventually([&] { return stats->snapshot().ndi_connected; }, 10s));
    const auto frames = stats->snapshot().frames_in;
    EXPECT_TRUE(eventually([&] { return stats->snapshot().frames_in > frames + 25; }, 15s));
    end_process(source);
  });
  // The splice request left as a splice_insert section on the cue PID.
  const auto commands = cue_commands(test::read_file(c.file), 500);
  EXPECT_GE(std::count(commands.begin(), commands.end(), 5), 1);
}

// A capture held up while its NDI source runs on in real time, long enough
// that the runtime's ring comes round over pictures it never read: the
// pictures after the loss keep their place on the source's clock (their
// stamps), the lost ones leaving theirs free, so the video stays on the
// source's time (and in step with its sound) rather than falling behind it
// for good. The ring holds some ten pictures of 1080p; the source sends 10
// a second.
TEST(EngineCapture, PicturesTheRuntimeLostKeepTheirPlaceInTheSequence) {
  auto lib = ndi::Ndi::load();
  if (!lib) GTEST_SKIP() << "NDI runtime stand-in not found: " << lib.error().full();
  const std::string sender_name = "engine-behind-" + std::to_string(getpid());
  auto sender = lib->sender(sender_name);
  ASSERT_TRUE(sender) << sender.error().full();
  auto settings = test_settings(0);
  settings.ndi.source = ndi::local_source_name(sender_name);
  Shared shared{std::make_shared<std::atomic<bool>>(false), new_stats(),
                std::make_shared<clock::SharedClock>(settings.clock.reference), std::make_shared<SharedSync>(),
                settings, std::make_shared<pool::Buffers>(kCaptureQueueMax + 3), nullptr};
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(kCaptureQueueMax);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
  std::thread capture([&, vtx = std::move(vtx), atx = std::move(atx)]() mutable {
    capture_thread(shared, std::move(vtx), std::move(atx), std::nullopt, nullptr, *lib);
  });
  // "venc": each picture's sequence number beside its place in the source
  // (the timecode it was sent with).
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::int64_t>> got;
  std::thread video([&, vrx = std::move(vrx)]() mutable {
    while (!shared.stop->load()) {
      if (auto f = vrx.recv_for(50ms)) {
        std::lock_guard lock(mutex);
        got.emplace_back(f->seq, f->timecode);
      }
    }
  });
  const auto taken = [&] {
    std::lock_guard lock(mutex);
    return got.size();
  };
  const std::vector<std::uint8_t> picture(1920 * 1080 * 3 / 2, 128);
  const std::vector<std::int16_t> sound(4800 * 2, 0);
  std::int64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto send = [&](int pictures) {
    for (int i = 0; i < pictures; ++i) {
      std::this_thread::sleep_until(start + 100ms * sent);
      (void)(*sender)->send_video_i420(1920, 1080, 10, 1, picture, false, ++sent);
    }
  };
  EXPECT_TRUE(eventually(
      [&] {
        send(1);
        return taken() >= 5;
      },
      20s));
  {
    // The capture takes this block and waits for the status record, which
    // the test holds while the source sends far more than the ring keeps.
    std::lock_guard hold(shared.stats->mutex);
    (void)(*sender)->send_audio(48000, 2, sound, 0);
    send(30);
  }
  const std::int64_t last = sent + 10;
  EXPECT_TRUE(eventually(
      [&] {
        if (sent < last) send(1);
        std::lock_guard lock(mutex);
        return !got.empty() && got.back().second == last;
      },
      20s));
  shared.stop->store(true);
  capture.join();
  video.join();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), static_cast<std::size_t>(got.back().second - got.front().second)) << "pictures were lost";
  for (const auto& [seq, place] : got) {
    EXPECT_EQ(seq - got.front().first, static_cast<std::uint64_t>(place - got.front().second)) << "picture " << place;
  }
}

// On a delay's tap the pictures take their place from the delay's own
// numbering: those the tap lost (its queue was full) leave their slots on
// the timeline, where the delay's stamps put their sound.
TEST(EngineCapture, PicturesTheTapLostKeepTheirPlaceInTheSequence) {
  auto settings = test_settings(0);
  settings.ndi.source = "delay";
  Shared shared{std::make_shared<std::atomic<bool>>(false), new_stats(),
                std::make_shared<clock::SharedClock>(settings.clock.reference), std::make_shared<SharedSync>(),
                settings, nullptr, nullptr};
  auto [tvtx, tvrx] = chan::bounded<ndi::VideoFrame>(delay::kTapVideo);
  auto [tatx, tarx] = chan::bounded<ndi::AudioFrame>(delay::kTapAudio);
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(kCaptureQueueMax);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
  std::thread capture([&, vtx = std::move(vtx), atx = std::move(atx), feed = delay::Feed{std::move(tvrx),
                                                                                          std::move(tarx), nullptr}]() mutable {
    capture_thread(shared, std::move(vtx), std::move(atx), std::move(feed), nullptr, std::nullopt);
  });
  // The delay's output counter of each picture the tap delivers; 8 and 9
  // and then 13 never reached it.
  const std::vector<std::uint64_t> aired{5, 6, 7, 10, 11, 12, 14};
  std::vector<std::uint64_t> got;
  for (const std::uint64_t n : aired) {
    ndi::VideoFrame f;
    f.width = 64;
    f.height = 48;
    f.frame_rate_n = 25;
    f.frame_rate_d = 1;
    f.data.assign(64 * 48 * 3 / 2, 0);
    f.seq = n;
    ASSERT_TRUE(tvtx.try_send(std::move(f)));
    auto out = vrx.recv_for(2s);
    ASSERT_TRUE(out);
    got.push_back(out->seq);
  }
  shared.stop->store(true);
  capture.join();
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2, 5, 6, 7, 9}));
}

// Audio off on an NDI channel: the audio queue has no receiver, so every
// block the source sends is refused and counted.
TEST(Engine, AudioDisabledCountsEveryNdiAudioBlockAsDropped) {
  auto lib = ndi::Ndi::load();
  if (!lib) GTEST_SKIP() << "NDI runtime stand-in not found: " << lib.error().full();
  const std::string sender_name = "engine-noaudio-" + std::to_string(getpid());
  const pid_t source = ndi_source_process(sender_name);
  auto settings = test_settings(free_udp_port());
  settings.ndi.source = ndi::local_source_name(sender_name);
  settings.audio.enabled = false;
  auto stats = new_stats();
  auto engine = Engine::start(settings, *lib, stats, nullptr, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().full();
  EXPECT_TRUE(eventually([&] { return stats->snapshot().audio_blocks_in >= 50; }, 15s));
  const Stats s = stats->snapshot();
  (*engine)->stop();
  end_process(source);
  EXPECT_EQ(s.audio_dropped, s.audio_blocks_in);
  EXPECT_EQ(s.aac_frames, 0u);
}

// The decoded counter stripe shows every picture the statistics do not
// count as dropped. QUORVEL_ENGINE_STRIPE_S sets the length (default 60 s).
TEST(Engine, CounterStripeHasNoUncountedGap) {
  const int seconds = env_seconds("QUORVEL_ENGINE_STRIPE_S", 60);
  const test::TempDir dir;
  auto settings = test_settings(0);
  settings.ndi.source = "test:320x240@25";
  settings.video.bitrate_kbps = 1500;
  // A latency no stall of a busy machine outlasts: the hop to the capture
  // then loses nothing as too late, so a gap is the encoder's.
  settings.srt.latency_ms = 1000;
  const Captured c = capture_run(settings, seconds, dir);
  const Stats& s = c.after;

  const std::string raw = dir / "out.yuv";
  int rc = -1;
  test::run("ffmpeg -v error -y -i '" + c.file + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + raw + "'",
            &rc);
  ASSERT_EQ(rc, 0);
  std::ifstream in(raw, std::ios::binary);
  ndi::VideoFrame frame;
  frame.width = 320;
  frame.height = 240;
  frame.data.resize(320 * 240 * 3 / 2);
  std::vector<std::optional<std::uint16_t>> stripes;
  while (in.read(reinterpret_cast<char*>(frame.data.data()), static_cast<std::streamsize>(frame.data.size())))
    stripes.push_back(testsrc::read_counter(frame));
  // The receiver is stopped mid-stream, with a second of it still in its
  // buffer: the last picture it wrote may be cut short, and is left out.
  if (!stripes.empty()) stripes.pop_back();
  std::vector<std::uint16_t> counters;
  for (const auto& counter : stripes) {
    ASSERT_TRUE(counter.has_value()) << "unreadable stripe in picture " << counters.size() << " of " << stripes.size();
    counters.push_back(*counter);
  }
  // Decoding starts at the first key frame received (GOP 2 s).
  ASSERT_GE(counters.size(), static_cast<std::size_t>(seconds - 3) * 25);
  std::uint64_t missing = 0;
  for (std::size_t i = 1; i < counters.size(); ++i) {
    const std::uint16_t step = static_cast<std::uint16_t>(counters[i] - counters[i - 1]);
    ASSERT_GE(step, 1) << "picture " << i << " repeats or goes back";
    missing += step - 1u;
  }
  EXPECT_LE(missing, s.video_dropped) << "gaps the statistics did not count";
}


// A delay tap fed by the test: genlocked output keeps its grid when the
// pictures stop, and a raster change restarts the timeline.
TEST(Engine, GenlockRepeatsWhenTheSourceStopsAndRestartsOnARasterChange) {
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(8);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
  auto settings = test_settings(free_udp_port());
  settings.ndi.source = "delay";
  settings.clock.lock_output = true;
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, delay::Feed{std::move(vrx), std::move(arx), nullptr});
  ASSERT_TRUE(engine);
  auto feed = [&](std::uint32_t w, std::uint32_t h, int count) {
    testsrc::Generator gen(testsrc::Spec{w, h, 25, 1, false});
    const auto start = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + i * 40ms);
      ndi::VideoFrame f;
      f.width = w;
      f.height = h;
      f.frame_rate_n = 25;
      f.frame_rate_d = 1;
      f.data.resize(gen.picture_bytes());
      gen.draw(static_cast<std::uint64_t>(i), f.data);
      f.timestamp = -1;
      vtx.try_send(std::move(f));
    }
  };
  feed(320, 240, 50);
  ASSERT_TRUE(eventually([&] { return stats->snapshot().video_clock_s > 1.0; }, 5s));
  const double before_change = stats->snapshot().video_clock_s;
  feed(256, 144, 10);  // a new raster: the slot numbering starts again
  std::size_t opens = 0;
  EXPECT_TRUE(eventually([&] { return log_has(stats->snapshot(), "x144 @ 25/1", &opens); }, 5s));
  EXPECT_LT(stats->snapshot().video_clock_s, before_change);
  EXPECT_TRUE(log_has(stats->snapshot(), " — output genlocked to the Monotonic clock"));

  vtx.reset();  // the delay is gone: the capture ends, the grid goes on
  atx.reset();
  // The count is published once a second; timing the moments it changes
  // gives its growth rate. The first update after the end still mixes in
  // pictures, so the measured interval starts at the second.
  struct Sample {
    std::uint64_t repeats = 0;
    double video_clock_s = 0.0;
    SteadyClock::time_point at;
  };
  auto next_update = [&] {
    const auto from = stats->snapshot().genlock_repeats;
    Sample s;
    EXPECT_TRUE(eventually(
        [&] {
          const Stats now = stats->snapshot();
          s = {now.genlock_repeats, now.video_clock_s, SteadyClock::now()};
          return now.genlock_repeats != from;
        },
        3s));
    return s;
  };
  next_update();
  const Sample begin = next_update();
  std::this_thread::sleep_for(1500ms);
  const Sample end = next_update();
  const double seconds = std::chrono::duration<double>(end.at - begin.at).count();
  ASSERT_GT(seconds, 1.5);
  // Every slot of the grid without a picture is a repeat: 25 of them for
  // each second of output, however late a busy machine lets the grid run.
  const double output_s = end.video_clock_s - begin.video_clock_s;
  ASSERT_GT(output_s, 0.5) << "the grid stopped with its pictures";
  EXPECT_NEAR(static_cast<double>(end.repeats - begin.repeats) / output_s, 25.0, 3.0) << "repeats per output second";
  // And the grid keeps to the clock: a stalled or racing one is far off.
  EXPECT_NEAR(output_s / seconds, 1.0, 0.5) << "output seconds per second";
  (*engine)->stop();
}

// A 40 ms block at 32 kHz, a rate the AAC encoder refuses.
ndi::AudioFrame refused_block(int i) {
  ndi::AudioFrame block;
  block.samples.assign(1280 * 2, 0);
  block.channels = 2;
  block.sample_rate = 32000;
  block.timestamp = i * 400000;
  return block;
}

// Audio through a tap: an unsupported rate is refused with the encoder's
// text and nothing is encoded; new processing settings reach "aenc".
TEST(Engine, AudioRefusesAnUnsupportedRateAndTakesNewProcessing) {
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(8);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
  auto settings = test_settings(free_udp_port());
  settings.ndi.source = "delay";
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, delay::Feed{std::move(vrx), std::move(arx), nullptr});
  ASSERT_TRUE(engine);
  for (int i = 0; i < 3; ++i) atx.try_send(refused_block(i));
  EXPECT_TRUE(eventually(
      [&] { return log_has(stats->snapshot(), " audio encoder: audio sample rate 32000 not supported (44100/48000)"); },
      5s));
  audio_proc::AudioProcessingConfig trim;
  trim.enabled = true;
  trim.gain_db = 6.0;
  (*engine)->set_audio_processing(trim);
  ndi::AudioFrame block;
  block.samples.assign(1600 * 2, 0);
  block.channels = 2;
  block.sample_rate = 48000;
  block.timestamp = -1;
  atx.try_send(std::move(block));
  EXPECT_TRUE(eventually([&] { return log_has(stats->snapshot(), " audio processing: " + trim.describe()); }, 5s));
  EXPECT_EQ(stats->snapshot().audio_processing, trim.describe());
  EXPECT_EQ(stats->snapshot().aac_frames, 0u);
  (*engine)->stop();
}

// An encoder that cannot open waits a second before its next try; a stop
// meanwhile does not wait that out.
TEST(Engine, StopIsPromptWhileAnEncoderCannotOpen) {
  struct Row {
    bool video;
    std::string line;
  };
  for (const Row& row : {Row{false, " audio encoder: audio sample rate 32000 not supported (44100/48000)"},
                         Row{true, " video encoder: unknown codec \"vp9\""}}) {
    SCOPED_TRACE(row.line);
    auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(8);
    auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
    auto settings = test_settings(free_udp_port());
    settings.ndi.source = "delay";
    if (row.video) settings.video.codec = "vp9";
    auto stats = new_stats();
    auto engine = Engine::start(settings, std::nullopt, stats, nullptr, delay::Feed{std::move(vrx), std::move(arx), nullptr});
    ASSERT_TRUE(engine);
    for (int i = 0; i < 4; ++i) {
      if (row.video) {
        ndi::VideoFrame frame;
        frame.width = 320;
        frame.height = 240;
        frame.frame_rate_n = 25;
        frame.frame_rate_d = 1;
        frame.data.assign(320 * 240 * 3 / 2, 128);
        vtx.try_send(std::move(frame));
      } else {
        atx.try_send(refused_block(i));
      }
    }
    // The failure is logged before its second's wait begins, so that wait
    // ends no earlier than a second after the last look that did not see
    // the line yet: a stop that waited it out ends after that, however
    // slowly the machine runs; a prompt stop ends well before.
    auto unseen = SteadyClock::now();
    const auto limit = unseen + 5s;
    while (!log_has(stats->snapshot(), row.line) && SteadyClock::now() < limit) {
      unseen = SteadyClock::now();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(log_has(stats->snapshot(), row.line));
    std::this_thread::sleep_for(20ms);  // the thread is in its wait
    (*engine)->stop();
    EXPECT_LT(SteadyClock::now() - unseen, 1s) << "the stop waited out the retry's second";
  }
}

// The statistics thread passes every 500 ms; a stop just after a pass
// does not wait for the next one.
TEST(Engine, StopJustAfterAStatisticsPassIsPrompt) {
  auto settings = test_settings(free_udp_port());
  settings.ndi.source = "test:320x240@25";
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return stats->snapshot().uptime_s > 0.0; }, 5s));
  // A pass ends after the last look that still saw the one before, and the
  // next begins 500 ms after it: a stop that waited for it ends later than
  // that after the look, however slowly the machine runs.
  const double seen = stats->snapshot().uptime_s;
  auto unseen = SteadyClock::now();
  const auto limit = unseen + 5s;
  while (stats->snapshot().uptime_s == seen && SteadyClock::now() < limit) {
    unseen = SteadyClock::now();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(stats->snapshot().uptime_s, seen);
  (*engine)->stop();
  EXPECT_LT(SteadyClock::now() - unseen, 500ms) << "the stop waited for the next pass";
}

TEST(Engine, AFailedThreadStartStopsEverythingStartedBefore) {
  {  // the SRT library's own threads start with its first use and stay
    auto e = Engine::start(test_settings(free_udp_port()), std::nullopt, new_stats(), nullptr, std::nullopt);
    ASSERT_TRUE(e);
    (*e)->stop();
  }
  for (const std::string refuse : {"ndi", "venc", "aenc", "pacer", "stats"}) {
    CountingSpawn spawn;
    spawn.refuse = refuse;
    auto stats = new_stats();
    const std::size_t tasks_before = count_entries("/proc/self/task");
    auto engine = Engine::start(test_settings(free_udp_port()), std::nullopt, stats, nullptr, std::nullopt,
                                spawn.make());
    ASSERT_FALSE(engine) << refuse;
    EXPECT_NE(engine.error().full().find(refuse), std::string::npos);
    EXPECT_EQ(spawn.running->load(), 0) << refuse;
    // The SRT sender's thread is gone too. libsrt retires a closed socket's
    // own threads from its collector thread, which under load takes seconds.
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= tasks_before; }, 15s)) << refuse;
    EXPECT_EQ(stats->snapshot().state, kStarting);
  }
}

TEST(Engine, AudioDisabledStartsNoAudioThreadAndLeavesTheAudioPidOut) {
  CountingSpawn spawn;
  auto settings = test_settings(free_udp_port());
  settings.audio.enabled = false;
  settings.scte.enabled = false;
  EXPECT_FALSE(ts_config(settings).audio_pid.has_value());
  EXPECT_FALSE(ts_config(settings).scte35_pid.has_value());
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, std::nullopt, spawn.make());
  ASSERT_TRUE(engine);
  (*engine)->set_audio_processing({});  // goes nowhere, harmlessly
  (*engine)->stop();
  EXPECT_EQ(*spawn.names, (std::vector<std::string>{"ndi", "venc", "pacer", "stats"}));
  EXPECT_EQ(stats->snapshot().scte_pid, 0);
}

TEST(Engine, CodecWordChoosesTheStreamType) {
  struct Row {
    const char* word;
    std::uint8_t type;
  };
  for (const Row& r : std::vector<Row>{{"HEVC", 0x24}, {"h.265", 0x24}, {"avc", 0x1B}, {"vp9", 0x1B}}) {
    config::EncoderSettings s;
    s.video.codec = r.word;
    EXPECT_EQ(ts_config(s).video_stream_type, r.type) << r.word;
  }
}

TEST(Engine, RepeatedStartAndStopLeavesNoThreadOrDescriptorBehind) {
  const int cycles = env_seconds("QUORVEL_ENGINE_CYCLES", 100);
  const std::uint16_t port = free_udp_port();
  // Warm up once so lazily opened library descriptors are counted before.
  {
    auto e = Engine::start(test_settings(port), std::nullopt, new_stats(), nullptr, std::nullopt);
    ASSERT_TRUE(e);
    (*e)->stop();
  }
  const std::size_t tasks = count_entries("/proc/self/task");
  const std::size_t fds = count_entries("/proc/self/fd");
  std::vector<double> stops_ms;
  for (int i = 0; i < cycles; ++i) {
    auto stats = new_stats();
    auto e = Engine::start(test_settings(port), std::nullopt, stats, nullptr, std::nullopt);
    ASSERT_TRUE(e);
    const auto begin = SteadyClock::now();
    (*e)->stop();
    stops_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count());
    const Stats s = stats->snapshot();
    EXPECT_EQ(s.state, kStopped);
    EXPECT_TRUE(is_stop_line(s.log_lines.back())) << s.log_lines.back();
  }
  // A stop that waits out a blocking call (a connection attempt run to its
  // 3 s timeout) takes most of it every time, the stop coming just after
  // the start; a busy machine holds up a few stops, not the half of them.
  std::sort(stops_ms.begin(), stops_ms.end());
  EXPECT_LT(stops_ms[stops_ms.size() / 2], 400.0) << "the middle stop, ms";
  EXPECT_LT(stops_ms[stops_ms.size() * 95 / 100], 1000.0) << "nineteen stops in twenty, ms";
  EXPECT_LT(stops_ms.back(), 3000.0) << "the slowest stop, ms";
  EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= tasks; }, 5s))
      << count_entries("/proc/self/task") << " threads, " << tasks << " before";
  // libsrt's own thread closes a stopped sender's UDP socket a few
  // milliseconds after the stop returns; a leak would stay, 100 times over.
  EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds; }, 5s))
      << count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace quorvel::engine
