/*
 * Splits both address settings with the same list splitter, after which the mail recipients alone
 * are filtered for an "@".
 */
#include "config/notify_addresses.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quorvel::alarms {

std::vector<std::string> webhook_urls(std::string_view urls) { return text::split_list(urls); }

std::vector<std::string> recipients(std::string_view to) {
  std::vector<std::string> out = text::split_list(to);
  std::erase_if(out, [](const std::string& piece) { return piece.find('@') == std::string::npos; });
  return out;
}

}  // namespace quorvel::alarms
