/*
 * Sends alarm traps and checks them at three depths: the destination worked out from the
 * configured receiver, the datagram decoded from a local socket, and the text printed by a real
 * snmptrapd, with and without the MIB. The same sample alarm is used throughout, sent once as a
 * raise and once as a clear, with the flag given to send_trap choosing between them. The daemon
 * tests share a helper that sends both and waits for the clear to be printed, then split the
 * output into its raise and clear parts.
 */
#include "components/snmp_trap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "alarms/snmp.hpp"
#include "io/net.hpp"
#include "support/snmp_util.hpp"
#include "support/test_util.hpp"

namespace quorvel::snmp {
namespace {

using namespace std::chrono_literals;

// These values reappear in the expected output: critical is sent as 2, and id 7 is both a binding
// and the base of the request ids. The channel is not among the eight bindings.
alarms::Alarm alarm_7() {
  alarms::Alarm a;
  a.id = 7;
  a.kind = alarms::Kind::audio_silence;
  a.code = "ALARM_AUDIO_SILENCE";
  a.severity = alarms::Severity::critical;
  a.block = "encoder";
  a.channel = 3;
  a.message = "silence below -50 dBFS for 30 s";
  return a;
}

TEST(SnmpTrap, AReceiverWithoutAPortGoesToPort162AndAnExplicitPortStays) {
  // Surrounding spaces are trimmed, and the colons inside an IPv6 address in brackets do not count
  // as a port separator: "[::1]" gains ":162" while "[::1]:1162" stays as it is.
  const struct {
    const char* receiver;
    const char* destination;
  } cases[] = {
      {"localhost", "localhost:162"},
      {"127.0.0.1", "127.0.0.1:162"},
      {" 127.0.0.1 ", "127.0.0.1:162"},
      {"[::1]", "[::1]:162"},
      {"127.0.0.1:1162", "127.0.0.1:1162"},
      {"[::1]:1162", "[::1]:1162"},
      {"traps.example:9162", "traps.example:9162"},
  };
  for (const auto& c : cases) EXPECT_EQ(trap_destination(c.receiver), c.destination) << c.receiver;

  // Sent for real: loopback's port 162, where nothing needs to listen.
  for (const char* receiver : {"localhost", "127.0.0.1", "[::1]"}) {
    // UDP needs no listener for a send to succeed, so this shows that the completed address can be
    // resolved and used. On success send_trap returns the destination it sent to.
    config::SnmpConfig s;
    s.trap_receiver = receiver;
    auto sent = send_trap(s, alarm_7(), true);
    ASSERT_TRUE(sent) << receiver << ": " << sent.error().full();
    EXPECT_EQ(*sent, trap_destination(receiver));
  }
  config::SnmpConfig bad;
  // A port that is present but not a number is an error; it is not replaced by 162.
  bad.trap_receiver = "127.0.0.1:traps";
  auto refused = send_trap(bad, alarm_7(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "127.0.0.1:traps: invalid socket address");
}

TEST(SnmpTrap, ARaiseAndItsClearArriveAsOneDatagramEachWithRequestIds15And14) {
  // Port 0 lets the system pick a free one, which is read back below for the receiver. Binding
  // before sending means both datagrams wait in the socket until they are read.
  auto socket = net::bind_udp("127.0.0.1:0");
  ASSERT_TRUE(socket);
  config::SnmpConfig s;
  s.trap_receiver = net::local_address(*socket)->text();
  s.trap_community = "qv-traps";
  ASSERT_TRUE(send_trap(s, alarm_7(), true));
  ASSERT_TRUE(send_trap(s, alarm_7(), false));
  // Larger than any UDP payload, so a datagram cannot be cut short.
  std::vector<char> buffer(65536);
  std::vector<Message> got;
  for (int i = 0; i < 2; ++i) {
    // The timeout turns a lost datagram into a failure instead of a hang.
    auto d = net::receive_from(*socket, buffer, 5000ms);
    ASSERT_TRUE(d && !d->timed_out);
    auto m = decode(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), d->bytes));
    ASSERT_TRUE(m) << m.error().full();
    got.push_back(*m);
  }
  // The ids follow from alarm 7: 2 × 7 + 1 = 15 for the raise and 2 × 7 = 14 for the clear, so the
  // two stay distinct.
  EXPECT_EQ(got[0].request_id, 15);
  EXPECT_EQ(got[1].request_id, 14);
  for (const auto& m : got) {
    EXPECT_EQ(m.pdu, kTrapV2);
    EXPECT_EQ(m.community, Bytes(s.trap_community.begin(), s.trap_community.end()));
    // The uptime, the trap's OID and six objects of the alarm.
    ASSERT_EQ(m.varbinds.size(), 8u);
  }
  // Binding 1 holds the trap's OID, which tells the two apart: it ends in 0.1 for a raise and 0.2
  // for a clear.
  EXPECT_EQ(got[0].varbinds[1].second, Value(ObjectIdentifier{oid({0, 1})}));
  EXPECT_EQ(got[1].varbinds[1].second, Value(ObjectIdentifier{oid({0, 2})}));
  // sysUpTime does not go backwards between the two.
  EXPECT_LE(std::get<TimeTicks>(got[0].varbinds[0].second).value, std::get<TimeTicks>(got[1].varbinds[0].second).value);
}

// Sends alarm 7's raise and then its clear to `trapd`; gives what it
// printed once `clear_mark`, a line of the clear, shows (empty if it never
// does).
std::string raise_and_clear(const test::TrapDaemon& trapd, const std::string& clear_mark) {
  config::SnmpConfig s;
  s.trap_receiver = trapd.address();
  s.trap_community = "qv-traps";
  EXPECT_TRUE(send_trap(s, alarm_7(), true));
  EXPECT_TRUE(send_trap(s, alarm_7(), false));
  const bool shown = test::eventually([&] { return trapd.output().find(clear_mark) != std::string::npos; }, 10s);
  EXPECT_TRUE(shown) << trapd.output();
  return shown ? trapd.output() : std::string();
}

TEST(SnmpTrap, SnmptrapdPrintsTheRaiseThenTheClearWithTheEightBindingsInOrder) {
  test::TrapDaemon trapd;
  ASSERT_TRUE(trapd.ready());

  const std::string P = ".1.3.6.1.4.1.99999.134";
  // The state is the last binding, and 0 occurs in the clear alone, so nothing of the clear is
  // still to come once it is printed.
  const std::string text = raise_and_clear(trapd, P + ".30.6.0 = INTEGER: 0");
  // The cut falls inside the clear's OID binding, so the clear's uptime and the name of that
  // binding end up in the raise part. That is why the whole binding is looked for in the full text
  // at the end.
  const std::size_t split = text.find(P + ".0.2");
  ASSERT_NE(split, std::string::npos) << text;
  const std::string raise = text.substr(0, split);
  const std::string clear = text.substr(split);
  // Each search starts where the previous match ended, so a part that is present but too early
  // counts as missing.
  const auto in_order = [](const std::string& where, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& p : parts) {
      const std::size_t found = where.find(p, at);
      if (found == std::string::npos) return testing::AssertionFailure() << "missing or out of order: " << p;
      at = found + p.size();
    }
    return testing::AssertionSuccess();
  };
  EXPECT_TRUE(
      in_order(raise, {".1.3.6.1.2.1.1.3.0 = Timeticks: ", ".1.3.6.1.6.3.1.1.4.1.0 = OID: " + P + ".0.1",
                       P + ".30.1.0 = STRING: \"ALARM_AUDIO_SILENCE\"", P + ".30.2.0 = INTEGER: 2",
                       P + ".30.3.0 = STRING: \"encoder\"", P + ".30.4.0 = STRING: \"silence below -50 dBFS for 30 s\"",
                       P + ".30.5.0 = INTEGER: 7", P + ".30.6.0 = INTEGER: 1"}))
      << text;
  EXPECT_TRUE(in_order(clear, {P + ".0.2", P + ".30.1.0 = STRING: \"ALARM_AUDIO_SILENCE\"", P + ".30.5.0 = INTEGER: 7",
                               P + ".30.6.0 = INTEGER: 0"}))
      << text;
  EXPECT_NE(text.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: " + P + ".0.2"), std::string::npos) << text;
}


TEST(SnmpTrap, WithTheMibLoadedSnmptrapdNamesTheNotificationAndEachOfItsObjects) {
  test::TrapDaemon trapd(QUORVEL_MIB_DIR);
  ASSERT_TRUE(trapd.ready());

  const std::string text = raise_and_clear(trapd, "VANTORA-MIB::quorvelTrapState.0 = INTEGER: cleared(0)");
  const std::size_t split = text.find("OID: VANTORA-MIB::quorvelAlarmCleared");
  ASSERT_NE(split, std::string::npos) << text;
  const std::string raise = text.substr(0, split);
  const std::vector<std::string> objects = {
      "VANTORA-MIB::quorvelTrapCode.0 = STRING: ALARM_AUDIO_SILENCE",
      "VANTORA-MIB::quorvelTrapSeverity.0 = INTEGER: critical(2)",
      "VANTORA-MIB::quorvelTrapBlock.0 = STRING: encoder",
      "VANTORA-MIB::quorvelTrapMessage.0 = STRING: silence below -50 dBFS for 30 s",
      "VANTORA-MIB::quorvelTrapAlarmId.0 = INTEGER: 7",
  };
  // The search for the objects starts at the trap's name. If that is absent, the position is npos
  // and the later searches fail too, each naming its part.
  std::size_t at = raise.find("SNMPv2-MIB::snmpTrapOID.0 = OID: VANTORA-MIB::quorvelAlarmRaised");
  EXPECT_NE(at, std::string::npos) << raise;
  for (const auto& part : objects) {
    at = raise.find(part, at);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << part << "\n" << raise;
  }
  // The state is checked separately because its value differs between the two traps: raised(1)
  // here, cleared(0) in the mark above.
  EXPECT_NE(raise.find("VANTORA-MIB::quorvelTrapState.0 = INTEGER: raised(1)"), std::string::npos) << raise;
  // No binding is left as a number.
  EXPECT_EQ(text.find(".1.3.6.1.4.1.99999"), std::string::npos) << text;
  // The tool can also shorten a number it cannot name to this form, so both spellings have to be
  // absent.
  EXPECT_EQ(text.find("enterprises.99999"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvel::snmp
