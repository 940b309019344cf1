/*
 * Translates the reference clock setting between its JSON form, its configuration word and its log
 * word. Both accepted JSON shapes go through `from_name`, and writing goes through `name`, so a
 * written value reads back as the same reference.
 */
#include "config/clock_ref.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvel::clock {
namespace {

constexpr const char* kExpected = "`monotonic` or `system`";

// On an unknown word `out` is left untouched.
result::Status from_name(const std::string& word, Reference& out) {
  if (word == "monotonic") {
    out = Reference::monotonic;
  } else if (word == "system") {
    out = Reference::system;
  } else {
    return result::Error(fmt::format("unknown variant `{}`, expected {}", text::excerpt(word), kExpected));
  }
  return result::ok();
}

}  // namespace

const char* name(Reference reference) {
  return reference == Reference::system ? "system" : "monotonic";
}

result::Status read_json(const json::Value& value, Reference& out) {
  if (value.is_string()) return from_name(value.get<std::string>(), out);
  if (value.is_object()) {
    if (value.size() != 1) return json::invalid_value(value, "map with a single key");
    const auto member = value.begin();
    // Read into a local first, so `out` keeps its old value when the name is known but its member
    // is not null, as in {"system": 5}.
    Reference r;
    if (auto s = from_name(member.key(), r); !s) return s;
    if (!member.value().is_null()) return json::invalid_type(member.value(), "unit variant");
    out = r;
    return result::ok();
  }
  return json::invalid_type(value, "string or map");
}

void write_json(json::Sink& sink, Reference reference) { sink.string(name(reference)); }

const char* display_name(Reference reference) {
  return reference == Reference::system ? "System" : "Monotonic";
}

}  // namespace quorvel::clock

