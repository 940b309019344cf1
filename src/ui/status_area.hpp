// The central status area's drawing: each block's statistics in three
// columns and the event logs under them.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "decoder/decoder.hpp"
#include "delay/delay_stats.hpp"
#include "encoder/engine.hpp"

namespace quorvel::ui {

// The encoder's grids "in" and "enc", "clk" and "ts", "srt" and its last
// SRT error in red.
void stats_panel(const engine::Stats& s, const config::ChannelConfig& record);
// The decoder's grids "dsrt", "dts", "daud".
void decoder_stats(const decoder::DecStats& s);
// The delay's grids "dlin", "dlbuf", "dlout".
void delay_stats(const delay::DelayStats& s);
// An event log: one monospace line per entry, oldest first, at most
// `max_height` points high and held at the bottom while lines arrive.
void event_log(const char* id, const std::vector<std::string>& lines, float max_height);

}  // namespace quorvel::ui
