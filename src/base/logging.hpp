// The process log: one sink behind the logging facade (spdlog) that filters
// by level, stamps each record with the local time, echoes it to standard
// error and appends it to a log file rotated by size. Also the local time
// texts that other records carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace spdlog {
class logger;
}

namespace quorvel::logging {

// The level of one record, most severe first.
enum class Level { error, warn, info, debug, trace };

// Which records pass: `off` none, `error` errors only, ... `trace` all.
enum class Filter { off, error, warn, info, debug, trace };

// "off", "error", "warn"/"warning", "debug", "trace" (trimmed, ASCII case
// ignored); every other text, "info" and "" included, gives info.
Filter parse_filter(std::string_view text);

// The value of `QUORVEL_LOG` (null when unset) when it is not blank, else the
// configured text, read by parse_filter.
Filter choose_filter(std::string_view configured, const char* env_value);

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
const char* level_word(Level level);

// One record of the facade: its level, its target (the emitting module;
// the system's own modules have targets beginning with "quorvel") and its
// message.
struct Record {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
};

// The target of the system's own records.
inline constexpr std::string_view kOwnTarget = "quorvel";

using TimePoint = std::chrono::system_clock::time_point;

// `at` on the local wall clock: "YYYY-MM-DDTHH:MM:SS.mmm" and the month key
// "YYYY-MM".
std::pair<std::string, std::string> local_iso(TimePoint at);
std::pair<std::string, std::string> local_iso();

// The log line of a record at `at`: "YYYY-MM-DD HH:MM:SS.mmm LEVEL message",
// the level padded to five characters, with "[target] " before the message
// for library targets. Null when the record is never written: a library
// record below warn level.
std::optional<std::string> format_line(const Record& record, TimePoint at);

// The log file, rotated by size. Not thread-safe: the Logger serialises it.
// Not spdlog's rotating sink, which names the generations of "journal"
// "journal.1", empties the active file when a rename fails, and throws (then
// writes through a closed stream) when the file cannot be opened again.
class Rotating {
 public:
  // Opens `path` for appending (creating it and its folders). The file is
  // rotated before a line would take it past the larger of `max_mb` MiB and
  // 64 KiB; `keep` (0 as 1, at most 1000) counts every file, the active one
  // included. Errors: "log file {path}: {system text}".
  static result::Result<Rotating> open(std::string path, std::uint32_t max_mb, std::uint32_t keep);

  Rotating(Rotating&& other) noexcept;
  Rotating& operator=(Rotating&& other) noexcept;
  Rotating(const Rotating&) = delete;
  Rotating& operator=(const Rotating&) = delete;
  ~Rotating();

  // Generation n beside the active file: "{stem}.{n}.{extension}"
  // ("quorvel.1.log"; a name without extension gives "journal.1.log").
  std::string rotated(std::uint32_t n) const;

  // Appends the line and a line break, rotating first when the line would
  // not fit. Write errors lose the line for the file only.
  void append(std::string_view line);

  const std::string& path() const { return path_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint32_t keep() const { return keep_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  Rotating(std::string path, int fd, std::uint64_t size, std::uint64_t max_bytes, std::uint32_t keep)
      : path_(std::move(path)), fd_(fd), size_(size), max_bytes_(max_bytes), keep_(keep) {}
  void rotate();

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the active file
  std::uint64_t max_bytes_ = 0;
  std::uint32_t keep_ = 1;
};

// The process's one sink: level filter, standard-error echo and the optional
// file. Any thread may log; lines are formatted before the lock is taken and
// the file is written and rotated under it.
class Logger {
 public:
  Logger(Filter filter, bool echo, std::optional<Rotating> file);

  // True when a record of this level passes the filter (any target).
  bool enabled(Level level) const;
  void log(const Record& record);
  void log(const Record& record, TimePoint at);
  // Nothing to do: every line is written to the file unbuffered.
  void flush() {}

  Filter filter() const { return filter_; }

 private:
  Filter filter_;
  bool echo_;
  std::mutex file_mutex_;
  std::optional<Rotating> file_;  // guarded by file_mutex_
};

// Installs the process log as the facade's default logger (target
// "quorvel") and sets the facade's level. `level` is the configured word;
// `QUORVEL_LOG` takes its place when set and not blank. With a path the file
// sink is opened; when it cannot be, the sink is installed without it and
// the error is "log file {path}: {system text}". Returns the file path (or
// none). Once per process: a second call changes nothing and fails.
result::Result<std::optional<std::string>> init(std::string_view level, std::optional<std::string> path,
                                                std::uint32_t max_mb, std::uint32_t keep, bool echo);

// A facade logger for a library's records under its own target ("srt"):
// written only at warn and error level, as "[target] message". Before init
// its records are dropped.
std::shared_ptr<spdlog::logger> library(std::string target);

}  // namespace quorvel::logging
