/*
 * Picks credentials out of request header text without keeping any state. Basic credentials are
 * decoded from base64, checked as UTF-8, split, and only then percent-decoded; malformed input
 * gives nothing instead of an error.
 */
#include "auth/auth_header.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::auth {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  for (std::size_t start = 0; start <= header.size();) {
    const std::size_t end = std::min(header.find(';', start), header.size());
    const std::string_view piece = text::trim(header.substr(start, end - start));
    // The size test comes first so that the index of "=" is within the piece. An empty value, as
    // in "b=", is still a match.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
    // Steps past the ";". After the last piece this is size + 1, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> basic(std::string_view header) {
  constexpr std::string_view kBasic = "Basic ";
  if (!header.starts_with(kBasic)) return std::nullopt;
  const auto bytes = base64::decode(text::trim(header.substr(kBasic.size())));
  if (!bytes) return std::nullopt;
  const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!json::valid_utf8(decoded)) return std::nullopt;
  // Splitting before percent-decoding lets an id contain a colon: "a%3Ab:c" gives "a:b" and "c".
  // Later colons belong to the secret.
  const std::size_t colon = decoded.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{percent_decode(decoded.substr(0, colon)), percent_decode(decoded.substr(colon + 1))};
}

std::string percent_decode(std::string_view text) { return text::lossy_utf8(percent_bytes(text)); }

std::string percent_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = hex_digit(text[i + 1]);
      lo = hex_digit(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      bytes += static_cast<char>(hi * 16 + lo);
      // Skips both digits, so output is not decoded again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

}  // namespace quorvel::auth
