// What the account and configuration route tests share: curl as their
// peer (one call of the real client, its status, headers and body read back
// from files) and the audit entries of one action.
#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/audit.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace quorvel::test {

// curl's header file (-D) read into the status and headers of `reply`; a
// later status line (after "100 Continue") starts the reply again.
inline void read_curl_head(const std::string& file, HttpReply& reply) {
  const auto bytes = read_file(file);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      reply.headers.clear();
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
  }
}

// A file name in `dir` no other call uses.
inline std::string curl_file(const std::string& dir, const char* what) {
  static std::atomic<unsigned> calls{0};
  return fmt::format("{}/curl-{}.{}", dir, calls++, what);
}

// Runs `curl -s {args}` with its headers and body written to files in
// `dir`; the reply (status 0 when curl got none). Safe from several threads.
inline HttpReply curl(const std::string& dir, const std::string& args) {
  const std::string head = curl_file(dir, "head");
  const std::string body = curl_file(dir, "body");
  run(fmt::format("curl -s -D {} -o {} {}", head, body, args));
  HttpReply reply;
  read_curl_head(head, reply);
  const auto bytes = read_file(body);
  reply.body.assign(bytes.begin(), bytes.end());
  return reply;
}

// As `curl`, the body saved by curl itself in `into` under the name the
// reply's Content-Disposition gives (-J -O); the reply's body stays empty.
inline HttpReply curl_download(const std::string& dir, const std::string& args, const std::string& into) {
  const std::string head = curl_file(dir, "head");
  run(fmt::format("curl -s -D {} -J -O --output-dir {} {}", head, into, args));
  HttpReply reply;
  read_curl_head(head, reply);
  return reply;
}

// The entries of exactly `action`, newest first.
inline std::vector<audit::Entry> audited(audit::Audit& log, const std::string& action) {
  audit::Query q;
  q.action = action;
  q.limit = 1000;
  std::vector<audit::Entry> out;
  for (auto& e : log.query(q)) {
    if (e.action == action) out.push_back(e);
  }
  return out;
}

}  // namespace quorvel::test
