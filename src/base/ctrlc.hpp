// The console's interrupt (ctrl-c, SIGINT) turned into a stop flag, for the
// run modes that end on it: the headless loop and the test sender.
#pragma once

#include <atomic>

namespace quorvel::ctrlc {

// While it exists, SIGINT sets `stop` (again on every further ctrl-c)
// instead of ending the process; the previous handling comes back when it
// goes. One at a time per process: a second one replaces the first's flag
// until it goes itself. `stop` must outlive it.
class Watch {
 public:
  explicit Watch(std::atomic<bool>& stop);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  std::atomic<bool>* previous_flag_;
  bool installed_ = false;
};

}  // namespace quorvel::ctrlc
