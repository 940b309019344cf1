// The MPEG-2 transport stream writer: video access units, ADTS AAC frames
// and SCTE-35 sections in, 188-byte packets out; PAT, PMT and SDT built once
// for the pacer to repeat. No PCR, no null packets, no timing: the pacer
// adds those.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ts {

constexpr std::size_t kPacketSize = 188;
constexpr std::uint16_t kPatPid = 0x0000;
constexpr std::uint16_t kSdtPid = 0x0011;
constexpr std::uint16_t kNullPid = 0x1FFF;
constexpr std::uint8_t kStreamTypeH264 = 0x1B;
constexpr std::uint8_t kStreamTypeHevc = 0x24;
constexpr std::uint8_t kStreamTypeAdtsAac = 0x0F;
constexpr std::uint8_t kStreamTypeScte35 = 0x86;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct TsConfig {
  std::string service_name = "quorvel";
  std::string provider_name = "Tessaloom";
  std::uint16_t pmt_pid = 0x1000;
  std::uint16_t video_pid = 0x100;  // also the PCR PID
  std::optional<std::uint16_t> audio_pid = 0x101;
  std::optional<std::uint16_t> scte35_pid;
  std::uint16_t program_number = 1;  // also the SDT service_id
  std::uint16_t transport_stream_id = 1;
  std::uint8_t video_stream_type = kStreamTypeH264;  // or kStreamTypeHevc

  bool operator==(const TsConfig&) const = default;
};

// One batch of packets from a producer to the pacer or the clip writer.
struct Packets {
  Bytes data;                  // whole 188-byte packets
  std::uint64_t time_90k = 0;  // video DTS, audio PTS, or a section's reference time
  bool video = false;
  bool keyframe = false;  // the video access unit is a random access point
};

// One writer instance per set of PIDs: it owns their continuity counters.
class Muxer {
 public:
  explicit Muxer(TsConfig cfg);

  const TsConfig& config() const { return cfg_; }
  const Bytes& pat() const { return pat_; }
  const Bytes& pmt() const { return pmt_; }
  const Bytes& sdt() const { return sdt_; }

  // One PES on the video PID; an access unit delimiter is put in front
  // when the unit does not begin with one.
  Packets video(ByteView access_unit, std::uint64_t pts, std::uint64_t dts, bool keyframe);
  // One PES on the audio PID. Only when the configuration has an audio PID.
  Packets audio(ByteView adts_frame, std::uint64_t pts);
  // One packet on the SCTE-35 PID; nothing without that PID or when the
  // section does not fit one packet (184 bytes or more).
  std::optional<Packets> scte35(ByteView section, std::uint64_t time_90k);

  // Appends one packet carrying `section` (at most 183 bytes).
  void section_packets(std::uint16_t pid, ByteView section, Bytes& out);
  // PAT then PMT.
  Bytes pat_pmt_packets();
  Bytes sdt_packets();
  // PAT, PMT, SDT.
  Bytes psi_packets();
  // Appends the packets of one PES packet.
  void pes_packets(std::uint16_t pid, ByteView pes, bool random_access, Bytes& out);

 private:
  // Packetises one PES given in up to three pieces (header, delimiter,
  // data), copying each byte once.
  void packetise(std::uint16_t pid, const std::array<ByteView, 3>& parts, bool random_access, Bytes& out);
  // The counter for the next packet on `pid`.
  std::uint8_t next_counter(std::uint16_t pid);

  TsConfig cfg_;
  Bytes pat_;
  Bytes pmt_;
  Bytes sdt_;
  std::array<std::uint8_t, 8192> continuity_;  // last counter per PID; 15 at first
};

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial all ones, no reflection, no
// final XOR). Over a section with its CRC the result is 0.
std::uint32_t crc32_mpeg2(ByteView data);

// A PES packet. `unbounded` writes PES_packet_length 0; so does a length
// above 65535. `aligned` sets data_alignment_indicator.
Bytes pes_packet(std::uint8_t stream_id, ByteView data, std::uint64_t pts,
                 std::optional<std::uint64_t> dts, bool unbounded, bool aligned);

// Appends a 5-byte PTS/DTS field from the low 33 bits of `t`.
void push_timestamp(Bytes& out, std::uint8_t prefix, std::uint64_t t);

// A long-form PSI section (version 0, current, section 0 of 0) with its CRC.
Bytes section(std::uint8_t table_id, std::uint16_t table_id_extension, ByteView body);

// A name for the SDT: ASCII characters only, at most 32 of them.
std::string truncate(std::string_view name);

}  // namespace quorvel::ts
