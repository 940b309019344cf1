/*
 * Checks a channel's censor settings and returns the first broken rule as an error text.
 * `validate` tests the setting words first, then calls `validate_ranges` with nothing stored to
 * compare against, then walks the schedule rows in order; `validate_ranges` can also be called
 * alone. Both only read their arguments.
 */
#include "config/censor_rules.hpp"

#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "base/rules.hpp"
#include "base/text.hpp"
#include "config/fill_rules.hpp"

namespace quorvel::censor {
namespace {

using rules::fail;
using rules::newly_outside;
using rules::one_of;

}  // namespace

// With `stored`, a setting is excused only by its own stored value: if `stored` holds tone_hz 10,
// a save that keeps 10 passes, but one that changes it to 15 is refused.
result::Status validate_ranges(const config::CensorConfig& c, const config::CensorConfig* stored) {
  using C = config::CensorConfig;
  if (newly_outside(c, stored, &C::tone_hz, 20, 20000)) return fail("delay censor: tone_hz must be 20..20000");
  if (newly_outside(c, stored, &C::tone_dbfs, -90, 0)) return fail("delay censor: tone_dbfs must be -90..0");
  if (newly_outside(c, stored, &C::pre_ms, 0, 10000) || newly_outside(c, stored, &C::cough_tail_ms, 0, 10000)) {
    return fail("delay censor: pre_ms and cough_tail_ms must be 0..10000");
  }
  if (newly_outside(c, stored, &C::censor_seconds, 0, 600)) return fail("delay censor: censor_seconds must be 0..600");
  if (newly_outside(c, stored, &C::held_timeout_ms, 0, 3600000)) {
    return fail("delay censor: held_timeout_ms must be 0..3600000");
  }
  if (newly_outside(c, stored, &C::mask_strength, 2, 200)) return fail("delay censor: mask_strength must be 2..200");
  return result::ok();
}

result::Status validate(const config::CensorConfig& c) {
  if (!one_of(c.audio, {"tone", "silence", "fill", "none"})) {
    return fail("delay censor: audio must be one of tone|silence|fill|none");
  }
  if (!one_of(c.video_mode, {"none", "mask", "slate"})) {
    return fail("delay censor: video_mode must be one of none|mask|slate");
  }
  if (!one_of(c.mask, {"blur", "mosaic", "solid"})) return fail("delay censor: mask must be one of blur|mosaic|solid");
  if (auto s = validate_ranges(c); !s) return s;
  for (std::size_t i = 0; i < c.schedule.size(); ++i) {
    const auto& row = c.schedule[i];
    // Messages count rows from 1, so a fault in `schedule[0]` is reported as row 1.
    const std::string label = fmt::format("delay censor schedule row {}", i + 1);
    if (auto d = fill::parse_days(row.days); !d) return fail(fmt::format("{}: {}", label, d.error().text()));
    // Start and end are parsed separately and not compared, so a start later than the end is not
    // refused here.
    if (auto s = fill::parse_hhmm(row.start); !s) return fail(fmt::format("{}: start {}", label, s.error().text()));
    if (auto e = fill::parse_hhmm(row.end); !e) return fail(fmt::format("{}: end {}", label, e.error().text()));
    // `kind` is trimmed before the comparison, while audio, video_mode and mask above are compared
    // as stored.
    if (!one_of(text::trim(row.kind), {"audio", "video", "both"})) {
      return fail(fmt::format("{}: kind must be one of audio|video|both", label));
    }
  }
  return result::ok();
}

}  // namespace quorvel::censor
