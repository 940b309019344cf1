/*
 * Checks the parts of clip handling that need no writer thread: the clip folder, the limits taken
 * from the configuration, the record made from a dump job, the parsing of record files, the
 * listing of a folder and HTML escaping. Records are turned into text by the general serialiser
 * and come back through `read_record`. The listing then joins such record files with the `.ts`
 * files beside them, and falls back to a substitute record when the text is refused, so the
 * strictness of the reader decides what a listing shows.
 */
#include "delay/clip.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "config/config.hpp"
#include "support/test_util.hpp"

namespace quorvel::clip {
namespace {

// A setting made of blanks counts as unset, and the folder is then "clips" beside the
// configuration file. A bare "quorvel.json" has an empty parent, which is taken as ".". A given
// folder is trimmed but not resolved against anything.
TEST(ClipsDir, TrimmedSettingOrClipsBesideTheConfiguration) {
  const struct {
    std::string dir;
    std::string config_path;
    std::string expected;
  } cases[] = {
      {"", "/etc/quorvel/quorvel.json", "/etc/quorvel/clips"},
      {"  \t", "/etc/quorvel/quorvel.json", "/etc/quorvel/clips"},
      {"", "quorvel.json", "./clips"},               // a path without a parent
      {"", "conf/quorvel.json", "conf/clips"},
      {"  /srv/clips  ", "/etc/quorvel/quorvel.json", "/srv/clips"},
      {" archive/dumps ", "/etc/quorvel/quorvel.json", "archive/dumps"},  // relative stays relative
  };
  for (const auto& c : cases) {
    config::Config config;
    config.clips.dir = c.dir;
    EXPECT_EQ(clips_dir(config, c.config_path).string(), c.expected) << "'" << c.dir << "' " << c.config_path;
  }
}

// The limit has a floor of one second, and NaN must land on the floor too. Since each comparison
// with NaN is false, a clamp written the other way round could let it through.
TEST(CenterSettings, EnabledAndAtLeastOneSecond) {
  // A centre works with its own defaults until it is configured, so these must agree with a
  // default configuration.
  EXPECT_EQ(CenterSettings{}, center_settings(config::Config{}));
  EXPECT_EQ(CenterSettings{}, (CenterSettings{true, 120.0}));

  const struct {
    bool enabled;
    double max_seconds;
    CenterSettings expected;
  } cases[] = {
      {true, 120.0, {true, 120.0}},
      {false, 30.5, {false, 30.5}},
      {true, 1.0, {true, 1.0}},
      {true, 0.25, {true, 1.0}},
      {true, -5.0, {true, 1.0}},
      {true, std::numeric_limits<double>::quiet_NaN(), {true, 1.0}},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.clips.enabled = c.enabled;
    config.clips.max_seconds = c.max_seconds;
    EXPECT_EQ(center_settings(config), c.expected) << c.max_seconds;
  }
}


// A record as the writer leaves it.
DumpRecord written_record(std::string name, double unix) {
  // Name and time come from the caller so that tests can order records; `ts` and `utc` stay fixed
  // whatever `unix` says.
  DumpRecord r;
  r.name = std::move(name);
  r.channel = 2;
  r.ts = "2024-05-01T09:12:33.250";
  r.utc = "2024-05-01 07:12:33 UTC";
  r.unix = unix;
  r.origin = "web";
  r.principal = "operator1";
  r.channel_name = "Studio A";
  r.requested_s = 5.0;
  r.seconds = 5.0;
  r.frames = 125;
  r.clip_frames = 125;
  r.depth_before_s = 10.0;
  r.depth_after_s = 5.0;
  r.width = 1920;
  r.height = 1080;
  r.fps = 25.0;
  r.audio_rate = 48000;
  r.audio_channels = 2;
  r.clip_s = 5.0;
  r.bytes = 3000000;
  r.codec = "h264";
  r.status = kWritten;
  r.note = "";
  r.write_s = 0.75;
  return r;
}

std::string file_text(const DumpRecord& r) { return record::to_text(r, json::Layout::pretty); }

TEST(DumpRecord, MadeFromAJob) {
  ClipJob job;
  job.channel = 3;
  job.channel_name = "News";
  job.seconds = 4.0;
  // The record counts the frames handed over and those left out before: 80 + 20 = 100.
  job.skipped = 20;
  job.frames.resize(80);
  job.frames.front().video.width = 1280;
  job.frames.front().video.height = 720;
  job.fps = 25.0;
  job.audio_rate = 48000;
  job.audio_channels = 2;
  job.depth_before_s = 9.0;
  job.depth_after_s = 5.0;

  // Without a known requester the record says "system" and "unknown", and its status begins as
  // "skipped" until something sets another. The raster is that of the first frame, the only one
  // given a size here.
  DumpRecord r = DumpRecord::of(job);
  EXPECT_EQ(r.origin, "system");
  EXPECT_EQ(r.principal, "unknown");
  EXPECT_EQ(r.frames, 100u);
  EXPECT_EQ(r.width, 1280u);
  EXPECT_EQ(r.height, 720u);
  EXPECT_EQ(r.status, "skipped");
  EXPECT_FALSE(r.requested_s);
  EXPECT_TRUE(r.name.empty() && r.codec.empty() && r.note.empty());
  EXPECT_EQ(r.clip_frames, 0u);
  EXPECT_EQ(r.write_s, 0.0);
  EXPECT_GT(r.unix, 1.7e9);
  EXPECT_TRUE(std::regex_match(r.ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})"))) << r.ts;
  EXPECT_TRUE(std::regex_match(r.utc, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)"))) << r.utc;
  EXPECT_TRUE(std::regex_match(r.stem(), std::regex(R"(dump-ch3-\d{8}-\d{6}-4s)"))) << r.stem();

  job.by = DumpBy::of(audit::Actor::tcp("10.1.2.3"));
  job.requested_s = 4.0;
  // With no frames there is no raster to take, so the size is 0, while the skipped frames still
  // count.
  job.frames.clear();
  r = DumpRecord::of(job);
  EXPECT_EQ(r.origin, "tcp");
  EXPECT_EQ(r.principal, "10.1.2.3");
  EXPECT_EQ(r.requested_s, 4.0);
  EXPECT_EQ(r.width, 0u);
  EXPECT_EQ(r.frames, 20u);
}

// The date and time are the first 14 digits of `ts`, so milliseconds never reach the name. Missing
// digits do not shift the fields: "2024-05-01T09" keeps its date, but its lone hour is dropped for
// 000000. Seconds round to whole numbers and stop at 0.
TEST(DumpRecord, Stem) {
  const struct {
    std::string ts;
    std::uint32_t channel;
    double seconds;
    std::string expected;
  } cases[] = {
      {"2024-05-01T09:12:33.250", 1, 12.4, "dump-ch1-20240501-091233-12s"},
      {"2024-05-01T09:12:33.250", 0, 12.4, "dump-ch1-20240501-091233-12s"},  // channel 0 counts as 1
      {"2024-05-01T09:12:33.250", 7, 12.5, "dump-ch7-20240501-091233-13s"},  // halves away from zero
      {"2024-05-01T09:12:33.250", 2, -3.0, "dump-ch2-20240501-091233-0s"},
      {"no digits", 2, 5.0, "dump-ch2-00000000-000000-5s"},
      {"", 2, 0.0, "dump-ch2-00000000-000000-0s"},
      {"2024-05-01T09", 2, 1.0, "dump-ch2-20240501-000000-1s"},  // fewer than 14 digits
  };
  for (const auto& c : cases) {
    DumpRecord r;
    r.ts = c.ts;
    r.channel = c.channel;
    r.seconds = c.seconds;
    EXPECT_EQ(r.stem(), c.expected) << c.ts;
    // Channel 0 is replaced in the name only; the record keeps its value.
    EXPECT_EQ(r.channel, c.channel);
  }
}

TEST(DumpRecordReader, WrittenRecordReadsBackEqual) {
  DumpRecord r = written_record("dump-ch2-20240501-091233-5s.ts", 1714547553.25);
  auto back = read_record(file_text(r));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, r);

  // An unset optional is written as null rather than left out, so the file always shows the
  // member.
  r.requested_s.reset();
  const std::string text = file_text(r);
  EXPECT_NE(text.find("\n  \"requested_s\": null,\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("{\n  \"name\": ", 0), 0u);  // declared order, two spaces
  back = read_record(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->requested_s);
}

TEST(DumpRecordReader, AcceptsWhatTheFormAllows) {
  const DumpRecord base = written_record("a.ts", 100.0);
  json::Value v = record::to_value(base);
  const auto read = [](const json::Value& value) { return read_record(json::to_text(value, json::Layout::compact)); };

  json::Value extra = v;
  // Unknown members are passed over, so a record with added fields still reads.
  extra["added_later"] = json::Value::array({1, 2});
  EXPECT_EQ(*read(extra), base);

  json::Value no_channel = v;
  // Of the known members these two may be absent: the channel becomes 0 and the request stays
  // unset. The refusal test shows others whose absence is an error.
  no_channel.erase("channel");
  no_channel.erase("requested_s");
  ASSERT_TRUE(read(no_channel));
  EXPECT_EQ(read(no_channel)->channel, 0u);
  EXPECT_FALSE(read(no_channel)->requested_s);

  json::Value whole_seconds = v;
  whole_seconds["seconds"] = 12;
  EXPECT_EQ(read(whole_seconds)->seconds, 12.0);

  // Members in any order, white space around the value.
  EXPECT_EQ(*read_record(" \n\t" + json::to_text(v, json::Layout::compact) + "\n "), base);

  // The positional form: exactly the 25 values in field order.
  json::Value positional = json::Value::array();
  // The field table supplies the order; the null pointer carries only the type, as no record is
  // needed to list its fields.
  for (const auto& f : record_table(static_cast<const DumpRecord*>(nullptr)).fields()) positional.push_back(v[f.key]);
  ASSERT_EQ(positional.size(), 25u);
  EXPECT_EQ(*read(positional), base);
  positional[8] = nullptr;  // requested_s
  EXPECT_FALSE(read(positional)->requested_s);
}

TEST(DumpRecordReader, RefusesWhatTheFormDoesNot) {
  const std::string good = json::to_text(record::to_value(written_record("a.ts", 100.0)), json::Layout::compact);
  // Each case starts from a fresh parse of the good record and changes one member, so a refusal
  // can have only that cause.
  const auto with = [&](const std::string& key, const std::string& value) {
    json::Value v = json::parse(good).value();
    v[key] = json::parse(value).value();
    return json::to_text(v, json::Layout::compact);
  };
  const auto without = [&](const std::string& key) {
    json::Value v = json::parse(good).value();
    v.erase(key);
    return json::to_text(v, json::Layout::compact);
  };
  json::Value short_array = json::Value::array();
  // One value fewer than the positional form needs.
  for (int i = 0; i < 24; ++i) short_array.push_back(0);

  const struct {
    std::string what;
    std::string text;
  } cases[] = {
      {"repeated key", "{\"note\":\"x\"," + good.substr(1)},
      {"fraction in a count", with("frames", "12.0")},
      {"negative count", with("frames", "-1")},
      {"exponent in a count", with("bytes", "1e3")},
      {"string for a number", with("seconds", "\"5\"")},
      {"number for a string", with("name", "5")},
      {"channel out of range", with("channel", "4294967296")},
      {"audio rate out of range", with("audio_rate", "2147483648")},
      {"missing note", without("note")},
      {"missing write_s", without("write_s")},
      {"second value after it", good + " {}"},
      {"trailing garbage", good + "x"},
      {"NUL after it", good + std::string(1, '\0')},
      {"NUL and a second record after it", good + std::string(1, '\0') + good},
      {"NUL and bytes that are not text after it", good + std::string(1, '\0') + "\xFF\xFE"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"a string", "\"record\""},
      {"a number", "5"},
      {"array of 24", json::to_text(short_array, json::Layout::compact)},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_record(c.text)) << c.what;

  // The messages matter as well: a wrong shape names the type, an absent member names the field,
  // and a stray NUL is reported as such.
  auto wrong = read_record("5");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().full().find("struct DumpRecord"), std::string::npos) << wrong.error().full();
  EXPECT_EQ(read_record(without("note")).error().full(), "missing field `note`");
  EXPECT_NE(read_record(good + std::string(1, '\0')).error().full().find("unexpected NUL byte"), std::string::npos);
}

TEST(ClipList, NewestFirstWithFileNamesSizesAndSubstitutes) {
  test::TempDir dir;
  const auto clip = [&](const std::string& name, std::size_t size) {
    test::write_file(dir / name, std::vector<std::uint8_t>(size, 0x47));
  };
  const auto record_file = [&](const std::string& name, const std::string& text) {
    test::write_file(dir / name, std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  clip("old.ts", 10);
  record_file("old.json", file_text(written_record("old.ts", 100.0)));
  clip("new.ts", 20);
  // The file on disk decides name and size: this entry is listed as "new.ts" with 20 bytes, though
  // its record names another file and 3000000 bytes. Time and principal still come from the
  // record.
  record_file("new.json", file_text(written_record("elsewhere.ts", 300.0)));  // names another file
  clip("same-a.ts", 1);
  record_file("same-a.json", file_text(written_record("same-a.ts", 200.0)));
  // At equal times the order falls back to the name, descending, so "same-b" stands before
  // "same-a".
  clip("same-b.ts", 2);
  record_file("same-b.json", file_text(written_record("same-b.ts", 200.0)));
  clip("bare.ts", 30);  // no record file
  clip("broken.ts", 40);
  // A record that cannot be read counts as none. Times of 400 and 600 would have put these two
  // clips at the top; with the substitute's time of 0 they come after "old.ts", ordered by name.
  DumpRecord lacking = written_record("broken.ts", 400.0);
  json::Value v = record::to_value(lacking);
  v.erase("write_s");
  record_file("broken.json", json::to_text(v, json::Layout::pretty));
  clip("twice.ts", 50);
  const std::string twice = file_text(written_record("twice.ts", 500.0));
  record_file("twice.json", "{\"unix\":600.0," + twice.substr(1));  // a repeated key
  clip("upper.TS", 5);       // the extension is case-sensitive
  clip("notes.txt", 5);
  // A record without its clip is not listed, or this one would come second to none but the link's.
  record_file("orphan.json", file_text(written_record("orphan.ts", 900.0)));
  // A link or a folder named like a clip is no clip.
  test::TempDir outside;
  test::write_file(outside / "target.ts", std::vector<std::uint8_t>(70, 0x47));
  // Its record has the highest time of all, so a listing that followed links would show it first.
  std::filesystem::create_symlink(outside / "target.ts", dir / "link.ts");
  record_file("link.json", file_text(written_record("link.ts", 950.0)));
  std::filesystem::create_directory(dir / "folder.ts");

  const auto listed = list(dir.path());
  std::vector<std::string> names;
  for (const auto& r : listed) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"new.ts", "same-b.ts", "same-a.ts", "old.ts", "twice.ts", "broken.ts",
                                             "bare.ts"}));
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed[0].bytes, 20u);      // the file's own size, not the record's
  EXPECT_EQ(listed[0].unix, 300.0);
  EXPECT_EQ(listed[0].principal, "operator1");
  for (std::size_t i : {4u, 5u, 6u}) {
    const DumpRecord& r = listed[i];
    EXPECT_EQ(r.status, "written") << r.name;
    EXPECT_EQ(r.note, "no record file — the clip is on disk but who dumped it is not known");
    EXPECT_EQ(r.unix, 0.0);
    EXPECT_FALSE(r.requested_s);
    EXPECT_TRUE(r.principal.empty() && r.origin.empty() && r.ts.empty() && r.codec.empty());
    EXPECT_EQ(r.frames, 0u);
  }
  EXPECT_EQ(listed[6].bytes, 30u);

  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list(dir / "missing").empty());
}

// The ampersand has to be replaced first, or the "&" of a fresh "&lt;" would be escaped again.
// Input that already looks escaped gets no special treatment. Quotes stay, so the result suits
// text between tags, not attribute values.
TEST(ClipEsc, AmpersandFirstQuotesKept) {
  EXPECT_EQ(esc("a<b&c>d"), "a&lt;b&amp;c&gt;d");
  EXPECT_EQ(esc("&lt; \"q\" 'a'"), "&amp;lt; \"q\" 'a'");
}

}  // namespace
}  // namespace quorvel::clip
