// How the API answers a controller result, and the two request readers of
// the channel- and block-scoped handlers: which channel (`Ch`) and which
// block (`Blk`) a request is about. Pure functions over a small reply
// record; the HTTP server sends it as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace quorvel::web {

// One reply: a status code and its body, a JSON object written compact
// (members in ascending key order), sent with kContentType.
struct Reply {
  std::uint16_t status = 200;
  std::string body;

  bool operator==(const Reply&) const = default;
};

inline constexpr std::string_view kContentType = "application/json";

// The error prefixes that carry meaning.
inline constexpr std::string_view kLockedPrefix = "LOCKED:";
inline constexpr std::string_view kNoChannelPrefix = "no channel ";

// 200 {"ok":true}.
Reply success();
// A controller failure: 403 {"error":"ERR_LOCKED","message": the text after
// every leading "LOCKED: "} for a text beginning "LOCKED:", else 400
// {"error": text}.
Reply refusal(const result::Error& error);
// As `refusal`, but a text beginning "no channel " is 404 {"error": text}.
Reply missing_channel_or_refusal(const result::Error& error);

// A controller result: `success` whatever detail it carried, else `refusal`.
template <class T>
Reply outcome(const result::Result<T>& result) {
  return result ? success() : refusal(result.error());
}

// The channel-scoped handlers' answer: as `outcome`, with the 404 of a
// missing channel.
template <class T>
Reply not_found_or(const result::Result<T>& result) {
  return result ? success() : missing_channel_or_refusal(result.error());
}

// The channel of a request.
struct Ch {
  std::uint32_t id = 1;

  // From the route's "channel" segment as the server decoded it (none when
  // the route has no such segment, or its segments could not be decoded),
  // else from the first "channel=" of the raw query (not decoded), else 1.
  // A refusal is the request's reply.
  static std::variant<Ch, Reply> of_request(std::optional<std::string_view> channel_segment,
                                            std::string_view raw_query);
};

// Trimmed, an optional "+" and decimal digits making 1..4294967295; else the
// 400 reply naming the text as received.
std::variant<std::uint32_t, Reply> parse_ch(std::string_view text);

// The block of a request: the route's "block" segment, copied unchecked.
struct Blk {
  std::string name;

  // Without the segment: 400 {"error":"no block in the path"}.
  static std::variant<Blk, Reply> of_request(std::optional<std::string_view> block_segment);
};

}  // namespace quorvel::web
