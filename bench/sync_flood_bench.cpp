// A backup polling a hostile primary: for each answer, the backup's peak
// resident memory over its own level before the poll, what the poll made
// of it, the longest reason, log line and audit entry it wrote, and
// whether its document stayed as it was.
//
//   sync_flood_bench [NAME_MB]     (default 300: the long channel name)
//
// The primary is the tests' stand-in (tests/support/sync_primary.py) on
// 127.0.0.1; the backup is a controller of this process and its one poll
// (`redundancy::poll_once`). Answers: a body that never ends, a channel
// name of NAME_MB megabytes, one of 8 MiB and one with CR, LF and ESC in
// it. Exit status 0 when every peak stays below 100 MB, every alarm reason
// below 200 characters and every log line and audit entry below 1 kB.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "components/redundancy_backup.hpp"
#include "support/log_capture.hpp"
#include "support/sync_primary.hpp"
#include "support/test_util.hpp"

using namespace quorvel;

namespace {

constexpr double kLimitMb = 100.0;

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1000.0;
  }
  return 0.0;
}

// Starts the peak over again from the present level.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t longest_line(const test::LogCapture& log) {
  std::size_t most = 0;
  for (const auto& line : log.lines()) most = std::max(most, line.size());
  return most;
}

std::size_t longest_entry(controller::Controller& c) {
  audit::Query q;
  q.limit = 1000;
  std::size_t most = 0;
  for (const auto& entry : c.audit().query(q)) most = std::max(most, audit::to_line(entry).size());
  return most;
}

const char* next_word(redundancy::Next next) {
  switch (next) {
    case redundancy::Next::idle: return "idle";
    case redundancy::Next::at_once: return "answered";
    case redundancy::Next::failed: return "failed";
    case redundancy::Next::refused: return "refused";
    case redundancy::Next::set_aside: return "set aside";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const long name_mb = argc > 1 ? std::atol(argv[1]) : 300;
  test::LogCapture log;
  test::StandInPrimary primary;
  if (!primary.ready()) {
    std::fprintf(stderr, "the stand-in primary did not start\n");
    return 2;
  }
  test::TempDir dir;

  config::Config own;
  own.redundancy.role = "backup";
  own.redundancy.primary_url = primary.url();
  own.redundancy.token = test::kSyncToken;
  // A poll may last the interval and 15 s: room for the stand-in to build
  // a long answer on a loaded machine. Every answer here comes at once.
  own.redundancy.poll_s = 30.0;
  auto backup = controller::Controller::make(own, dir / "quorvel.json");
  const config::Config before = backup->config();
  const std::atomic<bool> stop{false};
  const redundancy::LoopOptions options{.ca_file = "", .host = "bench-host", .sleep = {}};

  config::Config forged;
  forged.redundancy.role = "primary";
  forged.channels.at(0).name = "a\r\nb\x1b[2J\x07z";
  const struct {
    std::string name;
    std::function<void()> set_up;
  } cases[] = {
      {"endless body", [&] { primary.mode(R"({"mode":"endless"})"); }},
      {fmt::format("{} MB channel name", name_mb),
       [&] { primary.mode(fmt::format(R"({{"mode":"big_name","bytes":{}}})", name_mb * 1000 * 1000)); }},
      {"8 MiB channel name", [&] { primary.mode(R"({"mode":"big_name","bytes":8388608})"); }},
      {"CR/LF/ESC channel name", [&] { primary.serve(forged); }},
  };

  // A first poll of an ordinary document: the level the others start from.
  config::Config plain;
  plain.redundancy.role = "primary";
  primary.serve(plain);
  (void)redundancy::poll_once(*backup, options, stop);

  bool within = true;
  std::printf("%-24s %10s %10s %9s %8s %8s %8s  %s\n", "answer", "before MB", "peak +MB", "poll", "reason",
              "log max", "audit max", "document");
  for (const auto& c : cases) {
    backup->alarm_centre().clear("redundancy", 0, alarms::Kind::sync_refused);
    backup->alarm_centre().clear("redundancy", 0, alarms::Kind::primary_lost);
    c.set_up();
    const double level = status_mb("VmRSS");
    reset_peak();
    const redundancy::Next next = redundancy::poll_once(*backup, options, stop);
    const double peak = status_mb("VmHWM") - level;

    std::size_t reason = 0;
    for (const auto& a : backup->alarm_centre().active_for("redundancy", 0)) {
      reason = std::max(reason, a.message.size());
    }
    const std::size_t line = longest_line(log);
    const std::size_t entry = longest_entry(*backup);
    const bool same = backup->config() == before;
    std::printf("%-24s %10.1f %10.1f %9s %8zu %8zu %8zu  %s\n", c.name.c_str(), level, peak, next_word(next), reason,
                line, entry, same ? "unchanged" : "CHANGED");
    std::fflush(stdout);
    within = within && peak < kLimitMb && reason < 200 && line < 1024 && entry < 1024 && same;
  }
  backup->stop_all(audit::Actor::system("bench"));
  std::printf("%s\n", within ? "within the bounds" : "OUT OF BOUNDS");
  return within ? 0 : 1;
}
