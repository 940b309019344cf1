// A small HTTP/1.1 client for the web tests: one request on a fresh
// loopback connection ("Connection: close"), the reply read to its end
// within a deadline. Raw sockets, so a test also sends what a well-behaved
// client never would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::test {

struct HttpReply {
  int status = 0;  // 0: no reply within the deadline
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        out.push_back(v);
      }
    }
    return out;
  }
};

// A TCP connection to 127.0.0.1:`port`, from the loopback address `from`
// (another of 127.0.0.0/8 stands for another machine), with a receive
// buffer of `receive_buffer` bytes when not 0; -1 when refused.
inline int connect_loopback(std::uint16_t port, const char* from = nullptr, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes or `limit` passes.
inline std::string read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A reply's text taken apart (a chunked body is joined).
inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const std::size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    at = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  if (r.header("transfer-encoding") == "chunked") {
    std::string joined;
    std::size_t p = 0;
    while (p < body.size()) {
      const std::size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(body.substr(p, eol - p), nullptr, 16);
      if (size == 0) break;
      joined += body.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
    body = joined;
  }
  r.body = std::move(body);
  return r;
}

// One request: `headers` are whole lines ("Cookie: a=b"); Host (unless
// `headers` give one) and Connection: close are added, and Content-Length
// when there is a body.
inline HttpReply http(std::uint16_t port, std::string_view method, std::string_view target,
                      const std::vector<std::string>& headers = {}, std::string_view body = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20), const char* from = nullptr) {
  const int fd = connect_loopback(port, from);
  if (fd < 0) return {};
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  const bool own_host = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
    return h.size() >= 5 && std::equal(h.begin(), h.begin() + 5, "host:", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
  if (!own_host) text += "Host: 127.0.0.1\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  HttpReply r = parse_reply(read_all(fd, limit));
  ::close(fd);
  return r;
}

}  // namespace quorvel::test
