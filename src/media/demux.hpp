// The MPEG-TS demultiplexer: 188-byte transport packets in, elementary-stream
// units out (video access units, ADTS audio payloads, SCTE-35 sections), with
// the programme learnt from the PAT and PMT and the counters the decoder
// statistics show.
//
// A plain single-threaded format core: no threads, no locks, no I/O and no
// errors. Bad input is skipped; the counters and the description are the only
// account of what came in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/record_fwd.hpp"

namespace quorvel::demux {

// The programme description applied from the last PMT. Its JSON form is an
// object with all nine keys, in declared order.
struct DemuxInfo {
  std::uint16_t pmt_pid = 0;  // from the PAT; 0 = none
  std::uint16_t pcr_pid = 0;  // 0 until a PMT is applied
  std::uint16_t video_pid = 0;
  std::string video_codec;  // "H.264", "HEVC" or empty
  std::uint16_t audio_pid = 0;
  std::string audio_codec;  // "AAC" or empty
  std::uint16_t scte35_pid = 0;
  bool scte35_cuei = false;  // the SCTE-35 stream carries a "CUEI" registration
  std::vector<std::string> unsupported;  // one text per known but unsupported stream, in PMT order

  bool operator==(const DemuxInfo&) const = default;
};

const record::Table<DemuxInfo>& record_table(const DemuxInfo*);

// Timestamps are the 33-bit 90 kHz values as carried, with no wrap handling.

// One video access unit in Annex B byte-stream form. `dts` is set exactly
// when `pts` is: the PES's own DTS if it has one, the PTS again if not.
struct Video {
  std::optional<std::uint64_t> pts;
  std::optional<std::uint64_t> dts;
  std::vector<std::uint8_t> data;

  bool operator==(const Video&) const = default;
};

// One audio PES payload: one or more ADTS AAC frames.
struct Audio {
  std::optional<std::uint64_t> pts;
  std::vector<std::uint8_t> data;

  bool operator==(const Audio&) const = default;
};

// One complete SCTE-35 section, from its table_id byte through its CRC (not
// verified). It came on the PID that `DemuxInfo::scte35_pid` names.
struct Scte {
  std::vector<std::uint8_t> section;

  bool operator==(const Scte&) const = default;
};

// One elementary-stream unit; the receiver owns it.
using Es = std::variant<Video, Audio, Scte>;

enum class Kind { video, audio };

// Largest PES gathered on the video and on the audio PID. A PES that grows
// past its bound is discarded whole (counted in `oversize_pes`) and the PID
// waits for its next unit start. The video bound is far above any access
// unit a broadcast encoder writes; an audio PES cannot legally pass 64 KiB.
inline constexpr std::size_t kMaxVideoPes = std::size_t{8} << 20;  // 8 MiB
inline constexpr std::size_t kMaxAudioPes = std::size_t{256} << 10;  // 256 KiB

// The PES being gathered on one PID (empty bytes: none under way).
struct Pes {
  std::uint16_t pid = 0;
  Kind kind = Kind::video;
  std::vector<std::uint8_t> bytes;
};

// Gathers the sections of one PID from its packets' payloads: a unit start's
// pointer field ends the section under way and starts the next; a section
// comes out whole once its last byte arrives. Stuffing (0xFF), a length
// above 4093 or a rest of fewer than 3 bytes empties the buffer.
class Sections {
 public:
  std::vector<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> payload, bool unit_start);

 private:
  void drain(std::vector<std::vector<std::uint8_t>>& out);
  std::vector<std::uint8_t> buffer_;
};

// Makes the 33-bit PTS values of one stream continuous across wraps: a step
// back of more than 2^32 counts as a wrap forward, a step forward of more
// than 2^32 after a wrap as one back. Never below the first value's wrap.
class PtsExtender {
 public:
  std::uint64_t extend(std::uint64_t raw);
  std::optional<std::uint64_t> last() const { return last_; }

 private:
  std::optional<std::uint64_t> last_;
  std::uint64_t wraps_ = 0;
};

class Demux {
 public:
  Demux();

  // Takes one packet; anything that is not 188 bytes starting with the sync
  // byte 0x47 is dropped without being counted. Returns the units this packet
  // completed, in the order completed. A PES whose PES_packet_length is
  // given completes with the packet that brings its last byte; one without
  // (a video PES may leave it 0) only at the next unit start on its PID (or
  // at `flush`), so such units come out one PES late.
  std::vector<Es> push(std::span<const std::uint8_t> packet);

  // Completes every PES under way (end of a file) and returns the units,
  // lowest PID first. Leaves the SCTE buffer, the description and the
  // counters untouched.
  std::vector<Es> flush();

  const DemuxInfo& info() const { return info_; }
  // True once a PMT was applied after the latest change of the PMT PID.
  bool have_pmt() const { return have_pmt_; }
  // Packets of the right length and sync byte, including those skipped.
  std::uint64_t packets() const { return packets_; }
  // Continuity-counter errors (a repeated counter counts as one).
  std::uint64_t cc_errors() const { return cc_errors_; }
  // PCRs on the PCR PID; before a PMT is applied, PCRs on any PID.
  std::uint64_t pcr_count() const { return pcr_count_; }
  // The 33-bit 90 kHz base of the last PCR counted; none before the first.
  std::optional<std::uint64_t> last_pcr() const { return last_pcr_; }
  // PES discarded because they grew past kMaxVideoPes or kMaxAudioPes.
  std::uint64_t oversize_pes() const { return oversize_pes_; }
  // Gathered PES that gave no unit: too short, without the start code, or
  // with a header that reaches to or past the end of its data.
  std::uint64_t broken_pes() const { return broken_pes_; }
  // PAT and PMT sections ignored because their CRC was wrong; the last good
  // tables stay in force.
  std::uint64_t crc_errors() const { return crc_errors_; }

 private:
  // Counts a section whose CRC is wrong.
  bool crc_ok(std::span<const std::uint8_t> section);
  // Each takes one whole section with a good CRC.
  void parse_pat(std::span<const std::uint8_t> section);
  void parse_pmt(std::span<const std::uint8_t> section);
  // Hands out the PES under way on its PID, or counts it as broken.
  void complete(Pes& pes, std::vector<Es>& out);
  void push_pes(Pes& pes, std::span<const std::uint8_t> payload, bool unit_start, std::vector<Es>& out);
  Pes* pes_for(std::uint16_t pid);

  static constexpr std::int8_t kNoCounter = -1;

  DemuxInfo info_;
  bool have_pmt_ = false;
  std::uint64_t packets_ = 0;
  std::uint64_t cc_errors_ = 0;
  std::uint64_t pcr_count_ = 0;
  std::optional<std::uint64_t> last_pcr_;
  std::uint64_t oversize_pes_ = 0;
  std::uint64_t crc_errors_ = 0;
  std::uint64_t broken_pes_ = 0;
  // Last continuity counter per PID, kNoCounter before the first packet.
  // Never cleared.
  std::array<std::int8_t, 8192> continuity_;
  // Only the current video and audio PIDs have entries, in ascending PID order.
  std::vector<Pes> pes_;
  Sections pat_;
  Sections pmt_;
  Sections scte_;
};

// Completes one gathered PES into a unit: none without the start code prefix,
// with fewer than 9 bytes or with no payload after the header.
std::optional<Es> finish_pes(std::span<const std::uint8_t> pes, Kind kind);

// The 33-bit timestamp of the five PTS/DTS bytes (marker bits ignored).
std::uint64_t ts_from(std::span<const std::uint8_t, 5> bytes);

}  // namespace quorvel::demux
