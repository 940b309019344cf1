/*
 * Moves a pair of host clocks by hand and checks what the reference clock, drift meter and slot
 * timer make of them. FakeHost holds the two readings and hands out functions that read them, so a
 * RefClock or DriftMeter sees a change at its next call. Changing both fields together stands for
 * time passing; changing one alone stands for a step or for drift. One test reads the real clocks
 * and so checks bounds instead of exact values.
 */
#include "media/clock.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace quorvel::clock {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

// Host clocks the test moves by hand.
struct FakeHost {
  std::int64_t mono = 5 * kS;
  std::int64_t sys = 1'700'000'000 * kS;

  // The returned functions hold this host's address, so the host must outlive the clock or meter
  // built from them and must not be moved.
  HostClocks clocks() {
    return HostClocks{[this] { return mono; }, [this] { return sys; }};
  }
  void advance(std::int64_t ns) {
    mono += ns;
    sys += ns;
  }
};

TEST(RefClock, MonotonicIgnoresTheSystemClock) {
  FakeHost host;
  RefClock clock(Reference::monotonic, host.clocks());
  const std::uint64_t first = clock.now_ns();
  host.mono += 40 * kMs;
  host.sys -= 3600 * kS;  // whatever the wall clock does
  EXPECT_EQ(clock.now_ns() - first, static_cast<std::uint64_t>(40 * kMs));
  EXPECT_EQ(clock.steps(), 0u);
}

TEST(RefClock, SystemAbsorbsStepsAndFollowsSlew) {
  struct Row {
    const char* name;
    std::int64_t step_ns;
    std::uint64_t expected_gap;
    std::uint64_t expected_steps;
  };
  // A jump of an hour is absorbed, leaving the 40 ms that really passed, and counts as one step.
  // The 0.9 s jump stays in the reading: 40 + 900 = 940 ms, with no step counted.
  const Row rows[] = {
      {"one hour forward", 3600 * kS, 40 * kMs, 1},
      {"one hour back", -3600 * kS, 40 * kMs, 1},
      {"0.9 s forward is followed", 900 * kMs, 940 * kMs, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    RefClock clock(Reference::system, host.clocks());
    host.advance(10 * kMs);
    const std::uint64_t first = clock.now_ns();
    host.advance(40 * kMs);
    host.sys += row.step_ns;
    const std::uint64_t second = clock.now_ns();
    EXPECT_EQ(second - first, row.expected_gap);
    EXPECT_EQ(clock.steps(), row.expected_steps);
    // Time goes on at the system clock's rate after the step.
    host.advance(20 * kMs);
    EXPECT_EQ(clock.now_ns() - second, static_cast<std::uint64_t>(20 * kMs));
  }
}

TEST(RefClock, SystemClockSetBackBeforeTheStartStaysNonNegative) {
  FakeHost host;
  RefClock clock(Reference::system, host.clocks());
  host.sys -= 10 * kS;  // before the channel started, first reading
  EXPECT_EQ(clock.now_ns(), 0u);
  host.advance(40 * kMs);
  EXPECT_EQ(clock.now_ns(), 0u);  // slewing back stays at 0, never wraps
}

TEST(RefClock, RealClocksStartNearZeroAndAdvance) {
  for (const Reference ref : {Reference::monotonic, Reference::system}) {
    SharedClock clock(ref);
    const std::uint64_t a = clock.now_ns();
    const std::uint64_t b = clock.now_ns();
    EXPECT_LT(a, static_cast<std::uint64_t>(kS));
    EXPECT_GE(b, a);
  }
}

TEST(DriftMeter, ZeroForFiveSecondsThenPartsPerMillion) {
  FakeHost host;
  DriftMeter meter(host.clocks());
  host.advance(4900 * kMs);
  EXPECT_EQ(meter.sample(), 0.0);
  // 4.9 s + 95.1 s = 100 s of monotonic time; 1 ms over 100 s is 10 parts per million.
  host.mono += 95'100 * kMs;  // 100 s on the monotonic clock
  host.sys += 95'100 * kMs + kMs;  // the system clock 1 ms ahead
  EXPECT_NEAR(meter.sample(), 10.0, 1e-6);
  EXPECT_NEAR(meter.elapsed_s(), 100.0, 1e-9);
}

TEST(DriftMeter, SystemClockBeforeItsStartReadsAsNoDrift) {
  FakeHost host;
  DriftMeter meter(host.clocks());
  host.mono += 10 * kS;
  host.sys -= 10 * kS;
  EXPECT_EQ(meter.sample(), 0.0);
}

TEST(Genlock, PeriodsAndSlots) {
  struct Row {
    std::int64_t num, den;
    std::uint64_t period;
  };
  // 1001 s / 30000 is 33,366,666.67 ns, cut to whole nanoseconds. The 0/0 and -5/-1 rates give one
  // second.
  const Row rows[] = {{30000, 1001, 33'366'666}, {25, 1, 40'000'000}, {0, 0, 1'000'000'000},
                      {-5, -1, 1'000'000'000}};
  for (const Row& row : rows) {
    Genlock g(row.num, row.den);
    EXPECT_EQ(g.period_ns, row.period) << row.num << "/" << row.den;
  }
  Genlock g(25, 1);
  EXPECT_FALSE(g.origin_ns);
  EXPECT_EQ(g.next_slot_ns(1000), 1000u);
  // The first call fixed the origin at 1000, so the later argument no longer matters: slot 3 lies
  // at 1000 + 120,000,000 ns.
  g.index = 3;
  EXPECT_EQ(g.next_slot_ns(999'999), 1000u + 3 * 40'000'000);
}

TEST(Reference, JsonWords) {
  for (const char* good : {"\"system\"", "\"monotonic\"", "{\"system\": null}"}) {
    auto r = record::from_value<Reference>(json::Value::parse(good));
    EXPECT_TRUE(r.ok()) << good;
  }
  for (const char* bad : {"\"System\"", "\"wall\"", "3", "{\"system\": 1}"}) {
    auto r = record::from_value<Reference>(json::Value::parse(bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_STREQ(display_name(Reference::system), "System");
  EXPECT_STREQ(display_name(Reference::monotonic), "Monotonic");
}

}  // namespace
}  // namespace quorvel::clock
