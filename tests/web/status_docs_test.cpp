/*
 * Builds controllers from small configurations, puts known values into their channel records,
 * alarms and locks, and checks the JSON that the status functions derive from them. The usual path
 * is document(), then edits to that configuration, then make(), then writes to the live records
 * under their mutexes, then one call to a document function. A returned document is a snapshot, so
 * a test that changes the controller afterwards has to ask for a new one. Pure helpers such as
 * rounded() and delay_state_text() are tested without a controller.
 */
#include "web/status_docs.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "config/gpio_words.hpp"
#include "config/store.hpp"
#include "io/gpio_status.hpp"
#include "support/controller_fixture.hpp"

namespace quorvel::web {
namespace {

using controller::ControllerTest;
using controller::document;
using controller::kAlice;
using controller::kStartup;

// Keeps the order in which the object iterates, so comparing the result with a list fails on a
// misplaced key as well as on a missing or extra one.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  return keys;
}

// The compact layout puts no space after a colon or comma, which the substring searches in these
// tests rely on.
std::string text_of(const json::Value& v) { return json::to_text(v, json::Layout::compact); }

// The complete key set of one channel row, in sorted order. A field added to the row has to be
// added here too, at its sorted place.
const std::vector<std::string> kRowKeys = {
    "alarms",         "decoder",        "decoder_enabled", "decoder_running", "decoder_state", "delay",
    "delay_enabled",  "delay_lock",     "delay_running",   "delay_state",     "encoder",       "encoder_enabled",
    "encoder_running", "encoder_state", "id",              "name"};

// Keys that the top of the state document repeats from one row. They are looked up by name, so
// their order does not matter. "alarms" is left out although both levels have it: the top counts
// all channels and a row counts its own.
const std::vector<std::string> kMirrored = {"delay",          "encoder",         "decoder",
                                            "delay_running",  "encoder_running", "decoder_running",
                                            "delay_enabled",  "encoder_enabled", "decoder_enabled",
                                            "delay_lock"};

// Marks a channel's three records so that rows tell them apart.
void mark(controller::Controller& c, std::uint32_t id) {
  // The result is dereferenced without a check, so the id must belong to a channel the controller
  // has.
  auto channel = *c.channel(id);
  {
    // Each record has a mutex of its own. The separate blocks release one before the next is
    // taken, so two are not held at once.
    std::lock_guard lock(channel->delay_stats->mutex);
    // Channel 1 gets 1.25 and channel 2 gets 2.25. A quarter is exact in binary, so the tests can
    // compare these doubles with plain equality.
    channel->delay_stats->stats.depth_s = id + 0.25;
    channel->delay_stats->stats.log(fmt::format("delay of channel {}", id));
  }
  {
    std::lock_guard lock(channel->encoder_stats->mutex);
    channel->encoder_stats->stats.log(fmt::format("encoder of channel {}", id));
  }
  {
    std::lock_guard lock(channel->decoder_stats->mutex);
    channel->decoder_stats->stats.log(fmt::format("decoder of channel {}", id));
  }
}

class StatusDocsTest : public ControllerTest {};

// Each channel is given a different condition: channel 1 is locked and has a delay alarm, channel
// 2 has its encoder disabled and no alarm, channel 3 has an encoder alarm. A value taken from the
// wrong row therefore shows up.
TEST_F(StatusDocsTest, TheTopMirrorsChannelOneAndCountsEveryChannelsAlarms) {
  auto d = document({1, 2, 3});
  // Indexes start at 0 and ids at 1, so this is channel 2, whose row is doc["channels"][1] below.
  d.channels[1].encoder.enabled = false;
  auto c = make(d);
  for (std::uint32_t id : {1u, 2u, 3u}) mark(*c, id);
  ASSERT_TRUE(c->lock_delay(kAlice, 1, "Studio A", "interview"));
  c->alarm_centre().raise(alarms::kDelay, 1, alarms::Kind::depth_low, "low");
  c->alarm_centre().raise(alarms::kEncoder, 3, alarms::Kind::source_lost, "gone");

  const json::Value doc = state_document(*c);
  ASSERT_EQ(doc["channels"].size(), 3u);
  const json::Value& row1 = doc["channels"][0];
  EXPECT_EQ(keys_of(row1), kRowKeys);
  EXPECT_EQ(row1["id"], 1);
  // Equality alone would also hold if top and row were wrong in the same way, so literal values
  // for the lock holder and the depth follow.
  for (const auto& key : kMirrored) EXPECT_EQ(doc[key], row1[key]) << key;
  EXPECT_EQ(doc["delay_lock"]["holder"], "Studio A");
  EXPECT_EQ(doc["delay"]["depth_s"], 1.25);
  EXPECT_EQ(doc["channels"][1]["delay"]["depth_s"], 2.25);
  EXPECT_EQ(doc["channels"][1]["encoder_enabled"], false);
  // An unlocked delay keeps its key and holds null, so readers can rely on the key being there.
  EXPECT_TRUE(doc["channels"][1]["delay_lock"].is_null());

  // The top counts across channels: 1 + 0 + 1 = 2. The rows below carry the separate counts.
  EXPECT_EQ(doc["alarms"]["active"], 2);
  EXPECT_EQ(row1["alarms"]["active"], 1);
  EXPECT_EQ(doc["channels"][1]["alarms"]["active"], 0);
  EXPECT_EQ(doc["channels"][2]["alarms"]["active"], 1);
  // These exist only in the rows. A reader of the top level gets the running and enabled flags but
  // no state words.
  for (const char* key : {"id", "name", "delay_state", "encoder_state", "decoder_state"}) {
    EXPECT_FALSE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["channel_ids"], json::Value({1, 2, 3}));
  EXPECT_EQ(doc["version"], "0.11.0");
  EXPECT_EQ(doc["config_path"], c->path());

  // Sorted at every level: "alarms" leads the document and every row,
  // "watchdog_enabled" ends the document.
  const std::string text = text_of(doc);
  EXPECT_TRUE(text.starts_with("{\"alarms\":{")) << text.substr(0, 30);
  EXPECT_TRUE(text.ends_with(",\"watchdog_enabled\":false}")) << text.substr(text.size() - 40);
  EXPECT_TRUE(text_of(row1).starts_with("{\"alarms\":{"));
  // The pattern stops after the origin without a closing brace, so fields that sort later may
  // follow it.
  EXPECT_NE(text.find("\"delay_lock\":{\"holder\":\"Studio A\",\"note\":\"interview\",\"origin\":\"web\""),
            std::string::npos);
}

// Neither id is 1, so the first row stands in. The expected depth 2.25 belongs to channel 2;
// mirroring the last channel would give 5.25.
TEST_F(StatusDocsTest, WithoutChannelOneTheFirstChannelIsMirrored) {
  auto c = make(document({2, 5}));
  mark(*c, 2);
  mark(*c, 5);
  const json::Value doc = state_document(*c);
  ASSERT_EQ(doc["channels"].size(), 2u);
  for (const auto& key : kMirrored) EXPECT_EQ(doc[key], doc["channels"][0][key]) << key;
  EXPECT_EQ(doc["delay"]["depth_s"], 2.25);
  EXPECT_EQ(doc["delay_enabled"], true);
}

TEST_F(StatusDocsTest, WithNoChannelTheRecordsTakeTheirDefaults) {
  auto c = make(document({1}));
  // Only the channel list changes; the other settings stay as the controller has them.
  config::Config empty = c->config();
  empty.channels.clear();
  c->adopt(empty);
  // Confirms that adopt() really dropped the channel. Otherwise the values below could come from
  // an idle channel instead of from the defaults.
  ASSERT_TRUE(c->channels().empty());

  const json::Value doc = state_document(*c);
  EXPECT_EQ(doc["channels"], json::Value::array());
  EXPECT_EQ(doc["channel_ids"], json::Value::array());
  for (const char* key : {"delay_running", "encoder_running", "decoder_running", "delay_enabled", "encoder_enabled",
                          "decoder_enabled"}) {
    EXPECT_EQ(doc[key], false) << key;
  }
  EXPECT_TRUE(doc["delay_lock"].is_null());
  // The expected value is a default record sent through the same conversion, so a new field in the
  // record needs no change here.
  EXPECT_EQ(doc["delay"], record::to_value(delay::DelayStats{}));
  EXPECT_EQ(doc["encoder"], record::to_value(engine::Stats{}));
  EXPECT_EQ(doc["decoder"], record::to_value(decoder::DecStats{}));
}

// A caller may pass a configuration that differs from the controller's channels. The id list
// follows the controller, while a row needs the channel to be in the configuration as well.
TEST_F(StatusDocsTest, AChannelTheConfigurationCopyLacksHasNoRow) {
  auto c = make(document({1, 2, 3}));
  config::Config copy = c->config();
  // Removes channel 2. The vector closes up, so channel 3 is found at row index 1 below, not 2.
  copy.channels.erase(copy.channels.begin() + 1);
  const json::Value doc = state_document(*c, copy);
  EXPECT_EQ(doc["channel_ids"], json::Value({1, 2, 3}));
  ASSERT_EQ(doc["channels"].size(), 2u);
  EXPECT_EQ(doc["channels"][0]["id"], 1);
  EXPECT_EQ(doc["channels"][1]["id"], 3);
  const json::Value list = channel_list(*c, copy);
  ASSERT_EQ(list["channels"].size(), 2u);
  EXPECT_EQ(list["channels"][1]["id"], 3);
}

TEST_F(StatusDocsTest, StateWords) {
  // The three channels cover the three words: 1 is started, 2 is enabled but not started, 3 is
  // disabled.
  auto d = document({1, 2, 3});
  d.channels[2].decoder.enabled = false;  // channel 3: disabled
  auto c = make(d);
  ASSERT_TRUE(c->start_decoder(kStartup, 1));  // channel 1: running; channel 2: enabled, stopped

  const json::Value doc = state_document(*c);
  EXPECT_EQ(doc["channels"][0]["decoder_state"], "running");
  EXPECT_EQ(doc["channels"][0]["decoder_running"], true);
  EXPECT_EQ(doc["decoder_running"], true);
  EXPECT_EQ(doc["channels"][1]["decoder_state"], "stopped");
  EXPECT_EQ(doc["channels"][2]["decoder_state"], "disabled");
  EXPECT_EQ(doc["channels"][0]["encoder_state"], "stopped");

  const json::Value list = channel_list(*c);
  // The channel list nests the word under "decoder", where the state document has a flat
  // "decoder_state". Both must agree.
  EXPECT_EQ(list["channels"][0]["decoder"]["state"], "running");
  EXPECT_EQ(list["channels"][2]["decoder"]["state"], "disabled");

  // Running is running, whatever the enable flag says.
  ASSERT_TRUE(c->start_decoder(kStartup, 3));
  const json::Value later = state_document(*c);
  EXPECT_EQ(later["channels"][2]["decoder_state"], "running");
  EXPECT_EQ(later["channels"][2]["decoder_enabled"], false);
  // This list was taken before decoder 3 was started, which does no harm here: the check is on the
  // delay of channel 2.
  EXPECT_EQ(list["channels"][1]["delay"]["state"], "stopped");  // a stopped delay: its block word
  EXPECT_EQ(list["channels"][1]["delay"]["block_state"], "stopped");
}

TEST_F(StatusDocsTest, TheNdiRuntimeLoaded) {
  auto c = make(document({1}));
  // Without a runtime there is an error text instead of null, so the test skips rather than fails.
  if (!c->ndi_runtime()) GTEST_SKIP() << "run through ctest, which points the process at the stand-in runtime";
  const json::Value doc = state_document(*c);
  EXPECT_TRUE(doc["ndi_error"].is_null());
  EXPECT_EQ(doc["ndi_config"], c->ndi_summary());
}

TEST_F(StatusDocsTest, WithoutTheNdiRuntime) {
  // Each test runs in a process of its own: this one never loads the runtime.
  ::unsetenv("NDI_RUNTIME_DIR_V6");
  ::unsetenv("NDI_RUNTIME_DIR_V5");
  // A runtime may load even with both variables cleared. There is then no error text to check, so
  // the test skips.
  if (ndi::Ndi::load()) GTEST_SKIP() << "the runtime is loaded in this process already";
  auto c = make(document({1}));
  ASSERT_TRUE(c->ndi_error());
  const json::Value doc = state_document(*c);
  EXPECT_EQ(doc["ndi_error"], *c->ndi_error());
  EXPECT_EQ(doc["ndi_config"], c->ndi_summary());
  EXPECT_FALSE(c->ndi_summary().empty());

  // The source list answers at once with the load text: asked to look for
  // a minute, it does not wait any of it.
  const auto started = std::chrono::steady_clock::now();
  const Reply reply = sources_reply(c->find_sources(60000));
  // The bound is far below the 60000 ms asked for, yet wide enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, text_of(json::Value{{"error", *c->ndi_error()}}));
}

TEST_F(StatusDocsTest, TheRedundancySummary) {
  auto c = make(document({1}));
  // Taken before the document is built, so the comparison below needs fields that hold still
  // between two calls. The nine summary keys include no elapsed time.
  const json::Value full = c->redundancy().status();
  const json::Value doc = state_document(*c);
  EXPECT_EQ(keys_of(doc["redundancy"]),
            (std::vector<std::string>{"backups_on_air", "connected", "controls_locked", "outputs_suppressed",
                                      "primary_back", "reason", "role", "state", "taken_over"}));
  for (const auto& [key, value] : doc["redundancy"].items()) EXPECT_EQ(value, full[key]) << key;
  EXPECT_EQ(doc["redundancy"]["role"], "standalone");
  EXPECT_TRUE(doc["redundancy"]["reason"].is_null());

  // A changed status shows how the summary picks its fields: a key missing from the input becomes
  // null, an unknown key is dropped, and the size stays at nine either way.
  json::Value partial = full;
  partial.erase("primary_back");
  partial["extra"] = 1;
  const json::Value summary = redundancy_summary(partial);
  EXPECT_TRUE(summary["primary_back"].is_null());
  EXPECT_FALSE(summary.contains("extra"));
  EXPECT_EQ(summary.size(), 9u);
}

TEST_F(StatusDocsTest, ANonFiniteFloatIsWrittenAsNull) {
  auto c = make(document({1}));
  {
    // The block ends before the document is built, so this mutex is not held while state_document
    // works on the same channel.
    auto channel = *c->channel(1);
    std::lock_guard lock(channel->delay_stats->mutex);
    channel->delay_stats->stats.depth_s = std::numeric_limits<double>::quiet_NaN();
    channel->delay_stats->stats.fps_out = std::numeric_limits<double>::infinity();
  }
  const std::string text = text_of(state_document(*c));
  EXPECT_NE(text.find("\"depth_s\":null"), std::string::npos);
  EXPECT_NE(text.find("\"fps_out\":null"), std::string::npos);
  // These two searches cover the whole text, keys and strings included. A new field called "info",
  // for example, would make the second one fail although no number is wrong.
  EXPECT_EQ(text.find("nan"), std::string::npos);
  EXPECT_EQ(text.find("inf"), std::string::npos);
}

// ---- Channel list and panel

TEST(DelayStateText, CutAtTheFirstDecoration) {
  // While running, the text ends before the first " (": "building (dissolve) (x)" gives
  // "building", and a text without a bracket, or an empty one, stays as it is. When not running,
  // the block word is returned whatever the status says.
  const struct {
    bool running;
    const char* status;
    const char* block;
    const char* expected;
  } cases[] = {
      {true, "delayed (maintaining)", "running", "delayed"},
      {true, "rolling out (fill)", "running", "rolling out"},
      {true, "building (dissolve) (x)", "running", "building"},
      {true, "live", "running", "live"},
      {true, "", "running", ""},
      {false, "delayed (maintaining)", "stopped", "stopped"},
      {false, "live", "disabled", "disabled"},
  };
  for (const auto& k : cases) EXPECT_EQ(delay_state_text(k.running, k.status, k.block), k.expected) << k.status;
}

TEST(Rounded, HalvesAwayFromZero) {
  EXPECT_EQ(rounded(7.456, 2), 7.46);
  EXPECT_EQ(rounded(123.45, 1), 123.5);
  // 0.125 is exact in binary, so this is a true half: 12.5 hundredths go to 13 and give 0.13,
  // where rounding to even would give 0.12. The negative case mirrors it.
  EXPECT_EQ(rounded(0.125, 2), 0.13);
  EXPECT_EQ(rounded(-0.125, 2), -0.13);
  EXPECT_EQ(rounded(2.0, 2), 2.0);
}

TEST_F(StatusDocsTest, TheChannelList) {
  auto d = document({1, 2});
  d.channels[0].srt.mode = "caller";
  d.channels[0].srt.host = "10.0.0.5";
  d.channels[0].srt.port = 9000;
  d.channels[0].delay.source = "Studio A (cam)";
  auto c = make(d);
  {
    auto channel = *c->channel(1);
    std::lock_guard lock(channel->delay_stats->mutex);
    // Both numbers have more digits than the list shows: the depth is cut to two decimals (7.46),
    // the memory to one (123.5).
    channel->delay_stats->stats.depth_s = 7.456;
    channel->delay_stats->stats.memory_mb = 123.45;
    channel->delay_stats->stats.cough_active = true;
  }
  const json::Value doc = channel_list(*c);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"capacity", "channels"}));
  // Compared with the controller's own conversion, so the test does not depend on the capacity of
  // the machine it runs on.
  EXPECT_EQ(doc["capacity"], controller::to_value(c->capacity()));
  const json::Value& e = doc["channels"][0];
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"alarms", "decoder", "delay", "encoder", "id", "lock", "name"}));
  EXPECT_EQ(keys_of(e["delay"]),
            (std::vector<std::string>{"block_state", "censor", "cough", "depth_s", "enabled", "max_memory_mb",
                                      "memory_mb", "ndi_name", "running", "slate", "source", "state", "target_s"}));
  EXPECT_EQ(e["delay"]["depth_s"], 7.46);
  EXPECT_EQ(e["delay"]["memory_mb"], 123.5);
  // The delay record was given no target above, so 2.0 can only come from the configuration. The
  // panel document differs: it shows the target the delay reports.
  EXPECT_EQ(e["delay"]["target_s"], 2.0);  // the configured target
  EXPECT_EQ(e["delay"]["max_memory_mb"], 256);
  EXPECT_EQ(e["delay"]["cough"], true);
  EXPECT_EQ(e["delay"]["source"], "Studio A (cam)");
  EXPECT_EQ(e["encoder"]["srt"], "caller 10.0.0.5:9000");
  EXPECT_EQ(e["encoder"]["source"], "test:320x180@25");
  // Built from the configuration, so other default addresses or ports do not break the test.
  EXPECT_EQ(e["decoder"]["srt"], fmt::format("listener {}:{}", d.channels[0].decoder.srt.host,
                                             d.channels[0].decoder.srt.port));
  EXPECT_EQ(e["decoder"]["ndi_name"], d.channels[0].decoder.ndi_name);
  EXPECT_TRUE(e["lock"].is_null());
  // Searches the whole delay block, so the unrounded depth may not appear under another key
  // either.
  EXPECT_EQ(text_of(e["delay"]).find("7.456"), std::string::npos);
}

TEST_F(StatusDocsTest, ThePanelDocument) {
  auto d = document({1, 2, 3});
  d.channels[2].name = "Studio C";
  d.gpio.enabled = true;  // configured on, while the bridge reports nothing
  auto c = make(d);
  {
    auto channel = *c->channel(3);
    std::lock_guard lock(channel->delay_stats->mutex);
    channel->delay_stats->stats.depth_s = 7.456;
    // The same number as the depth, on purpose: below, one is expected as 7.46 and the other as
    // 7.456, which shows that only the depth is rounded.
    channel->delay_stats->stats.depth_target_s = 7.456;
    channel->delay_stats->stats.source_connected = true;
  }
  c->alarm_centre().raise(alarms::kDelay, 3, alarms::Kind::depth_low, "low");

  auto doc = panel_document(*c, 3);
  // panel_document returns a result that can hold an error, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(doc) << doc.error().full();
  EXPECT_EQ(keys_of(*doc), (std::vector<std::string>{"alarms", "censor", "channel", "channel_name", "channels", "cough",
                                                     "critical", "depth_s", "dump_seconds", "enabled", "gpio", "lock",
                                                     "lock_principal", "running", "slate", "source_ok", "state",
                                                     "target_s", "version", "worst"}));
  EXPECT_EQ((*doc)["channel"], 3);
  EXPECT_EQ((*doc)["channel_name"], "Studio C");
  EXPECT_EQ((*doc)["depth_s"], 7.46);
  EXPECT_EQ((*doc)["target_s"], 7.456);  // what the delay reports, unrounded
  EXPECT_EQ((*doc)["source_ok"], true);
  EXPECT_EQ((*doc)["alarms"], 1);
  EXPECT_EQ((*doc)["worst"], "warning");
  EXPECT_EQ((*doc)["state"], "stopped");
  EXPECT_EQ((*doc)["dump_seconds"], 5.0);
  EXPECT_TRUE((*doc)["lock"].is_null());
  EXPECT_TRUE((*doc)["lock_principal"].is_null());
  // "enabled" follows the configuration and "connected" the bridge. Comparing whole objects also
  // proves there is no third key.
  EXPECT_EQ((*doc)["gpio"], (json::Value{{"connected", false}, {"enabled", true}}));
  EXPECT_EQ((*doc)["channels"].size(), 3u);
  EXPECT_EQ((*doc)["channels"][2], (json::Value{{"id", 3}, {"name", "Studio C"}}));

  ASSERT_TRUE(c->lock_delay(kAlice, 3, "Studio C desk", ""));
  // The earlier document does not change when the lock is taken, so it is built again. "lock" then
  // carries the holder text and "lock_principal" the user behind it.
  doc = panel_document(*c, 3);
  EXPECT_EQ((*doc)["lock"], "Studio C desk");
  EXPECT_EQ((*doc)["lock_principal"], "alice");
}

TEST_F(StatusDocsTest, ThePanelOfAChannelThisProcessLacks) {
  auto c = make(document({1, 2}));
  const auto doc = panel_document(*c, 7);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().full(), "no channel 7 — this process has 1, 2");
  // Turns the lookup error into the HTTP answer. The body keeps the dash as raw UTF-8 instead of
  // an escape sequence.
  const Reply reply = missing_channel_or_refusal(doc.error());
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"error\":\"no channel 7 — this process has 1, 2\"}");
}

// ---- Redundancy, GPIO, alarms, sources

TEST_F(StatusDocsTest, TheRedundancyDocumentAddsInstanceAndWatchdog) {
  auto d = document({1});
  d.watchdog.enabled = true;
  d.watchdog.stall_s = 12.5;
  auto c = make(d);
  const json::Value doc = redundancy_document(*c);
  const json::Value status = c->redundancy().status();
  for (const auto& [key, value] : status.items()) {
    // Elapsed times move on between the two status calls, so their values are not compared. Their
    // presence still counts in the size check below.
    if (key.find("_ago_s") != std::string::npos) continue;
    EXPECT_EQ(doc[key], value) << key;
  }
  // The two extra keys are "instance" and "watchdog".
  EXPECT_EQ(doc.size(), status.size() + 2);
  EXPECT_EQ(doc["role"], "standalone");
  EXPECT_EQ(doc["instance"], platform::host_name("hostname"));
  EXPECT_EQ(doc["watchdog"], (json::Value{{"backoff_s", 5.0}, {"enabled", true}, {"max_restarts_per_hour", 6},
                                          {"stall_s", 12.5}}));
  EXPECT_FALSE(doc["watchdog"].contains("check_s"));
}

TEST_F(StatusDocsTest, TheGpioDocument) {
  auto d = document({1});
  config::GpioInput in;
  in.holder = "dump desk";
  in.port = 3;
  // One input and no outputs: the document must show a filled array and an empty one, not null.
  d.gpio.inputs.push_back(in);
  auto c = make(d);
  const json::Value doc = gpio_document(*c);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"actions", "inputs", "lamps", "outputs", "status"}));
  EXPECT_EQ(doc["status"], gpio::to_value(gpio::Status{}));  // the bridge has not run
  EXPECT_NE(text_of(doc).find("\"actions\":\"build|dump|dumpall|rollout|cough|enable|disable|lock|unlock\""),
            std::string::npos);
  EXPECT_EQ(doc["lamps"], json::Value(gpio::Lamp::catalog()));
  ASSERT_EQ(doc["inputs"].size(), 1u);
  EXPECT_EQ(doc["inputs"][0], record::to_value(in));
  EXPECT_EQ(doc["outputs"], json::Value::array());
}

TEST_F(StatusDocsTest, TheAlarmListKeepsTheFiftyMostRecentlyClearedNewestFirst) {
  auto d = document({1});
  d.alarms.enabled = false;
  auto c = make(d);
  alarms::AlarmCenter& centre = c->alarm_centre();
  json::Value doc = alarm_list(*c);
  EXPECT_EQ(doc["recent"], json::Value::array());
  EXPECT_EQ(doc["enabled"], false);

  for (int i = 1; i <= 70; ++i) {
    // With alarms.enabled off, raising and clearing still succeed. Clearing in each round lets the
    // next raise count as a new alarm, so 70 entries are cleared in all.
    ASSERT_TRUE(centre.raise(alarms::kDelay, 1, alarms::Kind::depth_low, fmt::format("low {}", i)));
    ASSERT_TRUE(centre.clear(alarms::kDelay, 1, alarms::Kind::depth_low));
  }
  centre.raise(alarms::kEncoder, 1, alarms::Kind::source_lost, "gone");
  // The centre assigns the id, so it has to be read from the active list before the alarm can be
  // dismissed.
  const auto active = centre.active();
  ASSERT_EQ(active.size(), 1u);
  ASSERT_TRUE(centre.dismiss(active[0].id));

  doc = alarm_list(*c);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"active", "enabled", "recent", "summary"}));
  ASSERT_EQ(doc["recent"].size(), 50u);
  EXPECT_EQ(doc["recent"][0]["message"], "low 70");
  // Of 70 cleared alarms the newest 50 remain: index 0 is "low 70", so index 49 is 70 - 49 = 21.
  // "low 1" to "low 20" are gone.
  EXPECT_EQ(doc["recent"][49]["message"], "low 21");
  ASSERT_EQ(doc["active"].size(), 1u);  // dismissed, still listed
  EXPECT_EQ(doc["active"][0]["dismissed"], true);
  EXPECT_EQ(doc["summary"], alarms::to_value(centre.summary()));
  // A dismissed alarm still counts as active in the summary.
  EXPECT_EQ(doc["summary"]["active"], 1);
}

TEST(SourcesReply, Maps) {
  // A list of names, even an empty one, is a success with status 200. Only an error gives 503,
  // with its text under "error".
  EXPECT_EQ(sources_reply(std::vector<std::string>{}), (Reply{200, "{\"sources\":[]}"}));
  EXPECT_EQ(sources_reply(std::vector<std::string>{"HOST (Cam 1)", "HOST (Cam 2)"}),
            (Reply{200, "{\"sources\":[\"HOST (Cam 1)\",\"HOST (Cam 2)\"]}"}));
  EXPECT_EQ(sources_reply(result::Error("discovery failed")), (Reply{503, "{\"error\":\"discovery failed\"}"}));
}

}  // namespace
}  // namespace quorvel::web
