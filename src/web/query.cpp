/*
 * Splits a raw query into decoded pairs and reads single values as flags, numbers or text. Each
 * reader returns nothing on success and a reason on failure, and writes its result only on
 * success; the header's record reader puts the key before that reason and passes it to the 400
 * reply made here.
 */
#include "web/query.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "auth/auth_header.hpp"
#include "base/text.hpp"

namespace quorvel::web {

namespace {

// Plus signs must become spaces before the escapes are decoded, or an escaped plus would be lost:
// "a+b%2Bc" gives "a b+c".
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return auth::percent_decode(spaced);
}

template <class F>
std::optional<std::string> read_float(std::string_view text, F& out) {
  if (text.empty()) return "cannot parse float from empty string";
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no leading "+". A second sign, as in
  // "+-1", then fails the check on the first character.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const std::string word = text::ascii_lower(digits);
  F value{};
  if (word == "inf" || word == "infinity") {
    value = std::numeric_limits<F>::infinity();
  } else if (word == "nan") {
    value = std::numeric_limits<F>::quiet_NaN();
  } else {
    // Digits with at most one point and an optional exponent; no hex.
    const bool plain = !digits.empty() && (std::isdigit(static_cast<unsigned char>(digits.front())) != 0 ||
                                           digits.front() == '.');
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                           std::chars_format::general);
    const bool whole = end == digits.data() + digits.size();
    // The first-character check matters because from_chars would itself take forms such as
    // "nan(1)".
    if (!plain || !whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return "invalid float literal";
    }
    // from_chars leaves the value unset here without telling which way it went, so strtod decides:
    // for a double "1e400" becomes infinity and "1e-400" zero.
    if (ec == std::errc::result_out_of_range) {
      // Too large reads as infinity, too small as zero.
      value = std::abs(std::strtod(std::string(digits).c_str(), nullptr)) > 1.0 ? std::numeric_limits<F>::infinity()
                                                                                : F{0};
    }
  }
  out = negative ? -value : value;
  return std::nullopt;
}

}  // namespace

// Read by hand: Boost.URL refuses a whole query over one stray "%", keeps
// bytes that are no UTF-8 and returns empty pieces; a form reader does none.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  // An empty piece is skipped only after `start` has moved on, so "a=1&&b" gives ("a","1") and
  // ("b","").
  for (std::size_t start = 0; start <= raw.size();) {
    const std::size_t end = std::min(raw.find('&', start), raw.size());
    const std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Split before decoding, so an escaped "=" stays inside its key; "a=b=c" gives "a" and "b=c".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> read_query_value(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return "provided string was not `true` or `false`";
  }
  return std::nullopt;
}

std::optional<std::string> read_query_value(std::string_view text, double& out) { return read_float(text, out); }
std::optional<std::string> read_query_value(std::string_view text, float& out) { return read_float(text, out); }

std::optional<std::string> read_query_value(std::string_view text, std::string& out) {
  out = std::string(text);
  return std::nullopt;
}

// A negative result sets only `as_signed`; any other sets both, and an unsigned caller must take
// `as_unsigned`, which alone holds values above the signed range. For unsigned types "-" is no
// sign, so "-1" fails as an invalid digit.
std::optional<std::string> read_query_integer(std::string_view text, bool is_signed, std::int64_t min,
                                              std::uint64_t max, std::int64_t& as_signed,
                                              std::uint64_t& as_unsigned) {
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || (is_signed && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "invalid digit found in string";
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. The scan goes on after an overflow so that
    // a later stray character is still reported as an invalid digit.
    if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + d;
  }
  if (negative) {
    // Adding 1 first avoids negating the smallest 64-bit value, which would overflow. For min -128
    // this is 127 + 1 = 128, so "-128" reads and "-129" is too small.
    const auto limit = static_cast<std::uint64_t>(-(min + 1)) + 1;  // |min|
    if (overflow || magnitude > limit) return "number too small to fit in target type";
    as_signed = magnitude == limit ? min : -static_cast<std::int64_t>(magnitude);
    return std::nullopt;
  }
  if (overflow || magnitude > max) return "number too large to fit in target type";
  as_unsigned = magnitude;
  as_signed = static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

Reply bad_query(std::string_view what) { return text_reply(400, std::string(kBadQuery) + ": " + std::string(what)); }

}  // namespace quorvel::web
