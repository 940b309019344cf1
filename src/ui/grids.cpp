/*
 * Turns a snapshot of encoder, decoder or delay statistics into rows of label, text and optional
 * colour, and leaves the drawing to the caller. Nothing is kept between calls, so a counter
 * colours its row for as long as the snapshot holds it above its limit. Small helpers give the
 * dash, link, offset and loudness rows the same look wherever they appear.
 */
#include "ui/grids.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorvel::ui {

namespace {

constexpr const char* kNone = "—";

// An empty result leaves the row without a colour of its own. Wrapping the colour in an optional
// gives both branches a common type.
std::optional<Colour> when(bool condition, Colour colour) {
  return condition ? std::optional(colour) : std::nullopt;
}

std::string or_none(const std::string& text) { return text.empty() ? kNone : text; }

// A reading of -100 or below is no reading.
std::string reading(double value, const char* unit) {
  return value <= -100.0 ? kNone : fmt::format("{:.1f} {}", value, unit);
}

// Reads the first two channels, however many the audio has.
std::string levels(const preview::Meter& m) {
  return fmt::format("{:.1f} / {:.1f} dBFS", m.peak_dbfs[0], m.peak_dbfs[1]);
}

Row link(const char* label, bool connected) {
  return {label, connected ? "connected" : "not connected", connected ? kGreen : kRed};
}

Row offset(double av_offset_ms) {
  return {"A/V offset", fmt::format("{:+.1f} ms", av_offset_ms), std::abs(av_offset_ms) > 40.0 ? kAmber : kGreen};
}

}  // namespace

std::vector<Row> encoder_input_rows(const engine::Stats& s) {
  // The divisor is held to at least 1, so an unfilled rate of 0/0 gives 0 instead of a division by
  // zero. 30000/1001 shows as 29.970.
  const double fps = static_cast<double>(s.fps_n) / std::max(s.fps_d, 1);
  // A width of 0, or an audio rate of 0 or below, shows as a dash. The peak row warns on the first
  // channel alone, at -60 or below, and only while there is an audio rate, so absent audio is not
  // marked as silent.
  return {
      {"NDI", s.ndi_connected ? "connected" : "no video", s.ndi_connected ? kGreen : kRed},
      {"Raster",
       s.width == 0 ? kNone : fmt::format("{}×{} {} @ {:.3f}", s.width, s.height, s.source_format, fps), {}},
      {"Scan", s.source_scan.empty() ? kNone : s.source_scan, when(s.source_scan.starts_with("interlaced"), kAmber)},
      {"Frames in", fmt::format("{:.2f} fps · {}", s.fps_in, s.frames_in), {}},
      {"Dropped (capture)", std::to_string(s.video_dropped), when(s.video_dropped > 0, kAmber)},
      {"Audio",
       s.audio_rate <= 0 ? kNone
                         : fmt::format("{} ch @ {} Hz · {} blocks", s.audio_channels, s.audio_rate, s.audio_blocks_in),
       {}},
      {"Audio peak", fmt::format("{:.1f} / {:.1f} dBFS", s.audio_peak_dbfs[0], s.audio_peak_dbfs[1]),
       when(s.audio_peak_dbfs[0] <= -60.0 && s.audio_rate > 0, kAmber)},
  };
}

// Shared by the encoder's encode rows and the delay's input rows. A true peak too low to be a
// reading shows a dash and cannot reach the -1.0 limit, so it stays uncoloured.
std::vector<Row> loudness_rows(const audio_proc::Loudness& l, const std::string& processing) {
  std::vector<Row> rows{
      {"Processing", processing.empty() ? "off" : processing, {}},
      {"Loudness M / S",
       fmt::format("{} / {}", reading(l.momentary_lufs, "LUFS"), reading(l.short_term_lufs, "LUFS")),
       {}},
      {"Integrated", reading(l.integrated_lufs, "LUFS"), {}},
      {"True peak", reading(l.true_peak_dbtp, "dBTP"), when(l.true_peak_dbtp > -1.0, kAmber)},
  };
  // Above 0.05 the value rounds to at least 0.1, so the row never reads 0.0 dB.
  if (l.gain_reduction_db > 0.05) {
    rows.push_back({"Gain reduction", fmt::format("{:.1f} dB", l.gain_reduction_db), kAmber});
  }
  return rows;
}

Badge dec_badge(const decoder::DecStats& s, bool running) {
  // Tested first, so a decoder that is not running reads stopped whatever state its last
  // statistics still hold.
  if (!running) return {"stopped", kGrey};
  if (s.state == "running") return {fmt::format("running · {:.0f} s", s.uptime_s), kGreen};
  return {s.state, kAmber};
}

std::vector<Row> encoder_encode_rows(const engine::Stats& s) {
  // Slow means below nine tenths of the input rate: at 50 fps in, 44 out is red and 46 is not.
  // With 1 fps or less coming in, the comparison is skipped.
  const bool slow_out = s.fps_in > 1.0 && s.fps_out < 0.9 * s.fps_in;
  // The limit is the length of one frame in milliseconds: 40 at 25/1, about 33.4 at 30000/1001.
  // Checking fps_n first keeps the division from meeting a zero.
  const bool slow_encode = s.fps_n > 0 && s.encode_ms > s.fps_d * 1000.0 / s.fps_n;
  std::vector<Row> rows{
      {"Encoder", or_none(s.encoder_name), {}},
      {"Frames out", fmt::format("{:.2f} fps", s.fps_out), when(slow_out, kRed)},
      {"Encode time", fmt::format("{:.1f} ms", s.encode_ms), when(slow_encode, kRed)},
      {"Video", fmt::format("{:.0f} kbit/s · {} IDR", s.video_kbps, s.keyframes), {}},
      {"Audio", fmt::format("{:.0f} kbit/s · {} frames", s.audio_kbps, s.aac_frames), {}},
  };
  // The returned vector lives until the loop ends, so its rows can be moved out.
  for (Row& r : loudness_rows(s.loudness, s.audio_processing)) rows.push_back(std::move(r));
  return rows;
}

std::vector<Row> encoder_clock_rows(const engine::Stats& s) {
  std::vector<Row> rows{
      {"Video clock", fmt::format("{:.2f} s", s.video_clock_s), {}},
      {"Audio clock", fmt::format("{:.2f} s", s.audio_clock_s), {}},
      offset(s.av_offset_ms),
      {"Silence inserted", fmt::format("{:.0f} ms", s.silence_inserted_ms), when(s.silence_inserted_ms > 0, kAmber)},
      {"Audio trimmed", fmt::format("{:.0f} ms", s.audio_trimmed_ms), when(s.audio_trimmed_ms > 0, kAmber)},
      {"Reference", s.clock_reference + (s.clock_locked ? " · output locked" : ""), {}},
      {"System vs host", fmt::format("{:+.1f} ppm", s.ref_vs_host_ppm),
       when(std::abs(s.ref_vs_host_ppm) > 50.0, kAmber)},
  };
  // These two rows exist only while the output is locked, so the number of rows varies with the
  // setting.
  if (s.clock_locked) {
    rows.push_back({"Source vs reference", fmt::format("{:+.0f} ppm", s.source_drift_ppm),
                    when(std::abs(s.source_drift_ppm) > 100.0, kAmber)});
    rows.push_back({"Repeats / drops", fmt::format("{} / {}", s.genlock_repeats, s.genlock_drops),
                    when(s.genlock_repeats > 0 || s.genlock_drops > 0, kAmber)});
  }
  // Added after the optional rows so that it closes the list in both cases.
  rows.push_back({"Clock steps", std::to_string(s.pacer.clock_steps), when(s.pacer.clock_steps > 0, kRed)});
  return rows;
}

// The mode comes from the configured record, where a transport rate of 0 means VBR, and the other
// rows from measurements. Late units are shown but do not colour their row; only shed ones do.
std::vector<Row> encoder_ts_rows(const engine::Stats& s, const config::ChannelConfig& record) {
  const pacer::PacerStats& p = s.pacer;
  return {
      {"Mode", record.ts.transport_bitrate_kbps != 0 ? "CBR" : "VBR", {}},
      {"TS rate", fmt::format("{:.2f} Mbit/s", p.ts_mbps), {}},
      {"Null padding", fmt::format("{:.1f} %", p.null_percent), {}},
      {"PCR interval max", fmt::format("{:.1f} ms", p.pcr_interval_max_ms), when(p.pcr_interval_max_ms > 40.0, kRed)},
      {"PTS − PCR", fmt::format("{:.0f} ms", p.pts_minus_pcr_ms), {}},
      {"Backlog", fmt::format("{} pkt", p.backlog_packets), when(p.backlog_packets > 2000, kAmber)},
      {"Late / shed units", fmt::format("{} / {}", p.late_units, p.dropped_units), when(p.dropped_units > 0, kRed)},
  };
}

// Loss and retransmission are amber because a resent packet can still arrive in time, while a
// packet dropped as too late is gone and shows red. The send buffer warns above 80 % of the
// configured latency: at 120 ms, above 96 ms. The shed groups are counted by the pacer, not by the
// SRT statistics.
std::vector<Row> encoder_srt_rows(const engine::Stats& s, const config::ChannelConfig& record) {
  const srt_out::SrtStats& t = s.srt;
  return {
      link("State", t.connected),
      {"Peer", or_none(t.peer), {}},
      {"Send rate", fmt::format("{:.2f} Mbit/s", t.send_mbps), {}},
      {"Packets sent", std::to_string(t.packets_sent), {}},
      {"Lost", std::to_string(t.packets_lost), when(t.packets_lost > 0, kAmber)},
      {"Retransmitted", std::to_string(t.packets_retransmitted), when(t.packets_retransmitted > 0, kAmber)},
      {"Dropped (too late)", std::to_string(t.packets_dropped), when(t.packets_dropped > 0, kRed)},
      {"In flight", std::to_string(t.flight), {}},
      {"Send buffer", fmt::format("{:.0f} ms", t.buffered_ms),
       when(t.buffered_ms > 0.8 * record.srt.latency_ms, kAmber)},
      {"Groups shed to link", std::to_string(s.pacer.link_dropped_groups),
       when(s.pacer.link_dropped_groups > 0, kRed)},
      {"Reconnects", std::to_string(t.reconnects), {}},
  };
}

// Three counts share one row here, and only the lost count colours it; retransmissions alone do
// not, unlike in the encoder's rows.
std::vector<Row> decoder_srt_rows(const decoder::DecStats& s) {
  const srt_in::SrtRecvStats& t = s.srt;
  return {
      link("SRT", t.connected),
      {"Peer", or_none(t.peer), {}},
      {"Receive rate", fmt::format("{:.2f} Mbit/s", t.recv_mbps), {}},
      {"Rcvd / lost / rtx", fmt::format("{} / {} / {}", t.packets_received, t.packets_lost, t.packets_retransmitted),
       when(t.packets_lost > 0, kAmber)},
      {"Dropped", std::to_string(t.packets_dropped), when(t.packets_dropped > 0, kRed)},
      {"Reconnects", std::to_string(t.reconnects), {}},
  };
}

// A video PID of 0 stands for no programme yet, as PID 0 always carries the PAT. Continuity errors
// show green at zero instead of going uncoloured. Late and dropped frames are added together for
// the decode row's colour.
std::vector<Row> decoder_ts_rows(const decoder::DecStats& s) {
  const demux::DemuxInfo& ts = s.ts;
  return {
      {"Program",
       ts.video_pid == 0 ? kNone
                         : fmt::format("{} {} / {} {}", ts.video_codec, ts.video_pid, ts.audio_codec, ts.audio_pid),
       {}},
      {"TS rate", fmt::format("{:.2f} Mbit/s", s.ts_mbps), {}},
      {"Continuity errors", std::to_string(s.cc_errors), s.cc_errors > 0 ? kRed : kGreen},
      {"Decoder", or_none(s.decoder_name), {}},
      {"Raster", s.width == 0 ? kNone : fmt::format("{}×{} {}", s.width, s.height, s.scan), {}},
      {"Frames out", fmt::format("{:.2f} fps · {}", s.fps_out, s.frames_out), {}},
      {"Decode", fmt::format("{:.1f} ms · late {} · drop {}", s.decode_ms, s.frames_late, s.frames_dropped),
       when(s.frames_late + s.frames_dropped > 0, kAmber)},
  };
}

// Without an audio rate only the Audio row falls back to a dash; the level and offset rows still
// show the figures they are given.
std::vector<Row> decoder_audio_rows(const decoder::DecStats& s) {
  return {
      {"Audio", s.audio_rate == 0 ? kNone : fmt::format("{} ch @ {} Hz", s.audio_channels, s.audio_rate), {}},
      {"Level", levels(s.meter), {}},
      offset(s.av_offset_ms),
      {"Headroom", fmt::format("{:.0f} ms", s.video_buffer_ms), {}},
      {"NDI name", s.ndi_name, {}},
  };
}

// Size and rate are shown only while the source is connected, so figures left from an earlier
// signal do not pass for a live one. The two level rows use separate meters, before and after.
std::vector<Row> delay_input_rows(const delay::DelayStats& s) {
  std::vector<Row> rows{
      {"Input",
       s.source_connected ? fmt::format("{}×{} {} @ {:.2f}", s.width, s.height, s.source_scan, s.fps_in) : "no video",
       s.source_connected ? kGreen : kRed},
      {"Frames in", std::to_string(s.frames_in), {}},
      {"Audio", s.audio_rate <= 0 ? kNone : fmt::format("{} ch @ {} Hz", s.audio_channels, s.audio_rate), {}},
      {"Level in (pre)", levels(s.meter_in), {}},
      {"Level out (post)", levels(s.meter), {}},
  };
  for (Row& r : loudness_rows(s.loudness, s.audio_processing)) rows.push_back(std::move(r));
  return rows;
}

// The state is compared as text: only the exact word delayed is green, and every other state is
// amber.
std::vector<Row> delay_buffer_rows(const delay::DelayStats& s) {
  return {
      {"State", s.state, s.state == "delayed" ? kGreen : kAmber},
      {"Depth", fmt::format("{:.2f} / {:.1f} s", s.depth_s, s.depth_target_s), {}},
      {"Frames held", std::to_string(s.buffered_frames), {}},
      {"Memory", fmt::format("{:.0f} MB · max {:.0f} s", s.memory_mb, s.max_depth_s), {}},
      {"Dumps", fmt::format("{} · {:.1f} s", s.dumps, s.dumped_s), {}},
  };
}

// The rows up to the censor are present on each call; the later ones depend on the snapshot. Fill
// on air has three looks: uncoloured when inactive, amber when its source is good, red when it is
// not.
std::vector<Row> delay_output_rows(const delay::DelayStats& s) {
  std::vector<Row> rows{
      {"Frames out", fmt::format("{:.2f} fps · {}", s.fps_out, s.frames_out), {}},
      {"Repeats", std::to_string(s.repeats), when(s.repeats > 0, kAmber)},
      {"Dropped (memory)", std::to_string(s.drops), when(s.drops > 0, kRed)},
      {"NDI name", s.ndi_name, {}},
      {"Fill on air", s.fill_active ? s.fill_kind : "no",
       s.fill_active ? std::optional(s.fill_source_ok ? kAmber : kRed) : std::nullopt},
      {"Fill when built", s.fill.effective, when(s.fill.error.has_value(), kRed)},
      {"Censor", s.censor_active ? s.censor_kind + (s.censor_held ? " (held)" : "") : "clear",
       s.censor_active ? kAmber : kGreen},
  };
  if (s.slate_active) rows.push_back({"Slate", "on air", kAmber});
  // Blocked and dropped cues are printed in the row but do not bring it up by themselves.
  if (s.cues_in > 0 || s.cues_aired > 0 || s.cues_cancelled > 0) {
    rows.push_back({"SCTE cues",
                    fmt::format("{} in · {} aired · {} blocked · {} dropped", s.cues_in, s.cues_aired, s.cues_blocked,
                                s.cues_dropped),
                    kGreen});
    if (s.cues_cancelled > 0) rows.push_back({"Cues cancelled", std::to_string(s.cues_cancelled), kAmber});
    rows.push_back({"Last cue aired", s.last_cue_aired, {}});
  }
  // Released data alone does not bring up this row either.
  if (s.data_in > 0 || s.data_cancelled > 0) {
    rows.push_back(
        {"Data carried",
         fmt::format("{} in · {} released · {} cancelled", s.data_in, s.data_released, s.data_cancelled), kGreen});
  }
  // Amber once the protection on air and the buffered depth differ by more than half a second in
  // either direction: 10.0 against 9.4 is marked, 10.0 against 9.6 is not.
  rows.push_back({"Protection", fmt::format("{:.2f} s on air · {:.2f} s buffered", s.protection_s, s.depth_s),
                  when(std::abs(s.protection_s - s.depth_s) > 0.5, kAmber)});
  // The word off hides both maintenance rows, even if gaps have been counted.
  if (s.maintain_mode != "off") {
    rows.push_back({"Maintenance", fmt::format("{} · {}", s.maintain_mode, s.maintain_state),
                    s.maintain_state == "ok" ? kGreen : kAmber});
    rows.push_back({"Gaps / held", fmt::format("{} · {:.1f} s", s.source_gaps, s.maintained_s),
                    when(s.source_gaps > 0, kAmber)});
  }
  // The same error also turns the row Fill when built red; its text goes last, and only when there
  // is one to read.
  if (s.fill.error) rows.push_back({"Fill error", *s.fill.error, kRed});
  return rows;
}

}  // namespace quorvel::ui
