#include "ui/app.hpp"

#include <utility>

#include <imgui.h>

#include "control/controller.hpp"
#include "ui/fonts.hpp"

namespace quorvel::ui {

namespace {

constexpr ImGuiWindowFlags kHostFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

std::uint32_t first_channel(const config::Config& config) {
  return config.channels.empty() ? 1 : config.channels.front().id;
}

}  // namespace

void begin_host() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::Begin("quorvel", nullptr, kHostFlags);
}

void end_host() { ImGui::End(); }

App::App(std::shared_ptr<controller::Controller> c, std::optional<std::string> web)
    : controller(std::move(c)), working(controller->config()), saved(working), web_url(std::move(web)) {
  selected = first_channel(working);
  message = controller->ndi_error();
}

void App::frame() {
  begin_host();
  ui();
  end_host();
}

void App::ui() {
  ImGui::PushFont(font(Face::heading));
  ImGui::TextUnformatted("quorvel");
  ImGui::PopFont();
}

}  // namespace quorvel::ui
