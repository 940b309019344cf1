/*
 * Checks the path from node pins to delay actions and back from delay state to lamps, in widening
 * circles. The control and lamp logic runs first on its own, with times passed as milliseconds, so
 * debounce windows and pulses are exact to the millisecond. The bridge is then driven by hand on a
 * real controller, where its effect is read from sent commands, audit entries, locks and the log.
 * The last tests run the bridge's thread against a fake node over TCP and have to poll for
 * results. The small builders for rows, pin reports and snapshots are shared between these levels.
 */
#include "components/gpio_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_lwrp.hpp"
#include "support/log_capture.hpp"

namespace quorvel::gpio {

// The test library finds this printer through the namespace of PinRow, so it cannot move into the
// unnamed namespace below.
void PrintTo(const PinRow& row, std::ostream* out) { *out << row.kind << " " << row.port << " " << row.state; }

namespace {

using namespace std::chrono_literals;
using controller::Controller;
using controller::document;
using controller::entries;
using lwrp::PinKind;
using lwrp::PortState;
using test::eventually;

// A port state from its wire form ("hLlHh").
PortState wire(const std::string& pins) { return lwrp::parse_port_line("GPO 1 " + pins)->state; }

// The port is fixed at 1 to match the reports most tests send. Fields not set here keep their
// defaults, and tests that need another port, holder or number of seconds change the row
// afterwards.
config::GpioInput control(std::uint16_t pin, const std::string& edge, const std::string& action,
                          std::uint16_t channel = 1) {
  config::GpioInput row;
  row.port = 1;
  row.pin = pin;
  row.edge = edge;
  row.action = action;
  row.channel = channel;
  return row;
}

config::GpioOutput lamp(std::uint16_t pin, const std::string& name, const std::string& mode = "held",
                        std::uint16_t channel = 1) {
  config::GpioOutput row;
  row.port = 1;
  row.pin = pin;
  row.lamp = name;
  row.mode = mode;
  row.channel = channel;
  return row;
}

// Gives each fired action as its row index, counted from 0, its word and "off" where it switches
// off, such as "2 cough off". Tests can then compare plain texts in firing order.
std::vector<std::string> words(const std::vector<Fired>& fired) {
  std::vector<std::string> out;
  for (const Fired& f : fired) out.push_back(fmt::format("{} {}{}", f.row, f.action.word(), f.on ? "" : " off"));
  return out;
}

// ---- Presses to actions

TEST(GpioControls, EdgesDebounceAndBothRows) {
  config::GpioConfig s;
  s.debounce_ms = 50;
  s.inputs = {control(0, "LOW", "build"), control(1, "LOW", "build"), control(2, "LOW", "dump"),
              control(3, "LOW", "build", 2), control(4, "HIGH", "cough", 3)};
  Controls controls(s);
  // Time is in milliseconds. In the pin text the position is the pin, l is low and h is high, and
  // a capital marks a pin that changed.
  struct Step {
    std::int64_t at;
    std::string pins;
    std::vector<std::string> fired;
  };
  // The steps share one set of controls and depend on their order. The press swallowed at 40 does
  // not restart the window: the next is still swallowed at 59, 49 ms after the dump at 10, and the
  // one at 60 passes at exactly 50 ms.
  const Step steps[] = {
      {0, "lhhhh", {}},            // low but not marked changed
      {0, "Lhhhh", {"0 build"}},   // channel 1's window opens
      {10, "lhLhh", {"2 dump"}},   // a dump is never swallowed, and restarts the window
      {40, "lLlhh", {}},           // 30 ms after the dump: swallowed
      {45, "llhLh", {"3 build"}},  // channel 2 has its own window
      {59, "Llhlh", {}},           // 49 ms after the dump
      {60, "lLhlh", {"1 build"}},  // 50 ms after the dump
      {61, "hhhhH", {"4 cough"}},  // a HIGH row fires on a marked high pin, cough on only
      {62, "hhhhL", {}},
  };
  test::LogCapture log;
  for (const Step& k : steps) EXPECT_EQ(words(controls.report(1, wire(k.pins), k.at)), k.fired) << k.at << " " << k.pins;
  EXPECT_EQ(controls.report(2, wire("LLLLL"), 100), std::vector<Fired>{});  // another port
  // A LOW cough row only ever turns the cough on.
  config::GpioConfig c;
  c.inputs = {control(0, "LOW", "cough")};
  Controls cough(c);
  EXPECT_EQ(words(cough.report(1, wire("Lhhhh"), 0)), (std::vector<std::string>{"0 cough"}));
  EXPECT_EQ(words(cough.report(1, wire("Hhhhh"), 100)), std::vector<std::string>{});
  EXPECT_EQ(words(cough.report(1, wire("Lhhhh"), 200)), (std::vector<std::string>{"0 cough"}));
  // Log names count pins from 1, so pin 1 appears as lwrp/1.2. It was swallowed once, at 40; the
  // press swallowed at 59 was on pin 0 and is logged under another name.
  EXPECT_EQ(log.count("gpio: lwrp/1.2 build swallowed by the 50 ms debounce"), 1u);
}

TEST(GpioControls, BothRowsFireAtPressAndTheirOppositeAtRelease) {
  config::GpioConfig s;
  s.inputs = {control(0, "BOTH", "dump"), control(1, "BOTH", "lock"), control(2, "BOTH", "cough"),
              control(3, "BOTH", "enable"), control(4, "BOTH", "unlock")};
  // Edge names are case-sensitive. Pin 0 already has a BOTH row, so if this one were accepted a
  // second action would turn up in the results below.
  s.inputs.push_back(control(0, "both", "build"));  // not an edge: never fires
  s.inputs.push_back(control(5, "LOW", "build"));   // no such pin
  config::GpioInput audio = control(1, "LOW", "build");
  audio.kind = "audio";
  s.inputs.push_back(audio);
  Controls controls(s);
  // Pin 0 is pressed in the first report: it fires at once; the others only
  // record their released state.
  EXPECT_EQ(words(controls.report(1, wire("lHhhh"), 0)), (std::vector<std::string>{"0 dump"}));
  // BOTH rows compare the level with the last one recorded, so a lower-case l fires although the
  // report does not mark the pin as changed.
  EXPECT_EQ(words(controls.report(1, wire("llhhh"), 1)), (std::vector<std::string>{"1 lock"}));
  EXPECT_EQ(words(controls.report(1, wire("lllll"), 2)),
            (std::vector<std::string>{"2 cough", "3 enable", "4 unlock"}));
  EXPECT_EQ(words(controls.report(1, wire("lllll"), 3)), std::vector<std::string>{});  // no change
  // On release, lock and unlock swap, enable becomes disable and cough goes off. A dump has no
  // opposite and simply fires again.
  EXPECT_EQ(words(controls.report(1, wire("hhhhh"), 4)),
            (std::vector<std::string>{"0 dump", "1 unlock", "2 cough off", "3 disable", "4 lock"}));
}

// ---- Actions through the controller

// Follows the commands that reach the running delays.
struct Sent {
  std::mutex mutex;
  std::vector<std::string> commands;

  controller::Options options() {
    controller::Options o;
    // The hook keeps a pointer to this object, which must therefore outlive the controller that
    // gets the options.
    o.delay_command_sent = [this](std::uint32_t channel, const delay::Cmd& cmd) {
      std::lock_guard lock(mutex);
      // A dump without seconds is written as "dump all", so the tests can tell it from a sized
      // dump. Commands other than dump and build are merely noted as "other".
      commands.push_back(std::visit(
          overload::Overload{
              [&](const delay::Cmd::Dump& d) {
                return d.seconds ? fmt::format("{}: dump {}", channel, *d.seconds) : fmt::format("{}: dump all", channel);
              },
              [&](const delay::Cmd::Build&) { return fmt::format("{}: build", channel); },
              [&](const auto&) { return fmt::format("{}: other", channel); },
          },
          cmd.what));
    };
    return o;
  }
  // Empties the list as it reads it, so each check sees just the commands sent since the previous
  // one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
};

class GpioBridgeTest : public controller::ControllerTest {
 protected:
  // Channels 1 and 2 with the rows; channel 1's delay runs.
  std::shared_ptr<Controller> two_channels(config::GpioConfig g) {
    config::Config d = document({1, 2});
    d.gpio = g;
    auto c = make(std::move(d), sent_.options());
    // An expectation rather than an assertion, because asserting macros need a function that
    // returns nothing. Channel 2 is left stopped on purpose: the refusal test relies on it.
    EXPECT_TRUE(c->start_delay(controller::kStartup, 1));
    return c;
  }
  std::unique_ptr<Bridge> bridge(const std::shared_ptr<Controller>& c) {
    // The link is a stand-alone pair of functions in place of a connection: the first records each
    // line and reports success, the second returns an empty shared state. No node or thread is
    // involved.
    return std::make_unique<Bridge>(c, c->config().gpio,
                                    Link{[this](std::string_view line) {
                                           sent_lines_.emplace_back(line);
                                           return true;
                                         },
                                         [] { return lwrp::Shared{}; }},
                                    Bridge::Steady::now());
  }
  // Presses arrive as reports of the node's GPO ports, while lamps are written to its GPI ports.
  // The time given counts for the debounce and is independent of the real clock passed beside it.
  void press(Bridge& b, const std::string& pins, std::int64_t at) {
    b.event(lwrp::PinReport{PinKind::gpo, 1, wire(pins)}, at, Bridge::Steady::now());
  }

  Sent sent_;
  std::vector<std::string> sent_lines_;
  test::LogCapture log_;
};

TEST_F(GpioBridgeTest, ADumpRowDumpsTheConfiguredSizeOrItsOwnSeconds) {
  config::GpioConfig g;
  g.inputs = {control(0, "LOW", "dump"), control(1, "LOW", "dump"), control(2, "LOW", "dumpall")};
  // Row 0 has no seconds and takes the configured 5, this row brings its own 2.5, and dumpall
  // sends no size at all.
  g.inputs[1].seconds = 2.5;
  auto c = two_channels(g);
  auto b = bridge(c);
  press(*b, "Lhhhh", 0);
  press(*b, "hLhhh", 100);
  press(*b, "hhLhh", 200);
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"1: dump 5", "1: dump 2.5", "1: dump all"}));
  const auto dumps = entries(*c, "delay.dump");
  ASSERT_EQ(dumps.size(), 3u);
  // Audit entries come newest first, so the last one belongs to the first press, on pin 0.
  EXPECT_EQ(dumps.back().origin, "gpio");
  EXPECT_EQ(dumps.back().principal, "lwrp/1.1");
  EXPECT_EQ(dumps.back().channel, 1u);
  EXPECT_EQ(log_.count("gpio: lwrp/1.1 → dump"), 1u);
  EXPECT_EQ(b->commands(), 3u);
  EXPECT_EQ(b->last_command(), "lwrp/1.3 → dumpall");
}

TEST_F(GpioBridgeTest, TheNodesVersionTextsReachTheLogEscaped) {
  config::GpioConfig g;
  g.host = "node";
  g.port = 93;
  auto c = two_channels(g);
  auto b = bridge(c);
  lwrp::Caps caps;
  caps.lwrp = "1.4\n";
  caps.devn = "Evil\x1b[2J\rNode";
  caps.sysv = "2\x1b]0;owned\x07";
  caps.ngpi = 1;
  caps.ngpo = 1;
  b->event(lwrp::Connected{caps}, 0, Bridge::Steady::now());
  // The doubled backslashes stand for visible characters: the log must hold the text \x1b, not the
  // escape byte. A raw line feed would split the entry, and a raw escape could change a terminal's
  // display.
  EXPECT_EQ(log_.count("gpio: node:93 connected — Evil\\x1b[2J\\rNode (LWRP 1.4\\n, 2\\x1b]0;owned\\x07) — 1 GPI / 1 "
                       "GPO"),
            1u)
      << log_.text();
  EXPECT_EQ(log_.text().find_first_of("\x1b\r\x07"), std::string::npos);
}

TEST_F(GpioBridgeTest, LockRowsTakeAndReleaseUnderOnePrincipal) {
  config::GpioConfig g;
  g.inputs = {control(0, "BOTH", "lock"), control(1, "LOW", "lock", 2)};
  // The blanks around the name are there to be trimmed. Row 0 has no holder, so its pin name is
  // used instead.
  g.inputs[1].holder = "  Studio A  ";
  auto c = two_channels(g);
  auto b = bridge(c);
  press(*b, "hhhhh", 0);  // records the released state
  EXPECT_FALSE(c->lock_state(1));
  // The lock and its release both carry the name lwrp/1.1. The release at 20 is accepted because
  // it comes from the same principal that took the lock.
  press(*b, "lhhhh", 10);
  ASSERT_TRUE(c->lock_state(1));
  EXPECT_EQ(c->lock_state(1)->holder, "lwrp/1.1");
  EXPECT_EQ(c->lock_state(1)->principal, "lwrp/1.1");
  EXPECT_EQ(c->lock_state(1)->note, "gpio");
  press(*b, "hhhhh", 20);
  EXPECT_FALSE(c->lock_state(1));
  const auto unlocks = entries(*c, "delay.unlock");
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(unlocks.front().principal, "lwrp/1.1");
  // This is a LOW row, which needs the capital L; the BOTH row above fired on a plain level
  // change.
  press(*b, "hLhhh", 30);
  ASSERT_TRUE(c->lock_state(2));
  EXPECT_EQ(c->lock_state(2)->holder, "Studio A");
  // Lock, unlock and the lock on channel 2.
  EXPECT_EQ(b->commands(), 3u);
  EXPECT_EQ(b->refused(), 0u);
}

TEST_F(GpioBridgeTest, WithoutARunningDelayTheActionsAreRefused) {
  config::GpioConfig g;
  g.inputs = {control(0, "LOW", "build", 2), control(1, "LOW", "dump", 2), control(2, "LOW", "cough", 2),
              control(3, "LOW", "cough", 1), control(4, "LOW", "build", 9)};
  // Five rows fire from a single report, so the debounce is switched off to keep it out of the
  // counts.
  g.debounce_ms = 0;
  auto c = two_channels(g);
  auto b = bridge(c);
  press(*b, "LLLLL", 0);
  // Rows 0 to 2 address the stopped channel 2 and row 4 a channel that does not exist. Row 3 alone
  // is carried out.
  EXPECT_EQ(b->refused(), 4u);
  EXPECT_EQ(b->commands(), 1u);  // channel 1's cough
  // Empty even though channel 1's cough succeeded: a cough does not pass through the command hook.
  EXPECT_TRUE(sent_.take().empty());
  EXPECT_TRUE(entries(*c, "delay.build").back().detail.ends_with("refused: delay block is not running"));
  EXPECT_EQ(entries(*c, "delay.dump").back().detail.find("refused: delay block is not running") != std::string::npos,
            true);
  const auto coughs = entries(*c, "delay.cough");
  ASSERT_EQ(coughs.size(), 2u);
  EXPECT_EQ(coughs.back().detail, "on — refused: delay block is not running");  // oldest last
  EXPECT_EQ(coughs.back().channel, 2u);
  EXPECT_EQ(coughs.back().principal, "lwrp/1.3");
  EXPECT_EQ(coughs.front().detail, "on");
  EXPECT_EQ(log_.count("gpio: lwrp/1.3 → cough on refused: delay block is not running"), 1u);
  // The last command is recorded even when it was refused.
  EXPECT_EQ(b->last_command(), "lwrp/1.5 → build");
  const std::string text = log_.text();
  EXPECT_NE(text.find("warning gpio: lwrp/1.5 → build refused: no channel 9"), std::string::npos) << text;
}

TEST_F(GpioBridgeTest, ACoughUnderAnotherPrincipalsLockIsRefusedAndAudited) {
  config::GpioConfig g;
  g.inputs = {control(0, "BOTH", "cough")};
  auto c = two_channels(g);
  ASSERT_TRUE(c->lock_delay(controller::kAlice, 1, "", ""));
  auto b = bridge(c);
  // The first report already shows the pin pressed, and a BOTH row fires on that at once. The
  // delay of channel 1 is running, so the lock is the reason for the refusal.
  press(*b, "lhhhh", 0);
  EXPECT_EQ(b->refused(), 1u);
  const auto coughs = entries(*c, "delay.cough");
  ASSERT_EQ(coughs.size(), 1u);
  // Only the start is compared, which leaves the wording of the lock message free to change.
  EXPECT_TRUE(coughs.front().detail.starts_with("on — refused: LOCKED: ")) << coughs.front().detail;
}

TEST_F(GpioBridgeTest, SnapshotsReadTheDelayRecordAndTheDocument) {
  config::Config d = document({1, 2});
  d.channels[1].delay.depth_s = 8.0;
  // Zero means that no dump size is set, which makes the snapshot fall back to the depth of 8 s.
  d.channels[1].delay.dump_seconds = 0.0;
  auto c = make(std::move(d));
  {
    auto channel = c->channel(2);
    ASSERT_TRUE(channel);
    std::lock_guard lock((*channel)->delay_stats->mutex);
    auto& s = (*channel)->delay_stats->stats;
    // The snapshot keeps the first word of the state, so the lamps see "delayed" here as well.
    s.state = "delayed (maintaining)";
    s.depth_s = 3.5;
    s.dumps = 4;
    s.cough_active = true;
  }
  ASSERT_TRUE(c->lock_delay(controller::kAlice, 2, "", ""));
  c->alarm_centre().raise(alarms::kDelay, 2, alarms::Kind::depth_low, "low");
  // Channel 7 is not in the document. It still gets an entry, a default snapshot, so a caller can
  // look up each channel it asked for.
  const auto all = snapshots(*c, {2, 7});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(7), Snapshot{});
  const Snapshot& s = all.at(2);
  EXPECT_EQ(s.state, "delayed");
  EXPECT_EQ(s.depth_s, 3.5);
  EXPECT_EQ(s.target_s, 8.0);  // the delay gives no target
  EXPECT_EQ(s.dump_s, 8.0);    // no dump size: the depth
  EXPECT_EQ(s.dumps, 4u);
  EXPECT_EQ(s.alarms, 1u);
  EXPECT_TRUE(s.locked);
  EXPECT_TRUE(s.cough);
  EXPECT_FALSE(s.running);
}

// ---- Lamps, pass by pass

// A node that applies the lamp writes and reports its GPI port 1 back, or
// stays silent.
struct LampRig {
  // The node's port has to be reported before anything else, because a port that was never
  // reported gets no writes.
  explicit LampRig(config::GpioConfig g) : lamps(std::move(g)) { lamps.report(PinKind::gpi, 1, node); }

  // One evaluation with channel 1's snapshot, then the drive.
  std::vector<std::string> step(std::int64_t at, const Snapshot& s) {
    lamps.evaluate(at, {{1, s}});
    return drive(at);
  }
  std::vector<std::string> drive(std::int64_t at) {
    auto lines = lamps.drive(at);
    if (echo) {
      for (const auto& line : lines) {
        // The pins start at index 6, after "GPI 1 ". In "GPI 1 xlxxx" the first h or l is at 7,
        // which gives pin 1 and clears bit 1, turning 11111 into 11101. One pin per line is
        // applied, and the port number must be a single digit.
        const unsigned pin = static_cast<unsigned>(line.find_first_of("hl", 6) - 6);
        if (line[6 + pin] == 'h') node.levels |= static_cast<std::uint8_t>(1u << pin);
        else node.levels &= static_cast<std::uint8_t>(~(1u << pin));
      }
      // Reports once after the lines are applied, so the lamps see the finished state of the port.
      // Without this echo they would take their writes as unconfirmed.
      if (!lines.empty()) lamps.report(PinKind::gpi, 1, node);
    }
    return lines;
  }
  // The pin is at its active (low) level.
  bool active(unsigned pin) const { return !node.high(pin); }

  Lamps lamps;
  PortState node{0b11111, 0};  // all at rest (high)
  bool echo = true;
};

Snapshot running(const std::string& state, double depth, double target = 10.0, std::uint64_t dumps = 0) {
  Snapshot s;
  s.state = state;
  s.depth_s = depth;
  s.target_s = target;
  s.dump_s = 5.0;
  s.dumps = dumps;
  s.running = true;
  s.source_ok = true;
  return s;
}

TEST(GpioLamps, DumpEventsPulseByWhatTheDumpLeft) {
  config::GpioConfig g;
  g.outputs = {lamp(0, "dumped", "pulse"), lamp(1, "dumpedAll", "pulse"), lamp(2, "dumped", "held"),
               lamp(3, "dumping")};
  struct Case {
    double left;
    bool all;
  };
  // A depth of 0.2 s left counts as emptied and 0.3 s does not. Each case gets a new rig, since
  // lamps remember the dump count and running pulses.
  for (const Case& k : {Case{0.2, true}, Case{0.3, false}}) {
    LampRig rig(g);
    // The first evaluation sets the baseline of 1 dump and fires nothing. The rise to 3 at 100 is
    // the event.
    rig.step(0, running("delayed", 10.0, 10.0, 1));
    rig.step(100, running("delayed", k.left, 10.0, 3));  // several dumps make one event
    EXPECT_TRUE(rig.active(0)) << k.left;
    EXPECT_EQ(rig.active(1), k.all) << k.left;
    EXPECT_FALSE(rig.active(2));  // a held event row never lights
    EXPECT_TRUE(rig.active(3));
    rig.drive(200);  // the 100 ms pulse is over
    EXPECT_FALSE(rig.active(0));
    EXPECT_FALSE(rig.active(1));
    // "dumping" stays lit for dump_lamp_s (2 s) from the evaluation that saw the dump.
    rig.step(2099, running("delayed", 1.0, 10.0, 3));
    EXPECT_TRUE(rig.active(3));
    rig.step(2100, running("delayed", 1.0, 10.0, 3));
    EXPECT_FALSE(rig.active(3));
  }
}

TEST(GpioLamps, StateEventsAndTheFirstEvaluation) {
  config::GpioConfig g;
  g.outputs = {lamp(0, "built", "pulse"), lamp(1, "wentLive", "pulse"), lamp(2, "stateDelayed", "pulse")};
  LampRig rig(g);
  rig.step(0, running("delayed", 10.0));  // the first evaluation fires nothing
  EXPECT_FALSE(rig.active(0));
  EXPECT_FALSE(rig.active(2));  // lit at the first evaluation: no pulse
  // "built" needs the step from building to delayed, which is why the state leaves delayed first.
  // The same step relights stateDelayed.
  rig.step(10, running("building", 5.0));
  rig.step(20, running("delayed", 10.0));
  EXPECT_TRUE(rig.active(0));
  EXPECT_TRUE(rig.active(2));  // unlit to lit: a pulse
  Snapshot stopped = running("live", 0.0);
  stopped.running = false;
  rig.step(300, stopped);
  EXPECT_FALSE(rig.active(1));  // live, but the delay does not run
  rig.step(400, running("building", 1.0));
  rig.step(500, running("live", 0.0));
  EXPECT_TRUE(rig.active(1));
  // The pulse from 20 ended at 120, long before this check.
  EXPECT_FALSE(rig.active(0));
}

TEST(GpioLamps, DepthLampsHoldWithTheirHysteresis) {
  config::GpioConfig g;  // h = 2 %
  g.outputs = {lamp(0, "delayFull"), lamp(1, "depthReached"), lamp(2, "depthReached"), lamp(3, "depth50"),
               lamp(4, "delayEmpty")};
  g.outputs[2].threshold_s = 5.0;
  LampRig rig(g);
  struct Step {
    double depth;
    bool full, reached_t, reached_5, half, empty;
  };
  // Each step depends on the one before, as a lit lamp has a lower limit than a dark one: 9.89
  // leaves delayFull dark, while 9.7 keeps it lit after 9.9. The margin is 2 % of the reference.
  // It is 0.2 s for the 10 s target, so depth50 holds at 4.89 and drops at 4.79, and 0.1 s for the
  // row's own 5 s, which holds at 4.9 and drops at 4.89.
  const Step steps[] = {
      {0.1, false, false, false, false, true},  {4.99, false, false, false, false, false},
      {5.0, false, false, true, true, false},   {4.9, false, false, true, true, false},
      {4.89, false, false, false, true, false}, {4.79, false, false, false, false, false},
      {9.89, false, false, true, true, false},
      {9.9, true, false, true, true, false},    {9.7, true, false, true, true, false},
      {10.0, true, true, true, true, false},    {9.8, true, true, true, true, false},
      {9.69, false, false, true, true, false},
  };
  std::int64_t at = 0;
  for (const Step& k : steps) {
    rig.step(at += 100, running("building", k.depth));
    EXPECT_EQ(rig.lamps.lit(0), k.full) << k.depth;
    EXPECT_EQ(rig.lamps.lit(1), k.reached_t) << k.depth;
    EXPECT_EQ(rig.lamps.lit(2), k.reached_5) << k.depth;
    EXPECT_EQ(rig.lamps.lit(3), k.half) << k.depth;
    EXPECT_EQ(rig.lamps.lit(4), k.empty) << k.depth;
  }
  // No running delay, no target: dark.
  Snapshot idle = running("building", 10.0);
  idle.running = false;
  rig.step(at += 100, idle);
  EXPECT_EQ(rig.lamps.lit(0), false);
  // A target of 0 leaves delayFull nothing to measure against. Row 2 compares the 10 s depth with
  // its own 5 s and lights.
  rig.step(at += 100, running("building", 10.0, 0.0));
  EXPECT_EQ(rig.lamps.lit(0), false);
  EXPECT_EQ(rig.lamps.lit(2), true);  // its own threshold
}

TEST(GpioLamps, ASecondPulseRequestExtendsAndAThirdAddsNothing) {
  config::GpioConfig g;
  g.outputs = {lamp(0, "lockHeld", "pulse")};
  LampRig rig(g);
  Snapshot off = running("live", 0.0), on = off;
  on.locked = true;
  rig.step(0, off);
  rig.step(10, on);   // pulse until 110
  rig.step(20, off);
  rig.step(30, on);   // one more
  rig.step(40, off);
  rig.step(50, on);   // nothing more
  EXPECT_TRUE(rig.active(0));
  // Driving without a new evaluation is enough to end or chain pulses, since they run on time
  // alone.
  rig.drive(109);
  EXPECT_TRUE(rig.active(0));
  rig.drive(110);  // the second pulse follows without a gap, until 210
  EXPECT_TRUE(rig.active(0));
  rig.drive(209);
  EXPECT_TRUE(rig.active(0));
  rig.drive(210);
  EXPECT_FALSE(rig.active(0));
}

TEST(GpioLamps, WritesOnlyDifferencesAndASilentNodeOnceASecond) {
  config::GpioConfig g;
  g.outputs = {lamp(0, "running"), lamp(1, "stateLive"), lamp(2, "coughActive")};
  g.outputs[1].active_level = "high";
  g.outputs[1].resting_level = "low";
  LampRig rig(g);
  // Without the echo the lamps never learn that a write took effect, so the difference remains and
  // they repeat it.
  rig.echo = false;
  // Pin 0 must go low; pin 1 (active high) is lit and already high; pin 2 rests high.
  EXPECT_EQ(rig.step(0, running("live", 0.0)), (std::vector<std::string>{"GPI 1 lxxxx"}));
  EXPECT_EQ(rig.drive(500), std::vector<std::string>{});
  EXPECT_EQ(rig.drive(999), std::vector<std::string>{});
  // Exactly 1000 ms after the write at 0, the same line may go out again.
  EXPECT_EQ(rig.drive(1000), (std::vector<std::string>{"GPI 1 lxxxx"}));
  // A GPI report lifts the limit at once.
  rig.lamps.report(PinKind::gpi, 1, PortState{0b11111, 0});
  EXPECT_EQ(rig.drive(1001), (std::vector<std::string>{"GPI 1 lxxxx"}));
  // Pin 0 is now reported low as wanted, so no difference is left to write.
  rig.lamps.report(PinKind::gpi, 1, PortState{0b11110, 0});
  EXPECT_EQ(rig.drive(1002), std::vector<std::string>{});
  // The writes at 0, 1000 and 1001.
  EXPECT_EQ(rig.lamps.writes(), 3u);
  // A port the node never reported gets no writes; after a reconnect none
  // until the node reports again.
  rig.lamps.reconnected();
  // Reconnecting forgets the reported levels. Even seconds later nothing is written, as there is
  // no state to compare with.
  EXPECT_EQ(rig.drive(5000), std::vector<std::string>{});
  EXPECT_EQ(rig.lamps.pins(), std::vector<PinRow>{});
  rig.lamps.report(PinKind::gpi, 1, PortState{0b11111, 0});
  EXPECT_EQ(rig.drive(5001), (std::vector<std::string>{"GPI 1 lxxxx"}));
}

// ---- The thread against the fake node

class GpioThreadTest : public GpioBridgeTest {
 protected:
  void TearDown() override {
    // The thread uses stop_ and the controller, so it is stopped and joined before the base
    // fixture is torn down. Destroying a thread that is still joinable would end the whole test
    // program.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    GpioBridgeTest::TearDown();
  }
  config::GpioConfig settings(std::uint16_t port) {
    config::GpioConfig g;
    g.enabled = true;
    g.host = "127.0.0.1";
    g.port = port;
    // A short poll of 50 ms keeps the waits in these tests brief.
    g.poll_s = 0.05;
    return g;
  }
  void run(const std::shared_ptr<Controller>& c) {
    auto started = start(c, stop_);
    // A failed assertion leaves just this helper, not the test that called it.
    ASSERT_TRUE(started);
    thread_ = std::move(*started);
  }
  void set_gpio(Controller& c, const config::GpioConfig& g) {
    // Copies the current document and replaces the GPIO part alone, so the running thread sees no
    // other change. Saving goes through the controller, as a user's edit would.
    config::Config d = c.config();
    d.gpio = g;
    ASSERT_TRUE(c.save_config(controller::kAlice, d));
  }
  std::vector<alarms::Alarm> down(Controller& c) {
    // GPIO alarms are filed under channel 0, since the node serves several channels.
    return c.alarm_centre().active_for(alarms::kGpio, 0);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(GpioThreadTest, ADeadNodeRaisesGpioDownAfterFiveSeconds) {
  // Nothing listens on this port yet, so connecting is refused at once. The fake node later opens
  // on the same port, which lets the bridge recover without a settings change.
  const std::uint16_t port = test::free_tcp_port();
  auto c = two_channels(settings(port));
  // Taken before the thread starts, so the measured time cannot come out shorter than the bridge's
  // own wait and the 5 s lower bound is reliable.
  const auto started = std::chrono::steady_clock::now();
  run(c);
  ASSERT_TRUE(eventually([&] { return !down(*c).empty(); }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(down(*c).front().message,
            fmt::format("no LWRP session with 127.0.0.1:{} — GPIO controls are dead and the lamps are stale (connect "
                        "127.0.0.1:{}: Connection refused)",
                        port, port));
  // The node comes up: the connected event clears it.
  test::FakeNode node({.port = port});
  ASSERT_TRUE(node.ready());
  ASSERT_TRUE(eventually([&] { return down(*c).empty(); }, 15s));
  // The alarm and the published status are separate, so each is awaited by itself.
  ASSERT_TRUE(eventually([&] { return status().connected; }, 5s));
  // Gone again, and GPIO switched off: cleared, and the status empty.
  node.kill();
  ASSERT_TRUE(eventually([&] { return !down(*c).empty(); }, 15s));
  config::GpioConfig off = settings(port);
  off.enabled = false;
  set_gpio(*c, off);
  EXPECT_TRUE(eventually([&] { return down(*c).empty() && status() == Status{}; }, 8s));
}

TEST_F(GpioThreadTest, PressesLampsStatusAndASettingsChange) {
  // The GPI ports are given as 3 and 1 on purpose: the status has to list them in order.
  test::FakeNode node({.gpi = "3,1", .gpo = "2"});
  ASSERT_TRUE(node.ready());
  config::GpioConfig g = settings(node.port());
  g.inputs = {control(0, "LOW", "dump"), control(4, "LOW", "lock")};
  g.inputs[0].port = 2;
  g.inputs[1].port = 2;
  g.inputs.push_back(control(1, "LOW", "build"));
  // A disabled row is not counted, which is why the status shows 2 inputs for three rows.
  g.inputs.back().enabled = false;
  g.outputs = {lamp(0, "running")};  // GPI 1 pin 0, active low
  auto c = two_channels(g);
  run(c);
  // The pin list fills up as the node reports its ports, so all three must be there before the
  // front row is looked at.
  ASSERT_TRUE(eventually([&] { return status().pins.size() == 3; }, 15s));
  // The running lamp goes low, and the node confirms it.
  ASSERT_TRUE(eventually([&] { return status().pins.front().state == "lhhhh"; }, 10s));
  Status s = status();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.caps, "Fake Node (LWRP 1.4.3, 2.0) — 2 GPI / 1 GPO");
  EXPECT_EQ(s.host, fmt::format("127.0.0.1:{}", node.port()));
  EXPECT_EQ(s.device, "lwrp");
  EXPECT_EQ(s.inputs, 2u);
  EXPECT_EQ(s.outputs, 1u);
  // One write is enough because the node confirms it; repeats would mean that the report did not
  // come back or was not recognised.
  EXPECT_EQ(s.lamp_writes, 1u);
  EXPECT_EQ(s.pins, (std::vector<PinRow>{{"GPI", 1, "lhhhh"}, {"GPI", 3, "hhhhh"}, {"GPO", 2, "hhhhh"}}));

  // A press on the node.
  node.ask("send GPO 2 Lhhhh");
  ASSERT_TRUE(eventually([&] { return status().commands == 1; }, 10s));
  EXPECT_EQ(status().last_command, "lwrp/2.1 → dump");
  EXPECT_EQ(entries(*c, "delay.dump").front().principal, "lwrp/2.1");

  // Only a holder changes: a new run with a new client.
  g.inputs[1].holder = "desk";
  set_gpio(*c, g);
  ASSERT_TRUE(eventually([&] { return log_.count("gpio: settings changed — reconnecting") == 1; }, 10s));
  // Waits for the second connection as well as the pins, so the status read next belongs to the
  // new run and not to the old one.
  ASSERT_TRUE(eventually([&] { return node.connections() == 2 && status().pins.size() == 3; }, 10s));
  s = status();
  EXPECT_EQ(s.commands, 0u);
  EXPECT_EQ(s.last_command, "");
  // The new run counts from the start: its first connection is a connect, not a reconnect, and the
  // earlier dump is gone from the command count.
  EXPECT_EQ(s.connects, 1u);
  EXPECT_EQ(s.reconnects, 0u);

  // The node goes: not connected, the pins kept.
  const auto pins = status().pins;
  node.kill();
  ASSERT_TRUE(eventually([&] { return !status().connected; }, 10s));
  // The last known levels stay visible while the node is away, unlike after switching GPIO off,
  // which empties the status.
  EXPECT_EQ(status().pins, pins);
  EXPECT_NE(status().last_error, "");

  g.enabled = false;
  set_gpio(*c, g);
  EXPECT_TRUE(eventually([&] { return status() == Status{}; }, 8s));
}

}  // namespace
}  // namespace quorvel::gpio
