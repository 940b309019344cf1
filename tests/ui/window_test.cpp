// The real window: the program in desktop mode on a private X display,
// closed as a window manager closes it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "support/test_util.hpp"
#include "support/xvfb.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The demo configuration with ports the OS just handed out.
void write_demo(const std::string& path) {
  auto demo = nlohmann::json::parse(*files::read_all(QUORVEL_DEMO_CONFIG));
  demo["channels"][0]["srt"]["port"] = test::free_udp_port();
  demo["channels"][0]["delay"]["ndi_name"] = fmt::format("qv-window-{}-delay", ::getpid());
  demo["web"]["port"] = test::free_tcp_port();
  ASSERT_TRUE(files::write_atomic(path, demo.dump(2)));
}

std::string log_text(const test::TempDir& dir) {
  auto text = files::read_all(dir / "logs/quorvel.log");
  return text ? *text : std::string();
}

TEST(Window, OpensMappedAtItsSizeAndClosesOnWmDeleteWithExitZero) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  write_demo(config);
  // Run in the test's folder: nothing may be written into the working folder.
  test::Child quorvel({"env", "-C", dir.path().string(), "-u", "INVOCATION_ID", "DISPLAY=" + x.display(),
                       QUORVEL_BINARY, "--config", config});
  test::XClient client(x.display());
  ASSERT_TRUE(client);
  Window w = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        w = client.find("quorvel");
        return w != 0 && client.attributes(w).map_state == IsViewable;
      },
      20s))
      << log_text(dir);
  const XWindowAttributes a = client.attributes(w);
  EXPECT_EQ(a.width, 1180);
  EXPECT_EQ(a.height, 760);
  EXPECT_EQ(client.wm_class(w), "quorvel/quorvel");
  ASSERT_TRUE(test::eventually([&] { return log_text(dir).find("delay.start") != std::string::npos; }, 20s))
      << log_text(dir);

  client.request_close(w);
  EXPECT_EQ(quorvel.wait_for(20s), 0);
  const std::string log = log_text(dir);
  EXPECT_NE(log.find("audit: ch1 system shutdown delay.stop"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(dir / "imgui.ini"));
}

}  // namespace
}  // namespace quorvel
