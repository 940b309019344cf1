// The real window: the program in desktop mode on a private X display,
// closed as a window manager closes it.

#include <GL/gl.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "control/controller.hpp"
#include "support/test_util.hpp"
#include "ui/app.hpp"
#include "ui/window.hpp"
// Last: Xlib defines macros (Status, None, Bool) that clash with our names.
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

// The program in desktop mode on the demo copy and a private display, run
// in the test's folder (nothing may be written into the working folder).
struct Desktop {
  Desktop() {
    write_demo(config);
    quorvel.emplace(std::vector<std::string>{"env", "-C", dir.path().string(), "-u", "INVOCATION_ID",
                                             "DISPLAY=" + x.display(), QUORVEL_BINARY, "--config", config});
  }

  // Its window mapped and its delay started, within 20 s each.
  bool up() {
    const bool mapped = test::eventually(
        [&] {
          window = client.find("quorvel");
          return window != 0 && client.attributes(window).map_state == IsViewable;
        },
        20s);
    return mapped && test::eventually([&] { return log_text(dir).find("delay.start") != std::string::npos; }, 20s);
  }

  test::Xvfb x;
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  std::optional<test::Child> quorvel;
  test::XClient client{x.display()};
  Window window = 0;
};

TEST(Window, OpensMappedAtItsSizeAndClosesOnWmDeleteWithExitZero) {
  Desktop desktop;
  ASSERT_FALSE(desktop.x.display().empty());
  ASSERT_TRUE(desktop.client);
  ASSERT_TRUE(desktop.up()) << log_text(desktop.dir);
  const XWindowAttributes a = desktop.client.attributes(desktop.window);
  EXPECT_EQ(a.width, 1180);
  EXPECT_EQ(a.height, 760);
  EXPECT_EQ(desktop.client.wm_class(desktop.window), "quorvel/quorvel");

  desktop.client.request_close(desktop.window);
  EXPECT_EQ(desktop.quorvel->wait_for(20s), 0);
  const std::string log = log_text(desktop.dir);
  EXPECT_NE(log.find("audit: ch1 system shutdown delay.stop"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(desktop.dir / "imgui.ini"));
}

// Ctrl-c and the service manager's SIGTERM end the desktop as closing the
// window does: the window goes, every block stops through the shutdown
// path (audited as "shutdown") and the process exits 0.
TEST(Window, SigintAndSigtermCloseTheWindowAndStopTheBlocksWithExitZero) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    Desktop desktop;
    ASSERT_FALSE(desktop.x.display().empty());
    ASSERT_TRUE(desktop.client);
    ASSERT_TRUE(desktop.up()) << log_text(desktop.dir);
    ::kill(desktop.quorvel->pid(), signal);
    EXPECT_EQ(desktop.quorvel->wait_for(20s), 0);
    const std::string log = log_text(desktop.dir);
    EXPECT_NE(log.find("audit: ch1 system shutdown delay.stop — shutdown"), std::string::npos) << log;
  }
}

// The value of the first row labelled `label` after `after` in a frame's
// drawn text, as the toolkit logs a grid row ("label | value").
std::string value_after(const std::string& text, const std::string& after, const std::string& label) {
  const auto from = text.find(after);
  if (from == std::string::npos) return {};
  const auto at = text.find(label, from);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size());
}

// The counters that move while the encoder and the delay run, as a frame's
// drawn text shows them: the video rate as its whole cell, found past the
// input grid (the settings forms, drawn first, have a "Video" row of their
// own); the delay's frames out past its grid's heading, a line of its own
// (the delay's row of buttons, drawn before the encoder's grid, begins
// with the word too).
constexpr std::pair<const char*, const char*> kMoving[] = {
    {"Input", "Frames in"}, {"Frames in", "| Video |"}, {"\nDelay\n", "Frames out"}};

// The real window in this process on the demo copy: Start pressed, the
// frames' drawn text read, and read again until every moving counter has
// moved; the back buffer of that frame is written out as a picture. The
// blocks publish their counters about once a second, so the second reading
// comes two seconds after the first at the soonest (a second and a bit can
// fall between two publications), and every half second after that while
// the counters stand, for up to 20 s: frozen figures stand that long.
TEST(Window, TheDemoAfterStartMovesItsFiguresAndIsPhotographed) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  ASSERT_EQ(::setenv("DISPLAY", x.display().c_str(), 1), 0);
  test::TempDir dir;
  const std::string path = dir / "quorvel.json";
  write_demo(path);
  auto loaded = config::Config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().full();
  auto controller = controller::Controller::make(*loaded, path);
  const audit::Actor startup = audit::Actor::system("startup");
  ASSERT_TRUE(controller->start_delay(startup, 1));

  struct Shot {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Shot> shots;
  std::string clip;
  bool logging = false;
  std::vector<unsigned char> pixels;
  int frames = 0;
  std::chrono::steady_clock::time_point tried;  // the last reading
  const auto moved = [](const std::string& a, const std::string& b) {
    for (const auto& [after, label] : kMoving) {
      if (value_after(a, after, label) == value_after(b, after, label)) return false;
    }
    return true;
  };
  // Both blocks up within a minute, then the figures moving within 20 s.
  const auto up_by = std::chrono::steady_clock::now() + 60s;
  const auto deadline = [&] { return shots.empty() ? up_by : shots.front().at + 25s; };
  const auto ready = [&] {
    // Both blocks on air with figures to show.
    return controller->encoder_running(1) && controller->delay_running(1) &&
           controller->channels().front()->encoder_stats->snapshot().frames_in > 0 &&
           controller->channels().front()->delay_stats->snapshot().frames_out > 0;
  };
  ui::FrameWatch watch;
  watch.begin = [&](ui::App&) {
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = &clip;
    io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) = text; };
    const auto now = std::chrono::steady_clock::now();
    const bool due = shots.empty() ? ready() : now - shots.front().at >= 2s && now - tried >= 500ms;
    logging = due && shots.size() < 2;
    // Logging started here ends with the host window, the first top-level
    // window to end.
    if (logging) ImGui::LogToClipboard();
  };
  watch.end = [&](ui::App& app) {
    if (++frames == 2) app.start();
    if (logging) {
      const auto now = std::chrono::steady_clock::now();
      tried = now;
      // The first reading; later ones are kept once the counters moved,
      // or the last one once they stood for 20 s.
      if (shots.empty() || moved(shots.front().text, clip) || now - shots.front().at >= 20s) {
        shots.push_back({clip, now});
      }
      if (shots.size() == 2) {
        pixels.resize(std::size_t{ui::kWidth} * ui::kHeight * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, ui::kWidth, ui::kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return false;
      }
    }
    return std::chrono::steady_clock::now() < deadline();
  };
  const std::atomic<bool> never{false};
  const auto ran = ui::run(controller, std::nullopt, never, watch);
  controller->stop_all(audit::Actor::system("shutdown"));
  ASSERT_TRUE(ran) << ran.error().full();
  ASSERT_FALSE(shots.empty()) << "the blocks did not come up within a minute";
  ASSERT_EQ(shots.size(), 2u) << "no second reading";
  EXPECT_GE(shots[1].at - shots[0].at, 2s);

  // The encoder's and the delay's counters moved between the two frames.
  const std::string& a = shots[0].text;
  const std::string& b = shots[1].text;
  for (const auto& [after, label] : kMoving) {
    const std::string before = value_after(a, after, label), later = value_after(b, after, label);
    EXPECT_FALSE(before.empty()) << after << " " << label << "\n" << a;
    EXPECT_NE(before, later) << after << " " << label;
  }
  EXPECT_NE(b.find("  Stop  "), std::string::npos) << b;  // the encoder runs

  // The picture: bottom row first in the buffer, top row first in the file.
  const std::size_t stride = std::size_t{ui::kWidth} * 4;
  std::vector<unsigned char> flipped(pixels.size());
  for (int y = 0; y < ui::kHeight; ++y) {
    std::copy_n(pixels.begin() + static_cast<long>((ui::kHeight - 1 - y) * stride), stride,
                flipped.begin() + static_cast<long>(y * stride));
  }
  std::filesystem::create_directories(QUORVEL_ARTEFACTS);
  const std::string png = std::string(QUORVEL_ARTEFACTS) + "/window-demo.png";
  ASSERT_NE(stbi_write_png(png.c_str(), ui::kWidth, ui::kHeight, 4, flipped.data(), static_cast<int>(stride)), 0);
  int w = 0, h = 0, n = 0;
  ASSERT_NE(stbi_info(png.c_str(), &w, &h, &n), 0);
  EXPECT_EQ(w, 1180);
  EXPECT_EQ(h, 760);
  // Not a blank buffer: the panels and their text draw more than one colour.
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 3 < flipped.size() && colours.size() < 16; i += 4 * 97) {
    colours.insert(flipped[i] | flipped[i + 1] << 8 | flipped[i + 2] << 16);
  }
  EXPECT_GE(colours.size(), 8u);
  EXPECT_FALSE(std::filesystem::exists("imgui.ini"));
}

}  // namespace
}  // namespace quorvel
