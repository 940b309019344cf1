/*
 * Turns dump jobs into records and reads a folder of clips back into the same record type. A job
 * first becomes a record marked skipped, with the clip's name, size, codec and write time left at
 * their defaults. Listing starts from the clip files, pairs each with the record file beside it,
 * and lets the file decide name and size. The functions share no state, so the folder is read
 * afresh on each listing.
 */
#include "delay/clip.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "alarms/alarm_time.hpp"
#include "alarms/email.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace quorvel::clip {

CenterSettings center_settings(const config::Config& config) { return center_settings(config.clips); }

CenterSettings center_settings(const config::ClipsConfig& clips) {
  // fmax keeps 1 for a value that is not a number.
  return CenterSettings{clips.enabled, std::fmax(clips.max_seconds, 1.0)};
}

std::filesystem::path clips_dir(const config::Config& config, const std::filesystem::path& config_path) {
  // A relative `clips.dir` is not joined to the configuration folder, so it resolves against the
  // process's working directory.
  const std::string_view dir = text::trim(config.clips.dir);
  if (!dir.empty()) return std::filesystem::path(dir);
  std::filesystem::path parent = config_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "clips";
}

DumpBy DumpBy::of(const audit::Actor& actor) { return DumpBy{actor.origin.word(), actor.principal}; }

DumpRecord DumpRecord::of(const ClipJob& job) {
  // One clock reading feeds `unix`, `ts` and `utc`, so the three name the same moment.
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  DumpRecord r;
  if (since.count() > 0) r.unix = std::chrono::duration<double>(since).count();
  r.ts = logging::local_iso(now).first;
  r.utc = alarms::utc_string(r.unix);
  r.origin = job.by ? job.by->origin : "system";
  r.principal = job.by ? job.by->principal : "unknown";
  r.channel = job.channel;
  r.channel_name = job.channel_name;
  r.requested_s = job.requested_s;
  r.seconds = job.seconds;
  r.depth_before_s = job.depth_before_s;
  r.depth_after_s = job.depth_after_s;
  r.fps = job.fps;
  r.audio_rate = job.audio_rate;
  r.audio_channels = job.audio_channels;
  // Counts the removed slots, held or not: 500 held frames and 20 skipped give 520. `clip_frames`
  // stays 0 here.
  r.frames = job.frames.size() + job.skipped;
  if (!job.frames.empty()) {
    r.width = job.frames.front().video.width;
    r.height = job.frames.front().video.height;
  }
  r.status = kSkipped;
  return r;
}

bool has_clip(const DumpRecord& record) {
  return !record.name.empty() && (record.status == kWritten || record.status == kTruncated);
}

std::string record_name(std::string_view clip_name) {
  if (clip_name.ends_with(".ts")) clip_name.remove_suffix(3);
  return std::string(clip_name) + ".json";
}

std::string DumpRecord::stem() const {
  // With the separators gone, digits 0 to 7 are the date and 8 to 13 the time; the milliseconds
  // are ignored. Too few digits give zeros instead of a shorter name.
  std::string digits;
  std::copy_if(ts.begin(), ts.end(), std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
  const std::string date = digits.size() >= 8 ? digits.substr(0, 8) : "00000000";
  const std::string time = digits.size() >= 14 ? digits.substr(8, 6) : "000000";
  const double rounded = std::round(seconds);  // halves away from zero
  // 2.5 s gives 3. A value that is not a number fails the comparison and gives 0, and the cap lies
  // below 2^64, so the cast stays in range.
  const std::uint64_t secs = rounded > 0.0 ? static_cast<std::uint64_t>(std::min(rounded, 1.8e19)) : 0;
  return "dump-ch" + std::to_string(channel == 0 ? 1 : channel) + "-" + date + "-" + time + "-" +
         std::to_string(secs) + "s";
}

std::vector<DumpRecord> list(const std::filesystem::path& dir) {
  std::vector<DumpRecord> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the walk; the clips gathered so far are still sorted and returned.
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".ts") continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;  // a link or a folder is no clip
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    if (size_ec) continue;  // an entry that cannot be read
    std::filesystem::path record_path = path;
    record_path.replace_extension(".json");
    std::optional<DumpRecord> parsed;
    if (const auto bytes = files::read_all(record_path.string())) {
      if (auto r = read_record(*bytes)) parsed = std::move(*r);
    }
    DumpRecord rec;
    if (parsed) {
      rec = std::move(*parsed);
    } else {
      rec.status = kWritten;
      rec.note = kNoRecordNote;
    }
    const std::string file_name = path.filename().string();
    // A file name that is not valid UTF-8 is listed with an empty name, which `has_clip` then
    // refuses.
    rec.name = json::valid_utf8(file_name) ? file_name : std::string();
    rec.bytes = size;
    out.push_back(std::move(rec));
  }
  // Substitute records have `unix` 0, so they sink below the dated ones and are ordered among
  // themselves by name.
  std::stable_sort(out.begin(), out.end(), [](const DumpRecord& a, const DumpRecord& b) {
    if (a.unix > b.unix) return true;
    if (b.unix > a.unix) return false;
    return a.name > b.name;
  });
  return out;
}

std::string esc(std::string_view text) { return alarms::html_escape(text); }

}  // namespace quorvel::clip
