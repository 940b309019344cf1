// The receiving end of the cross-process NDI tests: "ndi_peer recv" run in a
// process of its own (tests/ndi_peer.cpp), and what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace quorvel::test {

// What the peer saw, frame by frame.
struct PeerSeen {
  struct Video {
    std::uint32_t width = 0, height = 0;
    std::int32_t fps_n = 0, fps_d = 0;
    std::optional<std::uint16_t> counter;  // the test source's stripe
  };
  struct Audio {
    std::int32_t rate = 0;
    std::uint32_t channels = 0;
    std::size_t samples = 0;  // per channel
  };
  std::vector<Video> video;
  std::vector<Audio> audio;
  bool ended = false;  // the peer printed "end"
  int exit_code = -1;  // -1 when it had to be killed
};

// Receives `source` for `seconds` from its first picture in another process.
class PeerReceiver {
 public:
  PeerReceiver(const std::string& source, int seconds) : out_(dir_ / "peer.txt") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(out, 1);
      dup2(null, 2);
      const std::string count = std::to_string(seconds);
      execl(QUORVEL_NDI_PEER, QUORVEL_NDI_PEER, "recv", source.c_str(), count.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PeerReceiver() { end(); }
  PeerReceiver(const PeerReceiver&) = delete;
  PeerReceiver& operator=(const PeerReceiver&) = delete;

  // Waits at most `limit` for the peer to finish (then kills it) and reads
  // what it printed.
  PeerSeen wait(std::chrono::milliseconds limit) {
    PeerSeen seen;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        seen.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end();
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "video") {
        PeerSeen::Video v;
        std::string rate, counter;
        words >> v.width >> v.height >> rate >> counter;
        std::sscanf(rate.c_str(), "%d/%d", &v.fps_n, &v.fps_d);
        if (counter != "-" && !counter.empty()) v.counter = static_cast<std::uint16_t>(std::stoul(counter));
        seen.video.push_back(v);
      } else if (kind == "audio") {
        PeerSeen::Audio a;
        words >> a.rate >> a.channels >> a.samples;
        seen.audio.push_back(a);
      } else if (kind == "end") {
        seen.ended = true;
      }
    }
    return seen;
  }

 private:
  void end() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it has not made its own group yet
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  TempDir dir_;
  std::string out_;
  pid_t pid_ = -1;
};

}  // namespace quorvel::test
