// Dump clips: where they are written, what the clip centre holds for the
// delays, and the record of each dump with the folder listing that reads
// clips and records back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "config/audit.hpp"
#include "config/config_notify.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::config {
struct Config;
}

namespace quorvel::clip {

// The values the clip centre hands every delay at the moment of a dump.
struct CenterSettings {
  bool enabled = config::ClipsConfig{}.enabled;  // does a dump write a clip
  double max_seconds = config::ClipsConfig{}.max_seconds;  // longest clip, at least 1

  bool operator==(const CenterSettings&) const = default;
};

// What `ClipCenter::configure` takes from the document: `clips.enabled` and
// the larger of `clips.max_seconds` and 1.
CenterSettings center_settings(const config::Config& config);
CenterSettings center_settings(const config::ClipsConfig& clips);

// Where dump clips go. A non-blank `clips.dir` wins, trimmed and taken as
// is; a blank one means "clips" next to the configuration file ("." when the
// path names no folder).
std::filesystem::path clips_dir(const config::Config& config, const std::filesystem::path& config_path);

// Who asked for a dump.
struct DumpBy {
  std::string origin;  // the actor's origin word
  std::string principal;

  static DumpBy of(const audit::Actor& actor);

  bool operator==(const DumpBy&) const = default;
};

// One removed frame for the clip: the picture and its interleaved audio.
struct DumpFrame {
  ndi::VideoFrame video;
  std::vector<std::int16_t> audio;
};

// One dump to write, filled by the delay's output thread.
struct ClipJob {
  std::optional<double> requested_s;  // absent: the whole buffer
  std::vector<DumpFrame> frames;      // oldest first, at most the frame limit
  std::string channel_name;
  std::optional<DumpBy> by;
  double seconds = 0.0;        // programme time removed
  std::uint64_t skipped = 0;   // removed slots beyond the frame limit
  double depth_before_s = 0.0;
  double depth_after_s = 0.0;
  double fps = 0.0;
  std::uint64_t audio_channels = 1;
  std::uint32_t channel = 0;
  std::int32_t audio_rate = 0;
};

// The status words of a record.
inline constexpr const char* kWritten = "written";
inline constexpr const char* kTruncated = "truncated";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kDropped = "dropped";
inline constexpr const char* kFailed = "failed";

// The note of a clip listed without a readable record file.
inline constexpr const char* kNoRecordNote = "no record file — the clip is on disk but who dumped it is not known";

// What one dump left: who dumped how much of which channel, when, and what
// the writer made of it. The record file lists the members in this order.
struct DumpRecord {
  std::string name;  // the clip's file name; empty without a clip
  std::uint32_t channel = 0;
  std::string ts;   // local "YYYY-MM-DDTHH:MM:SS.mmm"
  std::string utc;  // "YYYY-MM-DD HH:MM:SS UTC"
  double unix = 0.0;
  std::string origin;
  std::string principal;
  std::string channel_name;
  std::optional<double> requested_s;  // null: the whole buffer
  double seconds = 0.0;
  std::uint64_t frames = 0;
  std::uint64_t clip_frames = 0;
  double depth_before_s = 0.0;
  double depth_after_s = 0.0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double fps = 0.0;
  std::int32_t audio_rate = 0;
  std::uint64_t audio_channels = 0;
  double clip_s = 0.0;
  std::uint64_t bytes = 0;
  std::string codec;
  std::string status;  // kWritten, kTruncated, kSkipped, kDropped or kFailed
  std::string note;
  double write_s = 0.0;

  // A "skipped" record of the job, stamped now.
  static DumpRecord of(const ClipJob& job);

  // "dump-ch{channel}-{YYYYMMDD}-{HHMMSS}-{seconds}s" from the digits of
  // `ts`; channel 0 gives 1.
  std::string stem() const;

  bool operator==(const DumpRecord&) const = default;
};

// Whether the record names a clip on disk: it has a name and the status
// "written" or "truncated".
bool has_clip(const DumpRecord& record);

// The record file of a clip: its name with ".json" for ".ts".
std::string record_name(std::string_view clip_name);

// Every key required but `channel` (0) and `requested_s` (absent).
const record::Table<DumpRecord>& record_table(const DumpRecord*);

// The strict reader of a record file's bytes: one object (or the 25-value
// array), no key twice, every value of its kind, nothing but white space
// after it.
result::Result<DumpRecord> read_record(std::string_view bytes);

// The ".ts" clips of a folder with their records, newest first (by `unix`,
// then by name, both descending). A clip whose record is missing or refused
// is listed with a substitute record; `name` and `bytes` always come from the
// file itself. Only regular files are clips: a symbolic link named like one
// is not followed and not listed. An unreadable folder lists nothing.
std::vector<DumpRecord> list(const std::filesystem::path& dir);

// "&", "<" and ">" escaped for HTML, in that order.
std::string esc(std::string_view text);

}  // namespace quorvel::clip
