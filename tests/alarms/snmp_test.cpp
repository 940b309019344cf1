/*
 * Checks the SNMP encoder, decoder and trap builder against fixed bytes, captured datagrams and
 * round trips. Expected bytes are written as hex text that hex() turns into Bytes, while tlvh()
 * and request() nest such text into whole datagrams with the lengths filled in. The tests climb
 * from single integers, OIDs and lengths to full messages: encoding first, then decoding with its
 * error texts, then both ways. The last test builds trap messages from an alarm and compares their
 * fields and bindings as values, without encoding them.
 */
#include "alarms/snmp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_util.hpp"

namespace quorvel::snmp {
namespace {

// Bytes from hex digits; blanks are skipped.
Bytes hex(std::string text) {
  // Blanks go first, so the loop can take strict pairs and a literal may be grouped freely, as in
  // "420500800000 00". A last digit without a partner is dropped silently, and a pair that does
  // not start with a hex digit makes stoi throw.
  std::erase(text, ' ');
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// put_tlv appends to a buffer it is given; starting from an empty one leaves exactly one TLV to
// compare.
Bytes tlv_of(std::uint8_t tag, const Bytes& content) {
  Bytes out;
  put_tlv(out, tag, content);
  return out;
}

// The first `n` bytes of an OCTET STRING TLV of `length` bytes: tag and length.
Bytes tlv_head(std::size_t length, std::size_t n) {
  // The content is zero bytes, since the length alone decides the header. `n` has to cover the tag
  // and all length bytes: 2 for 127, 3 for 128, 4 for 256.
  const Bytes all = tlv_of(kOctetString, Bytes(length));
  return Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

// Gets a value's encoding by way of a whole message, so the tag and length come from the same path
// a real datagram takes. The search stops at the first 06 01 2b, which works because the default
// header in front of the binding does not contain those three bytes.
Bytes value_bytes(const Value& v) {
  Message m;
  m.varbinds = {{Oid{}, v}};
  const Bytes all = encode(m);
  // The value is the last TLV of the datagram: after the empty OID (06 01 2b).
  const Bytes marker = {0x06, 0x01, 0x2b};
  auto at = std::search(all.begin(), all.end(), marker.begin(), marker.end());
  return Bytes(at + 3, all.end());
}

TEST(SnmpCoding, IntegersOidsLengthsAndValueTagsEncodeAsBerWants) {
  // Integers take the fewest two's complement bytes that keep the sign: 128 needs a leading 00, as
  // 80 alone means -128, and the unsigned 2^31 takes five bytes for the same reason. The first two
  // arcs of an OID share one byte, 40 * first + second, and absent ones are filled from 1.3, so
  // {2} gives 83 = 0x53 and {} gives 43 = 0x2b. Lengths up to 127 fit in one byte; 128 becomes 81
  // 80, where 81 says that one length byte follows.
  const struct {
    const char* what;
    Bytes got;
    const char* want;
  } cases[] = {
      {"0", int_bytes(0), "00"},
      {"127", int_bytes(127), "7f"},
      {"128", int_bytes(128), "0080"},
      {"255", int_bytes(255), "00ff"},
      {"256", int_bytes(256), "0100"},
      {"-1", int_bytes(-1), "ff"},
      {"-128", int_bytes(-128), "80"},
      {"-129", int_bytes(-129), "ff7f"},
      {"int64 max", int_bytes(INT64_MAX), "7fffffffffffffff"},
      {"int64 min", int_bytes(INT64_MIN), "8000000000000000"},
      {"Gauge32 2^31", value_bytes(Gauge32{2147483648u}), "420500800000 00"},
      {"Counter32 max", value_bytes(Counter32{4294967295u}), "410500ffffffff"},
      {"TimeTicks 0", value_bytes(TimeTicks{0}), "430100"},
      {"Null and exceptions", value_bytes(endOfMibView{}), "8200"},
      {"OctetString", value_bytes(octets("ab")), "04026162"},
      {"sysUpTime.0", oid_bytes(kSysUpTime), "2b06010201010300"},
      {"single arc 2", oid_bytes({2}), "53"},
      {"empty OID", oid_bytes({}), "2b"},
      {"agent prefix", oid_bytes(kPrefix), "2b06010401868d1f8106"},
      {"arc 2^32-1", oid_bytes({1, 3, 4294967295u}), "2b8fffffff7f"},
      {"length 127", tlv_head(127, 2), "047f"},
      {"length 128", tlv_head(128, 3), "048180"},
      {"length 256", tlv_head(256, 4), "04820100"},
      {"length 65000", tlv_head(65000, 4), "0482fde8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.what;
}

// Decoding does not undo the filling of short OIDs: {2} encodes to 53, which reads back as {2, 3},
// while empty content reads as an empty OID. Arcs come in groups of 7 bits and must fit 32 bits:
// 90 80 80 80 00 is 16 * 2^28 = 2^32, one too many. 2b868d fails because its last byte still has
// the top bit set, promising another group.
TEST(SnmpCoding, OidContentDecodesToItsArcsOrTheReadersError) {
  const struct {
    const char* bytes;
    Oid arcs;
    const char* error;
  } cases[] = {
      {"", {}, nullptr},
      {"2b06010201010300", kSysUpTime, nullptr},
      {"53", {2, 3}, nullptr},
      {"27", {0, 39}, nullptr},
      {"4f", {1, 39}, nullptr},
      {"2b8080808001", {1, 3, 1}, nullptr},  // leading 0x80 groups accepted
      {"2b8fffffff7f", {1, 3, 4294967295u}, nullptr},
      {"2b9080808000", {}, "oid arc too large"},  // 2^32
      {"2b868d", {}, "bad oid"},
  };
  for (const auto& c : cases) {
    auto got = oid_from(hex(c.bytes));
    if (c.error) {
      // The ASSERT leaves the test here on an unexpected success, before error() is asked of a
      // result that holds a value.
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().full(), c.error) << c.bytes;
    } else {
      ASSERT_TRUE(got) << c.bytes << ": " << got.error().full();
      EXPECT_EQ(*got, c.arcs) << c.bytes;
    }
  }
}

// A TLV in hex, its short-form length counted: tlvh("30", "0500").
std::string tlvh(const std::string& tag, const std::string& content) {
  // Blanks must not count, since hex() drops them later. "0500" has 4 digits, so the length is 02
  // and tag 30 gives "30020500". The content has to stay under 128 bytes, because a larger number
  // in the length byte would be read as the long form.
  const auto digits =
      static_cast<std::size_t>(std::count_if(content.begin(), content.end(), [](char c) { return c != ' '; }));
  return tag + fmt::format("{:02x}", digits / 2) + content;
}

// A version 1 request with community "c" and request id 1 whose varbind
// list holds `list`.
std::string request(const std::string& pdu_tag, const std::string& list) {
  // From the outside in: version, community, then the PDU with its request id and two zeros for
  // error status and error index. Each tlvh() counts the content it wraps, so a case can change
  // the innermost part and the lengths outside still agree.
  return tlvh("30", "020101 040163" + tlvh(pdu_tag, "020101 020100 020100" + tlvh("30", list)));
}

TEST(SnmpCoding, MalformedDatagramsGiveTheirErrorText) {
  const std::string p1 = tlvh("06", "2b06010401868d1f810601");  // P.1
  const auto bind = [](const std::string& name, const std::string& value) { return tlvh("30", name + value); };
  // Most cases are sound up to the element the error names, so they also pin the order of the
  // checks. A length byte of 80 or 85 is refused by itself, whereas 81 and 84 are accepted and
  // then fail for want of a length byte or of content. Integers of nine content bytes or of none
  // are both "bad integer", in the header as well as in a value.
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "truncated"},
      {"30", "truncated"},
      {"3080", "bad length"},
      {"3085", "bad length"},
      {"3081", "truncated"},
      {"3084ffffffff", "truncated content"},
      {"3005020101", "truncated content"},
      {"0400", "not a SEQUENCE"},
      {"30030401ff", "version"},
      {tlvh("30", "0209010000000000000000"), "bad integer"},
      {"3003020101", "truncated"},
      {"3006020101020100", "community"},
      {request("a6", bind(p1, "0500")), "unsupported PDU 0xa6"},
      {request("a4", bind(p1, "0500")), "unsupported PDU 0xa4"},
      {request("a0", bind(p1, "4400")), "unsupported value tag 0x44"},
      {request("a0", bind(p1, "0209010000000000000000")), "bad integer"},
      {request("a0", bind(p1, "4309010000000000000000")), "bad integer"},
      {request("a0", bind(p1, "0200")), "bad integer"},
      {request("a0", bind(p1, "")), "truncated"},
      {request("a0", "0400"), "varbind"},
      {request("a0", bind("", "0500")), "varbind oid"},
      {request("a0", bind(tlvh("06", "2b9080808000"), "0500")), "oid arc too large"},
      {request("a0", bind(tlvh("06", "2b86"), "0500")), "bad oid"},
      {tlvh("30", "020101 040163" + tlvh("a0", "040100 020100")), "pdu header"},
      {tlvh("30", "020101 040163" + tlvh("a0", "020101 020100")), "truncated"},
      {tlvh("30", "020101 040163" + tlvh("a0", "020101 020100 020100 0400")), "varbind list"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = hex(c.bytes);
    auto got = decode(bytes);
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().full(), c.error) << c.bytes;
  }
}

TEST(SnmpCoding, AnEmptyVarbindListAndTrailingBytesDecode) {
  // The appended ffff lies beyond the outer SEQUENCE, whose length ends at the 3000 of the empty
  // list, so the decoder does not look at it.
  auto m = decode(hex(tlvh("30", "020101 040163" + tlvh("a1", "020107 020100 020100 3000")) + "ffff"));
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->pdu, kGetNextRequest);
  EXPECT_EQ(m->request_id, 7);
  EXPECT_TRUE(m->varbinds.empty());
  EXPECT_EQ(m->community, Bytes{'c'});
  // Header integers keep their low 32 bits: 0x1_0000_0005 reads as 5.
  auto wide = decode(hex(tlvh("30", "020101 040163" + tlvh("a0", "02050100000005 020100 020100 3000"))));
  ASSERT_TRUE(wide) << wide.error().full();
  EXPECT_EQ(wide->request_id, 5);
}

TEST(SnmpCoding, DatagramsCapturedFromNetSnmpDecodeToTheirPduRequestIdAndBindings) {
  const struct {
    const char* file;
    std::uint8_t pdu;
    std::int32_t request_id;
    const char* community;
    // In a GetBulk request these two header integers hold non-repeaters and max-repetitions
    // instead of an error, which is why bulk.bin expects 1 and 3 here.
    std::int32_t error_status;
    std::int32_t error_index;
    std::vector<VarBind> bindings;
  } cases[] = {
      {"get.bin", kGetRequest, 0x7120d907, "trovek", 0, 0, {{oid({1, 0}), Null{}}, {oid({10, 1, 1, 2}), Null{}}}},
      {"bulk.bin",
       kGetBulkRequest,
       0x1c495b81,
       "trovek",
       1,
       3,
       {{oid({7, 0}), Null{}}, {oid({10, 1, 1}), Null{}}, {oid({20, 1, 2}), Null{}}}},
      {"set.bin", kSetRequest, 0x49450062, "private", 0, 0, {{oid({10, 1, 12, 1}), Integer{2}}}},
      {"trap.bin",
       kTrapV2,
       0x74b13cf6,
       "public",
       0,
       0,
       {{kSysUpTime, TimeTicks{4242}},
        {kSnmpTrapOid, ObjectIdentifier{oid({0, 1})}},
        {oid({30, 1, 0}), octets("ALARM_AUDIO_SILENCE")},
        {oid({30, 2, 0}), Integer{2}}}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = test::read_file(std::string(QUORVEL_TEST_DATA) + "/snmp/" + c.file);
    auto m = decode(bytes);
    ASSERT_TRUE(m) << c.file << ": " << m.error().full();
    EXPECT_EQ(m->version, kVersion2c) << c.file;
    EXPECT_EQ(m->pdu, c.pdu) << c.file;
    EXPECT_EQ(m->request_id, c.request_id) << c.file;
    // The community is raw bytes without a terminator, so the range stops at strlen and leaves out
    // the literal's closing zero.
    EXPECT_EQ(m->community, Bytes(c.community, c.community + std::strlen(c.community))) << c.file;
    EXPECT_EQ(m->error_status, c.error_status) << c.file;
    EXPECT_EQ(m->error_index, c.error_index) << c.file;
    EXPECT_EQ(m->varbinds, c.bindings) << c.file;
    // What net-snmp wrote, we write again byte for byte.
    EXPECT_EQ(encode(*m), bytes) << c.file;
  }
}

TEST(SnmpCoding, OurOwnMessagesDecodeBackEqual) {
  Message big;
  big.pdu = kResponse;
  big.community = {'p', 'u', 'b'};
  // A negative id shows that the header integers keep their sign through both directions.
  big.request_id = -2;
  big.error_status = 1;
  big.error_index = 3;
  big.varbinds = {
      {oid({1, 0}), Integer{-129}},
      {oid({40, 1, 0}), octets("0.11.0")},
      {kSnmpTrapOid, ObjectIdentifier{oid({0, 2})}},
      {oid({2, 0}), Counter32{4294967295u}},
      {oid({3, 0}), Gauge32{2147483648u}},
      {oid({40, 2, 0}), TimeTicks{123456}},
      {oid({99, 0}), noSuchInstance{}},
      {{1, 3, 6, 1, 2, 1, 1, 1, 0}, noSuchObject{}},
      {oid({40, 5, 0}), endOfMibView{}},
      {oid({5, 0}), Null{}},
  };
  // Long enough for the long length form at every level.
  for (std::uint32_t i = 0; i < 400; ++i) big.varbinds.push_back({oid({10, 1, 1, i}), octets("Channel")});
  // The default message covers the other end of the range, an empty binding list and untouched
  // header fields.
  for (const Message& m : {Message{}, big}) {
    auto back = decode(encode(m));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, m);
  }
  // The 13 OID bytes are the 10 of kPrefix and one for each of 40, 1 and 0. The total counts the
  // binding's own header too: 2 + 15 + 8 = 25.
  EXPECT_EQ(encoded_size(big.varbinds[1]), 25u);  // 30 17: 06 0d and 13 bytes, 04 06 and 6
}

TEST(SnmpTrap, ARaiseAndItsClearCarryTheEightBindingsAndOddAndEvenRequestIds) {
  alarms::Alarm a;
  a.id = 7;
  a.code = "ALARM_DEPTH_EROSION";
  a.severity = alarms::Severity::warning;
  a.block = "delay";
  a.channel = 2;
  a.message = "depth 1.0 s below 5.0 s";
  const Message raised = trap_message({a, true, 4242, "traps"});
  const Message cleared = trap_message({a, false, 4343, "traps"});
  // The request id is twice the alarm id, plus one for a raise: 7 gives 15 and 14. A raise and its
  // clear therefore differ in the lowest bit alone.
  EXPECT_EQ(raised.request_id, 15);
  EXPECT_EQ(cleared.request_id, 14);
  EXPECT_EQ(raised.pdu, kTrapV2);
  EXPECT_EQ(raised.version, kVersion2c);
  EXPECT_EQ(raised.community, (Bytes{'t', 'r', 'a', 'p', 's'}));
  EXPECT_EQ(raised.error_status, 0);
  // Order counts, because the protocol wants sysUpTime.0 and snmpTrapOID.0 first in a v2 trap. The
  // trap OID ends in 0.1 for a raise and 0.2 for a clear, and the last binding repeats that state
  // as 1 or 0. Severity goes out as a number, 1 for warning and 2 for critical.
  const std::vector<VarBind> want = {
      {kSysUpTime, TimeTicks{4242}},
      {kSnmpTrapOid, ObjectIdentifier{oid({0, 1})}},
      {oid({30, 1, 0}), octets("ALARM_DEPTH_EROSION")},
      {oid({30, 2, 0}), Integer{1}},
      {oid({30, 3, 0}), octets("delay")},
      {oid({30, 4, 0}), octets("depth 1.0 s below 5.0 s")},
      {oid({30, 5, 0}), Integer{7}},
      {oid({30, 6, 0}), Integer{1}},
  };
  EXPECT_EQ(raised.varbinds, want);
  EXPECT_EQ(cleared.varbinds[1].second, Value(ObjectIdentifier{oid({0, 2})}));
  EXPECT_EQ(cleared.varbinds[7].second, Value(Integer{0}));

  a.severity = alarms::Severity::critical;
  // Doubled and with the raise bit added, this id is 0x1_0000_0001, of which 1 remains.
  a.id = 0x80000000u;  // the request id keeps its low 32 bits
  const Message high = trap_message({a, true, 0, "t"});
  EXPECT_EQ(high.varbinds[3].second, Value(Integer{2}));
  EXPECT_EQ(high.request_id, 1);
}

}  // namespace
}  // namespace quorvel::snmp
