// The window without a display: an ImGui context with the window's fonts,
// frames of `ui::App` (or of any body) in the host window, what they drew as
// text, and items found by their id along their scope and clicked or typed
// into with the pointer and keys.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/app.hpp"
#include "ui/fonts.hpp"

namespace quorvel::test {

// Whether the drawn `text` holds `part`, and how many times.
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One step of an item's scope: a label or an integer id.
using Step = std::variant<const char*, int>;

// An item: the child region it lies in ("" for the host window itself) and
// its id, or the path of its scope below the region, hashed once the region
// exists.
struct Item {
  std::string region;
  ImGuiID id = 0;
  std::vector<Step> path{};
};

// The choice list open now, or null.
inline ImGuiWindow* open_list() {
  for (ImGuiWindow* w : GImGui->Windows) {
    if (w->Active && (w->Flags & ImGuiWindowFlags_Popup)) return w;
  }
  return nullptr;
}

// Whether an open list marks one of its items as the stored one: the colour
// of a selected item's background.
inline bool highlights(const ImGuiWindow& popup) {
  const ImU32 header = ImGui::GetColorU32(ImGuiCol_Header);
  for (const ImDrawVert& v : popup.DrawList->VtxBuffer) {
    if (v.col == header) return true;
  }
  return false;
}

class Headless {
 public:
  using Body = std::function<void()>;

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

  // One frame of `body` in the host window; what it drew, as the toolkit
  // logs it. `nav` names an item whose rectangle the frame records.
  std::string frame(const Body& body, const Item& nav = {}) {
    ImGui::NewFrame();
    if (const ImGuiID id = resolve(nav); id != 0) {
      // Set after NewFrame, whose navigation update would move it.
      GImGui->NavWindow = window(nav.region);
      GImGui->NavId = id;
      GImGui->NavLayer = ImGuiNavLayer_Main;
    }
    ui::begin_host();
    ImGui::LogToClipboard();
    body();
    ImGui::LogFinish();
    ui::end_host();
    ImGui::Render();
    return clip_;
  }
  std::string frame(ui::App& app, const Item& nav = {}) {
    return frame([&] { app.ui(); }, nav);
  }
  std::string frame(ui::App& app, ImGuiID nav) { return frame(app, Item{"", nav}); }

  // The host window, or the child region `region` drawn in it.
  static ImGuiWindow* window(std::string_view region) {
    ImGuiWindow* host = ImGui::FindWindowByName("quorvel");
    if (region.empty() || host == nullptr) return host;
    // "quorvel/{region}_{id as 8 hex digits}"; its own children go on.
    const std::string prefix = "quorvel/" + std::string(region) + "_";
    for (ImGuiWindow* w : GImGui->Windows) {
      const std::string_view name(w->Name);
      if (name.starts_with(prefix) && name.size() == prefix.size() + 8) return w;
    }
    return nullptr;
  }

  // The id of an item of the host window: labels and integer ids along its
  // scope, from the window down.
  static ImGuiID id(std::initializer_list<Step> path) { return chain(window(""), path); }
  // An item of the child region `region` ("config" for the settings panel,
  // "status" for the central one).
  static Item in(const char* region, std::initializer_list<Step> path) { return Item{region, 0, path}; }
  // The id of an item, its region's id chain once the region exists.
  static ImGuiID resolve(const Item& item) {
    if (item.path.empty()) return item.id;
    ImGuiWindow* w = window(item.region);
    return w ? chain(w, item.path) : 0;
  }
  // The same, for a path kept in a table of cases.
  static Item in(const char* region, const std::vector<Step>& path) { return Item{region, 0, path}; }

  // The screen rectangle of `item` drawn by a frame of `body`, scrolled
  // into view first; empty when the frame does not draw it.
  ImRect rect(const Body& body, const Item& item) {
    ImRect r = locate(body, item);
    ImGuiWindow* w = window(item.region);
    if (r.GetWidth() > 0 && w != nullptr && !w->InnerClipRect.Contains(r)) {
      ImGui::SetScrollY(w, w->Scroll.y + (r.Min.y - w->InnerClipRect.Min.y) - 20);
      frame(body);
      r = locate(body, item);
    }
    return r;
  }
  ImRect rect(ui::App& app, ImGuiID item) { return rect([&] { app.ui(); }, Item{"", item}); }

  // Presses the pointer on the item for `held` frames, then releases it;
  // false when the item was not drawn.
  bool click(const Body& body, const Item& item, int held = 1) {
    ImGuiIO& io = ImGui::GetIO();
    ImGuiContext& g = *GImGui;
    for (int aim = 0; aim < 20; ++aim) {
      const ImRect r = steady(body, item);
      if (r.GetWidth() <= 0) return false;
      const ImGuiID id = resolve(item);
      io.MousePos = r.GetCenter();
      io.MouseDown[0] = false;
      frame(body);
      // Another item under the pointer: the row moved since it was measured.
      // (Nothing hovered is a disabled item: its press must do nothing.)
      if (g.HoveredId != 0 && g.HoveredId != id) continue;
      io.MouseDown[0] = true;
      frame(body);
      if (g.ActiveId != 0 && g.ActiveId != id) {
        // Pressed the wrong one: slide off before letting go, so it does not fire.
        io.MousePos = ImVec2(-1, -1);
        frame(body);
        io.MouseDown[0] = false;
        frame(body);
        continue;
      }
      for (int i = 1; i < held; ++i) frame(body);
      io.MouseDown[0] = false;
      frame(body);
      io.MousePos = ImVec2(-1, -1);
      frame(body);
      return true;
    }
    return false;
  }
  bool click(ui::App& app, const Item& item, int held = 1) {
    return click([&] { app.ui(); }, item, held);
  }
  bool click(ui::App& app, ImGuiID item, int held = 1) { return click(app, Item{"", item}, held); }

  // Clicks a text field and types `text` into it; false when it was not drawn.
  bool type(const Body& body, const Item& item, const std::string& text) {
    if (!click(body, item)) return false;
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame(body);
    frame(body);
    return true;
  }
  bool type(ui::App& app, const Item& item, const std::string& text) {
    return type([&] { app.ui(); }, item, text);
  }

  // Opens the choice list `list` and clicks its item `label`.
  bool choose(const Body& body, const Item& list, const char* label, int index) {
    if (!click(body, list)) return false;
    // The open list is a popup of its own, its items scoped by their index.
    ImGuiWindow* popup = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
      if (w->Active && (w->Flags & ImGuiWindowFlags_Popup)) popup = w;
    }
    if (popup == nullptr) return false;
    const ImGuiID item = ImHashStr(label, 0, ImHashData(&index, sizeof index, popup->ID));
    ImGuiIO& io = ImGui::GetIO();
    ImGuiContext& g = *GImGui;
    // Where the open list draws the item, as it stands.
    auto measure = [&]() -> std::optional<ImRect> {
      popup->NavRectRel[0] = ImRect();
      g.NavIdIsAlive = false;
      ImGui::NewFrame();
      g.NavWindow = popup;
      g.NavId = item;
      g.NavLayer = ImGuiNavLayer_Main;
      ui::begin_host();
      body();
      ui::end_host();
      ImGui::Render();
      if (!(g.NavIdIsAlive && g.NavId == item)) return std::nullopt;
      return ImGui::WindowRectRelToAbs(popup, popup->NavRectRel[0]);
    };
    std::optional<ImRect> at = measure();
    if (!at) return false;
    // A long list scrolls: bring the item into its view first (once the
    // list, sized on its first frame, stands).
    if (!popup->InnerClipRect.Contains(*at)) at = measure();
    if (at && !popup->InnerClipRect.Contains(*at)) {
      ImGui::SetScrollY(popup, popup->Scroll.y + (at->Min.y - popup->InnerClipRect.Min.y));
      at = measure();
    }
    if (!at) return false;
    const ImRect r = *at;
    g.NavId = 0;
    io.MousePos = r.GetCenter();
    frame(body);
    io.MouseDown[0] = true;
    frame(body);
    io.MouseDown[0] = false;
    frame(body);
    io.MousePos = ImVec2(-1, -1);
    frame(body);
    return true;
  }
  bool choose(ui::App& app, const Item& list, const char* label, int index) {
    return choose([&] { app.ui(); }, list, label, index);
  }

 private:
  template <class Path>
  static ImGuiID chain(ImGuiWindow* w, const Path& path) {
    ImGuiID seed = w ? w->ID : 0;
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

  // Where a frame draws the item, as it stands.
  ImRect locate(const Body& body, const Item& item) {
    ImGuiWindow* w = window(item.region);
    if (w == nullptr) {
      // A region exists from its first frame on and lays its items out from
      // its second.
      frame(body);
      frame(body);
      w = window(item.region);
      if (w == nullptr) return ImRect();
    }
    ImGuiContext& g = *GImGui;
    w->NavRectRel[0] = ImRect();
    g.NavIdIsAlive = false;
    frame(body, item);
    const bool alive = g.NavIdIsAlive && g.NavId == resolve(item);
    const ImRect r = ImGui::WindowRectRelToAbs(w, w->NavRectRel[0]);
    g.NavId = 0;
    return alive ? r : ImRect();
  }

  // A row moves while a text before it changes width (a block starting, a
  // depth counting up): aim only once the item stood still for a frame.
  ImRect steady(const Body& body, const Item& item) {
    ImRect r = rect(body, item);
    for (int tries = 0; tries < 50; ++tries) {
      const ImRect again = rect(body, item);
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
