/*
 * Readies the media of the fill set in force and turns them into one picture and one block of
 * sound per programme frame. On its own thread the manager selects a set about twice a second,
 * loads or reuses image, clip and NDI receiver for it, then publishes a `Prepared` record and
 * raises the generation. A player works from its own copy of that record and replaces a missing
 * picture by an older one or black. The manager's mutexes are held just for a copy, move or swap,
 * so files are decoded and threads joined outside them. No media are loaded until a raster has
 * been announced.
 */
#include "delay/fill.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include "base/record.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "config/fill_rules.hpp"

namespace quorvel::fill {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReselectEvery = std::chrono::milliseconds(500);
// The stop flag is looked at once per step, so an idle thread ends within about 50 ms of
// `request_stop`, not after the full 500 ms.
constexpr auto kIdleStep = std::chrono::milliseconds(50);
constexpr std::uint32_t kFourccFill = ndi::make_fourcc('F', 'I', 'L', 'L');

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

result::Error stb_error() {
  const char* reason = stbi_failure_reason();
  return result::Error(reason != nullptr ? reason : "unknown error");
}

// The wall clock in 100 ns units since 1970; 0 before it.
std::int64_t wall_100ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(since);
  return std::max<std::int64_t>(ticks.count(), 0);
}

Picture share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

const record::Table<FillStatus>& record_table(const FillStatus*) {
  using R = FillStatus;
  using record::field;
  static const record::Table<R> table{"FillStatus", {
      field("effective", &R::effective),
      field("source_ok", &R::source_ok),
      field("error", &R::error),
  }};
  return table;
}

FillStatus status_of(const Prepared& p) {
  FillStatus status;
  status.effective = describe(p.set, p.row);
  status.error = p.error;
  // Kinds without media of their own, such as black, count as ready. Just the picture is judged
  // here: a clip wanted for its sound alone that fails to load shows up in `error`.
  bool ready = true;
  if (p.set.video == "image") {
    ready = p.image != nullptr;
  } else if (p.set.video == "clip") {
    ready = p.clip != nullptr;
  } else if (p.set.video == "ndi") {
    ready = p.ndi != nullptr && p.ndi->ok();
  }
  // While `pending` is set the media may still belong to the previous set, so a non-null pointer
  // proves nothing yet.
  status.source_ok = !p.pending && ready;
  return status;
}

// ------------------------------------------------------------------ image

result::Result<Picture> load_image(std::string_view configured, const Raster& raster, const LogFn& log) {
  const std::string path(text::trim(configured));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return result::Error(std::generic_category().message(errno)).wrap(fmt::format("open {}", path));
  int w = 0, h = 0, components = 0;
  if (stbi_info_from_file(file.get(), &w, &h, &components) == 0) return stb_error();
  // Refused before decoding: a picture this large would take gigabytes.
  if (w > kMaxImageSide || h > kMaxImageSide) {
    return result::Error(fmt::format("image too large: {} is {} × {} pixels (at most {} × {})", path, w, h,
                                     kMaxImageSide, kMaxImageSide));
  }
  std::fseek(file.get(), 0, SEEK_SET);
  std::unique_ptr<stbi_uc, StbFree> rgba(stbi_load_from_file(file.get(), &w, &h, &components, 4));
  if (!rgba) return stb_error().wrap(fmt::format("decode {}", path));

  const std::uint32_t W = raster.width, H = raster.height;
  // Clearing the lowest bit turns 0 and 1 into 0, so a raster under two pixels a side is refused:
  // I420 stores one chroma sample per 2 × 2 block.
  if ((W & ~1u) == 0 || (H & ~1u) == 0 || w <= 0 || h <= 0) {
    return result::Error(fmt::format("image {} is empty", path));
  }
  const Placement at = fit(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), W, H);
  std::vector<std::uint8_t> scaled(std::size_t{at.width} * at.height * 4);
  // Channel 3 is named as alpha and flags 0 mean it is not premultiplied, so stb weights colours
  // by alpha while filtering and the hidden colour of transparent pixels does not bleed into the
  // edges.
  stbir_resize_uint8_generic(rgba.get(), w, h, w * 4, scaled.data(), static_cast<int>(at.width),
                             static_cast<int>(at.height), static_cast<int>(at.width * 4), 4, 3, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  rgba.reset();

  // Composed over black: a transparent pixel shows black, never its colour.
  std::vector<std::uint8_t> canvas(std::size_t{W} * H * 4, 0);
  for (std::uint32_t y = 0; y < at.height; ++y) {
    const std::uint8_t* in = scaled.data() + std::size_t{y} * at.width * 4;
    std::uint8_t* out = canvas.data() + ((std::size_t{at.y} + y) * W + at.x) * 4;
    for (std::uint32_t x = 0; x < at.width; ++x, in += 4, out += 4) {
      const unsigned a = in[3];
      // The decoder gives R, G, B, A and the canvas is B, G, R, A, hence the swapped indexes. Over
      // black, blending is a plain scale by alpha: 200 at alpha 128 gives 200 × 128 / 255 = 100.
      out[0] = static_cast<std::uint8_t>(in[2] * a / 255);
      out[1] = static_cast<std::uint8_t>(in[1] * a / 255);
      out[2] = static_cast<std::uint8_t>(in[0] * a / 255);
    }
  }
  for (std::size_t i = 3; i < canvas.size(); i += 4) canvas[i] = 255;
  std::vector<std::uint8_t> i420(i420_bytes(W, H));
  ndi::bgra_to_i420(canvas, W, H, std::size_t{W} * 4, i420);
  if (log) log(fmt::format("fill: slate {} conformed to {}x{}", path, W, H));
  return share(std::move(i420));
}

// ----------------------------------------------------------------- player

FillPlayer::FillPlayer(Prepared prepared, std::uint64_t generation, const ndi::VideoFrame* freeze,
                       const Raster& raster)
    : prepared_(std::move(prepared)),
      effective_(describe(prepared_.set, prepared_.row)),
      raster_(raster),
      black_(share(black_i420(raster.width, raster.height))),
      generation_(generation),
      sample_rate_(static_cast<std::uint64_t>(std::max(raster.sample_rate, 1))),
      frame_rate_n_(static_cast<std::uint64_t>(std::max(raster.frame_rate_n, 1))),
      frame_rate_d_(static_cast<std::uint64_t>(std::max(raster.frame_rate_d, 1))) {
  // A freeze frame of another size is ignored, because its data would disagree with the raster's
  // width and height that `next` writes. The data are copied, so `freeze` need not outlive the
  // constructor.
  if (freeze != nullptr && freeze->width == raster.width && freeze->height == raster.height &&
      freeze->data.size() == i420_bytes(raster.width, raster.height)) {
    freeze_ = share(freeze->data);
  }
  // `tone_` is declared before `sample_rate_`, so in the initialiser list it would be built from a
  // rate not yet set.
  tone_ = tone::Tone(prepared_.set.tone_hz, prepared_.set.tone_dbfs, static_cast<double>(sample_rate_));
}

// Has to follow the order of substitutes in `choose_picture`, which runs first in each frame and
// updates `last_ndi_`.
std::string_view FillPlayer::fallback_name() const {
  if (last_ndi_) return "the last fill frame";
  if (freeze_) return "the freeze frame";
  return "black";
}

// Clears `available` when the wanted picture is missing; for a received NDI picture it takes the
// receiver's own state. The result is never null, since `black_` is made in the constructor.
Picture FillPlayer::choose_picture(bool& available) {
  const std::string& kind = prepared_.set.video;
  const Picture& fallback = freeze_ ? freeze_ : black_;
  if (kind == "ndi") {
    if (prepared_.ndi) {
      if (Picture latest = prepared_.ndi->latest()) {
        last_ndi_ = latest;
        available = prepared_.ndi->ok();
        return latest;
      }
    }
    available = false;
    return last_ndi_ ? last_ndi_ : fallback;
  }
  if (kind == "clip") {
    const Clip* clip = prepared_.clip.get();
    if (clip == nullptr || clip->frames.empty()) {
      available = false;
      return fallback;
    }
    // Time of this frame in 90 kHz ticks, worked out from the frame count and not summed, so
    // rounding does not build up. Frame 30 at 30000/1001 gives 30 × 1001 × 90000 / 30000 = 90090.
    // The remainder below loops the clip.
    const auto position = static_cast<unsigned __int128>(frames_out_) * frame_rate_d_ * 90000 / frame_rate_n_;
    const auto t = static_cast<std::uint64_t>(position % std::max<std::uint64_t>(clip->duration_90k, 1));
    // Finds the first picture that starts after `t`; the one before it is on screen. With pictures
    // at 0, 3600 and 7200, t = 5000 finds 7200 and shows 3600.
    auto after = std::upper_bound(clip->frames.begin(), clip->frames.end(), t,
                                  [](std::uint64_t v, const ClipFrame& f) { return v < f.time_90k; });
    const ClipFrame& frame = after == clip->frames.begin() ? clip->frames.front() : *std::prev(after);
    // The clip's pictures live as long as the clip: share them through it.
    return Picture(prepared_.clip, &frame.picture);
  }
  if (kind == "black") return black_;
  if (kind == "image") {
    if (prepared_.image) return prepared_.image;
    available = false;
    return fallback;
  }
  // A kind not listed above gets the fallback as its proper picture, so `available` stays true.
  return fallback;
}

// Reads the clip's sound as a ring and remembers the position between calls. With 10 samples,
// position 8 and count 5, it copies the last 2, then the first 3, and stores position 3. A clip
// shorter than `count` goes round more than once.
std::vector<std::int16_t> FillPlayer::clip_sound(std::size_t count, bool& available) {
  std::vector<std::int16_t> out(count, 0);
  const Clip* clip = prepared_.clip.get();
  if (clip == nullptr || clip->audio.empty()) {
    available = false;
    return out;
  }
  const std::size_t length = clip->audio.size();
  std::size_t pos = static_cast<std::size_t>(clip_audio_pos_ % length);
  for (std::size_t i = 0; i < count;) {
    const std::size_t n = std::min(count - i, length - pos);
    std::copy_n(clip->audio.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin() + static_cast<std::ptrdiff_t>(i));
    i += n;
    pos = (pos + n) % length;
  }
  clip_audio_pos_ = pos;
  return out;
}

FillOut FillPlayer::next() {
  FillOut out;
  bool available = true;
  const Picture picture = choose_picture(available);

  // Samples per frame need not be whole, so the remainder carries over. At 48000 Hz and 30000/1001
  // the first five frames get 1601, 1602, 1601, 1602 and 1602 samples, 8008 together, exactly 5 ×
  // 1601.6. Without the carry the sound would fall behind the picture.
  const std::uint64_t s = sample_rate_ * frame_rate_d_ + sample_remainder_;
  const std::uint64_t sample_frames = s / frame_rate_n_;
  sample_remainder_ = s % frame_rate_n_;
  const std::size_t channels = std::max<std::uint32_t>(raster_.channels, 1);
  const std::size_t count = static_cast<std::size_t>(sample_frames) * channels;

  const std::string& sound = prepared_.set.audio;
  if (sound == "ndi") {
    if (prepared_.ndi && !prepared_.ndi->rate_mismatch()) {
      std::vector<std::int16_t> sound_in;
      prepared_.ndi->take_audio(count, sound_in);
      out.audio = std::move(sound_in);
    } else {
      out.audio = std::vector<std::int16_t>(count, 0);
    }
  } else if (sound == "mute") {
    // no audio block at all
  } else if (sound == "tone") {
    std::vector<std::int16_t> tone(count);
    tone_.fill(tone, channels);
    out.audio = std::move(tone);
  } else if (sound == "clip") {
    out.audio = clip_sound(count, available);
  } else {
    out.audio = std::vector<std::int16_t>(count, 0);
  }

  // Changes are logged, not each frame. `available_` is empty before the first frame, which
  // therefore logs just when the source is missing, with the preparation error if there is one.
  if (!available_ || *available_ != available) {
    if (!available_) {
      if (!available) {
        logs_.push_back(fmt::format("fill: {} not available{} — airing {}", effective_,
                                    prepared_.error ? fmt::format(" ({})", *prepared_.error) : std::string(),
                                    fallback_name()));
      }
    } else if (!available) {
      logs_.push_back(fmt::format("fill: {} unavailable — holding {}", effective_, fallback_name()));
    } else {
      logs_.push_back(fmt::format("fill: {} available again", effective_));
    }
  }
  available_ = available;

  // Raised after the picture was chosen: the first frame sits at clip position 0 but carries seq
  // 1.
  ++frames_out_;
  ndi::VideoFrame& v = out.video;
  v.data = *picture;
  v.seq = frames_out_;
  v.width = raster_.width;
  v.height = raster_.height;
  v.frame_rate_n = raster_.frame_rate_n;
  v.frame_rate_d = raster_.frame_rate_d;
  v.interlaced = raster_.interlaced;
  v.timestamp = v.timecode = wall_100ns();
  v.capture_ns = 0;
  v.fourcc = kFourccFill;
  out.available = available;
  return out;
}

std::vector<std::string> FillPlayer::take_logs() { return std::exchange(logs_, {}); }

// ---------------------------------------------------------------- manager

result::Result<std::shared_ptr<FillManager>> FillManager::start(config::FillConfig config,
                                                                 std::optional<ndi::Ndi> ndi,
                                                                 std::uint64_t memory_limit,
                                                                 const thread::Spawn& spawn) {
  auto manager = std::make_shared<FillManager>(std::move(config), std::move(ndi), memory_limit);
  // The thread holds no reference: the last owner's release stops it.
  auto thread = spawn("dfill", [m = manager.get()] { m->run(); });
  if (!thread) return thread.error();
  std::lock_guard lock(manager->thread_mutex_);
  manager->thread_ = std::move(thread).value();
  return manager;
}

FillManager::FillManager(config::FillConfig config, std::optional<ndi::Ndi> ndi, std::uint64_t memory_limit)
    : ndi_(std::move(ndi)), memory_limit_(memory_limit), config_(std::move(config)) {
  prepared_.set = config_.set;
}

// The join in `stop` keeps the raw pointer captured in `start` valid: the members outlive the
// thread.
FillManager::~FillManager() { stop(); }

void FillManager::set_raster(const Raster& raster) {
  std::lock_guard lock(raster_mutex_);
  if (raster_ != raster) raster_ = raster;
}

void FillManager::set_config(config::FillConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

FillPlayer FillManager::player(const ndi::VideoFrame* freeze, const Raster& raster) const {
  // The generation first: the record read after it is at least that new.
  const std::uint64_t generation = generation_.load();
  return FillPlayer(prepared(), generation, freeze, raster);
}

void FillManager::log(std::string line) {
  spdlog::info("{}", line);
  std::lock_guard lock(logs_mutex_);
  logs_.push_back(std::move(line));
}

std::vector<std::string> FillManager::take_logs() {
  std::lock_guard lock(logs_mutex_);
  return std::exchange(logs_, {});
}

// Copies the media pointers, not the media, so the lock is brief, and the copy keeps its image or
// clip alive after the record is replaced.
Prepared FillManager::prepared() const {
  std::lock_guard lock(prepared_mutex_);
  return prepared_.clone();
}

bool FillManager::ndi_running() const {
  std::lock_guard lock(ndi_thread_mutex_);
  return ndi_thread_.has_value();
}

// The order matters: "dfill" is joined first, since a turn still running could start a new NDI
// receiver after the old one was taken away. Handles are swapped out under their mutexes and
// joined outside them, so other callers do not wait for the join.
void FillManager::stop() {
  request_stop();
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread.swap(thread_);
  }
  if (thread && thread->joinable()) thread->join();
  std::shared_ptr<NdiFill> ndi;
  {
    std::lock_guard lock(prepared_mutex_);
    ndi = std::move(prepared_.ndi);
    prepared_.ndi.reset();
  }
  if (ndi) ndi->request_stop();
  std::optional<std::thread> ndi_thread;
  {
    std::lock_guard lock(ndi_thread_mutex_);
    ndi_thread.swap(ndi_thread_);
  }
  if (ndi_thread && ndi_thread->joinable()) ndi_thread->join();
}

void FillManager::run() {
  // Set back ten seconds so that the first pass selects at once.
  last_selection_ = Clock::now() - std::chrono::seconds(10);
  while (!stop_.load()) {
    if (Clock::now() - last_selection_ < kReselectEvery) {
      std::this_thread::sleep_for(kIdleStep);
      continue;
    }
    last_selection_ = Clock::now();
    turn();
  }
}

void FillManager::stop_ndi(const std::shared_ptr<NdiFill>& ndi) {
  ndi->request_stop();
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(ndi_thread_mutex_);
    thread.swap(ndi_thread_);
  }
  if (thread && thread->joinable()) thread->join();
  log(fmt::format("fill: NDI fill receiver \"{}\" stopped", ndi->source()));
}

// Runs on "dfill" alone: copies the inputs, loads media with no lock held, then publishes. Players
// and status calls can go on during a long decode.
void FillManager::turn() {
  std::optional<Raster> raster;
  {
    std::lock_guard lock(raster_mutex_);
    raster = raster_;
  }
  config::FillConfig config;
  {
    std::lock_guard lock(config_mutex_);
    config = config_;
  }
  const Selection chosen = select_now(config);
  Prepared old;
  {
    std::lock_guard lock(prepared_mutex_);
    old = prepared_.clone();
  }
  // A finished record with the same set, row and raster needs no work, even if it holds an error:
  // a file that failed to load is tried again only after one of these changes. `old.pending` keeps
  // turns going until a raster arrives.
  const bool changed = !(chosen.set == old.set) || chosen.row != old.row || raster != old.raster || old.pending;
  if (!changed) return;
  {
    // Status now shows the new set as not ready, while the old media stay in the record. The
    // generation is left alone until the new media are in place.
    std::lock_guard lock(prepared_mutex_);
    prepared_.set = chosen.set;
    prepared_.row = chosen.row;
    prepared_.pending = true;
  }
  if (!raster) return;  // nothing is prepared before the programme format is known

  Prepared next;
  next.row = chosen.row;
  next.set = chosen.set;
  next.raster = raster;
  next.pending = false;
  std::vector<std::string> errors;
  const config::FillSet& set = next.set;
  const LogFn to_log = [this](std::string line) { log(std::move(line)); };
  // `old` was copied before the pending mark was set, so this asks whether the previous media were
  // complete and made for this raster. Otherwise image and clip are loaded again.
  const bool old_ready = !old.pending && old.raster == raster;

  if (set.video == "image") {
    if (old.image && old_ready && old.set.image_path == set.image_path) {
      next.image = old.image;
    } else if (auto image = load_image(set.image_path, *raster, to_log)) {
      next.image = std::move(image).value();
    } else {
      errors.push_back("image: " + image.error().full());
    }
  }

  if (set.video == "clip" || set.audio == "clip") {
    const std::string path(text::trim(set.clip_path));
    if (old.clip && old_ready && old.clip->path == path) {
      next.clip = old.clip;
    } else {
      // The image and the clip share the memory limit.
      const std::uint64_t image_bytes = next.image ? next.image->size() : 0;
      // Unsigned subtraction would wrap to a huge limit if the image used up everything, hence the
      // test. With 500 MB and a 1920 × 1080 image of 3,110,400 bytes, 496,889,600 bytes remain for
      // the clip.
      const ClipLimits limits{config.clip_max_s, memory_limit_ > image_bytes ? memory_limit_ - image_bytes : 0};
      if (auto clip = Clip::load(path, *raster, limits, to_log)) {
        next.clip = std::move(clip).value();
      } else {
        errors.push_back("clip: " + clip.error().full());
      }
    }
    // A clip cut short is still used; the text joins the errors so that the status shows the loss.
    // A reused clip is checked too, as the new record starts without an error.
    if (next.clip && next.clip->memory_cut) {
      errors.push_back(fmt::format(
          "clip: {} does not fit the memory limit of {:.0f} MB: only its first {:.2f} s ({} pictures) are kept", path,
          next.clip->max_bytes / 1e6, next.clip->duration_90k / 90000.0, next.clip->frames.size()));
    }
  }

  const bool ndi_needed = set.video == "ndi" || set.audio == "ndi";
  const std::string source(text::trim(set.ndi_source));
  // The receiver is matched by its own source and raster, not by `old_ready`, so it stays
  // connected when just the row or the image changes.
  if (ndi_needed && old.ndi && old.ndi->source() == source && old.ndi->raster() == *raster) {
    next.ndi = old.ndi;
  } else {
    if (old.ndi) stop_ndi(old.ndi);
    if (ndi_needed) {
      if (!ndi_) {
        errors.push_back("NDI fill: NDI runtime not loaded");
      } else if (auto started = NdiFill::start(*ndi_, source, *raster)) {
        next.ndi = std::move(started->first);
        {
          std::lock_guard lock(ndi_thread_mutex_);
          // Assigning over a joinable std::thread calls std::terminate, so a leftover handle is
          // released first.
          if (ndi_thread_ && ndi_thread_->joinable()) ndi_thread_->detach();
          ndi_thread_ = std::move(started->second);
        }
        log(fmt::format("fill: NDI fill receiver \"{}\" started (kept warm while this fill is effective)", source));
      } else {
        errors.push_back("NDI fill: " + started.error().full());
      }
    }
  }

  if (!errors.empty()) {
    std::string joined = text::join(errors, "; ");
    log(fmt::format("fill: {} — falling back to freeze", joined));
    next.error = std::move(joined);
  }
  if (!(next.set == old.set) || next.row != old.row) {
    log(fmt::format("fill: effective → {}", describe(next.set, next.row)));
  }
  {
    std::lock_guard lock(prepared_mutex_);
    prepared_ = std::move(next);
  }
  // Raised after the record is stored. The other way round, a player could pair the new number
  // with the old record and pass for up to date.
  generation_.fetch_add(1);
}

}  // namespace quorvel::fill
