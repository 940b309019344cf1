// The central status area's grids as tables over snapshots.

#include "ui/grids.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::ui {
namespace {

// The row of a grid with this label; an empty row when the grid has none.
Row find(const std::vector<Row>& rows, const std::string& label) {
  for (const auto& r : rows) {
    if (r.label == label) return r;
  }
  return {};
}

struct Case {
  const char* name;
  std::function<void(engine::Stats&)> set;
  Row row;
};

TEST(Grids, EncoderInput) {
  for (const Case& c : {
           Case{"no video", [](engine::Stats&) {}, {"NDI", "no video", kRed}},
           Case{"connected", [](engine::Stats& s) { s.ndi_connected = true; }, {"NDI", "connected", kGreen}},
           Case{"no raster", [](engine::Stats&) {}, {"Raster", "—", {}}},
           Case{"29.97",
                [](engine::Stats& s) {
                  s.width = 1920;
                  s.height = 1080;
                  s.source_format = "UYVY";
                  s.fps_n = 30000;
                  s.fps_d = 1001;
                },
                {"Raster", "1920×1080 UYVY @ 29.970", {}}},
           Case{"no fps_d", [](engine::Stats& s) { s.width = 1, s.height = 1, s.fps_n = 25, s.fps_d = 0; },
                {"Raster", "1×1  @ 25.000", {}}},
           Case{"interlaced", [](engine::Stats& s) { s.source_scan = "interlaced tff"; },
                {"Scan", "interlaced tff", kAmber}},
           Case{"dropped", [](engine::Stats& s) { s.video_dropped = 3; }, {"Dropped (capture)", "3", kAmber}},
           Case{"no audio", [](engine::Stats&) {}, {"Audio", "—", {}}},
           Case{"silent audio",
                [](engine::Stats& s) {
                  s.audio_rate = 48000;
                  s.audio_channels = 2;
                  s.audio_peak_dbfs = {-60.0, -3.0};
                },
                {"Audio peak", "-60.0 / -3.0 dBFS", kAmber}},
           Case{"quiet without audio", [](engine::Stats& s) { s.audio_peak_dbfs = {-90.0, -90.0}; },
                {"Audio peak", "-90.0 / -90.0 dBFS", {}}},
       }) {
    engine::Stats s;
    c.set(s);
    EXPECT_EQ(find(encoder_input_rows(s), c.row.label), c.row) << c.name;
  }
}

TEST(Grids, EncoderClocks) {
  for (const Case& c : {
           Case{"offset 40.0", [](engine::Stats& s) { s.av_offset_ms = 40.0; }, {"A/V offset", "+40.0 ms", kGreen}},
           Case{"offset 40.1", [](engine::Stats& s) { s.av_offset_ms = 40.1; }, {"A/V offset", "+40.1 ms", kAmber}},
           Case{"offset -40.1", [](engine::Stats& s) { s.av_offset_ms = -40.1; }, {"A/V offset", "-40.1 ms", kAmber}},
           Case{"locked", [](engine::Stats& s) { s.clock_reference = "PTP", s.clock_locked = true; },
                {"Reference", "PTP · output locked", {}}},
           Case{"unlocked has no drift row", [](engine::Stats& s) { s.source_drift_ppm = 500; }, {}},
           Case{"drift", [](engine::Stats& s) { s.clock_locked = true, s.source_drift_ppm = 101; },
                {"Source vs reference", "+101 ppm", kAmber}},
           Case{"steps", [](engine::Stats& s) { s.pacer.clock_steps = 1; }, {"Clock steps", "1", kRed}},
       }) {
    engine::Stats s;
    c.set(s);
    const std::string label = c.row.label.empty() ? "Source vs reference" : c.row.label;
    EXPECT_EQ(find(encoder_clock_rows(s), label), c.row) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::ui
