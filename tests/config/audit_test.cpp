/*
 * Checks the audit log against a temporary folder and a clock the test sets. An entry gets an id
 * derived from the clock, goes as one JSON line into the file of its month, is repeated in the
 * process log and stays in a memory tail of the newest 2000. Queries are answered from that tail
 * and, where it falls short, from the month files, so several tests write past 2000 entries or
 * close and reopen the log to force reading from disk. Purging follows the same clock, at opening
 * and when a write enters a new month. Repeated refusals are held back and summed per address.
 */
#include "config/audit.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"

namespace quorvel::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using TimePoint = system_clock::time_point;

// The time defaults to noon, so a test that names just a date stays well away from a month
// boundary.
TimePoint at(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::uint64_t ms_of(TimePoint t) {
  // Meant for instants from 1970 on: an earlier one has a negative count, which would wrap to a
  // huge unsigned number.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(t.time_since_epoch()).count());
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A temporary audit folder, local time in UTC, and a clock the test moves.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // mkdtemp writes the final name into the buffer it is given, so the template must be a
    // modifiable string.
    std::string templ = (fs::temp_directory_path() / "quorvel-audit-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    // The folder is not created here. The log makes it on opening, and some tests first put a
    // plain file or a link in its place.
    folder_ = root_ / "audit";
    now_ = at(2026, 3, 15);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a failed cleanup cannot end the test run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<Audit> open(std::uint32_t keep_months = 12) {
    // The clock reads the fixture's now_ at the moment of a call, so a test moves time by
    // assigning to it. The lambda holds the fixture, which must outlive the log.
    return Audit::open(folder_.string(), keep_months, [this] { return now_.load(); });
  }

  fs::path file(const char* month) const { return folder_ / fmt::format("audit-{}.jsonl", month); }

  // Plants a month file before the log is opened. It replaces an existing file of that name and
  // writes the bytes unchanged, broken text included.
  void put(const char* name, const std::string& contents) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << contents;
  }

  // One stored line with its line end. Doubled braces are fmt's escape for single ones, and the
  // "ts" value need not be a real time to be accepted.
  static std::string line(std::uint64_t id, const std::string& principal = "p", std::uint32_t channel = 0) {
    return fmt::format(R"({{"id":{},"ts":"t","origin":"web","principal":"{}","action":"a","detail":"","channel":{}}})",
                       id, principal, channel) +
           "\n";
  }

  fs::path root_;
  fs::path folder_;
  // Atomic because writer threads read the clock too.
  std::atomic<TimePoint> now_;
};

TEST(AuditOrigin, WordsAndParse) {
  const std::pair<Actor, std::string> rows[] = {
      {Actor::web("alice"), "web"},     {Actor::rest("client-1"), "rest"}, {Actor::tcp("10.0.0.2"), "tcp"},
      {Actor::console(), "window"},     {Actor::snmp("10.0.0.3"), "snmp"}, {Actor::sync("primary"), "sync"},
      {Actor::gpio("button 4"), "gpio"}, {Actor::system("startup"), "system"},
  };
  for (const auto& [actor, word] : rows) {
    EXPECT_EQ(actor.origin.word(), word);
    EXPECT_EQ(Origin::parse(word), actor.origin);
  }
  EXPECT_EQ(Actor::console().principal, "console");
  // Parsing is exact: case and a trailing space count, and what is not recognised becomes system
  // rather than an error.
  EXPECT_EQ(Origin::parse("WEB"), Origin::system);
  EXPECT_EQ(Origin::parse("web "), Origin::system);
  EXPECT_EQ(Origin::parse(""), Origin::system);
}

TEST_F(AuditTest, EntryLineInItsMonthFile) {
  now_ = at(2026, 3, 15, 9, 5, 3, 7);
  auto audit = open();
  const Entry e = audit->write_ch(Actor::web("alice"), 2, "delay.dump", "3.0 s");
  // An id is the milliseconds since 1970 times 1000, leaving room for 1000 entries in one
  // millisecond. Here 1773565503007 ms gives 1773565503007000.
  EXPECT_EQ(e.id, ms_of(now_.load()) * 1000);
  const auto lines = lines_of(file("2026-03"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format(R"({{"id":{},"ts":"2026-03-15T09:05:03.007","origin":"web","principal":"alice",)"
                                  R"("action":"delay.dump","detail":"3.0 s","channel":2}})",
                                  e.id));
  EXPECT_EQ(audit->tail_len(), 1u);
  // The web API form is an array of the same objects.
  const json::Value array = to_value({e});
  ASSERT_TRUE(array.is_array());
  EXPECT_EQ(array[0]["principal"], "alice");
  EXPECT_EQ(array[0]["channel"], 2);
}

TEST_F(AuditTest, IdsWithinOneMillisecondAndWhenTheClockStepsBack) {
  auto audit = open();
  const std::uint64_t n = ms_of(now_.load());
  EXPECT_EQ(audit->write(Actor::console(), "a", "").id, n * 1000);
  // The clock stands still, so the candidate is n * 1000 again. An id must exceed the last one
  // given, so it becomes the last id plus one.
  EXPECT_EQ(audit->write(Actor::console(), "a", "").id, n * 1000 + 1);
  now_ = now_.load() - seconds(10);
  // Ten seconds back, the candidate is 10,000,000 too low, and the last id plus one wins again.
  // Order by id thus stays order of writing.
  EXPECT_EQ(audit->write(Actor::console(), "a", "").id, n * 1000 + 2);
  now_ = at(1960, 1, 1);  // before 1970: the candidate is 0
  EXPECT_EQ(audit->write(Actor::console(), "a", "").id, n * 1000 + 3);
}

TEST_F(AuditTest, ConcurrentWritersGetUniqueIdsAndWholeLines) {
  auto audit = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&audit, t] {
      for (int i = 0; i < 300; ++i) audit->write_ch(Actor::tcp(fmt::format("10.0.0.{}", t)), 1, "x", "y");
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> ids;
  for (const auto& l : lines_of(file("2026-03"))) {
    auto e = parse_line(l);
    // Two writes mixed into one line would fail to parse here; a repeated id would shrink the set
    // below 4 × 300.
    ASSERT_TRUE(e) << l;
    ids.insert(e->id);
  }
  EXPECT_EQ(ids.size(), 1200u);
}

TEST_F(AuditTest, RestartLoadsTheNewestEntriesAcrossMonths) {
  {
    // The inner scope closes the first log, so the second one has to rebuild its state from the
    // files.
    now_ = at(2026, 2, 10);
    auto audit = open();
    for (int i = 0; i < 1500; ++i) audit->write(Actor::web("feb"), "a", "");
    now_ = at(2026, 3, 10);
    for (int i = 0; i < 1000; ++i) audit->write(Actor::web("mar"), "a", "");
  }
  std::uint64_t largest = 0;
  for (const char* m : {"2026-02", "2026-03"}) {
    for (const auto& l : lines_of(file(m))) largest = std::max(largest, parse_line(l)->id);
  }
  now_ = at(2026, 3, 9);  // the clock went back meanwhile
  auto audit = open();
  // Of the 2500 entries, the tail takes the 1000 of March and the newest 1000 of February.
  EXPECT_EQ(audit->tail_len(), 2000u);
  const auto newest = audit->query({.limit = 1000});
  ASSERT_EQ(newest.size(), 1000u);
  EXPECT_EQ(newest.front().id, largest);
  EXPECT_EQ(newest.front().principal, "mar");
  // The clock now gives ids a day lower than those stored, so the next id must build on the
  // largest id read from disk.
  EXPECT_GT(audit->write(Actor::console(), "b", "").id, largest);
}

// A month file the tail never reached may hold the largest ids (the clock
// once ran ahead); the next id still exceeds them.
TEST_F(AuditTest, NextIdExceedsIdsBeyondTheTail) {
  std::string newer;
  // These 2000 lines fill the tail from the newest file alone, so the March line with the far
  // larger id is not loaded into it.
  for (std::uint64_t id = 1; id <= 2000; ++id) newer += line(id);
  put("audit-2026-04.jsonl", newer);
  put("audit-2026-03.jsonl", line(1'000'000'000'000'000));
  // At the epoch the clock's candidate is 0, so the id below can come just from what the files
  // hold.
  now_ = at(1970, 1, 1, 0);
  auto audit = open(1000);
  EXPECT_EQ(audit->tail_len(), 2000u);
  EXPECT_EQ(audit->write(Actor::console(), "b", "").id, 1'000'000'000'000'001u);
}

TEST_F(AuditTest, QueryLimitsAndFilters) {
  auto audit = open();
  for (int i = 0; i < 1100; ++i) {
    // The three remainders vary independently, and the detail carries i, so the filter check can
    // work out again which entries ought to match.
    audit->write_ch(i % 2 ? Actor::web("alice") : Actor::tcp("10.0.0.9"), i % 3, i % 5 ? "delay.dump" : "config.save",
                    std::to_string(i));
  }
  // Limits are brought into the range 1 to 1000: 0 gives one entry, 5000 gives a thousand.
  EXPECT_EQ(audit->query({.limit = 0}).size(), 1u);
  EXPECT_EQ(audit->query({.limit = 5000}).size(), 1000u);

  const auto newest = audit->query({.limit = 3});
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].detail, "1099");
  EXPECT_GT(newest[0].id, newest[1].id);

  // The action is matched by prefix, so "config" finds "config.save", and the filters must hold
  // together.
  const auto filtered = audit->query({.action = "config", .principal = "alice", .channel = 1, .limit = 1000});
  ASSERT_FALSE(filtered.empty());
  for (const auto& e : filtered) {
    const int i = std::stoi(e.detail);
    EXPECT_TRUE(i % 2 == 1 && i % 3 == 1 && i % 5 == 0) << i;
  }
  EXPECT_EQ(filtered.size(), 36u);  // odd, 1 mod 3, 0 mod 5: i = 25, 55, ... 1075

  // "before" excludes the id given, so the last id of one page can be passed on to get the next
  // page without a repeat.
  const auto page = audit->query({.before = newest[1].id, .limit = 2});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, newest[2].id);
  EXPECT_TRUE(audit->query({.action = "nothing."}).empty());
}

TEST_F(AuditTest, OlderPagesComeFromTheMonthFiles) {
  auto audit = open();
  std::vector<std::uint64_t> ids;
  ids.push_back(audit->write(Actor::web("first"), "user.login", "").id);
  for (int i = 0; i < 2100; ++i) ids.push_back(audit->write(Actor::web("bulk"), "delay.dump", "").id);
  // 2101 entries were written, so ids[0] to ids[100] have left the tail and ids[101] is its
  // oldest.
  ASSERT_EQ(audit->tail_len(), 2000u);

  // Only on disk: the first entry.
  const auto first = audit->query({.principal = "first", .limit = 10});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].action, "user.login");

  // A page before the oldest entry of the tail (ids[101]).
  const auto older = audit->query({.before = ids[101], .limit = 1000});
  ASSERT_EQ(older.size(), 101u);
  EXPECT_EQ(older.front().id, ids[100]);
  EXPECT_EQ(older.back().id, ids[0]);
  // Short of matches in the tail, the files answer in full.
  const auto logins = audit->query({.action = "user.", .limit = 5});
  // One match although five were asked for: the search through the files also finds no second
  // copy.
  EXPECT_EQ(logins.size(), 1u);
}

TEST_F(AuditTest, EmptyLogAnswersNothing) {
  auto audit = open();
  EXPECT_TRUE(audit->query({.limit = 10}).empty());
  EXPECT_EQ(audit->tail_len(), 0u);
}

TEST_F(AuditTest, StoredLinesThatAreNotEntries) {
  // The byte 0xff cannot occur in UTF-8, while the JSON around it is well formed, so the text
  // alone makes this line bad.
  const std::string bad_utf8 = "{\"id\":5,\"ts\":\"t\",\"origin\":\"web\",\"principal\":\"\xff\",\"action\":\"a\",\"detail\":\"\"}\n";
  put("audit-2026-03.jsonl",
      R"({"id":1,"ts":"t","origin":"web","principal":"no-channel","action":"a","detail":"d"})"
      "\n"
      R"({"id":2,"ts":"t","origin":"web","principal":"no-detail","action":"a"})"
      "\n"
      "not json\n" +
          bad_utf8 + line(7, "after-bad-text") + R"({"id":8,"ts":"t","origin":"web","principal":"extra","action":"a","detail":"","more":1})" "\n");
  auto audit = open();
  const auto all = audit->query({.limit = 100});
  std::vector<std::string> principals;
  for (const auto& e : all) principals.push_back(e.principal);
  // A line that is not valid text is skipped like any other bad line: the
  // entries after it are kept.
  EXPECT_EQ(principals, (std::vector<std::string>{"extra", "after-bad-text", "no-channel"}));
  EXPECT_EQ(all.back().channel, 0u);
}

TEST_F(AuditTest, LineCutShortByACrashDoesNotSwallowTheNextEntry) {
  // The second line has no line end, as if the process died while writing it.
  put("audit-2026-03.jsonl", line(1) + R"({"id":2,"ts":"t","ori)");
  {
    auto audit = open();
    audit->write(Actor::web("after-crash"), "a", "");
  }
  // Reopened so that the entry must come from the file; the first log would answer from memory.
  auto audit = open();
  const auto all = audit->query({.principal = "after-crash", .limit = 10});
  ASSERT_EQ(all.size(), 1u) << files::read_all(file("2026-03").string()).value();
  // The whole line, the fragment and the new entry. Appended straight after the fragment, the new
  // entry would share its line and be unreadable.
  EXPECT_EQ(lines_of(file("2026-03")).size(), 3u);
}

TEST_F(AuditTest, MonthChangePurgesOnlyExpiredMonthFiles) {
  for (const char* name : {"audit-2025-12.jsonl", "audit-2026-01.jsonl", "audit-2026-02.jsonl", "audit-2026-3.jsonl",
                           "audit-2026-03.json", "audit-2025-01.jsonl.bak", "notes.txt"}) {
    put(name, line(1));
  }
  now_ = at(2026, 2, 20);
  // The current month counts as one of those kept, so two months in February reach back to
  // January.
  auto audit = open(2);  // keeps 2026-01 and 2026-02
  EXPECT_FALSE(fs::exists(file("2025-12")));
  EXPECT_TRUE(fs::exists(file("2026-01")));
  now_ = at(2026, 3, 1, 0, 0, 1);
  // A write in a new month purges without reopening: the cutoff moves to February and January
  // goes. Names that do not fit the month pattern exactly stay, even the .bak file of an old
  // month.
  audit->write(Actor::console(), "a", "");
  EXPECT_EQ(names_in(folder_), (std::set<std::string>{"audit-2026-02.jsonl", "audit-2026-03.jsonl", "audit-2026-3.jsonl",
                                                      "audit-2026-03.json", "audit-2025-01.jsonl.bak", "notes.txt"}));
}

TEST_F(AuditTest, TwelveMonthsAcrossTheYear) {
  for (const char* name : {"audit-2025-03.jsonl", "audit-2025-04.jsonl"}) put(name, line(1));
  auto audit = open(12);  // 2026-03: the cutoff is 2025-04
  EXPECT_FALSE(fs::exists(file("2025-03")));
  EXPECT_TRUE(fs::exists(file("2025-04")));
}

TEST_F(AuditTest, KeepZeroMonthsKeepsTheCurrentMonthOnly) {
  put("audit-2026-02.jsonl", line(1));
  now_ = at(2026, 2, 27);
  auto audit = open(0);
  // Zero is raised to one, so the month being written is not deleted.
  EXPECT_EQ(audit->keep_months(), 1u);
  EXPECT_TRUE(fs::exists(file("2026-02")));
  audit->write(Actor::console(), "a", "");
  EXPECT_TRUE(fs::exists(file("2026-02")));
  now_ = at(2026, 3, 2);
  audit->write(Actor::console(), "a", "");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"audit-2026-03.jsonl"});
}

// The purge reads the clock after the write; when the month turned in
// between, the file just written must survive.
TEST_F(AuditTest, FileBeingWrittenSurvivesAMonthTurnDuringThePurge) {
  std::atomic<int> reads{0};
  auto audit = Audit::open(folder_.string(), 1, [&] {
    // open's purge, then the write, then the write's purge.
    return ++reads <= 2 ? at(2026, 3, 31, 23, 59, 59, 999) : at(2026, 4, 1, 0, 0, 0, 0);
  });
  audit->write(Actor::console(), "config.save", "");
  // Fixes the number of clock reads the scenario rests on. With one more or one fewer, the month
  // would turn at another step and the test would prove nothing.
  ASSERT_EQ(reads.load(), 3);
  EXPECT_EQ(lines_of(file("2026-03")).size(), 1u);
}

// What `body` writes to the process log, one message a line.
std::string process_log_of(const std::function<void()>& body) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // The message alone, without time or level, so the captured text can be compared exactly.
  sink->set_pattern("%v");
  auto previous = spdlog::default_logger();
  // The log writes through spdlog's default logger, so swapping it for the length of body()
  // captures the lines. Messages from an open() made beforehand stay out.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("quorvel", sink));
  body();
  spdlog::set_default_logger(previous);
  return captured.str();
}

TEST_F(AuditTest, LogLineText) {
  auto audit = open();
  // Channel 0 drops the "ch" word, and an empty detail drops the dash but leaves the space after
  // the action.
  EXPECT_EQ(process_log_of([&] {
              audit->write_ch(Actor::web("alice"), 3, "delay.dump", "5.0 s");
              audit->write(Actor::system("startup"), "system.start", "");
            }),
            "audit: ch3 web alice delay.dump — 5.0 s\naudit: system startup system.start \n");
}

// A principal or detail from outside cannot forge a line of the process log.
TEST_F(AuditTest, LineBreaksAreEscapedInTheProcessLog) {
  auto audit = open();
  Entry e;
  // Unescaped, the principal would begin a second line that looks like a config.save by admin.
  // Line breaks and control characters are therefore written as visible escapes.
  EXPECT_EQ(process_log_of([&] {
              e = audit->write(Actor::web("eve\naudit: web admin config.save"), "login.fail", "bad\r\npassword\x01");
            }),
            "audit: web eve\\naudit: web admin config.save login.fail — bad\\r\\npassword\\x01\n");
  EXPECT_EQ(e.principal, "eve\naudit: web admin config.save");  // the entry itself keeps the text
}

TEST_F(AuditTest, TheFolderIsTheOwnersAlone) {
  // With an empty umask the folder's mode is exactly what the log asked for. The old mask is put
  // back before the first assertion, which could leave the test early.
  const mode_t before = ::umask(0);
  auto audit = open();
  audit->write(Actor::web("alice"), "a", "");
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AuditTest, AFolderLinkIsNeitherWrittenReadNorPurged) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Old enough to be expired under the default twelve months, so a purge that followed the link
  // would delete it.
  std::ofstream(elsewhere / "audit-2020-01.jsonl", std::ios::binary) << line(7);
  fs::create_directory_symlink(elsewhere, folder_);
  auto audit = open();
  EXPECT_EQ(audit->tail_len(), 0u);  // nothing read through the link
  // The write still returns its entry and queries find it, but through the tail alone.
  const Entry e = audit->write(Actor::console(), "a", "kept in memory");
  EXPECT_EQ(audit->query({.limit = 5}).front(), e);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(elsewhere / "audit-2020-01.jsonl"));  // not purged
}

TEST_F(AuditTest, UnwritableFolderKeepsEntriesInMemory) {
  fs::create_directories(root_);
  // A plain file in the folder's place makes creating it fail even for root, whom permission bits
  // would not stop.
  std::ofstream(folder_) << "a file where the folder should be";
  auto audit = open();
  const Entry e = audit->write(Actor::console(), "a", "still here");
  EXPECT_EQ(audit->tail_len(), 1u);
  EXPECT_EQ(audit->query({.limit = 5}).front(), e);
}

// A flood of refusals from one address costs a few entries a minute, and
// the sum of the rest once the minute is over.
TEST_F(AuditTest, RefusalsOfOneAddressAreSummedOncePerMinute) {
  auto audit = open();
  const Actor stranger = Actor::web("10.0.0.9");
  std::size_t written = 0;
  // True means the refusal got an entry of its own. The first five do; the other 9995 are just
  // counted.
  for (int i = 0; i < 10000; ++i) written += audit->write_refusal(stranger, "10.0.0.9", "auth.login_failed", "user 'x'");
  EXPECT_EQ(written, Audit::kRefusalsPerMinute);
  // Another address and another action are counted apart.
  EXPECT_TRUE(audit->write_refusal(Actor::web("10.0.0.10"), "10.0.0.10", "auth.login_failed", "user 'y'"));
  EXPECT_TRUE(audit->write_refusal(Actor::tcp("10.0.0.9"), "10.0.0.9", "tcp.denied", "not allowed"));
  now_ = now_.load() + seconds(59);
  audit->flush_refusals();
  // The five, the other address and the other action. An address's minute lasts until a full 60 s
  // after it began, so at 59 s no sum is due.
  EXPECT_EQ(audit->tail_len(), Audit::kRefusalsPerMinute + 2);  // not over yet

  now_ = now_.load() + seconds(1);
  audit->flush_refusals();
  const auto entries = audit->query({.action = "auth.login_failed", .limit = 100});
  // Five single entries, one of the second address and the sum. The second address held nothing
  // back, so it gets no sum.
  ASSERT_EQ(entries.size(), Audit::kRefusalsPerMinute + 2);
  EXPECT_EQ(entries.front().detail, "… and 9995 more from 10.0.0.9 in the last minute");
  EXPECT_EQ(entries.front().principal, "10.0.0.9");
  EXPECT_EQ(lines_of(file("2026-03")).size(), Audit::kRefusalsPerMinute + 3);
  audit->flush_refusals();  // written once
  EXPECT_EQ(audit->tail_len(), Audit::kRefusalsPerMinute + 3);

  // The next minute starts afresh; at shutdown its sum is written before
  // the minute is over.
  EXPECT_TRUE(audit->write_refusal(stranger, "10.0.0.9", "auth.login_failed", "user 'x'"));
  for (int i = 0; i < 10; ++i) audit->write_refusal(stranger, "10.0.0.9", "auth.login_failed", "user 'x'");
  audit->flush_refusals();
  // The eight entries so far plus five of these eleven refusals; the other six wait for their
  // minute to end.
  EXPECT_EQ(audit->tail_len(), Audit::kRefusalsPerMinute * 2 + 3);
  // true writes the open sums at once, without waiting for the minute to end.
  audit->flush_refusals(true);
  EXPECT_EQ(audit->query({.limit = 1}).front().detail, "… and 6 more from 10.0.0.9 in the last minute");
}

// With no flush between, an address's first refusal after its minute
// writes that minute's sum, then itself as the next minute's first.
TEST_F(AuditTest, ARefusalAfterItsMinuteWritesThatMinutesSumFirst) {
  auto audit = open();
  const Actor stranger = Actor::web("10.0.0.9");
  for (int i = 0; i < 8; ++i) audit->write_refusal(stranger, "10.0.0.9", "auth.login_failed", "user 'x'");
  now_ = now_.load() + seconds(61);
  EXPECT_TRUE(audit->write_refusal(stranger, "10.0.0.9", "auth.login_failed", "user 'y'"));
  const auto entries = audit->query({.action = "auth.login_failed", .limit = 100});  // newest first
  ASSERT_EQ(entries.size(), Audit::kRefusalsPerMinute + 2);
  // The sum is written before the refusal that triggered it, so newest first it stands second: 8
  // refusals less 5 written leaves 3.
  EXPECT_EQ(entries[0].detail, "user 'y'");
  EXPECT_EQ(entries[1].detail, "… and 3 more from 10.0.0.9 in the last minute");
}

TEST_F(AuditTest, RefusalSumsOfManyAddressesAreBoundedAndNotLostAtShutdown) {
  {
    auto audit = open();
    for (std::size_t a = 0; a < Audit::kRefusalAddresses + 50; ++a) {
      const std::string address = fmt::format("fd00::{:x}", a);
      // The <= makes six refusals an address, one more than is written singly, so an address with
      // its own count owes a sum of one.
      for (std::uint32_t i = 0; i <= Audit::kRefusalsPerMinute; ++i) {
        audit->write_refusal(Actor::web(address), address, "auth.login_failed", "");
      }
    }
  }  // closed within the minute
  std::size_t sums = 0;
  bool others = false;
  for (const std::string& line : lines_of(file("2026-03"))) {
    const auto e = parse_line(line);
    ASSERT_TRUE(e);
    if (!e->detail.starts_with("… and ")) continue;
    ++sums;
    if (e->detail.find("from other addresses") != std::string::npos) {
      others = true;
      // The 50 beyond the table share one count past its first five.
      EXPECT_EQ(e->detail, fmt::format("… and {} more from other addresses in the last minute",
                                      50 * (Audit::kRefusalsPerMinute + 1) - Audit::kRefusalsPerMinute));
    }
  }
  // One sum for an address with its own count, plus the shared one. They are in the file although
  // the minute had not passed, so closing the log wrote them.
  EXPECT_EQ(sums, Audit::kRefusalAddresses + 1);
  EXPECT_TRUE(others);
}

TEST(AuditMonth, MonthFileNames) {
  // The month is taken from the last part of the path, and the whole name must fit: two-digit
  // month, dashes, lower case and nothing after .jsonl. The purge spares names that do not.
  EXPECT_EQ(month_of("/x/audit-2026-03.jsonl"), "2026-03");
  for (const char* name : {"audit-2026-3.jsonl", "audit-2026-03.json", "audit-2026-03.jsonlx", "audit-2026_03.jsonl",
                           "audit-20a6-03.jsonl", "Audit-2026-03.jsonl"}) {
    EXPECT_EQ(month_of(name), std::nullopt) << name;
  }
  // The audit folder lies beside the config file; a bare file name gives a relative folder.
  EXPECT_EQ(folder_for("/etc/quorvel/quorvel.json"), "/etc/quorvel/audit");
  EXPECT_EQ(folder_for("quorvel.json"), "audit");
}

}  // namespace
}  // namespace quorvel::audit
