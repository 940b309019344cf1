// Work the window hands to a short-lived thread of its own, so that a slow
// peer (an NDI discovery, a mail server, a webhook endpoint with its
// retries) never holds a frame: the thread leaves its answer in a slot, and
// the window looks into the slot on each frame without waiting.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/thread.hpp"

namespace quorvel::ui {

// Where one thread's answer lands.
template <class T>
struct Slot {
  std::mutex mutex;
  std::optional<T> answer;
};

// A piece of work under way: present from its start until its answer is
// taken.
template <class T>
using Pending = std::shared_ptr<Slot<T>>;

// Starts `work` (a callable giving a T) on a detached thread named `name`;
// the slot its answer will land in, or the system's refusal of the thread.
// The thread holds only what `work` captured and the slot, so it may
// outlive the window.
template <class T, class Work>
result::Result<Pending<T>> launch(std::string_view name, Work work) {
  auto slot = std::make_shared<Slot<T>>();
  auto started = thread::spawn(name, [slot, work = std::move(work)]() mutable {
    T answer = work();
    const std::lock_guard lock(slot->mutex);
    slot->answer = std::move(answer);
  });
  if (!started) return started.error();
  started->detach();
  return slot;
}

// The answer, once the thread has left it, taken without waiting; `pending`
// is then released. Nothing while the work runs or when none was started.
template <class T>
std::optional<T> take(Pending<T>& pending) {
  if (!pending) return std::nullopt;
  std::optional<T> answer;
  {
    const std::lock_guard lock(pending->mutex);
    answer.swap(pending->answer);
  }
  if (answer) pending.reset();
  return answer;
}

}  // namespace quorvel::ui
