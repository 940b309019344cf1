/*
 * Builds the replies that handlers return and reads which channel or block a request is about.
 * JSON answers pass through json_reply and keep the record's default content type, while the text
 * and empty builders change it after construction. Controller errors are sorted by how their full
 * text begins: missing_channel_or_refusal tests its own prefix first and leaves the rest to
 * refusal. The request readers return either a value or a finished error reply, so callers must
 * test which one they hold.
 */
#include "web/reply.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::web {

namespace {

Reply reply(std::uint16_t status, const json::Value& body) { return json_reply(status, body); }

}  // namespace

std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const Header& h : headers) {
    // The view points into this reply's own header, so it ends with the reply or a change to
    // `headers`.
    if (text::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Reply json_reply(std::uint16_t status, const json::Value& body) {
  return Reply{status, json::to_text(body, json::Layout::compact)};
}

Reply error_reply(std::uint16_t status, std::string text) { return reply(status, json::Value{{"error", std::move(text)}}); }

Reply text_reply(std::uint16_t status, std::string text) {
  Reply r{status, std::move(text)};
  r.content_type = std::string(kTextType);
  return r;
}

Reply empty_reply(std::uint16_t status) {
  Reply r{status};
  r.content_type.clear();
  return r;
}

Reply success() { return reply(200, json::Value{{"ok", true}}); }

Reply refusal(const result::Error& error) {
  std::string text = error.full();
  if (!text.starts_with(kLockedPrefix)) return error_reply(400, std::move(text));
  // Every leading "LOCKED: " goes; a prefix without its space stays.
  constexpr std::string_view kSpaced = "LOCKED: ";
  // Views `text`, so it is copied before return: "LOCKED: LOCKED: busy" leaves "busy".
  std::string_view message = text;
  while (message.starts_with(kSpaced)) message.remove_prefix(kSpaced.size());
  return reply(403, json::Value{{"error", "ERR_LOCKED"}, {"message", std::string(message)}});
}

Reply missing_channel_or_refusal(const result::Error& error) {
  std::string text = error.full();
  if (text.starts_with(kNoChannelPrefix)) return error_reply(404, std::move(text));
  return refusal(error);
}

std::variant<std::uint32_t, Reply> parse_ch(std::string_view text) {
  std::string_view digits = text::trim(text);
  // from_chars accepts no plus sign, so one is dropped; "++5" still fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t id = 0;
  if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9') {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Each test catches a different input: 4294967296 overflows, "12a" stops short of the end, and
    // "0" is below 1.
    if (ec == std::errc() && end == digits.data() + digits.size() && id >= 1) return id;
  }
  return error_reply(400, fmt::format("channel must be a number 1 or more, not \"{}\"", text));
}

std::variant<Ch, Reply> Ch::of_request(std::optional<std::string_view> channel_segment, std::string_view raw_query) {
  const auto parsed = [](std::string_view text) -> std::variant<Ch, Reply> {
    auto id = parse_ch(text);
    if (auto* reply = std::get_if<Reply>(&id)) return std::move(*reply);
    return Ch{std::get<std::uint32_t>(id)};
  };
  // A segment decides alone: a bad one is refused without a look at the query.
  if (channel_segment) return parsed(*channel_segment);
  for (std::size_t start = 0; start < raw_query.size();) {
    // With no further "&" the end is clamped to the size, so the next start lies past it and the
    // loop stops.
    const std::size_t end = std::min(raw_query.find('&', start), raw_query.size());
    const std::string_view piece = raw_query.substr(start, end - start);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == "channel") {
      // The first match is final even when malformed: "channel=" gives a 400, not channel 1.
      return parsed(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return Ch{};
}

std::variant<Blk, Reply> Blk::of_request(std::optional<std::string_view> block_segment) {
  if (!block_segment) return error_reply(400, "no block in the path");
  return Blk{std::string(*block_segment)};
}

}  // namespace quorvel::web
