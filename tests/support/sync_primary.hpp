// The stand-in primary of the configuration sync tests
// (tests/support/sync_primary.py) in a process of its own, on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "support/notify_sinks.hpp"
#include "support/test_util.hpp"

namespace quorvel::test {

// The pair's token in every sync test.
inline const std::string kSyncToken = "pair-secret-7";

// The stand-in primary: the sync route of a primary, with the answers the
// tests choose.
class StandInPrimary {
 public:
  explicit StandInPrimary(std::uint16_t port = 0) { start(port); }

  // Starts it (again), on `port` or one the OS chooses; over HTTPS with a
  // certificate for 127.0.0.1 made here when `tls`.
  void start(std::uint16_t port = 0, bool tls = false) {
    std::filesystem::remove(dir_ / "stdout.txt");
    std::vector<std::string> args{"/usr/bin/python3", kSupportDir + "/sync_primary.py", dir_.path().string(),
                                  kSyncToken, std::to_string(port)};
    child_.reset();
    if (tls) {
      if (!make_loopback_certificate(dir_ / "key.pem", cert())) return;
      args.insert(args.end(), {cert(), dir_ / "key.pem"});
    }
    tls_ = tls;
    child_.emplace(args, dir_ / "stdout.txt");
    port_ = 0;
    eventually(
        [this] {
          std::ifstream in(dir_ / "stdout.txt");
          std::string word;
          in >> word >> port_;
          return word == "port" && port_ != 0;
        },
        std::chrono::seconds(20));
  }
  void stop() { child_.reset(); }

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }
  // Its certificate, the one trust anchor a client needs.
  std::string cert() const { return dir_ / "cert.pem"; }

  // Serves `document` as a primary does.
  void serve(const config::Config& document) {
    ASSERT_TRUE(files::write_atomic(dir_ / "doc.json", document.to_compact()));
    mode(R"({"mode":"serve"})");
  }
  // Answers every poll (`once`: the next poll only, then serves as a
  // primary does) with `status` and `body`.
  void answer(long status, std::string_view body, bool once = false) {
    const base64::Bytes bytes(body.begin(), body.end());
    mode(fmt::format(R"({{"mode":"raw","status":{},"body_b64":"{}","once":{}}})", status, base64::encode(bytes),
                     once ? "true" : "false"));
  }
  void mode(const std::string& text) { ASSERT_TRUE(files::write_atomic(dir_ / "mode.json", text)); }

  // Each poll received: "query", "authorization", "at" (monotonic seconds).
  std::vector<json::Value> requests() const { return json_lines(dir_ / "requests.jsonl"); }
  // Each "endless" or "big_name" answer once it ended: "bytes" of its body
  // the client took, "whole" when it took them all.
  std::vector<json::Value> sent() const { return json_lines(dir_ / "sent.jsonl"); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::optional<Child> child_;
};

}  // namespace quorvel::test
