// libFuzzer target over the cue readers that take outside input: SCTE-35
// sections from received streams, SCTE-104 messages and the NDI metadata
// that carries them. Whatever the bytes, the readers must not crash, and
// what they accept must survive being written again.
//
// Built and run by scripts/fuzz (target "scte").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/scte.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const scte::ByteView bytes(data, size);

  // SCTE-35: a section the reader accepts is a cue whose text and section
  // can be produced again.
  if (const auto info = scte::parse_section(bytes)) {
    const auto cue = scte::cue_from_section(bytes, size);
    if (!cue) std::abort();
    (void)cue->describe();
    (void)cue->to_vanc_xml();
    if (cue->to_section(0, 0, 0) != scte::Bytes(bytes.begin(), bytes.end())) std::abort();
  }

  // SCTE-104: a message with a request encodes and decodes to the same request.
  const scte::Cue cue = scte::Cue::from_104(scte::Source::ndi, scte::Bytes(bytes.begin(), bytes.end()), 0);
  (void)cue.describe();
  if (const auto request = cue.splice()) {
    if (scte::decode_104(scte::encode_104_mom(*request, 0)).request != *request) std::abort();
    if (const auto section = cue.to_section(0, 0, 4095)) {
      if (!scte::parse_section(*section)) std::abort();
    }
  }

  // NDI metadata text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto message = scte::read_vanc_user_data(text)) (void)scte::decode_104(*message);
  (void)scte::attr_u8(text, "did");
  (void)scte::seg_type_of(text);
  (void)scte::kind_blocked(text, "out");
  return 0;
}
