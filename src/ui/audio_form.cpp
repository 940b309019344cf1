// The audio processing sub-form: trim, one row per EQ band and the
// compressor of one processing record. The encoder form and the delay form
// both draw it; the owner tag keeps the ids of the two copies apart.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "ui/app.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

constexpr float kBandKind = 92.0f;
constexpr float kBandHz = 82.0f;
constexpr float kBandGain = 72.0f;
constexpr float kBandQ = 62.0f;
constexpr float kPair = 96.0f;
constexpr float kSingle = 120.0f;

// A band kind as the list shows it: every "_" a space.
std::string kind_face(std::string kind) {
  std::ranges::replace(kind, '_', ' ');
  return kind;
}

// The kind list of one band: its three words, the stored text on the face.
void kind_choice(const std::string& id, std::string& kind) {
  static constexpr const char* kKinds[] = {"low_shelf", "peaking", "high_shelf"};
  static constexpr const char* kLabels[] = {"low shelf", "peaking", "high shelf"};
  const auto at = std::ranges::find(kKinds, kind);
  const int current = at == std::end(kKinds) ? -1 : static_cast<int>(at - std::begin(kKinds));
  const int chosen = choice_list(id.c_str(), kind_face(kind), kLabels, current, kBandKind);
  if (chosen >= 0) kind = kKinds[chosen];
}

void band_row(std::string_view owner, std::size_t index, audio_proc::EqBand& band) {
  const std::string id = fmt::format("##{}-bk{}", owner, index);
  ImGui::Checkbox((id + "-on").c_str(), &band.enabled);
  ImGui::SameLine();
  kind_choice(id, band.kind);
  ImGui::SameLine();
  drag((id + "-hz").c_str(), band.hz, 20.0, 20000.0, 5.0f, "%.0f Hz", kBandHz);
  ImGui::SameLine();
  drag((id + "-gain").c_str(), band.gain_db, -18.0, 18.0, 0.1f, "%.1f dB", kBandGain);
  ImGui::SameLine();
  drag((id + "-q").c_str(), band.q, 0.10, 12.00, 0.05f, "Q %.2f", kBandQ);
}

}  // namespace

void App::audio_proc_group(std::string_view owner, audio_proc::AudioProcessingConfig& processing) {
  gap(6.0f);
  strong("Audio processing (trim · EQ · compressor)");
  if (Grid grid(fmt::format("{}-ap", owner).c_str()); grid) {
    grid.row("Processing on");
    ImGui::Checkbox("##Processing on", &processing.enabled);
    grid.row("Trim dB");
    drag("##Trim dB", processing.gain_db, -24.0, 24.0, 0.1f, "%.1f", kSingle);
    grid.row("EQ on");
    ImGui::Checkbox("##EQ on", &processing.eq_enabled);
  }
  for (std::size_t i = 0; i < processing.bands.size(); ++i) band_row(owner, i, processing.bands[i]);
  audio_proc::CompressorConfig& comp = processing.compressor;
  if (Grid grid(fmt::format("{}-comp", owner).c_str()); grid) {
    grid.row("Compressor");
    ImGui::Checkbox("##Compressor", &comp.enabled);
    grid.row("Threshold / ratio");
    drag("##threshold", comp.threshold_db, -60.0, 0.0, 0.5f, "%.1f dB", kPair);
    ImGui::SameLine();
    drag("##ratio", comp.ratio, 1.0, 20.0, 0.1f, "%.1f:1", kPair);
    grid.row("Attack / release ms");
    drag("##attack", comp.attack_ms, 0.1, 200.0, 0.5f, "%.1f", kPair);
    ImGui::SameLine();
    drag("##release", comp.release_ms, 10.0, 2000.0, 5.0f, "%.0f", kPair);
    grid.row("Make-up dB");
    drag("##Make-up dB", comp.makeup_db, 0.0, 24.0, 0.1f, "%.1f", kSingle);
  }
}

}  // namespace quorvel::ui
