#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <spdlog/spdlog.h>

#include "base/thread.hpp"

namespace quorvel::platform {

void raise_on_termination(std::shared_ptr<std::atomic<bool>> stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto watcher = thread::spawn("signals", [set, stop = std::move(stop)] {
    int signal = 0;
    sigwait(&set, &signal);  // a failed wait raises the flag all the same
    stop->store(true);
  });
  if (watcher) {
    watcher->detach();  // ends with the process
  } else {
    spdlog::error("{}", watcher.error().full());
  }
}

}  // namespace quorvel::platform
