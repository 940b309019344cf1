// The delay's air side, "dout": plays the buffer out on the host clock at the
// source's rate, carries out the operator's commands on the material as it
// airs (build, rollout, depth, dump with its splice), covers the output with
// fill and softens every change with a dissolve, and hands each frame to the
// output sink (the NDI output, the "delay" preview and the encoder taps).
//
// `Output` is the thread's state and its tick without the wait: the thread
// body `output_thread` paces it with a `Pacer`. Tests drive `Output`
// directly with their own sink and instants.
//
// The work is cut in four: the tick and what it composes (output.cpp), the
// commands (output_commands.cpp), the sending (output_send.cpp) and the
// pace with the thread body (output_pace.cpp).
//
// Locks: the buffer's mutex for each command and for the buffer step of a
// tick, never while sending; under it only the status record's (log lines)
// and the fill manager's settings mutex are taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/pool.hpp"
#include "base/result.hpp"
#include "delay/censor.hpp"
#include "delay/clip.hpp"
#include "delay/clip_writer.hpp"
#include "delay/delay.hpp"
#include "delay/delay_stats.hpp"
#include "delay/fill.hpp"
#include "delay/maintain.hpp"
#include "delay/output_pace.hpp"
#include "delay/release.hpp"
#include "delay/tap.hpp"
#include "io/data.hpp"
#include "media/audio_proc.hpp"
#include "media/preview.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::delay {

// The wait between looks at an empty buffer before the raster is known.
inline constexpr std::chrono::milliseconds kRasterWait{20};
// The note of a dump whose clip is not written.
inline constexpr const char* kClipsDisabled = "clips are disabled";
// How many frames short of its target a delayed buffer may be and still
// count as built: the frames on their way between the source and this tick.
inline constexpr std::uint64_t kBuiltSlack = 2;

enum class AirMode { Live, Building, Delayed, RollingOut };

// The state word of a mode.
const char* mode_word(AirMode mode);

enum class DissolveKind { ToFill, FromFill, ToLive, Splice, FillToLive };

// A picture with its interleaved sound.
using Frame = clip::DumpFrame;

// The output's one running dissolve.
struct Dissolve {
  DissolveKind kind = DissolveKind::ToFill;
  std::optional<Frame> source;  // the picture it starts from, when captured
  Clock::time_point started;
  Clock::duration duration{};  // never zero

  // Elapsed / duration in 32-bit floating point, at most 1.
  float progress(Clock::time_point now) const;
};

// Where the output's frames go. The real one sends to the NDI output, the
// "delay" preview and the encoder taps; a test puts its own in its place.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // One picture of at least width × height × 3 / 2 bytes of I420.
  virtual void video(const ndi::VideoFrame& frame, std::int64_t timecode) = 0;
  virtual void audio(std::int32_t rate, std::uint32_t channels, std::span<const std::int16_t> samples,
                     std::int64_t timecode) = 0;
  virtual result::Status metadata(std::string_view text, std::int64_t timecode) = 0;
  virtual void preview(const ndi::VideoFrame& frame) = 0;
  // Whether a copy for the encoder taps is wanted at all.
  virtual bool tapped() const = 0;
  // The copy for the encoder taps, and its sound when it has some.
  virtual void tap(ndi::VideoFrame frame, std::optional<ndi::AudioFrame> audio) = 0;
};

// The real sink. Any of the three may be absent.
std::shared_ptr<OutputSink> ndi_sink(std::shared_ptr<ndi::NdiSender> sender, std::shared_ptr<preview::Preview> preview,
                                     std::shared_ptr<Taps> taps);

// What the output thread owns from its start.
struct OutputInputs {
  std::uint32_t channel = 0;  // for dump records
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SharedDelayStats> stats;
  std::shared_ptr<SharedFifo> fifo;
  std::shared_ptr<chan::Receiver<Cmd>> commands;
  std::shared_ptr<OutputSink> sink;
  config::DelayConfig config;
  Clock::time_point started;
  std::shared_ptr<fill::FillManager> fill;
  std::optional<clip::ClipSink> clips;
  config::ScteConfig scte;
  std::shared_ptr<data::DataHub> hub;  // optional
  // Where aired pictures go when the output is done with them, for its own
  // copies and blends; a test source that feeds the delay shares it and
  // draws into them (none: a pool of the output's own).
  pool::SharedBuffers pictures;
};

// The spent pictures a delay's pool keeps.
inline constexpr std::size_t kSpentPictures = 8;

// The thread's state between ticks and the work of one tick.
class Output {
 public:
  // The start of the thread after the priority: fades, air mode, state word.
  explicit Output(OutputInputs in);

  // Takes every waiting command and carries each out at once.
  void serve_commands(Clock::time_point now);
  // Until the raster is known: fixes the pace from the oldest buffered
  // picture, when there is one. True once the raster is known.
  bool lock_raster(Clock::time_point now);
  bool raster_locked() const { return interval_s_.has_value(); }
  // The pacing step: a changed speed factor restarts the epoch; gives the
  // deadline of this tick.
  Clock::time_point deadline(Clock::time_point now);
  // Everything of a tick after the wait: the buffer step, fill, the
  // composition, sending, the status record once a second, the tick count.
  void tick(Clock::time_point now);

  Pacer& pacer() { return pacer_; }
  AirMode mode() const { return mode_; }
  const std::optional<Dissolve>& dissolve() const { return dissolve_; }
  double fps() const { return fps_; }
  std::int64_t frame_duration() const { return frame_100ns_; }
  // Writes the status record now (otherwise once a second).
  void write_status(Clock::time_point now);

 private:
  struct Composed {
    Frame frame;
    bool stamped = false;  // the frame carries a source timecode
    // The picture bytes are the aired slot's own, lent for the send: they
    // go back to the slot, which becomes the last aired slot.
    bool lent = false;
  };

  void command(Cmd::Build&, Clock::time_point now);
  void command(Cmd::Depth& cmd, Clock::time_point now);
  void command(Cmd::Rollout&, Clock::time_point now);
  void command(Cmd::Dump& cmd, Clock::time_point now, std::optional<clip::ClipJob>& job);
  void command(Cmd::Fades& cmd);
  void command(Cmd::Fill& cmd);
  void command(Cmd::AudioProcessing& cmd);
  void command(Cmd::ScteBlock& cmd);
  void command(Cmd::MaintainConfig& cmd);
  // Cough, censor, held censor, force off, slate and censor settings.
  void censor_command(const Cmd& cmd);

  // Depth maintenance's decision for this tick (buffer held): the wanted
  // speed, the hold, and a cut with its splice dissolve.
  void maintain_step(Fifo& fifo, std::uint64_t target, Clock::time_point now);
  // The censor's step for this frame; gives whether the cover will leave
  // the output frame as it is.
  bool censor_step(std::optional<std::uint64_t> aired);
  // The cover of slate and censor on the output frame.
  void cover_step(std::optional<Composed>& out);
  // The censor schedule, once a second.
  void censor_schedule();
  void log_all(std::vector<std::string> lines);

  // The air step, under the buffer's mutex; gives the slot that airs.
  std::optional<Slot> air_step(Fifo& fifo, std::uint64_t target, Clock::time_point now);
  void end_rollout_by_dissolve(Fifo& fifo);
  void fill_step();
  // `as_is`: nothing will draw on this tick's picture, so that an aired
  // slot without a dissolve airs its own bytes.
  std::optional<Composed> compose(std::optional<Slot>& aired, std::optional<Frame>& newest,
                                  std::optional<fill::FillOut>& fill, bool as_is, Clock::time_point now);
  // The composition without a dissolve.
  std::optional<Composed> compose_plain(std::optional<Slot>& aired, std::optional<fill::FillOut>& fill,
                                        const std::vector<std::int16_t>& silence, bool as_is);
  void send(Composed& out, Aired side);
  // The air-time stamp of output frame `n` (100 ns): one frame duration
  // per output frame from the raster lock on.
  std::int64_t air_stamp(std::uint64_t n) const;
  // The sample frames output frame `n` spans at the locked rate.
  std::size_t samples_of_frame(std::uint64_t n) const;
  // Makes a frame's sound the length of output frame `n`: what it holds
  // beyond that, up to 1 ms, goes on at the head of the next frame's; more
  // is dropped, and a frame short by more than 1 ms is made up with
  // silence. A frame without sound keeps none.
  void frame_sound(std::vector<std::int16_t>& audio, std::uint64_t n);

  void start_dissolve(DissolveKind kind, std::optional<Frame> source, Clock::time_point now);
  std::optional<Frame> to_fill_source() const;
  // Removes every slot (cancelling their side data) and the waiting audio;
  // gives the count removed.
  std::size_t discard_all(Fifo& fifo);
  std::uint64_t frames_of(double seconds) const;
  std::string state_word() const;
  void log(std::string_view line);
  bool fill_wanted() const;
  // Leaves a fill-covered mode for live.
  void go_live_from_fill();
  // The seconds the memory cap holds at the measured bytes per frame; 0
  // before any frame was measured.
  double cap_seconds() const;
  // A build that the memory cap evicts from before its depth is reached
  // takes what the buffer holds as its depth, with one line that says so.
  void fit_to_cap(const Fifo& fifo);

  OutputInputs in_;
  pool::SharedBuffers buffers_;  // spent pictures for the next tick's copies and blends
  AirMode mode_ = AirMode::Live;
  double target_s_ = 0.0;
  double fps_ = 25.0;
  std::optional<double> interval_s_;
  std::int64_t frame_100ns_ = 400000;
  std::int32_t rate_n_ = 0, rate_d_ = 1;  // the locked raster's frame rate
  std::int64_t air_origin_ = 0;           // wall clock at the raster lock, 100 ns
  Pacer pacer_;
  double wanted_speed_ = 1.0;
  FadeSettings fades_;
  std::optional<Dissolve> dissolve_;
  std::optional<Frame> last_;  // the last aired slot's picture and sound
  std::optional<fill::FillPlayer> player_;
  std::optional<ndi::VideoFrame> freeze_;
  std::optional<fill::FillOut> fill_out_;  // this tick's fill frame
  bool fill_ok_ = false;
  std::optional<fill::Raster> raster_;  // last given to the fill manager
  bool rollout_fill_ = false;
  std::uint64_t countdown_ = 0;
  // Set when the output leaves fill for live: fill goes on airing until the
  // first live slot does, so no tick between them repeats an old picture.
  bool fill_bridge_ = false;
  censor::Censor censor_;
  censor::Cover cover_;
  censor::Censoring censoring_;  // of the last frame
  Release release_;              // the cue rules and their counters
  Maintainer maint_;
  std::optional<std::uint64_t> oldest_seq_;  // the oldest buffered slot's, this tick
  bool synthesize_ = false;
  audio_proc::AudioProcessor processor_;
  audio_proc::LoudnessMeter loudness_{48000, 2};
  std::uint64_t loudness_seq_ = 0;
  preview::Meter meter_;
  std::int64_t last_timecode_ = 0;
  bool last_timecode_valid_ = false;
  // Copied from the buffer at the end of its step.
  std::int32_t sample_rate_ = 0;
  std::uint64_t channels_ = 1;
  std::uint64_t slots_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t evicted_ = 0;
  Clock::time_point last_write_;
  // Counters.
  std::uint64_t sent_this_second_ = 0;
  std::uint64_t frames_out_ = 0;
  std::vector<std::int16_t> sound_carry_;  // sound beyond the last frame's, for the next
  std::uint64_t repeats_ = 0;
  std::uint64_t dumps_ = 0;
  double dumped_s_ = 0.0;
};

// "dout": raises its priority, then ticks until the stop flag is set.
void output_thread(OutputInputs in);

}  // namespace quorvel::delay
