// The dump clip writer: the process-wide clip centre that every delay hands
// its dumps to, and the one "clip-write" thread that encodes each dump to an
// MPEG-TS clip with its JSON record, keeps the clips folder within its
// limits, audits the dump and announces it. The encoding is clip_encode's,
// the clips folder's files are clip_files'; both come with this header.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/result.hpp"
#include "config/audit.hpp"
#include "config/config_notify.hpp"
#include "delay/clip.hpp"
#include "delay/clip_encode.hpp"
#include "delay/clip_files.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::clip {

// Jobs that may wait while a clip is written; a dump beyond them keeps only
// its record.
inline constexpr std::size_t kQueueCapacity = 2;
// Records of this run kept for the status pages.
inline constexpr std::size_t kRecentCapacity = 200;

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

// The body of "clip-write": every job in queue order, one at a time, until
// every sender is gone and the queue is empty.
void write_loop(std::shared_ptr<Host> host, std::shared_ptr<ClipState> state, chan::Receiver<ClipJob> rx);

}  // namespace quorvel::clip
