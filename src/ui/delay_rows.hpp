// The delay settings page's row models and list steps, as pure functions:
// the new rows its add buttons append, the route's sender text, the
// channel list's texts and where the selection goes after a removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "control/controller.hpp"

namespace quorvel::ui {

// The row a list's remove button marked, taken out once every row is
// drawn; none is marked afterwards. An index past the end takes nothing.
template <class T>
void take_marked(std::vector<T>& list, std::optional<std::size_t>& marked) {
  if (marked && *marked < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*marked));
  marked.reset();
}

// New rows, named from the list's length before the append plus one.
config::DataReceiverCfg new_receiver(std::size_t count);
config::DataSenderCfg new_sender(std::size_t count);
// A route from the first receiver (none: an empty receiver) on channel 1.
config::DataRouteCfg new_route(std::size_t count, const std::vector<config::DataReceiverCfg>& receivers);

// A route's senders as one line of text, and back: split at commas, each
// name trimmed, empty names dropped, order and duplicates kept.
std::string senders_text(const std::vector<std::string>& sends);
std::vector<std::string> senders_from(std::string_view text);

// One entry of a source picker: what it shows and what it stores.
struct SourceEntry {
  std::string label;
  std::string value;
  bool operator==(const SourceEntry&) const = default;
};
// A source picker's entries: with `with_decoder` first the channel's own
// decoded output, then the found NDI sources in the order found.
std::vector<SourceEntry> source_entries(const std::vector<std::string>& sources, bool with_decoder);

// The channel list's capacity line.
std::string capacity_line(const controller::Capacity& c);
// A channel row's "delay out "{}"".
std::string delay_out_label(std::string_view ndi_name);
// A channel row offers Remove only while another channel would remain.
inline bool removable(std::size_t channels) { return channels >= 2; }
// The selection once `removed` is gone from `now`: kept unless it was the
// removed channel, else the first channel (1 when none is left).
std::uint32_t selection_after_removal(const config::Config& now, std::uint32_t selected, std::uint32_t removed);

}  // namespace quorvel::ui
