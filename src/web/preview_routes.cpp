#include "web/preview_routes.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "control/controller.hpp"

namespace quorvel::web {
namespace {

constexpr std::string_view kMjpegSuffix = ".mjpg";
constexpr std::chrono::milliseconds kPoll{50};

}  // namespace

std::string_view preview_tap(std::string_view segment) {
  while (segment.ends_with(kMjpegSuffix)) segment.remove_suffix(kMjpegSuffix.size());
  return segment;
}

std::string no_preview(std::string_view tap) {
  return fmt::format("no preview \"{}\" — delay|delay-pre|encoder|decoder", tap);
}

std::string mjpeg_chunk(const std::vector<std::uint8_t>& jpeg) {
  std::string chunk = fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpeg.size());
  chunk.reserve(chunk.size() + jpeg.size() + 2);
  chunk.append(jpeg.begin(), jpeg.end());
  chunk += "\r\n";
  return chunk;
}

std::optional<std::string> Mjpeg::next() {
  const preview::Preview::Latest latest = preview_->latest();
  if (latest.seq == last_seq_ || !latest.jpeg || latest.jpeg->empty()) return std::nullopt;
  last_seq_ = latest.seq;
  return mjpeg_chunk(*latest.jpeg);
}

Reply mjpeg(std::shared_ptr<const preview::Preview> preview) {
  Reply reply(200);
  reply.content_type = std::string(kMjpegType);
  reply.headers = {{"Cache-Control", "no-cache, no-store"}, {"X-Accel-Buffering", "no"}};
  auto stream = std::make_shared<Stream>();
  stream->interval = kPoll;
  stream->next = [state = std::make_shared<Mjpeg>(std::move(preview))] {
    return Chunk{state->next().value_or(std::string())};
  };
  reply.later = std::move(stream);
  return reply;
}

Reply preview_stream(const Request& request) {
  auto ch = channel_of(request);
  if (auto* refused = std::get_if<Reply>(&ch)) return std::move(*refused);
  auto segment = segment_text(request, "tap");
  if (auto* refused = std::get_if<Reply>(&segment)) return std::move(*refused);
  const std::string_view tap = preview_tap(std::get<std::string>(segment));
  auto channel = request.controller->channel(std::get<Ch>(ch).id);
  if (!channel) return not_found_or(channel);
  auto preview = (*channel)->preview(tap);
  if (!preview) return error_reply(404, no_preview(tap));
  return mjpeg(std::move(preview));
}

Routes preview_routes() {
  return {
      Route(Method::get, "/preview/{tap}", Group::viewer, preview_stream),
      Route(Method::get, "/preview/channels/{channel}/{tap}", Group::viewer, preview_stream),
  };
}

}  // namespace quorvel::web
