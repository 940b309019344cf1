// The helpers that remove material from the delay buffer and dissolve
// between pictures and sounds: plain functions on their arguments. The
// caller holds the buffer's lock around the two buffer helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "delay/censor_region.hpp"
#include "delay/clip.hpp"
#include "delay/delay.hpp"
#include "io/data.hpp"

namespace quorvel::delay {

// Removes the newest `n` slots (at most those held), counting their cues
// and metadata in `cues_cancelled` and their data messages in
// `data_cancelled` (and on the hub's route counters when a hub is given),
// and discards the pending payloads uncounted. Returns the newest `keep` of
// the removed frames, oldest first.
std::vector<clip::DumpFrame> drop_newest(Fifo& fifo, std::size_t n, std::size_t keep, data::DataHub* hub,
                                         std::uint64_t& cues_cancelled, std::uint64_t& data_cancelled);

// Discards the `n` oldest slots (at most those held) without airing them:
// their payloads go ahead with `carry_forward` and their bytes leave the
// count. Returns how many were discarded.
std::size_t discard_oldest(Fifo& fifo, std::size_t n);

// Puts the payloads of discarded frames in front of the oldest slot's own,
// or at the end of the pending payloads when no slot is held.
void carry_forward(Fifo& fifo, std::vector<Payload> payloads);

// A per-byte dissolve of two pictures of one raster, weight round(t × 256)
// towards `second`; a copy of `second` when their sizes differ.
std::vector<std::uint8_t> blend_video(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                      float t);
// The same into `out`, which holds as many bytes as both pictures.
void blend_video_into(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, float t,
                      std::span<std::uint8_t> out);

// A crossfade of two blocks with one weight, as long as the shorter; when
// one is empty, a copy of `second` from t = 0.5 on, else of `first`.
std::vector<std::int16_t> blend_audio(std::span<const std::int16_t> first, std::span<const std::int16_t> second,
                                      float t);

// Every sample times `gain`, clamped to 16 bits.
std::vector<std::int16_t> scale_audio(std::span<const std::int16_t> samples, float gain);

// Removes the censor regions that end at or before `position`; the others
// keep their order.
void expire_regions(std::vector<censor::Region>& regions, std::int64_t position);

}  // namespace quorvel::delay
