/*
 * Takes a dump's frames to a finished clip in stages that a crash may interrupt: write_clip picks
 * a free name, encodes into a part file, and gives it the final name by a rename that refuses to
 * replace an existing file. Parts that never got that far are found by stale_parts and handed to
 * keep_cut_short, which trims and measures them and writes their record before renaming. After
 * write_clip the caller writes the record itself and then runs retain, which works from what the
 * folder lists. Nothing is remembered between calls except the files.
 */
#include "delay/clip_files.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/num.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "delay/clip_encode.hpp"
#include "media/demux.hpp"
#include "media/ts.hpp"

namespace quorvel::clip {
namespace {

namespace fs = std::filesystem;

// keep_cut_short strips exactly this ending to get back to the stem, while write_clip builds it by
// adding ".part" to a name ending in ".ts", so the two must stay in step.
constexpr std::string_view kPartEnding = ".ts.part";

// "dump-....ts.part": a clip still being written, or left by a writer that
// never finished it.
bool is_part_name(std::string_view name) { return name.starts_with("dump-") && name.ends_with(kPartEnding); }

// The file is read this many packets at a time when it is measured.
constexpr std::size_t kMeasurePackets = 1024;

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

// Whether a file name is that of a record file: "dump-....json".
bool is_record_name(std::string_view name) { return name.starts_with("dump-") && name.ends_with(".json"); }

// What the clip writer's transport stream in `path` holds: its pictures and
// their length, from the first picture's time to the last one's plus one
// picture's. Reads whole packets from the start, as the writer writes them.
struct Held {
  std::uint64_t pictures = 0;
  double seconds = 0.0;
  double fps = 0.0;  // 0 with fewer than two pictures
};

// Reports no errors: a file that cannot be opened gives zeros, and a read that fails midway gives
// what was counted up to there.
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
      // Pictures can come out in decoding order, which differs from display order when some are
      // predicted from later ones, so the earliest and latest times are tracked instead of the
      // first and last seen.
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
  // The demuxer may still hold the last unit, since no later packet came to close it; without the
  // flush that picture could go uncounted.
  take(demux.flush());
  // Three pictures at 0, 3600 and 7200 ticks span 0.08 s with two gaps, so fps is 2 / 0.08 = 25
  // and the length 0.08 + 0.04 = 0.12 s. The second test keeps the division away from a zero span.
  if (held.pictures >= 2 && *last > *first) {
    const double span = static_cast<double>(*last - *first) / 90000.0;
    held.fps = static_cast<double>(held.pictures - 1) / span;
    held.seconds = span + 1.0 / held.fps;
  }
  return held;
}

}  // namespace

std::uint64_t frame_limit(double fps, double max_seconds) {
  // 29.97 fps over 10 s gives 299.7, so 300 frames. fmax lifts a rate of zero to 1 and also
  // returns 1 when fps is not a number.
  const double frames = std::round(std::fmax(fps, 1.0) * max_seconds);  // halves away from zero
  return std::max<std::uint64_t>(1, num::saturate<std::uint64_t>(frames));
}

std::vector<std::string> stale_parts(const fs::path& dir, fs::file_time_type before) {
  std::vector<std::string> stale;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec, so the loop never starts and the list is
  // empty.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code query;
    // is_regular_file follows links, so the link test has to come first to keep a link to a
    // regular file out.
    if (!is_part_name(name) || it->is_symlink(query) || !it->is_regular_file(query)) continue;
    const fs::file_time_type written = it->last_write_time(query);
    // A file whose time cannot be read is passed over, since its age decides whether another
    // writer may still own it.
    if (query || written >= before) continue;
    stale.push_back(name);
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

// The part's name must end in kPartEnding, because that many characters are cut off without a
// check. The path is taken apart for its folder too, so the clip stays where the part was.
result::Result<std::optional<std::string>> keep_cut_short(const fs::path& part, DumpRecord& record) {
  const fs::path dir = part.parent_path();
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(part, ec);
  if (ec) return result::Error(fmt::format("{}: {}", part.string(), ec.message()));
  // A packet the write broke off is no use to a player.
  const std::uintmax_t whole = size - size % ts::kPacketSize;
  if (whole == 0) {
    // remove gives false without an error when the file is already gone; that counts as done.
    if (!fs::remove(part, ec) && ec) return result::Error(fmt::format("remove {}: {}", part.string(), ec.message()));
    return std::optional<std::string>();
  }
  // With the standard 188-byte packets, a part of 1000 bytes is cut to 940, five whole packets.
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
  // A rate the record already has is trusted over the measured one: 50 pictures at a recorded 25
  // fps make 2 s, whatever their time stamps say. The measured length serves only when neither
  // source gives a rate.
  if (record.fps <= 0.0) record.fps = held.fps;
  record.clip_s = record.fps > 0.0 ? static_cast<double>(held.pictures) / record.fps : held.seconds;
  // The record first: the clip never lists without it.
  if (auto written = write_record(dir, record); !written) {
    record.name.clear();
    record.status = kFailed;
    return written.error();
  }
  if (auto renamed = files::rename_no_replace(part.string(), (dir / *name).string()); !renamed) {
    // The record just written would describe a clip that does not exist, so it is taken back, and
    // the name and status are reset for the next try.
    fs::remove(dir / record_name(*name), ec);
    record.name.clear();
    record.status = kFailed;
    return result::Error(fmt::format("rename {}: {}", (dir / *name).string(), renamed.error().full()));
  }
  return std::optional<std::string>(*name);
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
  // Frames the job left out before it was queued count as well: 300 frames kept of 300 handed over
  // with 200 skipped is still a truncated clip.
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
  // Reports the part only if a regular file is really there; an encode that failed before creating
  // it leaves part_left untouched, which tells the caller there is nothing to keep.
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
  // Without a job rate the first frame's fraction is used, 30000/1001 giving about 29.97. Both
  // terms are raised to at least 1, so clip_s below never divides by zero.
  const double rate = job.fps > 0.0 ? job.fps
                                    : static_cast<double>(std::max(first.frame_rate_n, 1)) /
                                          static_cast<double>(std::max(first.frame_rate_d, 1));
  // Set only after the rename, so no error return above puts the name of an unfinished clip in the
  // record.
  record.name = *name;
  const std::uintmax_t size = fs::file_size(final_path, ec);
  record.bytes = ec ? encoded->bytes : size;
  record.clip_frames = encoded->clip_frames;
  record.clip_s = static_cast<double>(record.clip_frames) / rate;
  record.codec = clips.codec;
  if (!encoded->notes.empty()) {
    const std::string notes = text::join(encoded->notes, "; ");
    // The encoder's notes are added after the truncation note, not in place of it.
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
  // Megabytes are decimal here, 1,000,000 bytes each, as in the log lines.
  const std::uint64_t max_bytes = std::uint64_t{clips.max_total_mb} * 1'000'000;

  std::vector<std::string> removed;
  for (const DumpRecord& r : clips_on_disk) {
    // A limit of zero switches that test off, and a clip without a time is never too old.
    const bool too_old = clips.keep_days > 0 && r.unix > 0.0 && now - r.unix > clips.keep_days * 86400.0;
    const bool too_many = clips.max_files > 0 && count > clips.max_files;
    const bool too_big = clips.max_total_mb > 0 && total > max_bytes;
    // Totals shrink as clips go: with five clips and max_files 3, the count runs 5, 4, 3 and the
    // pass ends after two removals if the other limits hold.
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
    // Taking off no more than what is left keeps the unsigned total from wrapping round to a huge
    // value.
    total -= std::min(total, r.bytes);
    --count;
  }
  return removed;
}

}  // namespace quorvel::clip
