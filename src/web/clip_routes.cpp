/*
 * Serves the list, download and deletion of dump clips. The list joins the records found in the
 * folder with the run's recent records that have no clip, then sorts them and wraps them with
 * counters and settings. Download and deletion both turn the request's name segment into a path
 * through clip_path, which checks the name before it touches the disk. A step that fails hands
 * back a finished Reply, and the handler returns it at once.
 */
#include "web/clip_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "control/controller.hpp"

namespace quorvel::web {
namespace {

// The slash is not in the set, so an accepted name is one path component. Plain range tests keep
// the locale out of it and refuse bytes above 0x7F.
bool clip_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A time that cannot be compared (NaN) sorts as undated, so the order stays
// a strict weak one.
double sort_time(const clip::DumpRecord& r) { return std::isnan(r.unix) ? 0.0 : r.unix; }

}  // namespace

// For example, "a.ts" passes, while "a..ts" has a good length, ending and characters and fails
// only on the last test.
bool clip_name_ok(std::string_view name) {
  return name.size() >= kClipNameMin && name.size() <= kClipNameMax && name.ends_with(kClipExtension) &&
         std::all_of(name.begin(), name.end(), clip_char) && name.find("..") == std::string_view::npos;
}

std::string no_clip(std::string_view name) { return "no clip " + std::string(name); }

std::vector<clip::DumpRecord> merge_clips(std::vector<clip::DumpRecord> folder,
                                          const std::vector<clip::DumpRecord>& run_oldest_first) {
  // A clip of this run is a file on disk and already listed from the folder.
  for (auto it = run_oldest_first.rbegin(); it != run_oldest_first.rend(); ++it) {
    // Walking the run backwards appends its newest record first, an order the stable sort below
    // keeps for equal times.
    if (!clip::has_clip(*it)) folder.push_back(*it);
  }
  // The sort must be stable to keep that order. Folder times 50, 20 and fileless run times 20, 40
  // (oldest first) gather as 50, 20, 40, 20 and end as 50, 40, 20, 20, with the folder's 20 ahead
  // of the run's.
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

// With lstat a symbolic link reports its own type and so gives false; so does a path that cannot
// be examined, such as a missing one.
bool is_regular_file_here(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

result::Status remove_clip(const std::filesystem::path& clip) {
  // The clip goes first, so a failed unlink leaves clip and record together. errno is read before
  // another call can overwrite it.
  if (::unlink(clip.c_str()) != 0) return result::Error(std::generic_category().message(errno));
  ::unlink(record_path_of(clip).c_str());  // a record already gone is no failure
  return result::ok();
}

std::variant<std::filesystem::path, Reply> clip_path(const controller::Controller& controller, std::string_view name) {
  // This test must precede the join: operator/ drops the folder when its right side is an absolute
  // path.
  if (!clip_name_ok(name)) return error_reply(400, std::string(kNotAClipName));
  std::filesystem::path path = controller.clips_dir() / name;
  if (!is_regular_file_here(path)) return error_reply(404, no_clip(name));
  return path;
}

Reply clips_list(const Request& request) {
  const controller::Controller& c = *request.controller;
  const config::Config config = c.config();
  const clip::ClipCenter& centre = request.controller->clips();
  const auto entries = merge_clips(clip::list(clip::clips_dir(config, c.config_path())), centre.recent());
  return json_reply(200, clips_document(entries, {c.clips_dir(), centre.counters(), config.clips}));
}

Reply clip_get(const Request& request) {
  auto name = segment_text(request, "name");
  if (auto* refused = std::get_if<Reply>(&name)) return std::move(*refused);
  const std::string& clip_name = std::get<std::string>(name);
  auto path = clip_path(*request.controller, clip_name);
  if (auto* refused = std::get_if<Reply>(&path)) return std::move(*refused);
  Reply reply(200);
  reply.content_type = "video/mp2t";
  // The name needs no escaping between the quotes, because clip_path has already refused quotes,
  // spaces and control characters.
  reply.headers = {{"Content-Disposition", "attachment; filename=\"" + clip_name + "\""},
                   {"Cache-Control", "no-store"}};
  // The path is moved out here, so `path` must not be read afterwards.
  reply.later = File{std::get<std::filesystem::path>(std::move(path))};
  return reply;
}

Reply clip_delete(const Request& request) {
  const audit::Actor actor = request.who.principal.value().actor();  // the guard let a caller through
  auto name = segment_text(request, "name");
  if (auto* refused = std::get_if<Reply>(&name)) return std::move(*refused);
  const std::string& clip_name = std::get<std::string>(name);
  auto path = clip_path(*request.controller, clip_name);
  if (auto* refused = std::get_if<Reply>(&path)) return std::move(*refused);
  // A failed removal returns before the audit write, so "clip.delete" is recorded only once the
  // clip is gone.
  if (auto removed = remove_clip(std::get<std::filesystem::path>(path)); !removed) {
    return error_reply(500, removed.error().full());
  }
  request.controller->audit().write(actor, "clip.delete", clip_name);
  return success();
}

// The {name} placeholder must match the key that clip_get and clip_delete pass to segment_text.
Routes clip_routes() {
  // The folder scan, the file checks and the removals with their audit
  // write may wait on the disk: they run on the pool.
  return {
      Route(Method::get, "/api/clips", Group::viewer, clips_list, false, Runs::pool),
      Route(Method::get, "/api/clips/{name}", Group::viewer, clip_get, false, Runs::pool),
      Route(Method::delete_, "/api/clips/{name}", Group::operator_, clip_delete, false, Runs::pool),
  };
}

}  // namespace quorvel::web
