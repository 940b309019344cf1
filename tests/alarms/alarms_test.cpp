/*
 * Drives an alarm centre through raise, clear, acknowledge and dismiss, and checks what each step
 * leaves in the active list, the history, the log and the event queue. An alarm is keyed by block,
 * channel and kind: a raise adds a numbered record and queues an event, and a clear moves that
 * record to the history and queues another. The fixture owns both the centre and the receiving end
 * of its queue, so a test drains set-up events before it counts new ones. Separate tests pin the
 * kinds' fixed texts, the record's derived values and JSON form, and the choice of instance name.
 */
#include "alarms/alarms.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alarms/alarm_time.hpp"
#include "support/log_capture.hpp"

namespace quorvel::alarms {
namespace {

using test::LogCapture;

// A centre whose event queue the test reads.
class AlarmCenterTest : public ::testing::Test {
 protected:
  // The receiver can be taken only once, so the fixture takes it here and tests built on it read
  // the queue through events().
  AlarmCenterTest() : events_(std::move(*center_.take_events())) {}

  // Draining also empties the queue; a bare events() call in a test throws away what the set-up
  // sent.
  std::vector<Event> events() { return events_.drain(); }

  // Must stay declared before events_: members are initialised in this order, and events_ is taken
  // from the centre.
  AlarmCenter center_;
  chan::Receiver<Event> events_;
};

TEST(AlarmKinds, EachKindFixesItsNameCodeFriendlyNameAndSeverity) {
  // The code is a text of its own and not the name in capitals: depth_low has ALARM_DEPTH_EROSION,
  // so each row spells out both.
  const struct {
    Kind kind;
    const char* name;
    const char* code;
    const char* friendly;
    Severity severity;
  } cases[] = {
      {Kind::audio_silence, "audio_silence", "ALARM_AUDIO_SILENCE", "Audio silence", Severity::critical},
      {Kind::video_black, "video_black", "ALARM_VIDEO_BLACK", "Video black", Severity::critical},
      {Kind::video_frozen, "video_frozen", "ALARM_VIDEO_FROZEN", "Video frozen", Severity::warning},
      {Kind::source_lost, "source_lost", "ALARM_SOURCE_LOST", "Source lost", Severity::critical},
      {Kind::srt_down, "srt_down", "ALARM_SRT_DOWN", "SRT link down", Severity::critical},
      {Kind::decoder_stall, "decoder_stall", "ALARM_DECODER_STALL", "Decoder stalled", Severity::critical},
      {Kind::depth_low, "depth_low", "ALARM_DEPTH_EROSION", "Delay depth eroded", Severity::warning},
      {Kind::primary_lost, "primary_lost", "ALARM_REDUNDANCY_PRIMARY_LOST", "Primary unreachable",
       Severity::critical},
      {Kind::takeover, "takeover", "ALARM_REDUNDANCY_TAKEOVER", "Backup has taken over", Severity::critical},
      {Kind::sync_refused, "sync_refused", "ALARM_REDUNDANCY_SYNC_REFUSED", "Primary's configuration refused",
       Severity::warning},
      {Kind::watchdog_stall, "watchdog_stall", "ALARM_WATCHDOG_STALL", "Block stalled (watchdog)",
       Severity::warning},
      {Kind::gpio_down, "gpio_down", "ALARM_GPIO_DOWN", "GPIO node unreachable", Severity::warning},
      {Kind::poll_fault, "poll_fault", "ALARM_REDUNDANCY_POLL_FAULT", "Backup cannot send its poll",
       Severity::warning},
  };
  // A new kind without a row here stops the build.
  static_assert(std::size(cases) == kKindCount);
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const auto& c = cases[i];
    // Rows stand in the order of the enum, whose values must run from 0 without gaps.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(json_name(c.kind), c.name);
    EXPECT_EQ(code(c.kind), c.code);
    EXPECT_EQ(friendly(c.kind), c.friendly);
    EXPECT_EQ(severity(c.kind), c.severity) << c.name;
    EXPECT_EQ(kind_from_name(c.name), c.kind);
  }
  // The lookup is case-sensitive, and an unknown name gives nothing rather than a default kind.
  EXPECT_EQ(kind_from_name("Audio_silence"), std::nullopt);
  EXPECT_EQ(static_cast<int>(Severity::critical), 1);
  EXPECT_EQ(static_cast<int>(Severity::warning), 0);
}

TEST_F(AlarmCenterTest, RaiseBuildsTheRecordLogsAndHandsOnAnEvent) {
  LogCapture log;
  // Two clock readings around the raise bracket raised_at, whose exact value the test cannot know.
  const double before = unix_now();
  ASSERT_TRUE(center_.raise("encoder", 3, Kind::source_lost, "no frames for 5 s"));
  const double after = unix_now();

  const auto active = center_.active();
  ASSERT_EQ(active.size(), 1u);
  const Alarm& a = active[0];
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.kind, Kind::source_lost);
  EXPECT_EQ(a.code, "ALARM_SOURCE_LOST");
  EXPECT_EQ(a.friendly, "Source lost");
  EXPECT_EQ(a.severity, Severity::critical);
  EXPECT_EQ(a.block, "encoder");
  EXPECT_EQ(a.channel, 3u);
  EXPECT_EQ(a.message, "no frames for 5 s");
  EXPECT_GE(a.raised_at, before);
  EXPECT_LE(a.raised_at, after);
  EXPECT_EQ(a.raised_at_utc, utc_string(a.raised_at));
  EXPECT_FALSE(a.cleared_at);
  EXPECT_FALSE(a.cleared_at_utc);
  EXPECT_FALSE(a.acked);
  EXPECT_FALSE(a.acked_at);
  EXPECT_FALSE(a.dismissed);
  EXPECT_EQ(a.where_(), "encoder@3");

  // Comparing the whole list also proves that the raise wrote just one line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning alarm raised: ALARM_SOURCE_LOST on encoder@3 [critical] — no frames for 5 s"});
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Raised>(sent[0]));
  // The event carries the full record, equal to the one in the active list, so a receiver need not
  // ask the centre for it.
  EXPECT_EQ(std::get<Raised>(sent[0]).alarm, a);
}

TEST_F(AlarmCenterTest, ASecondRaiseOfAnActiveKeyChangesNothing) {
  ASSERT_TRUE(center_.raise("delay", 1, Kind::depth_low, "first"));
  // Drops the first raise's event, so that the empty queue below speaks for the second raise
  // alone.
  events();
  LogCapture log;
  EXPECT_FALSE(center_.raise("delay", 1, Kind::depth_low, "second"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(center_.active().size(), 1u);
  // The first message stands; a repeat does not update the text of an active alarm.
  EXPECT_EQ(center_.active()[0].message, "first");

  // Another channel, block or kind is another alarm.
  EXPECT_TRUE(center_.raise("delay", 2, Kind::depth_low, "other channel"));
  EXPECT_TRUE(center_.raise("encoder", 1, Kind::depth_low, "other block"));
  EXPECT_TRUE(center_.raise("delay", 1, Kind::video_frozen, "other kind"));
  const auto active = center_.active();
  ASSERT_EQ(active.size(), 4u);
  // Ids run 1 to 4 in the order of the raises: the refused repeat used up no number.
  for (std::size_t i = 0; i < active.size(); ++i) EXPECT_EQ(active[i].id, i + 1);
}

TEST_F(AlarmCenterTest, ClearMovesTheRecordToTheHistoryLogsAndHandsItOn) {
  ASSERT_TRUE(center_.raise("decoder", 2, Kind::srt_down, "no peer"));
  // A second alarm that must survive, to show that the clear takes only the key it names.
  ASSERT_TRUE(center_.raise("redundancy", 0, Kind::primary_lost, "gone"));
  events();
  LogCapture log;
  ASSERT_TRUE(center_.clear("decoder", 2, Kind::srt_down));

  const auto active = center_.active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].kind, Kind::primary_lost);
  const auto recent = center_.recent();
  ASSERT_EQ(recent.size(), 1u);
  const Alarm& cleared = recent[0];
  // The record keeps its id when it moves to the history.
  EXPECT_EQ(cleared.id, 1u);
  ASSERT_TRUE(cleared.cleared_at);
  // Equality is allowed, since both calls may read the same clock value.
  EXPECT_GE(*cleared.cleared_at, cleared.raised_at);
  EXPECT_EQ(cleared.cleared_at_utc, utc_string(*cleared.cleared_at));
  // The time the alarm stood, as the record has it (a loaded machine may
  // take a second between the two calls).
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info alarm cleared: ALARM_SRT_DOWN on decoder@2 after " +
                                                  human_duration(cleared.duration_s())});
  EXPECT_LT(cleared.duration_s(), 5.0);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Cleared>(sent[0]));
  EXPECT_EQ(std::get<Cleared>(sent[0]).alarm, cleared);

  // Not active (any more): false, nothing sent.
  EXPECT_FALSE(center_.clear("decoder", 2, Kind::srt_down));
  EXPECT_FALSE(center_.clear("decoder", 3, Kind::srt_down));
  EXPECT_TRUE(events().empty());

  // Raised again: a new record with a new id.
  ASSERT_TRUE(center_.raise("decoder", 2, Kind::srt_down, "again"));
  // Ids 1 and 2 are spent, and a cleared alarm's id is not used again. The newest raise stands
  // last in the active list.
  EXPECT_EQ(center_.active().back().id, 3u);
}

TEST_F(AlarmCenterTest, ClearBlockAndClearChannelClearWhatTheyFind) {
  center_.raise("encoder", 1, Kind::source_lost, "");
  center_.raise("encoder", 1, Kind::srt_down, "");
  center_.raise("delay", 1, Kind::depth_low, "");
  center_.raise("encoder", 2, Kind::srt_down, "");
  center_.raise("gpio", 0, Kind::gpio_down, "");
  events();

  // The result is the number of alarms cleared; finding none is not an error.
  EXPECT_EQ(center_.clear_block("decoder", 1), 0u);
  EXPECT_EQ(center_.clear_block("encoder", 1), 2u);
  // One event for each alarm cleared, not one for the whole call.
  EXPECT_EQ(events().size(), 2u);
  // The encoder's two alarms on channel 1 are already gone, so one is left to count.
  EXPECT_EQ(center_.clear_channel(1), 1u);  // the delay's
  EXPECT_EQ(center_.clear_channel(7), 0u);
  const auto active = center_.active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].where_(), "encoder@2");
  // Channel 0 stands for no channel, so the place is the bare block name.
  EXPECT_EQ(active[1].where_(), "gpio");
  // Two from clear_block and one from clear_channel.
  EXPECT_EQ(center_.recent().size(), 3u);
}

TEST_F(AlarmCenterTest, AckAndDismiss) {
  center_.raise("delay", 1, Kind::depth_low, "");
  center_.raise("delay", 1, Kind::video_black, "");
  center_.raise("delay", 1, Kind::video_frozen, "");
  events();
  LogCapture log;

  // ack, then ack again: the time moves forward.
  ASSERT_TRUE(center_.ack(1));
  // The list is in raise order, so index 0 is id 1 throughout this test.
  const double first = *center_.active()[0].acked_at;
  while (unix_now() <= first) std::this_thread::yield();
  // The loop above waits until the clock has passed the first time; without it both
  // acknowledgements could carry the same value and the strict comparison would fail.
  ASSERT_TRUE(center_.ack(1));
  EXPECT_GT(*center_.active()[0].acked_at, first);

  // dismiss after ack keeps the acknowledgement time.
  const double acked = *center_.active()[0].acked_at;
  ASSERT_TRUE(center_.dismiss(1));
  EXPECT_TRUE(center_.active()[0].dismissed);
  // Exact equality is right here, as the value must be kept and not taken anew.
  EXPECT_EQ(*center_.active()[0].acked_at, acked);

  // dismiss of an unacknowledged alarm sets both flags and the time.
  ASSERT_TRUE(center_.dismiss(2));
  EXPECT_TRUE(center_.active()[1].acked);
  EXPECT_TRUE(center_.active()[1].dismissed);
  EXPECT_TRUE(center_.active()[1].acked_at);

  // Unknown ids and cleared alarms.
  center_.clear("delay", 1, Kind::video_frozen);
  // Removes the clear's event, so that the last check sees only what ack and dismiss might send.
  events();
  EXPECT_FALSE(center_.ack(3));
  EXPECT_FALSE(center_.dismiss(3));
  EXPECT_FALSE(center_.ack(99));
  // The refused ack must not have touched the record in the history either.
  EXPECT_FALSE(center_.recent()[0].acked);

  // Neither writes a log line nor sends an event (the clear above did).
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(AlarmCenterTest, SummariesCountDismissedAlarmsAsActiveButNotVisible) {
  const Summary empty = center_.summary();
  // With no alarms the summary equals a default one, so "ok" is the default of worst.
  EXPECT_EQ(empty, Summary{});
  EXPECT_EQ(empty.worst, "ok");
  EXPECT_EQ(center_.one_line(), "ACTIVE=0");

  center_.raise("encoder", 1, Kind::video_frozen, "");  // warning, id 1
  EXPECT_EQ(center_.summary().worst, "warning");
  center_.raise("encoder", 1, Kind::source_lost, "");  // critical, id 2
  center_.raise("delay", 2, Kind::depth_low, "");       // warning, id 3
  center_.ack(1);
  // Dismissing hides alarm 2 without clearing it, so the critical alarm still counts below.
  center_.dismiss(2);

  const Summary s = center_.summary();
  EXPECT_EQ(s.active, 3u);
  EXPECT_EQ(s.critical, 1u);
  EXPECT_EQ(s.warning, 2u);
  EXPECT_EQ(s.dismissed, 1u);
  // 3 active less 1 dismissed. Severity counts include the dismissed one: 1 critical and 2
  // warnings make the 3.
  EXPECT_EQ(s.visible, 2u);
  EXPECT_EQ(s.acked, 1u);  // the dismissed one is acknowledged too, but not counted
  EXPECT_EQ(s.worst, "critical");  // from the dismissed alarm

  // Only alarm 3 is on channel 2, so the critical alarm on channel 1 must not raise this worst.
  const Summary ch2 = center_.summary_on_channel(2);
  EXPECT_EQ(ch2.active, 1u);
  EXPECT_EQ(ch2.worst, "warning");
  EXPECT_EQ(center_.summary_on_channel(5), Summary{});
}

TEST_F(AlarmCenterTest, OneLineReplies) {
  center_.raise("encoder", 1, Kind::source_lost, "");
  center_.raise("delay", 1, Kind::depth_low, "");
  center_.raise("redundancy", 0, Kind::primary_lost, "");
  // Entries follow the order of the raises, not severity, and name the channel where there is one.
  EXPECT_EQ(center_.one_line(),
            "ACTIVE=3 CRITICAL=2 WARNING=1 encoder@1:source_lost,delay@1:depth_low,redundancy:primary_lost");
  // The caller has named the channel, so the entries leave out "@1".
  EXPECT_EQ(center_.one_line_on_channel(1), "ACTIVE=2 CRITICAL=1 WARNING=1 encoder:source_lost,delay:depth_low");
  // Channel 0 selects the alarms that belong to no channel; it does not mean all channels.
  EXPECT_EQ(center_.one_line_on_channel(0), "ACTIVE=1 CRITICAL=1 WARNING=0 redundancy:primary_lost");
  EXPECT_EQ(center_.one_line_on_channel(4), "ACTIVE=0");
}

TEST_F(AlarmCenterTest, SelectionsByBlockAndChannel) {
  center_.raise("encoder", 1, Kind::source_lost, "");
  center_.raise("decoder", 1, Kind::srt_down, "");
  center_.raise("encoder", 2, Kind::srt_down, "");
  center_.raise("encoder", 1, Kind::srt_down, "");
  // Block and channel must both match: id 2 fails on the block and id 3 on the channel.
  const auto for_encoder = center_.active_for("encoder", 1);
  ASSERT_EQ(for_encoder.size(), 2u);
  EXPECT_EQ(for_encoder[0].id, 1u);
  EXPECT_EQ(for_encoder[1].id, 4u);
  const auto on_1 = center_.active_on_channel(1);
  ASSERT_EQ(on_1.size(), 3u);
  // The selection keeps raise order, ids 1, 2 and 4, so the decoder's alarm is in the middle.
  EXPECT_EQ(on_1[1].block, "decoder");
  EXPECT_TRUE(center_.active_for("delay", 1).empty());
}

TEST_F(AlarmCenterTest, HistoryKeepsTheNewestClearedRecordsWithinItsLimit) {
  center_.set_history_limit(10);
  // Eleven cleared records against a limit of ten push out just the oldest, channel 1.
  for (std::uint32_t ch = 1; ch <= 11; ++ch) {
    center_.raise("encoder", ch, Kind::srt_down, "");
    center_.clear("encoder", ch, Kind::srt_down);
  }
  auto recent = center_.recent();
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().channel, 2u);
  EXPECT_EQ(recent.back().channel, 11u);

  // Lowering the limit drops the oldest at once; 0 counts as 1.
  center_.set_history_limit(3);
  recent = center_.recent();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent.front().channel, 9u);
  center_.set_history_limit(0);
  ASSERT_EQ(center_.recent().size(), 1u);
  EXPECT_EQ(center_.recent()[0].channel, 11u);
}

TEST_F(AlarmCenterTest, ConcurrentRaisesNumberEveryAlarmOnce) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each thread its own range, 1 to 50 for the first and 151 to 200 for the last, so
        // no thread's raise is refused because of another's.
        const auto ch = static_cast<std::uint32_t>(t * kEach + i + 1);
        center_.raise("encoder", ch, Kind::srt_down, "");
        center_.raise("encoder", ch, Kind::srt_down, "repeat");  // refused
        // Clears 25 alarms in each thread, 100 in all. The default history limit has to hold them,
        // as the ids are collected from the history below.
        if (i % 2 == 0) center_.clear("encoder", ch, Kind::srt_down);
      }
    });
  }
  // Joining first makes the counts final before the lists and the queue are read.
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> ids;
  for (const auto& a : center_.active()) ids.insert(a.id);
  for (const auto& a : center_.recent()) ids.insert(a.id);
  // The set drops duplicates, so a size of 200 means that no id was given twice.
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kEach});
  // With 200 different ids and a largest of 200 there are no gaps, so the refused repeats took no
  // number under contention either.
  EXPECT_EQ(*ids.rbegin(), std::uint64_t{kThreads * kEach});
  // 200 raises and 100 clears make 300 events.
  EXPECT_EQ(events().size(), std::size_t{kThreads * kEach * 3 / 2});
}

TEST(AlarmCenterEvents, TheReceiverIsHandedOutOnce) {
  AlarmCenter center;
  auto first = center.take_events();
  ASSERT_TRUE(first);
  EXPECT_FALSE(center.take_events());
  center.raise("gpio", 0, Kind::gpio_down, "node 10.0.0.9 silent");
  // A wait of zero succeeds only if raise has queued the event before it returns.
  auto event = first->recv_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<Raised>(*event).alarm.message, "node 10.0.0.9 silent");

  // With the delivery side gone, events are dropped and the centre goes on.
  first.reset();
  // The queue has no receiver now; a failed send must not undo or refuse the change of state.
  EXPECT_TRUE(center.clear("gpio", 0, Kind::gpio_down));
  EXPECT_TRUE(center.raise("gpio", 0, Kind::gpio_down, "again"));
  EXPECT_EQ(center.active().size(), 1u);
}

TEST(AlarmRecord, DerivedValues) {
  Alarm a;
  a.block = "redundancy";
  // A new record has channel 0, which adds no suffix.
  EXPECT_EQ(a.where_(), "redundancy");  // never "@0"
  a.block = "encoder";
  a.channel = 3;
  EXPECT_EQ(a.where_(), "encoder@3");

  a.raised_at = 100.0;
  a.cleared_at = 130.5;
  EXPECT_DOUBLE_EQ(a.duration_s(), 30.5);
  a.cleared_at = 90.0;  // a clock step backwards
  // The length is held at zero and does not become -10.
  EXPECT_EQ(a.duration_s(), 0.0);
  // Without a clearing time the length runs up to the present, so only bounds can be checked.
  a.cleared_at.reset();
  a.raised_at = unix_now() - 10.0;
  EXPECT_GE(a.duration_s(), 10.0);
  EXPECT_LT(a.duration_s(), 60.0);
}

TEST(AlarmRecord, JsonFormHasItsFifteenMembersInKeyOrder) {
  Alarm a;
  a.id = 7;
  a.kind = Kind::depth_low;
  a.code = "ALARM_DEPTH_EROSION";
  a.friendly = "Delay depth eroded";
  a.severity = Severity::warning;
  a.block = "delay";
  a.channel = 2;
  a.message = "depth 3.0 s below 5.0 s";
  // The fractions .25 and .5 are exact in binary, so their JSON text is short and stable.
  a.raised_at = 1709312709.25;
  a.raised_at_utc = "2024-03-01 17:05:09 UTC";
  a.acked = true;
  a.acked_at = 1709312710.5;
  // Comparing the text pins the key order as well as the values. Optional members that are unset
  // appear as null and are not left out, so the set of keys stays the same for active and cleared
  // alarms.
  EXPECT_EQ(json::to_text(to_value(a), json::Layout::compact),
            R"({"acked":true,"acked_at":1709312710.5,"block":"delay","channel":2,"cleared_at":null,)"
            R"("cleared_at_utc":null,"code":"ALARM_DEPTH_EROSION","dismissed":false,)"
            R"("friendly":"Delay depth eroded","id":7,"kind":"depth_low","message":"depth 3.0 s below 5.0 s",)"
            R"("raised_at":1709312709.25,"raised_at_utc":"2024-03-01 17:05:09 UTC","severity":"warning"})");

  a.severity = Severity::critical;
  a.cleared_at = 1709312800.0;
  a.cleared_at_utc = "2024-03-01 17:06:40 UTC";
  const json::Value v = to_value(a);
  EXPECT_EQ(v.size(), 15u);
  EXPECT_EQ(v["severity"], "critical");
  EXPECT_EQ(v["cleared_at"], 1709312800.0);
  EXPECT_EQ(v["cleared_at_utc"], "2024-03-01 17:06:40 UTC");
}

TEST(AlarmRecord, SummaryJsonForm) {
  Summary s;
  s.active = 3;
  s.critical = 1;
  s.warning = 2;
  s.visible = 2;
  s.dismissed = 1;
  s.acked = 1;
  s.worst = "critical";
  EXPECT_EQ(json::to_text(to_value(s), json::Layout::compact),
            R"({"acked":1,"active":3,"critical":1,"dismissed":1,"visible":2,"warning":2,"worst":"critical"})");
}

TEST(InstanceName, HostNameOrQuorvel) {
  platform::HostSources none;
  // With file emptied and no other source set there is no host name to find, which leaves the
  // fixed fallback.
  none.file.clear();
  EXPECT_EQ(instance_name(none), "quorvel");

  platform::HostSources blank = none;
  // A name of spaces only counts as no name.
  blank.system = [] { return std::optional<std::string>("  "); };
  EXPECT_EQ(instance_name(blank), "quorvel");

  platform::HostSources failing = none;
  failing.system = [] { return std::optional<std::string>(); };
  EXPECT_EQ(instance_name(failing), "quorvel");

  platform::HostSources broken = none;
  // The byte 0xff cannot occur in UTF-8; the whole name is given up, not just the bad byte.
  broken.system = [] { return std::optional<std::string>("host\xff"); };
  EXPECT_EQ(instance_name(broken), "quorvel");

  platform::HostSources named = none;
  // The trailing line break must be trimmed off.
  named.system = [] { return std::optional<std::string>("studio-gw-1\n"); };
  EXPECT_EQ(instance_name(named), "studio-gw-1");

  // Copies the sources with a usable system name, so the result shows that HOSTNAME wins over it.
  platform::HostSources env = named;
  env.env = [](const char* variable) {
    return std::string(variable) == "HOSTNAME" ? std::optional<std::string>("from-env") : std::nullopt;
  };
  EXPECT_EQ(instance_name(env), "from-env");

  // The real sources depend on the machine, so only a non-empty result can be asked for.
  EXPECT_FALSE(instance_name().empty());
}

}  // namespace
}  // namespace quorvel::alarms
