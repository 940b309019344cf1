// End-to-end latency of a channel's whole road, in one process on the steady
// clock: the bench publishes counter-striped pictures (640x360 at 50 fps,
// with the test tone) as a stand-in NDI source and notes when it sent each
// counter; our encoder engine captures that source and sends it over SRT on
// loopback to our decoder engine, which publishes it as an NDI source; the
// bench receives that and reads each picture's counter. Latency = receive
// time - send time: NDI capture, encode, multiplex, pacing, SRT (its latency
// setting), demultiplex, decode, the decoder's output delay and the NDI
// output. Run once per SRT latency setting (120 and 200 ms).
//
//   chain_bench [SECONDS [OUTPUT_DELAY_MS]]   (defaults 30 s per setting and
//                                              the decoder's default delay)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "decoder/decoder.hpp"
#include "encoder/engine.hpp"
#include "ndi/ndi.hpp"
#include "ndi/testsrc.hpp"
#include "support/test_util.hpp"

namespace q = quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using quorvel::test::free_udp_port;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
constexpr int kRate = 50;
constexpr std::size_t kWarmup = kRate * 2;  // pictures skipped while the chain settles

struct Result {
  std::vector<double> ms;  // latency per picture received after the warm-up
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t missing = 0;  // counters skipped between received pictures
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::optional<Result> run(const q::ndi::Ndi& ndi, std::uint32_t srt_latency_ms, int seconds,
                          std::optional<std::uint32_t> output_delay_ms) {
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(srt_latency_ms);
  const std::string source_name = "chain-bench-src-" + tag;
  const std::string output_name = "chain-bench-out-" + tag;
  const std::uint16_t port = free_udp_port();

  auto source = ndi.sender(source_name);
  if (!source) {
    std::fprintf(stderr, "NDI source: %s\n", source.error().full().c_str());
    return std::nullopt;
  }

  q::config::DecoderConfig dec_cfg;
  dec_cfg.ndi_name = output_name;
  dec_cfg.srt.mode = "listener";
  dec_cfg.srt.port = port;
  dec_cfg.srt.latency_ms = srt_latency_ms;
  if (output_delay_ms) dec_cfg.output_delay_ms = *output_delay_ms;
  auto dec_stats = std::make_shared<q::decoder::SharedDecStats>();
  auto decoder = q::decoder::DecEngine::start(dec_cfg, ndi, dec_stats, nullptr, q::config::ScteConfig{});
  if (!decoder) {
    std::fprintf(stderr, "decoder: %s\n", decoder.error().full().c_str());
    return std::nullopt;
  }

  q::config::EncoderSettings enc_cfg;
  enc_cfg.ndi.source = q::ndi::local_source_name(source_name);
  enc_cfg.srt.mode = "caller";
  enc_cfg.srt.host = "127.0.0.1";
  enc_cfg.srt.port = port;
  enc_cfg.srt.latency_ms = srt_latency_ms;
  auto enc_stats = std::make_shared<q::engine::StatsCell>();
  auto encoder = q::engine::Engine::start(enc_cfg, ndi, enc_stats, nullptr, std::nullopt);
  if (!encoder) {
    std::fprintf(stderr, "encoder: %s\n", encoder.error().full().c_str());
    return std::nullopt;
  }

  auto rx = ndi.receiver(q::ndi::local_source_name(output_name), "chain-bench");
  if (!rx) {
    std::fprintf(stderr, "receiver: %s\n", rx.error().full().c_str());
    return std::nullopt;
  }

  // The source: picture n at start + n / 50 s, its send time noted. The
  // 16-bit counter does not wrap within a run of this length.
  const std::size_t total = static_cast<std::size_t>(seconds + 30) * kRate;
  std::vector<std::atomic<std::int64_t>> sent_at(std::min<std::size_t>(total, 65536));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread sender([&] {
    q::testsrc::Generator gen(q::testsrc::Spec{kWidth, kHeight, kRate, 1, false});
    std::vector<std::uint8_t> picture(gen.picture_bytes());
    const auto start = Clock::now();
    for (std::uint64_t n = 0; n < sent_at.size() && !stop.load(); ++n) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1'000'000'000 / kRate));
      gen.draw(n, picture);
      sent_at[n] = Clock::now().time_since_epoch().count();
      (void)(*source)->send_video_i420(kWidth, kHeight, kRate, 1, picture, false, 0);
      (void)(*source)->send_audio(48000, 2, gen.next_audio(), 0);
      sent = n + 1;
    }
  });

  Result result;
  std::optional<std::uint16_t> last;
  std::optional<Clock::time_point> measure_until;
  const auto give_up = Clock::now() + std::chrono::seconds(seconds + 30);
  while (Clock::now() < give_up && (!measure_until || Clock::now() < *measure_until)) {
    auto got = rx->capture(100);
    if (!got) break;
    auto* v = std::get_if<q::ndi::VideoFrame>(&*got);
    if (v == nullptr) continue;
    const auto now = Clock::now().time_since_epoch().count();
    const auto counter = q::testsrc::read_counter(*v);
    if (!counter) {
      ++result.unreadable;
      continue;
    }
    if (!measure_until) measure_until = Clock::now() + std::chrono::seconds(seconds) + 2s;
    if (last && static_cast<std::uint16_t>(*counter - *last) > 1)
      result.missing += static_cast<std::uint16_t>(*counter - *last) - 1u;
    last = counter;
    ++result.received;
    const std::int64_t at = *counter < sent_at.size() ? sent_at[*counter].load() : 0;
    if (result.received > kWarmup && at != 0)
      result.ms.push_back(std::chrono::duration<double, std::milli>(Clock::duration(now - at)).count());
  }
  stop = true;
  sender.join();
  result.sent = sent.load();
  (*encoder)->stop();
  (*decoder)->stop();
  const auto enc = enc_stats->snapshot();
  const auto dec = dec_stats->snapshot();
  std::printf("  encoder: video_dropped %llu, srt packets_lost %llu; decoder: frames_dropped %llu, "
              "frames_late %llu, output delay %u ms\n",
              static_cast<unsigned long long>(enc.video_dropped), static_cast<unsigned long long>(enc.srt.packets_lost),
              static_cast<unsigned long long>(dec.frames_dropped), static_cast<unsigned long long>(dec.frames_late),
              dec_cfg.output_delay_ms);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  std::optional<std::uint32_t> delay;
  if (argc > 2) delay = static_cast<std::uint32_t>(std::max(0, std::atoi(argv[2])));
  if (std::getenv("NDI_RUNTIME_DIR_V6") == nullptr) setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 1);
  auto ndi = q::ndi::Ndi::load();
  if (!ndi) {
    std::fprintf(stderr, "%s\n", ndi.error().full().c_str());
    return 2;
  }
  std::printf("chain latency: NDI send of a %ux%u@%d counter-striped picture -> encoder engine -> SRT loopback "
              "-> decoder engine -> NDI receive, one process, steady clock; %d s per setting after a %zu-picture "
              "warm-up\n",
              kWidth, kHeight, kRate, seconds, kWarmup);
  int rc = 0;
  for (const std::uint32_t latency : {120u, 200u}) {
    const auto r = run(*ndi, latency, seconds, delay);
    if (!r || r->ms.empty()) {
      std::printf("SRT latency %3u ms: no pictures measured\n", latency);
      rc = 1;
      continue;
    }
    std::printf("SRT latency %3u ms: median %.1f ms, p99 %.1f ms, min %.1f, max %.1f (%zu pictures measured, "
                "%llu sent, %llu received, %llu missing, %llu unreadable)\n",
                latency, percentile(r->ms, 0.5), percentile(r->ms, 0.99), percentile(r->ms, 0.0),
                percentile(r->ms, 1.0), r->ms.size(), static_cast<unsigned long long>(r->sent),
                static_cast<unsigned long long>(r->received), static_cast<unsigned long long>(r->missing),
                static_cast<unsigned long long>(r->unreadable));
    std::fflush(stdout);
  }
  return rc;
}
