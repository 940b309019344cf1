/*
 * Fills a table with one font pointer per Face and hands them out by face. Until load_fonts has
 * run, font() can only return ImGui's current font. The atlas owns the fonts, so the pointers are
 * good only as long as it is.
 */
#include "ui/fonts.hpp"

#include <array>
#include <filesystem>

#include <imgui.h>

namespace quorvel::ui {

namespace {

constexpr const char* kDir = "/usr/share/fonts/truetype/dejavu/";

// One slot per Face, indexed by its value; a new face needs a larger array.
std::array<ImFont*, 6> g_fonts{};

struct Spec {
  Face face;
  const char* file;
  float size;
};
constexpr Spec kSpecs[] = {
    {Face::normal, "DejaVuSans.ttf", 14.0f},  {Face::strong, "DejaVuSans-Bold.ttf", 14.0f},
    {Face::mono, "DejaVuSansMono.ttf", 13.0f}, {Face::dot, "DejaVuSans.ttf", 18.0f},
    {Face::heading, "DejaVuSans-Bold.ttf", 16.0f}, {Face::small, "DejaVuSans.ttf", 12.0f},
};

}  // namespace

void load_fonts(ImGuiIO& io) {
  // Latin plus the symbols of the rows' texts.
  static ImVector<ImWchar> ranges;
  // Static and built once, because the atlas keeps the pointer to the ranges instead of copying
  // them.
  if (ranges.empty()) {
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(io.Fonts->GetGlyphRangesDefault());
    builder.AddText("● — – → ✔ … › − × · ");
    builder.BuildRanges(&ranges);
  }
  g_fonts.fill(nullptr);
  for (const Spec& s : kSpecs) {
    const std::string path = std::string(kDir) + s.file;
    std::error_code ec;
    // With ec given, exists reports failure without throwing; the face's slot then stays null.
    if (!std::filesystem::exists(path, ec)) continue;
    g_fonts[static_cast<int>(s.face)] = io.Fonts->AddFontFromFileTTF(path.c_str(), s.size, nullptr, ranges.Data);
  }
  if (!g_fonts[0]) io.Fonts->AddFontDefault();
}

ImFont* font(Face face) {
  ImFont* f = g_fonts[static_cast<int>(face)];
  return f ? f : ImGui::GetFont();
}

}  // namespace quorvel::ui
