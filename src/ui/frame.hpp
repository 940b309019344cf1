// What one frame of the window reads of the selected channel, taken once
// at its start and dropped at its end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"

namespace quorvel::ui {

struct Frame {
  std::shared_ptr<controller::Channel> channel;
  config::ChannelConfig record;
  bool encoder_running = false;
  bool decoder_running = false;
  bool delay_running = false;
  engine::Stats encoder;
  decoder::DecStats decoder;
  delay::DelayStats delay;
  std::optional<std::string> lock_reason;
  json::Value redundancy;
};

}  // namespace quorvel::ui
