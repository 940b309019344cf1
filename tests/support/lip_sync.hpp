// Lip sync as a viewer meets it: a source whose pictures flash white for one
// frame every 2 s and whose sound beeps (1 kHz) over exactly that frame, and
// readers that find each flash and each beep in what a receiver gets (the
// bytes of a transport stream, or an NDI output) and pair them by the times
// the program stamped on them.
//
// The source publishes on NDI from a thread of the test. Its sound goes out
// in blocks of a chosen length, each block after the picture in whose frame
// interval the block ends (a block of one frame goes with its own picture, a
// block of 160 ms after its fourth one); pictures may be left out, their
// sound still sent, and the sender may stall and then catch up.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "media/adec.hpp"
#include "media/demux.hpp"
#include "media/vdec.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::test {

// The shape of a flash-and-beep source.
struct LipShape {
  const char* name = "";
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::int32_t fps_n = 25;
  std::int32_t fps_d = 1;
  std::int32_t rate = 48000;
  std::uint32_t block = 0;       // sample frames per sound block; 0: each frame's sound with its picture
  std::uint32_t skip_every = 0;  // every Nth picture is left out (its sound still sent); 0: none
  // Every Nth frame (half way between two flashes) the sender stalls for
  // 300 ms, then sends what it owes at once, as a busy machine does; 0: never.
  std::uint32_t stall_every = 0;

  double frame_s() const { return static_cast<double>(fps_d) / fps_n; }
  // Frames between flashes: 2 s at the frame rate.
  std::uint64_t flash_every() const { return static_cast<std::uint64_t>(std::llround(2.0 / frame_s())); }
  // Whether the source sends each frame's sound with its picture.
  bool sound_with_pictures() const { return block == 0; }
};

// A shape shows as its name in test names.
inline void PrintTo(const LipShape& s, std::ostream* os) { *os << s.name; }

inline constexpr std::int16_t kBeepAmplitude = 16384;  // half of full scale

// Frame n's sample frames: [first(n), first(n + 1)).
inline std::uint64_t first_sample(const LipShape& s, std::uint64_t n) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) * static_cast<unsigned>(s.rate) *
                                    static_cast<unsigned>(s.fps_d) / static_cast<unsigned>(s.fps_n));
}

// The sender of a shape, publishing as `name` until stopped.
class LipSender {
 public:
  LipSender(const ndi::Ndi& ndi, const std::string& name, LipShape shape) : shape_(shape) {
    auto sender = ndi.sender(name);
    if (!sender) return;
    sender_ = *sender;
    thread_ = std::thread([this] { run(); });
  }
  ~LipSender() { stop(); }
  LipSender(const LipSender&) = delete;
  LipSender& operator=(const LipSender&) = delete;

  bool ok() const { return sender_ != nullptr; }
  // Flashes whose picture, or one next to it, this sender itself sent more
  // than half a frame after its time (a machine too busy to keep it; the
  // stalls of a stalling shape lie half way between flashes).
  std::uint64_t late_flashes() const { return late_flashes_.load(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const LipShape& s = shape_;
    const std::size_t luma = std::size_t{s.width} * s.height;
    std::vector<std::uint8_t> black(luma * 3 / 2, 128), white(luma * 3 / 2, 128);
    std::fill(black.begin(), black.begin() + static_cast<std::ptrdiff_t>(luma), 16);
    std::fill(white.begin(), white.begin() + static_cast<std::ptrdiff_t>(luma), 235);
    const std::uint64_t every = s.flash_every();
    // The sound of sample frame i: the beep over every flash frame's samples.
    auto sample = [&](std::uint64_t i) -> std::int16_t {
      // The frame holding sample i.
      const std::uint64_t n = static_cast<std::uint64_t>(static_cast<unsigned __int128>(i) * s.fps_n /
                                                         (static_cast<unsigned __int128>(s.rate) * s.fps_d));
      std::uint64_t frame = n;
      while (first_sample(s, frame + 1) <= i) ++frame;
      while (frame > 0 && first_sample(s, frame) > i) --frame;
      if (frame % every != 0) return 0;
      const double t = static_cast<double>(i) / s.rate;
      return static_cast<std::int16_t>(kBeepAmplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
    };
    std::uint64_t sent = 0;  // sample frames sent
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t k = 0; !stop_.load(); ++k) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                k * 1e9 * s.frame_s())));
      if (s.stall_every != 0 && k > 0 && (k + every / 2) % s.stall_every == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double behind =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - k * s.frame_s();
      const std::uint64_t near = (k + 1) % every;  // 0, 1, 2: the frame before a flash, the flash, the one after
      if (behind > s.frame_s() / 2 && near <= 2 && flash_counted_ != k / every + (near == 0 ? 1 : 0) + 1) {
        flash_counted_ = k / every + (near == 0 ? 1 : 0) + 1;
        ++late_flashes_;
      }
      if (s.skip_every == 0 || (k + 1) % s.skip_every != 0) {
        const auto& picture = k % every == 0 ? white : black;
        (void)sender_->send_video_i420(s.width, s.height, s.fps_n, s.fps_d, picture, false, 0);
      }
      // Every block that ends within this frame's interval.
      const std::uint64_t until = first_sample(s, k + 1);
      for (;;) {
        const std::uint64_t end = s.block == 0 ? until : sent + s.block;
        if (end > until || end == sent) break;
        std::vector<std::int16_t> block(2 * (end - sent));
        for (std::uint64_t i = sent; i < end; ++i) block[2 * (i - sent)] = block[2 * (i - sent) + 1] = sample(i);
        (void)sender_->send_audio(s.rate, 2, block, 0);
        sent = end;
      }
    }
  }

  LipShape shape_;
  std::shared_ptr<ndi::NdiSender> sender_;
  std::atomic<std::uint64_t> late_flashes_{0};
  std::uint64_t flash_counted_ = 0;  // 1 + the number of the last flash counted late; 0: none
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Flashes and beeps found in a programme, in seconds on its own clock (the
// PTS of a transport stream, the stamps of an NDI output): each flash at the
// middle of its frame, each beep at the centre of its energy.
struct LipMarks {
  std::vector<double> flashes;
  std::vector<double> beeps;
  double first = 0.0, last = 0.0;  // the first and last picture seen
  std::vector<double> missing;     // the middle of each frame whose picture is missing between two seen
  std::vector<double> sound_gaps;  // where the sound did not go on from the block before
  double frame = 0.0;              // the frame's length
};

// Finds flashes and beeps as pictures and sound come in.
class MarkFinder {
 public:
  explicit MarkFinder(double frame_s) : frame_s_(frame_s) { marks_.frame = frame_s; }

  void picture(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height, double at) {
    const std::size_t luma = std::size_t{width} * height;
    if (luma == 0 || data.size() < luma) return;
    std::uint64_t sum = 0, n = 0;
    for (std::size_t i = 0; i < luma; i += 7, ++n) sum += data[i];
    if (!seen_) marks_.first = at;
    if (seen_ && at - marks_.last > 1.5 * frame_s_)
      for (double t = marks_.last + frame_s_; t < at - 0.5 * frame_s_; t += frame_s_)
        marks_.missing.push_back(t + frame_s_ / 2);
    seen_ = true;
    marks_.last = std::max(marks_.last, at);
    if (static_cast<double>(sum) / static_cast<double>(n) > 125.0) {
      const double mid = at + frame_s_ / 2;
      // One flash however many pictures it covers (a repeat of it).
      if (marks_.flashes.empty() || mid - marks_.flashes.back() > 0.5) marks_.flashes.push_back(mid);
    }
  }

  // Interleaved sound whose first sample frame lies at `at`.
  void sound(std::span<const std::int16_t> samples, std::uint32_t channels, std::int32_t rate, double at) {
    if (channels == 0 || rate <= 0) return;
    const std::size_t frames = samples.size() / channels;
    // Sound that does not go on where the last block ended, by more than an
    // output's stamps wander: samples lost or doubled on the way.
    if (sound_end_ && std::abs(at - *sound_end_) > 0.010) marks_.sound_gaps.push_back(*sound_end_);
    sound_end_ = at + static_cast<double>(frames) / rate;
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = at + static_cast<double>(i) / rate;
      const double x = samples[i * channels];
      if (std::abs(x) > kBeepAmplitude / 4.0) {
        if (!beep_ || t - beep_->last > kBeepGap) close_beep();
        if (!beep_) beep_ = Beep{};
        beep_->last = t;
      }
      if (beep_) {
        beep_->energy += x * x;
        beep_->moment += t * x * x;
        if (t - beep_->last > kBeepGap) close_beep();
      }
    }
  }

  LipMarks done() {
    close_beep();
    return marks_;
  }

 private:
  struct Beep {
    double last = 0.0, energy = 0.0, moment = 0.0;
  };
  // Silence this long ends a beep. Beeps are 2 s apart; a block of one
  // stamped a few ms late (an output woken late on a busy machine) leaves a
  // short hole in it, not a second beep.
  static constexpr double kBeepGap = 0.1;
  void close_beep() {
    if (beep_ && beep_->energy > 0.0) marks_.beeps.push_back(beep_->moment / beep_->energy);
    beep_.reset();
  }

  double frame_s_;
  bool seen_ = false;
  std::optional<double> sound_end_;
  std::optional<Beep> beep_;
  LipMarks marks_;
};

// The marks of a transport stream as the project's demultiplexer and
// decoders read it, on its PTS clock.
inline LipMarks ts_marks(std::span<const std::uint8_t> ts, double frame_s) {
  MarkFinder finder(frame_s);
  demux::Demux demux;
  auto video = vdec::VideoDecoder::make();
  auto audio = adec::AacDecoder::make();
  demux::PtsExtender vpts, apts;
  auto take = [&](std::vector<demux::Es> units) {
    for (demux::Es& es : units) {
      if (auto* v = std::get_if<demux::Video>(&es); v && v->pts && video) {
        auto pic = video->decode(v->data, vpts.extend(*v->pts));
        if (!pic || !*pic) continue;
        const vdec::DecodedFrame& f = (*pic)->first;
        finder.picture(f.data, f.width, f.height, static_cast<double>((*pic)->second) / 90000.0);
      } else if (auto* a = std::get_if<demux::Audio>(&es); a && a->pts && audio) {
        auto pcm = audio->decode(a->data);
        if (!pcm || audio->channels() == 0 || audio->sample_rate() == 0) continue;
        // What comes out lags its PES by the decoder's own delay.
        const double lag = static_cast<double>(audio->output_delay()) / audio->sample_rate();
        finder.sound(*pcm, audio->channels(), static_cast<std::int32_t>(audio->sample_rate()),
                     static_cast<double>(apts.extend(*a->pts)) / 90000.0 - lag);
      }
    }
  };
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) take(demux.push(ts.subspan(at, 188)));
  take(demux.flush());
  if (video)
    if (auto rest = video->flush())
      for (const auto& [f, pts] : *rest) finder.picture(f.data, f.width, f.height, static_cast<double>(pts) / 90000.0);
  return finder.done();
}

// The marks of an NDI output, on the stamps its frames carry, gathered by
// a thread of its own until `done`.
class NdiMarks {
 public:
  NdiMarks(const ndi::Ndi& ndi, const std::string& source, double frame_s) : finder_(frame_s) {
    auto rx = ndi.receiver(source, "lip sync test");
    if (!rx) return;
    thread_ = std::thread([this, rx = std::move(*rx)]() mutable {
      while (!stop_.load()) {
        auto got = rx.capture(100);
        if (!got) continue;
        std::lock_guard lock(mutex_);
        if (auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
          finder_.picture(v->data, v->width, v->height, static_cast<double>(v->timestamp) / 1e7);
          ++pictures_;
        } else if (auto* a = std::get_if<ndi::AudioFrame>(&*got)) {
          finder_.sound(a->samples, a->channels, a->sample_rate, static_cast<double>(a->timestamp) / 1e7);
        }
      }
    });
  }
  ~NdiMarks() { stop(); }
  NdiMarks(const NdiMarks&) = delete;
  NdiMarks& operator=(const NdiMarks&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::uint64_t pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  LipMarks done() {
    stop();
    return finder_.done();
  }

 private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mutex_;
  MarkFinder finder_;
  std::uint64_t pictures_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A span of a programme's clock in which a flash may lack its beep or a
// beep its flash: an operator's action cut one from the other.
struct LipSpan {
  double from = 0.0, to = 0.0;
};

// Each flash paired with the nearest beep within a second: sound minus
// picture in ms, and what stayed alone. The first and last second of the
// programme are left out (a flash or beep may be cut by its edges).
struct LipPairs {
  std::vector<double> offsets_ms;
  std::vector<double> lone_flashes, lone_beeps;
  // Beeps over a frame whose picture is missing from the programme (lost on
  // the way under load): the sound kept its time, the picture is a gap.
  std::vector<double> beeps_over_missing;
  std::size_t missing = 0;  // pictures missing within the judged stretch
  std::vector<double> sound_gaps;  // within the judged stretch

  double median() const {
    if (offsets_ms.empty()) return NAN;
    std::vector<double> v = offsets_ms;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  double min() const { return offsets_ms.empty() ? NAN : *std::min_element(offsets_ms.begin(), offsets_ms.end()); }
  double max() const { return offsets_ms.empty() ? NAN : *std::max_element(offsets_ms.begin(), offsets_ms.end()); }
  std::size_t outside(double low, double high) const {
    return static_cast<std::size_t>(std::count_if(offsets_ms.begin(), offsets_ms.end(),
                                                  [&](double o) { return o < low || o > high; }));
  }
};

inline LipPairs pair_marks(const LipMarks& m, const std::vector<LipSpan>& cut = {}) {
  LipPairs out;
  const double from = m.first + 1.0, to = m.last - 1.0;
  auto inside = [&](double t) { return t >= from && t <= to; };
  auto excused = [&](double t) {
    return std::any_of(cut.begin(), cut.end(), [&](const LipSpan& s) { return t >= s.from && t <= s.to; });
  };
  std::vector<bool> used(m.beeps.size(), false);
  for (double f : m.flashes) {
    if (!inside(f)) continue;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < m.beeps.size(); ++i)
      if (std::abs(m.beeps[i] - f) < 1.0 && (!best || std::abs(m.beeps[i] - f) < std::abs(m.beeps[*best] - f)))
        best = i;
    if (best) {
      used[*best] = true;
      out.offsets_ms.push_back((m.beeps[*best] - f) * 1000.0);
    } else if (!excused(f)) {
      out.lone_flashes.push_back(f);
    }
  }
  for (double t : m.missing) out.missing += inside(t) ? 1 : 0;
  for (double t : m.sound_gaps)
    if (inside(t)) out.sound_gaps.push_back(t);
  auto over_missing = [&](double beep) {
    // A missing picture stands where its frame's middle would have been.
    return std::any_of(m.missing.begin(), m.missing.end(),
                       [&](double t) { return std::abs(beep - t) < 0.75 * m.frame; });
  };
  for (std::size_t i = 0; i < m.beeps.size(); ++i) {
    if (used[i] || !inside(m.beeps[i]) || excused(m.beeps[i])) continue;
    (over_missing(m.beeps[i]) ? out.beeps_over_missing : out.lone_beeps).push_back(m.beeps[i]);
  }
  return out;
}

}  // namespace quorvel::test
