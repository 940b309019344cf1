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

}  // namespace
}  // namespace quorvel::files
