// The picture masks of the delay's video censor: a box blur and a mosaic of
// one 8-bit plane, and the masking of a whole I420 frame with them. Pure
// computation on the buffers handed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::censor {

// Box-blurs a width × height plane (rows of `width` bytes) in place with a
// centred window of 2 × radius + 1 samples, edge samples repeated beyond the
// borders; a horizontal then a vertical pass of running sums, so the cost
// does not grow with the radius. Radius 0 or a plane under two samples wide
// changes nothing.
void blur_plane(std::span<std::uint8_t> plane, std::size_t width, std::size_t height, std::size_t radius);

// Replaces every block × block square of the plane (narrower or shorter at
// the right and bottom edges) by the mean of its samples, rounded down. The
// block edge is held within 2 and max(width, 2).
void mosaic_plane(std::span<std::uint8_t> plane, std::size_t width, std::size_t height, std::size_t block);

// The mask size on a picture `height` lines high: `strength` lines per 1080,
// rounded, held within 2 and height / 2. A picture under four lines high
// takes 2.
std::size_t mask_size(std::uint32_t height, std::uint32_t strength);

// The size the chroma planes use for a luma mask size: half, at least 1.
inline std::size_t chroma_size(std::size_t size) { return size / 2 > 0 ? size / 2 : 1; }

// A masked copy of the tight I420 frame `frame`: "blur", "solid" (black:
// Y 16, U and V 128) or, for any other word, "mosaic". Nothing when a side
// is 0 or the buffer is shorter than width × height × 3 / 2.
std::optional<std::vector<std::uint8_t>> mask_i420(std::span<const std::uint8_t> frame, std::uint32_t width,
                                                   std::uint32_t height, std::string_view mask,
                                                   std::uint32_t strength);

}  // namespace quorvel::censor
