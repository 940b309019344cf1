// The fake Livewire GPIO node (fake_lwrp.py) in a process of its own, on
// loopback ports the system chose, with its command connection.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/net.hpp"
#include "support/notify_sinks.hpp"
#include "support/test_util.hpp"

namespace quorvel::test {

// Runs the script as a child process with its output in a file, polls that file for the two ports
// the script prints, then connects to the second one on loopback. The queries all go through
// ask(), which pairs an answer with a command by order alone. The constructor reports no failure,
// so check ready() first.
class FakeNode {
 public:
  struct Setup {
    std::string password{};
    std::string gpi = "1,2";
    std::string gpo = "1,2";
    std::uint16_t port = 0;  // 0: the system chooses
  };

  FakeNode() : FakeNode(Setup{}) {}
  explicit FakeNode(const Setup& setup) {
    std::vector<std::string> args = {"/usr/bin/python3", kSupportDir + "/fake_lwrp.py", "--gpi", setup.gpi,
                                     "--gpo", setup.gpo, "--port", std::to_string(setup.port)};
    if (!setup.password.empty()) args.insert(args.end(), {"--password", setup.password});
    child_.emplace(args, dir_ / "stdout.txt");
    std::uint16_t control = 0;
    eventually(
        [&] {
          // Opened afresh on each poll, so parsing restarts at the first word. "port 5004 x 6001"
          // sets port_ to 5004 and control to 6001; the third word is not checked.
          std::ifstream in(dir_ / "stdout.txt");
          std::string word, word2;
          in >> word >> port_ >> word2 >> control;
          return word == "port" && control != 0;
        },
        std::chrono::seconds(20));
    if (control == 0) return;
    if (auto to = net::resolve("127.0.0.1:" + std::to_string(control))) {
      if (auto s = net::connect(*to, std::chrono::seconds(5))) control_ = std::move(*s);
    }
  }

  bool ready() const { return control_.valid(); }
  std::uint16_t port() const { return port_; }

  // One command and its one-line answer.
  std::string ask(const std::string& line) {
    if (!net::write_all(control_, line + "\n", std::chrono::seconds(5))) return "";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      // Look in the buffer before reading, as one read may bring more than a line: "ab\ncd"
      // returns "ab" and keeps "cd" for later.
      if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string answer = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return answer;
      }
      char buf[65536];
      auto got = net::read(control_, buf, std::chrono::milliseconds(200));
      // A read that merely timed out goes round again until the ten seconds are up; zero bytes
      // without a timeout ends the wait.
      if (!got || (got->bytes == 0 && !got->timed_out)) return "";
      pending_.append(buf, got->bytes);
    }
    return "";
  }

  // The lines received so far, with their connection number from 1.
  std::vector<std::pair<int, std::string>> received() {
    std::vector<std::pair<int, std::string>> out;
    // With exceptions off, an empty or malformed answer parses to a discarded value, which is no
    // array, and so yields an empty list.
    const auto value = nlohmann::json::parse(ask("received"), nullptr, false);
    if (!value.is_array()) return out;
    for (const auto& row : value) out.emplace_back(row[0].get<int>(), row[1].get<std::string>());
    return out;
  }
  // The lines of one connection.
  std::vector<std::string> lines_of(int connection) {
    std::vector<std::string> out;
    for (auto& [n, line] : received()) {
      if (n == connection) out.push_back(line);
    }
    return out;
  }
  // An empty answer from a failed ask() also counts as 0.
  int connections() { return std::atoi(ask("conns").c_str()); }

  // Ends the node's process: its ports refuse from now on.
  void kill() { child_.reset(); }

 private:
  // Declared before child_ so that it is destroyed after it: the folder holds the child's output
  // file.
  TempDir dir_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
  net::Socket control_;
  std::string pending_;
};

}  // namespace quorvel::test
