/*
 * Receives an NDI source on a thread of its own and leaves the newest conformed picture and a
 * bounded sound queue for other threads to take. The loop hands each captured frame to the video
 * or audio handler, and these share the picture, the sound and the last arrival time with the
 * readers, each under its own mutex. Only a requested stop ends the loop, so the owner must ask
 * for it before joining.
 */
#include "delay/ndi_fill.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "base/thread.hpp"

namespace quorvel::fill {
namespace {

constexpr std::uint32_t kCaptureTimeoutMs = 100;
constexpr auto kErrorPause = std::chrono::milliseconds(100);

}  // namespace

result::Result<std::pair<std::shared_ptr<NdiFill>, std::thread>> NdiFill::start(const ndi::Ndi& ndi,
                                                                                  std::string_view source,
                                                                                  const Raster& raster) {
  const std::string name(text::trim(source));
  auto receiver = ndi.receiver(name, kReceiverName);
  if (!receiver) return receiver.error();
  auto fill = std::make_shared<NdiFill>(name, raster);
  // The closure shares ownership, so the object outlives the loop even when its other holders let
  // go. It is mutable because the receiver is moved out of it.
  auto thread = thread::spawn("dfill-ndi", [fill, rx = std::move(receiver).value()]() mutable {
    fill->run(std::move(rx));
  });
  if (!thread) return thread.error();
  return std::pair(std::move(fill), std::move(thread).value());
}

bool NdiFill::ok() const {
  std::lock_guard lock(last_video_mutex_);
  if (!last_video_) return false;
  // The cast drops fractions: 1.9 s counts as 1 and passes, 2.0 s does not.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *last_video_);
  return elapsed.count() < 2;
}

Picture NdiFill::latest() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

void NdiFill::take_audio(std::size_t count, std::vector<std::int16_t>& out) {
  out.clear();
  {
    std::lock_guard lock(audio_mutex_);
    // With 1600 asked for and 1000 queued, 1000 are taken and 600 zeros follow, added after the
    // mutex is released.
    const std::size_t n = std::min(count, audio_.size());
    out.assign(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n));
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  out.resize(count, 0);
}

void NdiFill::on_video(const ndi::VideoFrame& frame) {
  if (frame.width != raster_.width || frame.height != raster_.height) {
    std::lock_guard lock(source_size_mutex_);
    const std::pair size(frame.width, frame.height);
    // Only the latest differing size is remembered, so pictures of the raster's size in between do
    // not cause a second line.
    if (source_size_ != size) {
      spdlog::info("delay fill: NDI source \"{}\" is {}x{} — conforming to {}x{}", source_, frame.width,
                   frame.height, raster_.width, raster_.height);
      source_size_ = size;
    }
  }
  // Conformed before locking, so readers wait only for a pointer to be replaced. A new vector per
  // picture leaves those already handed out unchanged.
  auto picture = std::make_shared<const std::vector<std::uint8_t>>(
      conform_i420(frame.data, frame.width, frame.height, raster_.width, raster_.height));
  {
    std::lock_guard lock(latest_mutex_);
    latest_ = std::move(picture);
  }
  {
    std::lock_guard lock(last_video_mutex_);
    last_video_ = std::chrono::steady_clock::now();
  }
  frames_.fetch_add(1);
}

void NdiFill::on_audio(const ndi::AudioFrame& frame) {
  if (frame.sample_rate != raster_.sample_rate) {
    rate_mismatch_.store(true);
    return;
  }
  rate_mismatch_.store(false);
  std::vector<std::int16_t> mapped;
  const std::vector<std::int16_t>* samples = &frame.samples;
  if (frame.channels != raster_.channels) {
    // The same rate on both sides means only the channels are mapped.
    mapped = conform_pcm(frame.samples, frame.sample_rate, frame.channels, frame.sample_rate, raster_.channels);
    samples = &mapped;
  }
  // One second of samples over all channels: 48000 Hz with 2 channels gives 96000. A negative rate
  // becomes 0 rather than a huge size.
  const std::size_t keep =
      static_cast<std::size_t>(std::max(raster_.sample_rate, 0)) * std::size_t{raster_.channels};
  std::lock_guard lock(audio_mutex_);
  audio_.insert(audio_.end(), samples->begin(), samples->end());
  // Drops from the front, so an unread queue keeps the newest sound: 98200 samples against 96000
  // lose the oldest 2200.
  if (audio_.size() > keep) audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(audio_.size() - keep));
}

void NdiFill::run(ndi::Receiver receiver) {
  while (!stop_.load()) {
    auto got = receiver.capture(kCaptureTimeoutMs);
    if (!got || std::holds_alternative<ndi::ErrorFrame>(*got)) {
      // Keeps a receiver that fails at once from spinning the thread; the capture is then tried
      // again.
      std::this_thread::sleep_for(kErrorPause);
      continue;
    }
    if (auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
      on_video(*v);
    } else if (auto* a = std::get_if<ndi::AudioFrame>(&*got)) {
      on_audio(*a);
    }
  }
}

}  // namespace quorvel::fill
