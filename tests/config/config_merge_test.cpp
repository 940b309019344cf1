// Editing values by dotted path, and the peer merge that keeps this
// machine's own settings.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace quorvel::config {
namespace {

// The fixture text has to be valid JSON: the result is unwrapped with value() straight away, and
// no failure is reported to the test from here.
json::Value parse(const char* text) { return json::parse(text).value(); }

// Each row writes the number 1 at the path and compares the whole document, so a path that leads
// nowhere must leave it as it was. The last key of an object may be new, but a missing parent such
// as "x" in "x.b" is not created. An array index has to name an existing element: on two elements
// "l.2" does not append. 18446744073709551616 is 2^64, which must not wrap round to index 0.
TEST(JsonSet, PlacesValuesOnlyWherePathsLead) {
  const struct {
    const char* doc;
    const char* path;
    const char* after;
  } cases[] = {
      {R"({"a": {}})", "a.b", R"({"a": {"b": 1}})"},
      {R"({"a": {"b": 2}})", "a.b", R"({"a": {"b": 1}})"},
      {R"({"a": {}})", "x.b", R"({"a": {}})"},
      {R"({"a": 5})", "a.b", R"({"a": 5})"},
      {R"({"l": [1, 2]})", "l.1", R"({"l": [1, 1]})"},
      {R"({"l": [1, 2]})", "l.+1", R"({"l": [1, 1]})"},
      {R"({"l": [1, 2]})", "l.2", R"({"l": [1, 2]})"},
      {R"({"l": [1, 2]})", "l.-1", R"({"l": [1, 2]})"},
      {R"({"l": [1, 2]})", "l.+", R"({"l": [1, 2]})"},
      {R"({"l": [1, 2]})", "l.", R"({"l": [1, 2]})"},
      {R"({"l": [1, 2]})", "l.18446744073709551616", R"({"l": [1, 2]})"},
      {R"({"l": [{"x": 0}]})", "l.0.x", R"({"l": [{"x": 1}]})"},
      {R"({"l": [{"x": 0}]})", "l.1.x", R"({"l": [{"x": 0}]})"},
      {R"({})", "0", R"({"0": 1})"},
      {R"({"0": 3})", "0", R"({"0": 1})"},
      {R"({"o": {"1": 3}})", "o.1", R"({"o": {"1": 1}})"},
      {R"([7])", "0", R"([1])"},
      {R"(5)", "a", R"(5)"},
  };
  // The document is parsed afresh for each row, so an edit cannot leak into the next one, and the
  // comparison also catches a write that lands in the wrong place.
  for (const auto& c : cases) {
    json::Value v = parse(c.doc);
    json_set(v, c.path, json::Value(1));
    EXPECT_EQ(v, parse(c.after)) << c.doc << " at " << c.path;
  }
}

// The merge splits some sections key by key, so the local values are chosen to differ from the
// defaults. web, tcp, process and redundancy stay local as a whole, while clock, ndi_network,
// logging, snmp, clips and gpio are mixed.
TEST(PeerMerge, KeepsLocalSiteSettingsAndTakesTheRest) {
  Config local;
  local.web = {false, "127.0.0.1", 8100};
  local.tcp = {false, "10.1.1.1", 9400, "10.0.0.5"};
  local.process = {"realtime", 4096};
  local.clock = {clock::Reference::system, true};
  local.ndi_network.adapters = "10.0.0.2";
  local.ndi_network.discovery = "local-discovery";
  local.logging.file = false;
  local.logging.dir = "/var/log/here";
  local.logging.level = "debug";
  local.snmp.enabled = true;
  local.snmp.bind = "127.0.0.1";
  local.snmp.port = 1161;
  local.snmp.community = "local-community";
  local.clips.dir = "/clips/here";
  local.clips.encoder = "nvenc";
  local.clips.public_base_url = "http://here/";
  local.clips.max_files = 7;
  // The peer calls itself "primary". If its record replaced this one, the backup would change its
  // role and token.
  local.redundancy = {"backup", "http://primary:8090", "tok", 2.0, 10.0, 1.0, false, " [B]", "b1"};
  local.gpio.enabled = true;
  local.gpio.host = "10.2.2.2";
  local.gpio.port = 9393;
  local.gpio.password = "pw";
  local.gpio.device = "other";
  local.gpio.poll_s = 9.0;

  // Apart from these five values the peer holds defaults. A default in the merged result therefore
  // shows that the peer's value was taken: the log level comes back as "info" although it is not
  // set here.
  Config incoming;
  incoming.redundancy.role = "primary";
  incoming.redundancy.token = "their-token";
  incoming.alarms.audio_silence_s = 12.0;
  incoming.clock.lock_output = false;
  incoming.watchdog.enabled = true;

  const auto result = Config::merge_synced(local, incoming);
  ASSERT_TRUE(result) << result.error().full();
  const Config& merged = *result;
  EXPECT_EQ(merged.web, local.web);
  EXPECT_EQ(merged.tcp, local.tcp);
  EXPECT_EQ(merged.process, local.process);
  EXPECT_EQ(merged.clock.reference, clock::Reference::system);
  EXPECT_FALSE(merged.clock.lock_output);  // follows the peer
  EXPECT_EQ(merged.ndi_network.adapters, "10.0.0.2");
  // Two keys of one section part ways: the adapters stay local, while the discovery value becomes
  // the peer's empty one.
  EXPECT_EQ(merged.ndi_network.discovery, "");
  EXPECT_FALSE(merged.logging.file);
  EXPECT_EQ(merged.logging.dir, "/var/log/here");
  EXPECT_EQ(merged.logging.level, "info");
  EXPECT_TRUE(merged.snmp.enabled);
  EXPECT_EQ(merged.snmp.bind, "127.0.0.1");
  EXPECT_EQ(merged.snmp.port, 1161);
  EXPECT_EQ(merged.snmp.community, incoming.snmp.community);
  EXPECT_EQ(merged.clips.dir, "/clips/here");
  EXPECT_EQ(merged.clips.encoder, "nvenc");
  EXPECT_EQ(merged.clips.public_base_url, "http://here/");
  // Comparing with the peer's field instead of a literal keeps the check valid if the default
  // changes, as long as that default is not the local 7.
  EXPECT_EQ(merged.clips.max_files, incoming.clips.max_files);
  EXPECT_EQ(merged.redundancy, local.redundancy);
  EXPECT_TRUE(merged.gpio.enabled);
  EXPECT_EQ(merged.gpio.host, "10.2.2.2");
  EXPECT_EQ(merged.gpio.port, 9393);
  EXPECT_EQ(merged.gpio.password, "pw");
  EXPECT_EQ(merged.gpio.device, "other");
  EXPECT_EQ(merged.gpio.poll_s, incoming.gpio.poll_s);
  EXPECT_EQ(merged.alarms.audio_silence_s, 12.0);
  EXPECT_TRUE(merged.watchdog.enabled);
}

// A channel whose five machine-local values are marked with `tag`.
ChannelConfig local_channel(std::uint32_t id, std::uint32_t tag) {
  // The tag is separate from the id, so a test can tell which local entry a value came from. Tag
  // 22 gives 22 threads and 1022 MB, and two entries with id 4 can carry tags 44 and 99.
  ChannelConfig c = ChannelConfig::make(id);
  c.ndi.receiver_name = "rx-" + std::to_string(tag);
  c.video.encoder = "nvenc-" + std::to_string(tag);
  c.video.threads = tag;
  c.decoder.hw = "hw-" + std::to_string(tag);
  c.delay.max_memory_mb = 1000 + tag;
  return c;
}

// Mirrors local_channel field by field; the two have to change together.
void expect_local_values(const ChannelConfig& c, std::uint32_t tag) {
  EXPECT_EQ(c.ndi.receiver_name, "rx-" + std::to_string(tag));
  EXPECT_EQ(c.video.encoder, "nvenc-" + std::to_string(tag));
  EXPECT_EQ(c.video.threads, tag);
  EXPECT_EQ(c.decoder.hw, "hw-" + std::to_string(tag));
  EXPECT_EQ(c.delay.max_memory_mb, 1000 + tag);
}

// The local order 5, 2, 3, 4, 4 differs from the incoming 2, 5, 9, 4. Matching by position would
// give channel 2 the values tagged 55 instead of 22. Local channel 3 disappears, because the
// incoming list decides which channels exist.
TEST(PeerMerge, ChannelSettingsFollowTheChannelId) {
  Config local;
  local.channels = {local_channel(5, 55), local_channel(2, 22), local_channel(3, 33), local_channel(4, 44),
                    local_channel(4, 99)};
  Config incoming;
  incoming.channels = {ChannelConfig::make(2), ChannelConfig::make(5), ChannelConfig::make(9),
                       ChannelConfig::make(4)};
  incoming.channels[0].name = "From the primary";
  incoming.channels[0].delay.depth_s = 42;

  const auto merged = Config::merge_synced(local, incoming);
  ASSERT_TRUE(merged) << merged.error().full();
  ASSERT_EQ(merged->channel_ids(), (std::vector<std::uint32_t>{2, 5, 9, 4}));
  expect_local_values(merged->channels[0], 22);
  expect_local_values(merged->channels[1], 55);
  expect_local_values(merged->channels[3], 44);  // the first local channel 4
  // A channel this machine lacks keeps the incoming values.
  EXPECT_EQ(merged->channels[2], ChannelConfig::make(9));
  // Shared settings are the incoming ones.
  EXPECT_EQ(merged->channels[0].name, "From the primary");
  EXPECT_EQ(merged->channels[0].delay.depth_s, 42);

  // An empty incoming list empties the merged one; no local channel survives by itself.
  incoming.channels.clear();
  const auto empty = Config::merge_synced(local, incoming);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->channels.empty());
}

// Falling back to the incoming record on failure would make this backup a primary with the peer's
// token, so the merge has to return an error.
TEST(PeerMerge, AnUnreadableMergeFailsInsteadOfTakingThePeersRecord) {
  Config local;
  local.redundancy.role = "backup";
  local.redundancy.token = "mine";
  Config incoming;
  incoming.redundancy.role = "primary";
  incoming.redundancy.token = "theirs";
  // A float that is not a number has no JSON form, so the merged value
  // cannot be read back.
  incoming.alarms.audio_silence_s = std::nan("");
  const auto merged = Config::merge_synced(local, incoming);
  ASSERT_FALSE(merged);
  // The NaN is written as null, and a float key refuses null on the way back in, which gives the
  // second half of the message.
  EXPECT_EQ(merged.error().full(),
            "config: the synced document cannot be read: invalid type: null, expected f64");
}

}  // namespace
}  // namespace quorvel::config
