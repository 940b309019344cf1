/*
 * Checks how the channel settings records are read from JSON and written back. Typed tests run the
 * same rules over a list of record types: defaults, round trip, refused types and the array form.
 * They take their expectations from a Spec specialization per type, which pairs a hand-written
 * default text with a fixture whose keys are moved off their defaults. The plain tests after them
 * pin what those rules can't show, such as float precision, error texts and their order, nested
 * defaults and the values derived for a numbered channel. Nearly all reading goes through read and
 * read_error, so a wrong outcome fails with the JSON text that caused it.
 */
#include "config/config_channel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "config/config.hpp"

namespace quorvel::config {
namespace {

using audio_proc::AudioProcessingConfig;
using audio_proc::CompressorConfig;
using audio_proc::EqBand;
using Ordered = nlohmann::ordered_json;

// ---- Helpers

template <class T>
result::Result<T> read_text(const std::string& text) {
  // Syntax errors and record errors leave by the same return type, so callers can't tell from the
  // result which stage refused the text.
  auto value = json::parse(text);
  if (!value) return value.error();
  return record::from_value<T>(*value);
}

// Reads text that must be accepted. On failure the test is marked failed but goes on with a
// default T, so a later comparison against T{} may still pass; the failure recorded here is the
// one to look at.
template <class T>
T read(const std::string& text) {
  auto out = read_text<T>(text);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(out.ok()) << text << ": " << out.error().full();
  return out.ok() ? *out : T{};
}

// Counterpart of read for text that must be refused. An unexpected success returns an empty
// string, which then also mismatches the message the caller compares with.
template <class T>
std::string read_error(const std::string& text) {
  auto out = read_text<T>(text);
  EXPECT_FALSE(out.ok()) << text;
  return out.ok() ? std::string() : out.error().full();
}

// The written members in written order (nlohmann's plain json would sort them).
template <class T>
Ordered written(const T& record) {
  return Ordered::parse(record::to_text(record, json::Layout::compact));
}

// Fails for every key whose value `changed` leaves at the default: a fixture
// that misses a key (or a table that drops one) shows here.
void expect_every_key_changed(const Ordered& changed, const Ordered& base, const std::string& path) {
  // ASSERT macros return from the current function only, which is why this helper returns void. A
  // failed assertion in a nested call ends that call, and the loop in the outer one carries on
  // with its next key.
  ASSERT_TRUE(base.is_object()) << path;
  // The walk follows the default's keys, not the changed record's, so a key found only in the
  // changed record goes unnoticed here.
  for (const auto& item : base.items()) {
    const std::string key = path + "." + item.key();
    ASSERT_TRUE(changed.contains(item.key())) << key;
    const auto& value = changed[item.key()];
    // Only objects are descended into. Arrays are compared whole: a schedule going from [] to one
    // row counts as changed, and a row key left at its default is not reported from here. The row
    // types go through the same check on their own.
    if (item.value().is_object()) {
      expect_every_key_changed(value, item.value(), key);
    } else {
      EXPECT_NE(value, item.value()) << key << " holds its default";
    }
  }
}

// ---- Fixtures: every record with every key away from its default

AudioProcessingConfig changed_processing() {
  // One band replaces the four default ones. The round trip therefore also shows that a list that
  // was read takes the place of the default list instead of being added to it.
  return {.enabled = true,
          .gain_db = -3.5,
          .eq_enabled = true,
          .bands = {EqBand{.enabled = true, .kind = "high_shelf", .hz = 9000.0, .gain_db = 2.0, .q = 1.5}},
          .compressor = {.enabled = true,
                         .threshold_db = -20.0,
                         .ratio = 4.0,
                         .attack_ms = 5.0,
                         .release_ms = 150.0,
                         .makeup_db = 2.0}};
}

// Designated initializers let a field be left out without an error, and it then keeps its default.
// The key check in the round trip test is what catches that when a new key is added but forgotten
// here. The initializers must also stay in declaration order to compile.
FillSet changed_set() {
  return {.video = "image",
          .image_path = "/srv/fill/logo.png",
          .clip_path = "/srv/fill/loop.ts",
          .ndi_source = "FILL HOST (Loop)",
          .audio = "tone",
          .tone_hz = 440.0,
          .tone_dbfs = -20.0};
}

FillScheduleRow changed_fill_row() {
  // The end lies before the start on purpose. Reading a record keeps both as plain strings, so
  // such a pair has to survive unchanged.
  return {.enabled = false, .days = "mon,tue", .start = "22:00", .end = "02:00", .set = changed_set()};
}

FillConfig changed_fill() {
  return {.set = changed_set(), .rollout_fill = true, .clip_max_s = 60.0, .schedule = {changed_fill_row()}};
}

CensorScheduleRow changed_censor_row() {
  return {.enabled = false, .days = "weekends", .start = "06:00", .end = "09:30", .kind = "audio"};
}

CensorConfig changed_censor() {
  return {.audio = "silence",
          .tone_hz = 440.0,
          .tone_dbfs = -12.0,
          .pre_ms = 250,
          .cough_tail_ms = 100,
          .censor_seconds = 1.5,
          .held_timeout_ms = 0,
          .video_mode = "mask",
          .mask = "blur",
          .mask_strength = 48,
          .slate_from_fill = false,
          .slate_mute = false,
          .schedule = {changed_censor_row()}};
}

MaintainConfig changed_maintain() {
  return {.enabled = true,
          .mode = "drain",
          .fill_after_ms = 1000,
          .catchup = "free",
          .catchup_max_ppm = 1000,
          .resync_s = 45.5};
}

NdiConfig changed_ndi() {
  return {.source = "STUDIO (Program)", .extra_ips = "10.1.2.3,10.1.2.4", .receiver_name = "rx-a"};
}

VideoConfig changed_video() {
  // 0.3 has no exact binary form, so this value makes the round trip depend on how a 32-bit float
  // is written, in the text form as well as in the value form.
  return {.codec = "h265",
          .encoder = "software",
          .scan = "interlaced",
          .bitrate_kbps = 12000,
          .gop_seconds = 0.3f,
          .profile = "main",
          .threads = 4};
}

AudioConfig changed_audio() {
  return {.enabled = false, .bitrate_kbps = 192, .processing = changed_processing()};
}

TsOutConfig changed_ts() {
  return {.transport_bitrate_kbps = 0,
          .pcr_interval_ms = 20,
          .pat_pmt_interval_ms = 200,
          .sdt_interval_ms = 1000,
          .decoder_delay_ms = 300,
          .service_id = 7,
          .service_name = "Studio",
          .provider_name = "Maker",
          .video_pid = 300,
          .audio_pid = 301,
          .pmt_pid = 4000};
}

SrtConfig changed_srt() {
  return {.mode = "listener",
          .host = "srt.example.net",
          .port = 9100,
          .latency_ms = 500,
          .passphrase = "0123456789abc",
          .key_len = 32,
          .stream_id = "live/a"};
}

ScteConfig changed_scte() {
  return {.enabled = true,
          .block = true,
          .block_kinds = "out, cancel",
          .accept_from_ndi = false,
          .accept_from_srt = false,
          .emit_to_ndi = false,
          .emit_to_srt = false,
          .pid = 600,
          .pre_roll_ms = 5000,
          .null_interval_ms = 0,
          .absolute_action = "pass",
          .absolute_tolerance_frames = 10,
          .pass_other_metadata = true,
          .tier = 100};
}

DecoderConfig changed_decoder() {
  // The endpoint must differ from the decoder's own default, not from SrtConfig's. "caller" would
  // be unchanged in a plain SrtConfig, but here the default is "listener", so it counts as
  // changed.
  return {.enabled = true,
          .srt = {.mode = "caller",
                  .host = "10.0.0.9",
                  .port = 9200,
                  .latency_ms = 400,
                  .passphrase = "another phrase",
                  .key_len = 24,
                  .stream_id = "dec"},
          .ndi_name = "dec out",
          .output_delay_ms = 1000,
          .audio = false,
          .hw = "software",
          .timecode = "pts"};
}

DelayConfig changed_delay() {
  // Reuses the smaller fixtures, so a key added to a nested record needs a changed value in one
  // place only, and the recursive key check then covers it here as well.
  return {.enabled = true,
          .source = "decoder",
          .depth_s = 20.5,
          .ndi_name = "delay out",
          .max_memory_mb = 8192,
          .dump_seconds = 7.5,
          .rebuild_after_dump = false,
          .fade_ms = 1000,
          .fade_rollout = false,
          .fade_build = false,
          .fade_dump = false,
          .fill = changed_fill(),
          .timecode = "synthesize",
          .audio_processing = changed_processing(),
          .censor = changed_censor(),
          .maintain = changed_maintain()};
}

ChannelConfig changed_channel() {
  // Starts from the default channel and assigns section by section. A section that is not assigned
  // would keep its defaults and be reported key by key in the round trip test.
  ChannelConfig c;
  c.id = 7;
  c.name = "Studio A";
  c.ndi = changed_ndi();
  c.encoder.enabled = false;
  c.video = changed_video();
  c.audio = changed_audio();
  c.ts = changed_ts();
  c.srt = changed_srt();
  c.decoder = changed_decoder();
  c.delay = changed_delay();
  c.scte = changed_scte();
  return c;
}

// ---- The written defaults, as the document shows them

const std::string kProcessing =
    R"({"enabled":false,"gain_db":0.0,"eq_enabled":false,"bands":[)"
    R"({"enabled":false,"kind":"low_shelf","hz":100.0,"gain_db":0.0,"q":0.71},)"
    R"({"enabled":false,"kind":"peaking","hz":400.0,"gain_db":0.0,"q":0.9},)"
    R"({"enabled":false,"kind":"peaking","hz":2500.0,"gain_db":0.0,"q":0.9},)"
    R"({"enabled":false,"kind":"high_shelf","hz":8000.0,"gain_db":0.0,"q":0.71}],)"
    R"("compressor":{"enabled":false,"threshold_db":-18.0,"ratio":3.0,"attack_ms":10.0,)"
    R"("release_ms":200.0,"makeup_db":0.0}})";
// Has no braces because the fill set has no object of its own: its keys are spliced in among those
// of the record that holds it. The strings below are built from this one during static
// initialization, which runs top to bottom within the file, so it must stay above them.
const std::string kFillSet =
    R"("video":"freeze","image_path":"","clip_path":"","ndi_source":"","audio":"silence",)"
    R"("tone_hz":1000.0,"tone_dbfs":-18.0)";
const std::string kFill = "{" + kFillSet + R"(,"rollout_fill":false,"clip_max_s":20.0,"schedule":[]})";
// Here the set's keys follow the row's own keys, while in kFill they come first. Both match the
// written order, which the default test compares character by character.
const std::string kFillRow = R"({"enabled":true,"days":"all","start":"00:00","end":"24:00",)" + kFillSet + "}";
const std::string kCensor =
    R"({"audio":"tone","tone_hz":1000.0,"tone_dbfs":-18.0,"pre_ms":500,"cough_tail_ms":300,)"
    R"("censor_seconds":3.0,"held_timeout_ms":30000,"video_mode":"none","mask":"mosaic",)"
    R"("mask_strength":24,"slate_from_fill":true,"slate_mute":true,"schedule":[]})";
const std::string kMaintain =
    R"({"enabled":false,"mode":"hold","fill_after_ms":500,"catchup":"bounded",)"
    R"("catchup_max_ppm":50000,"resync_s":30.0})";

// Declared but not defined, so a type added to the Records list without a specialization fails to
// compile. A specialization supplies the struct name expected in error texts, whether the array
// form is accepted, the exact compact default text and a changed instance.
template <class T>
struct Spec;

template <>
struct Spec<NdiConfig> {
  static constexpr const char* name = "NdiConfig";
  static constexpr bool positional = true;
  static std::string defaults() { return R"({"source":"","extra_ips":"","receiver_name":"quorvel"})"; }
  static NdiConfig changed() { return changed_ndi(); }
};

// The only single-key record in the list. Its array form is [false], and with nothing after the
// first key the comparison of trailing defaults is skipped.
template <>
struct Spec<EncoderConfig> {
  static constexpr const char* name = "EncoderConfig";
  static constexpr bool positional = true;
  static std::string defaults() { return R"({"enabled":true})"; }
  static EncoderConfig changed() { return {.enabled = false}; }
};

template <>
struct Spec<VideoConfig> {
  static constexpr const char* name = "VideoConfig";
  static constexpr bool positional = true;
  static std::string defaults() {
    return R"({"codec":"h264","encoder":"auto","scan":"auto","bitrate_kbps":6000,"gop_seconds":2.0,)"
           R"("profile":"high","threads":0})";
  }
  static VideoConfig changed() { return changed_video(); }
};

template <>
struct Spec<AudioConfig> {
  static constexpr const char* name = "AudioConfig";
  static constexpr bool positional = true;
  static std::string defaults() { return R"({"enabled":true,"bitrate_kbps":128,"processing":)" + kProcessing + "}"; }
  static AudioConfig changed() { return changed_audio(); }
};

template <>
struct Spec<TsOutConfig> {
  static constexpr const char* name = "TsOutConfig";
  static constexpr bool positional = true;
  static std::string defaults() {
    return R"({"transport_bitrate_kbps":8000,"pcr_interval_ms":30,"pat_pmt_interval_ms":100,)"
           R"("sdt_interval_ms":500,"decoder_delay_ms":400,"service_id":1,"service_name":"quorvel",)"
           R"("provider_name":"Tessaloom","video_pid":256,"audio_pid":257,"pmt_pid":4096})";
  }
  static TsOutConfig changed() { return changed_ts(); }
};

template <>
struct Spec<SrtConfig> {
  static constexpr const char* name = "SrtConfig";
  static constexpr bool positional = true;
  static std::string defaults() {
    return R"({"mode":"caller","host":"127.0.0.1","port":9001,"latency_ms":200,"passphrase":"",)"
           R"("key_len":16,"stream_id":""})";
  }
  static SrtConfig changed() { return changed_srt(); }
};

template <>
struct Spec<ScteConfig> {
  static constexpr const char* name = "ScteConfig";
  static constexpr bool positional = true;
  static std::string defaults() {
    return R"({"enabled":false,"block":false,"block_kinds":"","accept_from_ndi":true,)"
           R"("accept_from_srt":true,"emit_to_ndi":true,"emit_to_srt":true,"pid":500,)"
           R"("pre_roll_ms":4000,"null_interval_ms":1000,"absolute_action":"drop",)"
           R"("absolute_tolerance_frames":2,"pass_other_metadata":false,"tier":4095})";
  }
  static ScteConfig changed() { return changed_scte(); }
};

template <>
struct Spec<DecoderConfig> {
  static constexpr const char* name = "DecoderConfig";
  static constexpr bool positional = true;
  static std::string defaults() {
    return R"({"enabled":false,"srt":{"mode":"listener","host":"","port":9002,"latency_ms":200,)"
           R"("passphrase":"","key_len":16,"stream_id":""},"ndi_name":"quorvel decoder",)"
           R"("output_delay_ms":300,"audio":true,"hw":"auto","timecode":"synthesize"})";
  }
  static DecoderConfig changed() { return changed_decoder(); }
};

template <>
struct Spec<MaintainConfig> {
  static constexpr const char* name = "MaintainConfig";
  static constexpr bool positional = true;
  static std::string defaults() { return kMaintain; }
  static MaintainConfig changed() { return changed_maintain(); }
};

template <>
struct Spec<CensorScheduleRow> {
  static constexpr const char* name = "CensorScheduleRow";
  static constexpr bool positional = true;
  static std::string defaults() { return R"({"enabled":true,"days":"all","start":"00:00","end":"24:00","kind":"both"})"; }
  static CensorScheduleRow changed() { return changed_censor_row(); }
};

template <>
struct Spec<CensorConfig> {
  static constexpr const char* name = "CensorConfig";
  static constexpr bool positional = true;
  static std::string defaults() { return kCensor; }
  static CensorConfig changed() { return changed_censor(); }
};

// Not positional: with the fill set's keys mixed in among the row's own, an array is refused for
// this type whatever its length. FillConfig follows the same rule.
template <>
struct Spec<FillScheduleRow> {
  static constexpr const char* name = "FillScheduleRow";
  static constexpr bool positional = false;
  static std::string defaults() { return kFillRow; }
  static FillScheduleRow changed() { return changed_fill_row(); }
};

template <>
struct Spec<FillConfig> {
  static constexpr const char* name = "FillConfig";
  static constexpr bool positional = false;
  static std::string defaults() { return kFill; }
  static FillConfig changed() { return changed_fill(); }
};

// Positional although its fill member is not. Inside the array form, the fill element stays an
// object.
template <>
struct Spec<DelayConfig> {
  static constexpr const char* name = "DelayConfig";
  static constexpr bool positional = true;
  static std::string defaults() {
    return R"({"enabled":false,"source":"","depth_s":10.0,"ndi_name":"quorvel delay","max_memory_mb":4096,)"
           R"("dump_seconds":5.0,"rebuild_after_dump":true,"fade_ms":500,"fade_rollout":true,)"
           R"("fade_build":true,"fade_dump":true,"fill":)" +
           kFill + R"(,"timecode":"passthrough","audio_processing":)" + kProcessing + R"(,"censor":)" +
           kCensor + R"(,"maintain":)" + kMaintain + "}";
  }
  static DelayConfig changed() { return changed_delay(); }
};

// Composed from the other specializations, so a changed section default is edited once. Only the
// id, the name, the encoder section and the order of sections are written out here.
template <>
struct Spec<ChannelConfig> {
  static constexpr const char* name = "ChannelConfig";
  static constexpr bool positional = true;
  static std::string defaults() {
    return R"({"id":1,"name":"Channel 1","ndi":)" + Spec<NdiConfig>::defaults() + R"(,"encoder":{"enabled":true})" +
           R"(,"video":)" + Spec<VideoConfig>::defaults() + R"(,"audio":)" + Spec<AudioConfig>::defaults() +
           R"(,"ts":)" + Spec<TsOutConfig>::defaults() + R"(,"srt":)" + Spec<SrtConfig>::defaults() +
           R"(,"decoder":)" + Spec<DecoderConfig>::defaults() + R"(,"delay":)" + Spec<DelayConfig>::defaults() +
           R"(,"scte":)" + Spec<ScteConfig>::defaults() + "}";
  }
  static ChannelConfig changed() { return changed_channel(); }
};

// ---- Every record by the same rules

template <class T>
class ChannelRecord : public ::testing::Test {};

using Records = ::testing::Types<NdiConfig, EncoderConfig, VideoConfig, AudioConfig, TsOutConfig, SrtConfig,
                                 ScteConfig, DecoderConfig, MaintainConfig, CensorScheduleRow, CensorConfig,
                                 FillScheduleRow, FillConfig, DelayConfig, ChannelConfig>;
// A new record type joins the shared tests by being added to the list above and given a Spec.
// FillSet, the audio processing record, its bands and its compressor are not listed; they are
// exercised only through the records that hold them.
TYPED_TEST_SUITE(ChannelRecord, Records);

// Three steps tie the default together: {} must read as T{}, T{} must write exactly the Spec text
// including key order, and the pretty layout must read back to the same value. Changing a default
// or moving a field means updating the Spec text.
TYPED_TEST(ChannelRecord, EmptyObjectReadsAsTheDefaultWrittenInDeclaredOrder) {
  using T = TypeParam;
  EXPECT_EQ(read<T>("{}"), T{});
  EXPECT_EQ(record::to_text(T{}, json::Layout::compact), Spec<T>::defaults());
  EXPECT_EQ(read<T>(record::to_text(T{}, json::Layout::pretty)), T{});
}

TYPED_TEST(ChannelRecord, EveryKeySurvivesARoundTrip) {
  using T = TypeParam;
  const T changed = Spec<T>::changed();
  // Needed for the comparisons below to mean anything: a key still at its default would appear to
  // survive even if reading ignored it.
  expect_every_key_changed(written(changed), written(T{}), Spec<T>::name);
  EXPECT_EQ(read<T>(record::to_text(changed, json::Layout::pretty)), changed);
  // Goes through the value form without any text, so a fault in the conversion can't be hidden or
  // caused by printing and parsing.
  EXPECT_EQ(record::from_value<T>(record::to_value(changed)).value(), changed);
}

TYPED_TEST(ChannelRecord, OtherJsonTypesAreRefusedNamingTheRecord) {
  using T = TypeParam;
  // Arrays are left out of these cases because their outcome depends on the type; PositionalForm
  // covers them.
  const std::string expected = std::string(", expected struct ") + Spec<T>::name;
  EXPECT_EQ(read_error<T>("null"), "invalid type: null" + expected);
  EXPECT_EQ(read_error<T>("true"), "invalid type: boolean `true`" + expected);
  EXPECT_EQ(read_error<T>("7"), "invalid type: integer `7`" + expected);
  EXPECT_EQ(read_error<T>("\"x\""), "invalid type: string \"x\"" + expected);
}

TYPED_TEST(ChannelRecord, PositionalForm) {
  using T = TypeParam;
  const T changed = Spec<T>::changed();
  // Dropping the names from the written object gives the array form, since elements are matched to
  // keys in written order. A changed EncoderConfig writes {"enabled":false}, which becomes
  // [false].
  const Ordered object = written(changed);
  Ordered values = Ordered::array();
  for (const auto& item : object.items()) values.push_back(item.value());
  const std::size_t keys = values.size();
  // Both an empty and a complete array are tried, to show that the refusal does not depend on
  // length.
  if (!Spec<T>::positional) {
    EXPECT_EQ(read_error<T>("[]"), std::string("invalid type: sequence, expected struct ") + Spec<T>::name);
    EXPECT_EQ(read_error<T>(values.dump()), std::string("invalid type: sequence, expected struct ") + Spec<T>::name);
    return;
  }
  EXPECT_EQ(read<T>("[]"), T{});
  EXPECT_EQ(read<T>(values.dump()), changed);
  // A shorter array takes the trailing keys from the default.
  Ordered first = Ordered::array({values[0]});
  const T partial = read<T>(first.dump());
  // Only the first key may come from the one-element array. It is checked by itself, then removed
  // from both sides so that the remaining keys can be compared with the default in one go.
  EXPECT_EQ(written(partial).begin().value(), values[0]);
  if (keys > 1) {
    auto rest = written(partial);
    rest.erase(rest.begin());
    auto base = written(T{});
    base.erase(base.begin());
    EXPECT_EQ(rest, base);
  }
  // One element too many must be an error, not something to ignore. For EncoderConfig,
  // [false,null] gives "invalid length 2": the message counts the elements received and does not
  // complain about the null.
  values.push_back(nullptr);
  EXPECT_EQ(read_error<T>(values.dump()),
            "invalid length " + std::to_string(keys + 1) + ", expected fewer elements in array");
}

// ---- Record by record: what the tables above do not show

TEST(VideoRecord, GopSecondsIsA32BitFloat) {
  const VideoConfig v = read<VideoConfig>(R"({"gop_seconds": 0.3})");
  EXPECT_EQ(v.gop_seconds, 0.3f);
  const std::string compact = record::to_text(v, json::Layout::compact);
  // The text carries the short form that still identifies the 32-bit float, not the widened
  // digits. The trailing comma in the pattern makes sure that no further digits follow 0.3.
  EXPECT_NE(compact.find(R"("gop_seconds":0.3,)"), std::string::npos) << compact;
  // The value form holds the float widened to 64 bits.
  const json::Value value = record::to_value(v);
  EXPECT_EQ(value["gop_seconds"].get<double>(), static_cast<double>(0.3f));
  const std::string widened = json::to_text(value, json::Layout::compact);
  EXPECT_NE(widened.find(R"("gop_seconds":0.30000001192092896)"), std::string::npos) << widened;
  // Both spellings must land on the same float: the widened digits are the exact neighbour that
  // 0.3 rounds to, so narrowing either one to 32 bits gives 0.3f.
  EXPECT_EQ(read<VideoConfig>(widened), v);
  EXPECT_EQ(read<VideoConfig>(compact), v);

  // An integer literal is accepted for a float key and written back as 2.0, so the text changes
  // form on the first save while the value does not.
  const VideoConfig whole = read<VideoConfig>(R"({"gop_seconds": 2})");
  EXPECT_EQ(whole.gop_seconds, 2.0f);
  EXPECT_NE(record::to_text(whole, json::Layout::compact).find(R"("gop_seconds":2.0)"), std::string::npos);
}

// "invalid type" means the wrong kind of JSON value, "invalid value" an integer outside the key's
// range: 65536 is one above the u16 maximum, 4294967296 one above that of u32. A fraction is
// refused for integer keys even when it is whole, as with 6000.0. In the array case the fourth
// element falls on bitrate_kbps, hence the complaint about u32.
TEST(ChannelRecords, KeyTypesAreStrict) {
  struct Case {
    std::string error;
    std::string got;
  };
  const Case cases[] = {
      {"invalid type: floating point `6000.0`, expected u32", read_error<VideoConfig>(R"({"bitrate_kbps": 6000.0})")},
      {"invalid value: integer `-1`, expected u32", read_error<VideoConfig>(R"({"threads": -1})")},
      {"invalid type: string \"h264\", expected u32", read_error<VideoConfig>(R"(["h264", "auto", "auto", "h264"])")},
      {"invalid type: integer `5`, expected a string", read_error<VideoConfig>(R"({"codec": 5})")},
      {"invalid value: integer `65536`, expected u16", read_error<TsOutConfig>(R"({"video_pid": 65536})")},
      {"invalid type: floating point `30.5`, expected u32", read_error<TsOutConfig>(R"({"pcr_interval_ms": 30.5})")},
      {"invalid value: integer `70000`, expected u16", read_error<SrtConfig>(R"({"port": 70000})")},
      {"invalid value: integer `70000`, expected u16", read_error<ScteConfig>(R"({"pid": 70000})")},
      {"invalid type: null, expected a string", read_error<NdiConfig>(R"({"source": null})")},
      {"invalid type: floating point `4096.5`, expected u32", read_error<DelayConfig>(R"({"max_memory_mb": 4096.5})")},
      {"invalid value: integer `4294967296`, expected u32", read_error<CensorConfig>(R"({"pre_ms": 4294967296})")},
      {"invalid type: floating point `500.0`, expected u32", read_error<CensorConfig>(R"({"pre_ms": 500.0})")},
      {"invalid value: integer `-5`, expected u32", read_error<MaintainConfig>(R"({"catchup_max_ppm": -5})")},
      {"invalid type: null, expected struct AudioProcessingConfig", read_error<AudioConfig>(R"({"processing": null})")},
      {"invalid type: map, expected a sequence", read_error<CensorConfig>(R"({"schedule": {}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.error);

  // The opposite direction is allowed: whole numbers are taken for 64-bit float keys, so 12 reads
  // as 12.0.
  EXPECT_EQ(read<DelayConfig>(R"({"depth_s": 12})").depth_s, 12.0);
  EXPECT_EQ(read<MaintainConfig>(R"({"resync_s": 45})").resync_s, 45.0);
  EXPECT_EQ(read<CensorConfig>(R"({"pre_ms": 500})").pre_ms, 500u);
  // Words are stored as given: only validation judges them.
  EXPECT_EQ(read<VideoConfig>(R"({"codec": "H264"})").codec, "H264");
  EXPECT_EQ(read<NdiConfig>(R"({"source": "  Cam 1  "})").source, "  Cam 1  ");
}

TEST(ChannelRecords, UnknownKeysAreIgnored) {
  // The value of an unknown key may have any shape, nested nulls included, and is not checked. A
  // near miss such as codec_ therefore leaves codec at its default without an error.
  EXPECT_EQ(read<VideoConfig>(R"({"comment": [1, {"x": null}], "codec_": 5})"), VideoConfig{});
  // The same holds one level down: an unknown key inside fill does not disturb the rest of the
  // section.
  EXPECT_EQ(read<DelayConfig>(R"({"fill": {"colour": "red"}, "extra": null})"), DelayConfig{});
}

TEST(DecoderRecord, SrtEndpointDefaults) {
  // Absent: the decoder's listener.
  const DecoderConfig absent = read<DecoderConfig>("{}");
  EXPECT_EQ(absent.srt.mode, "listener");
  EXPECT_EQ(absent.srt.host, "");
  EXPECT_EQ(absent.srt.port, 9002);
  EXPECT_EQ(absent.srt.latency_ms, 200u);
  // An array that ends before the srt element counts as absent, so the listener default stays.
  EXPECT_EQ(read<DecoderConfig>("[true]").srt, absent.srt);

  // Present but partial: completed from the SRT record's own defaults.
  const DecoderConfig partial = read<DecoderConfig>(R"({"srt": {"port": 9100}})");
  EXPECT_EQ(partial.srt.mode, "caller");
  EXPECT_EQ(partial.srt.host, "127.0.0.1");
  EXPECT_EQ(partial.srt.port, 9100);
  EXPECT_EQ(partial.srt.latency_ms, 200u);
  // Even an empty object or array counts as present and brings in the SrtConfig defaults.
  EXPECT_EQ(read<DecoderConfig>(R"({"srt": {}})").srt, SrtConfig{});
  EXPECT_EQ(read<DecoderConfig>(R"({"srt": []})").srt, SrtConfig{});
}

TEST(DelayRecord, PositionalFormAndFill) {
  // Three elements fill the first three keys in declared order, and the integer 20 is accepted for
  // depth_s. Comparing whole records shows that nothing after them moved.
  const DelayConfig d = read<DelayConfig>(R"([true, "decoder", 20])");
  DelayConfig expected;
  expected.enabled = true;
  expected.source = "decoder";
  expected.depth_s = 20.0;
  EXPECT_EQ(d, expected);
  // The fill element must be an object; the other nested records may be arrays.
  EXPECT_EQ(read_error<DelayConfig>(R"([true, "", 10, "d", 4096, 5, true, 500, true, true, true, []])"),
            "invalid type: sequence, expected struct FillConfig");
  // Sixteen elements, one per key, so this also pins the positions: fill is the twelfth, followed
  // by timecode, audio processing, censor and maintain. The last three are short arrays themselves
  // and are completed from their own defaults.
  const DelayConfig nested =
      read<DelayConfig>(R"([true, "", 10, "d", 4096, 5, true, 500, true, true, true, {}, "x", [true], ["fill"], [true, "drain"]])");
  EXPECT_TRUE(nested.audio_processing.enabled);
  EXPECT_EQ(nested.censor.audio, "fill");
  MaintainConfig drain;
  drain.enabled = true;
  drain.mode = "drain";
  EXPECT_EQ(nested.maintain, drain);
}

// ---- The fill holders: flattened fill set, object only

TEST(FillRecords, FlattenedSetReadsBesideTheHoldersOwnKeys) {
  // The set's keys sit directly in the row, yet land in row.set. The comparison with a whole
  // expected row shows that the other keys of the row and of the set keep their defaults.
  FillScheduleRow row = read<FillScheduleRow>(R"({"days": "weekdays", "video": "black"})");
  FillScheduleRow expected;
  expected.days = "weekdays";
  expected.set.video = "black";
  EXPECT_EQ(row, expected);

  const FillConfig fill = read<FillConfig>(
      R"({"audio": "tone", "tone_hz": 440, "clip_max_s": 5, "schedule": [{"video": "Black", "end": "02:00"}]})");
  EXPECT_EQ(fill.set.audio, "tone");
  EXPECT_EQ(fill.set.tone_hz, 440.0);
  EXPECT_EQ(fill.clip_max_s, 5.0);
  // Has to stop the test on a mismatch, because the lines below index the first row.
  ASSERT_EQ(fill.schedule.size(), 1u);
  EXPECT_EQ(fill.schedule[0].set.video, "Black");  // stored as given
  EXPECT_EQ(fill.schedule[0].end, "02:00");

  // Unknown keys, misspelled set keys among them, are dropped.
  const FillConfig misspelled = read<FillConfig>(R"({"vidoe": "black", "fill": {"video": "black"}})");
  // A nested "fill" object is unknown here too, since the set is read from the holder's own level.
  // Its video value must not reach the set.
  EXPECT_EQ(misspelled, FillConfig{});
  EXPECT_EQ(record::to_text(misspelled, json::Layout::compact), kFill);
}

// Pins which error wins when several keys are wrong. The order follows neither the input text nor
// the written order. Messages don't name the key, so the cases with two or more bad keys give each
// a different wrong value, and the value quoted shows which was read first: with audio 1, video 2
// and rollout_fill 3, integer 3 is reported because the holder's own keys precede the set's.
TEST(FillRecords, ErrorsInReadOrder) {
  struct Case {
    const char* text;
    const char* error;
  };
  // FillConfig: own keys in key order (clip_max_s, rollout_fill, schedule,
  // rows inside it), then the set's keys in key order.
  const Case fill_cases[] = {
      {"[]", "invalid type: sequence, expected struct FillConfig"},
      {R"({"schedule": [[]]})", "invalid type: sequence, expected struct FillScheduleRow"},
      {R"({"schedule": {}})", "invalid type: map, expected a sequence"},
      {R"({"rollout_fill": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"tone_hz": "440"})", "invalid type: string \"440\", expected f64"},
      {R"({"audio": 1, "video": 2, "rollout_fill": 3})", "invalid type: integer `3`, expected a boolean"},
      {R"({"rollout_fill": 1, "clip_max_s": true})", "invalid type: boolean `true`, expected f64"},
      {R"({"audio": 1, "schedule": [{"days": 2}]})", "invalid type: integer `2`, expected a string"},
      {R"({"schedule": [{"video": 4}], "clip_max_s": null})", "invalid type: null, expected f64"},
      {R"({"video": 2, "audio": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"video": 2, "tone_dbfs": "x"})", "invalid type: string \"x\", expected f64"},
  };
  for (const auto& c : fill_cases) EXPECT_EQ(read_error<FillConfig>(c.text), c.error) << c.text;

  // A row: own keys (days, enabled, end, start), then the set's.
  const Case row_cases[] = {
      {R"({"enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"video": 1, "start": 2})", "invalid type: integer `2`, expected a string"},
      {R"({"start": 2, "end": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"enabled": 1, "days": 2})", "invalid type: integer `2`, expected a string"},
      {R"({"ndi_source": 1, "clip_path": 2})", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : row_cases) EXPECT_EQ(read_error<FillScheduleRow>(c.text), c.error) << c.text;

  // Inside a document the failure refuses the whole delay section.
  EXPECT_EQ(read_error<DelayConfig>(R"({"fill": {"schedule": [{"enabled": null}]}})"),
            "invalid type: null, expected a boolean");
}

// ---- The channel

TEST(ChannelRecord, MissingSectionsTakeTheirRecordsDefaults) {
  // Reading derives nothing from the id: a channel with id 5 and no sections still gets port 9002,
  // service id 1 and the unnumbered names. Only ChannelConfig::make spreads those values, as the
  // next test shows.
  const ChannelConfig c = read<ChannelConfig>(R"({"id": 5, "name": "Five"})");
  EXPECT_EQ(c.decoder.srt.port, 9002);
  EXPECT_EQ(c.decoder.ndi_name, "quorvel decoder");
  EXPECT_EQ(c.delay.ndi_name, "quorvel delay");
  EXPECT_EQ(c.ts.service_id, 1);
  EXPECT_TRUE(c.encoder.enabled);
}

// Expected starts as a default channel, so fields not assigned below must equal the plain
// defaults. For channel 5 the ports are 9041 and 9042, which is 40 above the default 9001 and
// 9002, and the service id and names carry the number. These values keep numbered channels from
// sharing the default ports.
TEST(ChannelRecord, MakeDerivesItsOwnPortsNamesAndServiceId) {
  const ChannelConfig five = ChannelConfig::make(5);
  ChannelConfig expected;
  expected.id = 5;
  expected.name = "Channel 5";
  expected.ts.service_id = 5;
  expected.srt.port = 9041;
  expected.decoder.srt.port = 9042;
  expected.delay.ndi_name = "quorvel delay 5";
  expected.decoder.ndi_name = "quorvel decoder 5";
  EXPECT_EQ(five, expected);
  EXPECT_EQ(five.decoder.srt.mode, "listener");
  // The derived values must be written out in full, because a key missing from the text would be
  // read back as the plain default.
  EXPECT_EQ(read<ChannelConfig>(record::to_text(five, json::Layout::pretty)), five);
}

TEST(ChannelRecord, DocumentWithAFullyChangedChannelRoundTrips) {
  Config doc;
  // Pairs a channel with changed values in its sections with a derived one, so a value leaking
  // from one list entry into the next would break the comparison.
  doc.channels = {changed_channel(), ChannelConfig::make(2)};
  auto value = json::parse(doc.to_pretty());
  // Both assertions stop the test before a failed result is dereferenced.
  ASSERT_TRUE(value.ok());
  auto back = Config::from_value(*value);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, doc);
  // Equal records alone would not show a shift in key order or number format. Writing the reloaded
  // document must give the same text, so loading and saving without edits leaves it unchanged.
  EXPECT_EQ(back->to_pretty(), doc.to_pretty());
}

}  // namespace
}  // namespace quorvel::config
