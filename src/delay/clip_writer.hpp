// The dump clip writer: the process-wide clip centre that every delay hands
// its dumps to, and the one "clip-write" thread that encodes each dump to an
// MPEG-TS clip with its JSON record, keeps the clips folder within its
// limits, audits the dump and announces it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/result.hpp"
#include "config/audit.hpp"
#include "config/config_notify.hpp"
#include "delay/clip.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::clip {

// Jobs that may wait while a clip is written; a dump beyond them keeps only
// its record.
inline constexpr std::size_t kQueueCapacity = 2;
// Records of this run kept for the status pages.
inline constexpr std::size_t kRecentCapacity = 200;
// The highest number put after a stem whose plain clip name is taken.
inline constexpr unsigned kMaxNameNumber = 1000;

// The writer's picture: "quorvel dump" by "Tessaloom", programme 1.
inline constexpr const char* kServiceName = "quorvel dump";
inline constexpr const char* kProviderName = "Tessaloom";
// Clip content starts at 10 s (90 kHz); the PCR runs 0.4 s behind it.
inline constexpr std::uint64_t kContentStart90k = 900'000;
inline constexpr std::uint64_t kPcrBehind27m = 10'800'000;

// A part file whose write ended before its end, to be kept as a clip cut
// short once its record can be written (a full disk).
struct LeftPart {
  std::filesystem::path path;
  DumpRecord record;
};

// What the sinks and the writer share.
struct ClipState {
  mutable std::mutex mutex;
  std::deque<DumpRecord> recent;             // this run's records, oldest first; under `mutex`
  std::atomic<std::uint64_t> dropped{0};     // jobs refused: the queue was full
  std::atomic<std::uint64_t> written{0};     // records of a clip on disk
  std::atomic<std::uint64_t> in_hand{0};     // jobs taken and not yet recorded
  std::atomic<bool> enabled{CenterSettings{}.enabled};
  std::atomic<double> max_seconds{CenterSettings{}.max_seconds};  // at least 1
  // Tried again before each job. Filled by `start` before the writer runs,
  // then the writer's alone.
  std::vector<LeftPart> left;
};

// Appends the record to `recent` (dropping the oldest beyond
// kRecentCapacity), counting it as written when it names a written or
// truncated clip.
void push(ClipState& state, DumpRecord record);

// max(1, round(max(fps, 1) x max_seconds)), halves away from zero,
// saturated: the newest frames a clip of a dump at `fps` holds.
std::uint64_t frame_limit(double fps, double max_seconds);

// A delay's handle on the clip centre (copies share the queue).
class ClipSink {
 public:
  // The frames a dump at `fps` hands over for its clip.
  std::uint64_t max_frames(double fps) const;
  // Whether a dump writes a clip at all.
  bool enabled() const;
  // Queues the job without waiting. When the writer is busy and two jobs
  // wait, the dump is kept as a "dropped" record only (with a warning).
  void submit(ClipJob job) const;
  // Records a dump that makes no clip: "skipped" with `note`; nothing is
  // logged or audited.
  void note_skipped(const ClipJob& job, std::string_view note) const;

 private:
  friend class ClipCenter;
  ClipSink(chan::Sender<ClipJob> tx, std::shared_ptr<ClipState> shared)
      : tx_(std::move(tx)), shared_(std::move(shared)) {}

  chan::Sender<ClipJob> tx_;
  std::shared_ptr<ClipState> shared_;
};

struct ClipCounters {
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;

  bool operator==(const ClipCounters&) const = default;
};

// The process's one clip job queue and clip state. When the centre and
// every sink are gone, the writer finishes the jobs still queued and ends.
class ClipCenter {
 public:
  ClipCenter();
  ClipCenter(const ClipCenter&) = delete;
  ClipCenter& operator=(const ClipCenter&) = delete;

  ClipSink sink() const { return ClipSink(tx_, shared_); }
  // This run's records, oldest first.
  std::vector<DumpRecord> recent() const;
  ClipCounters counters() const;
  // `clips.enabled` and the larger of `clips.max_seconds` and 1.
  void configure(const config::ClipsConfig& clips);

  // Jobs queued or being written whose record is not made yet.
  std::uint64_t in_hand() const { return shared_->in_hand.load(); }
  // Waits, at most `limit`, until no job is in hand; whether none is. At once
  // when no writer took the queue, as nothing would write them.
  bool wait_written(std::chrono::milliseconds limit);

  // The queue's receiving end, once; nothing afterwards.
  std::optional<chan::Receiver<ClipJob>> take_receiver();
  const std::shared_ptr<ClipState>& shared() const { return shared_; }

 private:
  chan::Sender<ClipJob> tx_;
  std::shared_ptr<ClipState> shared_;
  std::mutex rx_mutex_;
  std::optional<chan::Receiver<ClipJob>> rx_;  // under rx_mutex_
};

// What the writer needs of the application object that owns the centre.
// Called from the writer's thread.
class Host {
 public:
  virtual ~Host() = default;
  // A copy of the live configuration; the writer takes one for every job.
  virtual config::Config config() const = 0;
  // The configuration file's path: the default clips folder is beside it.
  virtual std::filesystem::path config_path() const = 0;
  virtual audit::Audit& audit() = 0;
  virtual ClipCenter& clips() = 0;
  // Present while this instance must not send external outputs: the dump
  // alert is then not sent.
  virtual std::optional<std::string> suppress_outputs_reason() const = 0;
};

// Configures the centre from the live configuration, logs the clips line
// and starts "clip-write", keeping first the part files an earlier process
// left in the clips folder as clips cut short (`keep_cut_short`, one log
// line each). The thread is not joinable when the writer had been started
// already; nothing else is done then.
result::Result<std::thread> start(std::shared_ptr<Host> host);

// The part files of clips ("dump-....ts.part", regular files) in `dir` last
// written before `before`, sorted. A part file written since, this
// process's own, is not among them.
std::vector<std::string> stale_parts(const std::filesystem::path& dir, std::filesystem::file_time_type before);

// Keeps a part file whose write ended before its end (a kill, a full disk)
// as a clip: a transport stream cut short still plays. A packet broken off
// at its end is cut away; `record` becomes "truncated" with the file's name
// without ".part" (or the next free one of its stem), its size, and the
// pictures and seconds the file holds; its note says it was cut short. The
// record is written first, then the part renamed, so the clip never lists
// without it. Gives the clip's name, or nothing when the part held no whole
// packet and was removed. An error leaves the part (and no record) for a
// later try.
result::Result<std::optional<std::string>> keep_cut_short(const std::filesystem::path& part, DumpRecord& record);

// The body of "clip-write": every job in queue order, one at a time, until
// every sender is gone and the queue is empty.
void write_loop(std::shared_ptr<Host> host, std::shared_ptr<ClipState> state, chan::Receiver<ClipJob> rx);

// What `encode_ts` wrote.
struct EncodedClip {
  std::uint64_t bytes = 0;        // bytes written to the file
  std::uint64_t clip_frames = 0;  // frames given to the video encoder
  std::vector<std::string> notes;  // what the clip lacks, and why
};

// Encodes `frames` (oldest first; the first one's raster and rate rule)
// with the job's audio format and the clips settings, and writes the
// transport stream to `path` (created or truncated; a symbolic link is
// refused), flushed to disk.
result::Result<EncodedClip> encode_ts(std::span<const DumpFrame> frames, const ClipJob& job,
                                      const config::ClipsConfig& clips, const std::filesystem::path& path);

// Writes the clip of `job` into `dir` (created when missing): the newest
// frames within `clips.max_seconds`, as a part file renamed to the first
// free name of the record's stem once complete; an existing file is never
// replaced. Fills the record's status, note, name, bytes, clip_frames,
// clip_s and codec; on an error the caller marks it failed, and
// `part_left`, when given, names the part file the error left behind.
result::Status write_clip(const ClipJob& job, DumpRecord& record, const config::ClipsConfig& clips,
                          const std::filesystem::path& dir, std::filesystem::path* part_left = nullptr);

// Writes the record file of a clip beside it (its name with ".json" for
// ".ts") in one step, as the clip is: to a temporary file renamed into
// place, so a crash leaves the whole record or the one before. The stale
// temporary files of records whose writer was killed go first; a symbolic
// link in the record's place is refused.
result::Status write_record(const std::filesystem::path& dir, const DumpRecord& record);

// Deletes the oldest clips of `dir` with their records while one is older
// than `keep_days`, the folder holds more than `max_files` clips or more
// than `max_total_mb`; the first clip within every limit ends the pass.
// `now` is Unix seconds. Gives the names removed, oldest first.
std::vector<std::string> retain(const std::filesystem::path& dir, const config::ClipsConfig& clips, double now);

}  // namespace quorvel::clip
