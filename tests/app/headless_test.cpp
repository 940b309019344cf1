/*
 * Checks the headless service from its text lines up to whole runs with channels, control servers,
 * alarms and the watchdog. Most runs go through run_until, which starts the loop on a thread,
 * polls the captured log until a condition holds, raises the stop flag and joins. Expectations are
 * then made on the complete log, shutdown lines included. In that log a line begins with its
 * level; a statistics line goes on with "[", an echoed event line with two more blanks and its
 * block. Ports, directories and source names are chosen afresh for each test.
 */
#include "app/headless.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "io/net.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::headless {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessInterval, TheServiceHoldsItsIntervalToOneHour) {
  EXPECT_EQ(service_interval(0.5), 1.0);
  EXPECT_EQ(service_interval(7200.0), 3600.0);
  EXPECT_EQ(service_interval(10.0), 10.0);
  // NaN compares false with both limits, so a plain clamp would hand it through; the result has to
  // be the lower limit.
  EXPECT_EQ(service_interval(std::nan("")), 1.0);
}

TEST(HeadlessLines, StatisticsLinesAndTheCapacityLine) {
  decoder::DecStats d;
  d.state = "running";
  d.uptime_s = 12.4;
  d.srt.connected = true;
  d.ts.video_codec = "H.264";
  d.ts.video_pid = 256;
  d.ts.audio_codec = "AAC";
  d.ts.audio_pid = 257;
  // -3.25 is exact in binary and is a tie at one decimal, which formatting rounds to the even
  // digit: -3.2. The A/V offset of -1.25 turns into -1.2 in the same way.
  d.meter.peak_dbfs = {-3.25, -100.0};
  d.av_offset_ms = -1.25;
  // The prefix is put in as given, with its own trailing blank, so an empty one leaves no gap in
  // the single-channel form.
  EXPECT_EQ(decoder_line(d, "ch2 "),
            "[    12s] ch2 dec running | srt up 0.00 Mb/s rcvd=0 lost=0 rtx=0 drop=0 | ts 0.00 Mb/s cc=0 H.264 pid 256 / "
            "AAC pid 257 | vid 0x0 out 0.00 fps dec 0.0 ms late=0 drop=0 head=0ms | aud 0 Hz 0 ch peak -3.2/-100.0 | "
            "A/V -1.2 ms");

  delay::DelayStats y;
  y.state = "delayed";
  // The depth is shown with two decimals and the target with one, so 4.996 reads as 5.00/5.0.
  y.depth_s = 4.996;
  y.depth_target_s = 5.0;
  EXPECT_EQ(delay_line(y, ""),
            "[     0s] delay delayed | in 0x0  0.00 fps | depth 5.00/5.0 s (0 frames, 0 MB, max 0 s) | out 0.00 fps "
            "rep=0 drop=0 dumps=0 (0.0 s) | aud 0 Hz peak 0.0");

  engine::Stats e;
  e.state = "running";
  e.source_drift_ppm = 3.0;
  const std::string enc = encoder_line(e, "");
  // The encoder line is compared in pieces, its start, its clock part and its end, and the text
  // between them is left open.
  EXPECT_TRUE(enc.starts_with("[     0s] enc running | in 0x0 0.00 fps drop=0 | out 0.00 fps 0.0 ms 0 kb/s")) << enc;
  EXPECT_NE(enc.find("| clk  lock=false src=+3ppm rep=0 drop=0 ref/host=+0.0ppm |"), std::string::npos) << enc;
  EXPECT_TRUE(enc.ends_with("| srt down 0.00 Mb/s sent=0 lost=0 rtx=0 drop=0")) << enc;

  // The last number is the memory cap; at 0 the line leaves the cap out, and 16000 adds "of a
  // 16000 MB cap". Seconds are rounded to one decimal and megabytes to whole ones, so 810.6 shows
  // as 811.
  controller::Capacity c{3, 2, 12.34, 810.6, 12288, 0};
  EXPECT_EQ(capacity_line(c), "[  cap ] 3 channel(s), 2 delaying — 12.3 s / 811 MB buffered (configured 12288 MB)");
  c.max_memory_mb = 16000;
  EXPECT_EQ(capacity_line(c),
            "[  cap ] 3 channel(s), 2 delaying — 12.3 s / 811 MB buffered (configured 12288 MB of a 16000 MB cap)");
}

TEST(HeadlessEcho, EachEventLineOnceThroughGrowthRotationAndRestart) {
  Echo echo;
  std::vector<std::string> log{"a", "b"};
  // The first call for a channel and block returns the whole log, and the next call with the same
  // log returns nothing.
  EXPECT_EQ(echo.fresh(1, "enc", log), log);
  EXPECT_TRUE(echo.fresh(1, "enc", log).empty());
  log.push_back("c");
  EXPECT_EQ(echo.fresh(1, "enc", log), std::vector<std::string>{"c"});
  // Another block of the channel counts apart.
  EXPECT_EQ(echo.fresh(1, "delay", log).size(), 3u);

  // A full log drops its oldest lines as new ones come.
  std::vector<std::string> full;
  for (int i = 0; i < 200; ++i) full.push_back(fmt::format("line {}", i));
  EXPECT_EQ(echo.fresh(2, "dec", full).size(), 200u);
  // Three lines leave and three arrive, so the length stays at 200. Comparing lengths would report
  // nothing new; the echo has to find where the old lines end within the new log.
  full.erase(full.begin(), full.begin() + 3);
  for (int i = 200; i < 203; ++i) full.push_back(fmt::format("line {}", i));
  EXPECT_EQ(echo.fresh(2, "dec", full), (std::vector<std::string>{"line 200", "line 201", "line 202"}));

  // A restart begins a fresh, shorter log.
  EXPECT_EQ(echo.fresh(1, "enc", {"start again"}), std::vector<std::string>{"start again"});
}

// A channel that runs here: a test-pattern encoder on an SRT listener and a
// test-pattern delay, names unique to this process.
config::ChannelConfig channel(std::uint32_t id) {
  config::ChannelConfig c = config::ChannelConfig::make(id);
  c.ndi.source = "test:320x180@25";
  c.srt.mode = "listener";
  // Each call asks for a currently free port, so several channels can listen side by side in one
  // run.
  c.srt.port = test::free_udp_port();
  c.delay.enabled = true;
  c.delay.source = "test:320x180@25";
  c.delay.depth_s = 2.0;
  c.delay.max_memory_mb = 256;
  // The process id keeps test processes on one host apart, and the channel id keeps the channels
  // of one run apart.
  c.delay.ndi_name = fmt::format("qv-headless-{}-delay-{}", ::getpid(), id);
  return c;
}

// A document whose network listeners stay off.
config::Config offline() {
  config::Config c;
  c.tcp.enabled = false;
  c.web.enabled = false;
  return c;
}

// Runs the loop until `done` holds of the captured log, then stops it.
template <class Done>
std::vector<std::string> run_until(const config::Config& config, const std::string& path, Done done) {
  // The capture is made before the thread and outlives it, so it sees the first line of the run as
  // well as the last.
  test::LogCapture log;
  std::atomic<bool> stop{false};
  // run() blocks until the flag is raised, hence the thread of its own. 0.3 is the report interval
  // in seconds, short enough for several reports in a brief test.
  std::thread loop([&] { run(config, path, stop, 0.3); });
  // The outcome is kept and checked after the join. Leaving early would destroy a joinable thread,
  // which ends the process.
  const bool reached = test::eventually([&] { return done(log.lines()); }, 20s);
  stop.store(true);
  loop.join();
  // This has to be an EXPECT, as a fatal assertion cannot be used in a function that returns a
  // value. On a timeout the caller still gets the lines and makes its own checks.
  EXPECT_TRUE(reached) << log.text();
  return log.lines();
}

// The prefix includes the level, as in "info [" or "warning web". Each match adds true, which
// counts as 1.
std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

TEST(HeadlessRun, ReportsEveryIntervalAndEchoesEachEventLineOnce) {
  test::TempDir dir;
  config::Config config = offline();
  config.channels = {channel(1)};
  const std::string path = dir / "quorvel.json";
  auto lines = run_until(config, path, [](const auto& l) { return count_prefix(l, "info [") >= 6; });

  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(count_prefix(lines, "info quorvel 0.11.0 headless — config " + path + " — "), 1u);
  EXPECT_EQ(count_prefix(lines, "info scheduling: "), 1u);
  EXPECT_EQ(count_prefix(lines, "info [  cap ]"), 0u);  // one channel: no capacity line
  // With a single channel the block name follows the bracket directly, without a channel prefix.
  for (const auto& l : lines) {
    if (l.starts_with("info [")) {
      EXPECT_EQ(l.find("] ch"), std::string::npos) << l;
    }
  }

  // Counted by their whole text, so a line echoed again by a later report shows up as 2.
  std::map<std::string, int> echoed;
  for (const auto& l : lines) {
    if (l.starts_with("info   enc ") || l.starts_with("info   delay ")) ++echoed[l];
  }
  EXPECT_FALSE(echoed.empty());
  for (const auto& [line, n] : echoed) EXPECT_EQ(n, 1) << line;
  // Both blocks must have echoed something; otherwise the loop above could pass on the lines of
  // one block alone.
  EXPECT_EQ(count_prefix(lines, "info   enc ") > 0 && count_prefix(lines, "info   delay ") > 0, true);

  // Stopped at the end, as "shutdown".
  EXPECT_EQ(count_prefix(lines, "info audit: ch1 system shutdown encoder.stop"), 1u);
  EXPECT_EQ(count_prefix(lines, "info audit: ch1 system shutdown delay.stop — shutdown"), 1u);
}

TEST(HeadlessRun, SeveralChannelsArePrefixedAndEndEachReportWithTheCapacity) {
  test::TempDir dir;
  config::Config config = offline();
  config.channels = {channel(1), channel(2), channel(3)};
  // The three channels differ on purpose. The first runs both blocks, the second its delay alone,
  // and the third neither, because a source of blanks counts as not configured. That makes two
  // delaying channels out of three.
  config.channels[1].encoder.enabled = false;
  config.channels[2].ndi.source = "  ";
  config.channels[2].delay.enabled = false;
  // Waiting for the second capacity line gives two finished reports, since that line ends a
  // report. The counts of at least 2 below rest on this.
  auto lines = run_until(config, dir / "quorvel.json",
                         [](const auto& l) { return count_prefix(l, "info [  cap ] 3 channel(s), 2 delaying") >= 2; });

  EXPECT_EQ(count_prefix(lines, "info channel 2: encoder disabled (encoder.enabled false) — not started"), 1u);
  EXPECT_EQ(count_prefix(lines, "info channel 3: encoder has no NDI source configured — not started"), 1u);
  std::size_t ch1_enc = 0, ch2_delay = 0, ch2_enc = 0, unprefixed = 0;
  for (const auto& l : lines) {
    if (!l.starts_with("info [") || l.starts_with("info [  cap ]")) continue;
    // Cuts off the level and the bracketed uptime, so that the text starts at the channel prefix.
    const std::string body = l.substr(l.find("] ") + 2);
    ch1_enc += body.starts_with("ch1 enc ");
    ch2_delay += body.starts_with("ch2 delay ");
    ch2_enc += body.starts_with("ch2 enc ");
    unprefixed += !body.starts_with("ch");
  }
  EXPECT_GE(ch1_enc, 2u);
  EXPECT_GE(ch2_delay, 2u);
  // A block that was not started gets no statistics line at all, not even one that shows it as
  // stopped.
  EXPECT_EQ(ch2_enc, 0u);
  EXPECT_EQ(unprefixed, 0u);
  EXPECT_GE(count_prefix(lines, "info   ch1 enc "), 1u);
  // The capacity line closes each report: the line before it is a block's.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("info [  cap ]")) {
      EXPECT_TRUE(lines[i - 1].starts_with("info [")) << lines[i - 1];
    }
  }
}

TEST(HeadlessRun, AFlagAlreadyRaisedStopsAtOnce) {
  test::TempDir dir;
  config::Config config = offline();
  config.channels = {channel(1)};
  test::LogCapture log;
  // The flag is up before the call, so run() returns by itself and needs no thread.
  std::atomic<bool> stop{true};
  run(config, dir / "quorvel.json", stop, 2.0);
  // Even a run that never reports goes through the shutdown, so the stop of the encoder is still
  // audited.
  EXPECT_EQ(count_prefix(log.lines(), "info audit: ch1 system shutdown encoder.stop"), 1u);
  EXPECT_EQ(count_prefix(log.lines(), "info ["), 0u);
}

TEST(HeadlessRun, TcpControlLogsItsAddressOrThatItWaitsForItsPortAndTheChannelsStart) {
  test::TempDir dir;
  config::Config config = offline();
  config.channels = {channel(1), channel(2)};
  // Delays are enough to show that the channels start, so the encoders stay off.
  for (auto& c : config.channels) c.encoder.enabled = false;
  config.tcp.enabled = true;
  config.tcp.bind = "127.0.0.1";
  config.tcp.port = test::free_tcp_port();
  // Neither an allow list nor a token is set at this point, which is why the expected line ends
  // with the local-only note. It also lists the ids of the configured channels.
  const std::string started = fmt::format(
      "info tcp control: 127.0.0.1:{} (BUILD/DUMP/DUMPALL/ROLLOUT/STATE/ALARMS/SUBSCRIBE/PING/CHANNELS; channels 1, "
      "2) — local only (set tcp.allow_list or auth.tcp_token)",
      config.tcp.port);
  auto lines = run_until(config, dir / "quorvel.json", [&](const auto& l) { return count_prefix(l, started) == 1; });
  EXPECT_TRUE(test::tcp_port_open(config.tcp.port));  // the server outlives the loop, as it does the process

  // A port in use: the line that it waits, and the channels start all the same.
  auto busy = net::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(busy);
  // The listener was opened on port 0, so the system chose the port, and it has to be read back
  // from the socket.
  config.tcp.port = net::split_endpoint(net::local_address(*busy)->text())->second;
  config.auth.tcp_token = "t0ken";
  const std::string waiting = fmt::format(
      "warning tcp control: bind 127.0.0.1:{}: Address already in use — trying again every 3 s", config.tcp.port);
  // Both conditions are needed: the warning shows that the port was found busy, and the capacity
  // line with two delaying shows that the channels did not wait for it.
  lines = run_until(config, dir / "quorvel.json", [&](const auto& l) {
    return count_prefix(l, waiting) == 1 && count_prefix(l, "info [  cap ] 2 channel(s), 2 delaying") >= 1;
  });
  EXPECT_EQ(count_prefix(lines, "info tcp control: "), 0u);  // not while it is held
}

TEST(HeadlessWeb, APortInUseIsWaitedForAndTheChannelsStillStart) {
  test::TempDir dir;
  // A plain socket holds the port for the whole run. It is closed after run_until has returned, so
  // the web server cannot get the port in the meantime.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the system picks a free port; getsockname below writes the
  // chosen one back into `a`.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  // The port is in network byte order in the address and has to be turned round before it goes
  // into the configuration and the expected text.
  const std::uint16_t port = ntohs(a.sin_port);

  config::Config config = offline();
  config.web.enabled = true;
  config.web.bind = "127.0.0.1";
  config.web.port = port;
  config.channels = {channel(1)};
  // Statistics lines show that the channel is running although the web server has no port.
  auto lines = run_until(config, dir / "quorvel.json", [](const auto& l) { return count_prefix(l, "info [") >= 2; });
  ::close(holder);
  EXPECT_EQ(count_prefix(lines, fmt::format("warning web: bind 127.0.0.1:{}: Address already in use — trying again "
                                            "every 3 s",
                                            port)),
            1u);
  EXPECT_EQ(count_prefix(lines, "info web interface: "), 0u);  // not while it is held
}

TEST(HeadlessWeb, TheServerStartsAtItsPlaceWarnsWhenOpenAndServes) {
  test::TempDir dir;
  config::Config config = offline();
  config.web.enabled = true;
  // Loopback, but more than the one address the open mode is meant for.
  config.web.bind = "127.0.0.2";
  config.web.port = test::free_tcp_port();
  config.channels = {channel(1)};
  const std::string address = fmt::format("http://127.0.0.2:{}/", config.web.port);
  // Filled from inside the condition, because the server can be reached only while the run lasts.
  std::string served;
  // The request waits for the line with the address, so it is not sent before the server listens.
  // The condition is polled many times, and once an answer is stored it does not ask again.
  auto lines = run_until(config, dir / "quorvel.json", [&](const auto& l) {
    if (count_prefix(l, "info web interface: ") == 0) return false;
    if (served.empty()) served = test::run("curl -s -o /dev/null -w '%{http_code}' " + address);
    return count_prefix(l, "info [") >= 1;
  });
  EXPECT_EQ(served, "200");
  EXPECT_EQ(count_prefix(lines, "info web interface: " + address), 1u);
  EXPECT_EQ(count_prefix(lines, fmt::format("warning web: authentication is OFF — only this machine may connect to "
                                            "127.0.0.2:{}; set auth.enabled: true to serve the network",
                                            config.web.port)),
            1u);
  // The listener comes before the channels' starts.
  std::size_t web = 0, start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Takes the first encoder.start by keeping 0 as "not found yet". If no start was logged,
    // `start` stays 0 and the comparison below fails, so a missing line cannot pass.
    if (lines[i].starts_with("info web interface: ")) web = i;
    if (lines[i].find("encoder.start") != std::string::npos && start == 0) start = i;
  }
  EXPECT_LT(web, start);
}

// ---- Alarms and the watchdog in a headless run ----

// Holds of a second or two, so that a run shows what a day would.
config::Config short_holds() {
  config::Config c = offline();
  auto& a = c.alarms;
  // This hold shows up in the raised alarm's message as "for 2 s", which a test below compares
  // word for word.
  a.source_lost_s = 2;
  a.audio_silence_s = a.video_silence_s = a.srt_down_s = a.decoder_stall_s = a.depth_low_s = 1;
  // The restore times are short as well, so a test does not wait long for an alarm to clear by
  // itself.
  a.restore_s = a.audio_restore_s = a.video_restore_s = 1;
  return c;
}

TEST(HeadlessAlarms, ADelayOnAnAbsentSourceRaisesSourceLostAndItsStopClearsIt) {
  test::TempDir dir;
  config::Config config = short_holds();
  config.channels = {channel(1)};
  config.channels[0].encoder.enabled = false;
  // The process id makes a name that no real source is expected to have, so the delay never gets a
  // picture.
  const std::string source = fmt::format("QV-ABSENT-{} (nowhere)", ::getpid());
  config.channels[0].delay.source = source;
  const std::string raised =
      fmt::format("warning alarm raised: ALARM_SOURCE_LOST on delay@1 [critical] — no video from \"{}\" for 2 s", source);
  // The run ends with the shutdown's stop of the delay.
  auto lines = run_until(config, dir / "quorvel.json", [&](const auto& l) { return count_prefix(l, raised) == 1; });
  EXPECT_EQ(count_prefix(lines, raised), 1u);
  // 0 stands for "not found". The two checks after the loop catch that: the stop must differ from
  // 0, and a missing clear could not be greater than raise_at.
  std::size_t raise_at = 0, stop_at = 0, cleared_at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == raised) raise_at = i;
    if (lines[i].starts_with("info audit: ch1 system shutdown delay.stop")) stop_at = i;
    if (lines[i].starts_with("info alarm cleared: ALARM_SOURCE_LOST on delay@1 after ")) cleared_at = i;
  }
  EXPECT_NE(stop_at, 0u);
  EXPECT_GT(cleared_at, raise_at);
}

TEST(HeadlessAlarms, StoppingTheDelayClearsItsAlarmAtOnce) {
  config::Config config = short_holds();
  config.channels = {channel(1)};
  config.channels[0].encoder.enabled = false;
  config.channels[0].delay.source = fmt::format("QV-ABSENT-{} (nowhere)", ::getpid());
  test::TempDir dir;
  // Built without run(), because this test has to stop the delay itself while the alarm threads
  // keep going.
  auto controller = controller::Controller::make(config, dir / "quorvel.json");
  std::atomic<bool> stop{false};
  // These threads find and track the alarms. They must run before the delay starts failing, and
  // they read `stop`, so the flag has to outlive them.
  auto threads = start_components(controller, stop);
  ASSERT_TRUE(controller->start_delay(audit::Actor::system("startup"), 1));
  auto& centre = controller->alarm_centre();
  EXPECT_TRUE(test::eventually([&] { return centre.active_for("delay", 1).size() == 1; }, 20s));
  ASSERT_TRUE(controller->stop_delay(audit::Actor::system("test"), 1));
  // Asked once and without waiting: by the time stop_delay returns, the alarm must already be
  // gone, whatever the restore time is.
  EXPECT_TRUE(centre.active_for("delay", 1).empty());
  // The flag comes before the joins, since the threads end on it and a join without it would not
  // return.
  stop.store(true);
  for (auto& t : threads) t.join();
}

TEST(HeadlessAlarms, ADelayOnTheTestPatternRaisesNothingInTenSeconds) {
  test::TempDir dir;
  config::Config config = short_holds();
  config.channels = {channel(1)};
  config.channels[0].encoder.enabled = false;
  test::LogCapture log;
  std::atomic<bool> stop{false};
  std::thread loop([&] { run(config, dir / "quorvel.json", stop, 1.0); });
  // eventually() serves as a timer here: its condition is purely the clock, so it holds after 10
  // s, well inside the limit of 15 s. With holds of 1 or 2 s, even a brief gap in picture or sound
  // has time to raise an alarm.
  const auto until = std::chrono::steady_clock::now() + 10s;
  test::eventually([&] { return std::chrono::steady_clock::now() >= until; }, 15s);
  stop.store(true);
  loop.join();
  EXPECT_EQ(count_prefix(log.lines(), "warning alarm raised: "), 0u) << log.text();
  // Reports come each second, so ten seconds should give about ten lines; asking for 5 leaves room
  // for a slow machine.
  EXPECT_GE(count_prefix(log.lines(), "info [") , 5u);  // the delay ran all along
}

// The names of this process's threads, each with its count.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> out;
  // Linux lists each thread of the process as a directory here, with its name in "comm". The
  // kernel keeps at most 15 characters of a name, so a longer one would not compare equal.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read; its file then gives no line and it is not
    // counted.
    if (std::getline(in, name)) ++out[name];
  }
  return out;
}

TEST(HeadlessComponents, TheAlarmThreadsAndTheWatchdogRunWhateverTheSwitchesAndEndWithTheFlag) {
  // These must match the names the threads give themselves, as the test has no other way to
  // recognise them.
  const char* const kNames[] = {"alarm-detect", "alarm-deliver", "snmp-agent", "watchdog"};
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "all on" : "all off");
    test::TempDir dir;
    config::Config config = offline();
    config.alarms.enabled = on;
    config.watchdog.enabled = on;
    config.snmp.enabled = on;
    config.snmp.bind = "127.0.0.1";
    config.snmp.port = test::free_udp_port();
    auto controller = controller::Controller::make(config, dir / "quorvel.json");
    // Taken after the controller is made and before the components start, so threads that already
    // exist do not disturb the count. What matters is the difference: one more of each name while
    // running, none after the joins.
    const auto before = thread_names();
    test::LogCapture log;
    std::atomic<bool> stop{false};
    auto threads = start_components(controller, stop);
    const auto count = [](const std::map<std::string, int>& names, const char* name) {
      // A name that is absent from the map counts as 0, where at() alone would throw.
      return names.contains(name) ? names.at(name) : 0;
    };
    // Each thread names itself as it begins.
    const bool named = test::eventually(
        [&] {
          const auto during = thread_names();
          return std::all_of(std::begin(kNames), std::end(kNames),
                             [&](const char* name) { return count(during, name) == count(before, name) + 1; });
        },
        10s);
    // Not fatal on purpose: the flag must still be raised and the threads joined when a name is
    // missing.
    EXPECT_TRUE(named);
    // The switch changes what the watchdog logs, not whether its thread exists; the names are
    // expected in both rounds.
    EXPECT_EQ(count_prefix(log.lines(), on ? "info watchdog: on — restart a block whose output stops for 10 s "
                                           : "info watchdog: off (watchdog.enabled)"),
              1u);
    stop.store(true);
    for (auto& t : threads) t.join();
    // The joins have returned, so this can be read once without polling.
    const auto after = thread_names();
    for (const char* name : kNames) EXPECT_EQ(count(after, name), count(before, name)) << name;
  }
}

}  // namespace
}  // namespace quorvel::headless
