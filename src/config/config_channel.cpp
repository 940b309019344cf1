/*
 * Describes how the sections of one channel's settings map to JSON: each record type gets a table
 * that pairs member names of the document with struct members. The record_table overloads are
 * chosen by the type of a pointer argument, which is unnamed and never read, so a null pointer of
 * the right type is enough. Every table is a function-local static, built on the first call and
 * handed out by reference for the rest of the run. The tables hold no defaults and no ranges;
 * defaults come from the member initializers of the structs.
 */
#include "config/config_channel.hpp"

#include "base/record.hpp"

namespace quorvel::config {

using record::field;

namespace {

// The seven keys of a fill set, flattened into the records that hold one.
// The holder reads them only after its own keys, so a bad own key (or a bad
// schedule row) is the error reported before a bad fill-set key.
const record::Table<FillSet>& fill_set_table() {
  using R = FillSet;
  // These keys share one JSON object with the own keys of each holder. A key added here must
  // therefore differ from enabled, days, start and end of a schedule row, and from rollout_fill,
  // clip_max_s and schedule of the fill section.
  static const record::Table<R> table{"FillSet", {
      field("video", &R::video),
      field("image_path", &R::image_path),
      field("clip_path", &R::clip_path),
      field("ndi_source", &R::ndi_source),
      field("audio", &R::audio),
      field("tone_hz", &R::tone_hz),
      field("tone_dbfs", &R::tone_dbfs),
  }, record::Forms::object_only};
  return table;
}

}  // namespace

// A member added to a struct needs a line in its table as well. The defaulted operator== compares
// it either way, so without the line two records could differ in a value that the document does
// not carry.
const record::Table<NdiConfig>& record_table(const NdiConfig*) {
  using R = NdiConfig;
  static const record::Table<R> table{"NdiConfig", {
      field("source", &R::source),
      field("extra_ips", &R::extra_ips),
      field("receiver_name", &R::receiver_name),
  }};
  return table;
}

const record::Table<EncoderConfig>& record_table(const EncoderConfig*) {
  using R = EncoderConfig;
  static const record::Table<R> table{"EncoderConfig", {field("enabled", &R::enabled)}};
  return table;
}

// gop_seconds is the one fractional number here and is held as a float, whereas the seconds in the
// delay sections are doubles.
const record::Table<VideoConfig>& record_table(const VideoConfig*) {
  using R = VideoConfig;
  static const record::Table<R> table{"VideoConfig", {
      field("codec", &R::codec),
      field("encoder", &R::encoder),
      field("scan", &R::scan),
      field("bitrate_kbps", &R::bitrate_kbps),
      field("gop_seconds", &R::gop_seconds),
      field("profile", &R::profile),
      field("threads", &R::threads),
  }};
  return table;
}

// The processing key holds the same record type that the delay section stores under
// audio_processing, so a change to that type reaches both sections.
const record::Table<AudioConfig>& record_table(const AudioConfig*) {
  using R = AudioConfig;
  static const record::Table<R> table{"AudioConfig", {
      field("enabled", &R::enabled),
      field("bitrate_kbps", &R::bitrate_kbps),
      field("processing", &R::processing),
  }};
  return table;
}

// The three PIDs are 16-bit members, but a transport stream PID has only 13 bits. The member type
// thus admits values above 8191, and the table itself sets no limit.
const record::Table<TsOutConfig>& record_table(const TsOutConfig*) {
  using R = TsOutConfig;
  static const record::Table<R> table{"TsOutConfig", {
      field("transport_bitrate_kbps", &R::transport_bitrate_kbps),
      field("pcr_interval_ms", &R::pcr_interval_ms),
      field("pat_pmt_interval_ms", &R::pat_pmt_interval_ms),
      field("sdt_interval_ms", &R::sdt_interval_ms),
      field("decoder_delay_ms", &R::decoder_delay_ms),
      field("service_id", &R::service_id),
      field("service_name", &R::service_name),
      field("provider_name", &R::provider_name),
      field("video_pid", &R::video_pid),
      field("audio_pid", &R::audio_pid),
      field("pmt_pid", &R::pmt_pid),
  }};
  return table;
}

// One table serves both the encoder's output and the decoder's input, so a renamed key changes
// both places in the document.
const record::Table<SrtConfig>& record_table(const SrtConfig*) {
  using R = SrtConfig;
  static const record::Table<R> table{"SrtConfig", {
      field("mode", &R::mode),
      field("host", &R::host),
      field("port", &R::port),
      field("latency_ms", &R::latency_ms),
      field("passphrase", &R::passphrase),
      field("key_len", &R::key_len),
      field("stream_id", &R::stream_id),
  }};
  return table;
}

const record::Table<ScteConfig>& record_table(const ScteConfig*) {
  using R = ScteConfig;
  static const record::Table<R> table{"ScteConfig", {
      field("enabled", &R::enabled),
      field("block", &R::block),
      field("block_kinds", &R::block_kinds),
      field("accept_from_ndi", &R::accept_from_ndi),
      field("accept_from_srt", &R::accept_from_srt),
      field("emit_to_ndi", &R::emit_to_ndi),
      field("emit_to_srt", &R::emit_to_srt),
      field("pid", &R::pid),
      field("pre_roll_ms", &R::pre_roll_ms),
      field("null_interval_ms", &R::null_interval_ms),
      field("absolute_action", &R::absolute_action),
      field("absolute_tolerance_frames", &R::absolute_tolerance_frames),
      field("pass_other_metadata", &R::pass_other_metadata),
      field("tier", &R::tier),
  }};
  return table;
}

const record::Table<DecoderConfig>& record_table(const DecoderConfig*) {
  using R = DecoderConfig;
  static const record::Table<R> table{"DecoderConfig", {
      field("enabled", &R::enabled),
      field("srt", &R::srt),
      field("ndi_name", &R::ndi_name),
      field("output_delay_ms", &R::output_delay_ms),
      field("audio", &R::audio),
      field("hw", &R::hw),
      field("timecode", &R::timecode),
  }};
  return table;
}

const record::Table<MaintainConfig>& record_table(const MaintainConfig*) {
  using R = MaintainConfig;
  static const record::Table<R> table{"MaintainConfig", {
      field("enabled", &R::enabled),
      field("mode", &R::mode),
      field("fill_after_ms", &R::fill_after_ms),
      field("catchup", &R::catchup),
      field("catchup_max_ppm", &R::catchup_max_ppm),
      field("resync_s", &R::resync_s),
  }};
  return table;
}

const record::Table<CensorScheduleRow>& record_table(const CensorScheduleRow*) {
  using R = CensorScheduleRow;
  static const record::Table<R> table{"CensorScheduleRow", {
      field("enabled", &R::enabled),
      field("days", &R::days),
      field("start", &R::start),
      field("end", &R::end),
      field("kind", &R::kind),
  }};
  return table;
}

// tone_hz and tone_dbfs also occur in a fill set, but the two pairs stay apart: the delay nests
// them as censor.tone_hz and fill.tone_hz.
const record::Table<CensorConfig>& record_table(const CensorConfig*) {
  using R = CensorConfig;
  static const record::Table<R> table{"CensorConfig", {
      field("audio", &R::audio),
      field("tone_hz", &R::tone_hz),
      field("tone_dbfs", &R::tone_dbfs),
      field("pre_ms", &R::pre_ms),
      field("cough_tail_ms", &R::cough_tail_ms),
      field("censor_seconds", &R::censor_seconds),
      field("held_timeout_ms", &R::held_timeout_ms),
      field("video_mode", &R::video_mode),
      field("mask", &R::mask),
      field("mask_strength", &R::mask_strength),
      field("slate_from_fill", &R::slate_from_fill),
      field("slate_mute", &R::slate_mute),
      field("schedule", &R::schedule),
  }};
  return table;
}

// A row has no "set" key. For example {"days": "all", "video": "black"} fills days in the row
// itself and video in its set. Calling fill_set_table() inside the initializer also guarantees
// that the shared table exists before this one, whichever overload is called first.
const record::Table<FillScheduleRow>& record_table(const FillScheduleRow*) {
  using R = FillScheduleRow;
  static const record::Table<R> table{"FillScheduleRow", {
      {
          field("enabled", &R::enabled),
          field("days", &R::days),
          field("start", &R::start),
          field("end", &R::end),
      },
      record::flatten(&R::set, fill_set_table(), record::Pass::after_own),
  }, record::Forms::object_only};
  return table;
}

const record::Table<FillConfig>& record_table(const FillConfig*) {
  using R = FillConfig;
  // The set stands first in the list, yet Pass::after_own has it read last. With both a bad
  // clip_max_s and a bad video, the error names clip_max_s.
  static const record::Table<R> table{"FillConfig", {
      record::flatten(&R::set, fill_set_table(), record::Pass::after_own),
      {
          field("rollout_fill", &R::rollout_fill),
          field("clip_max_s", &R::clip_max_s),
          field("schedule", &R::schedule),
      },
  }, record::Forms::object_only};
  return table;
}

// Fill, censor and maintain are nested records under keys of their own, so their enabled, audio or
// schedule members cannot collide with each other or with the delay's own enabled. Only the fill
// set inside fill is flattened.
const record::Table<DelayConfig>& record_table(const DelayConfig*) {
  using R = DelayConfig;
  static const record::Table<R> table{"DelayConfig", {
      field("enabled", &R::enabled),
      field("source", &R::source),
      field("depth_s", &R::depth_s),
      field("ndi_name", &R::ndi_name),
      field("max_memory_mb", &R::max_memory_mb),
      field("dump_seconds", &R::dump_seconds),
      field("rebuild_after_dump", &R::rebuild_after_dump),
      field("fade_ms", &R::fade_ms),
      field("fade_rollout", &R::fade_rollout),
      field("fade_build", &R::fade_build),
      field("fade_dump", &R::fade_dump),
      field("fill", &R::fill),
      field("timecode", &R::timecode),
      field("audio_processing", &R::audio_processing),
      field("censor", &R::censor),
      field("maintain", &R::maintain),
  }};
  return table;
}

}  // namespace quorvel::config
