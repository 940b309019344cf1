/*
 * Checks that the alarm, e-mail, webhook, SNMP, clip, GPIO and data sections survive reading and
 * writing, and that their validators return the exact expected message. JSON text is turned into
 * records through record::from_value and written back through record::to_text or the whole
 * document, where key order and number format are compared as text. The validation tests mostly
 * start from a record built in code and hand a table of changes to expect_cases. A validator
 * returns a single message, so many rows break two rules at once to pin down which one is reported
 * first.
 */
#include "config/config_notify.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "config/config.hpp"

namespace quorvel::config {
namespace {

// NaN compares false with any bound, so a range check written as "below the minimum or above the
// maximum" would let it through. The NaN rows in the tables below require it to be rejected like
// any other value out of range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A parse failure is recorded without stopping the test, and a default value is returned so the
// caller can go on. Later checks may then fail too; the first message in the log is the one that
// matters.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().full());
  return v ? *v : json::Value();
}

// Reads text that is expected to succeed. On failure it records the text with the error and
// returns a default record, which keeps it usable inside expressions where an ASSERT could not be
// placed.
template <class T>
T read(const std::string& text) {
  auto r = record::from_value<T>(parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().full());
  return r ? *r : T{};
}

// Reads text that is expected to fail and returns the full error. If the read succeeds, "(read)"
// comes back instead, so the comparison in the caller fails with a word that tells what happened.
template <class T>
std::string read_error(const std::string& text) {
  auto r = record::from_value<T>(parse(text));
  return r ? std::string("(read)") : r.error().full();
}

// The sample constants further down are typed in exactly this layout, so a round trip can compare
// two strings without parsing either of them again.
template <class T>
std::string pretty(const T& value) {
  return record::to_text(value, json::Layout::pretty);
}

// The record's values as a JSON array in declared key order.
template <class T>
json::Value positional(const T& rec) {
  // Writes the record through its own field table, so a key added to the table is covered here
  // without a change. The null pointer carries only the type, to select the table; the values come
  // from rec.
  json::Value array = json::Value::array();
  for (const auto& f : record_table(static_cast<const T*>(nullptr)).fields()) {
    // A builder per field makes each take() yield one finished value, which becomes one array
    // entry.
    json::ValueBuilder builder;
    f.write(builder, rec);
    array.push_back(builder.take());
  }
  return array;
}

// ---- Reading and writing

// The default document holds these sections, written with every key in
// declared order.
constexpr const char* kDefaultNotify = R"(
  "alarms": {
    "enabled": true,
    "audio_silence_dbfs": -50.0,
    "audio_silence_s": 30.0,
    "audio_hysteresis_db": 6.0,
    "audio_restore_s": 5.0,
    "video_black_luma": 20.0,
    "video_frozen_motion": 0.25,
    "video_silence_s": 30.0,
    "video_restore_s": 5.0,
    "source_lost_s": 5.0,
    "srt_down_s": 10.0,
    "decoder_stall_s": 5.0,
    "depth_low_margin_s": 1.0,
    "depth_low_s": 30.0,
    "restore_s": 5.0,
    "notify_cooldown_s": 300.0,
    "history": 500
  },
  "email": {
    "enabled": false,
    "host": "",
    "port": 587,
    "security": "starttls",
    "user": "",
    "password": "",
    "from": "",
    "to": "",
    "subject_prefix": "[quorvel]",
    "notify_restored": true
  },
  "webhooks": {
    "enabled": false,
    "urls": "",
    "secret": "",
    "timeout_s": 10,
    "retries": 3,
    "notify_restored": true
  },
  "snmp": {
    "enabled": false,
    "bind": "0.0.0.0",
    "port": 161,
    "community": "trovek",
    "write_community": "",
    "trap_receiver": "",
    "trap_community": "trovek"
  },
)";

// The leading newline and the two-space indent belong to the text being searched for, so the block
// matches only as a section nested one level deep. The trailing comma shows that another section
// follows. It is a separate block because the test makes no claim about what stands between it and
// the sections above.
constexpr const char* kDefaultClips = R"(
  "clips": {
    "enabled": true,
    "dir": "",
    "max_files": 200,
    "max_total_mb": 2048,
    "keep_days": 30,
    "max_seconds": 120.0,
    "codec": "h264",
    "encoder": "software",
    "profile": "baseline",
    "bitrate_kbps": 6000,
    "gop_seconds": 1.0,
    "audio_bitrate_kbps": 128,
    "alert_email": true,
    "alert_webhook": true,
    "public_base_url": ""
  },
)";

// Ends with the closing brace of the document, so the two sections have to be the last ones
// written. An empty list is expected as [] on one line, not spread over two.
constexpr const char* kDefaultGpioData = R"(
  "gpio": {
    "enabled": false,
    "host": "",
    "port": 93,
    "password": "",
    "device": "lwrp",
    "poll_s": 1.0,
    "debounce_ms": 50,
    "hysteresis_pct": 2.0,
    "dump_lamp_s": 2.0,
    "keepalive_s": 30.0,
    "inputs": [],
    "outputs": []
  },
  "data": {
    "enabled": false,
    "receivers": [],
    "senders": [],
    "routes": []
  }
})";

// The sections are left out in the first text and present but empty in the second. Both must give
// the same records and the same output, so a document that predates a section reads as if the
// section held its defaults.
TEST(NotifyRecords, DocumentWithoutTheSectionsWritesEveryDefault) {
  for (const char* text : {R"({"channels": [{"id": 1}]})", R"({"alarms": {}, "email": {}, "webhooks": {},
      "snmp": {}, "clips": {}, "gpio": {}, "data": {}})"}) {
    auto config = Config::from_value(parse(text));
    ASSERT_TRUE(config) << config.error().full();
    EXPECT_EQ(config->alarms, AlarmsConfig{});
    EXPECT_EQ(config->email, EmailConfig{});
    EXPECT_EQ(config->webhooks, WebhooksConfig{});
    EXPECT_EQ(config->snmp, SnmpConfig{});
    EXPECT_EQ(config->clips, ClipsConfig{});
    EXPECT_EQ(config->gpio, GpioConfig{});
    EXPECT_EQ(config->data, DataConfig{});

    // Equality with a default record would not notice a renamed key, a changed order or -50
    // written in place of -50.0. Searching the written text for the expected blocks does.
    const std::string doc = config->to_pretty();
    EXPECT_NE(doc.find(kDefaultNotify), std::string::npos) << doc;
    EXPECT_NE(doc.find(kDefaultClips), std::string::npos) << doc;
    // Checked as a suffix, not just as a substring, because the block contains the end of the
    // document.
    EXPECT_TRUE(doc.ends_with(kDefaultGpioData)) << doc;
  }
}

// Every value differs from its default, so a key that is not read or written
// in its place changes the text.
constexpr const char* kAlarms = R"({
  "enabled": false,
  "audio_silence_dbfs": -42.5,
  "audio_silence_s": 12.0,
  "audio_hysteresis_db": 3.5,
  "audio_restore_s": 7.0,
  "video_black_luma": 16.0,
  "video_frozen_motion": 0.5,
  "video_silence_s": 20.0,
  "video_restore_s": 8.0,
  "source_lost_s": 9.0,
  "srt_down_s": 15.0,
  "decoder_stall_s": 6.0,
  "depth_low_margin_s": 2.5,
  "depth_low_s": 45.0,
  "restore_s": 4.0,
  "notify_cooldown_s": 600.0,
  "history": 1000
})";

// The password has spaces at both ends and in the middle. Reading must keep them, since trimming
// would change the text on the way back.
constexpr const char* kEmail = R"({
  "enabled": true,
  "host": "smtp.example.org",
  "port": 465,
  "security": "tls",
  "user": "gateway",
  "password": " pa ss ",
  "from": "Gateway <gw@example.org>",
  "to": "ops@example.org, noc@example.org",
  "subject_prefix": "[studio]",
  "notify_restored": false
})";

// The two URLs are one string with a comma, not a list. Reading leaves it alone; splitting is left
// to the validator, whose tests below show how the entries are separated and trimmed.
constexpr const char* kWebhooks = R"({
  "enabled": true,
  "urls": "https://hooks.example.org/a, http://10.0.0.5:8080/b",
  "secret": "s3cret",
  "timeout_s": 20,
  "retries": 5,
  "notify_restored": false
})";

constexpr const char* kSnmp = R"({
  "enabled": true,
  "bind": "127.0.0.1",
  "port": 1161,
  "community": "reader",
  "write_community": "writer",
  "trap_receiver": "[::1]:1162",
  "trap_community": "traps"
})";

// "hevc" is one of several accepted spellings of the codec. It has to come back as written, not
// turned into "h265". The fractions 60.5 and 2.5 are exact in binary, so they print the same at
// float and double width.
constexpr const char* kClips = R"({
  "enabled": false,
  "dir": "/srv/clips",
  "max_files": 50,
  "max_total_mb": 500,
  "keep_days": 7,
  "max_seconds": 60.5,
  "codec": "hevc",
  "encoder": "auto",
  "profile": "main",
  "bitrate_kbps": 8000,
  "gop_seconds": 2.5,
  "audio_bitrate_kbps": 192,
  "alert_email": false,
  "alert_webhook": false,
  "public_base_url": "https://gw.example.org:8090"
})";

// One row in each list is enough to pin the indentation and key order of the nested records. The
// two levels of the lamp row are the reverse of the defaults, so reading one key into the other's
// place would show up.
constexpr const char* kGpio = R"({
  "enabled": true,
  "host": "xnode.local",
  "port": 9393,
  "password": "node-pass",
  "device": "studio",
  "poll_s": 0.5,
  "debounce_ms": 100,
  "hysteresis_pct": 5.0,
  "dump_lamp_s": 3.0,
  "keepalive_s": 15.0,
  "inputs": [
    {
      "enabled": false,
      "port": 2,
      "pin": 3,
      "edge": "BOTH",
      "kind": "video",
      "action": "lock",
      "channel": 2,
      "seconds": 4.5,
      "holder": "Studio A"
    }
  ],
  "outputs": [
    {
      "enabled": false,
      "port": 3,
      "pin": 4,
      "kind": "video",
      "lamp": "depth50",
      "channel": 2,
      "mode": "pulse",
      "pulse_ms": 250,
      "active_level": "high",
      "resting_level": "low",
      "threshold_s": 12.5
    }
  ]
})";

// Inside the raw string a doubled backslash is a JSON escape for one backslash. on_connect
// therefore holds HELLO followed by a backslash, r, a backslash and n, nine characters in all, and
// no real line break. Reading and writing must leave such sequences unexpanded.
constexpr const char* kData = R"({
  "enabled": true,
  "receivers": [
    {
      "name": "auto",
      "kind": "tcp_client",
      "host": "10.0.0.9",
      "port": 9710,
      "bind": "127.0.0.1",
      "framing": "lines",
      "on_connect": "HELLO\\r\\n",
      "keep_alive": "PING\\n",
      "keep_alive_s": 30,
      "enabled": false
    }
  ],
  "senders": [
    {
      "name": "plant",
      "kind": "udp",
      "host": "10.0.0.10",
      "port": 9720,
      "bind": "10.0.0.1",
      "receiver": "auto",
      "init": "START\\n",
      "append_newline": false,
      "enabled": false
    }
  ],
  "routes": [
    {
      "name": "route",
      "receiver": "auto",
      "channel": 2,
      "delayed": false,
      "sends": [
        "plant",
        "log"
      ],
      "enabled": false
    }
  ]
})";

// Checks one record in both forms it can be read from. The text must come back byte for byte,
// which proves key names, order and number format. The values are then laid out as a bare array,
// and since the samples avoid the defaults, an entry that is dropped or read into the wrong field
// makes the records differ.
template <class T>
void expect_round_trip(const char* text) {
  // The helper is called for many record types from one test, so the record's name is attached to
  // any failure inside it.
  SCOPED_TRACE(record_table(static_cast<const T*>(nullptr)).name());
  const T rec = read<T>(text);
  EXPECT_EQ(pretty(rec), text);
  // The positional form, in declared order, reads the same record.
  auto again = record::from_value<T>(positional(rec));
  // A failing ASSERT leaves only this helper, so the calls after it in the test still run.
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(*again, rec);
}

TEST(NotifyRecords, FullyPopulatedSectionsRoundTripByteForByte) {
  expect_round_trip<AlarmsConfig>(kAlarms);
  expect_round_trip<EmailConfig>(kEmail);
  expect_round_trip<WebhooksConfig>(kWebhooks);
  expect_round_trip<SnmpConfig>(kSnmp);
  expect_round_trip<ClipsConfig>(kClips);
  expect_round_trip<GpioConfig>(kGpio);
  expect_round_trip<DataConfig>(kData);
  // A control row read by itself, outside its section. It is a complete record with its own table,
  // so the indentation starts at its own brace and the positional form works on it as well.
  expect_round_trip<GpioInput>(R"({
  "enabled": false,
  "port": 4,
  "pin": 1,
  "edge": "HIGH",
  "kind": "video",
  "action": "cough",
  "channel": 3,
  "seconds": 1.5,
  "holder": "desk"
})");
}

// The sections are read one by one, placed in a full configuration and taken through the document
// text. This catches a section that works alone but is missing from the document, or is stored
// under another section's key.
TEST(NotifyRecords, PopulatedSectionsSurviveTheWholeDocument) {
  Config config;
  config.alarms = read<AlarmsConfig>(kAlarms);
  config.email = read<EmailConfig>(kEmail);
  config.webhooks = read<WebhooksConfig>(kWebhooks);
  config.snmp = read<SnmpConfig>(kSnmp);
  config.clips = read<ClipsConfig>(kClips);
  config.gpio = read<GpioConfig>(kGpio);
  config.data = read<DataConfig>(kData);
  const std::string text = config.to_pretty();
  auto back = Config::from_value(parse(text));
  ASSERT_TRUE(back) << back.error().full();
  // Equality covers the values; the two text comparisons that follow cover how they are written,
  // in the pretty and in the compact layout.
  EXPECT_EQ(*back, config);
  EXPECT_EQ(back->to_pretty(), text);
  EXPECT_EQ(back->to_compact(), config.to_compact());
}

// Covers what the other samples do not: numbers whose JSON form does not match the field's type,
// and arrays shorter than the record.
TEST(NotifyRecords, NumbersAndPositionalForms) {
  // A float key takes an integer and writes it back with a decimal point.
  const auto alarms = read<AlarmsConfig>(R"({"audio_silence_s": 30, "history": 20})");
  EXPECT_EQ(alarms.audio_silence_s, 30.0);
  EXPECT_NE(pretty(alarms).find("\"audio_silence_s\": 30.0,"), std::string::npos);
  // This key is a float rather than a double, so it gets its own checks for an integer and for a
  // fraction that binary cannot hold exactly.
  EXPECT_EQ(read<ClipsConfig>(R"({"gop_seconds": 2})").gop_seconds, 2.0f);
  // 0.3 has to become the nearest float and be written back as 0.3. Widening that float to double
  // before printing would give 0.30000001192092896 instead.
  EXPECT_EQ(read<ClipsConfig>(R"({"gop_seconds": 0.3})").gop_seconds, 0.3f);
  EXPECT_NE(pretty(read<ClipsConfig>(R"({"gop_seconds": 0.3})")).find("\"gop_seconds\": 0.3,"),
            std::string::npos);

  // A gpio section of two entries: enabled with that host, the rest default.
  GpioConfig gpio;
  // An array fills the fields from the front in declared order. Here true goes to enabled and the
  // string to host, and the fields after them keep their defaults. Inserting a new key near the
  // front would change what such an array means.
  gpio.enabled = true;
  gpio.host = "xnode.local";
  EXPECT_EQ(read<GpioConfig>(R"([true, "xnode.local"])"), gpio);

  // A four-entry receiver: a dial-out receiver, the rest default.
  DataReceiverCfg receiver;
  receiver.name = "auto";
  receiver.kind = "tcp_client";
  receiver.host = "10.0.0.9";
  receiver.port = 9710;
  EXPECT_EQ(read<DataReceiverCfg>(R"(["auto", "tcp_client", "10.0.0.9", 9710])"), receiver);
  // These look at the record built by hand. Together with the equality above they state what "the
  // rest" is, so a changed default cannot slip through by changing on both sides.
  EXPECT_EQ(receiver.framing, "raw");
  EXPECT_EQ(receiver.keep_alive_s, 60u);
  EXPECT_TRUE(receiver.enabled);
}

// Each row holds the expected text first and the text obtained second; the reads run while the
// table is being built. When a nested row is wrong, the error names the inner record, such as
// DataReceiverCfg, and not the section around it. A float key accepts an integer, but an integer
// key refuses 2.0, so the conversion works in one direction only. A string holding digits is not
// accepted as a number either.
TEST(NotifyRecords, ReadErrorsNameTheRecord) {
  const struct {
    std::string error;
    std::string got;
  } cases[] = {
      {"invalid length 18, expected fewer elements in array",
       read_error<AlarmsConfig>("[true,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]")},
      {"invalid length 8, expected fewer elements in array", read_error<SnmpConfig>("[1,2,3,4,5,6,7,8]")},
      {"invalid type: null, expected struct DataConfig", read_error<DataConfig>("null")},
      {"invalid type: integer `5`, expected struct DataReceiverCfg",
       read_error<DataConfig>(R"({"receivers": [5]})")},
      {"invalid type: string \"x\", expected struct DataSenderCfg", read_error<DataConfig>(R"({"senders": ["x"]})")},
      {"invalid type: boolean `true`, expected struct DataRouteCfg", read_error<DataConfig>(R"({"routes": [true]})")},
      {"invalid type: string \"a\", expected struct GpioInput", read_error<GpioConfig>(R"({"inputs": ["a"]})")},
      {"invalid type: null, expected struct GpioOutput", read_error<GpioConfig>(R"({"outputs": [null]})")},
      {"invalid value: integer `70000`, expected u16", read_error<GpioConfig>(R"({"port": 70000})")},
      {"invalid value: integer `-1`, expected u32", read_error<GpioConfig>(R"({"debounce_ms": -1})")},
      {"invalid type: floating point `2.0`, expected u32", read_error<WebhooksConfig>(R"({"retries": 2.0})")},
      {"invalid type: integer `1`, expected a string", read_error<GpioInput>(R"({"edge": 1})")},
      {"invalid type: string \"1\", expected u16", read_error<GpioInput>(R"({"pin": "1"})")},
      {"invalid type: string \"plant\", expected a sequence", read_error<DataRouteCfg>(R"({"sends": "plant"})")},
      {"invalid value: integer `-1`, expected u32", read_error<DataRouteCfg>(R"({"channel": -1})")},
  };
  // The alarms record has 17 keys and the SNMP record 7, so arrays of 18 and 8 are one entry too
  // long. Both contain numbers where other types belong, yet the length is reported, so the length
  // is checked before the entries are read.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.error);
}

// Reading does not require any key. Whether the resulting row can be used is decided later by
// validation, and the two differ: an empty control row passes if channel 1 exists, while an empty
// receiver is refused for its missing name.
TEST(NotifyRecords, RowsReadFromEmptyObjectsTakeTheirDefaults) {
  const auto input = read<GpioInput>("{}");
  EXPECT_TRUE(input.enabled);
  // Ports count from 1 and pins from 0, so the default row means the first pin of the first port.
  EXPECT_EQ(input.port, 1);
  EXPECT_EQ(input.pin, 0);
  EXPECT_EQ(input.edge, "LOW");
  EXPECT_EQ(input.kind, "any");
  EXPECT_EQ(input.action, "dump");
  EXPECT_EQ(input.channel, 1);
  EXPECT_EQ(input.seconds, 0.0);
  EXPECT_EQ(input.holder, "");

  // The defaults fit together under the lamp rules: "inDelay" may be held, the two levels differ,
  // and 100 ms lies inside the pulse range. Changing one of them alone can make an empty row
  // invalid.
  const auto output = read<GpioOutput>("{}");
  EXPECT_TRUE(output.enabled);
  EXPECT_EQ(output.port, 1);
  EXPECT_EQ(output.pin, 0);
  EXPECT_EQ(output.kind, "any");
  EXPECT_EQ(output.lamp, "inDelay");
  EXPECT_EQ(output.channel, 1);
  EXPECT_EQ(output.mode, "held");
  EXPECT_EQ(output.pulse_ms, 100u);
  EXPECT_EQ(output.active_level, "low");
  EXPECT_EQ(output.resting_level, "high");
  EXPECT_EQ(output.threshold_s, 0.0);

  // An empty name and port 0 read without error, but an enabled receiver needs both before it
  // validates. The 60 s keep-alive already lies within its permitted range of 1..86400.
  const auto receiver = read<DataReceiverCfg>("{}");
  EXPECT_EQ(receiver.name, "");
  EXPECT_EQ(receiver.kind, "tcp_server");
  EXPECT_EQ(receiver.port, 0);
  EXPECT_EQ(receiver.bind, "");
  EXPECT_EQ(receiver.framing, "raw");
  EXPECT_EQ(receiver.on_connect, "");
  EXPECT_EQ(receiver.keep_alive, "");
  EXPECT_EQ(receiver.keep_alive_s, 60u);
  EXPECT_TRUE(receiver.enabled);

  // Unlike a receiver, which listens by default, a sender dials out by default, so once enabled it
  // needs a host as well as a port.
  const auto sender = read<DataSenderCfg>("{}");
  EXPECT_EQ(sender.kind, "tcp_client");
  EXPECT_EQ(sender.port, 0);
  EXPECT_EQ(sender.receiver, "");
  EXPECT_EQ(sender.init, "");
  EXPECT_TRUE(sender.append_newline);
  EXPECT_TRUE(sender.enabled);

  // delayed starts as true, which makes the channel matter: the default route has to find channel
  // 1 in the process.
  const auto route = read<DataRouteCfg>("{}");
  EXPECT_EQ(route.name, "");
  EXPECT_EQ(route.receiver, "");
  EXPECT_EQ(route.channel, 1u);
  EXPECT_TRUE(route.delayed);
  EXPECT_TRUE(route.sends.empty());
  EXPECT_TRUE(route.enabled);
}

// ---- Validation

// One change to a valid base and the expected outcome: "" passes, anything
// else is the exact message.
template <class X>
struct Case {
  // Printed with a failure to identify the row; it plays no part in the outcome. Names may repeat,
  // as they do for the generated alarm times.
  const char* what;
  // Receives a fresh copy of the base record, so it only has to describe the difference from a
  // valid record.
  std::function<void(X&)> change;
  std::string error;
};

// Runs a table of changes against one validator. Messages are compared in full, so wording,
// punctuation and embedded numbers are part of what is tested, and rewording a validator means
// updating its table. A failure does not stop the loop, so one run shows all rows that disagree.
template <class X, class Validate>
void expect_cases(const X& base, Validate validate, const std::vector<Case<X>>& cases) {
  for (const auto& c : cases) {
    // Copied for each row, so changes do not pile up and rows can be reordered or removed freely.
    X x = base;
    c.change(x);
    const result::Status s = validate(x);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << (s ? "" : s.error().text());
    } else if (s) {
      // The status carries no error to compare in this branch, so the failure is raised by hand
      // together with the message that was expected.
      ADD_FAILURE() << c.what << ": passed, expected " << c.error;
    } else {
      EXPECT_EQ(s.error().text(), c.error) << c.what;
    }
  }
}

// The limits are inclusive: -100 and 0 dBFS pass, -100.5 and 0.5 do not. Switching alarms off does
// not exempt the values. The paired rows fix an order: hysteresis before history, black luma
// before the times, the times before the depth margin, and the margin before the notify cooldown.
TEST(ValidateAlarms, RecordRulesInOrder) {
  using A = AlarmsConfig;
  // Messages used by several rows are named once; those that appear once or twice are written out
  // in the row.
  const std::string silence = "alarms: audio silence threshold must be -100..0 dBFS";
  const std::string hysteresis = "alarms: audio hysteresis must be 0..24 dB";
  const std::string history = "alarms: history must be 10..10000";
  // Not const, because the loop further down appends the rows for the nine times to it.
  std::vector<Case<A>> cases{
      {"defaults", [](A&) {}, ""},
      {"disabled defaults", [](A& a) { a.enabled = false; }, ""},
      {"silence 0", [](A& a) { a.audio_silence_dbfs = 0; }, ""},
      {"silence -100", [](A& a) { a.audio_silence_dbfs = -100; }, ""},
      {"silence 0.5", [](A& a) { a.audio_silence_dbfs = 0.5; }, silence},
      {"silence -100.5", [](A& a) { a.audio_silence_dbfs = -100.5; }, silence},
      {"silence NaN", [](A& a) { a.audio_silence_dbfs = kNaN; }, silence},
      {"disabled does not exempt", [](A& a) { a.enabled = false; a.audio_silence_dbfs = 1; }, silence},
      {"hysteresis 0", [](A& a) { a.audio_hysteresis_db = 0; }, ""},
      {"hysteresis 24", [](A& a) { a.audio_hysteresis_db = 24; }, ""},
      {"hysteresis 24.1", [](A& a) { a.audio_hysteresis_db = 24.1; }, hysteresis},
      {"hysteresis -0.1", [](A& a) { a.audio_hysteresis_db = -0.1; }, hysteresis},
      {"black 255", [](A& a) { a.video_black_luma = 255; }, ""},
      {"black 256", [](A& a) { a.video_black_luma = 256; }, "alarms: video black luma must be 0..255"},
      {"black -1", [](A& a) { a.video_black_luma = -1; }, "alarms: video black luma must be 0..255"},
      {"frozen 0", [](A& a) { a.video_frozen_motion = 0; }, ""},
      {"frozen 255.5", [](A& a) { a.video_frozen_motion = 255.5; }, "alarms: video frozen motion must be 0..255"},
      {"margin 0", [](A& a) { a.depth_low_margin_s = 0; }, ""},
      {"margin 600", [](A& a) { a.depth_low_margin_s = 600; }, ""},
      {"margin 600.1", [](A& a) { a.depth_low_margin_s = 600.1; }, "alarms: depth margin must be 0..600 s"},
      {"cooldown 0", [](A& a) { a.notify_cooldown_s = 0; }, ""},
      {"cooldown 86400", [](A& a) { a.notify_cooldown_s = 86400; }, ""},
      {"cooldown -1", [](A& a) { a.notify_cooldown_s = -1; }, "alarms: notify cooldown must be 0..86400 s"},
      {"cooldown 86401", [](A& a) { a.notify_cooldown_s = 86401; }, "alarms: notify cooldown must be 0..86400 s"},
      {"history 9", [](A& a) { a.history = 9; }, history},
      {"history 10", [](A& a) { a.history = 10; }, ""},
      {"history 10000", [](A& a) { a.history = 10000; }, ""},
      {"history 10001", [](A& a) { a.history = 10001; }, history},
      {"only the first", [](A& a) { a.audio_hysteresis_db = 30; a.history = 5; }, hysteresis},
      {"luma before times", [](A& a) { a.video_black_luma = 300; a.audio_silence_s = 0; },
       "alarms: video black luma must be 0..255"},
      {"times before margin", [](A& a) { a.restore_s = 0; a.depth_low_margin_s = -1; },
       "alarms: restore time must be 1..3600 s"},
      {"margin before cooldown", [](A& a) { a.depth_low_margin_s = -1; a.notify_cooldown_s = -1; },
       "alarms: depth margin must be 0..600 s"},
  };
  // The nine times, each 1..3600 with its own name, tested in this order.
  const std::pair<double A::*, const char*> times[] = {
      {&A::audio_silence_s, "audio silence"}, {&A::audio_restore_s, "audio restore"},
      {&A::video_silence_s, "video silence"}, {&A::video_restore_s, "video restore"},
      {&A::source_lost_s, "source lost"},     {&A::srt_down_s, "srt down"},
      {&A::decoder_stall_s, "decoder stall"}, {&A::depth_low_s, "depth low"},
      {&A::restore_s, "restore"},
  };
  // Each time gets six rows: both limits, values just outside them, zero and NaN. The first eight
  // also get a row in which the next time is wrong too. That adds 9 * 6 + 8 = 62 rows, and the
  // order of the list above is itself under test.
  for (std::size_t i = 0; i < std::size(times); ++i) {
    const auto [member, name] = times[i];
    // The name is inserted into the message, so "srt down" gives "alarms: srt down time must be
    // 1..3600 s". The names in the list must match the validator's wording exactly.
    const std::string error = std::string("alarms: ") + name + " time must be 1..3600 s";
    // The member pointer is copied into the closure by an init-capture, so it remains valid when
    // expect_cases runs the change after this loop has ended.
    cases.push_back({name, [m = member](A& a) { a.*m = 1; }, ""});
    cases.push_back({name, [m = member](A& a) { a.*m = 3600; }, ""});
    cases.push_back({name, [m = member](A& a) { a.*m = 0; }, error});
    cases.push_back({name, [m = member](A& a) { a.*m = 0.99; }, error});
    cases.push_back({name, [m = member](A& a) { a.*m = 3600.5; }, error});
    cases.push_back({name, [m = member](A& a) { a.*m = kNaN; }, error});
    // The last time has no successor to pair with; without this test the next index would run past
    // the end of the array.
    if (i + 1 < std::size(times)) {
      // With the next time wrong too, this one is reported.
      cases.push_back({name, [m = member, n = times[i + 1].first](A& a) { a.*m = 0; a.*n = 0; }, error});
    }
  }
  expect_cases<A>(AlarmsConfig{}, validate_alarm_settings, cases);
}

// The security word is checked even while e-mail is off, but host, port and recipients only once
// it is on. That is why there are two tables: one starts from the disabled defaults, the other
// from a minimal enabled record.
TEST(ValidateAlarms, EmailRules) {
  using E = EmailConfig;
  // The smallest enabled record that passes. The port and the security word come from the
  // defaults, 587 and "starttls".
  EmailConfig on;
  on.enabled = true;
  on.host = "smtp.example.org";
  on.to = "ops@example.org";
  const std::string security = "email: security must be starttls|tls|none";
  const std::string host = "email: SMTP host is required when email is enabled";
  const std::string port = "email: port must be 1..65535";
  const std::string to = "email: at least one recipient address is required";
  // Security must be one of three exact lower-case words: capitals, padding and the empty string
  // are refused. The other rows show that an unusable host, port or recipient is accepted as long
  // as the section stays disabled.
  expect_cases<E>(EmailConfig{}, validate_email, {
      {"defaults", [](E&) {}, ""},
      {"disabled: port 0 and no host", [](E& e) { e.port = 0; e.host = ""; }, ""},
      {"disabled: no recipient", [](E& e) { e.to = "ops"; }, ""},
      {"disabled: STARTTLS", [](E& e) { e.security = "STARTTLS"; }, security},
      {"disabled: padded tls", [](E& e) { e.security = " tls"; }, security},
      {"disabled: empty security", [](E& e) { e.security = ""; }, security},
      {"tls", [](E& e) { e.security = "tls"; }, ""},
      {"none", [](E& e) { e.security = "none"; }, ""},
  });
  expect_cases<E>(on, validate_email, {
      {"enabled", [](E&) {}, ""},
      {"blank host", [](E& e) { e.host = " \t "; }, host},
      {"port 0", [](E& e) { e.port = 0; }, port},
      {"port 65535", [](E& e) { e.port = 65535; }, ""},
      {"no @ anywhere", [](E& e) { e.to = "ops, desk"; }, to},
      {"empty to", [](E& e) { e.to = " , "; }, to},
      {"one address among names", [](E& e) { e.to = "ops, desk@example.org, ,noc"; }, ""},
      {"security first", [](E& e) { e.security = "ssl"; e.host = ""; }, security},
      {"host before port", [](E& e) { e.host = ""; e.port = 0; e.to = ""; }, host},
      {"port before recipients", [](E& e) { e.port = 0; e.to = ""; }, port},
  });
}

// Here the enabled flag guards only the URL list. Timeout and retries are checked either way, so a
// disabled section with retries 0 still makes the configuration invalid.
TEST(ValidateAlarms, WebhookRules) {
  using W = WebhooksConfig;
  WebhooksConfig on;
  on.enabled = true;
  on.urls = "https://hooks.example.org/a";
  const std::string none = "webhooks: at least one URL is required when webhooks are enabled";
  const std::string timeout = "webhooks: timeout must be 1..120 s";
  const std::string retries = "webhooks: retries must be 1..10";
  // Starts from the disabled defaults, so the out-of-range rows show that the limits apply without
  // the section being in use. Both limits are inclusive, and the timeout is tested before the
  // retries.
  expect_cases<W>(WebhooksConfig{}, validate_webhooks, {
      {"defaults", [](W&) {}, ""},
      {"disabled: URLs not examined", [](W& w) { w.urls = "ftp://x, , HTTP://y"; }, ""},
      {"disabled: timeout 0", [](W& w) { w.timeout_s = 0; }, timeout},
      {"disabled: timeout 121", [](W& w) { w.timeout_s = 121; }, timeout},
      {"timeout 1", [](W& w) { w.timeout_s = 1; }, ""},
      {"timeout 120", [](W& w) { w.timeout_s = 120; }, ""},
      {"disabled: retries 0", [](W& w) { w.retries = 0; }, retries},
      {"disabled: retries 11", [](W& w) { w.retries = 11; }, retries},
      {"retries 1", [](W& w) { w.retries = 1; }, ""},
      {"retries 10", [](W& w) { w.retries = 10; }, ""},
      {"timeout before retries", [](W& w) { w.timeout_s = 0; w.retries = 0; }, timeout},
  });
  expect_cases<W>(on, validate_webhooks, {
      {"enabled", [](W&) {}, ""},
      {"no URL", [](W& w) { w.urls = ""; }, none},
      {"only commas and spaces", [](W& w) { w.urls = " , ,, "; }, none},
      {"padded list", [](W& w) { w.urls = " http://a/1 , ,https://b/2,"; }, ""},
      {"capital scheme", [](W& w) { w.urls = "https://a, HTTPS://b"; },
       "webhooks: HTTPS://b must start with http:// or https://"},
      {"first offender, trimmed", [](W& w) { w.urls = "  ftp://x , mailto:y"; },
       "webhooks: ftp://x must start with http:// or https://"},
      {"URL before timeout", [](W& w) { w.urls = ""; w.timeout_s = 0; }, none},
  });
}

// Port and read community are checked only when SNMP is enabled, with the port first. The
// community is tested for being empty and is not trimmed, so a single space passes, unlike the
// blank e-mail host above.
TEST(ValidateAlarms, SnmpRules) {
  using S = SnmpConfig;
  expect_cases<S>(SnmpConfig{}, validate_snmp, {
      {"defaults", [](S&) {}, ""},
      {"disabled: port 0, no community", [](S& s) { s.port = 0; s.community = ""; }, ""},
      {"enabled", [](S& s) { s.enabled = true; }, ""},
      {"enabled port 0", [](S& s) { s.enabled = true; s.port = 0; }, "snmp: port must be 1..65535"},
      {"enabled no community", [](S& s) { s.enabled = true; s.community = ""; }, "snmp: read community is required"},
      {"enabled community of one space", [](S& s) { s.enabled = true; s.community = " "; }, ""},
      {"port first", [](S& s) { s.enabled = true; s.port = 0; s.community = ""; }, "snmp: port must be 1..65535"},
  });
}

// validate_alarms runs the section validators one after another and adds the rule for the stored
// history. This test fixes the sequence: alarms, e-mail, webhooks, SNMP, store.
TEST(ValidateAlarms, TheWholeStepInItsOrder) {
  // Four sections are wrong at the same time. The second table repairs them from the front, one
  // more in each row, so each row uncovers the message of the next section.
  Config base;
  base.email.enabled = true;  // no host
  base.webhooks.retries = 0;
  base.snmp.enabled = true;
  base.snmp.port = 0;
  base.store.history_keep = 0;
  using C = Config;
  const auto validate = [](const Config& c) { return validate_alarms(c); };
  // The store limit is tested on its own from a valid configuration, since in the table below it
  // is reported only after everything else has been repaired.
  expect_cases<C>(Config{}, validate, {
      {"defaults", [](C&) {}, ""},
      {"store 0", [](C& c) { c.store.history_keep = 0; }, "store: history_keep must be 1..10000"},
      {"store 1", [](C& c) { c.store.history_keep = 1; }, ""},
      {"store 10000", [](C& c) { c.store.history_keep = 10000; }, ""},
      {"store 10001", [](C& c) { c.store.history_keep = 10001; }, "store: history_keep must be 1..10000"},
  });
  // Assigning {} puts a section back to its defaults, which pass. The first row goes the other way
  // and adds an alarm fault in front of the four that are already there.
  expect_cases<C>(base, validate, {
      {"alarms first", [](C& c) { c.alarms.history = 9; }, "alarms: history must be 10..10000"},
      {"then e-mail", [](C&) {}, "email: SMTP host is required when email is enabled"},
      {"then webhooks", [](C& c) { c.email = {}; }, "webhooks: retries must be 1..10"},
      {"then snmp", [](C& c) { c.email = {}; c.webhooks = {}; }, "snmp: port must be 1..65535"},
      {"then store", [](C& c) { c.email = {}; c.webhooks = {}; c.snmp = {}; }, "store: history_keep must be 1..10000"},
  });
}

// The checks run in the order codec, encoder, profile, video bitrate, audio bitrate, gop_seconds,
// max_seconds, max_files and URL. They also apply when clips are disabled. The paired rows at the
// end of the table walk through that chain one link at a time.
TEST(ValidateClips, RulesInOrder) {
  using K = ClipsConfig;
  // The message quotes the word as it was written, padding included, so " h264" keeps its leading
  // space and an empty codec shows as two adjacent quotes.
  const auto codec = [](const char* word) { return std::string("clips: unknown codec \"") + word + "\" (h264|h265)"; };
  const std::string encoder = "clips: encoder must be auto|software|nvenc";
  const std::string profile = "clips: profile must be baseline|main|high";
  const std::string bitrate = "clips: bitrate must be 100..200000 kbps";
  const std::string audio = "clips: audio bitrate must be 16..512 kbps";
  const std::string gop = "clips: gop_seconds must be 0.1..60";
  const std::string seconds = "clips: max_seconds must be 1..3600";
  const std::string files = "clips: max_files must be 0..100000 (0 = no file-count cap)";
  const std::string url = "clips: public_base_url must start with http:// or https://";
  // The codec is the lenient word: case is ignored and H.264, avc, h.265 and HEVC are accepted.
  // Encoder and profile must match exactly. max_files may be 0, which lifts the cap, but size and
  // age have no upper limit; 4000000000 still fits in 32 unsigned bits. A URL of blanks passes as
  // unset, although a real URL with a leading space is refused.
  expect_cases<K>(ClipsConfig{}, validate_clips, {
      {"defaults", [](K&) {}, ""},
      {"disabled is still checked", [](K& k) { k.enabled = false; k.codec = "vp9"; }, codec("vp9")},
      {"HEVC", [](K& k) { k.codec = "HEVC"; }, ""},
      {"H.264", [](K& k) { k.codec = "H.264"; }, ""},
      {"avc", [](K& k) { k.codec = "avc"; }, ""},
      {"h.265", [](K& k) { k.codec = "h.265"; }, ""},
      {"H265", [](K& k) { k.codec = "H265"; }, ""},
      {"padded h264", [](K& k) { k.codec = " h264"; }, codec(" h264")},
      {"empty codec", [](K& k) { k.codec = ""; }, codec("")},
      {"auto", [](K& k) { k.encoder = "auto"; }, ""},
      {"nvenc", [](K& k) { k.encoder = "nvenc"; }, ""},
      {"Software", [](K& k) { k.encoder = "Software"; }, encoder},
      {"main", [](K& k) { k.profile = "main"; }, ""},
      {"high", [](K& k) { k.profile = "high"; }, ""},
      {"High", [](K& k) { k.profile = "High"; }, profile},
      {"bitrate 100", [](K& k) { k.bitrate_kbps = 100; }, ""},
      {"bitrate 200000", [](K& k) { k.bitrate_kbps = 200000; }, ""},
      {"bitrate 99", [](K& k) { k.bitrate_kbps = 99; }, bitrate},
      {"bitrate 200001", [](K& k) { k.bitrate_kbps = 200001; }, bitrate},
      {"audio 16", [](K& k) { k.audio_bitrate_kbps = 16; }, ""},
      {"audio 512", [](K& k) { k.audio_bitrate_kbps = 512; }, ""},
      {"audio 15", [](K& k) { k.audio_bitrate_kbps = 15; }, audio},
      {"audio 513", [](K& k) { k.audio_bitrate_kbps = 513; }, audio},
      {"gop 0.1", [](K& k) { k.gop_seconds = 0.1f; }, ""},
      {"gop 60", [](K& k) { k.gop_seconds = 60.0f; }, ""},
      {"gop 0.09", [](K& k) { k.gop_seconds = 0.09f; }, gop},
      {"gop 60.5", [](K& k) { k.gop_seconds = 60.5f; }, gop},
      {"gop NaN", [](K& k) { k.gop_seconds = std::nanf(""); }, gop},
      {"max_seconds 1", [](K& k) { k.max_seconds = 1; }, ""},
      {"max_seconds 3600", [](K& k) { k.max_seconds = 3600; }, ""},
      {"max_seconds 0.5", [](K& k) { k.max_seconds = 0.5; }, seconds},
      {"max_seconds 3600.5", [](K& k) { k.max_seconds = 3600.5; }, seconds},
      {"max_seconds NaN", [](K& k) { k.max_seconds = kNaN; }, seconds},
      {"retention off", [](K& k) { k.max_files = 0; k.max_total_mb = 0; k.keep_days = 0; }, ""},
      {"max_files 100000", [](K& k) { k.max_files = 100000; }, ""},
      {"max_files 100001", [](K& k) { k.max_files = 100001; }, files},
      {"size and age unchecked", [](K& k) { k.max_total_mb = 4000000000u; k.keep_days = 4000000000u; }, ""},
      {"url of spaces", [](K& k) { k.public_base_url = "   "; }, ""},
      {"https url", [](K& k) { k.public_base_url = "https://gw.example.org:8090/"; }, ""},
      {"http url", [](K& k) { k.public_base_url = "http://gw"; }, ""},
      {"padded https url", [](K& k) { k.public_base_url = " https://gw.example.org"; }, url},
      {"capital scheme", [](K& k) { k.public_base_url = "HTTPS://gw"; }, url},
      {"ftp url", [](K& k) { k.public_base_url = "ftp://gw"; }, url},
      {"codec before encoder", [](K& k) { k.codec = "x"; k.encoder = "x"; }, codec("x")},
      {"encoder before profile", [](K& k) { k.encoder = "x"; k.profile = "x"; }, encoder},
      {"profile before bitrate", [](K& k) { k.profile = "x"; k.bitrate_kbps = 0; }, profile},
      {"bitrate before audio", [](K& k) { k.bitrate_kbps = 0; k.audio_bitrate_kbps = 0; }, bitrate},
      {"audio before gop", [](K& k) { k.audio_bitrate_kbps = 0; k.gop_seconds = 0; }, audio},
      {"gop before max_seconds", [](K& k) { k.gop_seconds = 0; k.max_seconds = 0; }, gop},
      {"max_seconds before files", [](K& k) { k.max_seconds = 0; k.max_files = 100001; }, seconds},
      {"files before url", [](K& k) { k.max_files = 100001; k.public_base_url = "x"; }, files},
  });
  // The float key is compared at its own width: 0.1 read from the document passes.
  EXPECT_TRUE(validate_clips(read<ClipsConfig>(R"({"gop_seconds": 0.1})")));
}

// ---- GPIO

const std::vector<std::uint32_t> kChannels12{1, 2};

// The order is host, port, poll, keep-alive, debounce, hysteresis, dump lamp, and only then the
// rows. The host is the one key here that matters only when GPIO is enabled; port 0 is refused
// even in a disabled section.
TEST(ValidateGpio, SectionKeysInOrder) {
  using G = GpioConfig;
  // Binds the list of configured channels, because expect_cases passes just the record to the
  // validator.
  const auto validate = [](const GpioConfig& g) { return validate_gpio(g, kChannels12); };
  const std::string host = "gpio: the Livewire node's host is required";
  const std::string port = "gpio: port must be 1..65535 (LWRP listens on 93)";
  const std::string poll = "gpio: poll_s must be 0.05..60";
  const std::string keepalive = "gpio: keepalive_s must be 1..600";
  const std::string debounce = "gpio: debounce_ms must be 0..5000";
  const std::string hysteresis = "gpio: hysteresis_pct must be 0..50";
  const std::string dump_lamp = "gpio: dump_lamp_s must be 0..60";
  // Each range gets both limits, which pass, and values just outside. The last row pairs a bad
  // dump lamp time with a bad control row to show that no row is looked at before the section's
  // own keys are in order.
  expect_cases<G>(GpioConfig{}, validate, {
      {"defaults", [](G&) {}, ""},
      {"enabled with a host", [](G& g) { g.enabled = true; g.host = "xnode"; }, ""},
      {"enabled, host of spaces", [](G& g) { g.enabled = true; g.host = "   "; }, host},
      {"disabled, host of spaces", [](G& g) { g.host = "   "; }, ""},
      {"port 0 while disabled", [](G& g) { g.port = 0; }, port},
      {"poll 0.05", [](G& g) { g.poll_s = 0.05; }, ""},
      {"poll 60", [](G& g) { g.poll_s = 60; }, ""},
      {"poll 0.04", [](G& g) { g.poll_s = 0.04; }, poll},
      {"poll 60.5", [](G& g) { g.poll_s = 60.5; }, poll},
      {"poll NaN", [](G& g) { g.poll_s = kNaN; }, poll},
      {"keepalive 1", [](G& g) { g.keepalive_s = 1; }, ""},
      {"keepalive 600", [](G& g) { g.keepalive_s = 600; }, ""},
      {"keepalive 0.5", [](G& g) { g.keepalive_s = 0.5; }, keepalive},
      {"keepalive 600.5", [](G& g) { g.keepalive_s = 600.5; }, keepalive},
      {"debounce 0", [](G& g) { g.debounce_ms = 0; }, ""},
      {"debounce 5000", [](G& g) { g.debounce_ms = 5000; }, ""},
      {"debounce 5001", [](G& g) { g.debounce_ms = 5001; }, debounce},
      {"hysteresis 0", [](G& g) { g.hysteresis_pct = 0; }, ""},
      {"hysteresis 50", [](G& g) { g.hysteresis_pct = 50; }, ""},
      {"hysteresis 50.1", [](G& g) { g.hysteresis_pct = 50.1; }, hysteresis},
      {"hysteresis -1", [](G& g) { g.hysteresis_pct = -1; }, hysteresis},
      {"dump lamp 0", [](G& g) { g.dump_lamp_s = 0; }, ""},
      {"dump lamp 60", [](G& g) { g.dump_lamp_s = 60; }, ""},
      {"dump lamp 60.1", [](G& g) { g.dump_lamp_s = 60.1; }, dump_lamp},
      {"dump lamp -0.1", [](G& g) { g.dump_lamp_s = -0.1; }, dump_lamp},
      {"host before port", [](G& g) { g.enabled = true; g.port = 0; }, host},
      {"port before poll", [](G& g) { g.port = 0; g.poll_s = 0; }, port},
      {"poll before keepalive", [](G& g) { g.poll_s = 0; g.keepalive_s = 0; }, poll},
      {"keepalive before debounce", [](G& g) { g.keepalive_s = 0; g.debounce_ms = 6000; }, keepalive},
      {"debounce before hysteresis", [](G& g) { g.debounce_ms = 6000; g.hysteresis_pct = 51; }, debounce},
      {"hysteresis before dump lamp", [](G& g) { g.hysteresis_pct = 51; g.dump_lamp_s = 61; }, hysteresis},
      {"section before rows", [](G& g) { g.dump_lamp_s = 61; g.inputs.push_back({}); g.inputs[0].port = 0; },
       dump_lamp},
  });
}

// One row is checked in the order port, pin, edge, action, kind, channel, seconds. A disabled row
// is checked like any other, so switching a row off does not hide a mistake in it.
TEST(ValidateGpio, ControlRowRulesInOrder) {
  using G = GpioConfig;
  GpioConfig base;
  // Resizing fills in default rows, which are valid for channels 1 and 2. With the fault in the
  // second row, the message must say "row 2", which shows that rows are counted from 1.
  base.inputs.resize(2);  // the rules are tested on the second row
  const auto validate = [](const GpioConfig& g) { return validate_gpio(g, kChannels12); };
  // Turns a change to one row into a change to the section, the form the case table needs. The
  // change is captured by value because the returned closure outlives this call.
  const auto row = [](std::function<void(GpioInput&)> change) {
    return [change](G& g) { change(g.inputs[1]); };
  };
  const std::string label = "gpio: control row 2: ";
  const std::string port = label + "port is 1-based";
  const std::string pin = label + "pin is 0-based, 0..4 (pin 0 is the leftmost of the five)";
  const std::string edge = label + "edge must be LOW|HIGH|BOTH (uppercase — the wire's transition chars are)";
  // Quotes the action before any trimming or case folding, so the user finds the same text in the
  // configuration.
  const auto action = [&](const char* word) {
    return label + "unknown action \"" + word + "\" — build|dump|dumpall|rollout|cough|enable|disable|lock|unlock";
  };
  // "audio" is a known word that is refused with its own explanation; any other unknown kind gets
  // the general message below.
  const std::string audio = label +
      "kind \"audio\" can never match — every delay channel here is a video channel (it carries its audio "
      "with the pictures); use \"any\" or \"video\"";
  const std::string kind = label + "kind must be any|video|audio";
  // The second half, from "no channel 9" on, is the same wording the data routes use, and it lists
  // the channels that do exist.
  const std::string channel9 = label + "channel 9 is not configured — no channel 9 — this process has 1, 2";
  const std::string seconds = label + "seconds must be 0..600 (0 = the configured dump size)";
  // The action is trimmed, compared without regard to case and may contain an underscore: "  Dump
  // " and "DUMP_ALL" pass. A space inside is not accepted, so " Dump All" fails. The edge gets no
  // such leniency, and "low" or " LOW" is refused. An earlier row is finished before a later one
  // starts, and all control rows come before the lamp rows.
  expect_cases<G>(base, validate, {
      {"default rows", [](G&) {}, ""},
      {"disabled row is checked", row([](GpioInput& r) { r.enabled = false; r.port = 0; }), port},
      {"port 0", row([](GpioInput& r) { r.port = 0; }), port},
      {"port 65535", row([](GpioInput& r) { r.port = 65535; }), ""},
      {"pin 4", row([](GpioInput& r) { r.pin = 4; }), ""},
      {"pin 5", row([](GpioInput& r) { r.pin = 5; }), pin},
      {"edge HIGH", row([](GpioInput& r) { r.edge = "HIGH"; }), ""},
      {"edge BOTH", row([](GpioInput& r) { r.edge = "BOTH"; }), ""},
      {"edge low", row([](GpioInput& r) { r.edge = "low"; }), edge},
      {"edge padded", row([](GpioInput& r) { r.edge = " LOW"; }), edge},
      {"action padded Dump", row([](GpioInput& r) { r.action = "  Dump "; }), ""},
      {"action DUMP_ALL", row([](GpioInput& r) { r.action = "DUMP_ALL"; }), ""},
      {"action RollOut", row([](GpioInput& r) { r.action = "RollOut"; }), ""},
      {"action lock with BOTH", row([](GpioInput& r) { r.action = "lock"; r.edge = "BOTH"; }), ""},
      {"empty action", row([](GpioInput& r) { r.action = ""; }), action("")},
      {"action quoted as written", row([](GpioInput& r) { r.action = " Dump All"; }), action(" Dump All")},
      {"kind video", row([](GpioInput& r) { r.kind = "video"; }), ""},
      {"kind audio", row([](GpioInput& r) { r.kind = "audio"; }), audio},
      {"kind Video", row([](GpioInput& r) { r.kind = "Video"; }), kind},
      {"channel 2", row([](GpioInput& r) { r.channel = 2; }), ""},
      {"channel 9", row([](GpioInput& r) { r.channel = 9; }), channel9},
      {"channel 0", row([](GpioInput& r) { r.channel = 0; }),
       label + "channel 0 is not configured — no channel 0 — this process has 1, 2"},
      {"seconds 600", row([](GpioInput& r) { r.seconds = 600; }), ""},
      {"seconds 600.5", row([](GpioInput& r) { r.seconds = 600.5; }), seconds},
      {"seconds -1", row([](GpioInput& r) { r.seconds = -1; }), seconds},
      {"seconds NaN", row([](GpioInput& r) { r.seconds = kNaN; }), seconds},
      {"holder is free", row([](GpioInput& r) { r.holder = "  "; }), ""},
      {"port before pin", row([](GpioInput& r) { r.port = 0; r.pin = 9; }), port},
      {"pin before edge", row([](GpioInput& r) { r.pin = 9; r.edge = "x"; }), pin},
      {"edge before action", row([](GpioInput& r) { r.edge = "x"; r.action = "x"; }), edge},
      {"action before kind", row([](GpioInput& r) { r.action = "x"; r.kind = "x"; }), action("x")},
      {"kind before channel", row([](GpioInput& r) { r.kind = "x"; r.channel = 9; }), kind},
      {"channel before seconds", row([](GpioInput& r) { r.channel = 9; r.seconds = -1; }), channel9},
      {"earlier row first", [](G& g) { g.inputs[0].kind = "x"; g.inputs[1].port = 0; },
       "gpio: control row 1: kind must be any|video|audio"},
      {"control rows before lamp rows", [](G& g) { g.outputs.push_back({}); g.outputs[0].port = 0; g.inputs[1].pin = 7; },
       pin},
  });
}

// The same two default rows are checked against different channel lists. Both ask for channel 1,
// so the result depends only on the list that is passed in.
TEST(ValidateGpio, RowsMustNameAConfiguredChannel) {
  GpioConfig gpio;
  gpio.inputs.push_back({});
  gpio.outputs.push_back({});
  EXPECT_TRUE(validate_gpio(gpio, {1}));

  // Both rows are wrong now, and the control row is the one reported.
  auto s = validate_gpio(gpio, {2});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "gpio: control row 1: channel 1 is not configured — no channel 1 — this process has 2");

  // With no channels the list in the message becomes the word "none" rather than ending in
  // nothing.
  s = validate_gpio(gpio, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "gpio: control row 1: channel 1 is not configured — no channel 1 — this process has none");

  // The control rows have to go before the lamp row's message can be seen.
  gpio.inputs.clear();
  // The channels are listed in the order given, 3 before 2, and are not sorted for the message.
  s = validate_gpio(gpio, {3, 2});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "gpio: lamp row 1: channel 1 is not configured — no channel 1 — this process has 3, 2");
}

// The order within a lamp row is port, pin, lamp, mode, pulse length, active level, resting level,
// their difference, kind, channel and threshold.
TEST(ValidateGpio, LampRowRulesInOrder) {
  using G = GpioConfig;
  GpioConfig base;
  base.outputs.resize(1);
  base.outputs.push_back({});
  // The move to pin 1 is needed as well: two enabled default rows would both drive pin 0 of port
  // 1, and the case with nothing changed would fail on the shared pin.
  base.outputs[1].pin = 1;  // the rules are tested on the second row
  const auto validate = [](const GpioConfig& g) { return validate_gpio(g, kChannels12); };
  const auto row = [](std::function<void(GpioOutput&)> change) {
    return [change](G& g) { change(g.outputs[1]); };
  };
  const std::string label = "gpio: lamp row 2: ";
  const std::string port = label + "port is 1-based";
  const std::string pin = label + "pin is 0-based, 0..4";
  // The lamp name is case-sensitive, unlike the action of a control row, so "indelay" is unknown
  // while "inDelay" is the default.
  const auto lamp = [&](const char* word) {
    return label + "unknown lamp \"" + word + "\" — see README \"GPIO (Axia Livewire)\"";
  };
  // Names such as "dumped", "wentLive" and "built" stand for a moment rather than a state, so
  // there is nothing to hold and the mode must be "pulse". A level lamp may use either mode.
  const auto event = [&](const char* word) {
    return label + "\"" + word + "\" is a momentary event — it can only be a pulse";
  };
  const std::string mode = label + "mode must be held|pulse";
  const std::string pulse = label + "pulse_ms must be 10..10000";
  const std::string active = label + "active_level must be low|high (Axia GPIO logic is active-low)";
  const std::string resting = label + "resting_level must be low|high (Axia GPIO logic is active-low)";
  const std::string differ = label + "active_level and resting_level must differ";
  const std::string kind = label + "kind must be any|video|audio";
  const std::string channel9 = label + "channel 9 is not configured — no channel 9 — this process has 1, 2";
  const std::string threshold = label + "threshold_s must be 0..600";
  // A depth lamp carries a number that is parsed, not compared as text: depth050 and depth+50 pass
  // along with depth100, while 0, 5, 55 and 110 are refused. An event lamp with an unknown mode
  // gets the mode message; the event message appears when the mode is "held". The pulse length is
  // checked even on a held lamp, where 9 ms is refused. Level words must be lower case, and two
  // valid but equal levels are an error.
  expect_cases<G>(base, validate, {
      {"default rows", [](G&) {}, ""},
      {"port 0", row([](GpioOutput& r) { r.port = 0; }), port},
      {"pin 4", row([](GpioOutput& r) { r.pin = 4; }), ""},
      {"pin 5", row([](GpioOutput& r) { r.pin = 5; }), pin},
      {"lamp indelay", row([](GpioOutput& r) { r.lamp = "indelay"; }), lamp("indelay")},
      {"disabled row, unknown lamp", row([](GpioOutput& r) { r.enabled = false; r.lamp = "blink"; }), lamp("blink")},
      {"lamp depth050", row([](GpioOutput& r) { r.lamp = "depth050"; }), ""},
      {"lamp depth+50", row([](GpioOutput& r) { r.lamp = "depth+50"; }), ""},
      {"lamp depth100", row([](GpioOutput& r) { r.lamp = "depth100"; }), ""},
      {"lamp depth5", row([](GpioOutput& r) { r.lamp = "depth5"; }), lamp("depth5")},
      {"lamp depth55", row([](GpioOutput& r) { r.lamp = "depth55"; }), lamp("depth55")},
      {"lamp depth0", row([](GpioOutput& r) { r.lamp = "depth0"; }), lamp("depth0")},
      {"lamp depth110", row([](GpioOutput& r) { r.lamp = "depth110"; }), lamp("depth110")},
      {"lamp alarmActive", row([](GpioOutput& r) { r.lamp = "alarmActive"; }), ""},
      {"held dumped", row([](GpioOutput& r) { r.lamp = "dumped"; }), event("dumped")},
      {"held wentLive", row([](GpioOutput& r) { r.lamp = "wentLive"; }), event("wentLive")},
      {"pulsed dumped", row([](GpioOutput& r) { r.lamp = "dumped"; r.mode = "pulse"; }), ""},
      {"pulsed level lamp", row([](GpioOutput& r) { r.mode = "pulse"; }), ""},
      {"mode Held", row([](GpioOutput& r) { r.mode = "Held"; }), mode},
      {"event lamp, unknown mode", row([](GpioOutput& r) { r.lamp = "built"; r.mode = "blink"; }), mode},
      {"pulse 9 on a held lamp", row([](GpioOutput& r) { r.pulse_ms = 9; }), pulse},
      {"pulse 10", row([](GpioOutput& r) { r.pulse_ms = 10; }), ""},
      {"pulse 10000", row([](GpioOutput& r) { r.pulse_ms = 10000; }), ""},
      {"pulse 10001", row([](GpioOutput& r) { r.pulse_ms = 10001; }), pulse},
      {"levels swapped", row([](GpioOutput& r) { r.active_level = "high"; r.resting_level = "low"; }), ""},
      {"active LOW", row([](GpioOutput& r) { r.active_level = "LOW"; }), active},
      {"resting HIGH", row([](GpioOutput& r) { r.resting_level = "HIGH"; }), resting},
      {"both low", row([](GpioOutput& r) { r.resting_level = "low"; }), differ},
      {"kind audio", row([](GpioOutput& r) { r.kind = "audio"; }),
       label + "kind \"audio\" can never match — every delay channel here is a video channel (it carries its "
               "audio with the pictures); use \"any\" or \"video\""},
      {"kind Video", row([](GpioOutput& r) { r.kind = "Video"; }), kind},
      {"channel 9", row([](GpioOutput& r) { r.channel = 9; }), channel9},
      {"threshold 600", row([](GpioOutput& r) { r.threshold_s = 600; }), ""},
      {"threshold 600.5", row([](GpioOutput& r) { r.threshold_s = 600.5; }), threshold},
      {"threshold NaN", row([](GpioOutput& r) { r.threshold_s = kNaN; }), threshold},
      {"port before pin", row([](GpioOutput& r) { r.port = 0; r.pin = 5; }), port},
      {"pin before lamp", row([](GpioOutput& r) { r.pin = 5; r.lamp = "x"; }), pin},
      {"lamp before mode", row([](GpioOutput& r) { r.lamp = "x"; r.mode = "x"; }), lamp("x")},
      {"event before pulse", row([](GpioOutput& r) { r.lamp = "built"; r.pulse_ms = 0; }), event("built")},
      {"mode before pulse", row([](GpioOutput& r) { r.mode = "x"; r.pulse_ms = 0; }), mode},
      {"pulse before levels", row([](GpioOutput& r) { r.pulse_ms = 0; r.active_level = "x"; }), pulse},
      {"active before resting", row([](GpioOutput& r) { r.active_level = "x"; r.resting_level = "y"; }), active},
      {"levels before kind", row([](GpioOutput& r) { r.resting_level = "low"; r.kind = "x"; }), differ},
      {"kind before channel", row([](GpioOutput& r) { r.kind = "x"; r.channel = 9; }), kind},
      {"channel before threshold", row([](GpioOutput& r) { r.channel = 9; r.threshold_s = -1; }), channel9},
  });
}

// Two enabled lamp rows on one output would contradict each other, so a pin has a single driver.
// Disabled rows claim nothing, whichever of the two it is, and control rows are exempt because
// several may listen to one pin.
TEST(ValidateGpio, EnabledLampRowsMustNotSharePins) {
  using G = GpioConfig;
  GpioConfig base;
  base.outputs.resize(3);
  // The rows use 2.3, 1.3 and 2.4. The first two share a pin number and the first and third share
  // a port, so neither half alone may count as a clash.
  base.outputs[0].port = 2;
  base.outputs[0].pin = 3;
  base.outputs[1].port = 1;
  base.outputs[1].pin = 3;
  base.outputs[2].port = 2;
  base.outputs[2].pin = 4;
  const auto validate = [](const GpioConfig& g) { return validate_gpio(g, kChannels12); };
  // The message gives port and pin, not a row number: 2.3 is the port counted from 1 and the pin
  // counted from 0.
  const std::string shared = "gpio: lamp pin 2.3 is already driven by another enabled row";
  // The pins are compared after all lamp rows have passed their own rules. With the first and
  // third rows on 2.3 and a bad mode in the second, the mode is reported.
  expect_cases<G>(base, validate, {
      {"distinct pins", [](G&) {}, ""},
      {"shared pin", [](G& g) { g.outputs[2].pin = 3; }, shared},
      {"shared with a disabled row", [](G& g) { g.outputs[2].pin = 3; g.outputs[0].enabled = false; }, ""},
      {"the later disabled", [](G& g) { g.outputs[2].pin = 3; g.outputs[2].enabled = false; }, ""},
      {"pin 0 of port 1", [](G& g) { g.outputs[1].pin = 0; g.outputs[2].port = 1; g.outputs[2].pin = 0; },
       "gpio: lamp pin 1.0 is already driven by another enabled row"},
      {"row rules come first", [](G& g) { g.outputs[2].pin = 3; g.outputs[1].mode = "x"; },
       "gpio: lamp row 2: mode must be held|pulse"},
      {"control rows may share a pin", [](G& g) { g.inputs.resize(2); }, ""},
      {"a control row and a lamp row on one pin",
       [](G& g) { g.inputs.resize(1); g.inputs[0].port = 2; g.inputs[0].pin = 3; }, ""},
  });
}

// A momentary action on both edges is permitted but may surprise, so it is logged and does not
// fail. The test swaps the default logger for one that keeps its lines in memory.
TEST(ValidateGpio, BothOnAMomentaryActionIsAcceptedWithADebugLine) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Only level and text are kept. The usual timestamp would make an exact comparison impossible.
  sink->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  // A new spdlog logger starts at info level and would drop the debug lines under test.
  logger->set_level(spdlog::level::debug);
  // The default logger is shared by the whole process. It is put back right after the call and
  // before the checks, so later tests do not write into this sink.
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);

  // Three rows with BOTH: two whose action happens once and, between them, one that also has an
  // off half. The gap shows that the row numbers in the log are real positions and not a count of
  // lines.
  GpioConfig gpio;
  gpio.inputs.resize(3);
  gpio.inputs[0].edge = "BOTH";  // dump
  gpio.inputs[1].edge = "BOTH";
  gpio.inputs[1].action = "cough";  // has an off half: no line
  gpio.inputs[2].edge = "BOTH";
  // Accepted although the error text for unknown actions does not list it. The log quotes it with
  // its leading space, just as the error messages do.
  gpio.inputs[2].action = " Exit";
  const auto s = validate_gpio(gpio, {1});
  spdlog::set_default_logger(previous);

  EXPECT_TRUE(s);
  // The whole buffer is compared, so an extra line for the second row would fail too. The newline
  // at the end of each string is added by the spdlog formatter.
  EXPECT_EQ(sink->last_formatted(), (std::vector<std::string>{
      "debug gpio: control row 1: \"dump\" has no off half, so BOTH fires it on both transitions\n",
      "debug gpio: control row 3: \" Exit\" has no off half, so BOTH fires it on both transitions\n"}));
}

// ---- Data channels

DataReceiverCfg receiver(std::string name, std::string kind = "tcp_server") {
  // Host and port are filled in for any kind, so a test can change the kind or remove one value
  // without breaking a second rule by accident.
  DataReceiverCfg r;
  r.name = std::move(name);
  r.kind = std::move(kind);
  r.host = "10.0.0.9";
  r.port = 9710;
  return r;
}

DataSenderCfg sender(std::string name, std::string kind = "tcp_client") {
  // As with the receivers, host and port are set whatever the kind. A sender of kind "receiver"
  // still needs its receiver name set by the caller.
  DataSenderCfg s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.host = "127.0.0.1";
  s.port = 9720;
  return s;
}

DataRouteCfg route(std::string name, std::string from, std::vector<std::string> sends) {
  // The channel is left at its default of 1 and the route stays delayed, so it is valid only where
  // channel 1 exists.
  DataRouteCfg r;
  r.name = std::move(name);
  r.receiver = std::move(from);
  r.sends = std::move(sends);
  return r;
}

// A valid section: receivers "in", "dial" and "udp", senders "out" and
// "back", one route through channel 1. Rules are tested on the last row of a
// list.
DataConfig data_base() {
  DataConfig d;
  // One receiver of each kind, since the rules differ: the dial-out one needs a host, and the UDP
  // one cannot carry a sender's data back.
  d.receivers = {receiver("in"), receiver("dial", "tcp_client"), receiver("udp", "udp_server")};
  d.senders = {sender("out"), sender("back", "receiver")};
  // "back" answers over the connection of the receiver "in" and has no target of its own. The name
  // must match a receiver exactly.
  d.senders[1].receiver = "in";
  d.routes = {route("r", "in", {"out", "back"})};
  return d;
}

// The order is name, duplicates, kind, framing, port, host, keep-alive. Port and host matter only
// for an enabled receiver, and the host only for one that dials out. The keep-alive range applies
// even to a disabled UDP receiver.
TEST(ValidateData, ReceiverRulesInOrder) {
  using D = DataConfig;
  const auto validate = [](const DataConfig& d) { return validate_data(d, kChannels12); };
  // Acts on the last receiver, "udp". The two rows before it are valid, so they have to pass
  // before the fault is reached.
  const auto last = [](std::function<void(DataReceiverCfg&)> change) {
    return [change](D& d) { change(d.receivers.back()); };
  };
  const std::string kind = "data: receiver \"udp\" kind must be tcp_server|tcp_client|udp_server";
  const std::string framing = "data: receiver \"udp\" framing must be raw|lines";
  const std::string port = "data: receiver \"udp\" needs a port";
  const std::string keep_alive = "data: receiver \"udp\" keep_alive_s must be 1..86400";
  // An empty section is valid. A row made of defaults fails on its name first and is identified by
  // its position, since it has no name to quote.
  expect_cases<D>(DataConfig{}, validate, {
      {"empty section", [](D&) {}, ""},
      {"receiver from {}", [](D& d) { d.receivers.push_back({}); }, "data: receiver 1 needs a name"},
  });
  // A name made of blanks counts as missing, but names are otherwise compared exactly: "in " and
  // "in" can coexist. A duplicate is reported at the first of the two, before the faulty kind of
  // the row between them. Kind and framing accept neither capitals nor padding. Disabling the
  // section changes nothing, and all receivers are checked before the first sender.
  expect_cases<D>(data_base(), validate, {
      {"valid", [](D&) {}, ""},
      {"section disabled changes nothing", [](D& d) { d.enabled = false; d.receivers[2].kind = "x"; },
       "data: receiver \"udp\" kind must be tcp_server|tcp_client|udp_server"},
      {"no name", last([](DataReceiverCfg& r) { r.name = ""; }), "data: receiver 3 needs a name"},
      {"name of spaces", last([](DataReceiverCfg& r) { r.name = " \t"; }), "data: receiver 3 needs a name"},
      {"duplicate name at the first of them", [](D& d) { d.receivers[1].kind = "x"; d.receivers[2].name = "in"; },
       "data: two receivers are called \"in\""},
      {"names differing by a space", last([](DataReceiverCfg& r) { r.name = "in "; }), ""},
      {"kind in capitals", last([](DataReceiverCfg& r) { r.kind = "UDP_SERVER"; }), kind},
      {"kind padded", last([](DataReceiverCfg& r) { r.kind = " udp_server"; }), kind},
      {"framing lines", last([](DataReceiverCfg& r) { r.framing = "lines"; }), ""},
      {"framing Lines", last([](DataReceiverCfg& r) { r.framing = "Lines"; }), framing},
      {"disabled, no port and no host", last([](DataReceiverCfg& r) { r.enabled = false; r.port = 0; r.host = ""; }), ""},
      {"enabled, no port", last([](DataReceiverCfg& r) { r.port = 0; }), port},
      {"servers need no host", [](D& d) { d.receivers[0].host = ""; d.receivers[2].host = ""; }, ""},
      {"dial-out with a host of spaces", [](D& d) { d.receivers[1].host = "   "; },
       "data: receiver \"dial\" dials out and needs a host"},
      {"dial-out disabled, no host", [](D& d) { d.receivers[1].host = ""; d.receivers[1].enabled = false; }, ""},
      {"keep-alive 1", last([](DataReceiverCfg& r) { r.keep_alive_s = 1; }), ""},
      {"keep-alive 86400", last([](DataReceiverCfg& r) { r.keep_alive_s = 86400; }), ""},
      {"keep-alive 0, disabled udp", last([](DataReceiverCfg& r) { r.keep_alive_s = 0; r.enabled = false; }), keep_alive},
      {"keep-alive 86401", last([](DataReceiverCfg& r) { r.keep_alive_s = 86401; }), keep_alive},
      {"name before kind", last([](DataReceiverCfg& r) { r.name = ""; r.kind = "x"; }), "data: receiver 3 needs a name"},
      {"kind before framing", last([](DataReceiverCfg& r) { r.kind = "x"; r.framing = "x"; }), kind},
      {"framing before port", last([](DataReceiverCfg& r) { r.framing = "x"; r.port = 0; }), framing},
      {"port before host", [](D& d) { d.receivers[1].port = 0; d.receivers[1].host = ""; },
       "data: receiver \"dial\" needs a port"},
      {"port before keep-alive", last([](DataReceiverCfg& r) { r.port = 0; r.keep_alive_s = 0; }), port},
      {"receivers before senders and routes",
       [](D& d) { d.receivers[2].port = 0; d.senders[0].kind = "x"; d.routes[0].name = ""; }, port},
  });
}

// The kind decides what else is needed. tcp_client and udp need a port and a host, tcp_server a
// port alone, and "receiver" neither, only an existing receiver that is not UDP.
TEST(ValidateData, SenderRulesInOrder) {
  using D = DataConfig;
  const auto validate = [](const DataConfig& d) { return validate_data(d, kChannels12); };
  // "out" is the sender with a target of its own; it is used for the rules on port, host and kind.
  const auto first = [](std::function<void(DataSenderCfg&)> change) {
    return [change](D& d) { change(d.senders[0]); };
  };
  // "back" is the sender that writes through a receiver; it is used for the rules on that
  // reference and, being the second, for the duplicate name.
  const auto back = [](std::function<void(DataSenderCfg&)> change) {
    return [change](D& d) { change(d.senders[1]); };
  };
  const std::string port = "data: sender \"out\" needs a port";
  const std::string host = "data: sender \"out\" needs a host";
  const std::string kind = "data: sender \"out\" kind must be tcp_client|tcp_server|udp|receiver";
  // Port and host are waived for a disabled sender, but kind and receiver reference are not:
  // "back" fails without a receiver even when it is switched off. The receiver it names may be
  // disabled or dial out, as long as it exists. "In" does not find "in". A name used twice is
  // reported at its first bearer, ahead of that row's bad kind.
  expect_cases<D>(data_base(), validate, {
      {"valid", [](D&) {}, ""},
      {"sender from {}", [](D& d) { d.senders.push_back({}); }, "data: sender 3 needs a name"},
      {"name of spaces", back([](DataSenderCfg& s) { s.name = "  "; }), "data: sender 2 needs a name"},
      {"duplicate name", back([](DataSenderCfg& s) { s.name = "out"; }), "data: two senders are called \"out\""},
      {"tcp_client without port", first([](DataSenderCfg& s) { s.port = 0; }), port},
      {"tcp_client without host", first([](DataSenderCfg& s) { s.host = " "; }), host},
      {"udp without host", first([](DataSenderCfg& s) { s.kind = "udp"; s.host = ""; }), host},
      {"udp without port", first([](DataSenderCfg& s) { s.kind = "udp"; s.port = 0; }), port},
      {"tcp_server needs no host", first([](DataSenderCfg& s) { s.kind = "tcp_server"; s.host = ""; }), ""},
      {"tcp_server without port", first([](DataSenderCfg& s) { s.kind = "tcp_server"; s.host = ""; s.port = 0; }), port},
      {"disabled needs neither", first([](DataSenderCfg& s) { s.enabled = false; s.port = 0; s.host = ""; }), ""},
      {"port before host", first([](DataSenderCfg& s) { s.port = 0; s.host = ""; }), port},
      {"write-back needs no port or host", back([](DataSenderCfg& s) { s.port = 0; s.host = ""; }), ""},
      {"write-back through a dial-out receiver", back([](DataSenderCfg& s) { s.receiver = "dial"; }), ""},
      {"write-back through a disabled receiver", [](D& d) { d.receivers[0].enabled = false; }, ""},
      {"write-back naming no receiver", back([](DataSenderCfg& s) { s.receiver = "In"; }),
       "data: sender \"back\" names no receiver"},
      {"write-back naming no receiver, disabled", back([](DataSenderCfg& s) { s.receiver = ""; s.enabled = false; }),
       "data: sender \"back\" names no receiver"},
      {"write-back through udp", back([](DataSenderCfg& s) { s.receiver = "udp"; }),
       "data: sender \"back\" cannot send through the UDP receiver \"udp\""},
      {"write-back through udp, disabled", back([](DataSenderCfg& s) { s.receiver = "udp"; s.enabled = false; }),
       "data: sender \"back\" cannot send through the UDP receiver \"udp\""},
      {"kind TCP", first([](DataSenderCfg& s) { s.kind = "TCP"; }), kind},
      {"kind Receiver", first([](DataSenderCfg& s) { s.kind = "Receiver"; }), kind},
      {"kind disabled is checked", first([](DataSenderCfg& s) { s.kind = ""; s.enabled = false; }), kind},
      {"name before kind", first([](DataSenderCfg& s) { s.name = ""; s.kind = "x"; }), "data: sender 1 needs a name"},
      {"duplicate before kind", [](D& d) { d.senders[0].kind = "x"; d.senders[1].name = "out"; },
       "data: two senders are called \"out\""},
      {"senders before routes", [](D& d) { d.senders[1].kind = "x"; d.routes[0].name = ""; },
       "data: sender \"back\" kind must be tcp_client|tcp_server|udp|receiver"},
  });
}

// The order is name, receiver, missing senders, unknown sender, channel. References are checked
// whether or not the route is enabled; only an empty list of senders is excused by disabling it.
TEST(ValidateData, RouteRulesInOrder) {
  using D = DataConfig;
  const auto validate = [](const DataConfig& d) { return validate_data(d, kChannels12); };
  const auto last = [](std::function<void(DataRouteCfg&)> change) {
    return [change](D& d) { change(d.routes.back()); };
  };
  // A second route is added so that the rules are tested after a valid one. It differs from "r" in
  // name and receiver, which lets the messages show which route is meant.
  DataConfig base = data_base();
  base.routes.push_back(route("r2", "dial", {"out"}));
  // Applies to delayed routes only. One that relays at once does not use the channel, so channel 5
  // is then accepted. A disabled delayed route is still refused.
  const std::string rides5 = "data: route \"r2\" rides channel 5 — no channel 5 — this process has 1, 2";
  const std::string no_senders = "data: route \"r2\" has no senders — give it at least one, or disable it";
  // Two routes may share a name, unlike receivers and senders, whose names are used as references.
  // What a route refers to may be disabled but must exist, and names match exactly, including case
  // and padding. With several unknown senders the first is reported: {"a", "out", "b"} names "a".
  expect_cases<D>(base, validate, {
      {"valid", [](D&) {}, ""},
      {"route from {}", [](D& d) { d.routes.push_back({}); }, "data: route 3 needs a name"},
      {"name of spaces", last([](DataRouteCfg& r) { r.name = " "; }), "data: route 2 needs a name"},
      {"two routes of one name", last([](DataRouteCfg& r) { r.name = "r"; }), ""},
      {"receiver in other case", last([](DataRouteCfg& r) { r.receiver = "Dial"; }),
       "data: route \"r2\" names no receiver \"Dial\""},
      {"receiver padded", last([](DataRouteCfg& r) { r.receiver = "dial "; }),
       "data: route \"r2\" names no receiver \"dial \""},
      {"disabled route naming no receiver", last([](DataRouteCfg& r) { r.enabled = false; r.receiver = "x"; }),
       "data: route \"r2\" names no receiver \"x\""},
      {"a disabled receiver will do", [](D& d) { d.receivers[1].enabled = false; }, ""},
      {"enabled, no senders", last([](DataRouteCfg& r) { r.sends.clear(); }), no_senders},
      {"disabled, no senders", last([](DataRouteCfg& r) { r.sends.clear(); r.enabled = false; }), ""},
      {"unknown sender, disabled route", last([](DataRouteCfg& r) { r.enabled = false; r.sends = {"out", "ghost"}; }),
       "data: route \"r2\" names no sender \"ghost\""},
      {"first unknown sender", last([](DataRouteCfg& r) { r.sends = {"a", "out", "b"}; }),
       "data: route \"r2\" names no sender \"a\""},
      {"a disabled sender will do", [](D& d) { d.senders[0].enabled = false; }, ""},
      {"channel 2", last([](DataRouteCfg& r) { r.channel = 2; }), ""},
      {"delayed on channel 5", last([](DataRouteCfg& r) { r.channel = 5; }), rides5},
      {"disabled, delayed on channel 5", last([](DataRouteCfg& r) { r.channel = 5; r.enabled = false; }), rides5},
      {"relayed at once on channel 5", last([](DataRouteCfg& r) { r.channel = 5; r.delayed = false; }), ""},
      {"name before receiver", last([](DataRouteCfg& r) { r.name = ""; r.receiver = "x"; }),
       "data: route 2 needs a name"},
      {"receiver before senders", last([](DataRouteCfg& r) { r.receiver = "x"; r.sends.clear(); }),
       "data: route \"r2\" names no receiver \"x\""},
      {"no senders before channel", last([](DataRouteCfg& r) { r.sends.clear(); r.channel = 5; }), no_senders},
      {"unknown sender before channel", last([](DataRouteCfg& r) { r.sends = {"x"}; r.channel = 5; }),
       "data: route \"r2\" names no sender \"x\""},
      {"earlier route first", [](D& d) { d.routes[0].sends = {"x"}; d.routes[1].name = ""; },
       "data: route \"r\" names no sender \"x\""},
  });

  // No channel at all.
  DataConfig data = base;
  // Both routes are delayed on channel 1, and the first is the one reported. As with the GPIO
  // rows, an empty channel list is shown as "none".
  const auto s = validate_data(data, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "data: route \"r\" rides channel 1 — no channel 1 — this process has none");
}

}  // namespace
}  // namespace quorvel::config
