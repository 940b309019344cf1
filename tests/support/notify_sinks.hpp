// The far ends of the notification tests, each a python3 program in a
// process of its own: an aiosmtpd SMTP sink (plain, STARTTLS or implicit TLS
// with a certificate made for the test) and an HTTP webhook receiver that
// checks the signature. Both write what they received as JSON lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/test_util.hpp"

namespace quorvel::test {

// This folder, named lexically: the data folder need not exist.
inline const std::string kSupportDir =
    (std::filesystem::path(QUORVEL_TEST_DATA) / ".." / "support").lexically_normal().string();

// The JSON lines a sink has written so far.
inline std::vector<json::Value> json_lines(const std::string& path) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (auto v = json::parse(line)) out.push_back(*v);
  }
  return out;
}

// A self-signed certificate for 127.0.0.1, valid a day, and its key (PEM
// files at our own temporary paths); false when openssl failed.
inline bool make_loopback_certificate(const std::string& key, const std::string& cert) {
  int code = -1;
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout " + key + " -out " + cert + " 2>/dev/null",
      &code);
  return code == 0;
}

class SmtpSink {
 public:
  enum class Mode { plain, starttls, tls };

  explicit SmtpSink(Mode mode) : port_(free_tcp_port()) {
    std::vector<std::string> args = {"/usr/bin/env", "PYTHONPATH=" + kSupportDir, "/usr/bin/python3", "-m",
                                     "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port_)};
    if (mode != Mode::plain) {
      ok_ = make_loopback_certificate(dir_ / "key.pem", cert());
      const bool implicit = mode == Mode::tls;
      args.insert(args.end(), {implicit ? "--smtpscert" : "--tlscert", cert(), implicit ? "--smtpskey" : "--tlskey",
                               dir_ / "key.pem"});
    }
    args.insert(args.end(), {"-c", "smtp_sink.Saver", out()});
    child_.emplace(args);
    ok_ = ok_ && eventually([this] { return tcp_port_open(port_); }, std::chrono::seconds(20));
  }

  bool ready() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // The sink's certificate, the one trust anchor the client needs.
  std::string cert() const { return dir_ / "cert.pem"; }
  std::vector<json::Value> messages() const { return json_lines(out()); }
  bool wait_for(std::size_t n) const {
    return eventually([&] { return messages().size() >= n; }, std::chrono::seconds(20));
  }

 private:
  std::string out() const { return dir_ / "mail.jsonl"; }

  TempDir dir_;
  std::uint16_t port_;
  bool ok_ = true;
  std::optional<Child> child_;
};

class WebhookSink {
 public:
  // Signed requests are checked against `secret` when it is not empty.
  explicit WebhookSink(const std::string& secret = "") {
    std::vector<std::string> args = {"/usr/bin/python3", kSupportDir + "/webhook_sink.py", dir_ / "hooks.jsonl"};
    if (!secret.empty()) args.push_back(secret);
    child_.emplace(args, dir_ / "stdout.txt");
    eventually(
        [this] {
          std::ifstream in(dir_ / "stdout.txt");
          std::string word;
          in >> word >> port_;
          return word == "port" && port_ != 0;
        },
        std::chrono::seconds(20));
  }

  bool ready() const { return port_ != 0; }
  // "http://127.0.0.1:PORT{path}"; "/status/NNN" answers NNN.
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<json::Value> requests() const { return json_lines(dir_ / "hooks.jsonl"); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Child> child_;
};

}  // namespace quorvel::test
