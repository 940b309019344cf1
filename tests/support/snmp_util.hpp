// The SNMP tests' shared pieces: an agent thread that the test stops, and
// net-snmp's tools run against it on loopback.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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

// Runs one net-snmp tool ("snmpget", "snmpwalk", ...) as a SNMPv2c manager
// of 127.0.0.1:`port` with numeric OIDs, one try of 1 s; its output lines
// (standard error too). The community is one of the test's own words.
inline std::vector<std::string> snmp_tool(const std::string& tool, const std::string& community, std::uint16_t port,
                                          const std::string& args, const std::string& version = "2c") {
  const std::string out = run(
      fmt::format("{} -v{} -c '{}' -m '' -On -t 1 -r 0 127.0.0.1:{} {} 2>&1", tool, version, community, port, args));
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

inline bool timed_out(const std::vector<std::string>& lines) {
  return lines.size() == 1 && lines[0].starts_with("Timeout: No Response from 127.0.0.1:");
}

// snmptrapd on 127.0.0.1 at a port the OS just handed out, printing every
// trap it takes in numerically; stopped with the object.
class TrapDaemon {
 public:
  TrapDaemon() : port_(free_udp_port()) {
    const std::string conf = "disableAuthorization yes\n";
    write_file(dir_ / "snmptrapd.conf", std::vector<std::uint8_t>(conf.begin(), conf.end()));
    child_.emplace(std::vector<std::string>{"snmptrapd", "-f", "-Lo", "-n", "-On", "-C", "-c", dir_ / "snmptrapd.conf",
                                            "-m", "", "-M", dir_.path().string(), fmt::format("127.0.0.1:{}", port_)},
                   dir_ / "out.txt", dir_ / "err.txt");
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
