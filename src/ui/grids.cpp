#include "ui/grids.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorvel::ui {

namespace {

constexpr const char* kNone = "—";

std::optional<Colour> when(bool condition, Colour colour) {
  return condition ? std::optional(colour) : std::nullopt;
}

}  // namespace

std::vector<Row> encoder_input_rows(const engine::Stats& s) {
  const double fps = static_cast<double>(s.fps_n) / std::max(s.fps_d, 1);
  return {
      {"NDI", s.ndi_connected ? "connected" : "no video", s.ndi_connected ? kGreen : kRed},
      {"Raster",
       s.width == 0 ? kNone : fmt::format("{}×{} {} @ {:.3f}", s.width, s.height, s.source_format, fps), {}},
      {"Scan", s.source_scan.empty() ? kNone : s.source_scan, when(s.source_scan.starts_with("interlaced"), kAmber)},
      {"Frames in", fmt::format("{:.2f} fps · {}", s.fps_in, s.frames_in), {}},
      {"Dropped (capture)", std::to_string(s.video_dropped), when(s.video_dropped > 0, kAmber)},
      {"Audio",
       s.audio_rate <= 0 ? kNone
                         : fmt::format("{} ch @ {} Hz · {} blocks", s.audio_channels, s.audio_rate, s.audio_blocks_in),
       {}},
      {"Audio peak", fmt::format("{:.1f} / {:.1f} dBFS", s.audio_peak_dbfs[0], s.audio_peak_dbfs[1]),
       when(s.audio_peak_dbfs[0] <= -60.0 && s.audio_rate > 0, kAmber)},
  };
}

std::vector<Row> encoder_clock_rows(const engine::Stats& s) {
  std::vector<Row> rows{
      {"Video clock", fmt::format("{:.2f} s", s.video_clock_s), {}},
      {"Audio clock", fmt::format("{:.2f} s", s.audio_clock_s), {}},
      {"A/V offset", fmt::format("{:+.1f} ms", s.av_offset_ms), std::abs(s.av_offset_ms) > 40.0 ? kAmber : kGreen},
      {"Silence inserted", fmt::format("{:.0f} ms", s.silence_inserted_ms), when(s.silence_inserted_ms > 0, kAmber)},
      {"Audio trimmed", fmt::format("{:.0f} ms", s.audio_trimmed_ms), when(s.audio_trimmed_ms > 0, kAmber)},
      {"Reference", s.clock_reference + (s.clock_locked ? " · output locked" : ""), {}},
      {"System vs host", fmt::format("{:+.1f} ppm", s.ref_vs_host_ppm),
       when(std::abs(s.ref_vs_host_ppm) > 50.0, kAmber)},
  };
  if (s.clock_locked) {
    rows.push_back({"Source vs reference", fmt::format("{:+.0f} ppm", s.source_drift_ppm),
                    when(std::abs(s.source_drift_ppm) > 100.0, kAmber)});
    rows.push_back({"Repeats / drops", fmt::format("{} / {}", s.genlock_repeats, s.genlock_drops),
                    when(s.genlock_repeats > 0 || s.genlock_drops > 0, kAmber)});
  }
  rows.push_back({"Clock steps", std::to_string(s.pacer.clock_steps), when(s.pacer.clock_steps > 0, kRed)});
  return rows;
}

}  // namespace quorvel::ui
