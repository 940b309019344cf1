// The SNMP agent's cost per request at full size: 32 channels with their
// encoder, decoder and delay running (test patterns, SRT on loopback) and
// every event log full (200 lines). Printed: `build_tree` per request
// (median, p99), beside what 96 `display` copies of the status records
// alone would cost; then the wall time of snmpwalk (one GetNext a request)
// and snmpbulkwalk over the whole tree through the agent thread. Each with
// the load average, since the machine is shared.
//
//   snmp_bench [REQUESTS]   (default 500)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "components/snmp_agent.hpp"
#include "components/snmp_tree.hpp"
#include "support/snmp_util.hpp"
#include "support/test_util.hpp"

namespace q = quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Measures in two stages that share one controller, which is filled first: the blocks are started
// and given time to settle, then their logs are topped up. In-process calls are timed before the
// agent thread exists, so its work can't disturb those figures. Only then is the agent started and
// the walking tools run as outside commands, which adds process start and UDP round trips to the
// time. A block that won't start, or an agent that doesn't bind, ends the run with status 1.
constexpr std::uint32_t kChannels = 32;

// Takes the text before the first space, which is the one-minute average: "0.52 0.40 0.31 ..."
// gives "0.52". An unreadable file gives "?", so the figures still print.
std::string load() {
  auto text = q::files::read_all("/proc/loadavg");
  if (!text) return "?";
  return text->substr(0, text->find(' '));
}

// Each channel takes two UDP ports of its own, and the process id in the output names keeps two
// runs on one machine apart.
q::config::ChannelConfig channel(std::uint32_t id) {
  q::config::ChannelConfig c = q::config::ChannelConfig::make(id);
  c.ndi.source = "test:320x180@25";
  c.srt.mode = "listener";
  c.srt.host = "127.0.0.1";
  c.srt.port = q::test::free_udp_port();
  c.decoder.enabled = true;
  c.decoder.srt.mode = "listener";
  c.decoder.srt.port = q::test::free_udp_port();
  c.decoder.ndi_name = fmt::format("qv-snmp-bench-{}-dec-{}", ::getpid(), id);
  c.delay.enabled = true;
  c.delay.source = "test:320x180@25";
  c.delay.depth_s = 2.0;
  c.delay.max_memory_mb = 256;
  c.delay.ndi_name = fmt::format("qv-snmp-bench-{}-delay-{}", ::getpid(), id);
  return c;
}

struct Figures {
  double median_ms = 0;
  double p99_ms = 0;
};

// Sorts the samples and picks by index, without interpolation: 500 runs give index 250 for the
// median and 495 for p99, while 10 runs give index 9, the slowest. `n` must be at least 1, since
// an empty vector has no element to pick; main's floor of 10 ensures that.
template <class F>
Figures time_each(int n, F body) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

double wall_s(const std::string& command, std::size_t* lines) {
  const auto t0 = Clock::now();
  const std::string out = q::test::run(command);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and so becomes 10 requests.
  const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  // Declared before the controller so that the directory is removed after this function's handle
  // on the controller has gone.
  q::test::TempDir dir;
  q::config::Config d;
  d.channels.clear();
  for (std::uint32_t id = 1; id <= kChannels; ++id) d.channels.push_back(channel(id));
  d.snmp = q::test::loopback_agent("qv-bench");
  auto controller = q::controller::Controller::make(d, dir / "quorvel.json");
  const auto actor = q::audit::Actor::system("bench");
  for (std::uint32_t id = 1; id <= kChannels; ++id) {
    // The braced list makes all three calls, in this order, before the first status is looked at,
    // so a failed decoder start doesn't keep the other two from being tried.
    for (auto status : {controller->start_decoder(actor, id), controller->start_delay(actor, id),
                        controller->start_encoder(actor, id)}) {
      if (!status) {
        std::fprintf(stderr, "channel %u: %s\n", id, status.error().full().c_str());
        return 1;
      }
    }
  }
  std::this_thread::sleep_for(3s);  // every block past its start
  for (const auto& ch : controller->channels()) {
    for (int i = 0; i < 200; ++i) {
      ch->encoder_stats->log("a full event log line of the kind the blocks write, about sixty bytes");
      ch->decoder_stats->log("a full event log line of the kind the blocks write, about sixty bytes");
      ch->delay_stats->log("a full event log line of the kind the blocks write, about sixty bytes");
    }
  }

  // Keeps the size from the last request only, for the printout.
  std::size_t entries = 0;
  const Figures tree = time_each(requests, [&] { entries = q::snmp::build_tree(*controller).size(); });
  std::printf(
      "build_tree, %u channels, every block running, full event logs: %zu entries; median %.3f ms, "
      "p99 %.3f ms per request (%d requests, load %s)\n",
      kChannels, entries, tree.median_ms, tree.p99_ms, requests, load().c_str());
  // Runs as many rounds as the tree timing, each over 32 x 3 = 96 records, so the two medians
  // compare directly.
  const Figures copies = time_each(requests, [&] {
    for (const auto& ch : controller->channels()) {
      (void)ch->encoder_stats->snapshot().display();
      (void)ch->decoder_stats->snapshot().display();
      (void)ch->delay_stats->snapshot().display();
    }
  });
  std::printf("for comparison, the %u display copies alone: median %.3f ms, p99 %.3f ms (load %s)\n", kChannels * 3,
              copies.median_ms, copies.p99_ms, load().c_str());

  q::test::AgentThread agent(controller);
  // The walks send each request once (-r 0), so one sent before the port is bound would be lost
  // and end the walk at its time-out.
  if (!q::test::eventually([&] { return q::test::udp_port_bound(d.snmp.port); }, 10s)) {
    std::fprintf(stderr, "the agent did not bind\n");
    return 1;
  }
  for (const char* tool : {"snmpwalk", "snmpbulkwalk"}) {
    std::size_t lines = 0;
    // With no retries a lost reply cuts the walk short, which shows as a lower line count instead
    // of hiding in the wall time.
    const double s = wall_s(fmt::format("{} {} -v2c -c qv-bench -m '' -On -t 5 -r 0 127.0.0.1:{} "
                                        "1.3.6.1.4.1.99999.134",
                                        q::test::fresh_state(dir / tool), tool, d.snmp.port),
                            &lines);
    std::printf("%s of the whole tree: %zu lines in %.2f s (load %s)\n", tool, lines, s, load().c_str());
  }
  // Stops the blocks while the agent thread object still exists; that object is destroyed on
  // return, before the controller handle and the directory.
  controller->stop_all(q::audit::Actor::system("shutdown"));
  return 0;
}
