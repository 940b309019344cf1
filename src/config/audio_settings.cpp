/*
 * Checks, describes and stores the sound settings of trim, equaliser and compressor. Validation
 * walks the values in a fixed order and returns at the first broken rule, prefixed with the
 * owner's name. The one-line summary counts just the bands that would really filter. The record
 * tables at the end bind field names to members, so a setting that is to be read and written
 * through the record layer needs its row there as well as its range check in the validation.
 */
#include "config/audio_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/record.hpp"
#include "base/rules.hpp"
#include "base/text.hpp"

namespace quorvel::audio_proc {
namespace {

// Inclusive at both ends; a value that is not a number is outside.
using rules::within;

}  // namespace
// The absolute value makes a cut count like a boost: -3.0 dB is active, while 0.005 dB is not,
// even with the band enabled.
bool EqBand::active() const { return enabled && std::fabs(gain_db) > 0.01; }

std::vector<EqBand> default_bands() {
  // Four of the six bands that kMaxBands allows, so a fresh setting leaves room for two more.
  return {
      EqBand{false, "low_shelf", 100.0, 0.0, 0.71},
      EqBand{false, "peaking", 400.0, 0.0, 0.9},
      EqBand{false, "peaking", 2500.0, 0.0, 0.9},
      EqBand{false, "high_shelf", 8000.0, 0.0, 0.71},
  };
}

result::Status AudioProcessingConfig::validate(std::string_view owner) const {
  const auto fail = [owner](std::string_view rule) {
    return result::Error(fmt::format("{}: {}", owner, rule));
  };
  // The test is written as "not within" so that a NaN, which lies outside each range, is refused
  // here and in the checks below.
  if (!within(gain_db, -24.0, 24.0)) return fail("audio processing gain_db must be -24..24");
  if (bands.size() > kMaxBands) return fail(fmt::format("at most {} EQ bands", kMaxBands));
  for (const auto& band : bands) {
    if (band.kind != "low_shelf" && band.kind != "peaking" && band.kind != "high_shelf") {
      // The kind is free text from the settings, so the message quotes an excerpt of it.
      return fail(fmt::format("EQ band kind '{}' must be low_shelf|peaking|high_shelf", text::excerpt(band.kind)));
    }
    if (!within(band.hz, 20.0, 20000.0)) return fail("EQ band hz must be 20..20000");
    if (!within(band.gain_db, -18.0, 18.0)) return fail("EQ band gain_db must be -18..18");
    if (!within(band.q, 0.1, 12.0)) return fail("EQ band q must be 0.1..12");
  }
  const auto& c = compressor;
  if (!within(c.threshold_db, -60.0, 0.0)) return fail("compressor threshold_db must be -60..0");
  if (!within(c.ratio, 1.0, 20.0)) return fail("compressor ratio must be 1..20");
  if (!within(c.attack_ms, 0.1, 200.0)) return fail("compressor attack_ms must be 0.1..200");
  if (!within(c.release_ms, 10.0, 2000.0)) return fail("compressor release_ms must be 10..2000");
  if (!within(c.makeup_db, 0.0, 24.0)) return fail("compressor makeup_db must be 0..24");
  return result::ok();
}

std::string AudioProcessingConfig::describe() const {
  if (!enabled) return "off";
  std::size_t active = 0;
  for (const auto& band : bands) active += band.active() ? 1 : 0;
  // An equaliser that is switched on but has no active band reads "EQ off", since it changes
  // nothing.
  const std::string eq = eq_enabled && active > 0 ? fmt::format("EQ {} band(s)", active) : "EQ off";
  const std::string comp = compressor.enabled
                               ? fmt::format("comp {:.0f} dB {:.1f}:1", compressor.threshold_db, compressor.ratio)
                               : "comp off";
  // The plus flag prints the sign of a boost too, so a trim of 3 dB reads "+3.0".
  return fmt::format("trim {:+.1f} dB · {} · {}", gain_db, eq, comp);
}

const record::Table<EqBand>& record_table(const EqBand*) {
  using R = EqBand;
  // Built once, on the first call, and shared afterwards. The unused pointer parameter merely
  // selects the overload for the record type.
  static const record::Table<R> table{"EqBand", {
      record::field("enabled", &R::enabled),
      record::field("kind", &R::kind),
      record::field("hz", &R::hz),
      record::field("gain_db", &R::gain_db),
      record::field("q", &R::q),
  }};
  return table;
}

const record::Table<CompressorConfig>& record_table(const CompressorConfig*) {
  using R = CompressorConfig;
  static const record::Table<R> table{"CompressorConfig", {
      record::field("enabled", &R::enabled),
      record::field("threshold_db", &R::threshold_db),
      record::field("ratio", &R::ratio),
      record::field("attack_ms", &R::attack_ms),
      record::field("release_ms", &R::release_ms),
      record::field("makeup_db", &R::makeup_db),
  }};
  return table;
}

const record::Table<AudioProcessingConfig>& record_table(const AudioProcessingConfig*) {
  using R = AudioProcessingConfig;
  static const record::Table<R> table{"AudioProcessingConfig", {
      record::field("enabled", &R::enabled),
      record::field("gain_db", &R::gain_db),
      record::field("eq_enabled", &R::eq_enabled),
      record::field("bands", &R::bands),
      record::field("compressor", &R::compressor),
  }};
  return table;
}

}  // namespace quorvel::audio_proc
