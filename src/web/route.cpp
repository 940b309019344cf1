/*
 * Gives handlers access to a request's headers and decoded segments, and converts between methods
 * and their words. Header and segment lookups return views into the request, which must outlive
 * them, while segment_text hands back a copy. The channel and block readers pass what segment
 * finds to Ch and Blk.
 */
#include "web/route.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvel::web {

namespace {

// Indexed by the value of `Method`, so the order must match the enum, with "OTHER" last.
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
  // One undecodable segment withholds them all, even those that decoded well.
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
  // Tested before the lookup because segment returns nothing in both cases, and each has its own
  // message.
  if (!request.segments_ok) return text_reply(400, "Invalid URL: a path segment is not UTF-8 once decoded");
  if (auto value = request.segment(name)) return std::string(*value);
  return text_reply(400, fmt::format("Invalid URL: no segment `{}`", name));
}

std::string channel_pattern(std::string_view pattern) {
  constexpr std::string_view kApi = "/api";
  // Doubled braces are fmt's escape for literal ones; a pattern without the "/api" prefix is
  // appended whole.
  return fmt::format("/api/channels/{{channel}}{}", pattern.substr(pattern.starts_with(kApi) ? kApi.size() : 0));
}

}  // namespace quorvel::web
