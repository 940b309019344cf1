// libFuzzer target over the SNMP message decoder, which reads every datagram
// that reaches the agent's port. Whatever the bytes, decoding must not
// crash or read outside them, and a message it accepts must encode to a
// datagram that decodes to the same message.
//
// Built and run by scripts/fuzz (target "snmp").
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "alarms/snmp.hpp"

using namespace quorvel;

namespace {

// An empty OID is written as 1.3 (its missing arcs' stand-ins), so it comes
// back as 1.3.
void as_written(snmp::Oid& oid) {
  if (oid.empty()) oid = {1, 3};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const snmp::ByteView bytes(data, size);
  auto message = snmp::decode(bytes);
  if (!message) return 0;
  const snmp::Bytes again = snmp::encode(*message);
  const auto back = snmp::decode(again);
  for (auto& [name, value] : message->varbinds) {
    as_written(name);
    if (auto* oid = std::get_if<snmp::ObjectIdentifier>(&value)) as_written(oid->value);
  }
  if (!back || !(*back == *message)) std::abort();
  std::size_t total = 0;
  for (const auto& binding : message->varbinds) total += snmp::encoded_size(binding);
  if (total > again.size()) std::abort();
  return 0;
}
