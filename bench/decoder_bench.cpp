// Picture timing at the decoder's NDI output: ffmpeg sends its moving
// testsrc2 (1280x720 at 30 fps, libx264 with its defaults, stereo AAC) over
// SRT on loopback to our decoder engine, which publishes it as an NDI
// source; the bench receives that source in this process and measures the
// gaps between the instants the decoder sent consecutive pictures. Run once
// without B-frames and once with 3 (libx264's default), so the figures read
// side by side. Also printed: pictures counted late, the audio/video offset,
// and pictures whose timecode did not step forward or whose frame rate was
// not the stream's.
//
//   decoder_bench [SECONDS]   (default 20 s per run)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "decoder/decoder.hpp"
#include "ndi/ndi.hpp"
#include "support/picture_timing.hpp"
#include "support/test_util.hpp"

namespace q = quorvel;
using namespace std::chrono_literals;

namespace {

constexpr int kFps = 30;

int run(const q::ndi::Ndi& ndi, int seconds, int bframes) {
  const std::uint16_t port = q::test::free_udp_port();
  const std::string name = "decoder-bench-" + std::to_string(getpid()) + "-" + std::to_string(bframes);
  q::config::DecoderConfig cfg;
  cfg.ndi_name = name;
  cfg.srt.mode = "listener";
  cfg.srt.port = port;
  cfg.srt.latency_ms = 120;
  cfg.timecode = "pts";
  auto stats = std::make_shared<q::decoder::SharedDecStats>();
  auto engine = q::decoder::DecEngine::start(cfg, ndi, stats, nullptr, q::config::ScteConfig{});
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().full().c_str());
    return 1;
  }
  const std::string url =
      "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120000&pkt_size=1316";
  q::test::Child peer(q::test::bframe_feed(url, "1280x720", kFps, seconds + 2, bframes));
  const auto seen = q::test::watch_pictures(ndi, q::ndi::local_source_name(name), std::size_t(seconds) * kFps,
                                            std::chrono::seconds(seconds + 20));
  double av_offset = 0;
  for (int i = 0; i < 3; ++i) {  // the record is written every 500 ms; take the last of a few
    std::this_thread::sleep_for(600ms);
    av_offset = stats->snapshot().av_offset_ms;
  }
  const q::decoder::DecStats s = stats->snapshot();
  (*engine)->stop();
  if (seen.size() < 2) {
    std::printf("B-frames %d: no pictures seen\n", bframes);
    return 1;
  }
  const auto gaps = q::test::picture_gaps_ms(seen);
  std::size_t backwards = 0, off_rate = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    backwards += seen[i].timecode <= seen[i - 1].timecode;
    off_rate += seen[i].fps_n != kFps || seen[i].fps_d != 1;
  }
  std::printf("B-frames %d: picture gaps p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms over %zu pictures; "
              "late %llu of %llu (%.1f %%); timecode not forward %zu; frame rate off %zu; a/v offset %.1f ms\n",
              bframes, q::test::percentile(gaps, 0.5), q::test::percentile(gaps, 0.9),
              q::test::percentile(gaps, 0.99), gaps.back(), seen.size(),
              static_cast<unsigned long long>(s.frames_late), static_cast<unsigned long long>(s.frames_out),
              s.frames_out == 0 ? 0.0 : 100.0 * static_cast<double>(s.frames_late) / static_cast<double>(s.frames_out),
              backwards, off_rate, av_offset);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  if (std::getenv("NDI_RUNTIME_DIR_V6") == nullptr) setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 1);
  auto ndi = q::ndi::Ndi::load();
  if (!ndi) {
    std::fprintf(stderr, "%s\n", ndi.error().full().c_str());
    return 2;
  }
  std::printf("decoder output timing: ffmpeg testsrc2 1280x720@%d (libx264, AAC) -> SRT loopback -> decoder "
              "engine (output delay %u ms) -> NDI receive, %d s per run\n",
              kFps, q::config::DecoderConfig{}.output_delay_ms, seconds);
  int rc = 0;
  for (const int bframes : {0, 3}) rc |= run(*ndi, seconds, bframes);
  return rc;
}
