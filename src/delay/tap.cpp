/*
 * Fans pictures and audio blocks out to pairs of bounded queues. `add` stores the sending ends and
 * returns the receiving ones; the offers walk the same list under the same mutex and use
 * `try_send`, so a full queue does not hold up the others.
 */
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
  return Feed{std::move(vrx), std::move(arx), pictures_};
}

namespace {

// `item` into every open queue that `queue_of` picks from `list`; copies for
// all but the last open one.
template <class T, class Pick>
void offer_all(const std::vector<Tap>& list, Pick queue_of, T item) {
  const chan::Sender<T>* last = nullptr;
  for (const Tap& tap : list) {
    const chan::Sender<T>& queue = queue_of(tap);
    if (queue.closed()) continue;
    // Sending lags one step behind the scan, so the last open queue is known when the loop ends
    // and takes the item by move. Three open taps cost two copies, one costs none.
    if (last != nullptr) last->try_send(item);
    last = &queue;
  }
  if (last != nullptr) last->try_send(std::move(item));
}

}  // namespace

void Taps::offer_video(ndi::VideoFrame frame) {
  std::lock_guard lock(mutex_);
  offer_all(list_, [](const Tap& t) -> const chan::Sender<ndi::VideoFrame>& { return t.video_tx; }, std::move(frame));
}

void Taps::offer_audio(ndi::AudioFrame block) {
  std::lock_guard lock(mutex_);
  offer_all(list_, [](const Tap& t) -> const chan::Sender<ndi::AudioFrame>& { return t.audio_tx; }, std::move(block));
}

std::size_t Taps::size() const {
  std::lock_guard lock(mutex_);
  return list_.size();
}

}  // namespace quorvel::delay
