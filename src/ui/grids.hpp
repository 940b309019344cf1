// The central status area's grids: the rows of each grid, label, value and
// colour, as pure functions of a statistics snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "decoder/decoder.hpp"
#include "delay/delay_stats.hpp"
#include "encoder/engine.hpp"
#include "media/audio_proc.hpp"
#include "ui/texts.hpp"

namespace quorvel::ui {

// The loudness rows that close the encoder's "Encode" and the delay's input
// grid: the processing text ("off" when empty), the readings ("—" at -100
// LUFS or below), the true peak amber above -1 dBTP, and the gain reduction
// only while it is above 0.05 dB.
std::vector<Row> loudness_rows(const audio_proc::Loudness& l, const std::string& processing);

// The decoder's badge in the channel row.
Badge dec_badge(const decoder::DecStats& s, bool running);

// The encoder's grids; the transport stream and SRT link grids also read
// the channel's working record.
std::vector<Row> encoder_input_rows(const engine::Stats& s);
std::vector<Row> encoder_encode_rows(const engine::Stats& s);
std::vector<Row> encoder_clock_rows(const engine::Stats& s);
std::vector<Row> encoder_ts_rows(const engine::Stats& s, const config::ChannelConfig& record);
std::vector<Row> encoder_srt_rows(const engine::Stats& s, const config::ChannelConfig& record);

// The decoder's grids: SRT input; programme, transport and video; audio and
// the NDI output.
std::vector<Row> decoder_srt_rows(const decoder::DecStats& s);
std::vector<Row> decoder_ts_rows(const decoder::DecStats& s);
std::vector<Row> decoder_audio_rows(const decoder::DecStats& s);

// The delay's grids: input, buffer, output.
std::vector<Row> delay_input_rows(const delay::DelayStats& s);
std::vector<Row> delay_buffer_rows(const delay::DelayStats& s);
std::vector<Row> delay_output_rows(const delay::DelayStats& s);

}  // namespace quorvel::ui
