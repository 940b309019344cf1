/*
 * Turns a text such as "test:1920x1080@50i" into a Spec and plays it as pictures and tone in real
 * time. A Generator paints the unchanging parts once; draw copies them and adds what depends on
 * the frame number, keeping no state, so frames can be drawn in any order. The tone does keep
 * state: next_audio must be called once per frame, in order. run paces both and hands them to the
 * callbacks, on one thread. read_counter reverses the stripe painted by draw and relies on the
 * same geometry, so the two must change together.
 */
#include "ndi/testsrc.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "base/prio.hpp"
#include "base/text.hpp"

namespace quorvel::testsrc {
namespace {

// Every counter bit is painted in one of these two levels. read_counter takes a level above 190 as
// white and one up to 60 as black, so both values must stay clear of those limits.
constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;
constexpr double kToneAmplitude = 4125.120896825948;  // -18 dBFS
constexpr std::uint64_t kAudioRate = 48000;

struct Bar {
  std::uint8_t y, cb, cr;
};
constexpr Bar kBars[7] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}};

// An unsigned decimal with an optional leading "+".
std::optional<std::uint32_t> parse_size(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed here; a second one then fails. It also
  // refuses a minus for an unsigned type, and the end check below rejects trailing text such as
  // "64a".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A signed decimal integer, as "+25", "25" or "-25".
std::optional<std::int32_t> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-25" would pass as -25, because from_chars reads a minus for signed
    // types.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const char* scan_word(bool interlaced) { return interlaced ? "interlaced (TFF)" : "progressive"; }

// A spent picture when the pool has one. A fresh one has its memory faulted
// in at ordinary priority: a source that fills a delay's depth takes a fresh
// picture every frame until the depth is built, and at real time those
// faults would keep a processor from every ordinary thread (the encoders
// among them) for as long as they take, which on a virtual machine is long.
std::vector<std::uint8_t> picture_buffer(pool::Buffers& buffers, std::size_t bytes) {
  // A reused picture still holds old content. It needs no clearing, because draw writes every byte
  // of the picture.
  if (auto spent = buffers.reuse(bytes)) return std::move(*spent);
  const prio::Ordinary ordinary;
  return buffers.make(bytes);
}

}  // namespace

std::optional<Spec> parse(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  constexpr std::string_view kPrefix = "test:";
  if (trimmed.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = trimmed.substr(kPrefix.size());
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view size = rest.substr(0, at);
  std::string_view rate = rest.substr(at + 1);
  const auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = parse_size(size.substr(0, x));
  const auto h = parse_size(size.substr(x + 1));
  if (!w || !h) return std::nullopt;

  Spec spec;
  // The last letter decides the scan and is then stripped from the rate. The rate counts whole
  // frames: "50i" gives 50 pictures a second, each holding two fields.
  spec.interlaced = !trimmed.empty() && trimmed.back() == 'i';
  while (!rate.empty() && (rate.back() == 'i' || rate.back() == 'p')) rate.remove_suffix(1);
  if (rate == "23.98" || rate == "23.976") {
    spec.fps_num = 24000;
    spec.fps_den = 1001;
  } else if (rate == "29.97") {
    spec.fps_num = 30000;
    spec.fps_den = 1001;
  } else if (rate == "59.94") {
    spec.fps_num = 60000;
    spec.fps_den = 1001;
  } else {
    const auto n = parse_int(rate);
    if (!n) return std::nullopt;
    spec.fps_num = *n;
    spec.fps_den = 1;
  }
  // Multiples of 4 make the halved chroma sizes exact. A height of 64 puts the counter stripe at
  // row 42 and its end at row 58, so it still fits with moving-bar rows below. A positive rate
  // matters because the drawing, the audio and the schedule all divide by it.
  if (*w < 64 || *h < 64 || *w % 4 != 0 || *h % 4 != 0 || spec.fps_num <= 0) return std::nullopt;
  if (*w > kMaxWidth || *h > kMaxHeight) return std::nullopt;
  spec.width = *w;
  spec.height = *h;
  return spec;
}

// still_ is sized through picture_bytes, which reads spec_, so spec_ must stay declared before
// still_. The luma rows below the bars are left at zero, since draw paints them for each picture.
Generator::Generator(const Spec& spec) : spec_(spec), still_(picture_bytes()) {
  // The parts that never change: the bars' luma rows and both chroma planes.
  const std::uint64_t w = spec_.width;
  const std::uint64_t h = spec_.height;
  const std::uint64_t stripe = 2 * h / 3;
  if (w == 0 || h == 0) return;
  std::uint8_t* bars = still_.data();
  // The column picks one of seven equal bars: at a width of 1920, x = 274 gives 1918 / 1920 = 0
  // and x = 275 gives 1925 / 1920 = 1.
  for (std::uint64_t x = 0; x < w; ++x) bars[x] = kBars[std::min<std::uint64_t>(7 * x / w, 6)].y;
  for (std::uint64_t row = 1; row < stripe; ++row) std::memcpy(bars + row * w, bars, w);
  const std::uint64_t cw = w / 2;
  const std::uint64_t ch = h / 2;
  std::uint8_t* u_plane = still_.data() + w * h;
  std::uint8_t* v_plane = u_plane + cw * ch;
  for (std::uint64_t k = 0; k < ch; ++k) {
    for (std::uint64_t c = 0; c < cw; ++c) {
      std::uint8_t cb = 128;
      std::uint8_t cr = 128;
      // Chroma row k covers luma rows 2k and 2k + 1 and takes the bar colours while 2k is above
      // the stripe. From there down 128 is neutral, so the counter and the moving bar are
      // grey-scale.
      if (2 * k < stripe) {
        const Bar& bar = kBars[std::min<std::uint64_t>(7 * (2 * c) / w, 6)];
        cb = bar.cb;
        cr = bar.cr;
      }
      u_plane[k * cw + c] = cb;
      v_plane[k * cw + c] = cr;
    }
  }
}

std::size_t Generator::picture_bytes() const {
  return std::size_t{spec_.width} * spec_.height * 3 / 2;
}

void Generator::draw(std::uint64_t n, std::span<std::uint8_t> out) const {
  const std::uint64_t w = spec_.width;
  const std::uint64_t h = spec_.height;
  // A buffer that is too short is left untouched, with no sign to the caller. A longer one is
  // filled for the length of one picture.
  if (out.size() < picture_bytes()) return;
  const std::uint64_t stripe = 2 * h / 3;
  // The counter wraps after 65536 frames, about 22 minutes at 50 frames a second, so differences
  // between two readings must be taken modulo 65536.
  const auto counter = static_cast<std::uint16_t>(n & 0xffff);
  const std::uint64_t bar_width = w / 12;
  const auto num = static_cast<unsigned __int128>(spec_.fps_num);
  const auto den = static_cast<unsigned __int128>(spec_.fps_den);
  // Left edge of the moving bar: (t x W / 2) mod W, t = n x den / num; the
  // odd rows of an interlaced picture take t plus half a frame period.
  const auto edge_even = static_cast<std::uint64_t>((n * den * w) / (2 * num) % w);
  const auto edge_odd =
      spec_.interlaced ? static_cast<std::uint64_t>(((2 * n + 1) * den * w) / (4 * num) % w) : edge_even;

  std::uint8_t* y_plane = out.data();
  std::memcpy(y_plane, still_.data(), stripe * w);
  // Counter stripe: column x shows bit floor(16x / W); band b covers the
  // columns from ceil(bW / 16) up to the next band's first column.
  std::uint8_t* first = y_plane + stripe * w;
  // The lowest bit is leftmost. At a width of 1920 each band has 120 columns, so frame 5 shows
  // bands 0 and 2 white.
  for (std::uint64_t bit = 0; bit < 16; ++bit) {
    const std::uint64_t from = (bit * w + 15) / 16;
    const std::uint64_t to = std::min(w, ((bit + 1) * w + 15) / 16);
    if (to > from) std::memset(first + from, (counter >> bit) & 1 ? kWhite : kBlack, to - from);
  }
  const std::uint64_t stripe_end = std::min(h, stripe + 16);
  for (std::uint64_t row = stripe + 1; row < stripe_end; ++row) std::memcpy(y_plane + row * w, first, w);
  // The moving bar: white from the edge for bar_width columns, wrapping.
  const auto bar_row = [&](std::uint8_t* line, std::uint64_t edge) {
    std::memset(line, kBlack, w);
    const std::uint64_t right = std::min(w, edge + bar_width);
    std::memset(line + edge, kWhite, right - edge);
    // At a width of 1920 the bar has 160 columns. With its edge at 1800, 120 of them fit on the
    // right and the other 40 reappear at the left.
    if (edge + bar_width > w) std::memset(line, kWhite, edge + bar_width - w);
  };
  for (std::uint64_t row = stripe_end; row < h; ++row) {
    std::uint8_t* line = y_plane + row * w;
    const std::uint64_t edge = row % 2 == 1 ? edge_odd : edge_even;
    if (row >= stripe_end + 2) {
      std::memcpy(line, y_plane + (row - 2) * w, w);  // same parity, same edge
    } else {
      bar_row(line, edge);
    }
  }
  std::memcpy(out.data() + w * h, still_.data() + w * h, picture_bytes() - w * h);
}

// Dividing with a carried remainder keeps the audio level with the video over time. At 30000/1001
// the blocks hold 1601, 1602, 1601, 1602 and 1602 samples, 8008 in five frames, and the carry is
// back at 0.
std::vector<std::int16_t> Generator::next_audio() {
  const std::uint64_t total = carry_ + std::uint64_t{spec_.fps_den} * kAudioRate;
  const auto num = static_cast<std::uint64_t>(spec_.fps_num);
  const std::uint64_t count = total / num;
  carry_ = total % num;
  std::vector<std::int16_t> block(count * 2);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double v = std::clamp(std::sin(2.0 * std::numbers::pi * phase_) * kToneAmplitude, -32768.0, 32767.0);
    const auto s = static_cast<std::int16_t>(v);
    block[2 * i] = s;
    block[2 * i + 1] = s;
    // The phase is counted in turns: 1/48 a sample at 48000 samples a second is 1 kHz. Dropping
    // whole turns keeps the value small and so precise on long runs, and keeping it between calls
    // joins the blocks without a click.
    phase_ += 1.0 / 48.0;
    phase_ -= std::floor(phase_);
  }
  return block;
}

std::optional<std::uint16_t> read_counter(const ndi::VideoFrame& frame) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  // Only the luma plane has to be present, with rows exactly width bytes apart. The minimum height
  // keeps the lowest sampled row, stripe + 12, inside the picture.
  if (w < 64 || h < 64 || frame.data.size() < w * h) return std::nullopt;
  const std::uint64_t stripe = 2 * h / 3;
  std::uint16_t value = 0;
  for (std::uint64_t bit = 0; bit < 16; ++bit) {
    // Samples the middle of each band, away from edges blurred by coding: columns 60, 180, 300 and
    // so on at a width of 1920.
    const std::uint64_t x = w * (2 * bit + 1) / 32;
    std::array<std::uint8_t, 3> samples{};
    const std::uint64_t rows[3] = {stripe + 3, stripe + 8, stripe + 12};
    for (int i = 0; i < 3; ++i) samples[i] = frame.data[rows[i] * w + x];
    std::sort(samples.begin(), samples.end());
    // The median of three rows outvotes one damaged sample. A median between the two limits voids
    // the whole reading, because a single wrong bit could shift the count by thousands of frames.
    const std::uint8_t median = samples[1];
    if (median > 190) {
      value = static_cast<std::uint16_t>(value | (1u << bit));
    } else if (median > 60) {
      return std::nullopt;
    }
  }
  return value;
}

void run(const Spec& spec, const std::atomic<bool>& stop, const Outputs& out, preview::Preview* preview) {
  (void)prio::raise_thread_realtime();
  if (out.log) {
    out.log(fmt::format("test source: {}x{} @ {}/{} {}", spec.width, spec.height, spec.fps_num, spec.fps_den,
                        scan_word(spec.interlaced)));
  }
  Generator gen(spec);
  // Queue, encoder and the picture being drawn: a few more than the
  // capture queue holds.
  const pool::SharedBuffers buffers = out.buffers ? out.buffers : std::make_shared<pool::Buffers>(8);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_report = start;
  std::uint64_t frames_since_report = 0;
  std::uint64_t dropped = 0;
  preview::Meter meter;
  for (std::uint64_t n = 0; !stop.load(); ++n) {
    // Frame n is due at start + n x period; late frames go at once.
    const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                 static_cast<unsigned __int128>(n) * spec.fps_den * 1'000'000'000 /
                                 static_cast<unsigned>(spec.fps_num)));
    while (!stop.load() && Clock::now() < due) {
      // Sleeping in slices of at most 100 ms lets a stop request be noticed even when a slow rate
      // puts the next frame far off.
      std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(100)));
    }
    if (stop.load()) break;

    ndi::VideoFrame frame;
    frame.data = picture_buffer(*buffers, gen.picture_bytes());
    gen.draw(n, frame.data);
    // One pair of times serves the picture and its audio block, so a consumer can match them
    // exactly.
    const std::int64_t stamp = ndi::utc_100ns();
    const std::uint64_t capture_ns = out.clock_ns ? out.clock_ns() : 0;
    // The preview must read the pixels before the frame is moved into the video callback, which
    // may take the buffer away.
    if (preview != nullptr) preview->push_i420(spec.width, spec.height, frame.data);

    // The number advances for refused pictures too, so a consumer sees a gap where one was
    // dropped.
    frame.seq = n;
    frame.width = spec.width;
    frame.height = spec.height;
    frame.timestamp = stamp;
    frame.timecode = stamp;
    frame.capture_ns = capture_ns;
    frame.frame_rate_n = spec.fps_num;
    frame.frame_rate_d = static_cast<std::int32_t>(spec.fps_den);
    frame.fourcc = ndi::kFourccTest;
    frame.interlaced = spec.interlaced;
    if (!out.video || !out.video(std::move(frame))) {
      ++dropped;
      buffers->give(std::move(frame.data));  // refused: the buffer serves the next picture
    }

    ndi::AudioFrame audio;
    audio.samples = gen.next_audio();
    // Metered before the block is moved out, and overwritten each frame, so the report below shows
    // the latest block, not the loudest of the second.
    meter = preview::meter_i16(audio.samples, 2);
    audio.channels = 2;
    audio.sample_rate = 48000;
    audio.timestamp = stamp;
    audio.capture_ns = capture_ns;
    if (out.audio) (void)out.audio(std::move(audio));  // a full queue drops it silently

    ++frames_since_report;
    const auto now = Clock::now();
    if (now - last_report >= std::chrono::seconds(1)) {
      // Dividing by the time that really passed keeps the rate right when a report comes late: 55
      // frames in 1.1 seconds give 50.
      const double seconds = std::chrono::duration<double>(now - last_report).count();
      Figures f;
      f.width = spec.width;
      f.height = spec.height;
      f.fps_n = spec.fps_num;
      f.fps_d = spec.fps_den;
      f.source_scan = scan_word(spec.interlaced);
      f.fps_in = static_cast<double>(frames_since_report) / seconds;
      f.frames_in = n + 1;
      f.video_dropped = dropped;
      f.audio_blocks_in = n + 1;
      f.audio_peak_dbfs = meter.peak_dbfs;
      f.meter = meter;
      if (out.figures) out.figures(f);
      last_report = now;
      frames_since_report = 0;
    }
  }
}

}  // namespace quorvel::testsrc
