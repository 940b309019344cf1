// libFuzzer target over the strict JSON reader that every stored document
// goes through (configuration, dump records, redundancy state), in both of
// its key rules. Whatever the bytes, the reader must not crash; what it
// accepts holds no NUL byte and nothing after the value, reads the same
// under both rules when no key repeats, and reads back to the same value
// once written.
//
// Built and run by scripts/fuzz (target "json").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto last = json::parse(text, {json::DuplicateKeys::keep_last});
  const auto strict = json::parse(text, {json::DuplicateKeys::refuse});
  if (strict && !last) std::abort();  // refusing repeats only ever refuses more
  if (!last) return 0;
  if (text.find('\0') != std::string_view::npos) std::abort();
  if (strict && !json::same(*strict, *last)) std::abort();
  for (const auto layout : {json::Layout::compact, json::Layout::pretty}) {
    const auto again = json::parse(json::to_text(*last, layout), {json::DuplicateKeys::refuse});
    if (!again || !json::same(*again, *last)) std::abort();
  }
  return 0;
}
