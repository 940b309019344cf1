/*
 * Checks the choices made at start-up: which command-line words count, which configuration and log
 * file apply, and what happens to a configuration that cannot be read. Those functions get
 * arguments, environment value and folders as parameters, so a table of cases can cover them
 * without changing the process's environment. The later tests run the real writers of password,
 * redundancy state, log, audit and history on temporary folders, and check that symbolic links are
 * not followed and that new folders are private. The link test needs root and a temporary user
 * account.
 */
#include "app/startup.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "auth/auth_secret.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "config/audit.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "io/redundancy.hpp"
#include "ndi/ndi_setup.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::startup {
namespace {

using Args = std::vector<std::string>;

// The word after the first "service" is the action, wherever it stands on the line; a later
// "service" changes nothing.
TEST(StartupArgs, TheServiceActionFollowsTheFirstServiceWord) {
  EXPECT_EQ(service_action({"q", "--config", "a", "service", "status"}), "status");
  EXPECT_EQ(service_action({"q", "service", "install", "service", "run"}), "install");
  EXPECT_EQ(service_action({"q", "--headless", "service"}), std::nullopt);  // last: as if absent
  EXPECT_EQ(service_action({"service", "run"}), std::nullopt);              // the program path is no option
  EXPECT_TRUE(has({"q", "x", "--headless"}, "--headless"));
  EXPECT_FALSE(has({"q", "--Headless"}, "--headless"));
}

// Checks the decision alone; no lock is taken here. Among the service actions listed, "run" counts
// as the gateway, and a tool wins over --headless.
TEST(StartupArgs, OnlyTheRunsOfTheGatewayTakeTheFoldersLock) {
  const struct {
    Args args;
    bool gateway;
  } cases[] = {
      {{"q"}, true},  // the desktop
      {{"q", "--headless"}, true},
      {{"q", "service", "run"}, true},
      {{"q", "--headless", "service"}, true},  // "service" last: as if absent
      {{"q", "service", "status"}, false},
      {{"q", "service", "install", "--no-start"}, false},
      {{"q", "--list"}, false},
      {{"q", "--selftest"}, false},
      {{"q", "--probe", "src"}, false},
      {{"q", "--prove-delay", "a", "b"}, false},
      {{"q", "--testsend", "n", "test:320x180@25"}, false},
      {{"q", "--headless", "--list"}, false},  // the tool comes first
  };
  for (const auto& c : cases) EXPECT_EQ(runs_gateway(c.args), c.gateway) << text::join(c.args, " ");
}

// Without a service action the order is --config, QUORVEL_CONFIG, an existing file beside the
// executable, an existing file in the data folder, then the path beside the executable. A service
// action knows only --config and the data folder, and gets the latter's path even when no file is
// there.
TEST(StartupConfigPath, FirstMatchWins) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "data");
  Places places;
  places.executable = dir / "bin/quorvel";
  places.data_dir = dir / "data";
  const std::string beside = dir / "bin/quorvel.json";
  const std::string in_data = dir / "data/quorvel.json";

  struct Case {
    const char* what;
    Args args;
    std::optional<std::string> env;
    bool beside_exists, data_exists;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"--config", {"q", "--config", "/c.json"}, "/env.json", true, true, "/c.json"},
      {"--config last falls back to the environment", {"q", "--headless", "--config"}, "/env.json", true, true,
       "/env.json"},
      {"an empty QUORVEL_CONFIG is ignored", {"q"}, "", true, true, beside},
      {"beside the executable", {"q"}, std::nullopt, true, true, beside},
      {"the data folder", {"q"}, std::nullopt, false, true, in_data},
      {"neither: beside the executable", {"q"}, std::nullopt, false, false, beside},
      {"a service action ignores the environment and the executable", {"q", "service", "install"}, "/env.json",
       true, false, in_data},
      {"a service action with --config", {"q", "service", "install", "--config", "/c.json"}, "/env.json", true,
       true, "/c.json"},
  };
  for (const Case& c : cases) {
    // Both files go first, so that each case sees just the files its own flags ask for; a leftover
    // from the case before would decide the "neither" case.
    std::filesystem::remove(beside);
    std::filesystem::remove(in_data);
    if (c.beside_exists) {
      ASSERT_TRUE(files::write_atomic(beside, "{}"));
    }
    if (c.data_exists) {
      ASSERT_TRUE(files::write_atomic(in_data, "{}"));
    }
    places.env_config = c.env;
    EXPECT_EQ(config_path(c.args, places), c.expected) << c.what;
  }
  // With no executable path there is no folder to look beside, and the bare file name remains. The
  // last case left an environment value and a file in the data folder; both must go, or one of
  // them would match first.
  places.executable.clear();
  places.env_config.reset();
  std::filesystem::remove(in_data);
  EXPECT_EQ(config_path({"q"}, places), "quorvel.json");
}

TEST(StartupLogFile, ToolsAndServiceActionsWriteNone) {
  config::Config c;
  const std::string path = "/srv/q/quorvel.json";
  EXPECT_EQ(log_file({"q", "--headless"}, c, path), "/srv/q/logs/quorvel.log");
  EXPECT_EQ(log_file({"q", "service", "run"}, c, path), "/srv/q/logs/quorvel.log");
  // A configuration path without a folder part puts the logs below the current folder.
  EXPECT_EQ(log_file({"q", "--headless"}, c, "quorvel.json"), "./logs/quorvel.log");
  EXPECT_EQ(log_file({"q", "--selftest", "--headless"}, c, path), std::nullopt);
  EXPECT_EQ(log_file({"q", "service", "status"}, c, path), std::nullopt);
  // The configured folder is trimmed and used as it is, with no "logs" added below it.
  c.logging.dir = "  /var/log/q  ";
  EXPECT_EQ(log_file({"q"}, c, path), "/var/log/q/quorvel.log");
  // Switching the file off wins over the folder set just above.
  c.logging.file = false;
  EXPECT_EQ(log_file({"q", "--headless"}, c, path), std::nullopt);
}

TEST(StartupLoad, AnUnreadableFileStartsOnDefaultsIsReportedAndKeptAside) {
  test::TempDir dir;
  const std::string path = dir / "quorvel.json";
  // Two commas in a row and a missing closing brace make this invalid JSON.
  const std::string broken = "{\"channels\": [ {\"id\": 3,, } ]";
  ASSERT_TRUE(files::write_atomic(path, broken));
  Loaded loaded = load(path);
  ASSERT_TRUE(loaded.failure);
  EXPECT_EQ(loaded.config, config::Config{});

  test::LogCapture log;
  auto aside = keep_unreadable(path, *loaded.failure);
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->starts_with(path + ".unreadable-"));
  // The time in the name varies, so only its length is checked: 12 characters of ".unreadable-"
  // and 15 of date and time, 27 in all.
  EXPECT_EQ(aside->size(), path.size() + std::string(".unreadable-YYYYMMDD-HHMMSS").size());
  EXPECT_EQ(*files::read_all(*aside), broken);
  // The original stays in place with the same bytes: it is copied aside, not moved.
  EXPECT_EQ(*files::read_all(path), broken);
  EXPECT_EQ(log.count("config: " + path + " cannot be loaded (" + loaded.failure->full() +
                      ") — running on the defaults; the file is kept as " + *aside),
            1u)
      << log.text();

  // A missing file is no failure: the defaults, silently.
  Loaded missing = load(dir / "none.json");
  EXPECT_FALSE(missing.failure);
  EXPECT_EQ(missing.config, config::Config{});
}

// ---- Files beside the configuration ----

namespace fs = std::filesystem;

// 2026-03-10 00:00 UTC: the audit writes "audit-2026-03.jsonl" in every time zone.
std::chrono::system_clock::time_point audit_day() { return std::chrono::system_clock::from_time_t(1773100800); }

// As root, beside a configuration folder that a user made for the test can
// write (the user is removed afterwards): links planted there by that user.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() leaves out the test body, but TearDown() still runs, so it must cope with
    // a user that was never made.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links are planted for a program that runs as root";
    // The process id keeps test programs running side by side from using the same account name.
    user_ = fmt::format("qvplant{}", ::getpid());
    int code = -1;
    const std::string out = test::run("useradd --no-create-home --shell /usr/sbin/nologin " + user_ + " 2>&1", &code);
    ASSERT_EQ(code, 0) << out;
    // Set only once useradd has succeeded, so TearDown() never removes an account this test did
    // not create.
    made_user_ = true;
    // The record lies in storage that a later lookup may overwrite, so both ids are copied out at
    // once.
    const passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ::chmod(root_.path().c_str(), 0755);
    site_ = root_.path() / "site";
    // The site folders go to the user while the folder above them stays root's, so the user may
    // place links inside but does not own the targets.
    for (const fs::path& folder : {site_, site_ / "logs", site_ / "audit"}) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), uid_, gid_), 0);
    }
  }
  void TearDown() override {
    if (made_user_) test::run("userdel " + user_ + " 2>&1");
  }

  // A root-owned file outside the folder, and a link to it planted by the user.
  fs::path plant(const fs::path& link, const std::string& victim) {
    const fs::path target = root_.path() / victim;
    // A known text in the target makes any write through the link show up later.
    EXPECT_TRUE(files::write_atomic(target.string(), "untouched\n"));
    fs::create_symlink(target, link);
    // lchown() changes the link itself; chown() would follow it and hand the target to the user.
    EXPECT_EQ(::lchown(link.c_str(), uid_, gid_), 0);
    return target;
  }
  static std::string text_of(const fs::path& path) {
    auto t = files::read_all(path.string());
    // A placeholder instead of the missing text makes the comparison fail with something readable.
    return t ? *t : "(unreadable)";
  }

  test::TempDir root_;
  fs::path site_;
  std::string user_;
  bool made_user_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(PlantedLinks, NothingIsWrittenOrAppendedThroughThem) {
  const std::string config_path = (site_ / "quorvel.json").string();
  const fs::path password = site_ / std::string(auth::kInitialPasswordFile);
  const fs::path state = site_ / std::string(redundancy::kStateFile);
  const fs::path log = site_ / "logs" / "quorvel.log";
  // The month must match audit_day(), or the audit would write to another file and never meet the
  // link.
  const fs::path audit_file = site_ / "audit" / "audit-2026-03.jsonl";
  const fs::path history = site_ / "config-history";
  const fs::path password_victim = plant(password, "password-victim");
  const fs::path state_victim = plant(state, "state-victim");
  const fs::path log_victim = plant(log, "log-victim");
  const fs::path audit_victim = plant(audit_file, "audit-victim");
  fs::create_directories(root_.path() / "history-victim");
  fs::create_directory_symlink(root_.path() / "history-victim", history);

  test::LogCapture capture;
  config::Config config;
  config.auth.enabled = true;
  // The bootstrap succeeds although the password file is refused; the refusal appears only in the
  // log, as it does for persist() below. The log file and the snapshot return theirs as errors.
  ASSERT_TRUE(auth::bootstrap_admin(config, config_path));
  config::RedundancyConfig backup;
  backup.role = "backup";
  redundancy::Redundancy(backup, config_path).persist();
  const auto rotating = logging::Rotating::open(log.string(), 10, 3);
  const auto audit = audit::Audit::open((site_ / "audit").string(), 12, audit_day);
  audit->write(audit::Actor::web("admin"), "config.save", "planted");
  const auto snapshot = store::ConfigStore(config_path).snapshot(config, "admin", "web");

  for (const fs::path& victim : {password_victim, state_victim, log_victim, audit_victim}) {
    EXPECT_EQ(text_of(victim), "untouched\n") << victim;
  }
  EXPECT_TRUE(fs::is_empty(root_.path() / "history-victim"));
  // An intact target is not enough: writing a temporary file and renaming it over the link would
  // spare the target, yet replace the link.
  for (const fs::path& link : {password, state, log, audit_file, history}) EXPECT_TRUE(fs::is_symlink(link)) << link;

  // Each refusal names its path.
  const auto refused = [](const fs::path& path) { return path.string() + " is a symbolic link (not followed)"; };
  const std::string logged = capture.text();
  EXPECT_NE(logged.find(refused(password)), std::string::npos) << logged;
  EXPECT_NE(logged.find("redundancy: cannot write " + state.string() + ": " + refused(state)), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("audit: write failed: " + refused(audit_file)), std::string::npos) << logged;
  ASSERT_FALSE(rotating);
  EXPECT_EQ(rotating.error().full(), "log file " + log.string() + ": " + refused(log));
  ASSERT_FALSE(snapshot);
  EXPECT_NE(snapshot.error().full().find(refused(history)), std::string::npos) << snapshot.error().full();
  // What the linked folder holds is no history of ours: not listed, not restored.
  ASSERT_TRUE(files::write_atomic((root_.path() / "history-victim" / "quorvel-20260101-000000-1.json").string(), "{}"));
  store::ConfigStore reader(config_path);
  EXPECT_TRUE(reader.history().empty());
  // The identifier matches the file just put into the linked folder, so the link itself must be
  // the reason for the refusal, not a missing entry.
  const auto restored = reader.restore("quorvel-20260101-000000-1", "admin");
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().full().find(refused(history)), std::string::npos) << restored.error().full();
}

// Whatever the umask, no folder the program makes is open to others.
TEST(MadeFolders, AreTheOwnersAloneUnderUmaskZero) {
  test::TempDir root;
  const fs::path site = root.path() / "site";
  const std::string config_path = (site / "quorvel.json").string();
  // A umask of zero strips no permission bits, so the modes seen below are exactly those the
  // program asked for; a usual 022 would hide group and world write. It applies to the whole
  // process and is put back before the first assertion that could leave the test early.
  const mode_t old = ::umask(0);
  (void)logging::Rotating::open((site / "logs" / "quorvel.log").string(), 10, 3);
  auto audit = audit::Audit::open((site / "audit").string(), 12, audit_day);
  audit->write(audit::Actor::web("admin"), "config.save", "umask");
  config::Config config;
  config.ndi_network.discovery = "127.0.0.1";  // a private NDI file of the site's own
  (void)store::ConfigStore(config_path).snapshot(config, "admin", "web");
  (void)ndi_setup::apply(config, config_path);
  ::umask(old);

  std::size_t folders = 0;
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    if (!e.is_directory()) continue;
    ++folders;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
  }
  // Without the count the loop would pass even if no folder had been made. The iterator does not
  // visit the root itself, so that folder is not among the five.
  EXPECT_EQ(folders, 5u);  // site, logs, audit, config-history, ndi
}

}  // namespace
}  // namespace quorvel::startup
