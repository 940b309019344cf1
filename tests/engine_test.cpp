/*
 * Tests the engine from its small parts up to a whole running channel. The first tests call the
 * status record, the content clock and the cue rail directly, with no threads involved. The later
 * ones start an Engine, either on a generated picture, on an NDI source in a child process, or on
 * a tap whose channels the test fills, and watch it through a shared stats cell that is polled
 * until a state, counter or log line appears. Where the output itself matters, an SRT receiver
 * process writes it to a file, which is read only after the engine and then the receiver have been
 * stopped. The last tests count threads and descriptors around start and stop, so they take their
 * baseline after a first start has warmed up the libraries.
 */
#include "engine.hpp"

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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "record.hpp"
#include "scte.hpp"
#include "testsrc.hpp"
#include "ts_check.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::free_udp_port;
using SteadyClock = std::chrono::steady_clock;

// A peer program whose standard output goes to `out_path`.
class Child {
 public:
  // Forks and runs args[0], looked up on the PATH, with the rest as its arguments. The constructor
  // returns at once in the parent, so a program that could not be started shows up only as an
  // empty capture file.
  Child(std::vector<std::string> args, const std::string& out_path) {
    pid_ = fork();
    if (pid_ == 0) {
      // Asks the kernel to kill this process when its parent dies. The setting survives exec, so a
      // test that crashes before the destructor runs leaves no receiver holding the port.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDWR);
      dup2(out, 1);
      dup2(null, 2);
      // execvp wants a null-terminated array of mutable pointers. They point into args, which
      // stays alive until the process image is replaced.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when exec fails. _exit skips the exit handlers and buffers copied from the
      // parent, which would otherwise run a second time in the child.
      _exit(127);
    }
  }
  ~Child() { stop(); }
  // Kills the program and waits for it, so on return nothing writes to the output file any more.
  // May be called repeatedly: the tests call it before reading the capture, and the destructor
  // calls it again.
  void stop() {
    // Covers a failed fork as well as an earlier stop. Without it kill() would get -1, which
    // addresses every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Reaps the child; only after this may its number be reused, hence the reset to -1 that
    // follows.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Counts threads when given /proc/self/task and open descriptors when given /proc/self/fd. In the
// second case the iterator's own descriptor is included, which cancels out when two counts are
// compared.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Common settings: a generated 720p25 picture, sent as SRT caller to a port on this machine, with
// cues enabled. Tests that look at the output start a listener on that port; the others leave it
// unanswered and judge by the stats alone.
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

// The cell is shared between test and engine, so a test can still take a snapshot after the engine
// has stopped or failed to start.
SharedStats new_stats() { return std::make_shared<StatsCell>(); }

// ---- status record ----

TEST(EngineStats, LogKeepsTheNewest200LinesWithATimeOfDay) {
  Stats s;
  for (int i = 0; i < 250; ++i) s.log("line " + std::to_string(i));
  ASSERT_EQ(s.log_lines.size(), 200u);
  EXPECT_TRUE(s.log_lines.front().ends_with(" line 50"));
  EXPECT_TRUE(s.log_lines.back().ends_with(" line 249"));
  const std::string& l = s.log_lines.front();
  // Together these fix the shape of the prefix: two characters, a colon, two more, a colon, two
  // more and then a space, as in 12:34:56.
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
  // Stores the present counts as a baseline and leaves the counters themselves alone. Only
  // display() subtracts it: 500 - 500 gives 0 here, and 600 - 500 gives 100 further down while
  // frames_in still reads 600.
  s.reset();
  EXPECT_EQ(s.loudness_reset_seq, 1u);
  EXPECT_EQ(s.loudness.integrated_lufs, -100.0);
  EXPECT_TRUE(s.log_lines.back().ends_with(" stats reset"));
  Stats d = s.display();
  EXPECT_EQ(d.frames_in, 0u);
  EXPECT_EQ(d.srt.packets_sent, 0u);
  // The copy handed out is already relative and carries no baseline of its own.
  EXPECT_FALSE(d.baseline);
  s.frames_in = 600;
  EXPECT_EQ(s.display().frames_in, 100u);
  EXPECT_EQ(s.frames_in, 600u);
  // 10 - 500 must show as 0; a plain unsigned subtraction would wrap to a huge count.
  s.frames_in = 10;             // restarted below its baseline
  s.silence_inserted_ms = 5.0;  // likewise
  d = s.display();
  EXPECT_EQ(d.frames_in, 0u);
  EXPECT_EQ(d.silence_inserted_ms, 0.0);
}

TEST(EngineStats, JsonHasExactlyTheKeysSorted) {
  const std::string text = record::to_text(Stats{}, json::Layout::compact);
  const auto v = nlohmann::json::parse(text);
  // The total is fixed on purpose: adding or removing a field of the record changes the emitted
  // keys and has to be matched here.
  ASSERT_EQ(v.size(), 47u);
  // The parsed object iterates in key order, so these are the alphabetically first and last names,
  // wherever they stood in the text.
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
  // The clock starts at one hour, 3600 * 90000 = 324000000 ticks. Picture 25 at 25 fps adds one
  // second, 90000. Picture 1 at 30000/1001 adds 90000 * 1001 / 30000 = 3003, and picture 30000
  // lands exactly 1001 seconds on, so no rounding error builds up. A rate of 0/0 is counted as one
  // picture a second: 3 * 90000 = 270000.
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
  // Nothing reads rx during the test; 512 places are ample for the five batches, so each one stays
  // queued and can be counted at the end.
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
    // Comparing the count before and after the call tells whether this picture carried a
    // heartbeat.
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
  // 2000 ms are 50 pictures. The first heartbeat leaves at once, the next at 50; the one due at
  // 100 is put off because the cue at 75 restarts the interval, which gives 125 and then 175.
  EXPECT_EQ(nulls_at, (std::vector<std::uint64_t>{0, 50, 125, 175}));
  // Four heartbeats and one cue section, each queued as a batch of its own.
  EXPECT_EQ(rx.size(), 5u);

  // Picture 1000 is at 40 s, long after the last heartbeat at 7 s, so one would be due; with
  // output to SRT switched off none is counted.
  rail.cfg.emit_to_srt = false;
  EXPECT_FALSE(rail.on_cues(none, muxer, tx, content_90k(1000, 25, 1)).has_value());
  EXPECT_EQ(rail.nulls, 4u);
}

// ---- the whole channel ----

struct Ffprobe {
  nlohmann::json doc;
};

// Lets ffprobe describe the capture as JSON. Missing or malformed output does not throw: the
// caller gets a document without "programs" and fails on its own assertion, which prints what was
// received.
Ffprobe probe_file(const std::string& path) {
  int rc = -1;
  const std::string out = test::run(
      "timeout 60 ffprobe -v quiet -show_programs -show_streams -show_format -of json '" + path + "'", &rc);
  return {nlohmann::json::parse(out.empty() ? "{}" : out, nullptr, false)};
}

// Reads a length or a repeat count from the environment. Unset or empty gives the fallback; a set
// value is raised to at least 2, so "0" and text that is not a number both give 2.
int env_seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::max(2, std::atoi(v)) : fallback;
}

TEST(Engine, TestPatternToSrtCallerGivesOneProgrammeWithVideoAudioAndScte) {
  const std::uint16_t port = free_udp_port();
  const auto dir = std::filesystem::temp_directory_path() / ("engine_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string capture = (dir / "out.ts").string();
  Child receiver({"srt-live-transmit", "-q", "-a", "no",
                  "srt://:" + std::to_string(port) + "?mode=listener&latency=120", "file://con"},
                 capture);
  auto stats = new_stats();
  auto engine = Engine::start(test_settings(port), std::nullopt, stats, preview::Preview::make(320, 2.0), std::nullopt);
  ASSERT_TRUE(engine) << engine.error().full();
  const int seconds = env_seconds("QUORVEL_ENGINE_TEST_S", 6);
  EXPECT_TRUE(eventually([&] { return stats->snapshot().state == kRunning; }, 10s)) << stats->snapshot().state;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Taken while the channel still runs, because the input rate is a live value and the state
  // changes on stop. The log and the final state are read from a second snapshot below.
  const Stats s = stats->snapshot();
  (*engine)->stop();
  receiver.stop();

  EXPECT_EQ(s.source_format, "TEST");
  EXPECT_NEAR(s.fps_in, 25.0, 3.0);
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_GT(s.aac_frames, 0u);
  EXPECT_GT(s.scte_nulls, 0u);
  EXPECT_EQ(s.scte_pid, 500);
  EXPECT_EQ(s.clock_reference, "monotonic");

  const auto final_stats = stats->snapshot();
  EXPECT_EQ(final_stats.state, kStopped);
  // An assertion rather than an expectation, since the first three lines are indexed next. Their
  // order is part of the check: start, scheduling, then the cue PID.
  ASSERT_GE(final_stats.log_lines.size(), 3u);
  EXPECT_TRUE(final_stats.log_lines[0].ends_with(
      " start: test:1280x720@25 → srt caller 127.0.0.1:" + std::to_string(port)));
  EXPECT_NE(final_stats.log_lines[1].find(" scheduling: "), std::string::npos);
  EXPECT_TRUE(final_stats.log_lines[2].ends_with(" SCTE-35: PID 500 (stream type 0x86, CUEI registration), "
                                                 "splice_null every 1000 ms"));
  EXPECT_NE(final_stats.log_lines.back().find(" stopped after "), std::string::npos);

  const auto probe = probe_file(capture);
  ASSERT_TRUE(probe.doc.contains("programs")) << probe.doc.dump();
  ASSERT_EQ(probe.doc["programs"].size(), 1u);
  std::set<std::string> codecs;
  // Collects the codecs of the single programme and checks the details of video and audio on the
  // way. The id 0x1f4 compared below is 500, the cue PID.
  for (const auto& st : probe.doc["programs"][0]["streams"]) {
    codecs.insert(st.value("codec_name", std::string()));
    // ffprobe names the cue stream by its registration when it does not decode it.
    if (st.value("codec_tag_string", "") == "CUEI" && st.value("id", "") == "0x1f4") codecs.insert("scte_35");
    if (st.value("codec_name", "") == "h264") {
      EXPECT_EQ(st["width"], 1280);
      EXPECT_EQ(st["height"], 720);
      EXPECT_EQ(st["r_frame_rate"], "25/1");
    }
    if (st.value("codec_name", "") == "aac") {
      EXPECT_EQ(st["profile"], "LC");
      EXPECT_EQ(st["sample_rate"], "48000");
      EXPECT_EQ(st["channels"], 2);
    }
  }
  EXPECT_TRUE(codecs.count("h264")) << probe.doc.dump();
  EXPECT_TRUE(codecs.count("aac")) << probe.doc.dump();
  EXPECT_TRUE(codecs.count("scte_35")) << probe.doc.dump();
  // The content clock starts at one hour, so the container should start near 324000000 / 90000 =
  // 3600 s. A missing start_time reads as 0 and fails.
  const double start = std::stod(probe.doc["format"].value("start_time", "0"));
  EXPECT_NEAR(start, 3600.0, 1.0);

  // Our own reader finds the splice_null heartbeat on the cue PID.
  std::ifstream in(capture, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t nulls = 0;
  // Steps through whole transport packets from byte 0 without resynchronising, so it relies on the
  // capture beginning at a packet boundary. A trailing partial packet is ignored.
  for (std::size_t at = 0; at + ts::kPacketSize <= bytes.size(); at += ts::kPacketSize) {
    const std::uint8_t* p = &bytes[at];
    // Keeps packets with the sync byte, PID 500 and the payload start flag (0x40). The PID is 13
    // bits wide: 500 arrives as 0x01 in the low five bits of byte 1 and 0xF4 in byte 2, 256 + 244.
    if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != 500 || (p[1] & 0x40) == 0) continue;
    // Four header bytes and the pointer field precede the section, and the pointer says how many
    // more bytes to skip; a pointer of 0 gives offset 5. This holds for packets without an
    // adaptation field.
    const std::size_t start = 5 + p[4];
    const auto info = scte::parse_section(ts::ByteView(p + start, ts::kPacketSize - start));
    // Command type 0 is splice_null.
    if (info && info->command_type == 0) ++nulls;
  }
  // At one heartbeat a second, a run of 6 s must show at least 5; the one of slack covers the
  // edges of the run.
  EXPECT_GE(nulls, static_cast<std::size_t>(seconds - 1));
  std::filesystem::remove_all(dir);
}

// A stand-in NDI source in a child process: 320x240 at 25 fps, sending one
// SCTE-104 splice request as metadata once a second, until killed.
pid_t ndi_source_process(const std::string& name) {
  const pid_t pid = fork();
  // Only the parent returns. The child stays in the loop below until it is killed, and leaves
  // through _exit if the library or the sender is not available, so it never runs the rest of the
  // test.
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto lib = ndi::Ndi::load();
  if (!lib) _exit(2);
  auto sender = lib->sender(name);
  if (!sender) _exit(3);
  // One I420 picture of uniform mid grey: a full luma plane and two quarter-size chroma planes,
  // 320 * 240 * 3 / 2 = 115200 bytes.
  std::vector<std::uint8_t> picture(320 * 240 * 3 / 2, 128);
  // 1920 samples for each of two channels are 40 ms at 48000 Hz, the length of one picture.
  std::vector<std::int16_t> audio(1920 * 2, 0);
  scte::SpliceRequest request;
  request.event_id = 42;
  request.splice_type = scte::SpliceType::start_immediate;
  const auto start = SteadyClock::now();
  for (std::uint64_t i = 0;; ++i) {
    // Each deadline is counted from the fixed start, so time spent sending does not add up to a
    // slower rate.
    std::this_thread::sleep_until(start + i * 40ms);
    (void)(*sender)->send_video_i420(320, 240, 25, 1, picture, false, 0);
    (void)(*sender)->send_audio(48000, 2, audio, 0);
    // Pictures 10, 35, 60 and so on; the first request leaves 400 ms after the start.
    if (i % 25 == 10) (void)(*sender)->send_metadata(scte::Cue::originate(request, i).to_vanc_xml(), 0);
  }
}

// Waits for the process to be gone, so the loss of the source begins before the caller goes on,
// and no zombie is left.
void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Searches the kept log for a piece of text. The count is of lines, so a line that holds the text
// twice counts once.
bool log_has(const Stats& s, std::string_view text, std::size_t* count = nullptr) {
  std::size_t n = 0;
  for (const auto& l : s.log_lines) n += l.find(text) != std::string::npos ? 1 : 0;
  if (count) *count = n;
  return n > 0;
}

TEST(Engine, NdiSourceInAnotherProcessLossReturnAndCuesToScte35) {
  auto lib = ndi::Ndi::load();
  if (!lib) GTEST_SKIP() << "NDI runtime stand-in not found: " << lib.error().full();
  const std::string sender_name = "engine-test-" + std::to_string(getpid());
  pid_t source = ndi_source_process(sender_name);
  const std::uint16_t port = free_udp_port();
  const auto dir = std::filesystem::temp_directory_path() / ("engine_ndi_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string capture = (dir / "out.ts").string();
  Child receiver({"srt-live-transmit", "-q", "-a", "no",
                  "srt://:" + std::to_string(port) + "?mode=listener&latency=120", "file://con"},
                 capture);
  auto settings = test_settings(port);
  // The source is addressed by name, which lets the second process below take the place of the
  // first without touching the engine.
  settings.ndi.source = ndi::local_source_name(sender_name);
  auto stats = new_stats();
  auto engine = Engine::start(settings, *lib, stats, nullptr, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().full();
  EXPECT_TRUE(eventually([&] { return stats->snapshot().state == kRunning; }, 15s)) << stats->snapshot().state;
  EXPECT_TRUE(eventually([&] { return stats->snapshot().scte_sections > 0; }, 5s));
  // The sender hands over I420; what the engine receives and reports is UYVY.
  EXPECT_EQ(stats->snapshot().source_format, "UYVY");

  end_process(source);
  EXPECT_TRUE(eventually([&] { return !stats->snapshot().ndi_connected; }, 6s));
  EXPECT_EQ(stats->snapshot().fps_in, 0.0);
  // Leaves time for a repeated message to turn up: the loss must be logged once, not again and
  // again while the source is away.
  std::this_thread::sleep_for(1s);
  std::size_t losses = 0;
  EXPECT_TRUE(log_has(stats->snapshot(), "NDI: no video for 3 s", &losses));
  EXPECT_EQ(losses, 1u);

  source = ndi_source_process(sender_name);
  EXPECT_TRUE(eventually([&] { return stats->snapshot().ndi_connected; }, 10s));
  // The count is taken after the reconnection, so the 25 further pictures, about a second's worth,
  // can only come from the new process.
  const auto frames = stats->snapshot().frames_in;
  EXPECT_TRUE(eventually([&] { return stats->snapshot().frames_in > frames + 25; }, 5s));
  end_process(source);
  (*engine)->stop();
  receiver.stop();

  // The splice request left as a splice_insert section on the cue PID.
  std::ifstream in(capture, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t inserts = 0;
  for (std::size_t at = 0; at + ts::kPacketSize <= bytes.size(); at += ts::kPacketSize) {
    const std::uint8_t* p = &bytes[at];
    if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != 500 || (p[1] & 0x40) == 0) continue;
    const std::size_t start = 5 + p[4];
    const auto info = scte::parse_section(ts::ByteView(p + start, ts::kPacketSize - start));
    // Command type 5 is splice_insert. The heartbeats on the same PID have type 0 and are passed
    // over.
    if (info && info->command_type == 5) ++inserts;
  }
  EXPECT_GE(inserts, 1u);
  std::filesystem::remove_all(dir);
}

// The decoded counter stripe shows every picture the statistics do not
// count as dropped. QUORVEL_ENGINE_STRIPE_S sets the length (default 20 s).
TEST(Engine, CounterStripeHasNoUncountedGap) {
  // Longer runs give rare gaps more chance to show. With the default of 20 s at least (20 - 3) *
  // 25 = 425 pictures must be decoded.
  const int seconds = env_seconds("QUORVEL_ENGINE_STRIPE_S", 20);
  const std::uint16_t port = free_udp_port();
  const auto dir = std::filesystem::temp_directory_path() / ("engine_stripe_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string capture = (dir / "out.ts").string();
  Child receiver({"srt-live-transmit", "-q", "-a", "no",
                  "srt://:" + std::to_string(port) + "?mode=listener&latency=120", "file://con"},
                 capture);
  auto settings = test_settings(port);
  settings.ndi.source = "test:320x240@25";
  settings.video.bitrate_kbps = 1500;
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return stats->snapshot().state == kRunning; }, 10s));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*engine)->stop();
  receiver.stop();
  // Read after the stop, so that drops up to the very end are included in the number the gaps are
  // compared with.
  const Stats s = stats->snapshot();

  const std::string raw = (dir / "out.yuv").string();
  int rc = -1;
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate, which would
  // hide gaps or add false ones.
  test::run("timeout 120 ffmpeg -v error -y -i '" + capture + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + raw + "'",
                    &rc);
  ASSERT_EQ(rc, 0);
  std::ifstream in(raw, std::ios::binary);
  ndi::VideoFrame frame;
  frame.width = 320;
  frame.height = 240;
  frame.data.resize(320 * 240 * 3 / 2);
  std::vector<std::uint16_t> counters;
  // The file is bare pictures of 115200 bytes with no headers. A short read at the end stops the
  // loop, so an incomplete picture is not examined.
  while (in.read(reinterpret_cast<char*>(frame.data.data()), static_cast<std::streamsize>(frame.data.size()))) {
    const auto c = testsrc::read_counter(frame);
    ASSERT_TRUE(c.has_value()) << "unreadable stripe in picture " << counters.size();
    counters.push_back(*c);
  }
  // Decoding starts at the first key frame received (GOP 2 s).
  ASSERT_GE(counters.size(), static_cast<std::size_t>(seconds - 3) * 25);
  std::uint64_t missing = 0;
  for (std::size_t i = 1; i < counters.size(); ++i) {
    // The cast back to 16 bits makes the wrap harmless: 0 after 65535 still gives a step of 1. A
    // step of 3 means two missing pictures, and a repeated picture gives 0.
    const std::uint16_t step = static_cast<std::uint16_t>(counters[i] - counters[i - 1]);
    ASSERT_GE(step, 1) << "picture " << i << " repeats or goes back";
    missing += step - 1u;
  }
  // An upper bound, not an equality: a counted drop before the first decoded picture or after the
  // last leaves no gap to see.
  EXPECT_LE(missing, s.video_dropped) << "gaps the statistics did not count";
  std::filesystem::remove_all(dir);
}

// A delay tap fed by the test: genlocked output keeps its grid when the
// pictures stop, and a raster change restarts the timeline.
TEST(Engine, GenlockRepeatsWhenTheSourceStopsAndRestartsOnARasterChange) {
  // The test keeps the sending ends and the engine gets the receiving ones in the Tap, so the test
  // decides when pictures come and when the source ends.
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(8);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
  auto settings = test_settings(free_udp_port());
  settings.ndi.source = "delay";
  settings.clock.lock_output = true;
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, Tap{std::move(vrx), std::move(arx)});
  ASSERT_TRUE(engine);
  // Sends count pictures in real time at 25 fps. A new generator is made on each call, so both the
  // picture number and the pacing begin again at zero.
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
  // Fifty pictures last about two seconds, enough for the output clock to pass the one second
  // waited for next.
  feed(320, 240, 50);
  ASSERT_TRUE(eventually([&] { return stats->snapshot().video_clock_s > 1.0; }, 5s));
  const double before_change = stats->snapshot().video_clock_s;
  feed(256, 144, 10);  // a new raster: the slot numbering starts again
  std::size_t opens = 0;
  EXPECT_TRUE(eventually([&] { return log_has(stats->snapshot(), "x144 @ 25/1", &opens); }, 5s));
  // The timeline has started again from the new raster, so its clock is behind the value noted
  // just before the change.
  EXPECT_LT(stats->snapshot().video_clock_s, before_change);
  EXPECT_TRUE(log_has(stats->snapshot(), " — output genlocked to the Monotonic clock"));

  vtx.reset();  // the delay is gone: the capture ends, the grid goes on
  atx.reset();
  // More than 25 further repeats mean over a second of output made with no pictures coming in.
  const auto repeats = stats->snapshot().genlock_repeats;
  EXPECT_TRUE(eventually([&] { return stats->snapshot().genlock_repeats > repeats + 25; }, 5s));
  // Repeated pictures must also move the clock forward, not merely be counted.
  const double clock_then = stats->snapshot().video_clock_s;
  EXPECT_TRUE(eventually([&] { return stats->snapshot().video_clock_s > clock_then + 1.0; }, 5s));
  (*engine)->stop();
}

// Audio through a tap: an unsupported rate is refused with the encoder's
// text and nothing is encoded; new processing settings reach "aenc".
TEST(Engine, AudioRefusesAnUnsupportedRateAndTakesNewProcessing) {
  // vtx is kept but never used. Releasing it would end the capture, as the genlock test does with
  // reset().
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(8);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
  auto settings = test_settings(free_udp_port());
  settings.ndi.source = "delay";
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, Tap{std::move(vrx), std::move(arx)});
  ASSERT_TRUE(engine);
  for (int i = 0; i < 3; ++i) {
    ndi::AudioFrame block;
    // 1280 samples per channel are 40 ms at 32000 Hz. The timestamps below advance by 400000 units
    // of 100 ns, also 40 ms, so the blocks follow each other without a gap.
    block.samples.assign(1280 * 2, 0);
    block.channels = 2;
    block.sample_rate = 32000;
    block.timestamp = i * 400000;
    atx.try_send(std::move(block));
  }
  EXPECT_TRUE(eventually(
      [&] { return log_has(stats->snapshot(), " audio encoder: audio sample rate 32000 not supported (44100/48000)"); },
      5s));
  audio_proc::AudioProcessingConfig trim;
  trim.enabled = true;
  trim.gain_db = 6.0;
  (*engine)->set_audio_processing(trim);
  // Sent after the new settings and at a rate the encoder accepts, so this block is the first that
  // can meet them.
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

TEST(Engine, StopIsPromptWhileTheAudioEncoderCannotOpen) {
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(8);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(64);
  auto settings = test_settings(free_udp_port());
  settings.ndi.source = "delay";
  auto stats = new_stats();
  auto engine = Engine::start(settings, std::nullopt, stats, nullptr, Tap{std::move(vrx), std::move(arx)});
  ASSERT_TRUE(engine);
  for (int i = 0; i < 4; ++i) {
    ndi::AudioFrame block;
    block.samples.assign(1280 * 2, 0);
    block.channels = 2;
    block.sample_rate = 32000;  // refused by the encoder: the thread waits before its next try
    block.timestamp = i * 400000;
    atx.try_send(std::move(block));
  }
  ASSERT_TRUE(eventually(
      [&] { return log_has(stats->snapshot(), " audio encoder: audio sample rate 32000 not supported (44100/48000)"); },
      5s));
  // Gives the audio thread time to go from logging the refusal into its wait. About 950 ms of the
  // second then remain, well above the 600 ms allowed below, so a stop that did not interrupt the
  // wait would be noticed.
  std::this_thread::sleep_for(50ms);
  const auto begin = std::chrono::steady_clock::now();
  (*engine)->stop();
  // The retry wait is a second long; a stop that waited it out would take
  // most of it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 600ms);
}

// A spawner that counts the bodies still running and can refuse one name.
struct CountingSpawn {
  // Held by shared pointer because each thread body keeps its own reference and can finish after
  // this object is gone. names has no lock, so threads must be started from one thread at a time.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
  std::string refuse;

  // Copies refuse into the returned function, so the name has to be set before make() is called.
  Spawn make() {
    return [running = running, names = names, refuse = refuse](const std::string& name,
                                                               std::function<void()> body)
               -> result::Result<std::thread> {
      if (name == refuse) return result::Error("thread " + name + ": Resource temporarily unavailable");
      names->push_back(name);
      // Raised before the thread exists and lowered only after its body has returned, so zero
      // means that no started body is still running.
      running->fetch_add(1);
      return spawn_thread(name, [running, body = std::move(body)] {
        body();
        running->fetch_sub(1);
      });
    };
  }
};

TEST(Engine, AFailedThreadStartStopsEverythingStartedBefore) {
  {  // the SRT library's own threads start with its first use and stay
    auto e = Engine::start(test_settings(free_udp_port()), std::nullopt, new_stats(), nullptr, std::nullopt);
    ASSERT_TRUE(e);
    (*e)->stop();
  }
  // Refuses each thread in turn, so the clean-up is tried with different sets of threads already
  // running. For "stats", which starts last, all the others must be taken down.
  for (const std::string refuse : {"ndi", "venc", "aenc", "pacer", "stats"}) {
    CountingSpawn spawn;
    spawn.refuse = refuse;
    auto stats = new_stats();
    const std::size_t tasks_before = count_entries("/proc/self/task");
    auto engine = Engine::start(test_settings(free_udp_port()), std::nullopt, stats, nullptr, std::nullopt,
                                spawn.make());
    ASSERT_FALSE(engine) << refuse;
    EXPECT_NE(engine.error().full().find(refuse), std::string::npos);
    // Checked at once, without polling: start() has to wait for the threads it began before it
    // returns the error.
    EXPECT_EQ(spawn.running->load(), 0) << refuse;
    // The SRT sender's thread is gone too. libsrt retires a closed socket's
    // own threads from its collector thread, which under load takes seconds.
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= tasks_before; }, 15s)) << refuse;
    // A failed start leaves the state as it was, neither running nor stopped.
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
  // Compares the order as well as the names: "aenc" is absent and the others start in this
  // sequence.
  EXPECT_EQ(*spawn.names, (std::vector<std::string>{"ndi", "venc", "pacer", "stats"}));
  EXPECT_EQ(stats->snapshot().scte_pid, 0);
}

TEST(Engine, CodecWordChoosesTheStreamType) {
  struct Row {
    const char* word;
    std::uint8_t type;
  };
  // Two spellings give 0x24, the stream type of HEVC. Other words, even an unknown one such as
  // "vp9", give 0x1B, that of H.264.
  for (const Row& r : std::vector<Row>{{"HEVC", 0x24}, {"h.265", 0x24}, {"avc", 0x1B}, {"vp9", 0x1B}}) {
    config::EncoderSettings s;
    s.video.codec = r.word;
    EXPECT_EQ(ts_config(s).video_stream_type, r.type) << r.word;
  }
}

TEST(Engine, RepeatedStartAndStopLeavesNoThreadOrDescriptorBehind) {
  const int cycles = env_seconds("QUORVEL_ENGINE_CYCLES", 20);
  const std::uint16_t port = free_udp_port();
  // Warm up once so lazily opened library descriptors are counted before.
  {
    auto e = Engine::start(test_settings(port), std::nullopt, new_stats(), nullptr, std::nullopt);
    ASSERT_TRUE(e);
    (*e)->stop();
  }
  // Both baselines are taken after the warm-up engine has stopped, so what the libraries keep open
  // for good is not taken for a leak.
  const std::size_t tasks = count_entries("/proc/self/task");
  const std::size_t fds = count_entries("/proc/self/fd");
  for (int i = 0; i < cycles; ++i) {
    auto stats = new_stats();
    auto e = Engine::start(test_settings(port), std::nullopt, stats, nullptr, std::nullopt);
    ASSERT_TRUE(e);
    (*e)->stop();
    const std::string last = stats->snapshot().log_lines.back();
    EXPECT_NE(last.find(" stopped after "), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with(" s")) << last;
  }
  // Threads are polled for because a library may end its own a little after stop() returns. At
  // most the baseline is asked for, not equality, since threads counted there may have ended too.
  EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= tasks; }, 5s))
      << count_entries("/proc/self/task") << " threads, " << tasks << " before";
  EXPECT_LE(count_entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace quorvel::engine
