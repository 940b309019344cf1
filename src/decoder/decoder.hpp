// One channel's decoder block: SRT in, MPEG-TS demultiplexed, video and
// audio decoded, published as a timed NDI source with its SCTE cues, and the
// block's status record.
//
// Threads of a running decoder: "srt-rx" (the SRT receiver), "demux"
// (demultiplexer and decoders), "vout" and "aout" (pictures and sound on the
// output timeline to NDI, cues as NDI metadata, preview and taps) and
// "dstats" (state word and SRT statistics every 500 ms).
//
// Lock order: the output timeline, then the status record (only "vout" holds
// both, during a re-anchor). No other lock is taken while one is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "base/status.hpp"
#include "config/config_channel.hpp"
#include "delay/tap.hpp"
#include "media/demux.hpp"
#include "media/preview.hpp"
#include "media/scte.hpp"
#include "media/vdec.hpp"
#include "ndi/ndi.hpp"
#include "srt/srt_in.hpp"

namespace quorvel::adec {
class AacDecoder;
}

namespace quorvel::decoder {

using Clock = std::chrono::steady_clock;

// ---- The status record ----

// Decoder states.
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kWaitingSrt = "waiting for SRT";
inline constexpr const char* kNoProgram = "connected, no program yet";
inline constexpr const char* kDecoding = "decoding";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kStopped = "stopped";

struct DecStats {
  std::string state;
  double uptime_s = 0.0;
  srt_in::SrtRecvStats srt;
  demux::DemuxInfo ts;
  std::uint64_t ts_packets = 0;
  double ts_mbps = 0.0;
  std::uint64_t cc_errors = 0;
  std::uint64_t pcr_count = 0;
  std::string decoder_name;
  std::string scan;  // "progressive" or "interlaced" of the last picture sent
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double fps_out = 0.0;
  std::uint64_t frames_decoded = 0;
  double decode_ms = 0.0;
  std::uint64_t frames_out = 0;
  std::uint64_t frames_late = 0;  // handled more than 100 ms after due
  std::uint64_t frames_dropped = 0;  // lost at the full video queue
  double video_buffer_ms = 0.0;
  std::uint32_t audio_rate = 0;
  std::uint64_t audio_channels = 0;
  std::uint64_t audio_frames = 0;
  preview::Meter meter{{0.0, 0.0}, {0.0, 0.0}};
  double audio_peak_hold = 0.0;
  double av_offset_ms = 0.0;
  std::string ndi_name;
  std::string timecode;
  std::vector<std::string> log_lines;  // JSON "log", oldest first, at most status::kLogLines
  std::uint16_t scte_pid = 0;
  std::uint64_t scte_sections = 0;
  std::uint64_t scte_bad = 0;
  std::uint64_t scte_emitted = 0;
  std::string scte_last;

  // The reset baseline: a copy without a baseline of its own. Not in JSON.
  std::shared_ptr<const DecStats> baseline;

  // Appends "HH:MM:SS message" (UTC time of day), dropping the oldest line
  // beyond status::kLogLines.
  void log(std::string_view message);
  // True when one of the last `lines` log lines contains `needle`.
  bool recent_log_has(std::string_view needle, std::size_t lines) const;
  // Stores the baseline and logs "stats reset".
  void reset();
  // The record for showing: no baseline, counters counted from the reset.
  DecStats display() const;
};

const record::Table<DecStats>& record_table(const DecStats*);

using SharedDecStats = status::Cell<DecStats>;

// ---- Items between the threads ----

struct VFrame {
  vdec::DecodedFrame frame;
  std::uint64_t pts = 0;  // continuous 90 kHz
  std::uint32_t fps_num = 25;
  std::uint32_t fps_den = 1;
  Clock::time_point decoded_at;
  std::optional<Clock::time_point> stream_at;  // when the stream's clock reads its PTS; none without PCRs
};

// One AAC frame's samples (at most 1024 sample frames). Its PTS is that of
// its first sample as it comes out of the decoder, which holds its own
// delay back.
struct ABlock {
  std::vector<std::int16_t> samples;  // interleaved
  std::uint64_t pts = 0;              // continuous 90 kHz
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::optional<Clock::time_point> stream_at;  // as for a picture
};

struct QueuedCue {
  scte::Cue cue;
  std::uint64_t pts = 0;  // of the last video unit before the section; 0 before any
};

inline constexpr std::size_t kVideoQueue = 16;
inline constexpr std::size_t kAudioQueue = 64;
inline constexpr std::size_t kCueQueue = 256;

// The video and audio queues hold at least the output delay's worth of
// pictures (at 60 per second) and of AAC blocks (at 96 kHz), and as much
// again for the longest lead of a stream's timestamps over its clock that
// the timeline follows (kStreamLead), so neither a long output delay nor a
// sender's lead loses what the decoder is asked to hold.
std::size_t video_queue_capacity(std::uint32_t output_delay_ms);
std::size_t audio_queue_capacity(std::uint32_t output_delay_ms);

// ---- Timestamps ----

using demux::PtsExtender;

struct Rate {
  std::uint32_t num = 25;
  std::uint32_t den = 1;
  bool operator==(const Rate&) const = default;
};

// The frame rate of a PTS step of `ticks` (1..89999) at 90 kHz.
Rate rate_from_step(std::uint64_t ticks);

// ---- The output timeline ----

inline constexpr std::int64_t kTimecodeSynthesize = INT64_MAX;

// 100 ns units since 1970 from the system clock; 0 before 1970.
std::int64_t system_time_100ns();

// The stream's clock as its PCRs show it: the least delayed arrival of the
// PCRs of the last 2 s ties a 90 kHz time to a local instant. A PCR more
// than a second off that tie (a new timeline) starts afresh.
class StreamClock {
 public:
  void pcr(std::uint64_t base_90k, Clock::time_point arrived);
  // The instant the stream's clock reads this 90 kHz time (33 bits, the
  // nearest wrap); none before the first PCR.
  std::optional<Clock::time_point> at(std::uint64_t time_90k) const;

 private:
  struct Mark {
    std::uint64_t base = 0;
    Clock::time_point arrived;
    std::int64_t offset_ns = 0;  // arrival minus PCR time, against the first mark's tie
  };
  std::deque<Mark> marks_;  // rising offsets: the least delayed in front
  std::optional<Mark> tie_;
};

// The longest lead of timestamps over the stream's clock the output
// timeline follows; beyond it a unit counts as arrived that much early.
inline constexpr auto kStreamLead = std::chrono::seconds(1);

// Maps 90 kHz PTS values to output instants and NDI timecodes from one
// anchor; used under its owner's mutex. The anchor is the unit's time on
// the stream's clock (`stream_at`, at most kStreamLead ahead) plus the
// output delay, or its handling instant plus the delay when that is later
// or the stream has no clock: a stream whose sound leads its clock less
// than its pictures keeps the distance its timestamps put between them.
struct Timeline {
  std::optional<Clock::time_point> anchor;
  std::uint64_t anchor_pts = 0;
  std::int64_t anchor_tc = 0;
  std::uint64_t video_pts = 0;
  std::optional<Clock::time_point> video_at;
  std::uint64_t audio_pts = 0;
  std::optional<Clock::time_point> audio_at;

  // The instant a unit of this PTS goes out; anchors first when unanchored.
  Clock::time_point due(std::uint64_t pts, Clock::duration delay, Clock::time_point now = Clock::now(),
                        std::optional<Clock::time_point> stream_at = std::nullopt);
  // Its NDI timecode; anchors like `due`.
  std::int64_t timecode(std::uint64_t pts, Clock::duration delay, Clock::time_point now = Clock::now(),
                        std::optional<Clock::time_point> stream_at = std::nullopt);
  // The audio/video offset of the last sends in ms (0 unless both known).
  double av_offset_ms() const;

 private:
  void anchor_at(std::uint64_t pts, Clock::duration delay, Clock::time_point now,
                 std::optional<Clock::time_point> stream_at);
};

struct SharedTimeline {
  std::mutex mutex;
  Timeline timeline;
};

// A unit whose wait exceeds the output delay by more than this re-anchors
// the video (and is sent at once by the audio).
inline constexpr auto kJump = std::chrono::seconds(3);
inline constexpr auto kLate = std::chrono::milliseconds(100);

// ---- The threads ----

struct DemuxArgs {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SharedDecStats> stats;
  chan::Receiver<srt_in::Payload> payloads;
  chan::Sender<VFrame> video;
  chan::Sender<ABlock> audio;
  chan::Sender<QueuedCue> cues;
  std::string hw;
  config::ScteConfig scte;
  bool decode_audio = true;
};

struct OutArgs {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SharedDecStats> stats;
  Clock::duration delay{};
  std::shared_ptr<ndi::NdiSender> sender;
  std::shared_ptr<SharedTimeline> timeline;
  std::shared_ptr<delay::Taps> taps;
  bool use_pts = false;
};

void demux_thread(DemuxArgs args);
void video_out_thread(OutArgs args, chan::Receiver<VFrame> frames, chan::Receiver<QueuedCue> cues,
                      config::ScteConfig scte, std::shared_ptr<preview::Preview> preview);
void audio_out_thread(OutArgs args, chan::Receiver<ABlock> blocks);

// "pts" after trimming, ASCII case ignored.
bool timecode_from_pts(std::string_view word);

// ---- The engine ----

class DecEngine {
 public:
  // Starts the decoder publishing under `cfg.ndi_name`; returns at once.
  static result::Result<std::unique_ptr<DecEngine>> start(const config::DecoderConfig& cfg, const ndi::Ndi& ndi,
                                                          std::shared_ptr<SharedDecStats> stats,
                                                          std::shared_ptr<preview::Preview> preview,
                                                          const config::ScteConfig& scte);

  DecEngine(const DecEngine&) = delete;
  DecEngine& operator=(const DecEngine&) = delete;
  // Stops like `stop` when still running.
  ~DecEngine();

  // Raises the stop flags of every thread and of the SRT receiver without
  // waiting (a shutdown asks every block first, then joins them with
  // `stop`).
  void request_stop();
  // Stops and joins every thread, then marks the record "stopped".
  void stop();

  // A new tap fed from the next output picture and audio block on; the
  // cues due at a picture ride in its `cues`.
  delay::Feed tap();

 private:
  DecEngine() = default;

  std::vector<std::thread> threads_;  // "demux", "vout", "aout", "dstats"
  Clock::time_point started_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<SharedDecStats> stats_;
  std::shared_ptr<delay::Taps> taps_;
  std::unique_ptr<srt_in::SrtReceiver> srt_;
  bool stopped_ = false;
};

}  // namespace quorvel::decoder
