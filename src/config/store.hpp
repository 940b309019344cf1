// The configuration store: the owner of the configuration file on disk.
// Every save writes the file and keeps a snapshot of the saved document in
// the history folder ("config-history" beside the file, with "index.json");
// snapshots can be listed and restored by id. Also the backup document, its
// restore, the factory reset, the UTC time texts and the host name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::store {

// The version the program writes into backup documents.
inline constexpr std::string_view kAppVersion = "0.11.0";
inline constexpr std::uint32_t kBackupVersion = 1;

// A broken-down UTC time.
struct Utc {
  std::int64_t year = 1970;
  std::uint32_t month = 1, day = 1, hour = 0, minute = 0, second = 0;

  // Whole seconds of `at` (times before 1970 read as 1970-01-01 00:00:00).
  static Utc from(std::chrono::system_clock::time_point at);
  // A count of seconds since 1970-01-01 00:00:00 UTC, negative ones too
  // (proleptic Gregorian calendar; years within -32767..32767).
  static Utc from_unix(std::int64_t seconds);

  std::string compact() const;  // "YYYYMMDD-HHMMSS"
  std::string iso() const;      // "YYYY-MM-DDTHH:MM:SSZ"

  bool operator==(const Utc&) const = default;
};

Utc utc_now();

// One saved state of the history.
struct HistoryEntry {
  std::string id;  // "quorvel-{compact UTC}-{seq}", the snapshot's file name without ".json"
  std::uint64_t seq = 0;
  std::string at;      // UTC ISO time of the save
  std::string actor;   // principal, may be empty
  std::string origin;  // origin word, or "pre-restore", "restore {id}", "reset", ...
  std::uint64_t bytes = 0;  // size of the snapshot file

  bool operator==(const HistoryEntry&) const = default;
};

// The history's index; every key of it and of its entries is required.
struct Index {
  std::uint64_t next_seq = 0;
  std::vector<HistoryEntry> entries;  // oldest first

  bool operator==(const Index&) const = default;
};

// The downloadable backup of the whole configuration.
struct BackupDoc {
  std::uint32_t version = 0;
  std::string app;
  std::string app_version;
  std::string exported_at;  // UTC ISO time
  std::string host;
  config::Config config;

  // Indented JSON, two spaces a level.
  std::string to_pretty() const;

  bool operator==(const BackupDoc&) const = default;
};

// Writes a backup document to a file crash-safely; a new file is readable by
// its owner only (the document holds the configuration's secrets).
result::Status save_backup(const BackupDoc& backup, const std::string& path);

// The largest backup file a restore reads; a backup is far smaller.
inline constexpr std::size_t kMaxBackupFile = std::size_t{16} << 20;

// The text of the backup file at `path`, for a restore: only a regular file
// of at most kMaxBackupFile bytes is read. Errors name the path: "{path}:
// not a regular file", "{path}: larger than 16 MiB", "{path}: {system's
// text}".
result::Result<std::string> read_backup_file(const std::string& path);

// A history id: not empty, ASCII letters, digits, "-" and "_" only.
bool valid_history_id(std::string_view id);

class ConfigStore {
 public:
  // The gate of restores and backups (`config::Config::validate`).
  using Validator = std::function<result::Status(const config::Config&)>;

  explicit ConfigStore(std::string path, Validator validate = &config::Config::validate);
  static ConfigStore make(std::string path, Validator validate = &config::Config::validate) {
    return ConfigStore(std::move(path), std::move(validate));
  }
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::string& path() const { return path_; }
  std::string history_dir() const;
  // The history's index file: it changes with every snapshot.
  std::string index_path() const;

  // Writes the configuration file, then a snapshot. Fails only when the
  // file cannot be written; a failed snapshot is logged and gives no entry.
  result::Result<std::optional<HistoryEntry>> save(const config::Config& config, std::string_view actor,
                                                   std::string_view origin);
  // Removes the temporary files that saves of a process since gone (a kill
  // during a save) left beside the document and in the history folder.
  // Every save does it for the files it writes; start-up does it once.
  void remove_stale_temps();

  // The snapshot step alone (takes the store's lock).
  result::Result<HistoryEntry> snapshot(const config::Config& config, std::string_view actor,
                                        std::string_view origin);

  // The index; a missing, unreadable or malformed one reads as empty.
  Index read_index() const;
  // The entries, newest first.
  std::vector<HistoryEntry> history() const;

  // Edits a loaded history entry before it is checked and saved.
  using Prepare = std::function<void(config::Config&)>;

  // Restores snapshot `id`: checks, loads, hands it to `prepare` (when
  // given), validates, keeps a "pre-restore" snapshot of the file on disk,
  // then saves it with origin "restore {id}". Errors: "bad history id",
  // "history entry {id} not found", the load error, "history entry {id}:
  // {validation}".
  result::Result<config::Config> restore(std::string_view id, std::string_view actor, const Prepare& prepare = {});

  // A "pre-restore" snapshot of the file as it stands; nothing when it does
  // not load.
  void pre_restore_snapshot(std::string_view actor);

  // The backup document of `config` (the live document).
  BackupDoc backup(const config::Config& config) const;
  // An uploaded document, checked, read and validated; or its refusal.
  result::Result<BackupDoc> parse_backup(std::string_view text) const;
  // Restores an uploaded backup, keeping this machine's own settings from
  // the file on disk when `keep_local` is set.
  result::Result<config::Config> restore_backup(std::string_view text, bool keep_local, std::string_view actor);
  // The factory defaults, keeping this machine's own settings when asked.
  result::Result<config::Config> reset(bool keep_local, std::string_view actor);

 private:
  // Callers hold mutex_.
  void remove_document_temps() const;
  void remove_history_temps() const;
  result::Result<HistoryEntry> snapshot_locked(const config::Config& config, std::string_view actor,
                                               std::string_view origin);

  const std::string path_;
  const Validator validate_;
  // Held while the file is written and a snapshot taken.
  std::mutex mutex_;
};

const record::Table<HistoryEntry>& record_table(const HistoryEntry*);
const record::Table<Index>& record_table(const Index*);
const record::Table<BackupDoc>& record_table(const BackupDoc*);

}  // namespace quorvel::store
