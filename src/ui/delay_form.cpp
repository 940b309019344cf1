// The delay settings page: its order, the core grid with the source row,
// the censor, SCTE, maintenance and clip grids and the TCP control grid.
// The lists (day-parts, fill sets, data rows, channels) are in
// delay_lists.cpp.

#include <imgui.h>

#include "control/controller.hpp"
#include "ui/app.hpp"
#include "ui/delay_form.hpp"
#include "ui/delay_rows.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

// Widths of the numbers that share a line with other controls.
constexpr float kNumber = 90.0f;

// A block title of the page: a gap of 6 and then the bold line. The hint and the grid that follow
// are left to the caller, and smaller titles inside a block call `strong` after a gap of 4
// instead.
void section(const char* title) {
  gap(6);
  strong(title);
}

// A checkbox with an optional hover text. A label that starts with "##" serves as the id and is
// not drawn, for rows whose caption `grid.row` has already written; "rollout" or "email" is both
// id and visible text. Without `hover` no tooltip is asked for.
void check(const char* label, bool& value, const char* hover = nullptr) {
  ImGui::Checkbox(label, &value);
  if (hover) tooltip(hover);
}

// The core rows of the selected channel's delay, written straight into `d`. `sources` only feeds
// the picker. When the grid does not open, the function returns with the record as it was.
void delay_rows(config::DelayConfig& d, const std::vector<std::string>& sources) {
  Grid grid("delay");
  if (!grid) return;
  grid.row("Start with app");
  check("##Start with app", d.enabled);
  grid.row("Source");
  // The source is free text, so a name that discovery has not found can still be typed. The picker
  // on the same line writes to the same string, and its last argument adds the decoder entry that
  // the fill pickers leave out.
  text_field("##source", d.source, "NDI name, \"decoder\", or test:1920x1080@25i", 200);
  ImGui::SameLine();
  source_picker("##dlysrc", d.source, sources, true);
  grid.row("Depth s");
  drag("##Depth s", d.depth_s, 0.0, 600.0, 0.5f, "%.1f");
  grid.row("NDI output name");
  text_field("##NDI output name", d.ndi_name);
  grid.row("Memory limit MB");
  drag<std::uint32_t>("##Memory limit MB", d.max_memory_mb, 256, 65536, 64.0f);
  grid.row("Dump button s");
  // Depth and dump length have separate ranges, and the form does not compare them: with a depth
  // of 10 s it still accepts a dump of 60 s.
  drag("##Dump button s", d.dump_seconds, 0.5, 60.0, 0.5f, "%.1f");
  grid.row("Rebuild after dump");
  check("##Rebuild after dump", d.rebuild_after_dump);
  grid.row("Dissolve ms");
  drag<std::uint32_t>("##Dissolve ms", d.fade_ms, 0, 5000, 10.0f);
  grid.row("Dissolve on");
  // The three switches choose where the dissolve applies; they share the one length in "Dissolve
  // ms" above.
  check("rollout", d.fade_rollout);
  ImGui::SameLine();
  check("build start/end", d.fade_build);
  ImGui::SameLine();
  check("dump splice", d.fade_dump);
  grid.row("NDI timecode");
  // In each pair the first text is what the list shows and the second is what the document stores.
  // The wording can change freely, but the second text is a configuration value.
  word_choice("##dlytc", d.timecode,
                {{"passthrough (frame-exact: the input's timecode)", "passthrough"},
                 {"synthesize (NDI stamps the send time)", "synthesize"}});
}

// Process-wide rows, drawn from `working.tcp` and not from the channel. The id "##Enabled" is used
// in the grid "dlymaint" too, so the two grids need different names. The allow list stays one
// comma-separated string; nothing here splits it.
void tcp_rows(config::TcpConfig& tcp) {
  Grid grid("tcp");
  if (!grid) return;
  grid.row("Enabled");
  check("##Enabled", tcp.enabled);
  grid.row("Port");
  drag<std::uint16_t>("##Port", tcp.port, 1, 65535);
  grid.row("Allow list");
  text_field("##Allow list", tcp.allow_list, "empty = any; or 10.0.0.5,10.0.0.6");
}

}  // namespace

// A combo box narrowed to its "…" face, which shows no current choice because the text field
// beside it already does. The entry list is built only while the popup is open.
void source_picker(const char* id, std::string& target, const std::vector<std::string>& sources, bool with_decoder) {
  ImGui::SetNextItemWidth(30);
  // `BeginCombo` returns false while the popup is closed, and `EndCombo` may be called only after
  // it returned true, hence the early return.
  if (!ImGui::BeginCombo(id, "…", ImGuiComboFlags_NoArrowButton)) return;
  // Plain entries, none marked as chosen, each scoped by its place.
  const std::vector<SourceEntry> entries = source_entries(sources, with_decoder);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The index as id lets two entries with the same label be chosen separately.
    const Scope scope(static_cast<int>(i));
    // The value is stored, not the label, since an entry may show other words than the field
    // needs. The assignment replaces any text typed before.
    if (ImGui::Selectable(entries[i].label.c_str(), false)) target = entries[i].value;
  }
  ImGui::EndCombo();
}

// Fields that belong to one choice are drawn only while that choice stands: the tone numbers with
// "tone", the mask type and strength with "mask". Hiding them does not clear them, so going from
// "tone" to "silence" and back finds the same pitch and level.
void censor_panel(config::CensorConfig& c) {
  Grid grid("dlycensor");
  if (!grid) return;
  grid.row("Audio");
  choice("##csa", c.audio, {"tone", "silence", "fill", "none"}, 90);
  // Tested after the choice has been drawn, so the fields follow the value the list has just
  // written.
  if (c.audio == "tone") {
    ImGui::SameLine();
    drag("##tone Hz", c.tone_hz, 20.0, 20000.0, 10.0f, "%.0f Hz", kNumber);
    ImGui::SameLine();
    drag("##tone dBFS", c.tone_dbfs, -90.0, 0.0, 0.5f, "%.1f dBFS", kNumber);
  }
  grid.row("Video");
  choice("##csv", c.video_mode, {"none", "mask", "slate"}, 90);
  if (c.video_mode == "mask") {
    ImGui::SameLine();
    choice("##csm", c.mask, {"blur", "mosaic", "solid"}, 80);
    ImGui::SameLine();
    drag<std::uint32_t>("##strength", c.mask_strength, 2, 200, 1.0f, "strength %u", kNumber);
  }
  grid.row("Lead-in / tail ms");
  drag<std::uint32_t>("##lead-in", c.pre_ms, 0, 10000, 10.0f, nullptr, kNumber);
  ImGui::SameLine();
  drag<std::uint32_t>("##tail", c.cough_tail_ms, 0, 10000, 10.0f, nullptr, kNumber);
  grid.row("One-shot s");
  drag("##One-shot s", c.censor_seconds, 0.0, 600.0, 0.5f, "%.1f");
  grid.row("Held ceiling ms");
  // The top of the range, 3600000 ms, is one hour, and the drag speed of 1000 corresponds to one
  // second.
  drag<std::uint32_t>("##Held ceiling ms", c.held_timeout_ms, 0, 3600000, 1000.0f);
  tooltip("a latch whose release never arrives is let go after this; 0 = never");
  grid.row("Slate");
  check("from the fill picture", c.slate_from_fill);
  ImGui::SameLine();
  check("mutes the audio", c.slate_mute);
}

// The cue settings sit in the channel's own `scte` record, beside `delay` and not inside it.
// Accepting and re-emitting are separate pairs of switches, so a cue can be taken from NDI
// metadata and sent out in the encoder's TS.
void scte_panel(config::ScteConfig& s) {
  Grid grid("scte");
  if (!grid) return;
  grid.row("Enabled");
  check("carry cues through the delay", s.enabled);
  grid.row("Accept from");
  check("NDI metadata (SCTE-104)", s.accept_from_ndi);
  ImGui::SameLine();
  check("received TS (SCTE-35)", s.accept_from_srt);
  grid.row("Re-emit to");
  check("NDI metadata", s.emit_to_ndi);
  ImGui::SameLine();
  check("the encoder's TS", s.emit_to_srt);
  grid.row("Blocking");
  // "block every cue" and the list of kinds are two independent fields; ticking the box neither
  // empties nor hides the list.
  check("block every cue", s.block);
  ImGui::SameLine();
  text_field("##block kinds", s.block_kinds, "out,in,cancel,other", 160);
  tooltip("kinds to drop");
  grid.row("Cue PID");
  // Both limits lie inside the 13-bit PID field of a transport stream, whose highest value is
  // 8191.
  drag<std::uint16_t>("##Cue PID", s.pid, 32, 8186);
  tooltip("stream type 0x86 with the CUEI registration descriptor");
  grid.row("Pre-roll (originated)");
  drag<std::uint32_t>("##Pre-roll", s.pre_roll_ms, 4000, 60000, 1.0f, "%u ms");
  tooltip("a pass-through cue always keeps the upstream's own pre-roll; SCTE 35 §9.9.2.1 puts the floor at 4000 ms");
  grid.row("splice_null heartbeat");
  drag<std::uint32_t>("##heartbeat", s.null_interval_ms, 0, 30000, 1.0f, "%u ms");
  tooltip("0 = off");
  grid.row("Absolute-time cues");
  word_choice("##scteabs", s.absolute_action, {{"drop (the delay invalidated the instant)", "drop"}, {"pass", "pass"}},
                150);
  ImGui::SameLine();
  // The tolerance stays visible with "pass" as well as with "drop", so its value can be set before
  // the action is changed.
  drag<std::uint32_t>("##tolerance", s.absolute_tolerance_frames, 0, 300, 1.0f, nullptr, kNumber);
  tooltip("frames of real delay before the instant counts as moved");
  grid.row("Other metadata");
  check("relay non-SCTE NDI documents through the delay too", s.pass_other_metadata);
}

// The mode says what happens to the window during an outage, and the catch-up says how the extra
// depth is worked off afterwards.
void maintain_panel(config::MaintainConfig& m) {
  Grid grid("dlymaint");
  if (!grid) return;
  grid.row("Enabled");
  check("##Enabled", m.enabled);
  ImGui::SameLine();
  word_choice("##mmode", m.mode, {{"hold (keep the window)", "hold"}, {"drain (spend the window)", "drain"}}, 80);
  grid.row("Fill after ms");
  drag<std::uint32_t>("##Fill after ms", m.fill_after_ms, 0, 60000, 10.0f);
  grid.row("Catch-up");
  word_choice("##mcatch", m.catchup,
                {{"none (keep the new depth)", "none"},
                 {"bounded (slew the clock)", "bounded"},
                 {"free (cut it at once)", "free"}},
                90);
  ImGui::SameLine();
  // Parts per million of clock speed: at 1000 ppm the output gains 1 ms each second, so a surplus
  // of 1 s takes about 1000 s to absorb. The number is drawn for all three catch-up choices.
  drag<std::uint32_t>("##ppm", m.catchup_max_ppm, 1, 200000, 1000.0f, "%u ppm", 110);
  grid.row("Resync s");
  drag("##Resync s", m.resync_s, 0.0, 600.0, 1.0f, "%.0f");
  tooltip("a surplus bigger than this is cut instead of slewed; 0 = never cut");
}

// Process-wide rows for the files written on a dump. The number formats carry their own captions
// ("files %u", "MB %u", "days %u"), which lets the three limits share the row "Keep".
void clips_panel(config::ClipsConfig& c) {
  Grid grid("clipscfg");
  if (!grid) return;
  grid.row("Write a clip on dump");
  check("##Write a clip on dump", c.enabled);
  grid.row("Folder");
  text_field("##Folder", c.dir, "empty = <config dir>/clips", 240);
  grid.row("Keep");
  drag<std::uint32_t>("##files", c.max_files, 0, 100000, 1.0f, "files %u", 80);
  ImGui::SameLine();
  drag<std::uint32_t>("##MB", c.max_total_mb, 0, 1000000, 16.0f, "MB %u", 90);
  ImGui::SameLine();
  drag<std::uint32_t>("##days", c.keep_days, 0, 3650, 1.0f, "days %u", 70);
  grid.row("Longest clip s");
  drag("##Longest clip s", c.max_seconds, 1.0, 3600.0, 1.0f, "%.0f");
  grid.row("Encode");
  // The list shows "H.264" and "HEVC" while the document stores "h264" and "h265".
  word_choice("##clipcodec", c.codec, {{"H.264", "h264"}, {"HEVC", "h265"}}, 80);
  ImGui::SameLine();
  choice("##clipprof", c.profile, {"baseline", "main", "high"}, 90);
  ImGui::SameLine();
  drag<std::uint32_t>("##kbps", c.bitrate_kbps, 100, 200000, 100.0f, "%u kbps", 100);
  grid.row("Alert on dump");
  check("email", c.alert_email, "needs Alarms > Email to be enabled and addressed");
  ImGui::SameLine();
  check("webhook", c.alert_webhook, "needs Alarms > Webhooks to be enabled");
  grid.row("Console URL");
  text_field("##Console URL", c.public_base_url, "https://gateway.example:8090 — puts a clip link in the alert", 240);
}

// Draws the page from top to bottom: first the selected channel's blocks, then the process-wide
// ones after the separator. Edits go into `working`, apart from adding and removing channels,
// which go to the controller.
void App::delay_panel() {
  bool find = false;
  heading("Delay");
  ImGui::SameLine();
  if (ImGui::SmallButton("Find NDI sources")) find = true;
  // A set `sources_rx` marks a discovery whose answer is still awaited, so the spinner turns
  // beside the button.
  if (sources_rx) {
    ImGui::SameLine();
    spinner("##finding");
  }
  // Called once the heading line is complete, so a search started by this click shows its spinner
  // from the next frame on.
  if (find) refresh_sources();

  // Looked up anew in every frame, because `d` and `scte` below refer into `working` and must not
  // outlive it. If `selected` names no channel, the page ends after its heading.
  auto channel = working.channel_mut(selected);
  if (!channel) return;
  config::DelayConfig& d = (*channel)->delay;
  config::ScteConfig& scte = (*channel)->scte;

  hint("NDI in → buffer → NDI out; source \"decoder\" takes this app's decoded output directly; set the encoder "
       "source to \"delay\" to stream the delayed output");
  delay_rows(d, sources);
  audio_proc_group("dly", d.audio_processing);

  section("Censor, cough and slate");
  hint("A press covers the frames leaving now, back-dated by the lead-in. Audio: a tone, silence, the fill set's "
       "audio, or left alone. Video: nothing, a mask, or the fill set's picture as a slate.");
  censor_panel(d.censor);
  gap(4);
  strong("Dayparts that censor by themselves");
  censor_dayparts(d.censor);

  section("SCTE cues (SCTE-104 in, SCTE-35 out)");
  scte_panel(scte);

  section("Depth maintenance — a poor or lost source");
  hint("hold airs the fill instead of consuming the buffer while the source is away, so the protection window "
       "survives the outage; the drift that buys is then absorbed by slewing the output clock within the bound.");
  maintain_panel(d.maintain);

  section("Fill — what the output airs while the buffer builds");
  hint("freeze holds the last frame; black, image (PNG/JPEG slate), clip (.ts loop) and ndi (live source) replace "
       "it. Audio: silence, tone, the clip's audio, the NDI source's audio, or mute.");
  fill_panel(d.fill, sources);
  gap(4);
  strong("Dayparts (first matching row wins; otherwise the fill above)");
  fill_dayparts(d.fill, sources);

  gap(6);
  ImGui::Separator();
  hint("The rest of this page is process-wide: it is the same whichever channel is selected.");
  strong("Data channels (TCP/UDP through the delay)");
  // From here on the records come from `working` itself and not from `d` or `scte`, so they stay
  // the same when another channel is selected.
  data_panel(working.data);

  section("Dump clips and alerts");
  clips_panel(working.clips);
  hint("the removed seconds are written as an .ts file with a .json record of who dumped what — applies to the next "
       "dump");

  section("TCP control (Vantora protocol)");
  tcp_rows(working.tcp);
  hint("BUILD <ch> · DUMP <ch> · DUMPALL <ch> · ROLLOUT <ch> · STATE <ch> · SUBSCRIBE <ch>|ALL · CHANNELS · PING — "
       "applies after restart");

  section("Channels");
  // Must stay the last call that draws: adding or removing a channel assigns a whole new document
  // to `working`, after which `d` and `scte` no longer refer to valid records.
  channels_group();
}

}  // namespace quorvel::ui
