#include "web/clip_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace quorvel::web {
namespace {

bool clip_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A time that cannot be compared (NaN) sorts as undated, so the order stays
// a strict weak one.
double sort_time(const clip::DumpRecord& r) { return std::isnan(r.unix) ? 0.0 : r.unix; }

}  // namespace

bool clip_name_ok(std::string_view name) {
  return name.size() >= kClipNameMin && name.size() <= kClipNameMax && name.ends_with(kClipExtension) &&
         std::all_of(name.begin(), name.end(), clip_char) && name.find("..") == std::string_view::npos;
}

std::string no_clip(std::string_view name) { return "no clip " + std::string(name); }

std::vector<clip::DumpRecord> merge_clips(std::vector<clip::DumpRecord> folder,
                                          const std::vector<clip::DumpRecord>& run_oldest_first) {
  // A clip of this run is a file on disk and already listed from the folder.
  for (auto it = run_oldest_first.rbegin(); it != run_oldest_first.rend(); ++it) {
    if (!clip::has_clip(*it)) folder.push_back(*it);
  }
  std::stable_sort(folder.begin(), folder.end(), [](const clip::DumpRecord& a, const clip::DumpRecord& b) {
    return sort_time(a) > sort_time(b);
  });
  return folder;
}

json::Value clips_document(const std::vector<clip::DumpRecord>& entries, const ClipListInfo& info) {
  std::uint64_t bytes = 0;
  json::Value clips = json::Value::array();
  for (const auto& r : entries) {
    bytes += r.bytes;
    clips.push_back(record::to_value(r));
  }
  return json::Value{
      {"bytes", bytes},
      {"clips", std::move(clips)},
      {"dir", info.dir.string()},
      {"dropped", info.counters.dropped},
      {"enabled", info.clips.enabled},
      {"keep_days", info.clips.keep_days},
      {"max_files", info.clips.max_files},
      {"max_total_mb", info.clips.max_total_mb},
      {"written", info.counters.written},
  };
}

std::filesystem::path record_path_of(const std::filesystem::path& clip) {
  return clip.parent_path() / clip::record_name(clip.filename().string());
}

bool is_regular_file_here(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

result::Status remove_clip(const std::filesystem::path& clip) {
  if (::unlink(clip.c_str()) != 0) return result::Error(std::generic_category().message(errno));
  ::unlink(record_path_of(clip).c_str());  // a record already gone is no failure
  return result::ok();
}

}  // namespace quorvel::web
