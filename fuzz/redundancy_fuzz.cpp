// libFuzzer target over the redundancy state reader ("redundancy-state.json",
// read at start-up to decide whether a backup is in takeover). Whatever the
// bytes, the reader must not crash; a state it accepts came from text
// without a NUL byte and without a repeated key, and writes back to a file
// that reads to the same state.
//
// Built and run by scripts/fuzz (target "redundancy").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "io/redundancy.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto state = redundancy::read_persisted(bytes);
  if (!state) return 0;
  if (bytes.find('\0') != std::string_view::npos) std::abort();
  if (!json::parse(bytes, {json::DuplicateKeys::refuse})) std::abort();
  const auto again = redundancy::read_persisted(redundancy::persisted_text(*state));
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
