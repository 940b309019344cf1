// Block previews: a small JPEG of a stream's newest picture, refreshed a few
// times a second at most and only while someone watches it; the mean
// brightness and the motion between pictures that the black and frozen
// video alarms judge, measured at that rate whether or not anyone watches;
// and the audio meter the status records carry.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvel::preview {

// Peak and RMS levels of the first two channels, in dBFS (floor -100).
struct Meter {
  std::array<double, 2> peak_dbfs{-100.0, -100.0};
  std::array<double, 2> rms_dbfs{-100.0, -100.0};

  bool operator==(const Meter&) const = default;
};

// JSON: {"peak_dbfs":[left,right],"rms_dbfs":[left,right]}.
result::Status read_json(const json::Value& value, Meter& out);
void write_json(json::Sink& sink, const Meter& meter);

// Measures interleaved signed 16-bit samples of `channels` channels.
Meter meter_i16(std::span<const std::int16_t> samples, std::uint32_t channels);

// How long one call of `Preview::latest` keeps the preview watched. A
// reader that polls more often than this (the MJPEG streams poll every
// 50 ms) keeps the thumbnails coming; once the last one stops, they stop.
inline constexpr std::chrono::seconds kWatchWindow{2};

// The preview of one video stream: one producer thread pushes every picture,
// any number of readers take the latest JPEG and the activity.
//
// The preview takes at most one picture per interval. Each one taken is
// measured for the activity; it is also scaled down and encoded as the
// latest JPEG, but only while the preview is watched (`latest` was asked
// for within kWatchWindow). A reader that comes after an unwatched spell is
// not handed the JPEG left from before it: it gets none until the next
// picture taken, at most one interval later, brings a fresh one.
class Preview {
 public:
  using Jpeg = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct Latest {
    std::uint64_t seq = 0;  // JPEGs produced so far
    Jpeg jpeg;              // empty before the first JPEG, and after an unwatched spell until the next
  };
  struct Activity {
    std::uint64_t samples = 0;
    double mean_luma = 0.0;  // 0..255 luma code values
    double motion = 0.0;     // mean absolute change per grid cell, 0..255
  };

  // A preview of about `target_width` pixels, taking at most `max_rate`
  // pictures a second (at least one every two seconds).
  static std::shared_ptr<Preview> make(std::uint32_t target_width, double max_rate);

  // Offers one tight I420 picture; cheap when it is not taken, and taken
  // without a JPEG while nobody watches. Never fails.
  void push_i420(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data);

  // The latest JPEG; the call itself keeps the preview watched.
  Latest latest() const;
  Activity activity() const;
  // Size of the last JPEG made.
  std::pair<std::uint32_t, std::uint32_t> thumb_size() const;
  std::chrono::steady_clock::duration interval() const { return interval_; }

 private:
  Preview(std::uint32_t target_width, std::chrono::steady_clock::duration interval);

  struct Inner {
    std::vector<std::uint8_t> grid;  // the previous activity grid, one luma per cell
    std::chrono::steady_clock::time_point last;
    Jpeg jpeg;
    std::uint64_t seq = 0;
    std::uint32_t thumb_width = 0;
    std::uint32_t thumb_height = 0;
    Activity activity;
  };

  // Whether `latest` was asked for within kWatchWindow before `now`; under
  // mutex_.
  bool watched(std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  Inner inner_;  // under mutex_
  // Under mutex_, kept by the readers: when `latest` was last asked for
  // (none before the first time), and whether the JPEG held was made before
  // an unwatched spell.
  mutable std::optional<std::chrono::steady_clock::time_point> asked_;
  mutable bool stale_ = false;
  const std::uint32_t target_width_;
  const std::chrono::steady_clock::duration interval_;
};

}  // namespace quorvel::preview
