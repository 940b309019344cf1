// The texts of the side panel's process-wide sections (alarms and their
// test sends, web and access, GPIO, the configuration store), as pure
// functions of what a frame reads; `ui::App` draws them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "io/gpio_status.hpp"
#include "ui/app.hpp"
#include "ui/texts.hpp"

namespace quorvel::ui {

// The GPIO status dot's colours, and the store's success line.
inline constexpr Colour kDotGrey{110, 118, 129};
inline constexpr Colour kDotGreen{52, 211, 153};
inline constexpr Colour kDotRed{248, 113, 113};
inline constexpr Colour kStoreGreen{52, 211, 153};

// The message line of a test e-mail: "test email sent to {n} recipient(s)"
// or "test email failed: {error}".
std::string email_test_message(const result::Result<std::size_t>& sent);
// The message line of a test webhook: the failures as "{url}: {error}"
// joined by "; ", or "test webhook accepted by {n} endpoint(s)".
std::string webhook_test_message(const WebhookAnswers& answers);

// The access grid's users line, from the live user list.
std::string users_line(const std::vector<config::UserRec>& users);

// The GPIO status row: its text and the dot's colour.
Badge gpio_state(const gpio::Status& status);
// The GPIO counters on one line: rows configured, then commands, refusals,
// lamp writes and connects.
std::string gpio_counters(const gpio::Status& status);
// Each pin row as "{kind}{port} {state}", joined by three spaces.
std::string gpio_pins(const std::vector<gpio::PinRow>& pins);

// A history row's label: "{at}  {origin}  {actor}".
std::string history_label(const store::HistoryEntry& entry);

}  // namespace quorvel::ui
