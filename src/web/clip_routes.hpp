// The dump clip routes: the clip list the pages poll, the download of one
// clip's transport stream and its deletion. A clip is named by its file name
// in the clips folder, never by a path; a name is looked up without
// following links, so neither route reaches outside the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/config_notify.hpp"
#include "delay/clip.hpp"
#include "delay/clip_writer.hpp"
#include "web/route.hpp"

namespace quorvel::web {

inline constexpr std::size_t kClipNameMin = 3;
inline constexpr std::size_t kClipNameMax = 127;
inline constexpr std::string_view kClipExtension = ".ts";
inline constexpr std::string_view kNotAClipName = "not a clip name";

// 3 to 127 bytes ending in ".ts", of ASCII letters, digits, "-", "." and
// "_" only, with no ".." anywhere.
bool clip_name_ok(std::string_view name);

// "no clip {name}".
std::string no_clip(std::string_view name);

// The clip list's entries: the folder's records (in `clip::list` order)
// followed by this run's records that left no file (those without a name,
// or whose status is neither "written" nor "truncated"), newest of the run
// first; then sorted by `unix`, newest first, keeping the gathered order
// among equal times. `run_oldest_first` is `clip::ClipCenter::recent`.
std::vector<clip::DumpRecord> merge_clips(std::vector<clip::DumpRecord> folder,
                                          const std::vector<clip::DumpRecord>& run_oldest_first);

// What the clip list reports besides its entries.
struct ClipListInfo {
  std::filesystem::path dir;
  clip::ClipCounters counters;
  config::ClipsConfig clips;
};

// The clip list document: "bytes" (the entries' sum), "clips", "dir",
// "dropped", "enabled", "keep_days", "max_files", "max_total_mb" and
// "written".
json::Value clips_document(const std::vector<clip::DumpRecord>& entries, const ClipListInfo& info);

// The clip's record file: the same path with "json" in place of "ts".
std::filesystem::path record_path_of(const std::filesystem::path& clip);

// Whether `path` itself (a link is not followed) is a regular file.
bool is_regular_file_here(const std::filesystem::path& path);

// Removes the clip file (the system's text on failure, and then nothing
// else is touched), then its record file when there is one.
result::Status remove_clip(const std::filesystem::path& clip);

// The clip a request names: the folder (`clip::clips_dir` of the live
// configuration) joined with `name` when the name keeps the rules and names
// a regular file there; else 400 {"error":"not a clip name"} or 404
// {"error":"no clip {name}"}.
std::variant<std::filesystem::path, Reply> clip_path(const controller::Controller& controller, std::string_view name);

// GET /api/clips: the clip list document.
Reply clips_list(const Request& request);
// GET /api/clips/{name}: the clip's transport stream as an attachment.
Reply clip_get(const Request& request);
// DELETE /api/clips/{name}: removes the clip and its record, audited
// "clip.delete"; 500 with the system's text when the clip stays.
Reply clip_delete(const Request& request);

// The rows of the three.
Routes clip_routes();

}  // namespace quorvel::web
