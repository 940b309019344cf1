// Whole encoder channels on the test pattern: 1080p30 and 720p50, each for
// SECONDS, OpenH264 at the default video bitrate and AAC at 128 kbit/s, as
// SRT caller to a local srt-live-transmit listener.
//
// For each channel it prints:
// - the CPU seconds this process used over the run (getrusage, user +
//   system, less the bench's own receiving thread);
// - the CPU seconds ffmpeg used for the same job on its own test source
//   (wait4's rusage), and the ratio of the two;
// - the pacing of our output at the receiver: srt-live-transmit passes the
//   stream on to a UDP socket this program reads; each datagram that holds
//   a PCR is paired with its arrival time, a straight line is fitted through
//   (PCR time, arrival time), and the deviations from that line are the
//   pacing error (median and 99th percentile of their magnitude).
// - like for like: our channel fed through the NDI runtime stand-in with
//   the very pictures ffmpeg encodes (its testsrc2 source, raw from an
//   ffmpeg child) and a 1 kHz tone, its CPU seconds (less the feeding
//   thread's); then the channel's video encoder run bare, in this process,
//   with the channel's settings on the same pictures from the same child
//   (less reading them), and the ratio of the two: what the pipeline costs
//   over its encoder. The ratios to ffmpeg compare another encoder.
// Then a 1080p60 channel of those moving pictures with one worker thread
// (one slice per picture) and with the automatic thread count: whether it
// holds real time (at least 97 % of the rate out, under 1 % refused).
// Last, the time `Engine::stop` takes (median and maximum over 20 cycles
// of a running 1080p30 channel).
//
//   engine_bench [SECONDS]     (default 60)
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "encoder/engine.hpp"
#include "ndi/ndi.hpp"
#include "media/venc.hpp"
#include "ndi/testsrc.hpp"
#include "support/pcr_fit.hpp"
#include "support/test_util.hpp"

extern char** environ;
namespace engine = quorvel::engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using quorvel::test::free_udp_port;
using quorvel::test::udp_port_bound;

struct Channel {
  std::uint32_t width, height;
  int rate;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }
double cpu_of(const rusage& r) { return seconds_of(r.ru_utime) + seconds_of(r.ru_stime); }

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_of(r);
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool wait_bound(std::uint16_t port) {
  return quorvel::test::eventually([port] { return udp_port_bound(port); }, 5s);
}

// A child process with its output sent to /dev/null.
pid_t spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void finish(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Receives the relayed stream on a UDP port and notes, for every datagram
// holding a PCR, the PCR and the arrival time.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    const int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // The receiving thread's own CPU seconds (valid after stop).
  double cpu() const { return cpu_; }
  std::uint64_t datagrams() const { return datagrams_; }
  double max_gap_ms() const { return max_gap_ms_; }
  const std::vector<std::pair<double, double>>& points() const { return points_; }  // (PCR s, arrival s)

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    Clock::time_point last{};
    const auto origin = Clock::now();
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      const auto now = Clock::now();
      if (datagrams_++ > 0) max_gap_ms_ = std::max(max_gap_ms_, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      if (const auto pcr = quorvel::test::first_pcr(buf.data(), static_cast<std::size_t>(n)))
        points_.emplace_back(static_cast<double>(*pcr) / 27e6, std::chrono::duration<double>(now - origin).count());
    }
    cpu_ = thread_cpu();
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  double cpu_ = 0.0;
  std::uint64_t datagrams_ = 0;
  double max_gap_ms_ = 0.0;
  std::vector<std::pair<double, double>> points_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Magnitudes of the deviations from the line through the points, in ms.
std::vector<double> deviations_ms(const std::vector<std::pair<double, double>>& pts) {
  std::vector<double> out = quorvel::test::line_deviations(pts);
  for (double& d : out) d *= 1000.0;
  return out;
}

quorvel::config::EncoderSettings settings_for(const Channel& c, std::uint16_t port) {
  quorvel::config::EncoderSettings s;
  s.ndi.source = fmt::format("test:{}x{}@{}", c.width, c.height, c.rate);
  s.srt.mode = "caller";
  s.srt.host = "127.0.0.1";
  s.srt.port = port;
  s.srt.latency_ms = 120;
  s.audio.bitrate_kbps = 128;
  return s;
}

void ours(const Channel& c, int seconds, double& cpu_out) {
  Receiver rx;
  const std::uint16_t srt_port = free_udp_port();
  const pid_t relay = spawn({"srt-live-transmit", "-q", "-a", "no",
                             fmt::format("srt://:{}?mode=listener&latency=120", srt_port),
                             fmt::format("udp://127.0.0.1:{}", rx.port())});
  if (relay <= 0 || !wait_bound(srt_port)) {
    std::printf("  srt-live-transmit did not start\n");
    finish(relay);
    return;
  }
  auto stats = std::make_shared<engine::StatsCell>();
  const double cpu0 = self_cpu();
  const auto t0 = Clock::now();
  auto e = engine::Engine::start(settings_for(c, srt_port), std::nullopt, stats, quorvel::preview::Preview::make(320, 2.0),
                                 std::nullopt);
  if (!e) {
    std::printf("  start failed: %s\n", e.error().full().c_str());
    finish(relay);
    return;
  }
  std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
  const double cpu1 = self_cpu();
  const engine::Stats s = stats->snapshot();
  (*e)->stop();
  rx.stop();
  finish(relay);
  cpu_out = cpu1 - cpu0 - rx.cpu();

  std::printf("  ours:   %.1f CPU s in %d s (%.0f %% of one core)\n", cpu_out, seconds, cpu_out / seconds * 100.0);
  std::printf("          %s, %.1f fps out, %.0f kbit/s video, encode %.1f ms/picture, %llu pictures dropped, "
              "%llu late units, %llu datagrams refused by the SRT queue, %llu SRT packets dropped\n",
              s.encoder_name.c_str(), s.fps_out, s.video_kbps, s.encode_ms,
              static_cast<unsigned long long>(s.video_dropped), static_cast<unsigned long long>(s.pacer.late_units),
              static_cast<unsigned long long>(s.pacer.link_dropped_groups),
              static_cast<unsigned long long>(s.srt.packets_dropped));
  const auto dev = deviations_ms(rx.points());
  std::printf("  pacing: %llu datagrams, %zu with a PCR; |arrival - PCR schedule| median %.3f ms, p99 %.3f ms, "
              "max %.3f ms; longest gap between datagrams %.2f ms\n",
              static_cast<unsigned long long>(rx.datagrams()), dev.size(), percentile(dev, 0.5), percentile(dev, 0.99),
              percentile(dev, 1.0), rx.max_gap_ms());
}

// ffmpeg with the same job on its own test source; its CPU seconds.
double ffmpeg(const Channel& c, int seconds, const std::string& video_codec) {
  const std::uint16_t srt_port = free_udp_port();
  const pid_t relay = spawn({"srt-live-transmit", "-q", "-a", "no",
                             fmt::format("srt://:{}?mode=listener&latency=120", srt_port), "file://con"});
  if (relay <= 0 || !wait_bound(srt_port)) {
    finish(relay);
    return -1.0;
  }
  std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                fmt::format("testsrc2=size={}x{}:rate={}", c.width, c.height, c.rate), "-re", "-f",
                                "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t",
                                std::to_string(seconds), "-c:v"};
  std::istringstream words(video_codec);
  for (std::string w; words >> w;) args.push_back(w);
  const std::vector<std::string> rest{"-b:v", fmt::format("{}k", quorvel::config::VideoConfig{}.bitrate_kbps),
                                      "-g", std::to_string(2 * c.rate), "-pix_fmt", "yuv420p", "-c:a", "aac",
                                      "-b:a", "128k", "-ac", "2", "-f", "mpegts"};
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back(fmt::format("srt://127.0.0.1:{}?mode=caller&latency=120000&pkt_size=1316", srt_port));
  const pid_t pid = spawn(args);
  double cpu = -1.0;
  if (pid > 0) {
    int status = 0;
    rusage r{};
    if (wait4(pid, &status, 0, &r) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) cpu = cpu_of(r);
  }
  finish(relay);
  return cpu;
}

// ffmpeg's testsrc2 pictures, raw from a child paced by its -re, each
// handed to `on_picture` on the reading thread.
class RawPictures {
 public:
  using OnPicture = std::function<void(const std::vector<std::uint8_t>&)>;

  RawPictures(const Channel& c, OnPicture on_picture) : channel_(c), on_picture_(std::move(on_picture)) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string size = fmt::format("testsrc2=size={}x{}:rate={}", c.width, c.height, c.rate);
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                  "-i", size, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
    if (pid_ > 0) thread_ = std::thread([this] { read(); });
  }
  ~RawPictures() { stop(); }

  bool ok() const { return pid_ > 0; }
  // The reading thread's CPU seconds so far, with and without what
  // `on_picture` used.
  double cpu() const { return cpu_.load(); }
  double reading_cpu() const { return reading_cpu_.load(); }
  void stop() {
    if (!thread_.joinable()) return;
    ::kill(pid_, SIGTERM);
    thread_.join();
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }

 private:
  void read() {
    const std::size_t bytes = std::size_t{channel_.width} * channel_.height * 3 / 2;
    std::vector<std::uint8_t> picture(bytes);
    for (;;) {
      const double t0 = thread_cpu();
      std::size_t got = 0;
      while (got < bytes) {
        const ssize_t n = ::read(fd_, picture.data() + got, bytes - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      const double t1 = thread_cpu();
      reading_cpu_.store(reading_cpu_.load() + (t1 - t0));
      if (got < bytes) break;
      on_picture_(picture);
      cpu_.store(thread_cpu());
    }
  }

  Channel channel_;
  OnPicture on_picture_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::atomic<double> cpu_{0.0}, reading_cpu_{0.0};
  std::thread thread_;
};

// Those pictures published as an NDI source with a 1 kHz tone.
class MovingSource {
 public:
  MovingSource(const quorvel::ndi::Ndi& rt, const Channel& c)
      : name_(fmt::format("engine bench {} {}x{}", getpid(), c.width, c.height)),
        tone_({c.width, c.height, c.rate, 1, false}) {
    auto tx = rt.sender(name_);
    if (!tx) return;
    tx_ = std::move(*tx);
    pictures_.emplace(c, [this, c](const std::vector<std::uint8_t>& picture) {
      (void)tx_->send_video_i420(c.width, c.height, c.rate, 1, picture, false, 0);
      const auto audio = tone_.next_audio();
      (void)tx_->send_audio(48000, 2, audio, 0);
    });
  }

  bool ok() const { return tx_ && pictures_ && pictures_->ok(); }
  std::string source() const { return quorvel::ndi::local_source_name(name_); }
  // The feeding thread's CPU seconds so far.
  double cpu() const { return pictures_ ? pictures_->cpu() : 0.0; }
  void stop() {
    if (pictures_) pictures_->stop();
  }

 private:
  std::string name_;
  quorvel::testsrc::Generator tone_;
  std::shared_ptr<quorvel::ndi::NdiSender> tx_;
  std::optional<RawPictures> pictures_;  // last: its thread uses the above
};

// The channel's video encoder run bare on the same pictures, with the
// channel's default settings: the CPU seconds of the encoding over
// `seconds` (less reading the pictures), or -1.
double bare_encoder(const Channel& c, int seconds) {
  auto encoder = quorvel::venc::VideoEncoder::make(c.width, c.height, c.rate, 1, quorvel::config::VideoConfig{});
  if (!encoder) {
    std::printf("  bare encoder: %s\n", encoder.error().full().c_str());
    return -1.0;
  }
  std::atomic<std::uint64_t> pictures{0}, failed{0};
  RawPictures feed(c, [&](const std::vector<std::uint8_t>& picture) {
    const std::uint64_t n = pictures.fetch_add(1);
    if (!encoder->encode(picture, static_cast<std::int64_t>(n) * 90'000 / c.rate)) failed.fetch_add(1);
  });
  if (!feed.ok()) return -1.0;
  quorvel::test::eventually([&] { return pictures.load() > 0; }, 10s);
  std::this_thread::sleep_for(1s);
  const double cpu0 = self_cpu() - feed.reading_cpu();
  const std::uint64_t n0 = pictures.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = self_cpu() - feed.reading_cpu();
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t n1 = pictures.load();
  feed.stop();
  const double cpu = (cpu1 - cpu0) * seconds / span;
  std::printf("  bare:   the same encoder on the same pictures, %.1f CPU s in %d s, %.1f pictures/s, %llu failed\n",
              cpu, seconds, static_cast<double>(n1 - n0) / span, static_cast<unsigned long long>(failed.load()));
  return cpu;
}

// Our channel on the moving pictures: CPU seconds (less the feed's), or -1.
// `threads` is the channel's video.threads. Prints what the channel did.
double ours_moving(const quorvel::ndi::Ndi& rt, const Channel& c, int seconds, std::uint32_t threads, bool& held) {
  held = false;
  MovingSource feed(rt, c);
  if (!feed.ok()) {
    std::printf("  moving source did not start\n");
    return -1.0;
  }
  quorvel::config::EncoderSettings settings;
  settings.ndi.source = feed.source();
  settings.ndi.receiver_name = "engine bench";
  settings.srt.mode = "listener";
  settings.srt.port = free_udp_port();
  settings.audio.bitrate_kbps = 128;
  settings.video.threads = threads;
  auto stats = std::make_shared<engine::StatsCell>();
  auto e = engine::Engine::start(settings, rt, stats, quorvel::preview::Preview::make(320, 2.0), std::nullopt);
  if (!e) {
    std::printf("  start failed: %s\n", e.error().full().c_str());
    return -1.0;
  }
  // Until pictures flow and the encoder has settled.
  quorvel::test::eventually([&] { return stats->snapshot().fps_out > 0.0; }, 10s);
  std::this_thread::sleep_for(1s);
  const engine::Stats before = stats->snapshot();
  const double cpu0 = self_cpu() - feed.cpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = self_cpu() - feed.cpu();
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  const engine::Stats s = stats->snapshot();
  (*e)->stop();
  feed.stop();
  const double cpu = (cpu1 - cpu0) * seconds / span;
  const std::uint64_t taken = s.frames_in - before.frames_in;
  const std::uint64_t dropped = s.video_dropped - before.video_dropped;
  held = s.fps_out >= 0.97 * c.rate && taken > 0 && static_cast<double>(dropped) < 0.01 * static_cast<double>(taken);
  std::printf("          %s, threads %u: %.1f CPU s in %d s, %.1f fps out, %.0f kbit/s video, encode %.1f ms/picture, "
              "%llu of %llu pictures refused — %s\n",
              s.encoder_name.c_str(), threads, cpu, seconds, s.fps_out, s.video_kbps, s.encode_ms,
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(taken),
              held ? "real time" : "NOT real time");
  return cpu;
}

// Stop times of a running 1080p30 channel, in ms.
std::vector<double> stop_times(int cycles) {
  const std::uint16_t srt_port = free_udp_port();
  const pid_t relay = spawn({"srt-live-transmit", "-q", "-a", "yes",
                             fmt::format("srt://:{}?mode=listener&latency=120", srt_port), "file://con"});
  wait_bound(srt_port);
  std::vector<double> ms;
  for (int i = 0; i < cycles; ++i) {
    auto stats = std::make_shared<engine::StatsCell>();
    auto e = engine::Engine::start(settings_for({1920, 1080, 30}, srt_port), std::nullopt, stats,
                                   quorvel::preview::Preview::make(320, 2.0), std::nullopt);
    if (!e) continue;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until && stats->snapshot().state != engine::kRunning) std::this_thread::sleep_for(10ms);
    // Stop at a different moment of the channel's cycles each time.
    std::this_thread::sleep_for(500ms + std::chrono::milliseconds(i * 37 % 500));
    const auto t0 = Clock::now();
    (*e)->stop();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  finish(relay);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  // ffmpeg's own OpenH264 wrapper when it has one, else x264 at a fast
  // preset without B-frames (OpenH264 writes none).
  const bool has_openh264 =
      std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libopenh264") == 0;
  const std::string video_codec = has_openh264 ? "libopenh264" : "libx264 -preset veryfast -bf 0";
  std::printf("engine_bench: %d s per channel; ffmpeg video encoder: %s%s\n", seconds, video_codec.c_str(),
              has_openh264 ? "" : " (this ffmpeg has no libopenh264)");
  if (std::getenv("NDI_RUNTIME_DIR_V6") == nullptr) setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 1);
  auto rt = quorvel::ndi::Ndi::load();
  if (!rt) std::printf("NDI runtime: %s (no like-for-like figures)\n", rt.error().full().c_str());
  for (const Channel& c : {Channel{1920, 1080, 30}, Channel{1280, 720, 50}}) {
    std::printf("%ux%u @ %d:\n", c.width, c.height, c.rate);
    double cpu = -1.0;
    ours(c, seconds, cpu);
    bool held = false;
    double moving = -1.0;
    if (rt) {
      std::printf("  ours on ffmpeg's testsrc2 through NDI:\n");
      moving = ours_moving(*rt, c, seconds, 0, held);
    }
    const double bare = bare_encoder(c, seconds);
    if (moving >= 0 && bare > 0)
      std::printf("  like for like: the channel / its encoder bare on the same pictures = %.2f\n", moving / bare);
    const double theirs = ffmpeg(c, seconds, video_codec);
    if (theirs < 0) {
      std::printf("  ffmpeg: failed\n");
    } else {
      std::printf("  ffmpeg: %.1f CPU s in %d s; ours / ffmpeg = %.2f (test pattern; another encoder)", theirs,
                  seconds, cpu >= 0 && theirs > 0 ? cpu / theirs : 0.0);
      if (moving >= 0) std::printf(", on testsrc2 %.2f", moving / theirs);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  if (rt) {
    std::printf("1920x1080 @ 60 of ffmpeg's testsrc2 through NDI:\n");
    bool one = false, autos = false;
    ours_moving(*rt, {1920, 1080, 60}, seconds, 1, one);
    ours_moving(*rt, {1920, 1080, 60}, seconds, 0, autos);
    std::printf("  1080p60 holds real time: one slice %s, automatic threads %s\n", one ? "yes" : "no",
                autos ? "yes" : "no");
    std::fflush(stdout);
  }
  const auto ms = stop_times(20);
  std::printf("stop (1080p30, running, %zu cycles): median %.1f ms, max %.1f ms\n", ms.size(), percentile(ms, 0.5),
              percentile(ms, 1.0));
  return 0;
}
