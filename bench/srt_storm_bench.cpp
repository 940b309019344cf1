// A storm of SRT callers at an encoder's listener with a passphrase: the
// listener's resident memory before, at the peak of and after the storm,
// and whether a real receiver with the passphrase (srt-live-transmit)
// connects at its first try during and after it.
//
//   srt_storm_bench [CALLERS [SETTLE_SECONDS]]     (default 1500, 20)
//
// The callers come from a child process (this program, run with --callers)
// that opens them all at once from 127.0.0.2 with a wrong passphrase, waits
// for each to be refused and closes them; the real receiver calls from
// 127.0.0.1. Loopback only. Exit status 0 when the memory
// came back to within 100 MB and the receiver connected both times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <srt/srt.h>

#include "config/config_channel.hpp"
#include "srt/srt_out.hpp"
#include "support/test_util.hpp"

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassphrase = "the-right-passphrase";
constexpr double kLimitMb = 100.0;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The child: `count` callers at once with a wrong passphrase, each until
// refused (or 15 s), then all closed.
int run_callers(int count, std::uint16_t port) {
  srt_startup();
  srt_setloglevel(LOG_CRIT);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<SRTSOCKET> callers;
  const std::string wrong = "a-wrong-passphrase";
  for (int i = 0; i < count; ++i) {
    const SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) break;
    const int no = 0;
    srt_setsockflag(s, SRTO_RCVSYN, &no, sizeof no);
    // From another host than the real receiver's, as a stranger's storm is.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    if (srt_bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) == SRT_ERROR) {
      srt_close(s);
      continue;
    }
    srt_setsockflag(s, SRTO_PASSPHRASE, wrong.data(), static_cast<int>(wrong.size()));
    if (srt_connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == SRT_ERROR) {
      srt_close(s);
      continue;
    }
    callers.push_back(s);
  }
  std::printf("callers: %zu started\n", callers.size());
  std::fflush(stdout);
  const auto until = Clock::now() + 15s;
  std::size_t connected = 0;
  for (;;) {
    std::size_t pending = 0;
    connected = 0;
    for (const SRTSOCKET s : callers) {
      const SRT_SOCKSTATUS st = srt_getsockstate(s);
      if (st == SRTS_CONNECTING || st == SRTS_OPENED) ++pending;
      if (st == SRTS_CONNECTED) ++connected;
    }
    if (pending == 0 || Clock::now() > until) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("callers: %zu connected\n", connected);
  for (const SRTSOCKET s : callers) srt_close(s);
  srt_cleanup();
  return 0;
}

// A real receiver: srt-live-transmit calling with the passphrase, not
// retrying (-a no), writing to a UDP port nobody reads.
std::unique_ptr<test::Child> receiver(std::uint16_t port) {
  return std::make_unique<test::Child>(std::vector<std::string>{
      "srt-live-transmit", "-q", "-a", "no",
      "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120&passphrase=" + kPassphrase,
      "udp://127.0.0.1:" + std::to_string(test::free_udp_port())});
}

bool running(test::Child& child) {
  (void)child.wait_for(0ms);
  return child.pid() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--callers") == 0) {
    return run_callers(std::atoi(argv[2]), static_cast<std::uint16_t>(std::atoi(argv[3])));
  }
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1500;
  const int settle_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  spdlog::set_level(spdlog::level::off);

  const std::uint16_t port = test::free_udp_port();
  config::SrtConfig cfg;
  cfg.mode = "listener";
  cfg.port = port;
  cfg.latency_ms = 120;
  cfg.passphrase = kPassphrase;
  auto started = srt_out::SrtSender::start(cfg);
  if (!started) return 1;
  std::unique_ptr<srt_out::SrtSender> sender = std::move(*started);
  auto queue = sender->take_sender();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding.load()) {
      queue.try_send(srt_out::Datagram(1316, 0x47));
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto connections = sender->connections();
  const auto connected_once_more = [&](std::uint64_t before) {
    return test::eventually([&] { return connections->load() > before && sender->stats()->snapshot().connected; },
                            10s);
  };
  std::this_thread::sleep_for(1s);
  const double before = rss_mb();

  const std::string self = std::string("/proc/") + std::to_string(::getpid()) + "/exe";
  const std::string me = std::filesystem::read_symlink(self).string();
  auto storm = std::make_unique<test::Child>(
      std::vector<std::string>{me, "--callers", std::to_string(count), std::to_string(port)});
  double peak = before;
  const auto sample_for = [&](std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      peak = std::max(peak, rss_mb());
      std::this_thread::sleep_for(20ms);
    }
  };
  sample_for(300ms);
  // During the storm: a real receiver calls.
  std::uint64_t seen = connections->load();
  auto during = receiver(port);
  const bool during_ok = connected_once_more(seen) && running(*during);
  while (running(*storm)) sample_for(100ms);
  during.reset();  // it leaves; the listener listens again once it has seen the connection go
  const double after_storm = rss_mb();
  test::eventually([&] { return !sender->stats()->snapshot().connected; }, 20s);

  // After the storm: the memory settles, and a receiver calls again.
  double settled = after_storm;
  const auto until = Clock::now() + std::chrono::seconds(settle_s);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    settled = rss_mb();
    if (settled - before < kLimitMb / 2) break;
  }
  seen = connections->load();
  auto after = receiver(port);
  const bool after_ok = connected_once_more(seen) && running(*after);
  after.reset();
  feeding = false;
  feeder.join();
  sender->stop();

  std::printf("srt_storm_bench: %d callers with a wrong passphrase at a listener with a passphrase\n", count);
  std::printf("  resident MB: before %.0f  peak %.0f  as the storm ended %.0f  settled %.0f  (+%.0f, limit %.0f: %s)\n",
              before, peak, after_storm, settled, settled - before, kLimitMb,
              settled - before < kLimitMb ? "ok" : "OVER");
  std::printf("  real receiver at its first try: during the storm %s, after it %s\n", during_ok ? "connected" : "FAILED",
              after_ok ? "connected" : "FAILED");
  return settled - before < kLimitMb && during_ok && after_ok ? 0 : 1;
}
