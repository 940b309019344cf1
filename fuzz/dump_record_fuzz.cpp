// libFuzzer target over the dump record reader: the ".json" file beside
// each clip, read back by the clip listing. Whatever the bytes, the reader
// must not crash; a record it accepts came from text without a NUL byte,
// and writes back to a file that reads to the same record.
//
// Built and run by scripts/fuzz (target "dump_record").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"
#include "delay/clip.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto record = clip::read_record(bytes);
  if (!record) return 0;
  if (bytes.find('\0') != std::string_view::npos) std::abort();
  const auto again = clip::read_record(record::to_text(*record, json::Layout::pretty));
  // A float of the record is kept as written; NaN cannot be written as JSON,
  // and the reader never produces one.
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
