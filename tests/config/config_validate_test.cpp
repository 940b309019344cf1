// The document gate and the block checks.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

// Maps success to "ok", so each table can hold passing and failing cases in one column and compare
// the whole message.
std::string error_of(const result::Status& s) { return s ? "ok" : s.error().text(); }

// A document of `n` channels made as the controller makes them.
Config with_channels(std::uint32_t n) {
  Config c;
  // A default Config already holds channel 1, which has to go first or id 1 would appear twice.
  // With `n` 0 the list stays empty.
  c.channels.clear();
  for (std::uint32_t id = 1; id <= n; ++id) c.channels.push_back(ChannelConfig::make(id));
  return c;
}

using Edit = std::function<void(ChannelConfig&)>;

// Applies one edit to a fresh channel 1 and returns the settings check's text. As the unedited
// channel passes, a failure comes from the edit, and no case affects the next.
std::string encoder_check(const Edit& edit) {
  ChannelConfig c = ChannelConfig::make(1);
  edit(c);
  return error_of(ChannelConfig::validate_encoder_settings(c));
}

TEST(EncoderSettingsCheck, RulesInOrder) {
  // Words must match exactly, so `H264` and `hevc` are refused. A NaN GOP has to fail its range
  // although every ordered comparison with NaN is false. Audio is checked only while enabled, and
  // a transport bitrate of 0 switches off the sum that would otherwise refuse 100000 kbit/s of
  // video. Two equal PIDs of 9000 break two rules, and the distinctness rule answers first.
  const struct {
    Edit edit;
    const char* error;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& c) { c.video.codec = "H264"; }, "video codec must be h264|h265"},
      {[](auto& c) { c.video.codec = "hevc"; }, "video codec must be h264|h265"},
      {[](auto& c) { c.video.codec = "h265"; }, "ok"},
      {[](auto& c) { c.video.encoder = "x264"; }, "video encoder must be auto|software|nvenc"},
      {[](auto& c) { c.video.scan = "psf"; }, "video scan must be auto|progressive|interlaced"},
      {[](auto& c) { c.video.bitrate_kbps = 99; }, "video bitrate must be 100..100000 kbit/s"},
      {[](auto& c) { c.video.bitrate_kbps = 100; c.ts.transport_bitrate_kbps = 0; }, "ok"},
      {[](auto& c) { c.video.gop_seconds = 0.2f; }, "GOP must be 0.25..10 s"},
      {[](auto& c) { c.video.gop_seconds = std::nanf(""); }, "GOP must be 0.25..10 s"},
      {[](auto& c) { c.video.profile = "High"; }, "profile must be baseline|main|high"},
      {[](auto& c) { c.audio.bitrate_kbps = 31; }, "audio bitrate must be 32..320 kbit/s"},
      {[](auto& c) { c.audio.enabled = false; c.audio.bitrate_kbps = 31; }, "ok"},
      {[](auto& c) { c.ts.transport_bitrate_kbps = 6000; c.video.bitrate_kbps = 6000; },
       "transport bitrate 6000 kbit/s is below video + audio + 5 % (6435 kbit/s) — the stream cannot hold CBR"},
      {[](auto& c) {
         // With audio off, only video counts towards the sum: 6000 kbit/s plus 5 % is 6300, which
         // does not fit into 6000.
         c.ts.transport_bitrate_kbps = 6000;
         c.video.bitrate_kbps = 6000;
         c.audio.enabled = false;
       },
       "transport bitrate 6000 kbit/s is below video + audio + 5 % (6300 kbit/s) — the stream cannot hold CBR"},
      {[](auto& c) {
         // The transport bitrate equals the required 6300 exactly, which is enough: the rule
         // refuses only what is below the sum.
         c.ts.transport_bitrate_kbps = 6300;
         c.video.bitrate_kbps = 6000;
         c.audio.enabled = false;
       },
       "ok"},
      {[](auto& c) { c.ts.transport_bitrate_kbps = 0; c.video.bitrate_kbps = 100000; }, "ok"},
      {[](auto& c) { c.ts.pcr_interval_ms = 41; }, "PCR interval must be 10..40 ms (DVB requires <= 40 ms)"},
      {[](auto& c) { c.ts.pat_pmt_interval_ms = 49; }, "PAT/PMT interval must be 50..500 ms"},
      {[](auto& c) { c.ts.video_pid = c.ts.audio_pid = 9000; }, "PIDs must be distinct"},
      {[](auto& c) { c.ts.pmt_pid = 8187; }, "PIDs must be 32..8186"},
      {[](auto& c) { c.ts.audio_pid = 31; }, "PIDs must be 32..8186"},
      {[](auto& c) { c.srt.mode = "rendezvous"; }, "SRT mode must be caller|listener"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoder_check(c.edit), c.error);
}

TEST(SrtEndpointCheck, Rules) {
  // A host is needed by a caller only, and one made of spaces counts as none. The passphrase is
  // measured in bytes, not letters: five accented letters of two bytes each reach the minimum of
  // ten. The ends of the ranges, such as a latency of 8000 ms, belong to them.
  const struct {
    std::function<void(SrtConfig&)> edit;
    const char* error;
  } cases[] = {
      {[](auto& s) { s.host = "   "; }, "SRT caller needs a host"},
      {[](auto& s) { s.mode = "listener"; s.host = ""; }, "ok"},
      {[](auto& s) { s.port = 0; }, "SRT port must be 1..65535"},
      {[](auto& s) { s.latency_ms = 19; }, "SRT latency must be 20..8000 ms"},
      {[](auto& s) { s.latency_ms = 8000; }, "ok"},
      {[](auto& s) { s.passphrase = "123456789"; }, "SRT passphrase must be 10..79 characters"},
      {[](auto& s) { s.passphrase = "ééééé"; }, "ok"},  // ten bytes
      {[](auto& s) { s.passphrase = std::string(80, 'p'); }, "SRT passphrase must be 10..79 characters"},
      {[](auto& s) { s.key_len = 20; }, "SRT key length must be 16, 24 or 32"},
      {[](auto& s) { s.key_len = 32; }, "ok"},
  };
  for (const auto& c : cases) {
    // Starts from the record's own defaults, so an edit that leaves the mode alone tests the
    // caller.
    SrtConfig s;
    c.edit(s);
    EXPECT_EQ(error_of(validate_srt(s)), c.error);
  }
}

TEST(EncoderStartCheck, NeedsASource) {
  ChannelConfig c = ChannelConfig::make(1);
  // The start needs a source, and a blank one does not count. This is what it asks beyond the
  // settings check, which has passed a channel without looking at its source.
  c.ndi.source = "  ";
  EXPECT_EQ(error_of(ChannelConfig::validate_for_encode(c)), "choose an NDI source");
  c.ndi.source = "test:1280x720@25";
  // With a source in place, the start goes on to the encoder settings and returns their message
  // unchanged, so a bad codec cannot slip in by this way either.
  c.video.codec = "vp9";
  EXPECT_EQ(error_of(ChannelConfig::validate_for_encode(c)), "video codec must be h264|h265");
}

TEST(DecoderCheck, Rules) {
  // The decoder runs the shared SRT rules and puts `decoder: ` in front of their text, so the
  // operator can tell its endpoint from the encoder's. Output delay and the two word fields are
  // checked by rules of its own.
  const struct {
    std::function<void(DecoderConfig&)> edit;
    const char* error;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& d) { d.srt.mode = "caller"; d.srt.host = ""; }, "decoder: SRT caller needs a host"},
      {[](auto& d) { d.ndi_name = " "; }, "decoder: NDI source name is required"},
      {[](auto& d) { d.output_delay_ms = 5001; }, "decoder: output delay must be 0..5000 ms"},
      {[](auto& d) { d.hw = "cuda"; }, "decoder: hw must be auto|software|nvdec"},
      {[](auto& d) { d.timecode = "ltc"; }, "decoder: timecode must be synthesize|pts"},
  };
  for (const auto& c : cases) {
    ChannelConfig ch = ChannelConfig::make(1);
    c.edit(ch.decoder);
    EXPECT_EQ(error_of(ChannelConfig::validate_decoder(ch)), c.error);
  }
}

TEST(DelayCheck, RulesInOrder) {
  // Cases that break two rules fix the order: the source is asked for before the output name, and
  // the name before the depth. The numbers are tried just past their limits, such as 255 MB, 5001
  // ms or 600.5 s, and 256 MB shows that the limit itself passes.
  const struct {
    std::function<void(DelayConfig&)> edit;
    const char* error;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& d) { d.source = ""; d.ndi_name = ""; }, "delay: choose a source"},
      {[](auto& d) { d.ndi_name = ""; d.depth_s = 700; }, "delay: NDI source name is required"},
      {[](auto& d) { d.depth_s = 600.5; }, "delay: depth must be 0..600 s"},
      {[](auto& d) { d.max_memory_mb = 255; }, "delay: memory limit must be at least 256 MB"},
      {[](auto& d) { d.max_memory_mb = 256; }, "ok"},
      {[](auto& d) { d.fade_ms = 5001; }, "delay: fade must be 0..5000 ms"},
      {[](auto& d) { d.fill.clip_max_s = 601; }, "delay fill: clip_max_s must be 0..600"},
      // No file is opened when a delay starts: a missing image passes.
      {[](auto& d) { d.fill.set.video = "image"; d.fill.set.image_path = "/nonexistent.png"; }, "ok"},
      {[](auto& d) { d.timecode = "pts"; }, "delay: timecode must be passthrough|synthesize"},
      {[](auto& d) { d.audio_processing.gain_db = 25; },
       "delay: audio processing gain_db must be -24..24"},
      {[](auto& d) { d.censor.audio = "beep"; }, "delay censor: audio must be one of tone|silence|fill|none"},
      {[](auto& d) { d.maintain.mode = "wait"; }, "delay maintain: mode must be hold|drain"},
  };
  for (const auto& c : cases) {
    ChannelConfig ch = ChannelConfig::make(1);
    // An empty source is refused by the first rule, so one is set before the edit to let the other
    // cases reach theirs. The case about the source clears it again itself.
    ch.delay.source = "decoder";
    c.edit(ch.delay);
    EXPECT_EQ(error_of(ChannelConfig::validate_delay(ch)), c.error);
  }
}

TEST(CensorCheck, RulesInOrder) {
  // Schedule rows are counted from 1 in messages, so schedule[1] is row 2. A disabled row is still
  // checked, as the start time "7" shows. 24:00 is allowed as the end of a day and 24:01 is not.
  // The row's kind is trimmed before it is compared, but its case must match.
  const struct {
    std::function<void(CensorConfig&)> edit;
    const char* error;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& c) { c.video_mode = "Mask"; }, "delay censor: video_mode must be one of none|mask|slate"},
      {[](auto& c) { c.mask = "pixel"; }, "delay censor: mask must be one of blur|mosaic|solid"},
      {[](auto& c) { c.tone_hz = 19.9; }, "delay censor: tone_hz must be 20..20000"},
      {[](auto& c) { c.tone_dbfs = 0.1; }, "delay censor: tone_dbfs must be -90..0"},
      {[](auto& c) { c.cough_tail_ms = 10001; }, "delay censor: pre_ms and cough_tail_ms must be 0..10000"},
      {[](auto& c) { c.censor_seconds = -1; }, "delay censor: censor_seconds must be 0..600"},
      {[](auto& c) { c.held_timeout_ms = 3600001; }, "delay censor: held_timeout_ms must be 0..3600000"},
      {[](auto& c) { c.mask_strength = 1; }, "delay censor: mask_strength must be 2..200"},
      {[](auto& c) { c.schedule = {CensorScheduleRow{}, CensorScheduleRow{}}; c.schedule[1].days = "xyz"; },
       "delay censor schedule row 2: unknown day \"xyz\" (mon,tue,…,sun | weekdays | weekends | all)"},
      {[](auto& c) { c.schedule = {CensorScheduleRow{}}; c.schedule[0].enabled = false; c.schedule[0].start = "7"; },
       "delay censor schedule row 1: start \"7\" is not HH:MM"},
      {[](auto& c) { c.schedule = {CensorScheduleRow{}}; c.schedule[0].end = "24:01"; },
       "delay censor schedule row 1: end \"24:01\" is out of range (00:00..24:00)"},
      {[](auto& c) { c.schedule = {CensorScheduleRow{}}; c.schedule[0].kind = " video "; }, "ok"},
      {[](auto& c) { c.schedule = {CensorScheduleRow{}}; c.schedule[0].kind = "Video"; },
       "delay censor schedule row 1: kind must be one of audio|video|both"},
  };
  for (const auto& c : cases) {
    ChannelConfig ch = ChannelConfig::make(1);
    // The censor rules are reached through the whole delay check, which stops at an empty source,
    // so the source has to be filled in before the edit.
    ch.delay.source = "decoder";
    c.edit(ch.delay.censor);
    EXPECT_EQ(error_of(ChannelConfig::validate_delay(ch)), c.error);
  }
}

TEST(MaintainCheck, Rules) {
  // A resync time of 0 is inside its range, while a catch-up rate of 0 is not, since that range
  // begins at 1. 600.01 shows that the upper limit is compared without rounding to whole seconds.
  const struct {
    std::function<void(MaintainConfig&)> edit;
    const char* error;
  } cases[] = {
      {[](auto& m) { m.catchup = "Free"; }, "delay maintain: catchup must be none|bounded|free"},
      {[](auto& m) { m.fill_after_ms = 60001; }, "delay maintain: fill_after_ms must be 0..60000"},
      {[](auto& m) { m.catchup_max_ppm = 0; }, "delay maintain: catchup_max_ppm must be 1..200000"},
      {[](auto& m) { m.resync_s = 600.01; }, "delay maintain: resync_s must be 0..600"},
      {[](auto& m) { m.resync_s = 0; m.enabled = false; }, "ok"},
  };
  for (const auto& c : cases) {
    MaintainConfig m;
    c.edit(m);
    EXPECT_EQ(error_of(validate_maintain(m)), c.error);
  }
}

TEST(ChannelNameCheck, Rules) {
  std::string accented;
  // Twenty-four accented letters take 48 bytes in UTF-8. They pass, so the limit counts characters
  // and not bytes.
  for (int i = 0; i < 24; ++i) accented += "é";
  // Spaces around the name are trimmed before it is measured, so 24 letters with three outer
  // spaces fit and a 25th letter does not. Letters and digits of other scripts are accepted. A
  // space inside the name is allowed, but a tab is not.
  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {accented, "ok"},
      {accented + "é", "name must be at most 24 characters"},
      {"  " + accented + " ", "ok"},
      {"a/b", "name may use letters, digits, space and - _ . only"},
      {"   ", "name is required"},
      {"", "name is required"},
      {"Studio-1_b.c 7", "ok"},
      {"Канал ٣", "ok"},  // Cyrillic letters and an Arabic-Indic digit
      {"Ⅻ ½", "ok"},      // letter and other numbers
      {"tab\tname", "name may use letters, digits, space and - _ . only"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(validate_channel_name(c.name)), c.error) << c.name;
}

TEST(EncoderSettingsRecord, CopiesTheSectionsAndTheClock) {
  ChannelConfig c = ChannelConfig::make(3);
  // The encoder is switched off to show that the copy is taken whatever its state.
  c.encoder.enabled = false;
  c.video.bitrate_kbps = 1234;
  // Both clock fields differ from their defaults, so a copy that left the clock out would fail the
  // last comparison.
  ClockConfig clock{clock::Reference::system, true};
  const EncoderSettings s = ChannelConfig::encoder_settings(c, clock);
  EXPECT_EQ(s.video, c.video);
  EXPECT_EQ(s.srt, c.srt);
  EXPECT_EQ(s.ts, c.ts);
  EXPECT_EQ(s.clock, clock);
}

// ---- The whole document

std::string doc_check(const std::function<void(Config&)>& edit) {
  // Two channels let an edit set one against the other. The unedited document passes, as the first
  // case of the channel table confirms.
  Config c = with_channels(2);
  edit(c);
  return error_of(Config::validate(c));
}

TEST(DocumentCheck, ChannelList) {
  // Ids are checked before names: a channel with both a bad id and the name "/" is reported for
  // its id. Later messages start with the channel's label, so the reader sees which one is meant.
  // The encoder's settings are checked even while the encoder is disabled, which keeps a bad codec
  // from waiting until someone switches it on.
  const struct {
    std::function<void(Config&)> edit;
    std::string error;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& c) { c.channels.clear(); }, "channels: at least one channel is required"},
      {[](auto& c) { c = with_channels(32); }, "ok"},
      {[](auto& c) { c = with_channels(33); }, "channels: at most 32 channels in one process"},
      {[](auto& c) { c.channels[0].id = 0; c.channels[0].name = "/"; }, "channels: id must be 1 or more"},
      {[](auto& c) { c.channels[1].id = 1; c.channels[1].name = "/"; }, "channels: id 1 is used twice"},
      {[](auto& c) { c.channels[1].name = "a/b"; },
       "channel 2 (a/b): name may use letters, digits, space and - _ . only"},
      {[](auto& c) { c.channels[0].encoder.enabled = false; c.channels[0].video.codec = "mpeg2"; },
       "channel 1 (Channel 1): video codec must be h264|h265"},
      {[](auto& c) { c.channels[1].decoder.srt.mode = "caller"; c.channels[1].decoder.srt.host = ""; },
       "channel 2 (Channel 2): decoder: SRT caller needs a host"},
      {[](auto& c) { c.channels[0].delay.source = ""; }, "ok"},
      {[](auto& c) { c.channels[0].delay.audio_processing.gain_db = 30; },
       "channel 1 (Channel 1): delay: audio processing gain_db must be -24..24"},
      {[](auto& c) { c.channels[0].audio.processing.gain_db = -30; },
       "channel 1 (Channel 1): encoder: audio processing gain_db must be -24..24"},
      {[](auto& c) { c.channels[0].delay.fill.set.video = "slate"; },
       "channel 1 (Channel 1): delay fill: video must be one of freeze|black|image|clip|ndi"},
      // The delay's numbers and words wait for an operator's edit or the
      // delay's start: a stored, restored or mirrored document holding
      // them passes.
      {[](auto& c) {
         // Each of these values is refused by the delay's start, as the tables above show.
         // Refusing them here as well would make a document that already holds one impossible to
         // load or restore.
         auto& d = c.channels[0].delay;
         d.depth_s = 9999;
         d.max_memory_mb = 1;
         d.censor.tone_hz = 19;
         d.maintain.resync_s = 601;
         d.source = "";
         d.ndi_name = "";
         d.timecode = "pts";
         d.censor.mask = "x";
         d.censor.schedule = {CensorScheduleRow{}};
         d.censor.schedule[0].days = "xyz";
         d.maintain.mode = "wait";
       },
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_check(c.edit), c.error);
}

// An operator's edit against a live document of two default channels.
std::string edit_check(const std::function<void(Config&)>& edit, const Config& live = with_channels(2)) {
  // The copy starts equal to the live document, so the edit is the only difference that
  // validate_delay_edits can find. A caller with odd values already in place passes its own
  // `live`.
  Config c = live;
  edit(c);
  return error_of(Config::validate_delay_edits(c, live));
}

TEST(DelayEdits, ANumberTheStartRefusesIsRefusedInItsWords) {
  // These are the number rules of the delay's start, applied at the edit so that the operator
  // hears of them at once and with the channel named. Negative, huge and NaN depths must all give
  // the range message. The limits themselves, 600 s and 5000 ms, still pass.
  const struct {
    std::function<void(Config&)> edit;
    std::string error;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& c) { c.channels[1].delay.depth_s = 9999; }, "channel 2 (Channel 2): delay: depth must be 0..600 s"},
      {[](auto& c) { c.channels[0].delay.depth_s = -5; }, "channel 1 (Channel 1): delay: depth must be 0..600 s"},
      {[](auto& c) { c.channels[0].delay.depth_s = 1e308; }, "channel 1 (Channel 1): delay: depth must be 0..600 s"},
      {[](auto& c) { c.channels[0].delay.depth_s = std::nan(""); },
       "channel 1 (Channel 1): delay: depth must be 0..600 s"},
      {[](auto& c) { c.channels[0].delay.depth_s = 600; c.channels[0].delay.fade_ms = 5000; }, "ok"},
      {[](auto& c) { c.channels[0].delay.max_memory_mb = 1; },
       "channel 1 (Channel 1): delay: memory limit must be at least 256 MB"},
      {[](auto& c) { c.channels[0].delay.fade_ms = 5001; }, "channel 1 (Channel 1): delay: fade must be 0..5000 ms"},
      {[](auto& c) { c.channels[0].delay.censor.tone_hz = 19; },
       "channel 1 (Channel 1): delay censor: tone_hz must be 20..20000"},
      {[](auto& c) { c.channels[0].delay.censor.cough_tail_ms = 10001; },
       "channel 1 (Channel 1): delay censor: pre_ms and cough_tail_ms must be 0..10000"},
      {[](auto& c) { c.channels[0].delay.censor.held_timeout_ms = 3600001; },
       "channel 1 (Channel 1): delay censor: held_timeout_ms must be 0..3600000"},
      {[](auto& c) { c.channels[0].delay.maintain.resync_s = 601; },
       "channel 1 (Channel 1): delay maintain: resync_s must be 0..600"},
      {[](auto& c) { c.channels[0].delay.maintain.catchup_max_ppm = 0; },
       "channel 1 (Channel 1): delay maintain: catchup_max_ppm must be 1..200000"},
      // A channel the live document lacks is new: all its numbers are set.
      {[](auto& c) { c.channels.push_back(ChannelConfig::make(5)); c.channels.back().delay.depth_s = 9999; },
       "channel 5 (Channel 5): delay: depth must be 0..600 s"},
      // The start's words wait for the start.
      {[](auto& c) { c.channels[0].delay.source = ""; c.channels[0].delay.censor.mask = "x"; }, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_check(c.edit), c.error);
}

TEST(DelayEdits, ANumberTheLiveDocumentHoldsBlocksNoOtherEdit) {
  Config live = with_channels(2);
  // The live document holds three numbers that the start refuses, one each in the delay, its
  // censor and its maintain section.
  live.channels[0].delay.depth_s = 9999;
  live.channels[0].delay.censor.pre_ms = 20000;
  live.channels[0].delay.maintain.catchup_max_ppm = 0;
  // A number is judged only if it differs from the one the live document holds for the same
  // channel id. Leaving 9999 alone passes, correcting it to 10 passes, but moving to 8888 is a new
  // wrong number and fails. The comparison is per field: cough_tail_ms fails although pre_ms,
  // which shares its message, is already out of range in the live document.
  const struct {
    std::function<void(Config&)> edit;
    std::string error;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& c) { c.channels[1].name = "Two"; }, "ok"},
      {[](auto& c) { c.channels[0].delay.fade_ms = 100; }, "ok"},
      {[](auto& c) { std::swap(c.channels[0], c.channels[1]); }, "ok"},  // matched by id, not place
      {[](auto& c) { c.channels[0].delay.depth_s = 10; }, "ok"},
      {[](auto& c) { c.channels[0].delay.depth_s = 8888; }, "channel 1 (Channel 1): delay: depth must be 0..600 s"},
      {[](auto& c) { c.channels[1].delay.depth_s = 9999; }, "channel 2 (Channel 2): delay: depth must be 0..600 s"},
      {[](auto& c) { c.channels[0].delay.censor.cough_tail_ms = 20000; },
       "channel 1 (Channel 1): delay censor: pre_ms and cough_tail_ms must be 0..10000"},
      {[](auto& c) { c.channels[0].delay.maintain.catchup_max_ppm = 300000; },
       "channel 1 (Channel 1): delay maintain: catchup_max_ppm must be 1..200000"},
      // Under a new id it is a new channel's number.
      {[](auto& c) { c.channels[0].id = 7; }, "channel 7 (Channel 1): delay: depth must be 0..600 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_check(c.edit, live), c.error);
  // The delay's start still refuses it, whatever the saves did.
  EXPECT_EQ(error_of(ChannelConfig::validate_delay_ranges(live.channels[0])), "delay: depth must be 0..600 s");
}

TEST(DocumentCheck, ScteRules) {
  // The PID and pre-roll rules apply only once SCTE is enabled, so a PID of 0 passes while it is
  // off; the other rules hold either way. Empty entries in block_kinds are skipped and entries are
  // trimmed, but their case counts, so "IN" is refused. The tier has 12 bits and ends at 4095. An
  // interval of 0 means off and sits outside the 100..30000 range.
  const struct {
    std::function<void(ScteConfig&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& s) { s.absolute_action = "Drop"; }, "scte: absolute_action must be drop|pass"},
      {[](auto& s) { s.absolute_tolerance_frames = 301; }, "scte: absolute_tolerance_frames must be 0..300"},
      {[](auto& s) { s.block_kinds = " , ,"; }, "ok"},
      {[](auto& s) { s.block_kinds = "out, IN "; }, "scte: block_kinds has \"IN\" (out|in|cancel|other)"},
      {[](auto& s) { s.tier = 4096; }, "scte: tier is 12 bits (0..4095)"},
      {[](auto& s) { s.null_interval_ms = 99; }, "scte: null_interval_ms must be 0 (off) or 100..30000"},
      {[](auto& s) { s.null_interval_ms = 0; }, "ok"},
      {[](auto& s) { s.pid = 0; }, "ok"},
      {[](auto& s) { s.enabled = true; s.pid = 0; }, "scte: pid must be 32..8186"},
      {[](auto& s) { s.enabled = true; s.pid = 4096; }, "scte: pid 4096 collides with the video, audio or PMT PID"},
      {[](auto& s) { s.enabled = true; s.pre_roll_ms = 3999; },
       "scte: pre_roll_ms must be >= 4000 (the SCTE-35 notice floor)"},
      {[](auto& s) { s.enabled = true; s.pre_roll_ms = 60001; }, "scte: pre_roll_ms must be <= 60000"},
      {[](auto& s) { s.enabled = true; s.pre_roll_ms = 60000; }, "ok"},
  };
  for (const auto& c : cases) {
    // The table keeps the bare rule text. The document check adds the channel's label in front of
    // failures, so the prefix is put on for those and not for "ok".
    std::string want = c.error == "ok" ? "ok" : "channel 1 (Channel 1): " + c.error;
    EXPECT_EQ(doc_check([&](Config& d) { c.edit(d.channels[0].scte); }), want);
  }
}

TEST(DocumentCheck, OutputNamesAndListenerPorts) {
  // An output name must be unique across channels and also between the delay and the decoder of
  // one channel. A listener port must be unique among listeners. Both rules look at outputs that
  // are switched off too: ChannelConfig::make leaves the delay and the decoder disabled, and they
  // still collide here.
  const struct {
    std::function<void(Config&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& c) {
         // The names differ in case and outer spaces, yet count as one. The message shows the
         // trimmed name of the second user.
         c.channels[0].delay.ndi_name = "STUDIO";
         c.channels[1].delay.ndi_name = " studio ";
       },
       "channels: NDI output name \"studio\" is used by both channel 1 (Channel 1)'s delay output and "
       "channel 2 (Channel 2)'s delay output — every output name must be unique"},
      {[](auto& c) { c.channels[1].decoder.ndi_name = c.channels[1].delay.ndi_name; },
       "channels: NDI output name \"quorvel delay 2\" is used by both channel 2 (Channel 2)'s delay output and "
       "channel 2 (Channel 2)'s decoder output — every output name must be unique"},
      {[](auto& c) {
         // Blank names are left out of the comparison, otherwise two channels without a name would
         // block each other. The delay's start asks for the name later.
         c.channels[0].delay.ndi_name = "";
         c.channels[1].delay.ndi_name = " ";
       },
       "ok"},
      {[](auto& c) { c.channels[1].srt.port = c.channels[0].srt.port; }, "ok"},  // two callers
      {[](auto& c) {
         // Channel 1's encoder is a caller until this line and so binds no port of its own. As a
         // listener on 9001 it clashes with channel 2's decoder, which listens by default.
         c.channels[0].srt.mode = "listener";
         c.channels[1].decoder.srt.port = c.channels[0].srt.port;
       },
       "channels: SRT listener port 9001 is used by both channel 1 (Channel 1)'s encoder and "
       "channel 2 (Channel 2)'s decoder — two sockets cannot bind one port"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_check(c.edit), c.error);
}

TEST(DocumentCheck, RootAndAccessRules) {
  // Several rules depend on a switch: web port 0 passes with the web server off, and an empty OIDC
  // record passes while disabled. The watchdog's ranges hold even when it is off. Roles must match
  // in case, while the clip codec accepts HEVC in capitals. The token's whitespace rule includes
  // the no-break space, and user names are not trimmed, so a leading space is an error.
  const struct {
    std::function<void(Config&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& c) { c.ndi_network.advanced = "   "; }, "ok"},
      {[](auto& c) { c.ndi_network.advanced = R"({"ndi": {}})"; }, "ok"},
      {[](auto& c) { c.process.priority = "High"; }, "process priority must be normal|high|realtime"},
      {[](auto& c) { c.web.port = 0; }, "web port must be 1..65535"},
      {[](auto& c) { c.web.port = 0; c.web.enabled = false; }, "ok"},
      {[](auto& c) { c.auth.session_hours = 0.09; }, "auth: session_hours must be 0.1..8760"},
      {[](auto& c) { c.audit.keep_months = 0; }, "audit: keep_months must be at least 1"},
      {[](auto& c) { c.auth.users = {{std::string(64, 'a'), "", "admin", false}}; }, "ok"},
      {[](auto& c) { c.auth.users = {{std::string(65, 'a'), "", "admin", false}}; },
       "auth: user name '" + std::string(65, 'a') + "' must be 1..64 of letters, digits, . _ - @"},
      {[](auto& c) { c.auth.users = {{" ops", "", "admin", false}}; },
       "auth: user name ' ops' must be 1..64 of letters, digits, . _ - @"},
      {[](auto& c) { c.auth.users = {{"ops@site.tv", "", "Operator", false}}; },
       "auth: user 'ops@site.tv': role must be admin|operator|viewer"},
      {[](auto& c) { c.auth.api_clients = {{"qvc0011", "", "", "Viewer", ""}}; },
       "auth: API client 'qvc0011': role must be admin|operator|viewer"},
      {[](auto& c) { c.auth.tcp_token = "two\xC2\xA0words"; },
       "auth: tcp_token cannot contain whitespace (it is one word on the AUTH line)"},
      {[](auto& c) { c.auth.oidc = {true, "ftp://x", "id", "s", "groups"}; }, "auth.oidc: issuer must be an http(s) URL"},
      {[](auto& c) { c.auth.oidc = {true, "https://x", " ", "s", "groups"}; }, "auth.oidc: client_id is required"},
      {[](auto& c) { c.auth.oidc = {true, "https://x", "id", "s", ""}; }, "auth.oidc: role_claim is required"},
      {[](auto& c) { c.auth.oidc = {false, "", "", "", ""}; }, "ok"},
      {[](auto& c) { c.alarms.history = 9; }, "alarms: history must be 10..10000"},
      {[](auto& c) { c.clips.codec = "vp8"; }, "clips: unknown codec \"vp8\" (h264|h265)"},
      {[](auto& c) { c.clips.codec = "HEVC"; }, "ok"},
      {[](auto& c) { c.redundancy.role = "backup"; c.redundancy.token = "t"; },
       "redundancy: a backup needs the primary's URL (http://host:port)"},
      {[](auto& c) {
         // The spaces around the URL are accepted, so the address is trimmed before its scheme is
         // tested.
         c.redundancy.role = "backup";
         c.redundancy.primary_url = " https://p:8090 ";
         c.redundancy.token = "t";
       },
       "ok"},
      {[](auto& c) { c.redundancy.role = "primary"; }, "redundancy: a shared token is required for the primary and backup roles"},
      {[](auto& c) { c.redundancy.role = "Backup"; }, "redundancy: role must be standalone|primary|backup"},
      {[](auto& c) { c.redundancy.grace_days = 3651; }, "redundancy: grace_days must be 0..3650 (0 = never re-lock)"},
      {[](auto& c) {
         // The token counts after trimming, so this backup has one and the check moves on to the
         // scheme of the URL. A token of spaces alone, in the next case, counts as missing.
         c.redundancy.role = "backup";
         c.redundancy.token = " t ";
         c.redundancy.primary_url = "ftp://p";
       },
       "redundancy: primary_url must start with http:// or https://"},
      {[](auto& c) { c.redundancy.role = "primary"; c.redundancy.token = "   "; },
       "redundancy: a shared token is required for the primary and backup roles"},
      {[](auto& c) { c.redundancy.poll_s = 0.49; }, "redundancy: poll_s must be 0.5..300"},
      {[](auto& c) { c.redundancy.takeover_after_s = 86401; },
       "redundancy: takeover_after_s must be 0..86400 (0 = manual takeover only)"},
      {[](auto& c) { c.redundancy.takeover_after_s = 0; c.watchdog.max_restarts_per_hour = 0; }, "ok"},
      {[](auto& c) { c.watchdog.stall_s = 0.5; }, "watchdog: stall_s must be 1..3600"},
      {[](auto& c) { c.watchdog.backoff_s = 3601; }, "watchdog: backoff_s must be 0..3600"},
      {[](auto& c) { c.watchdog.enabled = false; c.watchdog.check_s = 61; }, "watchdog: check_s must be 0.1..60"},
      {[](auto& c) {
         // Two sections are broken at once: the watchdog's interval and a data route left at its
         // defaults. The watchdog is reported, so it is checked before the data section.
         c.watchdog.check_s = 61;
         c.data.routes.resize(1);
       },
       "watchdog: check_s must be 0.1..60"},
      {[](auto& c) {
         // "none" has no special meaning to a route. It is looked up as a receiver's name, and
         // this document has no receivers.
         c.data.routes.resize(1);
         c.data.routes[0].name = "r";
         c.data.routes[0].receiver = "none";
       },
       "data: route \"r\" names no receiver \"none\""},
      {[](auto& c) { c.watchdog.max_restarts_per_hour = 1001; },
       "watchdog: max_restarts_per_hour must be 0..1000 (0 = alarm only, never restart)"},
      {[](auto& c) { c.watchdog.check_s = 0.05; }, "watchdog: check_s must be 0.1..60"},
      {[](auto& c) {
         // The row names channel 9 in a document that has channels 1 and 2. The message ends with
         // the text of the Config::channel lookup, so a change to that wording shows up here too.
         c.gpio.inputs.resize(1);
         c.gpio.inputs[0].port = 1;
         c.gpio.inputs[0].channel = 9;
       },
       "gpio: control row 1: channel 9 is not configured — no channel 9 — this process has 1, 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_check(c.edit), c.error);
}

TEST(DocumentCheck, OnlyTheFirstFailureIsReported) {
  Config c = with_channels(1);
  // Three root sections are wrong. The process priority is checked first, so its message comes
  // alone and the port and the alarm history go unmentioned until it is put right.
  c.process.priority = "max";
  c.web.port = 0;
  c.alarms.history = 1;
  EXPECT_EQ(error_of(Config::validate(c)), "process priority must be normal|high|realtime");
}

TEST(DocumentCheck, FloatsThatAreNotFiniteAreRefused) {
  // Keys without a range of their own: the writer would store null and the
  // file could no longer be loaded.
  Config c = with_channels(2);
  // The message gives the path to the value, with list positions counted from 0: channels.1 is the
  // second channel. Labels elsewhere use the channel's id instead.
  c.channels[1].delay.dump_seconds = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_of(Config::validate(c)), "channels.1.delay.dump_seconds must be a finite number");
  // The first value has to be made finite again, because the check stops at its first failure and
  // would not reach the logging section.
  c.channels[1].delay.dump_seconds = 5;
  c.logging.stats_interval_s = std::nan("");
  EXPECT_EQ(error_of(Config::validate(c)), "logging.stats_interval_s must be a finite number");
  // A ranged key keeps its own text.
  c.logging.stats_interval_s = 10;
  // The value is NaN as before, but the watchdog's range rule refuses it in its own words, so that
  // rule runs ahead of the general search for floats that are not finite.
  c.watchdog.stall_s = std::nan("");
  EXPECT_EQ(error_of(Config::validate(c)), "watchdog: stall_s must be 1..3600");
}

TEST(CapacityCheck, DelayBuffersAgainstTheCeiling) {
  Config c = with_channels(3);
  // Three buffers of 512 MB make 1536 MB. The delays are still disabled, as ChannelConfig::make
  // leaves them, and count all the same, so switching one on later cannot break the limit.
  for (auto& ch : c.channels) ch.delay.max_memory_mb = 512;
  EXPECT_EQ(error_of(Config::validate_capacity(c)), "ok");  // no ceiling
  // Until here the ceiling was 0, which means that there is none. Now 1536 MB has to fit into 1024
  // MB and does not.
  c.process.max_memory_mb = 1024;
  EXPECT_EQ(error_of(Config::validate_capacity(c)),
            "channels: the delay buffers add up to 1536 MB, over the process ceiling of 1024 MB "
            "(process.max_memory_mb) — lower a channel's delay.max_memory_mb or raise the ceiling");
  // Two buffers are left, 1024 MB against a ceiling of 1024 MB.
  c.channels.pop_back();
  EXPECT_EQ(error_of(Config::validate_capacity(c)), "ok");  // equal passes
  // With no channels the sum is 0 and fits. That a document needs at least one channel is for
  // Config::validate to say, not for this check.
  c.channels.clear();
  EXPECT_EQ(error_of(Config::validate_capacity(c)), "ok");
}

// ---- Fill files, probed with files made by ffmpeg

class FillProbe : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the files are encoded a single time and
  // shared. The tests only read them. If ffmpeg is absent it returns with `ok_` false and `dir_`
  // null, and SetUp then skips every test.
  static void SetUpTestSuite() {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
    // The process id in the folder name keeps test runs that go on side by side from overwriting
    // or removing each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("quorvel-fill-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    const std::string quiet = "ffmpeg -loglevel error -y ";
    // Ten small frames of a generated pattern serve as input, so no media file has to be kept with
    // the tests. The picture's own -frames:v 1 comes later on the command line and takes the place
    // of the 10.
    const std::string src = "-f lavfi -i testsrc=size=160x120:rate=25 -frames:v 10 ";
    // `ok_` becomes true only if all four commands exit with 0. An ffmpeg built without libx264 or
    // libx265 leaves it false, and the suite is skipped, not failed.
    ok_ = std::system((quiet + src + "-frames:v 1 " + d + "/pic.png").c_str()) == 0 &&
          std::system((quiet + src + "-c:v libx264 -pix_fmt yuv420p -f mpegts " + d + "/h264.ts").c_str()) == 0 &&
          std::system((quiet + src + "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none -f mpegts " + d +
                       "/hevc.ts").c_str()) == 0 &&
          std::system((quiet + src + "-c:v mpeg2video -f mpegts " + d + "/mpeg2.ts").c_str()) == 0;
    std::ofstream(d + "/notes.ts") << "these are not transport packets";
    // Folders that carry a picture's and a clip's extension separate a test for existence from a
    // test for a regular file.
    fs::create_directories(d + "/folder.png");
    fs::create_directories(d + "/folder.ts");
    std::ofstream(d + "/fake.png") << "not a picture";
    // A PNG header that claims 20000 x 20000 pixels.
    const unsigned char huge[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                  0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 2, 0, 0, 0, 0, 0, 0, 0};
    // The length must be given, as the header contains zero bytes. Each side is the big-endian
    // number 0x4E20, which is 20000. The file ends after its header, so the size has to be judged
    // from these fields before any pixels are decoded.
    std::ofstream(d + "/huge.png", std::ios::binary).write(reinterpret_cast<const char*>(huge), sizeof huge);
  }
  // Also runs when the setup returned early, hence the null test before the folder is removed;
  // deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  // GTEST_SKIP in SetUp keeps the test body from running, so the bodies can rely on the files and
  // on `dir_` being set.
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "ffmpeg could not make the fixtures";
  }

  // Dereferences `dir_` without a test, so it may be called only from a test that SetUp has let
  // through.
  static std::string path(const char* name) { return (*dir_ / name).string(); }

  // Goes through the whole document check, so the expected texts carry the channel's label. The
  // delay stays disabled, and its fill files are probed nevertheless.
  static std::string check(const std::function<void(FillSet&)>& edit) {
    Config c = with_channels(1);
    edit(c.channels[0].delay.fill.set);
    return error_of(Config::validate(c));
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(FillProbe, Images) {
  // Spaces around the path are trimmed before the file is opened; taken literally, this path would
  // not be found.
  EXPECT_EQ(check([](auto& s) { s.video = "image"; s.image_path = " " + path("pic.png") + " "; }), "ok");
  EXPECT_EQ(check([](auto& s) { s.video = "image"; s.image_path = path("missing.png"); }),
            "channel 1 (Channel 1): delay fill: image not found: " + path("missing.png"));
  const std::string fake = check([](auto& s) { s.video = "image"; s.image_path = path("fake.png"); });
  // Only the beginning is compared, up to the path and colon. The rest is the reason the picture
  // could not be read, and its wording is not fixed here.
  EXPECT_EQ(fake.rfind("channel 1 (Channel 1): delay fill: image " + path("fake.png") + ": ", 0), 0u) << fake;
  EXPECT_EQ(check([](auto& s) { s.video = "image"; s.image_path = path("huge.png"); }),
            "channel 1 (Channel 1): delay fill: image too large: " + path("huge.png") +
                " is 20000 × 20000 pixels (at most 8192 × 8192)");
}

TEST_F(FillProbe, Clips) {
  EXPECT_EQ(check([](auto& s) { s.video = "clip"; s.clip_path = path("h264.ts"); }), "ok");
  // The clip is chosen for the sound alone here, and its path is probed just as for the picture.
  // This case also covers HEVC next to the H.264 of the one before.
  EXPECT_EQ(check([](auto& s) { s.audio = "clip"; s.clip_path = path("hevc.ts"); }), "ok");
  EXPECT_EQ(check([](auto& s) { s.video = "clip"; s.clip_path = path("gone.ts"); }),
            "channel 1 (Channel 1): delay fill: clip not found: " + path("gone.ts"));
  EXPECT_EQ(check([](auto& s) { s.video = "clip"; s.clip_path = path("notes.ts"); }),
            "channel 1 (Channel 1): delay fill: clip " + path("notes.ts") + ": not an MPEG transport stream (.ts)");
  // The count is of the whole packets read, not of those the programme map
  // needed.
  const std::size_t packets = std::min<std::size_t>(fs::file_size(path("mpeg2.ts")), 752000) / 188;
  EXPECT_EQ(check([](auto& s) { s.video = "clip"; s.clip_path = path("mpeg2.ts"); }),
            "channel 1 (Channel 1): delay fill: clip " + path("mpeg2.ts") +
                ": no H.264/HEVC video program found in the first " + std::to_string(packets) + " packets");
}

TEST_F(FillProbe, AFolderIsNotFound) {
  // The path exists, but a folder cannot be used as a picture or a clip, so it gets the same
  // message as a path that leads nowhere.
  EXPECT_EQ(check([](auto& s) { s.video = "image"; s.image_path = path("folder.png"); }),
            "channel 1 (Channel 1): delay fill: image not found: " + path("folder.png"));
  EXPECT_EQ(check([](auto& s) { s.video = "clip"; s.clip_path = path("folder.ts"); }),
            "channel 1 (Channel 1): delay fill: clip not found: " + path("folder.ts"));
}

TEST_F(FillProbe, ScheduleRowsAreProbedOnlyWhenEnabled) {
  Config c = with_channels(1);
  FillScheduleRow row;
  row.set.video = "image";
  row.set.image_path = path("missing.png");
  // A disabled row may point to a file that is not there yet, and the document still passes.
  // Censor rows differ: their fields are checked even when the row is disabled.
  row.enabled = false;
  c.channels[0].delay.fill.schedule = {row};
  EXPECT_EQ(error_of(Config::validate(c)), "ok");
  // Nothing but the switch changes, so the failure shows that enabling the row is what starts the
  // probe. The message counts rows from 1.
  c.channels[0].delay.fill.schedule[0].enabled = true;
  EXPECT_EQ(error_of(Config::validate(c)),
            "channel 1 (Channel 1): delay fill schedule row 1: image not found: " + path("missing.png"));
}

}  // namespace
}  // namespace quorvel::config
