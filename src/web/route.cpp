#include "web/route.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvel::web {

namespace {

constexpr std::array<std::string_view, 8> kMethodWords = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS",
                                                           "OTHER"};

}  // namespace

std::string_view method_word(Method method) { return kMethodWords[static_cast<std::size_t>(method)]; }

Method method_of(std::string_view word) {
  for (std::size_t i = 0; i + 1 < kMethodWords.size(); ++i) {
    if (kMethodWords[i] == word) return static_cast<Method>(i);
  }
  return Method::other;
}

bool is_loopback(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address seen through a dual-stack socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::headers_named(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (text::iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::optional<std::string_view> Request::segment(std::string_view name) const {
  if (!segments_ok) return std::nullopt;
  const auto it = segments.find(name);
  if (it == segments.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::variant<Ch, Reply> channel_of(const Request& request) {
  return Ch::of_request(request.segment("channel"), request.query);
}

std::variant<Blk, Reply> block_of(const Request& request) { return Blk::of_request(request.segment("block")); }

std::variant<std::string, Reply> segment_text(const Request& request, std::string_view name) {
  if (!request.segments_ok) return text_reply(400, "Invalid URL: a path segment is not UTF-8 once decoded");
  if (auto value = request.segment(name)) return std::string(*value);
  return text_reply(400, fmt::format("Invalid URL: no segment `{}`", name));
}

std::string channel_pattern(std::string_view pattern) {
  constexpr std::string_view kApi = "/api";
  return fmt::format("/api/channels/{{channel}}{}", pattern.substr(pattern.starts_with(kApi) ? kApi.size() : 0));
}

}  // namespace quorvel::web
