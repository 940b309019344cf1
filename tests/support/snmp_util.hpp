// The SNMP tests' shared pieces: an agent thread that the test stops, and
// net-snmp's tools run against it on loopback.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "components/snmp_agent.hpp"
#include "support/test_util.hpp"

namespace quorvel::test {

// "snmp" settings for an agent on 127.0.0.1 at a port the OS just handed out.
inline config::SnmpConfig loopback_agent(std::string community = "qv-read", std::string write_community = "") {
  config::SnmpConfig s;
  s.enabled = true;
  s.bind = "127.0.0.1";
  s.port = free_udp_port();
  s.community = std::move(community);
  s.write_community = std::move(write_community);
  return s;
}

// The "snmp-agent" thread over a controller, stopped and joined with the
// object.
class AgentThread {
 public:
  explicit AgentThread(std::shared_ptr<controller::Controller> controller) {
    auto started = snmp::start_agent(std::move(controller), stop_);
    if (started) thread_ = std::move(*started);
  }
  ~AgentThread() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  AgentThread(const AgentThread&) = delete;
  AgentThread& operator=(const AgentThread&) = delete;

  bool running() const { return thread_.joinable(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// net-snmp keeps its state in a persistent folder (/var/lib/snmp for root)
// and says on standard error when it first makes its sub-folders there. The
// tools and snmptrapd run here get an empty folder of their own each time,
// named by this variable, so every run is a first run, as on a new machine,
// and none depends on what another left behind.
inline constexpr std::string_view kStateVariable = "SNMP_PERSISTENT_DIR";

// The words in front of a tool's command line that give it `folder` (made
// by the tool itself) for its state; `env`, since test::run puts `timeout`
// first.
inline std::string fresh_state(const std::string& folder) {
  return fmt::format("env {}='{}'", kStateVariable, folder);
}

// What one run of a net-snmp tool gave.
struct ToolRun {
  std::vector<std::string> lines;  // standard output, one entry a non-empty line
  std::string err;                 // standard error: refusals, time-outs, first-run notes
  int exit_code = -1;
};

// Runs one net-snmp command line of the test's own making (the tool and its
// arguments) in a state folder of its own.
inline ToolRun run_tool(const std::string& words) {
  TempDir dir;
  ToolRun result;
  const std::string out =
      run(fmt::format("{} {} 2>'{}'", fresh_state(dir / "state"), words, dir / "err.txt"), &result.exit_code);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) result.lines.push_back(line);
  }
  const auto err = read_file(dir / "err.txt");
  result.err.assign(err.begin(), err.end());
  return result;
}

// How the tools print OIDs: numerically, with no MIB module loaded, so
// what the machine has installed changes nothing...
inline const std::string kNumericOids = "-m '' -On";
// ...or by name, from every module net-snmp finds (the standard ones that
// snmp-mibs-downloader installs) and the project's own in `mib_dir`.
inline std::string named_oids(const std::string& mib_dir) { return fmt::format("-M '+{}' -m +ALL", mib_dir); }

// Runs one net-snmp tool ("snmpget", "snmpwalk", ...) as a SNMPv2c manager
// of 127.0.0.1:`port` with numeric OIDs (or as `oids` says), one try of
// 1 s, in a state folder of its own. The community is one of the test's
// own words.
inline ToolRun snmp_tool(const std::string& tool, const std::string& community, std::uint16_t port,
                         const std::string& args, const std::string& version = "2c",
                         const std::string& oids = kNumericOids) {
  return run_tool(
      fmt::format("{} -v{} -c '{}' {} -t 1 -r 0 127.0.0.1:{} {}", tool, version, community, oids, port, args));
}

// No answer came: the tool failed, printed nothing and named the time-out.
inline bool timed_out(const ToolRun& run) {
  return run.exit_code != 0 && run.lines.empty() &&
         run.err.find("Timeout: No Response from 127.0.0.1:") != std::string::npos;
}

// snmptrapd on 127.0.0.1 at a port the OS just handed out, printing every
// trap it takes in numerically; stopped with the object.
class TrapDaemon {
 public:
  // With a `mib_dir`, it prints names instead, as named_oids() loads them.
  explicit TrapDaemon(const std::string& mib_dir = "") : port_(free_udp_port()) {
    const std::string conf = "disableAuthorization yes\n";
    write_file(dir_ / "snmptrapd.conf", std::vector<std::uint8_t>(conf.begin(), conf.end()));
    std::vector<std::string> args = {"env", fmt::format("{}={}", kStateVariable, dir_ / "state"), "snmptrapd", "-f",
                                     "-Lo", "-n", "-C", "-c", dir_ / "snmptrapd.conf"};
    if (mib_dir.empty()) {
      args.insert(args.end(), {"-On", "-m", "", "-M", dir_.path().string()});
    } else {
      args.insert(args.end(), {"-m", "+ALL", "-M", "+" + mib_dir});
    }
    args.push_back(fmt::format("127.0.0.1:{}", port_));
    child_.emplace(std::move(args), dir_ / "out.txt", dir_ / "err.txt");
    ready_ = eventually([&] { return udp_port_bound(port_); }, std::chrono::seconds(10));
  }
  bool ready() const { return ready_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string output() const {
    const auto bytes = read_file(dir_ / "out.txt");
    return std::string(bytes.begin(), bytes.end());
  }
  // The traps received so far (the trap OID's value 1 is a raise, 0 a clear).
  std::size_t count(const std::string& needle) const {
    const std::string text = output();
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  bool ready_ = false;
  std::optional<Child> child_;
};

}  // namespace quorvel::test
