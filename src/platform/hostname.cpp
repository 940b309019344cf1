/*
 * Walks a chain of name sources and returns the first value that passes one shared test, so an
 * unset, blank or badly encoded name falls through to the next source. The sources come in as a
 * struct of callables and a path, which lets a caller replace or leave out each of them.
 */
#include "platform/hostname.hpp"

#include <climits>
#include <cstdlib>

#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::platform {
namespace {

std::optional<std::string> usable(const std::optional<std::string>& candidate) {
  if (!candidate || !json::valid_utf8(*candidate)) return std::nullopt;
  const std::string_view trimmed = text::trim(*candidate);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

HostSources HostSources::process() {
  HostSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  s.system = []() -> std::optional<std::string> {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte of the zeroed buffer is held back, so a name cut to fit still ends in a NUL.
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  };
  return s;
}

std::string host_name(const HostSources& sources, std::string_view fallback) {
  // An empty function means the source is left out; calling it would throw.
  if (sources.env) {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
      if (auto name = usable(sources.env(variable))) return *name;
    }
  }
  if (!sources.file.empty()) {
    if (auto contents = files::read_all(sources.file)) {
      if (auto name = usable(*contents)) return *name;
    }
  }
  if (sources.system) {
    if (auto name = usable(sources.system())) return *name;
  }
  return std::string(fallback);
}

std::string host_name(std::string_view fallback) { return host_name(HostSources::process(), fallback); }

}  // namespace quorvel::platform
