/*
 * Encodes and decodes SNMP messages in BER and builds the trap for an alarm. Encoding works from
 * the inside out: a length stands before its content, so the content is finished before put_tlv()
 * wraps it, up to the outer SEQUENCE. Decoding works from the outside in, with one Reader for each
 * nested level, which cannot run past the content of the level above. The first malformed element
 * ends decode() with an Error and no partial message. The functions share constants but no
 * changing state.
 */
#include "alarms/snmp.hpp"

#include <fmt/format.h>

namespace quorvel::snmp {
namespace {

using result::Error;
using result::Result;

// The largest subidentifier that may still take seven more bits.
constexpr std::uint64_t kArcCarryLimit = std::uint64_t{1} << 25;

// Up to 127 the length is its own single byte. Above that, 0x80 plus the number of length bytes
// comes first, then those bytes with the highest first: 300 gives 82 01 2c.
void put_length(Bytes& out, std::size_t length) {
  if (length <= 127) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  int n = 0;
  for (std::size_t l = length; l != 0; l >>= 8) ++n;
  out.push_back(static_cast<std::uint8_t>(0x80 + n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

// Must agree with put_length(), or encoded_size() would differ from what encode() writes: 127
// takes 1 byte, 128 takes 2 and 300 takes 3.
std::size_t length_size(std::size_t length) {
  std::size_t n = 1;
  if (length > 127) {
    for (std::size_t l = length; l != 0; l >>= 8) ++n;
  }
  return n;
}

std::size_t tlv_size(std::size_t content) { return 1 + length_size(content) + content; }

// Collects groups of seven bits, lowest first, and writes them in reverse with the top bit set on
// each but the last: 840 gives 86 48. Ten groups hold any 64-bit value, and the do loop gives 0
// its one byte.
void put_subid(Bytes& out, std::uint64_t value) {
  std::uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// A signed INTEGER of 1 to 8 content bytes.
Result<std::int64_t> read_int(ByteView content) {
  if (content.empty() || content.size() > 8) return Error("bad integer");
  // Starting from all ones when the sign bit is set extends the sign through the shifts: ff 7f
  // reads as -129.
  std::uint64_t v = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : content) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

// An unsigned application integer of 1 to 8 bytes, its low 32 bits.
Result<std::uint32_t> read_uint32(ByteView content) {
  // More than four bytes must be accepted, because large values carry a leading zero that keeps
  // them positive: 4294967295 arrives as 00 ff ff ff ff.
  if (content.empty() || content.size() > 8) return Error("bad integer");
  std::uint64_t v = 0;
  for (std::uint8_t b : content) v = (v << 8) | b;
  return static_cast<std::uint32_t>(v);
}

std::string hex_tag(std::uint8_t tag) { return fmt::format("{:#x}", tag); }

Result<Value> read_value(const Reader::Tlv& t) {
  switch (t.tag) {
    case kInteger: {
      auto v = read_int(t.content);
      if (!v) return v.error();
      return Value(Integer{*v});
    }
    case kOctetString:
      // Copies the bytes out of the datagram, so the value can outlive the receive buffer.
      return Value(OctetString{Bytes(t.content.begin(), t.content.end())});
    case kNull:
      return Value(Null{});
    case kObjectId: {
      auto o = oid_from(t.content);
      if (!o) return o.error();
      return Value(ObjectIdentifier{std::move(*o)});
    }
    case kCounter32:
    case kGauge32:
    case kTimeTicks: {
      auto v = read_uint32(t.content);
      if (!v) return v.error();
      if (t.tag == kCounter32) return Value(Counter32{*v});
      if (t.tag == kGauge32) return Value(Gauge32{*v});
      return Value(TimeTicks{*v});
    }
    case kNoSuchObject:
      return Value(noSuchObject{});
    case kNoSuchInstance:
      return Value(noSuchInstance{});
    case kEndOfMibView:
      return Value(endOfMibView{});
    default:
      return Error("unsupported value tag " + hex_tag(t.tag));
  }
}

// The tag and content of a value.
std::pair<std::uint8_t, Bytes> value_tlv(const Value& value) {
  // Has one overload for each type the variant holds, so a type added to Value does not compile
  // until it gets its tag here.
  struct Visit {
    std::pair<std::uint8_t, Bytes> operator()(const Integer& v) const { return {kInteger, int_bytes(v.value)}; }
    std::pair<std::uint8_t, Bytes> operator()(const OctetString& v) const { return {kOctetString, v.value}; }
    std::pair<std::uint8_t, Bytes> operator()(Null) const { return {kNull, {}}; }
    std::pair<std::uint8_t, Bytes> operator()(const ObjectIdentifier& v) const {
      return {kObjectId, oid_bytes(v.value)};
    }
    // The unsigned 32-bit value widens to 64 bits before encoding, so 4294967295 stays positive
    // and takes five bytes; the two types below rely on the same.
    std::pair<std::uint8_t, Bytes> operator()(Counter32 v) const { return {kCounter32, int_bytes(v.value)}; }
    std::pair<std::uint8_t, Bytes> operator()(Gauge32 v) const { return {kGauge32, int_bytes(v.value)}; }
    std::pair<std::uint8_t, Bytes> operator()(TimeTicks v) const { return {kTimeTicks, int_bytes(v.value)}; }
    std::pair<std::uint8_t, Bytes> operator()(noSuchObject) const { return {kNoSuchObject, {}}; }
    std::pair<std::uint8_t, Bytes> operator()(noSuchInstance) const { return {kNoSuchInstance, {}}; }
    std::pair<std::uint8_t, Bytes> operator()(endOfMibView) const { return {kEndOfMibView, {}}; }
  };
  return std::visit(Visit{}, value);
}

Bytes binding_bytes(const VarBind& binding) {
  Bytes inner;
  put_tlv(inner, kObjectId, oid_bytes(binding.first));
  const auto [tag, content] = value_tlv(binding.second);
  put_tlv(inner, tag, content);
  Bytes out;
  put_tlv(out, kSequence, inner);
  return out;
}

}  // namespace

Oid oid(std::initializer_list<std::uint32_t> suffix) {
  return oid(std::span<const std::uint32_t>(suffix.begin(), suffix.size()));
}

Oid oid(std::span<const std::uint32_t> suffix) {
  Oid out = kPrefix;
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

std::string oid_text(const Oid& arcs) { return fmt::format("{}", fmt::join(arcs, ".")); }

OctetString octets(std::string_view text) { return {Bytes(text.begin(), text.end())}; }

// After an error the position may stand in the middle of an element, so a reader that has failed
// must not be read further. The content returned is a view and lives only as long as the bytes
// given to the reader.
result::Result<Reader::Tlv> Reader::tlv() {
  if (pos_ >= bytes_.size()) return Error("truncated");
  const std::uint8_t tag = bytes_[pos_++];
  if (pos_ >= bytes_.size()) return Error("truncated");
  const std::uint8_t first = bytes_[pos_++];
  std::uint64_t length = first;
  if (first >= 0x80) {
    const std::size_t n = first - 0x80u;
    // Here the first byte only says how many length bytes follow. 0x80, the indefinite form, is
    // refused with n = 0, and at most four bytes keep the length within 32 bits.
    if (n < 1 || n > 4) return Error("bad length");
    if (bytes_.size() - pos_ < n) return Error("truncated");
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | bytes_[pos_++];
  }
  // pos_ <= size here, so the remaining count never underflows.
  if (length > bytes_.size() - pos_) return Error("truncated content");
  Tlv out{tag, bytes_.subspan(pos_, static_cast<std::size_t>(length))};
  pos_ += static_cast<std::size_t>(length);
  return out;
}

void put_tlv(Bytes& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes int_bytes(std::int64_t value) {
  Bytes out(8);
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  std::size_t skip = 0;
  // Drops a leading byte while it only repeats the sign of the next one: -1 shrinks to ff, but 128
  // stays 00 80, because 80 alone would read as -128. Stopping at 7 leaves one byte for 0.
  while (skip < 7 &&
         ((out[skip] == 0x00 && !(out[skip + 1] & 0x80)) || (out[skip] == 0xff && (out[skip + 1] & 0x80)))) {
    ++skip;
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  return out;
}

Bytes oid_bytes(const Oid& arcs) {
  Bytes out;
  // The first two arcs share one subidentifier, so 1.3 becomes 43, the byte 2b. Missing arcs are
  // taken as 1 and 3, so an empty Oid is also written as 1.3. The 64-bit type keeps the sum from
  // wrapping.
  const std::uint64_t a0 = arcs.size() > 0 ? arcs[0] : 1;
  const std::uint64_t a1 = arcs.size() > 1 ? arcs[1] : 3;
  put_subid(out, a0 * 40 + a1);
  for (std::size_t i = 2; i < arcs.size(); ++i) put_subid(out, arcs[i]);
  return out;
}

result::Result<Oid> oid_from(ByteView content) {
  Oid out;
  // Empty content gives an empty Oid and is no error.
  if (content.empty()) return out;
  std::uint64_t sub = 0;
  bool open = false;
  bool first = true;
  for (std::uint8_t b : content) {
    // Seven more bits must still fit into 32: 2^25 - 1 followed by 7f gives 4294967295, the
    // largest arc, while 2^25 would already overflow. On the first byte of an arc there is nothing
    // to carry yet.
    if (open && sub >= kArcCarryLimit) return Error("oid arc too large");
    sub = (sub << 7) | (b & 0x7f);
    open = true;
    // A set top bit means that the arc continues in the next byte.
    if (b & 0x80) continue;
    if (first) {
      // The first subidentifier joins two arcs; it may exceed 32 bits only
      // through its second arc, which the carry limit already bounds.
      if (sub < 40) {
        out.push_back(0);
        out.push_back(static_cast<std::uint32_t>(sub));
      } else if (sub < 80) {
        // Reverses the joining in oid_bytes(): 43 comes apart into 1 and 3.
        out.push_back(1);
        out.push_back(static_cast<std::uint32_t>(sub - 40));
      } else {
        if (sub - 80 > 0xffffffffu) return Error("oid arc too large");
        out.push_back(2);
        out.push_back(static_cast<std::uint32_t>(sub - 80));
      }
      first = false;
    } else {
      if (sub > 0xffffffffu) return Error("oid arc too large");
      out.push_back(static_cast<std::uint32_t>(sub));
    }
    sub = 0;
    open = false;
  }
  // The content ended on a byte that announced another one.
  if (open) return Error("bad oid");
  return out;
}

// Adds up the same nesting that binding_bytes() writes. An OID of 8 content bytes and an integer
// of 1 take 10 and 3 bytes, and the SEQUENCE around those 13 makes 15.
std::size_t encoded_size(const VarBind& binding) {
  const std::size_t oid_tlv = tlv_size(oid_bytes(binding.first).size());
  const std::size_t value = tlv_size(value_tlv(binding.second).second.size());
  return tlv_size(oid_tlv + value);
}

Bytes encode(const Message& message) {
  Bytes list;
  for (const auto& b : message.varbinds) {
    const Bytes one = binding_bytes(b);
    list.insert(list.end(), one.begin(), one.end());
  }
  Bytes pdu;
  // decode() tells these three integers apart by position alone, so their order must match its
  // header array.
  put_tlv(pdu, kInteger, int_bytes(message.request_id));
  put_tlv(pdu, kInteger, int_bytes(message.error_status));
  put_tlv(pdu, kInteger, int_bytes(message.error_index));
  put_tlv(pdu, kSequence, list);
  Bytes body;
  put_tlv(body, kInteger, int_bytes(message.version));
  put_tlv(body, kOctetString, message.community);
  put_tlv(body, message.pdu, pdu);
  Bytes out;
  put_tlv(out, kSequence, body);
  return out;
}

result::Result<Message> decode(ByteView datagram) {
  Reader outer(datagram);
  auto whole = outer.tlv();
  if (!whole) return whole.error();
  if (whole->tag != kSequence) return Error("not a SEQUENCE");

  Message m;
  Reader body(whole->content);
  auto version = body.tlv();
  if (!version) return version.error();
  if (version->tag != kInteger) return Error("version");
  auto v = read_int(version->content);
  if (!v) return v.error();
  // Stored as it was sent; no version is refused here.
  m.version = *v;

  auto community = body.tlv();
  if (!community) return community.error();
  if (community->tag != kOctetString) return Error("community");
  m.community.assign(community->content.begin(), community->content.end());

  auto pdu = body.tlv();
  if (!pdu) return pdu.error();
  // The accepted types share one layout of three integers and a binding list; GetBulk uses the
  // second and third integer for its repetition counts.
  switch (pdu->tag) {
    case kGetRequest:
    case kGetNextRequest:
    case kResponse:
    case kSetRequest:
    case kGetBulkRequest:
    case kTrapV2:
      break;
    default:
      return Error("unsupported PDU " + hex_tag(pdu->tag));
  }
  m.pdu = pdu->tag;

  Reader fields(pdu->content);
  std::int32_t* header[] = {&m.request_id, &m.error_status, &m.error_index};
  for (std::int32_t* field : header) {
    auto t = fields.tlv();
    if (!t) return t.error();
    if (t->tag != kInteger) return Error("pdu header");
    // Of a wider integer only the low 32 bits are kept below.
    auto n = read_int(t->content);
    if (!n) return n.error();
    *field = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
  }

  auto list = fields.tlv();
  if (!list) return list.error();
  if (list->tag != kSequence) return Error("varbind list");
  Reader bindings(list->content);
  // An empty list is accepted. The loop ends for any input, because each element read takes at
  // least two bytes and a failed read returns.
  while (!bindings.done()) {
    auto b = bindings.tlv();
    if (!b) return b.error();
    if (b->tag != kSequence) return Error("varbind");
    Reader pair(b->content);
    auto name = pair.tlv();
    if (!name) return name.error();
    if (name->tag != kObjectId) return Error("varbind oid");
    auto arcs = oid_from(name->content);
    if (!arcs) return arcs.error();
    auto raw = pair.tlv();
    if (!raw) return raw.error();
    auto value = read_value(*raw);
    if (!value) return value.error();
    m.varbinds.emplace_back(std::move(*arcs), std::move(*value));
  }
  return m;
}

Message trap_message(const TrapFacts& facts) {
  const alarms::Alarm& a = facts.alarm;
  Message m;
  m.pdu = kTrapV2;
  m.version = kVersion2c;
  m.community.assign(facts.community.begin(), facts.community.end());
  // Gives the raise and the clear of one alarm different ids that can be computed again: alarm 7
  // uses 15 when raised and 14 when cleared. Going through the unsigned type keeps the low 32 bits
  // of a large id.
  m.request_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(2 * a.id + (facts.raised ? 1 : 0)));
  // An SNMPv2 trap must start with the uptime and then the trap OID, which ends in 0.1 for a raise
  // and 0.2 for a clear. Severity goes out as 2 for critical and 1 for warning, not as the enum's
  // own 1 and 0.
  m.varbinds = {
      {kSysUpTime, TimeTicks{facts.uptime_ticks}},
      {kSnmpTrapOid, ObjectIdentifier{oid({0, facts.raised ? 1u : 2u})}},
      {oid({30, 1, 0}), octets(a.code)},
      {oid({30, 2, 0}), Integer{a.severity == alarms::Severity::critical ? 2 : 1}},
      {oid({30, 3, 0}), octets(a.block)},
      {oid({30, 4, 0}), octets(a.message)},
      {oid({30, 5, 0}), Integer{static_cast<std::int64_t>(a.id)}},
      {oid({30, 6, 0}), Integer{facts.raised ? 1 : 0}},
  };
  return m;
}

}  // namespace quorvel::snmp
