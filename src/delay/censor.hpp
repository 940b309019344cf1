// The delay output's censor: cough, timed and held censor, the day-part
// censor schedule and the slate, kept as spans of source sequence numbers
// and stepped once per output frame; and the cover that hides the frame's
// picture and sound while something is censored. Both run on the output
// thread and take their clock and local time from the caller.
//
// Per output tick the output thread calls, in order: the command methods
// (or `command`) for each censor command, `on_frame` with the aired and the
// oldest buffered sequence numbers, `Cover::idle` (before composing: a
// frame the cover leaves alone needs no copy of its own), `Cover::apply` on
// the output frame, and once per second `schedule` and `write_status`;
// `take_logs` after each of them moves the event-log lines out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_channel.hpp"
#include "config/fill_rules.hpp"
#include "delay/censor_region.hpp"
#include "delay/delay.hpp"
#include "delay/delay_stats.hpp"
#include "delay/fill.hpp"
#include "delay/tone.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::censor {

// "audio+video", "audio", "video" or "".
std::string kind_text(Kinds kinds);

// The settings held within the ranges their check accepts (a value that is
// not a number takes the record's default), so that settings pushed to a
// running delay can never divide by zero or run away.
config::CensorConfig clamp(config::CensorConfig settings);

// What one output frame has censored.
struct Censoring {
  Kinds kinds;
  double remaining_s = 0.0;  // until the last span holding the frame ends
  bool held = false;         // the latch or the schedule latch is set
};

class Censor {
 public:
  // Takes the settings through `clamp`; rate 25 fps and 48000 Hz until the
  // raster is locked.
  explicit Censor(config::CensorConfig settings);

  // The raster lock: the source's frame rate (kept when not above 0) and
  // the buffer's sample rate (48000 when below 1).
  void set_rates(double fps, std::int32_t sample_rate);

  // ---- Commands, at the censor's current position ----
  void cough(bool down);
  void censor(std::optional<double> seconds);
  void hold(bool on);
  void force_off();
  void slate(bool on);
  // New settings (through `clamp`); latch, spans and slate stay.
  void configure(config::CensorConfig settings);
  // Handles a censor command (cough, censor, held censor, force off, slate,
  // censor settings); false for every other command.
  bool command(const delay::Cmd& cmd);

  // One output frame: `aired` is the sequence number of the slot that went
  // to air, `oldest` that of the oldest buffered slot (each none when there
  // was none this tick).
  Censoring on_frame(std::optional<std::uint64_t> aired, std::optional<std::uint64_t> oldest);

  // The day-part schedule at local time `now`, once per second.
  void schedule(fill::LocalTime now);

  // The censor's tone into a block of `channels` interleaved samples.
  void tone(std::span<std::int16_t> block, std::size_t channels) { tone_.fill(block, channels); }

  // Event-log lines since the last call, in order.
  std::vector<std::string> take_logs();

  const config::CensorConfig& settings() const { return settings_; }
  const std::vector<Region>& regions() const { return regions_; }
  std::int64_t position() const { return position_; }
  bool slate_on() const { return slate_; }
  bool latched() const { return latch_.has_value(); }
  // 1-based; 0 when no schedule row is on.
  std::uint64_t schedule_row() const { return schedule_row_ ? *schedule_row_ + 1 : 0; }
  std::uint64_t presses() const { return presses_; }
  std::uint64_t releases() const { return releases_; }
  double rate() const { return rate_; }
  std::int64_t pre_frames() const { return pre_; }
  std::int64_t tail_frames() const { return tail_; }
  std::uint64_t hold_limit() const { return hold_limit_; }
  const tone::Tone& current_tone() const { return tone_; }

 private:
  Kinds applied() const;
  void place(std::int64_t start, std::int64_t end, Kinds kinds);
  void place_around(Kinds kinds);  // [p − pre, p + max(tail, 1))
  void latch_on(Kinds kinds, bool cough);
  void latch_off(bool cough);
  void recount();
  void restart_tone();

  config::CensorConfig settings_;
  std::vector<Region> regions_;
  std::int64_t position_ = 0;
  double rate_ = 25.0;
  std::int64_t pre_ = 0;
  std::int64_t tail_ = 0;
  std::uint64_t hold_limit_ = 0;
  std::optional<Kinds> latch_;
  std::uint64_t held_frames_ = 0;
  std::optional<Kinds> schedule_latch_;
  std::optional<std::size_t> schedule_row_;
  bool slate_ = false;
  tone::Tone tone_;
  double tone_rate_ = 48000.0;
  bool audio_censored_ = false;
  std::vector<std::string> logs_;
  std::uint64_t presses_ = 0;
  std::uint64_t releases_ = 0;
};

// Makes the cover's fill player; none while the raster is not known.
using PlayerMaker = std::function<std::optional<fill::FillPlayer>()>;

// The cover over the output frame: its level fades in and out with the
// dissolve length, and it keeps the look of the last censored frame while
// it fades out.
class Cover {
 public:
  // Covers `video` and `audio` (interleaved, `channels` a frame) as
  // `censoring` and the censor's slate and settings say; `fade_ms` and
  // `fps` give the fade step.
  void apply(Censor& censor, const Censoring& censoring, ndi::VideoFrame& video, std::vector<std::int16_t>& audio,
             std::size_t channels, std::uint32_t fade_ms, double fps, const PlayerMaker& make_player);
  // True when `apply` with this censor and censoring will leave the frame's
  // picture and sound exactly as they are: no slate, nothing censored and
  // the level already at 0 (a cover still fading out is not idle).
  bool idle(const Censor& censor, const Censoring& censoring) const;

  float level() const { return level_; }
  std::uint64_t censored_frames() const { return censored_frames_; }
  bool has_player() const { return player_.has_value(); }

 private:
  struct Look {
    bool slate = false;
    bool video = false;
    bool audio = false;
  };
  const std::vector<std::uint8_t>* slate_picture(const Censor& censor, const std::optional<fill::FillOut>& fill,
                                                 const ndi::VideoFrame& video);

  float level_ = 0.0f;
  Look look_;
  std::optional<fill::FillPlayer> player_;
  std::vector<std::uint8_t> black_;
  std::uint32_t black_width_ = 0;
  std::uint32_t black_height_ = 0;
  std::uint64_t censored_frames_ = 0;
};

// The censor and slate fields of the status record.
void write_status(delay::DelayStats& stats, const Censor& censor, const Censoring& last, const Cover& cover,
                  double fps);

}  // namespace quorvel::censor
