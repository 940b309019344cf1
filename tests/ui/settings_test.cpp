// The settings side panel without a display: its place and width, and the
// "NDI network" section edited through the pointer and keys over a real
// controller.

#include "ui/app.hpp"

#include <gtest/gtest.h>

#include "support/controller_fixture.hpp"
#include "support/imgui_harness.hpp"

namespace quorvel::controller {
namespace {

using test::Headless;
using test::has;
using test::count;

// What the frame drew of the NDI network section.
std::string section(const std::string& text) {
  // A missing heading makes `from` npos, and a search starting there finds nothing, so the
  // function returns an empty string without throwing. The "Advanced JSON" row is the end marker
  // and not part of the result.
  const auto from = text.find("NDI network");
  const auto to = text.find("Advanced JSON", from);
  return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
}

// Fields of this section are found under "ndinet" in the side panel. Labels start with "##"
// because ImGui then uses them as the id without drawing them.
test::Item ndi(const char* label) { return Headless::in("config", {"ndinet", label}); }

class Settings : public ControllerTest {
 protected:
  Headless gui_;
};

TEST_F(Settings, TheSidePanelStartsAt420PointsAndItsEdgeDrags) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  gui_.frame(app);
  ImGuiWindow* panel = Headless::window("config");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->Size.x, 420.0f);
  ImGuiWindow* status = Headless::window("status");
  ASSERT_NE(status, nullptr);
  // The central panel begins right of the side panel; one point is allowed for rounding.
  EXPECT_GT(status->Pos.x, panel->Pos.x + 420.0f - 1);
  EXPECT_GT(panel->Pos.y, 40.0f);  // under the top rows

  const ImRect edge = gui_.rect(app, Headless::id({"config-edge"}));
  ASSERT_GT(edge.GetHeight(), 0);
  ImGuiIO& io = ImGui::GetIO();
  // Hover, press, move and release each get their own frame, since ImGui works out from one frame
  // to the next which item holds the pointer. Moving by 60 points turns 420 into 480.
  io.MousePos = edge.GetCenter();
  gui_.frame(app);
  io.MouseDown[0] = true;
  gui_.frame(app);
  io.MousePos.x += 60;
  gui_.frame(app);
  io.MouseDown[0] = false;
  gui_.frame(app);
  gui_.frame(app);
  EXPECT_EQ(app.config_width, 480.0f);
  EXPECT_EQ(Headless::window("config")->Size.x, 480.0f);

  // Widths set from outside are brought back into range by the next frame: 5000 ends below 1180 -
  // 300 = 880, and 10 at 200 or more.
  app.config_width = 5000;  // never wider than leaves the central panel room
  gui_.frame(app);
  EXPECT_LT(app.config_width, 1180.0f - 300);
  app.config_width = 10;
  gui_.frame(app);
  EXPECT_GE(app.config_width, 200.0f);
}

TEST_F(Settings, AbsentTransportsShowDefaultAndDefaultOnATrueRemovesIt) {
  config::Config d = document({1});
  // One of the eight transport lists has a stored value, the other seven are absent from the
  // document.
  d.ndi_network.multicast_send = true;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  std::string text = section(gui_.frame(app));
  // Seven lists and the hint line's "machine default"; the stored true is "on".
  EXPECT_EQ(count(text, "default"), 7u + 1u) << text;
  EXPECT_TRUE(has(text.substr(text.find("Multicast send")), "on")) << text;

  ASSERT_TRUE(gui_.choose(app, ndi("##Multicast send"), "default", 0));
  // Choosing "default" empties the optional. It does not store false, which would be the entry
  // "off".
  EXPECT_FALSE(app.working.ndi_network.multicast_send.has_value());
  text = gui_.frame(app);
  EXPECT_TRUE(has(text, "unsaved")) << text;
  EXPECT_EQ(count(section(text), "default"), 8u + 1u) << text;

  ASSERT_TRUE(gui_.choose(app, ndi("##TCP recv"), "off", 2));
  // An empty optional is not equal to false, so this holds only if "off" was really stored.
  EXPECT_EQ(app.working.ndi_network.tcp_recv, false);
  ASSERT_TRUE(gui_.click(app, Headless::id({"controls", "Save"})));
  EXPECT_FALSE(has(gui_.frame(app), "unsaved"));
  EXPECT_FALSE(controller->config().ndi_network.multicast_send.has_value());
  EXPECT_EQ(controller->config().ndi_network.tcp_recv, false);
}

TEST_F(Settings, EachTextFieldShowsItsHintOnlyWhileEmpty) {
  struct Case {
    const char* label;
    // A pointer to member lets one loop read the matching field of the working copy for each
    // label.
    std::string config::NdiNetworkConfig::*field;
    const char* hint;
  };
  using N = config::NdiNetworkConfig;
  const Case cases[] = {
      {"##Discovery server", &N::discovery, "ip[:port], comma-separated — set = mDNS off"},
      {"##Receive groups", &N::recv_groups, "studio,mcr"},
      {"##Extra sender IPs", &N::extra_ips, "10.0.1.20,10.0.1.21"},
      {"##Adapters allowed", &N::adapters, "192.168.1.80"},
      {"##Multicast recv subnets", &N::multicast_recv_subnets, "10.0.0.0/16"},
  };
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  // Drawn before anything is typed, when all the hints have to be visible.
  const std::string empty = section(gui_.frame(app));
  for (const Case& c : cases) EXPECT_TRUE(has(empty, c.hint)) << c.hint << "\n" << empty;
  // Send groups and the two multicast address fields have no hint: their
  // rows draw the label and an empty field only.
  for (const char* label : {"Send groups", "Multicast netmask", "Multicast netprefix"}) {
    const auto at = empty.find(label);
    ASSERT_NE(at, std::string::npos) << label;
    const auto line_end = empty.find('\n', at);
    // Takes the row from its label to the end of the line and looks for digits or commas, the
    // characters that addresses or lists in a hint would bring in.
    EXPECT_EQ(empty.substr(at, line_end - at).find_first_of("0123456789,"), std::string::npos)
        << empty.substr(at, line_end - at);
  }

  // The texts pile up in the working copy from field to field and are not saved, hence the
  // "unsaved" at the end.
  for (const Case& c : cases) {
    ASSERT_TRUE(gui_.type(app, ndi(c.label), "10.9.9.9")) << c.label;
    EXPECT_EQ(app.working.ndi_network.*c.field, "10.9.9.9") << c.label;
    EXPECT_FALSE(has(section(gui_.frame(app)), c.hint)) << c.hint;
  }
  EXPECT_TRUE(has(gui_.frame(app), "unsaved"));
}

TEST_F(Settings, AdvancedJsonTakesAnyTextAndOnlySaveRefusesIt) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, R"({"ndi":{...}} merged over the fields)")) << text;
  ASSERT_TRUE(gui_.type(app, ndi("##Advanced JSON"), "{not json"));
  EXPECT_EQ(app.working.ndi_network.advanced, "{not json");
  // Broken JSON goes into the working copy as typed, without a complaint. It is checked when
  // saving.
  EXPECT_FALSE(app.message);

  ASSERT_TRUE(gui_.click(app, Headless::id({"controls", "Save"})));
  ASSERT_TRUE(app.message);
  text = gui_.frame(app);
  EXPECT_TRUE(has(text, *app.message)) << text;
  EXPECT_TRUE(has(text, "unsaved")) << text;
  // The live document keeps its empty text, while the window holds on to the typed one so that it
  // can be corrected.
  EXPECT_EQ(controller->config().ndi_network.advanced, "");

  // After the refusal a valid text can be saved straight away; the earlier failure leaves nothing
  // that blocks it.
  app.working.ndi_network.advanced = R"({"ndi":{}})";
  ASSERT_TRUE(gui_.click(app, Headless::id({"controls", "Save"})));
  EXPECT_FALSE(has(gui_.frame(app), "unsaved"));
  EXPECT_EQ(controller->config().ndi_network.advanced, R"({"ndi":{}})");
  EXPECT_FALSE(entries(*controller, "config.save").empty());
}

TEST_F(Settings, TheSummaryLineKeepsTheTextOfTheStart) {
  auto controller = make(document({1}));
  const std::string summary = controller->ndi_summary();
  // An empty summary would be found in any frame and make both checks below meaningless.
  ASSERT_FALSE(summary.empty());
  ui::App app(controller, std::nullopt);
  EXPECT_TRUE(has(gui_.frame(app), summary));
  app.working.ndi_network.recv_groups = "studio";
  // Saved through the app itself, without the button. The live setting changes, but the line drawn
  // afterwards is still the one read before the save.
  ASSERT_TRUE(app.save());
  EXPECT_EQ(controller->config().ndi_network.recv_groups, "studio");
  EXPECT_TRUE(has(gui_.frame(app), summary));
}

TEST_F(Settings, TheNdiSectionStaysEditableWhileTheEncoderRuns) {
  auto controller = make(document({1}));
  // Started before the window is made, so both the text field and the list are used with the
  // encoder running.
  ASSERT_TRUE(controller->start_encoder(kStartup, 1));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  ASSERT_TRUE(gui_.type(app, ndi("##Receive groups"), "mcr"));
  EXPECT_EQ(app.working.ndi_network.recv_groups, "mcr");
  ASSERT_TRUE(gui_.choose(app, ndi("##RUDP recv"), "on", 1));
  EXPECT_EQ(app.working.ndi_network.rudp_recv, true);
}

}  // namespace
}  // namespace quorvel::controller
