/*
 * Takes slots off either end of the delay buffer and mixes or scales raw picture bytes and audio
 * samples. The two ends treat side data differently: `drop_newest` cancels it, while
 * `discard_oldest` uses `carry_forward` to pass it to the next slot in line. Both keep the
 * buffer's byte count in step with its slots and hold it at 0 instead of letting it wrap.
 */
#include "delay/splice.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>
#include <variant>

namespace quorvel::delay {
namespace {

// A float sample clamped to 16 bits, truncated toward zero.
std::int16_t to_i16(float v) {
  // NaN is tested first because the clamp would let it through and its conversion to an integer is
  // undefined. 40000.0 gives 32767 and -1.9 gives -1.
  return std::isnan(v) ? 0 : static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

std::vector<clip::DumpFrame> drop_newest(Fifo& fifo, std::size_t n, std::size_t keep, data::DataHub* hub,
                                         std::uint64_t& cues_cancelled, std::uint64_t& data_cancelled) {
  const std::size_t m = std::min(n, fifo.slots.size());
  std::vector<clip::DumpFrame> kept;
  kept.reserve(std::min(m, keep));
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < m && !fifo.slots.empty(); ++i) {
    Slot slot = std::move(fifo.slots.back());
    fifo.slots.pop_back();
    // The size must be taken before the picture and audio are moved out below.
    removed += slot_bytes(slot);
    for (Payload& p : slot.payloads) {
      if (const auto* d = std::get_if<Payload::Data>(&p.item)) {
        ++data_cancelled;
        if (hub != nullptr) hub->cancel(d->message.route, 1);
      } else {
        ++cues_cancelled;
      }
    }
    // Slots arrive newest first, so the first `keep` are the ones wanted. With slots 1 to 5, n = 4
    // and keep = 2, this collects 5 and 4, and the reversal below returns 4, 5.
    if (kept.size() < keep) kept.push_back(clip::DumpFrame{std::move(slot.video), std::move(slot.audio)});
  }
  std::reverse(kept.begin(), kept.end());
  fifo.bytes = fifo.bytes > removed ? fifo.bytes - removed : 0;
  // This happens on each call, even when no slot was removed.
  fifo.pending_payloads.clear();
  return kept;
}

std::size_t discard_oldest(Fifo& fifo, std::size_t n) {
  std::size_t done = 0;
  for (; done < n && !fifo.slots.empty(); ++done) {
    Slot oldest = std::move(fifo.slots.front());
    fifo.slots.pop_front();
    const std::uint64_t held = slot_bytes(oldest);
    fifo.bytes = fifo.bytes > held ? fifo.bytes - held : 0;
    // The slot is already popped, so its payloads land on the next one. Discarding slots with
    // payloads a and b ahead of c gives a, b and then a, b, c: the order holds.
    carry_forward(fifo, std::move(oldest.payloads));
  }
  return done;
}

void carry_forward(Fifo& fifo, std::vector<Payload> payloads) {
  if (payloads.empty()) return;
  if (fifo.slots.empty()) {
    fifo.pending_payloads.insert(fifo.pending_payloads.end(), std::make_move_iterator(payloads.begin()),
                                 std::make_move_iterator(payloads.end()));
    return;
  }
  std::vector<Payload>& own = fifo.slots.front().payloads;
  // The slot's own payloads are appended to the older ones and the joined list is put back, so
  // older payloads are judged first.
  payloads.insert(payloads.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  own = std::move(payloads);
}

std::vector<std::uint8_t> blend_video(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                      float t) {
  if (first.size() != second.size()) return {second.begin(), second.end()};
  std::vector<std::uint8_t> out(first.size());
  blend_video_into(first, second, t, out);
  return out;
}

void blend_video_into(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, float t,
                      std::span<std::uint8_t> out) {
  // round() rounds halves away from zero; t outside 0..1 (or NaN) is held
  // to the nearest picture.
  const float weight = std::isnan(t) ? 0.0f : std::clamp(std::round(t * 256.0f), 0.0f, 256.0f);
  // The weight lies in 0..256, so 256 - w cannot wrap and 256 gives `second` exactly. For t =
  // 0.25, w is 64, and bytes 100 and 200 give (192 × 100 + 64 × 200) >> 8 = 125.
  const auto w = static_cast<std::uint32_t>(weight);
  // Bytes of `out` beyond the shortest span are left as they were.
  const std::size_t n = std::min({first.size(), second.size(), out.size()});
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(((256 - w) * first[i] + w * second[i]) >> 8);
}

std::vector<std::int16_t> blend_audio(std::span<const std::int16_t> first, std::span<const std::int16_t> second,
                                      float t) {
  const std::size_t k = std::min(first.size(), second.size());
  if (k == 0) {
    const auto from = t >= 0.5f ? second : first;
    return {from.begin(), from.end()};
  }
  std::vector<std::int16_t> out(k);
  for (std::size_t i = 0; i < k; ++i)
    out[i] = to_i16((1.0f - t) * static_cast<float>(first[i]) + t * static_cast<float>(second[i]));
  return out;
}

std::vector<std::int16_t> scale_audio(std::span<const std::int16_t> samples, float gain) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = to_i16(static_cast<float>(samples[i]) * gain);
  return out;
}

void expire_regions(std::vector<censor::Region>& regions, std::int64_t position) {
  // The end is exclusive: a region ending at 100 stays at position 99 and goes at 100.
  std::erase_if(regions, [position](const censor::Region& r) { return r.end <= position; });
}

}  // namespace quorvel::delay
