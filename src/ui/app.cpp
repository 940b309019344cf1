/*
 * Draws the operator's window for one selected channel with Dear ImGui and turns its buttons into
 * calls on the shared controller. In each frame ui() first collects the answer of a background
 * source search, then gathers the channel's state and statistics in a Frame from which the rows
 * are drawn. Edits are made in `working`, while `saved` holds the configuration last stored or
 * read, and the start buttons save the edits before they start anything. Failures are kept as text
 * in `message` or `decoder_message` and drawn in red under the rows.
 */
#include "ui/app.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "base/prio.hpp"
#include "base/text.hpp"
#include "components/redundancy_backup.hpp"
#include "control/controller.hpp"
#include "platform/opener.hpp"
#include "ui/fonts.hpp"
#include "ui/frame.hpp"
#include "ui/grids.hpp"
#include "ui/texts.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {


namespace {

// Makes the window a fixed backdrop: it cannot be dragged, its place is not stored in ImGui's
// settings, and a click does not raise it over other windows.
constexpr ImGuiWindowFlags kHostFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
// The time given to one source search. It passes on a background thread, so frames go on being
// drawn meanwhile.
constexpr std::uint32_t kDiscoveryWait_ms = 2500;
// The side panel's draggable edge, and the narrowest it and the central
// panel may be made.
constexpr float kEdge = 6.0f;
constexpr float kConfigMin = 240.0f;
constexpr float kStatusMin = 320.0f;

// When the current directory cannot be read, the bare file name is used. The error_code overload
// reports that failure without throwing into the constructor.
std::string backup_file() {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  return ec ? std::string("quorvel-backup.json") : (here / "quorvel-backup.json").string();
}

// An empty configuration gives 1, so `selected` has a value even when no channel answers to it.
std::uint32_t first_channel(const config::Config& config) {
  return config.channels.empty() ? 1 : config.channels.front().id;
}

// The actor passed with the controller calls made from this window, built on first use.
const audit::Actor& console() {
  static const audit::Actor actor = audit::Actor::console();
  return actor;
}

}  // namespace

// Position and size are set before Begin in each frame, so the window follows the viewport when
// that is resized. Each call needs its end_host, whatever Begin returned.
void begin_host() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::Begin("quorvel", nullptr, kHostFlags);
}

void end_host() { ImGui::End(); }

// The parameter is moved from first, so later initializers read the member instead. They rely on
// controller being declared before working, and working before saved. The takeover and rejoin
// callbacks hold a plain pointer, valid for as long as the App keeps the controller alive.
App::App(std::shared_ptr<controller::Controller> c, std::optional<std::string> web)
    : controller(std::move(c)),
      working(controller->config()),
      saved(working),
      web_url(std::move(web)),
      backup_path(backup_file()),
      takeover([c = controller.get()](const audit::Actor& actor) { return redundancy::takeover(*c, actor, false); }),
      rejoin([c = controller.get()](const audit::Actor& actor) { return redundancy::rejoin(*c, actor); }),
      open_target([](const std::string& target) { return opener::open(target); }) {
  selected = first_channel(working);
  message = controller->ndi_error();
  // The first search starts at once; its answer is collected by a later ui() call.
  refresh_sources();
}

void App::frame() {
  begin_host();
  // ui() can return early, so the window is closed here to keep Begin and End paired.
  ui();
  end_host();
}

void App::ui() {
  // Until a search has answered, the list stays as it is. A failed search also leaves the earlier
  // list in place and only sets the message.
  if (auto answer = take(sources_rx)) {
    if (*answer) {
      sources = **answer;
    } else {
      message = "NDI find: " + answer->error().full();
    }
  }

  Frame f;
  auto channel = controller->channel(selected);
  // The selected channel may no longer exist in the controller. The first one there is then
  // selected instead, and with none at all the frame stays empty.
  if (!channel) {
    const auto all = controller->channels();
    if (all.empty()) return;
    selected = all.front()->id;
    channel = all.front();
  }
  f.channel = *channel;
  // The record comes from the edited copy rather than the controller, so unsaved edits already
  // show in the rows. A channel missing there gets a newly made record for this frame.
  if (auto record = working.channel(selected)) {
    f.record = **record;
  } else {
    f.record = config::ChannelConfig::make(selected);
  }
  f.encoder_running = controller->encoder_running(selected);
  f.decoder_running = controller->decoder_running(selected);
  // The statistics are read once here, so every part of the frame that draws from `f` shows the
  // same figures.
  f.encoder = f.channel->encoder_stats->snapshot().display();
  f.decoder = f.channel->decoder_stats->snapshot().display();
  f.delay = f.channel->delay_stats->snapshot().display();
  f.delay_running = controller->delay_running(selected);
  f.lock_reason = controller->redundancy().locked_reason();
  f.redundancy = controller->redundancy().status();

  channel_row(f.encoder_running, f);
  delay_row(f);
  lock_row();
  status_line();
  // Drawn after the rows, so a failure from one of their buttons shows in the same frame. One from
  // the parts below appears in the next.
  if (message) coloured(kRed, *message);
  if (decoder_message) coloured(kRed, "decoder: " + *decoder_message);
  if (f.lock_reason) banner(f);
  ImGui::Separator();

  // The side panel, its edge the operator drags, and the central panel.
  if (ImGui::BeginChild("config", ImVec2(config_width, 0), true)) {
    settings_panel(f.encoder_running, f.decoder_running, f.delay_running);
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stands outside the condition.
  ImGui::EndChild();
  ImGui::SameLine(0, 0);
  // An invisible button 6 units wide serves as the drag handle. ImGui does not accept a size of
  // zero, hence the minimum height of 1.
  ImGui::InvisibleButton("config-edge", ImVec2(kEdge, std::max(ImGui::GetContentRegionAvail().y, 1.0f)));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (ImGui::IsItemActive()) config_width += ImGui::GetIO().MouseDelta.x;
  const float room = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
  // The upper bound is itself raised to kConfigMin, because clamp needs its low bound not to
  // exceed its high one. A room of 1000 allows up to 680; a room of 500 would leave 180, so the
  // width is held at 240.
  config_width = std::clamp(config_width, kConfigMin, std::max(kConfigMin, room - kStatusMin));
  ImGui::SameLine(0, 0);
  status_area(f);
}

void App::channel_row(bool encoder_running, const Frame& f) {
  ImGui::PushFont(font(Face::heading));
  ImGui::TextUnformatted("quorvel");
  ImGui::PopFont();
  ImGui::SameLine();
  ImGui::TextUnformatted("|");
  ImGui::SameLine();

  std::vector<ChannelEntry> entries;
  for (const auto& ch : working.channels) entries.push_back({ch.id, ch.name});
  switch (picker_kind(entries.size())) {
    case Picker::label:
      weak(entries.empty() ? std::string() : entries.front().name);
      break;
    case Picker::buttons:
      for (const auto& e : entries) {
        // The channel id goes into the widget id, so two channels with the same label stay
        // separate items.
        ImGui::PushID(static_cast<int>(e.id));
        // A Selectable takes the full remaining width by default; giving it the size of its text
        // lets several stand in one row.
        if (ImGui::Selectable(channel_label(e).c_str(), e.id == selected, 0,
                              ImGui::CalcTextSize(channel_label(e).c_str()))) {
          selected = e.id;
        }
        ImGui::PopID();
        ImGui::SameLine();
      }
      ImGui::NewLine();
      break;
    case Picker::list:
      ImGui::SetNextItemWidth(180);
      if (ImGui::BeginCombo("##ch-pick", picker_face(entries, selected).c_str())) {
        for (const auto& e : entries) {
          ImGui::PushID(static_cast<int>(e.id));
          if (ImGui::Selectable(channel_label(e).c_str(), e.id == selected)) selected = e.id;
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
      break;
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("|");
  ImGui::SameLine();
  badge(encoder_badge(encoder_running, f.encoder.state, f.encoder.uptime_s));
  ImGui::SameLine();
  // The control group keeps to the right edge (its width as the frame before
  // measured it), so its buttons stand still while the texts before change.
  const float edge = ImGui::GetWindowContentRegionMax().x;
  // The width is 0 in the first frame, and the group then simply follows the texts. Later, an edge
  // at 1000 and a width of 300 put it at 700, unless the texts already reach that far, in which
  // case it stays behind them.
  if (controls_width_ > 0 && edge - controls_width_ > ImGui::GetCursorPosX()) {
    ImGui::SetCursorPosX(edge - controls_width_);
  }
  const float start = ImGui::GetCursorScreenPos().x;
  control_group(f);
  // This measures up to the last item drawn, so the rightmost button has to remain the last one in
  // control_group. Both ends are screen coordinates, so the window's position cancels out.
  controls_width_ = ImGui::GetItemRectMax().x - start;
}

void App::control_group(const Frame& f) {
  ImGui::PushID("controls");
  // A lock reason greys out the group and blocks its clicks, up to the matching EndDisabled.
  ImGui::BeginDisabled(f.lock_reason.has_value());
  weak("Decoder");
  ImGui::SameLine();
  badge(dec_badge(f.decoder, f.decoder_running));
  ImGui::SameLine();
  if (ImGui::Button("Reset")) (void)controller->reset_stats(console(), selected, "decoder");
  tooltip("zero the decoder's counters");
  ImGui::SameLine();
  if (f.decoder_running) {
    if (ImGui::Button("Stop decoder")) controller->stop_decoder(console(), selected);
  } else if (ImGui::Button("Start decoder")) {
    start_decoder();
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("|");
  // The whole configurations are compared in each frame, so undoing an edit by hand also clears
  // the mark.
  if (!(working == saved)) {
    ImGui::SameLine();
    coloured(kAmber, "unsaved");
  }
  ImGui::SameLine();
  if (ImGui::Button("Reset stats")) (void)controller->reset_stats(console(), selected, "encoder");
  tooltip("zero the encoder's counters");
  ImGui::SameLine();
  if (ImGui::Button("Save")) {
    // Cleared first, so an older failure does not remain on screen after a successful save.
    message.reset();
    save();
  }
  ImGui::SameLine();
  ImGui::PushFont(font(Face::heading));
  if (f.encoder_running) {
    if (ImGui::Button("  Stop  ")) stop();
  } else if (ImGui::Button("  Start  ")) {
    start();
  }
  ImGui::PopFont();
  ImGui::EndDisabled();
  ImGui::PopID();
}

void App::delay_row(const Frame& f) {
  ImGui::PushID("delay");
  const delay::DelayStats& d = f.delay;
  // The row wraps where the window is too narrow for it.
  WrapRow row;
  // Both helpers give the row an item's width before drawing it, because the decision to wrap has
  // to come before the item is placed.
  const auto text = [&](const std::string& t) {
    row.next(text_width(t));
    ImGui::TextUnformatted(t.c_str());
  };
  const auto button = [&](const std::string& label, std::optional<Colour> colour = std::nullopt) {
    row.next(button_width(label));
    return coloured_button(label, colour);
  };
  row.next(text_width("Delay"));
  weak("Delay");
  const Badge state = delay_badge(f.delay_running, d.state, d.depth_s, d.depth_target_s);
  row.next(badge_width(state));
  badge(state);
  ImGui::BeginDisabled(f.lock_reason.has_value());
  auto send = [&](delay::Cmd cmd) { (void)controller->delay_command(console(), selected, std::move(cmd)); };
  if (f.delay_running) {
    if (button("Stop delay")) {
      if (auto s = controller->stop_delay(console(), selected); !s) decoder_message = s.error().full();
    }
  } else if (button("Start delay")) {
    decoder_message.reset();
    // The delay starts only after the edits have been stored. If saving fails, save() has already
    // put the reason in `message`.
    if (save()) {
      if (auto s = controller->start_delay(console(), selected); !s) decoder_message = "delay: " + s.error().full();
    }
  }
  text("|");
  if (button("Build")) send({delay::Cmd::Build{}});
  // The length comes from the edited record, so a change to it applies to this button before it is
  // saved.
  const double dump_s = f.record.delay.dump_seconds;
  if (button(dump_label(dump_s), kRed)) send({delay::Cmd::Dump{dump_s, {}}});
  if (button("Dump all", kRed)) send({delay::Cmd::Dump{std::nullopt, {}}});
  if (button("Rollout")) send({delay::Cmd::Rollout{}});
  text("|");

  ImGui::PushFont(font(Face::strong));
  // The click result is ignored, because this button acts for as long as it is held. Its red
  // colour follows the reported censor state, not the mouse.
  button("Cough", d.censor_active ? std::optional(kRed) : std::nullopt);
  ImGui::PopFont();
  // This asks about the item drawn last, so no other item may come between the button and this
  // line.
  const bool held = ImGui::IsItemActive();
  // A command goes out only when the state changes: one on pressing and one on release, however
  // many frames lie between.
  if (held != cough_held) {
    cough_held = held;
    send({delay::Cmd::Cough{held}});
  }
  if (button("Censor")) send({delay::Cmd::Censor{std::nullopt}});
  {
    const std::string tip = fmt::format("one-shot of {:.1f} s", f.record.delay.censor.censor_seconds);
    tooltip(tip.c_str());
  }
  // Label and command both follow the state reported in the statistics, so a hold changed from
  // elsewhere shows here too. The slate button works the same way.
  if (button(d.censor_held ? "Censor off" : "Censor on")) send({delay::Cmd::CensorHold{!d.censor_held}});
  if (button(d.slate_active ? "Slate off" : "Slate", d.slate_active ? std::optional(kRed) : std::nullopt)) {
    send({delay::Cmd::Slate{!d.slate_active}});
  }
  if (f.record.scte.enabled) {
    text("|");
    auto cue = [&](bool out) {
      const scte::SpliceRequest request = cue_request(out, next_event_id, cue_break_s);
      // The id advances even when the insertion then fails, so the next request does not repeat
      // it.
      ++next_event_id;
      if (auto r = controller->insert_cue(console(), selected, request); !r) {
        decoder_message = "cue: " + r.error().full();
      }
    };
    if (button("Cue out")) cue(true);
    tooltip("splice out (break start) with the configured pre-roll");
    if (button("Cue in")) cue(false);
    tooltip("splice in (return to programme)");
    // Must equal the width passed to the drag field below, or the row would wrap in the wrong
    // place.
    row.next(80);
    drag("##break", cue_break_s, 0.0, 600.0, 1.0f, "%.0f s", 80);
    tooltip("break duration");
    if (button(cues_blocked ? "Pass cues" : "Block cues")) {
      cues_blocked = !cues_blocked;
      send({delay::Cmd::ScteBlock{cues_blocked}});
    }
    tooltip("drop every cue — still decoded, counted and logged");
  }
  text("|");
  ImGui::PushFont(font(Face::mono));
  text(depth_label(d.depth_s, d.depth_target_s));
  ImGui::PopFont();
  row.next(button_width("Reset"));
  if (ImGui::SmallButton("Reset")) (void)controller->reset_stats(console(), selected, "delay");
  tooltip("zero the delay's counters");
  ImGui::EndDisabled();
  ImGui::PopID();
}

void App::lock_row() {
  ImGui::PushID("lock");
  // Shared by the lock buttons: a success clears the text of an earlier refusal, and a failure
  // replaces it.
  auto apply = [&](result::Result<lock::Holder> r) {
    if (r) {
      decoder_message.reset();
    } else {
      decoder_message = r.error().full();
    }
  };
  if (auto holder = controller->lock_state(selected)) {
    padlock(15.0f);
    ImGui::SameLine();
    coloured(kAmber, lock_label(holder->holder, holder->origin, holder->principal));
    ImGui::SameLine();
    if (ImGui::Button("Unlock")) apply(controller->unlock_delay(console(), selected, false));
    // Force is offered only when the lock belongs to a principal other than the console.
    if (holder->principal != "console") {
      ImGui::SameLine();
      if (ImGui::Button("Force unlock")) apply(controller->unlock_delay(console(), selected, true));
      tooltip("take the lock from its holder — audited as a force");
    }
  } else {
    weak("unlocked");
    ImGui::SameLine();
    if (ImGui::Button("Lock to this console")) apply(controller->lock_delay(console(), selected, "console", ""));
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("|");
  for (const char* block : {"encoder", "decoder", "delay"}) {
    ImGui::SameLine();
    const bool enabled = controller->block_enabled(selected, block);
    if (ImGui::SmallButton(block_switch_label(block, enabled).c_str())) {
      if (auto s = controller->set_block_enabled(console(), selected, block, !enabled); !s) {
        decoder_message = s.error().full();
      }
      // The controller has changed its own configuration, so both copies are read again; otherwise
      // the next save would write the old flag back. Edits not yet saved are replaced by what is
      // read.
      working = controller->config();
      saved = working;
    }
    tooltip("enable / disable the block — the flag is saved and the block is started or stopped");
  }
  ImGui::PopID();
}

void App::status_line() {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(fmt::format("{} · {}", controller->gpu_info().summary(), prio::report()).c_str());
  ImGui::PopStyleColor();
  if (web_url) {
    ImGui::SameLine();
    ImGui::TextUnformatted("|");
    ImGui::SameLine();
    // A link: the button's text only, in the link colour.
    ImGui::PushStyleColor(ImGuiCol_Text, vec(Colour{90, 160, 230}));
    // An alpha of 0 hides the button's face at rest; its hover and pressed colours are left alone.
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    if (ImGui::SmallButton(("web interface " + *web_url).c_str())) {
      if (auto s = open_target(*web_url); !s) message = s.error().full();
    }
    // The count must match the two colours pushed above.
    ImGui::PopStyleColor(2);
  }
}

// Call this only while a lock reason is set, since it is read without a test.
void App::banner(const Frame& f) {
  ImGui::PushID("banner");
  padlock(16.0f);
  ImGui::SameLine();
  coloured(kAmber, *f.lock_reason);
  // The status is JSON whose shape is checked before use. If it is not an object, or has no
  // boolean "connected", the takeover button is shown just as it is for false.
  const auto connected = f.redundancy.is_object() ? f.redundancy.find("connected") : f.redundancy.end();
  if (!(connected != f.redundancy.end() && connected->is_boolean() && connected->template get<bool>())) {
    ImGui::SameLine();
    if (ImGui::SmallButton("Take over…")) {
      if (auto s = takeover(console()); !s) {
        message = "takeover: " + s.error().full();
      }
    }
    tooltip("unlock this instance, resume its outputs and adopt the primary's NDI names");
  }
  ImGui::PopID();
}

// The source and the encoder settings are checked before save(), so a record that fails here is
// not stored by pressing Start. Each step returns on failure with its reason in `message`; a
// channel without a record returns silently.
void App::start() {
  message.reset();
  auto record = working.channel(selected);
  if (!record) return;
  if (text::blank((*record)->ndi.source)) {
    message = "choose an NDI source";
    return;
  }
  if (auto s = config::ChannelConfig::validate_encoder_settings(**record); !s) {
    message = s.error().full();
    return;
  }
  if (!save()) return;
  if (auto s = controller->start_encoder(console(), selected); !s) message = s.error().full();
}

void App::stop() { controller->stop_encoder(console(), selected); }

// `saved` follows `working` only when the controller has accepted it, so the "unsaved" mark stays
// after a failure. The reason is left in `message`, and the callers start nothing on false.
bool App::save() {
  if (auto s = controller->save_config_full(console(), working, "config.save", std::nullopt, true, 0); !s) {
    message = s.error().full();
    return false;
  }
  saved = working;
  return true;
}

void App::start_decoder() {
  decoder_message.reset();
  if (!save()) {
    // save() reports in `message`; the text is moved so that it appears as a decoder failure and
    // is not shown twice.
    decoder_message = message;
    message.reset();
    return;
  }
  if (auto s = controller->start_decoder(console(), selected); !s) decoder_message = s.error().full();
}

// Without an NDI runtime no search is started and the present list stays.
void App::refresh_sources() {
  if (!controller->ndi_runtime()) return;
  // The lambda copies the shared pointer, which keeps the controller alive until the search ends,
  // even if the App goes first.
  auto started = launch<result::Result<std::vector<std::string>>>(
      "ui-find", [controller = controller] { return controller->find_sources(kDiscoveryWait_ms); });
  if (started) {
    // Takes the place of an earlier receiver, so the answer of a search still running is no longer
    // read.
    sources_rx = *started;
  } else {
    sources_rx.reset();
    message = "NDI find: " + started.error().full();
  }
}

}  // namespace quorvel::ui
