/*
 * Stamps event-log lines with the UTC time of day, trims the log from its front and searches its
 * newest lines; nothing here locks, so threads sharing a log need a lock around these calls, as
 * `Cell::log` takes.
 */
#include "base/status.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quorvel::status {

std::string log_prefix(std::int64_t unix_seconds) {
  // Clamped first, since a negative remainder would print negative fields; 90061 leaves 3661,
  // giving "01:01:01 ".
  const std::int64_t day = std::max<std::int64_t>(unix_seconds, 0) % 86400;
  return fmt::format("{:02}:{:02}:{:02} ", day / 3600, day / 60 % 60, day % 60);
}

void append_log(std::vector<std::string>& lines, std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  lines.push_back(log_prefix(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + std::string(message));
  if (lines.size() > kLogLines) {
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - kLogLines));
  }
}

bool log_has(const std::vector<std::string>& lines, std::string_view needle, std::size_t last) {
  // The comparison keeps the unsigned subtraction from wrapping when `last` exceeds the size; 5
  // lines with `last` 2 start at index 3.
  const std::size_t from = lines.size() > last ? lines.size() - last : 0;
  return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                     [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

}  // namespace quorvel::status
