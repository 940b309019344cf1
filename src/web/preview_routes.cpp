#include "web/preview_routes.hpp"

#include <fmt/format.h>

namespace quorvel::web {
namespace {

constexpr std::string_view kMjpegSuffix = ".mjpg";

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

}  // namespace quorvel::web
