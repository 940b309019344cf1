/*
 * Wraps Dear ImGui calls into coloured and weighted text, label and value grids, wrapping rows and
 * value editors. Each helper pops the fonts, colours and styles it pushed before it returns, so
 * they mix freely with direct ImGui calls. Grid and StatGrid open a table in their constructor and
 * close it in their destructor if it opened, so the object has to be tested before rows are added.
 * WrapRow places an item against the one drawn just before it. The editors change the caller's
 * value in place and return whether they did; the text choices share choice_list, which answers
 * with an index or -1.
 */
#include "ui/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ui/fonts.hpp"

namespace quorvel::ui {

ImVec4 vec(Colour c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

void coloured(Colour c, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec(c));
  // Passed unformatted, so a percent sign in an error or a name is printed as it is.
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void weak(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void strong(const std::string& text) {
  ImGui::PushFont(font(Face::strong));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopFont();
}

void heading(const std::string& text) {
  ImGui::PushFont(font(Face::heading));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopFont();
}

void hint(const std::string& text) {
  ImGui::PushFont(font(Face::small));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // TextWrapped takes a format string, so the text goes in as an argument.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void tooltip(const char* text) {
  // Refers to the item drawn last, so the call has to follow its widget directly. Disabled items
  // count as hovered too, which lets a locked control still explain itself.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

// The dummy is an item of its own, so the style's vertical item spacing comes on top of `points`.
void gap(float points) { ImGui::Dummy(ImVec2(0, points)); }

void badge(const Badge& b) {
  ImGui::PushFont(font(Face::dot));
  coloured(b.colour, "●");
  ImGui::PopFont();
  ImGui::SameLine();
  strong(b.text);
}

// Only the label takes the colour; the button's face keeps the style's. The push and the pop
// depend on the same test, so the stack stays balanced.
bool coloured_button(const std::string& label, std::optional<Colour> colour) {
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, vec(*colour));
  const bool clicked = ImGui::Button(label.c_str());
  if (colour) ImGui::PopStyleColor();
  return clicked;
}

void spinner(const char* id) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float size = ImGui::GetFrameHeight();
  const ImVec2 p = window->DC.CursorPos;
  const ImRect box(p, ImVec2(p.x + size, p.y + size));
  // The space is reserved before the visibility test, so the layout doesn't shift when the spinner
  // is clipped and returns early.
  ImGui::ItemSize(box);
  if (!ImGui::ItemAdd(box, window->GetID(id))) return;
  const float radius = size * 0.3f;
  // The angle follows the clock at 6 radians a second, about one turn every 1.05 s whatever the
  // frame rate. The arc spans 1.5π, three quarters of a circle.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = window->DrawList;
  draw->PathArcTo(box.GetCenter(), radius, start, start + IM_PI * 1.5f, 16);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

// The last argument leaves out what follows "##", as a button's drawing does: "Save##a" measures
// as "Save".
float text_width(const std::string& text) { return ImGui::CalcTextSize(text.c_str(), nullptr, true).x; }

float button_width(const std::string& label) { return text_width(label) + ImGui::GetStyle().FramePadding.x * 2; }

// Has to mirror badge(): the dot in the dot face, one item spacing for SameLine, then the text in
// the strong face. A change to the drawing there needs the same change here.
float badge_width(const Badge& b) {
  ImGui::PushFont(font(Face::dot));
  const float dot = text_width("●");
  ImGui::PopFont();
  ImGui::PushFont(font(Face::strong));
  const float text = text_width(b.text);
  ImGui::PopFont();
  return dot + ImGui::GetStyle().ItemSpacing.x + text;
}

void padlock(float size) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
  // For a size of 20 the body is 12 wide and 9 high, starting 4 from the left and 11 from the top.
  // The shackle is a half circle of radius 3.84 on its upper edge; y grows downwards, so the
  // angles from π to 2π run over the top.
  const float w = size * 0.6f, body = size * 0.45f;
  const float x0 = p.x + (size - w) / 2, y0 = p.y + size - body;
  draw->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + w, p.y + size), colour, 1.5f);
  draw->PathArcTo(ImVec2(x0 + w / 2, y0), w * 0.32f, IM_PI, 2 * IM_PI, 8);
  draw->PathStroke(colour, 0, 1.6f);
  // Draw list calls don't move the cursor, so the dummy claims the square for the layout.
  ImGui::Dummy(ImVec2(size, size));
}

Grid::Grid(const char* id, float row_gap) {
  // A cell's padding lies on both its sides: half the spacing each.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, row_gap / 2));
  // The result is kept because EndTable may be called only for a table that opened. The style goes
  // back at once, in either case.
  open_ = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  ImGui::PopStyleVar();
}

Grid::~Grid() {
  if (open_) ImGui::EndTable();
}

// Leaves the cursor in the second column, so the widget the caller draws next becomes the row's
// value. The label is lowered by the frame padding to share a baseline with a framed control.
void Grid::row(const char* label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
}

StatGrid::StatGrid(const char* id) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 2));
  open_ = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  ImGui::PopStyleVar();
}

StatGrid::~StatGrid() {
  if (open_) ImGui::EndTable();
}

// Needs an open table of two columns, such as the one StatGrid makes; rows() checks this before
// calling it.
void row(const std::string& label, const std::string& value, std::optional<Colour> colour) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  weak(label);
  ImGui::TableNextColumn();
  if (colour) {
    coloured(*colour, value);
  } else {
    ImGui::TextUnformatted(value.c_str());
  }
}

void row(const Row& r) { row(r.label, r.value, r.colour); }

void rows(const char* id, const std::vector<Row>& list) {
  if (StatGrid grid(id); grid) {
    for (const Row& r : list) row(r);
  }
}

// To be called right before the item is drawn, since it measures from the right edge of the last
// item. The first item has no predecessor to join and keeps its position.
void WrapRow::next(float width) {
  if (first_) {
    first_ = false;
    return;
  }
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The content region is relative to the window and the item rectangle is in screen coordinates,
  // so the window position is added. If the last item ends at 300, the spacing is 8 and the width
  // 90, the new one reaches 398: it stays on the line when the edge is at 400 and wraps at 395.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + spacing + width <= right) ImGui::SameLine();
}

bool WrapRow::button(const char* label) {
  next(button_width(label));
  return ImGui::Button(label);
}

void WrapRow::text(const std::string& text) {
  next(text_width(text));
  ImGui::TextUnformatted(text.c_str());
}

// Returns the index only on the frame an item is clicked, and -1 otherwise. Clicking the current
// item returns its index too, so the callers report a change even when the value is the same.
int choice_list(const char* id, const std::string& face, std::span<const char* const> labels, int current,
                float width) {
  if (width > 0) ImGui::SetNextItemWidth(width);
  int chosen = -1;
  if (ImGui::BeginCombo(id, face.c_str())) {
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
      const Scope scope(i);
      if (ImGui::Selectable(labels[i], i == current)) chosen = i;
      // Puts the focus on the current item when the list opens, which also brings it into view in
      // a long one.
      if (i == current) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  return chosen;
}

namespace {

// A choice over stored text among labelled items; the closed face is the
// label of the item holding the text, or the text itself when `as_stored`
// or when no item holds it.
bool labelled_choice(const char* id, std::string& stored, std::initializer_list<Item<const char*>> items, float width,
                     bool as_stored) {
  std::vector<const char*> labels;
  int current = -1;
  for (const auto& item : items) {
    // The first match wins when two items hold the same value.
    if (current < 0 && stored == item.value) current = static_cast<int>(labels.size());
    labels.push_back(item.label);
  }
  const std::string face = current >= 0 && !as_stored ? std::string(labels[current]) : stored;
  const int chosen = choice_list(id, face, labels, current, width);
  if (chosen < 0) return false;
  // One label was pushed per item in order, so an index into the labels is also one into the
  // items.
  stored = std::data(items)[chosen].value;
  return true;
}

}  // namespace

bool choice(const char* id, std::string& stored, std::initializer_list<Item<const char*>> items, float width) {
  return labelled_choice(id, stored, items, width, false);
}

bool word_choice(const char* id, std::string& stored, std::initializer_list<Item<const char*>> items, float width) {
  return labelled_choice(id, stored, items, width, true);
}

// The closed face is the stored text itself, so a value outside the list stays visible and is kept
// until a word is picked.
bool choice(const char* id, std::string& stored, std::initializer_list<const char*> words, float width) {
  std::vector<const char*> labels(words);
  int current = -1;
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    if (stored == labels[i]) {
      current = i;
      break;
    }
  }
  const int chosen = choice_list(id, stored, labels, current, width);
  if (chosen < 0) return false;
  stored = labels[chosen];
  return true;
}

std::string tristate_face(const std::optional<bool>& value) {
  if (!value) return "default";
  return *value ? "on" : "off";
}

bool tristate(const char* id, std::optional<bool>& value, float width) {
  // The empty optional is a value of its own here, distinct from "off", and picking "default"
  // clears an earlier choice.
  static constexpr Item<std::optional<bool>> kItems[] = {{"default", std::nullopt}, {"on", true}, {"off", false}};
  return choice<std::optional<bool>>(id, value, kItems, tristate_face(value), width);
}

bool text_field(const char* id, std::string& text, const char* hint, float width) {
  if (width > 0) ImGui::SetNextItemWidth(width);
  if (hint) return ImGui::InputTextWithHint(id, hint, &text);
  return ImGui::InputText(id, &text);
}

bool secret_field(const char* id, std::string& text, bool shown, const char* hint, float width) {
  if (width > 0) ImGui::SetNextItemWidth(width);
  // The flag masks only what is drawn; `text` holds the plain characters either way.
  const ImGuiInputTextFlags flags = shown ? 0 : ImGuiInputTextFlags_Password;
  return ImGui::InputTextWithHint(id, hint ? hint : "", &text, flags);
}

namespace {

// Grows the text as the field writes past its end.
int resize_text(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    // Resizing may move the string's storage, so the field must be given the new address or it
    // would go on writing to the old one.
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

bool text_area(const char* id, std::string& text, int rows, const char* hint, float width) {
  // At least one line high, so a `rows` of 0 or less still gives a usable field.
  const float height = ImGui::GetTextLineHeight() * static_cast<float>(std::max(rows, 1)) +
                       ImGui::GetStyle().FramePadding.y * 2;
  // The toolkit's multi-line field takes a hint only through its inner call.
  return ImGui::InputTextEx(id, hint, text.data(), static_cast<int>(text.capacity()) + 1, ImVec2(width, height),
                            static_cast<ImGuiInputTextFlags>(ImGuiInputTextFlags_Multiline) | ImGuiInputTextFlags_CallbackResize, resize_text, &text);
}

}  // namespace quorvel::ui
