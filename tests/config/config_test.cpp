/*
 * Exercises the configuration document as a whole: its text form, its file on disk, the migration
 * of older shapes, the merge of a sent document over a live one, and channel lookups. Text enters
 * by three routes that behave differently: Config::from_value migrates and fills in ids,
 * Config::from_sent also takes what is left out from the live document, and Config::read_value is
 * the bare record reader. Config::load adds the file's own errors in front of the first route. The
 * file tests each work in their own TempDir, so they share no state and can run in any order.
 */
#include "config/config.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/files.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

json::Value parse(const std::string& text) { return json::parse(text).value(); }

// Goes through Config::from_value, the entry that migrates legacy sections and fills in channel
// ids. A test that wants the root record without that help calls Config::read_value.
result::Result<Config> read(const std::string& text) { return Config::from_value(parse(text)); }

// Turns both outcomes into text, so a document that reads when it should be refused shows up in
// the table as a plain mismatch and not as access to a missing error.
std::string read_error(const std::string& text) {
  auto r = read(text);
  return r ? std::string("(read)") : r.error().text();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using test::LogCapture;
using test::TempDir;

TEST(ConfigDocument, EmptyObjectAndArrayReadAsTheDefault) {
  for (const char* text : {"{}", "[]"}) {
    auto c = read(text);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, Config{}) << text;
    // The default document is not empty: it holds one channel with id 1. An empty array root gives
    // the same, since no position is filled and the fields keep their defaults.
    ASSERT_EQ(c->channels.size(), 1u);
    EXPECT_EQ(c->channels[0].id, 1u);
    EXPECT_EQ(c->channels[0].name, "Channel 1");
  }
}

TEST(ConfigDocument, PrettyTextLayout) {
  const std::string text = Config{}.to_pretty();
  const auto l = lines(text);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "{");
  EXPECT_EQ(l[1], "  \"channels\": [");
  EXPECT_EQ(l[2], "    {");
  EXPECT_EQ(l.back(), "}");
  // std::getline drops line ends, so the check of the last line would also pass with a newline
  // after the closing brace. Looking at the last character proves there is none.
  EXPECT_EQ(text.back(), '}');
  // Empty lists stay on one line as []. The newline in the search pins the indent too: four spaces
  // for a member of a root section.
  EXPECT_NE(text.find("\n    \"routes\": []"), std::string::npos);
  EXPECT_NE(text.find("\n    \"users\": [],"), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
}

TEST(ConfigDocument, RootKeysInDeclaredOrderAndValueFormSorted) {
  const auto text = Config{}.to_compact();
  const char* keys[] = {"channels", "clock", "web", "tcp", "process", "ndi_network", "logging",
                        "audit", "auth", "alarms", "email", "webhooks", "snmp", "store",
                        "clips", "redundancy", "watchdog", "gpio", "data"};
  // Each search starts where the previous key was found, so a key that moved ahead of its
  // predecessor is missed and the assertion names it. Looking for the key together with its
  // opening brace or bracket skips scalar members of the same name.
  std::size_t at = 0;
  for (const char* key : keys) {
    const auto pos = text.find(std::string("\"") + key + "\":{", at);
    const auto pos_list = text.find(std::string("\"") + key + "\":[", at);
    // A failed find gives npos, the largest size_t, so the minimum is whichever form exists and is
    // npos only when both are absent.
    const auto found = std::min(pos, pos_list);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);

  // The value form sorts members by key, which shows in its text.
  const std::string sorted = json::to_text(Config{}.to_value(), json::Layout::compact);
  // Finding the prefix at position 0 is a starts-with test. `alarms` leads here, while in the
  // declared order `channels` does, so the two text forms cannot be compared byte by byte.
  EXPECT_EQ(sorted.rfind("{\"alarms\":", 0), 0u);
  EXPECT_LT(sorted.find("\"web\":"), sorted.find("\"webhooks\":"));
}

TEST(ConfigDocument, SaveLoadSaveIsByteIdentical) {
  TempDir dir;
  const std::string path = dir.file("quorvel.json");
  ASSERT_TRUE(Config{}.save(path));
  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Config{});
  // Equal Config objects would not show a change in spacing, key order or number style, so the
  // bytes of the first save are kept and compared with those of a second save made from the loaded
  // copy.
  const std::string first = files::read_all(path).value();
  ASSERT_TRUE(loaded->save(path));
  EXPECT_EQ(files::read_all(path).value(), first);
  EXPECT_EQ(first.back(), '}');
}

TEST(ConfigDocument, SaveCreatesAPrivateFileAndKeepsAnExistingMode) {
  TempDir dir;
  const std::string path = dir.file("quorvel.json");
  ASSERT_TRUE(Config{}.save(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type. A new document must be readable
  // by its owner alone, since it can hold tokens and password data.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The mode is set to something other than the 0600 of a new file, so the check below fails if a
  // save replaces the file without carrying its mode over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(Config{}.save(path));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ConfigDocument, InterruptedSaveLeavesThePreviousDocument) {
  TempDir dir;
  const std::string path = dir.file("quorvel.json");
  Config before;
  before.web.port = 8111;
  ASSERT_TRUE(before.save(path));

  Config after = before;
  after.web.port = 8222;
  files::WriteOptions options;
  // The hook stands in for a failure after the new text is prepared but before it takes the
  // document's place. Its error must come back from write_atomic unchanged, and the path must
  // still hold port 8111, not 8222.
  options.before_commit = [] { return result::Status(result::Error("power lost")); };
  auto s = files::write_atomic(path, after.to_pretty(), options);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "power lost");

  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->web.port, 8111);
  // Only the document is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ConfigDocument, LoadRefusesWhatFollowsANulByte) {
  TempDir dir;
  const std::string path = dir.file("quorvel.json");
  const std::string doc = R"({"web": {"port": 8111}})";
  for (const std::string& tail : {std::string(1, '\0'), std::string("\0{\"web\": {\"port\": 1}}", 23)}) {
    ASSERT_TRUE(files::write_atomic(path, doc + tail));
    auto loaded = Config::load(path);
    ASSERT_FALSE(loaded);
    // The document is 23 characters long, so the NUL byte is column 24. Without this error the
    // reader would stop at the NUL and silently accept a file with something behind it.
    EXPECT_NE(loaded.error().text().find("line 1, column 24: syntax error while parsing value - unexpected NUL byte"),
              std::string::npos)
        << loaded.error().text();
  }
}

TEST(ConfigDocument, SaveFollowsASymbolicLink) {
  TempDir dir;
  const std::string real = dir.file("real.json");
  const std::string link = dir.file("quorvel.json");
  ASSERT_TRUE(Config{}.save(real));
  fs::create_symlink(real, link);
  Config c;
  c.web.port = 9999;
  // The save has to reach the target of the link. Replacing the link itself would leave real.json
  // with its old port and turn quorvel.json into an ordinary file.
  ASSERT_TRUE(c.save(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Config::load(real)->web.port, 9999);
}

TEST(ConfigDocument, ReadErrors) {
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"[[],{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]",
       "invalid length 20, expected fewer elements in array"},
      {R"({"web": null})", "invalid type: null, expected struct WebConfig"},
      {R"({"web": "x"})", "invalid type: string \"x\", expected struct WebConfig"},
      {R"({"web": {"port": 8090.0}})", "invalid type: floating point `8090.0`, expected u16"},
      {R"({"web": {"port": 70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"web": {"port": -1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"web": {"enabled": "true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"web": {"bind": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"channels": [5]})", "invalid type: integer `5`, expected struct ChannelConfig"},
      {R"({"channels": [{"id": 4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"logging": {"max_mb": 10.0}})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"audit": [6, 7]})", "invalid length 2, expected fewer elements in array"},
      {R"({"auth": {"users": null}})", "invalid type: null, expected a sequence"},
      {R"({"ndi_network": {"rudp_send": "true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"clock": {"lock_output": null}})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

TEST(ConfigDocument, ReadingARootDirectlyRefusesAChannelObject) {
  // Loading replaces a `channels` that is not a list; a direct read of the
  // root record (peer merge, backups) refuses it.
  auto r = Config::read_value(parse(R"({"channels": {}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: map, expected a sequence");
}

TEST(ConfigDocument, FloatKeysTakeIntegersAndUnknownKeysAreIgnored) {
  // Two unknown keys are given, one at the root and one inside `web`. Both must be passed over
  // without an error, and the root one must not come back when the document is written.
  auto c = read(R"({"watchdog": {"check_s": 2}, "comment": [1, 2], "web": {"color": null}})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->watchdog.check_s, 2.0);
  EXPECT_NE(c->to_pretty().find("\"check_s\": 2.0"), std::string::npos);
  EXPECT_EQ(c->to_pretty().find("comment"), std::string::npos);
}

TEST(ConfigDocument, PositionalRootReadsKeysInOrder) {
  // Position 0 is `channels` and position 1 is `clock`. A list that is given but empty stays
  // empty; the default channel appears only when the list is not given, which is why `expected`
  // has to clear it.
  auto c = read("[[], {}]");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->channels.empty());
  Config expected;
  expected.channels.clear();
  EXPECT_EQ(*c, expected);
}

TEST(ConfigDocument, LoadErrors) {
  TempDir dir;
  // Returns the full path, so a call can sit directly inside Config::load. Binary mode keeps the
  // bytes exactly as written, which the encoding cases depend on.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  };
  EXPECT_EQ(Config::load(dir.file("missing.json")).error().text(), "No such file or directory");
  // The byte E9 is a letter in Latin-1 but an unfinished sequence in UTF-8, so the file is refused
  // for its encoding and the message has no line or column.
  EXPECT_EQ(Config::load(write("latin1.json", "{\"web\": {\"bind\": \"\xe9\"}}")).error().text(),
            "stream did not contain valid UTF-8");
  // A byte order mark, a comment, a second document and a trailing comma are all syntax errors.
  // Only the presence of a line position is checked, so the parser's wording may change.
  for (const std::string& bad : {std::string("\xEF\xBB\xBF{}"), std::string("{} // note"),
                                 std::string("{}\n{}"), std::string("{\"web\": {},}")}) {
    auto r = Config::load(write("bad.json", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("line "), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(Config::load(write("ws.json", " \t\r\n{}\r\n")));
}

TEST(ConfigMigration, LegacyAndIdFilling) {
  // Ids that are already given are set aside first, and the gaps then take the lowest free number:
  // [0, 1] becomes [2, 1], because 1 is taken by the second channel. What is not a positive
  // integer counts as missing, so in [-4, 2.0, 1] the 2.0 does not reserve 2 and the result is [2,
  // 3, 1]. Duplicates are left alone here; Config::validate refuses them.
  const struct {
    const char* doc;
    std::vector<std::uint32_t> ids;
    bool logged;
  } cases[] = {
      {R"({})", {1}, false},
      {R"({"web": {"port": 8091}})", {1}, false},
      {R"({"ndi": {}, "video": {}, "web": {}})", {1}, true},
      {R"({"channels": null, "srt": {}})", {1}, true},
      {R"({"channels": null})", {1}, false},
      {R"({"channels": [], "ndi": {}})", {}, false},
      {R"({"channels": [{}, {"id": 2}, {"id": "x"}]})", {1, 2, 3}, false},
      {R"({"channels": [{"id": 0}, {"id": 1}]})", {2, 1}, false},
      {R"({"channels": [{"id": 3}, {}, {}]})", {3, 1, 2}, false},
      {R"({"channels": [{"id": 1}, {"id": 1}]})", {1, 1}, false},
      {R"({"channels": [{"id": -4}, {"id": 2.0}, {"id": 1}]})", {2, 3, 1}, false},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's log line from counting for the next. The line is
    // expected when sections of the single-channel shape are moved, not when a default channel
    // merely fills in for a missing or null list. An empty list is still a list, so `ndi` beside
    // it moves nothing.
    LogCapture log;
    auto cfg = read(c.doc);
    ASSERT_TRUE(cfg) << c.doc << ": " << cfg.error().text();
    EXPECT_EQ(cfg->channel_ids(), c.ids) << c.doc;
    const bool logged = log.text().find("single-channel document loaded as channel 1") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << c.doc;
  }
}

TEST(ConfigMigration, LegacySectionsMoveIntoTheChannel) {
  LogCapture log;
  // There is no `channels` here, so the root `decoder` becomes part of a new channel 1. `web`
  // belongs to the root in both shapes and stays where it is.
  auto c = read(R"({"decoder": {"enabled": true}, "web": {"port": 8123}})");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->channels.size(), 1u);
  EXPECT_EQ(c->channels[0].name, "Channel 1");
  EXPECT_TRUE(c->channels[0].decoder.enabled);
  EXPECT_EQ(c->web.port, 8123);
  EXPECT_NE(log.text().find("config: single-channel document loaded as channel 1 (1 channel(s)); "
                            "the next save writes the `channels` shape"),
            std::string::npos);
}

TEST(ConfigMigration, RootSectionsBesideAChannelListAreDropped) {
  // Once a channel list exists it decides alone: the root `decoder` is not merged into channel 4,
  // whose own decoder keeps its default, off.
  auto c = read(R"({"channels": [{"id": 4}], "decoder": {"enabled": true}})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->channels[0].decoder.enabled);
}

TEST(ConfigMigration, AnArrayRootIsNotMigrated) {
  // Position 0 is the channel list: an element without id keeps the default 1
  // and no id is filled in.
  auto c = read(R"([[{"id": 7}, {}]])");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->channel_ids(), (std::vector<std::uint32_t>{7, 1}));
}

TEST(ConfigSent, TheRootMustBeAnObjectAndGivenIdsStayAsGiven) {
  Config live;
  // The live ids are neither 1 nor in ascending order, so a result of [7, 3] can only come from
  // the live list and not from a default or a renumbering.
  live.channels = {ChannelConfig::make(7), ChannelConfig::make(3)};
  // A sent id of 0 is kept so that Config::validate can refuse it; replacing it, as the stored
  // form does, would hide the sender's mistake. Missing ids are still filled around the given
  // ones: [none, 1, none] becomes [2, 1, 3].
  const struct {
    const char* doc;
    std::vector<std::uint32_t> ids;  // empty: refused with `error`
    const char* error;
  } cases[] = {
      {R"([])", {}, "invalid type: sequence, expected a JSON object"},
      {R"([[{"id": 7}]])", {}, "invalid type: sequence, expected a JSON object"},
      {R"(5)", {}, "invalid type: integer `5`, expected a JSON object"},
      {R"(null)", {}, "invalid type: null, expected a JSON object"},
      {R"({"channels": [{"id": 0}, {"id": 1}]})", {0, 1}, ""},
      {R"({"channels": [{}, {"id": 1}, {}]})", {2, 1, 3}, ""},
      {R"({"ndi": {}, "video": {}})", {1}, ""},  // legacy sections make the list
      {R"({})", {7, 3}, ""},                     // no list: the live one stays
  };
  for (const auto& c : cases) {
    auto cfg = Config::from_sent(parse(c.doc), live);
    if (c.ids.empty()) {
      ASSERT_FALSE(cfg) << c.doc;
      EXPECT_EQ(cfg.error().full(), c.error) << c.doc;
      continue;
    }
    ASSERT_TRUE(cfg) << c.doc << ": " << cfg.error().full();
    EXPECT_EQ(cfg->channel_ids(), c.ids) << c.doc;
  }
  // An id the reader cannot hold is its error, not a new id.
  auto negative = Config::from_sent(parse(R"({"channels": [{"id": -4}]})"), live);
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().full().find("integer `-4`, expected u32"), std::string::npos) << negative.error().full();
  // A stored document keeps being read as before: id 0 is given a free one.
  EXPECT_EQ(read(R"({"channels": [{"id": 0}, {"id": 1}]})")->channel_ids(), (std::vector<std::uint32_t>{2, 1}));
}

TEST(ConfigSent, WhatIsLeftOutKeepsItsLiveValue) {
  Config live;
  live.auth.enabled = true;
  live.auth.tcp_token = "token";
  live.web.port = 9000;
  live.tcp.port = 9100;
  live.channels[0].delay.enabled = true;

  // `auth` is merged key by key, so sending session_hours alone cannot switch access control off
  // or clear the token. `web` is replaced as a section: its port falls back to the default, not to
  // the live 9000. `tcp` and `channels` are absent and stay as they are.
  auto sent = Config::from_sent(parse(R"({"auth": {"session_hours": 2}, "web": {"enabled": true}})"), live);
  ASSERT_TRUE(sent) << sent.error().full();
  EXPECT_TRUE(sent->auth.enabled);
  EXPECT_EQ(sent->auth.tcp_token, "token");
  EXPECT_EQ(sent->auth.session_hours, 2.0);
  EXPECT_EQ(sent->tcp.port, 9100);
  EXPECT_EQ(sent->channels, live.channels);
  // A section that is sent is the sender's: outside `auth`, what it leaves
  // out takes its default.
  EXPECT_EQ(sent->web.port, WebConfig{}.port);

  auto off = Config::from_sent(parse(R"({"auth": {"enabled": false}})"), live);
  ASSERT_TRUE(off) << off.error().full();
  EXPECT_FALSE(off->auth.enabled);
  EXPECT_EQ(off->auth.tcp_token, "token");
  auto empty = Config::from_sent(parse("{}"), live);
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(*empty, live);
}

// Changes every leaf of a value to another value of its kind.
void change_every_leaf(json::Value& v, const std::string& key = "") {
  // The member's name travels down with the recursion, because the kind of a value does not always
  // say which other value its reader would accept.
  if (v.is_object()) {
    for (auto& [k, member] : v.items()) change_every_leaf(member, k);
  } else if (v.is_array()) {
    // Elements have no name of their own, so they are visited under the name of their list.
    for (auto& element : v) change_every_leaf(element, key);
  } else if (key == "reference") {
    // The clock's reader knows two words, so adding a suffix would make the document unreadable.
    // The default is `monotonic`, which makes `system` a change.
    v = "system";
  } else if (key == "sends") {
    v = v.get<std::string>() + "-x";
  } else if (v.is_boolean()) {
    v = !v.get<bool>();
  } else if (v.is_number_unsigned()) {
    // Adding one to 65535 would overflow a u16 field and the read would fail, so that value goes
    // to 1 instead.
    v = v.get<std::uint64_t>() == 65535 ? 1u : v.get<std::uint64_t>() + 1;
  } else if (v.is_number_float()) {
    // A step of 0.5 keeps the value a float, and halves are exact in binary, so the comparison
    // after the round trip does not meet rounding.
    v = v.get<double>() + 0.5;
  } else if (v.is_string()) {
    v = v.get<std::string>() + "-x";
  } else if (v.is_null()) {
    // A null is an optional that is unset, so it says nothing of its type: the TTL takes a number
    // and the other optionals a boolean. Setting them proves that set optionals are written and
    // read too.
    v = key == "multicast_ttl" ? json::Value(7u) : json::Value(true);
  }
}

TEST(ConfigDocument, EveryKeySetSurvivesARoundTrip) {
  Config c;
  c.channels.push_back(ChannelConfig::make(2));
  // Lists that are empty by default have no leaves to change. One element in each brings the
  // nested records into the walk; a new list in the document needs the same treatment here to be
  // covered.
  c.channels[0].delay.fill.schedule.resize(1);
  c.channels[0].delay.censor.schedule.resize(1);
  c.auth.users.resize(1);
  c.auth.api_clients.resize(1);
  c.gpio.inputs.resize(1);
  c.gpio.outputs.resize(1);
  c.data.receivers.resize(1);
  c.data.senders.resize(1);
  c.data.routes.resize(1);
  c.data.routes[0].sends = {"a", "b"};
  json::Value v = c.to_value();
  change_every_leaf(v);

  // Reading checks types and not allowed words or ranges, so a priority such as high-x gets
  // through. Config::validate would refuse this document and is left out on purpose of this round
  // trip.
  auto changed = Config::read_value(v);
  ASSERT_TRUE(changed) << changed.error().text();
  // A key that the reader or the writer forgets would come back with its default and differ from
  // `v`. The next check guards the test itself: it fails if the walk changed nothing.
  EXPECT_EQ(changed->to_value(), v);
  EXPECT_NE(*changed, c);

  TempDir dir;
  ASSERT_TRUE(changed->save(dir.file("quorvel.json")));
  auto loaded = Config::load(dir.file("quorvel.json"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, *changed);
  EXPECT_EQ(loaded->to_pretty(), changed->to_pretty());
}

TEST(ConfigLookups, ChannelById) {
  Config c;
  c.channels = {ChannelConfig::make(1), ChannelConfig::make(2)};
  EXPECT_EQ(c.channel(7).error().text(), "no channel 7 — this process has 1, 2");
  c.channels.clear();
  EXPECT_EQ(c.channel(1).error().text(), "no channel 1 — this process has none");
  EXPECT_EQ(*c.next_channel_id(), 1u);

  // The next id is one above the largest, whatever the order of the list. Gaps are not filled:
  // with 5 and 2 it is 6, not 1 or 3.
  c.channels = {ChannelConfig::make(5), ChannelConfig::make(2)};
  EXPECT_EQ(*c.next_channel_id(), 6u);
  // The id after the last one would wrap to 0, which no channel may have.
  c.channels.push_back(ChannelConfig::make(4294967295u));
  EXPECT_EQ(c.next_channel_id().error().full(),
            "no channel id is left above channel 4294967295, the largest there can be");
  c.channels.pop_back();
  // Two channels now share id 5. A lookup returns the first match, while channel_ids still reports
  // both, which lets a caller see the duplicate.
  c.channels[1].id = 5;
  c.channels[1].name = "second";
  EXPECT_EQ((*c.channel(5))->name, "Channel 5");
  EXPECT_EQ(c.channel_ids(), (std::vector<std::uint32_t>{5, 5}));
  (*c.channel_mut(5))->name = "renamed";
  EXPECT_EQ(c.channels[0].name, "renamed");
}

TEST(ChannelRecord, MakeDerivesPortsNamesAndServiceId) {
  // Ports advance by ten per channel: the encoder has 9001 + 10 × (id - 1) and the decoder the
  // port after it, so id 5 gives 9041 and 9042. Id 0 must not wrap below zero; it takes the
  // numbers of channel 1 and keeps the 0 only in its id and display name.
  const struct {
    std::uint32_t id;
    std::string name;
    std::uint16_t service, srt, dec;
    std::string suffix;
  } cases[] = {
      {1, "Channel 1", 1, 9001, 9002, "1"},
      {2, "Channel 2", 2, 9011, 9012, "2"},
      {5, "Channel 5", 5, 9041, 9042, "5"},
      {32, "Channel 32", 32, 9311, 9312, "32"},
      {0, "Channel 0", 1, 9001, 9002, "1"},
  };
  for (const auto& c : cases) {
    const auto ch = ChannelConfig::make(c.id);
    EXPECT_EQ(ch.id, c.id);
    EXPECT_EQ(ch.name, c.name);
    EXPECT_EQ(ch.ts.service_id, c.service);
    EXPECT_EQ(ch.srt.port, c.srt);
    EXPECT_EQ(ch.decoder.srt.port, c.dec);
    EXPECT_EQ(ch.delay.ndi_name, "quorvel delay " + c.suffix);
    EXPECT_EQ(ch.decoder.ndi_name, "quorvel decoder " + c.suffix);
    EXPECT_TRUE(ch.encoder.enabled);
    EXPECT_FALSE(ch.decoder.enabled);
    EXPECT_FALSE(ch.delay.enabled);
  }
  // Apart from the output names, channel 1 is the default channel.
  auto one = ChannelConfig::make(1);
  // ChannelConfig::make adds the channel number to both output names and the plain default has
  // none. Putting the default names back leaves the remaining fields to be compared in one step.
  one.delay.ndi_name = ChannelConfig{}.delay.ndi_name;
  one.decoder.ndi_name = ChannelConfig{}.decoder.ndi_name;
  EXPECT_EQ(one, ChannelConfig{});
}

TEST(ChannelRecord, Label) {
  // Spaces around the name are trimmed, and a name that is blank after that drops its brackets
  // altogether. Trimming covers Unicode spaces as well as ASCII ones.
  ChannelConfig c;
  c.id = 3;
  c.name = "  Studio A ";
  EXPECT_EQ(c.label(), "channel 3 (Studio A)");
  c.name = "   ";
  EXPECT_EQ(c.label(), "channel 3");
  c.name = "\xC2\xA0News\xE3\x80\x80";  // no-break and ideographic spaces
  EXPECT_EQ(c.label(), "channel 3 (News)");
}

TEST(ChannelRecord, MissingSectionsTakeTheDefaultNotTheIdDerivedValues) {
  // Sections missing from a stored channel are not derived from its id. Channel 4 gets decoder
  // port 9002, where ChannelConfig::make(4) would give 9032, so several channels read this way can
  // end up with the same ports and names.
  auto c = read(R"({"channels": [{"id": 4}, {"id": 5, "decoder": {"srt": {}}}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->channels[0].name, "Channel 1");
  EXPECT_EQ(c->channels[0].decoder.srt.port, 9002);
  EXPECT_EQ(c->channels[0].decoder.ndi_name, "quorvel decoder");
  // A present SRT section is completed by its own reader.
  EXPECT_EQ(c->channels[1].decoder.srt, SrtConfig{});
}

}  // namespace
}  // namespace quorvel::config
