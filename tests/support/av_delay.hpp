// A delay on which a test judges sound against pictures: black fill (on a
// rollout too), and a censor that silences the sound and slates the picture
// from the moment it is pressed, so that what an operator's action covers
// is plain to see and hear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "delay/delay.hpp"

namespace quorvel::test {

inline delay::StartSettings av_delay(const std::string& source, const std::string& name, double depth_s,
                                     std::uint32_t max_memory_mb, std::uint32_t fade_ms) {
  delay::StartSettings d;
  d.channel = 1;
  d.delay.source = source;
  d.delay.ndi_name = name;
  d.delay.depth_s = depth_s;
  d.delay.max_memory_mb = max_memory_mb;
  d.delay.fade_ms = fade_ms;
  d.delay.fill.set.video = "black";
  d.delay.fill.rollout_fill = true;
  d.delay.censor.audio = "silence";
  d.delay.censor.video_mode = "slate";
  d.delay.censor.pre_ms = 0;
  d.stats = std::make_shared<delay::SharedDelayStats>();
  return d;
}

}  // namespace quorvel::test
