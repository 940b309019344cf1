/*
 * Checks clip listing, download and deletion at two levels. The first tests call the helpers
 * directly, with hand-made records or a temporary folder. The `ClipRoutes` tests then serve a
 * configuration, put files straight into the clips folder, send requests and compare the replies
 * with the disk and the audit log. Folder and run state meet in the list: files supply one half,
 * the controller's shared run records the other, and the merge decides what shows. Each fixture
 * test calls `serve` before it sends a request or touches the controller.
 */
#include "web/clip_routes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "support/test_util.hpp"
#include "support/web_fixture.hpp"
#include "web/routes.hpp"

namespace quorvel::web {
namespace {

namespace fs = std::filesystem;

// Sets just the fields that these tests compare and leaves the others as `DumpRecord` initialises
// them. The default of 0 bytes suits entries that never had a file.
clip::DumpRecord record(std::string name, double unix, std::string status, std::uint64_t bytes = 0) {
  clip::DumpRecord r;
  r.name = std::move(name);
  r.unix = unix;
  r.status = std::move(status);
  r.bytes = bytes;
  return r;
}

// Folds each record into one "name/status" string, so a single vector comparison checks content,
// order and count together. A record without a name starts with the slash, as in "/skipped".
std::vector<std::string> names_and_status(const std::vector<clip::DumpRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name + "/" + r.status);
  return out;
}

// The limit counts the suffix: 124 letters plus ".ts" is 127 bytes and passes, one letter more
// does not. Two dots in a row are refused wherever they stand, which alone rules out "..ts". The
// suffix is case-sensitive and must end the name.
TEST(ClipName, Rules) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"dump-ch1-20260101-120000-5s.ts", true},
      {"A_b-1.2.ts", true},
      {".ts", true},  // three bytes: passes the rules and is looked up
      {std::string(124, 'a') + ".ts", true},  // 127 bytes
      {std::string(125, 'a') + ".ts", false},  // 128 bytes
      {"a/b.ts", false},
      {"a\\b.ts", false},
      {"../x.ts", false},
      {"a..b.ts", false},
      {"..ts", false},
      {"a b.ts", false},
      {"a:b.ts", false},
      {"\xc3\xa9.ts", false},
      {"x.mp4", false},
      {"x.ts.bak", false},
      {"x.tsx", false},
      {"x.TS", false},
      {"ts", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_name_ok(c.name), c.ok) << c.name;
  // The HTTP test further down expects this same text in its 404 bodies.
  EXPECT_EQ(no_clip("x.ts"), "no clip x.ts");
}

// A named run record with status "written" or "truncated" once had a file, so the folder decides
// whether it is still listed. That drops two of the ten inputs: b.ts, which the folder lists
// already, and gone.ts, which it no longer has. A failed, skipped, dropped or nameless entry has
// no file to stand for it and is kept.
TEST(ClipMerge, FolderThenRunRecordsWithoutAFileNewestFirst) {
  // As `clip::list` gives them: newest first, the hand-copied clip last.
  std::vector<clip::DumpRecord> folder = {
      record("b.ts", 300.0, "written", 20),
      record("tie-folder.ts", 200.0, "truncated", 5),
      record("a.ts", 100.0, "written", 10),
      record("copied.ts", 0.0, "written", 7),
  };
  // This run, oldest first: the written clip is on disk already.
  std::vector<clip::DumpRecord> run = {
      record("", 150.0, "skipped"),
      record("b.ts", 300.0, "written", 20),
      record("", 200.0, "dropped"),
      record("lost.ts", 200.0, "failed", 0),
      record("", 400.0, "written"),  // no name: no file to list it by
      record("gone.ts", 250.0, "truncated", 3),  // deleted since: not listed again
  };
  // By time the result runs 400, 300, three entries at 200, then 150, 100 and 0. Among the ties,
  // lost.ts precedes the dropped entry because `run` is oldest first and has to be read backwards.
  const auto merged = merge_clips(folder, run);
  EXPECT_EQ(names_and_status(merged), (std::vector<std::string>{
                                          "/written",
                                          "b.ts/written",
                                          "tie-folder.ts/truncated",  // equal times: the folder first,
                                          "lost.ts/failed",           // then the run, newest first
                                          "/dropped",
                                          "/skipped",
                                          "a.ts/written",
                                          "copied.ts/written",  // undated, after every dated entry
                                      }));

  // Either side may be empty; a run without any folder entry still lists its own records.
  EXPECT_TRUE(merge_clips({}, {}).empty());
  const auto only_run = merge_clips({}, {record("", 1.0, "skipped")});
  ASSERT_EQ(only_run.size(), 1u);
  EXPECT_EQ(only_run[0].status, "skipped");
}

// NaN compares false with every number, itself included, so sorting on it directly would break the
// strict weak ordering that std::sort requires. Here it counts as undated: n.ts falls behind the
// entry at 5.0 and ties with z.ts at 0.0, so those two keep their folder order.
TEST(ClipMerge, TimeThatCannotBeComparedSortsAsUndated) {
  const auto merged = merge_clips({record("n.ts", std::nan(""), "written"), record("z.ts", 0.0, "written")},
                                  {record("", 5.0, "skipped")});
  EXPECT_EQ(names_and_status(merged), (std::vector<std::string>{"/skipped", "n.ts/written", "z.ts/written"}));
}

TEST(ClipDocument, KeysSumAndSettings) {
  // Every limit gets a different number, so two settings swapped in the document would show.
  config::ClipsConfig clips;
  clips.enabled = false;
  clips.keep_days = 7;
  clips.max_files = 9;
  clips.max_total_mb = 11;
  // The counters say 3 written and 2 dropped, while the list below holds two written records and
  // one skipped. The document must report the counters as given and not count the list.
  const ClipListInfo info{"/srv/clips", clip::ClipCounters{3, 2}, clips};
  const json::Value doc = clips_document({record("a.ts", 1.0, "written", 10), record("", 2.0, "skipped", 0),
                                          record("b.ts", 0.0, "written", 5)},
                                         info);
  // Comparing the complete key list makes an added key fail as well as a missing one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "clips", "dir", "dropped", "enabled", "keep_days", "max_files",
                                            "max_total_mb", "written"}));
  // 10 + 0 + 5: the sum runs over all listed records, whatever their status.
  EXPECT_EQ(doc["bytes"], 15u);
  EXPECT_EQ(doc["clips"].size(), 3u);
  EXPECT_EQ(doc["clips"][0]["name"], "a.ts");
  EXPECT_EQ(doc["clips"][0]["status"], "written");
  // `record` does not set this field, and the document keeps the key with a null value.
  EXPECT_TRUE(doc["clips"][0]["requested_s"].is_null());
  EXPECT_EQ(doc["dir"], "/srv/clips");
  EXPECT_EQ(doc["written"], 3u);
  EXPECT_EQ(doc["dropped"], 2u);
  EXPECT_EQ(doc["enabled"], false);
  EXPECT_EQ(doc["keep_days"], 7u);
  EXPECT_EQ(doc["max_files"], 9u);
  EXPECT_EQ(doc["max_total_mb"], 11u);

  // Without records the sum is 0 and `clips` is still an array, so a client can loop over it
  // without testing for null first.
  const json::Value empty = clips_document({}, info);
  EXPECT_EQ(empty["bytes"], 0u);
  EXPECT_TRUE(empty["clips"].is_array());
  EXPECT_TRUE(empty["clips"].empty());
}

// link.ts points to a real regular file, so a check that follows links, as
// std::filesystem::is_regular_file does, would accept it. False shows that the directory entry
// itself is examined. The dangling and missing names must give false too, not an exception.
TEST(ClipFile, OnlyARegularFileOfTheFolderItself) {
  test::TempDir dir;
  test::TempDir outside;
  test::write_file(dir / "a.ts", {1, 2, 3});
  test::write_file(outside / "target.ts", {4, 5});
  fs::create_symlink(outside / "target.ts", dir / "link.ts");
  fs::create_symlink(outside / "none.ts", dir / "dangling.ts");
  fs::create_directory(dir / "folder.ts");
  const struct {
    std::string name;
    bool regular;
  } cases[] = {{"a.ts", true}, {"link.ts", false}, {"dangling.ts", false}, {"folder.ts", false}, {"missing.ts", false}};
  for (const auto& c : cases) EXPECT_EQ(is_regular_file_here(dir.path() / c.name), c.regular) << c.name;

  // The suffix is swapped within the same folder. The bare ".ts" is the edge case: std::filesystem
  // sees it as a stem with no extension, so replace_extension would give ".ts.json" and not
  // ".json".
  EXPECT_EQ(record_path_of(dir.path() / "a.ts"), dir.path() / "a.json");
  EXPECT_EQ(record_path_of(dir.path() / ".ts"), dir.path() / ".json");
}

// The clip and its record go together, but only the clip has to exist. The result tests true on
// success and otherwise carries the error.
TEST(ClipRemove, ClipAndRecordOrTheSystemsText) {
  test::TempDir dir;
  test::write_file(dir / "a.ts", {1});
  test::write_file(dir / "a.json", {'{', '}'});
  test::write_file(dir / "bare.ts", {1});
  EXPECT_TRUE(remove_clip(dir.path() / "a.ts"));
  EXPECT_FALSE(fs::exists(dir / "a.ts"));
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  EXPECT_TRUE(remove_clip(dir.path() / "bare.ts"));  // no record beside it
  EXPECT_FALSE(fs::exists(dir / "bare.ts"));

  // An absent clip is an error, unlike an absent record. The text is the system's own for ENOENT,
  // with nothing put before it.
  const auto missing = remove_clip(dir.path() / "missing.ts");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory");
}

// ---- Over HTTP ----

json::Value body_of(const test::HttpReply& reply) {
  // A body that does not parse is reported with its text, and the caller goes on with a null
  // value, because EXPECT does not end the test.
  auto v = json::parse(reply.body);
  EXPECT_TRUE(v) << reply.body;
  return v ? *v : json::Value();
}

// Gives a received list the same "name/status" form as `names_and_status`, so HTTP results read
// like those of the merge tests. `get` throws if either field is not a string.
std::vector<std::string> listed(const json::Value& doc) {
  std::vector<std::string> out;
  for (const auto& c : doc["clips"]) out.push_back(c["name"].get<std::string>() + "/" + c["status"].get<std::string>());
  return out;
}

// The peak resident size of this process, in kB.
std::uint64_t peak_rss_kb() {
  // VmHWM is a high-water mark: it stays up when memory is freed. The difference of two readings
  // is thus the growth beyond the earlier peak, even if the buffers are gone by the second
  // reading.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // `stoull` skips the blanks after the colon and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Adds helpers that work on the served clips folder and the audit log without a request, so a test
// can set up states such as a clip without its record.
class ClipRoutes : public test::WebTest {
 protected:
  // Gives the path alone and creates nothing, which the test of a missing folder depends on.
  fs::path clips() const { return dir_.path() / "clips"; }
  // Makes the folder when needed; an existing one is no error. The size is what tests look at, as
  // the list reports it.
  void clip_file(const std::string& name, std::size_t size) {
    fs::create_directories(clips());
    test::write_file((clips() / name).string(), std::vector<std::uint8_t>(size, 0x47));
  }
  // Writes the record beside its clip, as a.json for a.ts, but does not create the clip. Its
  // `bytes` may differ from the real file size, which the list test uses.
  void record_file(const clip::DumpRecord& r) {
    fs::create_directories(clips());
    const std::string text = record::to_text(r, json::Layout::pretty);
    test::write_file((clips() / clip::record_name(r.name)).string(), {text.begin(), text.end()});
  }
  // Asks the controller for clip deletions, newest first. The limit lies far above what a test
  // produces, so the count of entries can be checked exactly.
  std::vector<audit::Entry> deletions() {
    audit::Query q;
    q.action = "clip.delete";
    q.limit = 1000;
    return controller_->audit().query(q);
  }
};

TEST_F(ClipRoutes, AnEmptyOrMissingFolderListsNothingWithTheSettings) {
  auto d = document(false);
  d.clips.keep_days = 3;
  d.clips.max_files = 4;
  d.clips.max_total_mb = 5;
  serve(d);
  // The first pass has no folder at all, the second an empty one. Both must give the same reply,
  // so a folder not yet made is no error.
  for (bool made : {false, true}) {
    if (made) fs::create_directories(clips());
    const auto reply = call("GET", "/api/clips");
    ASSERT_EQ(reply.status, 200) << made;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const json::Value doc = body_of(reply);
    // Comparing the dumped text also fixes the number form: 0 and 0.0 would differ here.
    EXPECT_EQ(doc.dump(), json::Value({{"bytes", 0},
                                       {"clips", json::Value::array()},
                                       {"dir", clips().string()},
                                       {"dropped", 0},
                                       {"enabled", true},
                                       {"keep_days", 3},
                                       {"max_files", 4},
                                       {"max_total_mb", 5},
                                       {"written", 0}})
                              .dump());
  }
}

TEST_F(ClipRoutes, TheListMergesTheFolderWithTheRunsRecordsWithoutAFile) {
  serve(document(false));
  clip_file("dump-a.ts", 100);
  record_file(record("dump-a.ts", 500.0, "written", 1));
  clip_file("dump-tie.ts", 30);
  record_file(record("dump-tie.ts", 300.0, "truncated", 1));
  clip_file("copied.ts", 77);  // copied in by hand, no record
  // Both this folder and the link below have names that pass the rules, so only the check for a
  // regular file keeps them out of the list.
  fs::create_directories(clips() / "folder.ts");
  test::TempDir outside;
  test::write_file(outside / "secret.ts", {1, 2, 3});
  fs::create_symlink(outside / "secret.ts", clips() / "link.ts");

  // A reference to the state that the running server reads, so the pushes show in the next reply.
  // They also move the counters: the written record raises `written` to 1, while the skipped and
  // the failed one leave `dropped` at 0.
  clip::ClipState& run = *controller_->clips().shared();
  clip::push(run, record("dump-a.ts", 500.0, "written", 100));
  clip::push(run, record("", 400.0, "skipped"));
  clip::push(run, record("dump-lost.ts", 300.0, "failed"));

  auto doc = body_of(call("GET", "/api/clips"));
  EXPECT_EQ(listed(doc), (std::vector<std::string>{"dump-a.ts/written", "/skipped", "dump-tie.ts/truncated",
                                                   "dump-lost.ts/failed", "copied.ts/written"}));
  ASSERT_EQ(doc["clips"].size(), 5u);
  // With no record to read, the size comes from the file, the time is 0, which sorts it last, and
  // a fixed note fills in.
  EXPECT_EQ(doc["clips"][4]["bytes"], 77u);
  EXPECT_EQ(doc["clips"][4]["unix"], 0.0);
  EXPECT_EQ(doc["clips"][4]["note"], clip::kNoRecordNote);
  // 100 + 30 + 77, the sizes on disk. Both record files claim 1 byte, so the real size overrides
  // the recorded one.
  EXPECT_EQ(doc["bytes"], 207u);
  EXPECT_EQ(doc["written"], 1u);
  EXPECT_EQ(doc["dropped"], 0u);

  // Deleted, it is gone from the next list though the run still holds its
  // record.
  EXPECT_EQ(call("DELETE", "/api/clips/dump-a.ts").status, 200);
  doc = body_of(call("GET", "/api/clips"));
  // The run's record has a name and the status "written", so the merge leaves it to the folder,
  // which no longer has the file.
  EXPECT_EQ(listed(doc), (std::vector<std::string>{"/skipped", "dump-tie.ts/truncated", "dump-lost.ts/failed",
                                                   "copied.ts/written"}));
  EXPECT_EQ(doc["written"], 1u);  // the run's count stays
}

// Separates two refusals: 400 for a name that breaks the rules, 404 for a valid name with no
// regular file behind it.
TEST_F(ClipRoutes, NamesAreCheckedThenLookedUpWithoutFollowingLinks) {
  serve(document(false));
  clip_file("x1.ts", 3);
  fs::create_directories(clips() / "d.ts");
  test::TempDir outside;
  test::write_file(outside / "target.ts", {'s', 'e', 'c', 'r', 'e', 't'});
  fs::create_symlink(outside / "target.ts", clips() / "x.ts");
  const struct {
    // The escapes are decoded before the name check: "a%2Fb.ts" arrives there as "a/b.ts" and is
    // refused for its slash.
    std::string segment;  // as sent in the path
    int status;
    std::string error;
  } cases[] = {
      {"a%2Fb.ts", 400, "not a clip name"},
      {"..%2Fx1.ts", 400, "not a clip name"},
      {"a%5Cb.ts", 400, "not a clip name"},
      {"a..b.ts", 400, "not a clip name"},
      {"a%20b.ts", 400, "not a clip name"},
      {"x1.mp4", 400, "not a clip name"},
      {"x.ts.bak", 400, "not a clip name"},
      {std::string(125, 'a') + ".ts", 400, "not a clip name"},
      {".ts", 404, "no clip .ts"},
      {"d.ts", 404, "no clip d.ts"},
      {"missing.ts", 404, "no clip missing.ts"},
      {"x.ts", 404, "no clip x.ts"},  // a link is not a clip
  };
  // Both methods go through the same table, so reading and deleting must agree on status and text.
  for (const char* method : {"GET", "DELETE"}) {
    for (const auto& c : cases) {
      const auto reply = call(method, "/api/clips/" + c.segment);
      EXPECT_EQ(reply.status, c.status) << method << " " << c.segment;
      EXPECT_EQ(reply.body, json::Value({{"error", c.error}}).dump()) << method << " " << c.segment;
    }
  }
  // After the DELETE round the link, its target and the ordinary clip must all remain, and refused
  // requests must leave no audit entry.
  EXPECT_TRUE(fs::exists(outside / "target.ts"));
  EXPECT_TRUE(fs::is_symlink(clips() / "x.ts"));
  EXPECT_TRUE(fs::exists(clips() / "x1.ts"));
  EXPECT_TRUE(deletions().empty());
  // A valid name of 127 bytes is looked up.
  EXPECT_EQ(call("GET", "/api/clips/" + std::string(124, 'a') + ".ts").status, 404);
}

TEST_F(ClipRoutes, ALargeClipArrivesWholeFromDiskWithItsHeaders) {
  serve(document(false));
  fs::create_directories(clips());
  const fs::path path = clips() / "dump-ch1-20260101-120000-600s.ts";
  constexpr off_t kSize = off_t{512} << 20;
  {
    // Sparse, with marks at its start, middle and end so a cut or a shift
    // shows.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes hardly any disk space and reads as
    // zeros outside the marks.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    // The extra 13 moves the middle mark off a round offset, and the last mark ends on the final
    // byte, so a download cut by one byte fails.
    for (off_t at : {off_t{0}, kSize / 2 + 13, kSize - 8}) ASSERT_EQ(::pwrite(fd, "QUORVEL!", 8, at), 8);
    ::close(fd);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/api/clips/{}", port_, path.filename().string());
  const std::string headers = dir_ / "headers.txt";

  // Read after the setup, so memory that the setup used is already in the peak.
  const std::uint64_t before_kb = peak_rss_kb();
  int rc = -1;
  // curl runs as its own process because `call` would hold the whole body in this one and spoil
  // the measurement. The shell returns the status of `cmp`, which is 0 only if both inputs match
  // to the end. The headers go to a file, so they stay out of the compared stream.
  test::run(fmt::format("curl -s -D {} {} | cmp - {}", headers, url, path.string()), &rc);
  const std::uint64_t after_kb = peak_rss_kb();
  EXPECT_EQ(rc, 0) << "the download differs from the clip";

  const auto head = test::read_file(headers);
  const test::HttpReply reply = test::parse_reply(std::string(head.begin(), head.end()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "video/mp2t");
  EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"" + path.filename().string() + "\"");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.header("content-length"), std::to_string(kSize));

  // Sent from disk in pieces: the peak resident size grows by far less than
  // the clip.
  const std::uint64_t grown_kb = after_kb - before_kb;
  std::printf("peak resident size grew by %llu kB for a %lld MB clip\n", static_cast<unsigned long long>(grown_kb),
              static_cast<long long>(kSize >> 20));
  // 64 << 10 is 65536 kB, an eighth of the clip. Holding the clip in memory would add about 524288
  // kB.
  EXPECT_LT(grown_kb, std::uint64_t{64} << 10);
}

TEST_F(ClipRoutes, DeleteRemovesClipAndRecordAndAuditsTheCaller) {
  // This test passes true and sends sessions; the others pass false and send none.
  auto d = document(true);
  add_user(d, "olive", "olive-password-1", "operator");
  add_user(d, "vera", "vera-password-1", "viewer");
  serve(d);
  const std::string olive = session_of("olive", "olive-password-1");
  const std::string vera = session_of("vera", "vera-password-1");
  clip_file("a.ts", 5);
  record_file(record("a.ts", 10.0, "written", 5));
  clip_file("bare.ts", 5);

  // The role is checked before anything is removed, so the clip is still there for the operator's
  // request below.
  const auto viewer = call("DELETE", "/api/clips/a.ts", {vera});
  EXPECT_EQ(viewer.status, 403);
  EXPECT_TRUE(fs::exists(clips() / "a.ts"));
  EXPECT_EQ(call("GET", "/api/clips", {vera}).status, 200);  // a viewer lists

  const auto done = call("DELETE", "/api/clips/a.ts", {olive});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(clips() / "a.ts"));
  EXPECT_FALSE(fs::exists(clips() / "a.json"));
  // No record beside it: deleted and audited all the same.
  EXPECT_EQ(call("DELETE", "/api/clips/bare.ts", {olive}).status, 200);
  EXPECT_FALSE(fs::exists(clips() / "bare.ts"));

  const auto entries = deletions();
  // Three DELETE requests but two entries: the viewer's refused one is not logged. bare.ts comes
  // first because it was deleted last.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].detail, "bare.ts");
  EXPECT_EQ(entries[1].detail, "a.ts");
  for (const auto& e : entries) {
    EXPECT_EQ(e.principal, "olive");
    EXPECT_EQ(e.origin, "web");
    EXPECT_EQ(e.channel, 0u);
  }
}

// An immutable folder refuses to lose entries even for root, whom ordinary permission bits would
// not stop.
TEST_F(ClipRoutes, AClipThatCannotBeRemovedIs500WithTheSystemsTextAndNoEntry) {
  serve(document(false));
  clip_file("stuck.ts", 5);
  record_file(record("stuck.ts", 10.0, "written", 5));
  int rc = -1;
  test::run("chattr +i " + clips().string(), &rc);
  // Setting the attribute needs both privilege and support from the file system, so the test skips
  // where either is lacking.
  if (rc != 0) GTEST_SKIP() << "this file system cannot make a folder immutable";
  const auto reply = call("DELETE", "/api/clips/stuck.ts");
  // Cleared right after the request and ahead of the checks, since the temporary folder could not
  // be deleted while it is immutable.
  test::run("chattr -i " + clips().string());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"Operation not permitted"})");
  EXPECT_TRUE(fs::exists(clips() / "stuck.ts"));
  EXPECT_TRUE(fs::exists(clips() / "stuck.json"));
  // An entry stands for a deletion that took place, so a failed one adds none.
  EXPECT_TRUE(deletions().empty());
}

}  // namespace
}  // namespace quorvel::web
