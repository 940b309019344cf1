/*
 * Runs the file helpers against real files, folders, links and a FIFO in a temporary folder, so
 * modes and error texts come from the running system. The usual path is to set a scene with
 * write_atomic, make the call under test, then look at the result through read_all, mode_of or the
 * error's full text. After a refusal several tests also check that the files involved are as they
 * were. Error texts are compared whole, so rewording one in the helpers breaks these tests.
 */
#include "base/files.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace quorvel::files {
namespace {

// Follows links, so for a link it gives the target's mode. The mask drops the file type and keeps
// the permission bits with setuid, setgid and sticky. If stat fails, the zeroed struct yields 0,
// which no test here expects.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WriteAtomic, ModesOfNewAndReplacedFiles) {
  test::TempDir dir;
  const std::string path = dir / "file.txt";

  WriteOptions private_file;
  private_file.new_mode = 0600;
  ASSERT_TRUE(write_atomic(path, "one", private_file));
  EXPECT_EQ(mode_of(path), 0600u);

  // An existing file keeps its mode...
  ::chmod(path.c_str(), 0644);
  // private_file still asks for 0600 here, yet 0644 has to survive: new_mode alone counts only
  // when the file is created.
  ASSERT_TRUE(write_atomic(path, "two", private_file));
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(read_all(path).value(), "two");

  // ...unless the new mode is forced on it.
  private_file.force_mode = true;
  ASSERT_TRUE(write_atomic(path, "three", private_file));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_all(path).value(), "three");
}

TEST(RenameNoReplace, TakesAFreeNameAndNeverAnExistingOne) {
  test::TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "a.part", "new"));
  ASSERT_TRUE(write_atomic(dir / "taken", "old"));

  // The refusal must leave both names as they were; a plain rename would silently replace the
  // target.
  const auto refused = rename_no_replace(dir / "a.part", dir / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "File exists");
  EXPECT_EQ(read_all(dir / "taken").value(), "old");
  EXPECT_EQ(read_all(dir / "a.part").value(), "new");

  ASSERT_TRUE(rename_no_replace(dir / "a.part", dir / "a"));
  EXPECT_EQ(read_all(dir / "a").value(), "new");
  EXPECT_FALSE(read_all(dir / "a.part"));
  EXPECT_EQ(rename_no_replace(dir / "missing", dir / "b").error().full(), "No such file or directory");
}

TEST(WriteAtomic, ALinkInTheWayIsRefusedUnlessFollowingIsAsked) {
  test::TempDir dir;
  const std::string target = dir / "target";
  const std::string link = dir / "link";
  ASSERT_TRUE(write_atomic(target, "old"));
  std::filesystem::create_symlink(target, link);

  const auto refused = write_atomic(link, "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "write " + link + ": " + link + " is a symbolic link (not followed)");
  EXPECT_EQ(read_all(target).value(), "old");
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  WriteOptions follow;
  follow.follow_link = true;
  ASSERT_TRUE(write_atomic(link, "new", follow));
  EXPECT_EQ(read_all(target).value(), "new");
  // The new text went through the link into the target. Renaming a fresh file over the link's own
  // name would have lost the link.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(OpenAppend, CreatesAppendsAndNeverFollowsALink) {
  test::TempDir dir;
  const std::string path = dir / "log";
  // The second round opens the file the first one made, so a missing append mode would write "two"
  // over "one" at offset 0. Both lines are four bytes long, which the write below counts on.
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = open_append(path, 0640);
    ASSERT_TRUE(fd) << fd.error().full();
    ASSERT_EQ(::write(*fd, line, 4), 4);
    ::close(*fd);
  }
  EXPECT_EQ(read_all(path).value(), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0640u);

  const std::string link = dir / "planted";
  std::filesystem::create_symlink(path, link);
  const auto refused = open_append(link, 0640);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), link + " is a symbolic link (not followed)");
  EXPECT_EQ(open_append(dir / "missing/log", 0640).error().full(),
            "open " + dir / "missing/log" + ": No such file or directory");
}

TEST(CreatePrivateDirs, OwnerOnlyWhateverTheUmaskAndNeverALink) {
  test::TempDir dir;
  // The umask belongs to the whole process. At 0 it masks nothing, so 0700 must come from the
  // function's own request; it is put back before the first assertion, which may leave the test
  // early.
  const mode_t old = ::umask(0);
  const auto made = create_private_dirs(dir / "a/b/c");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().full();
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / folder), 0700u) << folder;

  // An existing folder keeps its mode.
  ::chmod((dir / "a").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(dir / "a/b"));
  EXPECT_EQ(mode_of(dir / "a"), 0755u);

  // A link in place of the folder is refused, wherever it points.
  std::filesystem::create_directory_symlink(dir / "a", dir / "planted");
  const auto refused = create_private_dirs(dir / "planted");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "create " + dir / "planted" + ": " + dir / "planted" + " is a symbolic link (not followed)");
  ASSERT_TRUE(write_atomic(dir / "file", "x"));
  EXPECT_EQ(create_private_dirs(dir / "file").error().full(), "create " + dir / "file" + ": not a folder");
}

// A file a person names is read only when it is a regular file within the
// bound: a FIFO without a writer, a device or a folder is refused before a
// byte is read, so none of them can hold the caller.
TEST(ReadRegular, TakesRegularFilesWithinTheBoundOnly) {
  test::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string exact = dir / "exact";
  const std::string over = dir / "over";
  const std::string empty = dir / "empty";
  ASSERT_TRUE(write_atomic(exact, std::string(4096, 'x')));
  // One byte past the 4096 used below, while the file before it fills the bound exactly and must
  // still be read.
  ASSERT_TRUE(write_atomic(over, std::string(4097, 'x')));
  ASSERT_TRUE(write_atomic(empty, ""));

  struct Case {
    std::string path;
    const char* error;  // null: read whole
  };
  const Case cases[] = {
      {exact, nullptr},
      {empty, nullptr},
      {over, "larger than 4 KiB"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir.path().string(), "not a regular file"},
      {dir / "missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto read = read_regular(c.path, 4096);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().full();
      EXPECT_EQ(*read, read_all(c.path).value()) << c.path;
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().full(), c.error) << c.path;
    }
  }
  // The bound in its largest whole unit.
  EXPECT_EQ(read_regular(over, std::size_t{16} << 20).value().size(), 4097u);
  // 4000 is no whole number of KiB, so the text falls back to bytes; 1 << 10 is exactly 1 KiB.
  EXPECT_EQ(read_regular(over, 4000).error().full(), "larger than 4000 bytes");
  EXPECT_EQ(read_regular(over, std::size_t{1} << 10).error().full(), "larger than 1 KiB");
}

TEST(Stamp, ChangesWithEveryReplacementAndIsAbsentForAMissingFile) {
  test::TempDir dir;
  const std::string path = dir / "index.json";
  EXPECT_FALSE(stamp(path).has_value());
  ASSERT_TRUE(write_atomic(path, "one"));
  const auto first = stamp(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(stamp(path), first);  // unchanged: the same stamp
  EXPECT_EQ(first->size, 3u);
  // The same size written again: another file in its place.
  ASSERT_TRUE(write_atomic(path, "two"));
  // Both texts have three bytes, so the size cannot tell them apart and something else in the
  // stamp has to differ.
  EXPECT_NE(stamp(path), first);
}

}  // namespace
}  // namespace quorvel::files
