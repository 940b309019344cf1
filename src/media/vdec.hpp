// Decoded pictures and the OpenH264 software H.264 decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"

class ISVCDecoder;

namespace quorvel::vdec {

// One decoded picture as tight I420: the Y plane (width x height), then U and
// V (width/2 x height/2 each, rounded down), rows back to back.
struct DecodedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool interlaced = false;  // coded as two fields woven into one frame

  bool operator==(const DecodedFrame&) const = default;
};

// A decoded picture with its 90 kHz timestamp.
using TimedFrame = std::pair<DecodedFrame, std::uint64_t>;

// One planar 4:2:0 picture as a decoder library hands it out: plane starts,
// the luma row stride and the chroma row stride (shared by U and V).
struct PlanarPicture {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t chroma_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size of a tight I420 picture: w*h + 2*(w/2)*(h/2).
std::size_t i420_size(std::uint32_t width, std::uint32_t height);

// Copies a picture into one tight I420 buffer allocated at its final size.
DecodedFrame pack(const PlanarPicture& picture);

// The OpenH264 decoder, with the library's default decoding parameters. Used
// by one thread at a time.
class VideoDecoder {
 public:
  // Error: "openh264 decoder: {}".
  static result::Result<VideoDecoder> make();

  // Feeds one Annex B access unit with its 90 kHz presentation time; nothing
  // when no picture is ready (or it is smaller than 2 x 2). The picture that
  // comes out is in display order and carries the time given with the unit
  // that coded it, which with B-frames is not this unit. Error: "decode: {}";
  // the next call goes on.
  result::Result<std::optional<TimedFrame>> decode(std::span<const std::uint8_t> access_unit,
                                                   std::uint64_t pts = 0);

  // Drains the pictures still held (end of stream), in the library's order,
  // each with its own time. Error: "flush: {}".
  result::Result<std::vector<TimedFrame>> flush();

 private:
  struct Close {
    void operator()(ISVCDecoder* d) const;
  };
  explicit VideoDecoder(ISVCDecoder* d) : decoder_(d) {}

  std::unique_ptr<ISVCDecoder, Close> decoder_;
};

}  // namespace quorvel::vdec
