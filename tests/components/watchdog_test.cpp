/*
 * Drives the watchdog tick by tick and checks what it leaves behind: restarts, alarms, audit
 * entries and log lines. One group of tests swaps the blocks for fakes: the test sets a block's
 * health and ticks with an invented instant, and the watchdog reads health and asks for restarts
 * through two probe functions, so an hour of stalls needs no waiting. The other group runs on a
 * real controller, with stalls simulated through a queue of test requests. That queue belongs to
 * free functions, not to a Watchdog object, so a request left untaken could reach a later test in
 * the same process.
 */
#include "components/watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::watchdog {
namespace {

using namespace std::chrono_literals;
using controller::ControllerTest;

// An hour before T0 still lies after the clock's epoch, so looking back over a rolling hour from
// the first ticks gives no negative instant.
const Clock::time_point T0 = Clock::time_point{} + 1000h;
Clock::time_point at(double s) {
  return T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}
// Inverse of at(). Whole seconds survive the round trip, which lets the tests compare restart
// instants as exact doubles.
double since_t0(Clock::time_point t) { return std::chrono::duration<double>(t - T0).count(); }

// Blocks the test describes: their health as the test sets it, and the
// restarts asked for, with the answer the test chose.
struct Blocks {
  // A block with no entry here reads as a default Health, so a test describes just the blocks it
  // is about.
  std::map<std::pair<std::uint32_t, std::string>, Health> health;
  std::vector<std::pair<std::string, double>> restarts;  // block, instant
  std::optional<std::string> refuse;
  // The restart probe is given no time, so tick() leaves the current instant here for it.
  Clock::time_point now = T0;

  Probes probes() {
    // Both lambdas keep the address of this object, so it must stay in place while a watchdog uses
    // the probes.
    return {[this](std::uint32_t ch, std::string_view block) -> std::optional<Health> {
              auto it = health.find({ch, std::string(block)});
              if (it == health.end()) return Health{};  // a stopped block
              return it->second;
            },
            [this](std::uint32_t, std::string_view block) -> result::Status {
              // Recorded before the refusal is looked at: the list holds attempts, refused ones
              // included.
              restarts.emplace_back(std::string(block), since_t0(now));
              if (refuse) return result::Error(*refuse);
              return result::ok();
            }};
  }
};

// A controller with channel 1, the watchdog on with its defaults, and the
// fake blocks.
class WatchdogTest : public ControllerTest {
 protected:
  void SetUp() override { start({}); }
  // A test may call this again after SetUp to get a fresh controller and watchdog with a changed
  // config; the fake blocks are kept.
  void start(const std::function<void(config::WatchdogConfig&)>& change) {
    config::Config d = controller::document({1});
    d.watchdog.enabled = true;
    if (change) change(d.watchdog);
    c_ = make(d);
    dog_.emplace(*c_, blocks_.probes());
  }
  void tick(double t) {
    blocks_.now = at(t);
    dog_->tick(at(t));
  }
  // One tick a second over [from, to].
  void run(double from, double to) {
    // Both ends are included: run(0, 9) makes ten ticks, so a following run starts at 10.
    for (double t = from; t <= to; t += 1) tick(t);
  }
  std::vector<alarms::Alarm> stall_alarms(std::uint32_t ch = 1) {
    // Alarms are looked up by channel, not by block: two stalled blocks of one channel share one
    // alarm.
    return c_->alarm_centre().active_for(alarms::kWatchdog, ch);
  }
  std::vector<double> restart_times() {
    std::vector<double> out;
    for (const auto& r : blocks_.restarts) out.push_back(r.second);
    return out;
  }

  std::shared_ptr<controller::Controller> c_;
  Blocks blocks_;
  // Declared last, so it is destroyed first, while the controller and the blocks behind its probes
  // still exist.
  std::optional<Watchdog> dog_;
};

// Running, input arriving, output count 500. A stall is the count standing still; its value does
// not matter.
constexpr Health kFrozen{true, true, 500};

TEST_F(WatchdogTest, DefaultsRestartAFrozenBlockWithGrowingBackOffsUpToTheHourlyCap) {
  test::LogCapture log;
  blocks_.health[{1, "encoder"}] = kFrozen;
  run(0, 9);
  EXPECT_TRUE(stall_alarms().empty());
  // Ten seconds without output raise the alarm; the restart waits for another 5 s of back-off,
  // until 15.
  tick(10);
  ASSERT_EQ(stall_alarms().size(), 1u);
  EXPECT_EQ(stall_alarms()[0].message,
            "encoder on channel 1 has produced nothing for 10 s with its input still arriving — restarting in 5 s");
  run(11, 400);
  // 15 s after the last output, 20 s later, then back-offs of 20, 40, 60, 60 s.
  EXPECT_EQ(restart_times(), (std::vector<double>{15, 35, 65, 115, 185, 255}));
  EXPECT_EQ(log.count("watchdog: encoder on channel 1 produced nothing for 15 s with its input alive — restart 1 (1 "
                      "this hour)"),
            1u);
  // The seconds in the text run from the last output, not from the previous restart: 255, although
  // that restart was 70 s ago.
  EXPECT_EQ(log.count("watchdog: encoder on channel 1 produced nothing for 255 s with its input alive — restart 6 (6 "
                      "this hour)"),
            1u);
  // The seventh stall: reported once at error level, then alarmed only.
  const std::string capped =
      "error watchdog: encoder on channel 1 stalled for 265 s but it has already been restarted 6 time(s) this hour — "
      "leaving it alone";
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), capped), 1) << log.text();
  const auto capped_entries = controller::entries(*c_, "watchdog.capped");
  ASSERT_EQ(capped_entries.size(), 1u);
  EXPECT_EQ(capped_entries[0].detail, "encoder on channel 1 — 6 restarts this hour is the cap; not restarting");
  EXPECT_EQ(capped_entries[0].principal, "watchdog");
  EXPECT_EQ(capped_entries[0].channel, 1u);
  const auto restarted = controller::entries(*c_, "watchdog.restart");
  ASSERT_EQ(restarted.size(), 6u);
  // Entries come newest first, so back() is the first restart.
  EXPECT_EQ(restarted.back().detail,
            "encoder on channel 1 produced nothing for 15 s with its input alive — restart 1 (1 this hour)");
  // The alarm keeps the message of its episode's first raise.
  ASSERT_EQ(stall_alarms().size(), 1u);
  EXPECT_NE(stall_alarms()[0].message.find("restarting in 5 s"), std::string::npos);

  // Restarts resume as the oldest leave the rolling hour.
  run(401, 3700);
  // One more restart fits: the next could come 70 s after 3676, beyond the end of this run.
  EXPECT_EQ(restart_times().size(), 7u);
  EXPECT_EQ(restart_times().back(), 3676);  // the hour frees one at 3616, then the 60 s back-off
  EXPECT_EQ(controller::entries(*c_, "watchdog.capped").size(), 1u);
}

TEST_F(WatchdogTest, ACapOfZeroAlarmsOnly) {
  start([](config::WatchdogConfig& w) { w.max_restarts_per_hour = 0; });
  blocks_.health[{1, "delay"}] = kFrozen;
  run(0, 100);
  EXPECT_TRUE(blocks_.restarts.empty());
  ASSERT_EQ(stall_alarms().size(), 1u);
  // With no restart to promise, the first raise already carries the cap text.
  EXPECT_EQ(stall_alarms()[0].message, "delay on channel 1 is stalled and has hit the restart cap (0/hour) — it needs a look");
}

TEST_F(WatchdogTest, NoInputOrAStoppedBlockIsNeverRestartedNorAlarmed) {
  blocks_.health[{1, "encoder"}] = Health{true, false, 500};  // input lost
  blocks_.health[{1, "decoder"}] = Health{false, true, 500};  // stopped
  run(0, 200);
  EXPECT_TRUE(blocks_.restarts.empty());
  EXPECT_TRUE(stall_alarms().empty());
}

TEST_F(WatchdogTest, MovingOutputClearsTheAlarmAtTheTicksEndUnlessAnotherBlockStalls) {
  blocks_.health[{1, "encoder"}] = kFrozen;
  blocks_.health[{1, "delay"}] = kFrozen;
  // Stops short of 15, when both blocks would be restarted.
  run(0, 12);
  ASSERT_EQ(stall_alarms().size(), 1u);
  blocks_.health[{1, "encoder"}].output_count = 501;  // by any amount
  tick(13);
  EXPECT_EQ(stall_alarms().size(), 1u);  // the delay still stalls
  blocks_.health[{1, "delay"}].output_count = 900;
  tick(14);
  EXPECT_TRUE(stall_alarms().empty());
  EXPECT_TRUE(blocks_.restarts.empty());  // both recovered inside their back-off
}

TEST_F(WatchdogTest, ARefusedRestartIsAuditedAndStillCounts) {
  blocks_.refuse = "channel 1 is locked by alice";
  blocks_.health[{1, "decoder"}] = kFrozen;
  run(0, 40);
  EXPECT_EQ(restart_times(), (std::vector<double>{15, 35}));  // the back-off grew
  std::size_t refused = 0;
  for (const auto& e : controller::entries(*c_, "watchdog.restart")) {
    refused += e.detail == "decoder on channel 1 — refused: channel 1 is locked by alice";
  }
  EXPECT_EQ(refused, 2u);
}

TEST_F(WatchdogTest, ChannelsFollowTheListAndADisabledWatchdogFreezes) {
  // The list of watches is filled by a tick, not by the constructor.
  EXPECT_EQ(dog_->watches().size(), 0u);
  tick(0);
  ASSERT_EQ(dog_->watches().size(), 3u);
  EXPECT_EQ(dog_->watches()[0].block, "encoder");
  EXPECT_EQ(dog_->watches()[1].block, "decoder");
  EXPECT_EQ(dog_->watches()[2].block, "delay");
  ASSERT_TRUE(c_->add_channel(controller::kStartup, "two"));
  tick(1);
  EXPECT_EQ(dog_->watches().size(), 6u);

  // Disabled: a raised alarm stays raised, nothing is sampled.
  blocks_.health[{1, "encoder"}] = kFrozen;
  // The frozen encoder is first seen at 2, so the alarm comes at 12 and the restart would be due
  // at 17, after the watchdog is switched off.
  run(2, 13);
  ASSERT_EQ(stall_alarms().size(), 1u);
  config::Config d = c_->config();
  d.watchdog.enabled = false;
  ASSERT_TRUE(c_->save_config(controller::kStartup, d));
  // An enabled watchdog would take this as recovery and clear the alarm.
  blocks_.health[{1, "encoder"}].output_count = 501;
  run(14, 100);
  EXPECT_EQ(stall_alarms().size(), 1u);
  EXPECT_TRUE(blocks_.restarts.empty());
}

TEST(WatchdogLine, OnAndOff) {
  config::WatchdogConfig w;
  EXPECT_EQ(start_line(w), "off (watchdog.enabled)");
  w.enabled = true;
  EXPECT_EQ(start_line(w),
            "on — restart a block whose output stops for 10 s while its input is alive (backoff 5 s, at most 6 "
            "restarts/hour)");
}

// ---- Simulated stalls, on the real blocks ----

TEST(WatchdogTestRequest, OnlyTheThreeBlockNamesAreTaken) {
  auto refused = request_test(1, "Encoder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "unknown block 'Encoder' (encoder|decoder|delay)");
  EXPECT_FALSE(take_test(1, "Encoder"));
  // Nothing checks that channel 7 exists. Two requests are counted, not merged, so two takes
  // succeed below.
  ASSERT_TRUE(request_test(7, "decoder"));
  ASSERT_TRUE(request_test(7, "decoder"));
  EXPECT_FALSE(take_test(7, "delay"));
  EXPECT_TRUE(take_test(7, "decoder"));
  EXPECT_TRUE(take_test(7, "decoder"));
  EXPECT_FALSE(take_test(7, "decoder"));
}

class WatchdogLive : public ControllerTest {
 protected:
  std::shared_ptr<controller::Controller> watched(bool enabled) {
    config::Config d = controller::document({1});
    d.watchdog.enabled = enabled;
    return make(d);
  }
};

TEST_F(WatchdogLive, ATestRestartsARunningDelayInTheNextTick) {
  auto c = watched(true);
  ASSERT_TRUE(c->start_delay(controller::kStartup, 1));
  Watchdog dog(*c);
  dog.tick(Clock::now());  // the delay makes progress
  test::LogCapture log;
  ASSERT_TRUE(request_test(1, "delay"));
  dog.tick(Clock::now());
  EXPECT_EQ(log.count("watchdog: test — treating delay on channel 1 as stalled"), 1u) << log.text();
  const auto restarted = controller::entries(*c, "watchdog.restart");
  ASSERT_EQ(restarted.size(), 1u);
  // No 10 s have passed: a simulated stall is reported with the threshold as its length and skips
  // the back-off.
  EXPECT_EQ(restarted[0].detail,
            "delay on channel 1 produced nothing for 10 s with its input alive — restart 1 (1 this hour)");
  const auto block = controller::entries(*c, "block.restart");
  ASSERT_EQ(block.size(), 1u);
  EXPECT_EQ(block[0].detail, "delay — watchdog: output stalled");
  EXPECT_EQ(block[0].principal, "watchdog");
  EXPECT_TRUE(c->delay_running(1));
  EXPECT_FALSE(take_test(1, "delay"));
}

TEST_F(WatchdogLive, ATestOnAStoppedBlockIsIgnored) {
  auto c = watched(true);
  Watchdog dog(*c);
  dog.tick(Clock::now());
  test::LogCapture log;
  ASSERT_TRUE(request_test(1, "delay"));
  dog.tick(Clock::now());
  EXPECT_EQ(log.count("watchdog: test on delay on channel 1 ignored — the block is not running"), 1u) << log.text();
  EXPECT_TRUE(controller::entries(*c, "watchdog.restart").empty());
  EXPECT_TRUE(controller::entries(*c, "block.restart").empty());
  // An ignored request is used up too, so it cannot fire once the block is started.
  EXPECT_FALSE(take_test(1, "delay"));
}

TEST_F(WatchdogLive, TestsQueuedWhileDisabledAreDiscarded) {
  auto c = watched(false);
  ASSERT_TRUE(c->start_delay(controller::kStartup, 1));
  Watchdog dog(*c);
  ASSERT_TRUE(request_test(1, "delay"));
  ASSERT_TRUE(request_test(1, "encoder"));
  // A disabled tick still empties the queue, so old requests do not restart blocks when the
  // watchdog is enabled later.
  dog.tick(Clock::now());
  EXPECT_FALSE(take_test(1, "delay"));
  EXPECT_FALSE(take_test(1, "encoder"));
  EXPECT_TRUE(controller::entries(*c, "block.restart").empty());
}

TEST_F(WatchdogLive, TheThreadLogsItsLineAndEndsWithItsFlag) {
  auto c = watched(true);
  test::LogCapture log;
  std::atomic<bool> stop{false};
  auto thread = start(c, stop);
  ASSERT_TRUE(thread);
  // Read without waiting, so the line must be logged by the time start() returns.
  EXPECT_EQ(log.count("watchdog: on — restart a block whose output stops for 10 s while its input is alive (backoff 5 "
                      "s, at most 6 restarts/hour)"),
            1u);
  // The flag is a local the thread reads, so the join must come before it goes out of scope.
  stop.store(true);
  thread->join();
}

}  // namespace
}  // namespace quorvel::watchdog
