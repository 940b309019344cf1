/*
 * Turns a channel's preview into an endless MJPEG reply. A request is resolved to channel, tap and
 * preview, then takes a place among the open streams, and the reply's stream carries a closure
 * that is asked again and again for the next part. That closure owns both the stream's state and
 * its place, so dropping it frees both.
 */
#include "web/preview_routes.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "control/controller.hpp"
#include "web/routes.hpp"

namespace quorvel::web {
namespace {

constexpr std::string_view kMjpegSuffix = ".mjpg";
constexpr std::chrono::milliseconds kPoll{50};

}  // namespace

// Strips repeatedly: "encoder.mjpg.mjpg" gives "encoder". The result points into the caller's
// text, which must outlive it.
std::string_view preview_tap(std::string_view segment) {
  while (segment.ends_with(kMjpegSuffix)) segment.remove_suffix(kMjpegSuffix.size());
  return segment;
}

std::string no_preview(std::string_view tap) {
  return fmt::format("no preview \"{}\" — delay|delay-pre|encoder|decoder", tap);
}

// The "--frame" line must match the boundary named in kMjpegType. Content-Length counts the JPEG
// alone, not the line break after it.
std::string mjpeg_chunk(const std::vector<std::uint8_t>& jpeg) {
  std::string chunk = fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpeg.size());
  chunk.reserve(chunk.size() + jpeg.size() + 2);
  chunk.append(jpeg.begin(), jpeg.end());
  chunk += "\r\n";
  return chunk;
}

std::optional<std::string> Mjpeg::next() {
  const preview::Preview::Latest latest = preview_->latest();
  // Only a difference in number counts, so pictures made between two polls are skipped: after 5, a
  // poll that finds 9 sends 9 and never 6 to 8. Number 0 reads as already sent, as last_seq_
  // starts there.
  if (latest.seq == last_seq_ || !latest.jpeg || latest.jpeg->empty()) return std::nullopt;
  last_seq_ = latest.seq;
  return mjpeg_chunk(*latest.jpeg);
}

// Gives its number back exactly once, on destruction, hence no copies. Owning the table's holder
// keeps the table alive until the last stream has ended.
struct PreviewPlaces::Place {
  Place(std::shared_ptr<PreviewPlaces> o, admission::Number n) : owner(std::move(o)), number(n) {}
  ~Place() { owner->table_.give_back(number); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  std::shared_ptr<PreviewPlaces> owner;
  admission::Number number;
};

// The constructor is private, so make_shared cannot reach it. A shared owner is required, because
// `take` calls shared_from_this.
std::shared_ptr<PreviewPlaces> PreviewPlaces::make(PreviewLimits limits) {
  return std::shared_ptr<PreviewPlaces>(new PreviewPlaces(limits));
}

std::shared_ptr<void> PreviewPlaces::take(const std::string& ip) {
  const auto placed = table_.admit(ip, 0, {}, {limits_.per_address, limits_.in_all});
  if (!placed.number) return nullptr;
  // Though typed as void, the handle still runs Place's destructor when its last copy goes.
  return std::make_shared<Place>(shared_from_this(), *placed.number);
}

Reply PreviewPlaces::refusal(const std::string& ip) const {
  // The address is looked at first, so when both bounds are reached the reply names the address's
  // own, which the caller can act on.
  if (table_.held(0, &ip) >= limits_.per_address) {
    return error_reply(503, fmt::format("too many preview streams from this address: at most {} at once; close one "
                                        "to open another",
                                        limits_.per_address));
  }
  return error_reply(503, fmt::format("too many preview streams: at most {} at once in all; try again once one "
                                      "has closed",
                                      limits_.in_all));
}

Reply mjpeg(std::shared_ptr<const preview::Preview> preview) {
  Reply reply(200);
  reply.content_type = std::string(kMjpegType);
  reply.headers = {{"Cache-Control", "no-cache, no-store"}, {"X-Accel-Buffering", "no"}};
  auto stream = std::make_shared<Stream>();
  stream->interval = kPoll;
  // An unchanged picture gives an empty chunk, which means nothing yet rather than the end of the
  // stream.
  stream->next = [state = std::make_shared<Mjpeg>(std::move(preview))] {
    return Chunk{state->next().value_or(std::string())};
  };
  reply.later = std::move(stream);
  return reply;
}

Reply preview_stream(const Request& request, PreviewPlaces& places) {
  auto ch = channel_of(request);
  if (auto* refused = std::get_if<Reply>(&ch)) return std::move(*refused);
  auto segment = segment_text(request, "tap");
  if (auto* refused = std::get_if<Reply>(&segment)) return std::move(*refused);
  const std::string_view tap = preview_tap(std::get<std::string>(segment));
  auto channel = request.controller->channel(std::get<Ch>(ch).id);
  if (!channel) return not_found_or(channel);
  auto preview = (*channel)->preview(tap);
  if (!preview) return error_reply(404, no_preview(tap));
  // Taken last, so a request for a wrong channel or tap never uses up a place.
  auto place = places.take(request.who.peer.ip);
  if (!place) return places.refusal(request.who.peer.ip);
  Reply reply = mjpeg(std::move(preview));
  // Held by the stream: given back when it ends.
  auto& stream = *std::get<std::shared_ptr<Stream>>(reply.later);
  // The old closure is moved into the new one before the assignment replaces it. The place is
  // captured only to live as long as the stream's closure.
  stream.next = [next = std::move(stream.next), place = std::move(place)] { return next(); };
  return reply;
}

Routes preview_routes(PreviewLimits limits) {
  // Both routes capture this one object, so their streams count together; another call would make
  // a separate set of bounds.
  const auto places = PreviewPlaces::make(limits);
  const auto stream = [places](const Request& request) { return preview_stream(request, *places); };
  return {
      Route(Method::get, "/preview/{tap}", Group::viewer, stream),
      Route(Method::get, "/preview/channels/{channel}/{tap}", Group::viewer, stream),
  };
}

Routes preview_routes() { return preview_routes(PreviewLimits{}); }

}  // namespace quorvel::web
