// Process and thread priority. The process takes the nice value of its
// configured word once at start-up, and so does its session's scheduling
// group where the kernel groups sessions (otherwise the nice value would
// order only the session's own threads, not lift them above other
// programs); time-critical media threads (pacer, test source, delay and
// decoder outputs) raise themselves to SCHED_FIFO where the system permits
// it, else to the lowest nice value the process may take; the encoders and
// the capture that feeds them take that lowest nice value. Nothing fails
// when the system refuses: the outcome is text.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::prio {

// "normal" leaves the process alone, "realtime" asks for nice -20 and any
// other word for nice -10. Records the outcome as the report.
void raise_process(std::string_view word);

// Raises the calling thread; gives what was applied.
std::string raise_thread_realtime();

// Gives the calling thread the lowest nice value it may take, without real
// time: "thread nice N".
std::string raise_thread_nice();

// The last report of `raise_process`, empty before its first call.
std::string report();

// While it lives, a real-time calling thread runs at ordinary priority
// (SCHED_OTHER at its nice value); its real-time priority comes back when
// it goes. For work on a real-time thread that may take long and need not
// be on time, such as faulting in fresh memory: at real time it would keep
// a processor from every ordinary thread for as long as it takes. A thread
// that is not real time is left as it is.
class Ordinary {
 public:
  Ordinary();
  ~Ordinary();
  Ordinary(const Ordinary&) = delete;
  Ordinary& operator=(const Ordinary&) = delete;

 private:
  int policy_ = -1;  // the real-time policy to go back to; -1: none
  int priority_ = 0;
};

}  // namespace quorvel::prio
