/*
 * Describes the alarm, notification, clip, GPIO and data-routing settings as tables, one per
 * struct, of key strings paired with member pointers. The overloads differ only in the type of
 * their unnamed pointer argument, which selects the table and is never read. The first call builds
 * the table while other threads asking for it wait, and later calls return the same object. Key
 * and member are tied together by the entry alone: renaming a member leaves its key as it was, and
 * a member without an entry is unknown to the table.
 */
#include "config_notify.hpp"

#include "record.hpp"

namespace quorvel::config {

// Keys and members are matched by hand. `audio_silence_s` and `audio_restore_s` read much alike,
// and if their types agree, exchanged pointers would compile and silently swap the two settings.
const record::Table<AlarmsConfig>& record_table(const AlarmsConfig*) {
  using R = AlarmsConfig;
  // `audio_restore_s`, `video_restore_s` and the plain `restore_s` are bound to three different
  // members; nothing in the table makes one stand in for another.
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

// `enabled`, `host`, `port` and `password` are keys of GpioConfig too. They do not clash, because
// each table holds pointers into its own struct.
const record::Table<EmailConfig>& record_table(const EmailConfig*) {
  using R = EmailConfig;
  // If building the table throws, the static counts as not initialised and the next call builds it
  // again.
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

// `notify_restored` is also a key of EmailConfig, but each struct has its own member, so the two
// channels of notification are set apart from each other.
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

// `community`, `write_community` and `trap_community` are separate entries, and none takes its
// value from another here.
const record::Table<SnmpConfig>& record_table(const SnmpConfig*) {
  using R = SnmpConfig;
  // No entry carries a default or a permitted range: a table built here says where a value lives,
  // not what it may be.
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

// `alert_email` and `alert_webhook` are members of this struct, distinct from the `enabled`
// members of EmailConfig and WebhooksConfig; no entry links them.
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

// Unlike GpioOutput, this table has no `enabled` key, so a single input has no switch of its own
// among these entries.
const record::Table<GpioInput>& record_table(const GpioInput*) {
  using R = GpioInput;
  static const record::Table<R> table{"GpioInput", {
      record::field("port", &R::port),
      record::field("pin", &R::pin),
      record::field("channel", &R::channel),
      record::field("edge", &R::edge),
      record::field("action", &R::action),
      record::field("kind", &R::kind),
      record::field("seconds", &R::seconds),
  }};
  return table;
}

// `active_level` and `resting_level` are listed side by side as independent values; neither is
// worked out as the opposite of the other here.
const record::Table<GpioOutput>& record_table(const GpioOutput*) {
  using R = GpioOutput;
  static const record::Table<R> table{"GpioOutput", {
      record::field("enabled", &R::enabled),
      record::field("port", &R::port),
      record::field("pin", &R::pin),
      record::field("channel", &R::channel),
      record::field("lamp", &R::lamp),
      record::field("mode", &R::mode),
      record::field("active_level", &R::active_level),
      record::field("resting_level", &R::resting_level),
      record::field("kind", &R::kind),
      record::field("pulse_ms", &R::pulse_ms),
      record::field("threshold_s", &R::threshold_s),
  }};
  return table;
}

// The `port` of this struct is a different member from the `port` in GpioInput and in GpioOutput,
// so a change to one key must not be carried over to the others by a plain text replacement.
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

// The key is `keep_alive_s` here but `keepalive_s` in GpioConfig. The strings differ, so the
// spelling of one does not match the other.
const record::Table<DataReceiverCfg>& record_table(const DataReceiverCfg*) {
  using R = DataReceiverCfg;
  static const record::Table<R> table{"DataReceiverCfg", {
      record::field("name", &R::name),
      record::field("kind", &R::kind),
      record::field("host", &R::host),
      record::field("port", &R::port),
      record::field("framing", &R::framing),
      record::field("keep_alive_s", &R::keep_alive_s),
      record::field("enabled", &R::enabled),
  }};
  return table;
}

// Shares five keys with DataReceiverCfg, but has `receiver` in place of `framing` and
// `keep_alive_s`.
const record::Table<DataSenderCfg>& record_table(const DataSenderCfg*) {
  using R = DataSenderCfg;
  static const record::Table<R> table{"DataSenderCfg", {
      record::field("name", &R::name),
      record::field("kind", &R::kind),
      record::field("host", &R::host),
      record::field("port", &R::port),
      record::field("receiver", &R::receiver),
      record::field("enabled", &R::enabled),
  }};
  return table;
}

// Routes, receivers, senders and DataConfig each have an `enabled` member of their own; these
// tables do not combine them.
const record::Table<DataRouteCfg>& record_table(const DataRouteCfg*) {
  using R = DataRouteCfg;
  static const record::Table<R> table{"DataRouteCfg", {
      record::field("name", &R::name),
      record::field("receiver", &R::receiver),
      record::field("sends", &R::sends),
      record::field("channel", &R::channel),
      record::field("delayed", &R::delayed),
      record::field("enabled", &R::enabled),
  }};
  return table;
}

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

}  // namespace quorvel::config
