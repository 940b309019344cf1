/*
 * Drives a channel's delay through the Controller: engine commands, the operator lock, SCTE cues,
 * data sends, block switches and live settings. A command passes the controller's checks, is
 * audited with its detail and outcome, and reaches the engine if the delay is running and nothing
 * refused it. Sent hooks in at that last step, so a test can compare what was audited with what
 * was really handed over. Tests that expect a command to arrive must start the delay first; others
 * leave it stopped to provoke the refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <variant>

#include "support/controller_fixture.hpp"

namespace quorvel::controller {
namespace {

using namespace std::chrono_literals;
using result::Status;
using C = delay::Cmd;

// Records every command the controller hands to a running delay.
struct Sent {
  // Guards commands. It is not recursive, so a test that holds it must not call kinds() or trigger
  // the hook.
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, delay::Cmd>> commands;

  // The hook keeps a pointer to this object, so the Sent must outlive the controllers made with
  // these options; the fixture holds it as a member.
  Options options() {
    Options o;
    o.delay_command_sent = [this](std::uint32_t channel, const delay::Cmd& cmd) {
      std::lock_guard lock(mutex);
      commands.emplace_back(channel, cmd);
    };
    return o;
  }
  // Returns variant positions in the order of sending, for example 2 for Fades and 0 for Build.
  std::vector<std::size_t> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (const auto& [channel, cmd] : commands) out.push_back(cmd.what.index());
    return out;
  }
};

class DelayOpsTest : public ControllerTest {
 protected:
  // Writes a depth into the statistics the controller reads for its audit details, so a test can
  // expect "at 7.25 s" without waiting for a real delay to fill.
  void set_depth(Controller& c, std::uint32_t id, double depth) {
    auto& cell = *(*c.channel(id))->delay_stats;
    std::lock_guard lock(cell.mutex);
    cell.stats.depth_s = depth;
  }
  Sent sent_;
};

TEST_F(DelayOpsTest, EveryKindIsAuditedWithItsActionAndDetail) {
  // A stopped delay: each command is refused with "delay block is not
  // running" after its detail, which shows the depth read first.
  auto c = make(document({1}));
  set_depth(*c, 1, 7.25);
  config::FillConfig fill;
  fill.set.video = "black";
  fill.set.audio = "tone";
  // Two dayparts, so the detail has to mention them; the default fill further down has none and
  // its detail leaves the count out.
  fill.schedule.resize(2);
  config::MaintainConfig maintain;
  maintain.enabled = true;
  maintain.mode = "drain";
  maintain.catchup = "free";
  config::CensorConfig censor;
  censor.audio = "silence";
  censor.video_mode = "mask";
  audio_proc::AudioProcessingConfig processing;
  struct Case {
    delay::Cmd cmd;
    std::string action;
    // The detail without its ending; outcome() adds the refusal when the entry is compared.
    std::string detail;
  };
  // The rows pin the wording for each command. Where a command has optional seconds, both forms
  // appear: Dump with 10.0 reads "10 s at 7.25 s", and without a value "all (7.25 s)". The very
  // small and very large numbers are there because their usual short form has an exponent.
  const std::vector<Case> cases = {
      {{C::Build{}}, "delay.build", "at 7.25 s"},
      {{C::AudioProcessing{processing}}, "delay.audio_processing", processing.describe()},
      {{C::Fades{{750, true, false, true}}}, "delay.fades", "750 ms"},
      {{C::Fill{fill}}, "delay.fill", "video black audio tone, 2 daypart(s)"},
      {{C::Fill{config::FillConfig{}}}, "delay.fill", "video freeze audio silence"},
      {{C::Dump{10.0, {}}}, "delay.dump", "10 s at 7.25 s"},
      {{C::Dump{2.5, {}}}, "delay.dump", "2.5 s at 7.25 s"},
      {{C::Dump{std::nullopt, {}}}, "delay.dump", "all (7.25 s)"},
      {{C::Rollout{}}, "delay.rollout", "at 7.25 s"},
      {{C::Depth{30.0}}, "delay.depth", "30 s (was 7.25 s)"},
      // Seconds as plain digits, never with an exponent.
      {{C::Depth{0.00001}}, "delay.depth", "0.00001 s (was 7.25 s)"},
      {{C::Dump{1e16, {}}}, "delay.dump", "10000000000000000 s at 7.25 s"},
      {{C::Censor{2.5e-7}}, "delay.censor", "0.00000025 s at 7.25 s"},
      {{C::Cough{true}}, "delay.cough", "down at 7.25 s"},
      {{C::Cough{false}}, "delay.cough", "up"},
      {{C::Censor{3.0}}, "delay.censor", "3 s at 7.25 s"},
      {{C::Censor{std::nullopt}}, "delay.censor", "at 7.25 s"},
      {{C::CensorHold{true}}, "delay.censor_on", "at 7.25 s"},
      {{C::CensorHold{false}}, "delay.censor_off", ""},
      {{C::CensorForceOff{}}, "delay.censor_force_off", "latch and every pending span dropped"},
      {{C::Slate{true}}, "delay.slate", "on"},
      {{C::Slate{false}}, "delay.slate", "off"},
      {{C::CensorConfig{censor}}, "delay.censor_config", "audio silence video mask"},
      {{C::MaintainConfig{maintain}}, "delay.maintain_config", "drain · catchup free"},
      {{C::MaintainConfig{config::MaintainConfig{}}}, "delay.maintain_config", "off"},
      {{C::ScteBlock{true}}, "scte.block", "cues blocked"},
      {{C::ScteBlock{false}}, "scte.block", "cues passing"},
  };
  for (const Case& k : cases) {
    Status s = c->delay_command(kAlice, 1, k.cmd);
    ASSERT_FALSE(s) << k.action;
    EXPECT_EQ(s.error().full(), "delay block is not running");
    // Asks for the newest entry of any action, so a wrong action name shows up in the next check
    // instead of as an empty list.
    const audit::Entry e = c->audit().query({}).at(0);
    EXPECT_EQ(e.action, k.action);
    EXPECT_EQ(e.channel, 1u);
    EXPECT_EQ(e.detail, outcome(s, k.detail)) << k.action;
  }

  // Without a channel there is no depth or setting to describe, so the entry has the general
  // action "delay.command" and just the refusal, under the id that was asked for.
  Status unknown = c->delay_command(kAlice, 9, {C::Build{}});
  ASSERT_FALSE(unknown);
  const audit::Entry e = c->audit().query({}).at(0);
  EXPECT_EQ(e.action, "delay.command");
  EXPECT_EQ(e.channel, 9u);
  EXPECT_EQ(e.detail, "refused: no channel 9 — this process has 1");
}

TEST_F(DelayOpsTest, TheLockStopsOperatorKindsButNotLiveSettings) {
  auto c = make(document({1}), sent_.options());
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  set_depth(*c, 1, 7.25);
  ASSERT_TRUE(c->lock_delay(kAlice, 1, "Studio A", "interview"));

  // Bob does not hold the lock. The running delay would otherwise take Build, so the lock is what
  // stops it.
  Status refused = c->delay_command(kBob, 1, {C::Build{}});
  ASSERT_FALSE(refused);
  // The message goes on with the time of locking, which varies, so the comparison ends before it.
  EXPECT_TRUE(refused.error().full().starts_with("LOCKED: the delay is locked to Studio A (web alice) since "));
  EXPECT_EQ(entries(*c, "delay.build").at(0).detail, "at 7.25 s — refused: " + refused.error().full());
  EXPECT_TRUE(sent_.kinds().empty());  // never reached the engine

  // Fades are a live setting and pass although Bob is locked out; Build then passes because alice
  // is the holder.
  ASSERT_TRUE(c->delay_command(kBob, 1, {C::Fades{{100, true, true, true}}}));
  ASSERT_TRUE(c->delay_command(kAlice, 1, {C::Build{}}));
  // Two kinds for three calls: the refused Build left no trace here, though it was audited.
  EXPECT_EQ(sent_.kinds(), (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(entries(*c, "delay.build").at(0).detail, "at 7.25 s");
}

TEST_F(DelayOpsTest, ADumpIsRequestedByTheCallingActor) {
  auto c = make(document({1}), sent_.options());
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  // The command arrives with a requester already filled in, web and mallory, which the controller
  // must replace with the actor of the call.
  ASSERT_TRUE(c->delay_command(audit::Actor::gpio("pin 3"), 1, {C::Dump{5.0, clip::DumpBy{"web", "mallory"}}}));
  // Held until the test ends, since commands is read directly from here on.
  std::lock_guard lock(sent_.mutex);
  ASSERT_EQ(sent_.commands.size(), 1u);
  const auto& dump = std::get<C::Dump>(sent_.commands[0].second.what);
  EXPECT_EQ(dump.by, (clip::DumpBy{"gpio", "pin 3"}));
  EXPECT_EQ(dump.seconds, 5.0);
}

TEST_F(DelayOpsTest, LockUnlockAndForcedUnlockAreAudited) {
  auto c = make(document({1}));
  const audit::Actor admin = audit::Actor::rest("qc_admin");

  // A holder of blanks falls back to the actor's name, so the lock shows "alice".
  auto taken = c->lock_delay(kAlice, 1, "  ", "");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->holder, "alice");
  EXPECT_EQ(entries(*c, "delay.lock").at(0).detail, lock::describe(*taken));
  auto other = c->lock_delay(kBob, 1, "Bob", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(entries(*c, "delay.lock").at(0).detail, "refused: " + other.error().full());
  // Without force, the lock yields to nobody but its holder.
  EXPECT_FALSE(c->unlock_delay(kBob, 1, false));

  // The holder's own forced unlock is a plain unlock.
  ASSERT_TRUE(c->unlock_delay(kAlice, 1, true));
  EXPECT_EQ(entries(*c, "delay.unlock").at(0).detail, lock::describe(*taken));
  // The action depends on whose lock it is, not on the flag: force by the holder is logged as
  // "delay.unlock", force by another actor as "delay.lock_force".
  EXPECT_TRUE(entries(*c, "delay.lock_force").empty());

  auto again = c->lock_delay(kAlice, 1, "", "");
  ASSERT_TRUE(again);
  auto forced = c->unlock_delay(admin, 1, true);
  ASSERT_TRUE(forced);
  // The result describes the lock that was removed, so the principal is alice and not the
  // administrator who removed it.
  EXPECT_EQ(forced->principal, "alice");
  EXPECT_EQ(entries(*c, "delay.lock_force").at(0).detail, lock::describe(*again));
  EXPECT_FALSE(c->lock_state(1));

  // Unlocking a free delay is an error rather than a silent success, and it is audited too.
  auto free = c->unlock_delay(kAlice, 1, false);
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().full(), "the delay is not locked");
  EXPECT_EQ(entries(*c, "delay.unlock").at(0).detail, "refused: the delay is not locked");

  // Lock and unlock are audited even for an unknown channel, under the number that was asked for.
  ASSERT_FALSE(c->lock_delay(kAlice, 4, "", ""));
  EXPECT_EQ(entries(*c, "delay.lock").at(0).channel, 4u);
  ASSERT_FALSE(c->unlock_delay(kAlice, 4, false));
  EXPECT_EQ(entries(*c, "delay.unlock").at(0).detail, "refused: no channel 4 — this process has 1");
}

TEST_F(DelayOpsTest, OperatorCuesTakePreRollRulesAndShareMessageNumbers) {
  config::Config d = document({1});
  d.channels[0].scte.enabled = true;
  d.channels[0].scte.pre_roll_ms = 2000;
  auto c = make(d);
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  // One counter per channel numbers its splice messages. It starts at 1 and holds the next number
  // to use.
  auto& seq = (*c->channel(1))->cue_seq;
  EXPECT_EQ(seq.load(), 1u);

  scte::SpliceRequest normal;
  normal.splice_type = scte::SpliceType::start_normal;
  normal.pre_roll_ms = 0;  // the channel's 2000, raised to the floor
  auto first = c->insert_cue(kAlice, 1, normal);
  ASSERT_TRUE(first) << first.error().full();
  // A request of 0 takes the channel's 2000 ms, and that is raised to the minimum of 4000 ms.
  EXPECT_NE(first->find("pre-roll 4000 ms"), std::string::npos) << *first;
  EXPECT_EQ(entries(*c, "scte.cue").at(0).detail, *first);

  scte::SpliceRequest immediate;
  immediate.splice_type = scte::SpliceType::start_immediate;
  // An immediate splice has no lead time, so the 8000 asked for is ignored and the text says 0 ms.
  immediate.pre_roll_ms = 8000;
  auto second = c->insert_cue(kAlice, 1, immediate);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("pre-roll 0 ms"), std::string::npos) << *second;

  scte::Segmentation35 segmentation;
  segmentation.event_id = 7;
  // Time signals follow the same rule: 0 becomes the channel's 2000 and then 4000, while the 6000
  // of the next call is above the minimum and stays.
  auto signal = c->insert_time_signal(kAlice, 1, segmentation, "ABC", 0);
  ASSERT_TRUE(signal);
  EXPECT_NE(signal->find("pre-roll 4000 ms"), std::string::npos) << *signal;
  auto longer = c->insert_time_signal(kAlice, 1, segmentation, "", 6000);
  ASSERT_TRUE(longer);
  EXPECT_NE(longer->find("pre-roll 6000 ms"), std::string::npos) << *longer;
  EXPECT_EQ(seq.load(), 5u);  // numbers 1 to 4 across both operations

  // Unknown channels use no number and write nothing.
  const auto cues = entries(*c, "scte.cue").size();
  // The channel is looked up before a number is drawn, so the counter stays at 5 and no audit
  // entry appears.
  EXPECT_FALSE(c->insert_cue(kAlice, 9, normal));
  EXPECT_EQ(entries(*c, "scte.cue").size(), cues);
  EXPECT_EQ(seq.load(), 5u);
}

TEST_F(DelayOpsTest, CueRefusalsComeInOrderAndUseTheirNumber) {
  auto c = make(document({1}));  // SCTE off, delay stopped
  auto& seq = (*c->channel(1))->cue_seq;
  scte::SpliceRequest request;
  request.pre_roll_ms = 0;

  // SCTE is off and the delay is stopped as well; the switch is tested first, so it gives the
  // reason.
  auto off = c->insert_cue(kAlice, 1, request);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().full(), "SCTE is off (scte.enabled)");
  const std::string detail = entries(*c, "scte.cue").at(0).detail;
  EXPECT_TRUE(detail.starts_with("operator ")) << detail;
  EXPECT_TRUE(detail.ends_with(" — refused: SCTE is off (scte.enabled)")) << detail;
  // The refused cue used up number 1. Numbers may therefore have gaps, but they are not handed out
  // twice.
  EXPECT_EQ(seq.load(), 2u);

  // The lock is tested before the SCTE switch.
  ASSERT_TRUE(c->lock_delay(kAlice, 1, "", ""));
  // SCTE is still off at this point, yet Bob is told about the lock.
  auto locked = c->insert_cue(kBob, 1, request);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().full().starts_with("LOCKED: "));

  config::Config on = c->config();
  on.channels[0].scte.enabled = true;
  ASSERT_TRUE(c->save_config(kAlice, on));
  // Alice holds the lock and SCTE is on now, so the stopped delay is the one obstacle left.
  auto stopped = c->insert_cue(kAlice, 1, request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().full(), "delay block is not running");
  // Three refusals took the numbers 1, 2 and 3.
  EXPECT_EQ(seq.load(), 4u);
}

TEST_F(DelayOpsTest, SendDataToAnUnknownSenderIsAuditedWithoutAChannel) {
  auto c = make(document({1}));
  // The doubled backslashes make the escapes part of the text, and the audit entry shows them as
  // they were typed.
  Status s = c->send_data(kAlice, "playout", "CUE\\r\\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "no sender named \"playout\"");
  const audit::Entry e = entries(*c, "data.send").at(0);
  // A data sender belongs to no channel, which the entry expresses as channel 0.
  EXPECT_EQ(e.channel, 0u);
  EXPECT_EQ(e.detail, "playout: CUE\\r\\n — refused: no sender named \"playout\"");
}

// ---- Block enable, fades, audio processing ----

TEST_F(DelayOpsTest, EnablingSavesTheFlagAndStartsOrAuditsTheRefusal) {
  config::Config d = document({1});
  d.channels[0].delay.enabled = false;
  d.channels[0].delay.source = "decoder";  // and the decoder is not running
  auto c = make(d);

  // The flag is saved first and the start is tried afterwards, so the call fails while the block
  // stays enabled, in the file as well.
  Status s = c->set_block_enabled(kAlice, 1, "delay", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(),
            "delay source is \"decoder\" but this channel's decoder is not running — start it first");
  EXPECT_TRUE(c->block_enabled(1, "delay"));
  EXPECT_TRUE(config::Config::load(c->path())->channels[0].delay.enabled);
  auto e = entries(*c, "delay.enable");
  // Newest first: the saved switch is at index 1 and the failed start at index 0, both under the
  // same action.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].detail, "enabled");
  EXPECT_EQ(e[0].detail, "enabled, but it would not start: " + s.error().full());
  EXPECT_EQ(e[0].channel, 1u);

  config::Config own = c->config();
  // A test source needs no decoder, so the same call can now succeed. It starts the delay even
  // though the flag was already set.
  own.channels[0].delay.source = "test:320x180@25";
  ASSERT_TRUE(c->save_config(kAlice, own));
  Status enabled = c->set_block_enabled(kAlice, 1, "delay", true);
  ASSERT_TRUE(enabled) << enabled.error().full();
  EXPECT_TRUE(c->delay_running(1));
  ASSERT_TRUE(c->set_block_enabled(kAlice, 1, "delay", false));
  EXPECT_FALSE(c->delay_running(1));
  EXPECT_EQ(c->block_state(1, "delay"), "disabled");
  EXPECT_EQ(entries(*c, "delay.disable").at(0).detail, "disabled");

  // An unknown block or channel is turned away before anything is recorded, so the length of the
  // audit trail must not move.
  const auto before = c->audit().tail_len();
  Status wrong = c->set_block_enabled(kAlice, 1, "preview", true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "unknown block 'preview' — encoder|decoder|delay");
  EXPECT_FALSE(c->set_block_enabled(kAlice, 9, "encoder", true));
  EXPECT_EQ(c->audit().tail_len(), before);
}

// A depth a running delay's memory limit cannot hold of its source is
// refused where it is set, by a command or by an edit of the document, with
// what the limit holds: 256 MB hold 2721 frames (108.8 s) of 320x180@25 with
// 48 kHz stereo.
TEST_F(DelayOpsTest, ADepthTheMemoryCannotHoldIsRefusedWithWhatItHolds) {
  auto c = make(document({1}), sent_.options());
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  auto& stats = *(*c->channel(1))->delay_stats;
  // The limit depends on frame size, frame rate and audio rate, so a depth can be judged against
  // it only once the running source has reported them.
  ASSERT_TRUE(test::eventually(
      [&] {
        const delay::DelayStats s = stats.snapshot();
        return s.width > 0 && s.fps_n > 0 && s.audio_rate > 0;
      },
      10s));
  // One pattern for the command and the document cases. It is a run-time string, which is why the
  // uses below wrap it in fmt::runtime.
  const std::string over =
      "delay: max_memory_mb {} holds 108.8 s of this source (320x180 at 25 fps), less than the depth of {} s — "
      "raise max_memory_mb or choose a smaller depth";
  // At 25 fps, 108.8 s need 2720 frames and fit into 2721, while 109 s need 2725 and do not. 600 s
  // is in range but too deep for the memory; 9999, -5 and NaN fail the range check, which comes
  // first.
  const struct {
    double seconds;
    std::string refusal;  // empty: taken
  } rows[] = {
      {100.0, ""},
      {108.8, ""},
      {109.0, fmt::format(fmt::runtime(over), 256, "109")},
      {600.0, fmt::format(fmt::runtime(over), 256, "600")},
      {9999.0, config::kDepthRange},
      {-5.0, config::kDepthRange},
      {std::nan(""), config::kDepthRange},
  };
  std::size_t taken = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seconds);
    const Status s = c->delay_command(kAlice, 1, {C::Depth{r.seconds}});
    EXPECT_EQ(s ? std::string() : s.error().full(), r.refusal);
    // Adds 1 for a row without a refusal, so the number of recorded commands must grow with the
    // accepted rows alone.
    taken += r.refusal.empty();
    EXPECT_EQ(sent_.kinds().size(), taken) << "a refused depth reached the delay";
    const std::string detail = entries(*c, "delay.depth").at(0).detail;
    EXPECT_TRUE(r.refusal.empty() ? detail.find("refused") == std::string::npos : detail.ends_with(" — refused: " + r.refusal))
        << detail;
  }

  // The document: an edit of the depth or of the memory limit is checked
  // against the running source; other edits, and a delay that is stopped,
  // are not.
  auto edit = [&](double depth, std::uint32_t memory) {
    // Starts from the live document each time, so a refused edit does not carry over into the next
    // one.
    config::Config d = c->config();
    d.channels[0].delay.depth_s = depth;
    d.channels[0].delay.max_memory_mb = memory;
    return c->save_config(kAlice, std::move(d));
  };
  const Status deep = edit(200.0, 256);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().full(), "channel 1 (Channel 1): " + fmt::format(fmt::runtime(over), 256, "200"));
  // Neither the refused edit nor the depths accepted as commands above changed the document; it
  // still has the depth it began with.
  EXPECT_EQ(c->channel_cfg(1)->delay.depth_s, 2.0);
  // Four times the memory holds about 435 s of this source, so 200 s fits.
  ASSERT_TRUE(edit(200.0, 1024));
  // The depth is unchanged here and the memory shrinks: 300 MB hold 108.8 × 300 / 256 = 127.5 s,
  // less than the 200 s now set.
  const Status smaller = edit(200.0, 300);
  ASSERT_FALSE(smaller);
  EXPECT_NE(smaller.error().full().find("max_memory_mb 300 holds 127.5 s"), std::string::npos) << smaller.error().full();
  config::Config renamed = c->config();
  renamed.channels[0].name = "Studio";
  ASSERT_TRUE(c->save_config(kAlice, std::move(renamed)));
  // With the delay stopped there is no source to measure against, so 500 s at 256 MB passes on the
  // range check alone.
  c->stop_delay(kAlice, 1);
  EXPECT_TRUE(edit(500.0, 256));
}

TEST_F(DelayOpsTest, DisablingALockedDelayIsRefusedAndNotSaved) {
  auto c = make(document({1}));
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  ASSERT_TRUE(c->lock_delay(kAlice, 1, "", ""));
  // The lock is checked before the flag is saved; otherwise the delay would keep running while the
  // document called it disabled.
  Status s = c->set_block_enabled(kBob, 1, "delay", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().full().starts_with("LOCKED: the delay is locked to "));
  EXPECT_EQ(entries(*c, "delay.disable").at(0).detail, "refused: " + s.error().full());
  EXPECT_TRUE(c->block_enabled(1, "delay"));
  EXPECT_TRUE(c->delay_running(1));
  // A save adds a history entry, so an empty history shows that the refused switch did not write
  // the document.
  EXPECT_TRUE(c->config_history().empty());
}

TEST_F(DelayOpsTest, FadesKeepWhatIsNotGivenAndReachTheRunningDelayWhateverTheLock) {
  auto c = make(document({1}), sent_.options());
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  ASSERT_TRUE(c->lock_delay(kAlice, 1, "", ""));
  // The fields are length, rollout, build and dump. An empty one keeps its stored value, so just
  // the length and the build switch change.
  ASSERT_TRUE(c->set_fades(kBob, 1, FadeChange{1200, std::nullopt, false, std::nullopt}));
  const config::DelayConfig d = c->channel_cfg(1)->delay;
  EXPECT_EQ(d.fade_ms, 1200u);
  EXPECT_TRUE(d.fade_rollout);
  EXPECT_FALSE(d.fade_build);
  EXPECT_TRUE(d.fade_dump);
  const audit::Entry e = entries(*c, "delay.fades").at(0);
  EXPECT_EQ(e.detail, "1200 ms rollout=true build=false dump=true");
  EXPECT_EQ(e.channel, 1u);
  std::lock_guard lock(sent_.mutex);
  ASSERT_FALSE(sent_.commands.empty());
  // The engine gets the merged settings, including the values that were not given.
  EXPECT_EQ(std::get<C::Fades>(sent_.commands[0].second.what).settings, (delay::FadeSettings{1200, true, false, true}));

  // sent_.mutex is still held here, which works because an unknown channel sends no command and so
  // does not enter the hook.
  EXPECT_FALSE(c->set_fades(kBob, 9, FadeChange{}));
}

TEST_F(DelayOpsTest, AudioProcessingIsSavedAndReachesTheRunningEncoder) {
  auto c = make(document({1}));
  ASSERT_TRUE(c->start_encoder(kAlice, 1));
  audio_proc::AudioProcessingConfig settings = c->channel_cfg(1)->audio.processing;
  settings.enabled = true;
  settings.gain_db = -3.5;
  ASSERT_TRUE(c->set_audio_processing(kAlice, 1, "encoder", settings));
  EXPECT_EQ(c->channel_cfg(1)->audio.processing, settings);
  EXPECT_EQ(entries(*c, "encoder.audio_processing").at(0).detail, settings.describe());
  auto& stats = *(*c->channel(1))->encoder_stats;
  // The running encoder takes the settings over in its own time, so the test polls its statistics
  // instead of reading them once.
  EXPECT_TRUE(test::eventually([&] { return stats.snapshot().audio_processing == settings.describe(); }, 5s));

  // The delay keeps settings of its own, apart from the encoder's, and they are saved although no
  // delay is running.
  ASSERT_TRUE(c->set_audio_processing(kAlice, 1, "delay", settings));
  EXPECT_EQ(c->channel_cfg(1)->delay.audio_processing, settings);
  // A decoder has no audio processing. The name is refused before anything is saved, and no entry
  // is written for it.
  Status wrong = c->set_audio_processing(kAlice, 1, "decoder", settings);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "no audio processing on 'decoder' — delay|encoder");
  EXPECT_TRUE(entries(*c, "decoder.audio_processing").empty());
}

}  // namespace
}  // namespace quorvel::controller
