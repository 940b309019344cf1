// Alarms and their notifications: the address lists of the e-mail and
// webhook settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::alarms {

// The webhook URLs of `webhooks.urls`: cut at every comma, each piece
// trimmed, empty pieces dropped, order kept.
std::vector<std::string> webhook_urls(std::string_view urls);

// The mail recipients of `email.to`: cut at every comma, each piece trimmed,
// pieces without "@" (empty ones with them) dropped, order kept.
std::vector<std::string> recipients(std::string_view to);

}  // namespace quorvel::alarms
