/*
 * Turns raw readings of the monotonic and system clocks into a channel's elapsed time, a drift
 * estimate and frame slot times. RefClock and DriftMeter note both clocks at creation and work on
 * differences from there, so the two origins need not agree. Genlock reads no clock and builds its
 * grid from the time its caller passes in.
 */
#include "media/clock.hpp"

#include <algorithm>
#include <chrono>

namespace quorvel::clock {
namespace {

constexpr std::int64_t kStepNs = 1'000'000'000;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t system_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HostClocks host_clocks() { return HostClocks{steady_ns, system_ns}; }

double raw_now_s() {
  thread_local const auto origin = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

// Both functions are called here, so neither may be empty. `host_` is declared first and is ready
// when `start_` reads it.
RefClock::RefClock(Reference reference, HostClocks host)
    : host_(std::move(host)),
      start_(host_.mono_ns()),
      sys_start_(host_.sys_ns()),
      reference_(reference) {}

std::uint64_t RefClock::now_ns() {
  const std::int64_t mono_signed = host_.mono_ns() - start_;
  const auto mono = static_cast<std::uint64_t>(std::max<std::int64_t>(mono_signed, 0));
  if (reference_ == Reference::monotonic) return mono;

  const __int128 sys = static_cast<__int128>(host_.sys_ns()) - sys_start_;
  if (last_mono_ns_ != 0) {
    const __int128 d_sys = sys - last_sys_ns_;
    const __int128 d_mono = static_cast<__int128>(mono) - last_mono_ns_;
    const __int128 diff = d_sys - d_mono;
    if (diff > kStepNs || diff < -kStepNs) {
      // Example: mono goes from 10 s to 11 s while sys goes from 10 s to 15 s. The offset changes
      // by 1 - 5 = -4 s, and the reading is 15 - 4 = 11 s.
      offset_ns_ += d_mono - d_sys;
      ++steps_;
    }
  }
  last_mono_ns_ = mono;
  last_sys_ns_ = sys;
  const __int128 out = sys + offset_ns_;
  return out < 0 ? 0 : static_cast<std::uint64_t>(out);
}

DriftMeter::DriftMeter(HostClocks host) : host_(std::move(host)) {
  if (!host_.mono_ns) host_.mono_ns = [] { return static_cast<std::int64_t>(raw_now_s() * 1e9); };
  if (!host_.sys_ns) host_.sys_ns = system_ns;
  mono_start_ = static_cast<double>(host_.mono_ns()) / 1e9;
  sys_start_ = host_.sys_ns();
}

double DriftMeter::sample() {
  const double elapsed = static_cast<double>(host_.mono_ns()) / 1e9 - mono_start_;
  const std::int64_t sys_ns = host_.sys_ns() - sys_start_;
  const double sys = sys_ns < 0 ? elapsed : static_cast<double>(sys_ns) / 1e9;
  elapsed_ = elapsed;
  if (elapsed <= 5.0) return ppm_;
  // Example: 10.0005 s of system time over 10 s elapsed gives 50 ppm.
  ppm_ = (sys - elapsed) / elapsed * 1'000'000.0;
  return ppm_;
}

Genlock::Genlock(std::int64_t fps_num, std::int64_t fps_den) {
  const std::int64_t den = std::max<std::int64_t>(fps_den, 1);
  const std::int64_t num = std::max<std::int64_t>(fps_num, 1);
  // 128 bits keep the product from overflowing. The division truncates: 30000/1001 gives
  // 33,366,666 ns.
  period_ns = static_cast<std::uint64_t>(static_cast<__int128>(den) * 1'000'000'000 / num);
}

std::uint64_t Genlock::next_slot_ns(std::uint64_t now_ns) {
  if (!origin_ns) origin_ns = now_ns;
  // `index` is left for the caller to advance; until then the same slot is returned.
  return *origin_ns + period_ns * index;
}

}  // namespace quorvel::clock
