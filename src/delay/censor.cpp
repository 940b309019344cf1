/*
 * Keeps spans of source sequence numbers that are to be censored, and replaces the picture and
 * sound of output frames while a censor or slate is on. Presses place a span around position_, and
 * a latch, whether held by hand or set by the schedule, stretches its span as on_frame advances
 * that position. on_frame then drops expired spans and reports what the current frame has
 * censored. Cover::apply turns that report into a fade level and mixes in slate, mask, tone, fill
 * or silence by it.
 */
#include "delay/censor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/num.hpp"
#include "base/text.hpp"
#include "delay/censor_mask.hpp"
#include "delay/conform.hpp"
#include "delay/splice.hpp"

namespace quorvel::censor {
namespace {

// A sum can only overflow in the direction of b, so the sign of b picks the limit. A span near the
// end of the range then stops there instead of wrapping to a negative number.
std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::lowest();
}

// Rounds to the nearest frame, halves upwards for positive lengths: 500 ms at 25 fps is 12.5 and
// becomes 13.
std::int64_t frames_of(double rate, double ms) { return num::saturate<std::int64_t>(std::round(rate * ms / 1000.0)); }

Kinds operator|(Kinds a, Kinds b) { return Kinds{a.audio || b.audio, a.video || b.video}; }

}  // namespace

std::string kind_text(Kinds kinds) {
  if (kinds.audio && kinds.video) return "audio+video";
  if (kinds.audio) return "audio";
  if (kinds.video) return "video";
  return "";
}

config::CensorConfig clamp(config::CensorConfig c) {
  const config::CensorConfig defaults;
  c.tone_hz = num::clamp_or(c.tone_hz, 20.0, 20000.0, defaults.tone_hz);
  c.tone_dbfs = num::clamp_or(c.tone_dbfs, -90.0, 0.0, defaults.tone_dbfs);
  c.pre_ms = std::min<std::uint32_t>(c.pre_ms, 10000);
  c.cough_tail_ms = std::min<std::uint32_t>(c.cough_tail_ms, 10000);
  c.censor_seconds = num::clamp_or(c.censor_seconds, 0.0, 600.0, defaults.censor_seconds);
  // A timeout of 0 passes through and makes hold_limit_ 0, which on_frame takes as no limit.
  c.held_timeout_ms = std::min<std::uint32_t>(c.held_timeout_ms, 3600000);
  c.mask_strength = std::clamp<std::uint32_t>(c.mask_strength, 2, 200);
  return c;
}

// ---------------------------------------------------------------- censor

Censor::Censor(config::CensorConfig settings) : settings_(clamp(std::move(settings))) {
  recount();
  restart_tone();
}

// Must run after each change of rate_ or of the settings, since the frame counts derive from both.
// Spans already placed keep their length.
void Censor::recount() {
  pre_ = frames_of(rate_, settings_.pre_ms);
  tail_ = frames_of(rate_, settings_.cough_tail_ms);
  // At 25 fps a timeout of 60000 ms becomes 1500 output frames.
  hold_limit_ = num::saturate<std::uint64_t>(std::round(rate_ * settings_.held_timeout_ms / 1000.0));
}

void Censor::restart_tone() { tone_ = tone::Tone(settings_.tone_hz, settings_.tone_dbfs, tone_rate_); }

void Censor::set_rates(double fps, std::int32_t sample_rate) {
  if (fps > 0) rate_ = fps;
  const double rate = sample_rate < 1 ? 48000.0 : static_cast<double>(sample_rate);
  // Rebuilding the tone starts it afresh, so that is done only when the sample rate really
  // differs.
  if (rate != tone_rate_) {
    tone_rate_ = rate;
    restart_tone();
  }
  recount();
}

Kinds Censor::applied() const { return Kinds{settings_.audio != "none", settings_.video_mode != "none"}; }

// Widens the newest span of the same kinds if it overlaps or touches the new one, and otherwise
// adds a span. With [90, 101) present, [91, 102) makes it [90, 102), so a held latch grows one
// span instead of adding one per frame. Spans of other kinds are passed over, and older spans of
// the same kinds are not tried.
void Censor::place(std::int64_t start, std::int64_t end, Kinds kinds) {
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    if (it->kinds != kinds) continue;
    if (it->end >= start) {
      it->start = std::min(it->start, start);
      it->end = std::max(it->end, end);
      return;
    }
    break;
  }
  regions_.push_back(Region{start, end, kinds});
}

void Censor::place_around(Kinds kinds) {
  // The end is exclusive, so at least one frame is added to keep the current one inside: position
  // 100 with pre 5 and tail 0 gives [95, 101).
  place(add_saturated(position_, -pre_), add_saturated(position_, std::max<std::int64_t>(tail_, 1)), kinds);
}

// The press is counted even when the settings leave nothing to censor. Pressing again while held
// restarts the timeout count and takes the kinds now in force.
void Censor::latch_on(Kinds kinds, bool cough) {
  ++presses_;
  if (!kinds.any()) return;
  latch_ = kinds;
  held_frames_ = 0;
  place_around(kinds);
  logs_.push_back(cough ? fmt::format("COUGH down — censoring {} (back {} ms)", kind_text(kinds), settings_.pre_ms)
                        : fmt::format("CENSORON — {} held", kind_text(kinds)));
}

void Censor::latch_off(bool cough) {
  // A release with no latch set, such as one that comes after the timeout, does nothing and logs
  // nothing.
  if (!latch_) return;
  // The span the latch extended already ends tail frames after the last
  // frame it was held for.
  latch_.reset();
  logs_.push_back(fmt::format("{} — tail {} ms", cough ? "COUGH up" : "CENSOROFF", settings_.cough_tail_ms));
}

void Censor::cough(bool down) { down ? latch_on(applied(), true) : latch_off(true); }

void Censor::hold(bool on) { on ? latch_on(applied(), false) : latch_off(false); }

void Censor::censor(std::optional<double> seconds) {
  ++presses_;
  const Kinds kinds = applied();
  if (!kinds.any()) return;
  // A missing, zero or negative length takes the configured one. At 25 fps, 2 s gives 50 frames
  // from the current position, plus the pre frames before it.
  const double length = seconds && *seconds > 0 ? *seconds : settings_.censor_seconds;
  const std::int64_t count = num::saturate<std::int64_t>(std::round(length * rate_));
  place(add_saturated(position_, -pre_), add_saturated(position_, std::max<std::int64_t>(count, 1)), kinds);
  logs_.push_back(fmt::format("CENSOR {:.1f} s — {}", length, kind_text(kinds)));
}

// The schedule latch and the slate are left alone, so a schedule row that is on places a new span
// at the next on_frame.
void Censor::force_off() {
  if (!latch_ && regions_.empty()) return;
  latch_.reset();
  regions_.clear();
  logs_.push_back("censor cleared");
}

void Censor::slate(bool on) {
  if (on == slate_) return;
  slate_ = on;
  if (!on) {
    logs_.push_back("SLATEOFF");
    return;
  }
  logs_.push_back(fmt::format("SLATEON — {}{}", settings_.slate_from_fill ? "fill picture" : "black",
                              settings_.slate_mute ? ", audio muted" : ""));
}

void Censor::configure(config::CensorConfig settings) {
  settings = clamp(std::move(settings));
  // Compared before settings_ is overwritten, so that a change to some other setting does not
  // restart a tone that is sounding.
  const bool new_tone = settings.tone_hz != settings_.tone_hz || settings.tone_dbfs != settings_.tone_dbfs;
  settings_ = std::move(settings);
  if (new_tone) restart_tone();
  recount();
  logs_.push_back("censor settings updated");
}

bool Censor::command(const delay::Cmd& cmd) {
  return std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // The branches are chosen at compile time because each command type has its own members.
        if constexpr (std::is_same_v<C, delay::Cmd::Cough>) {
          cough(c.down);
        } else if constexpr (std::is_same_v<C, delay::Cmd::Censor>) {
          censor(c.seconds);
        } else if constexpr (std::is_same_v<C, delay::Cmd::CensorHold>) {
          hold(c.on);
        } else if constexpr (std::is_same_v<C, delay::Cmd::CensorForceOff>) {
          force_off();
        } else if constexpr (std::is_same_v<C, delay::Cmd::Slate>) {
          slate(c.on);
        } else if constexpr (std::is_same_v<C, delay::Cmd::CensorConfig>) {
          configure(c.settings);
        } else {
          return false;
        }
        return true;
      },
      cmd.what);
}

Censoring Censor::on_frame(std::optional<std::uint64_t> aired, std::optional<std::uint64_t> oldest) {
  // The aired frame sets the position, or else the oldest buffered one; with neither it stays
  // where it was. The cap keeps the cast to a signed number in range.
  if (const auto seq = aired ? aired : oldest) {
    position_ = static_cast<std::int64_t>(std::min<std::uint64_t>(*seq, std::numeric_limits<std::int64_t>::max()));
  }
  if (latch_) {
    place_around(*latch_);
    ++held_frames_;
    // With a limit of 1500 the latch drops on the 1500th held frame. That frame's span has just
    // been placed, so a timeout leaves the same tail as a normal release.
    if (hold_limit_ > 0 && held_frames_ >= hold_limit_) {
      latch_.reset();
      ++releases_;
      logs_.push_back(fmt::format("censor released: held for more than {:.0f} s with no release",
                                  settings_.held_timeout_ms / 1000.0));
    }
  }
  if (schedule_latch_) place_around(*schedule_latch_);
  // Spans expire only against a frame that has aired; the oldest slot is still waiting in the
  // buffer.
  if (aired) delay::expire_regions(regions_, position_);

  Censoring out;
  // Latches count even when no frame aired, so a tick without a source frame is still censored
  // while one is set. Spans are looked up only for an aired frame.
  out.kinds = latch_.value_or(Kinds{}) | schedule_latch_.value_or(Kinds{});
  out.held = latch_.has_value() || schedule_latch_.has_value();
  if (aired) {
    std::optional<std::int64_t> last_end;
    for (const Region& r : regions_) {
      if (r.start > position_ || position_ >= r.end) continue;
      out.kinds = out.kinds | r.kinds;
      last_end = std::max(last_end.value_or(r.end), r.end);
    }
    // Measured to the latest end among the spans holding this frame: position 100 and end 125 at
    // 25 fps leave 1.0 s. rate_ starts at 25 and takes only values above 0, so the division is
    // sound.
    if (last_end) out.remaining_s = std::max(0.0, static_cast<double>(*last_end - position_) / rate_);
  }
  // Only the step from uncensored to censored sound restarts the tone, so it runs on unbroken
  // within one stretch. The flag has to be updated after this test.
  if (out.kinds.audio && !audio_censored_) restart_tone();
  audio_censored_ = out.kinds.audio;
  return out;
}

void Censor::schedule(fill::LocalTime now) {
  const auto row = fill::first_match(settings_.schedule, now);
  if (!row) {
    if (schedule_row_) {
      logs_.push_back(fmt::format("censor schedule row {} off — tail {} ms", *schedule_row_ + 1, settings_.cough_tail_ms));
    }
    // Clearing the latch only stops the span from growing; the tail placed by the last on_frame
    // still runs out.
    schedule_row_.reset();
    schedule_latch_.reset();
    return;
  }
  const config::CensorScheduleRow& r = settings_.schedule[*row];
  const std::string_view kind = text::trim(r.kind);
  // A row can narrow what the settings allow but not add to it. A kind other than "audio" or
  // "video" leaves both open.
  const Kinds kinds{settings_.audio != "none" && kind != "video", settings_.video_mode != "none" && kind != "audio"};
  if (schedule_row_ != row) {
    logs_.push_back(fmt::format("censor schedule row {} ({} {}–{}) on — {}", *row + 1, r.days, r.start, r.end,
                                kind_text(kinds)));
    schedule_row_ = row;
  }
  // Set again on each call, not just when the row changes, so new settings reach a row that is
  // already on.
  schedule_latch_ = kinds;
}

std::vector<std::string> Censor::take_logs() { return std::exchange(logs_, {}); }

// ----------------------------------------------------------------- cover

const std::vector<std::uint8_t>* Cover::slate_picture(const Censor& censor, const std::optional<fill::FillOut>& fill,
                                                      const ndi::VideoFrame& video) {
  if (censor.settings().slate_from_fill) {
    // The pointer borrows from the caller's fill output; null means there is no fill picture to
    // show.
    return fill && !fill->video.data.empty() ? &fill->video.data : nullptr;
  }
  // The black picture is kept between frames and rebuilt only when the raster size changes.
  if (black_.empty() || black_width_ != video.width || black_height_ != video.height) {
    black_ = fill::black_i420(video.width, video.height);
    black_width_ = video.width;
    black_height_ = video.height;
  }
  return &black_;
}

bool Cover::idle(const Censor& censor, const Censoring& censoring) const {
  return !censor.slate_on() && !censoring.kinds.any() && !(level_ > 0.0f);
}

void Cover::apply(Censor& censor, const Censoring& censoring, ndi::VideoFrame& video, std::vector<std::int16_t>& audio,
                  std::size_t channels, std::uint32_t fade_ms, double fps, const PlayerMaker& make_player) {
  const config::CensorConfig& s = censor.settings();
  const bool slate = censor.slate_on();
  // With nothing censored neither branch runs, and look_ keeps what the fade out still has to
  // show.
  if (slate || censoring.kinds.audio) {
    look_ = Look{slate, censoring.kinds.video, censoring.kinds.audio};
    ++censored_frames_;
  } else if (censoring.kinds.video) {
    look_ = Look{false, true, false};
    ++censored_frames_;
  }
  const bool censored = slate || censoring.kinds.any();
  const double frames = static_cast<double>(fade_ms) * fps / 1000.0;
  // A fade of 200 ms at 25 fps is 5 frames, so the level moves by 0.2 a frame. A fade shorter than
  // one frame gives a step of 1 and covers at once.
  const auto step = static_cast<float>(1.0 / std::max(1.0, std::isnan(frames) ? 1.0 : frames));
  level_ = censored ? std::min(1.0f, level_ + step) : std::max(0.0f, level_ - step);
  if (level_ <= 0.0f) {
    // With the cover fully gone the player is dropped, so the next cover that needs fill starts
    // with a new one.
    player_.reset();
    return;
  }

  const bool want_fill = (s.slate_from_fill && (look_.slate || (look_.video && s.video_mode == "slate"))) ||
                         (look_.audio && s.audio == "fill");
  if (!want_fill) {
    player_.reset();
  } else if (!player_ && make_player) {
    // The maker may return none, in which case it is asked again on the next frame.
    player_ = make_player();
  }
  std::optional<fill::FillOut> fill_out;
  if (want_fill && player_) {
    // Advanced once per output frame; picture and sound below both draw on this one step.
    fill_out = player_->next();
    player_->take_logs();  // the cover's fill speaks only through the main fill
  }

  const std::vector<std::uint8_t>* picture = nullptr;
  std::optional<std::vector<std::uint8_t>> masked;
  // The slate comes before the mask, so a slate over masked video shows the slate picture.
  if (look_.slate || (look_.video && s.video_mode == "slate")) {
    picture = slate_picture(censor, fill_out, video);
  } else if (look_.video && s.video_mode == "mask") {
    masked = mask_i420(video.data, video.width, video.height, s.mask, s.mask_strength);
    if (masked) picture = &*masked;
  }
  if (picture != nullptr && picture->size() == video.data.size()) {
    if (level_ < 1.0f) {
      video.data = delay::blend_video(video.data, *picture, level_);
    } else if (masked) {
      // The masked picture is local and can be moved. The other sources are copied, since black_
      // must survive for the next frame.
      video.data = std::move(*masked);
    } else {
      video.data = *picture;
    }
  }

  const bool mute = look_.slate && s.slate_mute;
  if ((mute || look_.audio) && !audio.empty()) {
    // Starts as silence, which is what remains when the slate mutes, when the mode is neither tone
    // nor fill, or when the fill has no sound. A short fill block leaves silence at its end.
    std::vector<std::int16_t> replacement(audio.size(), 0);
    if (!mute && s.audio == "tone") {
      censor.tone(replacement, channels);
    } else if (!mute && s.audio == "fill" && fill_out && fill_out->audio) {
      std::copy_n(fill_out->audio->begin(), std::min(fill_out->audio->size(), replacement.size()),
                  replacement.begin());
    }
    audio = level_ >= 1.0f ? std::move(replacement) : delay::blend_audio(audio, replacement, level_);
  }
}

void write_status(delay::DelayStats& stats, const Censor& censor, const Censoring& last, const Cover& cover,
                  double fps) {
  stats.censor_active = last.kinds.any();
  stats.censor_kind = kind_text(last.kinds);
  stats.censor_remaining_s = last.remaining_s;
  stats.censor_held = last.held;
  stats.censor_schedule_row = censor.schedule_row();
  stats.censor_presses = censor.presses();
  // Derived from the count of covered frames, so 250 frames at 25 fps read as 10 s; without a
  // frame rate it reads 0.
  stats.censored_s = fps > 0 ? static_cast<double>(cover.censored_frames()) / fps : 0.0;
  stats.slate_active = censor.slate_on();
  stats.cough_active = censor.latched();
}

}  // namespace quorvel::censor
