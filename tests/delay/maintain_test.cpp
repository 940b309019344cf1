/*
 * Drives the depth maintainer with hand-made buffers and hand-fed times, so stalls of seconds are
 * tested without sleeping. A step compares the buffered slots with a target depth and answers with
 * a playing speed, a number of slots cut, or a hold while the source is silent. The maintainer
 * keeps state between steps, such as the last arrival, the running hold and the frame totals, so
 * the order and times of the steps matter. Log lines pile up until they are taken, which is why
 * tests drain them before looking for new ones.
 */
#include "delay/maintain.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A resync_s of 0 turns the threshold off; the stall limit of 500 ms is what the step times below
// are chosen around.
config::MaintainConfig settings(std::string mode, std::string catchup, std::uint32_t ppm = 1000,
                                double resync_s = 0.0) {
  config::MaintainConfig m;
  m.enabled = true;
  m.mode = std::move(mode);
  m.catchup = std::move(catchup);
  m.catchup_max_ppm = ppm;
  m.resync_s = resync_s;
  m.fill_after_ms = 500;
  return m;
}

// A buffer of `count` slots numbered from 0, each with one metadata
// payload, arrived at `at`, and as many frames pushed.
Fifo buffer(std::size_t count, Clock::time_point at) {
  Fifo f;
  for (std::size_t i = 0; i < count; ++i) {
    Slot s;
    s.video.seq = i;
    // Ten bytes per slot let the cut test expect a byte total of ten times the slots left.
    s.video.data.assign(10, 0);
    s.payloads.push_back(Payload{Payload::Metadata{std::to_string(i)}});
    s.arrived = at;
    f.bytes += slot_bytes(s);
    f.slots.push_back(std::move(s));
  }
  f.frames_in = count;
  return f;
}

// Starting well after the clock's epoch keeps these times apart from a default time_point.
const Clock::time_point kT0 = Clock::time_point{} + 1000s;

TEST(Maintain, BoundedCatchUpPlaysFasterByTheConfiguredRate) {
  Maintainer m(settings("hold", "bounded", 1000), kT0);
  Fifo f = buffer(260, kT0);
  MaintainStep step;
  // The last step comes at 360 ms, under the 500 ms stall limit, so no hold starts although no
  // frame arrives after the first step.
  for (int i = 0; i < 10; ++i) step = m.step(f, 250, 25.0, true, kT0 + i * 40ms);
  // 1000 ppm is 1000 / 1000000 = 0.001 on top of normal speed.
  EXPECT_DOUBLE_EQ(step.factor, 1.001);
  EXPECT_FALSE(step.hold);
  EXPECT_EQ(step.cut, 0u);
  // Catching up only reports a speed; the step itself takes no slot out.
  EXPECT_EQ(f.slots.size(), 260u);
  EXPECT_EQ(m.state(), "catching up");
  EXPECT_NEAR(m.catchup_frames(), 10 * 0.001, 1e-12);
  EXPECT_THAT(m.take_logs(), IsEmpty());
  DelayStats s;
  m.write_status(s, 25.0);
  EXPECT_EQ(s.maintain_mode, "hold");
  EXPECT_EQ(s.maintain_state, "catching up");
  EXPECT_NEAR(s.catchup_s, 0.01 / 25.0, 1e-12);
  // Nine intervals of 40 ms since the slots arrived, not the 260 / 25 = 10.4 s that their number
  // would give.
  EXPECT_NEAR(s.protection_s, 0.36, 1e-9);

  // Within two frames of the target: speed 1, "ok".
  Fifo near = buffer(252, kT0);
  EXPECT_DOUBLE_EQ(m.step(near, 250, 25.0, true, kT0 + 400ms).factor, 1.0);
  EXPECT_EQ(m.state(), "ok");
}

TEST(Maintain, SurplusCutsAtOnceWhenFreeOrPastTheResyncThreshold) {
  struct Row {
    const char* name;
    config::MaintainConfig settings;
    std::size_t slots;
    std::size_t cut;
    const char* line;
  };
  // The target is 250 slots at 25 fps. 260 is 10 over, 0.4 s, and passes 0.2 s; 254 is 4 over,
  // 0.16 s, and does not. A threshold of 0.01 s is a quarter of a frame, so the floor of 3 frames
  // decides. A free catch-up leaves 2 surplus frames alone.
  const Row rows[] = {
      {"past resync_s", settings("hold", "bounded", 1000, 0.2), 260, 10,
       "depth maintenance: 0.4 s of surplus absorbed in one cut (past resync_s)"},
      {"below resync_s: catch up instead", settings("hold", "bounded", 1000, 0.2), 254, 0, nullptr},
      {"resync at least 3 frames", settings("hold", "none", 1000, 0.01), 253, 3,
       "depth maintenance: 0.1 s of surplus absorbed in one cut (past resync_s)"},
      {"free, 4 surplus", settings("drain", "free"), 254, 4,
       "depth maintenance: 0.2 s of surplus absorbed in one cut (catchup=free)"},
      {"free, 2 surplus", settings("drain", "free"), 252, 0, nullptr},
      {"none, no resync", settings("hold", "none"), 300, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Maintainer m(r.settings, kT0);
    Fifo f = buffer(r.slots, kT0);
    const MaintainStep step = m.step(f, 250, 25.0, true, kT0);
    EXPECT_EQ(step.cut, r.cut);
    EXPECT_EQ(f.slots.size(), r.slots - r.cut);
    // The byte total has to shrink with the slots, or it would drift away from what is buffered.
    EXPECT_EQ(f.bytes, (r.slots - r.cut) * 10);
    // Frames cut and frames gained by speed go into the same total; the row that catches up adds
    // 0.001 for its one step.
    EXPECT_DOUBLE_EQ(m.catchup_frames(), static_cast<double>(r.cut) + (step.factor > 1 ? 0.001 : 0.0));
    if (r.line != nullptr) {
      EXPECT_THAT(m.take_logs(), ElementsAre(r.line));
      // The cut frames' payloads ride on with the next frame to air.
      ASSERT_EQ(f.slots.front().payloads.size(), r.cut + 1);
      EXPECT_EQ(std::get<Payload::Metadata>(f.slots.front().payloads[0].item).text, "0");
    } else {
      EXPECT_THAT(m.take_logs(), IsEmpty());
    }
  }
}

TEST(Maintain, HoldsTheBufferWhileTheSourceIsStalled) {
  Maintainer m(settings("hold", "bounded"), kT0);
  Fifo f = buffer(200, kT0);  // 8 s at 25 fps
  // The source delivers one frame a tick until it stops at t0.
  Clock::time_point now = kT0;
  // One tick is arrival, then step, then airing. The step therefore sees 201 slots in steady
  // running, one over the target and within the tolerance.
  auto tick = [&](bool arrives) {
    now += 40ms;
    if (arrives) {
      Slot s;
      s.arrived = now;
      f.slots.push_back(std::move(s));
      ++f.frames_in;
    }
    const MaintainStep step = m.step(f, 200, 25.0, true, now);
    // The caller does the airing, so a hold protects the buffer only if the caller leaves the
    // front slot in place.
    if (!step.hold && !f.slots.empty()) f.slots.pop_front();  // the oldest airs
    return step;
  };
  // Two seconds of steady arrivals: the stall limit runs from the latest arrival, not from the
  // start.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(tick(true).hold);
  const Clock::time_point stopped = now;
  int ticks = 0;
  while (!tick(false).hold) ++ticks;
  EXPECT_EQ(ticks, 12);  // 13 × 40 ms is the first past 500 ms
  EXPECT_GT(now - stopped, 500ms);
  const Clock::time_point held_from = now;
  // The 12 ticks before the hold aired 12 of the 200 slots, leaving 188 / 25 = 7.52 s.
  EXPECT_THAT(m.take_logs(),
              ElementsAre("depth maintenance: source stalled — airing fill, holding 7.5 s of protection"));
  EXPECT_EQ(m.state(), "holding");
  EXPECT_EQ(m.source_gaps(), 1u);
  const std::size_t protected_slots = f.slots.size();
  while (now < held_from + 3s) EXPECT_TRUE(tick(false).hold);
  EXPECT_EQ(f.slots.size(), protected_slots);  // nothing aired while held
  EXPECT_FALSE(tick(true).hold);
  // The returning frame makes 189 slots, 7.56 s, since the line is written before that tick airs
  // one.
  EXPECT_THAT(m.take_logs(), ElementsAre("depth maintenance: source back after 3.0 s — 7.6 s still buffered"));
  DelayStats s;
  m.write_status(s, 25.0);
  // The hold lasts from its first tick through 75 more to the frame's return one tick later: 76 ×
  // 40 ms = 3.04 s.
  EXPECT_NEAR(s.maintained_s, 76 / 25.0, 1e-9);
  EXPECT_EQ(s.source_gaps, 1u);
}

TEST(Maintain, AHoldEndsWhenTheBufferRunsDryAndNeverStartsOnAnEmptyOne) {
  Maintainer m(settings("hold", "none"), kT0);
  Fifo f = buffer(5, kT0);
  EXPECT_FALSE(m.step(f, 5, 25.0, true, kT0).hold);  // the frames arrive
  // One second without a new frame is past the 500 ms limit.
  EXPECT_TRUE(m.step(f, 5, 25.0, true, kT0 + 1s).hold);
  f.slots.clear();
  // With nothing left to protect the hold ends, though no frame came; the line is the one used for
  // a returning source.
  EXPECT_FALSE(m.step(f, 5, 25.0, true, kT0 + 2s).hold);
  EXPECT_THAT(m.take_logs(), ElementsAre("depth maintenance: source stalled — airing fill, holding 0.2 s of protection",
                                         "depth maintenance: source back after 1.0 s — 0.0 s still buffered"));
  // The source has now been silent for 3 s, but an empty buffer starts no new hold and logs
  // nothing.
  EXPECT_FALSE(m.step(f, 5, 25.0, true, kT0 + 3s).hold);
  EXPECT_THAT(m.take_logs(), IsEmpty());
}

TEST(Maintain, RegrowsSlowlyWhenHoldingAndShort) {
  Maintainer m(settings("hold", "bounded", 1000), kT0);
  Fifo f = buffer(240, kT0);
  const MaintainStep step = m.step(f, 250, 25.0, true, kT0);
  // Ten slots short, so playing slows by the same 1000 ppm: 1 - 0.001.
  EXPECT_DOUBLE_EQ(step.factor, 0.999);
  EXPECT_EQ(m.state(), "regrowing");
  EXPECT_DOUBLE_EQ(m.regrown_frames(), 0.001);
  // The same shortfall in "drain" mode, or with a free catch-up, is left alone.
  Maintainer drain(settings("drain", "bounded", 1000), kT0);
  EXPECT_DOUBLE_EQ(drain.step(f, 250, 25.0, true, kT0).factor, 1.0);
  Maintainer free_cut(settings("hold", "free", 1000), kT0);
  EXPECT_DOUBLE_EQ(free_cut.step(f, 250, 25.0, true, kT0).factor, 1.0);
}

TEST(Maintain, NothingHappensOutsideTheDelayedModeOrWhenDisabled) {
  Maintainer m(settings("hold", "free"), kT0);
  Fifo f = buffer(300, kT0);
  for (bool stalled : {false, true}) {
    // The false argument alone switches maintenance off: 50 surplus slots with a free catch-up
    // would otherwise be cut, and 10 s of silence would be a stall.
    const MaintainStep step = m.step(f, 250, 25.0, false, kT0 + (stalled ? 10s : 0s));
    EXPECT_EQ(step.factor, 1.0);
    EXPECT_FALSE(step.hold);
    EXPECT_EQ(step.cut, 0u);
  }
  EXPECT_EQ(f.slots.size(), 300u);
  EXPECT_THAT(m.take_logs(), IsEmpty());

  config::MaintainConfig off = settings("hold", "free");
  off.enabled = false;
  Maintainer disabled(off, kT0);
  const MaintainStep step = disabled.step(f, 250, 25.0, true, kT0 + 10s);
  EXPECT_EQ(step.cut, 0u);
  EXPECT_FALSE(step.hold);
  // A disabled maintainer has an empty state, while its status reports the mode as "off".
  EXPECT_EQ(disabled.state(), "");
  DelayStats s;
  disabled.write_status(s, 25.0);
  EXPECT_EQ(s.maintain_mode, "off");
}

TEST(Maintain, NewSettingsAreLoggedOnlyWhenTheyChange) {
  Maintainer m(settings("hold", "bounded"), kT0);
  Fifo f = buffer(10, kT0);
  // This first step registers the frames; the stall is then measured from it.
  m.step(f, 10, 25.0, true, kT0);
  ASSERT_TRUE(m.step(f, 10, 25.0, true, kT0 + 1s).hold);
  // Drops the stall line, so the check at the end sees only the lines about settings.
  m.take_logs();
  // Equal settings return false and add no line, hence three lines below for four calls.
  EXPECT_FALSE(m.configure(settings("hold", "bounded")));
  EXPECT_TRUE(m.holding());
  EXPECT_TRUE(m.configure(settings("hold", "free", 2000)));  // still a hold: it stays
  EXPECT_TRUE(m.holding());
  // Drain mode does not hold, so the change ends the running hold.
  EXPECT_TRUE(m.configure(settings("drain", "free", 2000)));
  EXPECT_FALSE(m.holding());  // ended without a line
  config::MaintainConfig off = settings("drain", "free", 2000);
  off.enabled = false;
  EXPECT_TRUE(m.configure(off));
  EXPECT_THAT(m.take_logs(),
              ElementsAre("depth maintenance: hold · catch-up free (2000 ppm)",
                          "depth maintenance: drain · catch-up free (2000 ppm)", "depth maintenance: off"));

  Maintainer rolled(settings("hold", "bounded"), kT0);
  Fifo g = buffer(10, kT0);
  rolled.step(g, 10, 25.0, true, kT0);
  ASSERT_TRUE(rolled.step(g, 10, 25.0, true, kT0 + 1s).hold);
  rolled.take_logs();
  // Ending a hold from outside is silent too, unlike one that ends inside a step.
  rolled.end_hold();
  EXPECT_FALSE(rolled.holding());
  EXPECT_THAT(rolled.take_logs(), IsEmpty());
}

TEST(Maintain, LiveSettingsAreHeldToTheirCheckedRanges) {
  config::MaintainConfig wild = settings("hold", "bounded");
  wild.catchup_max_ppm = 0;
  wild.fill_after_ms = 4000000000u;
  wild.resync_s = std::numeric_limits<double>::quiet_NaN();
  const config::MaintainConfig held = clamp(wild);
  EXPECT_TRUE(config::validate_maintain(held));
  EXPECT_EQ(held.catchup_max_ppm, 1u);
  EXPECT_EQ(held.fill_after_ms, 60000u);
  // NaN has no nearest bound, so the default takes its place; infinity, further down, goes to the
  // upper limit of 600.
  EXPECT_EQ(held.resync_s, config::MaintainConfig{}.resync_s);
  wild.catchup_max_ppm = 4000000000u;
  wild.resync_s = -5;
  EXPECT_TRUE(config::validate_maintain(clamp(wild)));
  EXPECT_EQ(clamp(wild).catchup_max_ppm, 200000u);
  wild.resync_s = std::numeric_limits<double>::infinity();
  EXPECT_EQ(clamp(wild).resync_s, 600.0);
  // Values already in range come back unchanged.
  EXPECT_EQ(clamp(settings("hold", "bounded")), settings("hold", "bounded"));

  // A running maintainer given them never plays faster than the largest rate
  // nor cuts past a resync threshold beyond 600 s.
  Maintainer m(settings("hold", "none"), kT0);
  wild.catchup_max_ppm = 4000000000u;
  wild.resync_s = 1e12;
  // Configure clamps too, so the raw values never reach the step.
  m.configure(wild);
  Fifo f = buffer(300, kT0);
  const MaintainStep step = m.step(f, 250, 25.0, true, kT0);
  // The rate is held to 200000 ppm, which gives 1.2. The surplus of 50 slots is 2 s, far below the
  // 600 s threshold, so nothing is cut.
  EXPECT_DOUBLE_EQ(step.factor, 1.2);
  EXPECT_EQ(step.cut, 0u);
  Fifo far = buffer(250 + 15000, kT0);  // exactly 600 s over
  // 15000 / 25 is 600 s: reaching the threshold is enough, it need not be exceeded.
  EXPECT_EQ(m.step(far, 250, 25.0, true, kT0).cut, 15000u);
}

}  // namespace
}  // namespace quorvel::delay
