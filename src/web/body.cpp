/*
 * Turns a request body into a JSON value or UTF-8 text, or into the plain-text refusal to send
 * instead. body_value checks content type, size, syntax and repeated keys in that order, so the
 * first failing check decides the status. For a body that parsed but did not fit its record, unfit
 * works back from the trail of the read to a place in the raw text, so it must be given the same
 * text that was parsed.
 */
#include "web/body.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvel::web {

namespace {

// The JSON library's "parse error at line L, column C: reason" as
// "reason at line L column C".
std::string parse_message(const std::string& text) {
  constexpr std::string_view kHead = "parse error at line ";
  std::string_view rest = text;
  if (!rest.starts_with(kHead)) return text;
  rest.remove_prefix(kHead.size());
  const std::size_t comma = rest.find(", column ");
  const std::size_t colon = rest.find(": ");
  // Text of another shape goes out unchanged. The order test also keeps the length computed below
  // from wrapping around.
  if (comma == std::string_view::npos || colon == std::string_view::npos || colon < comma) return text;
  const std::string_view line = rest.substr(0, comma);
  // For "1, column 5: bad" the comma is at 1 and the colon at 11, so the column starts at 10 and
  // is 11 - 1 - 9 = 1 character long.
  const std::string_view column = rest.substr(comma + 9, colon - comma - 9);
  return fmt::format("{} at line {} column {}", rest.substr(colon + 2), line, column);
}

std::string at(std::string_view text, std::size_t offset) {
  const auto [line, column] = json::line_column(text, offset);
  return fmt::format("at line {} column {}", line, column);
}

// Where reading stopped for what the trail records.
std::size_t stop_offset(std::string_view text, const record::Trail& trail) {
  const std::size_t last = text.empty() ? 0 : text.size() - 1;
  switch (trail.at) {
    case record::Trail::At::key: {
      // The later of the names the member was given under.
      const auto keys = json::keys_at(text, trail.path);
      int seen = 0;
      for (const auto& [key, quote] : keys) {
        // seen grows only on a matching key, so unrelated members in between do not count.
        if (std::find(trail.keys.begin(), trail.keys.end(), key) != trail.keys.end() && ++seen == 2) return quote;
      }
      return last;
    }
    case record::Trail::At::end: {
      const auto span = json::locate(text, trail.path);
      return span ? span->last : last;
    }
    case record::Trail::At::value: break;
  }
  const auto span = json::locate(text, trail.path);
  if (!span) return last;
  // A container is refused at its first bracket, before it is read.
  const char first = text[span->first];
  // In {"role":[]} the bracket is at offset 8 and 7 is returned; a body that is itself a container
  // stays at 0.
  if (first == '{' || first == '[') return span->first > 0 ? span->first - 1 : 0;
  return span->last;
}

}  // namespace

bool json_content_type(std::string_view value) {
  const std::string media = text::ascii_lower(text::trim(value.substr(0, value.find(';'))));
  const std::size_t slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  // The size test turns away a bare "+json" with nothing before the suffix.
  return subtype == "json" || (subtype.ends_with("+json") && subtype.size() > 5);
}

Reply too_long() { return text_reply(413, std::string(kTooLong)); }

std::variant<json::Value, Reply> body_value(const Request& request) {
  const auto type = request.header("content-type");
  if (!type || !json_content_type(*type)) return text_reply(415, std::string(kNotJson));
  if (request.body.size() > kBodyLimit) return too_long();
  auto value = json::parse(request.body);
  if (!value) return text_reply(400, fmt::format("{}: {}", kBadJson, parse_message(value.error().full())));
  if (auto repeat = json::first_repeat(request.body)) {
    record::Trail trail;
    trail.path = repeat->path;
    return text_reply(422, fmt::format("{}: {}duplicate field `{}` {}", kUnfitJson, trail.prefix(), repeat->key,
                                       at(request.body, repeat->offset)));
  }
  return std::move(*value);
}

Reply unfit(std::string_view text, const result::Error& error, const record::Trail& trail) {
  return text_reply(
      422, fmt::format("{}: {}{} {}", kUnfitJson, trail.prefix(), error.full(), at(text, stop_offset(text, trail))));
}

std::variant<std::string_view, Reply> body_text(const Request& request) {
  if (request.body.size() > kBodyLimit) return too_long();
  const std::string_view body = request.body;
  const std::size_t good = json::valid_utf8_prefix(body);
  // good is the length of the valid start, and so also the index of the first bad byte. The view
  // returned points into the request's body and must not outlive it.
  if (good == body.size()) return body;
  return text_reply(400, fmt::format("{}: invalid utf-8 sequence from index {}", kNotUtf8, good));
}

}  // namespace quorvel::web
