#include "base/ctrlc.hpp"

#include <signal.h>

namespace quorvel::ctrlc {
namespace {

// The flag the handler raises; read inside the signal handler, so only
// lock-free atomics are touched there.
std::atomic<std::atomic<bool>*> g_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction g_previous {};

extern "C" void on_interrupt(int) {
  if (std::atomic<bool>* flag = g_flag.load()) flag->store(true);
}

}  // namespace

Watch::Watch(std::atomic<bool>& stop) : previous_flag_(g_flag.exchange(&stop)) {
  if (previous_flag_ != nullptr) return;  // the outer watch's handler is in place
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' system calls go on undisturbed
  installed_ = ::sigaction(SIGINT, &action, &g_previous) == 0;
}

Watch::~Watch() {
  if (installed_) ::sigaction(SIGINT, &g_previous, nullptr);
  g_flag.store(previous_flag_);
}

}  // namespace quorvel::ctrlc
