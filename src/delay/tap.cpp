#include "delay/tap.hpp"

#include <utility>

namespace quorvel::delay {

Feed Taps::add() {
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(kTapVideo);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(kTapAudio);
  {
    std::lock_guard lock(mutex_);
    list_.push_back(Tap{std::move(vtx), std::move(atx)});
  }
  return Feed{std::move(vrx), std::move(arx)};
}

void Taps::offer_video(const ndi::VideoFrame& frame) {
  std::lock_guard lock(mutex_);
  for (const Tap& tap : list_)
    if (!tap.video_tx.closed()) tap.video_tx.try_send(frame);
}

void Taps::offer_audio(const ndi::AudioFrame& block) {
  std::lock_guard lock(mutex_);
  for (const Tap& tap : list_)
    if (!tap.audio_tx.closed()) tap.audio_tx.try_send(block);
}

std::size_t Taps::size() const {
  std::lock_guard lock(mutex_);
  return list_.size();
}

}  // namespace quorvel::delay
