// One running encoder channel: capture ("ndi"), video encode and cue rail
// ("venc"), audio encode ("aenc"), pacing ("pacer"), statistics ("stats")
// and the SRT output ("srt"), joined by bounded queues (the pacer sends on
// the connection the SRT output keeps up); and the channel's status record
// with its event log.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/pool.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "base/status.hpp"
#include "base/thread.hpp"
#include "config/config.hpp"
#include "delay/tap.hpp"
#include "media/audio_proc.hpp"
#include "media/clock.hpp"
#include "media/pacer.hpp"
#include "media/preview.hpp"
#include "media/ts.hpp"
#include "ndi/ndi.hpp"
#include "srt/srt_out.hpp"

namespace quorvel::engine {

// Channel states.
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kNoSrt = "encoding, SRT not connected";
inline constexpr const char* kWaitingNdi = "waiting for NDI";
inline constexpr const char* kStopped = "stopped";

// The encoder channel's status record.
struct Stats {
  std::string state;
  double uptime_s = 0.0;
  bool ndi_connected = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t fps_n = 0;
  std::int32_t fps_d = 0;
  std::string source_format;
  std::string source_scan;
  double fps_in = 0.0;
  std::uint64_t frames_in = 0;
  std::uint64_t video_dropped = 0;
  std::int32_t audio_rate = 0;
  std::uint32_t audio_channels = 0;
  std::uint64_t audio_blocks_in = 0;
  std::uint64_t audio_dropped = 0;
  std::array<double, 2> audio_peak_dbfs{0.0, 0.0};
  preview::Meter meter{{0.0, 0.0}, {0.0, 0.0}};
  double audio_peak_hold = 0.0;
  std::string encoder_name;
  double fps_out = 0.0;
  double encode_ms = 0.0;
  double video_kbps = 0.0;
  std::uint64_t keyframes = 0;
  double audio_kbps = 0.0;
  std::uint64_t aac_frames = 0;
  audio_proc::Loudness loudness;
  std::string audio_processing;
  std::uint64_t loudness_reset_seq = 0;
  double video_clock_s = 0.0;
  double audio_clock_s = 0.0;
  double av_offset_ms = 0.0;
  double silence_inserted_ms = 0.0;
  double audio_trimmed_ms = 0.0;
  std::string clock_reference;
  bool clock_locked = false;
  double source_drift_ppm = 0.0;
  std::uint64_t genlock_repeats = 0;
  std::uint64_t genlock_drops = 0;
  double ref_vs_host_ppm = 0.0;
  std::uint16_t scte_pid = 0;
  std::uint64_t scte_sections = 0;
  std::uint64_t scte_nulls = 0;
  std::string scte_last;
  pacer::PacerStats pacer;
  srt_out::SrtStats srt;
  std::vector<std::string> log_lines;  // JSON "log"

  // The reset baseline (not serialised); immutable once stored.
  std::shared_ptr<const Stats> baseline;

  // Appends "HH:MM:SS message" (UTC), keeping the newest 200 lines.
  void log(std::string_view message);
  // Makes the counters count from now and restarts the loudness reading.
  void reset();
  // A copy without baseline whose counters are relative to the baseline.
  Stats display() const;
};

const record::Table<Stats>& record_table(const Stats*);

// The record shared by the channel's threads and its readers.
using StatsCell = status::Cell<Stats>;
using SharedStats = std::shared_ptr<StatsCell>;

// Timing shared by "venc" (writer) and "aenc" (reader).
struct SourceSync {
  struct Grid {
    std::uint64_t origin_ns = 0;
    std::uint64_t period_ns = 0;
  };
  // The source time (100 ns) of the content timeline's origin, as the
  // pictures' places put it: it follows their phase while it settles and a
  // new run of their stamps.
  std::optional<std::int64_t> first_video_ts;
  std::optional<Grid> grid;
  std::optional<double> source_offset_ns;
};
struct SharedSync {
  std::mutex mutex;
  SourceSync sync;
};

// PTS of picture `n` at fps_n/fps_d on the 90 kHz content timeline that
// starts at one hour.
std::uint64_t content_90k(std::uint64_t n, std::int64_t fps_n, std::int64_t fps_d);

inline constexpr std::uint64_t kContentOrigin = 324'000'000;

// The SCTE-35 side of "venc": cue sections and the splice_null heartbeat.
struct ScteRail {
  config::ScteConfig cfg;
  std::uint64_t sections = 0;
  std::uint64_t nulls = 0;
  std::uint64_t last_pts = 0;

  // Sends the sections of `cues` and the heartbeat due at `pts`; the
  // description of the last cue sent, if any.
  std::optional<std::string> on_cues(std::vector<scte::Cue>& cues, ts::Muxer& muxer,
                                     const chan::Sender<ts::Packets>& packets, std::uint64_t pts);
};

// Starts one named thread (tests hand in their own to refuse a chosen one).
using Spawn = thread::Spawn;
using thread::spawn_thread;

// What the channel's threads share.
struct Shared {
  std::shared_ptr<std::atomic<bool>> stop;
  SharedStats stats;
  std::shared_ptr<clock::SharedClock> clock;
  std::shared_ptr<SharedSync> sync;
  config::EncoderSettings settings;
  // Picture buffers: filled by "ndi", handed back by "venc" once encoded.
  pool::SharedBuffers pictures;
  // The SRT sender's connections: each new one asks "venc" for a key frame.
  std::shared_ptr<const srt_out::Connections> connections;
};

// The capture queue between "ndi" and "venc" is sized in time: it holds
// up to kCaptureQueueSpan of pictures at the source's rate, never fewer
// than 4 nor more than kCaptureQueueMax (the span at 60 fps). That rides
// out a moment in which the host or other work keeps "venc" from its
// processor, and a picture that waited it all still reaches the pacer
// ahead of its time at the default decoder delay of 400 ms.
inline constexpr std::chrono::milliseconds kCaptureQueueSpan{300};
inline constexpr std::size_t kCaptureQueueMax = 18;
std::size_t capture_queue_pictures(std::int32_t fps_n, std::int32_t fps_d);

// Offers a picture to the capture queue; refused, and left with the caller,
// when the queue already holds its span at the picture's rate (or is full
// or closed).
bool offer_picture(const chan::Sender<ndi::VideoFrame>& video, ndi::VideoFrame& frame);

// Thread bodies.
void capture_thread(const Shared& shared, chan::Sender<ndi::VideoFrame> video, chan::Sender<ndi::AudioFrame> audio,
                    std::optional<delay::Feed> tap, std::shared_ptr<preview::Preview> preview, std::optional<ndi::Ndi> ndi);
void video_thread(const Shared& shared, chan::Receiver<ndi::VideoFrame> video, chan::Sender<ts::Packets> packets,
                  ts::Muxer muxer);
void audio_thread(const Shared& shared, chan::Receiver<ndi::AudioFrame> audio, chan::Sender<ts::Packets> packets,
                  ts::Muxer muxer, chan::Receiver<audio_proc::AudioProcessingConfig> settings);
void stats_thread(const Shared& shared, std::shared_ptr<pacer::SharedStats> pacer,
                  std::shared_ptr<srt_out::SharedStats> srt, std::chrono::steady_clock::time_point started);

// The multiplex of a channel.
ts::TsConfig ts_config(const config::EncoderSettings& settings);

class Engine {
 public:
  // Starts the channel. `ndi` is needed only for an NDI source; `tap` feeds
  // the encoder from the channel's delay. When a thread cannot be started,
  // everything already running is stopped and joined before the error
  // returns.
  static result::Result<std::unique_ptr<Engine>> start(config::EncoderSettings settings, std::optional<ndi::Ndi> ndi,
                                                       SharedStats stats, std::shared_ptr<preview::Preview> preview,
                                                       std::optional<delay::Feed> tap, Spawn spawn = spawn_thread);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Raises the stop flags of every thread and of the SRT sender without
  // waiting for any (a shutdown asks every block first, then joins them
  // with `stop`); the SRT socket may then close before the last datagrams
  // the pacer had in hand. Nothing after `stop`.
  void request_stop();
  // Stops and joins every thread, the SRT sender last; idempotent.
  void stop();
  // New audio processing settings for "aenc"; dropped when audio is off.
  void set_audio_processing(audio_proc::AudioProcessingConfig settings);

 private:
  Engine() = default;
  void halt();  // stop flag, joins, SRT sender; no status change

  chan::Sender<audio_proc::AudioProcessingConfig> audio_tx_;
  std::vector<std::thread> threads_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<std::atomic<bool>> stop_;
  SharedStats stats_;
  std::unique_ptr<srt_out::SrtSender> srt_;
  bool stopped_ = false;
};

}  // namespace quorvel::engine
