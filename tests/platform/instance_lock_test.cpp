#include "platform/instance_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/test_util.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// A process of its own that takes the lock of `config_path` and holds it
// until it is killed. Ready once it holds it.
class Holder {
 public:
  explicit Holder(const std::string& config_path) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto lock = InstanceLock::take(config_path);
      const char held = lock && lock->held() ? 'y' : 'n';
      (void)!::write(fds[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char held = 0;
    EXPECT_EQ(::read(fds[0], &held, 1), 1);
    ::close(fds[0]);
    held_ = held == 'y';
  }
  ~Holder() { kill(); }

  pid_t pid() const { return pid_; }
  bool held() const { return held_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Whether a process of its own gets the lock: 0 when it does, 1 when it is
// refused as running elsewhere, 2 when nothing could be held.
int try_in_child(const std::string& config_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = InstanceLock::take(config_path);
    ::_exit(!lock ? 1 : lock->held() ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneHolderPerFolderNamedInTheRefusal) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  {
    auto lock = InstanceLock::take(config);
    ASSERT_TRUE(lock) << lock.error().full();
    ASSERT_TRUE(lock->held()) << lock->problem();
    EXPECT_EQ(lock->path(), dir / "quorvel.lock");
    EXPECT_EQ(*files::read_all(lock->path()), fmt::format("{}\n", ::getpid()));
    // Another process, by any name of the folder, or with another document in it.
    for (const std::string& other : {config, dir.path().string() + "/./quorvel.json", dir / "other.json"}) {
      EXPECT_EQ(try_in_child(other), 1) << other;
    }
  }
  EXPECT_EQ(try_in_child(config), 0);  // let go with the object

  Holder holder(config);
  ASSERT_TRUE(holder.held());
  auto refused = InstanceLock::take(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), fmt::format("already running, pid {}, on {} — one quorvel per configuration folder",
                                                holder.pid(), dir.path().string()));
}

TEST(InstanceLock, AHolderKilledLeavesAFileThatBlocksNothing) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  Holder holder(config);
  ASSERT_TRUE(holder.held());
  const std::string left = fmt::format("{}\n", holder.pid());
  holder.kill();
  EXPECT_EQ(*files::read_all(dir / "quorvel.lock"), left);  // the file stays behind
  auto lock = InstanceLock::take(config);
  ASSERT_TRUE(lock) << lock.error().full();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(*files::read_all(dir / "quorvel.lock"), fmt::format("{}\n", ::getpid()));
}

TEST(InstanceLock, AMissingFolderIsMadeAndAnUnopenableFileHoldsNothing) {
  test::TempDir dir;
  auto made = InstanceLock::take(dir / "new/site/quorvel.json");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->held());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "new/site/quorvel.lock"));

  // A folder where the file goes: no lock, and the reason.
  fs::create_directories(dir.path() / "odd/quorvel.lock");
  auto none = InstanceLock::take(dir / "odd/quorvel.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held());
  EXPECT_EQ(none->problem(), fmt::format("cannot open {}: Is a directory — a second start on {} is not refused",
                                         dir / "odd/quorvel.lock", dir / "odd"));
  EXPECT_EQ(try_in_child(dir / "odd/quorvel.json"), 2);
}

}  // namespace
}  // namespace quorvel::platform
