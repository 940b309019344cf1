// The process's termination signals turned into a stop flag.
#pragma once

#include <atomic>
#include <memory>

namespace quorvel::platform {

// Raises `stop` at the first SIGINT (ctrl-c) or SIGTERM (a service stop)
// and returns at once. Call it before any other thread starts: the two
// signals are blocked in the calling thread, and so in every thread it
// starts from then on, and taken by one watcher thread alone.
void raise_on_termination(std::shared_ptr<std::atomic<bool>> stop);

}  // namespace quorvel::platform
