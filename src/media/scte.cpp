/*
 * Turns splice cues between SCTE-104 messages, SCTE-35 sections and the Cue record that holds
 * either one or an operator's time signal. Incoming bytes go through read_vanc_user_data,
 * decode_104 or parse_section, and from_104 and cue_from_section wrap the result in a Cue; the
 * originate functions build one from operator fields instead. Cue::to_section then writes the
 * SCTE-35 form and to_vanc_xml the NDI metadata form. The functions share constants but no mutable
 * state, so the kind of a cue is worked out from which of signal, scte35 and scte104 it holds.
 * Writers append fields in wire order with the CRC last, and readers test lengths before they
 * index.
 */
#include "media/scte.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "media/ts.hpp"

namespace quorvel::scte {
namespace {

// Splice times are 33-bit counts of a 90 kHz clock, so sums are masked with this to wrap as the
// clock does.
constexpr std::uint64_t kMask33 = (std::uint64_t{1} << 33) - 1;
constexpr std::uint16_t kOpSpliceRequest = 0x0101;
constexpr std::uint16_t kOpTimeSignalRequest = 0x0104;
constexpr std::uint8_t kCmdSpliceNull = 0x00;
constexpr std::uint8_t kCmdSpliceInsert = 0x05;
constexpr std::uint8_t kCmdTimeSignal = 0x06;
constexpr std::uint8_t kTagSegmentation = 0x02;

// Reads two bytes without a bounds check; the caller must have tested the length first. be32
// likewise needs four bytes.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void push16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void push32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The CRC covers whatever is in `out` at the time, so this must be the last append to a section.
// parse_section relies on the CRC of a whole section, stored CRC included, coming to zero.
void push_crc(Bytes& out) { push32(out, ts::crc32_mpeg2(out)); }

// splice_time() with time_specified_flag 1.
void push_splice_time(Bytes& out, std::uint64_t t) {
  // Bit 32 of the time goes in the lowest bit, and 0xFE sets the flag and the six reserved bits.
  // Higher bits of `t` are dropped, so a time past the 33-bit range wraps: 2^32 + 5 is written as
  // FF 00 00 00 05.
  out.push_back(static_cast<std::uint8_t>(((t >> 32) & 0x01) | 0xFE));
  push32(out, static_cast<std::uint32_t>(t));
}

// Needs 14 readable bytes and a first byte that passed valid_type_byte, since subtracting 1 maps
// 1..5 onto the enum's 0..4 and other values would land outside it.
SpliceRequest read_request(const std::uint8_t* d) {
  SpliceRequest r;
  r.splice_type = static_cast<SpliceType>(d[0] - 1);
  r.event_id = be32(d + 1);
  r.unique_program_id = be16(d + 5);
  r.pre_roll_ms = be16(d + 7);
  r.break_tenths = be16(d + 9);
  r.avail_num = d[11];
  r.avails_expected = d[12];
  r.auto_return = d[13] != 0;
  return r;
}

bool valid_type_byte(std::uint8_t b) { return b >= 1 && b <= 5; }

// Where the num_ops byte of a multiple_operation_message sits (behind its
// timestamp, whose size the time type gives); nothing when the message is
// too short or its time type unknown.
std::optional<std::size_t> num_ops_at(ByteView m) {
  // Eleven bytes are needed before the time type at index 10 can be read.
  if (m.size() < 11 || m[0] != 0xFF || m[1] != 0xFF) return std::nullopt;
  // Indexed by time type: the timestamp behind byte 10 takes 0, 6, 4 or 2 bytes, which puts
  // num_ops at 11, 17, 15 or 13.
  static constexpr std::size_t kNumOpsAt[] = {11, 17, 15, 13};
  const std::uint8_t time_type = m[10];
  // The num_ops byte itself must exist, so an 11-byte message of time type 0 is refused. The range
  // test comes first because it guards the table index.
  if (time_type > 3 || m.size() <= kNumOpsAt[time_type]) return std::nullopt;
  return kNumOpsAt[time_type];
}

// Calls visit(op_id, data) for each whole operation of a
// multiple_operation_message, in order, until it returns true or an
// operation runs past the end.
template <class Visit>
void walk_ops(ByteView m, Visit visit) {
  const auto at = num_ops_at(m);
  if (!at) return;
  const std::size_t n = m.size();
  const unsigned num_ops = m[*at];
  std::size_t pos = *at + 1;
  // num_ops_at guarantees that `pos` starts no further than `n`, and the length test below keeps
  // it there, so the unsigned `n - pos` cannot wrap. Four bytes are the operation's id and length.
  for (unsigned op = 0; op < num_ops && n - pos >= 4; ++op) {
    const std::uint16_t op_id = be16(&m[pos]);
    const std::size_t length = be16(&m[pos + 2]);
    pos += 4;
    if (length > n - pos) break;
    if (visit(op_id, m.subspan(pos, length))) return;
    pos += length;
  }
}

// Every Unicode white-space character removed (invalid bytes are kept).
std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past one character and sets `c` negative for an invalid sequence. Such
    // bytes are copied through, so stripping white space does not hide damage from the base64
    // decoder.
    U8_NEXT(p, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A 0-255 number: optional '+' then digits of `base`, nothing else.
std::optional<std::uint8_t> parse_u8(std::string_view s, int base) {
  // std::from_chars does not accept a leading plus sign, so one is taken off here. A minus sign is
  // refused, as the value is unsigned.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The end test refuses trailing text such as "12a", which from_chars would otherwise read as 12.
  if (ec != std::errc() || end != s.data() + s.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

const char* splice_text(SpliceType type) {
  switch (type) {
    case SpliceType::start_normal: return "splice out";
    case SpliceType::start_immediate: return "splice out (immediate)";
    case SpliceType::end_normal: return "splice in";
    case SpliceType::end_immediate: return "splice in (immediate)";
    case SpliceType::cancel: return "splice cancel";
  }
  return "splice";
}

}  // namespace

// A cancel is neither immediate nor a start, so the pre-roll floor in Cue::originate applies to it
// as well.
bool is_immediate(SpliceType type) {
  return type == SpliceType::start_immediate || type == SpliceType::end_immediate;
}

bool is_start(SpliceType type) {
  return type == SpliceType::start_normal || type == SpliceType::start_immediate;
}

// ---- SCTE-104 ----

Info104 decode_104(ByteView m) {
  Info104 info;
  const std::size_t n = m.size();
  if (n < 4) return info;

  // A leading 0xFFFF marks a multiple_operation_message; other messages are read further down as a
  // single operation.
  if (m[0] == 0xFF && m[1] == 0xFF) {
    const auto at = num_ops_at(m);
    if (!at) return info;
    info.multiple = true;
    info.time_type = m[10];
    info.num_ops = m[*at];
    // Set before the walk, so a message whose operations hold no usable request still counts as
    // SCTE-104 rather than invalid.
    info.state = Info104::State::no_request;
    walk_ops(m, [&](std::uint16_t op_id, ByteView data) {
      // Returning false moves on to the next operation, so a short or badly typed request is
      // passed over and the first usable one wins.
      if (op_id != kOpSpliceRequest || data.size() < 14 || !valid_type_byte(data[0])) return false;
      info.request = read_request(data.data());
      info.state = Info104::State::request;
      return true;
    });
    return info;
  }

  if (n < 13) return info;
  info.multiple = false;
  info.num_ops = 1;
  info.time_type = 0;
  info.state = Info104::State::no_request;
  // A single operation has a 13-byte header with its opID in front, and the request data follows
  // at byte 13. That gives the minimum of 13 + 14 = 27 bytes.
  if (n >= 27 && be16(&m[0]) == kOpSpliceRequest && valid_type_byte(m[13])) {
    info.request = read_request(&m[13]);
    info.state = Info104::State::request;
  }
  return info;
}

// The 30 bytes are a 12-byte header, 4 bytes of operation id and length, and 14 bytes of request
// data. Both length fields are written as fixed numbers, so adding a field means changing them
// too.
Bytes encode_104_mom(const SpliceRequest& r, std::uint64_t message_number) {
  Bytes out;
  out.reserve(30);
  push16(out, 0xFFFF);
  push16(out, 30);  // messageSize
  out.push_back(0);  // protocol_version
  out.push_back(0);  // AS_index
  // Keeps the low 8 bits, so message 256 is numbered 0 again.
  out.push_back(static_cast<std::uint8_t>(message_number));
  push16(out, 0);    // DPI_PID_index
  out.push_back(0);  // SCTE35_protocol_version
  out.push_back(0);  // time_type: none
  out.push_back(1);  // num_ops
  push16(out, kOpSpliceRequest);
  push16(out, 14);
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.splice_type) + 1));
  push32(out, r.event_id);
  push16(out, r.unique_program_id);
  push16(out, r.pre_roll_ms);
  push16(out, r.break_tenths);
  out.push_back(r.avail_num);
  out.push_back(r.avails_expected);
  out.push_back(r.auto_return ? 1 : 0);
  return out;
}

std::optional<std::uint8_t> attr_u8(std::string_view attrs, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = attrs.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    // Set before the checks, so each `continue` resumes the search just behind the start of the
    // rejected match.
    from = at + 1;
    // The name must start the text or follow white space. Without this, looking for "did" would
    // stop inside "sdid".
    if (at > 0 && !ascii_space(attrs[at - 1])) continue;
    std::size_t i = at + name.size();
    while (i < attrs.size() && ascii_space(attrs[i])) ++i;
    // A longer name that merely begins with the wanted one has no equals sign here and is passed
    // over. Once the equals sign is found, a missing quote ends the search instead.
    if (i >= attrs.size() || attrs[i] != '=') continue;
    ++i;
    while (i < attrs.size() && ascii_space(attrs[i])) ++i;
    if (i >= attrs.size() || (attrs[i] != '"' && attrs[i] != '\'')) return std::nullopt;
    const char quote = attrs[i++];
    const std::size_t close = attrs.find(quote, i);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view value = attrs.substr(i, close - i);
    if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X'))
      return parse_u8(value.substr(2), 16);
    return parse_u8(value, 10);
  }
}

std::optional<Bytes> read_vanc_user_data(std::string_view text) {
  static constexpr std::string_view kOpen = "<vancPacket";
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(kOpen, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t attrs_start = at + kOpen.size();
    const std::size_t gt = text.find('>', attrs_start);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string_view attrs = text.substr(attrs_start, gt - attrs_start);
    // A missing or unreadable attribute gives an empty optional, which compares unequal to the
    // number, so that packet is skipped.
    if (attr_u8(attrs, "did") == 65 && attr_u8(attrs, "sdid") == 7) {
      const std::size_t lt = text.find('<', gt + 1);
      if (lt == std::string_view::npos) return std::nullopt;
      // Line breaks and indentation inside the element are not part of the base64 text. A decoding
      // error ends the search; later packets are not tried.
      auto bytes = base64::decode(remove_white_space(text.substr(gt + 1, lt - gt - 1)));
      if (!bytes) return std::nullopt;
      // The payload may start with its own DID, SDID and data count. They are cut off when the
      // count equals the bytes behind it: 33 bytes starting 41 07 1E have a count of 30, and 30
      // bytes remain.
      if (bytes->size() > 2 && (*bytes)[0] == 0x41 && (*bytes)[1] == 0x07 &&
          (*bytes)[2] == bytes->size() - 3)
        bytes->erase(bytes->begin(), bytes->begin() + 3);
      if (bytes->empty()) return std::nullopt;
      return bytes;
    }
    from = gt + 1;
  }
}

// ---- The cue ----

const char* name(Source source) {
  switch (source) {
    case Source::ndi: return "ndi";
    case Source::srt: return "srt";
    case Source::operator_: return "operator";
  }
  return "ndi";
}

Cue Cue::originate(SpliceRequest request, std::uint64_t seq) {
  // A scheduled pre-roll of 1000 ms is raised to 4000 ms, while an immediate type gets 0 whatever
  // was asked for.
  request.pre_roll_ms =
      is_immediate(request.splice_type) ? 0 : std::max(request.pre_roll_ms, kPreRollFloorMs);
  Cue cue;
  cue.scte104 = encode_104_mom(request, seq);
  // Decoding the message just written keeps `info` in step with the bytes in `scte104`.
  cue.info = decode_104(cue.scte104);
  cue.seq = seq;
  cue.source = Source::operator_;
  return cue;
}

Cue Cue::originate_time_signal(const Segmentation35& segmentation, Bytes upid,
                               std::uint32_t pre_roll_ms, std::uint64_t seq) {
  // `scte104` stays empty and `info` stays invalid, so splice() gives nothing and the other
  // methods go by `signal`.
  Cue cue;
  cue.signal = Signal{segmentation, std::move(upid),
                      std::max<std::uint32_t>(pre_roll_ms, kPreRollFloorMs)};
  cue.seq = seq;
  cue.source = Source::operator_;
  return cue;
}

Cue Cue::from_104(Source source, Bytes scte104, std::uint64_t seq) {
  Cue cue;
  // Must come before the move on the next line, which takes the bytes away from the parameter.
  cue.info = decode_104(scte104);
  cue.scte104 = std::move(scte104);
  cue.seq = seq;
  cue.source = source;
  return cue;
}

std::optional<Cue> cue_from_section(ByteView section, std::uint64_t seq) {
  const auto info = parse_section(section);
  if (!info) return std::nullopt;
  Cue cue;
  cue.source = Source::srt;
  cue.seq = seq;
  // The received bytes are kept whole, as to_section later returns them in place of a newly
  // written section.
  cue.scte35 = Bytes(section.begin(), section.end());
  // A splice_insert also gets an SCTE-104 counterpart. Other commands leave `scte104` empty and
  // `info` invalid, so splice() gives nothing for them.
  if (info->command_type == kCmdSpliceInsert) {
    SpliceRequest r;
    // The cancel test comes first because parse_section leaves out_of_network false for a
    // cancelled event, which would otherwise read as a splice in. The types are immediate with no
    // pre-roll because the real splice time stays in the section.
    r.splice_type = info->cancel           ? SpliceType::cancel
                    : info->out_of_network ? SpliceType::start_immediate
                                           : SpliceType::end_immediate;
    r.event_id = info->event_id;
    r.unique_program_id = info->unique_program_id;
    r.pre_roll_ms = 0;
    // Tenths of a second; a break too long for the 16-bit field is held at
    // its largest value rather than wrapped.
    r.break_tenths = static_cast<std::uint16_t>(
        std::min<std::uint64_t>(info->break_duration.value_or(0) / 9000, 0xFFFF));
    r.avail_num = 0;
    r.avails_expected = 0;
    r.auto_return = info->auto_return;
    cue.scte104 = encode_104_mom(r, seq);
    cue.info = decode_104(cue.scte104);
  }
  return cue;
}

std::optional<SpliceRequest> Cue::splice() const {
  if (info.state != Info104::State::request) return std::nullopt;
  return info.request;
}

std::string Cue::kind() const {
  const auto r = splice();
  if (!r) return "other";
  switch (r->splice_type) {
    case SpliceType::start_normal:
    case SpliceType::start_immediate: return "out";
    case SpliceType::end_normal:
    case SpliceType::end_immediate: return "in";
    case SpliceType::cancel: return "cancel";
  }
  return "other";
}

std::optional<std::uint64_t> Cue::dedupe_key() const {
  const auto r = splice();
  if (!r) return std::nullopt;
  // The low byte is 1 to 5 and the event id sits above it, so an out and an in of the same event
  // get different keys. Event 7 with start_immediate gives 7 * 256 + 1 + 1 = 1794.
  return std::uint64_t{r->event_id} * 256 + static_cast<std::uint8_t>(r->splice_type) + 1;
}

bool Cue::time_signal() const {
  if (signal) return true;
  if (scte35) {
    // A received section decides alone; its SCTE-104 counterpart is not consulted.
    const auto parsed = parse_section(*scte35);
    return parsed && parsed->command_type == kCmdTimeSignal;
  }
  bool found = false;
  // The assignment doubles as the walk's stop condition. An empty or single-operation message is
  // not walked and gives false.
  walk_ops(scte104, [&](std::uint16_t op_id, ByteView) { return found = op_id == kOpTimeSignalRequest; });
  return found;
}

bool Cue::absolute_time() const {
  // A received section is judged by its own splice time; the SCTE-104
  // message made from it carries no time.
  if (scte35) {
    const auto parsed = parse_section(*scte35);
    // An immediate splice, or one without a specified time, leaves `pts` empty and so does not
    // count as absolute.
    return parsed && parsed->pts.has_value();
  }
  return !signal && info.multiple && info.time_type != 0;
}

bool Cue::below_floor() const {
  const auto r = splice();
  // Immediate types are exempt because to_section ignores their pre-roll. Cue::originate raises
  // the pre-roll beforehand, so its cues do not fall below the floor.
  return r && !is_immediate(r->splice_type) && r->pre_roll_ms < kPreRollFloorMs;
}

std::string Cue::describe() const {
  const char* src = name(source);
  if (signal) {
    const Segmentation35& s = signal->segmentation;
    // Durations count 90 kHz ticks, so 2700000 prints as 30.0 s.
    const std::string duration =
        s.duration_90k ? fmt::format(" duration {:.1f} s", static_cast<double>(*s.duration_90k) / 90000.0)
                       : std::string();
    // A UPID is raw bytes, so it is converted to valid UTF-8 before it goes into the line.
    const std::string upid =
        signal->upid.empty() ? std::string() : fmt::format(" upid {}", text::lossy_utf8(std::string_view(
                                                 reinterpret_cast<const char*>(signal->upid.data()),
                                                 signal->upid.size())));
    return fmt::format("{} time_signal {} id {} pre-roll {} ms{}{}", src,
                       segmentation_type_name(s.type_id), s.event_id, signal->pre_roll_ms,
                       duration, upid);
  }
  if (const auto r = splice()) {
    const std::string brk =
        (is_start(r->splice_type) && r->break_tenths != 0)
            ? fmt::format(" break {:.1f} s", static_cast<double>(r->break_tenths) / 10.0)
            : std::string();
    return fmt::format("{} {} id {} pre-roll {} ms{}{}", src, splice_text(r->splice_type),
                       r->event_id, r->pre_roll_ms, brk,
                       info.time_type != 0 ? " (absolute time)" : "");
  }
  // With no signal, request or section to describe, the line falls back on what is known of the
  // message: its operation count, or just its size when it did not decode.
  if (!scte35) {
    if (info.state == Info104::State::invalid)
      return fmt::format("{} SCTE-104 message ({} bytes)", src, scte104.size());
    return fmt::format("{} SCTE-104 message, {} op(s)", src, info.num_ops);
  }
  const auto parsed = parse_section(*scte35);
  if (!parsed) return fmt::format("{} section ({} bytes)", src, scte35->size());
  return fmt::format("{} {} id {}", src, parsed->command, parsed->event_id);
}

std::optional<Bytes> Cue::to_section(std::uint64_t reference_90k, std::uint64_t pts_adjustment,
                                     std::uint16_t tier) const {
  // A received section goes out as it came; the reference time, adjustment and tier have no effect
  // on it.
  if (scte35) return *scte35;

  if (!signal) {
    const auto r = splice();
    if (!r) return std::nullopt;
    const SpliceType t = r->splice_type;
    // One millisecond is 90 ticks, so 4000 ms puts the splice 360000 ticks after the reference.
    const std::uint64_t pre_roll = is_immediate(t) ? 0 : std::uint64_t{r->pre_roll_ms} * 90;
    const bool has_duration = r->break_tenths != 0 && is_start(t);
    // A cancel is the event id and one flag byte, 5 bytes. Otherwise a flag byte, 5 of splice
    // time, 2 of program id and 2 of avail numbers make 15, and a break duration adds 5. These
    // lengths must match what is appended below.
    const std::size_t command_length = t == SpliceType::cancel ? 5 : has_duration ? 20 : 15;
    // The other 20 bytes are the 14-byte header, 2 for the descriptor loop length and 4 for the
    // CRC.
    const std::size_t total = command_length + 20;
    Bytes out = section_header(total, pts_adjustment, tier, command_length, kCmdSpliceInsert);
    push32(out, r->event_id);
    if (t == SpliceType::cancel) {
      out.push_back(0xFF);
    } else {
      out.push_back(0x7F);
      // The top bit says out of network, 0x40 that the whole program splices, and 0x20 that a
      // duration follows. The immediate flag 0x10 is clear in all three values: an immediate type
      // is written as a timed splice at the reference itself.
      out.push_back(has_duration ? 0xEF : is_start(t) ? 0xCF : 0x4F);
      push_splice_time(out, reference_90k + pre_roll);
      if (has_duration) {
        // The top bit is auto-return and the lowest is bit 32 of the duration. That bit can stay
        // zero, because the longest break, 65535 * 9000 = 589815000 ticks, fits in 32 bits.
        out.push_back(r->auto_return ? 0xFE : 0x7E);
        push32(out, static_cast<std::uint32_t>(std::uint64_t{r->break_tenths} * 9000));
      }
      push16(out, r->unique_program_id);
      out.push_back(r->avail_num);
      out.push_back(r->avails_expected);
    }
    push16(out, 0);  // descriptor_loop_length
    push_crc(out);
    return out;
  }

  // `signal` is set here, since the branch above returns whenever it is not.
  const Segmentation35& s = signal->segmentation;
  const Bytes& upid = signal->upid;
  // The identifier, event id and cancel byte take 9 bytes. A live descriptor adds 6 more: flags,
  // UPID type and length, type id and the two segment numbers. The UPID and the 5-byte duration
  // come on top.
  const std::size_t descriptor_length =
      s.cancel ? 9 : 15 + upid.size() + (s.duration_90k ? 5 : 0);
  // The other 27 bytes are the 14-byte header, 5 of splice time, 2 of loop length, 2 of descriptor
  // tag and length, and 4 of CRC.
  const std::size_t total = descriptor_length + 27;
  Bytes out = section_header(total, pts_adjustment, tier, 5, kCmdTimeSignal);
  push_splice_time(out, reference_90k + std::uint64_t{signal->pre_roll_ms} * 90);
  // The loop length also counts the tag and length bytes, which the descriptor's own length leaves
  // out.
  push16(out, static_cast<std::uint16_t>(descriptor_length + 2));
  out.push_back(kTagSegmentation);
  out.push_back(static_cast<std::uint8_t>(descriptor_length));
  out.insert(out.end(), {'C', 'U', 'E', 'I'});
  push32(out, s.event_id);
  if (s.cancel) {
    out.push_back(0xFF);
  } else {
    out.push_back(0x7F);
    // The two values differ in bit 0x40, which announces the duration; parse_section tests the
    // same bit to skip those 5 bytes.
    out.push_back(s.duration_90k ? 0xFF : 0xBF);
    if (s.duration_90k) {
      out.push_back(static_cast<std::uint8_t>(*s.duration_90k >> 32));
      push32(out, static_cast<std::uint32_t>(*s.duration_90k));
    }
    out.push_back(s.upid_type);
    out.push_back(static_cast<std::uint8_t>(upid.size()));
    out.insert(out.end(), upid.begin(), upid.end());
    out.push_back(s.type_id);
    out.push_back(s.segment_num);
    out.push_back(s.segments_expected);
  }
  push_crc(out);
  return out;
}

// The DID and SDID are the ones read_vanc_user_data looks for. The payload is the bare message,
// without the three leading bytes that the reader can strip.
std::string Cue::to_vanc_xml() const {
  return fmt::format(
      "<vancData version=\"1.0\"><vancPacket did=\"{}\" sdid=\"{}\" line=\"{}\">{}</vancPacket></vancData>",
      65, 7, 10, base64::encode(scte104));
}

// ---- SCTE-35 ----

Bytes section_header(std::size_t total, std::uint64_t pts_adjustment, std::uint16_t tier,
                     std::size_t command_length, std::uint8_t command_type) {
  // Returns the start of a section, not a whole one. The caller must append `command_length` bytes
  // of command, the descriptor loop and the CRC so that the size comes to exactly `total`.
  Bytes out;
  out.reserve(total);
  out.push_back(0xFC);
  // The section length counts what follows these first three bytes, so a 35-byte section stores 32
  // and the field reads 0x3020.
  push16(out, static_cast<std::uint16_t>(((total - 3) & 0x0FFF) | 0x3000));
  out.push_back(0x00);  // protocol_version
  out.push_back(static_cast<std::uint8_t>((pts_adjustment >> 32) & 0x01));
  push32(out, static_cast<std::uint32_t>(pts_adjustment));
  out.push_back(0x00);  // cw_index
  // Tier and command length are 12 bits each and share three bytes: tier 0xFFF with length 15 is
  // written FF F0 0F.
  out.push_back(static_cast<std::uint8_t>(tier >> 4));
  out.push_back(static_cast<std::uint8_t>(((tier & 0x0F) << 4) | ((command_length >> 8) & 0x0F)));
  out.push_back(static_cast<std::uint8_t>(command_length));
  out.push_back(command_type);
  return out;
}

Bytes encode_splice_null(std::uint64_t pts_adjustment, std::uint16_t tier) {
  // An empty command leaves the 14-byte header, an empty descriptor loop of 2 bytes and the CRC,
  // 20 in all.
  Bytes out = section_header(20, pts_adjustment, tier, 0, kCmdSpliceNull);
  push16(out, 0);
  push_crc(out);
  return out;
}

const char* command_name(std::uint8_t command_type) {
  switch (command_type) {
    case 0x00: return "splice_null";
    case 0x04: return "splice_schedule";
    case 0x05: return "splice_insert";
    case 0x06: return "time_signal";
    case 0x07: return "bandwidth_reservation";
    case 0xFF: return "private_command";
    default: return "unknown";
  }
}

std::optional<Info35> parse_section(ByteView b) {
  // Twenty bytes is the size of a splice_null section, and having them makes the fixed header
  // fields below readable.
  if (b.size() <= 19 || b[0] != 0xFC) return std::nullopt;
  const std::size_t section_length = (std::size_t{b[1] & 0x0Fu} << 8) | b[2];
  const std::size_t total = section_length + 3;
  // The buffer may be longer than the section; bytes past `total` are ignored.
  if (b.size() < total) return std::nullopt;
  if (ts::crc32_mpeg2(b.first(total)) != 0) return std::nullopt;
  // Puts the 14 header bytes inside the section and keeps `section_length - 11` below from
  // wrapping.
  if (section_length < 11) return std::nullopt;

  Info35 info;
  const std::size_t command_length = (std::size_t{b[11] & 0x0Fu} << 8) | b[12];
  info.command_type = b[13];
  info.command = command_name(info.command_type);
  info.pts_adjustment = (std::uint64_t{b[4] & 0x01u} << 32) | be32(&b[5]);
  const std::uint8_t* cmd = &b[14];
  // Bytes that may be read from `cmd`: the declared length, cut at the end of the section. The
  // command reads below are tested against `c`, so a declared length that is too large cannot
  // carry them out of the buffer.
  const std::size_t c = std::min(command_length, section_length - 11);
  const auto splice_pts = [&](const std::uint8_t* p) {
    // The mask wraps the sum: a time of 2^33 - 1 with an adjustment of 90000 gives 89999.
    return (((std::uint64_t{p[0] & 0x01u} << 32) | be32(p + 1)) + info.pts_adjustment) & kMask33;
  };

  bool read_descriptors = true;
  if (info.command_type == kCmdSpliceInsert && c >= 5) {
    info.event_id = be32(cmd);
    info.cancel = (cmd[4] & 0x80) != 0;
    // A cancelled event has no further fields, so the rest keep their defaults.
    if (!info.cancel && c > 5) {
      const std::uint8_t flags = cmd[5];
      info.out_of_network = (flags & 0x80) != 0;
      info.immediate = (flags & 0x10) != 0;
      std::size_t pos = 6;
      bool fits = true;
      // A splice time is present when the whole program splices and not immediately; otherwise the
      // next field starts at once.
      if ((flags & 0x40) != 0 && !info.immediate) {
        if (c < pos + 1) {
          fits = false;
        } else if ((cmd[pos] & 0x80) != 0) {
          if (c < pos + 5) {
            fits = false;
          } else {
            info.pts = splice_pts(cmd + pos);
            pos += 5;
          }
        } else {
          // An unspecified time takes a single byte and leaves `pts` empty.
          pos += 1;
        }
        // A command cut off within its splice time casts doubt on what follows, so the later
        // fields and the descriptors are left unread.
        if (!fits) read_descriptors = false;
      }
      if (fits && (flags & 0x20) != 0) {
        if (c >= pos + 5) {
          info.auto_return = (cmd[pos] & 0x80) != 0;
          info.break_duration = (std::uint64_t{cmd[pos] & 0x01u} << 32) | be32(cmd + pos + 1);
          pos += 5;
        } else {
          fits = false;
        }
      }
      if (fits && c >= pos + 2) info.unique_program_id = be16(cmd + pos);
    }
  } else if (info.command_type == kCmdTimeSignal && c >= 1) {
    if ((cmd[0] & 0x80) != 0 && c >= 5) info.pts = splice_pts(cmd);
  }

  // The descriptors are found by the declared command length, not the cut one. The test makes sure
  // that the two bytes of loop length lie inside the section. A declared length of 0xFFF fails it,
  // since a section has at most 4098 bytes.
  if (read_descriptors && total >= command_length + 16) {
    const std::size_t length_at = 14 + command_length;
    const std::size_t loop_length = be16(&b[length_at]);
    const std::size_t start = length_at + 2;
    // Stops before the CRC, however large the declared loop length is.
    const std::size_t end = std::min(start + loop_length, total - 4);
    std::size_t pos = start;
    // The first test must come first, as it makes the length byte in the second readable. A
    // descriptor that runs past the end stops the loop.
    while (pos + 2 <= end && pos + 2 + b[pos + 1] <= end) {
      const std::uint8_t tag = b[pos];
      const std::size_t length = b[pos + 1];
      const std::size_t body_end = pos + 2 + length;
      if (tag == kTagSegmentation && length >= 9) {
        // Replaces the id read from a splice_insert, and a cancelled descriptor does so too. Nine
        // bytes of body are needed to reach the cancel byte at `pos + 10`.
        info.event_id = be32(&b[pos + 6]);
        const bool cancelled = (b[pos + 10] & 0x80) != 0;
        if (!cancelled && length >= 10) {
          std::size_t i = pos + 12;
          if ((b[pos + 11] & 0x40) != 0) i += 5;
          // segmentation_upid_type at i, its length at i + 1
          if (i + 1 < body_end) {
            // The type id follows the UPID, whose length varies. With no duration and an 8-byte
            // UPID, `i` is `pos + 12` and the type is at `pos + 22`.
            const std::size_t type_at = i + 2 + b[i + 1];
            if (type_at < body_end) info.segmentation_types.push_back(b[type_at]);
          }
        }
      }
      // Advances by the declared length, so descriptors with other tags are stepped over unread.
      pos = body_end;
    }
  }
  return info;
}

const char* segmentation_type_name(std::uint8_t type_id) {
  switch (type_id) {
    case 0x10: return "program start";
    case 0x11: return "program end";
    case 0x22: return "break start";
    case 0x23: return "break end";
    case 0x30: return "provider ad start";
    case 0x31: return "provider ad end";
    case 0x32: return "distributor ad start";
    case 0x33: return "distributor ad end";
    default: return "segmentation";
  }
}

std::optional<std::uint8_t> seg_type_of(std::string_view input) {
  std::string t = text::ascii_lower(text::trim(input));
  // Names are compared in lower case with underscores, so "Provider Ad Start" and
  // "provider-ad-start" both match "provider_ad_start".
  std::replace_if(t.begin(), t.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
  static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"program_start", 0x10},        {"program_end", 0x11},
      {"break_start", 0x22},          {"break_end", 0x23},
      {"provider_ad_start", 0x30},    {"ad_start", 0x30},
      {"provider_ad_end", 0x31},      {"ad_end", 0x31},
      {"distributor_ad_start", 0x32}, {"distributor_ad_end", 0x33},
  };
  for (const auto& [word, id] : kNames)
    if (t == word) return id;
  // Decimal is tried before hexadecimal, so "22" means 22, not 0x22. Text that is not decimal,
  // such as "3a", is then read as hexadecimal and gives 58.
  if (auto v = parse_u8(t, 10)) return v;
  std::string_view rest = t;
  while (rest.starts_with("0x")) rest.remove_prefix(2);
  return parse_u8(rest, 16);
}

bool kind_blocked(std::string_view list, std::string_view kind) {
  // An empty kind is not blocked, whatever the list holds.
  if (kind.empty()) return false;
  const std::string wanted = text::ascii_lower(kind);
  for (const auto& item : text::split_list(list))
    if (text::ascii_lower(item) == wanted) return true;
  return false;
}

}  // namespace quorvel::scte
