// The output's tick, "dout"'s work between its waits: the thread's state
// from its start, the air modes with the buffer step, fill, the composition
// of the frame that airs with its dissolves, the censor's cover, depth
// maintenance, the raster lock and the status record.
#include "delay/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/pool.hpp"
#include "base/text.hpp"
#include "delay/output_parts.hpp"
#include "delay/splice.hpp"
#include "media/source_clock.hpp"

namespace quorvel::delay {

ndi::VideoFrame with_data(const ndi::VideoFrame& v, std::vector<std::uint8_t> data) {
  ndi::VideoFrame out;
  out.data = std::move(data);
  out.seq = v.seq;
  out.width = v.width;
  out.height = v.height;
  out.timestamp = v.timestamp;
  out.capture_ns = v.capture_ns;
  out.timecode = v.timecode;
  out.frame_rate_n = v.frame_rate_n;
  out.frame_rate_d = v.frame_rate_d;
  out.fourcc = v.fourcc;
  out.interlaced = v.interlaced;
  out.cues = v.cues;
  return out;
}

ndi::VideoFrame copy_picture(const ndi::VideoFrame& v, pool::Buffers& buffers) {
  std::vector<std::uint8_t> data = buffers.take(v.data.size());
  std::copy(v.data.begin(), v.data.end(), data.begin());
  return with_data(v, std::move(data));
}

namespace {

Frame copy_frame(const ndi::VideoFrame& v, const std::vector<std::int16_t>& audio, pool::Buffers& buffers) {
  return Frame{copy_picture(v, buffers), audio};
}

// Two pictures are blended only when they share one raster.
bool same_raster(const ndi::VideoFrame& a, const ndi::VideoFrame& b) {
  return a.width == b.width && a.height == b.height && a.data.size() == b.data.size();
}

// `fresh` dissolved in over `old` by `alpha`; every other property of the
// picture is the new one's. Pictures of two rasters are never mixed: the
// new one is shown alone.
Frame blend(const ndi::VideoFrame& old, std::span<const std::int16_t> old_audio, const ndi::VideoFrame& fresh,
            std::span<const std::int16_t> fresh_audio, float alpha, pool::Buffers& buffers) {
  std::vector<std::uint8_t> data = buffers.take(fresh.data.size());
  if (same_raster(old, fresh))
    blend_video_into(old.data, fresh.data, alpha, data);
  else
    std::copy(fresh.data.begin(), fresh.data.end(), data.begin());
  return Frame{with_data(fresh, std::move(data)), blend_audio(old_audio, fresh_audio, alpha)};
}

// The fill's sound, or the silence block where it has none.
std::span<const std::int16_t> fill_sound(const fill::FillOut& f, const std::vector<std::int16_t>& silence) {
  return f.audio ? std::span<const std::int16_t>(*f.audio) : std::span<const std::int16_t>(silence);
}

// Whether the sound of a slot's frame interval is all in (or the source
// gives it none by time): a source may send a frame's sound after the
// pictures that follow it.
bool sound_in(const Fifo& fifo, const Slot& s) {
  if (s.at == 0 || fifo.sample_rate < 1) return true;
  const double frame = source_clock::frame_100ns(s.video.frame_rate_n, s.video.frame_rate_d);
  return static_cast<double>(s.sound_end - s.at) + 1e7 / fifo.sample_rate >= frame;
}

}  // namespace

const char* mode_word(AirMode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }

float Dissolve::progress(Clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started);
  const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
  if (length.count() <= 0) return 1.0f;
  const float a = static_cast<float>(elapsed.count() / 1'000'000'000) +
                  static_cast<float>(elapsed.count() % 1'000'000'000) / 1e9f;
  const float b = static_cast<float>(length.count() / 1'000'000'000) +
                  static_cast<float>(length.count() % 1'000'000'000) / 1e9f;
  return std::clamp(a / b, 0.0f, 1.0f);
}

// ---- Output ----

Output::Output(OutputInputs in)
    : in_(std::move(in)),
      buffers_(in_.pictures ? in_.pictures : std::make_shared<pool::Buffers>(kSpentPictures)),
      censor_(in_.config.censor),
      release_(in_.scte),
      maint_(in_.config.maintain, Clock::now()) {
  const config::DelayConfig& c = in_.config;
  fades_ = FadeSettings{c.fade_ms, c.fade_rollout, c.fade_build, c.fade_dump};
  target_s_ = std::isnan(c.depth_s) ? 0.0 : std::max(c.depth_s, 0.0);
  mode_ = c.depth_s > 0.0 ? AirMode::Building : AirMode::Live;
  rollout_fill_ = c.fill.rollout_fill;
  processor_.configure(c.audio_processing);
  synthesize_ = text::ascii_lower(text::trim(c.timecode)) == "synthesize";
  const auto now = Clock::now();
  last_write_ = now;
  {
    std::lock_guard lock(in_.stats->mutex);
    in_.stats->stats.fades = fades_;
    in_.stats->stats.state = mode_word(mode_);
    loudness_seq_ = in_.stats->stats.loudness_reset_seq;
  }
}

void Output::log(std::string_view line) { in_.stats->log(line); }

void Output::log_all(std::vector<std::string> lines) {
  for (const std::string& line : lines) log(line);
}

std::uint64_t Output::frames_of(double seconds) const { return round_frames(seconds * fps_); }

std::string Output::state_word() const {
  if (dissolve_) {
    switch (dissolve_->kind) {
      case DissolveKind::ToFill:
        return mode_ == AirMode::RollingOut ? kRollingOutDissolve : kBuildingDissolve;
      case DissolveKind::FromFill:
        return kDelayedDissolve;
      case DissolveKind::ToLive:
        return kRollingOut;
      case DissolveKind::Splice:
        return splice_dissolve(mode_word(mode_));
      case DissolveKind::FillToLive:
        return kLiveDissolve;
    }
  }
  if (mode_ == AirMode::RollingOut) return kRollingOutFill;
  if (maint_.holding()) return kDelayedMaintaining;
  return mode_word(mode_);
}

void Output::start_dissolve(DissolveKind kind, std::optional<Frame> source, Clock::time_point now) {
  if (fades_.ms == 0) {
    dissolve_.reset();
    return;
  }
  dissolve_ = Dissolve{kind, std::move(source), now, std::chrono::milliseconds(fades_.ms)};
}

std::optional<Frame> Output::to_fill_source() const {
  if (mode_ == AirMode::Live || !last_) return std::nullopt;
  return *last_;
}

std::size_t Output::discard_all(Fifo& fifo) {
  const std::size_t k = fifo.slots.size();
  ReleaseCounters& n = release_.counters();
  drop_newest(fifo, k, 0, in_.hub.get(), n.cues_cancelled, n.data_cancelled);
  fifo.pending_audio.clear();
  return k;
}

bool Output::fill_wanted() const {
  if (mode_ == AirMode::Building || mode_ == AirMode::RollingOut || maint_.holding()) return true;
  if (fill_bridge_ && mode_ == AirMode::Live) return true;
  return dissolve_ && (dissolve_->kind == DissolveKind::FromFill || dissolve_->kind == DissolveKind::FillToLive);
}

void Output::go_live_from_fill() {
  if (mode_ == AirMode::Building || mode_ == AirMode::RollingOut) fill_bridge_ = true;
  mode_ = AirMode::Live;
}

double Output::cap_seconds() const {
  const double per_frame = slots_ > 0 ? static_cast<double>(bytes_) / static_cast<double>(slots_)
                           : last_  ? static_cast<double>(last_->video.data.size())
                                    : 0.0;
  if (!(per_frame > 0.0)) return 0.0;
  return static_cast<double>(in_.config.max_memory_mb) * 1e6 / (fps_ * per_frame);
}

void Output::fit_to_cap(const Fifo& fifo) {
  // The cap makes room only in a full buffer: a build that meets it can go
  // no deeper, so it ends at what the buffer holds instead of airing fill
  // for ever.
  if (mode_ != AirMode::Building || fifo.dropped <= evicted_ || fifo.slots.empty()) return;
  const std::uint64_t held = fifo.slots.size();
  if (held >= frames_of(target_s_)) return;
  const double wanted = target_s_;
  target_s_ = static_cast<double>(held) / fps_;
  log(fmt::format("memory cap: max_memory_mb {} holds {:.1f} s, less than the depth of {:.1f} s; the delay runs "
                  "at {:.1f} s — raise max_memory_mb or lower depth_s",
                  in_.config.max_memory_mb, target_s_, wanted, target_s_));
}

// ---- Censor and depth maintenance in the tick ----

void Output::maintain_step(Fifo& fifo, std::uint64_t target, Clock::time_point now) {
  const MaintainStep m = maint_.step(fifo, target, fps_, mode_ == AirMode::Delayed, now);
  wanted_speed_ = m.factor;
  if (m.cut > 0 && fades_.dump && fades_.ms > 0 && !dissolve_ && last_)
    start_dissolve(DissolveKind::Splice, copy_frame(last_->video, last_->audio, *buffers_), now);
  log_all(maint_.take_logs());
}

bool Output::censor_step(std::optional<std::uint64_t> aired) {
  censoring_ = censor_.on_frame(aired, oldest_seq_);
  log_all(censor_.take_logs());
  return cover_.idle(censor_, censoring_);
}

void Output::cover_step(std::optional<Composed>& out) {
  if (!out) return;
  const censor::PlayerMaker cover_fill = [this]() -> std::optional<fill::FillPlayer> {
    if (!raster_) return std::nullopt;
    return in_.fill->player(nullptr, *raster_);
  };
  cover_.apply(censor_, censoring_, out->frame.video, out->frame.audio, static_cast<std::size_t>(channels_),
               fades_.ms, fps_, cover_fill);
}

void Output::censor_schedule() {
  censor_.schedule(fill::local_now());
  log_all(censor_.take_logs());
}

// ---- The tick ----

bool Output::lock_raster(Clock::time_point now) {
  if (interval_s_) return true;
  std::lock_guard lock(in_.fifo->mutex);
  const Fifo& fifo = in_.fifo->fifo;
  if (fifo.slots.empty()) return false;
  const ndi::VideoFrame& v = fifo.slots.front().video;
  const std::int32_t d = std::max(v.frame_rate_d, 1);
  fps_ = static_cast<double>(v.frame_rate_n) / d;
  interval_s_ = 1.0 / std::max(fps_, 1.0);
  if (v.frame_rate_n >= 1)
    frame_100ns_ = std::max<std::int64_t>(1, std::int64_t{d} * 10'000'000 / v.frame_rate_n);
  censor_.set_rates(fps_, fifo.sample_rate);  // keeps its 25 fps for a rate not above 0
  if (fps_ <= 0.0) fps_ = 1.0;  // paced at one frame per second; counts in frames stay finite
  sample_rate_ = fifo.sample_rate >= 1 ? fifo.sample_rate : 48000;
  rate_n_ = v.frame_rate_n;
  rate_d_ = d;
  air_origin_ = ndi::utc_100ns();
  pacer_.start(now, *interval_s_);
  log(fmt::format("source {}x{} @ {:.3f} fps — pacing output on the host clock", v.width, v.height,
                  static_cast<double>(v.frame_rate_n) / d));
  fill::Raster r{v.width, v.height, fifo.channels >= 1 ? static_cast<std::uint32_t>(fifo.channels) : 2,
                 v.frame_rate_n, v.frame_rate_d, sample_rate_, v.interlaced};
  in_.fill->set_raster(r);
  raster_ = r;
  return true;
}

std::optional<Slot> Output::air_step(Fifo& fifo, std::uint64_t target, Clock::time_point now) {
  auto pop = [&fifo] {
    Slot s = std::move(fifo.slots.front());
    fifo.slots.pop_front();
    const std::uint64_t held = slot_bytes(s);
    fifo.bytes = fifo.bytes > held ? fifo.bytes - held : 0;
    return s;
  };
  const bool to_fill = dissolve_ && dissolve_->kind == DissolveKind::ToFill;
  switch (mode_) {
    case AirMode::Building: {
      if (fifo.slots.size() < target || fifo.slots.empty()) return std::nullopt;
      log(fmt::format("delay built: {:.1f} s", static_cast<double>(fifo.slots.size()) / fps_));
      // The depth is reached: the programme airs from this tick on, so that
      // nothing gathers beyond the target to be cut later. A dissolve into
      // the fill still under way turns round where it stands.
      const float into_fill = to_fill ? dissolve_->progress(now) : 1.0f;
      if (fades_.build && player_) {
        start_dissolve(DissolveKind::FromFill, std::nullopt, now);
        if (dissolve_) dissolve_->started -= std::chrono::duration_cast<Clock::duration>(
                           dissolve_->duration * (1.0 - static_cast<double>(into_fill)));
      } else if (to_fill) {
        dissolve_.reset();
      }
      mode_ = AirMode::Delayed;
      return pop();
    }
    case AirMode::Delayed:
      if (maint_.holding()) return std::nullopt;  // the held tick is counted by maintenance
      // The slots of the ticks a short stall left owing are aired by the
      // catch-up that follows: they are no surplus.
      if (fifo.slots.size() > target + 2 + pacer_.owed(now) && !dissolve_ && !maint_.settings().enabled)
        discard_oldest(fifo, 1);
      if (fifo.slots.empty()) return std::nullopt;
      return pop();
    case AirMode::Live:
      if (fifo.slots.size() >= 3) discard_oldest(fifo, fifo.slots.size() - 2);
      if (fifo.slots.empty()) return std::nullopt;
      // The only picture held waits for its frame's sound, until a second
      // picture comes (that airs it, with its sound or without).
      if (fifo.slots.size() == 1 && !sound_in(fifo, fifo.slots.front())) return std::nullopt;
      return pop();
    case AirMode::RollingOut: {
      if (fifo.slots.size() >= 3) discard_oldest(fifo, fifo.slots.size() - 2);
      const std::uint64_t was = countdown_;
      countdown_ = was > 0 ? was - 1 : 0;
      if (was <= 1 && !to_fill) {
        if (fades_.rollout && player_) start_dissolve(DissolveKind::FillToLive, std::nullopt, now);
        const bool dissolving = dissolve_ && dissolve_->kind == DissolveKind::FillToLive;
        log(fmt::format("ROLLOUT: live{}", dissolving ? " (dissolving from fill)" : ""));
        go_live_from_fill();
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Output::end_rollout_by_dissolve(Fifo& fifo) {
  const std::size_t k = discard_all(fifo);
  log(fmt::format("ROLLOUT: live, {:.1f} s discarded", static_cast<double>(k) / fps_));
  mode_ = AirMode::Live;
}

void Output::fill_step() {
  fill_out_.reset();
  if (!fill_wanted()) {
    if (player_) {
      log(fmt::format("fill end: {} after {:.1f} s", player_->effective(),
                      static_cast<double>(player_->frames_out()) / fps_));
      player_.reset();
      freeze_.reset();
    }
  } else if (raster_) {
    if (!player_) {
      freeze_.reset();
      if (last_) freeze_ = last_->video;
      player_.emplace(in_.fill->player(freeze_ ? &*freeze_ : nullptr, *raster_));
      log("fill start: " + player_->effective());
    } else if (in_.fill->generation() != player_->generation()) {
      const std::string before = player_->effective();
      player_.emplace(in_.fill->player(freeze_ ? &*freeze_ : nullptr, *raster_));
      if (player_->effective() != before) log("fill: now " + player_->effective());
    }
  }
  if (player_) {
    fill_out_ = player_->next();
    fill_ok_ = fill_out_->available;
    for (const std::string& line : player_->take_logs()) log(line);
  }
  for (const std::string& line : in_.fill->take_logs()) log(line);
}

std::optional<Output::Composed> Output::compose_plain(std::optional<Slot>& aired, std::optional<fill::FillOut>& fill,
                                                      const std::vector<std::int16_t>& silence, bool as_is) {
  if (aired && as_is) {
    // The picture airs as it was buffered: its bytes are lent to the output
    // frame for the send. The sound is copied, as the audio processing
    // works on the output frame's.
    return Composed{Frame{with_data(aired->video, std::move(aired->video.data)), aired->audio}, true, true};
  }
  if (aired) return Composed{copy_frame(aired->video, aired->audio, *buffers_), true};
  if (fill) {
    std::vector<std::int16_t> sound = fill->audio ? std::move(*fill->audio) : std::vector<std::int16_t>{};
    return Composed{Frame{std::move(fill->video), std::move(sound)}, false};
  }
  ++repeats_;
  if (!last_) return std::nullopt;
  return Composed{Frame{copy_picture(last_->video, *buffers_), silence}, false};
}

std::optional<Output::Composed> Output::compose(std::optional<Slot>& aired, std::optional<Frame>& newest,
                                                std::optional<fill::FillOut>& fill, bool as_is,
                                                Clock::time_point now) {
  // The silence of the frame about to air, at the source's sample rate.
  const std::size_t channels = std::max<std::uint64_t>(channels_, 1);
  const std::vector<std::int16_t> silence(channels * samples_of_frame(frames_out_ + 1), 0);
  if (!dissolve_) return compose_plain(aired, fill, silence, as_is);

  const float a = dissolve_->progress(now);
  const std::optional<Frame>& c = dissolve_->source;
  // L with Z, which the dissolves' fallbacks do not count as a repeat.
  auto last_repeat = [&]() -> std::optional<Composed> {
    if (!last_) return std::nullopt;
    return Composed{Frame{copy_picture(last_->video, *buffers_), silence}, false};
  };
  auto slot_alone = [&]() { return Composed{copy_frame(aired->video, aired->audio, *buffers_), true}; };
  auto fill_alone = [&](bool with_silence) {
    std::vector<std::int16_t> sound =
        fill->audio ? std::move(*fill->audio) : (with_silence ? silence : std::vector<std::int16_t>{});
    return Composed{Frame{std::move(fill->video), std::move(sound)}, false};
  };
  switch (dissolve_->kind) {
    case DissolveKind::ToFill: {
      const Frame* old = c ? &*c : (newest ? &*newest : nullptr);
      if (!fill) {
        if (!old) return last_repeat();
        return Composed{Frame{copy_picture(old->video, *buffers_), scale_audio(old->audio, 1.0f - a)}, true};
      }
      if (!old) return fill_alone(false);
      Frame f = blend(old->video, old->audio, fill->video, fill_sound(*fill, silence), a, *buffers_);
      f.video.timecode = old->video.timecode;
      return Composed{std::move(f), true};
    }
    case DissolveKind::FromFill:
      if (!aired) return compose_plain(aired, fill, silence, false);
      if (!fill) return slot_alone();
      return Composed{blend(fill->video, fill_sound(*fill, silence), aired->video, aired->audio, a, *buffers_), true};
    case DissolveKind::ToLive:
      if (!newest) return aired ? std::optional<Composed>(slot_alone()) : last_repeat();
      if (!aired) return Composed{std::move(*newest), true};
      return Composed{blend(aired->video, aired->audio, newest->video, newest->audio, a, *buffers_), true};
    case DissolveKind::Splice:
      if (!aired) return compose_plain(aired, fill, silence, false);
      if (!c) return slot_alone();
      return Composed{blend(c->video, c->audio, aired->video, aired->audio, a, *buffers_), true};
    case DissolveKind::FillToLive:
      if (!newest) return fill ? std::optional<Composed>(fill_alone(false)) : last_repeat();
      if (!fill) return Composed{std::move(*newest), true};
      return Composed{blend(fill->video, fill_sound(*fill, silence), newest->video, newest->audio, a, *buffers_),
                      true};
  }
  return std::nullopt;
}

void Output::frame_sound(std::vector<std::int16_t>& audio, std::uint64_t n) {
  if (audio.empty() || sample_rate_ < 1) {
    sound_carry_.clear();
    return;
  }
  const std::size_t ch = static_cast<std::size_t>(std::max<std::uint64_t>(channels_, 1));
  const std::size_t need = samples_of_frame(n) * ch;
  const std::size_t slack = static_cast<std::size_t>(sample_rate_ / 1000) * ch;
  if (!sound_carry_.empty()) {
    audio.insert(audio.begin(), sound_carry_.begin(), sound_carry_.end());
    sound_carry_.clear();
  }
  if (audio.size() > need) {
    if (audio.size() - need <= slack)
      sound_carry_.assign(audio.begin() + static_cast<std::ptrdiff_t>(need), audio.end());
    audio.resize(need);
  } else if (audio.size() + slack < need) {
    audio.resize(need, 0);
  }
}

std::size_t Output::samples_of_frame(std::uint64_t n) const {
  const auto rate = static_cast<unsigned __int128>(std::max(sample_rate_, 1));
  if (rate_n_ < 1) return static_cast<std::size_t>(rate * static_cast<std::uint64_t>(frame_100ns_) / 10'000'000u);
  // The frames' shares of the samples, so that no sample is lost to rounding.
  const auto until = [&](std::uint64_t k) {
    return static_cast<unsigned __int128>(k) * rate * static_cast<unsigned>(rate_d_) / static_cast<unsigned>(rate_n_);
  };
  return static_cast<std::size_t>(until(n) - until(n > 0 ? n - 1 : 0));
}

void Output::tick(Clock::time_point now) {
  std::optional<Slot> aired;
  std::optional<Frame> newest;
  {
    std::lock_guard lock(in_.fifo->mutex);
    Fifo& fifo = in_.fifo->fifo;
    fit_to_cap(fifo);
    const std::uint64_t target = frames_of(target_s_);
    // Maintenance notes the arrivals and the protection itself.
    maintain_step(fifo, target, now);
    oldest_seq_.reset();
    if (!fifo.slots.empty()) oldest_seq_ = fifo.slots.front().video.seq;
    if (dissolve_ && !fifo.slots.empty() &&
        (dissolve_->kind == DissolveKind::ToFill || dissolve_->kind == DissolveKind::ToLive ||
         dissolve_->kind == DissolveKind::FillToLive))
      newest = copy_frame(fifo.slots.back().video, fifo.slots.back().audio, *buffers_);
    aired = air_step(fifo, target, now);
    if (aired) fill_bridge_ = false;
    if (dissolve_ && dissolve_->progress(now) >= 1.0f) {
      const bool to_live = dissolve_->kind == DissolveKind::ToLive;
      dissolve_.reset();
      if (to_live) end_rollout_by_dissolve(fifo);
    }
    sample_rate_ = fifo.sample_rate;
    channels_ = std::max<std::uint64_t>(fifo.channels, 1);
    slots_ = fifo.slots.size();
    bytes_ = fifo.bytes;
    pushed_ = fifo.frames_in;
    evicted_ = fifo.dropped;
  }

  fill_step();

  // The aired slot is the output thread's from here: its side data, and the
  // frame that becomes the last aired slot without another copy.
  std::vector<Payload> payloads;
  std::optional<std::uint64_t> aired_seq;
  if (aired) {
    payloads = std::move(aired->payloads);
    aired_seq = aired->video.seq;
  }
  // The censor decides on this frame before the composition (which neither
  // reads nor changes what it decides), so that a picture nothing will draw
  // on airs without a copy. Its cover follows the audio processing.
  const bool as_is = censor_step(aired_seq);
  std::optional<Composed> out = compose(aired, newest, fill_out_, as_is, now);
  std::optional<Frame> aired_frame;
  bool splice = false;
  if (aired) {
    aired_frame = Frame{std::move(aired->video), std::move(aired->audio)};
    splice = aired->splice;
  }
  if (out && !out->frame.audio.empty() && sample_rate_ >= 1)
    processor_.process_i16(out->frame.audio, static_cast<std::size_t>(channels_), sample_rate_);
  cover_step(out);
  // The output counter before this frame's send raises it.
  if (out && aired_frame) {
    send(*out, release_.take(std::move(payloads), static_cast<std::size_t>(slots_), fps_, frames_out_));
  } else if (out) {
    send(*out, Aired{});
  }

  if (aired_frame && out && out->lent) {
    // The lent bytes go back to the slot: they are what went to air.
    aired_frame->video.data = std::move(out->frame.video.data);
  } else if (aired_frame && out && censoring_.kinds.video &&
             out->frame.video.data.size() == aired_frame->video.data.size()) {
    // A censored picture stays hidden: repeats, the freeze fill and the
    // splice dissolve start from the picture as it went to air.
    std::swap(aired_frame->video.data, out->frame.video.data);
  }

  if (aired_frame) {
    if (splice) {
      start_dissolve(DissolveKind::Splice, Frame{copy_picture(aired_frame->video, *buffers_), aired_frame->audio}, now);
      log(fmt::format("dump splice: dissolving over {} ms", fades_.ms));
    }
    if (last_) buffers_->give(std::move(last_->video.data));
    last_ = std::move(aired_frame);
  }
  // What the tick made goes back for the next one.
  if (out) buffers_->give(std::move(out->frame.video.data));
  if (newest) buffers_->give(std::move(newest->video.data));

  if (now - last_write_ >= std::chrono::seconds(1)) {
    censor_schedule();
    if (last_) {
      const ndi::VideoFrame& v = last_->video;
      fill::Raster r{v.width, v.height, static_cast<std::uint32_t>(channels_), v.frame_rate_n, v.frame_rate_d,
                     sample_rate_ >= 1 ? sample_rate_ : 48000, v.interlaced};
      if (!raster_ || *raster_ != r) {
        in_.fill->set_raster(r);
        raster_ = r;
      }
    }
    write_status(now);
  }
  pacer_.advance();
}

void Output::write_status(Clock::time_point now) {
  const double secs = std::chrono::duration<double>(now - last_write_).count();
  const fill::FillStatus fill_status = in_.fill->status();
  std::lock_guard lock(in_.stats->mutex);
  DelayStats& s = in_.stats->stats;
  s.state = state_word();
  s.uptime_s = std::chrono::duration<double>(now - in_.started).count();
  s.fps_out = secs > 0.0 ? static_cast<double>(sent_this_second_) / secs : 0.0;
  s.depth_target_s = target_s_;
  s.depth_s = static_cast<double>(slots_) / fps_;
  s.buffered_frames = slots_;
  s.memory_mb = static_cast<double>(bytes_) / 1e6;
  s.max_depth_s = cap_seconds();
  s.frames_in = pushed_;
  s.frames_out = frames_out_;
  s.repeats = repeats_;
  s.drops = evicted_;
  s.dumps = dumps_;
  s.dumped_s = dumped_s_;
  s.audio_rate = sample_rate_;
  s.audio_channels = channels_;
  s.meter = meter_;
  s.fill_active = player_.has_value();
  s.fill_kind = player_ ? player_->effective() : std::string();
  s.fill_source_ok = player_ && fill_ok_;
  s.fill = fill_status;
  if (s.loudness_reset_seq != loudness_seq_) {
    loudness_.reset();
    loudness_seq_ = s.loudness_reset_seq;
  }
  s.loudness = loudness_.read(processor_.gain_reduction_db());
  censor::write_status(s, censor_, censoring_, cover_, fps_);
  maint_.write_status(s, fps_);
  release_.write_status(s);
  last_write_ = now;
  sent_this_second_ = 0;
}

}  // namespace quorvel::delay
