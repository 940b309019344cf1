// The receiving end of the cross-process NDI tests: "ndi_peer recv" run in a
// process of its own (tests/support/ndi_peer.cpp), and what it printed.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace quorvel::test {

// What the peer saw, frame by frame.
struct PeerSeen {
  struct Video {
    std::uint32_t width = 0, height = 0;
    std::int32_t fps_n = 0, fps_d = 0;
    std::optional<std::uint16_t> counter;  // the test source's stripe
    std::chrono::steady_clock::time_point at;  // arrival at the peer (one clock for the host)
    std::int64_t stamp = 0;  // when its sender sent it: 100 ns of the system clock
  };
  struct Audio {
    std::int32_t rate = 0;
    std::uint32_t channels = 0;
    std::size_t samples = 0;  // per channel
  };
  std::vector<Video> video;
  std::vector<Audio> audio;
  // Frames the runtime counted as lost to the peer itself, which fell
  // behind: gaps of its own, not of the sender's.
  std::uint64_t lost_video = 0, lost_audio = 0;
  bool ended = false;  // the peer printed "end"
  int exit_code = -1;  // -1 when it had to be killed

  // The counter values skipped between consecutive readable pictures (a
  // repeat or a step back skips none).
  std::uint64_t missing_counters() const {
    std::uint64_t missing = 0;
    for (std::size_t i = 1; i < video.size(); ++i) {
      if (!video[i - 1].counter || !video[i].counter) continue;
      const auto step = static_cast<std::uint16_t>(*video[i].counter - *video[i - 1].counter);
      if (step >= 1 && step < 0x8000) missing += step - 1u;
    }
    return missing;
  }
};

// Receives `source` for `seconds` from its first picture in another process.
class PeerReceiver {
 public:
  PeerReceiver(const std::string& source, int seconds)
      : out_(dir_ / "peer.txt"), peer_({QUORVEL_NDI_PEER, "recv", source, std::to_string(seconds)}, out_) {}

  // Waits at most `limit` for the peer to finish (then kills it) and reads
  // what it printed.
  PeerSeen wait(std::chrono::milliseconds limit) {
    PeerSeen seen;
    seen.exit_code = peer_.wait_for(limit);
    peer_.kill(SIGKILL);
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "video") {
        PeerSeen::Video v;
        std::string rate, counter;
        long long at_us = 0, stamp = 0;
        words >> v.width >> v.height >> rate >> counter >> at_us >> stamp;
        v.at = std::chrono::steady_clock::time_point(std::chrono::microseconds(at_us));
        v.stamp = stamp;
        std::sscanf(rate.c_str(), "%d/%d", &v.fps_n, &v.fps_d);
        if (counter != "-" && !counter.empty()) v.counter = static_cast<std::uint16_t>(std::stoul(counter));
        seen.video.push_back(v);
      } else if (kind == "audio") {
        PeerSeen::Audio a;
        words >> a.rate >> a.channels >> a.samples;
        seen.audio.push_back(a);
      } else if (kind == "lost") {
        words >> seen.lost_video >> seen.lost_audio;
      } else if (kind == "end") {
        seen.ended = true;
      }
    }
    return seen;
  }

 private:
  TempDir dir_;
  std::string out_;
  Child peer_;
};

}  // namespace quorvel::test
