#include "web/clip_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_util.hpp"

namespace quorvel::web {
namespace {

namespace fs = std::filesystem;

clip::DumpRecord record(std::string name, double unix, std::string status, std::uint64_t bytes = 0) {
  clip::DumpRecord r;
  r.name = std::move(name);
  r.unix = unix;
  r.status = std::move(status);
  r.bytes = bytes;
  return r;
}

std::vector<std::string> names_and_status(const std::vector<clip::DumpRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name + "/" + r.status);
  return out;
}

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
  EXPECT_EQ(no_clip("x.ts"), "no clip x.ts");
}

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

  EXPECT_TRUE(merge_clips({}, {}).empty());
  const auto only_run = merge_clips({}, {record("", 1.0, "skipped")});
  ASSERT_EQ(only_run.size(), 1u);
  EXPECT_EQ(only_run[0].status, "skipped");
}

TEST(ClipMerge, TimeThatCannotBeComparedSortsAsUndated) {
  const auto merged = merge_clips({record("n.ts", std::nan(""), "written"), record("z.ts", 0.0, "written")},
                                  {record("", 5.0, "skipped")});
  EXPECT_EQ(names_and_status(merged), (std::vector<std::string>{"/skipped", "n.ts/written", "z.ts/written"}));
}

TEST(ClipDocument, KeysSumAndSettings) {
  config::ClipsConfig clips;
  clips.enabled = false;
  clips.keep_days = 7;
  clips.max_files = 9;
  clips.max_total_mb = 11;
  const ClipListInfo info{"/srv/clips", clip::ClipCounters{3, 2}, clips};
  const json::Value doc = clips_document({record("a.ts", 1.0, "written", 10), record("", 2.0, "skipped", 0),
                                          record("b.ts", 0.0, "written", 5)},
                                         info);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "clips", "dir", "dropped", "enabled", "keep_days", "max_files",
                                            "max_total_mb", "written"}));
  EXPECT_EQ(doc["bytes"], 15u);
  EXPECT_EQ(doc["clips"].size(), 3u);
  EXPECT_EQ(doc["clips"][0]["name"], "a.ts");
  EXPECT_EQ(doc["clips"][0]["status"], "written");
  EXPECT_TRUE(doc["clips"][0]["requested_s"].is_null());
  EXPECT_EQ(doc["dir"], "/srv/clips");
  EXPECT_EQ(doc["written"], 3u);
  EXPECT_EQ(doc["dropped"], 2u);
  EXPECT_EQ(doc["enabled"], false);
  EXPECT_EQ(doc["keep_days"], 7u);
  EXPECT_EQ(doc["max_files"], 9u);
  EXPECT_EQ(doc["max_total_mb"], 11u);

  const json::Value empty = clips_document({}, info);
  EXPECT_EQ(empty["bytes"], 0u);
  EXPECT_TRUE(empty["clips"].is_array());
  EXPECT_TRUE(empty["clips"].empty());
}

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

  EXPECT_EQ(record_path_of(dir.path() / "a.ts"), dir.path() / "a.json");
  EXPECT_EQ(record_path_of(dir.path() / ".ts"), dir.path() / ".json");
}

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

  const auto missing = remove_clip(dir.path() / "missing.ts");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory");
}

}  // namespace
}  // namespace quorvel::web
