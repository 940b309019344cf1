// The window's one application record: the working copy of the document,
// the selected channel and the operator's window state, and the per-frame
// body that draws the top rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/audit.hpp"
#include "config/config.hpp"

namespace quorvel::controller {
class Controller;
}

namespace quorvel::ui {

// The full-window host that holds every panel; `App::ui` draws inside it.
void begin_host();
void end_host();

// The answer of one NDI discovery, handed from its thread to the window.
struct SourcesSlot {
  std::mutex mutex;
  std::optional<result::Result<std::vector<std::string>>> answer;
};

// What one frame reads of the selected channel (defined in app.cpp).
struct Frame;

class App {
 public:
  App(std::shared_ptr<controller::Controller> controller, std::optional<std::string> web_url);

  // One frame: the host window around `ui`.
  void frame();
  // The frame body, inside the host window.
  void ui();

  // The operator's commands on `selected`.
  void start();
  void stop();
  bool save();
  void start_decoder();
  void refresh_sources();

  std::shared_ptr<controller::Controller> controller;
  config::Config working;
  config::Config saved;
  std::uint32_t selected = 1;
  std::shared_ptr<SourcesSlot> sources_rx;
  std::vector<std::string> sources;
  std::optional<std::string> message;
  std::optional<std::string> decoder_message;
  std::optional<std::string> web_url;
  double cue_break_s = 30.0;
  std::uint32_t next_event_id = 1;
  bool cough_held = false;
  bool cues_blocked = false;
  // The backup banner's "Take over…": redundancy takeover by this console.
  // Left empty (headless tests), the click says takeover is not available.
  std::function<result::Status(const audit::Actor&)> takeover;
  // Opens an address or an absolute folder path on the desktop.
  std::function<result::Status(const std::string&)> open_target;

 private:
  void channel_row(bool encoder_running, const Frame& f);
  void control_group(const Frame& f);
  void delay_row(const Frame& f);
  void lock_row();
  void status_line();
  void banner(const Frame& f);
  void status_area(const Frame& f);
};

}  // namespace quorvel::ui
