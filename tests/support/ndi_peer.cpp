// The far end of the cross-process NDI tests: a process that publishes one
// source through the binding, or receives one.
//
//   ndi_peer send NAME PERIOD_MS [WIDTH HEIGHT AUDIO_RATE AUDIO_CHANNELS]
//   ndi_peer recv SOURCE SECONDS
//
// Prints "ready" once the sender exists, then sends triples of a picture
// (64 x 48 unless given), an audio block of 10 ms (48000 Hz, 2 channels
// unless given) and a metadata frame, numbered from 0, every PERIOD_MS,
// until its standard input closes (or 60 s have passed). Frame i carries i
// in the first two luma bytes (16 + i % 200, 16 + i / 200 % 200), in its
// audio (channel 0 holds 16 x (i % 1000), channel 1 the negation, any
// further channel 0) and in its metadata text "<n i=\"i\"/>".
//
// recv connects to SOURCE (a full source name), prints "ready", and then one
// line per frame for SECONDS counted from the first picture (waiting at most
// 30 s for it):
//   video WIDTH HEIGHT RATE_N/RATE_D COUNTER AT_US STAMP
// (COUNTER "-" when unreadable; AT_US the arrival on the host's monotonic
// clock, in microseconds; STAMP the frame's timestamp, which the runtime
// gave it when its sender sent it, in 100 ns units of the system clock)
//   audio RATE CHANNELS SAMPLES_PER_CHANNEL
// where COUNTER is the test source's counter stripe. It ends with
//   lost VIDEO AUDIO
// (the frames the runtime counted as lost to this receiver, which fell
// behind its sender) and "end", and exit code 0, or 4 when no picture came.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ndi/ndi.hpp"
#include "ndi/testsrc.hpp"

namespace ndi = quorvel::ndi;

namespace {

bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return read(0, &c, 1) <= 0;
}

struct Format {
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  std::int32_t audio_rate = 48000;
  std::uint32_t audio_channels = 2;
};

int send(const std::string& name, int period_ms, const Format& format) {
  auto rt = ndi::Ndi::load();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().full().c_str());
    return 2;
  }
  auto sender = rt->sender(name);
  if (!sender) {
    std::fprintf(stderr, "%s\n", sender.error().full().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const std::uint32_t kW = format.width;
  const std::uint32_t kH = format.height;
  const std::uint32_t channels = std::max<std::uint32_t>(format.audio_channels, 1);
  std::vector<std::uint8_t> picture(std::size_t{kW} * kH * 3 / 2, 128);
  std::vector<std::int16_t> audio(static_cast<std::size_t>(format.audio_rate / 100) * channels);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; !stdin_closed(); ++i) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) break;
    std::fill(picture.begin(), picture.begin() + std::size_t{kW} * kH, 16);
    picture[0] = static_cast<std::uint8_t>(16 + i % 200);
    picture[1] = static_cast<std::uint8_t>(16 + i / 200 % 200);
    for (std::size_t k = 0; k < audio.size(); k += channels) {
      audio[k] = static_cast<std::int16_t>(16 * (i % 1000));
      if (channels > 1) audio[k + 1] = static_cast<std::int16_t>(-16 * static_cast<int>(i % 1000));
    }
    bool ok = (*sender)->send_video_i420(kW, kH, 50, 1, picture, false, 0).ok();
    ok = ok && (*sender)->send_audio(format.audio_rate, channels, audio, 0).ok();
    ok = ok && (*sender)->send_metadata("<n i=\"" + std::to_string(i) + "\"/>", 0).ok();
    if (!ok) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
  return 0;
}

int recv(const std::string& source, int seconds) {
  auto rt = ndi::Ndi::load();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().full().c_str());
    return 2;
  }
  auto rx = rt->receiver(source, "ndi_peer");
  if (!rx) {
    std::fprintf(stderr, "%s\n", rx.error().full().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::seconds(30);
  bool first = true;
  while (Clock::now() < until) {
    auto got = rx->capture(100);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().full().c_str());
      return 3;
    }
    if (auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
      if (first) {
        first = false;
        until = Clock::now() + std::chrono::seconds(seconds);
      }
      const auto counter = quorvel::testsrc::read_counter(*v);
      const auto at_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
      std::printf("video %u %u %d/%d %s %lld %lld\n", v->width, v->height, v->frame_rate_n, v->frame_rate_d,
                  counter ? std::to_string(*counter).c_str() : "-", static_cast<long long>(at_us.count()),
                  static_cast<long long>(v->timestamp));
    } else if (auto* a = std::get_if<ndi::AudioFrame>(&*got)) {
      std::printf("audio %d %u %zu\n", a->sample_rate, a->channels,
                  a->samples.size() / std::max<std::uint32_t>(a->channels, 1));
    }
  }
  if (const auto counts = rx->counts())
    std::printf("lost %llu %llu\n", static_cast<unsigned long long>(counts->dropped.video_frames),
                static_cast<unsigned long long>(counts->dropped.audio_frames));
  std::printf("end\n");
  std::fflush(stdout);
  return first ? 4 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 8) && std::string(argv[1]) == "send") {
    Format format;
    if (argc == 8) {
      format.width = static_cast<std::uint32_t>(std::atoi(argv[4]));
      format.height = static_cast<std::uint32_t>(std::atoi(argv[5]));
      format.audio_rate = std::atoi(argv[6]);
      format.audio_channels = static_cast<std::uint32_t>(std::atoi(argv[7]));
    }
    return send(argv[2], std::atoi(argv[3]), format);
  }
  if (argc == 4 && std::string(argv[1]) == "recv") return recv(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: ndi_peer send NAME PERIOD_MS [WIDTH HEIGHT AUDIO_RATE AUDIO_CHANNELS] | ndi_peer recv SOURCE SECONDS\n");
  return 1;
}
