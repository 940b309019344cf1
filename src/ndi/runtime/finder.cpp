// The finder: lists the live sources of the folder, woken by its changes.

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "objects.hpp"

namespace quorvel::ndi_runtime {

Finder::Finder(bool show_local) : show_local_(show_local) {
  dir_ = segment_dir();
  if (!dir_.empty()) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0) inotify_add_watch(inotify_, dir_.c_str(), IN_MOVED_TO | IN_DELETE | IN_CREATE);
  }
}

Finder::~Finder() {
  if (inotify_ >= 0) close(inotify_);
}

// Compares a fresh scan with the list current() last stored and leaves that list alone, so it
// keeps returning true at once until current() is called. The lock is held throughout, so
// current() blocks while a wait runs.
bool Finder::wait(std::uint32_t timeout_ms) {
  std::lock_guard lock(mutex_);
  const std::int64_t deadline = mono_ns() + std::int64_t{timeout_ms} * 1'000'000;
  for (;;) {
    if (scan() != shown_) return true;
    const std::int64_t left = deadline - mono_ns();
    if (left <= 0) return false;
    // Events wake at once; dead senders leave no event, so look again
    // at least every 250 ms.
    const int ms = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 250));
    if (inotify_ >= 0) {
      pollfd p{inotify_, POLLIN, 0};
      if (poll(&p, 1, ms) > 0) drain();
    } else {
      usleep(static_cast<useconds_t>(ms) * 1000);
    }
  }
}

// The array and its name pointers belong to the finder and hold until the next current() or its
// destruction.
const NdiSource* Finder::current(std::uint32_t* count) {
  std::lock_guard lock(mutex_);
  shown_ = scan();
  sources_.clear();
  for (const auto& n : shown_) sources_.push_back({n.c_str(), nullptr});
  if (count != nullptr) *count = static_cast<std::uint32_t>(sources_.size());
  return sources_.empty() ? nullptr : sources_.data();
}

std::vector<std::string> Finder::scan() const {
  std::vector<std::string> names;
  if (!show_local_) return names;
  for (auto& s : scan_segments(dir_)) names.push_back(std::move(s.name));
  // Sorted so that folder order cannot look like a change, and made unique because a source moving
  // to a larger ring can briefly have two segments.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void Finder::drain() {
  alignas(inotify_event) char buf[4096];
  // The descriptor is non-blocking, so the loop ends once the queue is empty; events left there
  // would make the next poll return at once.
  while (read(inotify_, buf, sizeof buf) > 0) {
  }
}

}  // namespace quorvel::ndi_runtime
