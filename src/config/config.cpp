/*
 * Maps the configuration records to JSON and carries whole documents in and out. A loaded or sent
 * document first passes `migrate_doc`, which reshapes the single-channel layout and fills in
 * channel ids, and is then read through the record tables; a sent one is completed from the live
 * configuration before that. A peer's document is merged as JSON, with this machine's own settings
 * laid over it, and read back. Saving refuses numbers JSON cannot hold, then writes the file
 * atomically.
 */
#include "config/config.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace quorvel::config {

using record::field;

// The unnamed pointer only selects the overload by record type; its value is never used. The table
// is a function-local static, built on the first call and shared by later ones. The field names
// are also the JSON keys that the paths in `kMachineLocal` spell out: rename one here alone and
// its path no longer resolves, so a merge silently keeps the peer's value.
const record::Table<WebConfig>& record_table(const WebConfig*) {
  using R = WebConfig;
  static const record::Table<R> table{"WebConfig", {
      field("enabled", &R::enabled),
      field("bind", &R::bind),
      field("port", &R::port),
  }};
  return table;
}

const record::Table<TcpConfig>& record_table(const TcpConfig*) {
  using R = TcpConfig;
  static const record::Table<R> table{"TcpConfig", {
      field("enabled", &R::enabled),
      field("bind", &R::bind),
      field("port", &R::port),
      field("allow_list", &R::allow_list),
  }};
  return table;
}

const record::Table<ProcessConfig>& record_table(const ProcessConfig*) {
  using R = ProcessConfig;
  static const record::Table<R> table{"ProcessConfig", {
      field("priority", &R::priority),
      field("max_memory_mb", &R::max_memory_mb),
  }};
  return table;
}

// Only `reference` is listed in `kMachineLocal`; `lock_output` follows the peer in a merge.
const record::Table<ClockConfig>& record_table(const ClockConfig*) {
  using R = ClockConfig;
  static const record::Table<R> table{"ClockConfig", {
      field("reference", &R::reference),
      field("lock_output", &R::lock_output),
  }};
  return table;
}

const record::Table<WatchdogConfig>& record_table(const WatchdogConfig*) {
  using R = WatchdogConfig;
  static const record::Table<R> table{"WatchdogConfig", {
      field("enabled", &R::enabled),
      field("check_s", &R::check_s),
      field("stall_s", &R::stall_s),
      field("backoff_s", &R::backoff_s),
      field("max_restarts_per_hour", &R::max_restarts_per_hour),
  }};
  return table;
}

const record::Table<LoggingConfig>& record_table(const LoggingConfig*) {
  using R = LoggingConfig;
  static const record::Table<R> table{"LoggingConfig", {
      field("file", &R::file),
      field("dir", &R::dir),
      field("level", &R::level),
      field("max_mb", &R::max_mb),
      field("keep", &R::keep),
      field("stats_interval_s", &R::stats_interval_s),
  }};
  return table;
}

const record::Table<AuditConfig>& record_table(const AuditConfig*) {
  using R = AuditConfig;
  static const record::Table<R> table{"AuditConfig", {field("keep_months", &R::keep_months)}};
  return table;
}

const record::Table<StoreConfig>& record_table(const StoreConfig*) {
  using R = StoreConfig;
  static const record::Table<R> table{"StoreConfig", {field("history_keep", &R::history_keep)}};
  return table;
}

const record::Table<NdiNetworkConfig>& record_table(const NdiNetworkConfig*) {
  using R = NdiNetworkConfig;
  static const record::Table<R> table{"NdiNetworkConfig", {
      field("discovery", &R::discovery),
      field("recv_groups", &R::recv_groups),
      field("send_groups", &R::send_groups),
      field("extra_ips", &R::extra_ips),
      field("adapters", &R::adapters),
      field("rudp_send", &R::rudp_send),
      field("rudp_recv", &R::rudp_recv),
      field("tcp_send", &R::tcp_send),
      field("tcp_recv", &R::tcp_recv),
      field("unicast_send", &R::unicast_send),
      field("unicast_recv", &R::unicast_recv),
      field("multicast_send", &R::multicast_send),
      field("multicast_recv", &R::multicast_recv),
      field("multicast_ttl", &R::multicast_ttl),
      field("multicast_netmask", &R::multicast_netmask),
      field("multicast_netprefix", &R::multicast_netprefix),
      field("multicast_recv_subnets", &R::multicast_recv_subnets),
      field("advanced", &R::advanced),
  }};
  return table;
}

// Every field here is also listed in `kMachineLocal`, so a merge leaves this machine's redundancy
// settings as they were. A new field needs its own path there, or the peer's value replaces the
// local one.
const record::Table<RedundancyConfig>& record_table(const RedundancyConfig*) {
  using R = RedundancyConfig;
  static const record::Table<R> table{"RedundancyConfig", {
      field("role", &R::role),
      field("primary_url", &R::primary_url),
      field("token", &R::token),
      field("poll_s", &R::poll_s),
      field("takeover_after_s", &R::takeover_after_s),
      field("grace_days", &R::grace_days),
      field("suppress_external_outputs", &R::suppress_external_outputs),
      field("ndi_name_suffix", &R::ndi_name_suffix),
      field("instance_name", &R::instance_name),
  }};
  return table;
}

const record::Table<UserRec>& record_table(const UserRec*) {
  using R = UserRec;
  static const record::Table<R> table{"UserRec", {
      field("name", &R::name),
      field("password_hash", &R::password_hash),
      field("role", &R::role),
      field("must_change_password", &R::must_change_password),
  }};
  return table;
}

const record::Table<ApiClientRec>& record_table(const ApiClientRec*) {
  using R = ApiClientRec;
  static const record::Table<R> table{"ApiClientRec", {
      field("id", &R::id),
      field("label", &R::label),
      field("secret_hash", &R::secret_hash),
      field("role", &R::role),
      field("created", &R::created),
  }};
  return table;
}

const record::Table<OidcConfig>& record_table(const OidcConfig*) {
  using R = OidcConfig;
  static const record::Table<R> table{"OidcConfig", {
      field("enabled", &R::enabled),
      field("issuer", &R::issuer),
      field("client_id", &R::client_id),
      field("client_secret", &R::client_secret),
      field("role_claim", &R::role_claim),
  }};
  return table;
}

// `Config::from_sent` fills missing keys of this record one by one from the live configuration,
// but goes no deeper: an `oidc` object that was sent is taken as sent, even when some of its keys
// are missing.
const record::Table<AuthConfig>& record_table(const AuthConfig*) {
  using R = AuthConfig;
  static const record::Table<R> table{"AuthConfig", {
      field("enabled", &R::enabled),
      field("session_hours", &R::session_hours),
      field("users", &R::users),
      field("api_clients", &R::api_clients),
      field("tcp_token", &R::tcp_token),
      field("oidc", &R::oidc),
  }};
  return table;
}

// Apart from `id` and `name`, the keys are those of `kLegacySections`, which is why `migrate_doc`
// can move the old top-level sections into a channel unchanged.
const record::Table<ChannelConfig>& record_table(const ChannelConfig*) {
  using R = ChannelConfig;
  static const record::Table<R> table{"ChannelConfig", {
      field("id", &R::id),
      field("name", &R::name),
      field("ndi", &R::ndi),
      field("encoder", &R::encoder),
      field("video", &R::video),
      field("audio", &R::audio),
      field("ts", &R::ts),
      field("srt", &R::srt),
      field("decoder", &R::decoder),
      field("delay", &R::delay),
      field("scte", &R::scte),
  }};
  return table;
}

const record::Table<Config>& record_table(const Config*) {
  using R = Config;
  static const record::Table<R> table{"Config", {
      field("channels", &R::channels),
      field("clock", &R::clock),
      field("web", &R::web),
      field("tcp", &R::tcp),
      field("process", &R::process),
      field("ndi_network", &R::ndi_network),
      field("logging", &R::logging),
      field("audit", &R::audit),
      field("auth", &R::auth),
      field("alarms", &R::alarms),
      field("email", &R::email),
      field("webhooks", &R::webhooks),
      field("snmp", &R::snmp),
      field("store", &R::store),
      field("clips", &R::clips),
      field("redundancy", &R::redundancy),
      field("watchdog", &R::watchdog),
      field("gpio", &R::gpio),
      field("data", &R::data),
  }};
  return table;
}

// ---- Channel record

ChannelConfig ChannelConfig::make(std::uint32_t id) {
  ChannelConfig c;
  c.id = id;
  c.name = fmt::format("Channel {}", id);
  // Id 0 borrows the numbers of channel 1 for its service id, ports and NDI names, while `id` and
  // `name` keep the 0. The 64-bit type lets the port sums below be formed in full before they are
  // narrowed.
  const std::uint64_t n = id == 0 ? 1 : id;
  // Ids of 5655 and more overflow the 16-bit ports: the low 16 bits are kept,
  // and validation judges what is stored.
  c.ts.service_id = static_cast<std::uint16_t>(n);
  // Steps of 10 keep the channels apart: channel 1 gets 9001 here and 9002 for its decoder,
  // channel 2 gets 9011 and 9012. For id 5655 the sum is 65541, which is stored as 5.
  c.srt.port = static_cast<std::uint16_t>(8991 + 10 * n);
  c.decoder.srt.port = static_cast<std::uint16_t>(8992 + 10 * n);
  c.delay.ndi_name = fmt::format("quorvel delay {}", n);
  c.decoder.ndi_name = fmt::format("quorvel decoder {}", n);
  return c;
}

std::string ChannelConfig::label() const {
  // Trimming affects only the label, not the stored name; a name of nothing but blanks gives the
  // plain "channel 3" form without brackets.
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fmt::format("channel {}", id);
  return fmt::format("channel {} ({})", id, text::excerpt(trimmed));
}

std::string no_channel(std::uint32_t id, const std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return fmt::format("no channel {} — this process has none", id);
  return fmt::format("no channel {} — this process has {}", id, fmt::join(ids, ", "));
}

// ---- Lookups

result::Result<const ChannelConfig*> Config::channel(std::uint32_t id) const {
  // The first channel with the id wins if there are duplicates. The pointer leads into `channels`,
  // so it must not be kept across a change to that list or beyond the life of this Config.
  for (const auto& c : channels) {
    if (c.id == id) return &c;
  }
  return result::Error(no_channel(id, channel_ids()));
}

result::Result<ChannelConfig*> Config::channel_mut(std::uint32_t id) {
  for (auto& c : channels) {
    if (c.id == id) return &c;
  }
  return result::Error(no_channel(id, channel_ids()));
}

std::vector<std::uint32_t> Config::channel_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(channels.size());
  for (const auto& c : channels) ids.push_back(c.id);
  return ids;
}

result::Result<std::uint32_t> Config::next_channel_id() const {
  if (channels.empty()) return 1u;
  // Counts up from the highest id and does not reuse gaps: ids 1, 2 and 7 give 8. This differs
  // from `fill_channel_ids`, which takes the lowest free id.
  std::uint32_t highest = 0;
  for (const auto& c : channels) highest = std::max(highest, c.id);
  // Checked before the addition, because an unsigned `highest + 1` would wrap around to 0.
  if (highest == std::numeric_limits<std::uint32_t>::max()) {
    return result::Error(fmt::format("no channel id is left above channel {}, the largest there can be", highest));
  }
  return highest + 1;
}

// ---- Loading and migration

namespace {

constexpr const char* kLegacySections[] = {"ndi", "encoder", "video", "audio", "ts",
                                           "srt", "decoder", "delay", "scte"};

// A whole number, 1 or more, given as a JSON integer (no fraction, no
// exponent).
bool positive_integer(const json::Value& v) {
  // Unsigned is tested first because the library's `is_number_integer` is true for unsigned values
  // as well, and one above the signed 64-bit range would come out wrong if read as signed.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 1;
  return false;
}

// Gives each channel object without a usable id the lowest free one; with
// `keep_given`, only those without an id at all.
void fill_channel_ids(json::Value& channels, bool keep_given) {
  // All given ids are collected before any is handed out, so an early channel cannot take an id
  // that a later one already holds. With the ids missing, 1, missing, the first channel gets 2 and
  // the third gets 3. Ids given twice are left as they are.
  std::set<std::uint64_t> used;
  for (const auto& c : channels) {
    if (!c.is_object()) continue;
    const auto id = c.find("id");
    if (id != c.end() && positive_integer(*id)) used.insert(id->get<std::uint64_t>());
  }
  std::uint64_t candidate = 1;
  for (auto& c : channels) {
    if (!c.is_object()) continue;
    const auto id = c.find("id");
    // With `keep_given`, an unusable id such as 0 or a string stays in the document instead of
    // being replaced by a number the sender did not choose.
    if (id != c.end() && (keep_given || positive_integer(*id))) continue;
    while (used.count(candidate) != 0) ++candidate;
    c["id"] = candidate;
    // Moving past the id just given is what keeps it from being given again, since it is not added
    // to `used`.
    ++candidate;
  }
}

}  // namespace

// Edits the document in place and returns true only when an old top-level section was moved into a
// channel. An id filled in or an empty channel created does not count.
bool migrate_doc(json::Value& value, bool keep_given_ids) {
  if (!value.is_object()) return false;
  bool migrated = false;
  const auto channels = value.find("channels");
  if (channels != value.end() && channels->is_array()) {
    // A channel array takes precedence: old sections beside it are dropped, not merged into a
    // channel, and the result stays false.
    for (const char* key : kLegacySections) value.erase(key);
  } else {
    // Reached when `channels` is missing or is not an array; in the second case the value is
    // overwritten below. Even `{}` ends up with one channel, which then holds only its id and
    // name.
    json::Value channel = json::Value::object();
    for (const char* key : kLegacySections) {
      const auto it = value.find(key);
      if (it == value.end()) continue;
      migrated = true;
      // The value is moved out before the erase, which would destroy it and end the iterator.
      channel[key] = std::move(*it);
      value.erase(it);
    }
    channel["id"] = 1u;
    channel["name"] = "Channel 1";
    json::Value list = json::Value::array();
    list.push_back(std::move(channel));
    value["channels"] = std::move(list);
  }
  fill_channel_ids(value["channels"], keep_given_ids);
  return migrated;
}

result::Result<Config> Config::read_value(const json::Value& value) {
  return record::from_value<Config>(value);
}

namespace {

result::Result<Config> migrated_read(json::Value value, bool keep_given_ids) {
  const bool migrated = migrate_doc(value, keep_given_ids);
  auto config = Config::read_value(value);
  // Logged only after a successful read, so a document that is refused does not also claim to have
  // been loaded.
  if (config && migrated) {
    spdlog::info(
        "config: single-channel document loaded as channel 1 ({} channel(s)); the next save "
        "writes the `channels` shape",
        config->channels.size());
  }
  return config;
}

}  // namespace

// Unusable channel ids are replaced here, whereas `from_sent` passes true and keeps whatever id
// was sent.
result::Result<Config> Config::from_value(json::Value value) { return migrated_read(std::move(value), false); }

result::Result<Config> Config::from_sent(json::Value value, const Config& live) {
  // The record reader would take an array for the root as its members in
  // order, so `[]` would pass as a whole document of defaults.
  if (!value.is_object()) return json::invalid_type(value, "a JSON object");
  // What the sender left out stays as it is live rather than falling back
  // to a default: `{}`, or a script that sends only its channels, must not
  // turn access control off or erase the TCP token. Legacy channel sections
  // still make the channel list.
  const json::Value current = live.to_value();
  // If old sections were sent without a channel list, filling in the live `channels` would make
  // `migrate_doc` see an array and erase those sections. The loop below therefore leaves
  // `channels` out in that case.
  const bool legacy = std::any_of(std::begin(kLegacySections), std::end(kLegacySections),
                                  [&](const char* key) { return value.contains(key); });
  // Fills only whole top-level sections. One that was sent is not completed from the live values,
  // apart from `auth` below: {"web": {"port": 80}} does not pick up the live `web.bind`.
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (it.key() == "channels" && legacy) continue;
    if (!value.contains(it.key())) value[it.key()] = it.value();
  }
  // `auth` exists by now, because the loop above copied it from the live document if it was not
  // sent. One sent as something other than an object is left for the reader to judge.
  if (json::Value& auth = value["auth"]; auth.is_object()) {
    for (auto it = current["auth"].begin(); it != current["auth"].end(); ++it) {
      if (!auth.contains(it.key())) auth[it.key()] = it.value();
    }
  }
  return migrated_read(std::move(value), true);
}

result::Result<Config> Config::load(const std::string& path) {
  auto text = files::read_all(path);
  if (!text) return text.error();
  // Checked before parsing, so that a badly encoded file gets an error of its own.
  if (!json::valid_utf8(*text)) return result::Error("stream did not contain valid UTF-8");
  auto value = json::parse(*text);
  if (!value) return value.error();
  return from_value(std::move(*value));
}

// ---- Peer merge

namespace {

// The settings that belong to this machine, in the order they are applied.
// "channels[]." paths apply to every channel, matched by channel id.
constexpr const char* kMachineLocal[] = {
    "channels[].ndi.receiver_name",
    "channels[].video.encoder",
    "channels[].video.threads",
    "channels[].decoder.hw",
    "channels[].delay.max_memory_mb",
    "clock.reference",
    "web.enabled",
    "web.bind",
    "web.port",
    "process.max_memory_mb",
    "tcp.enabled",
    "tcp.bind",
    "tcp.port",
    "tcp.allow_list",
    "process.priority",
    "ndi_network.adapters",
    "logging.file",
    "logging.dir",
    "snmp.enabled",
    "snmp.bind",
    "snmp.port",
    "clips.dir",
    "clips.encoder",
    "clips.public_base_url",
    "redundancy.role",
    "redundancy.primary_url",
    "redundancy.token",
    "redundancy.poll_s",
    "redundancy.takeover_after_s",
    "redundancy.grace_days",
    "redundancy.suppress_external_outputs",
    "redundancy.ndi_name_suffix",
    "redundancy.instance_name",
    "gpio.enabled",
    "gpio.host",
    "gpio.port",
    "gpio.password",
    "gpio.device",
};

// Includes the final dot, so cutting off this prefix leaves a path that starts inside the channel,
// such as "video.encoder".
constexpr std::string_view kEveryChannel = "channels[].";

// The segments are views into `path`, whose text must outlive them. There is at least one, as an
// empty path gives one empty segment; `json_set` relies on this when it takes the last.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

// An array index: digits only, optionally led by one "+", within 64 bits.
std::optional<std::uint64_t> index_of(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value ends in 5, so with n at
    // 1844674407370955161 a final digit 5 still fits, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// One step down from `at` by `segment`, or null.
template <class V>
V* step(V* at, std::string_view segment) {
  // A segment that is not an index falls through to the null at the end, since an array is not an
  // object. In an object, digits are an ordinary key. `V` may be const, which lets `resolve` and
  // `json_set` share this step.
  if (at->is_array()) {
    if (const auto i = index_of(segment)) return *i < at->size() ? &(*at)[*i] : nullptr;
  }
  if (at->is_object()) {
    const auto it = at->find(segment);
    return it == at->end() ? nullptr : &*it;
  }
  return nullptr;
}

const json::Value* resolve(const json::Value& root, std::string_view path) {
  const json::Value* at = &root;
  for (const auto segment : split_path(path)) {
    at = step(at, segment);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A path that does not resolve in `from` leaves `to` untouched rather than writing null.
void copy_if_resolves(const json::Value& from, std::string_view from_path, json::Value& to,
                      std::string_view to_path) {
  if (const json::Value* v = resolve(from, from_path)) json_set(to, to_path, *v);
}

}  // namespace

void json_set(json::Value& root, std::string_view path, json::Value value) {
  const auto segments = split_path(path);
  json::Value* at = &root;
  // Walks to the parent of the last segment. Missing levels are not created: the call then returns
  // without a change or an error.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    at = step(at, segments[i]);
    if (at == nullptr) return;
  }
  const std::string_view last = segments.back();
  if (at->is_array()) {
    if (const auto i = index_of(last)) {
      // An index past the end is ignored, so an array never grows here; an object, below, does
      // gain a member it lacked.
      if (*i < at->size()) (*at)[*i] = std::move(value);
      return;
    }
  }
  if (at->is_object()) (*at)[std::string(last)] = std::move(value);
}

// Starts from the incoming document and overlays the local values, so whatever `kMachineLocal`
// does not list comes from the peer. That includes the channel list itself: a channel only this
// machine has is gone after the merge, and one only the peer has keeps the peer's values
// throughout.
result::Result<Config> Config::merge_synced(const Config& local, const Config& incoming) {
  const json::Value l = local.to_value();
  json::Value in = incoming.to_value();
  for (const std::string_view path : kMachineLocal) {
    if (!path.starts_with(kEveryChannel)) {
      copy_if_resolves(l, path, in, path);
      continue;
    }
    const std::string_view rest = path.substr(kEveryChannel.size());
    if (local.channels.empty() || incoming.channels.empty()) continue;
    for (std::size_t j = 0; j < incoming.channels.size(); ++j) {
      for (std::size_t i = 0; i < local.channels.size(); ++i) {
        // Channels are matched by id because their positions may differ. If id 3 is first here and
        // third at the peer, "channels.0.video.encoder" is copied to "channels.2.video.encoder".
        if (local.channels[i].id != incoming.channels[j].id) continue;
        copy_if_resolves(l, fmt::format("channels.{}.{}", i, rest), in,
                         fmt::format("channels.{}.{}", j, rest));
        break;
      }
    }
  }
  // Read directly rather than through `from_value`: both sides came from Config records, so there
  // is no old layout to migrate, and channel ids must not be reassigned.
  auto merged = read_value(in);
  if (!merged) return merged.error().wrap("config: the synced document cannot be read");
  return merged;
}

// ---- Writing

json::Value Config::to_value() const { return record::to_value(*this); }
std::string Config::to_compact() const { return record::to_text(*this, json::Layout::compact); }
std::string Config::to_pretty() const { return record::to_text(*this, json::Layout::pretty); }

result::Status Config::save(const std::string& path) const {
  // A float JSON cannot hold would be written as null, and the next load
  // would refuse the document: refuse it now, leaving the file as it was.
  if (auto finite = record::check_finite(*this); !finite) return finite;
  // The document holds passwords and tokens: a new file is its owner's alone.
  // A document reached through a symbolic link is replaced at the link's target.
  files::WriteOptions options;
  options.new_mode = 0600;
  options.follow_link = true;
  // Written in the indented layout; `load` parses either layout.
  return files::write_atomic(path, to_pretty(), options);
}

}  // namespace quorvel::config
