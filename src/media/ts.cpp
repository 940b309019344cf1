/*
 * The Muxer constructor builds the PAT, PMT and SDT sections from the configuration, and they stay
 * unchanged after that. Video and audio get a PES header, and packetise cuts header and data into
 * packets; a section goes whole into a single packet through section_packets. Both paths take
 * their continuity counter from next_counter, so packets of one PID must go out in the order they
 * were made. The free functions lay out bytes and keep no state.
 */
#include "media/ts.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <boost/crc.hpp>

namespace quorvel::ts {
namespace {

constexpr std::uint8_t kStreamIdVideo = 0xE0;
constexpr std::uint8_t kStreamIdAudio = 0xC0;
constexpr std::size_t kMaxSection = kPacketSize - 5;  // header and pointer_field

// The byte after each start code passes the test in starts_with_delimiter, so a unit given one of
// these is not given a second if it comes through again.
constexpr std::uint8_t kAudH264[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
constexpr std::uint8_t kAudHevc[] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

void push16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void push_pid(Bytes& out, std::uint16_t pid) {
  // The 13-bit PID sits under three reserved bits, which are sent as ones: 0x100 becomes E1 00.
  out.push_back(static_cast<std::uint8_t>(0xE0 | ((pid >> 8) & 0x1F)));
  out.push_back(static_cast<std::uint8_t>(pid));
}

// Writes exactly four bytes. The adaptation flag selects 0x30, adaptation field and payload both;
// no packet here goes without payload.
void put_header(std::uint8_t* p, std::uint16_t pid, bool unit_start, bool adaptation,
                std::uint8_t counter) {
  p[0] = 0x47;
  p[1] = static_cast<std::uint8_t>((unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<std::uint8_t>(pid);
  p[3] = static_cast<std::uint8_t>((adaptation ? 0x30 : 0x10) | (counter & 0x0F));
}

// True when the access unit already begins with an access unit delimiter.
bool starts_with_delimiter(ByteView au, bool hevc) {
  std::size_t header = 0;
  if (au.size() >= 4 && au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1) {
    header = 4;
  } else if (au.size() >= 3 && au[0] == 0 && au[1] == 0 && au[2] == 1) {
    header = 3;
  } else {
    return false;
  }
  // A bare start code has no NAL header byte to read.
  if (au.size() <= header) return false;
  const std::uint8_t b = au[header];
  // H.264 keeps the NAL type in the low five bits. HEVC keeps it one bit higher, so type 35 shows
  // as 0x46 under the mask 0x7E.
  return hevc ? (b & 0x7E) == 0x46 : (b & 0x1F) == 9;
}

Bytes build_pat(const TsConfig& cfg) {
  Bytes body;
  push16(body, cfg.program_number);
  push_pid(body, cfg.pmt_pid);
  return section(0x00, cfg.transport_stream_id, body);
}

Bytes build_pmt(const TsConfig& cfg) {
  Bytes body;
  push_pid(body, cfg.video_pid);  // PCR_PID
  // With a cue stream, the program info loop also carries the "CUEI"
  // registration, where SCTE 35 places it and where other demultiplexers
  // (ffmpeg's among them) look for it; without one it stays empty.
  if (cfg.scte35_pid) {
    // The 12-bit loop length under four reserved ones is 6: tag, length and the four letters.
    // Change it together with the descriptor.
    body.insert(body.end(), {0xF0, 0x06, 0x05, 0x04, 'C', 'U', 'E', 'I'});
  } else {
    body.insert(body.end(), {0xF0, 0x00});
  }
  body.push_back(cfg.video_stream_type);
  push_pid(body, cfg.video_pid);
  body.insert(body.end(), {0xF0, 0x00});
  if (cfg.audio_pid) {
    body.push_back(kStreamTypeAdtsAac);
    push_pid(body, *cfg.audio_pid);
    body.insert(body.end(), {0xF0, 0x00});
  }
  if (cfg.scte35_pid) {
    body.push_back(kStreamTypeScte35);
    push_pid(body, *cfg.scte35_pid);
    // and again in the stream's own ES_info loop, which our demultiplexer
    // reads
    body.insert(body.end(), {0xF0, 0x06, 0x05, 0x04, 'C', 'U', 'E', 'I'});
  }
  return section(0x02, cfg.program_number, body);
}

Bytes build_sdt(const TsConfig& cfg) {
  // At most 32 bytes per name keeps the length bytes below in range and the whole section at 89
  // bytes or less, well inside one packet.
  const std::string provider = truncate(cfg.provider_name);
  const std::string service = truncate(cfg.service_name);
  // The 3 counts the service type and the two name lengths; the loop adds 2 for the descriptor's
  // own tag and length. Names of 9 and 7 bytes give 19 and 21.
  const std::size_t descriptor_length = provider.size() + service.size() + 3;
  const std::size_t loop_length = descriptor_length + 2;

  Bytes body;
  push16(body, 0x0001);  // original_network_id
  body.push_back(0xFF);  // reserved_future_use
  push16(body, cfg.program_number);
  body.push_back(0xFC);  // no EIT
  body.push_back(static_cast<std::uint8_t>(0x80 | (loop_length >> 8)));  // running
  body.push_back(static_cast<std::uint8_t>(loop_length));
  body.push_back(0x48);  // service_descriptor
  body.push_back(static_cast<std::uint8_t>(descriptor_length));
  body.push_back(0x01);  // digital television service
  body.push_back(static_cast<std::uint8_t>(provider.size()));
  body.insert(body.end(), provider.begin(), provider.end());
  body.push_back(static_cast<std::uint8_t>(service.size()));
  body.insert(body.end(), service.begin(), service.end());
  return section(0x42, cfg.transport_stream_id, body);
}

// The PES header for `data_length` bytes of data.
Bytes pes_header(std::uint8_t stream_id, std::size_t data_length, std::uint64_t pts,
                 std::optional<std::uint64_t> dts, bool unbounded, bool aligned) {
  const std::size_t header_data_length = dts ? 10 : 5;
  // The length field counts what follows it: three fixed bytes, the timestamps and the data. A
  // 400-byte audio frame with a PTS alone gives 3 + 5 + 400 = 408.
  const std::size_t length = 3 + header_data_length + data_length;
  const std::uint16_t pes_length =
      (unbounded || length > 0xFFFF) ? 0 : static_cast<std::uint16_t>(length);
  Bytes out;
  out.reserve(9 + header_data_length);
  out.insert(out.end(), {0x00, 0x00, 0x01, stream_id});
  push16(out, pes_length);
  out.push_back(aligned ? 0x84 : 0x80);
  out.push_back(dts ? 0xC0 : 0x80);
  out.push_back(static_cast<std::uint8_t>(header_data_length));
  // The prefix must agree with the flags above: 2 for a PTS alone, 3 for a PTS that a DTS follows,
  // 1 for that DTS.
  push_timestamp(out, dts ? 0x3 : 0x2, pts);
  if (dts) push_timestamp(out, 0x1, *dts);
  return out;
}

}  // namespace

std::uint32_t crc32_mpeg2(ByteView data) {
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

void push_timestamp(Bytes& out, std::uint8_t prefix, std::uint64_t t) {
  // Timestamps wrap at 33 bits, about 26.5 hours at 90 kHz, so a caller may pass a count that
  // keeps growing.
  t &= (std::uint64_t{1} << 33) - 1;
  // The bits are split 3, 15 and 15, with a marker bit of 1 after each group. With prefix 2, t =
  // 90000 gives 21 00 05 BF 21.
  out.push_back(static_cast<std::uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1));
  out.push_back(static_cast<std::uint8_t>(t >> 22));
  out.push_back(static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1));
  out.push_back(static_cast<std::uint8_t>(t >> 7));
  out.push_back(static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1));
}

Bytes section(std::uint8_t table_id, std::uint16_t table_id_extension, ByteView body) {
  // Nine is the five header bytes after the length field plus the CRC's four; three more bytes
  // come before. A 4-byte PAT body gives length 13 and 16 bytes in all, and a body over 171 bytes
  // would not fit one packet.
  const std::size_t section_length = body.size() + 9;
  Bytes out;
  out.reserve(section_length + 3);
  out.push_back(table_id);
  out.push_back(static_cast<std::uint8_t>(0xB0 | ((section_length >> 8) & 0x0F)));
  out.push_back(static_cast<std::uint8_t>(section_length));
  push16(out, table_id_extension);
  out.push_back(0xC1);  // version 0, current_next_indicator 1
  out.push_back(0x00);  // section_number
  out.push_back(0x00);  // last_section_number
  out.insert(out.end(), body.begin(), body.end());
  // The CRC covers everything from table_id to the end of the body, so it is taken before its own
  // bytes are appended, highest byte first.
  const std::uint32_t crc = crc32_mpeg2(out);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

// Joins header and data in one buffer, the form pes_packets takes. Muxer's video and audio hand
// the pieces to packetise instead and save this copy.
Bytes pes_packet(std::uint8_t stream_id, ByteView data, std::uint64_t pts,
                 std::optional<std::uint64_t> dts, bool unbounded, bool aligned) {
  Bytes out = pes_header(stream_id, data.size(), pts, dts, unbounded, aligned);
  out.reserve(out.size() + data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string truncate(std::string_view name) {
  // Every byte of a non-ASCII UTF-8 character is above 0x7F, so dropping
  // those bytes drops exactly the non-ASCII characters.
  std::string out;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) > 0x7F) continue;
    out.push_back(c);
    // Counted after dropping, so skipped bytes use up none of the 32. A name with no ASCII in it
    // comes out empty.
    if (out.size() == 32) break;
  }
  return out;
}

Muxer::Muxer(TsConfig cfg)
    : cfg_(std::move(cfg)), pat_(build_pat(cfg_)), pmt_(build_pmt(cfg_)), sdt_(build_sdt(cfg_)) {
  // The counter is raised before use, so 15 makes the first packet on a PID carry 0.
  continuity_.fill(15);
}

std::uint8_t Muxer::next_counter(std::uint16_t pid) {
  // The mask keeps the index inside the 8192 entries.
  std::uint8_t& c = continuity_[pid & 0x1FFF];
  c = static_cast<std::uint8_t>((c + 1) & 0x0F);
  return c;
}

void Muxer::pes_packets(std::uint16_t pid, ByteView pes, bool random_access, Bytes& out) {
  packetise(pid, {pes, {}, {}}, random_access, out);
}

void Muxer::packetise(std::uint16_t pid, const std::array<ByteView, 3>& parts, bool random_access,
                      Bytes& out) {
  std::size_t total = 0;
  for (const ByteView part : parts) total += part.size();
  // An empty PES writes nothing and uses up no counter.
  if (total == 0) return;
  // Two packets beyond the full ones are the most that the remainder and the adaptation fields can
  // need.
  out.reserve(out.size() + (total / 184) * kPacketSize + 2 * kPacketSize);
  std::array<std::uint8_t, kPacketSize> packet;
  std::size_t part = 0;  // where the next payload byte comes from
  std::size_t part_pos = 0;
  std::size_t pos = 0;
  bool first = true;
  while (pos < total) {
    const std::size_t remaining = total - pos;
    const bool adaptation = first ? (random_access || remaining < 184) : remaining < 184;
    packet.fill(0);
    put_header(packet.data(), pid, first, adaptation, next_counter(pid));
    std::size_t offset = 4;
    if (adaptation) {
      // An adaptation field here takes at least two bytes, length and flags, and the rest is
      // stuffing. With 181 bytes left n is 3 and the packet is full. With 183 left one byte of
      // padding would do, but n is 2, so 182 bytes go now and the last one goes in another packet
      // with n = 183.
      const std::size_t n = (remaining < 184 && 184 - remaining >= 3) ? 184 - remaining : 2;
      // The length byte does not count itself.
      packet[4] = static_cast<std::uint8_t>(n - 1);
      packet[5] = (first && random_access) ? 0x40 : 0x00;
      std::memset(packet.data() + 6, 0xFF, n - 2);
      offset += n;
    }
    std::size_t take = std::min(remaining, kPacketSize - offset);
    pos += take;
    while (take > 0) {
      // Steps over used-up and empty pieces, such as the delimiter when the unit has its own. It
      // cannot run past the last piece, because take never exceeds the bytes left.
      while (part_pos == parts[part].size()) {
        ++part;
        part_pos = 0;
      }
      const std::size_t n = std::min(take, parts[part].size() - part_pos);
      std::memcpy(packet.data() + offset, parts[part].data() + part_pos, n);
      offset += n;
      part_pos += n;
      take -= n;
    }
    out.insert(out.end(), packet.begin(), packet.end());
    first = false;
  }
}

void Muxer::section_packets(std::uint16_t pid, ByteView section, Bytes& out) {
  assert(section.size() <= kMaxSection);
  const std::size_t n = std::min(section.size(), kMaxSection);
  std::array<std::uint8_t, kPacketSize> packet;
  // What follows the section stays 0xFF, which a demultiplexer reads as stuffing and not as
  // another table.
  packet.fill(0xFF);
  put_header(packet.data(), pid, true, false, next_counter(pid));
  packet[4] = 0x00;  // pointer_field
  std::memcpy(packet.data() + 5, section.data(), n);
  out.insert(out.end(), packet.begin(), packet.end());
}

Packets Muxer::video(ByteView access_unit, std::uint64_t pts, std::uint64_t dts, bool keyframe) {
  const bool hevc = cfg_.video_stream_type == kStreamTypeHevc;
  ByteView aud;
  // The delimiter arrays are static, so the view stays valid; left empty, it adds nothing to the
  // PES.
  if (!starts_with_delimiter(access_unit, hevc)) aud = hevc ? ByteView(kAudHevc) : ByteView(kAudH264);
  const Bytes header = pes_header(kStreamIdVideo, aud.size() + access_unit.size(), pts, dts, true, true);
  // Stamped with the DTS, since the units follow one another in decoding order, while the PTS can
  // step back with B-frames.
  Packets out{{}, dts, true, keyframe};
  packetise(cfg_.video_pid, {header, aud, access_unit}, keyframe, out.data);
  return out;
}

Packets Muxer::audio(ByteView adts_frame, std::uint64_t pts) {
  assert(cfg_.audio_pid.has_value());
  const Bytes header = pes_header(kStreamIdAudio, adts_frame.size(), pts, std::nullopt, false, false);
  Packets out{{}, pts, false, false};
  packetise(cfg_.audio_pid.value_or(cfg_.video_pid + 1), {header, adts_frame, {}}, false, out.data);
  return out;
}

std::optional<Packets> Muxer::scte35(ByteView section, std::uint64_t time_90k) {
  // Turned away before a counter is taken, so a refused section leaves no gap on the PID.
  if (!cfg_.scte35_pid || section.size() >= 184) return std::nullopt;
  Packets out{{}, time_90k, false, false};
  section_packets(*cfg_.scte35_pid, section, out.data);
  return out;
}

// The packets are made anew on each call because every repeat needs the next counter; sending a
// stored copy would break continuity.
Bytes Muxer::pat_pmt_packets() {
  Bytes out;
  out.reserve(2 * kPacketSize);
  section_packets(kPatPid, pat_, out);
  section_packets(cfg_.pmt_pid, pmt_, out);
  return out;
}

Bytes Muxer::sdt_packets() {
  Bytes out;
  out.reserve(kPacketSize);
  section_packets(kSdtPid, sdt_, out);
  return out;
}

Bytes Muxer::psi_packets() {
  Bytes out = pat_pmt_packets();
  // Appends straight to the same buffer; the SDT shares its counter with sdt_packets, so the two
  // can be mixed freely.
  section_packets(kSdtPid, sdt_, out);
  return out;
}

}  // namespace quorvel::ts
