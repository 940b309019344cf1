// The window's frame cost over 32 channels whose decoders and delays are
// enabled, every status record holding a full 200-line event log, the
// configuration store holding 2000 history snapshots: first
// `ui::App::ui` without a display, then the whole GL frame of the real
// window on a private Xvfb display (the frame built, drawn and finished by
// the GL driver, llvmpipe there). Prints ms per frame (median, p99) beside
// the 16.7 ms of a 60 Hz display, with the load average; the headless
// frames three times: with the settings panel at its top (the encoder form
// in view), scrolled to the decoder form and to the configuration store,
// and on a display tall enough to hold the whole panel; and the time of
// one read of that history.
//
//   window_bench [frames, default 2000] [GL frames, default 300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/record.hpp"
#include "control/controller.hpp"
#include "support/imgui_harness.hpp"
#include "support/test_util.hpp"
#include "ui/window.hpp"
// Last: Xlib defines macros (Status, None, Bool) that clash with our names.
#include "support/xvfb.hpp"

using namespace quorvel;

namespace {

template <class Cell>
void fill_log(Cell& cell) {
  for (int i = 0; i < 200; ++i) cell.log(fmt::format("event {} of a busy channel with a line of some length", i));
}

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s: no frames\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s, 32 channels, full logs: median %.3f ms, p99 %.3f ms per frame over %zu frames (60 Hz: 16.7 ms); "
              "load average %s\n",
              what, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.size(), test::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const int gl_frames = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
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
  // The store section lists the newest of 2000 snapshots; their index is
  // all the list reads.
  store::ConfigStore& store = controller->config_store();
  store::Index index;
  for (std::uint64_t seq = 0; seq < 2000; ++seq) {
    index.entries.push_back({fmt::format("quorvel-20261216-000000-{}", seq), seq, "2026-12-16T00:00:00Z", "bench",
                             "web", 4096});
  }
  index.next_seq = index.entries.size();
  if (!files::create_private_dirs(store.history_dir()) ||
      !files::write_atomic(store.index_path(), record::to_text(index, json::Layout::pretty))) {
    std::fprintf(stderr, "cannot write the history index\n");
    return 1;
  }
  std::vector<double> reads;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (store.history().size() != 2000) return 1;
    reads.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(reads.begin(), reads.end());
  std::printf("one read of the 2000-entry history: median %.3f ms (the window reads it again only when its index "
              "changes)\n",
              reads[reads.size() / 2]);

  {
    test::Headless gui;
    ui::App app(controller, std::string("http://127.0.0.1:8090/"));
    for (int i = 0; i < 20; ++i) gui.frame(app);  // the atlas and the tables settle
    auto measure = [&](const char* what) {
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
      report(what, std::move(ms));
    };
    measure("App::ui headless, panel at the encoder form");
    // Scrolls the panel until the decoder form's first row is in view.
    gui.rect([&] { app.ui(); }, test::Headless::in("config", {"decoder", "##Start with app"}));
    measure("App::ui headless, panel at the decoder form");
    // The side panel scrolled to its end, where the store section lies.
    if (ImGuiWindow* panel = test::Headless::window("config")) {
      ImGui::SetScrollY(panel, panel->ScrollMax.y);
      for (int i = 0; i < 5; ++i) gui.frame(app);
    }
    if (gui.frame(app).find("history: 2000 entries") == std::string::npos) {
      std::fprintf(stderr, "the store section is not in view\n");
      return 1;
    }
    measure("App::ui headless, panel at the configuration store");
    // The whole panel drawn: a display tall enough for every section, the
    // delay page with its 32-row channel list included.
    ImGuiWindow* panel = test::Headless::window("config");
    ImGui::SetScrollY(panel, 0);
    ImGui::GetIO().DisplaySize.y = std::max(760.0f, panel->ContentSize.y + 400.0f);
    for (int i = 0; i < 5; ++i) gui.frame(app);
    measure("App::ui headless, a display tall enough for the whole panel");
  }

  // The real window: each frame timed from its start to the GL driver's
  // finish, the next one asked for at once instead of after the idle wait.
  test::Xvfb x;
  if (x.display().empty() || ::setenv("DISPLAY", x.display().c_str(), 1) != 0) {
    std::printf("GL frame: Xvfb did not start\n");
  } else {
    std::vector<double> gl;
    gl.reserve(gl_frames);
    int seen = 0;
    std::chrono::steady_clock::time_point t0;
    ui::FrameWatch watch;
    watch.begin = [&](ui::App&) { t0 = std::chrono::steady_clock::now(); };
    watch.end = [&](ui::App&) {
      glFinish();
      if (++seen > 20) {  // past the first frames, which build the font texture and the tables
        gl.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      glfwPostEmptyEvent();
      return static_cast<int>(gl.size()) < gl_frames;
    };
    const std::atomic<bool> never{false};
    if (auto ran = ui::run(controller, std::string("http://127.0.0.1:8090/"), never, watch); !ran) {
      std::printf("GL frame: %s\n", ran.error().full().c_str());
    }
    report("whole GL frame under Xvfb", std::move(gl));
  }
  controller->stop_all(audit::Actor::system("shutdown"));
  return 0;
}
