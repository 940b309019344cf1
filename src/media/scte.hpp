// Splice cues: the one cue record of the system, the SCTE-104 message coder,
// its carriage in NDI metadata (VANC), and the SCTE-35 section writer and
// reader. Plain format code: bytes in, bytes out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::scte {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Every splice with a pre-roll has at least this much.
constexpr std::uint16_t kPreRollFloorMs = 4000;

// ---- SCTE-104 ----

// splice_insert_type minus 1.
enum class SpliceType : std::uint8_t {
  start_normal = 0,
  start_immediate = 1,
  end_normal = 2,
  end_immediate = 3,
  cancel = 4,
};

bool is_immediate(SpliceType type);
bool is_start(SpliceType type);

// The fields of splice_request_data. The defaults are what a message
// without a usable request reads as.
struct SpliceRequest {
  std::uint32_t event_id = 1;
  std::uint16_t unique_program_id = 0;
  std::uint16_t pre_roll_ms = kPreRollFloorMs;
  std::uint16_t break_tenths = 300;  // tenths of a second
  std::uint8_t avail_num = 0;
  std::uint8_t avails_expected = 0;
  SpliceType splice_type = SpliceType::start_normal;
  bool auto_return = true;

  bool operator==(const SpliceRequest&) const = default;
};

// What `decode_104` found in a message.
struct Info104 {
  enum class State : std::uint8_t {
    invalid,     // not an SCTE-104 message; the other members mean nothing
    no_request,  // no usable splice_request_data
    request,     // `request` was read from the message
  };

  SpliceRequest request;
  std::uint8_t num_ops = 0;
  std::uint8_t time_type = 0;
  bool multiple = false;  // a multiple_operation_message
  State state = State::invalid;

  bool operator==(const Info104&) const = default;
};

Info104 decode_104(ByteView message);

// The 30-byte multiple_operation_message with one splice_request_data,
// written as given (callers apply the pre-roll rules).
Bytes encode_104_mom(const SpliceRequest& request, std::uint64_t message_number);

// The SCTE-104 message of the first VANC packet with DID 65 and SDID 7 in an
// NDI metadata text; nothing when there is none, or on a base64 error.
std::optional<Bytes> read_vanc_user_data(std::string_view metadata);

// A quoted 0-255 value (decimal or "0x" hexadecimal) of `name` in an XML
// attribute text.
std::optional<std::uint8_t> attr_u8(std::string_view attributes, std::string_view name);

// ---- The cue ----

enum class Source : std::uint8_t {
  ndi = 0,
  srt = 1,
  operator_ = 2,  // an operator command (`operator` is a C++ keyword)
};

const char* name(Source source);

// The segmentation descriptor of an operator time_signal.
struct Segmentation35 {
  std::optional<std::uint64_t> duration_90k;  // 40 bits are written
  std::uint32_t event_id = 0;
  bool cancel = false;
  std::uint8_t type_id = 0;
  std::uint8_t upid_type = 0;
  std::uint8_t segment_num = 0;
  std::uint8_t segments_expected = 0;

  bool operator==(const Segmentation35&) const = default;
};

// An operator time_signal: the descriptor, its UPID and pre-roll.
struct Signal {
  Segmentation35 segmentation;
  Bytes upid;
  std::uint32_t pre_roll_ms = 0;

  bool operator==(const Signal&) const = default;
};

// Summary of a splice_info_section.
struct Info35 {
  std::optional<std::uint64_t> pts;  // pts_time + pts_adjustment, modulo 2^33
  std::optional<std::uint64_t> break_duration;  // 90 kHz
  std::string command;
  std::vector<std::uint8_t> segmentation_types;  // of non-cancelled descriptors
  std::uint64_t pts_adjustment = 0;
  std::uint32_t event_id = 0;  // the last segmentation descriptor's id wins
  std::uint16_t unique_program_id = 0;
  bool out_of_network = false;
  bool cancel = false;
  bool immediate = false;
  bool auto_return = false;
  std::uint8_t command_type = 0;

  bool operator==(const Info35&) const = default;
};

struct Cue {
  std::optional<Signal> signal;  // operator time_signal only
  Bytes scte104;                 // empty for time_signal and non-splice sections
  std::optional<Bytes> scte35;   // a received section (cues from SRT)
  std::uint64_t seq = 0;         // low 8 bits: message_number of messages made here
  Info104 info;                  // scte104 decoded
  Source source = Source::ndi;

  // An operator splice; the pre-roll is 0 for immediate types and at least
  // the floor for the others.
  static Cue originate(SpliceRequest request, std::uint64_t seq);
  // An operator time_signal; the pre-roll is at least the floor.
  static Cue originate_time_signal(const Segmentation35& segmentation, Bytes upid,
                                   std::uint32_t pre_roll_ms, std::uint64_t seq);
  // A cue from an SCTE-104 message.
  static Cue from_104(Source source, Bytes scte104, std::uint64_t seq);

  // "out", "in", "cancel" or "other".
  std::string kind() const;
  // The splice request, when the message carried one.
  std::optional<SpliceRequest> splice() const;
  // event_id × 256 + type index + 1, for requests.
  std::optional<std::uint64_t> dedupe_key() const;
  // A time_signal: an operator signal, a received time_signal section or an
  // SCTE-104 message with a time_signal_request.
  bool time_signal() const;
  // The cue names an absolute splice time: an SCTE-104 message timed by its
  // time type (UTC, VITC or GPI), or a received section whose splice time is
  // specified (not immediate). Operator cues are timed relative to air.
  bool absolute_time() const;
  // A scheduled splice whose pre-roll is below the floor.
  bool below_floor() const;
  // One line for logs and status documents.
  std::string describe() const;
  // The SCTE-35 section for this cue at `reference_90k`; nothing for a
  // message without a splice request.
  std::optional<Bytes> to_section(std::uint64_t reference_90k, std::uint64_t pts_adjustment,
                                  std::uint16_t tier) const;
  // NDI metadata carrying `scte104` as one VANC packet.
  std::string to_vanc_xml() const;

  bool operator==(const Cue&) const = default;
};

// A cue from a received section; nothing when the section is rejected.
std::optional<Cue> cue_from_section(ByteView section, std::uint64_t seq);

// ---- SCTE-35 ----

// The 14-byte splice_info_section header.
Bytes section_header(std::size_t total, std::uint64_t pts_adjustment, std::uint16_t tier,
                     std::size_t command_length, std::uint8_t command_type);

// The 20-byte splice_null section (heartbeat).
Bytes encode_splice_null(std::uint64_t pts_adjustment, std::uint16_t tier);

// Reads a splice_info_section; nothing when it is short, not table 0xFC,
// longer than the buffer, or its CRC is wrong.
std::optional<Info35> parse_section(ByteView section);

// "splice_null", "splice_insert", "time_signal", ..., "unknown".
const char* command_name(std::uint8_t command_type);

// "program start", "break end", ..., "segmentation".
const char* segmentation_type_name(std::uint8_t type_id);

// A segmentation type from its name ("Provider Ad Start", "ad-end") or
// number ("34", "0x22").
std::optional<std::uint8_t> seg_type_of(std::string_view text);

// True when the comma-separated list names `kind` (ASCII case ignored).
bool kind_blocked(std::string_view list, std::string_view kind);

}  // namespace quorvel::scte
