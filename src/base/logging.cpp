#include "base/logging.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::logging {
namespace {

constexpr std::uint64_t kMinMaxBytes = 65536;
constexpr std::uint32_t kMaxKeep = 1000;


struct Broken {
  int year;
  unsigned month, day, hour, minute, second, millisecond;
};

Broken local_broken(TimePoint at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  if (millis < 0) {  // before 1970: floor, not truncation
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return Broken{tm.tm_year + 1900,
                static_cast<unsigned>(tm.tm_mon + 1),
                static_cast<unsigned>(tm.tm_mday),
                static_cast<unsigned>(tm.tm_hour),
                static_cast<unsigned>(tm.tm_min),
                static_cast<unsigned>(tm.tm_sec),
                static_cast<unsigned>(millis)};
}

bool passes(Filter filter, Level level) {
  // Both enumerations run from the most severe to the most verbose; the
  // filter `off` stands before `error`.
  return static_cast<int>(level) + 1 <= static_cast<int>(filter);
}

bool own_target(std::string_view target) { return target.starts_with(kOwnTarget); }

void write_fully(int fd, std::string_view bytes, bool& ok) {
  ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The log file, never through a symbolic link planted in its place; -1
// when it cannot be opened.
int open_log(const std::string& path) {
  auto fd = files::open_append(path, 0644);
  return fd ? *fd : -1;
}

spdlog::level::level_enum facade_level(Filter filter) {
  switch (filter) {
    case Filter::off: return spdlog::level::off;
    case Filter::error: return spdlog::level::err;
    case Filter::warn: return spdlog::level::warn;
    case Filter::info: return spdlog::level::info;
    case Filter::debug: return spdlog::level::debug;
    case Filter::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The installed sink; it lives until the process ends.
std::atomic<Logger*> g_installed{nullptr};
std::mutex g_init_mutex;

// Hands the facade's records to the installed Logger.
class FacadeSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    Logger* logger = g_installed.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    Level level;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::trace; break;
      case spdlog::level::debug: level = Level::debug; break;
      case spdlog::level::info: level = Level::info; break;
      case spdlog::level::warn: level = Level::warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: level = Level::error; break;
      default: return;
    }
    logger->log(Record{level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size())},
                msg.time);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

const std::shared_ptr<FacadeSink>& facade_sink() {
  static const auto sink = std::make_shared<FacadeSink>();
  return sink;
}

}  // namespace

Filter parse_filter(std::string_view text) {
  const std::string word = text::ascii_lower(text::trim(text));
  if (word == "off") return Filter::off;
  if (word == "error") return Filter::error;
  if (word == "warn" || word == "warning") return Filter::warn;
  if (word == "debug") return Filter::debug;
  if (word == "trace") return Filter::trace;
  return Filter::info;
}

Filter choose_filter(std::string_view configured, const char* env_value) {
  if (env_value != nullptr && !text::blank(env_value)) return parse_filter(env_value);
  return parse_filter(configured);
}

const char* level_word(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

std::pair<std::string, std::string> local_iso(TimePoint at) {
  const Broken b = local_broken(at);
  return {fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", b.year, b.month, b.day, b.hour, b.minute,
                      b.second, b.millisecond),
          fmt::format("{:04}-{:02}", b.year, b.month)};
}

std::pair<std::string, std::string> local_iso() { return local_iso(std::chrono::system_clock::now()); }

std::optional<std::string> format_line(const Record& record, TimePoint at) {
  const bool own = own_target(record.target);
  if (!own && record.level != Level::error && record.level != Level::warn) return std::nullopt;
  const Broken b = local_broken(at);
  const std::string time = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", b.year, b.month, b.day,
                                       b.hour, b.minute, b.second, b.millisecond);
  if (own) return fmt::format("{} {:<5} {}", time, level_word(record.level), record.message);
  return fmt::format("{} {:<5} [{}] {}", time, level_word(record.level), record.target, record.message);
}

// ---- Rotating

result::Result<Rotating> Rotating::open(std::string path, std::uint32_t max_mb, std::uint32_t keep) {
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = files::create_private_dirs(parent.string()); !made) {
      return result::Error(fmt::format("log file {}: {}", path, made.error().full()));
    }
  }
  auto opened = files::open_append(path, 0644);
  if (!opened) return result::Error(fmt::format("log file {}: {}", path, opened.error().reason()));
  const int fd = *opened;
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t max_bytes = std::max<std::uint64_t>(std::uint64_t{max_mb} * 1048576, kMinMaxBytes);
  keep = std::clamp<std::uint32_t>(keep, 1, kMaxKeep);
  return Rotating(std::move(path), fd, size, max_bytes, keep);
}

Rotating::Rotating(Rotating&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      max_bytes_(other.max_bytes_),
      keep_(other.keep_) {}

Rotating& Rotating::operator=(Rotating&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    max_bytes_ = other.max_bytes_;
    keep_ = other.keep_;
  }
  return *this;
}

Rotating::~Rotating() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Rotating::rotated(std::uint32_t n) const {
  namespace fs = std::filesystem;
  const fs::path active(path_);
  std::string stem = active.stem().string();
  std::string extension = active.extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  if (stem.empty() || !json::valid_utf8(stem)) stem = "quorvel";
  if (extension.empty() || !json::valid_utf8(extension)) extension = "log";
  return (active.parent_path() / fmt::format("{}.{}.{}", stem, n, extension)).string();
}

void Rotating::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (keep_ < 2) {
    ::unlink(path_.c_str());
  } else {
    ::unlink(rotated(keep_ - 1).c_str());
    for (std::uint32_t n = keep_ - 1; n >= 2; --n) ::rename(rotated(n - 1).c_str(), rotated(n).c_str());
    ::rename(path_.c_str(), rotated(1).c_str());
  }
  fd_ = open_log(path_);
  size_ = 0;
}

void Rotating::append(std::string_view line) {
  const std::uint64_t bytes = line.size() + 1;
  // An empty file is never rotated: a line longer than the maximum gets a
  // fresh file of its own without pushing out the oldest generation.
  if (size_ > 0 && size_ + bytes > max_bytes_) rotate();
  if (fd_ < 0) return;
  std::string out;
  out.reserve(bytes);
  out.append(line);
  out.push_back('\n');
  bool ok = false;
  write_fully(fd_, out, ok);
  if (ok) size_ += bytes;
}

// ---- Logger

Logger::Logger(Filter filter, bool echo, std::optional<Rotating> file)
    : filter_(filter), echo_(echo), file_(std::move(file)) {}

bool Logger::enabled(Level level) const { return passes(filter_, level); }

void Logger::log(const Record& record) { log(record, std::chrono::system_clock::now()); }

void Logger::log(const Record& record, TimePoint at) {
  if (!enabled(record.level)) return;
  const auto line = format_line(record, at);
  if (!line) return;
  if (echo_) {
    const std::string out = *line + '\n';
    bool ok = false;
    write_fully(STDERR_FILENO, out, ok);
  }
  std::lock_guard lock(file_mutex_);
  if (file_) file_->append(*line);
}

// ---- Installation

result::Result<std::optional<std::string>> init(std::string_view level, std::optional<std::string> path,
                                                std::uint32_t max_mb, std::uint32_t keep, bool echo) {
  std::lock_guard guard(g_init_mutex);
  if (g_installed.load() != nullptr) {
    return result::Error("the process log is already set up");
  }
  const Filter filter = choose_filter(level, std::getenv("QUORVEL_LOG"));
  std::optional<Rotating> file;
  std::optional<result::Error> failure;
  if (path) {
    auto opened = Rotating::open(*path, max_mb, keep);
    if (opened) {
      file.emplace(std::move(*opened));
    } else {
      failure = opened.error();
    }
  }
  // Lives until the process ends: threads may log until the last moment.
  auto* logger = new Logger(filter, echo, std::move(file));
  g_installed.store(logger, std::memory_order_release);

  auto facade = std::make_shared<spdlog::logger>(std::string(kOwnTarget), facade_sink());
  facade->set_level(facade_level(filter));
  spdlog::set_default_logger(std::move(facade));
  spdlog::set_level(facade_level(filter));

  if (failure) return *failure;
  return path;
}

std::shared_ptr<spdlog::logger> library(std::string target) {
  auto logger = std::make_shared<spdlog::logger>(std::move(target), facade_sink());
  // Below warn nothing of a library is written: such records are dropped
  // before they are formatted.
  Filter filter = Filter::warn;
  if (const Logger* installed = g_installed.load(std::memory_order_acquire)) {
    filter = std::min(installed->filter(), Filter::warn);
  }
  logger->set_level(facade_level(filter));
  return logger;
}

}  // namespace quorvel::logging
