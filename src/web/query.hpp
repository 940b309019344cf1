// The one reader of URL queries into small records. The query is form
// decoded ("&" between pieces, the first "=" between key and value, "+" as
// space, percent escapes); keys match exactly; unknown keys are ignored; a
// known key given twice is refused. Refusals are 400 in plain text:
// "Failed to deserialize query string: " then "{key}: {reason}" for a value
// that does not read, "duplicate field `{key}`" or "missing field `{key}`".
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "web/reply.hpp"
#include "web/route.hpp"

namespace quorvel::web {

inline constexpr std::string_view kBadQuery = "Failed to deserialize query string";

// The query's (key, value) pairs, decoded, in order; pieces without "="
// have an empty value, empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw);

// The readers of one value; a reason on failure.
std::optional<std::string> read_query_value(std::string_view text, bool& out);
std::optional<std::string> read_query_value(std::string_view text, double& out);
std::optional<std::string> read_query_value(std::string_view text, float& out);
std::optional<std::string> read_query_value(std::string_view text, std::string& out);
std::optional<std::string> read_query_integer(std::string_view text, bool is_signed, std::int64_t min,
                                              std::uint64_t max, std::int64_t& as_signed, std::uint64_t& as_unsigned);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
std::optional<std::string> read_query_value(std::string_view text, I& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  auto reason = read_query_integer(text, std::is_signed_v<I>, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                                   static_cast<std::uint64_t>(std::numeric_limits<I>::max()), s, u);
  if (!reason) out = std::is_signed_v<I> ? static_cast<I>(s) : static_cast<I>(u);
  return reason;
}

template <class T>
std::optional<std::string> read_query_value(std::string_view text, std::optional<T>& out) {
  T value{};
  auto reason = read_query_value(text, value);
  if (!reason) out = std::move(value);
  return reason;
}

// One key of a query record Q.
template <class Q>
struct QueryField {
  std::string key;
  std::function<std::optional<std::string>(std::string_view, Q&)> read;
  bool required = false;
};

template <class Q, class M>
QueryField<Q> query_field(std::string key, M Q::*member, bool required = false) {
  return QueryField<Q>{std::move(key),
                       [member](std::string_view text, Q& q) { return read_query_value(text, q.*member); }, required};
}

// The keys of a query record; absent keys keep the record's defaults.
template <class Q>
using QueryTable = std::vector<QueryField<Q>>;

// The 400 of a query that does not read.
Reply bad_query(std::string_view what);

template <class Q>
std::variant<Q, Reply> read_query(std::string_view raw, const QueryTable<Q>& table) {
  Q out{};
  std::vector<bool> seen(table.size(), false);
  for (const auto& [key, value] : query_pairs(raw)) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].key != key) continue;
      if (seen[i]) return bad_query("duplicate field `" + key + "`");
      seen[i] = true;
      if (auto reason = table[i].read(value, out)) return bad_query(key + ": " + *reason);
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].required && !seen[i]) return bad_query("missing field `" + table[i].key + "`");
  }
  return out;
}

template <class Q>
std::variant<Q, Reply> read_query(const Request& request, const QueryTable<Q>& table) {
  return read_query(request.query, table);
}

}  // namespace quorvel::web
