// Channels per box: the quorvel program itself, run headless on a generated
// configuration (web and TCP control off, the build's NDI stand-in), with
// N = 1, 2, 4, 8, 12, 16, 24, 32 channels, each an encoder on an SRT
// listener, and one SRT caller per channel in another process (this
// program again, "--receive", in a session of its own so that the
// program's raised priority does not starve it) counting the pictures
// that arrive. Five series, in this order: "encoders", test:1920x1080@30
// straight into each encoder; "ndi", a 5 s delay in front of each encoder,
// the delay's NDI output its source; "tap", the same delay read through
// its tap (the encoder's `ndi.source` "delay"); "720p25", test:1280x720@25
// straight into each encoder; "720p25-tap", that pattern through a 5 s
// delay's tap. Every rate below is the series' own frame rate.
//
// Before each step the bench runs the bare encode it is measured against,
// its anchor: this program again ("--anchor"), N threads at once, each
// drawing the series' test pattern with the program's own generator and
// coding it with the program's own OpenH264 encoder at a channel's default
// video settings (bitrate, GOP, profile, automatic threads), paced to the
// frame rate on an absolute schedule; a picture whose time has passed by a
// whole period is skipped, as a channel behind its source would. Its cost
// is the process's CPU time over the measured seconds (every thread,
// OpenH264's own workers too) less the time spent drawing, per channel.
//
// Prints per N: the cores the program used (user and system, from
// /proc/PID/stat over the measured seconds), the same per channel, the
// cores per channel of its transport (the pacer, "srt" and libsrt threads,
// from /proc/PID/task), its resident memory at the
// end, the lowest rate received by any channel, how many receivers counted
// pictures at all, the pictures the encoders dropped over the measured
// seconds (each channel's "drop=" count in its reports, from its last
// report before to its last one after, summed), whether every channel
// held real time (every receiver at the series' rate within 0.2 %, no
// picture dropped) and how long the program took to settle; beside them
// what else the machine did: the receiving process's
// cores, the share of the machine's CPU time its host stole (a virtual
// machine's steal; over the measured seconds and over the worst second of
// them) and the longest a thread of this bench, sleeping a
// millisecond at a time, woke late; then the anchor: its cores per
// channel, the program's cores per channel over it, for the delayed series
// the same over the "encoders" series' at that N (when that series ran in
// this run), the pictures the anchor skipped and the steal over its
// seconds. A step for which the receiving process
// did not give a rate for every channel says why on the line below its
// figures, and counts as not held; an anchor that did not run says why
// there too.
// Each series ends with the largest N up to which every step held (a step
// that failed ends the count, whatever a larger N did after it), with the
// load average, and what the anchor's cost allows: the CPUs this bench may
// run on over the anchor's cores per channel at the largest N it ran, and
// the held N over that (a ratio that says something only when a step
// failed before MAX_N).
//
// The receiving process writes its rates, one line per channel, on its
// standard output and nothing else there: its log (libsrt's warnings of
// packets that came too late, say, which a saturated machine brings) goes
// to its standard error.
//
//   scale_bench [--load K] [--series LIST] [--from N] [SECONDS [MAX_N]]
// SECONDS (default 20) is the measured time of each step and of its
// anchor. A step starts once the program has settled twice, each time for
// at most 60 s (the step then says so): first alone, at least 4 s after it
// started (10 s with the delay), every channel encoding with no receiver
// (and its delay at depth), 4 s of reports without a dropped picture; then
// the receivers start, and at least 4 s later every channel's encoder is
// running to its receiver, again 4 s without a dropped picture. MAX_N
// (default 16) ends each series; 24 and 32 run only when it is asked for
// (MAX_N 32), since on 8 CPUs 24 and 32 channels of 1080p30 take most or
// all of the machine for the bare encode alone, and 32 delayed ones hold
// 5 s of 1080p pictures each (about 15 GB as I420).
// --series LIST (default "encoders,ndi,tap,720p25,720p25-tap") runs the series
// named, comma-separated, in the order above. --from N (default 1) leaves
// out the steps below N, for one large step alone.
// --load K (default 0) runs K busy processes beside the program during each
// step and beside each anchor, from before it starts until it has ended:
// each spins on a core in a session of its own, as another program on the
// box would (the kernel shares the CPU between sessions first, then
// between a session's processes), and is ended by its own pid.
// QUORVEL_BINARY in the environment runs another build of the program, for
// figures before and after a change.
//
//   scale_bench --stop [N [RUNS]]
// The stop instead: N (default 32) channels of test:1280x720@25, started
// and in their state, then SIGTERM, RUNS (default 3) times in each of three
// series: encoders whose listeners wait for a caller, encoders each with
// its caller (the receiving process, still connected at the signal), and
// encoders fed by a 1 s delay's tap, each with its caller. Prints per run
// the seconds from the signal to the program's exit (in 20 ms steps), its
// exit status, the host's steal over those seconds and the load average as
// the signal went.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/prio.hpp"
#include "encoder/engine.hpp"
#include "media/venc.hpp"
#include "ndi/ndi.hpp"
#include "ndi/testsrc.hpp"
#include "srt/srt_in.hpp"
#include "support/task_cpu.hpp"
#include "support/test_util.hpp"
#include "support/wake_baseline.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTolerance = 0.002;
// The settling before the measured seconds, twice: the program alone, then
// with its receivers. Each waits at least its time (longer for the program
// with the delay, which first builds its depth), until every channel is in
// its state and has dropped nothing for kQuietS, and at most kSettleMax.
constexpr double kSettleS = 4.0;
constexpr double kSettleDelayedS = 10.0;
constexpr double kQuietS = 4.0;
constexpr auto kSettleMax = std::chrono::seconds(60);

// Pictures arriving on one SRT stream: each TS packet that starts a video
// PES (payload unit start, stream id 0xE0) is one picture. The window's two
// ends are each the median, over its first and over its last second, of the
// arrivals against the grid of the stream's frame rate: one picture the
// receiving process read late at the end would otherwise move the rate by
// up to the 0.2 % a step is allowed, while a picture lost anywhere but in
// the last second still makes the span longer by its period.
struct Count {
  double fps = 30.0;             // the stream's frame rate
  std::vector<double> arrivals;  // s after the window opened

  void add(double at_s) { arrivals.push_back(at_s); }
  double rate() const {
    const std::size_t n = arrivals.size();
    if (n < 2) return 0.0;
    const double period = 1.0 / fps;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(std::lround(fps)), n / 2);
    auto median_offset = [&](std::size_t from) {
      std::vector<double> off;
      for (std::size_t i = from; i < from + k; ++i) off.push_back(arrivals[i] - static_cast<double>(i) * period);
      std::nth_element(off.begin(), off.begin() + off.size() / 2, off.end());
      return off[off.size() / 2];
    };
    const double span = static_cast<double>(n - 1) * period + median_offset(n - k) - median_offset(0);
    return span > 0 ? static_cast<double>(n - 1) / span : 0.0;
  }
};

void count_pictures(const std::vector<std::uint8_t>& message, double at_s, Count& c) {
  for (std::size_t i = 0; i + 188 <= message.size(); i += 188) {
    const std::uint8_t* p = message.data() + i;
    if (p[0] != 0x47 || (p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) continue;
    std::size_t start = 4;
    if (p[3] & 0x20) start += 1 + std::size_t{p[4]};
    if (start + 4 > 188) continue;
    if (p[start] == 0 && p[start + 1] == 0 && p[start + 2] == 1 && p[start + 3] == 0xE0) c.add(at_s);
  }
}

// The receiver process: one caller per port; once the file `go` exists (the
// program has settled) it counts for `seconds` the pictures of streams at
// `fps` and prints one rate per port, in order. Its log goes to standard
// error, so that standard output holds the rates alone.
int receive(const std::string& go, double seconds, double fps, const std::vector<std::uint16_t>& ports) {
  if (auto log = logging::init("warn", std::nullopt, 0, 0, /*echo=*/true); !log) {
    std::fprintf(stderr, "receiver log: %s\n", log.error().full().c_str());
  }
  std::vector<std::unique_ptr<srt_in::SrtReceiver>> receivers;
  std::vector<chan::Receiver<srt_in::Payload>> queues;
  for (std::uint16_t port : ports) {
    config::SrtConfig cfg;
    cfg.mode = "caller";
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.latency_ms = 200;
    auto [tx, rx] = chan::bounded<srt_in::Payload>(srt_in::kQueueCapacity);
    auto r = srt_in::SrtReceiver::start(cfg, std::move(tx));
    if (!r) {
      std::fprintf(stderr, "receiver on %u: %s\n", port, r.error().full().c_str());
      return 1;
    }
    receivers.push_back(std::move(*r));
    queues.push_back(std::move(rx));
  }
  // The window opens when the bench says so (in time, to the reader threads).
  std::atomic<Clock::rep> from{0}, until{0};
  std::atomic<bool> done{false};
  std::vector<Count> counts(ports.size(), Count{fps, {}});
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    readers.emplace_back([&, i] {
      while (!done.load()) {
        auto m = queues[i].recv_for(100ms);
        const Clock::rep a = from.load(), b = until.load();
        if (!m || a == 0) continue;
        const Clock::rep at = m->first.time_since_epoch().count();
        if (at >= a && at < b)
          count_pictures(m->second, std::chrono::duration<double>(Clock::duration(at - a)).count(), counts[i]);
      }
    });
  }
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  until.store(end.time_since_epoch().count());
  from.store(start.time_since_epoch().count());
  std::this_thread::sleep_until(end + 300ms);  // what arrived by the end is read
  done.store(true);
  for (auto& t : readers) t.join();
  for (const Count& c : counts) std::printf("%.4f\n", c.rate());
  std::fflush(stdout);
  receivers.clear();
  return 0;
}

// The program's CPU seconds (user, system) from /proc/PID/stat.
std::pair<double, double> cpu_seconds(pid_t pid) {
  auto text = files::read_all(fmt::format("/proc/{}/stat", pid));
  if (!text) return {0, 0};
  const auto close = text->rfind(')');
  std::istringstream in(text->substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) {
      system = std::stod(field);
      break;
    }
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / tick, system / tick};
}

double resident_mb(pid_t pid) {
  auto text = files::read_all(fmt::format("/proc/{}/status", pid));
  if (!text) return 0;
  const auto at = text->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stod(text->substr(at + 6)) / 1024.0;
}

// The encoders' dropped pictures by channel: the last "enc STATE | in …
// drop=D" count each channel reported (STATE may be several words, as in
// "encoding, SRT not connected"); empty when no channel reported.
std::map<std::string, std::uint64_t> drops_by_channel(const std::string& report) {
  static const std::regex line(R"((ch(\d+) )?enc [^|\n]+ \| in \S+ [0-9.]+ fps drop=(\d+))");
  std::map<std::string, std::uint64_t> last;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
    last[(*it)[2].str()] = std::stoull((*it)[3].str());
  }
  return last;
}

// The pictures dropped between two reports of the program, summed over its
// channels (a channel that had not reported yet counts from 0); nothing
// when the later report has no channel.
std::optional<std::uint64_t> dropped_between(const std::string& before, const std::string& after) {
  const auto from = drops_by_channel(before);
  const auto to = drops_by_channel(after);
  if (to.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& [ch, n] : to) {
    const auto was = from.find(ch);
    sum += n - std::min(n, was == from.end() ? 0 : was->second);
  }
  return sum;
}

// Whether every one of `n` channels is settled by the program's latest
// reports: its encoder in the state `enc_state` ("running" once its
// receiver is connected) and, with the delay, its delay "delayed" (at its
// depth).
bool all_in(const std::string& report, int n, std::string_view enc_state, bool delayed) {
  static const std::regex enc(R"((ch(\d+) )?enc ([^|\n]+?) \| in )");
  static const std::regex delay(R"((ch(\d+) )?delay ([^|\n]+?) \| in )");
  const auto last_states = [&](const std::regex& line) {
    std::map<std::string, std::string> last;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it)
      last[(*it)[2].str()] = (*it)[3].str();
    return last;
  };
  const auto every = [&](const std::map<std::string, std::string>& states, std::string_view word) {
    return states.size() == static_cast<std::size_t>(n) &&
           std::all_of(states.begin(), states.end(), [&](const auto& s) { return s.second == word; });
  };
  return every(last_states(enc), enc_state) && (!delayed || every(last_states(delay), "delayed"));
}

// Waits, reading the program's reports in `out` twice a second, until at
// least `min_s` have passed and every one of `n` channels has been in its
// state (all_in) with no picture dropped for kQuietS; false when kSettleMax
// passed first.
bool settle(const std::string& out, int n, std::string_view enc_state, bool delayed, double min_s) {
  const auto from = Clock::now();
  const auto earliest = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(min_s));
  constexpr Clock::time_point kNotQuiet = Clock::time_point::max();
  Clock::time_point quiet_since = kNotQuiet;
  std::map<std::string, std::uint64_t> drops_then;
  for (;;) {
    const auto now = Clock::now();
    const auto text = files::read_all(out);
    const std::string report = text ? *text : std::string();
    const auto drops_now = drops_by_channel(report);
    if (!all_in(report, n, enc_state, delayed) || drops_now != drops_then) {
      quiet_since = kNotQuiet;
    } else if (quiet_since == kNotQuiet) {
      quiet_since = now;
    }
    drops_then = drops_now;
    if (now >= earliest && quiet_since != kNotQuiet && now - quiet_since >= std::chrono::duration<double>(kQuietS))
      return true;
    if (now - from >= kSettleMax) return false;
    std::this_thread::sleep_for(500ms);
  }
}

// The machine's CPU time stolen by its host (a virtual machine's "steal")
// and its whole CPU time, in ticks, from /proc/stat.
std::pair<double, double> steal_and_total() {
  auto text = files::read_all("/proc/stat");
  if (!text) return {0, 0};
  std::istringstream in(text->substr(0, text->find('\n')));
  std::string cpu;
  in >> cpu;
  double total = 0, steal = 0, v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {  // user nice system idle iowait irq softirq steal
    total += v;
    if (i == 7) steal = v;
  }
  return {steal, total};
}

// The rates the receiving process printed, one per line; none unless
// every line is a number.
std::optional<std::vector<double>> parse_rates(const std::string& text) {
  std::vector<double> rates;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    char* end = nullptr;
    const double r = std::strtod(line.c_str(), &end);
    if (end == line.c_str() || *end != '\0') return std::nullopt;
    rates.push_back(r);
  }
  return rates;
}

// The last line of a file, for a failure's reason.
std::string last_line(const std::string& path) {
  auto text = files::read_all(path);
  if (!text) return {};
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  const auto cut = t.rfind('\n');
  return std::string(cut == std::string_view::npos ? t : t.substr(cut + 1));
}

// `count` busy processes (this program again, "--busy"), each spinning on a
// core in a session of its own, from construction to destruction.
class Load {
 public:
  Load(const std::string& self, int count) {
    for (int i = 0; i < count; ++i) {
      // In a session of its own, as another program on the box runs; ended
      // by its own id.
      busy_.push_back(std::make_unique<test::Child>(std::vector<std::string>{self, "--busy"}, "", "",
                                                    test::Child::Place::session));
      if (busy_.back()->pid() < 0) std::fprintf(stderr, "--load: busy process %d of %d did not start\n", i + 1, count);
    }
  }

 private:
  std::vector<std::unique_ptr<test::Child>> busy_;
};

// A busy process's whole work.
[[noreturn]] void spin() {
  volatile std::uint64_t turns = 0;
  for (;;) turns = turns + 1;
}

struct Step {
  bool ran = false;
  double user = 0, system = 0, rss_mb = 0, lowest = 0;
  double transport = 0;       // cores of the program's pacer, "srt" and libsrt threads
  double receiver_cores = 0;  // the receiving process's
  double steal_percent = 0;   // of the machine's CPU time, over the measured seconds
  double steal_peak_percent = 0;  // the same over the worst second of them
  double stall_ms = 0;        // the longest a thread here woke late
  int receiving = 0;  // channels whose receiver counted pictures
  std::optional<std::uint64_t> dropped;
  bool held = false;
  std::string why;  // when the receiving process gave no rate for every channel
  double settle_s = 0;     // from the program's start to the measured seconds
  bool unsettled = false;  // the program had not settled by kSettleMax
};

// How each channel's encoder is fed.
enum class Feed {
  pattern,    // the test pattern itself
  delay_ndi,  // a delay on the pattern, through the delay's NDI output
  delay_tap,  // a delay on the pattern, through its tap ("ndi.source" "delay")
};

// The program's configuration: `n` channels of `pattern` fed as `feed`
// (a delay of `depth_s`), each encoder on an SRT listener of its own
// (their ports in `ports`); web and TCP control off.
std::string channels_doc(int n, const std::string& pattern, Feed feed, double depth_s,
                         std::vector<std::uint16_t>& ports) {
  std::string channels;
  for (int i = 1; i <= n; ++i) {
    const std::uint16_t port = test::free_udp_port();
    ports.push_back(port);
    const std::string delay_name = fmt::format("qv-scale-{}-{}-{}", ::getpid(), feed != Feed::pattern ? "d" : "e", i);
    std::string source = pattern;
    std::string delay = R"({"enabled": false})";
    if (feed != Feed::pattern) {
      source = feed == Feed::delay_tap ? std::string("delay") : ndi::local_source_name(delay_name);
      delay = fmt::format(R"({{"enabled": true, "source": "{}", "depth_s": {}, "max_memory_mb": 2048, "ndi_name": "{}"}})",
                          pattern, depth_s, delay_name);
    }
    channels += fmt::format(R"({}{{"id": {}, "ndi": {{"source": "{}"}}, "srt": {{"mode": "listener", "host": "127.0.0.1", "port": {}, "latency_ms": 200}}, "delay": {}}})",
                            i > 1 ? ",\n    " : "", i, source, port, delay);
  }
  return fmt::format(
      "{{\n  \"web\": {{\"enabled\": false}},\n  \"tcp\": {{\"enabled\": false}},\n"
      "  \"channels\": [\n    {}\n  ]\n}}\n",
      channels);
}

// One series of steps: its name on the command line, its heading, the
// channels' test pattern and how it feeds each encoder.
struct Series {
  const char* name;
  const char* heading;
  const char* pattern;
  Feed feed;
  const char* direct;  // the series of straight channels this one is compared with, at the same N, or none
};

constexpr Series kSeries[] = {
    {"encoders", "encoders alone, test:1920x1080@30:", "test:1920x1080@30", Feed::pattern, nullptr},
    {"ndi", "with a 5 s delay feeding each encoder through the delay's NDI output, test:1920x1080@30:",
     "test:1920x1080@30", Feed::delay_ndi, "encoders"},
    {"tap", "with a 5 s delay feeding each encoder through its tap (ndi.source \"delay\"), test:1920x1080@30:",
     "test:1920x1080@30", Feed::delay_tap, "encoders"},
    {"720p25", "encoders alone, test:1280x720@25:", "test:1280x720@25", Feed::pattern, nullptr},
    {"720p25-tap", "with a 5 s delay feeding each encoder through its tap (ndi.source \"delay\"), test:1280x720@25:",
     "test:1280x720@25", Feed::delay_tap, "720p25"},
};

// The frame rate of a test pattern's name (every series' is valid).
double frame_rate(const std::string& pattern) {
  const auto spec = testsrc::parse(pattern);
  return spec ? static_cast<double>(spec->fps_num) / static_cast<double>(spec->fps_den) : 0.0;
}

Step run_step(const std::string& self, int n, const Series& series, double seconds, int load) {
  const Load busy(self, load);
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  std::vector<std::uint16_t> ports;
  const bool delayed = series.feed != Feed::pattern;
  const double fps = frame_rate(series.pattern);
  const std::string doc = channels_doc(n, series.pattern, series.feed, 5.0, ports);
  Step step;
  if (!files::write_atomic(config, doc)) return step;
  const std::string out = dir / "out.txt";
  const char* binary = std::getenv("QUORVEL_BINARY");  // another build, to compare with
  const auto started = Clock::now();
  test::Child program({binary != nullptr ? binary : QUORVEL_BINARY, "--headless", "--config", config}, out, out);
  if (!test::eventually([&] { return std::all_of(ports.begin(), ports.end(), test::udp_port_bound); }, 30s)) {
    std::fprintf(stderr, "N=%d: the program's listeners did not come up\n", n);
    return step;
  }
  // The program settles before anything connects. Starting many channels at
  // once costs a transient (fresh picture memory faulted in, the delays
  // filling their depth, encoders opening) in which the pacer's datagrams
  // leave late; a libsrt receiver connected through it takes that delay
  // into its first round-trip time, and about 10 s later its drift tracking
  // moves its whole playout by half the difference (hundreds of ms at 12
  // delayed channels), a gap and a burst that no steady program would make.
  // A receiver elsewhere connects to a running program.
  bool settled = settle(out, n, engine::kNoSrt, delayed, delayed ? kSettleDelayedS : kSettleS);
  const std::string go = dir / "go";
  std::vector<std::string> args{self, "--receive", go, fmt::format("{}", seconds), fmt::format("{}", fps)};
  for (auto p : ports) args.push_back(std::to_string(p));
  const std::string rates = dir / "rates.txt";
  // In a session of its own, as a receiver elsewhere would be: the program's
  // raised priority (nice -10 for the bench's session) does not starve it.
  test::Child receiver(args, rates, dir / "receiver.err", test::Child::Place::session);
  // Then with its receivers: every channel running, no picture dropped.
  settled = settle(out, n, engine::kRunning, delayed, kSettleS) && settled;
  step.unsettled = !settled;
  step.settle_s = std::chrono::duration<double>(Clock::now() - started).count();
  if (auto st = files::write_atomic(go, ""); !st) {
    std::fprintf(stderr, "N=%d: %s\n", n, st.error().full().c_str());
    return step;
  }
  const auto read_before = files::read_all(out);
  const std::string before = read_before ? *read_before : std::string();
  const auto [u0, s0] = cpu_seconds(program.pid());
  const auto threads0 = test::sample_tasks(program.pid());
  const auto [ru0, rs0] = cpu_seconds(receiver.pid());
  const auto [steal0, total0] = steal_and_total();
  test::WakeBaseline machine(1e6);  // a millisecond's sleep, over and over
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The steal of each second apart: a host that takes a tenth of the
  // machine for two seconds shows in no average over a minute.
  auto percent = [](double steal, double total) { return total > 0 ? 100.0 * steal / total : 0.0; };
  double steal = steal0, total = total0;
  while (Clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, Clock::now() + 1s));
    const auto [steal_now, total_now] = steal_and_total();
    step.steal_peak_percent = std::max(step.steal_peak_percent, percent(steal_now - steal, total_now - total));
    steal = steal_now;
    total = total_now;
  }
  const auto [u1, s1] = cpu_seconds(program.pid());
  const auto threads1 = test::sample_tasks(program.pid());
  const auto [ru1, rs1] = cpu_seconds(receiver.pid());
  step.stall_ms = machine.finish().max_us / 1000.0;
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  // The transport: each channel's pacer and "srt" thread and the threads
  // libsrt runs for its connection.
  const auto transport = test::costs(threads0, threads1, span, [](const std::string& name) {
    return name == "pacer" || name == "srt" || name.starts_with("SRT:") ? std::string("transport") : std::string();
  });
  if (const auto t = transport.find("transport"); t != transport.end()) step.transport = t->second.cores;
  step.receiver_cores = (ru1 + rs1 - ru0 - rs0) / span;
  step.steal_percent = percent(steal - steal0, total - total0);
  step.rss_mb = resident_mb(program.pid());
  const int receiver_status = receiver.wait_for(15s);
  const bool receiver_running = receiver.pid() > 0;
  step.user = (u1 - u0) / span;
  step.system = (s1 - s0) / span;
  // A receiving process that printed every rate and is still closing its
  // connections has given all it has to give.
  std::vector<double> got;
  const auto text = files::read_all(rates);
  const auto parsed = parse_rates(text ? *text : "");
  if (parsed && parsed->size() == ports.size()) {
    got = *parsed;
  } else if (receiver_running) {
    step.why = "the receiving process had not ended 15 s after the measured seconds (it is killed)";
  } else if (receiver_status != 0) {
    const std::string end =
        receiver_status < 0 ? "was ended by a signal" : fmt::format("exited with {}", receiver_status);
    step.why = fmt::format("the receiving process {} ({})", end, last_line(dir / "receiver.err"));
  } else if (!parsed) {
    step.why = "the receiving process printed something other than rates on its standard output";
  } else {
    step.why = fmt::format("the receiving process gave {} rates for {} channels", parsed->size(), ports.size());
  }
  step.lowest = got.empty() ? 0.0 : *std::min_element(got.begin(), got.end());
  step.receiving = static_cast<int>(std::count_if(got.begin(), got.end(), [](double r) { return r > 0; }));
  ::kill(program.pid(), SIGINT);
  program.wait_for(15s);
  auto report = files::read_all(out);
  auto log = files::read_all(dir / "logs/quorvel.log");
  step.dropped = dropped_between(before, report ? *report : "");
  if (!step.dropped) step.dropped = dropped_between(before, log ? *log : "");
  step.held = step.lowest >= fps * (1 - kTolerance) && step.lowest <= fps * (1 + kTolerance) && step.dropped == 0u;
  step.ran = true;
  return step;
}

// ---- The bare encode ----

// The anchor's seconds before it measures: past every encoder's first GOP
// (2 s by default), by when one that opened alone and took OpenH264's
// shared workers has gone back to a slice on its own thread, as a channel
// among others does.
constexpr double kAnchorWarmS = 3.0;

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `scale_bench --anchor PATTERN N SECONDS`: N threads, each coding the test
// pattern with its own encoder at a channel's default video settings on an
// absolute schedule at the pattern's rate, for kAnchorWarmS and then the
// measured SECONDS. Prints one line: the cores per channel of the encoding
// (every thread's CPU time over the measured seconds less the drawing),
// the pictures skipped and the pictures due in those seconds, and the
// host's steal over them in percent.
int anchor(const std::string& pattern, int n, double seconds) {
  const auto spec = testsrc::parse(pattern);
  if (!spec || n < 1) {
    std::fprintf(stderr, "anchor: not a test pattern and count: %s %d\n", pattern.c_str(), n);
    return 2;
  }
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(spec->fps_den) / spec->fps_num));
  const auto as_duration = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  Clock::time_point t0;  // the first picture's time, set once every encoder is open
  std::atomic<bool> started{false};
  std::barrier opened(n, [&]() noexcept {
    t0 = Clock::now();
    started.store(true);
  });
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::atomic<std::uint64_t> skipped{0}, due{0};
  std::atomic<double> drawing_s{0.0};  // every thread's drawing in the measured seconds
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      (void)prio::raise_thread_nice();  // as a channel's encoder thread
      auto encoder = venc::VideoEncoder::make(spec->width, spec->height, spec->fps_num,
                                              static_cast<std::int32_t>(spec->fps_den), config::VideoConfig{});
      if (!encoder) {
        std::fprintf(stderr, "anchor: %s\n", encoder.error().full().c_str());
        failed.fetch_add(1);
      }
      opened.arrive_and_wait();
      if (failed.load() > 0) return;
      testsrc::Generator generator(*spec);
      std::vector<std::uint8_t> picture(generator.picture_bytes());
      const auto from = t0 + as_duration(kAnchorWarmS);
      const auto until = from + as_duration(seconds);
      for (std::uint64_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
        const auto at = t0 + period * static_cast<Clock::rep>(k);
        std::this_thread::sleep_until(at);
        const bool counted = at >= from && at < until;
        if (counted) due.fetch_add(1, std::memory_order_relaxed);
        if (Clock::now() - at >= period) {  // a whole period behind: this picture is gone
          if (counted) skipped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        const double d0 = thread_cpu_s();
        generator.draw(k, picture);
        if (counted) drawing_s.fetch_add(thread_cpu_s() - d0, std::memory_order_relaxed);
        const auto pts = static_cast<std::int64_t>(k * 90'000 * spec->fps_den / static_cast<std::uint64_t>(spec->fps_num));
        if (auto coded = encoder->encode(picture, pts); !coded) {
          std::fprintf(stderr, "anchor: %s\n", coded.error().full().c_str());
          failed.fetch_add(1);
          return;
        }
      }
    });
  }
  while (!started.load()) std::this_thread::sleep_for(10ms);
  if (failed.load() == 0) {
    std::this_thread::sleep_until(t0 + as_duration(kAnchorWarmS));
    const auto tasks0 = test::sample_tasks();
    const auto [steal0, total0] = steal_and_total();
    const double drawn0 = drawing_s.load();
    const auto w0 = Clock::now();
    std::this_thread::sleep_until(t0 + as_duration(kAnchorWarmS + seconds));
    const auto tasks1 = test::sample_tasks();
    const auto [steal1, total1] = steal_and_total();
    const double drawn = drawing_s.load() - drawn0;
    const double span = std::chrono::duration<double>(Clock::now() - w0).count();
    const auto all = test::costs(tasks0, tasks1, span, [](const std::string&) { return std::string("all"); });
    const double cores = all.count("all") ? all.at("all").cores : 0.0;
    std::printf("%.4f %llu %llu %.2f\n", (cores - drawn / span) / n, static_cast<unsigned long long>(skipped.load()),
                static_cast<unsigned long long>(due.load()),
                total1 > total0 ? 100.0 * (steal1 - steal0) / (total1 - total0) : 0.0);
    std::fflush(stdout);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  return failed.load() == 0 ? 0 : 1;
}

// What one anchor gave: its cores per channel, the pictures it skipped of
// those due, the steal over its measured seconds; `why` when it did not run.
struct Anchor {
  bool ran = false;
  double per_channel = 0;
  std::uint64_t skipped = 0, due = 0;
  double steal_percent = 0;
  std::string why;
};

// The bare encode of `n` channels of `pattern`, in a process of its own
// (this program again, "--anchor") with the bench's busy processes beside
// it.
Anchor run_anchor(const std::string& self, const std::string& pattern, int n, double seconds, int load) {
  const Load busy(self, load);
  test::TempDir dir;
  test::Child child({self, "--anchor", pattern, std::to_string(n), fmt::format("{}", seconds)}, dir / "anchor.txt",
                    dir / "anchor.err");
  Anchor a;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(kAnchorWarmS + seconds + 60.0));
  const int status = child.wait_for(limit);
  const auto text = files::read_all(dir / "anchor.txt");
  std::istringstream in(text ? *text : "");
  if (child.pid() > 0) {
    a.why = "the anchor had not ended 60 s after its seconds (it is killed)";
  } else if (status != 0) {
    a.why = fmt::format("the anchor {} ({})", status < 0 ? "was ended by a signal" : fmt::format("exited with {}", status),
                        last_line(dir / "anchor.err"));
  } else if (!(in >> a.per_channel >> a.skipped >> a.due >> a.steal_percent)) {
    a.why = "the anchor printed no figures";
  } else {
    a.ran = true;
  }
  return a;
}

// The CPUs this process may run on (its affinity), or the processors the
// system reports.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// ---- The stop ----

// The stop's channels.
constexpr const char* kStopPattern = "test:1280x720@25";

// One stop: SIGTERM to the program's exit, with what the machine did then.
struct StopRun {
  bool ran = false;
  std::string why;           // when it did not run or did not end
  double stop_s = 0;         // SIGTERM to the program's exit (20 ms steps)
  int status = 0;            // its exit status
  double steal_percent = 0;  // over the stop
  std::string load;          // the load average as the signal went
};

// `n` channels of 720p25 started and settled (every encoder in its state,
// every delay at its depth), then SIGTERM; the time until the program has
// exited. With `receivers` each listener has a caller (this program again,
// "--receive", in a session of its own, still connected at the signal);
// without, every listener waits for one.
StopRun stop_run(const std::string& self, int n, Feed feed, bool receivers) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  std::vector<std::uint16_t> ports;
  StopRun run;
  if (!files::write_atomic(config, channels_doc(n, kStopPattern, feed, 1.0, ports))) {
    run.why = "the configuration could not be written";
    return run;
  }
  const std::string out = dir / "out.txt";
  const char* binary = std::getenv("QUORVEL_BINARY");
  test::Child program({binary != nullptr ? binary : QUORVEL_BINARY, "--headless", "--config", config}, out, out);
  const bool delayed = feed != Feed::pattern;
  // In its state is enough: a stop does not care for dropped pictures.
  const auto in_state = [&](std::string_view state) {
    return test::eventually(
        [&] {
          const auto text = files::read_all(out);
          return text && all_in(*text, n, state, delayed);
        },
        kSettleMax);
  };
  if (!in_state(engine::kNoSrt)) {
    run.why = "not every channel came up within 60 s";
    return run;
  }
  std::optional<test::Child> receiver;
  if (receivers) {
    std::vector<std::string> args{self, "--receive", dir / "never", "3600", fmt::format("{}", frame_rate(kStopPattern))};
    for (auto p : ports) args.push_back(std::to_string(p));
    receiver.emplace(args, dir / "rates.txt", dir / "receiver.err", test::Child::Place::session);
    if (!in_state(engine::kRunning)) {
      run.why = "not every receiver connected within 60 s";
      return run;
    }
  }
  run.load = test::load_average();
  const auto [steal0, total0] = steal_and_total();
  const auto t0 = Clock::now();
  program.signal(SIGTERM);
  run.status = program.wait_for(60s);
  run.stop_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto [steal1, total1] = steal_and_total();
  run.steal_percent = total1 > total0 ? 100.0 * (steal1 - steal0) / (total1 - total0) : 0.0;
  if (program.pid() > 0) {
    run.why = "the program had not exited 60 s after SIGTERM (it is killed)";
    return run;
  }
  run.ran = true;
  return run;
}

// `scale_bench --stop [N [RUNS]]`: RUNS (default 3) stops of each series
// of N (default 32) channels.
int stop_series(const std::string& self, int n, int runs) {
  std::printf("scale_bench --stop: SIGTERM to exit of the quorvel program, headless, %d channels of "
              "test:1280x720@25, %d run%s a series (load average %s, %u CPUs)\n",
              n, runs, runs == 1 ? "" : "s", test::load_average().c_str(), std::thread::hardware_concurrency());
  struct Series {
    const char* what;
    Feed feed;
    bool receivers;
  };
  const Series series[] = {
      {"encoders, listeners waiting for a caller", Feed::pattern, false},
      {"encoders, each listener with its caller", Feed::pattern, true},
      {"encoders fed by their delay's tap (1 s), each listener with its caller", Feed::delay_tap, true},
  };
  int failed = 0;
  for (const Series& s : series) {
    std::printf("%s:\n  %4s  %8s  %6s  %8s  %s\n", s.what, "run", "stop s", "exit", "steal %", "load average");
    for (int i = 1; i <= runs; ++i) {
      const StopRun r = stop_run(self, n, s.feed, s.receivers);
      if (!r.ran) {
        std::printf("  %4d  did not run: %s\n", i, r.why.c_str());
        ++failed;
        continue;
      }
      std::printf("  %4d  %8.2f  %6d  %8.1f  %s\n", i, r.stop_s, r.status, r.steal_percent, r.load.c_str());
      std::fflush(stdout);
    }
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--receive") {
    std::vector<std::uint16_t> ports;
    for (int i = 5; i < argc; ++i) ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
    return receive(argv[2], std::atof(argv[3]), std::atof(argv[4]), ports);
  }
  if (argc == 5 && std::string(argv[1]) == "--anchor") return anchor(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  if (argc == 2 && std::string(argv[1]) == "--busy") spin();
  if (argc > 1 && std::string(argv[1]) == "--stop") {
    setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
    const int n = argc > 2 ? std::atoi(argv[2]) : 32;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (n < 1 || n > 64 || runs < 1 || runs > 100) {
      std::fprintf(stderr, "usage: %s --stop [N [RUNS]]  (N: 1..64, RUNS: 1..100)\n", argv[0]);
      return 2;
    }
    return stop_series(argv[0], n, runs);
  }
  const auto usage = [&](const char* why) {
    std::fprintf(stderr,
                 "usage: %s [--load K] [--series LIST] [--from N] [SECONDS [MAX_N]]  (%s; K: busy processes, 0..1024; "
                 "LIST: comma-separated of encoders, ndi, tap, 720p25, 720p25-tap; N: the first step, 1..32)\n",
                 argv[0], why);
    return 2;
  };
  int first = 1;  // the first positional argument
  int load = 0;
  int from = 1;  // steps below this N are left out
  std::vector<const Series*> chosen;
  for (; first < argc && std::string_view(argv[first]).starts_with("--"); first += 2) {
    const std::string_view option = argv[first];
    if (first + 1 >= argc) return usage("an option without its value");
    const std::string value = argv[first + 1];
    if (option == "--load") {
      char* end = nullptr;
      const long k = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || k < 0 || k > 1024) return usage("--load takes 0..1024");
      load = static_cast<int>(k);
    } else if (option == "--from") {
      char* end = nullptr;
      const long k = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || k < 1 || k > 32) return usage("--from takes 1..32");
      from = static_cast<int>(k);
    } else if (option == "--series") {
      chosen.clear();
      std::istringstream words(value);
      for (std::string word; std::getline(words, word, ',');) {
        const auto* s = std::find_if(std::begin(kSeries), std::end(kSeries), [&](const Series& x) { return word == x.name; });
        if (s == std::end(kSeries)) return usage("no such series");
        chosen.push_back(s);
      }
      // In the order of the table, so that the delayed series find the
      // direct one before them.
      std::sort(chosen.begin(), chosen.end());
      chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
      if (chosen.empty()) return usage("--series names none");
    } else {
      return usage("unknown option");
    }
  }
  if (chosen.empty())
    for (const Series& s : kSeries) chosen.push_back(&s);
  const double seconds = argc > first ? std::max(5.0, std::atof(argv[first])) : 20.0;
  const int max_n = argc > first + 1 ? std::atoi(argv[first + 1]) : 16;
  setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  const int cpus = usable_cpus();
  std::printf("scale_bench: the quorvel program, headless, test-pattern channels, one SRT receiver each, "
              "%.0f s a step and as much for its bare-encode anchor (load average %s, %d CPUs of %u)\n",
              seconds, test::load_average().c_str(), cpus, std::thread::hardware_concurrency());
  if (load > 0) {
    std::printf("load: K = %d busy process%s beside the program during each step and beside each anchor, each a "
                "CPU-bound loop in a session of its own (as another program on the box), from before the program "
                "starts until it has ended\n",
                load, load == 1 ? "" : "es");
  } else {
    std::printf("load: K = 0, nothing of this bench's own beside the program (--load K adds K busy processes)\n");
  }
  std::map<std::pair<std::string, int>, double> direct;  // each series' cores per channel by N, in this run
  for (const Series* series : chosen) {
    std::printf("%s\n", series->heading);
    std::printf("  %3s  %6s %6s  %7s  %8s  %8s  %10s  %9s  %7s  %9s  %8s  %10s  %16s  %8s  %9s  %8s  %8s  %11s  %12s\n",
                "N", "user", "system", "core/ch", "trans/ch", "RSS MB", "lowest fps", "receiving", "dropped",
                "real time", "settle s", "recv cores", "steal % avg/peak", "stall ms", "anchor/ch", "/anchor",
                "/direct", "anchor skip", "anchor steal");
    int best = 0;          // the largest N up to which every step held
    bool unbroken = true;  // no step has failed so far
    std::optional<std::pair<int, double>> last_anchor;  // N and cores per channel of the last anchor that ran
    for (int n : {1, 2, 4, 8, 12, 16, 24, 32}) {
      if (n > max_n) break;
      if (n < from) continue;
      const Anchor a = run_anchor(argv[0], series->pattern, n, seconds, load);
      const Step s = run_step(argv[0], n, *series, seconds, load);
      if (!s.ran) {
        std::printf("  %3d  did not run (anchor/ch %s)\n", n, a.ran ? fmt::format("{:.3f}", a.per_channel).c_str() : "-");
        unbroken = false;
        continue;
      }
      const double per_channel = (s.user + s.system) / n;
      direct[{series->name, n}] = per_channel;
      const auto ratio = [](double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : std::string("-"); };
      const auto d = series->direct != nullptr ? direct.find({series->direct, n}) : direct.end();
      const std::string over_direct = d != direct.end() ? ratio(per_channel, d->second) : std::string("-");
      const std::string drops = s.dropped ? std::to_string(*s.dropped) : "?";
      const std::string steal = fmt::format("{:.1f}/{:.1f}", s.steal_percent, s.steal_peak_percent);
      const std::string anchor_cores = a.ran ? fmt::format("{:.3f}", a.per_channel) : std::string("-");
      const std::string skip = a.ran ? fmt::format("{}/{}", a.skipped, a.due) : std::string("-");
      const std::string anchor_steal = a.ran ? fmt::format("{:.1f}", a.steal_percent) : std::string("-");
      std::printf("  %3d  %6.2f %6.2f  %7.3f  %8.3f  %8.0f  %10.3f  %9d  %7s  %9s  %8.1f  %10.2f  %16s  %8.1f  %9s  "
                  "%8s  %8s  %11s  %12s\n",
                  n, s.user, s.system, per_channel, s.transport / n, s.rss_mb, s.lowest, s.receiving, drops.c_str(),
                  s.held ? "yes" : "NO", s.settle_s, s.receiver_cores, steal.c_str(), s.stall_ms,
                  anchor_cores.c_str(), a.ran ? ratio(per_channel, a.per_channel).c_str() : "-", over_direct.c_str(),
                  skip.c_str(), anchor_steal.c_str());
      if (s.unsettled)
        std::printf("       N=%d: not every channel ran without drops within %lld s; measured from then\n", n,
                    static_cast<long long>(kSettleMax.count()));
      if (!s.why.empty()) std::printf("       N=%d: no rates: %s\n", n, s.why.c_str());
      if (!a.ran) std::printf("       N=%d: no anchor: %s\n", n, a.why.c_str());
      std::fflush(stdout);
      if (a.ran) last_anchor = std::pair(n, a.per_channel);
      unbroken = unbroken && s.held;
      if (unbroken) best = n;
    }
    std::printf("  largest N up to which every step held: %d (load average %s)", best, test::load_average().c_str());
    if (last_anchor && last_anchor->second > 0) {
      const double allowed = cpus / last_anchor->second;
      std::printf("; the bare anchor's %.3f core/ch (N=%d) allows %.1f channels on %d CPUs, held/allowed %.2f",
                  last_anchor->second, last_anchor->first, allowed, cpus, best / allowed);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
