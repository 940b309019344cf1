// The one reader of JSON request bodies. Refusals come back as plain text:
// 415 for a content type that is not JSON, 413 above 2 MiB, 400 for text
// that does not parse, 422 for JSON the body record rejects, the reasons
// ending "at line {} column {}" where reading stopped and, for a member's
// value, beginning with the member's path ("role: invalid type: …").
// Include it only where bodies are read: it pulls in the JSON library.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

// The largest request body the server takes in (2 MiB).
inline constexpr std::size_t kBodyLimit = 2097152;

inline constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBadJson = "Failed to parse the request body as JSON";
inline constexpr std::string_view kUnfitJson = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kTooLong = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kNotUtf8 = "Request body didn't contain valid UTF-8";

// application/json, or type application with a "+json" subtype; any case,
// parameters allowed.
bool json_content_type(std::string_view value);

// 413 kTooLong.
Reply too_long();

// The body parsed, or its 415, 413, 400 refusal, or the 422 of a key written
// twice in one object.
std::variant<json::Value, Reply> body_value(const Request& request);

// The 422 of a body `text` that parsed but did not read: `error` with the
// member path and position the `trail` of the read gives.
Reply unfit(std::string_view text, const result::Error& error, const record::Trail& trail);

// The body as UTF-8 text (any content type): 413, or 400 "Request body
// didn't contain valid UTF-8: …".
std::variant<std::string_view, Reply> body_text(const Request& request);

// The body read as the record R (its table's names, aliases, required keys).
template <class R>
std::variant<R, Reply> read_body(const Request& request) {
  auto value = body_value(request);
  if (auto* refusal = std::get_if<Reply>(&value)) return std::move(*refusal);
  record::Trail trail;
  R out{};
  result::Status read = result::ok();
  {
    record::Tracing tracing(trail);
    read = record::Codec<R>::read(std::get<json::Value>(value), out);
  }
  if (!read) return unfit(request.body, read.error(), trail);
  return out;
}

// An optional body: the record, or nothing when the body is absent or does
// not read (whatever the reason).
template <class R>
std::optional<R> read_optional_body(const Request& request) {
  auto read = read_body<R>(request);
  if (auto* out = std::get_if<R>(&read)) return std::move(*out);
  return std::nullopt;
}

}  // namespace quorvel::web
