// The delay's fill at run time. The fill manager's thread "dfill" readies
// whichever fill is in force, in the programme's format (still image
// decoded and conformed, clip decoded, NDI source kept warm) and publishes it
// with a generation number; the output thread makes a fill player from each
// generation and pulls one picture and one audio block per programme frame,
// so it never decodes a file or waits for a source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "config/config_channel.hpp"
#include "delay/conform.hpp"
#include "delay/fill_clip.hpp"
#include "delay/ndi_fill.hpp"
#include "delay/tone.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::fill {

// The prepared form of one fill set. Copies share the media.
struct Prepared {
  std::optional<std::size_t> row;  // the schedule row that chose the set; none: the default set
  config::FillSet set;
  std::optional<std::string> error;  // the set's preparation errors, joined by "; "
  std::optional<Raster> raster;  // the raster the media were prepared for
  Picture image;  // the still image as I420 of the raster's size
  std::shared_ptr<const Clip> clip;
  std::shared_ptr<NdiFill> ndi;
  bool pending = true;  // the media are not yet those of `set` and `raster`

  Prepared clone() const { return *this; }
};

// The fill part of the delay's status record.
struct FillStatus {
  std::string effective;  // fill::describe of the set in force
  bool source_ok = false;  // the set's picture source is ready
  std::optional<std::string> error;

  bool operator==(const FillStatus&) const = default;
};
const record::Table<FillStatus>& record_table(const FillStatus*);

// The status of a prepared record: the set described, its error, and
// whether the picture source it needs is ready.
FillStatus status_of(const Prepared& prepared);

// Where a line of the fill goes: the process log and the delay's event log.
using LogFn = std::function<void(std::string)>;

// A still image (PNG, JPEG, …) fitted inside the raster on black, its
// transparent parts black, as I420. Images of more than kMaxImageSide pixels
// a side (config/fill_rules.hpp) are refused before they are decoded. Logs
// "fill: slate {} conformed to {}x{}".
result::Result<Picture> load_image(std::string_view path, const Raster& raster, const LogFn& log);

// The result of one player call: one picture and the sound of one frame.
struct FillOut {
  ndi::VideoFrame video;
  std::optional<std::vector<std::int16_t>> audio;  // none for the sound kind "mute"
  bool available = true;  // the wanted source delivered this frame
};

// The output thread's fill source, made from one generation of the prepared
// record. Not shared between threads.
class FillPlayer {
 public:
  // `freeze` is used only when it is a whole picture of the raster's size.
  FillPlayer(Prepared prepared, std::uint64_t generation, const ndi::VideoFrame* freeze, const Raster& raster);

  // One fill frame; never fails and never waits on media.
  FillOut next();

  // Lines for the delay's event log since the last call.
  std::vector<std::string> take_logs();

  std::uint64_t generation() const { return generation_; }
  const std::string& effective() const { return effective_; }
  // Frames given so far.
  std::uint64_t frames_out() const { return frames_out_; }

 private:
  Picture choose_picture(bool& available);
  std::vector<std::int16_t> clip_sound(std::size_t count, bool& available);
  std::string_view fallback_name() const;

  Prepared prepared_;
  std::string effective_;
  std::vector<std::string> logs_;
  Raster raster_;
  Picture black_;
  std::uint64_t generation_ = 0;
  Picture freeze_;
  Picture last_ndi_;
  tone::Tone tone_;
  std::uint64_t sample_remainder_ = 0;
  std::uint64_t sample_rate_ = 1;
  std::uint64_t frame_rate_n_ = 1;
  std::uint64_t frame_rate_d_ = 1;
  std::uint64_t frames_out_ = 0;
  std::uint64_t clip_audio_pos_ = 0;
  std::optional<bool> available_;
};

// One delay's fill manager, shared by the delay engine and its output thread.
class FillManager {
 public:
  // Starts "dfill" for the delay's fill settings. `memory_limit` bounds the
  // decoded fill material (image and clip) held at once, in bytes: the
  // delay's memory limit. Prepares nothing until a raster is announced.
  // `spawn` starts "dfill" (tests refuse it through their own).
  static result::Result<std::shared_ptr<FillManager>> start(config::FillConfig config,
                                                            std::optional<ndi::Ndi> ndi,
                                                            std::uint64_t memory_limit,
                                                            const thread::Spawn& spawn = thread::spawn_thread);

  FillManager(config::FillConfig config, std::optional<ndi::Ndi> ndi, std::uint64_t memory_limit);
  FillManager(const FillManager&) = delete;
  FillManager& operator=(const FillManager&) = delete;
  ~FillManager();

  // The programme format; stored unless equal to the one stored.
  void set_raster(const Raster& raster);
  // New fill settings (a fill settings command); used from the next turn.
  void set_config(config::FillConfig config);
  // A player for the record in force now.
  FillPlayer player(const ndi::VideoFrame* freeze, const Raster& raster) const;

  // Writes the line to the process log and queues it for the delay's log.
  void log(std::string line);
  // The queued lines, all at once.
  std::vector<std::string> take_logs();

  std::uint64_t generation() const { return generation_.load(); }
  Prepared prepared() const;
  FillStatus status() const { return status_of(prepared()); }
  // A "dfill-ndi" thread is running.
  bool ndi_running() const;

  // Raises "dfill"'s stop flag without waiting; `stop` then joins.
  void request_stop() { stop_.store(true); }
  // Ends "dfill" and any NDI fill, joining their threads. Idempotent.
  void stop();

 private:
  void run();
  void turn();
  void stop_ndi(const std::shared_ptr<NdiFill>& ndi);

  std::atomic<bool> stop_{false};
  const std::optional<ndi::Ndi> ndi_;
  const std::uint64_t memory_limit_;
  // Lock order: none of these is held while taking another.
  mutable std::mutex config_mutex_;
  config::FillConfig config_;
  mutable std::mutex raster_mutex_;
  std::optional<Raster> raster_;
  mutable std::mutex prepared_mutex_;
  Prepared prepared_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex logs_mutex_;
  std::vector<std::string> logs_;
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
  mutable std::mutex ndi_thread_mutex_;
  std::optional<std::thread> ndi_thread_;
  // Used by "dfill" alone.
  std::chrono::steady_clock::time_point last_selection_{};
};

}  // namespace quorvel::fill
