// The audit log: who did what, through which surface, on which channel.
// Every entry goes to the process log, to a JSON-lines file per local
// calendar month ("audit/audit-YYYY-MM.jsonl") and to an in-memory tail of
// the newest entries that answers most queries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace quorvel::audit {

// The surface an action came through, written as its word.
class Origin {
 public:
  enum Kind : std::uint8_t { web, rest, tcp, window, snmp, sync, gpio, system };

  constexpr Origin(Kind kind = system) : kind_(kind) {}

  // The origin whose word equals `word` exactly; any other text, "system"
  // included, is the system origin.
  static Origin parse(std::string_view word);

  // "web", "rest", "tcp", "window", "snmp", "sync", "gpio" or "system".
  const char* word() const;
  constexpr Kind kind() const { return kind_; }
  constexpr bool operator==(const Origin&) const = default;

 private:
  Kind kind_;
};

// Who performs an operation.
struct Actor {
  std::string principal;
  Origin origin;

  static Actor web(std::string name) { return {std::move(name), Origin::web}; }
  static Actor rest(std::string name) { return {std::move(name), Origin::rest}; }
  // `address`: the peer's IP address in its usual text form.
  static Actor tcp(std::string address) { return {std::move(address), Origin::tcp}; }
  // The desktop window: always "console".
  static Actor console() { return {"console", Origin::window}; }
  static Actor snmp(std::string address) { return {std::move(address), Origin::snmp}; }
  static Actor sync(std::string text) { return {std::move(text), Origin::sync}; }
  static Actor gpio(std::string name) { return {std::move(name), Origin::gpio}; }
  // "startup", "shutdown", ...
  static Actor system(std::string text) { return {std::move(text), Origin::system}; }

  bool operator==(const Actor&) const = default;
};

// One audited action. Read back, every key but "channel" (0 when missing)
// is required.
struct Entry {
  std::uint64_t id = 0;  // unique, strictly increasing; id / 1000 is the Unix millisecond
  std::string ts;        // local time "YYYY-MM-DDTHH:MM:SS.mmm"
  std::string origin;    // the origin word
  std::string principal;
  std::string action;  // "delay.dump", "config.save", ...
  std::string detail;
  std::uint32_t channel = 0;  // 0: no channel

  bool operator==(const Entry&) const = default;
};

// The filters of one query; all but the limit optional.
struct Query {
  std::optional<std::uint64_t> before = std::nullopt;  // ids smaller than this
  std::optional<std::string> action = std::nullopt;   // action begins with this
  std::optional<std::string> principal = std::nullopt;   // principal equals this
  std::optional<std::uint32_t> channel = std::nullopt;  // this channel id
  std::size_t limit = 100;                // 0 as 1, at most 1000
};

// The entries as the web API returns them: a JSON array of entry objects.
json::Value to_value(const std::vector<Entry>& entries);

// An entry as its file line (compact JSON, keys in order, no line break).
std::string to_line(const Entry& entry);

// The entry of one file line, or nothing when the line is not an entry.
std::optional<Entry> parse_line(std::string_view line);

// The month key of a month file ("audit-2026-03.jsonl" gives "2026-03"), or
// nothing for any other name.
std::optional<std::string> month_of(const std::string& path);

// The audit folder of a configuration file: "audit" beside it.
std::string folder_for(const std::string& config_path);

class Audit {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Newest entries held in memory.
  static constexpr std::size_t kTailCapacity = 2000;

  // Opens the log in `folder` (created when missing), keeping `keep_months`
  // months of files (0 as 1): loads the tail and purges. Never fails.
  // `clock` stands for the system clock (tests move it across months).
  static std::shared_ptr<Audit> open(std::string folder, std::uint32_t keep_months, Clock clock = {});

  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  // Writes one entry and returns it; a file that cannot be written is
  // reported in the process log only.
  Entry write_ch(const Actor& actor, std::uint32_t channel, std::string_view action, std::string_view detail);
  Entry write(const Actor& actor, std::string_view action, std::string_view detail) {
    return write_ch(actor, 0, action, detail);
  }

  // Refusals of callers who proved nothing (a wrong password, a denied or
  // wrong-token TCP peer, a request from another origin): of one address
  // and action, the first kRefusalsPerMinute of a minute are written as
  // `write_ch` writes them; the rest are only counted, and once the minute
  // is over one entry "… and N more from ADDR in the last minute" stands
  // for them. So a flood from one address costs a few lines a minute.
  // `per_minute` sets how many are written one each. Whether this one was
  // written.
  static constexpr std::uint32_t kRefusalsPerMinute = 5;
  // Addresses counted apart at once; a flood from more shares one count.
  static constexpr std::size_t kRefusalAddresses = 1024;
  bool write_refusal(const Actor& actor, std::string_view address, std::string_view action,
                     std::string_view detail, std::uint32_t per_minute = kRefusalsPerMinute);
  // Writes the sums of the minutes that are over; the surfaces that refuse
  // strangers call it about once a second. `all`: every sum, over or not
  // (at shutdown).
  void flush_refusals(bool all = false);

  // Matching entries, newest first; from the tail when it holds every
  // possible match, else from the month files.
  std::vector<Entry> query(const Query& query) const;

  std::size_t tail_len() const;

  // Deletes the month files older than the months kept; never the current
  // month's file nor the file being written.
  void purge();

  const std::string& folder() const { return folder_; }
  std::uint32_t keep_months() const { return keep_months_; }

  // The month files of `folder`, newest first; none when `folder` is a
  // symbolic link.
  static std::vector<std::string> files_newest_first(const std::string& folder);

  // Appends `entry` to the file of `month`, switching files (and purging)
  // when the month changed.
  result::Status append(const std::string& month, const Entry& entry);

  ~Audit();

 private:
  Audit(std::string folder, std::uint32_t keep_months, Clock clock);
  void load_tail();
  std::uint64_t next_id(std::chrono::system_clock::time_point now);

  const std::string folder_;
  const std::uint32_t keep_months_;
  const Clock clock_;

  mutable std::mutex tail_mutex_;
  std::deque<Entry> tail_;  // oldest first

  // Never held together with tail_mutex_.
  std::mutex writer_mutex_;
  std::optional<std::string> writer_month_;  // month of the open file
  int writer_fd_ = -1;

  std::atomic<std::uint64_t> last_id_{0};

  // One minute of refusals of one address and action. Never held together
  // with the other two locks.
  struct RefusalMinute {
    std::chrono::system_clock::time_point start;
    std::uint32_t written = 0;
    std::uint64_t more = 0;
    Actor actor;
    // Whether the minute begun at `start` is over at `now`.
    bool over(std::chrono::system_clock::time_point now) const;
  };
  using RefusalKey = std::pair<std::string, std::string>;  // address, action
  // The sums of the minutes over by `now` (`all`: every one), taken out of
  // the table.
  std::vector<std::pair<RefusalKey, RefusalMinute>> take_finished(std::chrono::system_clock::time_point now,
                                                                  bool all = false);
  void write_sums(const std::vector<std::pair<RefusalKey, RefusalMinute>>& finished);
  std::mutex refusals_mutex_;
  std::map<RefusalKey, RefusalMinute> refusals_;
};

const record::Table<Entry>& record_table(const Entry*);

}  // namespace quorvel::audit
