// The status documents under load: the web server in this process on 32
// channels, first with every block's event log full (200 lines in each of
// the 96 records), then with idle records, and wrk against GET /api/state
// (the main page's poll, twice a second per open page), GET
// /api/channels/1/panel/state (the touch panel's, once a second) and GET /
// (a constant page, for comparison) in one run. Prints, per case, the
// documents a second, p50 and p99 in ms, the document's bytes and the load
// average; the state document must hold 100 a second with p99 below the
// page's 500 ms poll period at full logs.
//
//   status_bench [seconds per case, default 6]
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/controller.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace {

using namespace quorvel;

constexpr std::uint32_t kChannels = 32;

struct Figures {
  double per_s = 0.0;
  double p50_ms = 0.0;
  double p99_ms = 0.0;
  bool ok = false;
};

// "1.23ms", "850.00us", "1.02s" in ms.
double ms_of(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000.0;
  if (unit == "s") return v * 1000.0;
  if (unit == "m") return v * 60000.0;
  return v;
}

// wrk's summary of one URL.
Figures run_wrk(const std::string& url, int seconds) {
  const std::string out = test::run(fmt::format("wrk -t2 -c16 -d{}s --latency {} 2>&1", seconds, url));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.per_s = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m))"))) f.p50_ms = ms_of(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m))"))) f.p99_ms = ms_of(m[1], m[2]);
  f.ok = f.per_s > 0.0 && out.find("Non-2xx") == std::string::npos && out.find("Socket errors") == std::string::npos;
  if (!f.ok) std::fprintf(stderr, "wrk on %s:\n%s\n", url.c_str(), out.c_str());
  return f;
}

config::Config document() {
  config::Config d;
  d.channels.clear();
  for (std::uint32_t id = 1; id <= kChannels; ++id) d.channels.push_back(config::ChannelConfig::make(id));
  d.web.enabled = false;
  return d;
}

// Every block's event log filled with lines of a usual length.
void fill_logs(controller::Controller& c) {
  for (const auto& ch : c.channels()) {
    for (std::size_t i = 0; i < status::kLogLines; ++i) {
      {
        std::lock_guard lock(ch->delay_stats->mutex);
        ch->delay_stats->stats.log(fmt::format("delayed at {:.2f} s, source connected 1920x1080 50p, line {}", 10.0, i));
      }
      {
        std::lock_guard lock(ch->encoder_stats->mutex);
        ch->encoder_stats->stats.log(fmt::format("srt listener: caller 127.0.0.1:{} connected, latency 120 ms", 40000 + i));
      }
      {
        std::lock_guard lock(ch->decoder_stats->mutex);
        ch->decoder_stats->stats.log(fmt::format("programme 1: h264 1920x1080 pid 256, aac pid 257, pcr {}", i));
      }
    }
  }
}

struct Case {
  std::string name;
  Figures state, panel, page;
  std::size_t state_bytes = 0;
  std::size_t panel_bytes = 0;
  std::size_t page_bytes = 0;
  std::string load;
};

// The body's bytes as served; 0 when the answer is not 200.
std::size_t bytes_of(std::uint16_t port, const std::string& target) {
  const test::HttpReply reply = test::http(port, "GET", target);
  return reply.status == 200 ? reply.body.size() : 0;
}

Case measure(const std::string& name, std::uint16_t port, int seconds) {
  const std::string base = fmt::format("http://127.0.0.1:{}/", port);
  Case k;
  k.name = name;
  k.state_bytes = bytes_of(port, "/api/state");
  k.panel_bytes = bytes_of(port, "/api/channels/1/panel/state");
  k.page_bytes = bytes_of(port, "/");
  k.state = run_wrk(base + "api/state", seconds);
  k.panel = run_wrk(base + "api/channels/1/panel/state", seconds);
  k.page = run_wrk(base, seconds);
  k.load = test::load_average();
  return k;
}

void print(const Case& k) {
  const auto line = [](const char* what, const Figures& f, std::size_t bytes) {
    std::printf("  %-34s %9.0f /s   p50 %8.2f ms   p99 %8.2f ms   %9zu bytes%s\n", what, f.per_s, f.p50_ms, f.p99_ms,
                bytes, f.ok ? "" : "   (errors, see above)");
  };
  std::printf("%s (load average %s)\n", k.name.c_str(), k.load.c_str());
  line("GET /api/state", k.state, k.state_bytes);
  line("GET /api/channels/1/panel/state", k.panel, k.panel_bytes);
  line("GET /", k.page, k.page_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  if (test::run("sh -c 'command -v wrk'").empty()) {
    std::fprintf(stderr, "wrk is not installed (scripts/setup installs it)\n");
    return 2;
  }
  test::TempDir dir;
  auto c = controller::Controller::make(document(), dir / "quorvel.json");
  auto server = web::Server::start(c, "127.0.0.1", 0, web::routes());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().full().c_str());
    return 2;
  }
  const std::uint16_t port = (*server)->port();
  std::printf("%u channels, wrk -t2 -c16 -d%ds --latency per URL, server on two workers\n", kChannels, seconds);

  fill_logs(*c);
  const Case full = measure("full event logs", port, seconds);
  print(full);

  for (const auto& ch : c->channels()) {
    // One status mutex at a time, as every reader but the state document's mirror.
    {
      std::lock_guard lock(ch->delay_stats->mutex);
      ch->delay_stats->stats.log_lines.clear();
    }
    {
      std::lock_guard lock(ch->encoder_stats->mutex);
      ch->encoder_stats->stats.log_lines.clear();
    }
    {
      std::lock_guard lock(ch->decoder_stats->mutex);
      ch->decoder_stats->stats.log_lines.clear();
    }
  }
  const Case idle = measure("idle records", port, seconds);
  print(idle);

  const bool holds = full.state.ok && full.state.per_s >= 100.0 && full.state.p99_ms < 500.0;
  std::printf("state document at full logs: %s (needs >= 100 /s and p99 < 500 ms)\n", holds ? "holds" : "FAILS");
  (*server)->stop();
  c->stop_all(audit::Actor::system("shutdown"));
  return holds ? 0 : 1;
}
