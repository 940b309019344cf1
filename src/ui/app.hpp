// The window's one application record: the working copy of the document,
// the selected channel and the operator's window state, and the per-frame
// body that draws the top rows, the settings side panel and the status area.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace quorvel::controller {
class Controller;
}

namespace quorvel::ui {

// The full-window host that holds every panel; `App::ui` draws inside it.
void begin_host();
void end_host();

class App {
 public:
  App(std::shared_ptr<controller::Controller> controller, std::optional<std::string> web_url);

  // One frame: the host window around `ui`.
  void frame();
  // The frame body, inside the host window.
  void ui();

  std::shared_ptr<controller::Controller> controller;
  config::Config working;
  config::Config saved;
  std::uint32_t selected = 1;
  std::optional<std::string> message;
  std::optional<std::string> decoder_message;
  std::optional<std::string> web_url;
  double cue_break_s = 30.0;
  std::uint32_t next_event_id = 1;
  bool cough_held = false;
  bool cues_blocked = false;
};

}  // namespace quorvel::ui
