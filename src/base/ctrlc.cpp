#include "base/ctrlc.hpp"

namespace quorvel::ctrlc {
namespace {

// The flag the handler raises; read inside the signal handler, so only
// lock-free atomics are touched there.
std::atomic<std::atomic<bool>*> g_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int) {
  if (std::atomic<bool>* flag = g_flag.load()) flag->store(true);
}

bool install(int signal, struct sigaction& previous) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' system calls go on undisturbed
  return ::sigaction(signal, &action, &previous) == 0;
}

}  // namespace

Watch::Watch(std::atomic<bool>& stop, Signals which) : previous_flag_(g_flag.exchange(&stop)) {
  if (previous_flag_ != nullptr) return;  // the outer watch's handler is in place
  installed_int_ = install(SIGINT, previous_int_);
  if (which == Signals::InterruptAndTerminate) installed_term_ = install(SIGTERM, previous_term_);
}

Watch::~Watch() {
  if (installed_int_) ::sigaction(SIGINT, &previous_int_, nullptr);
  if (installed_term_) ::sigaction(SIGTERM, &previous_term_, nullptr);
  g_flag.store(previous_flag_);
}

}  // namespace quorvel::ctrlc
