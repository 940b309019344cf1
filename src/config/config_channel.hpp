// Per-channel sections of the configuration document: the encoder's NDI
// input, video, audio, TS and SRT settings, the SCTE settings, the decoder and
// the delay with its fill, censor and depth maintenance.
//
// Words that select a mode or kind are stored as free text; only validation
// compares them with the accepted words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record_fwd.hpp"
#include "config/audio_settings.hpp"

namespace quorvel::config {

// The encoder's NDI source.
struct NdiConfig {
  std::string source;     // full NDI name, or "test:…" for the test pattern; blank: none
  std::string extra_ips;  // comma-separated addresses for source discovery
  std::string receiver_name = "quorvel";

  bool operator==(const NdiConfig&) const = default;
};

// The encoder block's switch.
struct EncoderConfig {
  bool enabled = true;

  bool operator==(const EncoderConfig&) const = default;
};

struct VideoConfig {
  std::string codec = "h264";    // "h264" or "h265"
  std::string encoder = "auto";  // "auto", "nvenc" or "software"
  std::string scan = "auto";     // "auto", "interlaced" or "progressive"
  std::uint32_t bitrate_kbps = 6000;
  float gop_seconds = 2.0f;
  std::string profile = "high";  // H.264 only: "baseline", "main" or "high"
  std::uint32_t threads = 0;     // software H.264 workers; 0: automatic

  bool operator==(const VideoConfig&) const = default;
};

struct AudioConfig {
  bool enabled = true;
  std::uint32_t bitrate_kbps = 128;  // AAC
  audio_proc::AudioProcessingConfig processing;  // applied before AAC encoding

  bool operator==(const AudioConfig&) const = default;
};

// The encoder's MPEG-TS multiplex.
struct TsOutConfig {
  std::uint32_t transport_bitrate_kbps = 8000;  // 0: variable rate
  std::uint32_t pcr_interval_ms = 30;
  std::uint32_t pat_pmt_interval_ms = 100;
  std::uint32_t sdt_interval_ms = 500;
  std::uint32_t decoder_delay_ms = 400;  // how far timestamps lead the PCR
  std::uint16_t service_id = 1;
  std::string service_name = "quorvel";
  std::string provider_name = "Tessaloom";
  std::uint16_t video_pid = 256;  // carries the PCR too
  std::uint16_t audio_pid = 257;
  std::uint16_t pmt_pid = 4096;

  bool operator==(const TsOutConfig&) const = default;
};

// One SRT endpoint: the encoder's output or the decoder's input.
struct SrtConfig {
  std::string mode = "caller";  // "caller" or "listener"
  std::string host = "127.0.0.1";  // caller only; trimmed when connecting
  std::uint16_t port = 9001;  // caller: remote port; listener: local port
  std::uint32_t latency_ms = 200;
  std::string passphrase;  // empty: not encrypted
  std::uint16_t key_len = 16;  // AES key bytes: 16, 24 or 32
  std::string stream_id;  // sent by a caller when not empty

  bool operator==(const SrtConfig&) const = default;
};

// The channel's splice cue handling.
struct ScteConfig {
  bool enabled = false;
  bool block = false;       // the delay's cue block at start
  std::string block_kinds;  // comma-separated "out", "in", "cancel", "other"
  bool accept_from_ndi = true;
  bool accept_from_srt = true;
  bool emit_to_ndi = true;
  bool emit_to_srt = true;
  std::uint16_t pid = 500;
  std::uint32_t pre_roll_ms = 4000;
  std::uint32_t null_interval_ms = 1000;  // splice_null heartbeat; 0: off
  std::string absolute_action = "drop";   // "drop" or "pass"
  std::uint32_t absolute_tolerance_frames = 2;
  bool pass_other_metadata = false;
  std::uint16_t tier = 4095;

  bool operator==(const ScteConfig&) const = default;
};

// The decoder's SRT input when its section has no `srt`: a listener on 9002.
// A present `srt` is completed from the SRT record's own defaults instead (a
// caller to 127.0.0.1:9001).
inline SrtConfig decoder_srt_default() {
  SrtConfig srt;
  srt.mode = "listener";
  srt.host.clear();
  srt.port = 9002;
  return srt;
}

struct DecoderConfig {
  bool enabled = false;
  SrtConfig srt = decoder_srt_default();
  std::string ndi_name = "quorvel decoder";
  std::uint32_t output_delay_ms = 300;
  bool audio = true;
  std::string hw = "auto";             // "auto", "nvdec" or "software"
  std::string timecode = "synthesize";  // "synthesize" or "pts"

  bool operator==(const DecoderConfig&) const = default;
};

// Depth maintenance: what the delay does to its buffer while the source is
// poor or gone.
struct MaintainConfig {
  bool enabled = false;
  std::string mode = "hold";  // "hold" or "drain"
  std::uint32_t fill_after_ms = 500;
  std::string catchup = "bounded";  // "none", "bounded" or "free"
  std::uint32_t catchup_max_ppm = 50000;
  double resync_s = 30.0;  // 0: never cut

  bool operator==(const MaintainConfig&) const = default;
};

// One censor daypart.
struct CensorScheduleRow {
  bool enabled = true;
  std::string days = "all";
  std::string start = "00:00";
  std::string end = "24:00";
  std::string kind = "both";  // "audio", "video" or "both"

  bool operator==(const CensorScheduleRow&) const = default;
};

struct CensorConfig {
  std::string audio = "tone";  // "tone", "silence", "fill" or "none"
  double tone_hz = 1000.0;
  double tone_dbfs = -18.0;
  std::uint32_t pre_ms = 500;
  std::uint32_t cough_tail_ms = 300;
  double censor_seconds = 3.0;
  std::uint32_t held_timeout_ms = 30000;  // 0: never
  std::string video_mode = "none";  // "none", "mask" or "slate"
  std::string mask = "mosaic";      // "blur", "mosaic" or "solid"
  std::uint32_t mask_strength = 24;
  bool slate_from_fill = true;
  bool slate_mute = true;
  std::vector<CensorScheduleRow> schedule;  // first matching enabled row wins

  bool operator==(const CensorConfig&) const = default;
};

// One piece of fill material. Its keys stand flattened in the records that
// hold a set; it is never read or written by itself.
struct FillSet {
  std::string video = "freeze";  // "freeze", "black", "image", "clip" or "ndi"
  std::string image_path;
  std::string clip_path;
  std::string ndi_source;
  std::string audio = "silence";  // "silence", "tone", "clip", "ndi" or "mute"
  double tone_hz = 1000.0;
  double tone_dbfs = -18.0;

  bool operator==(const FillSet&) const = default;
};

// One fill daypart: a window of days and times and the set it airs.
struct FillScheduleRow {
  bool enabled = true;
  std::string days = "all";
  std::string start = "00:00";
  std::string end = "24:00";
  FillSet set;

  bool operator==(const FillScheduleRow&) const = default;
};

struct FillConfig {
  FillSet set;  // airs when no daypart matches
  bool rollout_fill = false;
  double clip_max_s = 20.0;
  std::vector<FillScheduleRow> schedule;  // first matching enabled row wins

  bool operator==(const FillConfig&) const = default;
};

// The refusal of a depth outside 0..600 s, wherever one is set.
inline constexpr const char* kDepthRange = "delay: depth must be 0..600 s";

struct DelayConfig {
  bool enabled = false;
  std::string source;  // "decoder", a test pattern or an NDI source name
  double depth_s = 10.0;
  std::string ndi_name = "quorvel delay";
  std::uint32_t max_memory_mb = 4096;  // units of 1,000,000 bytes
  double dump_seconds = 5.0;
  bool rebuild_after_dump = true;
  std::uint32_t fade_ms = 500;
  bool fade_rollout = true;
  bool fade_build = true;
  bool fade_dump = true;
  FillConfig fill;
  std::string timecode = "passthrough";  // "passthrough" or "synthesize"
  audio_proc::AudioProcessingConfig audio_processing;
  CensorConfig censor;
  MaintainConfig maintain;

  bool operator==(const DelayConfig&) const = default;
};

const record::Table<NdiConfig>& record_table(const NdiConfig*);
const record::Table<EncoderConfig>& record_table(const EncoderConfig*);
const record::Table<VideoConfig>& record_table(const VideoConfig*);
const record::Table<AudioConfig>& record_table(const AudioConfig*);
const record::Table<TsOutConfig>& record_table(const TsOutConfig*);
const record::Table<SrtConfig>& record_table(const SrtConfig*);
const record::Table<ScteConfig>& record_table(const ScteConfig*);
const record::Table<DecoderConfig>& record_table(const DecoderConfig*);
const record::Table<MaintainConfig>& record_table(const MaintainConfig*);
const record::Table<CensorScheduleRow>& record_table(const CensorScheduleRow*);
const record::Table<CensorConfig>& record_table(const CensorConfig*);
const record::Table<FillScheduleRow>& record_table(const FillScheduleRow*);
const record::Table<FillConfig>& record_table(const FillConfig*);
const record::Table<DelayConfig>& record_table(const DelayConfig*);

}  // namespace quorvel::config
