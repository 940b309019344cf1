// What a handler answers: a reply record the server sends as it stands, or
// carries out over time (after a pause, polled until ready, as a stream of
// chunks, from a file); how the API answers a controller result; and the two
// request readers of the channel- and block-scoped handlers: which channel
// (`Ch`) and which block (`Blk`) a request is about. Pure functions over
// plain records: nothing here knows the HTTP library.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvel::web {

// One header line.
struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

inline constexpr std::string_view kContentType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

struct Reply;

// A reply asked again every `interval` until it is ready (the sync
// long-poll): `ready` runs on a worker, must not block, and returns the
// reply once there is one, which is sent as it stands (its own waits are
// not carried out). Its deadline is its own business.
struct Poll {
  std::chrono::milliseconds interval{250};
  std::function<std::optional<Reply>()> ready;
};

// One step of a stream: bytes to send (none: nothing yet), or the end.
struct Chunk {
  std::string bytes;
  bool end = false;
};

// A body sent piece by piece (the previews): `next` runs on a worker, must
// not block, and is asked again `interval` after each answer. The stream ends
// at its end, or when the client goes away (seen at the next ask even while
// nothing is sent) or stops reading (then `next` is simply not asked again
// and is destroyed).
struct Stream {
  std::chrono::milliseconds interval{50};
  std::function<Chunk()> next;
};

// A body read from disk as it is sent (the clips), each piece within the
// write timeout. Only a regular file is sent, and a symbolic link is not
// followed: a file that cannot be opened so is answered 404 {"error":
// "cannot open {path}: {reason}"}.
struct File {
  std::filesystem::path path;
};

// One reply: a status code, headers and a body. `content_type` is sent
// unless empty (an empty body is sent without one).
struct Reply {
  Reply() = default;
  Reply(std::uint16_t status_code, std::string body_text = {})
      : status(status_code), body(std::move(body_text)) {}

  std::uint16_t status = 200;
  std::string body;
  std::string content_type = std::string(kContentType);
  std::vector<Header> headers;  // further headers, in order (Set-Cookie, Location, ...)
  // A constant of the program sent in place of `body`, never copied.
  std::string_view constant;
  // Sent only after this pause, without holding a worker.
  std::chrono::milliseconds pause{0};
  // In place of the body: a reply polled until ready, a stream or a file
  // (with this reply's status and headers for the stream and the file).
  std::variant<std::monostate, std::shared_ptr<Poll>, std::shared_ptr<Stream>, File> later;

  bool operator==(const Reply& o) const {
    return status == o.status && body == o.body && content_type == o.content_type && headers == o.headers &&
           constant == o.constant && pause == o.pause && later.index() == o.later.index();
  }

  // The value of the first header `name` (ASCII case ignored), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// `body` written in the project's compact text: members in ascending byte
// order at every depth, floats that are not finite as null.
Reply json_reply(std::uint16_t status, const json::Value& body);
// {"error": text}.
Reply error_reply(std::uint16_t status, std::string text);
// A plain-text body ("text/plain; charset=utf-8").
Reply text_reply(std::uint16_t status, std::string text);
// No body and no content type.
Reply empty_reply(std::uint16_t status);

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
