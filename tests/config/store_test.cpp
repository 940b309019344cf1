/*
 * Runs the config store against real files in a temporary folder made for each fixture test. A
 * save writes the config file first and then records a snapshot and an index entry in the history
 * folder beside it. Restoring a snapshot, restoring a backup and resetting all first record the
 * loadable document on disk as "pre-restore", then save the new one under their own origin.
 * Refusals are proved by comparing the whole folder before and after. The crash tests fork real
 * processes, kill them in mid-save and read back what is left.
 */
#include "config/store.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/record.hpp"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be read gives a marker instead of a failure, so the comparison that follows
// fails and shows the marker.
std::string slurp(const fs::path& p) {
  auto text = files::read_all(p.string());
  return text ? *text : std::string("<missing>");
}

// Missing parent folders are made and an existing file is replaced whole, which lets tests plant
// an index or snapshot before the store has made its history folder.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed so that a failed stat gives mode 0, which no test expects. The mask below keeps the
  // permission bits and drops the file type.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Everything under a folder with its contents, to prove nothing changed.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to the root. Only regular files are recorded, so a new empty folder or
  // a file rewritten with the same bytes does not show up as a difference.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
  }
  return out;
}

// The port is what tells one saved document from another in these tests. The retention limit
// travels in the document itself, so each save brings the limit that applies to it.
config::Config with_port(std::uint16_t port, std::uint32_t keep = 50) {
  config::Config c;
  c.web.port = port;
  c.store.history_keep = keep;
  return c;
}

// Gives each test a folder of its own, so history and sequence numbers start from nothing. The
// config file does not exist until the test saves or plants one.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so it needs this writable string and
    // not a literal.
    std::string templ = (fs::temp_directory_path() / "quorvel-store-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    path_ = (root_ / "site" / "quorvel.json").string();
    // Only the config's own folder is made here. The history folder is left for the store to
    // create on its first save.
    fs::create_directories(root_ / "site");
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up cannot turn a passed
    // test into a failed one.
    fs::remove_all(root_, ec);
  }

  // Repeats the store's choice of folder on purpose. The first save test compares it with
  // history_dir().
  fs::path history() const { return root_ / "site" / "config-history"; }

  // Origins come newest first, in the order of history(), so expected lists read backwards in
  // time.
  std::vector<std::string> origins(const ConfigStore& store) const {
    std::vector<std::string> out;
    for (const auto& e : store.history()) out.push_back(e.origin);
    return out;
  }

  fs::path root_;
  std::string path_;
};

TEST(StoreTime, UtcForms) {
  // The 999 milliseconds are cut off, not rounded up: the second stays 03 in both forms.
  const auto at = sys_days{year{2026} / 3 / 2} + hours{9} + minutes{5} + seconds{3} + milliseconds{999};
  const Utc utc = Utc::from(at);
  EXPECT_EQ(utc.compact(), "20260302-090503");
  EXPECT_EQ(utc.iso(), "2026-03-02T09:05:03Z");
  EXPECT_EQ(Utc::from(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}).iso(),
            "2024-02-29T23:59:59Z");
  // A clock time before 1970 is raised to the epoch here, unlike a plain count of seconds given to
  // from_unix.
  EXPECT_EQ(Utc::from(sys_days{year{1969} / 12 / 31}).iso(), "1970-01-01T00:00:00Z");
  // Counts of seconds are taken as they are, before 1970 too.
  EXPECT_EQ(Utc::from_unix(-1).iso(), "1969-12-31T23:59:59Z");
  // One day and one second before the epoch. The day has to be rounded down: -86401 is day -2 plus
  // 86399 seconds, which is 23:59:59 on 30 December. Rounding towards zero would give day -1 and a
  // negative time of day.
  EXPECT_EQ(Utc::from_unix(-86401).iso(), "1969-12-30T23:59:59Z");
  EXPECT_EQ(Utc::from_unix(951782400).iso(), "2000-02-29T00:00:00Z");
  EXPECT_TRUE(std::regex_match(utc_now().iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// An id becomes a file name inside the history folder, so only ASCII letters, digits, "_" and "-"
// pass. Without dots and slashes it cannot name anything outside that folder. The trailing newline
// is there because a loose pattern match could overlook it.
TEST(StoreIds, HistoryIdRule) {
  for (const char* good : {"quorvel-20260302-090503-0", "a", "A_b-9"}) EXPECT_TRUE(valid_history_id(good)) << good;
  for (const char* bad : {"", "a.b", "x/y", "a b", "../outside", "é", "a\n"}) {
    EXPECT_FALSE(valid_history_id(bad)) << bad;
  }
}

TEST_F(StoreTest, FirstSaveWritesFileSnapshotAndIndex) {
  ConfigStore store(path_);
  auto saved = store.save(with_port(8091), "alice", "web");
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  // A save has two layers of result. An error means the config file was not written, and a success
  // without an entry means the file was written but the history was not.
  ASSERT_TRUE(saved->has_value());
  const HistoryEntry& e = **saved;
  // The id is made of the UTC date, the time and the sequence number, which is 0 for the first
  // entry.
  EXPECT_TRUE(std::regex_match(e.id, std::regex(R"(quorvel-\d{8}-\d{6}-0)"))) << e.id;
  EXPECT_EQ(e.seq, 0u);
  EXPECT_TRUE(std::regex_match(e.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(e.actor, "alice");
  EXPECT_EQ(e.origin, "web");

  const fs::path snapshot = history() / (e.id + ".json");
  EXPECT_EQ(slurp(snapshot), slurp(path_));
  EXPECT_EQ(e.bytes, fs::file_size(snapshot));
  EXPECT_EQ(store.history_dir(), history().string());
  // The snapshot holds the document's secrets: its owner's alone.
  EXPECT_EQ(mode_of(snapshot), 0600u);
  EXPECT_EQ(mode_of(path_), 0600u);

  const Index index = store.read_index();
  // next_seq is the number the following save will take, so it is one above the entry just
  // written.
  EXPECT_EQ(index.next_seq, 1u);
  ASSERT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(index.entries[0], e);
  // The index is indented JSON with its keys in order.
  const std::string text = slurp(history() / "index.json");
  // rfind with position 0 can only match at the start, so this is a test for a prefix. The tests
  // below use it the same way for error texts.
  EXPECT_EQ(text.rfind("{\n  \"next_seq\": 1,\n  \"entries\": [\n    {\n      \"id\": ", 0), 0u) << text;
  auto reread = config::Config::load(snapshot.string());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->web.port, 8091);
}

// Five saves with a limit of 3 leave sequence numbers 2, 3 and 4. The files of the dropped entries
// must go too, which the listing of the folder shows.
TEST_F(StoreTest, RetentionKeepsTheNewestEntries) {
  ConfigStore store(path_);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back((*store.save(with_port(8100 + i, 3), "a", "web"))->id);
  const auto listed = store.history();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, ids[4]);  // newest first
  EXPECT_EQ(listed[2].id, ids[2]);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(history())) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{ids[2] + ".json", ids[3] + ".json", ids[4] + ".json", "index.json"}));

  // Two saves within one second still differ by their sequence numbers.
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), 5u);

  // A hand-edited history_keep of 0 keeps the newest entry only.
  ASSERT_TRUE(store.save(with_port(8200, 0), "a", "web").ok());
  EXPECT_EQ(store.history().size(), 1u);
}

// The rows cover text that is not JSON, an index without entries, an entry without its bytes and a
// document of the wrong shape. One bad entry empties the whole index and is not skipped by itself.
TEST_F(StoreTest, BrokenIndexReadsAsEmptyAndNeverReusesASnapshotName) {
  ConfigStore store(path_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.save(with_port(8100 + i), "a", "web").ok());
  const std::string broken[] = {
      "{not json",
      R"({"next_seq": 3})",
      R"({"next_seq": 3, "entries": [{"id": "x", "seq": 0, "at": "", "actor": "", "origin": ""}]})",
      R"([3])",
  };
  for (const auto& text : broken) {
    put(history() / "index.json", text);
    EXPECT_TRUE(store.history().empty()) << text;
    EXPECT_EQ(store.read_index(), Index{}) << text;
  }
  put(history() / "index.json", "{not json");
  auto next = store.save(with_port(8200), "a", "web");
  ASSERT_TRUE(next.ok() && next->has_value());
  // The unreadable index gives a next_seq of 0, but snapshots 0 to 2 are still in the folder.
  // Starting again at 0 would repeat used numbers, so the store looks at the file names as well.
  EXPECT_EQ((*next)->seq, 3u);  // above every snapshot file in the folder
  const auto listed = store.history();
  // The old snapshots are not taken back into the index: only the new save is listed.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].seq, 3u);
}

TEST_F(StoreTest, IndexInPositionalFormAndStaleNextSeq) {
  ConfigStore store(path_);
  const HistoryEntry e{"quorvel-20260101-000000-7", 7, "2026-01-01T00:00:00Z", "a", "web", 10};
  // This is the index as an array of member values in their order, [2, [entry]], instead of an
  // object with keys. The reader accepts both.
  json::Value positional = json::Value::array({2, json::Value::array({record::to_value(e)})});
  put(history() / "index.json", positional.dump());
  const Index index = store.read_index();
  // Reading reports the stale number as it stands. It is corrected only when the next number is
  // chosen.
  EXPECT_EQ(index.next_seq, 2u);
  ASSERT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(index.entries[0], e);
  auto next = store.save(with_port(8200), "a", "web");
  ASSERT_TRUE(next.ok() && next->has_value());
  // One above the entry's 7, not the stored 2. No snapshot file with number 7 exists here, so the
  // number can only come from the index entry.
  EXPECT_EQ((*next)->seq, 8u);
}

// Whatever the index says, retention deletes only snapshot files inside the
// history folder.
TEST_F(StoreTest, RetentionNeverDeletesOutsideTheHistoryFolder) {
  ConfigStore store(path_);
  put(root_ / "site" / "outside.json", "precious");
  put(root_ / "elsewhere.json", "precious too");
  // Appending ".json" to these ids inside the history folder would name the two planted files, and
  // the empty id would name ".json". The limit of 1 in the save below forces all three entries
  // out, so retention has to deal with each id.
  const std::string index = R"({"next_seq": 5, "entries": [
      {"id": "../outside", "seq": 1, "at": "", "actor": "", "origin": "web", "bytes": 1},
      {"id": "../../elsewhere", "seq": 2, "at": "", "actor": "", "origin": "web", "bytes": 1},
      {"id": "", "seq": 3, "at": "", "actor": "", "origin": "web", "bytes": 1}]})";
  put(history() / "index.json", index);
  auto saved = store.save(with_port(8200, 1), "a", "web");
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ(slurp(root_ / "site" / "outside.json"), "precious");
  EXPECT_EQ(slurp(root_ / "elsewhere.json"), "precious too");
  ASSERT_EQ(store.history().size(), 1u);
  EXPECT_EQ(store.history()[0].id, (*saved)->id);
}

TEST_F(StoreTest, SaveFailures) {
  // The file cannot be written: an error and no snapshot.
  ConfigStore nowhere((root_ / "missing" / "quorvel.json").string());
  EXPECT_FALSE(nowhere.save(config::Config{}, "a", "web").ok());
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  // The history cannot be written: the file is saved, without an entry.
  put(history(), "a file where the folder should be");
  ConfigStore store(path_);
  auto saved = store.save(with_port(8300), "a", "web");
  ASSERT_TRUE(saved.ok());
  // The config file counts as saved even though its history failed, so callers must look at the
  // inner optional before using the entry.
  EXPECT_FALSE(saved->has_value());
  EXPECT_EQ(config::Config::load(path_)->web.port, 8300);
  // Called directly, snapshot() reports the failure that save() turned into a missing entry.
  auto direct = store.snapshot(config::Config{}, "a", "web");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().full().rfind("create " + history().string() + ": ", 0), 0u) << direct.error().full();
}

TEST_F(StoreTest, RestoreRefusesBadIdsWithoutTouchingTheDisk) {
  ConfigStore store(path_);
  ASSERT_TRUE(store.save(with_port(8100), "a", "web").ok());
  // With this file in place, an id of "../x" would find a readable, valid document. The refusal
  // therefore has to come from the id rule and not from a missing file.
  put(root_ / "site" / "x.json", slurp(path_));  // what "config-history/../x" would name
  const auto before = tree(root_);
  for (const char* id : {"", "a.b", "x/y", "a b", "../x", ".."}) {
    auto restored = store.restore(id, "alice");
    ASSERT_FALSE(restored.ok()) << id;
    EXPECT_EQ(restored.error().full(), "bad history id") << id;
  }
  EXPECT_EQ(tree(root_), before);
}

TEST_F(StoreTest, RestoreOfMissingAndInvalidSnapshots) {
  ConfigStore store(path_);
  ASSERT_TRUE(store.save(with_port(8100), "a", "web").ok());
  // This id is well formed, so it passes the id rule and fails only when the file is looked for.
  auto missing = store.restore("quorvel-20200101-000000-9", "alice");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "history entry quorvel-20200101-000000-9 not found");

  // Port 0 can be written and read but does not pass validation. The snapshot is checked before
  // anything is saved, so the refusal must leave the history as it was.
  put(history() / "broken.json", with_port(0).to_pretty());
  const auto before = tree(root_);
  auto invalid = store.restore("broken", "alice");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().full(), "history entry broken: web port must be 1..65535");
  EXPECT_EQ(tree(root_), before);  // not even a pre-restore snapshot

  // A snapshot that does not read names its entry before the reader's error.
  put(history() / "garbage.json", "{");
  auto garbage = store.restore("garbage", "alice");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().full().rfind("history entry garbage: ", 0), 0u) << garbage.error().full();
  EXPECT_NE(garbage.error().full().find("line 1, column"), std::string::npos) << garbage.error().full();
  EXPECT_EQ(tree(root_).size(), before.size() + 1);  // the snapshot put there, nothing written
  // One that cannot be read at all: a folder where the file should be.
  fs::create_directory(history() / "folder.json");
  // Opening a folder for reading can succeed on Linux while reading from it fails, so the error
  // has to be taken from the read as well.
  auto unreadable = store.restore("folder", "alice");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().full(), "history entry folder: Is a directory");
}

TEST_F(StoreTest, RestoreKeepsThePreviousDocumentFirst) {
  ConfigStore store(path_);
  const std::string old_id = (*store.save(with_port(8100), "a", "web"))->id;
  ASSERT_TRUE(store.save(with_port(8200), "a", "web").ok());
  // Taken before the restore, to compare byte for byte with the pre-restore snapshot below.
  const std::string on_disk = slurp(path_);

  auto restored = store.restore(old_id, "alice");
  ASSERT_TRUE(restored.ok()) << restored.error().full();
  EXPECT_EQ(restored->web.port, 8100);
  EXPECT_EQ(config::Config::load(path_)->web.port, 8100);

  const auto listed = store.history();
  // Two saves, the pre-restore snapshot and the restored document, which gets an entry of its own
  // and does not reuse the old one.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].origin, "restore " + old_id);
  EXPECT_EQ(listed[0].actor, "alice");
  EXPECT_EQ(listed[1].origin, "pre-restore");
  EXPECT_EQ(listed[1].actor, "alice");
  EXPECT_EQ(slurp(history() / (listed[1].id + ".json")), on_disk);
}

// ---- Backups

class BackupTest : public StoreTest {
 protected:
  // Builds the text by hand, so a test can leave out a member or give it the wrong type, which a
  // BackupDoc could not express.
  static std::string doc(const std::string& members) { return "{" + members + "}"; }
  static std::string valid_config() { return config::Config{}.to_compact(); }
};

TEST_F(BackupTest, RefusalsOfTheReader) {
  ConfigStore store(path_);
  ASSERT_TRUE(store.save(with_port(8100), "a", "web").ok());
  const std::string cfg = valid_config();
  // Only the start of the message is compared, which leaves the details of the JSON reader's own
  // errors open.
  struct Row {
    std::string text;
    std::string error;  // the start of the refusal
  };
  // The rows follow the order of the checks: JSON, object, version, app, config object, the full
  // read and then validation. A row is sound up to the step it tests, so moving a check changes
  // which message a user sees. A version must be a whole number of at least zero before it is
  // compared with the supported one.
  const Row rows[] = {
      {"{\"version\": 1,", "not a JSON document: "},
      {"[1, 2]", "not a backup document (expected an object)"},
      {doc(R"("app":"quorvel","config":{})"), "not a backup document (no version)"},
      {doc(R"("version":"1","app":"quorvel","config":{})"), "not a backup document (no version)"},
      {doc(R"("version":-1,"app":"quorvel","config":{})"), "not a backup document (no version)"},
      // JSON's -0 is zero: a version, if not one this build reads.
      {doc(R"("version":-0,"app":"quorvel","config":{})"),
       "backup version 0 is not supported (this build writes version 1)"},
      {doc(R"("version":1.5,"app":"quorvel","config":{})"), "not a backup document (no version)"},
      {doc(R"("version":2,"app":"quorvel","config":{})"),
       "backup version 2 is not supported (this build writes version 1)"},
      {doc(R"("version":1,"app":"other","config":{})"), "not an quorvel backup"},
      {doc(R"("version":1,"config":{})"), "not an quorvel backup"},
      {doc(R"("version":1,"app":"quorvel","config":[])"), "backup has no config object"},
      {doc(R"("version":1,"app":"quorvel")"), "backup has no config object"},
      {doc(R"("version":1,"app":"quorvel","host":5,"config":{})"), "backup document does not parse: invalid type"},
      {doc(R"("version":1,"app":"quorvel","config":{"channels":[{"id":1},{"name":7}]})"),
       "backup document does not parse: "},
      {doc(R"("version":1,"app":"quorvel","config":{"web":{"port":0}})"),
       "backup config is not valid: web port must be 1..65535"},
  };
  const auto before = tree(root_);
  for (const auto& row : rows) {
    auto parsed = store.parse_backup(row.text);
    ASSERT_FALSE(parsed.ok()) << row.text;
    EXPECT_EQ(parsed.error().full().rfind(row.error, 0), 0u) << row.text << " gave " << parsed.error().full();
    // The same text goes through the restoring call too, which must refuse it before it writes
    // anything.
    EXPECT_FALSE(store.restore_backup(row.text, true, "alice").ok());
  }
  EXPECT_EQ(tree(root_), before);
}

TEST_F(BackupTest, ConfigThatReadsOnlyAfterMigrationIsRefusedAsConfig) {
  ConfigStore store(path_);
  // A channel id that counts as used, then fails the 32-bit read.
  auto parsed = store.parse_backup(doc(R"("version":1,"app":"quorvel","config":{"channels":[{"id":4294967296}]})"));
  ASSERT_FALSE(parsed.ok());
  // Whichever step refuses the id, the message must begin by naming the backup, so that the user
  // does not look for the fault in the config on disk.
  EXPECT_EQ(parsed.error().full().rfind("backup", 0), 0u) << parsed.error().full();
  // A legacy single-channel document is brought into shape.
  auto legacy = store.parse_backup(doc(R"("version":1,"app":"quorvel","config":{"ndi":{"receiver_name":"R"}})"));
  ASSERT_TRUE(legacy.ok()) << legacy.error().full();
  ASSERT_EQ(legacy->config.channels.size(), 1u);
  EXPECT_EQ(legacy->config.channels[0].ndi.receiver_name, "R");
}

TEST_F(BackupTest, ExportAndReadBack) {
  ConfigStore store(path_);
  const BackupDoc backup = store.backup(with_port(8123));
  EXPECT_EQ(backup.version, 1u);
  EXPECT_EQ(backup.app, "quorvel");
  EXPECT_EQ(backup.app_version, "0.11.0");
  EXPECT_TRUE(std::regex_match(backup.exported_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE(backup.host.empty());
  const std::string text = backup.to_pretty();
  // Pins the order of the keys as well as their values, with the members that identify the backup
  // ahead of the config.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"app\": \"quorvel\",\n  \"app_version\": \"0.11.0\",\n  \"exported_at\": ", 0),
            0u);
  auto parsed = store.parse_backup(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().full();
  // The whole document is compared, so a member lost in writing or reading is noticed even if no
  // line above names it.
  EXPECT_EQ(*parsed, backup);

  // A backup saved to a file is its owner's alone.
  const fs::path file = root_ / "download.json";
  ASSERT_TRUE(save_backup(backup, file.string()).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(slurp(file), text);
}

// A backup from another machine: everything from it, or everything but
// this machine's own settings.
TEST_F(BackupTest, RestoreWithAndWithoutLocalSettings) {
  ConfigStore store(path_);
  // The three settings changed here show what counts as local: the web port and the receiver and
  // instance names. The channel's display name is not among them and is expected to come from the
  // backup.
  config::Config local = with_port(8100);
  local.channels[0].ndi.receiver_name = "local-rx";
  local.redundancy.instance_name = "here";
  ASSERT_TRUE(store.save(local, "a", "web").ok());

  config::Config remote = with_port(8200);
  remote.channels[0].name = "Remote";
  remote.channels[0].ndi.receiver_name = "remote-rx";
  remote.redundancy.instance_name = "there";
  BackupDoc backup = store.backup(remote);
  // The host and time are set by hand because they become part of the history entry's origin,
  // which is compared as exact text below.
  backup.host = "studio-b";
  backup.exported_at = "2026-03-02T09:05:03Z";
  const std::string text = backup.to_pretty();

  auto kept = store.restore_backup(text, true, "alice");
  ASSERT_TRUE(kept.ok()) << kept.error().full();
  EXPECT_EQ(kept->web.port, 8100);
  EXPECT_EQ(kept->channels[0].ndi.receiver_name, "local-rx");
  EXPECT_EQ(kept->redundancy.instance_name, "here");
  EXPECT_EQ(kept->channels[0].name, "Remote");
  // What the call returns must be what was written, since a caller goes on with the returned
  // config without reading the file again.
  EXPECT_EQ(*config::Config::load(path_), *kept);
  EXPECT_EQ(origins(store), (std::vector<std::string>{"backup from studio-b (2026-03-02T09:05:03Z)", "pre-restore", "web"}));

  auto whole = store.restore_backup(text, false, "alice");
  ASSERT_TRUE(whole.ok());
  // Without the local settings nothing of this machine's document is mixed in, so the result
  // equals the config that was exported.
  EXPECT_EQ(*whole, remote);
  EXPECT_EQ(*config::Config::load(path_), remote);
  // Three entries from before, plus a pre-restore snapshot and the restored document.
  EXPECT_EQ(store.history().size(), 5u);
  EXPECT_EQ(store.history()[0].actor, "alice");
}

TEST_F(BackupTest, BackupWithoutHostAndTimeRestores) {
  ConfigStore store(path_);
  ASSERT_TRUE(store.save(with_port(8100), "a", "web").ok());
  // Host and export time may be absent and then read as empty strings. The origin keeps its fixed
  // text around them, which explains the double space and the empty brackets below.
  auto restored = store.restore_backup(doc(R"("version":1,"app":"quorvel","config":)" + valid_config()), false, "bob");
  ASSERT_TRUE(restored.ok()) << restored.error().full();
  EXPECT_EQ(store.history()[0].origin, "backup from  ()");
}

TEST_F(BackupTest, MergedDocumentThatNoLongerValidatesTouchesNothing) {
  // This machine's port is one the validator refuses; the backup alone is fine.
  ConfigStore store(path_, [](const config::Config& c) -> result::Status {
    if (c.web.port == 9999) return result::Error("web: port 9999 is reserved");
    return result::ok();
  });
  // A plain save does not apply the validator, which is how a refused port gets onto the disk
  // here.
  ASSERT_TRUE(store.save(with_port(9999), "a", "web").ok());
  const auto before = tree(root_);
  // The backup has port 8200 and passes alone. Keeping local settings then puts 9999 back, so the
  // merged document needs a validation of its own before the pre-restore snapshot is made.
  auto restored = store.restore_backup(store.backup(with_port(8200)).to_pretty(), true, "alice");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().full(), "restored config is not valid: web: port 9999 is reserved");
  EXPECT_EQ(tree(root_), before);
}

TEST_F(BackupTest, UnloadableFileMakesKeepLocalHaveNoEffect) {
  ConfigStore store(path_);
  // A file that does not load has no settings to keep and nothing worth a snapshot, yet it must
  // not block the restore that would repair it. The port therefore comes from the backup although
  // local settings were asked for.
  put(path_, "{ broken");
  auto restored = store.restore_backup(store.backup(with_port(8200)).to_pretty(), true, "alice");
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->web.port, 8200);
  EXPECT_EQ(origins(store).size(), 1u);  // no pre-restore snapshot
}

TEST_F(BackupTest, ResetWithAndWithoutLocalSettings) {
  ConfigStore store(path_);
  config::Config local = with_port(8100);
  local.channels[0].name = "Studio";
  local.clips.dir = "/srv/clips";
  ASSERT_TRUE(store.save(local, "a", "web").ok());

  auto kept = store.reset(true, "alice");
  ASSERT_TRUE(kept.ok());
  // The port and the clips folder belong to the machine and stay, while the channel name "Studio"
  // goes back to its default.
  EXPECT_EQ(kept->web.port, 8100);
  EXPECT_EQ(kept->clips.dir, "/srv/clips");
  EXPECT_EQ(kept->channels[0].name, "Channel 1");
  EXPECT_EQ(*config::Config::load(path_), *kept);

  auto plain = store.reset(false, "alice");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, config::Config{});
  EXPECT_EQ(*config::Config::load(path_), config::Config{});
  EXPECT_EQ(origins(store), (std::vector<std::string>{"reset", "pre-restore", "reset (keep local)", "pre-restore", "web"}));

  // Nothing loadable on disk: the defaults, and no pre-restore snapshot.
  put(path_, "not json");
  auto fresh = store.reset(true, "alice");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, config::Config{});
  // The origin records what was asked for, even though there was nothing to keep. The entry after
  // it is the earlier reset, which shows that no pre-restore snapshot was made in between.
  EXPECT_EQ(store.history()[0].origin, "reset (keep local)");
  EXPECT_EQ(store.history()[1].origin, "reset");
}

// ---- Crash safety

// Whatever moment the process dies at, the index and every snapshot on disk
// read back, and the index names only files that exist.
void check_disk(const std::string& config_path, const fs::path& folder) {
  // Neither the file nor the folder has to exist, because a process can be killed before its first
  // save has got that far.
  if (fs::exists(config_path)) {
    auto config = config::Config::load(config_path);
    // A fatal check in a helper only leaves the helper. The caller has to look at
    // HasFatalFailure() to stop as well.
    ASSERT_TRUE(config.ok()) << config.error().full();
  }
  if (!fs::exists(folder)) return;
  const fs::path index_path = folder / "index.json";
  if (fs::exists(index_path)) {
    auto value = json::parse(*files::read_all(index_path.string()));
    ASSERT_TRUE(value.ok()) << value.error().full();
    auto index = record::from_value<Index>(*value);
    ASSERT_TRUE(index.ok()) << index.error().full();
    for (const auto& e : index->entries) EXPECT_TRUE(fs::exists(folder / (e.id + ".json"))) << e.id;
  }
  // Goes through the folder and not the index, to reach snapshots that were written before a crash
  // kept them from being listed.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Skips the index and the temporary files. Those begin with a dot and may be cut short, which
    // is allowed.
    if (!name.starts_with("quorvel-")) continue;
    auto snapshot = config::Config::load(entry.path().string());
    ASSERT_TRUE(snapshot.ok()) << name << ": " << snapshot.error().full();
  }
}

TEST_F(StoreTest, KilledWhileSavingLeavesEveryFileReadable) {
  // The loop ends at whichever comes first: enough completed saves, enough kills or the deadline.
  // A slow machine therefore ends the test sooner instead of failing it.
  constexpr int kSaves = 200;
  constexpr int kMaxKills = 300;
  const auto deadline = steady_clock::now() + seconds(120);
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  // The seed is added to every failure message, so the same series of delays can be tried again,
  // although the scheduler still decides where each kill lands.
  SCOPED_TRACE("seed " + std::to_string(seed));

  int saves = 0;
  int kills = 0;
  while (saves < kSaves && kills < kMaxKills && steady_clock::now() < deadline) {
    // The child sends one byte through the pipe after each completed save. The bytes outlive the
    // child, so the parent can count its saves after the kill.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The child must never leave this block. Returning would run the rest of the test and the
      // fixture's clean-up in a second process and delete the folder under the parent.
      ConfigStore store(path_, [](const config::Config&) { return result::ok(); });
      for (int i = 0;; ++i) {
        // Port and name length change with every round, so documents of different sizes replace
        // each other and a partly overwritten file would not read back.
        config::Config c = with_port(static_cast<std::uint16_t>(1000 + i % 60000), 5);
        c.channels[0].name = std::string(1 + i % 20, 'n');
        // _exit ends the process without running exit handlers or flushing buffers copied from the
        // parent. The codes 2 and 3 tell a failed save from a failed write to the pipe.
        if (!store.save(c, "child", "system").ok()) ::_exit(2);
        if (::write(pipe_fds[1], "s", 1) != 1) ::_exit(3);
      }
    }
    ::close(pipe_fds[1]);
    // A delay of 0 to 20 ms spreads the kills over start-up, the writes and the renames. The
    // parent closed its copy of the write end first, as the read loop below would otherwise never
    // see the end of the pipe.
    std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended through _exit had a failed save, which is an error and must not be
    // counted as a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << status;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) saves += static_cast<int>(n);
    ::close(pipe_fds[0]);
    ++kills;
    check_disk(path_, history());
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(kills, 1);
  // The history goes on after the crashes.
  ConfigStore store(path_);
  // Uses the children's limit of 5, so this save has to clear away what the killed processes left
  // beyond it.
  auto saved = store.save(with_port(8080, 5), "a", "web");
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ(store.history()[0], **saved);
  check_disk(path_, history());
  std::cout << "saves " << saves << ", kills " << kills << "\n";
  // What the crashes left is gone with that save: no temporary file of a
  // dead process, and no more snapshots than the history keeps.
  std::size_t snapshots = 0;
  // Temporary files lie beside the file they are meant to replace, so both folders have to be
  // searched.
  for (const fs::path& folder : {fs::path(path_).parent_path(), history()}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      snapshots += name.starts_with("quorvel-") ? 1 : 0;
    }
  }
  // A loaded machine may have let fewer saves than that through, so the
  // bound is all that holds.
  EXPECT_LE(snapshots, 5u);
}

TEST_F(StoreTest, ASaveClearsWhatCrashesLeftAndOnlyThat) {
  // A process that has ended: its temporary files are stale.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  // Waiting removes the dead child from the process table. Until then its process id would still
  // exist and its files could pass for those of a live writer.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead);
  // The parent of the test process is certainly another process and still running, so its id
  // stands for a second writer at work.
  const std::string alive = std::to_string(::getppid());
  const fs::path site = fs::path(path_).parent_path();
  // A temporary name carries the target file, the writer's process id and a counter. The store may
  // remove one only if the target is its own and the process is gone, and these files vary both
  // conditions.
  put(site / (".quorvel.json.tmp-" + gone + "-0"), "cut");
  put(site / (".quorvel.json.tmp-" + alive + "-0"), "a live writer's");
  put(site / (".other.json.tmp-" + gone + "-0"), "not the store's");
  put(history() / (".index.json.tmp-" + gone + "-3"), "cut");
  put(history() / (".quorvel-20260101-000000-7.json.tmp-" + gone + "-1"), "cut");
  // Thirty snapshots that no index mentions, as after crashes between writing a snapshot and
  // listing it. They count towards the limit of 10 on files.
  for (int seq = 0; seq < 30; ++seq) put(history() / ("quorvel-20260101-000000-" + std::to_string(seq) + ".json"), "{}");
  put(history() / "notes.json", "not a snapshot");

  ConfigStore store(path_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.save(with_port(8100 + i, 10), "a", "web").ok());

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(site)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"quorvel.json", ".quorvel.json.tmp-" + alive + "-0",
                                          ".other.json.tmp-" + gone + "-0", "config-history"}));
  names.clear();
  for (const auto& e : fs::directory_iterator(history())) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 12u);  // 10 snapshots, the index and the foreign file
  EXPECT_EQ(names.count("notes.json"), 1u);
  // Clearing the unlisted snapshots must not take a file that an index entry still names.
  for (const auto& e : store.history()) EXPECT_EQ(names.count(e.id + ".json"), 1u) << e.id;
  // The folder holds ten snapshots, but only the three new saves are listed. The other seven are
  // left-over files within the limit.
  EXPECT_EQ(store.history().size(), 3u);
}

TEST_F(StoreTest, FoldersAreTheOwnersAlone) {
  // With an empty mask the folder gets exactly the mode the store asks for. A usual mask such as
  // 022 could hide a mode that is too wide.
  const mode_t before = ::umask(0);
  ConfigStore store(path_);
  // The result is kept and checked only after the mask is put back, because a fatal check here
  // would leave the whole test process with the empty mask.
  const bool saved = store.save(with_port(8100), "a", "web").ok();
  ::umask(before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode_of(history()), 0700u);
}

TEST_F(StoreTest, AFailedSaveNamesTheFileAndTheStep) {
  // The error names the target, the failed step and the temporary file, followed by the system's
  // reason. Process id and counter vary between runs, hence the pattern.
  ConfigStore nowhere((root_ / "missing" / "quorvel.json").string());
  const auto missing = nowhere.save(config::Config{}, "a", "web");
  ASSERT_FALSE(missing.ok());
  const std::string file = (root_ / "missing" / "quorvel.json").string();
  EXPECT_TRUE(std::regex_match(missing.error().full(),
                               std::regex("write " + file + ": creating the temporary file " +
                                          (root_ / "missing").string() +
                                          R"(/\.quorvel\.json\.tmp-\d+-\d+: No such file or directory)")))
      << missing.error().full();

  // A folder where the file should be: the rename over it fails.
  fs::create_directories(path_);
  const auto renamed = ConfigStore(path_).save(config::Config{}, "a", "web");
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(std::regex_match(renamed.error().full(),
                               std::regex("write " + path_ + ": renaming the temporary file " +
                                          (root_ / "site").string() +
                                          R"(/\.quorvel\.json\.tmp-\d+-\d+ over it: Is a directory)")))
      << renamed.error().full();
  // A rename that fails must also remove the temporary file it was to move, as this process is
  // still alive and the file would not count as stale.
  for (const auto& e : fs::directory_iterator(root_ / "site")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

TEST_F(StoreTest, ANonFiniteFloatIsNeverWritten) {
  ConfigStore store(path_);
  ASSERT_TRUE(store.save(with_port(8100), "a", "web").ok());
  const auto before = tree(root_);
  config::Config bad = with_port(8200);
  // JSON has no way to write NaN or infinity, so such a number has to be stopped before any file
  // is opened.
  bad.channels[0].delay.dump_seconds = std::numeric_limits<double>::quiet_NaN();
  const std::string refusal = "channels.0.delay.dump_seconds must be a finite number";
  const auto saved = store.save(bad, "a", "web");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().full(), refusal);
  EXPECT_EQ(store.snapshot(bad, "a", "web").error().full(), refusal);
  BackupDoc backup = store.backup(bad);
  // The message gives the path from the root of the document being written, so inside a backup the
  // same field gets "config." in front.
  EXPECT_EQ(save_backup(backup, (root_ / "backup.json").string()).error().full(), "config." + refusal);
  bad.channels[0].delay.dump_seconds = std::numeric_limits<double>::infinity();
  // The config's own save refuses as well, which covers callers that write the file without the
  // store.
  EXPECT_EQ(bad.save(path_).error().full(), refusal);
  EXPECT_EQ(tree(root_), before);
}

// The restore of a backup file reads only a regular file of at most 16 MiB,
// and every refusal names the file.
TEST_F(BackupTest, ABackupFileIsReadOnlyWhenItIsARegularFileWithinTheBound) {
  ConfigStore store(path_);
  const fs::path file = root_ / "backup.json";
  ASSERT_TRUE(save_backup(store.backup(with_port(8124)), file.string()).ok());
  auto text = read_backup_file(file.string());
  ASSERT_TRUE(text.ok()) << text.error().full();
  EXPECT_EQ(*text, slurp(file));

  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = root_ / "huge.json";
  {
    std::ofstream out(huge, std::ios::binary);
    // Seeking past the end and writing one byte makes a file of the bound plus one byte without
    // storing all of it, so the test stays quick.
    out.seekp(static_cast<std::streamoff>(kMaxBackupFile));
    out.put('}');  // one byte past the bound, the rest a hole
  }
  const fs::path exact = root_ / "exact.json";
  fs::copy_file(huge, exact);
  // Cutting the copy by its last byte leaves exactly the bound, the largest size that is accepted.
  fs::resize_file(exact, kMaxBackupFile);

  struct Case {
    std::string path;
    std::string error;
  };
  // The two special files must be refused by their type before any read. A size limit alone would
  // not do, since neither has a meaningful size to compare.
  const Case cases[] = {
      {fifo.string(), fifo.string() + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {huge.string(), huge.string() + ": larger than 16 MiB"},
      {(root_ / "missing.json").string(), (root_ / "missing.json").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    // A FIFO without a writer or /dev/zero read would never return.
    const auto read = read_backup_file(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().full(), c.error);
  }
  // Exactly the bound is still read.
  EXPECT_EQ(read_backup_file(exact.string()).value().size(), kMaxBackupFile);
}

}  // namespace
}  // namespace quorvel::store
