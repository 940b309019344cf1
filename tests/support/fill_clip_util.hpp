// Fill clip files made at test time: pictures encoded by ffmpeg, sound by
// ffmpeg's AAC encoder, multiplexed by the project's own TS writer so that
// every unit carries exactly the time the test gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/ts.hpp"
#include "support/audio_test_util.hpp"
#include "support/media_util.hpp"
#include "support/test_util.hpp"

namespace quorvel::test {

struct ClipSpec {
  bool hevc = false;
  std::string size = "160x90";
  std::vector<std::uint64_t> video_pts = {1000, 4600, 8200};  // one picture each, in file order
  std::optional<std::uint64_t> audio_pts;  // the first AAC frame's time; none: no sound
  double audio_seconds = 1.0;  // 1000 Hz tone at 48000 Hz, stereo
  std::string video_args;  // replaces the encoder arguments
  bool junk_before_packets = false;  // four bytes before every packet
  std::size_t null_packets = 0;  // stuffing after the tables
};

// Writes the clip as `dir`/`name`; its path, or "" when a tool failed.
inline std::string make_clip(const TempDir& dir, const std::string& name, const ClipSpec& spec) {
  const std::string es = dir / (name + (spec.hevc ? ".hevc" : ".h264"));
  const std::string args =
      !spec.video_args.empty() ? spec.video_args
      : spec.hevc ? "-c:v libx265 -pix_fmt yuv420p -x265-params aud=1:bframes=0:log-level=error -f hevc"
                  : "-c:v libx264 -pix_fmt yuv420p -profile:v baseline -bf 0 -x264-params aud=1 -f h264";
  if (!make_stream(es, spec.size, static_cast<int>(spec.video_pts.size()), args)) return "";
  const auto units = split_access_units(read_file(es), spec.hevc);
  if (units.size() != spec.video_pts.size()) return "";

  std::vector<std::vector<std::uint8_t>> aac;
  if (spec.audio_pts) {
    const std::string adts = dir / (name + ".aac");
    int code = -1;
    run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=" +
            std::to_string(spec.audio_seconds) + " -ac 2 -c:a aac -b:a 128k -f adts '" + adts + "' </dev/null",
        &code);
    if (code != 0) return "";
    aac = split_adts(read_file(adts));
    if (aac.empty()) return "";
  }

  ts::TsConfig cfg;
  cfg.video_stream_type = spec.hevc ? ts::kStreamTypeHevc : ts::kStreamTypeH264;
  ts::Muxer mux(cfg);
  std::vector<std::uint8_t> file = mux.psi_packets();
  for (std::size_t i = 0; i < spec.null_packets; ++i) {
    std::uint8_t packet[188] = {0x47, 0x1F, 0xFF, 0x10};
    file.insert(file.end(), packet, packet + 188);
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto p = mux.video(units[i], spec.video_pts[i], spec.video_pts[i], i == 0);
    file.insert(file.end(), p.data.begin(), p.data.end());
  }
  for (std::size_t i = 0; i < aac.size(); ++i) {
    const auto p = mux.audio(aac[i], *spec.audio_pts + 1920 * i);  // 1024 samples at 48 kHz
    file.insert(file.end(), p.data.begin(), p.data.end());
  }
  if (spec.junk_before_packets) {
    std::vector<std::uint8_t> spaced;
    for (std::size_t at = 0; at < file.size(); at += 188) {
      spaced.insert(spaced.end(), {0x00, 0x01, 0x02, 0x03});
      spaced.insert(spaced.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                    file.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    file = std::move(spaced);
  }
  const std::string path = dir / name;
  write_file(path, file);
  return path;
}

}  // namespace quorvel::test
