// Reads any text as a configuration document: the JSON parser, then the
// document reader with its migration. A document that reads must write back
// to a value that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // the reader notes migrated documents
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto config = config::Config::from_value(*value);
  if (!config) return 0;
  const auto again = config::Config::from_value(config->to_value());
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
