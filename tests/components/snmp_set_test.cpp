/*
 * Drives channel commands over SNMP and checks three things for each kind of request: what the
 * snmpset tool prints, which commands reach the delay, and which audit entries or log lines the
 * controller leaves. A test first calls serve, which builds the controller, hooks the delay's
 * command path and waits for the agent's UDP port. After that, set runs the real tool against that
 * port and sent returns the commands recorded so far. Refusals are judged by the error status the
 * tool reports and by the absence of a recorded command. One test also hands a request directly to
 * the handler, to compare the reply's bindings and error index.
 */
#include "components/snmp_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/files.hpp"
#include "components/snmp_agent.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/snmp_util.hpp"

namespace quorvel::snmp {
namespace {

using namespace std::chrono_literals;

// Neither constant has a leading dot, while the tool prints one, so expected output is built as
// "." + kCommand. kCommand ends in a dot, ready for the channel number: kCommand + "1 i 2" sets
// channel 1 to the integer 2.
const std::string kP = "1.3.6.1.4.1.99999.134";
const std::string kCommand = kP + ".10.1.12.";

// A channel 1 whose test-pattern delay runs, managed over SNMP with a write
// community; the commands that reach the delay are kept.
class SnmpSetTest : public controller::ControllerTest {
 protected:
  // Must run before set, because it chooses the port the tool talks to. The start as kStartup has
  // to succeed on a backup as well: the redundancy tests go through here and need a running delay,
  // so that a refusal can only come from the redundancy state.
  std::shared_ptr<controller::Controller> serve(config::Config d, bool start_delay = true) {
    settings_ = test::loopback_agent("qv-read", "qv-write");
    d.snmp = settings_;
    controller::Options options;
    // The hook has to be in the options before the controller is made. It locks because commands
    // can arrive while the test body is reading the list.
    options.delay_command_sent = [this](std::uint32_t channel, const delay::Cmd& cmd) {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(channel, cmd);
    };
    auto c = make(std::move(d), std::move(options));
    if (start_delay) {
      EXPECT_TRUE(c->start_delay(controller::kStartup, 1));
    }
    agent_ = std::make_unique<test::AgentThread>(c);
    // Without this wait the first snmpset could go out before anything listens on the port.
    EXPECT_TRUE(test::eventually([&] { return test::udp_port_bound(settings_.port); }, 10s));
    return c;
  }

 public:
  // Public and static so that backup, a free function outside the fixture, can start from the same
  // document.
  static config::Config one_channel() {
    config::Config d = controller::document({1});
    // A value the tests can recognise: a plain dump must carry these 7 seconds, whereas dumpAll
    // carries no length.
    d.channels[0].delay.dump_seconds = 7.0;
    return d;
  }

 protected:
  // What snmpset printed: the bindings it got back on standard output, a
  // refusal's reason and failed object on standard error.
  test::ToolRun set(const std::string& bindings) {
    // The string is passed as the tool's own arguments, so it may hold several "OID type value"
    // triples for one request.
    return test::snmp_tool("snmpset", "qv-write", settings_.port, bindings);
  }
  // Returns a copy taken under the lock. A pointer from get_if is valid only as long as that copy,
  // which is why the tests keep the result in a local before looking inside a command.
  std::vector<std::pair<std::uint32_t, delay::Cmd>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The agent shares the controller, so it goes first; otherwise it could still be answering
  // requests while the base fixture is torn down.
  void TearDown() override {
    agent_.reset();
    ControllerTest::TearDown();
  }

  config::SnmpConfig settings_;
  std::unique_ptr<test::AgentThread> agent_;
  // Guards sent_, which the hook appends to and sent copies.
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, delay::Cmd>> sent_;
};

TEST_F(SnmpSetTest, DumpTakesTheChannelsDumpSecondsAndDumpAllTheWholeBufferAsTheManager) {
  test::LogCapture log;
  auto c = serve(one_channel());
  auto& stats = *(*c->channel(1))->delay_stats;
  // A dump needs something in the buffer, so the test waits for more than half a second of depth
  // before sending commands.
  ASSERT_TRUE(test::eventually([&] { return stats.snapshot().depth_s > 0.5; }, 20s));

  EXPECT_EQ(set(kCommand + "1 i 2").lines, std::vector<std::string>{"." + kCommand + "1 = INTEGER: 2"});
  // No polling is needed here: the command is expected to be recorded by the time the tool has its
  // reply.
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  const auto* dump = std::get_if<delay::Cmd::Dump>(&commands[0].second.what);
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(dump->seconds, std::optional<double>(7.0));
  EXPECT_EQ(dump->by, (clip::DumpBy{"snmp", "127.0.0.1"}));
  auto entries = controller::entries(*c, "delay.dump");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].origin, "snmp");
  EXPECT_EQ(entries[0].principal, "127.0.0.1");
  EXPECT_EQ(entries[0].channel, 1u);
  EXPECT_TRUE(entries[0].detail.starts_with("7 s at ")) << entries[0].detail;
  // The reply confirms that the command was sent, not that the dump is finished, so the counter is
  // polled.
  EXPECT_TRUE(test::eventually([&] { return stats.snapshot().dumps == 1; }, 10s));
  EXPECT_NE(log.text().find("info snmp: channelCommand SET dump on channel 1 from 127.0.0.1:"), std::string::npos)
      << log.text();

  EXPECT_EQ(set(kCommand + "1 i 3").lines, std::vector<std::string>{"." + kCommand + "1 = INTEGER: 3"});
  // Reassigning the vector invalidates the earlier dump pointer, which is therefore fetched again
  // from index 1.
  commands = sent();
  ASSERT_EQ(commands.size(), 2u);
  dump = std::get_if<delay::Cmd::Dump>(&commands[1].second.what);
  ASSERT_NE(dump, nullptr);
  // nullopt means no length limit, in contrast to the 7.0 taken from the configuration above.
  EXPECT_EQ(dump->seconds, std::nullopt);
  entries = controller::entries(*c, "delay.dump");
  ASSERT_EQ(entries.size(), 2u);
  // Entries come newest first, so index 0 is now the dumpAll and the 7 second dump has moved to
  // index 1.
  EXPECT_TRUE(entries[0].detail.starts_with("all (")) << entries[0].detail;
  EXPECT_TRUE(test::eventually([&] { return stats.snapshot().dumps == 2; }, 10s));

  EXPECT_EQ(set(kCommand + "1 i 1").lines, std::vector<std::string>{"." + kCommand + "1 = INTEGER: 1"});
  EXPECT_EQ(set(kCommand + "1 i 4").lines, std::vector<std::string>{"." + kCommand + "1 = INTEGER: 4"});
  ASSERT_EQ(sent().size(), 4u);
  EXPECT_TRUE(std::holds_alternative<delay::Cmd::Build>(sent()[2].second.what));
  EXPECT_TRUE(std::holds_alternative<delay::Cmd::Rollout>(sent()[3].second.what));
  EXPECT_EQ(controller::entries(*c, "delay.build").size(), 1u);
  EXPECT_EQ(controller::entries(*c, "delay.rollout").size(), 1u);
}

TEST_F(SnmpSetTest, TheMibsCommandWordsSendTheCommandsOfTheirNumbers) {
  auto c = serve(one_channel());
  auto& stats = *(*c->channel(1))->delay_stats;
  ASSERT_TRUE(test::eventually([&] { return stats.snapshot().depth_s > 0.5; }, 20s));
  // Lets the tool translate names and enumeration labels through the MIB, so this checks the MIB's
  // numbers against what the agent does with them.
  const auto named = test::named_oids(QUORVEL_MIB_DIR);
  const char* words[] = {"dump(2)", "dumpAll(3)", "build(1)", "exit(4)"};
  for (const char* word : words) {
    // Keeps the part before the parenthesis: "dump(2)" has it at position 4, giving "dump" to
    // send, while the full word is what the tool prints back.
    const std::string label(word, std::string_view(word).find('('));
    const auto got = test::snmp_tool("snmpset", "qv-write", settings_.port,
                                     "VANTORA-MIB::quorvelChannelCommand.1 i " + label, "2c", named);
    EXPECT_EQ(got.lines, std::vector<std::string>{"VANTORA-MIB::quorvelChannelCommand.1 = INTEGER: " +
                                                  std::string(word)})
        << got.err;
  }
  // A read after them answers none(0).
  const auto read = test::snmp_tool("snmpget", "qv-read", settings_.port, "VANTORA-MIB::quorvelChannelCommand.1",
                                    "2c", named);
  EXPECT_EQ(read.lines, std::vector<std::string>{"VANTORA-MIB::quorvelChannelCommand.1 = INTEGER: none(0)"});
  const auto commands = sent();
  ASSERT_EQ(commands.size(), 4u);
  const auto* dump = std::get_if<delay::Cmd::Dump>(&commands[0].second.what);
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(dump->seconds, std::optional<double>(7.0));
  const auto* all = std::get_if<delay::Cmd::Dump>(&commands[1].second.what);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->seconds, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<delay::Cmd::Build>(commands[2].second.what));
  EXPECT_TRUE(std::holds_alternative<delay::Cmd::Rollout>(commands[3].second.what));
}

TEST_F(SnmpSetTest, EachRefusalHasItsErrorStatusAndChangesNothing) {
  test::LogCapture log;
  config::Config d = one_channel();
  // serve starts channel 1 alone, so a well-formed dump on channel 2 gets as far as the controller
  // and is refused there.
  d.channels.push_back(config::ChannelConfig::make(2));  // its delay never runs
  auto c = serve(std::move(d));
  // The rows also fix the order of the checks. Channel 99 with a string gives inconsistentName, so
  // the channel is looked up before the type, and "u 2" gives wrongType although 2 is a valid
  // command number. Zero is what a read returns, yet it cannot be set. An index that is absent or
  // has an extra part, as in "1.0", is notWritable.
  const struct {
    std::string binding;
    std::string reason;
  } cases[] = {
      {kP + ".10.1.11.1 i 1", "notWritable"},    {kCommand + "1.0 i 1", "notWritable"},
      {kP + ".10.1.12 i 1", "notWritable"},      {kP + ".1.0 i 1", "notWritable"},
      {kCommand + "99 i 1", "inconsistentName"}, {kCommand + "99 s dump", "inconsistentName"},
      {kCommand + "1 i 5", "wrongValue"},        {kCommand + "1 i 0", "wrongValue"},
      {kCommand + "1 i -2", "wrongValue"},       {kCommand + "1 s dump", "wrongType"},
      {kCommand + "1 u 2", "wrongType"},         {kCommand + "2 i 2", "resourceUnavailable"},
  };
  for (const auto& c : cases) {
    const std::string said = set(c.binding).err;
    EXPECT_NE(said.find("Reason: " + c.reason), std::string::npos) << c.binding << ":\n" << said;
  }
  EXPECT_TRUE(sent().empty());
  // Two of the rows address channel 99, and each leaves one line.
  EXPECT_EQ(log.count("snmp: channelCommand SET on channel 99, which is not configured"), 2u);
  // The stopped delay's refusal is the controller's own audit entry.
  const auto refused = controller::entries(*c, "delay.dump");
  // Of all the rows, just the dump on channel 2 gets far enough to be audited as a dump.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].channel, 2u);
  EXPECT_NE(refused[0].detail.find("delay block is not running"), std::string::npos) << refused[0].detail;
}

TEST_F(SnmpSetTest, AnotherPrincipalsLockIsAnAuthorizationError) {
  auto c = serve(one_channel());
  ASSERT_TRUE(c->lock_delay(controller::kAlice, 1, "Studio A", ""));
  const std::string said = set(kCommand + "1 i 2").err;
  EXPECT_NE(said.find("Reason: authorizationError"), std::string::npos) << said;
  EXPECT_TRUE(sent().empty());
  // The lock's holder may; the manager's own address as holder may too.
  ASSERT_TRUE(c->unlock_delay(controller::kAlice, 1, false));
  ASSERT_TRUE(c->lock_delay(audit::Actor::snmp("127.0.0.1"), 1, "", ""));
  EXPECT_EQ(set(kCommand + "1 i 2").lines, std::vector<std::string>{"." + kCommand + "1 = INTEGER: 2"});
}

TEST_F(SnmpSetTest, ThreeBindingsWhoseSecondFailsReportIndexTwoEchoAllAndCarryOutTheFirst) {
  auto c = serve(one_channel());
  const std::string said = set(kCommand + "1 i 1 " + kCommand + "99 i 1 " + kCommand + "1 i 4").err;
  EXPECT_NE(said.find("Reason: inconsistentName"), std::string::npos) << said;
  EXPECT_NE(said.find("Failed object: ." + kCommand + "99"), std::string::npos) << said;
  // One command means that the build before the failing binding stays carried out and the exit
  // after it is not attempted.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<delay::Cmd::Build>(sent()[0].second.what));

  // The reply itself: the request's bindings unchanged, status and index of the second.
  Message request;
  request.pdu = kSetRequest;
  request.community = {'q', 'v', '-', 'w', 'r', 'i', 't', 'e'};
  request.request_id = 9;
  // The second binding has the right name but a string value, so the expected status is wrongType.
  // Error indexes count from 1, which makes it index 2.
  request.varbinds = {
      {oid({10, 1, 12, 1}), Integer{2}}, {oid({10, 1, 12, 1}), octets("x")}, {oid({10, 1, 12, 1}), Integer{4}}};
  const auto reply = handle(*c, settings_, request, *net::resolve("127.0.0.1:5000"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->pdu, kResponse);
  EXPECT_EQ(reply->error_status, static_cast<std::int32_t>(ErrorStatus::wrongType));
  EXPECT_EQ(reply->error_index, 2);
  EXPECT_EQ(reply->varbinds, request.varbinds);
  // The build from the tool's request plus the dump from this one; the trailing 4 again sends
  // nothing.
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<delay::Cmd::Dump>(sent()[1].second.what));
}

// A backup: while it follows its primary every command is refused; after a
// takeover whose grace has run out only build is.
config::Config backup(double grace_days) {
  config::Config d = SnmpSetTest::one_channel();
  d.redundancy.role = "backup";
  d.redundancy.primary_url = "http://127.0.0.1:9";
  d.redundancy.token = "qv-sync-token";
  d.redundancy.grace_days = grace_days;
  return d;
}

TEST_F(SnmpSetTest, ABackupFollowingItsPrimaryRefusesEveryCommandAndAuditsControlLocked) {
  auto c = serve(backup(0.0));
  // Confirms that control is already refused before the first SET, so the refusals below test the
  // redundancy rule.
  ASSERT_TRUE(c->redundancy().refuse_control("delay.dump"));
  for (const char* value : {"1", "2", "3", "4"}) {
    const std::string said = set(kCommand + "1 i " + value).err;
    EXPECT_NE(said.find("Reason: resourceUnavailable"), std::string::npos) << value << ":\n" << said;
  }
  EXPECT_TRUE(sent().empty());
  const auto locked = controller::entries(*c, "control.locked");
  ASSERT_EQ(locked.size(), 4u);
  // The text is taken from the controller instead of being repeated here. Asking about one action
  // is enough, since the reason is expected to be the same for the four commands.
  const std::string reason = *c->redundancy().refuse_control("delay.dump");
  // Newest first again: value 1 was sent first and sits at index 3, value 4 at index 0.
  EXPECT_EQ(locked[3].detail, "snmp build — " + reason);
  EXPECT_EQ(locked[2].detail, "snmp dump — " + reason);
  EXPECT_EQ(locked[1].detail, "snmp dumpAll — " + reason);
  EXPECT_EQ(locked[0].detail, "snmp exit — " + reason);
  EXPECT_EQ(locked[0].origin, "snmp");
  EXPECT_EQ(locked[0].principal, "127.0.0.1");
  EXPECT_EQ(locked[0].channel, 1u);
}

TEST_F(SnmpSetTest, AfterTheGraceOfATakeoverHasRunOutOnlyBuildIsRefused) {
  redundancy::Persisted persisted;
  persisted.taken_over = true;
  persisted.taken_over_unix = 1700000000.0;
  persisted.by = "web:admin";
  // The state file has to be in place before serve, so that the controller starts as a backup that
  // has already taken over. Otherwise it would be following its primary and refuse the other
  // commands too.
  ASSERT_TRUE(files::write_atomic(dir_ / std::string(redundancy::kStateFile), redundancy::persisted_text(persisted)));
  auto c = serve(backup(0.5 / 86400.0));  // half a second
  // Commands sent before this state is reached would be judged by the rules of the running grace
  // period, so the test waits for it.
  ASSERT_TRUE(test::eventually([&] { return c->redundancy().state() == redundancy::State::backup_grace_expired; }, 5s));

  const std::string refused = set(kCommand + "1 i 1").err;
  EXPECT_NE(refused.find("Reason: resourceUnavailable"), std::string::npos) << refused;
  for (const char* value : {"2", "3", "4"}) {
    EXPECT_EQ(set(kCommand + "1 i " + value).lines, std::vector<std::string>{"." + kCommand + "1 = INTEGER: " + value});
  }
  // Dump, dumpAll and exit; the refused build left no command, just the audit entry checked next.
  ASSERT_EQ(sent().size(), 3u);
  const auto locked = controller::entries(*c, "control.locked");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_TRUE(locked[0].detail.starts_with("snmp build — this instance is a backup and its")) << locked[0].detail;
}

}  // namespace
}  // namespace quorvel::snmp
