// A tap: one feed of a running block's programme (a decoder's output, a
// delay's aired pictures) into another block's input (a delay's ingest, an
// encoder's capture). The block that hands taps out keeps their sending ends
// and offers each a copy of every picture and audio block without waiting; a
// copy that does not fit is lost. Due SCTE cues ride in the picture's `cues`.
// A block's copies are made in buffers of its own pool, which the block fed
// hands its spent pictures back to, so a steady tap allocates nothing.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/pool.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::delay {

// Pictures and audio blocks a tap holds before copies are lost.
inline constexpr std::size_t kTapVideo = 8;
inline constexpr std::size_t kTapAudio = 64;

// The sending ends of one tap.
struct Tap {
  chan::Sender<ndi::VideoFrame> video_tx;
  chan::Sender<ndi::AudioFrame> audio_tx;
};

// The receiving ends of one tap: the input of the block it feeds.
struct Feed {
  chan::Receiver<ndi::VideoFrame> video;
  chan::Receiver<ndi::AudioFrame> audio;
  // Where spent pictures go back to; none when the feeding block keeps no
  // pool.
  pool::SharedBuffers pictures;
};

// The taps of one block. A tap stays in the list while the block runs, even
// after its receiver is gone (its copies are then not made).
class Taps {
 public:
  // `pictures`: the pool the feeding block makes its copies in, or none.
  explicit Taps(pool::SharedBuffers pictures = nullptr) : pictures_(std::move(pictures)) {}

  // A new tap, fed from the next offer on.
  Feed add();
  // Offers the item to every tap whose receiver is still there: a copy to
  // each but the last, which takes the item itself.
  void offer_video(ndi::VideoFrame frame);
  void offer_audio(ndi::AudioFrame block);
  // Taps handed out so far.
  std::size_t size() const;

 private:
  const pool::SharedBuffers pictures_;
  mutable std::mutex mutex_;
  std::vector<Tap> list_;
};

}  // namespace quorvel::delay
