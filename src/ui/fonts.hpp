// The window's typefaces: DejaVu Sans, Bold and Mono at the sizes the rows
// use, with the few symbols beyond Latin that the texts carry.
#pragma once

struct ImFont;
struct ImGuiIO;

namespace quorvel::ui {

enum class Face { normal, strong, mono, dot, heading, small };

// Loads the faces into the font atlas (the first is the default); falls back
// to the toolkit's own font when a file is missing.
void load_fonts(ImGuiIO& io);

// A loaded face, or the default font.
ImFont* font(Face face);

}  // namespace quorvel::ui
