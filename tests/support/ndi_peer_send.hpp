// The sending end of the cross-process NDI tests: "ndi_peer send" run in a
// process of its own (tests/support/ndi_peer.cpp), ended through its
// standard input or by a kill.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::test {

// What the peer sends: pictures of width × height and audio blocks at
// `audio_rate` with `audio_channels`, one of each every `period_ms`.
struct PeerFormat {
  int period_ms = 10;
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  std::int32_t audio_rate = 48000;
  std::uint32_t audio_channels = 2;
};

class PeerSender {
 public:
  explicit PeerSender(const std::string& name, const PeerFormat& format = {}) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = {QUORVEL_NDI_PEER,
                                      "send",
                                      name,
                                      std::to_string(format.period_ms),
                                      std::to_string(format.width),
                                      std::to_string(format.height),
                                      std::to_string(format.audio_rate),
                                      std::to_string(format.audio_channels)};
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PeerSender() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  PeerSender(const PeerSender&) = delete;
  PeerSender& operator=(const PeerSender&) = delete;

  // Waits for the peer's "ready" line.
  bool ready() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) return false;
      if (c == '\n') return line == "ready";
      line += c;
    }
    return false;
  }

  // Ends the peer the way a crash would.
  void kill_hard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Asks the peer to stop and gives its exit code.
  int finish() {
    close(stdin_);
    stdin_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace quorvel::test
