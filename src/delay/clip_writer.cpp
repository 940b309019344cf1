#include "delay/clip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/num.hpp"
#include "base/record.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "alarms/alarm_time.hpp"
#include "config/config.hpp"
#include "delay/clip_alert.hpp"
#include "media/aenc.hpp"
#include "media/codec.hpp"
#include "media/demux.hpp"
#include "media/pacer.hpp"
#include "media/ts.hpp"

namespace quorvel::clip {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBuffer = 1 << 20;
// Table, SDT and PCR repetition on the 27 MHz clock: more than this apart.
constexpr std::int64_t kTablesAfter = 2'699'999;  // 0.1 s
constexpr std::int64_t kSdtAfter = 13'499'999;    // 0.5 s
constexpr std::int64_t kPcrAfter = 809'999;       // 30 ms

// The moment this process started, near enough: static objects are made
// before main runs, and long before the first dump.
const fs::file_time_type kProcessStart = fs::file_time_type::clock::now();

constexpr std::string_view kPartEnding = ".ts.part";

// "dump-....ts.part": a clip still being written, or left by a writer that
// never finished it.
bool is_part_name(std::string_view name) { return name.starts_with("dump-") && name.ends_with(kPartEnding); }

// The file is read this many packets at a time when it is measured.
constexpr std::size_t kMeasurePackets = 1024;

constexpr const char* kBusyNote = "the clip writer was still busy with an earlier dump";
constexpr const char* kLeftByEarlierRun = "cut short — an earlier run ended while it was being written";
constexpr const char* kDisabledNote = "clips are disabled";
constexpr const char* kEmptyNote = "the buffer was empty — nothing to write";

std::string system_text(int err) { return std::generic_category().message(err); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Creates or truncates `path` for writing through a buffer of `buffer`
// bytes; a symbolic link in its place is refused, so nothing is written
// through it.
result::Result<File> create_file(const fs::path& path, std::size_t buffer) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return result::Error(fmt::format("create {}: {}", path.string(), system_text(errno)));
  File file(::fdopen(fd, "wb"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    return result::Error(fmt::format("create {}: {}", path.string(), system_text(err)));
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, buffer);
  return file;
}

// Flushes the buffer, puts the contents on disk and closes the file.
result::Status finish_file(File file, const fs::path& path) {
  int err = 0;
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) err = errno;
  if (std::fclose(file.release()) != 0 && err == 0) err = errno;
  if (err != 0) return result::Error(fmt::format("write {}: {}", path.string(), system_text(err)));
  return result::ok();
}

result::Status write_bytes(std::FILE* file, const fs::path& path, ts::ByteView bytes) {
  if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) return result::ok();
  return result::Error(fmt::format("write {}: {}", path.string(), system_text(errno)));
}

// The first name of `stem` no file in `dir` holds: "{stem}.ts", then
// "{stem}-2.ts" up to "{stem}-1000.ts". A name whose query fails counts as
// free (the final rename still never replaces a file).
result::Result<std::string> free_name(const fs::path& dir, const std::string& stem) {
  for (unsigned n = 1; n <= kMaxNameNumber; ++n) {
    std::string name = n == 1 ? stem + ".ts" : fmt::format("{}-{}.ts", stem, n);
    std::error_code ec;
    (void)fs::symlink_status(dir / name, ec);
    if (ec) return name;
  }
  return result::Error(fmt::format("no free clip name: {}.ts and {}-2.ts to {}-{}.ts all exist in {}", stem, stem,
                                   stem, kMaxNameNumber, dir.string()));
}

void log_start_line(const config::Config& config, const fs::path& dir) {
  const config::ClipsConfig& c = config.clips;
  if (!c.enabled) {
    spdlog::info("clips: disabled — a dump removes the material and writes no clip");
    return;
  }
  std::vector<std::string> alerts;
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

// Whether a file name is that of a record file: "dump-....json".
bool is_record_name(std::string_view name) { return name.starts_with("dump-") && name.ends_with(".json"); }

std::string audit_detail(const DumpRecord& r) {
  if (has_clip(r)) {
    return fmt::format("{} — {:.1f} s of the {:.1f} s dumped, {} frames, {:.1f} MB ({})", r.name, r.clip_s, r.seconds,
                       r.clip_frames, static_cast<double>(r.bytes) / 1e6, r.status);
  }
  return fmt::format("no clip for a {:.1f} s dump: {} ({})", r.seconds, r.note, r.status);
}

// What the clip writer's transport stream in `path` holds: its pictures and
// their length, from the first picture's time to the last one's plus one
// picture's. Reads whole packets from the start, as the writer writes them.
struct Held {
  std::uint64_t pictures = 0;
  double seconds = 0.0;
  double fps = 0.0;  // 0 with fewer than two pictures
};

Held measure(const fs::path& path) {
  Held held;
  auto reader = files::Reader::open(path.string());
  if (!reader) return held;
  demux::Demux demux;
  std::optional<std::uint64_t> first, last;
  const auto take = [&](std::vector<demux::Es> units) {
    for (const demux::Es& es : units) {
      const auto* video = std::get_if<demux::Video>(&es);
      if (video == nullptr || !video->pts) continue;
      ++held.pictures;
      first = std::min(first.value_or(*video->pts), *video->pts);
      last = std::max(last.value_or(*video->pts), *video->pts);
    }
  };
  std::vector<std::uint8_t> buffer(kMeasurePackets * ts::kPacketSize);
  for (;;) {
    auto got = reader->read(buffer);
    if (!got || *got < ts::kPacketSize) break;
    for (std::size_t at = 0; at + ts::kPacketSize <= *got; at += ts::kPacketSize) {
      take(demux.push(std::span<const std::uint8_t>(buffer).subspan(at, ts::kPacketSize)));
    }
  }
  take(demux.flush());
  if (held.pictures >= 2 && *last > *first) {
    const double span = static_cast<double>(*last - *first) / 90000.0;
    held.fps = static_cast<double>(held.pictures - 1) / span;
    held.seconds = span + 1.0 / held.fps;
  }
  return held;
}

// The record of a part file an earlier run left: only what its name and the
// file tell (channel, dump length, when it was last written).
DumpRecord left_record(const fs::path& part) {
  DumpRecord record = DumpRecord::of(ClipJob{});
  const std::string name = part.filename().string();
  unsigned channel = 0;
  unsigned long seconds = 0;
  if (std::sscanf(name.c_str(), "dump-ch%u-%*8[0-9]-%*6[0-9]-%lus", &channel, &seconds) == 2) {
    record.channel = channel;
    record.seconds = static_cast<double>(seconds);
  }
  struct stat st {};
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
    state.left.push_back(left);
    return false;
  }
  log_kept(left.path, *kept);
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
        LeftPart left{part, record};
        left.record.note = fmt::format("cut short — {}", record.note);
        if (keep_or_leave(state, left)) record = std::move(left.record);
      }
    }
  }
  job.frames = {};  // the pictures are done with; the alert may take a while
  record.write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (has_clip(record)) {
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

  host.audit().write_ch(audit::Actor{record.principal, audit::Origin::parse(record.origin)}, record.channel,
                        "delay.clip", audit_detail(record));
  const DumpRecord announced = record;
  push(state, std::move(record));
  --state.in_hand;  // the clip is done with; the alert may take its time

  if (const auto reason = host.suppress_outputs_reason()) {
    spdlog::info("clips: dump alert suppressed — {}", *reason);
  } else {
    alert(config, announced);
  }
}

}  // namespace

void push(ClipState& state, DumpRecord record) {
  if (has_clip(record)) ++state.written;
  std::lock_guard lock(state.mutex);
  state.recent.push_back(std::move(record));
  while (state.recent.size() > kRecentCapacity) state.recent.pop_front();
}

std::uint64_t frame_limit(double fps, double max_seconds) {
  const double frames = std::round(std::fmax(fps, 1.0) * max_seconds);  // halves away from zero
  return std::max<std::uint64_t>(1, num::saturate<std::uint64_t>(frames));
}

std::uint64_t ClipSink::max_frames(double fps) const { return frame_limit(fps, shared_->max_seconds.load()); }

bool ClipSink::enabled() const { return shared_->enabled.load(); }

void ClipSink::submit(ClipJob job) const {
  // Counted before the writer can take it, so the count never goes below.
  ++shared_->in_hand;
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

ClipCounters ClipCenter::counters() const { return {shared_->written.load(), shared_->dropped.load()}; }

void ClipCenter::configure(const config::ClipsConfig& clips) {
  const CenterSettings settings = center_settings(clips);
  shared_->enabled = settings.enabled;
  shared_->max_seconds = settings.max_seconds;
}

bool ClipCenter::wait_written(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(rx_mutex_);
    if (rx_) return in_hand() == 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_hand() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(stop::kStep);
  }
  return true;
}

std::optional<chan::Receiver<ClipJob>> ClipCenter::take_receiver() {
  std::lock_guard lock(rx_mutex_);
  return std::exchange(rx_, std::nullopt);
}

std::vector<std::string> stale_parts(const fs::path& dir, fs::file_time_type before) {
  std::vector<std::string> stale;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code query;
    if (!is_part_name(name) || it->is_symlink(query) || !it->is_regular_file(query)) continue;
    const fs::file_time_type written = it->last_write_time(query);
    if (query || written >= before) continue;
    stale.push_back(name);
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

result::Result<std::optional<std::string>> keep_cut_short(const fs::path& part, DumpRecord& record) {
  const fs::path dir = part.parent_path();
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(part, ec);
  if (ec) return result::Error(fmt::format("{}: {}", part.string(), ec.message()));
  // A packet the write broke off is no use to a player.
  const std::uintmax_t whole = size - size % ts::kPacketSize;
  if (whole == 0) {
    if (!fs::remove(part, ec) && ec) return result::Error(fmt::format("remove {}: {}", part.string(), ec.message()));
    return std::optional<std::string>();
  }
  if (whole != size) {
    fs::resize_file(part, whole, ec);
    if (ec) return result::Error(fmt::format("{}: {}", part.string(), ec.message()));
  }
  std::string wanted = part.filename().string();
  wanted.resize(wanted.size() - kPartEnding.size());
  auto name = free_name(dir, wanted);
  if (!name) return name.error();

  const Held held = measure(part);
  record.name = *name;
  record.status = kTruncated;
  record.bytes = whole;
  record.clip_frames = held.pictures;
  if (record.fps <= 0.0) record.fps = held.fps;
  record.clip_s = record.fps > 0.0 ? static_cast<double>(held.pictures) / record.fps : held.seconds;
  // The record first: the clip never lists without it.
  if (auto written = write_record(dir, record); !written) {
    record.name.clear();
    record.status = kFailed;
    return written.error();
  }
  if (auto renamed = files::rename_no_replace(part.string(), (dir / *name).string()); !renamed) {
    fs::remove(dir / record_name(*name), ec);
    record.name.clear();
    record.status = kFailed;
    return result::Error(fmt::format("rename {}: {}", (dir / *name).string(), renamed.error().full()));
  }
  return std::optional<std::string>(*name);
}

result::Result<std::thread> start(std::shared_ptr<Host> host) {
  const config::Config config = host->config();
  ClipCenter& center = host->clips();
  center.configure(config.clips);
  const fs::path dir = clips_dir(config, host->config_path());
  log_start_line(config, dir);
  auto rx = center.take_receiver();
  if (!rx) return std::thread();
  // Before the writer runs, the one thread that touches them after this.
  for (const std::string& name : stale_parts(dir, kProcessStart)) {
    LeftPart left{dir / name, left_record(dir / name)};
    keep_or_leave(*center.shared(), left);
  }
  return thread::spawn("clip-write", [host = std::move(host), state = center.shared(), rx = std::move(*rx)]() mutable {
    write_loop(std::move(host), std::move(state), std::move(rx));
  });
}

void write_loop(std::shared_ptr<Host> host, std::shared_ptr<ClipState> state, chan::Receiver<ClipJob> rx) {
  for (;;) {
    auto job = rx.recv_for(stop::kStep);
    if (job) {
      write_job(*host, *state, std::move(*job));
    } else if (rx.disconnected()) {
      return;
    }
  }
}

result::Result<EncodedClip> encode_ts(std::span<const DumpFrame> frames, const ClipJob& job,
                                      const config::ClipsConfig& clips, const fs::path& path) {
  if (frames.empty()) return result::Error("no frames to encode");
  const ndi::VideoFrame& first = frames.front().video;
  const std::int32_t fps_n = std::max(first.frame_rate_n, 1);
  const std::int32_t fps_d = std::max(first.frame_rate_d, 1);

  const auto codec_kind = codec::Codec::parse(clips.codec);
  if (!codec_kind) return result::Error(fmt::format("unknown codec \"{}\"", clips.codec));
  config::VideoConfig video;
  video.codec = clips.codec;
  video.encoder = clips.encoder;
  video.profile = clips.profile;
  video.bitrate_kbps = clips.bitrate_kbps;
  video.gop_seconds = clips.gop_seconds;
  video.scan = "progressive";
  video.threads = 0;
  codec::Gpu gpu;
  auto opened = codec::open_encoder(video, first.width, first.height, fps_n, fps_d, false, gpu);
  if (!opened) return opened.error();
  codec::VideoEnc& encoder = opened->codec;

  EncodedClip out;
  std::optional<aenc::AacEncoder> aac;
  const bool has_audio =
      std::any_of(frames.begin(), frames.end(), [](const DumpFrame& f) { return !f.audio.empty(); });
  if (has_audio) {
    const bool codable = (job.audio_rate == 44100 || job.audio_rate == 48000) &&
                         (job.audio_channels == 1 || job.audio_channels == 2);
    if (!codable) {
      out.notes.push_back(fmt::format("no audio in the clip: {} Hz × {} is not AAC-codable here", job.audio_rate,
                                      job.audio_channels));
    } else if (auto made = aenc::AacEncoder::make(static_cast<std::uint32_t>(job.audio_rate),
                                                  static_cast<unsigned>(job.audio_channels),
                                                  clips.audio_bitrate_kbps)) {
      aac.emplace(std::move(*made));
    } else {
      out.notes.push_back(fmt::format("no audio in the clip: {}", made.error().full()));
    }
  }

  ts::TsConfig tc;
  tc.service_name = kServiceName;
  tc.provider_name = kProviderName;
  tc.pmt_pid = 0x1000;
  tc.video_pid = 0x100;
  tc.audio_pid = aac ? std::optional<std::uint16_t>(0x101) : std::nullopt;
  tc.scte35_pid = std::nullopt;
  tc.program_number = 1;
  tc.transport_stream_id = 1;
  tc.video_stream_type = codec_kind->kind == codec::Codec::hevc ? ts::kStreamTypeHevc : ts::kStreamTypeH264;
  ts::Muxer muxer(tc);

  std::vector<ts::Packets> batches;
  std::uint64_t left_out = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const DumpFrame& frame = frames[i];
    const std::uint64_t t = std::uint64_t{i} * static_cast<std::uint64_t>(fps_d) * 90000 /
                            static_cast<std::uint64_t>(fps_n) + kContentStart90k;
    if (frame.video.width == first.width && frame.video.height == first.height &&
        frame.video.data.size() == first.data.size()) {
      auto unit = encoder.encode(frame.video.data, static_cast<std::int64_t>(t));
      if (!unit) return unit.error();
      ++out.clip_frames;
      if (*unit) batches.push_back(muxer.video((*unit)->bytes, t, t, (*unit)->key));
    } else {
      ++left_out;  // its time slot stays empty
    }
    if (aac && !frame.audio.empty()) {
      auto coded = aac->push(frame.audio);
      if (!coded) return coded.error();
      for (const aenc::AacFrame& f : *coded) batches.push_back(muxer.audio(f.data, f.pts + kContentStart90k));
    }
  }
  if (left_out != 0) {
    out.notes.push_back(
        fmt::format("{} frame(s) of a different raster were left out (the source changed mid-buffer)", left_out));
  }
  std::stable_sort(batches.begin(), batches.end(),
                   [](const ts::Packets& a, const ts::Packets& b) { return a.time_90k < b.time_90k; });

  auto file = create_file(path, kWriteBuffer);
  if (!file) return file.error();
  const auto put = [&](ts::ByteView bytes) -> result::Status {
    if (auto s = write_bytes(file->get(), path, bytes); !s) return s;
    out.bytes += bytes.size();
    return result::ok();
  };
  if (auto s = put(muxer.psi_packets()); !s) return s.error();
  std::optional<std::int64_t> tables_at, sdt_at, pcr_at;
  std::uint8_t video_cc = 15;
  for (const ts::Packets& batch : batches) {
    const std::int64_t c27 =
        std::max<std::int64_t>(static_cast<std::int64_t>(batch.time_90k) * 300 - kPcrBehind27m, 0);
    if (!tables_at || c27 - *tables_at > kTablesAfter) {
      if (auto s = put(muxer.pat_pmt_packets()); !s) return s.error();
      if (!sdt_at || c27 - *sdt_at > kSdtAfter) {
        if (auto s = put(muxer.sdt_packets()); !s) return s.error();
        sdt_at = c27;
      }
      tables_at = c27;
    }
    if (!pcr_at || c27 - *pcr_at > kPcrAfter) {
      const auto pcr = pacer::pcr_packet(tc.video_pid, video_cc, static_cast<std::uint64_t>(c27), false);
      if (auto s = put(pcr); !s) return s.error();
      pcr_at = c27;
    }
    if (auto s = put(batch.data); !s) return s.error();
    pacer::note_counter(batch.data.data(), batch.data.size(), tc.video_pid, video_cc);
  }
  if (auto s = finish_file(std::move(*file), path); !s) return s.error();
  return out;
}

result::Status write_record(const fs::path& dir, const DumpRecord& record) {
  files::remove_stale_temps(dir.string(), is_record_name);
  return files::write_atomic((dir / record_name(record.name)).string(), record::to_text(record, json::Layout::pretty));
}

result::Status write_clip(const ClipJob& job, DumpRecord& record, const config::ClipsConfig& clips,
                          const fs::path& dir, fs::path* part_left) {
  std::error_code ec;
  if (auto made = files::create_private_dirs(dir.string()); !made) return made.error();

  std::span<const DumpFrame> kept(job.frames);
  const std::uint64_t limit = frame_limit(job.fps, clips.max_seconds);
  if (kept.size() > limit) kept = kept.last(static_cast<std::size_t>(limit));
  if (kept.empty()) return result::Error("no frames to encode");
  if (kept.size() < job.frames.size() + job.skipped) {
    record.status = kTruncated;
    record.note = fmt::format("the dump was {:.1f} s; clips.max_seconds keeps the last {:.0f} s", job.seconds,
                              clips.max_seconds);
  } else {
    record.status = kWritten;
  }

  auto name = free_name(dir, record.stem());
  if (!name) return name.error();
  const fs::path final_path = dir / *name;
  const fs::path part = dir / (*name + ".part");
  auto encoded = encode_ts(kept, job, clips, part);
  const auto left = [&] {
    std::error_code gone;
    if (part_left != nullptr && fs::symlink_status(part, gone).type() == fs::file_type::regular) *part_left = part;
  };
  if (!encoded) {
    left();
    return encoded.error();
  }
  if (auto renamed = files::rename_no_replace(part, final_path); !renamed) {
    left();
    return result::Error(fmt::format("rename {}: {}", final_path.string(), renamed.error().full()));
  }

  const ndi::VideoFrame& first = kept.front().video;
  const double rate = job.fps > 0.0 ? job.fps
                                    : static_cast<double>(std::max(first.frame_rate_n, 1)) /
                                          static_cast<double>(std::max(first.frame_rate_d, 1));
  record.name = *name;
  const std::uintmax_t size = fs::file_size(final_path, ec);
  record.bytes = ec ? encoded->bytes : size;
  record.clip_frames = encoded->clip_frames;
  record.clip_s = static_cast<double>(record.clip_frames) / rate;
  record.codec = clips.codec;
  if (!encoded->notes.empty()) {
    const std::string notes = text::join(encoded->notes, "; ");
    record.note = record.note.empty() ? notes : fmt::format("{}; {}", record.note, notes);
  }
  return result::ok();
}

std::vector<std::string> retain(const fs::path& dir, const config::ClipsConfig& clips, double now) {
  std::vector<DumpRecord> clips_on_disk = list(dir);
  std::reverse(clips_on_disk.begin(), clips_on_disk.end());  // oldest first
  std::uint64_t total = 0;
  for (const DumpRecord& r : clips_on_disk) total += r.bytes;
  std::uint64_t count = clips_on_disk.size();
  const std::uint64_t max_bytes = std::uint64_t{clips.max_total_mb} * 1'000'000;

  std::vector<std::string> removed;
  for (const DumpRecord& r : clips_on_disk) {
    const bool too_old = clips.keep_days > 0 && r.unix > 0.0 && now - r.unix > clips.keep_days * 86400.0;
    const bool too_many = clips.max_files > 0 && count > clips.max_files;
    const bool too_big = clips.max_total_mb > 0 && total > max_bytes;
    if (!too_old && !too_many && !too_big) break;
    // A clip listed without a name (not valid text) cannot be named to
    // delete; it counts as removed, as a deletion that failed would.
    if (!r.name.empty()) {
      std::error_code ignored;
      fs::remove(dir / r.name, ignored);
      fs::remove(dir / record_name(r.name), ignored);
      spdlog::info("clips: retention removed {}", r.name);
      removed.push_back(r.name);
    }
    total -= std::min(total, r.bytes);
    --count;
  }
  return removed;
}

}  // namespace quorvel::clip
