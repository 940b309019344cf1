// Base64 after RFC 4648: the standard alphabet with "=" padding (SCTE-104 in
// NDI metadata, password hashes, basic credentials) and the URL-safe
// alphabet without padding (session ids, tokens, secrets).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base64 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Standard alphabet, padded to a multiple of four characters.
std::string encode(ByteView data);

// Standard alphabet with correct padding and nothing else (no white space):
// anything else gives nothing.
std::optional<Bytes> decode(std::string_view text);

// URL-safe alphabet ("-" and "_" for "+" and "/"), no padding.
std::string encode_url(ByteView data);

// URL-safe alphabet without padding; a length that no encoding has (one
// character past a multiple of four), a "=" or any other character gives
// nothing.
std::optional<Bytes> decode_url(std::string_view text);

}  // namespace quorvel::base64
