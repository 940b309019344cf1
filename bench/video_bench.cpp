// Software video encode speed in frames per second per core (frames over
// the CPU seconds of every thread), for OpenH264 and x265 at 720p and 1080p,
// beside ffmpeg's encode of the same pictures at the same settings. The
// counters "ours_fps_core", "ffmpeg_fps_core" and "ratio" (ours / ffmpeg)
// stand side by side on one line per case.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "media/hevc_x265.hpp"
#include "media/venc.hpp"

namespace {

using namespace quorvel;

constexpr int kDistinct = 10;  // distinct pictures, cycled
constexpr int kFrames = 60;
constexpr std::uint32_t kKbps = 6000;
// At 25 fps this gives 50 pictures, the figure written out as -g 50 and keyint=50 in the ffmpeg
// commands. Change them together or the two sides no longer match.
constexpr float kGopSeconds = 2.0f;

// User plus system time in seconds. RUSAGE_SELF sums all threads of this process, while
// RUSAGE_CHILDREN counts only children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Planar 4:2:0: w * h luma bytes, then two quarter-size chroma planes, so 1280x720 takes 1,382,400
// bytes. Width and height must be even. The 7 * n term shifts the luma pattern so that successive
// pictures differ, and the cast wraps values to 8 bits.
std::vector<std::vector<std::uint8_t>> pictures(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int n = 0; n < kDistinct; ++n) {
    std::vector<std::uint8_t> pic(std::size_t{w} * h * 3 / 2);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        pic[std::size_t{y} * w + x] = static_cast<std::uint8_t>((x * 3 + y * 2 + 7 * n) ^ (x * y >> 6));
    // Chroma stays between 128 and 140, close to neutral grey.
    for (std::size_t i = std::size_t{w} * h; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(128 + (i % 13));
    out.push_back(std::move(pic));
  }
  return out;
}

// Divides by CPU time rather than elapsed time, so an encoder that spreads over several threads
// gains nothing from it. The caller builds the encoder first, which keeps its construction out of
// the figure. A single failed encode gives 0 for the whole run.
template <class Encoder>
double ours_fps_per_core(Encoder& enc, const std::vector<std::vector<std::uint8_t>>& pics) {
  const double start = cpu_seconds(RUSAGE_SELF);
  for (int n = 0; n < kFrames; ++n) {
    auto unit = enc.encode(pics[static_cast<std::size_t>(n % kDistinct)], std::int64_t{n} * 3600);
    if (!unit) return 0;
    benchmark::DoNotOptimize(unit);
  }
  return kFrames / (cpu_seconds(RUSAGE_SELF) - start);
}

// ffmpeg encoding the same pictures from a raw file; 0 when it cannot.
double ffmpeg_fps_per_core(const std::vector<std::vector<std::uint8_t>>& pics, std::uint32_t w, std::uint32_t h,
                           const std::string& codec_args) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a string literal pointer.
  char dir[] = "/tmp/quorvel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  const std::string raw = std::string(dir) + "/in.yuv";
  {
    // The enclosing block closes the stream, and so flushes it, before ffmpeg opens the file.
    std::ofstream out(raw, std::ios::binary);
    for (const auto& p : pics) out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }
  // -stream_loop counts repeats after the first pass: 60 / 10 = 6 repeats offer 70 pictures, and
  // -frames:v stops at 60. The null muxer discards the result, so no output file is written.
  const std::string cmd = fmt::format(
      "ffmpeg -hide_banner -loglevel error -nostdin -stream_loop {} -f rawvideo -pix_fmt yuv420p -s {}x{} -r 25 "
      "-i '{}' -frames:v {} {} -f null -",
      kFrames / kDistinct, w, h, raw, kFrames, codec_args);
  // The difference removes earlier children, such as the ffmpeg_has probe. std::system returns
  // after the shell has ended, so ffmpeg's time is included by the second reading, along with its
  // startup and raw file input.
  const double start = cpu_seconds(RUSAGE_CHILDREN);
  const int rc = std::system(cmd.c_str());
  const double used = cpu_seconds(RUSAGE_CHILDREN) - start;
  // The file goes first because rmdir removes only an empty directory.
  std::remove(raw.c_str());
  rmdir(dir);
  return rc == 0 && used > 0 ? kFrames / used : 0;
}

// The pipeline's status is that of grep, so a missing ffmpeg simply reads as false. -w matches
// whole words, so a longer name that merely contains this one is not accepted.
bool ffmpeg_has(const char* encoder) {
  const std::string cmd = fmt::format("ffmpeg -hide_banner -encoders 2>/dev/null | grep -qw {}", encoder);
  return std::system(cmd.c_str()) == 0;
}

// A ratio above 1 means our encoder needs less CPU: 120 against 100 gives 1.2. When ffmpeg gave no
// figure, the ratio is 0 instead of a division by zero.
void report(benchmark::State& state, double ours, double theirs, const std::string& label) {
  state.counters["ours_fps_core"] = ours;
  state.counters["ffmpeg_fps_core"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.SetLabel(label);
}

void BM_OpenH264(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto pics = pictures(w, h);
  config::VideoConfig settings;
  settings.bitrate_kbps = kKbps;
  settings.gop_seconds = kGopSeconds;
  settings.profile = "high";
  // Matches -threads 1 in both ffmpeg commands below.
  settings.threads = 1;
  for (auto _ : state) {
    auto enc = venc::VideoEncoder::make(w, h, 25, 1, settings);
    if (!enc) {
      state.SkipWithError(enc.error().full().c_str());
      return;
    }
    const double ours = ours_fps_per_core(*enc, pics);
    // ffmpeg's libopenh264 at the same settings where this ffmpeg has it;
    // otherwise libx264 in its nearest real-time form, labelled as such.
    const bool openh264 = ffmpeg_has("libopenh264");
    const std::string args =
        openh264 ? fmt::format("-c:v libopenh264 -profile:v high -b:v {}k -g 50 -bf 0 -threads 1 "
                               "-rc_mode bitrate -allow_skip_frames 0", kKbps)
                 : fmt::format("-c:v libx264 -preset veryfast -tune zerolatency -profile:v high -b:v {}k -g 50 "
                               "-bf 0 -threads 1", kKbps);
    report(state, ours, ffmpeg_fps_per_core(pics, w, h, args),
           openh264 ? "vs ffmpeg libopenh264" : "vs ffmpeg libx264 (no libopenh264 in this ffmpeg)");
  }
}

void BM_X265(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto pics = pictures(w, h);
  for (auto _ : state) {
    // The last argument, 50, pairs with keyint=50 in the ffmpeg parameters, and kKbps feeds both
    // sides.
    auto enc = hevc_x265::X265Encoder::make(w, h, 25, 1, kKbps, 50);
    if (!enc) {
      state.SkipWithError(enc.error().full().c_str());
      return;
    }
    const double ours = ours_fps_per_core(*enc, pics);
    // {0} puts the one bitrate in three places. A buffer of 6000 kbit at 6000 kbit/s holds one
    // second of video.
    const std::string args = fmt::format(
        "-c:v libx265 -preset veryfast -tune zerolatency -x265-params "
        "bitrate={0}:vbv-maxrate={0}:vbv-bufsize={0}:keyint=50:min-keyint=50:bframes=0:repeat-headers=1:aud=1:"
        "log-level=error",
        kKbps);
    report(state, ours, ffmpeg_fps_per_core(pics, w, h, args), "vs ffmpeg libx265");
  }
}

// Wall time per detailed 1080p picture with `threads` workers, one slice
// each: "pictures_per_s" is the rate one channel can hold.
void BM_OpenH264Slices(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  const auto pics = pictures(w, h);
  config::VideoConfig settings;
  settings.bitrate_kbps = kKbps;
  settings.threads = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto enc = venc::VideoEncoder::make(w, h, 60, 1, settings);
    if (!enc) {
      state.SkipWithError(enc.error().full().c_str());
      return;
    }
    (void)enc->encode(pics[0], 0);  // initialisation outside the timing
    // Elapsed time is what matters here: more workers may shorten the wait for a picture without
    // lowering the CPU time spent.
    const auto t0 = std::chrono::steady_clock::now();
    // Starts at 1 because picture 0 has been encoded already, and runs to kFrames inclusive so
    // that 60 pictures are timed. A step of 1500 ticks at 90 kHz is 1/60 s, matching the rate
    // given to make().
    for (int n = 1; n <= kFrames; ++n) {
      auto unit = enc->encode(pics[static_cast<std::size_t>(n % kDistinct)], std::int64_t{n} * 1500);
      benchmark::DoNotOptimize(unit);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // If 60 pictures take 1.5 s, this reports 40 pictures per second and 25 ms each.
    state.counters["pictures_per_s"] = kFrames / s;
    state.counters["ms_per_picture"] = s * 1000.0 / kFrames;
  }
}

// One iteration is enough, as each already encodes 60 pictures, and the counters are overwritten
// rather than summed. Read the counters for speed: the benchmark's own time column also covers
// encoder setup and, in the two comparisons, the ffmpeg run.
BENCHMARK(BM_OpenH264Slices)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenH264)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X265)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
