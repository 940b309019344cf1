/*
 * Tests the SNMP agent from two sides. One set starts a real agent on a thread and queries it over
 * loopback UDP with the net-snmp command-line tools, comparing the printed lines; the other passes
 * hand-built messages straight to `handle` and inspects the reply, for cases the tools cannot
 * produce. The socket tests rely on an order: settings are stored, the controller is made from
 * them, the agent thread starts, and the port is seen bound before a tool sends to it. Tests that
 * change settings save a new config through the controller and poll until the running agent shows
 * the effect.
 */
#include "components/snmp_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>

#include "components/snmp_tree.hpp"
#include "io/net.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/snmp_util.hpp"

namespace quorvel::snmp {
namespace {

using namespace std::chrono_literals;
using test::snmp_tool;
using test::timed_out;

// Has no leading dot, while the tools print one, so expected output is built as "." + kP + suffix
// and request arguments use kP as it stands.
const std::string kP = "1.3.6.1.4.1.99999.134";

config::Config with_channels(std::initializer_list<std::uint32_t> ids, const config::SnmpConfig& snmp) {
  config::Config d;
  // Drops whatever channels a default config holds, so the entry counts in the tests depend on
  // `ids` alone.
  d.channels.clear();
  for (auto id : ids) d.channels.push_back(config::ChannelConfig::make(id));
  d.snmp = snmp;
  return d;
}

// The line's OID, the text before " = ".
std::string oid_of(const std::string& line) { return line.substr(0, line.find(" = ")); }

// Fixture for tests that go through a socket. `serve` covers the usual start; tests that must
// alter the config or raise alarms before the agent runs set `settings_` and `agent_` themselves
// in the same order.
class SnmpAgentTest : public controller::ControllerTest {
 protected:
  // An agent over channels `ids` with `settings`, listening once this returns.
  std::shared_ptr<controller::Controller> serve(std::initializer_list<std::uint32_t> ids,
                                                const config::SnmpConfig& settings) {
    // Kept because `tool` takes its community and port from here. A test that moves the agent to
    // another port has to update this too.
    settings_ = settings;
    auto c = make(with_channels(ids, settings));
    agent_ = std::make_unique<test::AgentThread>(c);
    // EXPECT is used since gtest's ASSERT macros return void and cannot appear in a function that
    // returns a value.
    EXPECT_TRUE(agent_->running());
    // The bind happens on the agent's thread, some time after construction. A UDP request sent
    // before it would simply be lost and show up as a tool timeout.
    EXPECT_TRUE(test::eventually([&] { return test::udp_port_bound(settings.port); }, 10s));
    return c;
  }
  // The tool's standard output, one entry a line.
  std::vector<std::string> tool(const std::string& name, const std::string& args) {
    // Drops the exit code and standard error; tests that need those, or another community, call
    // `snmp_tool` directly.
    return snmp_tool(name, settings_.community, settings_.port, args).lines;
  }
  void TearDown() override {
    // The agent thread was built on the controller, so it is ended before the base fixture takes
    // its own things down.
    agent_.reset();
    ControllerTest::TearDown();
  }

  config::SnmpConfig settings_;
  std::unique_ptr<test::AgentThread> agent_;
};

TEST_F(SnmpAgentTest, AWalkListsTheTreeInOrderAndEndsAtTheLastCapacityScalar) {
  // Ids 2 and 10 tell numeric order from text order: as text "10" sorts before "2", but an SNMP
  // walk must return .2 first.
  serve({2, 10}, test::loopback_agent());
  const auto lines = tool("snmpwalk", kP);
  // Every entry, then the walk's end: the last OID with endOfMibView.
  ASSERT_EQ(lines.size(), 7u + 2 * 38 + 5 + 1) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines.front(), "." + kP + ".1.0 = INTEGER: 0");
  // The last line is the end marker, so the last real entry is one before it. Its value is left
  // open here.
  EXPECT_TRUE(lines.end()[-2].starts_with("." + kP + ".40.5.0 = INTEGER: ")) << lines.end()[-2];
  EXPECT_EQ(lines.back(),
            "." + kP + ".40.5.0 = No more variables left in this MIB View (It is past the end of the MIB tree)");
  // Gives `lines.end()` when no line has that OID.
  const auto at = [&](const std::string& oid) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return oid_of(l) == oid; });
  };
  // Must stop the test on failure, because the next line steps past this iterator and advancing
  // `end()` is undefined.
  ASSERT_NE(at("." + kP + ".10.1.1.2"), lines.end());
  EXPECT_EQ(std::next(at("." + kP + ".10.1.1.2")), at("." + kP + ".10.1.1.10"));
  EXPECT_EQ(*at("." + kP + ".10.1.1.10"), "." + kP + ".10.1.1.10 = STRING: \"Channel 10\"");
  EXPECT_EQ(*at("." + kP + ".40.1.0"), "." + kP + ".40.1.0 = STRING: \"0.11.0\"");
  // Only the start is compared, as the tick count depends on when the request is served.
  EXPECT_TRUE(at("." + kP + ".40.2.0")->starts_with("." + kP + ".40.2.0 = Timeticks: ("));
}

TEST_F(SnmpAgentTest, WithTheMibLoadedAWalkNamesEveryObjectItReturnsAndItsValues) {
  // `serve` is not used here: the channel name and the alarms have to be in place before the agent
  // starts.
  config::Config d = with_channels({2, 10}, test::loopback_agent());
  // Index 1 is the position in the list, which is the channel with id 10. The non-ASCII letter
  // checks that UTF-8 text comes through to the tool's output.
  d.channels[1].name = "Studio Zürich";
  settings_ = d.snmp;
  auto c = make(d);
  // Two alarms of different severity on different channels and blocks. The expected lines follow
  // from them: 2 active, critical(2) for channel 2's delay, warning(1) for channel 10's encoder,
  // and critical(2) overall, the worse of the two.
  c->alarm_centre().raise(alarms::kDelay, 2, alarms::Kind::source_lost, "delay source gone");
  c->alarm_centre().raise(alarms::kEncoder, 10, alarms::Kind::video_frozen, "frozen for 10 s");
  agent_ = std::make_unique<test::AgentThread>(c);
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(settings_.port); }, 10s));

  const auto walk =
      snmp_tool("snmpwalk", settings_.community, settings_.port, kP, "2c", test::named_oids(QUORVEL_MIB_DIR));
  EXPECT_EQ(walk.exit_code, 0) << walk.err;
  const auto& lines = walk.lines;
  ASSERT_EQ(lines.size(), 7u + 2 * 38 + 5 + 1) << fmt::format("{}", fmt::join(lines, "\n"));
  // Catches a mismatch between agent and MIB file: an object outside the module loses the name
  // prefix, and net-snmp prints "Wrong Type" when a value's type differs from the one the MIB
  // declares.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("VANTORA-MIB::quorvel")) << line;
    EXPECT_EQ(line.find("Wrong Type"), std::string::npos) << line;
  }
  // A sample looked up anywhere in the walk, so the order here does not matter. Block rows are
  // indexed by block, then channel: `encoder.2` is the encoder of channel 2.
  const std::vector<std::string> want = {
      "VANTORA-MIB::quorvelAlarmsActive.0 = INTEGER: 2",
      "VANTORA-MIB::quorvelAlarmStatus.0 = INTEGER: critical(2)",
      "VANTORA-MIB::quorvelReserved6.0 = INTEGER: 1",
      "VANTORA-MIB::quorvelChannelName.2 = STRING: Channel 2",
      "VANTORA-MIB::quorvelChannelName.10 = STRING: Studio Zürich",
      "VANTORA-MIB::quorvelChannelDelayState.2 = INTEGER: live(0)",
      "VANTORA-MIB::quorvelChannelDelayDepth.10 = INTEGER: 0 milliseconds",
      "VANTORA-MIB::quorvelChannelDelayAlarms.2 = INTEGER: 1",
      "VANTORA-MIB::quorvelChannelDelaySeverity.2 = INTEGER: critical(2)",
      "VANTORA-MIB::quorvelChannelDelaySeverity.10 = INTEGER: none(0)",
      "VANTORA-MIB::quorvelChannelDelayAlarmCodes.2 = STRING: ALARM_SOURCE_LOST",
      "VANTORA-MIB::quorvelChannelCensor.2 = INTEGER: off(0)",
      "VANTORA-MIB::quorvelChannelCommand.10 = INTEGER: none(0)",
      "VANTORA-MIB::quorvelBlockName.encoder.2 = STRING: encoder",
      "VANTORA-MIB::quorvelBlockName.delay.10 = STRING: delay",
      "VANTORA-MIB::quorvelBlockRunning.decoder.2 = INTEGER: off(0)",
      "VANTORA-MIB::quorvelBlockSeverity.encoder.10 = INTEGER: warning(1)",
      "VANTORA-MIB::quorvelBlockAlarmCodes.encoder.10 = STRING: ALARM_VIDEO_FROZEN",
      "VANTORA-MIB::quorvelVersion.0 = STRING: 0.11.0",
      "VANTORA-MIB::quorvelCapacityChannels.0 = INTEGER: 2",
      "VANTORA-MIB::quorvelCapacityBuffered.0 = INTEGER: 0 seconds",
  };
  for (const auto& line : want) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("VANTORA-MIB::quorvelCapacityBuffered.0 = INTEGER: "));
  EXPECT_EQ(lines.back(),
            "VANTORA-MIB::quorvelCapacityBuffered.0 = No more variables left in this MIB View (It is past the end of "
            "the MIB tree)");
}

TEST_F(SnmpAgentTest, GetAnswersValuesAndTellsAMissingInstanceFromAMissingObject) {
  serve({2, 10}, test::loopback_agent());
  // The two failure answers split at kP. An OID beneath it without a value, such as .99.0 or the
  // name of the unconfigured channel 3, is a missing instance; one outside it, including its own
  // parent 1.3.6.1.4.1.99999, is a missing object.
  const struct {
    std::string oid;
    std::string answer;
  } cases[] = {
      {kP + ".6.0", "INTEGER: 1"},
      {kP + ".10.1.1.2", "STRING: \"Channel 2\""},
      {kP + ".99.0", "No Such Instance currently exists at this OID"},
      {kP + ".10.1.1.3", "No Such Instance currently exists at this OID"},
      {"1.3.6.1.2.1.1.1.0", "No Such Object available on this agent at this OID"},
      {"1.3.6.1.4.1.99999", "No Such Object available on this agent at this OID"},
  };
  for (const auto& c : cases) {
    const auto lines = tool("snmpget", c.oid);
    ASSERT_EQ(lines.size(), 1u) << c.oid;
    EXPECT_EQ(lines[0], "." + c.oid + " = " + c.answer) << c.oid;
  }
  // Several bindings in one request, answered in order.
  const auto both = tool("snmpget", kP + ".1.0 " + kP + ".99.0 " + kP + ".40.3.0");
  ASSERT_EQ(both.size(), 3u);
  // Index 2 comes after the missing .99.0, so this also shows that one failed binding does not
  // stop the ones behind it.
  EXPECT_EQ(both[2], "." + kP + ".40.3.0 = INTEGER: 2");
}

TEST_F(SnmpAgentTest, GetBulkGivesTheNonRepeaterThenRepetitionsInterleavedAndStopsAtOneDatagram) {
  serve({1, 2, 3, 4, 5, 6, 7, 8}, test::loopback_agent());  // 7 + 8 × 38 + 5 = 316 entries
  // One non-repeater and three repetitions of the other two names give 1 + 3 × 2 = 7 bindings. The
  // entry after .7.0 is .10.1.1.1, which is also the first result of the first repeater, hence its
  // double appearance in `want`.
  const auto bulk = tool("snmpbulkget", "-Cn1 -Cr3 " + kP + ".7.0 " + kP + ".10.1.1 " + kP + ".20.1.2");
  ASSERT_EQ(bulk.size(), 1u + 3 * 2) << fmt::format("{}", fmt::join(bulk, "\n"));
  const std::vector<std::string> want = {
      "." + kP + ".10.1.1.1",   "." + kP + ".10.1.1.1", "." + kP + ".20.1.2.1.1", "." + kP + ".10.1.1.2",
      "." + kP + ".20.1.2.1.2", "." + kP + ".10.1.1.3", "." + kP + ".20.1.2.1.3",
  };
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(oid_of(bulk[i]), want[i]) << i;

  // A thousand repetitions asked: as many as one datagram holds, the walk's
  // first entries in order.
  const auto capped = tool("snmpbulkget", "-Cn0 -Cr1000 " + kP);
  const auto walk = tool("snmpwalk", kP);
  ASSERT_GT(capped.size(), 10u);
  // Well under the 316 entries of the tree, so the answer was cut by size and not by the end of
  // the tree.
  ASSERT_LT(capped.size(), 200u);
  // Whole lines are compared, values included. That works because under 200 entries the answer
  // ends among the channel rows, before the time ticks at .40.2.0 that differ between two calls.
  EXPECT_EQ(capped, std::vector<std::string>(walk.begin(), walk.begin() + static_cast<std::ptrdiff_t>(capped.size())));
  // Two repeating bindings that run off the end stop the repetitions early.
  const auto tail = tool("snmpbulkget", "-Cn0 -Cr50 " + kP + ".40.3.0 " + kP + ".40.4.0");
  // Repetition 1 gives .40.4.0 and .40.5.0, repetition 2 gives .40.5.0 and the end, repetition 3
  // gives the end twice. With both repeaters finished the remaining 47 are dropped: 3 × 2 = 6
  // bindings.
  ASSERT_EQ(tail.size(), 6u) << fmt::format("{}", fmt::join(tail, "\n"));
  EXPECT_EQ(tail[4],
            "." + kP + ".40.5.0 = No more variables left in this MIB View (It is past the end of the MIB tree)");
}

// The datagram sizes net-snmp's tool reports with -d: (sent, received).
std::pair<std::size_t, std::size_t> packet_sizes(const test::ToolRun& run) {
  // A size stays 0 if its line is not found, and the last match wins if there are several. The
  // caller checks `sent` before comparing against it.
  std::size_t sent = 0, received = 0;
  std::istringstream in(run.err);
  for (std::string line; std::getline(in, line);) {
    std::size_t n = 0;
    // `sscanf` returns 1 once the number is converted, so lines of other text leave the sizes
    // alone.
    if (std::sscanf(line.c_str(), "Sending %zu bytes", &n) == 1) sent = n;
    if (std::sscanf(line.c_str(), "Received %zu byte packet", &n) == 1) received = n;
  }
  return {sent, received};
}

// A GetBulk of 10 OIDs asking 10,000 repetitions of a 32-channel agent: one
// unfragmented datagram back, a few times the request, whatever source it
// names; walking the whole tree by GetBulk and by GetNext still returns
// every object.
TEST_F(SnmpAgentTest, AGetBulkAnswerFitsOneDatagramAndBulkWalksStillComplete) {
  settings_ = test::loopback_agent();
  // Starts from no channels and fills them in a loop, since an initializer list cannot be built
  // from a range.
  config::Config d = with_channels({}, settings_);
  for (std::uint32_t id = 1; id <= 32; ++id) d.channels.push_back(config::ChannelConfig::make(id));
  agent_ = std::make_unique<test::AgentThread>(make(d));
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(settings_.port); }, 10s));

  std::string oids;
  // Gives kP.2, kP.4 up to kP.20. The leading space of each item also separates the list from the
  // options before it.
  for (int i = 1; i <= 10; ++i) oids += fmt::format(" {}.{}", kP, 2 * i);
  const auto bulk = snmp_tool("snmpbulkget", settings_.community, settings_.port, "-d -Cn0 -Cr10000" + oids);
  ASSERT_EQ(bulk.exit_code, 0) << bulk.err;
  const auto [sent, received] = packet_sizes(bulk);
  ASSERT_GT(sent, 0u) << bulk.err;
  EXPECT_LE(received, kMaxBulkReplyBytes);
  // Guards the other side of the limit: a reply that stopped far too early would pass the upper
  // bound alone.
  EXPECT_GT(received, kMaxBulkReplyBytes - 100) << "the datagram should be filled, not cut short";
  EXPECT_LT(received, 10 * sent);
  EXPECT_FALSE(bulk.lines.empty());

  // 7 + 1216 + 5 = 1228 entries, far more than one bulk reply holds, so the bulk walk must
  // continue over many requests.
  const std::size_t objects = 7 + 32 * 38 + 5;
  const auto walk = tool("snmpwalk", kP);
  const auto bulk_walk = tool("snmpbulkwalk", "-Cr10000 " + kP);
  EXPECT_EQ(walk.size(), objects + 1);  // and the end of the tree
  // The two walks are compared by OID because values such as the time ticks move on between them.
  // Equal lists show that nothing is lost or repeated where one capped reply ends and the next
  // begins.
  auto names = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(oid_of(l));
    return out;
  };
  ASSERT_EQ(bulk_walk.size(), objects + 1);
  EXPECT_EQ(names(bulk_walk), names(walk));
  EXPECT_EQ(bulk_walk.back(), walk.back());
}

TEST_F(SnmpAgentTest, AWrongCommunityVersion1AndASetWithoutAWriteCommunityGetNoReply) {
  serve({2}, test::loopback_agent("qv-read", ""));
  EXPECT_TRUE(timed_out(snmp_tool("snmpget", "qv-wrong", settings_.port, kP + ".1.0")));
  // A proper prefix of the right community: a comparison that stopped at the shorter length would
  // accept it.
  EXPECT_TRUE(timed_out(snmp_tool("snmpget", "qv-rea", settings_.port, kP + ".1.0")));
  // The last argument selects SNMPv1; the community is correct, so the version alone causes the
  // silence.
  EXPECT_TRUE(timed_out(snmp_tool("snmpget", "qv-read", settings_.port, kP + ".1.0", "1")));
  EXPECT_TRUE(timed_out(snmp_tool("snmpset", "qv-read", settings_.port, kP + ".10.1.12.2 i 2")));
  EXPECT_TRUE(timed_out(snmp_tool("snmpset", "", settings_.port, kP + ".10.1.12.2 i 2")));
  // And the agent still answers.
  EXPECT_EQ(tool("snmpget", kP + ".7.0"), std::vector<std::string>{"." + kP + ".7.0 = INTEGER: 0"});
}

// Requests handled in-process, for what the tools cannot send.
class SnmpHandleTest : public controller::ControllerTest {
 protected:
  void SetUp() override {
    settings_ = test::loopback_agent("c", "");
    controller_ = make(with_channels({1, 2, 3, 4, 5, 6, 7, 8}, settings_));
    from_ = *net::resolve("127.0.0.1:40000");
  }
  // Sends one request through `handle` and returns its reply, or nothing when the agent would stay
  // silent. The names are paired with Null values, as in a real read request.
  std::optional<Message> ask(std::uint8_t pdu, std::vector<Oid> names, std::int32_t non_repeaters = 0,
                             std::int32_t repetitions = 0, std::int64_t version = kVersion2c) {
    Message m;
    m.community = {'c'};
    m.pdu = pdu;
    m.version = version;
    m.request_id = 77;
    // A GetBulk PDU carries non-repeaters and max-repetitions in the positions where other PDUs
    // have error status and error index, so the message reuses those two fields.
    m.error_status = non_repeaters;
    m.error_index = repetitions;
    for (auto& n : names) m.varbinds.push_back({std::move(n), Null{}});
    return handle(*controller_, settings_, m, from_);
  }

  config::SnmpConfig settings_;
  std::shared_ptr<controller::Controller> controller_;
  net::Address from_;
};

TEST_F(SnmpHandleTest, RepliesAreResponsesThatEchoTheRequestIdAndCommunity) {
  const auto reply = ask(kGetRequest, {oid({6, 0})});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->pdu, kResponse);
  EXPECT_EQ(reply->request_id, 77);
  EXPECT_EQ(reply->community, Bytes{'c'});
  EXPECT_EQ(reply->version, kVersion2c);
  EXPECT_EQ(reply->varbinds, (std::vector<VarBind>{{oid({6, 0}), Integer{1}}}));
  // Nothing for SNMPv3, a Response or a trap sent to the agent.
  EXPECT_FALSE(ask(kGetRequest, {oid({6, 0})}, 0, 0, 3));
  EXPECT_FALSE(ask(kResponse, {oid({6, 0})}));
  EXPECT_FALSE(ask(kTrapV2, {oid({6, 0})}));
}

TEST_F(SnmpHandleTest, RefusedRequestsNeverReadTheStatusRecords) {
  // A media thread holds a delay's record: a read that passes its checks
  // waits for it, one that fails them must not.
  auto channel = *controller_->channel(1);
  // Held by the test's own thread while `handle` runs on another, so a read of this record blocks
  // and can be timed.
  std::unique_lock held(channel->delay_stats->mutex);
  const auto refused = [&](std::uint8_t pdu, Bytes community, std::int64_t version) {
    Message m;
    m.pdu = pdu;
    m.version = version;
    m.community = std::move(community);
    m.varbinds = {{oid({1, 0}), Null{}}};
    auto answer = std::async(std::launch::async, [&] { return handle(*controller_, settings_, m, from_); });
    const bool prompt = answer.wait_for(5s) == std::future_status::ready;
    // `get` below waits for the task, and a task stuck on this mutex would hang the test for good.
    // The lock is taken again afterwards so that the next call starts from the same state.
    if (!prompt) held.unlock();  // let it finish before failing
    EXPECT_TRUE(prompt);
    EXPECT_FALSE(answer.get());
    if (!prompt) held.lock();
  };
  // One reason for refusal per call: wrong community, empty community, version 0 (SNMPv1 on the
  // wire), a SET under the read community, and a PDU that is no request.
  refused(kGetRequest, {'x'}, kVersion2c);
  refused(kGetNextRequest, {}, kVersion2c);
  refused(kGetBulkRequest, {'c'}, 0);
  refused(kSetRequest, {'c'}, kVersion2c);
  refused(kResponse, {'c'}, kVersion2c);

  // The PDU type and version are left at the defaults of `Message`, which therefore have to form a
  // request the agent accepts.
  Message good;
  good.community = {'c'};
  good.varbinds = {{oid({1, 0}), Null{}}};
  auto answer = std::async(std::launch::async, [&] { return handle(*controller_, settings_, good, from_); });
  // The control case: an accepted request does wait on the lock. Without this the prompt refusals
  // above would prove nothing.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  // Must come before `get`, and before `answer` is destroyed, since both wait for the task. For
  // the same reason the check above does not end the test when it fails.
  held.unlock();
  EXPECT_TRUE(answer.get());
}

TEST_F(SnmpHandleTest, GetBulkBoundsItsCountsAndEndsAtOneDatagram) {
  // With N non-repeaters, R repetitions and K names the size is N + R × (K − N), after negative
  // counts become 0 and N is held to K. So {1, 3, 3} gives 1 + 3 × 2 = 7, {1, -5, 3} gives 1, {-4,
  // 2, 2} gives 2 × 2 = 4, and {9, 9, 2} gives 2.
  const struct {
    std::int32_t non_repeaters;
    std::int32_t repetitions;
    std::size_t names;
    std::size_t results;
  } cases[] = {
      {1, 3, 3, 7}, {1, -5, 3, 1}, {-4, 2, 2, 4}, {9, 9, 2, 2}, {0, 0, 2, 0},
  };
  for (const auto& c : cases) {
    std::vector<Oid> names(c.names, oid({1, 0}));
    const auto reply = ask(kGetBulkRequest, names, c.non_repeaters, c.repetitions);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error_status, 0);
    EXPECT_EQ(reply->varbinds.size(), c.results) << c.non_repeaters << " " << c.repetitions;
  }
  // One walker of 1000 steps, and 150 walkers of 200 (far past 65,000 bytes
  // whole): each answer is the first bindings of the walk, as many as one
  // datagram holds and not one fewer.
  const Tree tree = build_tree(*controller_);
  for (const std::size_t walkers : {1u, 150u}) {
    SCOPED_TRACE(walkers);
    const std::vector<Oid> names(walkers, kPrefix);
    // Both requests ask for far more than fits: 1000 steps over a tree of 316 entries, and 150 ×
    // 200 = 30,000 bindings.
    const auto reply = ask(kGetBulkRequest, names, 0, walkers == 1 ? 1000 : 200);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error_status, 0);
    EXPECT_EQ(reply->request_id, 77);
    ASSERT_FALSE(reply->varbinds.empty());
    EXPECT_LE(encode(*reply).size(), kMaxBulkReplyBytes);
    Oid at = kPrefix;
    for (std::size_t i = 0; i < reply->varbinds.size(); ++i) {
      // A single walker moves on from the previous result. With 150 walkers each starts at the
      // prefix, and the expected binding stays the first entry throughout, which holds because the
      // datagram fills before the first repetition is complete.
      const VarBind want = next_after(tree, walkers == 1 ? at : kPrefix);
      ASSERT_EQ(reply->varbinds[i], want) << i;
      at = want.first;
    }
    // Adds the very next binding of the walk and encodes again: going over the limit shows that
    // the reply stopped at the last one that fits.
    Message more = *reply;
    more.varbinds.push_back(next_after(tree, walkers == 1 ? at : kPrefix));
    EXPECT_GT(encode(more).size(), kMaxBulkReplyBytes) << "one more binding would have fitted";
  }
  // A community that leaves no room: the first binding still goes.
  config::SnmpConfig wide = settings_;
  // `wide` goes to `handle` in place of `settings_`, because the request must carry the configured
  // community to be answered. The reply echoes it, so it takes up the space for bindings.
  wide.community.assign(1460, 'w');
  Message m;
  m.community.assign(wide.community.begin(), wide.community.end());
  m.pdu = kGetBulkRequest;
  // The repetitions of the GetBulk, set by hand as this request bypasses `ask`.
  m.error_index = 50;
  m.varbinds = {{kPrefix, Null{}}};
  const auto first = handle(*controller_, wide, m, from_);
  ASSERT_TRUE(first);
  // Sending one binding even without room lets a walk advance; an empty answer would leave the
  // client nothing to continue from.
  EXPECT_EQ(first->varbinds.size(), 1u);

  // A GetNext of that many bindings is too big, and is answered so.
  const auto many = ask(kGetNextRequest, std::vector<Oid>(4000, kPrefix));
  ASSERT_TRUE(many);
  // Unlike GetBulk, a GetNext owes one answer per name and cannot be shortened, so the reply is an
  // error with no bindings. 4000 and 1500 names lie on either side of `kMaxReplyBytes`, a separate
  // limit from the bulk one.
  EXPECT_EQ(many->error_status, static_cast<std::int32_t>(ErrorStatus::tooBig));
  EXPECT_EQ(many->error_index, 0);
  EXPECT_TRUE(many->varbinds.empty());
  // Just below the limit the reply is sent whole.
  const auto fits = ask(kGetNextRequest, std::vector<Oid>(1500, kPrefix));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->error_status, 0);
  EXPECT_EQ(fits->varbinds.size(), 1500u);
  EXPECT_LE(encode(*fits).size(), kMaxReplyBytes);
}

// The settings are read every 5 s, so each change here shows within about
// 6; one never taken, never. A starved machine gets a long margin.
constexpr auto kNoticed = 20s;

TEST_F(SnmpAgentTest, DisabledNoPortIsOpenAndEnablingOrANewPortTakesEffect) {
  test::LogCapture log;
  config::SnmpConfig s = test::loopback_agent();
  s.enabled = false;
  settings_ = s;
  auto c = make(with_channels({2}, s));
  agent_ = std::make_unique<test::AgentThread>(c);
  // Expects the wait to run out: the port has to stay closed for the full 1.5 s.
  EXPECT_FALSE(test::eventually([&] { return test::udp_port_bound(s.port); }, 1500ms));

  // A working copy that is changed and saved three times, so each step builds on the one before.
  config::Config d = c->config();
  d.snmp.enabled = true;
  ASSERT_TRUE(c->save_config(controller::kStartup, d));
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(s.port); }, kNoticed));
  EXPECT_EQ(tool("snmpget", kP + ".6.0").at(0), "." + kP + ".6.0 = INTEGER: 1");
  EXPECT_EQ(log.count(fmt::format("snmp: agent listening on udp/127.0.0.1:{}, SET disabled", s.port)), 1u)
      << log.text();

  const std::uint16_t old_port = s.port;
  d.snmp.port = test::free_udp_port();
  // `tool` reads the port from here and would otherwise keep asking the old one.
  settings_.port = d.snmp.port;
  ASSERT_TRUE(c->save_config(controller::kStartup, d));
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(d.snmp.port); }, kNoticed));
  // Checked once without waiting, so the old socket must be gone by the time the new port is
  // bound.
  EXPECT_FALSE(test::udp_port_bound(old_port));
  EXPECT_EQ(tool("snmpget", kP + ".6.0").at(0), "." + kP + ".6.0 = INTEGER: 1");
  // Counted from the start of the test, so switching the agent on did not log a restart; the port
  // change did.
  EXPECT_EQ(log.count("snmp: settings changed — agent restarting"), 1u);

  d.snmp.enabled = false;
  ASSERT_TRUE(c->save_config(controller::kStartup, d));
  EXPECT_TRUE(test::eventually([&] { return !test::udp_port_bound(d.snmp.port); }, kNoticed));
  // The communities never reach the log.
  EXPECT_EQ(log.text().find("qv-read"), std::string::npos);
}

TEST_F(SnmpAgentTest, ANewCommunityTakesEffectOnTheSameSocket) {
  test::LogCapture log;
  auto c = serve({2}, test::loopback_agent("qv-read", ""));
  config::Config d = c->config();
  d.snmp.community = "qv-other";
  d.snmp.write_community = "qv-write";
  ASSERT_TRUE(c->save_config(controller::kStartup, d));
  // Polls with the new community until a reply arrives. `settings_` still holds the old one, so
  // these requests name their community explicitly, while the port is unchanged.
  ASSERT_TRUE(test::eventually(
      [&] { return !timed_out(snmp_tool("snmpget", "qv-other", settings_.port, kP + ".6.0")); }, kNoticed));
  EXPECT_TRUE(timed_out(snmp_tool("snmpget", "qv-read", settings_.port, kP + ".6.0")));
  // A SET is now heard (and refused: channel 2's delay does not run).
  const auto set = snmp_tool("snmpset", "qv-write", settings_.port, kP + ".10.1.12.2 i 2");
  // An error reply is the proof wanted here: with an unknown community the tool would have timed
  // out instead.
  EXPECT_NE(set.err.find("Reason: resourceUnavailable"), std::string::npos) << set.err;
  // No restart line means the change was taken up without giving up the socket.
  EXPECT_EQ(log.count("snmp: settings changed — agent restarting"), 0u) << log.text();
  EXPECT_EQ(log.text().find("qv-other"), std::string::npos);
  EXPECT_EQ(log.text().find("qv-write"), std::string::npos);
}

TEST_F(SnmpAgentTest, ABusyPortIsLoggedOnceAndAgainOnlyForAnotherAddress) {
  test::LogCapture log;
  // Port 0 lets the system choose a free one. Both sockets stay open to the end of the test, so
  // the agent can bind neither port.
  auto busy = net::bind_udp("127.0.0.1:0");
  auto other = net::bind_udp("127.0.0.1:0");
  ASSERT_TRUE(busy && other);
  const std::uint16_t port = net::split_endpoint(net::local_address(*busy)->text())->second;
  const std::uint16_t other_port = net::split_endpoint(net::local_address(*other)->text())->second;
  config::SnmpConfig s = test::loopback_agent();
  s.port = port;
  settings_ = s;
  auto c = make(with_channels({2}, s));
  agent_ = std::make_unique<test::AgentThread>(c);
  // The port is part of the text, so messages for the two addresses are counted separately.
  const std::string first = fmt::format(
      "snmp: cannot bind udp/127.0.0.1:{}: Address already in use — ports below "
      "1024 need root / CAP_NET_BIND_SERVICE; 1161 is the usual choice",
      port);
  ASSERT_TRUE(test::eventually([&] { return log.count(first) == 1; }, 10s)) << log.text();
  // Two more tries at 5 s each, not logged.
  std::this_thread::sleep_for(11s);
  // Still one after the repeated attempts, so a retry on the same address stays silent.
  EXPECT_EQ(log.count(first), 1u);

  config::Config d = c->config();
  d.snmp.port = other_port;
  ASSERT_TRUE(c->save_config(controller::kStartup, d));
  const std::string second = fmt::format(
      "snmp: cannot bind udp/127.0.0.1:{}: Address already in use — ports below "
      "1024 need root / CAP_NET_BIND_SERVICE; 1161 is the usual choice",
      other_port);
  EXPECT_TRUE(test::eventually([&] { return log.count(second) == 1; }, kNoticed)) << log.text();
  // Moving to the second busy port logs that address without repeating the first.
  EXPECT_EQ(log.count(first), 1u);
}

}  // namespace
}  // namespace quorvel::snmp
