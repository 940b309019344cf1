/*
 * Writes the configuration file and keeps a numbered history of snapshots beside it, each a whole
 * document, with an index that lists them. Restores, backups and resets all build a complete
 * configuration in memory first, then snapshot the file on disk, then go through save. One
 * non-recursive mutex covers writing, numbering and trimming; the public methods take it and the
 * private helpers expect it held. A snapshot file is written before the index that lists it, and
 * files are deleted only after the index has dropped them, so an interruption leaves at worst an
 * unlisted file, which later snapshots count and clear away.
 */
#include "config/store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/record.hpp"
#include "platform/hostname.hpp"

namespace quorvel::store {

namespace fs = std::filesystem;

// The unnamed pointer serves only to pick the overload for a type; the table is built once, on the
// first call.
const record::Table<HistoryEntry>& record_table(const HistoryEntry*) {
  using R = HistoryEntry;
  using record::field;
  using record::required;
  static const record::Table<R> table{
      "HistoryEntry",
      {required(field("id", &R::id)), required(field("seq", &R::seq)), required(field("at", &R::at)),
       required(field("actor", &R::actor)), required(field("origin", &R::origin)),
       required(field("bytes", &R::bytes))}};
  return table;
}

const record::Table<Index>& record_table(const Index*) {
  using R = Index;
  using record::field;
  using record::required;
  // Both keys are required, so an index that lacks one fails to read as a whole and read_index()
  // returns an empty one.
  static const record::Table<R> table{
      "Index", {required(field("next_seq", &R::next_seq)), required(field("entries", &R::entries))}};
  return table;
}

const record::Table<BackupDoc>& record_table(const BackupDoc*) {
  using R = BackupDoc;
  using record::field;
  // No field is marked required here, which is why parse_backup() looks for version, app and
  // config itself before it converts the document.
  static const record::Table<R> table{
      "BackupDoc",
      {field("version", &R::version), field("app", &R::app), field("app_version", &R::app_version),
       field("exported_at", &R::exported_at), field("host", &R::host), field("config", &R::config)}};
  return table;
}

namespace {

constexpr std::string_view kHistoryFolder = "config-history";
constexpr std::string_view kIndexName = "index.json";
// snapshot_locked() spells this prefix out in its format string. The two must stay alike, or
// numbering and cleanup would no longer recognise the snapshot files.
constexpr std::string_view kSnapshotPrefix = "quorvel-";

// Snapshots and backups hold the configuration's passwords and tokens.
constexpr unsigned kPrivateMode = 0600;

// The sequence number of a snapshot file name
// "quorvel-YYYYMMDD-HHMMSS-{seq}.json", or nothing.
std::optional<std::uint64_t> snapshot_seq(std::string_view name) {
  if (!name.starts_with(kSnapshotPrefix) || !name.ends_with(".json")) return std::nullopt;
  // Takes off the five characters of ".json"; "quorvel-X-17.json" leaves "quorvel-X-17", and the
  // text after the last dash gives 17. The prefix itself ends in a dash, so one is always found.
  const std::string_view id = name.substr(0, name.size() - 5);
  if (!valid_history_id(id)) return std::nullopt;
  const std::size_t dash = id.rfind('-');
  const std::string_view digits = id.substr(dash + 1);
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return seq;
}

// One more than the largest sequence number of any snapshot file in the
// folder (listed or not), or 0.
std::uint64_t seq_after_files(const fs::path& folder) {
  std::uint64_t next = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, for instance because it does not exist yet, counts as holding
  // no snapshots.
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto seq = snapshot_seq(it->path().filename().string())) next = std::max(next, *seq + 1);
  }
  return next;
}

// Snapshots that no index lists (left by a crash between a snapshot and its
// index, or by a lost index) keep only the room the listed ones leave within
// `keep`, newest first; a listed one is never touched.
void remove_unlisted(const fs::path& folder, const Index& index, std::size_t keep) {
  std::set<std::uint64_t> listed;
  for (const auto& e : index.entries) listed.insert(e.seq);
  std::vector<std::pair<std::uint64_t, fs::path>> unlisted;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto seq = snapshot_seq(it->path().filename().string());
    // Files whose names give no sequence number, the index among them, are passed over and so
    // never deleted here.
    if (seq && listed.count(*seq) == 0) unlisted.emplace_back(*seq, it->path());
  }
  std::sort(unlisted.begin(), unlisted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With keep 5 and 3 listed, room is 2: the two highest unlisted numbers stay and the rest go.
  // Once the index is full, room is 0 and every unlisted snapshot goes. The test before the
  // subtraction keeps the unsigned difference from wrapping.
  const std::size_t room = keep > listed.size() ? keep - listed.size() : 0;
  for (std::size_t i = room; i < unlisted.size(); ++i) {
    std::error_code gone;
    fs::remove(unlisted[i].second, gone);
  }
}

}  // namespace

// ---- Time and host

Utc Utc::from(std::chrono::system_clock::time_point at) {
  // Rounds down, not toward zero, so half a second before the epoch becomes -1, which the next
  // line raises to 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  return from_unix(std::max<std::int64_t>(secs, 0));
}

Utc Utc::from_unix(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds secs{std::chrono::seconds{seconds}};
  // Rounding down keeps the time of day from going negative: -1 second gives day -1 with 86399
  // seconds left over, which is 23:59:59 on the day before the epoch.
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day date{days};
  const hh_mm_ss clock{secs - days};
  return Utc{static_cast<int>(date.year()),
             static_cast<unsigned>(date.month()),
             static_cast<unsigned>(date.day()),
             static_cast<std::uint32_t>(clock.hours().count()),
             static_cast<std::uint32_t>(clock.minutes().count()),
             static_cast<std::uint32_t>(clock.seconds().count())};
}

std::string Utc::compact() const {
  // Digits and one dash only, so an id built from this text passes valid_history_id(); the colons
  // of iso() would not.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", year, month, day, hour, minute, second);
}

std::string Utc::iso() const {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

Utc utc_now() { return Utc::from(std::chrono::system_clock::now()); }

// Ids are joined to the history folder to form file names. With neither "." nor "/" allowed, an id
// cannot climb out of that folder or name a file in another one.
bool valid_history_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string BackupDoc::to_pretty() const { return record::to_text(*this, json::Layout::pretty); }

result::Status save_backup(const BackupDoc& backup, const std::string& path) {
  // JSON has no notation for NaN or infinity, so such a value is refused before the target file is
  // touched.
  if (auto finite = record::check_finite(backup); !finite) return finite;
  // Written where the operator asks, like the document itself.
  files::WriteOptions options;
  options.new_mode = kPrivateMode;
  options.follow_link = true;
  return files::write_atomic(path, backup.to_pretty(), options);
}

result::Result<std::string> read_backup_file(const std::string& path) {
  auto text = files::read_regular(path, kMaxBackupFile);
  if (!text) return result::Error(path + ": " + text.error().full());
  return text;
}

// ---- History

ConfigStore::ConfigStore(std::string path, Validator validate)
    : path_(std::move(path)), validate_(std::move(validate)) {}

std::string ConfigStore::history_dir() const {
  return (fs::path(path_).parent_path() / kHistoryFolder).string();
}

std::string ConfigStore::index_path() const { return (fs::path(history_dir()) / kIndexName).string(); }

void ConfigStore::remove_document_temps() const {
  const fs::path file(path_);
  // A bare file name has no parent path, and the search then needs "." to look in the working
  // directory.
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  files::remove_stale_temps(folder, [name = file.filename().string()](std::string_view target) {
    return target == name;
  });
}

void ConfigStore::remove_history_temps() const {
  files::remove_stale_temps(history_dir(), [](std::string_view target) {
    return target == kIndexName || snapshot_seq(target).has_value();
  });
}

void ConfigStore::remove_stale_temps() {
  // The lock keeps this sweep from running while a save or snapshot of the same store has its own
  // temporary file open.
  std::lock_guard lock(mutex_);
  remove_document_temps();
  std::error_code ec;
  if (!fs::is_symlink(fs::path(history_dir()), ec)) remove_history_temps();  // a planted link: not ours
}

result::Result<std::optional<HistoryEntry>> ConfigStore::save(const config::Config& config, std::string_view actor,
                                                              std::string_view origin) {
  std::lock_guard lock(mutex_);
  // When the document cannot be written, the method returns before the history is touched, so no
  // snapshot records a state that was never saved.
  if (auto written = config.save(path_); !written) return written.error();
  remove_document_temps();
  auto entry = snapshot_locked(config, actor, origin);
  // The document is already on disk by now, so a failed snapshot must not be reported as a failed
  // save; the caller gets success with an empty entry.
  if (!entry) {
    spdlog::warn("config history: {}", entry.error().full());
    return std::optional<HistoryEntry>();
  }
  return std::optional<HistoryEntry>(std::move(*entry));
}

result::Result<HistoryEntry> ConfigStore::snapshot(const config::Config& config, std::string_view actor,
                                                   std::string_view origin) {
  std::lock_guard lock(mutex_);
  return snapshot_locked(config, actor, origin);
}

// Numbers, writes, lists and trims in one go under the caller's lock. Without it, two snapshots
// could read the same index and choose the same number, and the later index would lose the other's
// entry.
result::Result<HistoryEntry> ConfigStore::snapshot_locked(const config::Config& config, std::string_view actor,
                                                          std::string_view origin) {
  const fs::path folder = history_dir();
  std::error_code ec;
  // The snapshots hold the configuration's secrets, and a restore loads
  // what the folder holds: nobody else may read or plant files there.
  if (auto made = files::create_private_dirs(folder.string()); !made) return made.error();
  remove_history_temps();

  Index index = read_index();
  // Above the index's own count, every listed entry and every snapshot file
  // in the folder, so that a lost or stale index never reuses a name.
  std::uint64_t seq = index.next_seq;
  // With next_seq 4, a listed entry 6 and a file numbered 9 in the folder, seq goes from 4 to 7 to
  // 10; the new snapshot gets 10 and the index then stores 11.
  for (const auto& e : index.entries) seq = std::max(seq, e.seq + 1);
  seq = std::max(seq, seq_after_files(folder));

  const Utc now = utc_now();
  HistoryEntry entry;
  entry.id = fmt::format("quorvel-{}-{}", now.compact(), seq);
  entry.seq = seq;
  entry.at = now.iso();
  entry.actor = std::string(actor);
  entry.origin = std::string(origin);

  if (auto finite = record::check_finite(config); !finite) return finite.error();
  const std::string text = config.to_pretty();
  entry.bytes = text.size();
  files::WriteOptions private_file;
  private_file.new_mode = kPrivateMode;
  const std::string snapshot_path = (folder / (entry.id + ".json")).string();
  // The snapshot goes to disk before the index mentions it. If the index write below fails, the
  // file stays as an unlisted one: its number is not used again, and remove_unlisted() deals with
  // it on a later call.
  if (auto written = files::write_atomic(snapshot_path, text, private_file); !written) return written.error();

  index.entries.push_back(entry);
  index.next_seq = seq + 1;

  // At least one is kept even when history_keep is 0, so the snapshot just taken is never trimmed
  // away.
  const std::size_t keep = std::max<std::uint32_t>(config.store.history_keep, 1);
  std::vector<HistoryEntry> dropped;
  if (index.entries.size() > keep) {
    // Entries are stored oldest first, so the cut falls at the front: 7 entries with keep 5 put
    // the first 2 into dropped.
    const auto cut = index.entries.end() - static_cast<std::ptrdiff_t>(keep);
    dropped.assign(index.entries.begin(), cut);
    index.entries.erase(index.entries.begin(), cut);
  }

  // The index is replaced first, so it never names a file already deleted.
  if (auto made = files::create_private_dirs(folder.string()); !made) return made.error();
  if (auto written = files::write_atomic(index_path(), record::to_text(index, json::Layout::pretty)); !written) {
    return written.error();
  }

  for (const auto& old : dropped) {
    // An id from the index names a file in this folder or nothing at all.
    if (!valid_history_id(old.id)) {
      spdlog::warn("config history: index entry {} is not a history id; no file removed", json::quote(old.id));
      continue;
    }
    // The result is ignored on purpose of the index: the entry is already gone from it, and a file
    // that stays behind counts as unlisted in the sweep below.
    fs::remove(folder / (old.id + ".json"), ec);
  }
  remove_unlisted(folder, index, keep);
  return entry;
}

// Takes no lock, so snapshot_locked() can call it while mutex_ is held. Each failure gives an
// empty index instead of an error; numbering then rests on the files found in the folder.
Index ConfigStore::read_index() const {
  std::error_code ec;
  if (fs::is_symlink(fs::path(history_dir()), ec)) return {};  // a planted link: no history of ours
  const auto text = files::read_all(index_path());
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value) return {};
  auto index = record::from_value<Index>(*value);
  if (!index) return {};
  return std::move(*index);
}

std::vector<HistoryEntry> ConfigStore::history() const {
  Index index = read_index();
  std::reverse(index.entries.begin(), index.entries.end());
  return std::move(index.entries);
}

result::Result<config::Config> ConfigStore::restore(std::string_view id, std::string_view actor,
                                                    const Prepare& prepare) {
  // Must come before the path is built, since the id is given by the caller and becomes part of a
  // file name.
  if (!valid_history_id(id)) return result::Error("bad history id");
  if (auto ours = files::create_private_dirs(history_dir()); !ours) return ours.error();
  const std::string path = (fs::path(history_dir()) / (std::string(id) + ".json")).string();
  struct stat st {};
  // Looked up separately so that a missing entry gets its own message, apart from one that exists
  // but does not load.
  if (::stat(path.c_str(), &st) != 0) return result::Error(fmt::format("history entry {} not found", id));
  auto loaded = config::Config::load(path);
  if (!loaded) return loaded.error().wrap(fmt::format("history entry {}", id));
  if (prepare) prepare(*loaded);
  // Runs after prepare, so the edits made there are checked too, and before anything is written: a
  // refusal leaves the document and its history as they were.
  if (auto valid = validate_(*loaded); !valid) {
    return result::Error(fmt::format("history entry {}: {}", id, valid.error().full()));
  }
  // The entry is fully in memory by now. This snapshot and the one in save() may push its file out
  // of the history without harming the restore.
  pre_restore_snapshot(actor);
  if (auto saved = save(*loaded, actor, fmt::format("restore {}", id)); !saved) return saved.error();
  return loaded;
}

// Must not be called with mutex_ held, because it locks the mutex itself. A failure is only
// logged, so it does not stop the restore or reset that asked for it.
void ConfigStore::pre_restore_snapshot(std::string_view actor) {
  auto current = config::Config::load(path_);
  if (!current) return;
  std::lock_guard lock(mutex_);
  if (auto taken = snapshot_locked(*current, actor, "pre-restore"); !taken) {
    spdlog::warn("config history: {}", taken.error().full());
  }
}

// ---- Backups

BackupDoc ConfigStore::backup(const config::Config& config) const {
  BackupDoc doc;
  doc.version = kBackupVersion;
  doc.app = "quorvel";
  doc.app_version = std::string(kAppVersion);
  doc.exported_at = utc_now().iso();
  doc.host = platform::host_name("unknown");
  doc.config = config;
  return doc;
}

// Checks the raw JSON step by step, so each kind of wrong document gets its own message, and
// converts it only afterwards. Nothing is written.
result::Result<BackupDoc> ConfigStore::parse_backup(std::string_view text) const {
  auto parsed = json::parse(text);
  if (!parsed) return result::Error(fmt::format("not a JSON document: {}", parsed.error().full()));
  const json::Value& v = *parsed;
  if (!v.is_object()) return result::Error("not a backup document (expected an object)");
  const auto version = v.find("version");
  // A negative, fractional or quoted version counts as none at all.
  if (version == v.end() || !version->is_number_unsigned()) {
    return result::Error("not a backup document (no version)");
  }
  // Compared at 64 bits: cut down to 32, a version of 4294967297 would read as 1 and pass.
  if (const auto found = version->get<std::uint64_t>(); found != kBackupVersion) {
    return result::Error(
        fmt::format("backup version {} is not supported (this build writes version {})", found, kBackupVersion));
  }
  const auto app = v.find("app");
  if (app == v.end() || !app->is_string() || app->get_ref<const std::string&>() != "quorvel") {
    return result::Error("not an quorvel backup");
  }
  const auto config = v.find("config");
  if (config == v.end() || !config->is_object()) return result::Error("backup has no config object");
  auto doc = record::from_value<BackupDoc>(v);
  if (!doc) return result::Error(fmt::format("backup document does not parse: {}", doc.error().full()));
  // The config is read on its own through Config::from_value, and that copy, once validated,
  // replaces the one from the record conversion.
  auto read = config::Config::from_value(*config);
  if (!read) return result::Error(fmt::format("backup config does not parse: {}", read.error().full()));
  if (auto valid = validate_(*read); !valid) {
    return result::Error(fmt::format("backup config is not valid: {}", valid.error().full()));
  }
  doc->config = std::move(*read);
  return doc;
}

result::Result<config::Config> ConfigStore::restore_backup(std::string_view text, bool keep_local,
                                                           std::string_view actor) {
  auto doc = parse_backup(text);
  if (!doc) return doc.error();
  config::Config next = doc->config;
  if (keep_local) {
    // When the file on disk does not load there are no local settings to keep, and the backup is
    // used as it stands.
    if (auto current = config::Config::load(path_)) {
      auto merged = config::Config::merge_synced(*current, doc->config);
      if (!merged) return merged.error();  // the file on disk stays as it is
      next = std::move(*merged);
    }
  }
  // parse_backup() validated the backup alone; after a merge the result is a new mixture of two
  // documents and has to pass as a whole.
  if (auto valid = validate_(next); !valid) {
    return result::Error(fmt::format("restored config is not valid: {}", valid.error().full()));
  }
  // Comes after the last check and before the save, so a refused backup adds no history entry and
  // an accepted one can be undone from the history.
  pre_restore_snapshot(actor);
  if (auto saved = save(next, actor, fmt::format("backup from {} ({})", doc->host, doc->exported_at)); !saved) {
    return saved.error();
  }
  return next;
}

result::Result<config::Config> ConfigStore::reset(bool keep_local, std::string_view actor) {
  // A default-built configuration is the factory state. It is also what remains when local
  // settings are wanted but the current file does not load.
  config::Config next;
  std::string_view origin = "reset";
  if (keep_local) {
    origin = "reset (keep local)";
    if (auto current = config::Config::load(path_)) {
      // The defaults take the place that the uploaded document has in restore_backup(), so both
      // keep local settings by the same merge.
      auto merged = config::Config::merge_synced(*current, config::Config{});
      if (!merged) return merged.error();
      next = std::move(*merged);
    }
  }
  pre_restore_snapshot(actor);
  if (auto saved = save(next, actor, origin); !saved) return saved.error();
  return next;
}

}  // namespace quorvel::store
