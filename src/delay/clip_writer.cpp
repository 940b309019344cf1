/*
 * Carries dump jobs from the threads that submit them to one writer thread, through a bounded
 * queue that refuses a job instead of making the submitter wait. ClipSink and the writer share a
 * ClipState, where counters and flags are atomics and the recent records sit behind a mutex. start
 * first deals with parts an earlier run left, then hands the receiver to the thread running
 * write_loop. Each job there goes through encoding, record, retention, audit entry and recent
 * list, with the alert last because it may be slow.
 */
#include "delay/clip_writer.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/logging.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "alarms/alarm_time.hpp"
#include "config/config.hpp"
#include "delay/clip_alert.hpp"

namespace quorvel::clip {
namespace {

namespace fs = std::filesystem;

// The moment this process started, near enough: static objects are made
// before main runs, and long before the first dump.
const fs::file_time_type kProcessStart = fs::file_time_type::clock::now();

constexpr const char* kBusyNote = "the clip writer was still busy with an earlier dump";
constexpr const char* kLeftByEarlierRun = "cut short — an earlier run ended while it was being written";
constexpr const char* kDisabledNote = "clips are disabled";
constexpr const char* kEmptyNote = "the buffer was empty — nothing to write";

void log_start_line(const config::Config& config, const fs::path& dir) {
  const config::ClipsConfig& c = config.clips;
  if (!c.enabled) {
    spdlog::info("clips: disabled — a dump removes the material and writes no clip");
    return;
  }
  std::vector<std::string> alerts;
  // An alert is listed only when both the clips setting and its channel's own switch are on.
  if (c.alert_email && config.email.enabled) alerts.emplace_back("email");
  if (c.alert_webhook && config.webhooks.enabled) alerts.emplace_back("webhook");
  spdlog::info("clips: dump clips to {} ({} codec, keep {} files / {} MB / {} days) — alerts: {}", dir.string(),
               c.codec, c.max_files, c.max_total_mb, c.keep_days,
               alerts.empty() ? std::string("none configured") : text::join(alerts, " + "));
}

void log_kept(const fs::path& part, const std::optional<std::string>& kept) {
  if (kept) {
    spdlog::info("clips: kept {} as {}, a clip cut short", part.filename().string(), *kept);
  } else {
    spdlog::info("clips: removed {}, a part file with nothing in it", part.filename().string());
  }
}

std::string audit_detail(const DumpRecord& r) {
  if (has_clip(r)) {
    return fmt::format("{} — {:.1f} s of the {:.1f} s dumped, {} frames, {:.1f} MB ({})", r.name, r.clip_s, r.seconds,
                       r.clip_frames, static_cast<double>(r.bytes) / 1e6, r.status);
  }
  return fmt::format("no clip for a {:.1f} s dump: {} ({})", r.seconds, r.note, r.status);
}

// The record of a part file an earlier run left: only what its name and the
// file tell (channel, dump length, when it was last written).
DumpRecord left_record(const fs::path& part) {
  // An empty job supplies the starting values, so whatever the name and the file cannot tell stays
  // as DumpRecord::of leaves it.
  DumpRecord record = DumpRecord::of(ClipJob{});
  const std::string name = part.filename().string();
  unsigned channel = 0;
  unsigned long seconds = 0;
  // The starred fields are matched but neither stored nor counted, so a full match gives 2. A name
  // with "dump-ch2-", eight digits, six digits and "-30s" yields channel 2 and 30 seconds; a
  // partial match sets neither.
  if (std::sscanf(name.c_str(), "dump-ch%u-%*8[0-9]-%*6[0-9]-%lus", &channel, &seconds) == 2) {
    record.channel = channel;
    record.seconds = static_cast<double>(seconds);
  }
  struct stat st {};
  // The modification time from stat counts from the Unix epoch, which the clock behind
  // last_write_time need not do. If it fails, the record keeps its starting times.
  if (::stat(part.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    record.unix = std::chrono::duration<double>(at.time_since_epoch()).count();
    record.ts = logging::local_iso(at).first;
    record.utc = alarms::utc_string(record.unix);
  }
  record.note = kLeftByEarlierRun;
  return record;
}

// Keeps the part as a clip cut short, or leaves it to be tried again before
// the next job; whether it became a clip.
bool keep_or_leave(ClipState& state, LeftPart& left) {
  auto kept = keep_cut_short(left.path, left.record);
  if (!kept) {
    spdlog::warn("clips: cannot keep {} as a clip yet: {} — tried again before the next dump",
                 left.path.filename().string(), kept.error().full());
    // The list has no lock: start fills it before the thread exists, and after that only the
    // writer thread uses it.
    state.left.push_back(left);
    return false;
  }
  log_kept(left.path, *kept);
  // False also when the part held no whole packet and was removed; there is then nothing to retry
  // and no clip.
  return kept->has_value();
}

// Part files that could not be kept yet are tried again before each job.
void keep_left_parts(ClipState& state) {
  auto& left = state.left;
  for (auto it = left.begin(); it != left.end();) {
    std::error_code ec;
    if (!fs::exists(it->path, ec)) {
      it = left.erase(it);  // taken away by hand
      continue;
    }
    // A failure stays in the list without a new warning, as keep_or_leave gave one when the part
    // was added.
    if (auto kept = keep_cut_short(it->path, it->record)) {
      log_kept(it->path, *kept);
      it = left.erase(it);
    } else {
      ++it;
    }
  }
}

// One job, from the configuration copy to the alert.
void write_job(Host& host, ClipState& state, ClipJob job) {
  // One copy serves the whole job, so a configuration change midway cannot mix old and new
  // settings.
  const config::Config config = host.config();
  const fs::path dir = clips_dir(config, host.config_path());
  const auto started = std::chrono::steady_clock::now();
  keep_left_parts(state);
  DumpRecord record = DumpRecord::of(job);

  if (!config.clips.enabled) {
    record.note = kDisabledNote;
  } else if (job.frames.empty()) {
    record.note = kEmptyNote;
  } else {
    fs::path part;
    if (auto written = write_clip(job, record, config.clips, dir, &part); !written) {
      record.status = kFailed;
      record.note = written.error().full();
      spdlog::error("clips: {} failed: {}", record.stem(), record.note);
      // What the write put on disk before it failed (a full disk) is kept.
      if (!part.empty()) {
        // Works on a copy, so if the part cannot be kept, the record announced below is still the
        // failed one with the plain error as its note.
        LeftPart left{part, record};
        left.record.note = fmt::format("cut short — {}", record.note);
        if (keep_or_leave(state, left)) record = std::move(left.record);
      }
    }
  }
  job.frames = {};  // the pictures are done with; the alert may take a while
  record.write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (has_clip(record)) {
    // For a part just kept this replaces the record keep_cut_short wrote, which did not yet have
    // write_s. A failure only warns, because the clip itself is complete.
    if (auto written = write_record(dir, record); !written) {
      spdlog::warn("clips: cannot write the record beside {}: {}", record.name, written.error().full());
    }
    const std::string of_dumped =
        record.clip_frames < record.frames ? fmt::format(" of the {} dumped", record.frames) : std::string();
    spdlog::info("clips: wrote {} — {:.1f} s, {} frames{}, {:.1f} MB in {:.1f} s ({})", record.name, record.clip_s,
                 record.clip_frames, of_dumped, static_cast<double>(record.bytes) / 1e6, record.write_s,
                 record.status);
    (void)retain(dir, config.clips, alarms::unix_now());
  }

  // Written for each job, including those that produced no clip.
  host.audit().write_ch(audit::Actor{record.principal, audit::Origin::parse(record.origin)}, record.channel,
                        "delay.clip", audit_detail(record));
  // push takes the record over, and the alert still needs its contents.
  const DumpRecord announced = record;
  push(state, std::move(record));
  // Lowered only after push, so when wait_written sees zero the record is already in the recent
  // list.
  --state.in_hand;  // the clip is done with; the alert may take its time

  if (const auto reason = host.suppress_outputs_reason()) {
    spdlog::info("clips: dump alert suppressed — {}", *reason);
  } else {
    alert(config, announced);
  }
}

}  // namespace

// Called from submitting threads as well as the writer, hence the lock. Beyond kRecentCapacity the
// oldest record falls out.
void push(ClipState& state, DumpRecord record) {
  if (has_clip(record)) ++state.written;
  std::lock_guard lock(state.mutex);
  state.recent.push_back(std::move(record));
  while (state.recent.size() > kRecentCapacity) state.recent.pop_front();
}

// The same formula write_clip applies, so a caller that stays within it hands over no frames the
// writer would cut, as long as the setting has not changed.
std::uint64_t ClipSink::max_frames(double fps) const { return frame_limit(fps, shared_->max_seconds.load()); }

bool ClipSink::enabled() const { return shared_->enabled.load(); }

void ClipSink::submit(ClipJob job) const {
  // Counted before the writer can take it, so the count never goes below.
  ++shared_->in_hand;
  // The job is still read below, so this relies on a refused send leaving it intact.
  if (tx_.try_send_from(job)) return;
  --shared_->in_hand;
  ++shared_->dropped;
  DumpRecord record = DumpRecord::of(job);
  record.status = kDropped;
  record.note = kBusyNote;
  spdlog::warn("clips: dropped the clip for a {:.1f} s dump — the writer is still busy (this one is not saved)",
               job.seconds);
  push(*shared_, std::move(record));
}

// Goes only to the recent list: the job is not queued, and neither in_hand nor dropped changes.
void ClipSink::note_skipped(const ClipJob& job, std::string_view note) const {
  DumpRecord record = DumpRecord::of(job);
  record.note = std::string(note);
  push(*shared_, std::move(record));
}

ClipCenter::ClipCenter() : shared_(std::make_shared<ClipState>()) {
  auto [tx, rx] = chan::bounded<ClipJob>(kQueueCapacity);
  tx_ = std::move(tx);
  rx_.emplace(std::move(rx));
}

std::vector<DumpRecord> ClipCenter::recent() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->recent.begin(), shared_->recent.end()};
}

// The two values are read one after the other, so they may straddle an update.
ClipCounters ClipCenter::counters() const { return {shared_->written.load(), shared_->dropped.load()}; }

void ClipCenter::configure(const config::ClipsConfig& clips) {
  const CenterSettings settings = center_settings(clips);
  shared_->enabled = settings.enabled;
  shared_->max_seconds = settings.max_seconds;
}

bool ClipCenter::wait_written(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(rx_mutex_);
    // Until the receiver is taken there is no writer to bring the count down, so waiting would
    // only use up the limit.
    if (rx_) return in_hand() == 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_hand() > 0) {
    // Tested before sleeping, so a limit of zero with work in hand gives false at once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(stop::kStep);
  }
  return true;
}

std::optional<chan::Receiver<ClipJob>> ClipCenter::take_receiver() {
  std::lock_guard lock(rx_mutex_);
  // The exchange empties rx_, which a plain move would not: the optional would still hold a
  // moved-from receiver, and wait_written and a second start both go by whether it is empty.
  return std::exchange(rx_, std::nullopt);
}

result::Result<std::thread> start(std::shared_ptr<Host> host) {
  const config::Config config = host->config();
  ClipCenter& center = host->clips();
  center.configure(config.clips);
  const fs::path dir = clips_dir(config, host->config_path());
  log_start_line(config, dir);
  auto rx = center.take_receiver();
  // A later call still applies the settings and logs them, but returns a thread that is not
  // joinable, so callers must test before joining.
  if (!rx) return std::thread();
  // Before the writer runs, the one thread that touches them after this.
  for (const std::string& name : stale_parts(dir, kProcessStart)) {
    LeftPart left{dir / name, left_record(dir / name)};
    // The result can be ignored, since a part that could not be kept is now in the state's list
    // for the next job.
    keep_or_leave(*center.shared(), left);
  }
  // The captured host keeps the center and all it refers to alive for as long as the thread runs.
  return thread::spawn("clip-write", [host = std::move(host), state = center.shared(), rx = std::move(*rx)]() mutable {
    write_loop(std::move(host), std::move(state), std::move(rx));
  });
}

void write_loop(std::shared_ptr<Host> host, std::shared_ptr<ClipState> state, chan::Receiver<ClipJob> rx) {
  for (;;) {
    auto job = rx.recv_for(stop::kStep);
    if (job) {
      // Disconnection is looked at only after a receive that gave nothing, so a job in hand is
      // written before the loop can end; a mere timeout goes round again.
      write_job(*host, *state, std::move(*job));
    } else if (rx.disconnected()) {
      return;
    }
  }
}

}  // namespace quorvel::clip
