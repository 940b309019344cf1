// The console's interrupt (ctrl-c, SIGINT), and for the long-running modes
// the service manager's SIGTERM, turned into a stop flag: the headless loop,
// the service and the test sender end on it.
#pragma once

#include <atomic>

#include <signal.h>

namespace quorvel::ctrlc {

enum class Signals { Interrupt, InterruptAndTerminate };

// While it exists, the signals set `stop` (again on every further one)
// instead of ending the process; the previous handling comes back when it
// goes. A handler rather than a waiting thread, so it holds whichever thread
// the signal lands on and whenever the other threads were started. One at a
// time per process: a second one replaces the first's flag until it goes
// itself. `stop` must outlive it.
class Watch {
 public:
  explicit Watch(std::atomic<bool>& stop, Signals which = Signals::Interrupt);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  std::atomic<bool>* previous_flag_;
  bool installed_int_ = false;
  bool installed_term_ = false;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace quorvel::ctrlc
