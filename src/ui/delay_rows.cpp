/*
 * Every function here works from its arguments alone and keeps no state, so the caller does the
 * append, the store and the drawing. senders_text and senders_from form a pair that carries a
 * route's senders into an editable line and back into the stored list.
 */
#include "ui/delay_rows.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvel::ui {

config::DataReceiverCfg new_receiver(std::size_t count) {
  config::DataReceiverCfg r;
  r.name = fmt::format("in{}", count + 1);
  r.framing = "lines";
  r.port = 9710;
  return r;
}

config::DataSenderCfg new_sender(std::size_t count) {
  config::DataSenderCfg s;
  s.name = fmt::format("out{}", count + 1);
  s.kind = "tcp_client";
  s.host = "127.0.0.1";
  s.port = 9720;
  s.append_newline = true;
  s.enabled = true;
  return s;
}

config::DataRouteCfg new_route(std::size_t count, const std::vector<config::DataReceiverCfg>& receivers) {
  config::DataRouteCfg r;
  r.name = fmt::format("route{}", count + 1);
  // front() on an empty vector is undefined, hence the empty check first.
  r.receiver = receivers.empty() ? std::string() : receivers.front().name;
  r.channel = 1;
  r.delayed = true;
  r.enabled = true;
  return r;
}

std::string senders_text(const std::vector<std::string>& sends) { return text::join(sends, ","); }

std::vector<std::string> senders_from(std::string_view line) { return text::split_list(line); }

std::vector<SourceEntry> source_entries(const std::vector<std::string>& sources, bool with_decoder) {
  std::vector<SourceEntry> entries;
  // The label is for reading only; what gets stored is the bare word decoder.
  if (with_decoder) entries.push_back({"decoder (this app's decoded output, no NDI hop)", "decoder"});
  for (const std::string& name : sources) entries.push_back({name, name});
  return entries;
}

std::string capacity_line(const controller::Capacity& c) {
  // A cap of 0 means no cap, so the line says so instead of naming a limit of 0 MB.
  const std::string cap = c.max_memory_mb != 0 ? fmt::format(" of the {} MB process cap", c.max_memory_mb)
                                               : std::string(" (no process cap set)");
  return fmt::format("{} channel(s), {} with a delay running — holding {:.1f} s / {:.0f} MB; configured ceiling {} MB{}",
                     c.channels, c.running, c.buffered_s, c.memory_mb, c.configured_memory_mb, cap);
}

std::string delay_out_label(std::string_view ndi_name) { return fmt::format("delay out \"{}\"", ndi_name); }

std::uint32_t selection_after_removal(const config::Config& now, std::uint32_t selected, std::uint32_t removed) {
  if (selected != removed) return selected;
  // `now` must already lack the removed channel, or its own id could come back: with 1 selected
  // and removed from 1, 2, 3, the result is 2.
  return now.channels.empty() ? 1 : now.channels.front().id;
}

}  // namespace quorvel::ui
