// Censoring in the delay: the check of a channel's censor settings.
#pragma once

#include "base/result.hpp"
#include "config/config_channel.hpp"

namespace quorvel::censor {

// The first broken rule of the censor settings and their schedule rows, run
// when a delay starts.
result::Status validate(const config::CensorConfig& censor);

// Its numeric rules alone (tone, timings, mask strength), which an operator's
// save checks too; with `stored`, a value it already holds passes.
result::Status validate_ranges(const config::CensorConfig& censor, const config::CensorConfig* stored = nullptr);

}  // namespace quorvel::censor
