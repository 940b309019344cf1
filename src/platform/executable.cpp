/*
 * Reads the link the kernel keeps at /proc/self/exe and turns a failure or an empty target into
 * nullopt.
 */
#include "platform/executable.hpp"

#include <filesystem>
#include <system_error>

namespace quorvel::platform {

std::optional<std::string> executable_path() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

}  // namespace quorvel::platform
