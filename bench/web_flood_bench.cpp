// The program's web server under a flood of idle connections: the quorvel
// program itself, headless, with the web server on and one delay channel on
// the test pattern, while this process holds CONNECTIONS (default 5,000)
// connections that never send a byte, from 40 loopback addresses, opening a
// new one each time the server closes one (its header time-out, or a new
// connection taking the place of the longest idle). Beside them a caller
// of another address asks for the state document every 100 ms on a fresh
// connection. Prints a line a minute and a summary: answers, answers slower
// than 1 s, requests without an answer, the slowest, the flood's
// connections opened and closed by the server, and whether the program is
// still running. `web_flood_bench [SECONDS [CONNECTIONS]]`, default 600 s.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 40;

// A connection from 127.0.2.{1 + i % kAddresses} whose connect is under way.
int open_idle(std::uint16_t port, std::size_t i) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, fmt::format("127.0.2.{}", 1 + i % kAddresses).c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Poll {
  std::atomic<long> answered{0}, slow{0}, missing{0};
  std::atomic<long> slowest_ms{0};
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const std::size_t connections = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 5000;
  rlimit files_limit{};
  ::getrlimit(RLIMIT_NOFILE, &files_limit);
  files_limit.rlim_cur = std::min<rlim_t>(files_limit.rlim_max, connections + 1000);
  ::setrlimit(RLIMIT_NOFILE, &files_limit);

  test::TempDir dir;
  const std::uint16_t port = test::free_tcp_port();
  const std::string config = dir / "quorvel.json";
  const std::string doc = fmt::format(
      R"({{"web": {{"enabled": true, "bind": "127.0.0.1", "port": {}}}, "tcp": {{"enabled": false}},
  "channels": [{{"id": 1, "ndi": {{"source": "test:640x360@25"}}, "encoder": {{"enabled": false}},
    "decoder": {{"enabled": false}},
    "delay": {{"enabled": true, "source": "test:640x360@25", "depth_s": 2.0, "ndi_name": "qv-flood-{}"}}}}]}})",
      port, ::getpid());
  if (!files::write_atomic(config, doc)) return 1;
  const char* binary = std::getenv("QUORVEL_BINARY");
  test::Child program({binary != nullptr ? binary : QUORVEL_BINARY, "--headless", "--config", config},
                      dir / "out.txt", dir / "out.txt");
  if (!test::eventually([&] { return test::http(port, "GET", "/", {}, {}, 2s).status == 200; }, 30s)) {
    std::fprintf(stderr, "the program's web server did not come up\n");
    return 1;
  }
  std::printf("web flood: %zu idle connections from %d addresses for %.0f s; a caller of 127.0.0.250 polls "
              "/api/state every 100 ms\n",
              connections, kAddresses, seconds);

  std::atomic<bool> running{true};
  Poll poll_counts;
  std::thread poller([&] {
    while (running) {
      const auto t0 = Clock::now();
      const auto reply = test::http(port, "GET", "/api/state", {}, {}, 10s, "127.0.0.250");
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      if (reply.status == 200) {
        ++poll_counts.answered;
        if (ms > 1000) ++poll_counts.slow;
        long seen = poll_counts.slowest_ms.load();
        while (ms > seen && !poll_counts.slowest_ms.compare_exchange_weak(seen, ms)) {
        }
      } else {
        ++poll_counts.missing;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<pollfd> fds(connections, pollfd{-1, POLLIN, 0});
  std::size_t next = 0;
  long opened = 0, closed = 0;
  bool alive = true;
  const auto t0 = Clock::now();
  auto report_at = t0 + 60s;
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    for (auto& p : fds) {
      if (p.fd >= 0) continue;
      p.fd = open_idle(port, next++);
      if (p.fd >= 0) ++opened;
    }
    ::poll(fds.data(), fds.size(), 100);
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char c;
      const ssize_t n = ::recv(p.fd, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(p.fd);
        p.fd = -1;
        ++closed;
      }
    }
    if (::waitpid(program.pid(), nullptr, WNOHANG) != 0) {
      alive = false;
      break;
    }
    if (Clock::now() >= report_at) {
      report_at += 60s;
      std::printf("  %4.0f s: answers %ld, slower than 1 s %ld, unanswered %ld, slowest %ld ms; flood opened %ld, "
                  "closed by the server %ld\n",
                  std::chrono::duration<double>(Clock::now() - t0).count(), poll_counts.answered.load(),
                  poll_counts.slow.load(), poll_counts.missing.load(), poll_counts.slowest_ms.load(), opened, closed);
      std::fflush(stdout);
    }
  }
  running = false;
  poller.join();
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::printf("web flood: %s after %.0f s; answers %ld, slower than 1 s %ld, unanswered %ld, slowest %ld ms; "
              "flood opened %ld, closed by the server %ld\n",
              alive ? "the program ran throughout" : "THE PROGRAM DIED",
              std::chrono::duration<double>(Clock::now() - t0).count(), poll_counts.answered.load(),
              poll_counts.slow.load(), poll_counts.missing.load(), poll_counts.slowest_ms.load(), opened, closed);
  if (alive) program.kill(SIGINT);
  return alive ? 0 : 1;
}
