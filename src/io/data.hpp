// Automation data channels: the texts that receivers and senders write.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::data {

// The bytes a configured or typed text stands for: "\\" a backslash, "\n" a
// line feed, "\r" a carriage return, "\t" a tab, "\0" a NUL byte; a backslash
// before any other character, or at the very end, stays as written.
std::string unescape(std::string_view text);

}  // namespace quorvel::data
