// The central status area's grids as tables over snapshots.

#include "ui/grids.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::ui {
namespace {

// The row of a grid with this label; an empty row when the grid has none.
Row find(const std::vector<Row>& rows, const std::string& label) {
  for (const auto& r : rows) {
    // The first match wins, so a second row with the same label would go unnoticed here.
    if (r.label == label) return r;
  }
  // Cases that expect no row depend on the exact spelling of the label: a misspelt one also ends
  // here and the case would pass without testing anything.
  return {};
}

// One encoder case. The row does double duty: its label says which row to look up, and the whole
// of it is what that row must equal.
struct Case {
  const char* name;
  // Gets a default Stats, so a case states only the fields that matter to its row.
  std::function<void(engine::Stats&)> set;
  // Label, value and colour, in that order. An empty colour means the value is shown uncoloured,
  // which is a result to be matched like the others.
  Row row;
};

// Most cases differ from the defaults by one or a few fields, and the defaults themselves are
// tested by the cases whose setter does nothing: no video is red, while a missing raster or audio
// format is only a dash without colour.
TEST(Grids, EncoderInput) {
  for (const Case& c : {
           Case{"no video", [](engine::Stats&) {}, {"NDI", "no video", kRed}},
           Case{"connected", [](engine::Stats& s) { s.ndi_connected = true; }, {"NDI", "connected", kGreen}},
           Case{"no raster", [](engine::Stats&) {}, {"Raster", "—", {}}},
           Case{"29.97",
                [](engine::Stats& s) {
                  // The raster row joins size, source format and frame rate. The case after this
                  // one leaves the format empty and therefore expects two spaces before the @
                  // sign.
                  s.width = 1920;
                  s.height = 1080;
                  s.source_format = "UYVY";
                  // 30000 / 1001 is 29.97003, printed with three decimals as 29.970. The next case
                  // has a denominator of 0 and still expects 25.000 from a numerator of 25, so the
                  // rate must not be divided by it.
                  s.fps_n = 30000;
                  s.fps_d = 1001;
                },
                {"Raster", "1920×1080 UYVY @ 29.970", {}}},
           Case{"no fps_d", [](engine::Stats& s) { s.width = 1, s.height = 1, s.fps_n = 25, s.fps_d = 0; },
                {"Raster", "1×1  @ 25.000", {}}},
           Case{"interlaced", [](engine::Stats& s) { s.source_scan = "interlaced tff"; },
                {"Scan", "interlaced tff", kAmber}},
           Case{"dropped", [](engine::Stats& s) { s.video_dropped = 3; }, {"Dropped (capture)", "3", kAmber}},
           Case{"no audio", [](engine::Stats&) {}, {"Audio", "—", {}}},
           Case{"silent audio",
                [](engine::Stats& s) {
                  // Rate and channel count make audio present. With them the peaks below turn the
                  // row amber, while the last case has even lower peaks of -90.0 but no audio
                  // format, and expects no colour.
                  s.audio_rate = 48000;
                  s.audio_channels = 2;
                  s.audio_peak_dbfs = {-60.0, -3.0};
                },
                {"Audio peak", "-60.0 / -3.0 dBFS", kAmber}},
           Case{"quiet without audio", [](engine::Stats& s) { s.audio_peak_dbfs = {-90.0, -90.0}; },
                {"Audio peak", "-90.0 / -90.0 dBFS", {}}},
       }) {
    // A fresh snapshot for each case keeps one case's fields from leaking into the next.
    engine::Stats s;
    c.set(s);
    EXPECT_EQ(find(encoder_input_rows(s), c.row.label), c.row) << c.name;
  }
}

// The offset limit works on the magnitude and includes its end: 40.0 is green, 40.1 and -40.1 are
// both amber. The text carries an explicit plus sign. Drift has a row only while the clock is
// locked, so 500 ppm without a lock gives none, but 101 ppm with a lock gives an amber one.
TEST(Grids, EncoderClocks) {
  for (const Case& c : {
           Case{"offset 40.0", [](engine::Stats& s) { s.av_offset_ms = 40.0; }, {"A/V offset", "+40.0 ms", kGreen}},
           Case{"offset 40.1", [](engine::Stats& s) { s.av_offset_ms = 40.1; }, {"A/V offset", "+40.1 ms", kAmber}},
           Case{"offset -40.1", [](engine::Stats& s) { s.av_offset_ms = -40.1; }, {"A/V offset", "-40.1 ms", kAmber}},
           Case{"locked", [](engine::Stats& s) { s.clock_reference = "PTP", s.clock_locked = true; },
                {"Reference", "PTP · output locked", {}}},
           Case{"unlocked has no drift row", [](engine::Stats& s) { s.source_drift_ppm = 500; }, {}},
           Case{"drift", [](engine::Stats& s) { s.clock_locked = true, s.source_drift_ppm = 101; },
                {"Source vs reference", "+101 ppm", kAmber}},
           Case{"steps", [](engine::Stats& s) { s.pacer.clock_steps = 1; }, {"Clock steps", "1", kRed}},
       }) {
    engine::Stats s;
    c.set(s);
    // A case for an absent row has no label to search by, so it falls back to the drift row, the
    // one such case in this table. Another absence case with a different label would need a table
    // like the one below, where the label is a field of its own.
    const std::string label = c.row.label.empty() ? "Source vs reference" : c.row.label;
    EXPECT_EQ(find(encoder_clock_rows(s), label), c.row) << c.name;
  }
}

// A case over any snapshot: what it sets, the label looked for, and the row
// expected (an empty row: the grid has no row of that label).
template <class S>
struct On {
  const char* name;
  std::function<void(S&)> set;
  // Kept apart from the row so that a case can name a label and still expect an empty row.
  const char* label;
  Row row;
};

// S has to be named at the call, since it can't be deduced from a nested braced list. The grid
// function is deduced, so it can be a plain function or a lambda that binds further arguments such
// as the channel configuration.
template <class S, class Rows>
void check(std::initializer_list<On<S>> cases, Rows rows_of) {
  for (const On<S>& c : cases) {
    // Whatever a case doesn't set comes from the default member values of S, so changing a default
    // there can break cases here.
    S s;
    c.set(s);
    EXPECT_EQ(find(rows_of(s), c.label), c.row) << c.name;
  }
}

// A reading at -100.0 counts as absent and becomes a dash, while -99.9 is still printed. True peak
// turns amber above -1.0, with -1.0 itself uncoloured. A gain reduction of 0.05 is too small to
// earn a row; 3.26 gets one and rounds to 3.3.
TEST(Grids, LoudnessRows) {
  using L = audio_proc::Loudness;
  const Row none{};
  check<L>(
      {
          {"absent readings", [](L&) {}, "Loudness M / S", {"Loudness M / S", "— / —", {}}},
          {"readings", [](L& l) { l.momentary_lufs = -23.04, l.short_term_lufs = -99.9; }, "Loudness M / S",
           {"Loudness M / S", "-23.0 LUFS / -99.9 LUFS", {}}},
          {"integrated at -100", [](L& l) { l.integrated_lufs = -100.0; }, "Integrated", {"Integrated", "—", {}}},
          {"integrated", [](L& l) { l.integrated_lufs = -24.0; }, "Integrated", {"Integrated", "-24.0 LUFS", {}}},
          {"peak at -1.0", [](L& l) { l.true_peak_dbtp = -1.0; }, "True peak", {"True peak", "-1.0 dBTP", {}}},
          {"peak at -0.9", [](L& l) { l.true_peak_dbtp = -0.9; }, "True peak", {"True peak", "-0.9 dBTP", kAmber}},
          {"no peak", [](L&) {}, "True peak", {"True peak", "—", {}}},
          {"no reduction", [](L&) {}, "Gain reduction", none},
          {"reduction of 0.05", [](L& l) { l.gain_reduction_db = 0.05; }, "Gain reduction", none},
          {"reduction", [](L& l) { l.gain_reduction_db = 3.26; }, "Gain reduction",
           {"Gain reduction", "3.3 dB", kAmber}},
      },
      [](const L& l) { return loudness_rows(l, "EQ · comp 3:1"); });
  // The processing text comes from the caller and isn't part of the readings. An empty text is
  // shown as off, any other as it stands.
  EXPECT_EQ(find(loudness_rows({}, ""), "Processing"), (Row{"Processing", "off", {}}));
  EXPECT_EQ(find(loudness_rows({}, "trim +2 dB"), "Processing"), (Row{"Processing", "trim +2 dB", {}}));
  // The count catches what a lookup by label can't, such as a duplicated or unexpected row. The
  // gain reduction row is not among the four, as nothing is being reduced.
  EXPECT_EQ(loudness_rows({}, "").size(), 4u);
}

// The running flag outranks the snapshot: when it is false the badge says stopped, even if the
// state still reads running with 12 s of uptime. When it is true, only the running state is green
// and gets the uptime, with 12.6 rounded to 13; the other states here are shown word for word in
// amber, an empty one included.
TEST(Grids, DecoderBadge) {
  struct Case {
    bool running;
    const char* state;
    double uptime_s;
    Badge badge;
  };
  for (const Case& c : {
           Case{false, "running", 12, {"stopped", kGrey}},
           Case{false, "", 0, {"stopped", kGrey}},
           Case{true, "running", 12.6, {"running · 13 s", kGreen}},
           Case{true, "", 0, {"", kAmber}},
           Case{true, "waiting for SRT", 3, {"waiting for SRT", kAmber}},
       }) {
    decoder::DecStats s;
    s.state = c.state;
    s.uptime_s = c.uptime_s;
    EXPECT_EQ(dec_badge(s, c.running), c.badge) << c.state << " " << c.running;
  }
}

// Frames out is compared with 0.9 of the input rate: for 25 fps in that is 22.5, which passes,
// while 22.4 is red. Encode time is compared with the length of a frame: 25/1 fps gives 1000 / 25
// = 40 ms, so 40.0 passes and 40.1 is red.
TEST(Grids, EncoderEncodeTransportAndLink) {
  using S = engine::Stats;
  // Shared by the transport and link tables below through lambdas that capture it by reference, so
  // the values must be set before those tables run.
  config::ChannelConfig record = config::ChannelConfig::make(1);
  record.srt.latency_ms = 200;
  // A transport bitrate of 0 is what makes the mode VBR; the end of this test sets one and expects
  // CBR.
  record.ts.transport_bitrate_kbps = 0;
  check<S>(
      {
          {"no encoder", [](S&) {}, "Encoder", {"Encoder", "—", {}}},
          {"slow out", [](S& s) { s.fps_in = 25, s.fps_out = 22.4; }, "Frames out", {"Frames out", "22.40 fps", kRed}},
          {"out at 0.9", [](S& s) { s.fps_in = 25, s.fps_out = 22.5; }, "Frames out", {"Frames out", "22.50 fps", {}}},
          {"slow encode", [](S& s) { s.fps_n = 25, s.fps_d = 1, s.encode_ms = 40.1; }, "Encode time",
           {"Encode time", "40.1 ms", kRed}},
          {"encode in time", [](S& s) { s.fps_n = 25, s.fps_d = 1, s.encode_ms = 40.0; }, "Encode time",
           {"Encode time", "40.0 ms", {}}},
          {"video", [](S& s) { s.video_kbps = 7999.6, s.keyframes = 4; }, "Video", {"Video", "8000 kbit/s · 4 IDR", {}}},
          {"loudness closes the grid", [](S& s) { s.audio_processing = "EQ"; }, "Processing", {"Processing", "EQ", {}}},
      },
      encoder_encode_rows);
  // Late units alone leave their row uncoloured, but a single shed unit turns it red. A backlog of
  // 2000 packets is still within the limit and 2001 is amber.
  check<S>(
      {
          {"vbr", [](S&) {}, "Mode", {"Mode", "VBR", {}}},
          {"pcr", [](S& s) { s.pacer.pcr_interval_max_ms = 40.5; }, "PCR interval max",
           {"PCR interval max", "40.5 ms", kRed}},
          {"backlog", [](S& s) { s.pacer.backlog_packets = 2001; }, "Backlog", {"Backlog", "2001 pkt", kAmber}},
          {"backlog at 2000", [](S& s) { s.pacer.backlog_packets = 2000; }, "Backlog", {"Backlog", "2000 pkt", {}}},
          {"late only", [](S& s) { s.pacer.late_units = 3; }, "Late / shed units", {"Late / shed units", "3 / 0", {}}},
          {"shed", [](S& s) { s.pacer.dropped_units = 1; }, "Late / shed units", {"Late / shed units", "0 / 1", kRed}},
      },
      [&](const S& s) { return encoder_ts_rows(s, record); });
  // The buffer limit is 0.8 of the configured latency, here 0.8 × 200 = 160 ms. The case at 160.4
  // prints as 160 yet is amber, which shows that the comparison uses the unrounded value.
  check<S>(
      {
          {"not connected", [](S&) {}, "State", {"State", "not connected", kRed}},
          {"connected", [](S& s) { s.srt.connected = true; }, "State", {"State", "connected", kGreen}},
          {"no peer", [](S&) {}, "Peer", {"Peer", "—", {}}},
          {"buffer at 0.8 latency", [](S& s) { s.srt.buffered_ms = 160; }, "Send buffer",
           {"Send buffer", "160 ms", {}}},
          {"buffer above", [](S& s) { s.srt.buffered_ms = 160.4; }, "Send buffer", {"Send buffer", "160 ms", kAmber}},
          {"lost", [](S& s) { s.srt.packets_lost = 2; }, "Lost", {"Lost", "2", kAmber}},
          {"too late", [](S& s) { s.srt.packets_dropped = 1; }, "Dropped (too late)",
           {"Dropped (too late)", "1", kRed}},
          {"shed groups", [](S& s) { s.pacer.link_dropped_groups = 5; }, "Groups shed to link",
           {"Groups shed to link", "5", kRed}},
      },
      [&](const S& s) { return encoder_srt_rows(s, record); });
  // Changed only after the tables above have run, because their lambdas read this same object.
  record.ts.transport_bitrate_kbps = 9000;
  EXPECT_EQ(find(encoder_ts_rows({}, record), "Mode"), (Row{"Mode", "CBR", {}}));
}

// Lost packets are amber and dropped ones red, as on the encoder's link.
TEST(Grids, DecoderColumns) {
  using S = decoder::DecStats;
  check<S>(
      {
          {"srt down", [](S&) {}, "SRT", {"SRT", "not connected", kRed}},
          {"lost", [](S& s) { s.srt.packets_received = 10, s.srt.packets_lost = 1, s.srt.packets_retransmitted = 2; },
           "Rcvd / lost / rtx", {"Rcvd / lost / rtx", "10 / 1 / 2", kAmber}},
          {"dropped", [](S& s) { s.srt.packets_dropped = 4; }, "Dropped", {"Dropped", "4", kRed}},
      },
      decoder_srt_rows);
  // Zero continuity errors is coloured green and not left plain, and any count tested above it is
  // red. A decode time of 2.25 prints as 2.2: the value is exact in binary, so it is a true tie
  // and rounds to the even digit. One late frame is enough for amber.
  check<S>(
      {
          {"no program", [](S&) {}, "Program", {"Program", "—", {}}},
          {"program",
           [](S& s) { s.ts.video_codec = "H.264", s.ts.video_pid = 256, s.ts.audio_codec = "AAC", s.ts.audio_pid = 257; },
           "Program", {"Program", "H.264 256 / AAC 257", {}}},
          {"clean", [](S&) {}, "Continuity errors", {"Continuity errors", "0", kGreen}},
          {"cc errors", [](S& s) { s.cc_errors = 3; }, "Continuity errors", {"Continuity errors", "3", kRed}},
          {"raster", [](S& s) { s.width = 1280, s.height = 720, s.scan = "progressive"; }, "Raster",
           {"Raster", "1280×720 progressive", {}}},
          {"late", [](S& s) { s.decode_ms = 2.25, s.frames_late = 1; }, "Decode",
           {"Decode", "2.2 ms · late 1 · drop 0", kAmber}},
      },
      decoder_ts_rows);
  // The 40 ms offset limit is the encoder's, checked here with a negative value at the limit and a
  // positive one just above.
  check<S>(
      {
          {"no audio", [](S&) {}, "Audio", {"Audio", "—", {}}},
          {"audio", [](S& s) { s.audio_rate = 48000, s.audio_channels = 2; }, "Audio", {"Audio", "2 ch @ 48000 Hz", {}}},
          {"offset 40.0", [](S& s) { s.av_offset_ms = -40.0; }, "A/V offset", {"A/V offset", "-40.0 ms", kGreen}},
          {"offset 40.1", [](S& s) { s.av_offset_ms = 40.1; }, "A/V offset", {"A/V offset", "+40.1 ms", kAmber}},
      },
      decoder_audio_rows);
}

TEST(Grids, DelayColumns) {
  using S = delay::DelayStats;
  // The rate is given here as a ready number and shown with two decimals, unlike the encoder's
  // fraction with three.
  check<S>(
      {
          {"no video", [](S&) {}, "Input", {"Input", "no video", kRed}},
          {"input",
           [](S& s) { s.source_connected = true, s.width = 1920, s.height = 1080, s.source_scan = "interlaced",
                      s.fps_in = 29.97003; },
           "Input", {"Input", "1920×1080 interlaced @ 29.97", kGreen}},
          {"loudness closes the grid", [](S&) {}, "Processing", {"Processing", "off", {}}},
      },
      delay_input_rows);
  // Green needs the state to be exactly delayed; the maintaining state begins with the same word
  // and must be amber, so a test on the prefix alone would break. Depth has two decimals and its
  // target one, so 4.996 of 5 reads 5.00 / 5.0.
  check<S>(
      {
          {"delayed", [](S& s) { s.state = "delayed"; }, "State", {"State", "delayed", kGreen}},
          {"maintaining", [](S& s) { s.state = "delayed (maintaining)"; }, "State",
           {"State", "delayed (maintaining)", kAmber}},
          {"depth", [](S& s) { s.depth_s = 4.996, s.depth_target_s = 5; }, "Depth", {"Depth", "5.00 / 5.0 s", {}}},
      },
      delay_buffer_rows);
  const Row none{};
  // Several rows exist only when there is something to say: fill error, slate, cues, data and
  // maintenance. A maintenance mode of off hides the gaps row too, even with 2 gaps counted. Fill
  // on air is amber when its source is ready and red when not. Protection is amber at 4.4 s
  // against a 5.0 s buffer and plain at 4.5 s. The held time of 1.25 is another exact tie and
  // prints as 1.2.
  check<S>(
      {
          {"no fill", [](S&) {}, "Fill on air", {"Fill on air", "no", {}}},
          {"fill ready", [](S& s) { s.fill_active = true, s.fill_kind = "freeze", s.fill_source_ok = true; },
           "Fill on air", {"Fill on air", "freeze", kAmber}},
          {"fill not ready", [](S& s) { s.fill_active = true, s.fill_kind = "clip"; }, "Fill on air",
           {"Fill on air", "clip", kRed}},
          {"fill error", [](S& s) { s.fill.error = "loop.ts: not found"; }, "Fill error",
           {"Fill error", "loop.ts: not found", kRed}},
          {"no fill error", [](S&) {}, "Fill error", none},
          {"clear", [](S&) {}, "Censor", {"Censor", "clear", kGreen}},
          {"held", [](S& s) { s.censor_active = true, s.censor_kind = "audio", s.censor_held = true; }, "Censor",
           {"Censor", "audio (held)", kAmber}},
          {"no slate", [](S&) {}, "Slate", none},
          {"slate", [](S& s) { s.slate_active = true; }, "Slate", {"Slate", "on air", kAmber}},
          {"no cues", [](S&) {}, "SCTE cues", none},
          {"cancelled only", [](S& s) { s.cues_cancelled = 1; }, "Cues cancelled", {"Cues cancelled", "1", kAmber}},
          {"cues", [](S& s) { s.cues_in = 3, s.cues_aired = 2, s.cues_blocked = 1; }, "SCTE cues",
           {"SCTE cues", "3 in · 2 aired · 1 blocked · 0 dropped", kGreen}},
          {"no data", [](S&) {}, "Data carried", none},
          {"data", [](S& s) { s.data_cancelled = 2; }, "Data carried",
           {"Data carried", "0 in · 0 released · 2 cancelled", kGreen}},
          {"protection", [](S& s) { s.protection_s = 4.4, s.depth_s = 5.0; }, "Protection",
           {"Protection", "4.40 s on air · 5.00 s buffered", kAmber}},
          {"protection close", [](S& s) { s.protection_s = 4.5, s.depth_s = 5.0; }, "Protection",
           {"Protection", "4.50 s on air · 5.00 s buffered", {}}},
          {"maintenance off", [](S& s) { s.maintain_mode = "off"; }, "Maintenance", none},
          {"gaps off", [](S& s) { s.maintain_mode = "off", s.source_gaps = 2; }, "Gaps / held", none},
          {"maintaining", [](S& s) { s.maintain_mode = "hold", s.maintain_state = "ok"; }, "Maintenance",
           {"Maintenance", "hold · ok", kGreen}},
          {"gaps", [](S& s) { s.maintain_mode = "hold", s.source_gaps = 2, s.maintained_s = 1.25; }, "Gaps / held",
           {"Gaps / held", "2 · 1.2 s", kAmber}},
      },
      delay_output_rows);
}

}  // namespace
}  // namespace quorvel::ui
