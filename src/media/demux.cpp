/*
 * Splits an MPEG transport stream, one 188-byte packet at a time, into video and audio units and
 * SCTE-35 sections. A packet's PID decides its path: the PAT names the PMT's PID, the PMT names
 * the stream PIDs, and only then are stream payloads gathered into PES packets and turned into
 * units by finish_pes. Sections reassembles tables that span packets, while a Pes entry does so
 * for a stream. Packets must arrive in stream order, and flush hands out the PES packets still
 * open at the end. PtsExtender stands apart and unrolls 33-bit times into a continuous count.
 */
#include "media/demux.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/record.hpp"
#include "media/ts.hpp"

namespace quorvel::demux {
namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::uint16_t kPatPid = 0x0000;
constexpr std::uint16_t kNullPid = 0x1FFF;
// Largest section_length of a private (SCTE-35) section; PAT and PMT stay
// far below it.
constexpr std::size_t kMaxSectionLength = 4093;

using Bytes = std::span<const std::uint8_t>;

// The top three bits of the first byte are flags or reserved bits, so they are masked off: 0x41
// 0x00 is PID 0x0100.
std::uint16_t pid13(std::uint8_t hi, std::uint8_t lo) {
  return static_cast<std::uint16_t>(((hi & 0x1F) << 8) | lo);
}

std::size_t len12(std::uint8_t hi, std::uint8_t lo) {
  return static_cast<std::size_t>(((hi & 0x0F) << 8) | lo);
}

// Where the CRC of a whole section begins; entries must end at or before it.
std::size_t crc_position(Bytes section) { return section.size() - 4; }

// Whether the descriptor loop holds a registration descriptor with the
// format identifier "CUEI". A descriptor that runs past the loop ends the walk.
bool has_cuei(Bytes descriptors) {
  if (descriptors.size() < 2) return false;
  std::size_t at = 0;
  while (at < descriptors.size()) {
    if (at + 2 > descriptors.size()) return false;
    const std::uint8_t tag = descriptors[at];
    const std::size_t length = descriptors[at + 1];
    if (at + 2 + length > descriptors.size()) return false;
    // The length test comes first so that the four compared bytes lie inside this descriptor,
    // which was just checked to lie inside the loop.
    if (tag == 0x05 && length >= 4 && std::memcmp(&descriptors[at + 2], "CUEI", 4) == 0) return true;
    at += 2 + length;
  }
  return false;
}

// The text listed for a stream type that is known but not handled, or none.
std::optional<std::string> unsupported_text(std::uint8_t stream_type, std::uint16_t pid) {
  const char* what = nullptr;
  switch (stream_type) {
    case 0x02: what = "MPEG-2 video"; break;
    case 0x03:
    case 0x04: what = "MPEG audio"; break;
    case 0x06: what = "private data"; break;
    case 0x11: what = "AAC-LATM"; break;
    case 0x81: what = "AC-3"; break;
    default: return std::nullopt;
  }
  return fmt::format("{} on PID {}", what, pid);
}

std::size_t bound_of(Kind kind) { return kind == Kind::video ? kMaxVideoPes : kMaxAudioPes; }

// Appends in place, growing the buffer by doubling but never past `bound`, so
// a PES at its bound holds no more than the bound in memory.
void append(std::vector<std::uint8_t>& buffer, Bytes bytes, std::size_t bound) {
  const std::size_t size = buffer.size() + bytes.size();
  // Example: 900 bytes held in a capacity of 1000 plus 184 more need 1084, so 2000 are reserved,
  // or `bound` if that is less. The caller must keep the total within `bound`; otherwise the
  // reserve is too small and the insert grows the buffer as it likes.
  if (size > buffer.capacity()) buffer.reserve(std::min(std::max(size, buffer.capacity() * 2), bound));
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

}  // namespace

// The unnamed pointer only selects the overload by type and is never read.
const record::Table<DemuxInfo>& record_table(const DemuxInfo*) {
  using R = DemuxInfo;
  using record::field;
  static const record::Table<R> table{"DemuxInfo", {
      field("pmt_pid", &R::pmt_pid),
      field("pcr_pid", &R::pcr_pid),
      field("video_pid", &R::video_pid),
      field("video_codec", &R::video_codec),
      field("audio_pid", &R::audio_pid),
      field("audio_codec", &R::audio_codec),
      field("scte35_pid", &R::scte35_pid),
      field("scte35_cuei", &R::scte35_cuei),
      field("unsupported", &R::unsupported),
  }};
  return table;
}

// The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits between that
// are masked or shifted out. Example: 21 00 05 BF 21 gives 65536 + 24448 + 16 = 90000, one second
// at 90 kHz.
std::uint64_t ts_from(std::span<const std::uint8_t, 5> b) {
  return (static_cast<std::uint64_t>(b[0] & 0x0E) << 29) | (static_cast<std::uint64_t>(b[1]) << 22) |
         (static_cast<std::uint64_t>(b[2] >> 1) << 15) | (static_cast<std::uint64_t>(b[3]) << 7) |
         static_cast<std::uint64_t>(b[4] >> 1);
}

// Expects the whole PES from its start code. Returns nothing when the fixed nine-byte header is
// incomplete, the start code is wrong or no payload follows the header.
std::optional<Es> finish_pes(Bytes pes, Kind kind) {
  if (pes.size() < 9 || pes[0] != 0x00 || pes[1] != 0x00 || pes[2] != 0x01) return std::nullopt;
  const std::uint8_t flags = pes[7];
  std::optional<std::uint64_t> pts;
  std::optional<std::uint64_t> dts;
  if ((flags & 0x80) != 0 && pes.size() >= 14) {
    pts = ts_from(pes.subspan<9, 5>());
    if ((flags & 0x40) != 0 && pes.size() >= 19) dts = ts_from(pes.subspan<14, 5>());
  }
  // Byte 8 counts the optional header bytes after the ninth, including any stuffing. With only a
  // PTS and no stuffing it is 5, so the payload starts at 14.
  const std::size_t payload_start = std::size_t{9} + pes[8];
  if (payload_start >= pes.size()) return std::nullopt;
  std::vector<std::uint8_t> data(pes.begin() + static_cast<std::ptrdiff_t>(payload_start), pes.end());
  if (kind == Kind::video) {
    // A DTS is sent only when it differs from the PTS, so a video unit without one is decoded at
    // its presentation time. Without a PTS both stay empty.
    if (pts && !dts) dts = pts;
    return Video{pts, dts, std::move(data)};
  }
  return Audio{pts, std::move(data)};
}

std::uint64_t PtsExtender::extend(std::uint64_t raw) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t k33 = std::uint64_t{1} << 33;
  const std::uint64_t t = raw % k33;
  if (last_) {
    const std::uint64_t l = *last_ % k33;
    // A backward jump of more than half the range means the counter wrapped. Example: after 2^33 -
    // 1000 comes 500, so `wraps_` becomes 1 and the result is 2^33 + 500. Smaller steps back, as
    // B-frames cause, change nothing.
    if (t + k32 < l)
      ++wraps_;
    else if (wraps_ > 0 && l + k32 < t)
      --wraps_;
  }
  const std::uint64_t out = wraps_ * k33 + t;
  last_ = out;
  return out;
}

Demux::Demux() { continuity_.fill(kNoCounter); }

std::vector<Es> Demux::push(Bytes packet) {
  std::vector<Es> out;
  if (packet.size() != kPacketSize || packet[0] != kSyncByte) return out;
  packets_ += 1;

  // The packet is counted, but nothing else in it is used, as even its PID may be damaged.
  if ((packet[1] & 0x80) != 0) return out;  // transport_error_indicator
  const std::uint16_t pid = pid13(packet[1], packet[2]);
  if (pid == kNullPid) return out;
  const bool unit_start = (packet[1] & 0x40) != 0;
  const std::uint8_t control = packet[3];

  bool discontinuity = false;
  std::size_t payload_start = 4;
  if ((control & 0x20) != 0) {
    const std::size_t length = packet[4];
    // A length of 0 is a single stuffing byte with no flags, so packet[5] already belongs to the
    // payload.
    if (length != 0) {
      discontinuity = (packet[5] & 0x80) != 0;
      // Seven bytes are the flags plus the six of the PCR.
      const bool has_pcr = (packet[5] & 0x10) != 0 && length >= 7;
      // Until a PMT has named the PCR PID, a PCR from any PID is taken.
      if (has_pcr && (!have_pmt_ || pid == info_.pcr_pid)) {
        pcr_count_ += 1;
        // Only the 33-bit base in 90 kHz units is kept; the 27 MHz extension is left out.
        last_pcr_ = (static_cast<std::uint64_t>(packet[6]) << 25) | (static_cast<std::uint64_t>(packet[7]) << 17) |
                    (static_cast<std::uint64_t>(packet[8]) << 9) | (static_cast<std::uint64_t>(packet[9]) << 1) |
                    (static_cast<std::uint64_t>(packet[10]) >> 7);
      }
    }
    payload_start = 5 + length;
  }
  // Leaves before the continuity check because the counter does not advance on packets without
  // payload. It also stops an adaptation field that claims to fill or overrun the packet, so the
  // payload below is never empty, which Sections::push needs.
  if ((control & 0x10) == 0 || payload_start >= kPacketSize) return out;

  Pes* pes = nullptr;
  // `pes` is looked up only when the first three tests fail, so it is not null in the last branch
  // below. A PID that is also a table PID is read as the table.
  const bool of_interest = pid == kPatPid || pid == info_.pmt_pid || pid == info_.scte35_pid ||
                           (pes = pes_for(pid)) != nullptr;
  if (!of_interest) return out;

  const auto counter = static_cast<std::int8_t>(control & 0x0F);
  const std::int8_t previous = continuity_[pid];
  // The counter has four bits, so 0 follows 15. The first packet on a PID has nothing to compare
  // with, and a signalled discontinuity excuses a jump. A mismatch is only counted; the payload is
  // still used.
  if (previous != kNoCounter && !discontinuity && counter != ((previous + 1) & 0x0F)) cc_errors_ += 1;
  continuity_[pid] = counter;

  const Bytes payload = packet.subspan(payload_start);
  if (pid == kPatPid) {
    for (const auto& section : pat_.push(payload, unit_start))
      if (crc_ok(section)) parse_pat(section);
  } else if (pid == info_.pmt_pid) {
    for (const auto& section : pmt_.push(payload, unit_start))
      if (crc_ok(section)) parse_pmt(section);
  } else if (pid == info_.scte35_pid) {
    // These sections go out whole, CRC bytes included, without passing crc_ok.
    for (auto& section : scte_.push(payload, unit_start)) out.push_back(Scte{std::move(section)});
  } else {
    push_pes(*pes, payload, unit_start, out);
  }
  return out;
}

// Open PES packets are handed on as far as they were gathered. `complete` empties each buffer, so
// a second flush returns nothing; unfinished sections are not returned.
std::vector<Es> Demux::flush() {
  std::vector<Es> out;
  for (Pes& pes : pes_) {  // kept in ascending PID order
    if (pes.bytes.empty()) continue;
    complete(pes, out);
  }
  return out;
}

// The pointer is good only until parse_pmt rebuilds `pes_`.
Pes* Demux::pes_for(std::uint16_t pid) {
  for (Pes& pes : pes_) {
    if (pes.pid == pid) return &pes;
  }
  return nullptr;
}

bool Demux::crc_ok(Bytes section) {
  // Run over a section with its own CRC at the end, the checksum comes out as 0 when the bytes are
  // intact.
  if (section.size() >= 4 && ts::crc32_mpeg2(section) == 0) return true;
  crc_errors_ += 1;
  return false;
}

void Demux::parse_pat(Bytes section) {
  if (section.size() < 12 || section[0] != 0x00) return;
  const std::size_t crc_at = crc_position(section);
  // Entries of four bytes follow the eight-byte header. A 16-byte section has its CRC at 12 and so
  // holds one entry. The first one with a non-zero program number is used and the rest are
  // ignored.
  for (std::size_t at = 8; at + 4 <= crc_at; at += 4) {
    const std::uint16_t program_number = static_cast<std::uint16_t>((section[at] << 8) | section[at + 1]);
    if (program_number == 0) continue;  // network PID
    const std::uint16_t pmt_pid = pid13(section[at + 2], section[at + 3]);
    if (pmt_pid != info_.pmt_pid) {
      info_.pmt_pid = pmt_pid;
      // Makes the next PMT count as new even if its contents match. The old streams stay in `pes_`
      // and go on being read until it arrives.
      have_pmt_ = false;
      pmt_ = Sections{};  // a section under way on the old PID is not the new PMT
    }
    return;
  }
}

void Demux::parse_pmt(Bytes section) {
  if (section.size() < 16 || section[0] != 0x02) return;
  const std::size_t crc_at = crc_position(section);

  // Built aside so that the current state stays whole for the comparison below and is replaced in
  // one go.
  DemuxInfo next;
  next.pmt_pid = info_.pmt_pid;
  next.pcr_pid = pid13(section[8], section[9]);
  // Skips the program descriptors. A length that leads past the CRC simply leaves the loop with no
  // streams.
  std::size_t at = 12 + len12(section[10], section[11]);
  while (at + 5 <= crc_at) {
    const std::uint8_t stream_type = section[at];
    const std::uint16_t pid = pid13(section[at + 1], section[at + 2]);
    const std::size_t es_info_length = len12(section[at + 3], section[at + 4]);
    switch (stream_type) {
      case 0x1B:
      case 0x24:
        // The first stream of each kind wins; later ones are passed over. PID 0 belongs to the
        // PAT, so it can stand for "none yet".
        if (next.video_pid == 0) {
          next.video_pid = pid;
          next.video_codec = stream_type == 0x1B ? "H.264" : "HEVC";
        }
        break;
      case 0x0F:
        if (next.audio_pid == 0) {
          next.audio_pid = pid;
          next.audio_codec = "AAC";
        }
        break;
      case 0x86:
        if (next.scte35_pid == 0) {
          next.scte35_pid = pid;
          // A loop that claims to run into the CRC is searched only up to it.
          const std::size_t first = at + 5;
          const std::size_t present = crc_at > first ? crc_at - first : 0;
          next.scte35_cuei = has_cuei(section.subspan(std::min(first, section.size()),
                                                      std::min(es_info_length, present)));
        }
        break;
      default:
        if (auto text = unsupported_text(stream_type, pid)) next.unsupported.push_back(std::move(*text));
        break;
    }
    at += 5 + es_info_length;
  }

  if (have_pmt_ && next == info_) return;  // a repeated PMT keeps the PES under way

  // A changed PMT discards the PES packets under way without handing them out or counting them as
  // broken.
  pes_.clear();
  if (next.video_pid != 0) pes_.push_back(Pes{next.video_pid, Kind::video, {}});
  if (next.audio_pid != 0) {
    // One entry per PID: a PMT naming one PID for both streams reads it as audio.
    if (Pes* same = pes_for(next.audio_pid)) {
      same->kind = Kind::audio;
    } else {
      pes_.push_back(Pes{next.audio_pid, Kind::audio, {}});
    }
  }
  std::sort(pes_.begin(), pes_.end(), [](const Pes& a, const Pes& b) { return a.pid < b.pid; });
  info_ = std::move(next);
  have_pmt_ = true;
}

// Callers make sure there are bytes, since an empty buffer would be counted as a broken PES.
void Demux::complete(Pes& pes, std::vector<Es>& out) {
  if (auto unit = finish_pes(pes.bytes, pes.kind))
    out.push_back(std::move(*unit));
  else
    broken_pes_ += 1;
  pes.bytes.clear();  // keeps its capacity for the next PES
}

void Demux::push_pes(Pes& pes, Bytes payload, bool unit_start, std::vector<Es>& out) {
  if (unit_start) {
    // A new unit start also ends the previous PES, which is the only end for one that declares
    // length 0, as video often does.
    if (!pes.bytes.empty()) complete(pes, out);
    append(pes.bytes, payload, bound_of(pes.kind));
  } else {
    if (pes.bytes.empty()) return;  // nothing is gathered before the first unit start
    if (pes.bytes.size() + payload.size() > bound_of(pes.kind)) {
      oversize_pes_ += 1;
      // Emptying the buffer also makes the rest of this PES fall under the test above until the
      // next unit start. The memory is released too, since it may have grown close to the bound.
      pes.bytes.clear();
      pes.bytes.shrink_to_fit();
      return;
    }
    append(pes.bytes, payload, bound_of(pes.kind));
  }
  // A PES whose PES_packet_length is given is whole once its bytes are in;
  // what follows it on the PID before the next unit start is not its own.
  if (pes.bytes.size() < 6) return;
  const std::size_t length = (std::size_t{pes.bytes[4]} << 8) | pes.bytes[5];
  if (length == 0 || pes.bytes.size() < 6 + length) return;
  // Six bytes come before the counted ones. Example: a length of 300 makes 306 bytes; two payloads
  // of 184 give 368, and the last 62 are cut off.
  pes.bytes.resize(6 + length);
  complete(pes, out);
}

std::vector<std::vector<std::uint8_t>> Sections::push(Bytes payload, bool unit_start) {
  std::vector<std::vector<std::uint8_t>> out;
  if (unit_start) {
    // The first byte tells how many bytes still belong to the previous section. With 10, bytes 1
    // to 10 finish that one and the new section starts at 11; with 0 it starts at 1.
    const std::size_t pointer = payload[0];
    if (!buffer_.empty() && payload.size() >= 2) {
      // The bytes before the pointed-to section end the previous one.
      const std::size_t end = std::min(payload.size(), pointer + 1);
      buffer_.insert(buffer_.end(), payload.begin() + 1, payload.begin() + static_cast<std::ptrdiff_t>(end));
      drain(out);
    }
    // Whatever the old section still lacks will not come any more, so its remainder must not run
    // into the new one.
    buffer_.clear();
    if (pointer + 1 < payload.size()) {
      buffer_.insert(buffer_.end(), payload.begin() + static_cast<std::ptrdiff_t>(pointer + 1), payload.end());
    }
    drain(out);
    return out;
  }
  // Without a section under way there is no known boundary, so the bytes are skipped until a unit
  // start.
  if (buffer_.empty()) return out;
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  drain(out);
  return out;
}

void Sections::drain(std::vector<std::vector<std::uint8_t>>& out) {
  for (;;) {
    // 0xFF in place of a table id marks stuffing, so nothing after it in the buffer is a section.
    if (buffer_.size() < 3 || buffer_[0] == 0xFF) {
      buffer_.clear();
      return;
    }
    const std::size_t section_length = len12(buffer_[1], buffer_[2]);
    if (section_length > kMaxSectionLength) {
      buffer_.clear();
      return;
    }
    // section_length counts what follows the three-byte header: 13 means a section of 16 bytes.
    const std::size_t whole = section_length + 3;
    if (buffer_.size() < whole) return;  // wait for the rest
    const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(whole);
    out.emplace_back(buffer_.begin(), end);
    // The loop goes on after this because one payload can hold several short sections back to
    // back.
    buffer_.erase(buffer_.begin(), end);
  }
}

}  // namespace quorvel::demux
