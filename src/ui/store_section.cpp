// The side panel's "Configuration store" section: how many snapshots the
// history keeps, a backup written to and restored from a file, the newest
// history entries with their restores, and the factory reset. Each action
// calls the controller at once and, when it changed the configuration,
// installs the adopted document in both copies.

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "control/controller.hpp"
#include "ui/fonts.hpp"
#include "ui/process_sections.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

// History rows laid out, and the tallest the list grows before it scrolls.
constexpr std::size_t kHistoryRows = 20;
constexpr float kHistoryHeight = 140.0f;
constexpr const char* kAppliesLater = "applies on the next start of each block";

}  // namespace

const std::vector<store::HistoryEntry>& App::history_entries() {
  const store::ConfigStore& store = controller->config_store();
  // A stamp taken before the read: a snapshot saved meanwhile changes the
  // stamp again, and the next frame reads once more.
  std::optional<files::Stamp> now = files::stamp(store.index_path());
  if (!history_read || now != history_stamp) {
    history = store.history();
    history_stamp = now;
    history_read = true;
  }
  return history;
}

void App::adopted(const result::Result<config::Config>& done, const char* failed, std::string success) {
  if (!done) {
    store_message = {false, failed + done.error().full()};
    return;
  }
  working = *done;
  saved = working;
  store_message = {true, std::move(success)};
}

void App::store_panel() {
  const audit::Actor actor = audit::Actor::console();
  heading("Configuration store");
  if (Grid grid("store"); grid) {
    grid.row("History kept");
    drag<std::uint32_t>("##History kept", working.store.history_keep, 1, 10000, 0.25f);
    grid.row("Backup file");
    text_field("##Backup file", backup_path, nullptr, 260.0f);
  }

  if (ImGui::Button("Backup to file")) {
    // The live document: edits not saved yet stay out of the backup.
    const store::BackupDoc doc = controller->config_store().backup(controller->config());
    if (auto written = store::save_backup(doc, backup_path)) {
      store_message = {true, fmt::format("backup written to {}", backup_path)};
    } else {
      store_message = {false, "backup: " + written.error().full()};
    }
  }
  ImGui::SameLine();
  if (ImGui::Button("Restore from file")) {
    if (auto text = store::read_backup_file(backup_path); !text) {
      store_message = {false, "restore: " + text.error().full()};
    } else {
      adopted(controller->restore_backup(actor, *text, keep_local), "restore: ",
              fmt::format("backup restored — {}", kAppliesLater));
    }
  }
  ImGui::SameLine();
  ImGui::Checkbox("keep local fields", &keep_local);
  tooltip("ports, paths, NICs and other per-machine settings stay as they are on restore / reset");

  ImGui::Checkbox("I want a factory reset", &reset_armed);
  ImGui::SameLine();
  {
    const Locked inert(!reset_armed);
    if (coloured_button("Factory reset", kRed)) {
      reset_armed = false;
      adopted(controller->reset_config(actor, keep_local), "reset: ",
              fmt::format("factory defaults restored — {}", kAppliesLater));
    }
  }

  if (store_message) coloured(store_message->first ? kStoreGreen : kRed, store_message->second);

  const std::vector<store::HistoryEntry>& entries = history_entries();
  hint(fmt::format("history: {} entries in {}", entries.size(), controller->config_store().history_dir()));
  std::optional<std::string> marked;
  const std::size_t shown = std::min(entries.size(), kHistoryRows);
  if (shown > 0) {
    const float rows = ImGui::GetFrameHeightWithSpacing() * static_cast<float>(shown) +
                       ImGui::GetStyle().WindowPadding.y * 2;
    if (ImGui::BeginChild("hist", ImVec2(0, std::min(kHistoryHeight, rows)))) {
      for (std::size_t i = 0; i < shown; ++i) {
        const store::HistoryEntry& entry = entries[i];
        const Scope row(static_cast<int>(i));
        ImGui::PushFont(font(Face::small));
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(history_label(entry).c_str());
        ImGui::SameLine();
        if (ImGui::SmallButton("Restore")) marked = entry.id;
        ImGui::PopFont();
        tooltip(entry.id.c_str());
      }
    }
    ImGui::EndChild();
  }
  if (marked) {
    adopted(controller->restore_config(actor, *marked), "restore: ",
            fmt::format("restored {} — {}", *marked, kAppliesLater));
  }

  gap(6);
  hint("config: " + controller->path());
}

}  // namespace quorvel::ui
