// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::text {

// Removes white space (in the Unicode sense) from both ends.
std::string_view trim(std::string_view s);

// True when nothing but white space remains after trimming.
inline bool blank(std::string_view s) { return trim(s).empty(); }

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// True when the two texts are equal with ASCII letter case ignored.
bool iequals(std::string_view a, std::string_view b);

// Control characters shown escaped, for logs that must not be given lines:
// "\n", "\r", "\t", others as "\xNN", U+0080..U+009F as "\uNNNN";
// everything else as it is.
std::string escape_controls(std::string_view s);

// A peer's text made fit for a log line or a message: ill-formed UTF-8
// replaced, control characters escaped, at most `chars` characters shown
// (an escape counts as the characters it shows). Only the first bytes of a
// huge text are read.
std::string readable(std::string_view s, std::size_t chars = std::string::npos);

// The longest quote of a caller's or a peer's text in a refusal, an audit
// entry or a log line, in characters.
inline constexpr std::size_t kQuoteChars = 120;
// A caller's text as a refusal quotes it: `readable`, cut to kQuoteChars.
inline std::string excerpt(std::string_view s) { return readable(s, kQuoteChars); }

// A comma-separated list: split at commas, items trimmed, empty items dropped.
std::vector<std::string> split_list(std::string_view s);

// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The items joined by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Each byte as two lower-case hexadecimal digits.
std::string lower_hex(std::string_view bytes);

// A number for people to read in messages and audit details: the fewest
// digits that read back as the same double, written out in full without an
// exponent and without a decimal point when whole: 7 as "7", 7.5 as "7.5",
// 1e-05 as "0.00001", 1e16 as "10000000000000000". NaN and the infinities
// read "nan", "inf" and "-inf". (The document's own number layout is
// json::format_double.)
std::string decimal(double value);

}  // namespace quorvel::text
