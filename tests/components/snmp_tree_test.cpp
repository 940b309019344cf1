/*
 * Checks the SNMP view at three levels: table rows built from hand-made channel facts, whole trees
 * built from a controller, and the MIB module that gives the same object ids their names. A tree
 * is an ordered map from object id to typed value, taken at one moment, so a test builds a fresh
 * one after changing alarms or block state. Lookups go through two helpers that check the value's
 * type as well as its presence. The MIB tests run the net-snmp and smilint command-line tools and
 * compare their text output, so those tools must be installed.
 */
#include "components/snmp_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/files.hpp"
#include "support/controller_fixture.hpp"
#include "support/snmp_util.hpp"

namespace quorvel::snmp {
namespace {

using namespace std::chrono_literals;

// A missing entry or one of another type fails the test but does not stop it: -999 matches none of
// the values expected here, so the remaining checks still run and report. Inside a polling
// condition this also means the entry must exist on the first poll, not just on the last.
std::int64_t integer(const Tree& tree, const Oid& at) {
  const auto it = tree.find(at);
  if (it == tree.end() || !std::holds_alternative<Integer>(it->second)) {
    ADD_FAILURE() << "no Integer at " << oid_text(at);
    return -999;
  }
  return std::get<Integer>(it->second).value;
}

// Works like integer() for text. The "?" keeps an absent entry apart from a present but empty
// string, which is the normal value of an alarm code column without alarms.
std::string string(const Tree& tree, const Oid& at) {
  const auto it = tree.find(at);
  if (it == tree.end() || !std::holds_alternative<OctetString>(it->second)) {
    ADD_FAILURE() << "no OctetString at " << oid_text(at);
    return "?";
  }
  const Bytes& b = std::get<OctetString>(it->second).value;
  return std::string(b.begin(), b.end());
}

// The ids 2 and 10 are chosen for ordering: as numbers 2 comes first, as text "10" would. The
// second channel keeps its default delay name.
config::Config channels_2_and_10() {
  config::Config d;
  d.channels = {config::ChannelConfig::make(2), config::ChannelConfig::make(10)};
  d.channels[0].name = "Studio A";
  d.channels[0].delay.ndi_name = "A delayed";
  d.channels[1].name = "Studio B";
  return d;
}

class SnmpTreeTest : public controller::ControllerTest {};

TEST_F(SnmpTreeTest, TwoIdleChannelsWalkColumnByColumnInChannelOrderAndEndAtTheCapacity) {
  auto c = make(channels_2_and_10());
  const Tree tree = build_tree(*c);

  // 7 scalars, then for each channel 14 channel columns plus 8 columns for each of 3 blocks, then
  // 5 process scalars: 7 + 2 × 38 + 5 = 88. A new column or scalar changes this sum and the one in
  // the row test below.
  EXPECT_EQ(tree.size(), 7u + 2 * (14 + 3 * 8) + 5);
  for (std::uint32_t scalar = 1; scalar <= 4; ++scalar) EXPECT_EQ(integer(tree, oid({scalar, 0})), 0) << scalar;
  EXPECT_EQ(integer(tree, oid({5, 0})), 0);
  EXPECT_EQ(integer(tree, oid({6, 0})), 1);
  EXPECT_EQ(integer(tree, oid({7, 0})), 0);

  // Every entry below the prefix, in order: P.1.0 first, P.40.5.0 last,
  // channel 2 before channel 10 in each column.
  EXPECT_EQ(tree.begin()->first, oid({1, 0}));
  EXPECT_EQ(tree.rbegin()->first, oid({40, 5, 0}));
  // Column 1 holds one entry for each of the two channels, so one step from channel 2 reaches
  // channel 10 and two steps reach channel 2 of the next column. The ASSERT comes first because
  // stepping on from end() is undefined.
  auto two = tree.find(oid({10, 1, 1, 2}));
  ASSERT_NE(two, tree.end());
  EXPECT_EQ(std::next(two)->first, oid({10, 1, 1, 10}));
  EXPECT_EQ(std::next(two, 2)->first, oid({10, 1, 2, 2}));
  // The block table is indexed by block and then channel, so within a column the channel changes
  // fastest.
  EXPECT_EQ(next_after(tree, oid({20, 1, 1, 3, 2})).first, oid({20, 1, 1, 3, 10}));

  EXPECT_EQ(string(tree, oid({10, 1, 1, 2})), "Studio A");
  EXPECT_EQ(string(tree, oid({10, 1, 1, 10})), "Studio B");
  EXPECT_EQ(string(tree, oid({10, 1, 13, 2})), "A delayed");
  EXPECT_EQ(integer(tree, oid({10, 1, 12, 2})), 0);
  // Idle channels still have every one of these entries: no alarm codes reads as an empty string
  // and a stopped block as 0, not as a gap in the walk.
  for (std::uint32_t id : {2u, 10u}) {
    EXPECT_EQ(string(tree, oid({10, 1, 7, id})), "");
    for (std::uint32_t block = 1; block <= 3; ++block) {
      EXPECT_EQ(string(tree, oid({20, 1, 8, block, id})), "");
      EXPECT_EQ(integer(tree, oid({20, 1, 2, block, id})), 0);
    }
  }
  // The block index runs 1 encoder, 2 decoder, 3 delay; the other block rows in these tests rely
  // on that numbering.
  EXPECT_EQ(string(tree, oid({20, 1, 1, 1, 2})), "encoder");
  EXPECT_EQ(string(tree, oid({20, 1, 1, 2, 2})), "decoder");
  EXPECT_EQ(string(tree, oid({20, 1, 1, 3, 2})), "delay");

  EXPECT_EQ(string(tree, oid({40, 1, 0})), std::string(store::kAppVersion));
  // The uptime moves between runs, so only its type is checked.
  EXPECT_TRUE(std::holds_alternative<TimeTicks>(tree.at(oid({40, 2, 0}))));
  EXPECT_EQ(integer(tree, oid({40, 3, 0})), 2);
  // Nothing runs here, so the last two capacity numbers are 0; the running-delay test below sees
  // both reach at least 1.
  EXPECT_EQ(integer(tree, oid({40, 4, 0})), 0);
  EXPECT_EQ(integer(tree, oid({40, 5, 0})), 0);
}

TEST_F(SnmpTreeTest, AWarningDelayAlarmAndACriticalEncoderAlarmShowInTheirRowsAndTheOverallStatus) {
  auto c = make(channels_2_and_10());
  auto& alarms = c->alarm_centre();
  // Alarms go straight into the alarm centre, so no block has to run. Depth_low counts as a
  // warning and source_lost as critical.
  ASSERT_TRUE(alarms.raise("delay", 2, alarms::Kind::depth_low, "depth eroded"));
  ASSERT_TRUE(alarms.raise("encoder", 2, alarms::Kind::source_lost, "no video"));
  const Tree tree = build_tree(*c);

  // Two active alarms, one of each severity; scalar 4 takes the worst of them, 2 for critical.
  EXPECT_EQ(integer(tree, oid({1, 0})), 2);
  EXPECT_EQ(integer(tree, oid({2, 0})), 1);
  EXPECT_EQ(integer(tree, oid({3, 0})), 1);
  EXPECT_EQ(integer(tree, oid({4, 0})), 2);
  // The channel row counts the delay's alarms only.
  EXPECT_EQ(integer(tree, oid({10, 1, 5, 2})), 1);
  EXPECT_EQ(integer(tree, oid({10, 1, 6, 2})), 1);
  EXPECT_EQ(string(tree, oid({10, 1, 7, 2})), "ALARM_DEPTH_EROSION");
  // In a block row column 6 is the number of alarms and column 7 the worst severity. The encoder's
  // single critical alarm gives 1 and 2, the delay's single warning gives severity 1.
  EXPECT_EQ(integer(tree, oid({20, 1, 6, 1, 2})), 1);
  EXPECT_EQ(integer(tree, oid({20, 1, 7, 1, 2})), 2);
  EXPECT_EQ(string(tree, oid({20, 1, 8, 1, 2})), "ALARM_SOURCE_LOST");
  EXPECT_EQ(integer(tree, oid({20, 1, 7, 3, 2})), 1);
  EXPECT_EQ(integer(tree, oid({20, 1, 6, 2, 2})), 0);
  EXPECT_EQ(integer(tree, oid({10, 1, 5, 10})), 0);

  // A warning alone reads 1 overall; two codes join with a comma.
  ASSERT_TRUE(alarms.clear("encoder", 2, alarms::Kind::source_lost));
  ASSERT_TRUE(alarms.raise("delay", 2, alarms::Kind::video_frozen, "frozen"));
  const Tree later = build_tree(*c);
  EXPECT_EQ(integer(later, oid({4, 0})), 1);
  EXPECT_EQ(string(later, oid({10, 1, 7, 2})), "ALARM_DEPTH_EROSION,ALARM_VIDEO_FROZEN");
}

TEST(SnmpTreeRows, ColumnsFollowTheBlocksFactsAndReadZeroForStoppedBlocks) {
  config::ChannelConfig ch = config::ChannelConfig::make(3);
  ch.name = "News";
  ch.delay.ndi_name = "News delayed";
  // The padding is deliberate: the source must be trimmed before it is recognised as the delay,
  // which column 10 then shows as 1.
  ch.ndi.source = "  delay ";

  ChannelFacts busy;
  // Field order is running, input, output, frame rate. The three blocks mix the flags so that a
  // swapped column shows up: the encoder has input without output, the decoder output without
  // input.
  busy.delay = {true, true, true, 24.5};
  busy.encoder = {true, true, false, 49.4};
  busy.decoder = {true, false, true, std::numeric_limits<double>::quiet_NaN()};
  busy.delay_state = "delayed";
  // Depth is given in whole milliseconds and cut, not rounded: 4.9996 s reads 4999. Memory and
  // frame rates are rounded with halves going up, so 2.5 MB reads 3, 24.5 reads 25 and 49.4 reads
  // 49. A rate that is not a number reads 0.
  busy.depth_s = 4.9996;
  busy.memory_mb = 2.5;
  busy.censor_active = true;
  busy.cough_active = true;

  const auto with_state = [&](const char* state) {
    ChannelFacts f = busy;
    f.delay_state = state;
    return f;
  };
  // All other facts stay busy, so the zeros expected for this case can come only from the running
  // flags, even with a state text that still says "delayed".
  ChannelFacts stopped = busy;
  stopped.delay.running = false;
  stopped.encoder.running = false;
  stopped.decoder.running = false;

  // Each case lists only the columns it is about. Column 3 codes the state text: 1 building, 2
  // delayed, 3 rolling out, and 0 for live, slate or a stopped delay; text in brackets after the
  // state makes no difference.
  const struct {
    const char* what;
    ChannelFacts facts;
    std::vector<std::pair<Oid, std::int64_t>> want;
  } cases[] = {
      {"delayed",
       busy,
       {{oid({10, 1, 3, 3}), 2},
        {oid({10, 1, 4, 3}), 4999},
        {oid({10, 1, 8, 3}), 1},
        {oid({10, 1, 9, 3}), 1},
        {oid({10, 1, 10, 3}), 1},
        {oid({10, 1, 14, 3}), 3},
        {oid({20, 1, 2, 3, 3}), 1},
        {oid({20, 1, 3, 3, 3}), 1},
        {oid({20, 1, 4, 3, 3}), 1},
        {oid({20, 1, 5, 3, 3}), 25},
        {oid({20, 1, 3, 1, 3}), 1},
        {oid({20, 1, 4, 1, 3}), 0},
        {oid({20, 1, 5, 1, 3}), 49},
        {oid({20, 1, 3, 2, 3}), 0},
        {oid({20, 1, 4, 2, 3}), 1},
        {oid({20, 1, 5, 2, 3}), 0}}},
      {"building (dissolve)", with_state("building (dissolve)"), {{oid({10, 1, 3, 3}), 1}}},
      {"rolling out (fill)", with_state("rolling out (fill)"), {{oid({10, 1, 3, 3}), 3}}},
      {"live", with_state("live"), {{oid({10, 1, 3, 3}), 0}}},
      {"slate", with_state("slate"), {{oid({10, 1, 3, 3}), 0}}},
      {"stopped",
       stopped,
       {{oid({10, 1, 3, 3}), 0},
        {oid({10, 1, 4, 3}), 0},
        {oid({10, 1, 8, 3}), 0},
        {oid({10, 1, 9, 3}), 0},
        {oid({10, 1, 10, 3}), 0},
        {oid({10, 1, 14, 3}), 0},
        {oid({20, 1, 2, 3, 3}), 0},
        {oid({20, 1, 3, 3, 3}), 0},
        {oid({20, 1, 4, 3, 3}), 0},
        {oid({20, 1, 5, 3, 3}), 0},
        {oid({20, 1, 3, 1, 3}), 0},
        {oid({20, 1, 5, 1, 3}), 0},
        {oid({20, 1, 4, 2, 3}), 0}}},
  };
  for (const auto& c : cases) {
    Tree tree;
    put_channel(tree, ch, c.facts, {});
    // The row count does not depend on the facts: a stopped block keeps all its columns, 14 + 3 ×
    // 8 = 38.
    EXPECT_EQ(tree.size(), 14u + 24u) << c.what;
    EXPECT_EQ(string(tree, oid({10, 1, 1, 3})), "News") << c.what;
    EXPECT_EQ(string(tree, oid({10, 1, 13, 3})), "News delayed") << c.what;
    for (const auto& [at, value] : c.want) EXPECT_EQ(integer(tree, at), value) << c.what << " " << oid_text(at);
  }

  // Only the word "delay" itself, trimmed, counts as the delay feeding the encoder.
  const std::pair<const char*, std::int64_t> sources[] = {{"delay", 1},   {"\tdelay\n", 1}, {"Delay", 0},
                                                          {"delay 2", 0}, {"", 0},          {"test:1280x720@25", 0}};
  // The comparison is case-sensitive and needs the whole word, so "Delay" and "delay 2" give 0.
  // This loop changes the shared channel configuration and therefore runs after the cases that
  // need the padded source.
  for (const auto& [source, counts] : sources) {
    ch.ndi.source = source;
    Tree tree;
    put_channel(tree, ch, busy, {});
    EXPECT_EQ(integer(tree, oid({10, 1, 10, 3})), counts) << "'" << source << "'";
  }
}

TEST(SnmpTreeRows, FactsCopyTheRecordsFieldsAndCountFramesOutFromTheReset) {
  // A channel made without a controller has no block running, so nothing else writes to its
  // records. Each scope below frees its mutex before facts_of reads them.
  auto channel = controller::Channel::make(4);
  {
    std::lock_guard lock(channel->delay_stats->mutex);
    auto& s = channel->delay_stats->stats;
    s.state = "delayed (maintaining)";
    s.depth_s = 7.25;
    s.memory_mb = 120.4;
    s.source_connected = true;
    s.frames_out = 500;
    s.fps_out = 25.0;
    s.cough_active = true;
    for (int i = 0; i < 250; ++i) s.log("a line of the event log");
    // The state, depth, memory, frame rate and cough flag keep their values through the reset, as
    // the checks below show; the 500 frames become the new zero.
    s.reset();  // frames out now count from here
  }
  {
    std::lock_guard lock(channel->encoder_stats->mutex);
    channel->encoder_stats->stats.ndi_connected = true;
    channel->encoder_stats->stats.fps_out = 50.0;
  }
  {
    std::lock_guard lock(channel->decoder_stats->mutex);
    channel->decoder_stats->stats.srt.connected = true;
    channel->decoder_stats->stats.fps_out = 29.97;
  }
  ChannelFacts f = facts_of(*channel);
  EXPECT_EQ(f.delay_state, "delayed (maintaining)");
  // Numbers are copied unrounded, so exact comparison is right; cutting and rounding happen only
  // in put_channel.
  EXPECT_EQ(f.depth_s, 7.25);
  EXPECT_EQ(f.memory_mb, 120.4);
  EXPECT_TRUE(f.cough_active);
  EXPECT_FALSE(f.censor_active);
  EXPECT_TRUE(f.delay.input);
  EXPECT_FALSE(f.delay.output) << "no frame out since the reset";
  EXPECT_EQ(f.delay.fps_out, 25.0);
  // A frame rate of 50 alone does not give the encoder an output. The decoder, with just a
  // connected link and a rate, does report one.
  EXPECT_TRUE(f.encoder.input);
  EXPECT_FALSE(f.encoder.output);
  EXPECT_TRUE(f.decoder.input);
  EXPECT_TRUE(f.decoder.output);
  // Full statistics do not make a block count as running; none was started.
  EXPECT_FALSE(f.delay.running || f.encoder.running || f.decoder.running);
  {
    std::lock_guard lock(channel->delay_stats->mutex);
    // 501 against the 500 at the reset is one new frame, which is enough to count as output.
    channel->delay_stats->stats.frames_out = 501;
  }
  EXPECT_TRUE(facts_of(*channel).delay.output);
  // The same values as the record's display copy shows.
  const delay::DelayStats shown = channel->delay_stats->snapshot().display();
  EXPECT_EQ(facts_of(*channel).delay.output, shown.frames_out != 0);
}

TEST_F(SnmpTreeTest, GetNextOfTheLastAlarmScalarIsTheLowestChannelsNameAndTheLastEntryEndsTheView) {
  auto c = make(channels_2_and_10());
  const Tree tree = build_tree(*c);
  // The asked id need not exist: the answer is the first entry that sorts after it. That covers
  // the empty id, a prefix, an absent channel such as 5, and the last row of one table, which
  // leads into the next. Past the end the answer repeats the asked id with endOfMibView, as SNMP
  // requires.
  const struct {
    Oid asked;
    Oid next;
    bool end;
  } cases[] = {
      {oid({7, 0}), oid({10, 1, 1, 2}), false},
      {oid({40, 5, 0}), oid({40, 5, 0}), true},
      {oid({40, 5, 0, 1}), oid({40, 5, 0, 1}), true},
      {{1, 3, 6, 1}, oid({1, 0}), false},
      {{}, oid({1, 0}), false},
      {oid({10, 1, 1}), oid({10, 1, 1, 2}), false},
      {oid({10, 1, 1, 5}), oid({10, 1, 1, 10}), false},
      {oid({10, 1, 14, 10}), oid({20, 1, 1, 1, 2}), false},
  };
  // Here c is a case and hides the controller; the tree was built before and is all the loop
  // needs.
  for (const auto& c : cases) {
    const VarBind got = next_after(tree, c.asked);
    EXPECT_EQ(got.first, c.next) << oid_text(c.asked);
    EXPECT_EQ(std::holds_alternative<endOfMibView>(got.second), c.end) << oid_text(c.asked);
  }
}

TEST_F(SnmpTreeTest, ARunningDelayShowsItsStateDepthAndBlockRowAndTheCapacityCountsIt) {
  auto c = make(controller::document({2}));
  ASSERT_TRUE(c->start_delay(controller::kStartup, 2));
  // One tree that shows the delay built up, its source in and its frames out;
  // a loaded machine may drop the source for a moment.
  Tree tree;
  // The condition stores each tree in the outer variable, so the checks below read the very tree
  // that met all three conditions rather than a later one in which the source may have dropped.
  ASSERT_TRUE(test::eventually(
      [&] {
        tree = build_tree(*c);
        // Depth is in milliseconds, so this waits for more than half a second of delay.
        return integer(tree, oid({10, 1, 4, 2})) > 500 && integer(tree, oid({20, 1, 4, 3, 2})) == 1 &&
               integer(tree, oid({20, 1, 3, 3, 2})) == 1;
      },
      20s));
  const std::int64_t state = integer(tree, oid({10, 1, 3, 2}));
  // Half a second may be only part of the target depth, so both building (1) and delayed (2) are
  // right.
  EXPECT_TRUE(state == 1 || state == 2) << state;
  EXPECT_EQ(integer(tree, oid({20, 1, 2, 3, 2})), 1);
  EXPECT_EQ(integer(tree, oid({20, 1, 3, 3, 2})), 1);
  EXPECT_GE(integer(tree, oid({20, 1, 5, 3, 2})), 1);
  // Only the delay was started; the encoder's row must not pick up its state.
  EXPECT_EQ(integer(tree, oid({20, 1, 2, 1, 2})), 0);
  EXPECT_GE(integer(tree, oid({10, 1, 14, 2})), 1);
  EXPECT_GE(integer(tree, oid({40, 5, 0})), 1);
  EXPECT_GE(integer(tree, oid({40, 4, 0})), 1);
}

// ---- The MIB module that names the tree (mib/vantora.mib) ----

const std::string kMibDir = QUORVEL_MIB_DIR;

// What net-snmp said on standard error, less its notes on making the fresh
// state folder.
std::string complaints(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Each kept line gets its newline back, so silence gives an empty string and two runs can be
    // compared as whole texts.
    if (!line.starts_with("Created directory: ")) out += line + "\n";
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

TEST(SnmpMib, TheModuleLoadsWithoutAWordAloneAndBesideEveryModuleAndHoldsTheTopNodes) {
  // The leading + adds the folder and the module to net-snmp's defaults instead of replacing them,
  // so the standard modules this one imports are still found. -Tp prints the tree.
  const test::ToolRun alone = test::run_tool(fmt::format("snmptranslate -M '+{}' -m +VANTORA-MIB -Tp", kMibDir));
  EXPECT_EQ(alone.exit_code, 0);
  EXPECT_EQ(complaints(alone.err), "");
  // Some of the machine's own modules complain when all are loaded (Debian's
  // SNMPv2-PDU does); the project's module adds nothing to that.
  const test::ToolRun all = test::run_tool(fmt::format("snmptranslate -M '+{}' -m +ALL -Tp", kMibDir));
  // The baseline runs without the project's folder, so whatever this machine's own modules
  // complain about cancels out in the comparison.
  const test::ToolRun without = test::run_tool("snmptranslate -m +ALL -Tp");
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(complaints(all.err), complaints(without.err));
  EXPECT_EQ(all.err.find("VANTORA"), std::string::npos) << all.err;
  EXPECT_EQ(all.err.find("vantora"), std::string::npos) << all.err;
  // If the module were already installed on the machine, the baseline would contain it too and the
  // comparison would prove nothing.
  EXPECT_EQ(joined(without.lines).find("quorvel"), std::string::npos);

  for (const test::ToolRun* tree : {&alone, &all}) {
    const std::string text = joined(tree->lines);
    // The number in brackets is the node's last id part. The letters show access: -RW- can be read
    // and written, -R-- only read, and ---N appears only in notifications.
    for (const char* node : {"+--vantora(99999)", "+--quorvelMIB(134)", "+--quorvelNotifications(0)",
                             "+--quorvelAlarmRaised(1)", "+--quorvelAlarmCleared(2)", "+--quorvelChannelTable(10)",
                             "+--quorvelChannelEntry(1)", "Index: quorvelChannelId", "+--quorvelBlockTable(20)",
                             "Index: quorvelBlockIndex, quorvelChannelId", "+--quorvelTrapObjects(30)",
                             "+--quorvelProcess(40)", "+--quorvelConformance(90)",
                             "-RW- EnumVal   quorvelChannelCommand(12)", "---N String    quorvelTrapCode(1)",
                             "-R-- TimeTicks quorvelUptime(2)"}) {
      EXPECT_NE(text.find(node), std::string::npos) << node;
    }
  }
}

TEST(SnmpMib, EachNameStandsForTheOidTheAgentAnswersOrTrapsCarry) {
  const std::string P = ".1.3.6.1.4.1.99999.134";
  // Index labels are translated too: encoder stands for 1 and delay for 3, followed by the
  // channel, so quorvelBlockAlarmCodes.delay.10 ends in .8.3.10.
  const struct {
    const char* name;
    std::string oid;
  } cases[] = {
      {"vantora", ".1.3.6.1.4.1.99999"},
      {"quorvelMIB", P},
      {"quorvelAlarmRaised", P + ".0.1"},
      {"quorvelAlarmCleared", P + ".0.2"},
      {"quorvelAlarmsActive.0", P + ".1.0"},
      {"quorvelAlarmStatus.0", P + ".4.0"},
      {"quorvelReserved7.0", P + ".7.0"},
      {"quorvelChannelName.2", P + ".10.1.1.2"},
      {"quorvelChannelDelayState.10", P + ".10.1.3.10"},
      {"quorvelChannelCommand.2", P + ".10.1.12.2"},
      {"quorvelChannelDelayMemory.10", P + ".10.1.14.10"},
      {"quorvelBlockName.encoder.2", P + ".20.1.1.1.2"},
      {"quorvelBlockAlarmCodes.delay.10", P + ".20.1.8.3.10"},
      {"quorvelTrapCode.0", P + ".30.1.0"},
      {"quorvelTrapState.0", P + ".30.6.0"},
      {"quorvelVersion.0", P + ".40.1.0"},
      {"quorvelCapacityBuffered.0", P + ".40.5.0"},
  };
  std::string names;
  for (const auto& c : cases) names += fmt::format(" VANTORA-MIB::{}", c.name);
  // All names go into one run, which prints one line for each in order. The list begins with a
  // space, which separates the first name from -On, the switch for numeric output.
  const test::ToolRun got = test::run_tool(fmt::format("snmptranslate -M '+{}' -m +VANTORA-MIB -On{}", kMibDir, names));
  EXPECT_EQ(got.exit_code, 0) << got.err;
  // The count must match before the loop indexes the lines by case number.
  ASSERT_EQ(got.lines.size(), std::size(cases)) << joined(got.lines) << got.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got.lines[i], cases[i].oid) << cases[i].name;
}

TEST(SnmpMib, AStrictSmiCheckFindsNothingToSay) {
  // Exit code 0 is expected even for the altered file below: smilint reports findings as text, so
  // the output decides, not the code. Standard error is merged in so that no message is missed.
  const auto lint = [](const std::string& file) {
    int code = -1;
    const std::string said = test::run(fmt::format("smilint -l 9 -s '{}' 2>&1", file), &code);
    EXPECT_EQ(code, 0) << said;
    return said;
  };
  EXPECT_EQ(lint(kMibDir + "/vantora.mib"), "");
  // The check does read the file: an index object put in a group is found.
  const auto mib = files::read_all(kMibDir + "/vantora.mib");
  ASSERT_TRUE(mib);
  std::string broken = *mib;
  const std::string members = "quorvelReserved5, quorvelReserved6, quorvelReserved7 }";
  // Stops the test if the group's wording in the MIB has changed; replace would throw on a
  // position that was not found.
  ASSERT_NE(broken.find(members), std::string::npos);
  // Swaps the last group member for the channel index, which is not accessible and so may not
  // belong to an object group.
  broken.replace(broken.find(members), members.size(), "quorvelReserved5, quorvelReserved6, quorvelChannelId }");
  test::TempDir dir;
  ASSERT_TRUE(files::write_atomic(dir / "vantora.mib", broken));
  EXPECT_NE(lint(dir / "vantora.mib").find("quorvelChannelId"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::snmp
