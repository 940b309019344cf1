// The delay settings page without a display: frames of `ui::App` over a
// real controller, its controls reached in the side panel by their ids,
// clicked, typed into and chosen from; the source picker filled by an NDI
// sender in a process of its own.

#include "ui/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/controller_fixture.hpp"
#include "support/imgui_harness.hpp"
#include "support/ndi_peer_send.hpp"
#include "ui/delay_rows.hpp"

namespace quorvel::controller {
namespace {

using test::Headless;
using Path = std::vector<test::Step>;

using test::has;

// The settings page is a child window, and its ids are seeded by that window. The same path
// resolved against the main window would give another id and find nothing.
test::Item at(const Path& path) { return Headless::in("config", path); }

using test::highlights;
using test::open_list;

// Gives the tests an app with a known starting state and the few gestures they share. Most of them
// edit or click, then compare `working` (the edited copy), `saved` (the copy it is measured
// against) and the controller's own document.
class DelayForm : public ControllerTest {
 protected:
  // An App whose start-up search has ended and been forgotten: no search
  // has returned as far as the page knows.
  std::unique_ptr<ui::App> open(const std::shared_ptr<Controller>& controller) {
    auto app = std::make_unique<ui::App>(controller, std::nullopt);
    // The search has to end before the list and message are cleared: an answer arriving later
    // would fill them again and change what the pickers offer. The frame after that draws the page
    // in its cleared state.
    settle(*app);
    app->sources.clear();
    app->message.reset();
    gui_.frame(*app);
    return app;
  }
  // Frames until the pending source search has answered.
  bool settle(ui::App& app) {
    // The app takes a search's answer while drawing, so frames have to be drawn for it to finish.
    // After 20 s the wait is given up and the result is false if the search is still pending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.sources_rx && std::chrono::steady_clock::now() < deadline) gui_.frame(app);
    return !app.sources_rx;
  }
  // An item that was not submitted in the frame has a rectangle of zero width, so the width tells
  // whether a field is on the page. Greyed items are drawn and count too.
  bool drawn(ui::App& app, const Path& path) { return gui_.rect([&] { app.ui(); }, at(path)).GetWidth() > 0; }
  // A drag value typed into, as a ctrl+click opens it for typing.
  bool type_number(ui::App& app, const Path& path, const std::string& text) {
    ImGuiIO& io = ImGui::GetIO();
    // Ctrl is held for the click only. It has to be up again before the characters are fed in,
    // because ImGui text fields ignore typed characters while ctrl is down. A ctrl+click selects
    // the old number, so the text replaces it, where the harness's `type` adds to what a field
    // holds.
    io.KeyCtrl = true;
    const bool clicked = gui_.click(app, at(path));
    io.KeyCtrl = false;
    if (!clicked) return false;
    io.AddInputCharactersUTF8(text.c_str());
    gui_.frame(app);
    gui_.frame(app);
    return true;
  }
  // Ends the editing of the field that has the keyboard: while it has it, its
  // own text wins over a change made to the document from outside.
  static void let_go() { ImGui::ClearActiveID(); }
  // Save sits in the window's top row, outside the settings panel, so its id is not built with
  // `at`.
  bool save(ui::App& app) { return gui_.click(app, Headless::id({"controls", "Save"})); }

  Headless gui_;
};

TEST_F(DelayForm, ThePageStacksItsSectionsInOrder) {
  auto controller = make(document({1}));
  auto app = open(controller);
  const std::string text = gui_.frame(*app);
  std::size_t from = 0;
  for (const char* part : {"Find NDI sources", "NDI in → buffer → NDI out", "Start with app", "Depth s",
                           "NDI timecode", "Censor, cough and slate", "One-shot s", "Held ceiling ms",
                           "Dayparts that censor by themselves", "Add censor daypart",
                           "SCTE cues (SCTE-104 in, SCTE-35 out)", "Cue PID", "Pre-roll (originated)",
                           "splice_null heartbeat", "Depth maintenance — a poor or lost source", "Fill after ms",
                           "Resync s", "Fill — what the output airs while the buffer builds", "Video fill",
                           "Audio fill", "Rollout airs the fill", "Clip memory s",
                           "Dayparts (first matching row wins; otherwise the fill above)", "Add daypart",
                           "The rest of this page is process-wide", "Data channels (TCP/UDP through the delay)",
                           "run the receivers and senders", "Receivers (inputs)", "Add receiver", "Senders (outputs)",
                           "Add sender", "Routes (receiver → the delay → senders)", "Add route",
                           "Dump clips and alerts", "Write a clip on dump", "Longest clip s", "Console URL",
                           "applies to the next dump", "TCP control (Vantora protocol)", "Allow list",
                           "applies after restart", "Channels", "1 channel(s), 0 with a delay running", "Add channel",
                           "a new channel starts disabled"}) {
    // Each search starts where the last text was found, so a text that also occurs earlier on the
    // page cannot satisfy a later place in the list. On a failure only the remaining part of the
    // page is printed.
    const auto found = text.find(part, from);
    ASSERT_NE(found, std::string::npos) << part << "\n" << text.substr(from);
    from = found;
  }
}

TEST_F(DelayForm, TheWholePageIsGreyedWhileTheSelectedDelayRuns) {
  auto controller = make(document({1, 2}));
  ASSERT_TRUE(controller->start_delay(kStartup, 1));
  auto app = open(controller);
  const config::Config before = app->working;
  // One or more controls from each half of the page: a search button, checkboxes, a choice, and
  // buttons that act on the controller at once. The process-wide ones are included because a
  // running delay greys them as well.
  const std::vector<Path> controls = {
      {"Find NDI sources"},        {"delay", "##Start with app"}, {"dlycensor", "##csa"},
      {"scte", "carry cues through the delay"}, {"clipscfg", "email"}, {"tcp", "##Enabled"},
      {"Add receiver"},            {"channels", 2, "Remove"},     {"channels", "Add channel"}};
  for (const Path& p : controls) {
    // The result of the click is left unchecked on purpose: what counts is that the document stays
    // equal, no search starts and no list opens.
    gui_.click(*app, at(p));
    EXPECT_EQ(app->working, before);
    EXPECT_FALSE(app->sources_rx);
    EXPECT_FALSE(open_list());
  }
  gui_.type(*app, at({"clipscfg", "##Folder"}), "/tmp/x");
  EXPECT_EQ(app->working, before);
  // "Remove" and "Add channel" do not go through the working copy, so the controller's channel
  // count and its audit log have to be checked separately.
  EXPECT_EQ(controller->config().channels.size(), 2u);
  EXPECT_TRUE(entries(*controller, "channel.add").empty());

  // A channel whose delay is stopped takes input in its first frame.
  app->selected = 2;
  // Channel 1's delay is still running here. Only the selected channel's delay decides whether the
  // page is greyed, and the switch to channel 2 takes effect without an extra frame in between.
  ASSERT_TRUE(gui_.click(*app, at({"delay", "##Start with app"})));
  EXPECT_NE(app->working.channels[1].delay.enabled, before.channels[1].delay.enabled);

  // And channel 1's page from the frame after its delay stopped.
  app->selected = 1;
  // Draws channel 1's page once while it is still greyed, so the next frame really is a change
  // from greyed to usable.
  gui_.frame(*app);
  ASSERT_TRUE(controller->stop_delay(kStartup, 1));
  gui_.frame(*app);
  ASSERT_TRUE(gui_.click(*app, at({"delay", "##Start with app"})));
  EXPECT_NE(app->working.channels[0].delay.enabled, before.channels[0].delay.enabled);
  ASSERT_TRUE(gui_.click(*app, at({"Find NDI sources"})));
  // A search is pending after the click, except on a machine without the NDI runtime, where none
  // can be expected.
  EXPECT_TRUE(app->sources_rx || controller->ndi_runtime() == std::nullopt);
}

TEST_F(DelayForm, TheDelaysAudioProcessingIsItsOwn) {
  config::Config d = document({1});
  // The two records start with different gains, one outside its range. Drawing this page holds the
  // delay's 20 dB to 18 and leaves the encoder's 5 dB as it was.
  d.channels[0].delay.audio_processing.bands[0].gain_db = 20.0;
  d.channels[0].audio.processing.bands[0].gain_db = 5.0;
  auto controller = make(d);
  auto app = open(controller);
  EXPECT_EQ(app->working.channels[0].delay.audio_processing.bands[0].gain_db, 18.0);
  EXPECT_EQ(app->working.channels[0].audio.processing.bands[0].gain_db, 5.0);
  // The switch is compared with the document the test started from, so the test does not depend on
  // whether processing is on or off by default.
  ASSERT_TRUE(gui_.click(*app, at({"dly-ap", "##Processing on"})));
  EXPECT_NE(app->working.channels[0].delay.audio_processing.enabled, d.channels[0].delay.audio_processing.enabled);
  EXPECT_EQ(app->working.channels[0].audio.processing.enabled, d.channels[0].audio.processing.enabled);
}

TEST_F(DelayForm, StoredValuesAreHeldToTheirRangesWhenDrawn) {
  // `set` puts a value into the document, `held` tells what it must be after one frame, and
  // `changes` says whether drawing was expected to alter it.
  struct Case {
    const char* what;
    std::function<void(config::Config&)> set;
    std::function<bool(const config::Config&)> held;
    bool changes;
  };
  // Two accessors for the first channel, one writable and one const, so the `held` checks cannot
  // change the document they look at.
  auto ch = [](config::Config& c) -> config::ChannelConfig& { return c.channels[0]; };
  auto cc = [](const config::Config& c) -> const config::ChannelConfig& { return c.channels[0]; };
  const std::vector<Case> cases = {
      {"depth", [&](auto& c) { ch(c).delay.depth_s = 900; }, [&](auto& c) { return cc(c).delay.depth_s == 600.0; },
       true},
      {"memory", [&](auto& c) { ch(c).delay.max_memory_mb = 100; },
       [&](auto& c) { return cc(c).delay.max_memory_mb == 256u; }, true},
      {"tcp port", [](auto& c) { c.tcp.port = 0; }, [](auto& c) { return c.tcp.port == 1; }, true},
      {"mask strength 1",
       [&](auto& c) {
         ch(c).delay.censor.video_mode = "mask";
         ch(c).delay.censor.mask_strength = 1;
       },
       [&](auto& c) { return cc(c).delay.censor.mask_strength == 2u; }, true},
      {"mask strength 500",
       [&](auto& c) {
         // The strength field is drawn only in mask mode, so the mode is set along with the value.
         // Together with the case before it, this gives both ends of the range: 1 becomes 2 and
         // 500 becomes 200.
         ch(c).delay.censor.video_mode = "mask";
         ch(c).delay.censor.mask_strength = 500;
       },
       [&](auto& c) { return cc(c).delay.censor.mask_strength == 200u; }, true},
      {"hidden mask strength",
       [&](auto& c) {
         // In slate mode the strength field is not drawn, and a field that is not drawn does not
         // correct its value. The 500 stays, and the document does not become unsaved.
         ch(c).delay.censor.video_mode = "slate";
         ch(c).delay.censor.mask_strength = 500;
       },
       [&](auto& c) { return cc(c).delay.censor.mask_strength == 500u; }, false},
      {"tone level", [&](auto& c) { ch(c).delay.censor.tone_dbfs = 3; },
       [&](auto& c) { return cc(c).delay.censor.tone_dbfs == 0.0; }, true},
      {"clip bitrate", [](auto& c) { c.clips.bitrate_kbps = 50; }, [](auto& c) { return c.clips.bitrate_kbps == 100u; },
       true},
      {"cue tolerance", [&](auto& c) { ch(c).scte.absolute_tolerance_frames = 1000; },
       [&](auto& c) { return cc(c).scte.absolute_tolerance_frames == 300u; }, true},
      {"slew bound", [&](auto& c) { ch(c).delay.maintain.catchup_max_ppm = 0; },
       [&](auto& c) { return cc(c).delay.maintain.catchup_max_ppm == 1u; }, true},
      {"pre-roll", [&](auto& c) { ch(c).scte.pre_roll_ms = 3000; },
       [&](auto& c) { return cc(c).scte.pre_roll_ms == 4000u; }, true},
      {"dump length", [&](auto& c) { ch(c).delay.dump_seconds = 0.1; },
       [&](auto& c) { return cc(c).delay.dump_seconds == 0.5; }, true},
      {"keep limits at 0",
       [](auto& c) {
         // Zero lies within the range of these three limits, so drawing must leave it alone and
         // not lift it to some smallest positive value.
         c.clips.max_files = 0;
         c.clips.max_total_mb = 0;
         c.clips.keep_days = 0;
       },
       [](auto& c) { return c.clips.max_files == 0 && c.clips.max_total_mb == 0 && c.clips.keep_days == 0; }, false},
  };
  auto controller = make(document({1}));
  auto app = open(controller);
  const config::Config base = app->working;
  for (const Case& c : cases) {
    app->working = base;
    c.set(app->working);
    // Makes the two copies equal before the frame, so any difference found afterwards was made by
    // the drawing itself and not by `set`.
    app->saved = app->working;
    const std::string text = gui_.frame(*app);
    EXPECT_TRUE(c.held(app->working)) << c.what;
    EXPECT_EQ(!(app->working == app->saved), c.changes) << c.what;
    // The label is read from a second frame, when the correction made during the first one is
    // already in the working copy.
    EXPECT_EQ(has(gui_.frame(*app), "unsaved"), c.changes) << c.what;
  }
  app->working = base;
  ch(app->working).delay.depth_s = 900;
  EXPECT_TRUE(has(gui_.frame(*app), "600.0")) << "the clamped depth is what shows";
}

TEST_F(DelayForm, ATextNoItemHoldsShowsAsStoredWithNoItemHighlighted) {
  struct Case {
    const char* stored;
    std::function<void(config::Config&, const char*)> set;
    Path list;
  };
  // Each stored text is close to a real choice or plausible in its place, but equal to none of the
  // items. Each comes with the path of the list that shows it.
  const std::vector<Case> cases = {
      {"framed",
       [](config::Config& c, const char* s) {
         // The list belongs to a receiver's row, so there has to be one receiver before it can be
         // drawn. The 0 in the path is that row's index.
         c.data.receivers = {ui::new_receiver(0)};
         c.data.receivers[0].framing = s;
       },
       {"receivers", 0, "##drf0"}},
      {"Tone", [](config::Config& c, const char* s) { c.channels[0].delay.censor.audio = s; }, {"dlycensor", "##csa"}},
      {"h266", [](config::Config& c, const char* s) { c.clips.codec = s; }, {"clipscfg", "##clipcodec"}},
      {"pts", [](config::Config& c, const char* s) { c.channels[0].delay.timecode = s; }, {"delay", "##dlytc"}},
  };
  auto controller = make(document({1}));
  auto app = open(controller);
  const config::Config base = app->working;
  for (const Case& c : cases) {
    app->working = base;
    c.set(app->working, c.stored);
    app->saved = app->working;
    EXPECT_TRUE(has(gui_.frame(*app), c.stored)) << c.stored;
    ASSERT_TRUE(gui_.click(*app, at(c.list))) << c.stored;
    const ImGuiWindow* popup = open_list();
    ASSERT_NE(popup, nullptr) << c.stored;
    // No item may be marked as current, since that would suggest the document holds a value it
    // does not.
    EXPECT_FALSE(highlights(*popup)) << c.stored;
    ImGui::GetIO().MousePos = ImVec2(2, 2);  // a click outside closes the list
    // Press and release go into separate frames, as ImGui notices a click by the change between
    // two frames. The corner at (2, 2) is where the pointer is put to be off the list.
    ImGui::GetIO().MouseDown[0] = true;
    gui_.frame(*app);
    ImGui::GetIO().MouseDown[0] = false;
    gui_.frame(*app);
    EXPECT_EQ(app->working, app->saved) << c.stored << " is kept until an item is chosen";
  }
  // "Tone" is not "tone": no tone controls.
  app->working = base;
  // The comparison with a mode name is exact, including its case. The tone fields appear only for
  // "tone", the text the list itself would store.
  app->working.channels[0].delay.censor.audio = "Tone";
  EXPECT_FALSE(drawn(*app, {"dlycensor", "##tone Hz"}));
  app->working.channels[0].delay.censor.audio = "tone";
  EXPECT_TRUE(drawn(*app, {"dlycensor", "##tone Hz"}));
}

TEST_F(DelayForm, ChoicesStoreTheirValuesAndTheFaceShowsTheStoredText) {
  auto controller = make(document({1}));
  auto app = open(controller);
  EXPECT_TRUE(has(gui_.frame(*app), "h264"));
  // The number is the item's position in the open list. The label and the stored text differ:
  // "HEVC" stores "h265", and once the list is closed its face shows the stored text, so "HEVC"
  // must not be on the page afterwards.
  ASSERT_TRUE(gui_.choose(*app, at({"clipscfg", "##clipcodec"}), "HEVC", 1));
  EXPECT_EQ(app->working.clips.codec, "h265");
  ASSERT_TRUE(gui_.choose(*app, at({"dlymaint", "##mcatch"}), "none (keep the new depth)", 0));
  EXPECT_EQ(app->working.channels[0].delay.maintain.catchup, "none");
  // Choosing "none" does not hide the rate field, unlike the censor fields below, which come and
  // go with their mode.
  EXPECT_TRUE(drawn(*app, {"dlymaint", "##ppm"})) << "the bound stays whatever the catch-up";
  ASSERT_TRUE(gui_.choose(*app, at({"scte", "##scteabs"}), "pass", 1));
  EXPECT_EQ(app->working.channels[0].scte.absolute_action, "pass");
  ASSERT_TRUE(gui_.choose(*app, at({"delay", "##dlytc"}), "synthesize (NDI stamps the send time)", 1));
  EXPECT_EQ(app->working.channels[0].delay.timecode, "synthesize");
  const std::string text = gui_.frame(*app);
  EXPECT_TRUE(has(text, "h265")) << text;
  EXPECT_FALSE(has(text, "HEVC")) << text;

  // Hidden censor values stay as they were.
  ASSERT_TRUE(gui_.choose(*app, at({"dlycensor", "##csa"}), "silence", 1));
  EXPECT_FALSE(drawn(*app, {"dlycensor", "##tone Hz"}));
  // Hiding the tone fields must not clear them: going back to "tone" later finds the same 1000 Hz.
  EXPECT_EQ(app->working.channels[0].delay.censor.tone_hz, 1000.0);
  // The strength field and the list of masks belong to mask mode, so this choice has to come
  // before the one that picks "solid".
  ASSERT_TRUE(gui_.choose(*app, at({"dlycensor", "##csv"}), "mask", 1));
  EXPECT_TRUE(drawn(*app, {"dlycensor", "##strength"}));
  ASSERT_TRUE(gui_.choose(*app, at({"dlycensor", "##csm"}), "solid", 2));
  EXPECT_EQ(app->working.channels[0].delay.censor.mask, "solid");
}

TEST_F(DelayForm, FieldsTheFormDoesNotShowSurviveASave) {
  config::Config d = document({1});
  // These values have no field on the page. A save that rebuilt the document from the widgets
  // would lose them, so the edited copy has to carry them through unchanged.
  d.channels[0].scte.tier = 17;
  d.clips.encoder = "auto";
  d.clips.gop_seconds = 2.5f;
  d.clips.audio_bitrate_kbps = 192;
  d.tcp.bind = "127.0.0.1";
  auto controller = make(d);
  auto app = open(controller);
  // One real edit, so that the save has something to write and can be seen to have worked before
  // the hidden fields are compared.
  ASSERT_TRUE(gui_.click(*app, at({"clipscfg", "webhook"})));
  EXPECT_FALSE(app->working.clips.alert_webhook);
  ASSERT_TRUE(save(*app));
  ASSERT_FALSE(app->message) << *app->message;
  const config::Config now = controller->config();
  EXPECT_FALSE(now.clips.alert_webhook);
  EXPECT_EQ(now.channels[0].scte.tier, 17);
  EXPECT_EQ(now.clips.encoder, "auto");
  // 2.5 has an exact binary form, so a plain comparison holds even after the value has gone
  // through the document.
  EXPECT_EQ(now.clips.gop_seconds, 2.5f);
  EXPECT_EQ(now.clips.audio_bitrate_kbps, 192u);
  EXPECT_EQ(now.tcp.bind, "127.0.0.1");
}

TEST_F(DelayForm, TheProcessWideHalfIsTheSameWhicheverChannelIsSelected) {
  auto controller = make(document({1, 2}));
  auto app = open(controller);
  app->selected = 2;
  gui_.frame(*app);
  // Edits made while channel 2 is selected go into the one process-wide record. The ids under
  // "tcp" hold no channel number, so the same field is found whichever channel is shown.
  ASSERT_TRUE(gui_.type(*app, at({"tcp", "##Allow list"}), "10.0.0.5"));
  ASSERT_TRUE(gui_.click(*app, at({"tcp", "##Enabled"})));
  EXPECT_EQ(app->working.tcp.allow_list, "10.0.0.5");
  EXPECT_FALSE(app->working.tcp.enabled);
  app->selected = 1;
  const std::string text = gui_.frame(*app);
  // Searches from the TCP heading on, so that the address turning up elsewhere on the page would
  // not count.
  EXPECT_TRUE(has(text.substr(text.find("TCP control")), "10.0.0.5")) << text;
  // Neither channel's delay settings may have been touched by the edits above, whichever of them
  // was selected at the time.
  EXPECT_EQ(app->working.channels[0].delay, controller->config().channels[0].delay);
  EXPECT_EQ(app->working.channels[1].delay, controller->config().channels[1].delay);
}

TEST_F(DelayForm, TheSourcePickerOffersTheDecoderThenWhatASearchFound) {
  auto controller = make(document({1}));
  // The rest needs a real search, so the test stops here if the NDI runtime is not available.
  ASSERT_TRUE(controller->ndi_runtime());
  auto app = open(controller);
  ASSERT_TRUE(gui_.click(*app, at({"delay", "##dlysrc"})));
  ImGuiWindow* popup = open_list();
  ASSERT_NE(popup, nullptr);
  const std::string name = ndi_unique("picker", 1);
  // The sender does not exist yet, so its name cannot be chosen. This makes finding it later proof
  // that the search added it.
  EXPECT_FALSE(gui_.choose(*app, at({"delay", "##dlysrc"}), name.c_str(), 1));
  ASSERT_TRUE(gui_.choose(*app, at({"delay", "##dlysrc"}), "decoder (this app's decoded output, no NDI hop)", 0));
  EXPECT_EQ(app->working.channels[0].delay.source, "decoder");

  test::PeerSender peer(name, test::PeerFormat{40});
  ASSERT_TRUE(peer.ready());
  const auto found = [&] {
    // Looks for the name inside each entry, as an NDI source is listed under its machine's name
    // with the sender's own name in brackets.
    return std::find_if(app->sources.begin(), app->sources.end(),
                        [&](const std::string& s) { return has(s, name); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One search can end before the new sender has been noticed on the network, so the button is
  // pressed again after each answer until the name is there or 30 s have passed.
  while (found() == app->sources.end() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(gui_.click(*app, at({"Find NDI sources"})));
    ASSERT_TRUE(settle(*app));
  }
  ASSERT_NE(found(), app->sources.end());
  const std::string source = *found();
  const int index = static_cast<int>(found() - app->sources.begin());

  // Emptied first because typing adds to the text already in the field, which would otherwise
  // follow "decoder".
  app->working.channels[0].delay.source.clear();
  ASSERT_TRUE(gui_.type(*app, at({"delay", "##source"}), "test:1280x720@25"));
  EXPECT_EQ(app->working.channels[0].delay.source, "test:1280x720@25");
  // The decoder takes place 0 of this list, so the found source at `index` stands one further
  // down. The fill's picker below has no decoder item and uses `index` itself.
  ASSERT_TRUE(gui_.choose(*app, at({"delay", "##dlysrc"}), source.c_str(), index + 1));
  EXPECT_EQ(app->working.channels[0].delay.source, source);

  // The fill's source picker is drawn only when the set takes its video or audio from NDI. The
  // frame lets it appear before it is used.
  app->working.channels[0].delay.fill.set.video = "ndi";
  gui_.frame(*app);
  ASSERT_TRUE(gui_.choose(*app, at({"dlyfill", "##fillsetn"}), source.c_str(), index));
  EXPECT_EQ(app->working.channels[0].delay.fill.set.ndi_source, source);
}

TEST_F(DelayForm, AddButtonsAppendTheirNewRowsAndRemoveTakesTheMarkedOne) {
  auto controller = make(document({1}));
  auto app = open(controller);
  app->config_width = 800;
  config::DataConfig& data = app->working.data;
  ASSERT_TRUE(gui_.click(*app, at({"routes", "Add route"})));
  ASSERT_EQ(data.routes.size(), 1u);
  // With no receiver defined yet, a new route has none to point to. The second route, added after
  // the receivers, starts with the first of them, "in1".
  EXPECT_EQ(data.routes[0].receiver, "");
  // A new row's name comes from the number of rows already there, so three clicks give in1, in2
  // and in3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gui_.click(*app, at({"receivers", "Add receiver"})));
  ASSERT_EQ(data.receivers.size(), 3u);
  EXPECT_EQ(data.receivers[2].name, "in3");
  EXPECT_EQ(data.receivers[0].framing, "lines");
  EXPECT_EQ(data.receivers[0].port, 9710);
  ASSERT_TRUE(gui_.click(*app, at({"senders", "Add sender"})));
  ASSERT_EQ(data.senders.size(), 1u);
  EXPECT_EQ(data.senders[0].name, "out1");
  EXPECT_EQ(data.senders[0].host, "127.0.0.1");
  EXPECT_EQ(data.senders[0].port, 9720);
  ASSERT_TRUE(gui_.click(*app, at({"routes", "Add route"})));
  ASSERT_EQ(data.routes.size(), 2u);
  EXPECT_EQ(data.routes[1].name, "route2");
  EXPECT_EQ(data.routes[1].receiver, "in1");

  // The middle of three leaves; the third's field is now the second row's.
  ASSERT_TRUE(gui_.choose(*app, at({"receivers", 2, "##drk2"}), "udp_server", 2));
  ASSERT_TRUE(gui_.click(*app, at({"receivers", 1, "remove"})));
  ASSERT_EQ(data.receivers.size(), 2u);
  EXPECT_EQ(data.receivers[0].name, "in1");
  EXPECT_EQ(data.receivers[1].name, "in3");
  EXPECT_EQ(data.receivers[1].kind, "udp_server");
  // Typing adds to the name, giving "in3x". It shows that the second row's field edits the record
  // that moved up and holds no text left over from the removed one.
  ASSERT_TRUE(gui_.type(*app, at({"receivers", 1, "##name"}), "x"));
  EXPECT_EQ(data.receivers[1].name, "in3x");

  // With "in1, in2", removing "in1" and adding names a second "in2".
  let_go();
  // Names are not checked for being free. After "in1" goes, one row is left, so the next one is
  // again numbered 2 and both are called "in2".
  data.receivers = {ui::new_receiver(0), ui::new_receiver(1)};
  ASSERT_TRUE(gui_.click(*app, at({"receivers", 0, "remove"})));
  ASSERT_TRUE(gui_.click(*app, at({"receivers", "Add receiver"})));
  ASSERT_EQ(data.receivers.size(), 2u);
  EXPECT_EQ(data.receivers[0].name, "in2");
  EXPECT_EQ(data.receivers[1].name, "in2");

  // Day-parts: the censor list's new row and its removal.
  ASSERT_TRUE(gui_.click(*app, at({"censor-dayparts", "Add censor daypart"})));
  ASSERT_TRUE(gui_.click(*app, at({"censor-dayparts", "Add censor daypart"})));
  // Refers to the list itself and not to a row, so it remains valid when rows are added or
  // removed.
  auto& censor = app->working.channels[0].delay.censor.schedule;
  ASSERT_EQ(censor.size(), 2u);
  EXPECT_EQ(censor[0], config::CensorScheduleRow{});
  // Only the second row is changed from its initial "both". After the first is removed, the
  // remaining "audio" shows that the right one was taken.
  ASSERT_TRUE(gui_.choose(*app, at({"censor-dayparts", 1, "##csk"}), "audio", 0));
  EXPECT_EQ(censor[1].kind, "audio");
  EXPECT_EQ(censor[0].kind, "both");
  ASSERT_TRUE(gui_.click(*app, at({"censor-dayparts", 0, "remove"})));
  ASSERT_EQ(censor.size(), 1u);
  EXPECT_EQ(censor[0].kind, "audio");
}

TEST_F(DelayForm, TheRouteSenderTextIsSplitIntoNames) {
  auto controller = make(document({1}));
  auto app = open(controller);
  app->working.data.routes = {ui::new_route(0, {}), ui::new_route(1, {})};
  // Split at the commas, this gives " a ", " ", "b" and an empty piece. Blanks around a name are
  // cut off and empty pieces dropped, which leaves "a" and "b".
  ASSERT_TRUE(gui_.type(*app, at({"routes", 0, "##sends"}), " a , ,b,"));
  EXPECT_EQ(app->working.data.routes[0].sends, (std::vector<std::string>{"a", "b"}));
  // Three blank pieces and no name: the result is an empty list, not a list of empty names.
  ASSERT_TRUE(gui_.type(*app, at({"routes", 1, "##sends"}), ", ,"));
  EXPECT_TRUE(app->working.data.routes[1].sends.empty());
  // By now the other row has the keyboard, so the first field shows its list joined again, without
  // the blanks that were typed.
  EXPECT_TRUE(has(gui_.frame(*app), "a,b"));
}

TEST_F(DelayForm, AReceiverSenderHidesHostAndPortAndKeepsThem) {
  auto controller = make(document({1}));
  auto app = open(controller);
  app->working.data.senders = {ui::new_sender(0)};
  app->working.data.senders[0].host = "10.0.0.9";
  app->working.data.senders[0].port = 5000;
  EXPECT_TRUE(drawn(*app, {"senders", 0, "##host"}));
  EXPECT_FALSE(drawn(*app, {"senders", 0, "##receiver"}));
  // A sender of this kind names a receiver in place of an address, so one field takes the place of
  // two. The host and port stay in the record and are shown again when the kind goes back to
  // "tcp_client".
  ASSERT_TRUE(gui_.choose(*app, at({"senders", 0, "##dsk0"}), "receiver", 3));
  EXPECT_FALSE(drawn(*app, {"senders", 0, "##host"}));
  EXPECT_FALSE(drawn(*app, {"senders", 0, "##port"}));
  EXPECT_TRUE(drawn(*app, {"senders", 0, "##receiver"}));
  ASSERT_TRUE(gui_.choose(*app, at({"senders", 0, "##dsk0"}), "tcp_client", 0));
  EXPECT_TRUE(drawn(*app, {"senders", 0, "##port"}));
  EXPECT_EQ(app->working.data.senders[0].host, "10.0.0.9");
  EXPECT_EQ(app->working.data.senders[0].port, 5000);
  EXPECT_TRUE(has(gui_.frame(*app), "10.0.0.9"));
}

TEST_F(DelayForm, AFillSetShowsTheFieldsOfItsKinds) {
  struct Case {
    const char* video;
    const char* audio;
    std::vector<const char*> shown, hidden;
  };
  // A path or source shared by video and audio has one field: with clip for both, the separate
  // audio clip field is absent, and it appears only when the video comes from elsewhere. The NDI
  // fields are shown when either side uses NDI.
  const std::vector<Case> cases = {
      {"clip", "clip", {"##fillsetclip"}, {"##fillsetaclip", "##fillsetimage", "##fillsetndi"}},
      {"freeze", "clip", {"##fillsetaclip"}, {"##fillsetclip", "##fillsetndi"}},
      {"image", "tone", {"##fillsetimage", "##fillsethz", "##fillsetdbfs"}, {"##fillsetclip", "##fillsetaclip"}},
      {"ndi", "ndi", {"##fillsetndi", "##fillsetn"}, {"##fillsetimage"}},
      {"black", "ndi", {"##fillsetndi", "##fillsetn"}, {"##fillsetaclip"}},
      {"freeze", "silence", {}, {"##fillsetndi", "##fillsetclip", "##fillsetaclip", "##fillsethz"}},
  };
  auto controller = make(document({1}));
  auto app = open(controller);
  app->config_width = 800;
  auto& set = app->working.channels[0].delay.fill.set;
  // Both paths are filled in before the kinds are changed, to show at the end that hiding a field
  // leaves its text alone.
  set.clip_path = "loop.ts";
  set.image_path = "slate.png";
  for (const Case& c : cases) {
    set.video = c.video;
    set.audio = c.audio;
    for (const char* id : c.shown) EXPECT_TRUE(drawn(*app, {"dlyfill", id})) << c.video << "/" << c.audio << " " << id;
    for (const char* id : c.hidden) EXPECT_FALSE(drawn(*app, {"dlyfill", id})) << c.video << "/" << c.audio << " " << id;
  }
  EXPECT_EQ(set.clip_path, "loop.ts");
  EXPECT_EQ(set.image_path, "slate.png");
}

TEST_F(DelayForm, EqualDaypartBlocksKeepTheirOwnState) {
  auto controller = make(document({1}));
  auto app = open(controller);
  ASSERT_TRUE(gui_.click(*app, at({"fill-dayparts", "Add daypart"})));
  ASSERT_TRUE(gui_.click(*app, at({"fill-dayparts", "Add daypart"})));
  auto& rows = app->working.channels[0].delay.fill.schedule;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], config::FillScheduleRow{});
  // The two rows are equal in every field, so nothing in their contents could keep their widgets
  // apart; only the row's index in the id path does.
  EXPECT_EQ(rows[0], rows[1]);
  ASSERT_TRUE(gui_.choose(*app, at({"fill-dayparts", 1, "row", "##rowsetv"}), "black", 1));
  EXPECT_EQ(rows[1].set.video, "black");
  EXPECT_EQ(rows[0].set.video, "freeze");
  // The field starts as "all", so the added letter gives "allx". The text needs no meaning here,
  // only to land in the first row and not in the second.
  ASSERT_TRUE(gui_.type(*app, at({"fill-dayparts", 0, "##days"}), "x"));
  EXPECT_EQ(rows[0].days, "allx");
  EXPECT_EQ(rows[1].days, "all");
  ASSERT_TRUE(gui_.click(*app, at({"fill-dayparts", 0, "remove"})));
  ASSERT_EQ(rows.size(), 1u);
  // The row that was set to black moves up to index 0, with its own settings and not those of the
  // removed row.
  EXPECT_EQ(rows[0].set.video, "black");
}

TEST_F(DelayForm, TheCapacityLineAndRemoveFollowTheChannels) {
  config::Config d = document({1});
  auto controller = make(d);
  auto app = open(controller);
  std::string text = gui_.frame(*app);
  // The figure is the sum of the channels' memory limits: 256 MB for one channel, and 2 x 256 =
  // 512 MB for two further down. Without a process cap the line says so and names no limit.
  EXPECT_TRUE(has(text, "configured ceiling 256 MB (no process cap set)")) << text;
  // The only channel cannot be removed, so its button is not drawn at all. The name field is
  // checked next, to show that the row itself is there.
  EXPECT_FALSE(drawn(*app, {"channels", 1, "Remove"}));
  EXPECT_TRUE(drawn(*app, {"channels", 1, "##name"}));

  d = document({1, 2});
  d.process.max_memory_mb = 8192;
  // A second controller and app on the same ImGui, made from a document with two channels and a
  // process cap.
  auto two = make(d);
  auto app2 = open(two);
  text = gui_.frame(*app2);
  EXPECT_TRUE(has(text, "2 channel(s), 0 with a delay running")) << text;
  EXPECT_TRUE(has(text, "configured ceiling 512 MB of the 8192 MB process cap")) << text;
  EXPECT_TRUE(has(text, "delay out \"" + d.channels[1].delay.ndi_name + "\"")) << text;
  EXPECT_TRUE(drawn(*app2, {"channels", 1, "Remove"}));
  EXPECT_TRUE(drawn(*app2, {"channels", 2, "Remove"}));
}

TEST_F(DelayForm, AddChannelSelectsItReloadsBothCopiesAndAuditsIt) {
  auto controller = make(document({1}));
  auto app = open(controller);
  // Adding a channel goes straight to the controller, and both copies are then reloaded from it.
  // An edit that was not saved is lost in doing so, which the checks below take as the expected
  // result.
  app->working.channels[0].name = "not saved";
  ASSERT_TRUE(gui_.click(*app, at({"channels", "Add channel"})));
  ASSERT_FALSE(app->message) << *app->message;
  // The new channel gets id 2 and is selected at once, so the page goes on with the channel just
  // added.
  EXPECT_EQ(app->selected, 2u);
  EXPECT_EQ(app->working, controller->config());
  EXPECT_EQ(app->saved, app->working);
  ASSERT_EQ(app->working.channels.size(), 2u);
  EXPECT_NE(app->working.channels[0].name, "not saved");
  const auto adds = entries(*controller, "channel.add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].principal, "console");
  EXPECT_EQ(adds[0].origin, "window");
  EXPECT_FALSE(has(gui_.frame(*app), "unsaved"));
}

TEST_F(DelayForm, AddChannelAtTheCeilingShowsTheRefusalAndChangesNothing) {
  config::Config d;
  d.channels.clear();
  // Fills the document with ids 1 to 32, the most the controller accepts, so the next one has to
  // be refused.
  for (std::uint32_t id = 1; id <= 32; ++id) d.channels.push_back(config::ChannelConfig::make(id));
  auto controller = make(d);
  auto app = open(controller);
  app->selected = 5;
  app->working.channels[0].name = "edited";
  // Taken after the edit, so the comparison below shows that a refused addition keeps unsaved
  // work, where a successful one drops it.
  const config::Config working = app->working;
  ASSERT_TRUE(gui_.click(*app, at({"channels", "Add channel"})));
  ASSERT_TRUE(app->message);
  EXPECT_TRUE(has(*app->message, "at most 32 channels")) << *app->message;
  EXPECT_TRUE(has(gui_.frame(*app), *app->message));
  EXPECT_EQ(app->working, working);
  EXPECT_EQ(app->selected, 5u);
  EXPECT_EQ(controller->config().channels.size(), 32u);
}

TEST_F(DelayForm, RemovingTheSelectedChannelSelectsTheFirst) {
  auto controller = make(document({1, 2, 3}));
  auto app = open(controller);
  app->selected = 3;
  // The number in the path is the channel's id, not its row. That is why channel 3 is still
  // reached as 3 below, when it has become the second row.
  ASSERT_TRUE(gui_.click(*app, at({"channels", 2, "Remove"})));
  // Removing a channel that is not selected leaves the selection where it was.
  EXPECT_EQ(app->selected, 3u);
  app->working.channels[0].name = "not saved";
  ASSERT_TRUE(gui_.click(*app, at({"channels", 3, "Remove"})));
  // The selected channel is gone, so the first remaining one, with id 1, takes its place. The
  // unsaved name is dropped by the reload, as when adding a channel.
  EXPECT_EQ(app->selected, 1u);
  ASSERT_EQ(controller->config().channels.size(), 1u);
  EXPECT_EQ(app->working, controller->config());
  EXPECT_EQ(app->saved, app->working);
  EXPECT_FALSE(has(gui_.frame(*app), "unsaved"));
  EXPECT_EQ(entries(*controller, "channel.remove").size(), 2u);
  // One channel is left, and with it the button disappears, so the list cannot be emptied from the
  // page.
  EXPECT_FALSE(drawn(*app, {"channels", 1, "Remove"}));
}

TEST_F(DelayForm, ARefusedRemovalShowsTheControllersTextAndKeepsTheEdits) {
  auto controller = make(document({1, 2}));
  auto app = open(controller);
  app->working.channels.push_back(config::ChannelConfig::make(9));  // not saved: the controller has no channel 9
  const config::Config working = app->working;
  // The rows are drawn from the working copy, so the button is there, but the removal is asked of
  // the controller, which answers from its own document.
  ASSERT_TRUE(gui_.click(*app, at({"channels", 9, "Remove"})));
  ASSERT_TRUE(app->message);
  EXPECT_TRUE(app->message->starts_with("no channel 9")) << *app->message;
  // The added channel 9 is still in the working copy: a refused removal neither reloads it nor
  // takes the row out.
  EXPECT_EQ(app->working, working);
  EXPECT_EQ(controller->config().channels.size(), 2u);
  EXPECT_TRUE(has(gui_.frame(*app), *app->message));
}

TEST_F(DelayForm, ASavedDepthReachesTheFileAndAMissingFillImageIsRefused) {
  auto controller = make(document({1}));
  auto app = open(controller);
  // The typed text replaces the old depth. 12.5 is exact in binary and within the field's range,
  // so it can be compared directly in the working copy and in the file.
  ASSERT_TRUE(type_number(*app, {"delay", "##Depth s"}, "12.5"));
  EXPECT_EQ(app->working.channels[0].delay.depth_s, 12.5);
  ASSERT_TRUE(save(*app));
  ASSERT_FALSE(app->message) << *app->message;
  // Read back from disk and not from the controller, which shows that the save wrote the file as
  // well as changing the settings in memory.
  std::ifstream in(dir_ / "quorvel.json");
  const auto file = nlohmann::json::parse(in);
  EXPECT_EQ(file["channels"][0]["delay"]["depth_s"].get<double>(), 12.5);
  const auto saves = entries(*controller, "config.save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].principal, "console");

  ASSERT_TRUE(gui_.choose(*app, at({"dlyfill", "##fillsetv"}), "image", 2));
  // The image field exists only after the choice above. The path lies in the test's own directory,
  // where no such file was made.
  ASSERT_TRUE(gui_.type(*app, at({"dlyfill", "##fillsetimage"}), dir_ / "missing.png"));
  ASSERT_TRUE(save(*app));
  ASSERT_TRUE(app->message);
  EXPECT_TRUE(has(*app->message, "delay fill: image not found")) << *app->message;
  const std::string text = gui_.frame(*app);
  EXPECT_TRUE(has(text, *app->message)) << text;
  EXPECT_TRUE(has(text, "unsaved")) << text;
  // The controller keeps the video fill it had, while the working copy still holds the refused
  // one, so the path can be corrected and saved again.
  EXPECT_EQ(controller->config().channels[0].delay.fill.set.video, "freeze");
}

}  // namespace
}  // namespace quorvel::controller
