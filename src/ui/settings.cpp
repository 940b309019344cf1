// The settings side panel: its forms and sections in panel order, and the
// "NDI network" section.

#include <imgui.h>

#include "control/controller.hpp"
#include "ui/app.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

// Shared by all the fields of the NDI grid, so the text boxes and the three-way switches line up.
constexpr float kField = 220.0f;

// One text setting, named by a pointer to member so that the table can be constant and be applied
// to the working copy in each frame.
struct TextRow {
  const char* label;
  std::string config::NdiNetworkConfig::*field;
  const char* hint;
};

struct SwitchRow {
  const char* label;
  // An optional holds three states: on, off, and empty for a setting left to the machine's
  // default.
  std::optional<bool> config::NdiNetworkConfig::*field;
};

}  // namespace

// Each running flag locks only the form drawn inside its own block. The NDI, alarm, web,
// redundancy, GPIO and store sections stay outside these locks and can be edited while blocks run.
void App::settings_panel(bool encoder_running, bool decoder_running, bool delay_running) {
  {
    const Locked form(encoder_running);
    config_panel();
  }
  gap();
  ndi_network_panel();
  gap();
  {
    const Locked form(decoder_running);
    decoder_panel();
  }
  gap();
  {
    const Locked form(delay_running);
    delay_panel();
  }
  gap();
  alarms_panel();
  gap();
  web_panel();
  gap();
  redundancy_panel();
  gpio_panel();
  gap();
  store_panel();
}

// The rows appear in table order, texts first and switches after, so a new field of either kind
// needs only a new table row.
void App::ndi_network_panel() {
  using N = config::NdiNetworkConfig;
  static constexpr TextRow kTexts[] = {
      {"Discovery server", &N::discovery, "ip[:port], comma-separated — set = mDNS off"},
      {"Receive groups", &N::recv_groups, "studio,mcr"},
      {"Send groups", &N::send_groups, nullptr},
      {"Extra sender IPs", &N::extra_ips, "10.0.1.20,10.0.1.21"},
      {"Adapters allowed", &N::adapters, "192.168.1.80"},
      {"Multicast netmask", &N::multicast_netmask, nullptr},
      {"Multicast netprefix", &N::multicast_netprefix, nullptr},
      {"Multicast recv subnets", &N::multicast_recv_subnets, "10.0.0.0/16"},
  };
  static constexpr SwitchRow kSwitches[] = {
      {"RUDP send", &N::rudp_send},           {"RUDP recv", &N::rudp_recv},
      {"TCP send", &N::tcp_send},             {"TCP recv", &N::tcp_recv},
      {"Unicast send", &N::unicast_send},     {"Unicast recv", &N::unicast_recv},
      {"Multicast send", &N::multicast_send}, {"Multicast recv", &N::multicast_recv},
  };
  N& ndi = working.ndi_network;
  heading("NDI network");
  hint("Vantora Server › NDI, field for field — written to a private ndi-config.v1.json at start; empty = machine "
       "default");
  if (Grid grid("ndinet"); grid) {
    for (const TextRow& r : kTexts) {
      grid.row(r.label);
      text_field(hidden(r.label).c_str(), ndi.*r.field, r.hint, kField);
    }
    for (const SwitchRow& r : kSwitches) {
      grid.row(r.label);
      tristate(hidden(r.label).c_str(), ndi.*r.field, kField);
    }
    grid.row("Advanced JSON");
    // A raw string keeps the quotes of the JSON sample free of escapes.
    text_area("##Advanced JSON", ndi.advanced, 2, R"({"ndi":{...}} merged over the fields)", kField);
  }
  // Asked from the controller and not built from the fields above.
  hint(controller->ndi_summary());
}

}  // namespace quorvel::ui
