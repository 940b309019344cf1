// The window's frame cost without a display: `ui::App::ui` over 32
// channels whose decoders and delays are enabled, every status record
// holding a full 200-line event log. Prints ms per frame (median, p99)
// beside the 16.7 ms of a 60 Hz display, with the load average: once with
// the settings panel at its top (the encoder form in view) and once scrolled
// to the decoder form, then with a display tall enough to hold the whole
// panel. The whole GL frame under Xvfb is not measured here yet.
//
//   window_bench [frames, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "control/controller.hpp"
#include "support/imgui_harness.hpp"
#include "support/test_util.hpp"

using namespace quorvel;

namespace {

template <class Cell>
void fill_log(Cell& cell) {
  for (int i = 0; i < 200; ++i) cell.log(fmt::format("event {} of a busy channel with a line of some length", i));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  test::TempDir dir;
  config::Config document;
  document.channels.clear();
  for (std::uint32_t id = 1; id <= 32; ++id) {
    config::ChannelConfig c = config::ChannelConfig::make(id);
    c.decoder.enabled = true;
    c.delay.enabled = true;
    document.channels.push_back(c);
  }
  auto controller = controller::Controller::make(document, dir / "quorvel.json");
  for (const auto& ch : controller->channels()) {
    fill_log(*ch->encoder_stats);
    fill_log(*ch->decoder_stats);
    fill_log(*ch->delay_stats);
  }
  test::Headless gui;
  ui::App app(controller, std::string("http://127.0.0.1:8090/"));
  for (int i = 0; i < 20; ++i) gui.frame(app);  // the atlas and the tables settle

  // Frames of the whole window, as the display loop draws them; their
  // median and 99th percentile.
  auto measure = [&](const char* where) {
    std::vector<double> ms;
    ms.reserve(frames);
    for (int i = 0; i < frames; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      ImGui::NewFrame();
      ui::begin_host();
      app.ui();
      ui::end_host();
      ImGui::Render();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("App::ui headless, 32 channels, full logs, panel at the %s: median %.3f ms, p99 %.3f ms per frame "
                "(60 Hz: 16.7 ms); load average %s\n",
                where, ms[ms.size() / 2], ms[ms.size() * 99 / 100], load_average().c_str());
  };
  measure("encoder form");
  // Scrolls the panel until the decoder form's first row is in view.
  gui.rect([&] { app.ui(); }, test::Headless::in("config", {"decoder", "##Start with app"}));
  measure("decoder form");
  // The whole panel drawn: a display tall enough for every section, the
  // delay page with its 32-row channel list included.
  ImGuiWindow* panel = test::Headless::window("config");
  ImGui::SetScrollY(panel, 0);
  ImGui::GetIO().DisplaySize.y = std::max(760.0f, panel->ContentSize.y + 400.0f);
  for (int i = 0; i < 5; ++i) gui.frame(app);
  measure("top, every section in view");
  controller->stop_all(audit::Actor::system("shutdown"));
  return 0;
}
