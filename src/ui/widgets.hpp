// The window's drawing helpers, shared by every row, grid and settings form:
// texts in the window's colours and faces, the settings grid, and controls
// that edit a field of the working copy in place.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <imgui.h>

#include "ui/texts.hpp"

namespace quorvel::ui {

ImVec4 vec(Colour c);

// Texts.
void coloured(Colour c, const std::string& text);
void weak(const std::string& text);
void strong(const std::string& text);
// A section's heading.
void heading(const std::string& text);
// A hint line: small dimmed text.
void hint(const std::string& text);
// The hover text of the last item, also over a disabled one.
void tooltip(const char* text);
// Vertical space between sections.
void gap(float points = 8.0f);
// A state dot in its colour, then the state text in strong text.
void badge(const Badge& b);
// A button whose text has a colour of its own.
bool coloured_button(const std::string& label, std::optional<Colour> colour);
// A busy indicator one frame high, turning with the clock: an item with its
// own id, drawn while work runs elsewhere.
void spinner(const char* id);
// The widths of a text, a button and a badge in the current face.
float text_width(const std::string& text);
float button_width(const std::string& label);
float badge_width(const Badge& b);
// A small padlock, drawn in place of the lock glyph, which lies beyond the
// toolkit's 16-bit characters.
void padlock(float size);

// Each repeated label in its own id scope: a list's rows, a group's fields.
class Scope {
 public:
  explicit Scope(int id) { ImGui::PushID(id); }
  explicit Scope(const char* id) { ImGui::PushID(id); }
  ~Scope() { ImGui::PopID(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// A form greyed and deaf to input while its block runs; still drawn.
class Locked {
 public:
  explicit Locked(bool locked) { ImGui::BeginDisabled(locked); }
  ~Locked() { ImGui::EndDisabled(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// A statistics grid: two columns, 10 points between them and 4 between
// rows, under a fixed id so the toolkit keeps its column widths.
class StatGrid {
 public:
  explicit StatGrid(const char* id);
  ~StatGrid();
  StatGrid(const StatGrid&) = delete;
  StatGrid& operator=(const StatGrid&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};
// One statistics row: the label in weak text, the value in normal text (in
// its colour when it has one); then the grid row ends.
void row(const std::string& label, const std::string& value, std::optional<Colour> colour = std::nullopt);
void row(const Row& r);
// A grid of rows.
void rows(const char* id, const std::vector<Row>& rows);

// A control's id for its row label, the label itself not drawn beside it.
inline std::string hidden(const char* label) { return std::string("##") + label; }

// A settings grid: two columns, plain labels on the left and controls on
// the right, 12 points between the columns and `row_gap` between the rows.
class Grid {
 public:
  explicit Grid(const char* id, float row_gap = 6.0f);
  ~Grid();
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  // False while the grid is clipped out: its rows need not be drawn.
  explicit operator bool() const { return open_; }
  // Starts a row of the grid being drawn: its label, then the control's
  // cell.
  static void row(const char* label);

 private:
  bool open_;
};

// Items left to right that start a new line where the next one would pass
// the region's right edge.
class WrapRow {
 public:
  // Before an item `width` points wide.
  void next(float width);
  bool button(const char* label);
  void text(const std::string& text);

 private:
  bool first_ = true;
};

// A drag value on a stored number within [lo, hi]. The stored value is held
// to the range before it is drawn (the toolkit clamps only what is edited),
// so a value out of range shows, and is kept in the working copy, at the
// nearer bound. True when the value changed this frame.
namespace detail {
template <class T>
constexpr ImGuiDataType data_type() {
  if constexpr (std::is_same_v<T, float>) return ImGuiDataType_Float;
  if constexpr (std::is_same_v<T, double>) return ImGuiDataType_Double;
  if constexpr (std::is_same_v<T, std::int8_t>) return ImGuiDataType_S8;
  if constexpr (std::is_same_v<T, std::uint8_t>) return ImGuiDataType_U8;
  if constexpr (std::is_same_v<T, std::int16_t>) return ImGuiDataType_S16;
  if constexpr (std::is_same_v<T, std::uint16_t>) return ImGuiDataType_U16;
  if constexpr (std::is_same_v<T, std::int32_t>) return ImGuiDataType_S32;
  if constexpr (std::is_same_v<T, std::uint32_t>) return ImGuiDataType_U32;
  if constexpr (std::is_same_v<T, std::int64_t>) return ImGuiDataType_S64;
  if constexpr (std::is_same_v<T, std::uint64_t>) return ImGuiDataType_U64;
}
}  // namespace detail

template <class T>
  requires std::is_arithmetic_v<T>
bool drag(const char* id, T& value, T lo, T hi, float speed = 1.0f, const char* format = nullptr,
          float width = 0.0f) {
  const T held = std::clamp(value, lo, hi);
  bool changed = !(held == value);
  value = held;
  if (width > 0) ImGui::SetNextItemWidth(width);
  changed |= ImGui::DragScalar(id, detail::data_type<T>(), &value, speed, &lo, &hi, format,
                               ImGuiSliderFlags_AlwaysClamp);
  return changed;
}

// One item of a choice list: what it shows and what it stores.
template <class T>
struct Item {
  const char* label;
  T value;
};

// The open list of a choice: `labels` with the item `current` highlighted
// (none when it is negative) under the closed face `face`. The index
// chosen this frame, or -1.
int choice_list(const char* id, const std::string& face, std::span<const char* const> labels, int current,
                float width);

// A choice list over a stored value. Its closed face shows the label of the
// item that holds the stored value, or `unknown` when none does (no item is
// then highlighted); choosing an item stores its value. True on a choice.
template <class T>
bool choice(const char* id, T& stored, std::span<const Item<T>> items, const std::string& unknown,
            float width = 0.0f) {
  std::vector<const char*> labels;
  int current = -1;
  for (const auto& item : items) {
    if (current < 0 && item.value == stored) current = static_cast<int>(labels.size());
    labels.push_back(item.label);
  }
  const std::string face = current >= 0 ? std::string(labels[current]) : unknown;
  const int chosen = choice_list(id, face, labels, current, width);
  if (chosen < 0) return false;
  stored = items[chosen].value;
  return true;
}

// A choice over stored text: an unknown text shows as it stands.
bool choice(const char* id, std::string& stored, std::initializer_list<Item<const char*>> items, float width = 0.0f);
// A choice over stored text whose items show the text itself.
bool choice(const char* id, std::string& stored, std::initializer_list<const char*> words, float width = 0.0f);

// A choice over stored text whose closed face is that text itself, while
// the open list shows each item's label.
bool word_choice(const char* id, std::string& stored, std::initializer_list<Item<const char*>> items,
                 float width = 0.0f);

// The three-way choice of an optional switch: "default" (absent), "on", "off".
bool tristate(const char* id, std::optional<bool>& value, float width = 0.0f);
// Its closed face for a stored value.
std::string tristate_face(const std::optional<bool>& value);

// A one-line text field with a hint shown while it is empty (none when
// `hint` is null).
bool text_field(const char* id, std::string& text, const char* hint = nullptr, float width = 0.0f);
// A secret: masked unless `shown`; a masked field's text is never drawn.
bool secret_field(const char* id, std::string& text, bool shown, const char* hint = nullptr, float width = 0.0f);
// A multi-line text field `rows` lines high, with a hint while it is empty.
bool text_area(const char* id, std::string& text, int rows, const char* hint = nullptr, float width = 0.0f);

}  // namespace quorvel::ui
