/*
 * Checks the audio processing settings as plain data: they are read from JSON, written back,
 * compared, validated and described, and no sample is processed. Text goes through json::parse
 * first and record::from_value second, so syntax and type errors come from different steps.
 * Reading takes a number as it stands; validate() applies the ranges, even to parts that are
 * switched off. describe() works without validation and also gives a line for settings that
 * validate() refuses. Messages are compared as whole strings, so a change of wording has to be
 * made here too.
 */
#include "media/audio_proc.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"

namespace quorvel::audio_proc {
namespace {

// The text must be valid JSON, because the parsed value is used either way. A record that cannot
// be read fails the test but still returns a default config, so the caller can go on comparing.
AudioProcessingConfig read(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  auto out = record::from_value<AudioProcessingConfig>(*value);
  EXPECT_TRUE(out.ok()) << text << ": " << out.error().full();
  return out.ok() ? *out : AudioProcessingConfig{};
}

// The counterpart of read() for JSON that parses but does not fit the record. An unexpected
// success fails the test and returns an empty string, which matches none of the expected messages.
std::string read_error(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  auto out = record::from_value<AudioProcessingConfig>(*value);
  EXPECT_FALSE(out.ok()) << text;
  return out.ok() ? std::string() : out.error().full();
}

// Needs ordered_json, which keeps the keys in the order of the text; the ordinary nlohmann::json
// sorts them and would hide a wrong order.
std::vector<std::string> written_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(AudioProcessingDefaults, AreProcessingSwitchedOff) {
  const AudioProcessingConfig d;
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.gain_db, 0.0);
  EXPECT_FALSE(d.eq_enabled);
  const std::vector<EqBand> bands{
      {false, "low_shelf", 100.0, 0.0, 0.71},
      {false, "peaking", 400.0, 0.0, 0.9},
      {false, "peaking", 2500.0, 0.0, 0.9},
      {false, "high_shelf", 8000.0, 0.0, 0.71},
  };
  EXPECT_EQ(d.bands, bands);
  EXPECT_EQ(d.compressor, (CompressorConfig{false, -18.0, 3.0, 10.0, 200.0, 0.0}));
  // A band built on its own differs from the four in the default list. It supplies the values for
  // keys missing from a band in JSON.
  EXPECT_EQ(EqBand{}, (EqBand{false, "peaking", 1000.0, 0.0, 0.9}));
  EXPECT_TRUE(d.validate("encoder").ok());
}

TEST(AudioProcessingRead, CompletesMissingKeysFromEachRecordsDefault) {
  AudioProcessingConfig only_enabled;
  only_enabled.enabled = true;
  EXPECT_EQ(read(R"({"enabled": true})"), only_enabled);
  EXPECT_EQ(read("{}"), AudioProcessingConfig{});
  // An empty array is a positional record with no field given, so it equals an empty object.
  EXPECT_EQ(read("[]"), AudioProcessingConfig{});

  // A present list is taken as given; an empty band is a default band.
  EXPECT_TRUE(read(R"({"bands": []})").bands.empty());
  // The list replaces the four default bands instead of merging with them, hence one band. Its
  // frequency comes from EqBand{} (1000 Hz), not from the first default band (100 Hz).
  const auto band = read(R"({"bands": [{"enabled": true, "gain_db": 3}]})").bands;
  ASSERT_EQ(band.size(), 1u);
  EXPECT_EQ(band[0], (EqBand{true, "peaking", 1000.0, 3.0, 0.9}));
  EXPECT_TRUE(band[0].active());

  const auto comp = read(R"({"compressor": {"ratio": 4}})").compressor;
  EXPECT_EQ(comp, (CompressorConfig{false, -18.0, 4.0, 10.0, 200.0, 0.0}));

  // Positional: enabled, then gain_db; the rest from the default record.
  AudioProcessingConfig positional;
  positional.enabled = true;
  positional.gain_db = -6.0;
  EXPECT_EQ(read("[true, -6.0]"), positional);
  // The q of 0.9 also comes from EqBand{}, although the default list gives its high shelf 0.71:
  // defaults do not depend on the kind.
  EXPECT_EQ(read(R"({"bands": [[true, "high_shelf", 9000]]})").bands[0],
            (EqBand{true, "high_shelf", 9000.0, 0.0, 0.9}));

  // Reading never corrects a value: validation refuses it later.
  EXPECT_EQ(read(R"({"compressor": {"ratio": 0.5}})").compressor.ratio, 0.5);
}

TEST(AudioProcessingRead, RefusesWrongTypesNamingTheRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An error inside a nested value names the nested record or type, not the outer config. Both
  // positional records have five fields, so a sixth element is refused.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct AudioProcessingConfig"},
      {"\"off\"", "invalid type: string \"off\", expected struct AudioProcessingConfig"},
      {R"({"bands": {}})", "invalid type: map, expected a sequence"},
      {R"({"bands": [5]})", "invalid type: integer `5`, expected struct EqBand"},
      {R"({"compressor": null})", "invalid type: null, expected struct CompressorConfig"},
      {R"({"gain_db": "3"})", "invalid type: string \"3\", expected f64"},
      {R"({"bands": [{"kind": 1}]})", "invalid type: integer `1`, expected a string"},
      {"[true, 0, false, [], {}, 1]", "invalid length 6, expected fewer elements in array"},
      {R"({"bands": [[true, "peaking", 1, 2, 3, 4]]})", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(AudioProcessingWrite, WritesEveryKeyInDeclaredOrder) {
  // Parsed with nlohmann directly, so the key order is checked without relying on the project's
  // own reader.
  const auto text = record::to_text(AudioProcessingConfig{}, json::Layout::compact);
  const auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(written_keys(doc),
            (std::vector<std::string>{"enabled", "gain_db", "eq_enabled", "bands", "compressor"}));
  EXPECT_EQ(written_keys(doc["bands"][0]),
            (std::vector<std::string>{"enabled", "kind", "hz", "gain_db", "q"}));
  EXPECT_EQ(written_keys(doc["compressor"]),
            (std::vector<std::string>{"enabled", "threshold_db", "ratio", "attack_ms", "release_ms",
                                      "makeup_db"}));
  EXPECT_EQ(doc["bands"].size(), 4u);

  AudioProcessingConfig changed;
  changed.enabled = true;
  changed.gain_db = -3.5;
  // Added after the four defaults, so the round trip must also keep the length of the list.
  changed.bands.push_back(EqBand{true, "peaking", 3150.0, -4.0, 2.0});
  changed.compressor.enabled = true;
  EXPECT_EQ(read(record::to_text(changed, json::Layout::pretty).c_str()), changed);
}

TEST(AudioProcessingEquality, ComparesBandsInOrderAndNumbersByValue) {
  AudioProcessingConfig swapped;
  // Trades the 400 Hz peaking band for the 8000 Hz high shelf. The same bands in another order are
  // different settings.
  std::swap(swapped.bands[1], swapped.bands[3]);
  EXPECT_NE(swapped, AudioProcessingConfig{});
  EXPECT_EQ(read(R"({"gain_db": 0})"), read(R"({"gain_db": 0.0})"));
}

// Each rule at its boundaries: the limits pass, just outside gives the text.
TEST(AudioProcessingValidate, EveryRuleAtItsBoundary) {
  using Edit = std::function<void(AudioProcessingConfig&, double)>;
  // One numeric rule: edit puts a value in the field, lo and hi are the inclusive limits, and step
  // is how far outside them the failing values lie. The message leaves out the caller's prefix.
  struct Rule {
    const char* name;
    Edit edit;
    double lo, hi, step;
    const char* message;
  };
  // Turns a pointer to member into an edit of the third band, so a check that looked only at the
  // first band would fail. It relies on the default list having at least three bands.
  const auto band = [](double EqBand::*member) {
    return [member](AudioProcessingConfig& c, double v) { c.bands[2].*member = v; };
  };
  const auto comp = [](double CompressorConfig::*member) {
    return [member](AudioProcessingConfig& c, double v) { c.compressor.*member = v; };
  };
  const Rule rules[] = {
      {"gain_db", [](AudioProcessingConfig& c, double v) { c.gain_db = v; }, -24, 24, 0.001,
       "audio processing gain_db must be -24..24"},
      {"band hz", band(&EqBand::hz), 20, 20000, 0.001, "EQ band hz must be 20..20000"},
      {"band gain_db", band(&EqBand::gain_db), -18, 18, 0.001, "EQ band gain_db must be -18..18"},
      {"band q", band(&EqBand::q), 0.1, 12, 0.0001, "EQ band q must be 0.1..12"},
      {"threshold_db", comp(&CompressorConfig::threshold_db), -60, 0, 0.001,
       "compressor threshold_db must be -60..0"},
      {"ratio", comp(&CompressorConfig::ratio), 1, 20, 0.001, "compressor ratio must be 1..20"},
      {"attack_ms", comp(&CompressorConfig::attack_ms), 0.1, 200, 0.0001,
       "compressor attack_ms must be 0.1..200"},
      {"release_ms", comp(&CompressorConfig::release_ms), 10, 2000, 0.001,
       "compressor release_ms must be 10..2000"},
      {"makeup_db", comp(&CompressorConfig::makeup_db), 0, 24, 0.001, "compressor makeup_db must be 0..24"},
  };
  // Each comparison with NaN is false, so a check written as v < lo || v > hi would let it
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& r : rules) {
    for (const double inside : {r.lo, r.hi}) {
      AudioProcessingConfig c;  // every switch off: the rules hold all the same
      r.edit(c, inside);
      EXPECT_TRUE(c.validate("encoder").ok()) << r.name << " " << inside;
    }
    // For q this tries 0.0999, 12.0001 and NaN.
    for (const double outside : {r.lo - r.step, r.hi + r.step, nan}) {
      AudioProcessingConfig c;
      r.edit(c, outside);
      // A label other than "encoder" shows that the prefix comes from the argument.
      const auto s = c.validate("delay");
      ASSERT_FALSE(s.ok()) << r.name << " " << outside;
      EXPECT_EQ(s.error().full(), std::string("delay: ") + r.message) << r.name;
    }
  }
}

TEST(AudioProcessingValidate, BandCountAndKindAndOrder) {
  AudioProcessingConfig six;
  // Adds two default bands to the existing four, which lands exactly on the limit.
  six.bands.resize(6);
  EXPECT_TRUE(six.validate("encoder").ok());

  AudioProcessingConfig seven;
  // Bands that are switched off count towards the limit as well.
  seven.bands.resize(7);  // all switched off
  EXPECT_EQ(seven.validate("encoder").error().full(), "encoder: at most 6 EQ bands");

  // Kinds must match exactly: capitals, a leading space and an empty word are refused, and the
  // message quotes the word unchanged.
  for (const char* kind : {"Peaking", "notch", "", " peaking"}) {
    AudioProcessingConfig c;
    c.bands[1].kind = kind;
    EXPECT_EQ(c.validate("encoder").error().full(),
              std::string("encoder: EQ band kind '") + kind + "' must be low_shelf|peaking|high_shelf");
  }

  // The first failure wins: gain before the band count, a band's four
  // checks before the next band, bands before the compressor.
  AudioProcessingConfig many;
  many.gain_db = 30;
  many.bands.resize(9);
  EXPECT_EQ(many.validate("encoder").error().full(), "encoder: audio processing gain_db must be -24..24");

  AudioProcessingConfig bands;
  // Three faults at once, in band 0, band 1 and the compressor. Correcting them one at a time on
  // the same object uncovers the next in checking order.
  bands.bands[0].q = 50;
  bands.bands[1].kind = "bell";
  bands.compressor.ratio = 0.5;
  EXPECT_EQ(bands.validate("encoder").error().full(), "encoder: EQ band q must be 0.1..12");
  bands.bands[0].q = 1;
  EXPECT_EQ(bands.validate("encoder").error().full(),
            "encoder: EQ band kind 'bell' must be low_shelf|peaking|high_shelf");
  bands.bands[1].kind = "peaking";
  EXPECT_EQ(bands.validate("encoder").error().full(), "encoder: compressor ratio must be 1..20");
}

TEST(AudioProcessingDescribe, OneLine) {
  // Starts each case from enabled defaults, so the expected line shows only what the edit changed.
  const auto with = [](std::function<void(AudioProcessingConfig&)> edit) {
    AudioProcessingConfig c;
    c.enabled = true;
    edit(c);
    return c.describe();
  };
  const auto active = [](double gain) { return EqBand{true, "peaking", 1000, gain, 1}; };
  EXPECT_EQ(AudioProcessingConfig{}.describe(), "off");
  AudioProcessingConfig off_with_settings;
  off_with_settings.gain_db = -6;
  off_with_settings.compressor.enabled = true;
  // The main switch decides alone: with it off, neither the trim nor the compressor is mentioned.
  EXPECT_EQ(off_with_settings.describe(), "off");

  struct Case {
    std::function<void(AudioProcessingConfig&)> edit;
    const char* text;
  };
  const Case cases[] = {
      {[](auto&) {}, "trim +0.0 dB · EQ off · comp off"},
      {[](auto& c) { c.gain_db = -3.5; }, "trim -3.5 dB · EQ off · comp off"},
      {[](auto& c) { c.gain_db = 2.26; }, "trim +2.3 dB · EQ off · comp off"},
      {[](auto& c) { c.eq_enabled = true; }, "trim +0.0 dB · EQ off · comp off"},
      {[&](auto& c) {
         c.eq_enabled = true;
         // Only the first two count: 0.005 dB is too close to zero to be active, and the last band
         // is switched off despite its 6 dB.
         c.bands = {active(3), active(-2), active(0.005), EqBand{false, "peaking", 1000, 6, 1}};
       },
       "trim +0.0 dB · EQ 2 band(s) · comp off"},
      {[&](auto& c) {
         c.eq_enabled = true;
         // 0.02 dB is enough to count, so the cut-off lies between this gain and the 0.005 dB
         // above.
         c.bands = {active(0.02)};
       },
       "trim +0.0 dB · EQ 1 band(s) · comp off"},
      {[&](auto& c) { c.bands = {active(3)}; }, "trim +0.0 dB · EQ off · comp off"},
      {[&](auto& c) {
         c.eq_enabled = true;
         // All eight are counted, although validation allows six.
         c.bands.assign(8, active(1));
       },
       "trim +0.0 dB · EQ 8 band(s) · comp off"},
      {[](auto& c) { c.eq_enabled = true; c.bands.clear(); }, "trim +0.0 dB · EQ off · comp off"},
      {[](auto& c) { c.compressor.enabled = true; }, "trim +0.0 dB · EQ off · comp -18 dB 3.0:1"},
      {[](auto& c) {
         // The threshold is rounded to whole decibels (-24.4 to -24) and the ratio to one decimal
         // (2.24 to 2.2). Attack, release and make-up gain do not appear in the line.
         c.compressor = {true, -24.4, 2.24, 5, 100, 3};
       },
       "trim +0.0 dB · EQ off · comp -24 dB 2.2:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.edit), c.text);
}

}  // namespace
}  // namespace quorvel::audio_proc
