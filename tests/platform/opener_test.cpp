// The desktop opener: one argument, no shell, nothing left behind.

#include "platform/opener.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "support/test_util.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Opener, HandsTheTargetAsOneArgumentWithoutAShellAndLeavesNoZombie) {
  test::TempDir dir;
  const std::string program = dir / "opener";
  const std::string seen = dir / "seen";
  // The script records its argument count and first argument, so a target passed whole leaves "1|"
  // followed by the target, while one split at its space would give a count above 1.
  ASSERT_TRUE(files::write_atomic(program, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen + "'\n"));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // A shell expanding this text would run the touch and create the file pwned; the space and the
  // semicolon would also break it into pieces.
  const std::string target = "/clips/a folder/$(touch " + (dir / "pwned") + ");x";
  ASSERT_TRUE(opener::open_with(program, target));
  ASSERT_TRUE(test::eventually([&] { return files::read_all(seen).ok(); }, 10s));
  // The script's redirection creates the file before printf fills it, so the wait above can end on
  // an empty file; this one waits for the content.
  ASSERT_TRUE(test::eventually([&] { return *files::read_all(seen) == "1|" + target; }, 10s)) << *files::read_all(seen);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // The reaper collected it: no child of this process is left to wait for.
  EXPECT_TRUE(test::eventually([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 10s));
}

TEST(Opener, RefusesATargetThatCouldReadAsAnOptionAndReportsAMissingProgram) {
  struct Case {
    std::string program, target, error;
  };
  // The first two errors name the target; in the third, /tmp passes as an absolute path and the
  // error names the program.
  for (const Case& c : {
           Case{"xdg-open", "--version", "open: --version: not an absolute path or an address"},
           Case{"xdg-open", "clips", "open: clips: not an absolute path or an address"},
           Case{"/nonexistent/opener", "/tmp", "open: /nonexistent/opener: No such file or directory"},
       }) {
    const auto s = opener::open_with(c.program, c.target);
    ASSERT_FALSE(s) << c.target;
    EXPECT_EQ(s.error().full(), c.error);
  }
}

}  // namespace
}  // namespace quorvel
