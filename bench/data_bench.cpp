// A TCP-server data sender with one client that never reads and one honest
// client beside it: 2,000 lines a second for SECONDS (default 30). Prints
// the lines the honest client received, those it lost, the latency from
// the sender's queue to the honest client's read (p50, p99, max) and what
// became of the client that never reads.
//
//   data_bench [SECONDS]
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "io/data.hpp"
#include "io/net.hpp"
#include "support/test_util.hpp"

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Checks that a stalled TCP client does not delay or starve a healthy one on the same sender. A
// producer thread queues numbered lines that carry their send time, while the main thread reads
// them back through the honest connection and subtracts that time from its own clock reading. Both
// ends share one process and one steady clock, so the difference is a true latency. The listener
// must be up before the clients connect, and both clients are awaited before the first line is
// queued.
constexpr int kRate = 2000;
constexpr double kLimitMs = 50.0;

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. The index is q times the
// size, rounded down: with 60000 samples, 0.5 picks index 30000, and 1.0 would give 60000, which
// is clamped to the last one, 59999.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  spdlog::set_level(spdlog::level::warn);
  const std::uint16_t port = test::free_tcp_port();
  config::DataConfig cfg;
  cfg.enabled = true;
  config::DataSenderCfg row;
  row.name = "plant";
  row.kind = "tcp_server";
  row.bind = "127.0.0.1";
  row.port = port;
  row.append_newline = true;
  cfg.senders = {row};
  auto hub = data::DataHub::start(cfg);
  const auto to = net::resolve(fmt::format("127.0.0.1:{}", port));
  const auto listening = [&] { return hub->stats().senders[0].state == "listening"; };
  if (!to || !test::eventually(listening, 5000ms)) {
    std::fprintf(stderr, "data_bench: the sender does not listen\n");
    return 1;
  }
  auto deaf = net::connect(*to, 2000ms);
  auto honest = net::connect(*to, 2000ms);
  if (!deaf || !honest) {
    std::fprintf(stderr, "data_bench: cannot connect\n");
    return 1;
  }
  // A small receive buffer fills soon when nobody reads it, so the backlog reaches the sender
  // early in the run.
  const int small = 4096;
  ::setsockopt(deaf->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Lines queued before the honest client is counted could miss it and show up as lost. After 5 s
  // the run goes ahead regardless.
  test::eventually([&] { return hub->stats().senders[0].clients == 2; }, 5000ms);

  const int lines = kRate * seconds;
  std::thread producer([&] {
    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
      // Deadlines are counted from the start, 500 us apart, so a late wake-up does not push back
      // the lines after it.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
      (void)hub->send_now("plant", fmt::format("{} {}", i, now_ns()));
    }
  });
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(lines));
  int received = 0, out_of_order = 0;
  data::LineFramer framer;
  std::vector<char> buffer(65536);
  const auto until = Clock::now() + std::chrono::seconds(seconds + 10);
  while (received < lines && Clock::now() < until) {
    auto r = net::read(*honest, buffer, 100ms);
    // An error or a close ends the reading. A timeout does not: it passes on zero bytes and the
    // loop checks its deadline again.
    if (!r || (!r->timed_out && r->bytes == 0)) break;
    // Taken once per read, before parsing, so lines that arrive together share one arrival time.
    const std::int64_t at = now_ns();
    for (const std::string& line : framer.push(std::string_view(buffer.data(), r->bytes))) {
      int seq = -1;
      long long stamp = 0;
      if (std::sscanf(line.c_str(), "%d %lld", &seq, &stamp) != 2) continue;
      // The expected number is the count so far, so after one lost line the later ones also count
      // as out of order.
      if (seq != received) ++out_of_order;
      ++received;
      latency_ms.push_back(static_cast<double>(at - stamp) / 1e6);
    }
  }
  producer.join();
  const auto s = hub->stats().senders[0];
  const double p99 = quantile(latency_ms, 0.99);
  std::printf("data_bench: %d lines at %d/s for %d s beside a client that never reads\n", lines, kRate, seconds);
  std::printf("  honest client: %d received, %d lost, %d out of order\n", received, lines - received, out_of_order);
  std::printf("  latency ms: p50 %.2f  p99 %.2f  max %.2f  (p99 limit %.0f: %s)\n", quantile(latency_ms, 0.5), p99,
              quantile(latency_ms, 1.0), kLimitMs, p99 < kLimitMs ? "ok" : "OVER");
  std::printf("  sender: %llu messages, %llu failures, %u client(s) left (the deaf one %s)\n",
              static_cast<unsigned long long>(s.messages), static_cast<unsigned long long>(s.failures), s.clients,
              s.clients == 1 ? "was let go" : "is still held");
  // With no samples p99 is 0 and within the limit, but the line count then fails the run.
  return received == lines && p99 < kLimitMs ? 0 : 1;
}
