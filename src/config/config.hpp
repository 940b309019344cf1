// The configuration document: the root record, the process-wide site
// sections, the channel record and the document's loading and saving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "config/clock_ref.hpp"
#include "config/config_channel.hpp"
#include "config/config_notify.hpp"

namespace quorvel::config {

struct WebConfig {
  bool enabled = true;
  std::string bind = "0.0.0.0";
  std::uint16_t port = 8090;

  bool operator==(const WebConfig&) const = default;
};

struct TcpConfig {
  bool enabled = true;
  std::string bind = "0.0.0.0";
  std::uint16_t port = 9350;
  std::string allow_list;  // comma-separated peer addresses

  bool operator==(const TcpConfig&) const = default;
};

struct ProcessConfig {
  std::string priority = "high";  // "normal", "high" or "realtime"
  std::uint32_t max_memory_mb = 0;  // ceiling of all delay memory; 0: none

  bool operator==(const ProcessConfig&) const = default;
};

struct ClockConfig {
  clock::Reference reference = clock::Reference::monotonic;
  bool lock_output = false;

  bool operator==(const ClockConfig&) const = default;
};

struct WatchdogConfig {
  bool enabled = false;
  double check_s = 1.0;
  double stall_s = 10.0;
  double backoff_s = 5.0;
  std::uint32_t max_restarts_per_hour = 6;

  bool operator==(const WatchdogConfig&) const = default;
};

struct LoggingConfig {
  bool file = true;
  std::string dir;  // blank: "logs" beside the configuration file
  std::string level = "info";
  std::uint32_t max_mb = 10;
  std::uint32_t keep = 10;
  double stats_interval_s = 10.0;

  bool operator==(const LoggingConfig&) const = default;
};

struct AuditConfig {
  std::uint32_t keep_months = 12;

  bool operator==(const AuditConfig&) const = default;
};

struct StoreConfig {
  std::uint32_t history_keep = 50;

  bool operator==(const StoreConfig&) const = default;
};

struct NdiNetworkConfig {
  std::string discovery;    // comma-separated "ip[:port]"
  std::string recv_groups;  // comma-separated
  std::string send_groups;  // comma-separated
  std::string extra_ips;    // comma-separated
  std::string adapters;     // comma-separated
  std::optional<bool> rudp_send;
  std::optional<bool> rudp_recv;
  std::optional<bool> tcp_send;
  std::optional<bool> tcp_recv;
  std::optional<bool> unicast_send;
  std::optional<bool> unicast_recv;
  std::optional<bool> multicast_send;
  std::optional<bool> multicast_recv;
  std::optional<std::uint32_t> multicast_ttl;
  std::string multicast_netmask;
  std::string multicast_netprefix;
  std::string multicast_recv_subnets;  // comma-separated
  std::string advanced;                // a JSON document merged over the rest

  bool operator==(const NdiNetworkConfig&) const = default;
};

struct RedundancyConfig {
  std::string role = "standalone";  // "standalone", "primary" or "backup"
  std::string primary_url;
  std::string token;  // shared secret of the pair
  double poll_s = 5.0;
  double takeover_after_s = 30.0;
  double grace_days = 0.0;
  bool suppress_external_outputs = true;
  std::string ndi_name_suffix = " (Backup)";
  std::string instance_name;

  bool operator==(const RedundancyConfig&) const = default;
};

struct UserRec {
  std::string name;
  std::string password_hash;  // "pbkdf2-sha256$iterations$salt$key"
  std::string role;
  bool must_change_password = false;

  bool operator==(const UserRec&) const = default;
};

struct ApiClientRec {
  std::string id;
  std::string label;
  std::string secret_hash;
  std::string role;
  std::string created;

  bool operator==(const ApiClientRec&) const = default;
};

struct OidcConfig {
  bool enabled = false;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string role_claim = "groups";

  bool operator==(const OidcConfig&) const = default;
};

struct AuthConfig {
  bool enabled = false;
  double session_hours = 8.0;
  std::vector<UserRec> users;
  std::vector<ApiClientRec> api_clients;
  std::string tcp_token;
  OidcConfig oidc;

  bool operator==(const AuthConfig&) const = default;
};

// Most channels one process runs.
inline constexpr std::size_t kMaxChannels = 32;

// The copies of one channel's encode sections and of the document's clock
// that an encoder works on from its start; it has no JSON form.
struct EncoderSettings {
  NdiConfig ndi;
  VideoConfig video;
  AudioConfig audio;
  TsOutConfig ts;
  SrtConfig srt;
  ScteConfig scte;
  ClockConfig clock;
};

// One channel: its identity and the sections of its three blocks.
struct ChannelConfig {
  std::uint32_t id = 1;
  std::string name = "Channel 1";
  NdiConfig ndi;
  EncoderConfig encoder;
  VideoConfig video;
  AudioConfig audio;
  TsOutConfig ts;
  SrtConfig srt;
  DecoderConfig decoder;
  DelayConfig delay;
  ScteConfig scte;

  // A complete channel for `id`, with its own NDI output names, SRT ports and
  // TS service id derived from it.
  static ChannelConfig make(std::uint32_t id);

  // "channel 3 (Studio A)", or "channel 3" when the name is blank.
  std::string label() const;

  // Block checks: each answers the first broken rule as a short sentence.
  // The encode sections (video, audio, TS, PIDs, SRT output).
  static result::Status validate_encoder_settings(const ChannelConfig& channel);
  // An encoder start: an NDI source is chosen, then the encode sections.
  static result::Status validate_for_encode(const ChannelConfig& channel);
  // The decoder section; texts begin "decoder: ".
  static result::Status validate_decoder(const ChannelConfig& channel);
  // The delay section with its fill (no files opened), audio processing,
  // censor and depth maintenance; run when a delay starts.
  static result::Status validate_delay(const ChannelConfig& channel);
  // The numbers of that check alone (depth, memory limit, fade, censor and
  // maintenance ranges). With `stored`, a number it already holds passes.
  static result::Status validate_delay_ranges(const ChannelConfig& channel, const ChannelConfig* stored = nullptr);

  static EncoderSettings encoder_settings(const ChannelConfig& channel, const ClockConfig& clock);

  bool operator==(const ChannelConfig&) const = default;
};

// One SRT endpoint.
result::Status validate_srt(const SrtConfig& srt);
// The delay's depth maintenance; texts begin "delay maintain: ".
result::Status validate_maintain(const MaintainConfig& maintain);
// Its numeric rules alone; with `stored`, a number it already holds passes.
result::Status validate_maintain_ranges(const MaintainConfig& maintain, const MaintainConfig* stored = nullptr);
// A channel name: 1 to 24 letters, digits, spaces, "-", "_" or "." once trimmed.
result::Status validate_channel_name(std::string_view name);

// An account's role word: exactly "admin", "operator" or "viewer".
bool is_role_word(std::string_view word);
// The rule those words make, as refusals state it.
inline constexpr std::string_view kRoleRule = "role must be admin|operator|viewer";

// The text "no channel {} — this process has {}" for an id the document lacks.
std::string no_channel(std::uint32_t id, const std::vector<std::uint32_t>& ids);

// The whole configuration document.
struct Config {
  std::vector<ChannelConfig> channels{ChannelConfig{}};
  ClockConfig clock;
  WebConfig web;
  TcpConfig tcp;
  ProcessConfig process;
  NdiNetworkConfig ndi_network;
  LoggingConfig logging;
  AuditConfig audit;
  AuthConfig auth;
  AlarmsConfig alarms;
  EmailConfig email;
  WebhooksConfig webhooks;
  SnmpConfig snmp;
  StoreConfig store;
  ClipsConfig clips;
  RedundancyConfig redundancy;
  WatchdogConfig watchdog;
  GpioConfig gpio;
  DataConfig data;

  // The gate of every save and restore: the first broken rule of the whole
  // document, prefixed by its section or channel label. Opens the fill
  // images and clips the channels name.
  static result::Status validate(const Config& config);
  // The delay numbers that `config` sets or changes against `live` (channels
  // matched by id), by the rules of the delay's start: a number the live
  // channel already holds passes, so that only that delay's start refuses
  // it. Run on operator saves after `validate`.
  static result::Status validate_delay_edits(const Config& config, const Config& live);
  // The access rules alone (run by the account operations too).
  static result::Status validate_auth(const Config& config);
  // The redundancy and watchdog rules, then GPIO and data channels.
  static result::Status validate_redundancy(const Config& config);
  // The delay buffers of all channels against the process memory ceiling.
  static result::Status validate_capacity(const Config& config);

  // Reads the file: its text, then the JSON value, then the record.
  static result::Result<Config> load(const std::string& path);
  // Brings a value into the current shape (legacy single-channel documents,
  // missing channel ids) and reads the record from it.
  static result::Result<Config> from_value(json::Value value);
  // Reads the root record from a value as it stands, with no migration.
  static result::Result<Config> read_value(const json::Value& value);
  // Reads a document sent to replace `live`: as from_value, but the value
  // must be an object, a top-level section it leaves out (and a member it
  // leaves out of `auth`) keeps its live value, and a channel id that is
  // given stays as given (an id of 0 then meets the save's own check instead
  // of being replaced; a channel without an id still gets one).
  static result::Result<Config> from_sent(json::Value value, const Config& live);

  // Writes the pretty text to `path`, replacing the file only once the new
  // text is safely on disk.
  result::Status save(const std::string& path) const;

  json::Value to_value() const;      // members sorted by key
  std::string to_compact() const;    // no white space; also the HTTP body
  std::string to_pretty() const;     // the file's layout

  // The incoming document with this machine's own settings (listeners,
  // folders, hardware choices, the redundancy record, the GPIO node) taken
  // from `local`; channel settings are matched by channel id. Fails, rather
  // than hand back the incoming document with the peer's own redundancy
  // role, token and ports, when the merged document cannot be read.
  static result::Result<Config> merge_synced(const Config& local, const Config& incoming);

  result::Result<const ChannelConfig*> channel(std::uint32_t id) const;
  result::Result<ChannelConfig*> channel_mut(std::uint32_t id);
  std::vector<std::uint32_t> channel_ids() const;
  // 1 for an empty list, else the largest id plus one; an error when the
  // largest id is the last one there is.
  result::Result<std::uint32_t> next_channel_id() const;

  bool operator==(const Config&) const = default;
};

// Rewrites a document value in place into the channel-list shape and gives
// channels without a usable id one of their own (with `keep_given_ids`,
// only channels without an id member). Returns true when a legacy
// single-channel document was migrated.
bool migrate_doc(json::Value& value, bool keep_given_ids = false);

// Puts `value` at a dotted path ("a.b", "channels.0.name") of `root`. Steps
// only through existing objects and array elements; only the last member of
// an existing object can be added, and an array never grows. A path that
// leads nowhere drops the value.
void json_set(json::Value& root, std::string_view path, json::Value value);

const record::Table<WebConfig>& record_table(const WebConfig*);
const record::Table<TcpConfig>& record_table(const TcpConfig*);
const record::Table<ProcessConfig>& record_table(const ProcessConfig*);
const record::Table<ClockConfig>& record_table(const ClockConfig*);
const record::Table<WatchdogConfig>& record_table(const WatchdogConfig*);
const record::Table<LoggingConfig>& record_table(const LoggingConfig*);
const record::Table<AuditConfig>& record_table(const AuditConfig*);
const record::Table<StoreConfig>& record_table(const StoreConfig*);
const record::Table<NdiNetworkConfig>& record_table(const NdiNetworkConfig*);
const record::Table<RedundancyConfig>& record_table(const RedundancyConfig*);
const record::Table<UserRec>& record_table(const UserRec*);
const record::Table<ApiClientRec>& record_table(const ApiClientRec*);
const record::Table<OidcConfig>& record_table(const OidcConfig*);
const record::Table<AuthConfig>& record_table(const AuthConfig*);
const record::Table<ChannelConfig>& record_table(const ChannelConfig*);
const record::Table<Config>& record_table(const Config*);

}  // namespace quorvel::config
