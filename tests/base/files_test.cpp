#include "base/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace quorvel::files {
namespace {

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

}  // namespace
}  // namespace quorvel::files
