// The encoder form with its clock section, and the decoder form, without a
// display: frames of the window over a real controller on a temporary
// document, with the NDI stand-in and a sender in another process.

#include "ui/encoder_form.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ndi/ndi.hpp"
#include "support/controller_fixture.hpp"
#include "support/imgui_harness.hpp"
#include "support/ndi_peer_send.hpp"
#include "ui/app.hpp"
#include "ui/widgets.hpp"

namespace quorvel::controller {
namespace {

using test::Headless;
using namespace std::chrono_literals;

using test::has;

// What a frame drew from `from` up to `to` (to the end when `to` is empty).
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  // The slice includes the start marker and excludes the end marker. A missing start gives an
  // empty string, but a missing end gives everything up to the end of the frame. A check that text
  // is present can then match something drawn far below the intended section.
  const auto a = text.find(from);
  if (a == std::string::npos) return {};
  const auto b = to.empty() ? std::string::npos : text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Paths are resolved inside the side panel's window, "config", so a widget is named by its id
// scopes and label alone.
test::Item cfg(std::initializer_list<test::Step> path) { return Headless::in("config", path); }


// Whether the last frame drew any of the side panel's vertices in `colour`.
bool panel_draws(ImU32 colour) {
  // The vertices are those left in the window's draw list by the last frame, so a frame has to be
  // drawn after a change before this is asked. Colours are compared as whole packed values, alpha
  // included, and a panel that doesn't exist counts as drawing nothing.
  const ImGuiWindow* panel = Headless::window("config");
  if (panel == nullptr) return false;
  for (const ImDrawVert& v : panel->DrawList->VtxBuffer) {
    if (v.col == colour) return true;
  }
  return false;
}

// Text drawn greyed, as a locked form draws it.
bool panel_greyed() { return panel_draws(ImGui::GetColorU32(ImGuiCol_Text, ImGui::GetStyle().DisabledAlpha)); }

// Fixture that joins a controller on a temporary document with a window drawn without a display.
// The gui_ member is constructed before the constructor's body runs, which matters because
// ImGui::GetIO needs a current context.
class EncoderForm : public ControllerTest {
 protected:
  // Each click a single one, however soon the next lands on the same field.
  EncoderForm() { ImGui::GetIO().MouseDoubleClickTime = 0.0f; }
  // Save sits in the "controls" window, not in the side panel, so it can't be reached through cfg.
  ImGuiID save() { return Headless::id({"controls", "Save"}); }
  Headless gui_;
};

TEST(SuggestedCbr, TheSumPlusEightPercentRaisedToAHundred) {
  struct Case {
    std::uint32_t video, audio, suggested;
  };
  // 6000 + 128 is 6128, plus eight percent 6618.24, raised to 6700. Small sums follow the same
  // rule: 132 becomes 142.56 and then 200. Zero stays zero, and two rates at the 32-bit maximum
  // give that maximum instead of wrapping round.
  for (const Case& c : {Case{6000, 128, 6700}, Case{6000, 0, 6500}, Case{8000, 192, 8900}, Case{0, 0, 0},
                        Case{100, 32, 200}, Case{100000, 320, 108400},
                        Case{4294967295u, 4294967295u, 4294967295u}}) {
    EXPECT_EQ(ui::suggested_cbr_kbps(c.video, c.audio), c.suggested) << c.video << " + " << c.audio;
  }
}

TEST(EncoderFormTexts, HostLabelAndKeyLengthFace) {
  EXPECT_STREQ(ui::srt_host_label("caller"), "Host");
  // The mode is compared exactly: a capital letter, a leading space or an empty string is not
  // "caller".
  for (const char* mode : {"listener", "Caller", " caller", "rendezvous", ""}) {
    EXPECT_STREQ(ui::srt_host_label(mode), "Host (ignored)") << mode;
  }
  EXPECT_EQ(ui::key_len_face(16), "AES-128");
  // The stored length is in bytes and the face shows bits, so 20 reads 160. Lengths that AES
  // doesn't have are printed the same way, not replaced.
  EXPECT_EQ(ui::key_len_face(20), "AES-160");
  EXPECT_EQ(ui::key_len_face(0), "AES-0");
}

// The figure comes from the working copy, so it moves before anything is saved. "use" writes it
// into that same copy, and the controller's document keeps its old rate.
TEST_F(EncoderForm, TheSuggestionFollowsUnsavedEditsAndUseStoresIt) {
  config::Config d = document({1});
  d.channels[0].video.bitrate_kbps = 8000;
  d.channels[0].audio.bitrate_kbps = 192;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, "suggested CBR 8900 kbit/s")) << text;
  EXPECT_FALSE(has(text, "unsaved")) << text;
  EXPECT_FALSE(panel_draws(ImGui::GetColorU32(ui::vec(ui::kRed))));  // the runtime loaded: no error line

  // With audio off its 192 kbit/s leave the sum: 8000 plus eight percent is 8640, raised to 8700.
  ASSERT_TRUE(gui_.click(app, cfg({"audio", "##Enabled"})));
  EXPECT_FALSE(app.working.channels[0].audio.enabled);
  text = gui_.frame(app);
  EXPECT_TRUE(has(text, "suggested CBR 8700 kbit/s")) << text;  // the video alone
  EXPECT_TRUE(has(text, "unsaved")) << text;

  ASSERT_TRUE(gui_.click(app, cfg({"use##cbr"})));
  EXPECT_EQ(app.working.channels[0].ts.transport_bitrate_kbps, 8700u);
  EXPECT_EQ(controller->config().channels[0].ts.transport_bitrate_kbps, 8000u);  // not saved
}

TEST_F(EncoderForm, UnknownCodecAndKeyLengthShowTheirFacesAndAreKeptUntilChosen) {
  config::Config d = document({1});
  d.channels[0].video.codec = "x264";
  d.channels[0].srt.key_len = 20;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  // Two frames are drawn so that a value changed while drawing the first would show up as an
  // unsaved mark in the second.
  gui_.frame(app);
  const std::string text = gui_.frame(app);
  // The text is cut at the labels around the list, because "H.264" is also drawn elsewhere in the
  // panel, as in the decoder's heading.
  EXPECT_TRUE(has(between(text, "Codec", "Scan"), "H.264")) << text;
  EXPECT_FALSE(has(text, "x264")) << text;
  EXPECT_TRUE(has(between(text, "Key length", "Stream id"), "AES-160")) << text;
  EXPECT_FALSE(has(text, "unsaved")) << text;  // drawing keeps what is stored

  // Each list is opened and closed again without a choice. Nothing in it may be highlighted, since
  // no entry equals the stored value, and opening alone must not replace that value with a
  // neighbour.
  for (const test::Item& list : {cfg({"video", "##vcodec"}), cfg({"srt", "##keylen"})}) {
    ASSERT_TRUE(gui_.click(app, list));
    const ImGuiWindow* popup = test::open_list();
    ASSERT_NE(popup, nullptr);
    EXPECT_FALSE(test::highlights(*popup));
    // The popup is closed directly instead of by a click, which could land on an entry and choose
    // it. The frame after it lets the window settle before the next list is opened.
    ImGui::ClosePopupsExceptModals();
    gui_.frame(app);
  }
  EXPECT_EQ(app.working.channels[0].video.codec, "x264");
  EXPECT_EQ(app.working.channels[0].srt.key_len, 20u);

  // The last argument is the entry's position in the open list, counted from zero. Reordering a
  // list's entries means changing these numbers too.
  ASSERT_TRUE(gui_.choose(app, cfg({"video", "##vcodec"}), "H.265 / HEVC", 1));
  EXPECT_EQ(app.working.channels[0].video.codec, "h265");
  ASSERT_TRUE(gui_.choose(app, cfg({"srt", "##keylen"}), "AES-256", 2));
  EXPECT_EQ(app.working.channels[0].srt.key_len, 32u);
  ASSERT_TRUE(gui_.choose(app, cfg({"video", "##vscan"}), "interlaced (1080i, NVENC H.264)", 2));
  EXPECT_EQ(app.working.channels[0].video.scan, "interlaced");
  const std::string after = gui_.frame(app);
  EXPECT_TRUE(has(between(after, "Codec", "Scan"), "H.265 / HEVC")) << after;
  EXPECT_TRUE(has(between(after, "Key length", "Stream id"), "AES-256")) << after;
  // The scan list's face is the stored word itself.
  EXPECT_TRUE(has(between(after, "Scan", "Encoder"), "interlaced")) << after;
  EXPECT_FALSE(has(between(after, "Scan", "Encoder"), "1080i")) << after;
}

TEST_F(EncoderForm, EveryModeButCallerLabelsTheHostIgnoredAndTheHostStays) {
  // "Caller" with a capital is one of the ignored modes here, in line with the exact comparison in
  // the label function.
  for (const char* mode : {"listener", "Caller", "rendezvous"}) {
    config::Config d = document({1});
    d.channels[0].srt.mode = mode;
    d.channels[0].srt.host = "10.20.30.40";
    auto controller = make(d);
    ui::App app(controller, std::nullopt);
    const std::string srt = between(gui_.frame(app), "SRT", "Port");
    EXPECT_TRUE(has(srt, "Host (ignored)")) << mode << "\n" << srt;
    EXPECT_TRUE(has(srt, "10.20.30.40")) << mode << "\n" << srt;
  }
  config::Config d = document({1});
  d.channels[0].srt.mode = "listener";
  d.channels[0].srt.host = "10.20.30.40";
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // Switching the mode changes only the label. The address stored under listener must still be
  // there for caller to use.
  ASSERT_TRUE(gui_.choose(app, cfg({"srt", "##srtmode"}), "caller", 0));
  EXPECT_EQ(app.working.channels[0].srt.mode, "caller");
  const std::string srt = between(gui_.frame(app), "SRT", "Port");
  // "Host" is also the beginning of "Host (ignored)", so this check passes for either label. The
  // next one tells them apart.
  EXPECT_TRUE(has(srt, "Host")) << srt;
  EXPECT_FALSE(has(srt, "Host (ignored)")) << srt;
  EXPECT_EQ(app.working.channels[0].srt.host, "10.20.30.40");
}

TEST_F(EncoderForm, StoredValuesOutOfRangeArePulledInWhenDrawnAndMarkUnsaved) {
  config::Config d = document({1});
  config::ChannelConfig& c = d.channels[0];
  // Each value lies outside its field's range and should land on the nearest bound: 50 rises to
  // 100, 40 threads drop to 32, and port 0 becomes 1.
  c.video.bitrate_kbps = 50;
  c.video.threads = 40;
  c.video.gop_seconds = 20.0f;
  c.audio.bitrate_kbps = 1000;
  c.ts.pcr_interval_ms = 5;
  c.ts.transport_bitrate_kbps = 300000;
  c.ts.video_pid = 8;
  c.ts.service_id = 0;
  c.srt.latency_ms = 9000;
  c.srt.port = 0;
  c.decoder.output_delay_ms = 6000;
  c.decoder.srt.latency_ms = 1;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  // Drawing a field is what pulls its value in, so the first frame already edits the working copy.
  // The second frame's text then carries the unsaved mark, although nobody has typed anything.
  gui_.frame(app);
  const std::string text = gui_.frame(app);
  const config::ChannelConfig& w = app.working.channels[0];
  EXPECT_EQ(w.video.bitrate_kbps, 100u);
  EXPECT_EQ(w.video.threads, 32u);
  EXPECT_EQ(w.video.gop_seconds, 10.0f);
  EXPECT_EQ(w.audio.bitrate_kbps, 320u);
  EXPECT_EQ(w.ts.pcr_interval_ms, 10u);
  EXPECT_EQ(w.ts.transport_bitrate_kbps, 200000u);
  EXPECT_EQ(w.ts.video_pid, 32u);
  EXPECT_EQ(w.ts.service_id, 1u);
  EXPECT_EQ(w.srt.latency_ms, 8000u);
  EXPECT_EQ(w.srt.port, 1u);
  EXPECT_EQ(w.decoder.output_delay_ms, 5000u);
  EXPECT_EQ(w.decoder.srt.latency_ms, 20u);
  EXPECT_TRUE(has(text, "unsaved")) << text;
  EXPECT_EQ(controller->config().channels[0].video.bitrate_kbps, 50u);  // until Save
}

TEST_F(EncoderForm, TheClockSectionEditsTheDocumentsClock) {
  auto controller = make(document({1, 2}));
  ui::App app(controller, std::nullopt);
  std::string text = gui_.frame(app);
  // The slice ends at the start of the section's hint line, so both checks look only at the part
  // above it.
  const std::string clock = between(text, "Clock", "system/PTP: pace PCR on the OS clock");
  EXPECT_TRUE(has(clock, "process-wide — the same for every channel")) << text;
  EXPECT_TRUE(has(clock, "host timer")) << clock;
  EXPECT_TRUE(has(text, "only as good as what disciplines it (ptp4l + phc2sys, or a PTP client on Windows)"));

  // The open list spells out "system clock (PTP-disciplined)", while the closed face reads "system
  // / PTP". The entry is chosen by the long text and checked further down by the short one.
  ASSERT_TRUE(gui_.choose(app, cfg({"clock", "##clockref"}), "system clock (PTP-disciplined)", 1));
  EXPECT_EQ(app.working.clock.reference, clock::Reference::system);
  ASSERT_TRUE(gui_.click(app, cfg({"clock", "repeat / drop source frames to hold the reference rate"})));
  EXPECT_TRUE(app.working.clock.lock_output);
  app.selected = 2;  // the same record whichever channel is shown
  text = gui_.frame(app);
  EXPECT_TRUE(has(between(text, "Clock", "system/PTP: pace"), "system / PTP")) << text;

  // Until this click both edits exist only in the working copy; Save carries the clock record over
  // to the controller together with the channels.
  ASSERT_TRUE(gui_.click(app, save()));
  EXPECT_EQ(controller->config().clock.reference, clock::Reference::system);
  EXPECT_TRUE(controller->config().clock.lock_output);
}

TEST_F(EncoderForm, TheAudioSubFormEditsTheEncodersProcessing) {
  config::Config d = document({1});
  // Encoder and delay each have their own processing record with the same kind of bands. The
  // encoder's 20 dB is pulled in to 18 by drawing, and the delay's 5 dB shows that the form is
  // bound to the right record.
  d.channels[0].audio.processing.bands[0].gain_db = 20.0;
  d.channels[0].delay.audio_processing.bands[0].gain_db = 5.0;
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  const std::string text = gui_.frame(app);
  EXPECT_EQ(app.working.channels[0].audio.processing.bands[0].gain_db, 18.0);
  EXPECT_EQ(app.working.channels[0].delay.audio_processing.bands[0].gain_db, 5.0);  // not the delay's
  EXPECT_TRUE(has(between(text, "Audio processing", "Transport stream"), "18.0 dB")) << text;
  EXPECT_TRUE(has(text, "unsaved")) << text;
  // The "enc-ap" scope in the path picks the encoder's own copy of the switch.
  ASSERT_TRUE(gui_.click(app, cfg({"enc-ap", "##Processing on"})));
  EXPECT_TRUE(app.working.channels[0].audio.processing.enabled);
}

TEST_F(EncoderForm, ARunningBlockLocksItsFormAndTheOtherStaysOpen) {
  auto controller = make(document({1, 2}));
  ui::App app(controller, std::nullopt);
  // The reference points into the vector of channels, so it holds only while the working copy's
  // list is neither resized nor replaced. This test only edits fields in place.
  config::ChannelConfig& w = app.working.channels[0];
  w.decoder.ndi_name = "dec";  // short: the click that aims at a field's middle ends past its text
  gui_.frame(app);
  const test::Item service = cfg({"ts", "##Service name"});
  const test::Item decoder_name = cfg({"decoder", "##NDI source name"});
  const test::Item show = cfg({"srt", "show"});
  const test::Item clock_lock = cfg({"clock", "repeat / drop source frames to hold the reference rate"});

  // Nothing runs yet, so no greyed text may be present; without this baseline the later check for
  // it would prove little.
  EXPECT_FALSE(panel_greyed());
  // The encoder is started through the controller and not by the window's button. The form has to
  // learn of it from the running state when the next frame is drawn.
  ASSERT_TRUE(controller->start_encoder(kStartup, 1));
  gui_.frame(app);
  EXPECT_TRUE(panel_greyed());
  // Typing and clicking report success on a locked field as well, so the values checked below are
  // what prove the lock. Choosing from a list does fail, because the locked list offers no entry
  // to pick.
  ASSERT_TRUE(gui_.type(app, service, "X"));
  ASSERT_TRUE(gui_.click(app, show));
  ASSERT_TRUE(gui_.click(app, clock_lock));
  EXPECT_FALSE(gui_.choose(app, cfg({"video", "##vcodec"}), "H.265 / HEVC", 1));
  EXPECT_EQ(w.ts.service_name, "quorvel");
  EXPECT_FALSE(app.show_secrets);
  // The clock is shared by all channels, yet its section is locked along with the form of the
  // running encoder.
  EXPECT_FALSE(app.working.clock.lock_output);
  EXPECT_EQ(w.video.codec, "h264");
  // The decoder's form depends on the decoder alone, so it takes input while the encoder of the
  // same channel runs.
  ASSERT_TRUE(gui_.type(app, decoder_name, "X"));
  EXPECT_EQ(w.decoder.ndi_name, std::string("decX"));

  // Another channel, its encoder stopped, takes input at once.
  auto pick = [&](std::uint32_t id) {
    // The row's label has to match the drawn text exactly, since it is part of the widget's id.
    // Indexing by id minus one works because this document holds channels 1 and 2 in that order.
    const std::string label = fmt::format("{} · {}", id, app.working.channels[id - 1].name);
    ASSERT_TRUE(gui_.click(app, Headless::id({static_cast<int>(id), label.c_str()})));
    // A failed assertion here leaves only the lambda, so the test would go on with the wrong
    // channel selected, though it is already marked as failed.
    ASSERT_EQ(app.selected, id);
  };
  pick(2);
  ASSERT_TRUE(gui_.type(app, service, "2"));
  EXPECT_EQ(app.working.channels[1].ts.service_name, "quorvel2");
  pick(1);
  // Back on channel 1 the lock is in force again, since its encoder kept running while channel 2
  // was edited.
  ASSERT_TRUE(gui_.type(app, service, "X"));
  EXPECT_EQ(w.ts.service_name, "quorvel");

  controller->stop_encoder(kStartup, 1);
  gui_.frame(app);
  EXPECT_FALSE(panel_greyed());
  ASSERT_TRUE(gui_.type(app, service, "Y"));
  EXPECT_EQ(w.ts.service_name, "quorvelY");
  ASSERT_TRUE(gui_.click(app, show));
  EXPECT_TRUE(app.show_secrets);

  // Now the roles are swapped: the decoder runs and the encoder is stopped. The decoder's name
  // refuses the Z, while the service name takes it and grows from "quorvelY" to "quorvelYZ".
  ASSERT_TRUE(controller->start_decoder(kStartup, 1));
  gui_.frame(app);
  EXPECT_TRUE(panel_greyed());
  ASSERT_TRUE(gui_.type(app, decoder_name, "Z"));
  EXPECT_EQ(w.decoder.ndi_name, std::string("decX"));
  ASSERT_TRUE(gui_.type(app, service, "Z"));
  EXPECT_EQ(w.ts.service_name, "quorvelYZ");
  controller->stop_decoder(kStartup, 1);
  ASSERT_TRUE(gui_.type(app, decoder_name, "W"));
  EXPECT_EQ(w.decoder.ndi_name, std::string("decXW"));
}

TEST_F(EncoderForm, ADecoderHostRowOnlyInCallerModeAndItsTextStays) {
  struct Case {
    const char* mode;
    bool host_row;
  };
  // Unlike the encoder's form, which keeps the row and relabels it, the decoder's form leaves the
  // host row out for anything but an exact "caller".
  for (const Case& c : {Case{"caller", true}, Case{"listener", false}, Case{"Caller", false}, Case{"", false}}) {
    config::Config d = document({1});
    d.channels[0].decoder.srt.mode = c.mode;
    d.channels[0].decoder.srt.host = "10.9.8.7";
    auto controller = make(d);
    ui::App app(controller, std::nullopt);
    // Starting at the decoder's heading keeps the encoder's own host row out of the slice.
    const std::string dec = between(gui_.frame(app), "SRT in → H.264/AAC decode → NDI out", "Port");
    EXPECT_EQ(has(dec, "Host"), c.host_row) << c.mode << "\n" << dec;
    EXPECT_EQ(has(dec, "10.9.8.7"), c.host_row) << c.mode << "\n" << dec;
  }
  config::Config d = document({1});
  d.channels[0].decoder.srt.mode = "caller";
  d.channels[0].decoder.srt.host = "10.9.8.7";
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // In this list listener comes first, whereas the encoder's mode list has caller at position 0.
  // The hidden row must not clear the address, so switching back would find it again.
  ASSERT_TRUE(gui_.choose(app, cfg({"decoder", "##dmode"}), "listener", 0));
  const std::string dec = between(gui_.frame(app), "SRT in → H.264/AAC decode → NDI out", "Port");
  EXPECT_FALSE(has(dec, "Host")) << dec;
  EXPECT_EQ(app.working.channels[0].decoder.srt.host, "10.9.8.7");
  ASSERT_TRUE(gui_.choose(app, cfg({"decoder", "##dhw"}), "software (OpenH264 / libde265)", 2));
  ASSERT_TRUE(gui_.choose(app, cfg({"decoder", "##dtc"}), "pts (from the stream, anchored at the first picture)", 1));
  EXPECT_EQ(app.working.channels[0].decoder.hw, "software");
  EXPECT_EQ(app.working.channels[0].decoder.timecode, "pts");
  // An empty end marker takes everything from the heading on, because the fields checked here lie
  // below the port.
  const std::string after = between(gui_.frame(app), "SRT in → H.264/AAC decode → NDI out", "");
  EXPECT_TRUE(has(between(after, "Decoder", "NDI timecode"), "software")) << after;
  EXPECT_FALSE(has(after, "OpenH264 / libde265")) << after;  // the stored word on the face
}

TEST_F(EncoderForm, ShowRevealsBothPassphrasesTogetherAndNeitherIsDrawnWhileOff) {
  config::Config d = document({1});
  d.channels[0].srt.passphrase = "encoder-pass-0123";
  d.channels[0].decoder.srt.passphrase = "decoder-pass-4567";
  auto controller = make(d);
  ui::App app(controller, std::nullopt);
  std::string text = gui_.frame(app);
  EXPECT_FALSE(has(text, "encoder-pass")) << text;
  EXPECT_FALSE(has(text, "decoder-pass")) << text;
  // Typed into while masked: the text grows and is still not drawn.
  ASSERT_TRUE(gui_.type(app, cfg({"decoder", "##Passphrase"}), "89"));
  const std::string typed = app.working.channels[0].decoder.srt.passphrase;
  // The stored passphrase has 17 characters and two are typed, which makes 19. Only the length is
  // checked, because where the caret lands depends on the click; the resulting text is read back
  // for the comparison below.
  EXPECT_EQ(typed.size(), 19u) << typed;
  text = gui_.frame(app);
  EXPECT_FALSE(has(text, "decoder-pass")) << text;

  // The button in the SRT section flips one flag on the app that both passphrase fields read, so
  // the decoder's is revealed by it too.
  ASSERT_TRUE(gui_.click(app, cfg({"srt", "show"})));
  ASSERT_TRUE(app.show_secrets);
  text = gui_.frame(app);
  EXPECT_TRUE(has(text, "encoder-pass-0123")) << text;
  EXPECT_TRUE(has(text, typed)) << text;
  ASSERT_TRUE(gui_.click(app, cfg({"srt", "show"})));
  text = gui_.frame(app);
  // "pass-" occurs in both stored passphrases, so one check covers the pair.
  EXPECT_FALSE(has(text, "pass-")) << text;
}

TEST_F(EncoderForm, AChannelMissingFromTheWorkingCopyDrawsBothFormsEmpty) {
  auto controller = make(document({1, 2}));
  ui::App app(controller, std::nullopt);
  // Only the working copy loses channel 2; the controller still has it. The forms must cope with a
  // selected id that isn't found and must not fall back to another channel's values.
  app.working.channels.pop_back();
  app.selected = 2;
  const std::string text = gui_.frame(app);
  // ("NDI source" alone is in the delay page's "Find NDI sources" too.)
  for (const char* part : {"Extra IPs", "suggested CBR", "process-wide — the same", "SRT in → H.264/AAC decode → NDI out"}) {
    EXPECT_FALSE(has(text, part)) << part << "\n" << text;
  }
  // The section around the forms is still drawn, which shows that the frame was not simply empty.
  EXPECT_TRUE(has(text, "NDI network")) << text;
}

// A tmpfs of this process's own over the folder where NDI senders of this
// machine's user announce themselves, so that only the test's own sender is
// found; false where the process may not have one.
bool private_sender_folder() {
  // A new mount namespace needs privileges that a test run may lack. A refusal is reported as
  // false and not as a failure, and the caller then drops its exact counts.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // The whole tree is made private before the mount. Where mounts are shared, the new tmpfs would
  // otherwise spread to the parent namespace and cover the machine's real /dev/shm.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Mode 1777 lets every user create files there but remove only their own, as is usual for a
  // shared temporary folder.
  return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// Frames until the source search in flight has answered.
bool search_ends(Headless& gui, ui::App& app) {
  // The frames do the work here: the pending search is held in sources_rx, and drawing is what
  // picks up its answer and clears it. Waiting without drawing would run into the 15 second limit.
  return test::eventually(
      [&] {
        gui.frame(app);
        return !app.sources_rx;
      },
      15s);
}

TEST_F(EncoderForm, RefreshFindsASenderInAnotherProcessAndChoosingItStoresIt) {
  // This has to come before the controller loads the runtime, so that it sees the private folder
  // from the start. The sender's process, started later, inherits the same mount namespace.
  const bool alone = private_sender_folder();
  const std::string name = test::unique_name("qv-form", "src");
  const std::string source = ndi::local_source_name(name);
  auto controller = make(document({1}));
  ASSERT_TRUE(controller->ndi_runtime());
  ui::App app(controller, std::nullopt);  // searches once as it opens
  ASSERT_TRUE(app.sources_rx);
  gui_.frame(app);
  const test::Item spinner = cfg({"##searching"});
  // The width serves as a visibility test: above zero while the spinner is drawn, zero once the
  // search has ended.
  EXPECT_GT(gui_.rect([&] { app.ui(); }, spinner).GetWidth(), 0);
  ASSERT_TRUE(search_ends(gui_, app));
  EXPECT_EQ(gui_.rect([&] { app.ui(); }, spinner).GetWidth(), 0);
  std::string text = gui_.frame(app);
  // Other senders on the machine may be found when the folder isn't private, so the exact zero is
  // checked only when it is.
  if (alone) {
    EXPECT_TRUE(has(text, "0 found")) << text;
  }
  // With no source the current name stays on the closed face.
  EXPECT_TRUE(has(between(text, "NDI source", "Refresh"), "test:320x180@25")) << text;

  // The sender must be ready before Refresh is clicked, as each search is a single run that ends
  // with its answer.
  test::PeerSender peer(name);
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(gui_.click(app, cfg({"Refresh"})));
  EXPECT_TRUE(app.sources_rx);
  EXPECT_GT(gui_.rect([&] { app.ui(); }, spinner).GetWidth(), 0);
  ASSERT_TRUE(search_ends(gui_, app));
  // Exactly one match is required, so a source listed twice fails as well. The unique name keeps
  // other senders from being counted.
  ASSERT_EQ(std::count(app.sources.begin(), app.sources.end(), source), 1) << fmt::format("{}", app.sources.size());
  text = gui_.frame(app);
  EXPECT_TRUE(has(text, fmt::format("{} found", alone ? 1 : app.sources.size()))) << text;
  // The list shows the sources in the order they are stored, so the position in the vector is also
  // the position of the entry to click.
  const int index = static_cast<int>(std::find(app.sources.begin(), app.sources.end(), source) - app.sources.begin());
  ASSERT_TRUE(gui_.choose(app, cfg({"##ndi-src"}), source.c_str(), index));
  EXPECT_EQ(app.working.channels[0].ndi.source, source);
  EXPECT_TRUE(has(between(gui_.frame(app), "NDI source", "Refresh"), source));

  // The sender gone, the next search no longer lists it; the stored name stays.
  EXPECT_EQ(peer.finish(), 0);
  ASSERT_TRUE(gui_.click(app, cfg({"Refresh"})));
  ASSERT_TRUE(search_ends(gui_, app));
  EXPECT_EQ(std::count(app.sources.begin(), app.sources.end(), source), 0);
  EXPECT_TRUE(has(between(gui_.frame(app), "NDI source", "Refresh"), source));
}

TEST_F(EncoderForm, WithoutTheNdiRuntimeTheFormShowsItsTextAndSearchesNothing) {
  // Each test runs in a process of its own: this one never loads the runtime.
  ::unsetenv("NDI_RUNTIME_DIR_V6");
  ::unsetenv("NDI_RUNTIME_DIR_V5");
  // The variables are cleared before this attempt because it is the first to look for the runtime.
  // If it still loads, the case can't be set up here and the test is skipped.
  if (ndi::Ndi::load()) GTEST_SKIP() << "the runtime is loaded in this process already";
  auto controller = make(document({1}));
  ASSERT_TRUE(controller->ndi_error());
  ui::App app(controller, std::nullopt);
  // Normally the app starts a search as it opens; with no runtime none is pending, and the count
  // stays at zero.
  EXPECT_FALSE(app.sources_rx);
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(between(text, "Extra IPs", "Video"), *controller->ndi_error())) << text;
  EXPECT_TRUE(panel_draws(ImGui::GetColorU32(ui::vec(ui::kRed)))) << "the text in red";
  EXPECT_TRUE(has(text, "0 found")) << text;
}

TEST_F(EncoderForm, SaveWritesTheFormsEditThroughTheWritePathAndStartRefusesEqualPids) {
  auto controller = make(document({1}));
  ui::App app(controller, std::nullopt);
  gui_.frame(app);
  // The text is typed at the end of the default name "quorvel", which gives "quorvel Two".
  ASSERT_TRUE(gui_.type(app, cfg({"ts", "##Service name"}), " Two"));
  ASSERT_TRUE(gui_.click(app, Headless::id({"controls", "Save"})));
  EXPECT_FALSE(app.message) << *app.message;
  EXPECT_FALSE(has(gui_.frame(app), "unsaved"));
  std::stringstream file;
  file << std::ifstream(dir_ / "quorvel.json").rdbuf();
  // The quotes are part of the match, so the name must be the whole JSON string and not a piece of
  // a longer one.
  EXPECT_TRUE(has(file.str(), "\"quorvel Two\"")) << file.str();
  // One click must leave exactly one entry in the log, attributed to the console user and the
  // window.
  auto saves = entries(*controller, "config.save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].principal, "console");
  EXPECT_EQ(saves[0].origin, "window");

  // The equal PIDs are set directly in the working copy, as an edit not yet saved.
  app.working.channels[0].ts.audio_pid = app.working.channels[0].ts.video_pid;
  // The spaces around the word belong to the button's label and so to its id; without them the
  // button isn't found.
  ASSERT_TRUE(gui_.click(app, Headless::id({"controls", "  Start  "})));
  ASSERT_TRUE(app.message);
  EXPECT_TRUE(has(*app.message, "PIDs must be distinct")) << *app.message;
  const std::string text = gui_.frame(app);
  EXPECT_TRUE(has(text, *app.message)) << text;
  // The refused edit stays in the working copy, where it can be corrected. The controller's
  // document, the log and the file are checked below to be as they were after the Save.
  EXPECT_TRUE(has(text, "unsaved")) << text;
  EXPECT_FALSE(controller->encoder_running(1));
  EXPECT_EQ(entries(*controller, "config.save").size(), 1u);
  EXPECT_NE(controller->config().channels[0].ts.audio_pid, controller->config().channels[0].ts.video_pid);
  std::stringstream again;
  again << std::ifstream(dir_ / "quorvel.json").rdbuf();
  // Comparing the whole text shows that the refused Start changed nothing in the file, not just
  // that the PIDs were kept out.
  EXPECT_EQ(again.str(), file.str());
}

}  // namespace
}  // namespace quorvel::controller
