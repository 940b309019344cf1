/*
 * Maps the notification and I/O sections of the configuration to named fields and checks their
 * values. The record_table overloads pair a text name with each struct member, in tables that are
 * built once and shared. The validators take const data, keep no state between calls and stop at
 * the first broken rule, whose message goes back to the caller. validate_alarms chains the alarm,
 * e-mail, webhook and SNMP checks, while validate_gpio and validate_data walk their rows against a
 * list of channel ids. In validate_data the order matters: receivers and senders have proven
 * unique names before routes look them up.
 */
#include "config/config_notify.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/record.hpp"
#include "base/rules.hpp"
#include "base/text.hpp"
#include "config/codec_word.hpp"
#include "config/config.hpp"
#include "config/gpio_words.hpp"
#include "config/notify_addresses.hpp"

namespace quorvel::config {

// The pointer parameter has no name and is never read. It picks the overload by type, so a null
// AlarmsConfig pointer is enough to get the table. The returned reference stays good until static
// destruction, because the table is a function-local static.
const record::Table<AlarmsConfig>& record_table(const AlarmsConfig*) {
  using R = AlarmsConfig;
  // Built on the first call, and C++ guarantees that concurrent first calls build it once. A
  // member added to the struct but not to this list stays unknown to code that works through the
  // table, although the defaulted operator== would still compare it.
  static const record::Table<R> table{"AlarmsConfig", {
      record::field("enabled", &R::enabled),
      record::field("audio_silence_dbfs", &R::audio_silence_dbfs),
      record::field("audio_silence_s", &R::audio_silence_s),
      record::field("audio_hysteresis_db", &R::audio_hysteresis_db),
      record::field("audio_restore_s", &R::audio_restore_s),
      record::field("video_black_luma", &R::video_black_luma),
      record::field("video_frozen_motion", &R::video_frozen_motion),
      record::field("video_silence_s", &R::video_silence_s),
      record::field("video_restore_s", &R::video_restore_s),
      record::field("source_lost_s", &R::source_lost_s),
      record::field("srt_down_s", &R::srt_down_s),
      record::field("decoder_stall_s", &R::decoder_stall_s),
      record::field("depth_low_margin_s", &R::depth_low_margin_s),
      record::field("depth_low_s", &R::depth_low_s),
      record::field("restore_s", &R::restore_s),
      record::field("notify_cooldown_s", &R::notify_cooldown_s),
      record::field("history", &R::history),
  }};
  return table;
}

// The table holds `to` as one comma-separated string. validate_email splits it through
// alarms::recipients when it needs the addresses.
const record::Table<EmailConfig>& record_table(const EmailConfig*) {
  using R = EmailConfig;
  static const record::Table<R> table{"EmailConfig", {
      record::field("enabled", &R::enabled),
      record::field("host", &R::host),
      record::field("port", &R::port),
      record::field("security", &R::security),
      record::field("user", &R::user),
      record::field("password", &R::password),
      record::field("from", &R::from),
      record::field("to", &R::to),
      record::field("subject_prefix", &R::subject_prefix),
      record::field("notify_restored", &R::notify_restored),
  }};
  return table;
}

// `urls` is likewise a single string here, and the splitting is left to alarms::webhook_urls in
// validate_webhooks.
const record::Table<WebhooksConfig>& record_table(const WebhooksConfig*) {
  using R = WebhooksConfig;
  static const record::Table<R> table{"WebhooksConfig", {
      record::field("enabled", &R::enabled),
      record::field("urls", &R::urls),
      record::field("secret", &R::secret),
      record::field("timeout_s", &R::timeout_s),
      record::field("retries", &R::retries),
      record::field("notify_restored", &R::notify_restored),
  }};
  return table;
}

const record::Table<SnmpConfig>& record_table(const SnmpConfig*) {
  using R = SnmpConfig;
  static const record::Table<R> table{"SnmpConfig", {
      record::field("enabled", &R::enabled),
      record::field("bind", &R::bind),
      record::field("port", &R::port),
      record::field("community", &R::community),
      record::field("write_community", &R::write_community),
      record::field("trap_receiver", &R::trap_receiver),
      record::field("trap_community", &R::trap_community),
  }};
  return table;
}

// The member pointers carry the types, so the float `gop_seconds` sits beside the double
// `max_seconds` with no type named here. After a change of a member's type, look at its bounds in
// validate_clips as well.
const record::Table<ClipsConfig>& record_table(const ClipsConfig*) {
  using R = ClipsConfig;
  static const record::Table<R> table{"ClipsConfig", {
      record::field("enabled", &R::enabled),
      record::field("dir", &R::dir),
      record::field("max_files", &R::max_files),
      record::field("max_total_mb", &R::max_total_mb),
      record::field("keep_days", &R::keep_days),
      record::field("max_seconds", &R::max_seconds),
      record::field("codec", &R::codec),
      record::field("encoder", &R::encoder),
      record::field("profile", &R::profile),
      record::field("bitrate_kbps", &R::bitrate_kbps),
      record::field("gop_seconds", &R::gop_seconds),
      record::field("audio_bitrate_kbps", &R::audio_bitrate_kbps),
      record::field("alert_email", &R::alert_email),
      record::field("alert_webhook", &R::alert_webhook),
      record::field("public_base_url", &R::public_base_url),
  }};
  return table;
}

// Describes one element of GpioConfig::inputs. The section's own table names just the vector, so a
// new row member has to be added here.
const record::Table<GpioInput>& record_table(const GpioInput*) {
  using R = GpioInput;
  static const record::Table<R> table{"GpioInput", {
      record::field("enabled", &R::enabled),
      record::field("port", &R::port),
      record::field("pin", &R::pin),
      record::field("edge", &R::edge),
      record::field("kind", &R::kind),
      record::field("action", &R::action),
      record::field("channel", &R::channel),
      record::field("seconds", &R::seconds),
      record::field("holder", &R::holder),
  }};
  return table;
}

// Mode and levels are plain strings in this table, so a misspelt word is an ordinary value at this
// stage and is caught later by validate_lamp_row.
const record::Table<GpioOutput>& record_table(const GpioOutput*) {
  using R = GpioOutput;
  static const record::Table<R> table{"GpioOutput", {
      record::field("enabled", &R::enabled),
      record::field("port", &R::port),
      record::field("pin", &R::pin),
      record::field("kind", &R::kind),
      record::field("lamp", &R::lamp),
      record::field("channel", &R::channel),
      record::field("mode", &R::mode),
      record::field("pulse_ms", &R::pulse_ms),
      record::field("active_level", &R::active_level),
      record::field("resting_level", &R::resting_level),
      record::field("threshold_s", &R::threshold_s),
  }};
  return table;
}

// `inputs` and `outputs` are vectors of structs that have record_table overloads of their own. The
// header declares all the overloads, so the order of their definitions here does not matter.
const record::Table<GpioConfig>& record_table(const GpioConfig*) {
  using R = GpioConfig;
  static const record::Table<R> table{"GpioConfig", {
      record::field("enabled", &R::enabled),
      record::field("host", &R::host),
      record::field("port", &R::port),
      record::field("password", &R::password),
      record::field("device", &R::device),
      record::field("poll_s", &R::poll_s),
      record::field("debounce_ms", &R::debounce_ms),
      record::field("hysteresis_pct", &R::hysteresis_pct),
      record::field("dump_lamp_s", &R::dump_lamp_s),
      record::field("keepalive_s", &R::keepalive_s),
      record::field("inputs", &R::inputs),
      record::field("outputs", &R::outputs),
  }};
  return table;
}

const record::Table<DataReceiverCfg>& record_table(const DataReceiverCfg*) {
  using R = DataReceiverCfg;
  static const record::Table<R> table{"DataReceiverCfg", {
      record::field("name", &R::name),
      record::field("kind", &R::kind),
      record::field("host", &R::host),
      record::field("port", &R::port),
      record::field("bind", &R::bind),
      record::field("framing", &R::framing),
      record::field("on_connect", &R::on_connect),
      record::field("keep_alive", &R::keep_alive),
      record::field("keep_alive_s", &R::keep_alive_s),
      record::field("enabled", &R::enabled),
  }};
  return table;
}

// `receiver` holds a name, not an index, so the link survives a reordering of the receiver rows
// but breaks when the receiver is renamed. validate_sender reports that for senders of kind
// "receiver".
const record::Table<DataSenderCfg>& record_table(const DataSenderCfg*) {
  using R = DataSenderCfg;
  static const record::Table<R> table{"DataSenderCfg", {
      record::field("name", &R::name),
      record::field("kind", &R::kind),
      record::field("host", &R::host),
      record::field("port", &R::port),
      record::field("bind", &R::bind),
      record::field("receiver", &R::receiver),
      record::field("init", &R::init),
      record::field("append_newline", &R::append_newline),
      record::field("enabled", &R::enabled),
  }};
  return table;
}

// `sends` is a vector of plain strings and has no row table. validate_route matches the names to
// sender rows.
const record::Table<DataRouteCfg>& record_table(const DataRouteCfg*) {
  using R = DataRouteCfg;
  static const record::Table<R> table{"DataRouteCfg", {
      record::field("name", &R::name),
      record::field("receiver", &R::receiver),
      record::field("channel", &R::channel),
      record::field("delayed", &R::delayed),
      record::field("sends", &R::sends),
      record::field("enabled", &R::enabled),
  }};
  return table;
}

// The three vectors refer to each other by name alone, so the tables carry no trace of those links
// and validate_data has to prove them.
const record::Table<DataConfig>& record_table(const DataConfig*) {
  using R = DataConfig;
  static const record::Table<R> table{"DataConfig", {
      record::field("enabled", &R::enabled),
      record::field("receivers", &R::receivers),
      record::field("senders", &R::senders),
      record::field("routes", &R::routes),
  }};
  return table;
}

// ---- Validation

namespace {

using rules::fail;
using rules::one_of;
using rules::within;

// With an empty id list the search finds nothing, so each row that needs a channel is refused. The
// GPIO rows hold 16-bit channel numbers, which widen to 32 bits here without loss.
bool has_channel(std::uint32_t id, const std::vector<std::uint32_t>& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}


// The row's `enabled` flag is not consulted, so a disabled control row still has to be valid.
// `label` names the section and the row's position and starts every message.
result::Status validate_control_row(const GpioInput& row, const std::string& label,
                                    const std::vector<std::uint32_t>& channel_ids) {
  if (row.port == 0) return fail(fmt::format("{}: port is 1-based", label));
  // `pin` is unsigned, so the upper bound is the whole test: 4 passes and 5 fails.
  if (row.pin > 4) {
    return fail(fmt::format("{}: pin is 0-based, 0..{} (pin 0 is the leftmost of the five)", label, 4));
  }
  if (!one_of(row.edge, {"LOW", "HIGH", "BOTH"})) {
    return fail(fmt::format(
        "{}: edge must be LOW|HIGH|BOTH (uppercase — the wire's transition chars are)", label));
  }
  // The parsed action is kept because the edge check below asks it whether it is momentary. It may
  // be dereferenced only after the test for an unknown word.
  const auto action = gpio::Action::parse(row.action);
  if (!action) {
    return fail(fmt::format("{}: unknown action \"{}\" — {}", label, text::excerpt(row.action), gpio::kActionWords));
  }
  // This combination is accepted: the row is logged at debug level and goes on through the
  // remaining checks.
  if (row.edge == "BOTH" && action->momentary()) {
    spdlog::debug("{}: \"{}\" has no off half, so BOTH fires it on both transitions", label, row.action);
  }
  // The error text comes from check_kind and just gets the row label in front, so control rows and
  // lamp rows share one wording for a bad kind.
  if (auto kind = gpio::check_kind(row.kind); !kind) {
    return fail(fmt::format("{}: {}", label, kind.error().text()));
  }
  if (!has_channel(row.channel, channel_ids)) {
    return fail(fmt::format("{}: channel {} is not configured — {}", label, row.channel,
                            no_channel(row.channel, channel_ids)));
  }
  // The bound applies whatever the action is, so a leftover 900 is refused even on a row whose
  // action has no use for a duration.
  if (!within(row.seconds, 0.0, 600.0)) {
    return fail(fmt::format("{}: seconds must be 0..600 (0 = the configured dump size)", label));
  }
  return result::ok();
}

// Disabled lamp rows are checked too. The lamp is parsed before the mode is judged, because
// whether "held" is legal depends on the lamp.
result::Status validate_lamp_row(const GpioOutput& row, const std::string& label,
                                 const std::vector<std::uint32_t>& channel_ids) {
  if (row.port == 0) return fail(fmt::format("{}: port is 1-based", label));
  if (row.pin > 4) return fail(fmt::format("{}: pin is 0-based, 0..{}", label, 4));
  const auto lamp = gpio::Lamp::parse(row.lamp);
  if (!lamp) {
    return fail(
        fmt::format("{}: unknown lamp \"{}\" — see README \"GPIO (Axia Livewire)\"", label, text::excerpt(row.lamp)));
  }
  // Placed before the general mode test so that an event lamp set to "held" gets the specific
  // message. Once the next check has passed as well, an event lamp is certain to be in pulse mode.
  if (row.mode == "held" && lamp->event()) {
    return fail(
        fmt::format("{}: \"{}\" is a momentary event — it can only be a pulse", label, text::excerpt(row.lamp)));
  }
  if (!one_of(row.mode, {"held", "pulse"})) return fail(fmt::format("{}: mode must be held|pulse", label));
  // The range holds in "held" mode too, where the default of 100 passes. Values of 9 and 10001
  // fail in either mode.
  if (!within(row.pulse_ms, 10u, 10000u)) return fail(fmt::format("{}: pulse_ms must be 10..10000", label));
  // One test serves both level keys, and `key` puts the right one in the message. The explicit
  // return type makes both return statements yield a Status.
  const auto level = [&](std::string_view key, std::string_view value) -> result::Status {
    if (one_of(value, {"low", "high"})) return result::ok();
    return fail(fmt::format("{}: {} must be low|high (Axia GPIO logic is active-low)", label, key));
  };
  if (auto s = level("active_level", row.active_level); !s) return s;
  if (auto s = level("resting_level", row.resting_level); !s) return s;
  // Both words are known to be "low" or "high" by now, so a difference means one of each. With
  // equal levels an active lamp would look the same on the pin as a resting one.
  if (row.active_level == row.resting_level) {
    return fail(fmt::format("{}: active_level and resting_level must differ", label));
  }
  if (auto kind = gpio::check_kind(row.kind); !kind) {
    return fail(fmt::format("{}: {}", label, kind.error().text()));
  }
  if (!has_channel(row.channel, channel_ids)) {
    return fail(fmt::format("{}: channel {} is not configured — {}", label, row.channel,
                            no_channel(row.channel, channel_ids)));
  }
  if (!within(row.threshold_s, 0.0, 600.0)) return fail(fmt::format("{}: threshold_s must be 0..600", label));
  return result::ok();
}

// How many rows carry exactly this name.
template <class Row>
std::size_t named(const std::vector<Row>& rows, const std::string& name) {
  // The comparison is case-sensitive, so "Feed" and "feed" are two names. The row being checked is
  // itself in the vector, which is why callers treat a count above 1, not above 0, as a duplicate.
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; }));
}

// Returns the first match as a pointer into `rows`, or null when there is none, which includes an
// empty vector. The pointer must not be kept past a change to the vector.
template <class Row>
const Row* find_named(const std::vector<Row>& rows, const std::string& name) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

// `receivers` is the whole vector that holds `r`, needed for the duplicate search. `index` is used
// just for a row without a name, since the later messages can quote the name instead.
result::Status validate_receiver(const DataReceiverCfg& r, std::size_t index,
                                 const std::vector<DataReceiverCfg>& receivers) {
  if (text::blank(r.name)) return fail(fmt::format("data: receiver {} needs a name", index));
  if (named(receivers, r.name) > 1) {
    return fail(fmt::format("data: two receivers are called \"{}\"", text::excerpt(r.name)));
  }
  if (!one_of(r.kind, {"tcp_server", "tcp_client", "udp_server"})) {
    return fail(
        fmt::format("data: receiver \"{}\" kind must be tcp_server|tcp_client|udp_server", text::excerpt(r.name)));
  }
  if (!one_of(r.framing, {"raw", "lines"})) {
    return fail(fmt::format("data: receiver \"{}\" framing must be raw|lines", text::excerpt(r.name)));
  }
  // A disabled receiver may be unfinished: port 0 and a blank host pass, so a row can be kept
  // before its address is known. Name, kind, framing and keep-alive time must hold regardless.
  if (r.enabled) {
    if (r.port == 0) return fail(fmt::format("data: receiver \"{}\" needs a port", text::excerpt(r.name)));
    if (r.kind == "tcp_client" && text::blank(r.host)) {
      return fail(fmt::format("data: receiver \"{}\" dials out and needs a host", text::excerpt(r.name)));
    }
  }
  // Tested even when `keep_alive` is blank or the kind is a server. A zero interval is refused, so
  // it cannot serve as an "off" value.
  if (!within(r.keep_alive_s, 1u, 86400u)) {
    return fail(fmt::format("data: receiver \"{}\" keep_alive_s must be 1..86400", text::excerpt(r.name)));
  }
  return result::ok();
}

// Takes the whole data section because a sender of kind "receiver" points into the receivers. Each
// known kind returns from its own branch, so reaching the end of the function means the kind is
// unknown.
result::Status validate_sender(const DataSenderCfg& s, std::size_t index, const DataConfig& data) {
  if (text::blank(s.name)) return fail(fmt::format("data: sender {} needs a name", index));
  if (named(data.senders, s.name) > 1) {
    return fail(fmt::format("data: two senders are called \"{}\"", text::excerpt(s.name)));
  }
  // The socket kinds must have an address only when enabled. A tcp_server waits for its peers, so
  // it needs a port but no host.
  if (one_of(s.kind, {"tcp_client", "tcp_server", "udp"})) {
    if (s.enabled) {
      if (s.port == 0) return fail(fmt::format("data: sender \"{}\" needs a port", text::excerpt(s.name)));
      if (s.kind != "tcp_server" && text::blank(s.host)) {
        return fail(fmt::format("data: sender \"{}\" needs a host", text::excerpt(s.name)));
      }
    }
    return result::ok();
  }
  if (s.kind == "receiver") {
    // Checked whether or not the sender is enabled.
    const DataReceiverCfg* receiver = find_named(data.receivers, s.receiver);
    if (receiver == nullptr) return fail(fmt::format("data: sender \"{}\" names no receiver", text::excerpt(s.name)));
    // The pointer is known to be non-null here. Writing back needs a connection, which UDP does
    // not have, so just the two TCP kinds of receiver can carry a sender.
    if (receiver->kind == "udp_server") {
      return fail(fmt::format("data: sender \"{}\" cannot send through the UDP receiver \"{}\"", text::excerpt(s.name),
                              text::excerpt(receiver->name)));
    }
    return result::ok();
  }
  return fail(
      fmt::format("data: sender \"{}\" kind must be tcp_client|tcp_server|udp|receiver", text::excerpt(s.name)));
}

// validate_data calls this after all receivers and senders have passed, so a lookup by name has at
// most one match.
result::Status validate_route(const DataRouteCfg& r, std::size_t index, const DataConfig& data,
                              const std::vector<std::uint32_t>& channel_ids) {
  if (text::blank(r.name)) return fail(fmt::format("data: route {} needs a name", index));
  if (find_named(data.receivers, r.receiver) == nullptr) {
    return fail(
        fmt::format("data: route \"{}\" names no receiver \"{}\"", text::excerpt(r.name), text::excerpt(r.receiver)));
  }
  // An empty list is tolerated while the route is disabled, and the loop below then has nothing to
  // do.
  if (r.enabled && r.sends.empty()) {
    return fail(
        fmt::format("data: route \"{}\" has no senders — give it at least one, or disable it", text::excerpt(r.name)));
  }
  // The names are checked on disabled routes too, so removing or renaming a sender is refused as
  // long as a route still lists the old name.
  for (const auto& send : r.sends) {
    if (find_named(data.senders, send) == nullptr) {
      return fail(fmt::format("data: route \"{}\" names no sender \"{}\"", text::excerpt(r.name), text::excerpt(send)));
    }
  }
  // A route without delay skips this test. With channels 1 and 2 configured, channel 9 passes when
  // `delayed` is false and fails when it is true.
  if (r.delayed && !has_channel(r.channel, channel_ids)) {
    return fail(fmt::format("data: route \"{}\" rides channel {} — {}", text::excerpt(r.name), r.channel,
                            no_channel(r.channel, channel_ids)));
  }
  return result::ok();
}

}  // namespace

// `enabled` is not consulted, so the thresholds and times must be in range even while alarms are
// off.
result::Status validate_alarm_settings(const AlarmsConfig& a) {
  if (!within(a.audio_silence_dbfs, -100.0, 0.0)) return fail("alarms: audio silence threshold must be -100..0 dBFS");
  if (!within(a.audio_hysteresis_db, 0.0, 24.0)) return fail("alarms: audio hysteresis must be 0..24 dB");
  if (!within(a.video_black_luma, 0.0, 255.0)) return fail("alarms: video black luma must be 0..255");
  if (!within(a.video_frozen_motion, 0.0, 255.0)) return fail("alarms: video frozen motion must be 0..255");
  // These times share one range and one message, so they are listed as pairs of name and value. An
  // audio_restore_s of 0.5 gives "alarms: audio restore time must be 1..3600 s". A new time with
  // the same range needs just another pair.
  const std::pair<const char*, double> times[] = {
      {"audio silence", a.audio_silence_s}, {"audio restore", a.audio_restore_s},
      {"video silence", a.video_silence_s}, {"video restore", a.video_restore_s},
      {"source lost", a.source_lost_s},     {"srt down", a.srt_down_s},
      {"decoder stall", a.decoder_stall_s}, {"depth low", a.depth_low_s},
      {"restore", a.restore_s},
  };
  for (const auto& [name, seconds] : times) {
    if (!within(seconds, 1.0, 3600.0)) return fail(fmt::format("alarms: {} time must be 1..3600 s", name));
  }
  // The margin and the cooldown stay out of the list above because they may be 0, which its lower
  // bound of 1 would refuse.
  if (!within(a.depth_low_margin_s, 0.0, 600.0)) return fail("alarms: depth margin must be 0..600 s");
  if (!within(a.notify_cooldown_s, 0.0, 86400.0)) return fail("alarms: notify cooldown must be 0..86400 s");
  if (!within(a.history, 10u, 10000u)) return fail("alarms: history must be 10..10000");
  return result::ok();
}

// `security` is checked even while e-mail is off. Host, port and recipients wait until it is
// enabled, which lets the default section with its empty host pass.
result::Status validate_email(const EmailConfig& e) {
  if (!one_of(e.security, {"starttls", "tls", "none"})) return fail("email: security must be starttls|tls|none");
  if (e.enabled) {
    if (text::blank(e.host)) return fail("email: SMTP host is required when email is enabled");
    if (e.port == 0) return fail("email: port must be 1..65535");
    // The test asks the parsed list, not the raw string, so text that is not blank but yields no
    // address fails as well.
    if (alarms::recipients(e.to).empty()) return fail("email: at least one recipient address is required");
  }
  return result::ok();
}

// The URLs matter only when webhooks are enabled, but timeout and retries sit outside that block
// and must be in range either way.
result::Status validate_webhooks(const WebhooksConfig& w) {
  if (w.enabled) {
    const auto urls = alarms::webhook_urls(w.urls);
    if (urls.empty()) return fail("webhooks: at least one URL is required when webhooks are enabled");
    // One bad URL rejects the section, and the message quotes that URL instead of the whole list.
    for (const auto& url : urls) {
      if (!rules::http_url(url)) {
        return fail(fmt::format("webhooks: {} must start with http:// or https://", text::excerpt(url)));
      }
    }
  }
  if (!within(w.timeout_s, 1u, 120u)) return fail("webhooks: timeout must be 1..120 s");
  if (!within(w.retries, 1u, 10u)) return fail("webhooks: retries must be 1..10");
  return result::ok();
}

result::Status validate_snmp(const SnmpConfig& s) {
  // A disabled SNMP section is accepted whole, unlike e-mail and webhooks, where some keys are
  // still checked.
  if (!s.enabled) return result::ok();
  if (s.port == 0) return fail("snmp: port must be 1..65535");
  if (s.community.empty()) return fail("snmp: read community is required");  // spaces count as content
  return result::ok();
}

// The whole Config is needed because the last rule reads `store`, which lies outside the alarm
// sections. Each step returns at once, so an e-mail error shows up only after the alarm settings
// pass.
result::Status validate_alarms(const Config& config) {
  if (auto s = validate_alarm_settings(config.alarms); !s) return s;
  if (auto s = validate_email(config.email); !s) return s;
  if (auto s = validate_webhooks(config.webhooks); !s) return s;
  if (auto s = validate_snmp(config.snmp); !s) return s;
  if (!within(config.store.history_keep, 1u, 10000u)) return fail("store: history_keep must be 1..10000");
  return result::ok();
}

// Nothing here depends on `enabled`. The codec goes through codec::Codec::parse, so the accepted
// words are defined there, while encoder and profile are compared with the lists written here.
result::Status validate_clips(const ClipsConfig& c) {
  if (!codec::Codec::parse(c.codec)) {
    return fail(fmt::format("clips: unknown codec \"{}\" (h264|h265)", text::excerpt(c.codec)));
  }
  if (!one_of(c.encoder, {"auto", "software", "nvenc"})) return fail("clips: encoder must be auto|software|nvenc");
  if (!one_of(c.profile, {"baseline", "main", "high"})) return fail("clips: profile must be baseline|main|high");
  if (!within(c.bitrate_kbps, 100u, 200000u)) return fail("clips: bitrate must be 100..200000 kbps");
  if (!within(c.audio_bitrate_kbps, 16u, 512u)) return fail("clips: audio bitrate must be 16..512 kbps");
  if (!within(c.gop_seconds, 0.1f, 60.0f)) return fail("clips: gop_seconds must be 0.1..60");
  if (!within(c.max_seconds, 1.0, 3600.0)) return fail("clips: max_seconds must be 1..3600");
  // The field is unsigned, so 0 passes without a lower test and 100001 is the first value refused.
  if (c.max_files > 100000) return fail("clips: max_files must be 0..100000 (0 = no file-count cap)");
  // A blank value skips the URL test, so the key can be left empty.
  if (!text::blank(c.public_base_url) && !rules::http_url(c.public_base_url)) {
    return fail("clips: public_base_url must start with http:// or https://");
  }
  return result::ok();
}

// Of all these keys just the host depends on `enabled`. Ports, times and rows must be valid even
// when GPIO is off.
result::Status validate_gpio(const GpioConfig& g, const std::vector<std::uint32_t>& channel_ids) {
  if (g.enabled && text::blank(g.host)) return fail("gpio: the Livewire node's host is required");
  if (g.port == 0) return fail("gpio: port must be 1..65535 (LWRP listens on 93)");
  if (!within(g.poll_s, 0.05, 60.0)) return fail("gpio: poll_s must be 0.05..60");
  if (!within(g.keepalive_s, 1.0, 600.0)) return fail("gpio: keepalive_s must be 1..600");
  if (g.debounce_ms > 5000) return fail("gpio: debounce_ms must be 0..5000");
  if (!within(g.hysteresis_pct, 0.0, 50.0)) return fail("gpio: hysteresis_pct must be 0..50");
  if (!within(g.dump_lamp_s, 0.0, 60.0)) return fail("gpio: dump_lamp_s must be 0..60");
  // Messages count rows from 1, so index 0 is reported as "gpio: control row 1".
  for (std::size_t i = 0; i < g.inputs.size(); ++i) {
    const std::string label = fmt::format("gpio: control row {}", i + 1);
    if (auto s = validate_control_row(g.inputs[i], label, channel_ids); !s) return s;
  }
  for (std::size_t i = 0; i < g.outputs.size(); ++i) {
    const std::string label = fmt::format("gpio: lamp row {}", i + 1);
    if (auto s = validate_lamp_row(g.outputs[i], label, channel_ids); !s) return s;
  }
  // Holds the port and pin pairs claimed by enabled lamp rows. Two rows driving one pin could ask
  // it for different levels. Control rows are not entered, so several of them may watch the same
  // pin.
  std::set<std::pair<std::uint16_t, std::uint16_t>> driven;
  for (const auto& row : g.outputs) {
    if (!row.enabled) continue;
    // emplace reports false when the pair was already present. Two enabled rows for port 1, pin 0
    // give "1.0" in the message, and disabling either one clears it, because disabled rows never
    // enter the set.
    if (!driven.emplace(row.port, row.pin).second) {
      return fail(fmt::format("gpio: lamp pin {}.{} is already driven by another enabled row", row.port, row.pin));
    }
  }
  return result::ok();
}

// `data.enabled` is not consulted, so rows must be valid even when the section is off. Empty
// vectors skip their loops, and the default section therefore passes.
result::Status validate_data(const DataConfig& data, const std::vector<std::uint32_t>& channel_ids) {
  for (std::size_t i = 0; i < data.receivers.size(); ++i) {
    if (auto s = validate_receiver(data.receivers[i], i + 1, data.receivers); !s) return s;
  }
  for (std::size_t i = 0; i < data.senders.size(); ++i) {
    if (auto s = validate_sender(data.senders[i], i + 1, data); !s) return s;
  }
  for (std::size_t i = 0; i < data.routes.size(); ++i) {
    if (auto s = validate_route(data.routes[i], i + 1, data, channel_ids); !s) return s;
  }
  return result::ok();
}

}  // namespace quorvel::config
