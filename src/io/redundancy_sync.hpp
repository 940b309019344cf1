// What both ends of configuration sync agree on: the digest that names a
// version of the configuration, and the check of the shared token.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace quorvel::redundancy {

// The sync answer's "schema".
inline constexpr std::uint64_t kSyncSchema = 1;

// SHA-256 of the document's compact JSON (members in the record's own
// order, not sorted) as 64 lower-case hexadecimal digits.
std::string digest_of(const config::Config& document);

// Whether the presented token is the configured one: never when the
// configured token is empty; otherwise equal length and every byte equal,
// compared over all bytes whatever they hold.
bool token_matches(std::string_view given, std::string_view expected);

}  // namespace quorvel::redundancy
