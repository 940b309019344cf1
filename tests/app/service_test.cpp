/*
 * Drives the service commands against a fake service manager and compares printed texts, error
 * texts and the unit file word for word. A fixture test sends an action through act() to
 * dispatch(), then reads the result from the string stream and from what the fake recorded: calls,
 * files, enabled and active state. The configuration document goes to a real temporary folder. The
 * fake keeps its state between actions of one test, so their order matters. The tests without the
 * fixture check quoting and path helpers directly.
 */
#include "app/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/store.hpp"
#include "support/fake_service_manager.hpp"
#include "support/test_util.hpp"

namespace quorvel::service {
namespace {

namespace sd = platform::systemd;

class ServiceTest : public ::testing::Test {
 protected:
  // dispatch() has no parameter for the manager, so the fake has to be in place before the first
  // action and is taken out again after each test.
  void SetUp() override { sd::set_manager(fake_); }
  void TearDown() override { sd::set_manager(nullptr); }

  // Runs one action; what it printed.
  result::Status act(const std::string& action, bool no_start = false, Runner runner = {}) {
    // Empties the stream first, so printed() holds the text of the latest action alone; the exact
    // comparisons after a second action depend on it.
    out_.str("");
    return dispatch(action, path_, no_start, std::move(runner), out_);
  }
  std::string printed() const { return out_.str(); }
  // at() throws when no unit was written, which fails the test instead of comparing against an
  // empty text.
  const std::string& unit() { return fake_->files.at(std::string(sd::kUnitPath)); }
  // Compares the first word of each recorded call whole, so a "restart" would not count as
  // "start".
  bool called(const std::string& verb) const {
    for (const auto& c : fake_->calls) {
      if (c.at(0) == verb) return true;
    }
    return false;
  }

  std::shared_ptr<test::FakeServiceManager> fake_ = std::make_shared<test::FakeServiceManager>();
  test::TempDir dir_;
  // The space in the folder name makes quoting matter in the unit, and the folder does not exist
  // yet, so install has to create it.
  std::string path_ = dir_ / "data dir/quorvel.json";
  std::ostringstream out_;
};

TEST_F(ServiceTest, InstallWritesTheMissingDocumentAndAQuotedUnitThenStartsUnlessAsked) {
  ASSERT_TRUE(act("install", /*no_start=*/true));
  EXPECT_EQ(printed(), "wrote default configuration to " + path_ +
                           "\nservice 'quorvel' installed (systemd unit quorvel.service, enabled at boot, restarts "
                           "after a failure) — config " + path_ + "\n");
  auto loaded = config::Config::load(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, config::Config{});
  // Writing the default document also leaves one history entry, marked with the action that caused
  // it.
  auto history = store::ConfigStore(path_).history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].origin, "install");

  // The match runs to the line end, so an extra argument or a path split at its space would fail
  // here.
  EXPECT_NE(unit().find("ExecStart=\"" + sd::own_executable() + "\" \"service\" \"run\" \"--config\" \"" + path_ + "\"\n"),
            std::string::npos)
      << unit();
  EXPECT_NE(unit().find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit().find("Description=quorvel — NDI ⇄ SRT encoder, decoder and delay\n"), std::string::npos);
  EXPECT_TRUE(fake_->enabled);
  EXPECT_FALSE(called("start"));

  // Again, on an installed service: the document stays, the unit is
  // rewritten and the service started.
  ASSERT_TRUE(config::Config{}.save(path_));
  // A marker text makes the rewrite visible: an install that skipped an existing unit would leave
  // "stale" behind.
  fake_->files[std::string(sd::kUnitPath)] = "stale";
  ASSERT_TRUE(act("install"));
  EXPECT_EQ(printed().find("wrote default"), std::string::npos);
  EXPECT_NE(unit(), "stale");
  EXPECT_TRUE(printed().ends_with("\nservice 'quorvel' started\n")) << printed();
  EXPECT_EQ(fake_->active, "active");
}

// systemd starts a system service in the root folder by default, so a relative path in the unit
// would point elsewhere. Here "rel/quorvel.json", given from the "work" folder, has to come out as
// the full path below "work".
TEST_F(ServiceTest, TheUnitNamesTheConfigurationByItsFullPath) {
  std::filesystem::create_directories(dir_ / "work");
  std::filesystem::current_path(dir_ / "work");
  path_ = "rel/quorvel.json";
  ASSERT_TRUE(act("install", true));
  EXPECT_NE(unit().find("\"--config\" \"" + (dir_ / "work/rel/quorvel.json") + "\"\n"), std::string::npos) << unit();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work/rel/quorvel.json"));
}

// Quotes and backslashes get a backslash; % and $ are doubled because systemd would otherwise
// expand them as specifiers and variables. So 100% becomes "100%%" within its quotes.
TEST(ServiceUnit, QuotesEveryWordForSystemd) {
  struct Case {
    std::string word, quoted;
  };
  for (const Case& c : {Case{"/usr/bin/quorvel", "\"/usr/bin/quorvel\""}, Case{"/a b/c", "\"/a b/c\""},
                        Case{"say \"hi\"", "\"say \\\"hi\\\"\""}, Case{"back\\slash", "\"back\\\\slash\""},
                        Case{"100%", "\"100%%\""}, Case{"$HOME", "\"$$HOME\""}}) {
    auto q = sd::exec_word(c.word);
    ASSERT_TRUE(q) << c.word;
    EXPECT_EQ(*q, c.quoted);
  }
  // Control characters are refused, not escaped. The message shows the line break as a backslash
  // and an n, which keeps the error on one line.
  auto bad = sd::exec_word("two\nlines");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "two\\nlines cannot stand in a unit file (it holds a control character)");
  // One bad argument fails the whole unit text, so no partly usable unit comes out.
  EXPECT_FALSE(sd::unit_text("/bin/q", {"--config", "a\rb"}));
}

TEST_F(ServiceTest, StatusTextsFollowTheUnitsState) {
  ASSERT_TRUE(act("status"));
  EXPECT_EQ(printed(), "service 'quorvel': not installed\n");

  ASSERT_TRUE(act("install", true));
  ASSERT_TRUE(act("status"));
  const std::string command = "\"" + sd::own_executable() + "\" \"service\" \"run\" \"--config\" \"" + path_ + "\"";
  // AutoStart shows although nothing was started: no_start leaves out the start, while the unit is
  // still enabled for boot.
  EXPECT_EQ(printed(), "service 'quorvel': Stopped — start AutoStart — " + command + "\n");

  ASSERT_TRUE(act("start"));
  EXPECT_EQ(printed(), "service 'quorvel' started\n");
  ASSERT_TRUE(act("status"));
  EXPECT_EQ(printed(), "service 'quorvel': Running (pid 4242) — start AutoStart — " + command + "\n");
}

TEST_F(ServiceTest, StartAndStopSucceedAtOnceWhenAlreadyThere) {
  ASSERT_TRUE(act("install"));
  // Drops the calls made by install, whose own "start" would otherwise satisfy called("start")
  // below.
  fake_->calls.clear();
  ASSERT_TRUE(act("start"));
  EXPECT_EQ(printed(), "service 'quorvel' started\n");
  EXPECT_FALSE(called("start"));

  ASSERT_TRUE(act("stop"));
  // The second stop finds the service inactive and still succeeds with the same text.
  ASSERT_TRUE(act("stop"));
  EXPECT_EQ(printed(), "service 'quorvel' stopped\n");
  EXPECT_EQ(fake_->active, "inactive");
}

TEST_F(ServiceTest, AStartThatNeverCompletesGivesUpAfterThirtySeconds) {
  ASSERT_TRUE(act("install", true));
  fake_->start_hangs = true;
  auto s = act("start");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "service 'quorvel' did not reach Running within 30 s");
  // A pause lies between two queries and none follows the last: 3 queries would take 2 pauses.
  EXPECT_EQ(fake_->pauses, sd::kWaitQueries - 1);
  EXPECT_EQ(printed(), "");
}

TEST_F(ServiceTest, UninstallStopsRemovesAndKeepsTheFiles) {
  ASSERT_TRUE(act("install"));
  ASSERT_TRUE(act("uninstall"));
  EXPECT_EQ(printed(), "service 'quorvel' removed (configuration and logs kept in " + (dir_ / "data dir") + ")\n");
  EXPECT_EQ(fake_->active, "inactive");
  EXPECT_FALSE(fake_->enabled);
  EXPECT_FALSE(fake_->loaded);
  EXPECT_TRUE(fake_->files.empty());
  EXPECT_TRUE(std::filesystem::exists(path_));

  // Unlike a repeated stop, a repeated uninstall is an error.
  auto again = act("uninstall");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "Unit quorvel.service not found.");
}

TEST_F(ServiceTest, RefusalsCarryTheirTexts) {
  auto unknown = act("restart");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(),
            "unknown service command 'restart' — use install | uninstall | start | stop | status | run");

  fake_->reachable = false;
  // A manager that cannot be reached is a failure, kept apart from "not installed", which status
  // reports as a success.
  auto status = act("status");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full(), "service control manager: systemctl: No such file or directory (run as root)");
}

// systemd not running: the refusal names the unit and the document that
// were written; a second try, with the document there, names the unit only.
TEST_F(ServiceTest, InstallRefusedBySystemdNamesWhatItWrote) {
  fake_->booted = false;
  auto first = act("install", true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().full(),
            "service not installed (default configuration written to " + path_ +
                "): unit written to /etc/systemd/system/quorvel.service, but systemd refused it: System has not been "
                "booted with systemd as init system (PID 1). Can't operate.\nFailed to connect to bus: Host is down");
  // The refusal undoes nothing: document and unit both stay, and the document's presence is what
  // shortens the second message.
  EXPECT_TRUE(config::Config::load(path_));
  EXPECT_EQ(fake_->files.count(std::string(sd::kUnitPath)), 1u);

  auto again = act("install", true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().full().starts_with(
      "service not installed: unit written to /etc/systemd/system/quorvel.service, but systemd refused it: System "))
      << again.error().full();
}

TEST_F(ServiceTest, RunOutsideSystemdGivesTheDispatcherErrorAndInsideRunsTheRunner) {
  bool ran = false;
  // The runner fails on purpose, so that its error can be followed through dispatch(). It counts
  // as run only if it got a stop flag that is not yet set.
  Runner runner{path_, [&](std::shared_ptr<std::atomic<bool>> stop) -> result::Status {
                  ran = stop != nullptr && !stop->load();
                  return result::Error("the loop failed");
                }};
  auto outside = act("run", false, runner);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().full().starts_with("service dispatcher: "));
  EXPECT_NE(outside.error().full().find("'service run' is what systemd launches; use --headless from a console"),
            std::string::npos);
  EXPECT_FALSE(ran);

  fake_->systemd = true;
  auto inside = act("run", false, runner);
  EXPECT_TRUE(ran);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().full(), "the loop failed");

  // Other actions never call the runner.
  ran = false;
  ASSERT_TRUE(act("status", false, runner));
  EXPECT_FALSE(ran);
}

TEST(ServicePaths, TheDataFolderAndTheLaunchArguments) {
  EXPECT_EQ(data_dir(), "/var/lib/quorvel");
  EXPECT_EQ(default_config_path(), "/var/lib/quorvel/quorvel.json");
  // The path stays one plain word here, space included; quoting belongs to the step that writes
  // the unit.
  EXPECT_EQ(launch_arguments("/x y/q.json"), (std::vector<std::string>{"service", "run", "--config", "/x y/q.json"}));
}

}  // namespace
}  // namespace quorvel::service
