// The delay settings page's sub-forms: each fills the grid or draws the
// rows that `App::delay_panel` opens for it, editing the record it is given
// in place (nothing here saves or validates).
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace quorvel::ui {

// Rows of the grid "dlycensor".
void censor_panel(config::CensorConfig& censor);
// The day-parts that censor by themselves, with "Add censor daypart".
void censor_dayparts(config::CensorConfig& censor);
// Rows of the grid "scte".
void scte_panel(config::ScteConfig& scte);
// Rows of the grid "dlymaint".
void maintain_panel(config::MaintainConfig& maintain);
// Rows of the grid "clipscfg".
void clips_panel(config::ClipsConfig& clips);
// Rows of the grid "dlyfill".
void fill_panel(config::FillConfig& fill, const std::vector<std::string>& sources);
// The fill day-part blocks, each with its own fill set, with "Add daypart".
void fill_dayparts(config::FillConfig& fill, const std::vector<std::string>& sources);
// The "Video fill" and "Audio fill" rows of one fill set in the grid being
// filled; `salt` keeps the combo boxes of different sets apart.
void fill_set_rows(const std::string& salt, config::FillSet& set, const std::vector<std::string>& sources);
// The data channels: the run switch and the receiver, sender and route
// lists with their add buttons.
void data_panel(config::DataConfig& data);

// The narrow "…" picker beside a source field: the found NDI sources (and,
// with `with_decoder`, first the channel's own decoded output); choosing
// one replaces the whole of `target`.
void source_picker(const char* id, std::string& target, const std::vector<std::string>& sources, bool with_decoder);

}  // namespace quorvel::ui
