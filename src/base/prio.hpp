// Process and thread priority. The process takes the nice value of its
// configured word once at start-up; time-critical media threads (pacer, test
// source, delay and decoder outputs) raise themselves to SCHED_FIFO where
// the system permits it, else to the lowest nice value the process may take.
// Nothing fails when the system refuses: the outcome is text.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::prio {

// "normal" leaves the process alone, "realtime" asks for nice -20 and any
// other word for nice -10. Records the outcome as the report.
void raise_process(std::string_view word);

// Raises the calling thread; gives what was applied.
std::string raise_thread_realtime();

// The last report of `raise_process`, empty before its first call.
std::string report();

}  // namespace quorvel::prio
