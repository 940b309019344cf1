// The clips folder's files: a clip written under the first free name of its
// stem with its record beside it, part files kept as clips cut short, and
// the retention that keeps the folder within its limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config_notify.hpp"
#include "delay/clip.hpp"

namespace quorvel::clip {

// The highest number put after a stem whose plain clip name is taken.
inline constexpr unsigned kMaxNameNumber = 1000;

// max(1, round(max(fps, 1) x max_seconds)), halves away from zero,
// saturated: the newest frames a clip of a dump at `fps` holds.
std::uint64_t frame_limit(double fps, double max_seconds);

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
