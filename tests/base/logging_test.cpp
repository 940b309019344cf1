/*
 * Checks the logger in three layers: choosing a level and laying out a line, the rotating file,
 * and the process-wide installation. Records pass the filter, become a line in local time, and go
 * to the rotating file and, if asked for, to stderr. A requested maximum of 0 is raised to 65536
 * bytes, so a 70000-byte line or file is enough to bring on a rotation; the tests then compare the
 * names and contents left in a temporary folder. Time zone, umask and environment belong to the
 * whole process, so tests that change them put them back or clear them.
 */
#include "base/logging.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"

namespace quorvel::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Owns a fresh folder and removes it with all its contents at the end of the scope. mkdtemp fills
// in the X's in place, so it needs a writable string.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "quorvel-log-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // Takes the error code overload so that a failed clean-up does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

  // Gives the whole listing as a set: order does not matter, and an unexpected extra file fails
  // the comparison.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

// Sets TZ for one test and restores it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string, since setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // A TZ that was unset is removed again rather than set to empty, which is a different setting.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::string slurp(const fs::path& p) {
  auto text = files::read_all(p.string());
  return text ? *text : std::string();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// WARN and INFO are padded to five characters, so the message starts at the same column for every
// level.
const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (ERROR|WARN |INFO |DEBUG|TRACE) .*)");

TEST(LoggingLevel, WordsAndEnvironmentOverride) {
  struct Row {
    const char* configured;
    const char* env;  // null: unset
    Filter expected;
  };
  const Row rows[] = {
      {"info", " DEBUG ", Filter::debug},  // env wins, trimmed, any case
      {"error", "   ", Filter::error},     // blank env: the configured word
      {"error", "", Filter::error},
      {"error", "verbose", Filter::info},  // unknown words are info
      {"error", nullptr, Filter::error},
      {"Warning", nullptr, Filter::warn},
      {"warn", nullptr, Filter::warn},
      {" OFF\t", nullptr, Filter::off},
      {"trace", nullptr, Filter::trace},
      {"", nullptr, Filter::info},
      {"verbose", nullptr, Filter::info},
      {"quorvel=debug,info", nullptr, Filter::info},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(choose_filter(row.configured, row.env), row.expected)
        << row.configured << " / " << (row.env ? row.env : "(unset)");
  }
}

TEST(LoggingLevel, FilterPassesTheMoreSevereLevels) {
  const Logger warn(Filter::warn, false, std::nullopt);
  EXPECT_TRUE(warn.enabled(Level::error));
  EXPECT_TRUE(warn.enabled(Level::warn));
  EXPECT_FALSE(warn.enabled(Level::info));
  const Logger off(Filter::off, false, std::nullopt);
  EXPECT_FALSE(off.enabled(Level::error));
  const Logger trace(Filter::trace, false, std::nullopt);
  EXPECT_TRUE(trace.enabled(Level::trace));
}

TEST(LoggingFormat, LocalTimeTextsAndLineLayout) {
  // 08:05:03.007 UTC is 09:05:03.007 one hour east: the texts are local.
  ZoneGuard zone("CET-1");
  const TimePoint at = utc(2026, 3, 2, 8, 5, 3, 7);
  const auto [stamp, month] = local_iso(at);
  EXPECT_EQ(stamp, "2026-03-02T09:05:03.007");
  EXPECT_EQ(month, "2026-03");

  EXPECT_EQ(format_line({Level::info, "quorvel::audit", "hello"}, at), "2026-03-02 09:05:03.007 INFO  hello");
  EXPECT_EQ(format_line({Level::error, "quorvel", "x"}, at), "2026-03-02 09:05:03.007 ERROR x");
  EXPECT_EQ(format_line({Level::debug, "quorvel", "x"}, at), "2026-03-02 09:05:03.007 DEBUG x");
  // Library targets: warn and error only, with the target in brackets.
  EXPECT_EQ(format_line({Level::warn, "srt", "late packet"}, at), "2026-03-02 09:05:03.007 WARN  [srt] late packet");
  EXPECT_EQ(format_line({Level::error, "srt", "x"}, at), "2026-03-02 09:05:03.007 ERROR [srt] x");
  EXPECT_EQ(format_line({Level::info, "srt", "x"}, at), std::nullopt);
  EXPECT_EQ(format_line({Level::debug, "srt", "x"}, at), std::nullopt);
}

TEST(LoggingFormat, MidnightOfTheNewYear) {
  ZoneGuard zone("UTC0");
  const auto [stamp, month] = local_iso(utc(2027, 1, 1, 0, 0, 0, 999));
  EXPECT_EQ(stamp, "2027-01-01T00:00:00.999");
  EXPECT_EQ(month, "2027-01");
}

TEST(LoggingRotation, SmallestMaximumWithThreeFilesKept) {
  TempDir dir;
  auto file = Rotating::open((dir / "quorvel.log").string(), 0, 3);
  ASSERT_TRUE(file.ok()) << file.error().full();
  EXPECT_EQ(file->max_bytes(), 65536u);
  Logger logger(Filter::info, false, std::move(*file));
  const std::string padding(90, 'x');
  std::size_t written = 0;
  for (int n = 0; written < 300 * 1024; ++n) {
    const std::string message = fmt::format("line {:06} {}", n, padding);
    logger.log({Level::info, "quorvel", message});
    // The stamp, level, spaces and newline take 31 bytes, so adding 25 counts a little low and
    // somewhat more than 300 KiB is written. Three files hold at most 192 KiB, so the oldest
    // generations must have been dropped.
    written += message.size() + 25;
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"quorvel.log", "quorvel.1.log", "quorvel.2.log"}));
  for (const char* name : {"quorvel.log", "quorvel.1.log", "quorvel.2.log"}) {
    EXPECT_LE(fs::file_size(dir / name), 65536u) << name;
    // Every line whole and in the format.
    for (const auto& line : lines_of(dir / name)) ASSERT_TRUE(std::regex_match(line, kLine)) << line;
  }
  // Generation 1 is newer than generation 2, the active file newest.
  const auto newest_of = [&](const char* name) { return lines_of(dir / name).back().substr(35, 6); };
  const auto oldest_of = [&](const char* name) { return lines_of(dir / name).front().substr(35, 6); };
  EXPECT_LT(newest_of("quorvel.2.log"), oldest_of("quorvel.1.log"));
  EXPECT_LT(newest_of("quorvel.1.log"), oldest_of("quorvel.log"));
}

TEST(LoggingRotation, KeepBelowTwoStartsAFreshFile) {
  // Both values end up as 1, the active file alone. Rotation then has no generation to rename to
  // and starts the file over, losing the old lines.
  for (const std::uint32_t keep : {0u, 1u}) {
    TempDir dir;
    const std::string path = (dir / "quorvel.log").string();
    auto file = Rotating::open(path, 0, keep);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->keep(), 1u);
    const std::string line(1000, 'a');
    // With its newline each line takes 1001 bytes: 65 of them make 65065 and fit, the 66th would
    // pass 65536 and starts the file over.
    for (int i = 0; i < 100; ++i) file->append(line);  // ~100 KB: one rotation
    file->append("last");
    EXPECT_EQ(dir.names(), std::set<std::string>{"quorvel.log"}) << "keep " << keep;
    EXPECT_LE(fs::file_size(path), 65536u);
    EXPECT_EQ(lines_of(path).back(), "last");
  }
}

TEST(LoggingRotation, KeepIsCappedAtOneThousand) {
  TempDir dir;
  auto file = Rotating::open((dir / "quorvel.log").string(), 10, 5000);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->keep(), 1000u);
  EXPECT_EQ(file->max_bytes(), 10u * 1048576u);

  // The oldest generation kept is 999: a rotation drops it, moves 998 up and
  // leaves a stray generation 1000 alone.
  TempDir rotating;
  const fs::path path = rotating / "quorvel.log";
  { std::ofstream(path) << std::string(70000, 'o') << '\n'; }
  // Each file holds its own number, so the contents show later which one moved where.
  for (const int n : {998, 999, 1000}) std::ofstream(rotating / fmt::format("quorvel.{}.log", n)) << n << '\n';
  auto many = Rotating::open(path.string(), 0, 5000);
  ASSERT_TRUE(many.ok());
  many->append("first");
  // 998 has taken the place of 999. Nothing fills 998 in turn, as there was no 997.
  EXPECT_EQ(slurp(rotating / "quorvel.999.log"), "998\n");
  EXPECT_EQ(slurp(rotating / "quorvel.1000.log"), "1000\n");
  EXPECT_FALSE(fs::exists(rotating / "quorvel.998.log"));
  EXPECT_EQ(fs::file_size(rotating / "quorvel.1.log"), 70001u);
  EXPECT_EQ(slurp(path), "first\n");
}

TEST(LoggingRotation, OversizedFileAtStartIsRotatedByTheFirstRecord) {
  TempDir dir;
  const fs::path path = dir / "quorvel.log";
  { std::ofstream(path) << std::string(70000, 'o') << '\n'; }
  auto file = Rotating::open(path.string(), 0, 2);
  ASSERT_TRUE(file.ok());
  // The size found on opening counts: 70001 bytes are already over the maximum, so the old file
  // moves away whole and "first" starts a new one.
  file->append("first");
  EXPECT_EQ(slurp(path), "first\n");
  EXPECT_EQ(fs::file_size(dir / "quorvel.1.log"), 70001u);
}

TEST(LoggingRotation, LineLongerThanTheMaximumGetsAFreshFile) {
  TempDir dir;
  const fs::path path = dir / "quorvel.log";
  auto file = Rotating::open(path.string(), 0, 3);
  ASSERT_TRUE(file.ok());
  file->append("small");
  const std::string huge(70000, 'h');
  // The line takes 70001 bytes and is not split. It moves "small" away, then sits alone in a file
  // above the maximum until the next append moves that one too.
  file->append(huge);
  EXPECT_EQ(slurp(dir / "quorvel.1.log"), "small\n");
  EXPECT_EQ(slurp(path), huge + "\n");
  file->append("after");
  EXPECT_EQ(slurp(dir / "quorvel.2.log"), "small\n");
  EXPECT_EQ(slurp(dir / "quorvel.1.log"), huge + "\n");
  EXPECT_EQ(slurp(path), "after\n");
}

TEST(LoggingRotation, LineLongerThanTheMaximumIntoAnEmptyFileStaysThere) {
  TempDir dir;
  const fs::path path = dir / "quorvel.log";
  auto file = Rotating::open(path.string(), 0, 3);
  ASSERT_TRUE(file.ok());
  const std::string huge(70000, 'h');
  // An empty file has nothing to keep: rotating it would only leave an empty generation behind, so
  // the line goes in as it is.
  file->append(huge);
  EXPECT_EQ(dir.names(), std::set<std::string>{"quorvel.log"});
  EXPECT_EQ(slurp(path), huge + "\n");
  file->append("after");
  EXPECT_EQ(slurp(dir / "quorvel.1.log"), huge + "\n");
  EXPECT_EQ(slurp(path), "after\n");
}

// A generation that cannot be renamed away (a folder holds its name) is
// skipped: the active file keeps every line it had and takes the next ones.
TEST(LoggingRotation, FailedRenameLosesNoLineOfTheActiveFile) {
  TempDir dir;
  const fs::path path = dir / "quorvel.log";
  // A non-empty folder cannot be replaced by renaming a file onto it, nor removed by a plain
  // remove, so the generation's name stays blocked.
  fs::create_directories(dir / "quorvel.1.log" / "inside");
  const std::string old_lines(70000, 'o');
  { std::ofstream(path) << old_lines << '\n'; }
  auto file = Rotating::open(path.string(), 0, 2);
  ASSERT_TRUE(file.ok());
  file->append("next");
  EXPECT_TRUE(file->is_open());
  // The file now exceeds the maximum; keeping the lines goes before the size limit.
  EXPECT_EQ(slurp(path), old_lines + "\nnext\n");
  EXPECT_TRUE(fs::is_directory(dir / "quorvel.1.log" / "inside"));
}

// When the active name cannot be opened again after a rotation (a folder
// took its place) the file stays closed: later lines reach the echo only,
// and nothing is thrown.
TEST(LoggingRotation, FailedReopenLeavesTheFileClosedAndTheEchoOn) {
  TempDir dir;
  const fs::path path = dir / "quorvel.log";
  { std::ofstream(path) << std::string(70000, 'o') << '\n'; }
  auto file = Rotating::open(path.string(), 0, 1);
  ASSERT_TRUE(file.ok());
  // The open file lives on without its name, so the trouble shows only when the rotation opens the
  // path again and finds a folder.
  fs::remove(path);
  fs::create_directories(path / "inside");
  file->append("lost for the file");
  EXPECT_FALSE(file->is_open());
  file->append("and this one");
  EXPECT_FALSE(file->is_open());
  Logger logger(Filter::info, true, std::move(*file));
  testing::internal::CaptureStderr();
  logger.log({Level::warn, "quorvel", "still echoed"});
  logger.log({Level::warn, "quorvel", "and again"});
  const std::string echoed = testing::internal::GetCapturedStderr();
  EXPECT_NE(echoed.find(" WARN  still echoed\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find(" WARN  and again\n"), std::string::npos) << echoed;
  EXPECT_EQ(dir.names(), std::set<std::string>{"quorvel.log"});
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST(LoggingRotation, GenerationNames) {
  struct Row {
    const char* active;
    const char* first;
  };
  const Row rows[] = {
      {"quorvel.log", "quorvel.1.log"},
      {"journal", "journal.1.log"},
      {"a.b.txt", "a.b.1.txt"},
      {"journal.", "journal.1.log"},     // an empty extension is a missing one
      {".hidden", ".hidden.1.log"},      // a leading dot belongs to the stem
      {"\xff\xfe.log", "quorvel.1.log"},  // a stem that is no UTF-8
      {"q.\xff", "q.1.log"},             // an extension that is no UTF-8
  };
  // Only the name is computed here, nothing is rotated. The number goes before the last extension;
  // a missing or unusable extension becomes "log", and a stem that is no UTF-8 becomes "quorvel".
  for (const auto& row : rows) {
    TempDir dir;
    auto file = Rotating::open((dir / row.active).string(), 0, 3);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->rotated(1), (dir / row.first).string());
  }
  TempDir dir;
  auto journal = Rotating::open((dir / "journal").string(), 0, 2);
  ASSERT_TRUE(journal.ok());
  journal->append(std::string(70000, 'j'));
  // The first append went into an empty file and stayed; this one pushes it out under the computed
  // name.
  journal->append("x");
  EXPECT_TRUE(fs::exists(dir / "journal.1.log"));
}

TEST(LoggingFile, ANewFolderIsTheOwnersAlone) {
  TempDir dir;
  const mode_t before = ::umask(0);
  auto file = Rotating::open((dir / "logs" / "deep" / "quorvel.log").string(), 0, 3);
  ::umask(before);
  ASSERT_TRUE(file.ok()) << file.error().full();
  for (const char* folder : {"logs", "logs/deep"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(LoggingFile, UnopenableFileNamesThePath) {
  TempDir dir;
  { std::ofstream(dir / "plain") << "x"; }
  const std::string path = (dir / "plain" / "quorvel.log").string();
  auto file = Rotating::open(path, 0, 3);
  ASSERT_FALSE(file.ok());
  // rfind from position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(file.error().full().rfind("log file " + path + ": ", 0), 0u) << file.error().full();
}

TEST(LoggingFile, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  // 1000 files are far more than 8000 short lines fill, so no generation is dropped and the total
  // can be exact.
  auto file = Rotating::open((dir / "quorvel.log").string(), 0, 1000);
  ASSERT_TRUE(file.ok());
  Logger logger(Filter::info, false, std::move(*file));
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string message = fmt::format("writer {} {}", t, std::string(50 + 10 * t, 'a' + t));
      for (int i = 0; i < kLines; ++i) logger.log({Level::warn, "quorvel", message});
    });
  }
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (const auto& name : dir.names()) {
    EXPECT_LE(fs::file_size(dir / name), 65536u);
    for (const auto& line : lines_of(dir / name)) {
      ASSERT_TRUE(std::regex_match(line, std::regex(R"(.{23} WARN  writer (\d) ([a-d])+)"))) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
}

// The one installation of this process: the facade reaches the file, the
// environment decides the level, library records need warn.
TEST(LoggingInit, InstallsOnceAndRoutesTheFacade) {
  // init succeeds once per process, so no other test run in the same process may call it before
  // this one.
  TempDir dir;
  ::setenv("QUORVEL_LOG", " DEBUG ", 1);
  const std::string path = (dir / "logs" / "quorvel.log").string();
  auto installed = init("error", path, 0, 3, false);
  ::unsetenv("QUORVEL_LOG");
  ASSERT_TRUE(installed.ok()) << installed.error().full();
  EXPECT_EQ(*installed, path);

  // The variable is already unset again, so the level was settled during init; the configured
  // "error" would have dropped this line.
  spdlog::debug("debug {}", 1);
  spdlog::trace("not written");
  auto srt = library("srt");
  srt->info("not written either");
  srt->warn("socket {} broken", 7);

  // Read while the logger is still installed, so each line has to reach the file by the time its
  // log call returns.
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u) << slurp(path);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(.{23} DEBUG debug 1)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(.{23} WARN  \[srt\] socket 7 broken)"))) << lines[1];

  auto again = init("info", (dir / "other.log").string(), 0, 3, false);
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(fs::exists(dir / "other.log"));
}

}  // namespace
}  // namespace quorvel::logging
