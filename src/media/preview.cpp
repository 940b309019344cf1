/*
 * Turns raw I420 pictures into an occasional JPEG thumbnail and a cheap activity measure, and
 * 16-bit audio into peak and RMS levels with JSON reading and writing. A pushed picture first
 * passes a rate check; the thumbnail is then made only if someone asked for one recently, while
 * luma and motion are measured either way. Producer and readers share one mutex-guarded state, and
 * conversion and encoding run outside the lock so that readers don't wait for them. Asking for the
 * latest JPEG is itself what keeps thumbnails being made.
 */
#include "media/preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <turbojpeg.h>

namespace quorvel::preview {
namespace {

constexpr int kJpegQuality = 72;
constexpr std::uint32_t kGridRows = 36;
constexpr std::uint32_t kGridColumns = 64;

// Full scale 1.0 gives 0 dB and 0.5 about -6.02. The early return keeps zero away from the
// logarithm, and -100 is the floor for silence.
double dbfs(double linear) {
  if (linear <= 1e-9) return -100.0;
  return std::max(20.0 * std::log10(linear), -100.0);
}

// Thumbnail side: below 3 becomes 2, otherwise lowered to an even number.
std::uint32_t thumb_side(std::uint32_t side) { return side < 3 ? 2 : side & ~1u; }

// Clamping comes first because converting an out-of-range float to an integer is undefined. The
// fraction is cut off, not rounded.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Expects tightly packed RGB rows, which the pitch of 0 tells the library. With a null buffer and
// no flags TurboJPEG allocates the output itself, so the bytes are copied out before tjFree
// releases it; both releases also run when compression fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                                     std::uint32_t h) {
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return std::nullopt;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf, &size,
                             TJSAMP_420, kJpegQuality, 0);
  std::optional<std::vector<std::uint8_t>> out;
  if (rc == 0 && buf != nullptr) out.emplace(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

struct Thumb {
  Preview::Jpeg jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture point-sampled down to about `target_width` pixels, converted
// to RGB and encoded; none when the encoder fails.
std::optional<Thumb> make_thumb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data,
                                std::uint32_t target_width) {
  const std::uint64_t luma = std::uint64_t{width} * height;
  const std::uint32_t target = std::max<std::uint32_t>(target_width, 1);
  // Rounding the division up keeps the result within the target: 1920 wide for 500 gives step 4
  // and 480 pixels, where step 3 would give 640.
  const std::uint32_t step = std::max<std::uint32_t>(
      static_cast<std::uint32_t>((std::uint64_t{width} + target - 1) / target), 1);
  const std::uint32_t w = thumb_side(width / step);
  const std::uint32_t h = thumb_side(height / step);

  // Height picks the colour matrix: BT.709 weights from 720 lines up, BT.601 below.
  const bool hd = height >= 720;
  const float kr = hd ? 0.2126f : 0.299f;
  const float kb = hd ? 0.0722f : 0.114f;
  const float kg = 1.0f - kr - kb;
  const float g_cb = 2.0f * kb * (1.0f - kb) / kg;
  const float g_cr = 2.0f * kr * (1.0f - kr) / kg;
  const std::uint64_t cw = width / 2;
  const std::uint64_t ch = height / 2;
  const std::uint8_t* yp = data.data();
  const std::uint8_t* up = yp + luma;
  const std::uint8_t* vp = up + luma / 4;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint64_t sy = std::min<std::uint64_t>(std::uint64_t{step} * r, height - 1);
    for (std::uint32_t c = 0; c < w; ++c) {
      const std::uint64_t sx = std::min<std::uint64_t>(std::uint64_t{step} * c, width - 1);
      // One chroma sample covers two by two luma samples. Both picture sides must be at least 2,
      // or `ch - 1` and `cw - 1` would wrap; push_i420 checks this before calling.
      const std::uint64_t chroma = std::min(sy / 2, ch - 1) * cw + std::min(sx / 2, cw - 1);
      // Expands video range to full range: luma 16 becomes 0 and 235 becomes 255, while chroma is
      // centred on 128.
      const float y = (static_cast<float>(yp[sy * width + sx]) - 16.0f) * 1.1643835f;
      const float cb = (static_cast<float>(up[chroma]) - 128.0f) * 1.1383928f;
      const float cr = (static_cast<float>(vp[chroma]) - 128.0f) * 1.1383928f;
      std::uint8_t* px = rgb.data() + (std::size_t{r} * w + c) * 3;
      px[0] = to_byte(y + 2.0f * (1.0f - kr) * cr);
      px[1] = to_byte(y - g_cb * cb - g_cr * cr);
      px[2] = to_byte(y + 2.0f * (1.0f - kb) * cb);
    }
  }
  auto jpeg = encode_jpeg(rgb, w, h);
  if (!jpeg) return std::nullopt;
  return Thumb{std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg)), w, h};
}

}  // namespace

// Levels are gathered in a local Meter, so `out` is untouched when an error is returned. A missing
// key keeps its default, and unknown keys are ignored.
result::Status read_json(const json::Value& value, Meter& out) {
  if (!value.is_object()) return json::invalid_type(value, "a meter object");
  Meter m;
  for (auto [key, target] : {std::pair{"peak_dbfs", &m.peak_dbfs}, std::pair{"rms_dbfs", &m.rms_dbfs}}) {
    const auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_array()) return json::invalid_type(*it, "a sequence");
    if (it->size() != 2) return json::invalid_length(it->size(), "2 levels");
    for (std::size_t i = 0; i < 2; ++i) {
      if (!(*it)[i].is_number()) return json::invalid_type((*it)[i], "f64");
      (*target)[i] = (*it)[i].get<double>();
    }
  }
  out = m;
  return result::ok();
}

void write_json(json::Sink& sink, const Meter& meter) {
  sink.begin_object();
  for (auto [key, levels] : {std::pair{"peak_dbfs", &meter.peak_dbfs}, std::pair{"rms_dbfs", &meter.rms_dbfs}}) {
    sink.key(key);
    sink.begin_array();
    for (double v : *levels) sink.number(v);
    sink.end_array();
  }
  sink.end_object();
}

// Samples are interleaved. Only the first two channels are measured; mono input leaves the second
// at -100 dB, as does empty input for both. A channel count of 0 is treated as 1.
Meter meter_i16(std::span<const std::int16_t> samples, std::uint32_t channels) {
  const std::size_t ch = std::max<std::uint32_t>(channels, 1);
  double peak[2] = {0, 0};
  double sum[2] = {0, 0};
  std::size_t count[2] = {0, 0};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t c = i % ch;
    if (c > 1) continue;
    const double x = samples[i] / 32768.0;
    peak[c] = std::max(peak[c], std::abs(x));
    sum[c] += x * x;
    ++count[c];
  }
  Meter m;
  for (std::size_t c = 0; c < 2; ++c) {
    m.peak_dbfs[c] = dbfs(peak[c]);
    // A channel without samples divides by 1 instead of 0.
    m.rms_dbfs[c] = dbfs(std::sqrt(sum[c] / static_cast<double>(std::max<std::size_t>(count[c], 1))));
  }
  return m;
}

Preview::Preview(std::uint32_t target_width, std::chrono::steady_clock::duration interval)
    : target_width_(target_width), interval_(interval) {
  // Ten seconds in the past, so that the first picture is taken at once.
  inner_.last = std::chrono::steady_clock::now() - std::chrono::seconds(10);
}

std::shared_ptr<Preview> Preview::make(std::uint32_t target_width, double max_rate) {
  // NaN and rates below 0.5 end up at 0.5 per second, so the interval is at most 2 s, well inside
  // the ten seconds the constructor backdates `last`.
  const double rate = std::max(std::isnan(max_rate) ? 0.0 : max_rate, 0.5);
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
  return std::shared_ptr<Preview>(new Preview(target_width, interval));
}

void Preview::push_i420(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data) {
  bool thumbnail = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Pictures arriving too early are dropped before any pixel is read.
    if (now - inner_.last < interval_) return;
    thumbnail = watched(now);
  }
  const std::uint64_t luma = std::uint64_t{width} * height;
  if (width <= 1 || height <= 1 || data.size() < luma * 3 / 2) return;
  const std::uint8_t* yp = data.data();

  std::optional<Thumb> thumb;
  if (thumbnail) {
    thumb = make_thumb(width, height, data, target_width_);
    if (!thumb) return;  // `last` stays, so the next picture is tried
  }

  std::lock_guard lock(mutex_);
  if (thumb) {
    inner_.jpeg = std::move(thumb->jpeg);
    inner_.seq += 1;
    inner_.thumb_width = thumb->width;
    inner_.thumb_height = thumb->height;
    stale_ = false;
  }
  // Taken after the encoding, so the interval runs from the end of one accepted picture's
  // thumbnail work to the next picture.
  inner_.last = std::chrono::steady_clock::now();

  const std::uint32_t rows = std::min(height, kGridRows);
  const std::uint32_t cols = std::min(width, kGridColumns);
  const std::size_t cells = std::size_t{rows} * cols;
  // A changed cell count makes the stored samples incomparable, so motion is reported as the
  // maximum, 255, for that picture.
  const bool fresh = inner_.grid.size() != cells;
  if (fresh) inner_.grid.assign(cells, 0);
  double sum = 0.0;
  double diff = 0.0;
  for (std::uint32_t j = 0; j < rows; ++j) {
    const std::uint64_t sy = std::uint64_t{j} * height / rows;
    for (std::uint32_t k = 0; k < cols; ++k) {
      const std::uint64_t sx = std::uint64_t{k} * width / cols;
      const std::uint8_t v = yp[sy * width + sx];
      std::uint8_t& stored = inner_.grid[std::size_t{j} * cols + k];
      sum += v;
      diff += std::abs(static_cast<int>(stored) - static_cast<int>(v));
      stored = v;
    }
  }
  inner_.activity.mean_luma = sum / static_cast<double>(cells);
  inner_.activity.motion = fresh ? 255.0 : diff / static_cast<double>(cells);
  inner_.activity.samples += 1;
}

// Reads `asked_`, so the caller must hold `mutex_`. False until latest() has been called once.
bool Preview::watched(std::chrono::steady_clock::time_point now) const {
  return asked_ && now - *asked_ <= kWatchWindow;
}

Preview::Latest Preview::latest() const {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A JPEG from before an unwatched spell is not the current picture.
  if (!watched(now) && inner_.jpeg) stale_ = true;
  // Must follow the watched() check above, which would otherwise see this very call and never find
  // the JPEG stale. From here on push_i420 makes thumbnails again.
  asked_ = now;
  return {inner_.seq, stale_ ? Jpeg{} : inner_.jpeg};
}

// Doesn't count as watching, so polling it starts no JPEG work.
Preview::Activity Preview::activity() const {
  std::lock_guard lock(mutex_);
  return inner_.activity;
}

std::pair<std::uint32_t, std::uint32_t> Preview::thumb_size() const {
  std::lock_guard lock(mutex_);
  return {inner_.thumb_width, inner_.thumb_height};
}

}  // namespace quorvel::preview
