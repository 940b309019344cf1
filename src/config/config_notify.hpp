// Notification and I/O sections of the configuration document: alarms,
// e-mail, webhooks, SNMP, clips, GPIO and automation data channels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace quorvel::config {

struct Config;

struct AlarmsConfig {
  bool enabled = true;
  double audio_silence_dbfs = -50.0;
  double audio_silence_s = 30.0;
  double audio_hysteresis_db = 6.0;
  double audio_restore_s = 5.0;
  double video_black_luma = 20.0;
  double video_frozen_motion = 0.25;
  double video_silence_s = 30.0;
  double video_restore_s = 5.0;
  double source_lost_s = 5.0;
  double srt_down_s = 10.0;
  double decoder_stall_s = 5.0;
  double depth_low_margin_s = 1.0;
  double depth_low_s = 30.0;
  double restore_s = 5.0;
  double notify_cooldown_s = 300.0;
  std::uint32_t history = 500;

  bool operator==(const AlarmsConfig&) const = default;
};

struct EmailConfig {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 587;
  std::string security = "starttls";
  std::string user;
  std::string password;
  std::string from;
  std::string to;  // recipients separated by ","
  std::string subject_prefix = "[quorvel]";
  bool notify_restored = true;

  bool operator==(const EmailConfig&) const = default;
};

struct WebhooksConfig {
  bool enabled = false;
  std::string urls;  // URLs separated by ","
  std::string secret;
  std::uint32_t timeout_s = 10;
  std::uint32_t retries = 3;
  bool notify_restored = true;

  bool operator==(const WebhooksConfig&) const = default;
};

struct SnmpConfig {
  bool enabled = false;
  std::string bind = "0.0.0.0";
  std::uint16_t port = 161;
  std::string community = "trovek";
  std::string write_community;
  std::string trap_receiver;
  std::string trap_community = "trovek";

  bool operator==(const SnmpConfig&) const = default;
};

struct ClipsConfig {
  bool enabled = true;
  std::string dir;
  std::uint32_t max_files = 200;
  std::uint32_t max_total_mb = 2048;
  std::uint32_t keep_days = 30;
  double max_seconds = 120.0;
  std::string codec = "h264";
  std::string encoder = "software";
  std::string profile = "baseline";
  std::uint32_t bitrate_kbps = 6000;
  float gop_seconds = 1.0f;
  std::uint32_t audio_bitrate_kbps = 128;
  bool alert_email = true;
  bool alert_webhook = true;
  std::string public_base_url;

  bool operator==(const ClipsConfig&) const = default;
};

// One control row of `gpio.inputs`: a pin change on one of the node's GPO
// ports triggers a delay action on a channel.
struct GpioInput {
  bool enabled = true;
  std::uint16_t port = 1;         // counted from 1
  std::uint16_t pin = 0;          // counted from 0: 0..4
  std::string edge = "LOW";       // "LOW", "HIGH" or "BOTH"
  std::string kind = "any";       // "any" or "video"
  std::string action = "dump";    // a `gpio::Action` word
  std::uint16_t channel = 1;
  double seconds = 0.0;           // dump only: 0 = the channel's dump size
  std::string holder;             // lock only: blank = the pin label

  bool operator==(const GpioInput&) const = default;
};

// One lamp row of `gpio.outputs`: a pin of one of the node's GPI ports shows
// a channel's state.
struct GpioOutput {
  bool enabled = true;
  std::uint16_t port = 1;         // counted from 1
  std::uint16_t pin = 0;          // counted from 0: 0..4
  std::string kind = "any";       // "any" or "video"
  std::string lamp = "inDelay";   // a `gpio::Lamp` name
  std::uint16_t channel = 1;
  std::string mode = "held";      // "held" or "pulse"
  std::uint32_t pulse_ms = 100;
  std::string active_level = "low";    // "low" or "high"
  std::string resting_level = "high";  // must differ from active_level
  double threshold_s = 0.0;       // "depthReached" only: 0 = the target depth

  bool operator==(const GpioOutput&) const = default;
};

struct GpioConfig {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 93;
  std::string password;
  std::string device = "lwrp";
  double poll_s = 1.0;
  std::uint32_t debounce_ms = 50;
  double hysteresis_pct = 2.0;
  double dump_lamp_s = 2.0;
  double keepalive_s = 30.0;
  std::vector<GpioInput> inputs;
  std::vector<GpioOutput> outputs;

  bool operator==(const GpioConfig&) const = default;
};

// One row of `data.receivers`: where automation data arrives.
struct DataReceiverCfg {
  std::string name;
  std::string kind = "tcp_server";  // "tcp_server", "tcp_client" or "udp_server"
  std::string host;                 // tcp_client: where to dial
  std::uint16_t port = 0;
  std::string bind;                 // servers: blank = every interface
  std::string framing = "raw";      // "raw" or "lines"
  std::string on_connect;           // tcp_client: written after connecting (escapes)
  std::string keep_alive;           // tcp_client: written every keep_alive_s (escapes)
  std::uint32_t keep_alive_s = 60;
  bool enabled = true;

  bool operator==(const DataReceiverCfg&) const = default;
};

// One row of `data.senders`: where automation data leaves.
struct DataSenderCfg {
  std::string name;
  std::string kind = "tcp_client";  // "tcp_client", "tcp_server", "udp" or "receiver"
  std::string host;                 // tcp_client and udp: the destination
  std::uint16_t port = 0;
  std::string bind;                 // tcp_server and udp: blank = every interface
  std::string receiver;             // receiver: whose connections to write back through
  std::string init;                 // tcp kinds: written after each connection (escapes)
  bool append_newline = true;
  bool enabled = true;

  bool operator==(const DataSenderCfg&) const = default;
};

// One row of `data.routes`: carries a receiver's messages to senders, at once
// or through a channel's delay.
struct DataRouteCfg {
  std::string name;
  std::string receiver;
  std::uint32_t channel = 1;        // the delay that carries the messages
  bool delayed = true;
  std::vector<std::string> sends;   // sender names, in order
  bool enabled = true;

  bool operator==(const DataRouteCfg&) const = default;
};

struct DataConfig {
  bool enabled = false;
  std::vector<DataReceiverCfg> receivers;
  std::vector<DataSenderCfg> senders;
  std::vector<DataRouteCfg> routes;

  bool operator==(const DataConfig&) const = default;
};

const record::Table<AlarmsConfig>& record_table(const AlarmsConfig*);
const record::Table<EmailConfig>& record_table(const EmailConfig*);
const record::Table<WebhooksConfig>& record_table(const WebhooksConfig*);
const record::Table<SnmpConfig>& record_table(const SnmpConfig*);
const record::Table<ClipsConfig>& record_table(const ClipsConfig*);
const record::Table<GpioInput>& record_table(const GpioInput*);
const record::Table<GpioOutput>& record_table(const GpioOutput*);
const record::Table<GpioConfig>& record_table(const GpioConfig*);
const record::Table<DataReceiverCfg>& record_table(const DataReceiverCfg*);
const record::Table<DataSenderCfg>& record_table(const DataSenderCfg*);
const record::Table<DataRouteCfg>& record_table(const DataRouteCfg*);
const record::Table<DataConfig>& record_table(const DataConfig*);

// ---- Validation of these sections
//
// Each returns success or the first broken rule as one English sentence
// with its section's prefix; none changes the document.

// The `alarms` step of document validation: the alarm settings, e-mail,
// webhook and SNMP rules, then `store.history_keep`, in that order.
result::Status validate_alarms(const Config& config);

// The parts of the `alarms` step, each a section's own rules.
result::Status validate_alarm_settings(const AlarmsConfig& alarms);
result::Status validate_email(const EmailConfig& email);
result::Status validate_webhooks(const WebhooksConfig& webhooks);
result::Status validate_snmp(const SnmpConfig& snmp);

result::Status validate_clips(const ClipsConfig& clips);

// The section keys, then every control row, every lamp row and the lamp
// pins; rows must name one of `channel_ids`.
result::Status validate_gpio(const GpioConfig& gpio, const std::vector<std::uint32_t>& channel_ids);

// Receivers, then senders, then routes; delayed routes must ride one of
// `channel_ids`.
result::Status validate_data(const DataConfig& data, const std::vector<std::uint32_t>& channel_ids);

}  // namespace quorvel::config
