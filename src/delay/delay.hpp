// One channel's running broadcast delay: the handle on its named threads and
// the data they share.
//
// Threads, in start order: "dsrc" (the NDI source or the test pattern; none
// when the channel's decoder feeds the delay), "ddata" (automation data of
// the channel's delayed routes; only when one exists), "dingest" (input into
// the buffer under the memory cap), the fill manager's "dfill", and "dout"
// (the air side). Stop joins them in the same order.
//
// Locks: the status record's, the buffer's and the tap list's mutex, and the
// fill manager's own. Only "dout" nests them: under the buffer's, for a
// command or its buffer step, it takes the status record's (a log line) or
// the fill manager's settings (the fill command).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/chan.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "config/config_channel.hpp"
#include "delay/clip.hpp"
#include "delay/clip_writer.hpp"
#include "delay/delay_stats.hpp"
#include "delay/fill.hpp"
#include "delay/tap.hpp"
#include "io/data.hpp"
#include "media/audio_proc.hpp"
#include "media/preview.hpp"
#include "media/scte.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::delay {

class OutputSink;

using Clock = std::chrono::steady_clock;

// Queue sizes.
inline constexpr std::size_t kInputVideo = 8;
inline constexpr std::size_t kInputAudio = 64;
inline constexpr std::size_t kPayloadQueue = 1024;

// The longest the ingest and side-data threads wait per receive.
inline constexpr std::chrono::milliseconds kIngestWait{100};
inline constexpr std::chrono::milliseconds kDataWait{200};

// The injection error.
inline constexpr const char* kNotAccepting = "the delay is not accepting payloads (backlog)";

// The receiver name under which the delay connects to its NDI source.
inline constexpr const char* kReceiverName = "quorvel delay";

// Side data riding the buffer with a frame.
struct Payload {
  struct Cue {
    scte::Cue cue;
  };
  struct Data {
    data::DataMsg message;
  };
  struct Metadata {
    std::string text;  // NDI metadata passed through to the output
  };
  std::variant<Cue, Data, Metadata> item;
};

// One buffered frame.
struct Slot {
  ndi::VideoFrame video;               // its own cues moved into `payloads`
  std::vector<std::int16_t> audio;     // interleaved, the audio that belongs to it
  std::vector<Payload> payloads;       // released when it airs, in order
  Clock::time_point arrived;           // stored by the ingest
  bool splice = false;                 // the splice dissolve starts when it airs
  // Where its frame interval starts on the source's clock (100 ns; 0: the
  // source stamped no time), and where the sound placed in it by time ends.
  std::int64_t at = 0;
  std::int64_t sound_end = 0;
};

// The memory a slot holds in the buffer's count: its picture bytes and two
// bytes per audio sample.
inline std::uint64_t slot_bytes(const Slot& slot) { return slot.video.data.size() + 2 * slot.audio.size(); }

// The delay buffer, shared by the ingest and output threads behind its lock.
// Every writer updates `bytes` in the section in which it adds or removes
// slots or samples.
struct Fifo {
  std::deque<Slot> slots;                   // oldest (next to air) at the front
  std::vector<std::int16_t> pending_audio;  // received while empty; not in `bytes`
  std::vector<Payload> pending_payloads;    // go ahead of the next frame's own
  std::uint64_t bytes = 0;
  std::uint64_t channels = 0;      // of the last input audio block
  std::int32_t sample_rate = 0;    // of the last input audio block
  std::uint64_t frames_in = 0;     // stored by the ingest
  std::uint64_t dropped = 0;       // discarded by the memory cap
};

struct SharedFifo {
  std::mutex mutex;
  Fifo fifo;
};

// One command to the output thread; the variant's index is its number.
struct Cmd {
  struct Build {};
  struct AudioProcessing {
    audio_proc::AudioProcessingConfig settings;
  };
  struct Fades {
    FadeSettings settings;
  };
  struct Fill {
    config::FillConfig settings;
  };
  struct Dump {
    std::optional<double> seconds;  // none: the whole buffer
    clip::DumpBy by;
  };
  struct Rollout {};
  struct Depth {
    double seconds = 0.0;
  };
  struct Cough {
    bool down = false;
  };
  struct Censor {
    std::optional<double> seconds;
  };
  struct CensorHold {
    bool on = false;
  };
  struct CensorForceOff {};
  struct Slate {
    bool on = false;
  };
  struct CensorConfig {
    config::CensorConfig settings;
  };
  struct MaintainConfig {
    config::MaintainConfig settings;
  };
  struct ScteBlock {
    bool blocked = false;
  };
  std::variant<Build, AudioProcessing, Fades, Fill, Dump, Rollout, Depth, Cough, Censor, CensorHold, CensorForceOff,
               Slate, CensorConfig, MaintainConfig, ScteBlock>
      what;
};

// What a delay starts with, besides the NDI runtime.
struct StartSettings {
  std::uint32_t channel = 0;
  config::DelayConfig delay;  // `ndi_name` is already the effective output name
  std::shared_ptr<SharedDelayStats> stats;  // the channel's; outlives the engine
  std::shared_ptr<preview::Preview> preview;      // "delay": the delayed output
  std::shared_ptr<preview::Preview> preview_in;   // "delay-pre": the input
  std::optional<Feed> decoder_feed;  // given exactly when the source is "decoder"
  config::ScteConfig scte;
  std::shared_ptr<data::DataHub> hub;  // optional
  std::optional<clip::ClipSink> clips;  // none: a dump keeps no clip
  // Where the aired frames go; none: the NDI output, the "delay" preview
  // and the taps.
  std::shared_ptr<OutputSink> sink;
};

// ---- Thread bodies ----

// "dingest": pairs input video, audio and payloads into slots of `fifo`,
// discarding the oldest slots beyond `cap_bytes`; ends at the stop flag or
// when one of its queues closes.
void ingest_thread(chan::Receiver<ndi::VideoFrame> video, chan::Receiver<ndi::AudioFrame> audio,
                   chan::Receiver<Payload> payloads, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<SharedDelayStats> stats, std::shared_ptr<SharedFifo> fifo,
                   std::shared_ptr<preview::Preview> preview, std::uint64_t cap_bytes);

// "ddata": cancels what waited in the hub's queue for `channel` while no
// delay ran, then moves the channel's delayed messages into the payload
// queue.
void data_thread(chan::Sender<Payload> payloads, std::shared_ptr<data::DataHub> hub,
                 std::shared_ptr<std::atomic<bool>> stop, std::uint32_t channel);

// "dsrc" on an NDI source: pictures and audio into the input queues, waiting
// while they are full; metadata as payloads, never waiting.
void ndi_source_thread(ndi::Ndi ndi, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedDelayStats> stats,
                       std::string source, chan::Sender<ndi::VideoFrame> video, chan::Sender<ndi::AudioFrame> audio,
                       chan::Sender<Payload> payloads, config::ScteConfig scte);

// The payload one NDI metadata text of the input makes: an SCTE-104 cue
// from VANC, other metadata to pass through, or nothing.
std::optional<Payload> metadata_payload(std::string_view text, const config::ScteConfig& scte, std::uint64_t number);

// The depth maintenance line of the event log.
std::string maintain_line(const config::MaintainConfig& m);

// The start summary lines of the delay's event log, in order.
std::vector<std::string> summary_lines(const config::DelayConfig& delay, const config::ScteConfig& scte,
                                       const data::DataHub* hub);

// ---- The engine ----

// The whole frames `max_memory_mb` holds of the source `s` describes (its
// raster and rate from the ingest, its sound from the output, counted as
// the buffer counts them); none until the raster and rate are known.
std::optional<std::uint64_t> frames_held(std::uint32_t max_memory_mb, const DelayStats& s);

// A depth outside 0..600 s is refused, and so is one of more frames than
// `max_memory_mb` holds of the source `s` describes, naming the limit and
// what it holds; before the source is known only the range is checked.
result::Status check_depth(double seconds, std::uint32_t max_memory_mb, const DelayStats& s);

class DelayEngine {
 public:
  // Starts the delay; returns once its threads are spawned. `spawn` starts
  // each named thread (tests refuse one through their own). A start that
  // fails part-way stops and joins what it started and keeps no queue or
  // sender.
  static result::Result<std::unique_ptr<DelayEngine>> start(const ndi::Ndi& ndi, StartSettings settings,
                                                             const thread::Spawn& spawn = thread::spawn_thread);

  DelayEngine(const DelayEngine&) = delete;
  DelayEngine& operator=(const DelayEngine&) = delete;
  // Stops like `stop` when still running.
  ~DelayEngine();

  // Raises the stop flags of every thread and of the fill manager without
  // waiting (a shutdown asks every block first, then joins them with
  // `stop`).
  void request_stop();
  // Stops and joins every thread, then marks the record "stopped" with its
  // depth, frames held, memory and protection window at 0, and logs the
  // running time. Idempotent.
  void stop();

  // Queues a command for the output thread; lost once that thread has ended.
  void command(Cmd cmd);
  // Queues side data for the ingest without waiting; kNotAccepting when the
  // queue is full or the ingest has ended.
  result::Status inject(Payload payload);
  // A new feed of the delayed programme.
  Feed tap();
  // `check_depth` under the memory limit this delay started with.
  result::Status check_depth(double seconds) const;

 private:
  DelayEngine() = default;
  // Stop flag, joins, fill manager; no status change.
  void halt();

  chan::Sender<Cmd> cmd_tx_;
  chan::Sender<Payload> payload_tx_;
  std::vector<std::thread> threads_;  // "dsrc", "ddata", "dingest", "dout", as present
  Clock::time_point started_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<SharedDelayStats> stats_;
  std::shared_ptr<Taps> taps_;
  std::shared_ptr<fill::FillManager> fill_;
  std::uint32_t max_memory_mb_ = 0;
  bool stopped_ = false;
};

}  // namespace quorvel::delay
