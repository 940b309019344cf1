// NDI fill: another NDI source kept connected while a fill set that takes its
// picture or sound is in force. Its thread "dfill-ndi" conforms every picture
// to the programme raster and queues the sound, so the fill player only takes
// the newest picture and the queued samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "delay/conform.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::fill {

// An I420 picture shared between its producer and the players holding it.
using Picture = std::shared_ptr<const std::vector<std::uint8_t>>;

class NdiFill {
 public:
  // The receiver name other NDI tools see.
  static constexpr std::string_view kReceiverName = "quorvel delay fill";

  // Connects to `source` (trimmed) and starts "dfill-ndi". The receiver's
  // error comes back unchanged, a refused thread as the system's error.
  static result::Result<std::pair<std::shared_ptr<NdiFill>, std::thread>> start(const ndi::Ndi& ndi,
                                                                                 std::string_view source,
                                                                                 const Raster& raster);

  NdiFill(std::string source, const Raster& raster) : source_(std::move(source)), raster_(raster) {}

  // A picture came less than 2 s ago (whole seconds).
  bool ok() const;
  // The newest picture, of the raster's size; none before the first.
  Picture latest() const;
  // Takes up to `count` samples from the front of the sound queue into
  // `out`, padding with zeros to `count`.
  void take_audio(std::size_t count, std::vector<std::int16_t>& out);
  // The source's sample rate differs from the raster's: its sound is dropped.
  bool rate_mismatch() const { return rate_mismatch_.load(); }
  std::uint64_t frames() const { return frames_.load(); }

  // Asks the thread to end; the owner joins it.
  void request_stop() { stop_.store(true); }

  const std::string& source() const { return source_; }
  const Raster& raster() const { return raster_; }

  // One received picture: conformed, stored as the newest and counted. The
  // first picture of each size that differs from the raster is logged.
  void on_video(const ndi::VideoFrame& frame);
  // One received sound block: queued (at most one second kept) when its rate
  // is the raster's, channels mapped to the raster's; else dropped.
  void on_audio(const ndi::AudioFrame& frame);

 private:
  void run(ndi::Receiver receiver);

  const std::string source_;
  const Raster raster_;
  mutable std::mutex latest_mutex_;
  Picture latest_;
  std::mutex audio_mutex_;
  std::deque<std::int16_t> audio_;
  mutable std::mutex last_video_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_video_;
  std::mutex source_size_mutex_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> rate_mismatch_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace quorvel::fill
