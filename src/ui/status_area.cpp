// The central status area: the redundancy and alarm groups, the three
// blocks' statistics in columns with their event logs, and the dump clips.

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <imgui.h>

#include "control/controller.hpp"
#include "ui/app.hpp"
#include "ui/fonts.hpp"
#include "ui/frame.hpp"
#include "ui/grids.hpp"
#include "ui/groups.hpp"
#include "ui/status_area.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

// The actor that takeover and rejoin are issued under from this window. It is built on the first
// call and the same object is handed out for the rest of the run.
const audit::Actor& console() {
  static const audit::Actor actor = audit::Actor::console();
  return actor;
}

// Wall time with its fraction of a second, so it can jump when the system clock is set.
// alarms_group reads it once per frame, which gives each row's detail the same instant.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Three equal columns, each drawn by one function.
template <class A, class B, class C>
void columns(const char* id, A first, B second, C third) {
  // EndTable is due only when BeginTable returned true, so a table that is skipped runs none of
  // the three functions. They run left to right inside the open table and may open tables of their
  // own.
  if (ImGui::BeginTable(id, 3, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextColumn();
    first();
    ImGui::TableNextColumn();
    second();
    ImGui::TableNextColumn();
    third();
    ImGui::EndTable();
  }
}

void titled(const char* heading_text, const char* id, const std::vector<Row>& list) {
  strong(heading_text);
  rows(id, list);
}

// A state dot at the dot's size.
void dot(Colour colour) {
  ImGui::PushFont(font(Face::dot));
  coloured(colour, "●");
  ImGui::PopFont();
}

void small_weak(const std::string& text) {
  ImGui::PushFont(font(Face::small));
  weak(text);
  ImGui::PopFont();
}

// A piece without its own colour falls back to the weak text colour. Both branches end up in the
// small face; small_weak pushes it itself.
void piece(const Piece& p) {
  if (p.colour) {
    ImGui::PushFont(font(Face::small));
    coloured(*p.colour, p.text);
    ImGui::PopFont();
  } else {
    small_weak(p.text);
  }
}

}  // namespace

void event_log(const char* id, const std::vector<std::string>& lines, float max_height) {
  const float line = ImGui::GetTextLineHeightWithSpacing();
  // The box fits its content up to the cap. With a 17 point line, 3 entries give 59 points, 20
  // entries would need 348 and are cut to a cap of 200, and an empty log counts as one line and
  // keeps 25.
  const float height = std::min(max_height, line * static_cast<float>(std::max<std::size_t>(lines.size(), 1)) + 8);
  if (ImGui::BeginChild(id, ImVec2(0, height), true)) {
    // Tested before the lines are laid out, against the extent known from the previous frame. A
    // reader who has scrolled up therefore stays put, while a view at the end follows new lines.
    // When everything fits, both values are 0 and count as the bottom.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    ImGui::PushFont(font(Face::mono));
    for (const auto& l : lines) ImGui::TextUnformatted(l.c_str());
    ImGui::PopFont();
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
  }
  // ImGui wants EndChild whatever BeginChild returned, unlike EndTable, so it stands outside the
  // condition.
  ImGui::EndChild();
}

void stats_panel(const engine::Stats& s, const config::ChannelConfig& record) {
  columns(
      "encoder",
      [&] {
        titled("Input", "in", encoder_input_rows(s));
        gap(10);
        titled("Encode", "enc", encoder_encode_rows(s));
      },
      [&] {
        titled("Clocks", "clk", encoder_clock_rows(s));
        gap(10);
        titled("Transport stream", "ts", encoder_ts_rows(s, record));
      },
      [&] {
        titled("SRT link", "srt", encoder_srt_rows(s, record));
        if (!s.srt.last_error.empty()) {
          // A wrap position of 0 wraps at the column's right edge, so a long error stays within
          // the third column.
          ImGui::PushTextWrapPos(0);
          coloured(kRed, s.srt.last_error);
          ImGui::PopTextWrapPos();
        }
      });
}

void decoder_stats(const decoder::DecStats& s) {
  columns(
      "decoder", [&] { rows("dsrt", decoder_srt_rows(s)); }, [&] { rows("dts", decoder_ts_rows(s)); },
      [&] { rows("daud", decoder_audio_rows(s)); });
}

void delay_stats(const delay::DelayStats& s) {
  columns(
      "delay", [&] { rows("dlin", delay_input_rows(s)); }, [&] { rows("dlbuf", delay_buffer_rows(s)); },
      [&] { rows("dlout", delay_output_rows(s)); });
}

// The blocks' statistics and logs come from the frame, while the alarm and clip groups ask the
// controller themselves. The encoder is drawn unconditionally; the decoder and the delay appear
// when they run or are enabled, so one that still runs after being disabled keeps its place.
void App::status_area(const Frame& f) {
  if (!ImGui::BeginChild("status")) {
    ImGui::EndChild();
    return;
  }
  // The separator belongs to the redundancy group: when that draws nothing, the alarms start at
  // the top without a stray line.
  if (redundancy_group(f)) {
    gap(8);
    ImGui::Separator();
  }
  alarms_group();
  gap(8);
  ImGui::Separator();

  stats_panel(f.encoder, f.record);
  gap(10);
  ImGui::Separator();
  strong("Log");
  event_log("encoder-log", f.encoder.log_lines, 200);

  const auto stopped = [](bool running) { return running ? "" : " (stopped)"; };
  if (f.decoder_running || f.record.decoder.enabled) {
    gap(10);
    ImGui::Separator();
    heading(fmt::format("Decoder{}", stopped(f.decoder_running)));
    decoder_stats(f.decoder);
    event_log("decoder-log", f.decoder.log_lines, 120);
  }
  if (f.delay_running || f.record.delay.enabled) {
    gap(10);
    ImGui::Separator();
    heading(fmt::format("Delay{}", stopped(f.delay_running)));
    delay_stats(f.delay);
    event_log("delay-log", f.delay.log_lines, 100);
    gap(6);
    clips_group();
  }
  ImGui::EndChild();
}

// Returns whether anything was drawn, which status_area uses to decide on the separator.
bool App::redundancy_group(const Frame& f) {
  const RedundancyView view = redundancy_view(f.redundancy, controller->redundancy().children());
  if (!view.shown) return false;
  const Scope scope("redundancy");
  heading("Redundancy");
  ImGui::SameLine();
  dot(view.state.colour);
  ImGui::SameLine();
  strong(view.state.text);
  // The first call of next() leaves the position alone, so the first detail, or the button when
  // there are no details, starts on a new line under the heading.
  WrapRow line;
  for (const Piece& p : view.details) {
    line.next(ImGui::CalcTextSize(p.text.c_str()).x);
    piece(p);
  }
  switch (view.command) {
    case RedundancyView::Command::rejoin:
      // SmallButton drops only the vertical padding, so its width is the text plus the horizontal
      // padding on both sides: 40 points of text with a padding of 4 take 48.
      line.next(ImGui::CalcTextSize("Rejoin").x + ImGui::GetStyle().FramePadding.x * 2);
      if (ImGui::SmallButton("Rejoin")) {
        // A refusal is put in `message` under the command's name; success leaves `message` as it
        // was.
        if (auto s = rejoin(console()); !s) message = "rejoin: " + s.error().full();
      }
      tooltip("hand control back: re-suffix the NDI names, lock the controls and resync from the primary");
      break;
    case RedundancyView::Command::take_over:
      line.next(ImGui::CalcTextSize("Take over").x + ImGui::GetStyle().FramePadding.x * 2);
      if (ImGui::SmallButton("Take over")) {
        if (auto s = takeover(console()); !s) message = "takeover: " + s.error().full();
      }
      tooltip("unlock this instance, resume its outputs and adopt the primary's NDI names");
      break;
    case RedundancyView::Command::none:
      break;
  }
  return true;
}

void App::alarms_group() {
  alarms::AlarmCenter& centre = controller->alarm_centre();
  // The list is a local vector, so the loops below can call ack and dismiss on the centre while
  // walking it. A row changed by a click is drawn from the old data until the next frame.
  const std::vector<alarms::Alarm> shown = shown_alarms(centre.active());
  const alarms::Summary summary = centre.summary();
  // Read from the working document, so an edit to the switch shows here before it is saved.
  const bool enabled = working.alarms.enabled;
  const Scope scope("alarms");
  heading("Alarms");
  ImGui::SameLine();
  const Badge head = alarm_summary(summary, enabled);
  dot(head.colour);
  ImGui::SameLine();
  strong(head.text);
  if (const auto note = dismissed_note(summary)) {
    ImGui::SameLine();
    small_weak(*note);
  }
  if (!shown.empty()) {
    ImGui::SameLine();
    if (ImGui::SmallButton("Ack all")) {
      // Goes over the listed alarms, the already acknowledged ones included, and drops the
      // results.
      for (const auto& a : shown) (void)centre.ack(a.id);
    }
  }
  if (shown.empty()) {
    small_weak(no_alarms_text(enabled));
    return;
  }
  const double now = unix_now();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 2));
  const bool open = ImGui::BeginTable("list", 4, ImGuiTableFlags_SizingFixedFit);
  // Popped before the check on `open`, so the early return also leaves the style stack balanced.
  ImGui::PopStyleVar();
  if (!open) return;
  for (const alarms::Alarm& a : shown) {
    // The buttons have the same labels on each row. Keying the row by alarm id rather than by
    // position keeps its identity when rows above it disappear.
    const Scope row(static_cast<int>(a.id));
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    const Piece mark = alarm_mark(a);
    ImGui::PushFont(font(Face::mono));
    // Relies on alarm_mark giving each mark a colour, since the optional is not checked.
    coloured(*mark.colour, mark.text);
    ImGui::PopFont();
    ImGui::TableNextColumn();
    strong(a.friendly);
    ImGui::TableNextColumn();
    small_weak(alarm_detail(a, now));
    ImGui::TableNextColumn();
    // An acknowledged alarm has no Ack button, and Dismiss takes its place at the start of the
    // cell.
    if (!a.acked) {
      if (ImGui::SmallButton("Ack")) (void)centre.ack(a.id);
      ImGui::SameLine();
    }
    if (ImGui::SmallButton("Dismiss")) (void)centre.dismiss(a.id);
    tooltip("hide from this list until it re-raises; SNMP and the deliveries are unaffected");
  }
  ImGui::EndTable();
}

void App::clips_group() {
  const Scope scope("clips");
  strong("Dump clips");
  ImGui::SameLine();
  small_weak(clip_counters(controller->clips().counters(), working.clips.enabled));
  ImGui::SameLine();
  // The tooltip shows where a relative directory really lies. Normalising works on the text alone:
  // from /srv/q, "clips/../dumps" becomes /srv/q/dumps.
  const std::string folder = std::filesystem::absolute(controller->clips_dir()).lexically_normal().string();
  if (ImGui::SmallButton("Open folder")) open_clips_folder();
  tooltip(folder.c_str());
  const std::vector<DumpRow> dumps = dump_rows(controller->clips().recent());
  if (dumps.empty()) {
    small_weak("no dumps this run");
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 2));
  const bool open = ImGui::BeginTable("dumps", 4, ImGuiTableFlags_SizingFixedFit);
  ImGui::PopStyleVar();
  if (!open) return;
  for (const DumpRow& d : dumps) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::PushFont(font(Face::mono));
    ImGui::TextUnformatted(d.time.c_str());
    ImGui::PopFont();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(d.who.c_str());
    ImGui::TableNextColumn();
    small_weak(d.clip);
    ImGui::TableNextColumn();
    // As with the alarm marks, the status must carry a colour.
    coloured(*d.status.colour, d.status.text);
  }
  ImGui::EndTable();
}

// Creates the folder on demand, so the button also works before the first dump has made it.
// Without an absolute path there is nothing to open, hence the early return.
void App::open_clips_folder() {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(controller->clips_dir(), ec).lexically_normal();
  if (ec) return;
  std::filesystem::create_directories(folder, ec);  // a folder that cannot be made is not reported
  (void)open_target(folder.string());               // nor a desktop without an opener
}

}  // namespace quorvel::ui
