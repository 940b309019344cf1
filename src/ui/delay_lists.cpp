// The delay settings page's lists: censor and fill day-parts, fill sets,
// data receivers, senders and routes, and the channel list whose buttons
// act on the controller at once.

#include <fmt/format.h>
#include <imgui.h>

#include "control/controller.hpp"
#include "ui/app.hpp"
#include "ui/delay_form.hpp"
#include "ui/delay_rows.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

// Shown in the empty days field of both kinds of day-part. The days are kept as typed; this page
// does not parse them.
constexpr const char* kDaysHint = "all | weekdays | mon,tue";

// The list editing steps: each row in the id scope of its index, so equal
// rows keep their own widget state; the row its remove button marked
// leaves after the last row; then the add button appends `make()`.
template <class T, class Row, class Make>
void edit_list(const char* scope, std::vector<T>& list, Row&& row, const char* add, Make&& make) {
  // The outer scope keeps lists apart that use the same row ids: row 0 of the receivers, senders
  // and routes each holds a "##name".
  const Scope list_scope(scope);
  std::optional<std::size_t> marked;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Scope row_scope(static_cast<int>(i));
    // Only noted here, because erasing inside the loop would shift the rows still to be drawn.
    // With three rows and "remove" pressed on row 1, row 2 is still drawn under id 2 in this frame
    // and under id 1 in the next.
    if (row(list[i], i)) marked = i;
  }
  take_marked(list, marked);
  // `make()` runs only on a click and before the list grows, so a maker that is given the list's
  // size sees the present count: 2 when two rows exist. The new row is first drawn in the next
  // frame.
  if (ImGui::SmallButton(add)) list.push_back(make());
}

// The line needs the width before the button is drawn, to decide whether it still fits: the text
// plus the frame padding on both sides. Returns true in the frame of the click, which the row
// functions pass on to `edit_list` as the mark.
bool remove_button(WrapRow& line) {
  line.next(ImGui::CalcTextSize("remove").x + ImGui::GetStyle().FramePadding.x * 2);
  return ImGui::SmallButton("remove");
}

// The width of a checkbox without text: ImGui draws it as a square as high as a frame.
float box() { return ImGui::GetFrameHeight(); }

// The opening of a day-part row: enabled, days, start – end.
void daypart_times(WrapRow& line, bool& enabled, std::string& days, std::string& start, std::string& end) {
  // Each `next` announces the width that the widget after it takes, so the two numbers must be
  // changed together. The caller owns `line` and continues it with its own fields. Start and end
  // stay plain text and are not compared here.
  line.next(box());
  ImGui::Checkbox("##enabled", &enabled);
  line.next(110);
  text_field("##days", days, kDaysHint, 110);
  line.next(50);
  text_field("##start", start, "06:00", 50);
  line.text("–");
  line.next(50);
  text_field("##end", end, "09:00", 50);
}

// Builds a hidden id, for example "##fillsetndi" from "fillset" and "ndi".
std::string salted(const std::string& salt, const char* what) { return "##" + salt + what; }

}  // namespace

// The ids in the row need no index, since `edit_list` has already opened a scope for it. A new row
// takes the defaults of `CensorScheduleRow`.
void censor_dayparts(config::CensorConfig& censor) {
  edit_list(
      "censor-dayparts", censor.schedule,
      [](config::CensorScheduleRow& r, std::size_t) {
        WrapRow line;
        daypart_times(line, r.enabled, r.days, r.start, r.end);
        line.next(70);
        choice("##csk", r.kind, {"audio", "video", "both"}, 70);
        return remove_button(line);
      },
      "Add censor daypart", [] { return config::CensorScheduleRow{}; });
}

// Draws one fill set, whether the channel's own or that of a day-part. Which path or source fields
// appear depends on the two choices, and fields that are not drawn keep their text.
void fill_set_rows(const std::string& salt, config::FillSet& set, const std::vector<std::string>& sources) {
  const std::string picker = salted(salt, "n");
  // Each row goes on past a narrow panel's edge on a line of its own.
  auto field = [](WrapRow& line, const std::string& id, std::string& text, const char* hint, float width) {
    line.next(width);
    text_field(id.c_str(), text, hint, width);
  };
  // Runs at most once for a set, under "Video fill" or else under "Audio fill", so its two ids do
  // not occur twice in the same grid.
  auto ndi_source = [&](WrapRow& line) {
    field(line, salted(salt, "ndi"), set.ndi_source, "NDI source name", 200);
    line.next(30);
    source_picker(picker.c_str(), set.ndi_source, sources, false);
  };

  // Called on the class because the grid was opened by the caller; one must be open when this
  // function runs.
  Grid::row("Video fill");
  {
    WrapRow line;
    line.next(90);
    choice(salted(salt, "v").c_str(), set.video, {"freeze", "black", "image", "clip", "ndi"}, 90);
    if (set.video == "image") {
      field(line, salted(salt, "image"), set.image_path, "slate.png / .jpg", 240);
    } else if (set.video == "clip") {
      field(line, salted(salt, "clip"), set.clip_path, "loop.ts (H.264/HEVC + AAC)", 240);
    } else if (set.video == "ndi") {
      ndi_source(line);
    }
  }

  Grid::row("Audio fill");
  WrapRow line;
  line.next(90);
  choice(salted(salt, "a").c_str(), set.audio, {"silence", "tone", "clip", "ndi", "mute"}, 90);
  if (set.audio == "tone") {
    line.next(90);
    drag(salted(salt, "hz").c_str(), set.tone_hz, 20.0, 20000.0, 10.0f, "%.0f Hz", 90);
    line.next(90);
    drag(salted(salt, "dbfs").c_str(), set.tone_dbfs, -90.0, 0.0, 0.5f, "%.1f dBFS", 90);
  } else if (set.audio == "clip" && set.video != "clip") {
    // Video and audio share `clip_path`. With the video on "clip" its field is already drawn
    // above, so this one appears only when the audio alone uses a clip.
    field(line, salted(salt, "aclip"), set.clip_path, "loop.ts", 240);
  } else if (set.audio == "ndi" && set.video != "ndi") {
    // The fill check asks for the source of an NDI audio fill too.
    ndi_source(line);
  }
}

void fill_panel(config::FillConfig& fill, const std::vector<std::string>& sources) {
  Grid grid("dlyfill");
  if (!grid) return;
  // The set's two rows go into the grid opened above, ahead of the rows that belong to the fill as
  // a whole.
  fill_set_rows("fillset", fill.set, sources);
  grid.row("Rollout airs the fill");
  ImGui::Checkbox("instead of the jump cut (fill for the depth, then live)", &fill.rollout_fill);
  grid.row("Clip memory s");
  drag("##Clip memory s", fill.clip_max_s, 0.0, 600.0, 1.0f, "%.0f");
}

void fill_dayparts(config::FillConfig& fill, const std::vector<std::string>& sources) {
  edit_list(
      "fill-dayparts", fill.schedule,
      [&](config::FillScheduleRow& r, std::size_t) {
        WrapRow line;
        daypart_times(line, r.enabled, r.days, r.start, r.end);
        // The button sits on the first line, but its answer is held until the fill rows are drawn,
        // so a row being removed is still drawn whole in its last frame.
        const bool remove = remove_button(line);
        // The grid name and the salt are the same for every day-part; the row scope from
        // `edit_list` tells them apart.
        if (Grid grid("row", 4.0f); grid) fill_set_rows("rowset", r.set, sources);
        gap(2);
        return remove;
      },
      "Add daypart", [] { return config::FillScheduleRow{}; });
}

// The switch at the top does not hide the lists, so they can be filled in while it is off.
// Receivers, senders and routes refer to each other by the names typed here.
void data_panel(config::DataConfig& data) {
  ImGui::Checkbox("run the receivers and senders", &data.enabled);
  auto named = [](WrapRow& line, bool& enabled, std::string& name) {
    line.next(box());
    ImGui::Checkbox("##enabled", &enabled);
    line.next(80);
    text_field("##name", name, nullptr, 80);
    tooltip("name");
  };
  auto port = [](WrapRow& line, std::uint16_t& value) {
    line.next(70);
    // The range begins at 0 here, while the TCP control port begins at 1.
    drag<std::uint16_t>("##port", value, 0, 65535, 1.0f, nullptr, 70);
    tooltip("port");
  };

  gap(4);
  ImGui::TextUnformatted("Receivers (inputs)");
  edit_list(
      "receivers", data.receivers,
      [&](config::DataReceiverCfg& r, std::size_t i) {
        WrapRow line;
        named(line, r.enabled, r.name);
        line.next(100);
        choice(fmt::format("##drk{}", i).c_str(), r.kind, {"tcp_server", "tcp_client", "udp_server"}, 100);
        line.next(110);
        // Drawn for every kind of receiver; the tooltip names the one that uses it.
        text_field("##host", r.host, nullptr, 110);
        tooltip("host (tcp_client)");
        port(line, r.port);
        line.next(70);
        choice(fmt::format("##drf{}", i).c_str(), r.framing, {"raw", "lines"}, 70);
        return remove_button(line);
      },
      "Add receiver", [&] { return new_receiver(data.receivers.size()); });

  gap(4);
  ImGui::TextUnformatted("Senders (outputs)");
  edit_list(
      "senders", data.senders,
      [&](config::DataSenderCfg& s, std::size_t i) {
        WrapRow line;
        named(line, s.enabled, s.name);
        line.next(100);
        choice(fmt::format("##dsk{}", i).c_str(), s.kind, {"tcp_client", "tcp_server", "udp", "receiver"}, 100);
        line.next(110);
        // A sender of this kind names a receiver in place of a host and port. The hidden fields
        // keep their values, so switching the kind back restores them.
        if (s.kind == "receiver") {
          text_field("##receiver", s.receiver, nullptr, 110);
          tooltip("write back out through this receiver");
        } else {
          text_field("##host", s.host, nullptr, 110);
          tooltip("host");
          port(line, s.port);
        }
        // A checkbox with a caption needs the text, the square and the spacing between them. The
        // doubled backslash makes the label read \n instead of breaking the line.
        line.next(ImGui::CalcTextSize("\\n").x + box() + ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::Checkbox("\\n", &s.append_newline);
        return remove_button(line);
      },
      "Add sender", [&] { return new_sender(data.senders.size()); });

  gap(4);
  ImGui::TextUnformatted("Routes (receiver → the delay → senders)");
  edit_list(
      "routes", data.routes,
      [&](config::DataRouteCfg& r, std::size_t) {
        WrapRow line;
        named(line, r.enabled, r.name);
        line.next(90);
        // Holds the receiver's name as text. Renaming a receiver in its own list does not change
        // this field.
        text_field("##receiver", r.receiver, nullptr, 90);
        tooltip("receiver");
        line.next(ImGui::CalcTextSize("delayed").x + box() + ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::Checkbox("delayed", &r.delayed);
        tooltip("off = relay at once");
        line.next(180);
        // The list of names is turned into one text for each frame and split again only when the
        // field reports a change, so `r.sends` stays untouched while nobody edits it.
        std::string sends = senders_text(r.sends);
        if (text_field("##sends", sends, nullptr, 180)) r.sends = senders_from(sends);
        tooltip("sender names, comma separated");
        return remove_button(line);
      },
      "Add route", [&] { return new_route(data.routes.size(), data.receivers); });
}

void App::channels_group() {
  const audit::Actor actor = audit::Actor::console();
  hint(capacity_line(controller->capacity()));
  // Kept until the loop is over, because a removal replaces `working`, whose channels the loop is
  // walking through.
  std::optional<std::uint32_t> removal;
  {
    const Scope scope("channels");
    const bool can_remove = removable(working.channels.size());
    for (config::ChannelConfig& c : working.channels) {
      // Scoped by the channel's id and not by its place: when channel 2 of 1, 2 and 3 goes,
      // channel 3 keeps its widget state.
      const Scope row(static_cast<int>(c.id));
      WrapRow line;
      ImGui::AlignTextToFramePadding();
      line.text(std::to_string(c.id));
      line.next(160);
      // The name is edited in `working` only, unlike the two buttons, which reach the controller.
      text_field("##name", c.name, nullptr, 160);
      const std::string out = delay_out_label(c.delay.ndi_name);
      line.next(ImGui::CalcTextSize(out.c_str()).x);
      weak(out);
      if (can_remove) {
        line.next(ImGui::CalcTextSize("Remove").x + ImGui::GetStyle().FramePadding.x * 2);
        if (ImGui::SmallButton("Remove")) removal = c.id;
        tooltip("stops its blocks and drops its GPIO rows and delayed data routes");
      }
    }
    if (ImGui::Button("Add channel")) {
      // On success both copies are read back from the controller, so they agree again, and the new
      // channel becomes the selected one. On failure the documents and the selection stay as they
      // are and the error goes to `message`.
      if (auto id = controller->add_channel(actor, ""); id) {
        working = controller->config();
        saved = working;
        selected = *id;
      } else {
        message = id.error().full();
      }
    }
    ImGui::SameLine();
    weak("a new channel starts disabled, with its own NDI names, SRT ports and service id");
  }
  if (!removal) return;
  // A refused removal returns before either copy or the selection is touched.
  if (auto s = controller->remove_channel(actor, *removal); !s) {
    message = s.error().full();
    return;
  }
  working = controller->config();
  saved = working;
  // Comes after the reload, so the new selection is picked from the channels that remain.
  selected = selection_after_removal(working, selected, *removal);
}

}  // namespace quorvel::ui
