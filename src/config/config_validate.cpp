// Validation of the configuration document: the whole-document gate of every
// save and restore, and the block checks run when a block starts.
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/record.hpp"
#include "base/rules.hpp"
#include "base/text.hpp"
#include "config/audio_settings.hpp"
#include "config/censor_rules.hpp"
#include "config/config.hpp"
#include "config/fill_rules.hpp"

namespace quorvel::config {
namespace {

using result::Status;

using rules::fail;
using rules::http_url;
using rules::newly_outside;
using rules::one_of;
using rules::within;

// True when the text holds a white-space character (Unicode sense).
bool has_white_space(std::string_view s) {
  // The loop header has no increment because U8_NEXT reads one code point and moves `i` past its
  // bytes. Adding one would skip characters.
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    U8_NEXT(s.data(), i, s.size(), c);
    // U8_NEXT gives a negative value for malformed UTF-8, and such bytes are passed over. The ICU
    // property also covers characters outside ASCII, such as the no-break space U+00A0.
    if (c >= 0 && u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// Takes the whole channel because the SCTE PID must differ from the PIDs in `c.ts`. Words,
// tolerance, tier and null interval are checked even when SCTE is off, pid and pre-roll only when
// it is on.
Status validate_scte(const ChannelConfig& c) {
  const ScteConfig& s = c.scte;
  if (!one_of(s.absolute_action, {"drop", "pass"})) return fail("scte: absolute_action must be drop|pass");
  if (!within(s.absolute_tolerance_frames, 0, 300)) {
    return fail("scte: absolute_tolerance_frames must be 0..300");
  }
  // One unknown word rejects the whole list, and the message quotes that word.
  for (const auto& kind : text::split_list(s.block_kinds)) {
    if (!one_of(kind, {"out", "in", "cancel", "other"})) {
      return fail(fmt::format("scte: block_kinds has \"{}\" (out|in|cancel|other)", text::excerpt(kind)));
    }
  }
  // The largest 12-bit value is 2^12 - 1 = 4095, so 4096 would not fit the field.
  if (!within(s.tier, 0, 4095)) return fail("scte: tier is 12 bits (0..4095)");
  // Zero skips the range test: 0 passes, while 50 is refused.
  if (s.null_interval_ms != 0 && !within(s.null_interval_ms, 100, 30000)) {
    return fail("scte: null_interval_ms must be 0 (off) or 100..30000");
  }
  if (s.enabled) {
    if (!within(s.pid, 32, 8186)) return fail("scte: pid must be 32..8186");
    // A PID identifies one stream within a transport stream, so sharing one would mix SCTE data
    // with other packets. With video on PID 256, an SCTE pid of 256 is refused.
    if (s.pid == c.ts.video_pid || s.pid == c.ts.audio_pid || s.pid == c.ts.pmt_pid) {
      return fail(fmt::format("scte: pid {} collides with the video, audio or PMT PID", s.pid));
    }
    // Floor and ceiling are separate tests so that a low value is explained by the notice rule:
    // 3999 fails here, 4000 and 60000 pass both.
    if (s.pre_roll_ms < 4000) {
      return fail(fmt::format("scte: pre_roll_ms must be >= {} (the SCTE-35 notice floor)", 4000));
    }
    if (s.pre_roll_ms > 60000) return fail("scte: pre_roll_ms must be <= 60000");
  }
  return result::ok();
}

// One channel's sections, after its id; the caller adds the label.
Status validate_channel(const ChannelConfig& c) {
  // The order decides which error shows first. validate_encoder_settings also has to precede
  // validate_scte, so that the video, audio and PMT PIDs are known to be distinct and in range
  // when the SCTE PID is compared with them. The delay's source, output name and numbers are not
  // judged here; validate_delay does that.
  if (auto s = validate_channel_name(c.name); !s) return s;
  if (auto s = ChannelConfig::validate_encoder_settings(c); !s) return s;
  if (auto s = ChannelConfig::validate_decoder(c); !s) return s;
  if (auto s = validate_scte(c); !s) return s;
  // The disk checks are passed in here, while validate_delay calls the same function without them.
  if (auto s = fill::check(c.delay.fill, &fill::disk_checks()); !s) return s;
  if (auto s = c.delay.audio_processing.validate("delay"); !s) return s;
  return c.audio.processing.validate("encoder");
}

std::string owner(const ChannelConfig& c, std::string_view word) {
  return fmt::format("{}'s {}", c.label(), word);
}

// Compares names across all channels and also between the two outputs of one channel, whether or
// not those outputs are in use. Config::validate caps the number of channels first, which keeps
// the nested search short.
Status unique_output_names(const Config& config) {
  struct Taken {
    std::string key;
    std::string owner;
  };
  std::vector<Taken> taken;
  for (const auto& c : config.channels) {
    const std::pair<const std::string*, std::string_view> outputs[] = {
        {&c.delay.ndi_name, "delay output"}, {&c.decoder.ndi_name, "decoder output"}};
    for (const auto& [name, word] : outputs) {
      const std::string_view trimmed = text::trim(*name);
      // Blank names claim nothing, so several channels may leave the delay name empty. On the path
      // through Config::validate the decoder name cannot be blank here, because validate_decoder
      // has refused that already.
      if (trimmed.empty()) continue;
      // Trimming and lower-casing make " Studio A" and "studio a" collide. The message still shows
      // the name with its own capitals.
      const std::string key = text::ascii_lower(trimmed);
      for (const auto& t : taken) {
        if (t.key == key) {
          return fail(fmt::format(
              "channels: NDI output name \"{}\" is used by both {} and {} — every output name must be unique",
              text::excerpt(trimmed), t.owner, owner(c, word)));
        }
      }
      taken.push_back({key, owner(c, word)});
    }
  }
  return result::ok();
}

// Each channel has two SRT ends, and all of them go into one list. An encoder and a decoder both
// listening on 9000 collide even within the same channel.
Status unique_listener_ports(const Config& config) {
  std::vector<std::pair<std::uint16_t, std::string>> taken;
  for (const auto& c : config.channels) {
    const std::pair<const SrtConfig*, std::string_view> endpoints[] = {{&c.srt, "encoder"},
                                                                       {&c.decoder.srt, "decoder"}};
    for (const auto& [srt, word] : endpoints) {
      // A caller's port is the remote side's port, so callers are left out and two of them may use
      // the same number.
      if (srt->mode != "listener") continue;
      for (const auto& [port, who] : taken) {
        if (port == srt->port) {
          return fail(fmt::format(
              "channels: SRT listener port {} is used by both {} and {} — two sockets cannot bind one port",
              port, who, owner(c, word)));
        }
      }
      taken.emplace_back(srt->port, owner(c, word));
    }
  }
  return result::ok();
}

}  // namespace

// ---- Block checks

bool is_role_word(std::string_view word) { return one_of(word, {"admin", "operator", "viewer"}); }

// Works on the trimmed name, so outer spaces neither count towards the length nor save a name made
// of nothing else.
Status validate_channel_name(std::string_view name) {
  const std::string_view n = text::trim(name);
  if (n.empty()) return fail("name is required");
  std::size_t count = 0;
  bool allowed = true;
  // Counts code points, not bytes: "é" may take two bytes in UTF-8 but counts once, so 24 of them
  // pass the length rule.
  for (std::size_t i = 0; i < n.size();) {
    UChar32 c;
    U8_NEXT(n.data(), i, n.size(), c);
    ++count;
    // A malformed sequence marks the name as bad but does not end the loop. The count is therefore
    // complete, and the length message wins when both rules are broken.
    if (c < 0) {
      allowed = false;
      continue;
    }
    const auto type = u_charType(c);
    // Covers all three Unicode number categories, so "½" is accepted as well as 0 to 9. Letters of
    // any script pass through the alphabetic property.
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!(u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric || c == ' ' || c == '-' || c == '_' || c == '.')) {
      allowed = false;
    }
  }
  if (count > 24) return fail("name must be at most 24 characters");
  if (!allowed) return fail("name may use letters, digits, space and - _ . only");
  return result::ok();
}

// Serves both the encoder's and the decoder's SRT end, so its messages carry no section prefix.
// validate_decoder adds "decoder: " in front.
Status validate_srt(const SrtConfig& srt) {
  if (!one_of(srt.mode, {"caller", "listener"})) return fail("SRT mode must be caller|listener");
  if (srt.mode == "caller" && text::blank(srt.host)) return fail("SRT caller needs a host");
  if (srt.port == 0) return fail("SRT port must be 1..65535");
  if (!within(srt.latency_ms, 20, 8000)) return fail("SRT latency must be 20..8000 ms");
  // An empty passphrase skips the range. `size()` counts bytes, so a non-ASCII character uses up
  // more than one of the 79.
  if (!srt.passphrase.empty() && !within(static_cast<double>(srt.passphrase.size()), 10, 79)) {
    return fail("SRT passphrase must be 10..79 characters");
  }
  // These are the AES key sizes in bytes, for 128, 192 and 256 bits. The length is checked even
  // when no passphrase is set.
  if (srt.key_len != 16 && srt.key_len != 24 && srt.key_len != 32) return fail("SRT key length must be 16, 24 or 32");
  return result::ok();
}

// Both the save path and validate_for_encode use this, so a missing NDI source must not be refused
// here.
Status ChannelConfig::validate_encoder_settings(const ChannelConfig& c) {
  const VideoConfig& v = c.video;
  if (!one_of(v.codec, {"h264", "h265"})) return fail("video codec must be h264|h265");
  if (!one_of(v.encoder, {"auto", "software", "nvenc"})) return fail("video encoder must be auto|software|nvenc");
  if (!one_of(v.scan, {"auto", "progressive", "interlaced"})) {
    return fail("video scan must be auto|progressive|interlaced");
  }
  if (!within(v.bitrate_kbps, 100, 100000)) return fail("video bitrate must be 100..100000 kbit/s");
  if (!within(v.gop_seconds, 0.25, 10)) return fail("GOP must be 0.25..10 s");
  if (!one_of(v.profile, {"baseline", "main", "high"})) return fail("profile must be baseline|main|high");
  // With audio off its bitrate is not judged and enters the sum below as 0.
  if (c.audio.enabled && !within(c.audio.bitrate_kbps, 32, 320)) {
    return fail("audio bitrate must be 32..320 kbit/s");
  }
  const TsOutConfig& ts = c.ts;
  if (ts.transport_bitrate_kbps != 0) {
    const double audio = c.audio.enabled ? static_cast<double>(c.audio.bitrate_kbps) : 0.0;
    // The stream needs room for five percent on top of its content. Video at 6000 plus audio at
    // 128 gives 6128 * 1.05 = 6434.4, so a transport rate of 6434 fails. The message rounds up to
    // 6435, which would pass.
    const double needed = (static_cast<double>(v.bitrate_kbps) + audio) * 1.05;
    if (needed > static_cast<double>(ts.transport_bitrate_kbps)) {
      const double shown = std::min(std::ceil(needed), 4294967295.0);
      return fail(fmt::format(
          "transport bitrate {} kbit/s is below video + audio + 5 % ({} kbit/s) — the stream cannot hold CBR",
          ts.transport_bitrate_kbps, static_cast<std::uint64_t>(shown)));
    }
  }
  if (!within(ts.pcr_interval_ms, 10, 40)) return fail("PCR interval must be 10..40 ms (DVB requires <= 40 ms)");
  if (!within(ts.pat_pmt_interval_ms, 50, 500)) return fail("PAT/PMT interval must be 50..500 ms");
  // Tested before the range, so three PIDs that are all 0 are reported as not distinct.
  if (ts.video_pid == ts.audio_pid || ts.video_pid == ts.pmt_pid || ts.audio_pid == ts.pmt_pid) {
    return fail("PIDs must be distinct");
  }
  for (const auto pid : {ts.video_pid, ts.audio_pid, ts.pmt_pid}) {
    if (!within(pid, 32, 8186)) return fail("PIDs must be 32..8186");
  }
  return validate_srt(c.srt);
}

// Adds the one requirement that a saved channel may lack: validate_channel calls
// validate_encoder_settings directly and so accepts a channel with no source chosen.
Status ChannelConfig::validate_for_encode(const ChannelConfig& c) {
  if (text::blank(c.ndi.source)) return fail("choose an NDI source");
  return validate_encoder_settings(c);
}

Status ChannelConfig::validate_decoder(const ChannelConfig& c) {
  const DecoderConfig& d = c.decoder;
  if (auto s = validate_srt(d.srt); !s) return fail("decoder: " + s.error().text());
  if (text::blank(d.ndi_name)) return fail("decoder: NDI source name is required");
  if (!within(d.output_delay_ms, 0, 5000)) return fail("decoder: output delay must be 0..5000 ms");
  if (!one_of(d.hw, {"auto", "software", "nvdec"})) return fail("decoder: hw must be auto|software|nvdec");
  if (!one_of(d.timecode, {"synthesize", "pts"})) return fail("decoder: timecode must be synthesize|pts");
  return result::ok();
}

// `stored` is handed to newly_outside so that an edit can be judged against the values already
// held. validate_maintain calls this without a stored copy.
Status validate_maintain_ranges(const MaintainConfig& m, const MaintainConfig* stored) {
  using M = MaintainConfig;
  if (newly_outside(m, stored, &M::fill_after_ms, 0, 60000)) return fail("delay maintain: fill_after_ms must be 0..60000");
  if (newly_outside(m, stored, &M::catchup_max_ppm, 1, 200000)) {
    return fail("delay maintain: catchup_max_ppm must be 1..200000");
  }
  if (newly_outside(m, stored, &M::resync_s, 0, 600)) return fail("delay maintain: resync_s must be 0..600");
  return result::ok();
}

Status validate_maintain(const MaintainConfig& m) {
  if (!one_of(m.mode, {"hold", "drain"})) return fail("delay maintain: mode must be hold|drain");
  if (!one_of(m.catchup, {"none", "bounded", "free"})) return fail("delay maintain: catchup must be none|bounded|free");
  return validate_maintain_ranges(m);
}

namespace {

// The delay's own numbers: its depth, memory limit and fade.
Status delay_numbers(const DelayConfig& d, const DelayConfig* stored = nullptr) {
  using D = DelayConfig;
  if (newly_outside(d, stored, &D::depth_s, 0, 600)) return fail(kDepthRange);
  // Infinity as the upper end leaves just the floor of 256. The sum over all channels is limited
  // separately by validate_capacity.
  if (newly_outside(d, stored, &D::max_memory_mb, 256, std::numeric_limits<double>::infinity())) {
    return fail("delay: memory limit must be at least 256 MB");
  }
  if (newly_outside(d, stored, &D::fade_ms, 0, 5000)) return fail("delay: fade must be 0..5000 ms");
  return result::ok();
}

}  // namespace

// A null `stored` is legal. It makes `before` null, and the address of a nested section is taken
// only when `before` is set.
Status ChannelConfig::validate_delay_ranges(const ChannelConfig& c, const ChannelConfig* stored) {
  const DelayConfig* before = stored != nullptr ? &stored->delay : nullptr;
  if (auto s = delay_numbers(c.delay, before); !s) return s;
  if (auto s = censor::validate_ranges(c.delay.censor, before != nullptr ? &before->censor : nullptr); !s) return s;
  return validate_maintain_ranges(c.delay.maintain, before != nullptr ? &before->maintain : nullptr);
}

// Demands a source and an output name, which validate_channel lets stay blank. The numbers are
// checked without a stored copy, unlike in validate_delay_ranges.
Status ChannelConfig::validate_delay(const ChannelConfig& c) {
  const DelayConfig& d = c.delay;
  if (text::blank(d.source)) return fail("delay: choose a source");
  if (text::blank(d.ndi_name)) return fail("delay: NDI source name is required");
  if (auto s = delay_numbers(d); !s) return s;
  if (auto s = fill::check(d.fill); !s) return s;  // no files opened at start
  if (!one_of(d.timecode, {"passthrough", "synthesize"})) return fail("delay: timecode must be passthrough|synthesize");
  if (auto s = d.audio_processing.validate("delay"); !s) return s;
  if (auto s = censor::validate(d.censor); !s) return s;
  return validate_maintain(d.maintain);
}

// The values are bound by position, so their order must follow EncoderSettings. The clock comes in
// as a separate argument because it is not part of the channel.
EncoderSettings ChannelConfig::encoder_settings(const ChannelConfig& c, const ClockConfig& clock) {
  return EncoderSettings{c.ndi, c.video, c.audio, c.ts, c.srt, c.scte, clock};
}

// ---- Whole document

Status Config::validate_auth(const Config& config) {
  const AuthConfig& a = config.auth;
  if (!within(a.session_hours, 0.1, 8760)) return fail("auth: session_hours must be 0.1..8760");
  // Audit retention lies outside `auth` but is checked in this step, so its message has a prefix
  // of its own.
  if (config.audit.keep_months < 1) return fail("audit: keep_months must be at least 1");
  for (const auto& u : a.users) {
    // An empty name has to be caught here, because the loop below would run zero times and leave
    // it accepted. The limit of 64 counts bytes, which equals characters for the ASCII set
    // allowed.
    bool name_ok = !text::blank(u.name) && u.name.size() <= 64;
    for (char ch : u.name) {
      // Written as plain ranges, so the result does not depend on the locale as std::isalnum
      // would. The bytes of a non-ASCII letter fall outside them and are refused.
      const bool ascii_alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      if (!ascii_alnum && ch != '.' && ch != '_' && ch != '-' && ch != '@') name_ok = false;
    }
    if (!name_ok) {
      return fail(fmt::format("auth: user name '{}' must be 1..64 of letters, digits, . _ - @", text::excerpt(u.name)));
    }
    if (!is_role_word(u.role)) return fail(fmt::format("auth: user '{}': {}", text::excerpt(u.name), kRoleRule));
  }
  for (const auto& client : a.api_clients) {
    if (!is_role_word(client.role)) {
      return fail(fmt::format("auth: API client '{}': {}", text::excerpt(client.id), kRoleRule));
    }
  }
  // An empty token passes, since it holds no characters at all.
  if (has_white_space(a.tcp_token)) {
    return fail("auth: tcp_token cannot contain whitespace (it is one word on the AUTH line)");
  }
  // The OIDC keys may stay half filled while it is off.
  if (a.oidc.enabled) {
    if (!http_url(a.oidc.issuer)) return fail("auth.oidc: issuer must be an http(s) URL");
    if (text::blank(a.oidc.client_id)) return fail("auth.oidc: client_id is required");
    if (text::blank(a.oidc.role_claim)) return fail("auth.oidc: role_claim is required");
  }
  return result::ok();
}

Status Config::validate_redundancy(const Config& config) {
  const RedundancyConfig& r = config.redundancy;
  if (!one_of(r.role, {"standalone", "primary", "backup"})) {
    return fail("redundancy: role must be standalone|primary|backup");
  }
  if ((r.role == "primary" || r.role == "backup") && text::blank(r.token)) {
    return fail("redundancy: a shared token is required for the primary and backup roles");
  }
  // primary_url is judged for a backup only. It is trimmed first, so a URL of nothing but spaces
  // gets the message about a missing one.
  if (r.role == "backup") {
    const std::string_view url = text::trim(r.primary_url);
    if (url.empty()) return fail("redundancy: a backup needs the primary's URL (http://host:port)");
    if (!http_url(url)) return fail("redundancy: primary_url must start with http:// or https://");
  }
  if (!within(r.poll_s, 0.5, 300)) return fail("redundancy: poll_s must be 0.5..300");
  if (!within(r.takeover_after_s, 0, 86400)) {
    return fail("redundancy: takeover_after_s must be 0..86400 (0 = manual takeover only)");
  }
  if (!within(r.grace_days, 0, 3650)) return fail("redundancy: grace_days must be 0..3650 (0 = never re-lock)");
  const WatchdogConfig& w = config.watchdog;
  if (!within(w.check_s, 0.1, 60)) return fail("watchdog: check_s must be 0.1..60");
  if (!within(w.stall_s, 1, 3600)) return fail("watchdog: stall_s must be 1..3600");
  if (!within(w.backoff_s, 0, 3600)) return fail("watchdog: backoff_s must be 0..3600");
  if (w.max_restarts_per_hour > 1000) {
    return fail("watchdog: max_restarts_per_hour must be 0..1000 (0 = alarm only, never restart)");
  }
  // The ids are collected once for both row checks. When Config::validate is the caller, they are
  // already known to be nonzero and unique.
  const auto ids = config.channel_ids();
  if (auto s = validate_gpio(config.gpio, ids); !s) return s;
  return validate_data(config.data, ids);
}

// Channels are paired with the live document by id, not by position, so reordering them changes
// nothing. Config::validate does not call this, as it has no live document to compare with.
Status Config::validate_delay_edits(const Config& config, const Config& live) {
  for (const auto& c : config.channels) {
    // `stored` wraps a pointer, so `*stored` is that pointer. A channel without a live match
    // passes null instead.
    auto stored = live.channel(c.id);
    if (auto s = ChannelConfig::validate_delay_ranges(c, stored ? *stored : nullptr); !s) {
      return fail(fmt::format("{}: {}", c.label(), s.error().text()));
    }
  }
  return result::ok();
}

// Adds up the configured limits, not memory in use. Config::validate does not call it, so passing
// that check says nothing about this one.
Status Config::validate_capacity(const Config& config) {
  const std::uint64_t ceiling = config.process.max_memory_mb;
  // A ceiling of 0 means no limit.
  if (ceiling == 0 || config.channels.empty()) return result::ok();
  // The sum is 64 bits wide so that many large limits do not wrap. With a ceiling of 4096, two
  // channels of 2048 pass, while 2048 + 2049 = 4097 is refused.
  std::uint64_t sum = 0;
  for (const auto& c : config.channels) sum += c.delay.max_memory_mb;
  if (sum > ceiling) {
    return fail(fmt::format(
        "channels: the delay buffers add up to {} MB, over the process ceiling of {} MB "
        "(process.max_memory_mb) — lower a channel's delay.max_memory_mb or raise the ceiling",
        sum, ceiling));
  }
  return result::ok();
}

// Checks each channel alone first, then the rules between channels, then the process-wide
// sections. The later steps rely on this, since they assume channels with valid fields and
// distinct ids.
Status Config::validate(const Config& config) {
  if (config.channels.empty()) return fail("channels: at least one channel is required");
  if (config.channels.size() > kMaxChannels) {
    return fail(fmt::format("channels: at most {} channels in one process", kMaxChannels));
  }
  // GPIO and data rows name a channel by its id, so a repeated id would make those references
  // ambiguous.
  std::set<std::uint32_t> seen;
  for (const auto& c : config.channels) {
    if (c.id == 0) return fail("channels: id must be 1 or more");
    if (!seen.insert(c.id).second) return fail(fmt::format("channels: id {} is used twice", c.id));
    if (auto s = validate_channel(c); !s) return fail(fmt::format("{}: {}", c.label(), s.error().text()));
  }
  if (auto s = unique_output_names(config); !s) return s;
  if (auto s = unique_listener_ports(config); !s) return s;
  // Blank means no advanced settings. Other text is parsed just to prove that it is JSON, and the
  // result is dropped.
  if (!text::blank(config.ndi_network.advanced)) {
    if (auto v = json::parse(config.ndi_network.advanced); !v) {
      return fail("NDI advanced config is not valid JSON: " + v.error().text());
    }
  }
  if (!one_of(config.process.priority, {"normal", "high", "realtime"})) {
    return fail("process priority must be normal|high|realtime");
  }
  if (config.web.enabled && config.web.port == 0) return fail("web port must be 1..65535");
  if (auto s = validate_auth(config); !s) return s;
  if (auto s = validate_alarms(config); !s) return s;
  if (auto s = validate_clips(config.clips); !s) return s;
  // This step also covers the watchdog, GPIO and data sections, so their errors appear only after
  // everything above has passed.
  if (auto s = validate_redundancy(config); !s) return s;

  // Every rule above has passed; a float they do not bound could still be
  // NaN or infinite, which the document cannot store (it would be written as
  // null and the file could no longer be loaded).
  return record::check_finite(config);
}

}  // namespace quorvel::config
