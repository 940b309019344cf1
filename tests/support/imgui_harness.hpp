// The window without a display: an ImGui context with the window's fonts,
// frames of `ui::App` in the host window, what they drew as text, and items
// found by their id along their scope and clicked with the pointer.
#pragma once

#include <initializer_list>
#include <string>
#include <variant>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/app.hpp"
#include "ui/fonts.hpp"

namespace quorvel::test {

class Headless {
 public:
  Headless() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1180, 760);
    io.DeltaTime = 1.0f / 60.0f;
    ui::load_fonts(io);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.ClipboardUserData = this;
    io.SetClipboardTextFn = [](void* user, const char* text) { static_cast<Headless*>(user)->clip_ = text; };
  }
  ~Headless() { ImGui::DestroyContext(); }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One frame; what it drew, as the toolkit logs it.
  std::string frame(ui::App& app, ImGuiID nav = 0) {
    ImGui::NewFrame();
    if (nav != 0) {
      // Set after NewFrame, whose navigation update would move it.
      GImGui->NavWindow = ImGui::FindWindowByName("quorvel");
      GImGui->NavId = nav;
      GImGui->NavLayer = ImGuiNavLayer_Main;
    }
    ui::begin_host();
    ImGui::LogToClipboard();
    app.ui();
    ImGui::LogFinish();
    ui::end_host();
    ImGui::Render();
    return clip_;
  }

  // The id of an item: labels and integer ids along its scope, from the
  // host window down.
  static ImGuiID id(std::initializer_list<std::variant<const char*, int>> path) {
    ImGuiID seed = ImGui::FindWindowByName("quorvel")->ID;
    for (const auto& part : path) {
      if (const auto* label = std::get_if<const char*>(&part)) {
        seed = ImHashStr(*label, 0, seed);
      } else {
        const int i = std::get<int>(part);
        seed = ImHashData(&i, sizeof i, seed);
      }
    }
    return seed;
  }

  // The screen rectangle of the item `id` drawn by a frame of `app`; empty
  // when the frame does not draw it.
  ImRect rect(ui::App& app, ImGuiID item) {
    ImGuiWindow* host = ImGui::FindWindowByName("quorvel");
    ImGuiContext& g = *GImGui;
    host->NavRectRel[0] = ImRect();
    g.NavIdIsAlive = false;
    frame(app, item);
    const bool alive = g.NavIdIsAlive && g.NavId == item;
    const ImRect r = ImGui::WindowRectRelToAbs(host, host->NavRectRel[0]);
    g.NavId = 0;
    return alive ? r : ImRect();
  }

  // Presses the pointer on the item for `held` frames, then releases it;
  // false when the item was not drawn.
  bool click(ui::App& app, ImGuiID item, int held = 1) {
    ImGuiIO& io = ImGui::GetIO();
    ImGuiContext& g = *GImGui;
    for (int aim = 0; aim < 20; ++aim) {
      const ImRect r = steady_rect(app, item);
      if (r.GetWidth() <= 0) return false;
      io.MousePos = r.GetCenter();
      io.MouseDown[0] = false;
      frame(app);
      // Another item under the pointer: the row moved since it was measured.
      // (Nothing hovered is a disabled item: its press must do nothing.)
      if (g.HoveredId != 0 && g.HoveredId != item) continue;
      io.MouseDown[0] = true;
      frame(app);
      if (g.ActiveId != 0 && g.ActiveId != item) {
        // Pressed the wrong one: slide off before letting go, so it does not fire.
        io.MousePos = ImVec2(-1, -1);
        frame(app);
        io.MouseDown[0] = false;
        frame(app);
        continue;
      }
      for (int i = 1; i < held; ++i) frame(app);
      io.MouseDown[0] = false;
      frame(app);
      io.MousePos = ImVec2(-1, -1);
      frame(app);
      return true;
    }
    return false;
  }

 private:
  // The item's rectangle once it stood still for a frame: a row moves while
  // a text before it changes width (a block starting, a depth counting up).
  ImRect steady_rect(ui::App& app, ImGuiID item) {
    ImRect r = rect(app, item);
    for (int tries = 0; tries < 50; ++tries) {
      const ImRect again = rect(app, item);
      const bool still = again.Min.x == r.Min.x && again.Min.y == r.Min.y && again.Max.x == r.Max.x &&
                         again.Max.y == r.Max.y;
      r = again;
      if (still) break;
    }
    return r;
  }

  std::string clip_;
};

}  // namespace quorvel::test
