// The audio processing sub-form without a display: drawn over plain
// records, once or as the encoder's and the delay's copies in one frame,
// read back as the text it drew, clicked and chosen in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/imgui_harness.hpp"
#include "ui/app.hpp"

namespace quorvel::ui {
namespace {

using test::Headless;
using Processing = audio_proc::AudioProcessingConfig;

using test::has;
using test::count;

// Whether the open list of the choice `id` is the one open.
bool list_open(ImGuiID id) { return ImGui::IsPopupOpen(ImHashStr("##ComboPopup", 0, id), ImGuiPopupFlags_None); }

// An item of the host window, where these frames draw the form.
test::Item host(ImGuiID id) { return test::Item{"", id, {}}; }

// Holds only the windowless ImGui. Each test owns its records and draws them through a callable,
// so no controller or app object is needed.
class AudioForm : public ::testing::Test {
 protected:
  Headless gui_;
};

TEST_F(AudioForm, OneRowPerBandBetweenTheTrimGridAndTheCompressor) {
  // Covers an empty list, a shortened one and four bands. The list a new record starts with is
  // replaced, so the number of rows has to come from the record itself.
  for (const std::size_t bands : {0u, 2u, 4u}) {
    Processing p;
    p.bands.assign(bands, audio_proc::EqBand{});
    const std::string text = gui_.frame([&] { App::audio_proc_group("enc", p); });
    // Each band row shows one frequency and one Q, so counting these texts counts rows. "Q 0.90"
    // is the Q of a newly made band.
    EXPECT_EQ(count(text, " Hz"), bands) << text;
    EXPECT_EQ(count(text, "Q 0.90"), bands) << text;
    const auto trim = text.find("Trim dB");
    const auto eq = text.find("EQ on");
    const auto comp = text.find("Compressor");
    // Only the last position needs this check. A missing text gives npos, the largest value there
    // is: an earlier one missing makes its own "less than" fail, but a missing compressor would
    // let the comparison with it pass.
    ASSERT_NE(comp, std::string::npos) << text;
    EXPECT_LT(text.find("Audio processing (trim · EQ · compressor)"), trim) << text;
    EXPECT_LT(trim, eq) << text;
    EXPECT_LT(eq, comp) << text;
    if (bands > 0) {
      EXPECT_LT(eq, text.find(" Hz")) << text;
      // The first " Hz" was checked against the EQ switch above and the last one is checked here,
      // so all the rows between them are covered as well.
      EXPECT_LT(text.rfind(" Hz"), comp) << text;
    }
    for (const char* row : {"Processing on", "Threshold / ratio", "Attack / release ms", "Make-up dB"}) {
      EXPECT_TRUE(has(text, row)) << row << "\n" << text;
    }
    EXPECT_EQ(p.bands.size(), bands);  // the form neither adds nor removes bands
  }
}

// The closed face of a band's kind list, and whether the open list marks an
// item as the stored one.
TEST_F(AudioForm, AKindShowsWithSpacesAndAnUnknownOneIsKeptUntilChosen) {
  struct Case {
    const char* stored;
    const char* face;
    bool highlighted;
  };
  // The face is the stored text with underscores shown as spaces, also for a kind the list does
  // not offer. Such a kind marks no item as the current one: "notch_filter" reads "notch filter"
  // but is not highlighted.
  for (const Case& c : {Case{"low_shelf", "low shelf", true}, Case{"high_shelf", "high shelf", true},
                        Case{"bell", "bell", false}, Case{"notch_filter", "notch filter", false}}) {
    Processing p;
    p.bands.resize(1);
    p.bands[0].kind = c.stored;
    auto body = [&] { App::audio_proc_group("enc", p); };
    const std::string text = gui_.frame(body);
    EXPECT_TRUE(has(text, c.face)) << c.stored << "\n" << text;
    // The id is built from the prefix given to the form and the band's index, here "enc" and 0.
    ASSERT_TRUE(gui_.click(body, host(Headless::id({"##enc-bk0"})))) << c.stored;
    const ImGuiWindow* popup = test::open_list();
    ASSERT_NE(popup, nullptr) << c.stored;
    EXPECT_EQ(test::highlights(*popup), c.highlighted) << c.stored;
    // Closes the list without choosing and lets two frames pass, so that the next case starts with
    // no list open. Merely opening it must not replace the stored kind.
    ImGui::ClosePopupsExceptModals();
    gui_.frame(body);
    gui_.frame(body);
    EXPECT_EQ(p.bands[0].kind, c.stored);
  }
  Processing p;
  p.bands.resize(1);
  p.bands[0].kind = "bell";
  auto body = [&] { App::audio_proc_group("enc", p); };
  gui_.frame(body);
  // Choosing goes the other way: the label "high shelf", third in the list, is stored with its
  // underscore as "high_shelf".
  ASSERT_TRUE(gui_.choose(body, host(Headless::id({"##enc-bk0"})), "high shelf", 2));
  EXPECT_EQ(p.bands[0].kind, "high_shelf");
  EXPECT_TRUE(has(gui_.frame(body), "high shelf"));
}

TEST_F(AudioForm, StoredValuesOutsideTheirRangesArePulledInAndShownInTheirFormats) {
  Processing p;
  p.gain_db = -30.0;
  p.bands.resize(2);
  p.bands[0].gain_db = 20.0;
  p.bands[0].hz = 5.0;
  p.bands[0].q = 50.0;
  p.bands[1].gain_db = -2.5;
  p.bands[1].hz = 30000.0;
  p.bands[1].q = 0.01;
  p.compressor.threshold_db = 5.0;
  p.compressor.ratio = 0.5;
  p.compressor.attack_ms = 0.0;
  p.compressor.release_ms = 9000.0;
  p.compressor.makeup_db = -1.0;
  // A single frame is enough: drawing the form writes the nearest bound back into the record. A
  // trim of -30 becomes -24, a band's 5 Hz becomes 20 Hz, and a ratio of 0.5 becomes 1.
  const std::string text = gui_.frame([&] { App::audio_proc_group("dly", p); });
  EXPECT_EQ(p.gain_db, -24.0);
  EXPECT_EQ(p.bands[0].gain_db, 18.0);
  EXPECT_EQ(p.bands[0].hz, 20.0);
  EXPECT_EQ(p.bands[0].q, 12.0);
  EXPECT_EQ(p.bands[1].gain_db, -2.5);  // within its range: kept as it is
  EXPECT_EQ(p.bands[1].hz, 20000.0);
  EXPECT_EQ(p.bands[1].q, 0.1);
  EXPECT_EQ(p.compressor.threshold_db, 0.0);
  EXPECT_EQ(p.compressor.ratio, 1.0);
  EXPECT_EQ(p.compressor.attack_ms, 0.1);
  EXPECT_EQ(p.compressor.release_ms, 2000.0);
  EXPECT_EQ(p.compressor.makeup_db, 0.0);
  for (const char* shown : {"-24.0", "18.0 dB", "20 Hz", "Q 12.00", "-2.5 dB", "20000 Hz", "Q 0.10", "0.0 dB",
                            "1.0:1", "0.1", "2000", "0.0"}) {
    EXPECT_TRUE(has(text, shown)) << shown << "\n" << text;
  }
  // The stored 20 dB must not be seen even in the frame that corrects it: the face already shows
  // the 18 dB it was held to.
  EXPECT_FALSE(has(text, "20.0 dB")) << text;
}

TEST_F(AudioForm, TheEncodersAndTheDelaysCopiesKeepTheirOwnWidgets) {
  Processing enc;
  Processing dly;
  auto body = [&] {
    // Both copies are drawn in one window, so only the prefix keeps their ids apart. If they
    // shared ids, a click on one could open or change the other.
    App::audio_proc_group("enc", enc);
    App::audio_proc_group("dly", dly);
  };
  gui_.frame(body);
  const ImGuiID enc_kind = Headless::id({"##enc-bk0"});
  const ImGuiID dly_kind = Headless::id({"##dly-bk0"});
  ASSERT_NE(enc_kind, dly_kind);
  ASSERT_TRUE(gui_.click(body, host(enc_kind)));
  EXPECT_TRUE(list_open(enc_kind));
  EXPECT_FALSE(list_open(dly_kind));
  ImGui::ClosePopupsExceptModals();
  gui_.frame(body);

  // Changes the second copy and checks the first: the encoder's band keeps "low_shelf", the kind
  // it started with.
  ASSERT_TRUE(gui_.choose(body, host(dly_kind), "high shelf", 2));
  EXPECT_EQ(dly.bands[0].kind, "high_shelf");
  EXPECT_EQ(enc.bands[0].kind, "low_shelf");

  ASSERT_TRUE(gui_.click(body, host(Headless::id({"dly-ap", "##Processing on"}))));
  EXPECT_TRUE(dly.enabled);
  EXPECT_FALSE(enc.enabled);
  ASSERT_TRUE(gui_.click(body, host(Headless::id({"enc-comp", "##Compressor"}))));
  EXPECT_TRUE(enc.compressor.enabled);
  EXPECT_FALSE(dly.compressor.enabled);
  // A band's switch has its index inside the label, not as a step of its own in the path. Index 3
  // is the fourth band of a new record.
  ASSERT_TRUE(gui_.click(body, host(Headless::id({"##enc-bk3-on"}))));
  EXPECT_TRUE(enc.bands[3].enabled);
  EXPECT_FALSE(dly.bands[3].enabled);
}

}  // namespace
}  // namespace quorvel::ui
