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
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/result.hpp"
#include "config/audit.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "ui/task.hpp"

namespace quorvel::controller {
class Controller;
}

namespace quorvel::ui {

// The full-window host that holds every panel; `App::ui` draws inside it.
void begin_host();
void end_host();

// The answer of one NDI discovery, handed from its thread to the window.
using SourcesSlot = Slot<result::Result<std::vector<std::string>>>;
// The answers of a test webhook: each URL with its status or failure.
using WebhookAnswers = std::vector<std::pair<std::string, result::Result<std::uint16_t>>>;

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

  // The audio processing sub-form over one processing record, drawn in
  // place: trim, one row per EQ band, compressor. `owner` ("enc" in the
  // encoder form, "dly" in the delay form) scopes its ids, so both copies
  // keep their own widget state in one frame. Reads no other window state.
  static void audio_proc_group(std::string_view owner, audio_proc::AudioProcessingConfig& processing);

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
  // Set by the encoder form's "show": secrets (SRT passphrases, the
  // redundancy and TCP tokens, SNMP communities) are drawn unmasked.
  bool show_secrets = false;
  // The configuration store section's backup file, "keep local fields"
  // choice, factory reset confirmation and last result (success, text).
  std::string backup_path;
  bool keep_local = true;
  bool reset_armed = false;
  std::optional<std::pair<bool, std::string>> store_message;
  // The alarms section's test sends while they run on their own threads.
  Pending<result::Result<std::size_t>> email_test;
  Pending<WebhookAnswers> webhook_test;
  // The store's history as last read, and the index file's stamp then: the
  // list is read again only when the index changes.
  std::vector<store::HistoryEntry> history;
  std::optional<files::Stamp> history_stamp;
  bool history_read = false;
  // The settings side panel's width; the operator drags its edge.
  float config_width = 420.0f;
  // Redundancy takeover (automatic off) and rejoin by this console: the
  // backup banner's "Take over…" and the redundancy group's buttons.
  std::function<result::Status(const audit::Actor&)> takeover;
  std::function<result::Status(const audit::Actor&)> rejoin;
  // Opens an address or an absolute folder path on the desktop.
  std::function<result::Status(const std::string&)> open_target;

 private:
  // The encoder and decoder control group's width in the last frame.
  float controls_width_ = 0.0f;

  void channel_row(bool encoder_running, const Frame& f);
  void control_group(const Frame& f);
  void delay_row(const Frame& f);
  void lock_row();
  void status_line();
  void banner(const Frame& f);
  void status_area(const Frame& f);
  // The central area's groups; the redundancy group says whether it drew.
  bool redundancy_group(const Frame& f);
  void alarms_group();
  void clips_group();
  // Creates the clips folder of the live configuration and opens it.
  void open_clips_folder();

  // The settings side panel "config": the body in panel order, with the
  // per-channel forms greyed while their block runs.
  void settings_panel(bool encoder_running, bool decoder_running, bool delay_running);
  //
  // Its sections, top to bottom; each draws into the panel's scroll area
  // and edits `working` in place (none saves or validates). The panel calls
  // each one as it lands:
  //   config_panel()       encoder settings form, greyed while the encoder
  //                        runs; its clock group clock_group()
  //                        (src/ui/encoder_form.cpp)
  //   ndi_network_panel()  "NDI network" (src/ui/settings.cpp)
  //   decoder_panel()      decoder settings form, greyed while the decoder
  //                        runs (src/ui/encoder_form.cpp)
  //   delay_panel()        delay settings form, greyed while the delay runs
  //                        (src/ui/delay_form.cpp)
  //   alarms_panel()       "Alarms"                   (src/ui/process_sections.cpp)
  //   web_panel()          "Web interface"            (src/ui/process_sections.cpp)
  //   redundancy_panel()   "Redundancy and watchdog"  (src/ui/process_sections.cpp)
  //   gpio_panel()         "GPIO (Axia Livewire)", with no gap before it
  //                        (src/ui/process_sections.cpp)
  //   store_panel()        "Configuration store"      (src/ui/store_section.cpp)
  void ndi_network_panel();
  void config_panel();
  void clock_group();
  void decoder_panel();
  void alarms_panel();
  void web_panel();
  void redundancy_panel();
  void gpio_panel();
  void store_panel();
  // The alarms section's parts: the test sends' answers taken into
  // `message`, and the two sends started from the working copy.
  void take_test_answers();
  void test_email();
  void test_webhook();
  // The store section's parts: the history (read again when its index
  // changed), and a document the store adopted installed in both copies.
  const std::vector<store::HistoryEntry>& history_entries();
  void adopted(const result::Result<config::Config>& done, const char* failed, std::string success);
  void delay_panel();
  // The delay page's "Channels": the capacity line, a row per channel and
  // "Add channel"; adding and removing act on the controller at once and
  // reload both copies of the document.
  void channels_group();
};

}  // namespace quorvel::ui
