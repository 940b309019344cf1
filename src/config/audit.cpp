/*
 * Keeps an audit trail as JSON lines in one file per month, with the newest entries also held in
 * memory. An entry gets a rising id, goes to the process log, is appended to its month's file and
 * then joins the tail. Queries try the tail first and fall back to the files when it does not
 * reach far enough. Repeated refusals are counted per address and action, and the surplus becomes
 * one summary entry. The writer, the tail and the refusal counters have a mutex each; the last id
 * is atomic.
 */
#include "config/audit.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace quorvel::audit {

namespace fs = std::filesystem;

// The channel is the one field not marked required, so a line without it still reads as an entry.
const record::Table<Entry>& record_table(const Entry*) {
  using R = Entry;
  using record::field;
  using record::required;
  static const record::Table<R> table{"Entry",
                                      {required(field("id", &R::id)), required(field("ts", &R::ts)),
                                       required(field("origin", &R::origin)),
                                       required(field("principal", &R::principal)),
                                       required(field("action", &R::action)),
                                       required(field("detail", &R::detail)), field("channel", &R::channel)}};
  return table;
}

namespace {

// The order must match Origin::Kind: parse casts an index to a Kind and word() indexes with one.
// The fallback word stays last.
constexpr const char* kWords[] = {"web", "rest", "tcp", "window", "snmp", "sync", "gpio", "system"};

std::string os_text(int err) { return std::generic_category().message(err); }

bool ascii_digits(std::string_view s) {
  // True for an empty text as well, so callers check the length first.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every line of a file, or nothing when it cannot be opened.
std::optional<std::vector<std::string>> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  // A last line without a newline is still returned, and getline clears the moved-from string
  // before it is filled again.
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// The id of the last entry of a month file (its largest: a file only grows
// by entries with larger ids), or nothing.
std::optional<std::uint64_t> last_id_in(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string chunk;
  off_t from = 0;
  if (::fstat(fd, &st) == 0) {
    constexpr off_t kChunk = 65536;
    // Reads at most the last 64 KiB: for a file of 100000 bytes, from is 34464.
    from = st.st_size > kChunk ? st.st_size - kChunk : 0;
    chunk.resize(static_cast<std::size_t>(st.st_size - from));
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), from);
    chunk.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  std::size_t end = chunk.size();
  while (end > 0) {
    // Walks backwards line by line. For "a\nb\n" the first pass finds the final newline and an
    // empty line, which does not parse; the second starts at index 2 and tries "b".
    const std::size_t start = chunk.rfind('\n', end - 1);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    if (begin == 0 && from > 0) break;  // a line cut by the chunk's start
    if (auto entry = parse_line(std::string_view(chunk).substr(begin, end - begin))) return entry->id;
    if (start == std::string::npos) break;
    end = start;
  }
  // With from at 0 there was nothing before the chunk, so a second read could find no more.
  if (from == 0) return std::nullopt;
  // No whole entry in the last chunk: read the file.
  std::optional<std::uint64_t> best;
  if (auto lines = read_lines(path)) {
    for (const auto& line : *lines) {
      if (auto entry = parse_line(line)) best = std::max(best.value_or(0), entry->id);
    }
  }
  return best;
}

bool matches(const Query& q, const Entry& e) {
  // The bound is exclusive, so a caller can page by passing the id of the last entry it received.
  if (q.before && e.id >= *q.before) return false;
  // The action matches by prefix, while the principal and channel must be equal.
  if (q.action && !e.action.starts_with(*q.action)) return false;
  if (q.principal && e.principal != *q.principal) return false;
  if (q.channel && e.channel != *q.channel) return false;
  return true;
}

// The month key `months` months before the month after "YYYY-MM": the
// oldest month kept. Nothing when the key does not read.
std::optional<std::string> cutoff_of(std::string_view month_key, std::uint32_t months) {
  if (month_key.size() != 7 || month_key[4] != '-') return std::nullopt;
  std::int64_t year = 0;
  unsigned month = 0;
  const auto y = std::from_chars(month_key.data(), month_key.data() + 4, year);
  const auto m = std::from_chars(month_key.data() + 5, month_key.data() + 7, month);
  if (y.ec != std::errc() || m.ec != std::errc() || month < 1 || month > 12) return std::nullopt;
  // Months are counted from year 0, with the result zero-based. For "2024-03" and 3 months the
  // index is 24288, which gives year 2024 and month 1: January to March are kept.
  const std::int64_t index = year * 12 + month - months;
  // Rounds down for negative indexes too: -1 gives year -1 and month 12. Such a key begins with a
  // minus sign and sorts below every digit, so a very large number of months purges nothing.
  const std::int64_t cutoff_year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  const std::int64_t cutoff_month = index - 12 * cutoff_year + 1;
  return fmt::format("{:04}-{:02}", cutoff_year, cutoff_month);
}

}  // namespace

Origin Origin::parse(std::string_view word) {
  // The last word is left out of the search because unknown words and "system" itself both end at
  // the fallback below.
  for (std::size_t i = 0; i < std::size(kWords) - 1; ++i) {
    if (word == kWords[i]) return Origin(static_cast<Kind>(i));
  }
  return Origin(system);
}

const char* Origin::word() const { return kWords[kind_]; }

json::Value to_value(const std::vector<Entry>& entries) { return record::to_value(entries); }

std::string to_line(const Entry& entry) { return record::to_text(entry, json::Layout::compact); }

// Gives nothing for invalid UTF-8, broken JSON or a missing required field, so readers can skip a
// damaged line and go on.
std::optional<Entry> parse_line(std::string_view line) {
  if (!json::valid_utf8(line)) return std::nullopt;
  auto value = json::parse(line);
  if (!value) return std::nullopt;
  auto entry = record::from_value<Entry>(*value);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

std::optional<std::string> month_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // The 19 characters are "audit-" (6), the month key (7) and ".jsonl" (6). Other files in the
  // folder are thereby neither read nor purged.
  if (name.size() != 19 || !name.starts_with("audit-") || !name.ends_with(".jsonl")) return std::nullopt;
  const std::string_view key = std::string_view(name).substr(6, 7);
  if (!ascii_digits(key.substr(0, 4)) || key[4] != '-' || !ascii_digits(key.substr(5, 2))) return std::nullopt;
  return std::string(key);
}

// The folder sits beside the configuration file; a bare file name gives the relative path "audit".
std::string folder_for(const std::string& config_path) {
  return (fs::path(config_path).parent_path() / "audit").string();
}

// ---- Audit

Audit::Audit(std::string folder, std::uint32_t keep_months, Clock clock)
    : folder_(std::move(folder)),
      keep_months_(std::max<std::uint32_t>(keep_months, 1)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// The sums pass through append, which may open the writer, so the descriptor is closed after them.
Audit::~Audit() {
  // The last minute's sums are not lost at shutdown.
  write_sums(take_finished(clock_(), true));
  if (writer_fd_ >= 0) ::close(writer_fd_);
}

std::shared_ptr<Audit> Audit::open(std::string folder, std::uint32_t keep_months, Clock clock) {
  std::shared_ptr<Audit> audit(new Audit(std::move(folder), keep_months, std::move(clock)));
  if (auto made = files::create_private_dirs(audit->folder_); !made) {
    // Nothing is read or purged there either: it may be a link planted to
    // another folder.
    spdlog::error("audit: cannot create {}: {}", audit->folder_, made.error().full());
    // The object stays usable: append tries to create the folder again when it next has to open a
    // file.
    return audit;
  }
  // Loading comes before purging, so the ids in files about to be deleted still raise the last id.
  audit->load_tail();
  audit->purge();
  return audit;
}

void Audit::load_tail() {
  std::vector<Entry> newest_first;
  const auto files = files_newest_first(folder_);
  std::size_t read_files = 0;
  for (const auto& path : files) {
    if (newest_first.size() >= kTailCapacity) break;
    ++read_files;
    const auto lines = read_lines(path);
    if (!lines) continue;
    // Files and lines are both read from the end, so the tail fills with the newest entries and
    // stops at its capacity.
    for (auto it = lines->rbegin(); it != lines->rend() && newest_first.size() < kTailCapacity; ++it) {
      if (auto entry = parse_line(*it)) newest_first.push_back(std::move(*entry));
    }
  }
  std::uint64_t last = 0;
  for (const auto& e : newest_first) last = std::max(last, e.id);
  // Files the tail did not reach may still hold larger ids when the clock
  // once ran ahead; new ids stay above every stored one.
  for (std::size_t i = read_files; i < files.size(); ++i) {
    if (auto id = last_id_in(files[i])) last = std::max(last, *id);
  }
  last_id_.store(last);
  std::lock_guard lock(tail_mutex_);
  // Turned round here: the tail is kept oldest first, so new entries go to the back and old ones
  // leave at the front.
  tail_.assign(newest_first.rbegin(), newest_first.rend());
}

// Ids follow the clock in milliseconds times 1000 but never repeat or fall. At 1700000000123 ms
// the first id is 1700000000123000 and a second in the same millisecond ends in 001. When the
// clock steps back, ids go on from the last one.
std::uint64_t Audit::next_id(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::uint64_t candidate = ms > 0 ? static_cast<std::uint64_t>(ms) * 1000 : 0;
  std::uint64_t last = last_id_.load();
  std::uint64_t id;
  do {
    // A failed exchange reloads last, so the id is worked out afresh against what another thread
    // just took.
    id = candidate > last ? candidate : last + 1;
  } while (!last_id_.compare_exchange_weak(last, id));
  return id;
}

Entry Audit::write_ch(const Actor& actor, std::uint32_t channel, std::string_view action, std::string_view detail) {
  // One instant serves the id, the timestamp and the month, so an entry written at midnight on the
  // first lands in the file its timestamp names.
  const auto now = clock_();
  auto [ts, month] = logging::local_iso(now);
  Entry entry;
  entry.id = next_id(now);
  entry.ts = std::move(ts);
  entry.origin = actor.origin.word();
  entry.principal = actor.principal;
  entry.action = std::string(action);
  entry.detail = std::string(detail);
  entry.channel = channel;

  // Texts from outside are shown with their line breaks escaped, so they
  // cannot forge lines of the process log.
  spdlog::info("audit: {}{} {} {} {}{}", channel != 0 ? fmt::format("ch{} ", channel) : std::string(),
               entry.origin, text::escape_controls(entry.principal), text::escape_controls(entry.action),
               entry.detail.empty() ? "" : "— ", text::escape_controls(entry.detail));

  // A failed write is logged and goes no further: the entry still joins the tail and is returned
  // to the caller.
  if (auto written = append(month, entry); !written) {
    spdlog::error("audit: write failed: {}", written.error().full());
  }

  std::lock_guard lock(tail_mutex_);
  tail_.push_back(entry);
  while (tail_.size() > kTailCapacity) tail_.pop_front();
  return entry;
}

namespace {
constexpr std::chrono::minutes kRefusalWindow{1};
// The shared key for addresses that arrive once the map is full.
constexpr std::string_view kOtherAddresses = "other addresses";
}  // namespace

// At exactly 60 s after its start the minute is over.
bool Audit::RefusalMinute::over(std::chrono::system_clock::time_point now) const {
  // A clock stepped back ends the minute too.
  return now < start || now - start >= kRefusalWindow;
}

// Moves the finished minutes out under the lock and leaves the writing to the caller, so no disk
// work happens while refusals wait. Minutes without a surplus are dropped, as their refusals were
// all written one by one.
std::vector<std::pair<Audit::RefusalKey, Audit::RefusalMinute>> Audit::take_finished(
    std::chrono::system_clock::time_point now, bool all) {
  std::vector<std::pair<RefusalKey, RefusalMinute>> finished;
  std::lock_guard lock(refusals_mutex_);
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    if (!all && !it->second.over(now)) {
      ++it;
      continue;
    }
    if (it->second.more > 0) finished.emplace_back(it->first, std::move(it->second));
    it = refusals_.erase(it);
  }
  return finished;
}

void Audit::write_sums(const std::vector<std::pair<RefusalKey, RefusalMinute>>& finished) {
  for (const auto& [key, minute] : finished) {
    write_ch(minute.actor, 0, key.second,
             fmt::format("… and {} more from {} in the last minute", minute.more, key.first));
  }
}

// Writes the first per_minute refusals of a key in full and counts the rest. With a limit of 3 and
// ten refusals in a minute, three are written and the sum later says "7 more"; with 0 they are all
// just counted. The result tells whether this refusal was written.
bool Audit::write_refusal(const Actor& actor, std::string_view address, std::string_view action,
                          std::string_view detail, std::uint32_t per_minute) {
  const auto now = clock_();
  // The other addresses' minutes that are over are summed by
  // flush_refusals, which the refusing surfaces call every second: a flood
  // from many addresses costs one look-up a refusal, not a pass over all.
  std::optional<std::pair<RefusalKey, RefusalMinute>> finished;
  bool write = false;
  {
    std::lock_guard lock(refusals_mutex_);
    RefusalKey key{std::string(address), std::string(action)};
    auto it = refusals_.find(key);
    // Bounds the memory a flood can take: a new key goes to the shared one, still separate for
    // each action. Keys already in the map keep their own counters.
    if (it == refusals_.end() && refusals_.size() >= kRefusalAddresses) {
      key.first = kOtherAddresses;
      it = refusals_.find(key);
    }
    if (it != refusals_.end() && it->second.over(now)) {
      // This address's minute is over: its sum first, then a new minute.
      if (it->second.more > 0) finished.emplace(it->first, std::move(it->second));
      it->second = RefusalMinute{now, 0, 0, actor};
    }
    if (it == refusals_.end()) it = refusals_.emplace(std::move(key), RefusalMinute{now, 0, 0, actor}).first;
    RefusalMinute& minute = it->second;
    if (minute.written < per_minute) {
      ++minute.written;
      write = true;
    } else {
      ++minute.more;
      minute.actor = actor;  // the sum names the latest
    }
  }
  // Written after the lock is released, and before the new refusal, so the old minute's sum
  // precedes it in the trail.
  if (finished) write_sums({*finished});
  if (write) write_ch(actor, 0, action, detail);
  return write;
}

// With all set, minutes still running are summed and dropped too, so the next refusal of that key
// starts a new count.
void Audit::flush_refusals(bool all) { write_sums(take_finished(clock_(), all)); }

result::Status Audit::append(const std::string& month, const Entry& entry) {
  bool switched = false;
  result::Status status;
  {
    std::lock_guard lock(writer_mutex_);
    // The descriptor stays open between entries and is replaced at the first write and when the
    // month changes.
    if (writer_fd_ < 0 || writer_month_ != month) {
      // Removed while running: made again (and never followed where a link stands).
      if (auto made = files::create_private_dirs(folder_); !made) return made.error();
      const std::string path = (fs::path(folder_) / fmt::format("audit-{}.jsonl", month)).string();
      auto opened = files::open_append(path, 0644, true);
      if (!opened) return opened.error();
      const int fd = *opened;
      // A line cut short by a crash would swallow the next entry: end it.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // Preset to a newline, so a failed read adds nothing to the file.
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
          [[maybe_unused]] const ssize_t n = ::write(fd, "\n", 1);
        }
      }
      // The old descriptor is given up once the new one is open. If opening failed above, the old
      // month stays recorded and the next entry tries again.
      if (writer_fd_ >= 0) ::close(writer_fd_);
      writer_fd_ = fd;
      writer_month_ = month;
      switched = true;
    }
    std::string line = to_line(entry);
    line.push_back('\n');
    std::string_view rest = line;
    // A write may take just part of the line: the rest is sent in further rounds, and an
    // interrupted call is repeated.
    while (!rest.empty()) {
      const ssize_t n = ::write(writer_fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        status = result::Error(os_text(errno));
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Must stay outside the lock: purge takes writer_mutex_ itself and would deadlock. It runs when
  // a file was newly opened, so old months go as a new one begins.
  if (status && switched) purge();
  return status;
}

void Audit::purge() {
  const std::string current = logging::local_iso(clock_()).second;
  const auto cutoff = cutoff_of(current, keep_months_);
  if (!cutoff) return;
  std::optional<std::string> writing;
  {
    std::lock_guard lock(writer_mutex_);
    // Copied under the lock, as another thread may be switching months while the files are being
    // removed.
    writing = writer_month_;
  }
  for (const auto& path : files_newest_first(folder_)) {
    const auto month = month_of(path);
    // Comparing as text is enough, because the zero-padded keys sort in order of time.
    if (!month || *month >= *cutoff) continue;
    // The file being written is never deleted, even when the clock read
    // here has already passed into the next month.
    if (*month == current || month == writing) continue;
    std::error_code ec;
    // A file that is already gone gives false without an error, and nothing is logged.
    if (fs::remove(path, ec)) {
      spdlog::info("audit: removed {} (older than {} months)", path, keep_months_);
    } else if (ec) {
      spdlog::warn("audit: cannot remove {}: {}", path, ec.message());
    }
  }
}

std::vector<std::string> Audit::files_newest_first(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A link in place of the folder may lead anywhere: nothing there is read
  // as the audit or purged from it.
  if (fs::is_symlink(fs::path(folder), ec)) return out;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    if (month_of(path)) out.push_back(path);
  }
  // The names differ just in their month key, so sorting by path sorts by month.
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

std::size_t Audit::tail_len() const {
  std::lock_guard lock(tail_mutex_);
  return tail_.size();
}

std::vector<Entry> Audit::query(const Query& q) const {
  // A limit of 0 is raised to 1 and anything above 1000 is cut to 1000.
  const std::size_t limit = q.limit == 0 ? 1 : std::min<std::size_t>(q.limit, 1000);
  std::vector<Entry> found;
  {
    std::lock_guard lock(tail_mutex_);
    bool complete;
    if (tail_.empty()) {
      // Entries at or past the bound are excluded, so when even the oldest in the tail is, the
      // tail holds no match and the files must answer.
      complete = false;
    } else if (q.before && tail_.front().id >= *q.before) {
      complete = false;
    } else {
      const auto files = files_newest_first(folder_);
      complete = true;
      if (!files.empty()) {
        std::ifstream oldest(files.back(), std::ios::binary);
        std::string first;
        if (oldest && std::getline(oldest, first)) {
          // An older first entry in the oldest file shows that the disk holds more than the tail.
          // With a tail from id 5000 and a file from id 1, a short result from the tail may be
          // missing matches.
          if (auto entry = parse_line(first); entry && entry->id < tail_.front().id) complete = false;
        }
      }
    }
    for (auto it = tail_.rbegin(); it != tail_.rend() && found.size() < limit; ++it) {
      if (matches(q, *it)) found.push_back(*it);
    }
    // A full result is final even when older entries exist, since the tail holds the newest.
    if (complete || found.size() >= limit) return found;
  }
  // Starts over instead of adding to the tail's matches, which are on disk too and would appear
  // twice.
  found.clear();
  for (const auto& path : files_newest_first(folder_)) {
    const auto lines = read_lines(path);
    if (!lines) continue;
    // Newest file and last line first, the same order as from the tail, so reading can stop at the
    // limit.
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
      auto entry = parse_line(*it);
      if (!entry || !matches(q, *entry)) continue;
      found.push_back(std::move(*entry));
      if (found.size() >= limit) return found;
    }
  }
  return found;
}

}  // namespace quorvel::audit
