// The drawing helpers without a display: each drawn in the host window (or
// a child region of it) over plain fields, read back as the text it drew,
// clicked and typed into.

#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/imgui_harness.hpp"

namespace quorvel::ui {
namespace {

using test::Headless;
using test::has;

// Each body below is a lambda over local variables held by reference. The harness can run it for
// several frames, and what a widget stores in one frame is what the next one draws.
class Widgets : public ::testing::Test {
 protected:
  Headless gui_;
};

// All three values start outside their ranges: 900 above 600, 0 below 1 and -7 below -5. Each must
// end at the nearer bound without being touched by the pointer.
TEST_F(Widgets, ADragValueHoldsTheStoredValueToItsRangeBeforeDrawing) {
  double seconds = 900.0;
  std::uint32_t port = 0;
  std::int32_t offset = -7;
  bool changed = false;
  auto body = [&] {
    // Assigned anew in each frame, so the second frame can show that a value already within its
    // range reports no change.
    changed = drag("##seconds", seconds, 0.0, 600.0, 1.0f, "%.1f s");
    drag<std::uint32_t>("##port", port, 1, 65535);
    drag<std::int32_t>("##offset", offset, -5, 5);
  };
  const std::string text = gui_.frame(body);
  EXPECT_TRUE(changed);  // the clamp is a change of the stored value
  EXPECT_EQ(seconds, 600.0);
  EXPECT_EQ(port, 1u);
  EXPECT_EQ(offset, -5);
  // The text comes from the same frame that clamped the value, so the old 900 must not show even
  // once.
  EXPECT_TRUE(has(text, "600.0 s")) << text;
  EXPECT_FALSE(has(text, "900")) << text;

  gui_.frame(body);
  EXPECT_FALSE(changed);  // within its range it stays as it is
  EXPECT_EQ(seconds, 600.0);
}

// A known value shows its label and is highlighted in the open list. An unknown one such as "vp9"
// shows as stored with nothing highlighted, so the user is not led to believe that a listed item
// is set.
TEST_F(Widgets, AChoiceShowsTheStoredTextAndHighlightsOnlyAKnownItem) {
  struct Case {
    std::string stored;
    std::string face;
    bool highlighted;
  };
  for (const Case& c : {Case{"hevc", "HEVC", true}, Case{"h264", "H.264", true}, Case{"vp9", "vp9", false}}) {
    std::string stored = c.stored;
    auto body = [&] { choice("codec", stored, {{"H.264", "h264"}, {"HEVC", "hevc"}}, 120); };
    const std::string text = gui_.frame(body);
    EXPECT_TRUE(has(text, c.face)) << c.stored << "\n" << text;
    ASSERT_TRUE(gui_.click(body, {"", Headless::id({"codec"})})) << c.stored;
    const ImGuiWindow* popup = test::open_list();
    ASSERT_NE(popup, nullptr) << c.stored;
    EXPECT_EQ(test::highlights(*popup), c.highlighted) << c.stored;
    // Closes the list and lets a frame go by, so the next case starts with no popup open and
    // open_list() cannot return this one.
    ImGui::ClosePopupsExceptModals();
    gui_.frame(body);
  }
}

// Covers both kinds of item list: pairs of label and value, where "HEVC" stores "hevc", and plain
// words that serve as both. Neither starting value needs to be in its list: "vp9" is not and is
// still replaced.
TEST_F(Widgets, ChoosingAnItemStoresItsValue) {
  std::string stored = "vp9";
  std::string word = "raw";
  auto body = [&] {
    choice("codec", stored, {{"H.264", "h264"}, {"HEVC", "hevc"}});
    choice("framing", word, {"raw", "lines"});
  };
  gui_.frame(body);
  ASSERT_TRUE(gui_.choose(body, {"", Headless::id({"codec"})}, "HEVC", 1));
  EXPECT_EQ(stored, "hevc");
  ASSERT_TRUE(gui_.choose(body, {"", Headless::id({"framing"})}, "lines", 1));
  EXPECT_EQ(word, "lines");
  EXPECT_TRUE(has(gui_.frame(body), "HEVC"));
}

// Unlike choice(), the closed control shows the stored word itself and the longer labels appear
// only in the list. Every label here contains a bracket, so a "(" in the closed control's text
// would give one away.
TEST_F(Widgets, AWordChoiceShowsTheStoredWordAndItsItemsTheirLabels) {
  struct Case {
    std::string stored;
    bool highlighted;
  };
  for (const Case& c : {Case{"auto", true}, Case{"software", true}, Case{"cuda", false}}) {
    std::string stored = c.stored;
    auto body = [&] { word_choice("hw", stored, {{"auto (if present)", "auto"}, {"software (CPU)", "software"}}, 120); };
    const std::string text = gui_.frame(body);
    EXPECT_TRUE(has(text, c.stored)) << text;
    EXPECT_FALSE(has(text, "(")) << text;  // no item's label on the face
    ASSERT_TRUE(gui_.click(body, test::Item{"", Headless::id({"hw"}), {}})) << c.stored;
    const ImGuiWindow* popup = test::open_list();
    ASSERT_NE(popup, nullptr) << c.stored;
    EXPECT_EQ(test::highlights(*popup), c.highlighted) << c.stored;
    ImGui::ClosePopupsExceptModals();
    gui_.frame(body);
    // Opening and closing the list without choosing must leave the value alone, an unknown one
    // like "cuda" included.
    EXPECT_EQ(stored, c.stored);
  }
  std::string stored = "cuda";
  auto body = [&] { word_choice("hw", stored, {{"auto (if present)", "auto"}, {"software (CPU)", "software"}}, 120); };
  gui_.frame(body);
  ASSERT_TRUE(gui_.choose(body, test::Item{"", Headless::id({"hw"}), {}}, "software (CPU)", 1));
  EXPECT_EQ(stored, "software");
  EXPECT_TRUE(has(gui_.frame(body), "software"));
}

TEST(TristateFace, DefaultOnOff) {
  EXPECT_EQ(tristate_face(std::nullopt), "default");
  EXPECT_EQ(tristate_face(true), "on");
  EXPECT_EQ(tristate_face(false), "off");
}

// "default" stores no value at all, which is not the same as "off": the last case goes from false
// to absent. The index is the item's place in the list, in the order default, on, off.
TEST_F(Widgets, ATristateStoresAbsentTrueOrFalse) {
  struct Case {
    std::optional<bool> from;
    const char* item;
    int index;
    std::optional<bool> to;
  };
  for (const Case& c : {Case{true, "default", 0, std::nullopt}, Case{std::nullopt, "on", 1, true},
                        Case{true, "off", 2, false}, Case{false, "default", 0, std::nullopt}}) {
    std::optional<bool> value = c.from;
    auto body = [&] { tristate("##RUDP send", value, 120); };
    EXPECT_TRUE(has(gui_.frame(body), tristate_face(c.from)));
    ASSERT_TRUE(gui_.choose(body, {"", Headless::id({"##RUDP send"})}, c.item, c.index)) << c.item;
    EXPECT_EQ(value, c.to) << c.item;
  }
}

TEST_F(Widgets, TextFieldsShowTheirHintWhileEmptyAndTakeTyping) {
  // All three start empty. The first and the last have a hint to show; the netmask is given none
  // and must still take typing.
  std::string groups, netmask, json;
  auto body = [&] {
    text_field("##groups", groups, "studio,mcr", 200);
    text_field("##netmask", netmask, nullptr, 200);
    text_area("##json", json, 2, "{merged}", 200);
  };
  std::string text = gui_.frame(body);
  EXPECT_TRUE(has(text, "studio,mcr")) << text;
  EXPECT_TRUE(has(text, "{merged}")) << text;

  ASSERT_TRUE(gui_.type(body, {"", Headless::id({"##groups"})}, "news"));
  ASSERT_TRUE(gui_.type(body, {"", Headless::id({"##json"})}, "{not json"));
  ASSERT_TRUE(gui_.type(body, {"", Headless::id({"##netmask"})}, "255.255.0.0"));
  EXPECT_EQ(groups, "news");
  EXPECT_EQ(netmask, "255.255.0.0");
  EXPECT_EQ(json, "{not json");  // the field takes any text
  text = gui_.frame(body);
  EXPECT_FALSE(has(text, "studio,mcr")) << text;
  EXPECT_FALSE(has(text, "{merged}")) << text;
}

// Masking affects the drawing only: what is typed while the text is hidden still lands at the end
// of the stored string, and setting the flag then shows the whole of it.
TEST_F(Widgets, ASecretIsDrawnOnlyWhileShown) {
  std::string token = "hunter2-secret";
  bool shown = false;
  auto body = [&] { secret_field("##token", token, shown, nullptr, 200); };
  EXPECT_FALSE(has(gui_.frame(body), "hunter2")) << gui_.frame(body);
  ASSERT_TRUE(gui_.type(body, {"", Headless::id({"##token"})}, "x"));
  EXPECT_EQ(token, "hunter2-secretx");
  EXPECT_FALSE(has(gui_.frame(body), "hunter2"));
  shown = true;
  EXPECT_TRUE(has(gui_.frame(body), "hunter2-secretx"));
}

TEST_F(Widgets, RepeatedLabelsInTheirOwnScopesAreTheirOwnItems) {
  int removed = -1;
  auto body = [&] {
    for (int i = 0; i < 3; ++i) {
      // Puts the loop index into the id of everything drawn in this pass. Without it the three
      // buttons would share one id, as ImGui derives it from the label, and a click could not be
      // told apart by row.
      const Scope scope(i);
      if (ImGui::SmallButton("remove")) removed = i;
    }
  };
  gui_.frame(body);
  ASSERT_TRUE(gui_.click(body, {"", Headless::id({1, "remove"})}));
  EXPECT_EQ(removed, 1);
  ASSERT_TRUE(gui_.click(body, {"", Headless::id({2, "remove"})}));
  EXPECT_EQ(removed, 2);
}

TEST_F(Widgets, ALockedFormIsDrawnButTakesNoClick) {
  // The unlocked pass proves that the same click and typing do land, so the untouched values of
  // the locked pass are due to the lock and not to a missed item.
  for (const bool locked : {true, false}) {
    int clicks = 0;
    std::string name = "A";
    auto body = [&] {
      // Holds until the end of the body, so it covers both the button and the text field. It has
      // to be a named object: a temporary would end on this line and lock nothing.
      const Locked form(locked);
      if (ImGui::Button("Apply")) ++clicks;
      text_field("##name", name, nullptr, 100);
    };
    EXPECT_TRUE(has(gui_.frame(body), "Apply"));
    ASSERT_TRUE(gui_.click(body, {"", Headless::id({"Apply"})}));
    ASSERT_TRUE(gui_.type(body, {"", Headless::id({"##name"})}, "B"));
    EXPECT_EQ(clicks, locked ? 0 : 1) << locked;
    EXPECT_EQ(name, locked ? "A" : "AB") << locked;
  }
}

TEST_F(Widgets, AWrappingRowStartsANewLineAtTheRegionsEdge) {
  struct Case {
    float width;
    bool wraps;
  };
  // At 150 the three buttons do not fit side by side, at 600 they do.
  for (const Case& c : {Case{150, true}, Case{600, false}}) {
    auto body = [&] {
      if (ImGui::BeginChild("row", ImVec2(c.width, 200))) {
        WrapRow row;
        for (const char* label : {"Build", "Dump all", "Rollout"}) row.button(label);
      }
      // ImGui wants EndChild after every BeginChild, even one that returned false, so it stands
      // outside the if.
      ImGui::EndChild();
    };
    gui_.frame(body);
    const ImRect first = gui_.rect(body, Headless::in("row", {"Build"}));
    const ImRect last = gui_.rect(body, Headless::in("row", {"Rollout"}));
    ASSERT_GT(first.GetWidth(), 0);
    ASSERT_GT(last.GetWidth(), 0);
    // A last button lower than the first means that the row wrapped. The next check holds in both
    // cases: no wrapping may leave the last button sticking out past the region's right edge.
    EXPECT_EQ(last.Min.y > first.Min.y, c.wraps) << c.width;
    EXPECT_LE(last.Max.x, gui_.window("row")->Pos.x + c.width) << c.width;
  }
}

TEST_F(Widgets, AGridDrawsItsLabelsBesideTheirControls) {
  std::string host = "10.0.0.1";
  auto body = [&] {
    // The grid lives as long as the if statement and is tested as a condition before any row is
    // drawn.
    if (Grid grid("net"); grid) {
      grid.row("Host");
      text_field("##host", host, nullptr, 120);
      grid.row("Mode");
      ImGui::TextUnformatted("caller");
    }
  };
  const std::string text = gui_.frame(body);
  EXPECT_TRUE(has(text, "Host")) << text;
  EXPECT_TRUE(has(text, "10.0.0.1")) << text;
  // The text is in drawing order, so the first row's label must come before the second's.
  EXPECT_LT(text.find("Host"), text.find("Mode")) << text;
}

}  // namespace
}  // namespace quorvel::ui
