#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::startup {
namespace {

using Args = std::vector<std::string>;

TEST(StartupArgs, TheServiceActionFollowsTheFirstServiceWord) {
  EXPECT_EQ(service_action({"q", "--config", "a", "service", "status"}), "status");
  EXPECT_EQ(service_action({"q", "service", "install", "service", "run"}), "install");
  EXPECT_EQ(service_action({"q", "--headless", "service"}), std::nullopt);  // last: as if absent
  EXPECT_EQ(service_action({"service", "run"}), std::nullopt);              // the program path is no option
  EXPECT_TRUE(has({"q", "x", "--headless"}, "--headless"));
  EXPECT_FALSE(has({"q", "--Headless"}, "--headless"));
}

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
  EXPECT_EQ(log_file({"q", "--headless"}, c, "quorvel.json"), "./logs/quorvel.log");
  EXPECT_EQ(log_file({"q", "--selftest", "--headless"}, c, path), std::nullopt);
  EXPECT_EQ(log_file({"q", "service", "status"}, c, path), std::nullopt);
  c.logging.dir = "  /var/log/q  ";
  EXPECT_EQ(log_file({"q"}, c, path), "/var/log/q/quorvel.log");
  c.logging.file = false;
  EXPECT_EQ(log_file({"q", "--headless"}, c, path), std::nullopt);
}

TEST(StartupLoad, AnUnreadableFileStartsOnDefaultsIsReportedAndKeptAside) {
  test::TempDir dir;
  const std::string path = dir / "quorvel.json";
  const std::string broken = "{\"channels\": [ {\"id\": 3,, } ]";
  ASSERT_TRUE(files::write_atomic(path, broken));
  Loaded loaded = load(path);
  ASSERT_TRUE(loaded.failure);
  EXPECT_EQ(loaded.config, config::Config{});

  test::LogCapture log;
  auto aside = keep_unreadable(path, *loaded.failure);
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->starts_with(path + ".unreadable-"));
  EXPECT_EQ(aside->size(), path.size() + std::string(".unreadable-YYYYMMDD-HHMMSS").size());
  EXPECT_EQ(*files::read_all(*aside), broken);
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

}  // namespace
}  // namespace quorvel::startup
