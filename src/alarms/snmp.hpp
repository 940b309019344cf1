// SNMPv2c message coding: the small subset of the Basic Encoding Rules that
// the agent and the traps speak (a TLV reader, one message decoder and
// encoder, object identifiers and integers), and the trap message of an
// alarm. No threads, no sockets: the agent and the trap sender in
// components/ own those.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alarms/alarms.hpp"
#include "base/result.hpp"

namespace quorvel::snmp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An object identifier: its arcs, compared arc by arc, a prefix first.
using Oid = std::vector<std::uint32_t>;

// 1.3.6.1.4.1.99999.134: every object of the system sits below it.
inline const Oid kPrefix = {1, 3, 6, 1, 4, 1, 99999, 134};
// sysUpTime.0 and snmpTrapOID.0, the first two bindings of every trap.
inline const Oid kSysUpTime = {1, 3, 6, 1, 2, 1, 1, 3, 0};
inline const Oid kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// The agent prefix followed by `suffix`.
Oid oid(std::initializer_list<std::uint32_t> suffix);
Oid oid(std::span<const std::uint32_t> suffix);
// "1.3.6.1.4.1.99999.134.1.0".
std::string oid_text(const Oid& arcs);

// BER tags.
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectId = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kCounter32 = 0x41;
inline constexpr std::uint8_t kGauge32 = 0x42;
inline constexpr std::uint8_t kTimeTicks = 0x43;
inline constexpr std::uint8_t kNoSuchObject = 0x80;
inline constexpr std::uint8_t kNoSuchInstance = 0x81;
inline constexpr std::uint8_t kEndOfMibView = 0x82;

// PDU tags the decoder accepts (SNMPv1 Trap 0xa4 and InformRequest 0xa6
// are refused).
inline constexpr std::uint8_t kGetRequest = 0xa0;
inline constexpr std::uint8_t kGetNextRequest = 0xa1;
inline constexpr std::uint8_t kResponse = 0xa2;
inline constexpr std::uint8_t kSetRequest = 0xa3;
inline constexpr std::uint8_t kGetBulkRequest = 0xa5;
inline constexpr std::uint8_t kTrapV2 = 0xa7;

// The message version of SNMPv2c.
inline constexpr std::int64_t kVersion2c = 1;

// Error statuses of a Response.
enum class ErrorStatus : std::int32_t {
  noError = 0,
  tooBig = 1,
  resourceUnavailable = 13,
  wrongType = 7,
  wrongValue = 10,
  authorizationError = 16,
  notWritable = 17,
  inconsistentName = 18,
};

// One variable's value; the variant's index is the order of the types.
struct Integer {
  std::int64_t value = 0;
  bool operator==(const Integer&) const = default;
};
struct OctetString {
  Bytes value;
  bool operator==(const OctetString&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
struct ObjectIdentifier {
  Oid value;
  bool operator==(const ObjectIdentifier&) const = default;
};
struct Counter32 {
  std::uint32_t value = 0;
  bool operator==(const Counter32&) const = default;
};
struct Gauge32 {
  std::uint32_t value = 0;
  bool operator==(const Gauge32&) const = default;
};
struct TimeTicks {
  std::uint32_t value = 0;  // hundredths of a second
  bool operator==(const TimeTicks&) const = default;
};
// The three exceptions a Response carries in place of a value.
struct noSuchObject {
  bool operator==(const noSuchObject&) const = default;
};
struct noSuchInstance {
  bool operator==(const noSuchInstance&) const = default;
};
struct endOfMibView {
  bool operator==(const endOfMibView&) const = default;
};
using Value = std::variant<Integer, OctetString, Null, ObjectIdentifier, Counter32, Gauge32, TimeTicks, noSuchObject,
                           noSuchInstance, endOfMibView>;

// An OctetString of a text.
OctetString octets(std::string_view text);

using VarBind = std::pair<Oid, Value>;

// One message, decoded or to be encoded.
struct Message {
  Bytes community;
  std::vector<VarBind> varbinds;  // in wire order
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;  // non-repeaters in a GetBulkRequest
  std::int32_t error_index = 0;   // max-repetitions in a GetBulkRequest
  std::uint8_t pdu = kGetRequest;
  std::int64_t version = kVersion2c;

  bool operator==(const Message&) const = default;
};

// Reads TLVs from a borrowed byte slice.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  struct Tlv {
    std::uint8_t tag = 0;
    ByteView content;
  };
  // The next TLV; the position moves past its content. Errors:
  // "truncated", "bad length", "truncated content".
  result::Result<Tlv> tlv();
  bool done() const { return pos_ >= bytes_.size(); }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

// Appends tag, length (short or long form) and content.
void put_tlv(Bytes& out, std::uint8_t tag, ByteView content);
// The content of an INTEGER: minimal two's complement, big-endian.
Bytes int_bytes(std::int64_t value);
// The content of an OBJECT IDENTIFIER.
Bytes oid_bytes(const Oid& arcs);
// The arcs of OBJECT IDENTIFIER content; "oid arc too large", "bad oid".
result::Result<Oid> oid_from(ByteView content);

// The bytes one binding takes in a varbind list.
std::size_t encoded_size(const VarBind& binding);
// The complete datagram of a message; never fails.
Bytes encode(const Message& message);
// The message of one received datagram, or a short text of what is wrong
// ("not a SEQUENCE", "unsupported PDU 0xa6", ...). Reads only inside the
// datagram.
result::Result<Message> decode(ByteView datagram);

// What a trap tells of an alarm.
struct TrapFacts {
  const alarms::Alarm& alarm;
  bool raised = true;              // false: cleared
  std::uint32_t uptime_ticks = 0;  // hundredths of a second since the alarm service started
  std::string_view community;
};

// The SNMPv2-Trap of an alarm's raise or clear: request id 2 × id + 1 for a
// raise and 2 × id for its clear (low 32 bits), sysUpTime, snmpTrapOID
// (P.0.1 raised, P.0.2 cleared) and P.30.1.0 to P.30.6.0 (code, severity 1
// warning or 2 critical, block, message, id, 1 raised or 0 cleared).
Message trap_message(const TrapFacts& facts);

}  // namespace quorvel::snmp
