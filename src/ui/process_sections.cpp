// The side panel's process-wide sections: "Alarms" with the test sends,
// "Web interface" with priority, logging and access, "Redundancy and
// watchdog", and "GPIO (Axia Livewire)" with the bridge's live status. Each
// edits the root of the working copy; none saves.

#include "ui/process_sections.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "alarms/email.hpp"
#include "alarms/webhook.hpp"
#include "base/text.hpp"
#include "control/controller.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

// Width given to most text and secret fields of the alarms panel; fields that leave it out use the
// helper's default.
constexpr float kField = 200.0f;

// A test send's button: greyed with a spinner beside it while its send runs.
bool send_button(const char* label, bool running, const char* spinner_id) {
  bool clicked = false;
  {
    // The inner block ends the lock right after the button, so the spinner is drawn outside it and
    // is not greyed as well.
    const Locked busy(running);
    clicked = ImGui::Button(label);
  }
  if (running) {
    ImGui::SameLine();
    spinner(spinner_id);
  }
  return clicked;
}

// A drag value on a number of seconds (or the like) of one record.
template <class Record>
struct NumberRow {
  // The label names the row and also feeds the widget's id, so two rows of one grid should not
  // share a label.
  const char* label;
  // A pointer to member instead of an address lets the tables be static constexpr: each names a
  // field of the type, and the record to edit is supplied on every call.
  double Record::*field;
  double lo, hi;
  float speed;
  const char* format;
  const char* tip = nullptr;
};

// N is deduced from the array, so a row added to a table is drawn with no count to update. Edits
// go straight into the record passed by reference.
template <class Record, std::size_t N>
void number_rows(Grid& grid, Record& record, const NumberRow<Record> (&rows)[N]) {
  for (const auto& r : rows) {
    grid.row(r.label);
    drag(hidden(r.label).c_str(), record.*r.field, r.lo, r.hi, r.speed, r.format);
    // Follows the drag directly, because ImGui's hover tests refer to the item drawn last.
    if (r.tip) tooltip(r.tip);
  }
}

// Small text, not dimmed.
void small(const std::string& text) {
  // Every PushFont needs its PopFont before the function returns, or the font would stay in force
  // for the widgets that follow.
  ImGui::PushFont(font(Face::small));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopFont();
}

}  // namespace

// ---- Texts

std::string email_test_message(const result::Result<std::size_t>& sent) {
  // The error is handled first because the count exists only in a successful result.
  if (!sent) return "test email failed: " + sent.error().full();
  return fmt::format("test email sent to {} recipient(s)", *sent);
}

std::string webhook_test_message(const WebhookAnswers& answers) {
  std::vector<std::string> failures;
  for (const auto& [url, answer] : answers) {
    if (!answer) failures.push_back(fmt::format("{}: {}", url, answer.error().full()));
  }
  // One failure is enough to replace the success text: with three endpoints and one error, only
  // that endpoint's error is shown and the two that accepted are not mentioned.
  if (!failures.empty()) return text::join(failures, "; ");
  return fmt::format("test webhook accepted by {} endpoint(s)", answers.size());
}

// An empty list gets its own text, which explains how the first user comes about. Otherwise each
// user is listed with the role in brackets.
std::string users_line(const std::vector<config::UserRec>& users) {
  if (users.empty()) return "no users yet — saving with login required creates 'admin' (password printed once)";
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(fmt::format("{} ({})", u.name, u.role));
  return fmt::format(
      "{} user(s): {} — manage users and API clients on the web page; this window is the local console (admin, no "
      "login)",
      users.size(), text::join(names, ", "));
}

// The order of the tests matters: a disabled bridge is grey whatever its other fields hold, and a
// connected one is green even if last_error still has a text. A bridge that is enabled but not
// connected is red, with "connecting" standing in until there is an error to show.
Badge gpio_state(const gpio::Status& status) {
  if (!status.enabled) return {"off", kDotGrey};
  if (status.connected) return {fmt::format("{} — {}", status.host, status.caps), kDotGreen};
  return {fmt::format("{} — {}", status.host, status.last_error.empty() ? "connecting" : status.last_error), kDotRed};
}

std::string gpio_counters(const gpio::Status& status) {
  return fmt::format("{} control row(s), {} lamp row(s) · {} command(s), {} refused · {} lamp write(s) · {} connect(s)",
                     status.inputs, status.outputs, status.commands, status.refused, status.lamp_writes,
                     status.connects);
}

std::string gpio_pins(const std::vector<gpio::PinRow>& pins) {
  std::vector<std::string> rows;
  for (const auto& p : pins) rows.push_back(fmt::format("{}{} {}", p.kind, p.port, p.state));
  return text::join(rows, "   ");
}

std::string history_label(const store::HistoryEntry& entry) {
  return fmt::format("{}  {}  {}", entry.at, entry.origin, entry.actor);
}

// ---- Alarms

void App::take_test_answers() {
  // Both sends share the one message line. If both answers are taken in the same frame, the
  // webhook's text replaces the e-mail's.
  if (auto sent = take(email_test)) message = email_test_message(*sent);
  if (auto answers = take(webhook_test)) message = webhook_test_message(*answers);
}

void App::test_email() {
  // The lambda captures a copy of the settings, so the operator can go on editing the working copy
  // while the send runs. The test uses the values now in the form, saved or not.
  auto started = launch<result::Result<std::size_t>>(
      "ui-test-mail", [email = working.email] { return alarms::send_test_email(email); });
  if (started) {
    // Keeping the handle marks the send as running; the panel greys the button for as long as it
    // is not null.
    email_test = *started;
  } else {
    // A launch that fails goes through the same text function as a failed send, so both read "test
    // email failed: ...".
    message = email_test_message(started.error());
  }
}

void App::test_webhook() {
  auto started = launch<WebhookAnswers>("ui-test-hook",
                                        [hooks = working.webhooks] { return alarms::send_test_webhook(hooks); });
  if (started) {
    webhook_test = *started;
  } else {
    // The text is built here because WebhookAnswers holds one result per URL and has no entry for
    // a send that never started.
    message = "test webhook failed: " + started.error().full();
  }
}

void App::alarms_panel() {
  using A = config::AlarmsConfig;
  // Each row gives label, field, lowest and highest value, drag speed and number format. The
  // cooldown may be 0 and reaches a full day, 86400 s, so it moves ten times faster per pixel and
  // shows no decimals.
  static constexpr NumberRow<A> kDetection[] = {
      {"Audio silence (dBFS)", &A::audio_silence_dbfs, -100.0, 0.0, 1.0f, "%.1f"},
      {"Audio silence for (s)", &A::audio_silence_s, 1, 3600, 1.0f, "%.1f"},
      {"Video black/frozen for (s)", &A::video_silence_s, 1, 3600, 1.0f, "%.1f"},
      {"Source lost after (s)", &A::source_lost_s, 1, 3600, 1.0f, "%.1f"},
      {"SRT down after (s)", &A::srt_down_s, 1, 3600, 1.0f, "%.1f"},
      {"Decoder stall after (s)", &A::decoder_stall_s, 1, 3600, 1.0f, "%.1f"},
      {"Depth eroded for (s)", &A::depth_low_s, 1, 3600, 1.0f, "%.1f"},
      {"Notify cooldown (s)", &A::notify_cooldown_s, 0, 86400, 10.0f, "%.0f"},
  };
  // Runs before any button is drawn, so a finished send shows its message and frees its button in
  // the same frame.
  take_test_answers();

  heading("Alarms");
  ImGui::Checkbox("detect silence, source loss, SRT down, stalls", &working.alarms.enabled);
  // The grid object lives until the end of the if statement, so the rows are laid out while it is
  // open; they are skipped when it tests false.
  if (Grid grid("alarmcfg"); grid) number_rows(grid, working.alarms, kDetection);

  config::EmailConfig& email = working.email;
  strong("Email");
  if (Grid grid("alarmemail"); grid) {
    grid.row("Enabled");
    // Text after ## is not drawn but still forms the widget's id in ImGui; the visible name comes
    // from the grid row.
    ImGui::Checkbox("##Enabled", &email.enabled);
    grid.row("SMTP host");
    text_field("##SMTP host", email.host, "smtp.example.com", kField);
    grid.row("Port");
    // Starting at 1 keeps out port 0, which is not a port one can connect to.
    drag<std::uint16_t>("##Port", email.port, 1, 65535, 0.25f);
    grid.row("Security");
    choice("##smtpsec", email.security, {"starttls", "tls", "none"});
    grid.row("User");
    text_field("##User", email.user, nullptr, kField);
    grid.row("Password");
    // A constant false is passed where the SNMP communities pass show_secrets, so that switch has
    // no effect on this field.
    secret_field("##Password", email.password, false, nullptr, kField);
    grid.row("From");
    text_field("##From", email.from, "quorvel@example.com", kField);
    grid.row("To");
    text_field("##To", email.to, "ops@example.com, mcr@example.com", kField);
  }
  if (send_button("Send test email", email_test != nullptr, "##mailing")) test_email();

  config::WebhooksConfig& hooks = working.webhooks;
  strong("Webhooks");
  if (Grid grid("alarmhooks"); grid) {
    grid.row("Enabled");
    ImGui::Checkbox("##Enabled", &hooks.enabled);
    grid.row("URLs");
    text_field("##URLs", hooks.urls, "https://hooks.example.com/quorvel", kField);
    grid.row("Secret");
    secret_field("##Secret", hooks.secret, false, nullptr, kField);
  }
  hint("signed X-Vantora-Signature: sha256=<hmac>");
  // As with the e-mail test, a non-null handle greys the button, so a second send cannot be
  // started while the first is pending.
  if (send_button("Send test webhook", webhook_test != nullptr, "##posting")) test_webhook();

  config::SnmpConfig& snmp = working.snmp;
  strong("SNMP v2c");
  if (Grid grid("alarmsnmp"); grid) {
    grid.row("Agent enabled");
    ImGui::Checkbox("##Agent enabled", &snmp.enabled);
    grid.row("Bind / port");
    // Narrower than the other fields so that the port fits beside it on the same row.
    text_field("##snmp-bind", snmp.bind, nullptr, 100);
    ImGui::SameLine();
    drag<std::uint16_t>("##snmp-port", snmp.port, 1, 65535, 0.25f);
    grid.row("Read community");
    secret_field("##Read community", snmp.community, show_secrets, nullptr, kField);
    grid.row("Write community");
    secret_field("##Write community", snmp.write_community, show_secrets, "empty = SET refused", kField);
    grid.row("Trap receiver");
    text_field("##Trap receiver", snmp.trap_receiver, "nms.example.com:162", kField);
  }
  hint("MIB: mib/vantora.mib — 1.3.6.1.4.1.99999.134 · port 161 needs root; 1161 does not");
}

// ---- Web interface, priority, logging and access

void App::web_panel() {
  heading("Web interface");
  if (Grid grid("web"); grid) {
    grid.row("Enabled");
    ImGui::Checkbox("##Enabled", &working.web.enabled);
    grid.row("Bind");
    text_field("##Bind", working.web.bind);
    grid.row("Port");
    drag<std::uint16_t>("##Port", working.web.port, 1, 65535, 0.25f);
  }
  hint("previews, meters, both configurations — applies after restart");

  gap(6);
  strong("Process priority");
  {
    // The label is only shown; the value is the word written to the configuration, so rewording a
    // label is harmless while changing a value alters what is stored.
    static constexpr Item<const char*> kPriorities[] = {
        {"high (default: HIGH class + real-time pacing threads)", "high"},
        {"realtime (REALTIME class — administrator, use with care)", "realtime"},
        {"normal", "normal"},
    };
    std::vector<const char*> labels;
    // Stays -1 when the stored word matches none of the items, so no item is marked as current.
    int current = -1;
    for (const auto& item : kPriorities) {
      // The size of labels before the push is this item's index: for "realtime" one label is
      // already there, so current becomes 1.
      if (current < 0 && working.process.priority == item.value) current = static_cast<int>(labels.size());
      labels.push_back(item.label);
    }
    // The closed face shows the stored word itself.
    const int chosen = choice_list("##prio", working.process.priority, labels, current, 0.0f);
    // A negative result means nothing was picked in this frame. The stored word is then left
    // alone, so an unlisted one survives until the operator chooses another.
    if (chosen >= 0) working.process.priority = kPriorities[chosen].value;
  }
  hint("applies at start");

  gap(6);
  strong("Logging");
  config::LoggingConfig& log = working.logging;
  if (Grid grid("logging"); grid) {
    grid.row("Log file");
    ImGui::Checkbox("##Log file", &log.file);
    grid.row("Directory");
    text_field("##Directory", log.dir, "logs beside the configuration");
    grid.row("Level");
    choice("##loglevel", log.level, {"error", "warn", "info", "debug"});
    grid.row("Rotate at (MB)");
    drag<std::uint32_t>("##Rotate at (MB)", log.max_mb, 1, 1000, 0.25f);
    grid.row("Files kept");
    drag<std::uint32_t>("##Files kept", log.keep, 1, 100, 0.25f);
    grid.row("Stats line every (s)");
    drag("##Stats line every (s)", log.stats_interval_s, 1.0, 3600.0, 1.0f, "%.1f");
  }
  hint("as a service: quorvel service install | uninstall | start | stop | status — applies at start");

  gap(6);
  strong("Access (users, roles, API)");
  config::AuthConfig& auth = working.auth;
  if (Grid grid("auth"); grid) {
    grid.row("Require login");
    ImGui::Checkbox("##Require login", &auth.enabled);
    grid.row("Session (hours)");
    // The limits run from six minutes (0.1 h) to 365 days (8760 h).
    drag("##Session (hours)", auth.session_hours, 0.1, 8760.0, 0.5f, "%.1f");
    grid.row("TCP token");
    secret_field("##TCP token", auth.tcp_token, show_secrets, "empty = allow list only; else AUTH <token> first");
    grid.row("Audit months kept");
    drag<std::uint32_t>("##Audit months kept", working.audit.keep_months, 1, 120, 0.25f);
  }
  hint(users_line(controller->users()));
}

// ---- Redundancy and watchdog

void App::redundancy_panel() {
  using R = config::RedundancyConfig;
  // Take over and Re-lock accept 0 as a special value explained in their tips, while polling
  // starts at 0.5 s so that its interval can never be zero.
  static constexpr NumberRow<R> kBackupTimes[] = {
      {"Poll / long-poll (s)", &R::poll_s, 0.5, 300, 1.0f, "%.1f"},
      {"Take over after (s)", &R::takeover_after_s, 0, 86400, 1.0f, "%.1f", "0 = only an operator takes over"},
      {"Re-lock after (days)", &R::grace_days, 0, 3650, 1.0f, "%.1f",
       "0 = never; DUMP and ROLLOUT stay available either way"},
  };
  using W = config::WatchdogConfig;
  static constexpr NumberRow<W> kWatchdogTimes[] = {
      {"Stalled after (s)", &W::stall_s, 1, 3600, 1.0f, "%.1f"},
      {"Backoff (s)", &W::backoff_s, 0, 3600, 1.0f, "%.1f", "doubles for each consecutive restart, up to 60 s"},
  };
  R& r = working.redundancy;
  heading("Redundancy and watchdog");
  if (Grid grid("redcfg"); grid) {
    grid.row("Role");
    // These words are compared literally further down and in redundancy_view, so a change of
    // spelling has to be made in all places.
    choice("##red-role", r.role, {"standalone", "primary", "backup"});
    grid.row("Shared token");
    secret_field("##Shared token", r.token, show_secrets, "the same secret on both boxes");
    // After the role's row: a choice made now shapes the rows below.
    if (r.role == "backup") {
      grid.row("Primary URL");
      text_field("##Primary URL", r.primary_url, "http://primary.example:8090");
      // Leaving the backup role only hides these rows. The record keeps their values, and they
      // return when the role is chosen again.
      number_rows(grid, r, kBackupTimes);
      grid.row("NDI name suffix");
      text_field("##NDI name suffix", r.ndi_name_suffix);
      grid.row("Instance name");
      text_field("##Instance name", r.instance_name, "shown in the primary's list");
    }
  }
  // Tested again because the checkbox sits below the grid, outside its columns; it too follows a
  // role chosen in this same frame.
  if (r.role == "backup") {
    ImGui::Checkbox("while locked, leave email, webhooks, traps and the SRT encoder to the primary",
                    &r.suppress_external_outputs);
  }
  gap(4);
  W& w = working.watchdog;
  ImGui::Checkbox("watchdog: restart a block whose output stops while its input is alive", &w.enabled);
  // Switching the watchdog off hides its times but does not reset them.
  if (w.enabled) {
    if (Grid grid("wdcfg"); grid) {
      number_rows(grid, w, kWatchdogTimes);
      grid.row("Restarts per hour");
      drag<std::uint32_t>("##Restarts per hour", w.max_restarts_per_hour, 0, 1000, 1.0f);
    }
  }
  hint("role, peer and watchdog apply on save; the role never follows a primary's configuration");
}

// ---- GPIO

void App::gpio_panel() {
  config::GpioConfig& g = working.gpio;
  heading("GPIO (Axia Livewire)");
  if (Grid grid("gpio"); grid) {
    grid.row("Enabled");
    ImGui::Checkbox("##Enabled", &g.enabled);
    grid.row("Node host");
    text_field("##Node host", g.host, "the xNode / IP-Driver address");
    grid.row("Port");
    drag<std::uint16_t>("##Port", g.port, 1, 65535, 0.25f);
    grid.row("Password");
    secret_field("##Password", g.password, false, "empty = bare LOGIN");
    grid.row("Name");
    text_field("##Name", g.device, "names the pin in the audit log");
    grid.row("Lamp tick (s)");
    // The shortest tick, 0.05 s, makes 20 ticks a second; two decimals are shown so that such
    // small steps can be read.
    drag("##Lamp tick (s)", g.poll_s, 0.05, 60.0, 0.05f, "%.2f");
    grid.row("Debounce (ms)");
    drag<std::uint32_t>("##Debounce (ms)", g.debounce_ms, 0, 5000, 0.25f);
    grid.row("Lamp hysteresis (%)");
    drag("##Lamp hysteresis (%)", g.hysteresis_pct, 0.0, 50.0, 0.5f, "%.1f");
  }

  // The running bridge, not the working copy.
  const gpio::Status status = gpio::status();
  // The dot, the text and the counters below all come from this one snapshot, so they agree with
  // each other within a frame.
  const Badge state = gpio_state(status);
  ImGui::PushFont(font(Face::dot));
  // Draws the dot at about 0.83 of its face's size. The scale belongs to the window and not to the
  // font, so it has to go back to 1 before the text beside it is drawn.
  ImGui::SetWindowFontScale(15.0f / 18.0f);
  coloured(state.colour, "●");
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  ImGui::SameLine();
  small(state.text);
  // With the bridge disabled, only the "off" row and the closing hint are drawn, without counters,
  // pins or last command.
  if (status.enabled) {
    hint(gpio_counters(status));
    if (!status.pins.empty()) small(gpio_pins(status.pins));
    if (!status.last_command.empty()) hint("last: " + status.last_command);
  }
  hint("controls arrive on GPO, lamps are written to GPI; pins are 0-based — mapping rows are edited on the web page");
}

}  // namespace quorvel::ui
