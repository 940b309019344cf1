// The live previews: any of a channel's four preview pictures as an endless
// MJPEG stream (multipart/x-mixed-replace) that a browser shows in a plain
// image element. Each stream holds its own handle on the preview and sends
// each new picture once; a slow client sees fewer pictures, never a backlog.
// Streams hold connections for as long as they are watched, so they have
// bounds of their own, well below the server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/admission.hpp"
#include "media/preview.hpp"
#include "web/route.hpp"

namespace quorvel::web {

inline constexpr std::string_view kMjpegType = "multipart/x-mixed-replace; boundary=frame";

// The tap a path segment names: the segment without every trailing ".mjpg".
std::string_view preview_tap(std::string_view segment);

// "no preview \"{tap}\" — delay|delay-pre|encoder|decoder".
std::string no_preview(std::string_view tap);

// One picture as a part of the stream: its part header with the JPEG's
// length, the JPEG, and a line break.
std::string mjpeg_chunk(const std::vector<std::uint8_t>& jpeg);

// The state of one stream: the preview and the last picture sent.
class Mjpeg {
 public:
  explicit Mjpeg(std::shared_ptr<const preview::Preview> preview) : preview_(std::move(preview)) {}

  // The part of the preview's current picture when it is one not sent yet;
  // nothing before the first picture and while the picture is unchanged.
  std::optional<std::string> next();

 private:
  std::shared_ptr<const preview::Preview> preview_;
  std::uint64_t last_seq_ = 0;
};

// The stream reply of a preview: 200 with the MJPEG headers and a body that
// sends each new picture as one part, polled every 50 ms, never ending by
// itself.
Reply mjpeg(std::shared_ptr<const preview::Preview> preview);

// How many preview streams may be open at once: a console shows at most the
// four of its channel, and a browser keeps six connections to a server.
struct PreviewLimits {
  std::size_t per_address = 8;
  std::size_t in_all = 64;
};

// The places of open streams, per address and in all, in an admission
// table where nobody gives way. A place is held as long as the handle
// `take` gives is.
class PreviewPlaces : public std::enable_shared_from_this<PreviewPlaces> {
 public:
  static std::shared_ptr<PreviewPlaces> make(PreviewLimits limits);

  // A place for a stream of `ip`; nothing when the address or the server
  // holds its most already.
  std::shared_ptr<void> take(const std::string& ip);
  // The 503 of a stream beyond a bound, naming which.
  Reply refusal(const std::string& ip) const;

 private:
  struct Place;
  struct Standing {};
  explicit PreviewPlaces(PreviewLimits limits) : limits_(limits) {}

  PreviewLimits limits_;
  admission::Table<Standing> table_;
};

// GET /preview/{tap} (the "channel" query key, else channel 1) and GET
// /preview/channels/{channel}/{tap}: 404 for a channel or tap that does not
// exist; 503 {"error": …} beyond the places, naming the bound.
Reply preview_stream(const Request& request, PreviewPlaces& places);

// The rows of the two, sharing one set of places.
Routes preview_routes(PreviewLimits limits);

}  // namespace quorvel::web
