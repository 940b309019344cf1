#include "delay/clip.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace quorvel::clip {
namespace {

TEST(ClipsDir, TrimmedSettingOrClipsBesideTheConfiguration) {
  const struct {
    std::string dir;
    std::string config_path;
    std::string expected;
  } cases[] = {
      {"", "/etc/quorvel/quorvel.json", "/etc/quorvel/clips"},
      {"  \t", "/etc/quorvel/quorvel.json", "/etc/quorvel/clips"},
      {"", "quorvel.json", "./clips"},               // a path without a parent
      {"", "conf/quorvel.json", "conf/clips"},
      {"  /srv/clips  ", "/etc/quorvel/quorvel.json", "/srv/clips"},
      {" archive/dumps ", "/etc/quorvel/quorvel.json", "archive/dumps"},  // relative stays relative
  };
  for (const auto& c : cases) {
    config::Config config;
    config.clips.dir = c.dir;
    EXPECT_EQ(clips_dir(config, c.config_path).string(), c.expected) << "'" << c.dir << "' " << c.config_path;
  }
}

TEST(CenterSettings, EnabledAndAtLeastOneSecond) {
  EXPECT_EQ(CenterSettings{}, center_settings(config::Config{}));
  EXPECT_EQ(CenterSettings{}, (CenterSettings{true, 120.0}));

  const struct {
    bool enabled;
    double max_seconds;
    CenterSettings expected;
  } cases[] = {
      {true, 120.0, {true, 120.0}},
      {false, 30.5, {false, 30.5}},
      {true, 1.0, {true, 1.0}},
      {true, 0.25, {true, 1.0}},
      {true, -5.0, {true, 1.0}},
      {true, std::numeric_limits<double>::quiet_NaN(), {true, 1.0}},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.clips.enabled = c.enabled;
    config.clips.max_seconds = c.max_seconds;
    EXPECT_EQ(center_settings(config), c.expected) << c.max_seconds;
  }
}

}  // namespace
}  // namespace quorvel::clip
