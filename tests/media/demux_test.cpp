/*
 * Feeds hand-built transport packets to the demultiplexer and compares the units, counters and
 * stream description that come out. Fixture functions build from the inside outwards: a table
 * section or PES first, then a 188-byte packet around each piece, which Feeder numbers per PID and
 * pushes. Units handed out by push collect in the Feeder until a test takes them, while units
 * still being gathered appear only through flush. A PAT and then a PMT must go in before video,
 * audio or SCTE-35 packets mean anything, so most tests begin with those two. Later tests damage
 * streams with fixed random seeds and compare results with ffmpeg and ffprobe, skipping themselves
 * when those tools are not installed.
 */
#include "media/demux.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "media/ts.hpp"

namespace quorvel::demux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Byte fixtures -------------------------------------------------------

// One transport packet. The payload goes after an adaptation field that
// stuffs the packet to 188 bytes (so PES fixtures keep their exact length).
struct Ts {
  std::uint16_t pid = 0;
  bool pusi = false;
  std::uint8_t cc = 0;
  Bytes payload{};
  // When false the payload bytes are left out even if some are set, and the adaptation field fills
  // the packet.
  bool has_payload = true;
  bool pcr = false;
  std::uint64_t pcr_base = 0;  // 33 bits, at 90 kHz
  bool discontinuity = false;
  bool error = false;
};

// Builds exactly 188 bytes. The payload may be at most 184 bytes; with a discontinuity flag alone
// 182, and with a PCR 176, because the adaptation field then needs a flag byte and six PCR bytes.
Bytes packet(const Ts& t) {
  Bytes p;
  p.push_back(0x47);
  // The top three bits carry the error flag, the unit start and a zero; the lower five are the
  // high bits of the 13-bit PID. PID 0x1000 with a unit start gives 0x50, then 0x00.
  p.push_back(static_cast<std::uint8_t>((t.error ? 0x80 : 0) | (t.pusi ? 0x40 : 0) | ((t.pid >> 8) & 0x1F)));
  p.push_back(static_cast<std::uint8_t>(t.pid & 0xFF));
  const std::size_t payload_size = t.has_payload ? t.payload.size() : 0;
  EXPECT_LE(payload_size, 184u);
  const bool flags = t.pcr || t.discontinuity;
  // A payload of 184 bytes leaves no room for an adaptation field; anything shorter needs one as
  // stuffing, even without flags.
  const bool adaptation = flags || payload_size < 184;
  p.push_back(
      static_cast<std::uint8_t>((adaptation ? 0x20 : 0) | (t.has_payload ? 0x10 : 0) | (t.cc & 0x0F)));
  if (adaptation) {
    // Four header bytes, one length byte, this length and the payload make 188. A payload of 100
    // gives 83, since 4 + 1 + 83 + 100 = 188. A payload of 183 gives 0: the length byte stands
    // alone, without a flag byte.
    const std::size_t length = 183 - payload_size;
    EXPECT_GE(length, (flags ? 1u : 0u) + (t.pcr ? 6u : 0u));
    p.push_back(static_cast<std::uint8_t>(length));
    if (length > 0) {
      p.push_back(static_cast<std::uint8_t>((t.discontinuity ? 0x80 : 0) | (t.pcr ? 0x10 : 0)));
      // The 33-bit base fills four bytes and the top bit of the fifth. The 0x7E sets the reserved
      // bits, and the 9-bit extension stays 0.
      if (t.pcr)
        p.insert(p.end(), {static_cast<std::uint8_t>(t.pcr_base >> 25), static_cast<std::uint8_t>(t.pcr_base >> 17),
                           static_cast<std::uint8_t>(t.pcr_base >> 9), static_cast<std::uint8_t>(t.pcr_base >> 1),
                           static_cast<std::uint8_t>(((t.pcr_base & 1) << 7) | 0x7E), 0x00});
    }
    // Fills the rest of the adaptation field with stuffing; the 5 is the packet header plus the
    // length byte.
    p.resize(5 + length, 0xFF);
  }
  if (t.has_payload) p.insert(p.end(), t.payload.begin(), t.payload.end());
  EXPECT_EQ(p.size(), 188u);
  return p;
}

// A section behind a pointer field of 0.
Bytes psi(const Bytes& section) {
  Bytes out{0x00};
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

// Sets section_length from the section's size and appends the CRC.
Bytes finish_section(Bytes s) {
  // section_length counts what follows the first three bytes, including the CRC that is not there
  // yet. A PAT with one entry has 12 bytes here, so 12 + 4 - 3 = 13 is written.
  const std::size_t length = s.size() + 4 - 3;
  // The length has to be in place before the CRC is computed, because the CRC covers it. The upper
  // four bits of the byte are flags and are kept.
  s[1] = static_cast<std::uint8_t>((s[1] & 0xF0) | ((length >> 8) & 0x0F));
  s[2] = static_cast<std::uint8_t>(length & 0xFF);
  const std::uint32_t crc = ts::crc32_mpeg2(s);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<std::uint8_t>(crc >> shift));
  return s;
}

// A number of 0 marks the entry for the network PID, which does not lead to a PMT.
struct Program {
  std::uint16_t number;
  std::uint16_t pid;
};

Bytes pat(std::vector<Program> programs) {
  // The two length bytes hold no length yet; finish_section writes it.
  Bytes s{0x00, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00};
  for (const auto& p : programs) {
    // Each entry takes four bytes, with the three reserved bits above the PID set. Program 1 on
    // PID 0x1000 becomes 00 01 F0 00.
    s.insert(s.end(),
             {static_cast<std::uint8_t>(p.number >> 8), static_cast<std::uint8_t>(p.number & 0xFF),
              static_cast<std::uint8_t>(0xE0 | (p.pid >> 8)), static_cast<std::uint8_t>(p.pid & 0xFF)});
  }
  return finish_section(s);
}

Bytes pat(std::uint16_t pmt_pid) { return pat({{1, pmt_pid}}); }

struct Entry {
  std::uint8_t type;
  std::uint16_t pid;
  Bytes descriptors;
};

// Without program descriptors the first stream entry starts at byte 12: type, two PID bytes, two
// descriptor length bytes, then its descriptors. Tests that flip or cut bytes count on these
// offsets.
Bytes pmt(std::uint16_t pcr_pid, const std::vector<Entry>& entries, const Bytes& program_descriptors = {}) {
  Bytes s{0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00};
  s.push_back(static_cast<std::uint8_t>(0xE0 | (pcr_pid >> 8)));
  s.push_back(static_cast<std::uint8_t>(pcr_pid & 0xFF));
  s.push_back(static_cast<std::uint8_t>(0xF0 | (program_descriptors.size() >> 8)));
  s.push_back(static_cast<std::uint8_t>(program_descriptors.size() & 0xFF));
  s.insert(s.end(), program_descriptors.begin(), program_descriptors.end());
  for (const auto& e : entries) {
    s.push_back(e.type);
    s.push_back(static_cast<std::uint8_t>(0xE0 | (e.pid >> 8)));
    s.push_back(static_cast<std::uint8_t>(e.pid & 0xFF));
    s.push_back(static_cast<std::uint8_t>(0xF0 | (e.descriptors.size() >> 8)));
    s.push_back(static_cast<std::uint8_t>(e.descriptors.size() & 0xFF));
    s.insert(s.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return finish_section(s);
}

// The array reference accepts just a literal of four characters plus its terminating zero, so a
// code of another length does not compile. The zero is not copied.
Bytes registration(const char (&format)[5]) {
  Bytes d{0x05, 0x04, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) d[2 + i] = static_cast<std::uint8_t>(format[i]);
  return d;
}

// Five PTS/DTS bytes with the given 4-bit prefix and marker bits set.
Bytes stamp(std::uint8_t prefix, std::uint64_t v) {
  // The 33 bits are split 3, 15 and 15, with a marker bit after each group. With prefix 3, 90000
  // (0x15F90) becomes 31 00 05 BF 21, the same bytes the timestamp test reads back.
  return {static_cast<std::uint8_t>((prefix << 4) | (((v >> 30) & 0x07) << 1) | 1),
          static_cast<std::uint8_t>((v >> 22) & 0xFF),
          static_cast<std::uint8_t>((((v >> 15) & 0x7F) << 1) | 1),
          static_cast<std::uint8_t>((v >> 7) & 0xFF), static_cast<std::uint8_t>(((v & 0x7F) << 1) | 1)};
}

Bytes pes(std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts, const Bytes& payload,
          std::uint8_t stream_id = 0xE0) {
  Bytes header;
  std::uint8_t flags = 0;
  // A DTS is written only next to a PTS; given alone it is dropped without a flag. The prefixes
  // differ: 3 and 1 for the pair, 2 for a lone PTS. The full header is thus 9, 14 or 19 bytes.
  if (pts && dts) {
    flags = 0xC0;
    header = stamp(0x3, *pts);
    const Bytes d = stamp(0x1, *dts);
    header.insert(header.end(), d.begin(), d.end());
  } else if (pts) {
    flags = 0x80;
    header = stamp(0x2, *pts);
  }
  // Bytes 4 and 5 are the packet length and stay 0, meaning not given. Such a PES ends at the next
  // unit start or at a flush, which many tests below depend on.
  Bytes p{0x00, 0x00, 0x01, stream_id, 0x00, 0x00, 0x80, flags, static_cast<std::uint8_t>(header.size())};
  p.insert(p.end(), header.begin(), header.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A SCTE-35-shaped section: table_id 0xFC, `body` bytes after the length.
Bytes scte(std::uint8_t fill, std::size_t body) {
  Bytes s{0xFC, 0x30, 0x00};
  // The body is plain fill with no valid CRC at its end, and the tests still expect it out:
  // SCTE-35 sections are handed on without the CRC test that PAT and PMT sections get.
  s.resize(3 + body, fill);
  s[1] = static_cast<std::uint8_t>(0x30 | ((body >> 8) & 0x0F));
  s[2] = static_cast<std::uint8_t>(body & 0xFF);
  return s;
}

// Counts upwards and wraps after 255, so a piece that is lost, doubled or out of order shows up in
// a comparison.
Bytes filled(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// These PIDs come back in decimal in the JSON test: 4096, 256, 257 and 258.
constexpr std::uint16_t kPmt = 0x1000;
constexpr std::uint16_t kVideo = 0x100;
constexpr std::uint16_t kAudio = 0x101;
constexpr std::uint16_t kScte = 0x102;

// Feeds packets with continuity counters kept per PID, and collects units.
class Feeder {
 public:
  Demux demux;
  // Holds what push returned since the last take(). Tests call flush on the demux directly, so its
  // units do not land here.
  std::vector<Es> units;

  // Sends the packet with its own continuity counter and leaves the kept counters alone. Tests use
  // it when they want to choose the counter or damage the bytes.
  void raw(const Bytes& packet) {
    for (auto& u : demux.push(packet)) units.push_back(std::move(u));
  }
  // Any counter set by the caller is overwritten with the next one for that PID.
  void send(Ts t) {
    t.cc = next_cc(t.pid);
    raw(packet(t));
  }
  // One PSI section (or any payload) in a single unit-start packet.
  void section(std::uint16_t pid, const Bytes& section) {
    // The section and its pointer byte must fit in one packet, so a section may have at most 183
    // bytes.
    send({.pid = pid, .pusi = true, .payload = psi(section)});
  }
  // A PES split over as many packets as it needs.
  void pes(std::uint16_t pid, const Bytes& bytes) {
    // The second condition sends one unit-start packet even for an empty input. 500 payload bytes
    // behind a 19-byte header make 519, sent as 184, 184 and 151.
    for (std::size_t at = 0; at < bytes.size() || at == 0; at += 184) {
      const std::size_t n = std::min<std::size_t>(184, bytes.size() - at);
      send({.pid = pid, .pusi = at == 0, .payload = Bytes(bytes.begin() + at, bytes.begin() + at + n)});
    }
  }
  // PAT and a PMT with H.264 video, AAC audio and a CUEI SCTE-35 stream.
  void programme() {
    // The PAT goes first, because the demux reads a PMT only on a PID that a PAT has named.
    // Calling this again repeats the same tables with counters that run on.
    section(0, pat(kPmt));
    section(kPmt, pmt(kVideo, {{0x1B, kVideo, {}}, {0x0F, kAudio, {}}, {0x86, kScte, registration("CUEI")}}));
  }
  std::vector<Es> take() { return std::exchange(units, {}); }

 private:
  std::uint8_t next_cc(std::uint16_t pid) {
    // A PID seen for the first time starts at 0; after 15 the counter returns to 0.
    auto& c = cc_[pid];
    const std::uint8_t now = c;
    c = static_cast<std::uint8_t>((c + 1) & 0x0F);
    return now;
  }
  std::map<std::uint16_t, std::uint8_t> cc_;
};

// ---- Packet intake -------------------------------------------------------

TEST(DemuxIntake, RefusesSlicesOfWrongLengthOrSync) {
  struct Row {
    std::size_t size;
    std::uint8_t first;
  };
  // push takes exactly one packet per call: even 376 bytes, the length of two, is refused. A
  // refused slice must not be counted or change the tables.
  for (const Row row : {Row{187, 0x47}, Row{189, 0x47}, Row{0, 0x47}, Row{188, 0x48}, Row{376, 0x47}}) {
    SCOPED_TRACE(row.size);
    Demux d;
    Bytes slice = packet({.pid = 0, .pusi = true, .payload = psi(pat(kPmt))});  // cut or padded
    slice.resize(row.size, 0);
    if (!slice.empty()) slice[0] = row.first;
    EXPECT_TRUE(d.push(slice).empty());
    EXPECT_EQ(d.packets(), 0u);
    EXPECT_EQ(d.info().pmt_pid, 0u);
  }
  // The same packet, left whole, is accepted, so the refusals above come from the size or the sync
  // byte and not from the PAT itself.
  Demux d;
  (void)d.push(packet({.pid = 0, .pusi = true, .payload = psi(pat(kPmt))}));
  EXPECT_EQ(d.packets(), 1u);
  EXPECT_EQ(d.info().pmt_pid, kPmt);
}

// A set error flag means no bit of the packet can be relied on, so neither its table nor its PCR
// may be used, though it still counts as received.
TEST(DemuxIntake, TransportErrorCountsThePacketOnly) {
  Demux d;
  (void)d.push(packet({.pid = 0, .pusi = true, .payload = psi(pat(kPmt)), .error = true}));
  (void)d.push(packet({.pid = 0x100, .payload = {}, .pcr = true, .error = true}));
  EXPECT_EQ(d.packets(), 2u);
  EXPECT_EQ(d.info().pmt_pid, 0u);
  EXPECT_EQ(d.pcr_count(), 0u);
}

TEST(DemuxIntake, CountsPcrsOnAnyPidUntilAPmtThenOnlyOnThePcrPid) {
  Feeder f;
  f.send({.pid = 0x100, .payload = {}, .pcr = true});
  f.send({.pid = 0x1FFF, .payload = {}, .pcr = true});  // null packets are skipped
  EXPECT_EQ(f.demux.pcr_count(), 1u);
  f.section(0, pat(kPmt));
  f.send({.pid = 0x101, .has_payload = false, .pcr = true});  // PMT PID known, no PMT yet
  EXPECT_EQ(f.demux.pcr_count(), 2u);
  f.section(kPmt, pmt(0x100, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}}));
  // Now that the PMT names 0x100 as the PCR PID, the same kind of packet that counted before no
  // longer does.
  f.send({.pid = 0x101, .has_payload = false, .pcr = true});
  EXPECT_EQ(f.demux.pcr_count(), 2u);
  f.send({.pid = 0x100, .has_payload = false, .pcr = true});
  EXPECT_EQ(f.demux.pcr_count(), 3u);

  // A PCR flag in an adaptation field too short to hold a PCR is no PCR.
  Bytes short_field = packet({.pid = 0x100, .payload = Bytes(182, 0)});
  // 182 payload bytes leave an adaptation field of length 1, just its flag byte. Setting the PCR
  // bit there claims six bytes that would really be payload.
  short_field[5] = 0x10;
  f.raw(short_field);
  EXPECT_EQ(f.demux.pcr_count(), 3u);
}

// The last PCR counted gives its 90 kHz base, every one of its 33 bits.
TEST(DemuxIntake, KeepsTheBaseOfTheLastPcrCounted) {
  Feeder f;
  EXPECT_FALSE(f.demux.last_pcr());
  f.section(0, pat(kPmt));
  f.section(kPmt, pmt(0x100, {{0x1B, 0x100, {}}}));
  // The base 1 tests the lowest bit, which travels apart from the rest in the fifth PCR byte. The
  // two larger values use bit 32, which would be lost in a 32-bit variable.
  for (const std::uint64_t base : {std::uint64_t{1}, std::uint64_t{0x1ABCDEF01}, (std::uint64_t{1} << 33) - 1}) {
    f.send({.pid = 0x100, .has_payload = false, .pcr = true, .pcr_base = base});
    EXPECT_EQ(f.demux.last_pcr(), base);
  }
  f.send({.pid = 0x101, .has_payload = false, .pcr = true, .pcr_base = 77});  // not the PCR PID
  EXPECT_EQ(f.demux.last_pcr(), (std::uint64_t{1} << 33) - 1);
}

TEST(DemuxIntake, ContinuityErrorsOnPidsOfInterest) {
  struct Step {
    std::uint8_t cc;
    bool discontinuity = false;
    bool payload = true;
  };
  struct Row {
    const char* name;
    std::uint16_t pid;
    std::vector<Step> steps;
    std::uint64_t errors;
  };
  // The counter must rise by one modulo 16 between payload packets, so 15 to 0 is in order and a
  // repeated value is an error. A discontinuity flag excuses a jump, the first packet on a PID
  // sets the start, and PIDs outside the programme are not watched.
  const std::vector<Row> rows = {
      {"gap", kVideo, {{5}, {7}}, 1},
      {"repeat", kVideo, {{5}, {5}}, 1},
      {"wrap", kVideo, {{15}, {0}}, 0},
      {"in order", kVideo, {{3}, {4}, {5}, {6}}, 0},
      {"jump with discontinuity indicator", kVideo, {{5}, {9, true}}, 0},
      {"packets without payload are not looked at", kVideo, {{5}, {9, false, false}, {6}}, 0},
      {"first packet on a PID", kAudio, {{9}}, 0},
      {"PID not of interest", 0x300, {{1}, {9}, {2}}, 0},
      {"SCTE-35 PID", kScte, {{1}, {3}}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Feeder f;
    f.programme();
    // Read after the tables went in, so a row counts just the errors from its own steps.
    const auto before = f.demux.cc_errors();
    for (const auto& s : row.steps) {
      f.raw(packet({.pid = row.pid,
                    .cc = s.cc,
                    .payload = {0xAA},
                    .has_payload = s.payload,
                    .discontinuity = s.discontinuity}));
    }
    EXPECT_EQ(f.demux.cc_errors() - before, row.errors);
  }
}

// ---- PAT and PMT ---------------------------------------------------------

TEST(DemuxTables, PatRules) {
  struct Row {
    const char* name;
    Bytes payload;
    std::uint16_t pmt_pid;
  };
  Bytes wrong_table = pat(kPmt);
  wrong_table[0] = 0x01;
  Bytes truncated = pat(kPmt);
  truncated.resize(7);
  Bytes cut_entry = pat(kPmt);  // section_length says the entry is inside the CRC
  // With 12 instead of 13 the section is 15 bytes long and its CRC would start at byte 11, but the
  // entry runs to byte 12.
  cut_entry[2] = static_cast<std::uint8_t>(cut_entry[2] - 1);
  // An expected PID of 0 means the PAT left nothing behind. With several programs the first one
  // with a number other than 0 wins: program 3 on 0x200 is taken, not program 4.
  const std::vector<Row> rows = {
      {"plain", psi(pat(kPmt)), kPmt},
      {"network PID entry passed over", psi(pat({{0, 0x10}, {3, 0x200}, {4, 0x300}})), 0x200},
      {"wrong table_id", psi(wrong_table), 0},
      {"fewer than 8 section bytes", psi(truncated), 0},
      {"pointer past the payload", Bytes{0xB8, 0x00}, 0},
      {"entry reaching into the CRC", psi(cut_entry), 0},
      {"only the network PID", psi(pat({{0, 0x10}})), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Feeder f;
    f.send({.pid = 0, .pusi = true, .payload = row.payload});
    EXPECT_EQ(f.demux.info().pmt_pid, row.pmt_pid);
  }
  // PAT packets without a unit start are not read.
  Feeder f;
  f.send({.pid = 0, .pusi = false, .payload = psi(pat(kPmt))});
  EXPECT_EQ(f.demux.info().pmt_pid, 0u);
}

TEST(DemuxTables, PmtChoosesTheFirstStreamOfEachKindAndListsUnsupported) {
  Feeder f;
  f.section(0, pat(kPmt));
  // Audio is listed before video and appears twice. The first AAC stream is taken and the second
  // left out without a word, while AC-3 goes to the unsupported list.
  f.section(kPmt, pmt(256, {{0x0F, 257, {}}, {0x1B, 256, {}}, {0x0F, 258, {}}, {0x81, 259, {}}}));
  ASSERT_TRUE(f.demux.have_pmt());
  DemuxInfo want;
  want.pmt_pid = kPmt;
  want.pcr_pid = 256;
  want.video_pid = 256;
  want.video_codec = "H.264";
  want.audio_pid = 257;
  want.audio_codec = "AAC";
  want.unsupported = {"AC-3 on PID 259"};
  EXPECT_EQ(f.demux.info(), want);
}

TEST(DemuxTables, PmtStreamTypes) {
  Feeder f;
  f.section(0, pat(kPmt));
  // Video on PID 301 is chosen although MPEG-2 video comes first, since that type is not
  // supported. Unsupported kinds are listed in the order of the PMT. A PCR PID of 0x1FFF is kept
  // as it is given.
  f.section(kPmt, pmt(0x1FFF,
                      {{0x02, 300, {}},
                       {0x24, 301, {}},
                       {0x1B, 302, {}},  // a second video stream: passed over silently
                       {0x03, 303, {}},
                       {0x04, 304, {}},
                       {0x06, 305, {}},
                       {0x11, 306, {}},
                       {0x15, 307, {}},  // unknown kind: ignored
                       {0x81, 308, {}},
                       {0x86, 309, {}},
                       {0x86, 310, registration("CUEI")}},
                      Bytes{0x05, 0x04, 'C', 'U', 'E', 'I'}));
  const DemuxInfo& info = f.demux.info();
  EXPECT_EQ(info.pcr_pid, 0x1FFF);
  EXPECT_EQ(info.video_pid, 301);
  EXPECT_EQ(info.video_codec, "HEVC");
  EXPECT_EQ(info.audio_pid, 0);
  EXPECT_EQ(info.audio_codec, "");
  EXPECT_EQ(info.scte35_pid, 309);
  EXPECT_FALSE(info.scte35_cuei);  // the first SCTE-35 entry has none; program descriptors are not searched
  EXPECT_EQ(info.unsupported, (std::vector<std::string>{"MPEG-2 video on PID 300", "MPEG audio on PID 303",
                                                        "MPEG audio on PID 304", "private data on PID 305",
                                                        "AAC-LATM on PID 306", "AC-3 on PID 308"}));
}

TEST(DemuxTables, CueiRegistrationOfTheScteStream) {
  const Bytes language{0x0A, 0x04, 'e', 'n', 'g', 0x00};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char* name;
    Bytes descriptors;
    bool cuei;
  };
  // The search walks tag, length and body, and goes on after a registration of another format. It
  // must stop when a length points beyond the loop: in one row the descriptor claims 9 bytes and 4
  // are left, so its CUEI text does not count.
  const std::vector<Row> rows = {
      {"CUEI", registration("CUEI"), true},
      {"other format first, CUEI second", cat({registration("ABCD"), registration("CUEI")}), true},
      {"other descriptor first", cat({language, registration("CUEI")}), true},
      {"only another format", registration("ABCD"), false},
      {"none", {}, false},
      {"registration body shorter than 4", Bytes{0x05, 0x03, 'C', 'U', 'E'}, false},
      {"descriptor running past the loop", cat({language, Bytes{0x05, 0x09, 'C', 'U', 'E', 'I'}}), false},
      {"one byte loop", Bytes{0x05}, false},
      {"CUEI after a descriptor of another tag", cat({Bytes{0x06, 0x04, 'C', 'U', 'E', 'I'}}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Feeder f;
    f.section(0, pat(kPmt));
    f.section(kPmt, pmt(kVideo, {{0x1B, kVideo, {}}, {0x86, kScte, row.descriptors}}));
    EXPECT_EQ(f.demux.info().scte35_pid, kScte);
    EXPECT_EQ(f.demux.info().scte35_cuei, row.cuei);
  }
}

TEST(DemuxTables, PmtSpreadOverTwoPacketsIsReadWhole) {
  // A descriptor loop longer than one packet: the CUEI registration comes in
  // the second packet, and the PMT is applied only once it is whole.
  Bytes loop;
  // 30 descriptors of 6 bytes and the registration make 186. The whole PMT is then 212 bytes, or
  // 213 with its pointer byte, split into 184 and 29.
  for (int i = 0; i < 30; ++i) loop.insert(loop.end(), {0x0A, 0x04, 'e', 'n', 'g', 0x00});
  const Bytes cuei = registration("CUEI");
  loop.insert(loop.end(), cuei.begin(), cuei.end());
  const Bytes payload = psi(pmt(kVideo, {{0x1B, kVideo, {}}, {0x86, kScte, loop}}));
  ASSERT_GT(payload.size(), 184u);
  Feeder f;
  f.section(0, pat(kPmt));
  f.send({.pid = kPmt, .pusi = true, .payload = Bytes(payload.begin(), payload.begin() + 184)});
  EXPECT_FALSE(f.demux.have_pmt());
  f.send({.pid = kPmt, .pusi = false, .payload = Bytes(payload.begin() + 184, payload.end())});
  ASSERT_TRUE(f.demux.have_pmt());
  EXPECT_EQ(f.demux.info().video_pid, kVideo);
  EXPECT_EQ(f.demux.info().scte35_pid, kScte);
  EXPECT_TRUE(f.demux.info().scte35_cuei);
  EXPECT_EQ(f.demux.crc_errors(), 0u);
}

TEST(DemuxTables, SectionsWithABadCrcAreCountedAndIgnored) {
  struct Row {
    const char* name;
    std::uint16_t pid;
    Bytes section;
    // Counted from the table_id, not from the start of the packet.
    std::size_t flip_byte;  // in the section
    std::uint8_t flip_bit;
  };
  const Bytes other_pat = pat(0x1100);
  // Both replacement tables differ from the ones in force, so applying a damaged copy by mistake
  // would change the description.
  const Bytes other_pmt = pmt(kVideo, {{0x24, 0x200, {}}, {0x0F, 0x201, {}}});
  // In the first PAT row byte 10 holds the high PID bits, and the flip turns 0x1100 into 0x1000.
  // The flipped section_length reads 9 instead of 13, so the CRC is looked for in the wrong place.
  // Flips in the CRC itself must be refused as well.
  const std::vector<Row> rows = {
      {"PAT naming another PMT PID, one PID bit flipped", 0, other_pat, 10, 0x01},
      {"PAT with a flipped CRC bit", 0, other_pat, other_pat.size() - 1, 0x80},
      {"PAT with a flipped section_length bit", 0, other_pat, 2, 0x04},
      {"changed PMT, one stream type bit flipped", kPmt, other_pmt, 12, 0x04},
      {"changed PMT, one PID bit flipped", kPmt, other_pmt, 15, 0x10},
      {"PMT with a flipped CRC bit", kPmt, other_pmt, other_pmt.size() - 2, 0x01},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Feeder f;
    f.programme();
    const DemuxInfo good = f.demux.info();
    // Left unfinished on purpose: a table applied by mistake would discard it, and the check
    // further down would then miss its 300 bytes.
    f.pes(kVideo, pes(9000, std::nullopt, filled(300)));
    Bytes bad = row.section;
    // The flip comes after the CRC was computed, so the two no longer agree.
    bad[row.flip_byte] ^= row.flip_bit;
    f.section(row.pid, bad);
    EXPECT_EQ(f.demux.crc_errors(), 1u);
    EXPECT_TRUE(f.demux.have_pmt());
    EXPECT_EQ(f.demux.info(), good);
    // The PES under way was kept: the last good tables still apply.
    f.pes(kVideo, pes(12600, std::nullopt, filled(10)));
    const auto units = f.take();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(std::get<Video>(units[0]).data, filled(300));
    // The same section without the flipped bit is applied.
    f.section(row.pid, row.section);
    EXPECT_EQ(f.demux.crc_errors(), 1u);
    EXPECT_NE(f.demux.info(), good);
  }
}

TEST(DemuxTables, PmtRulesThatIgnoreIt) {
  Bytes wrong_table = pmt(kVideo, {{0x1B, kVideo, {}}});
  wrong_table[0] = 0x03;
  Bytes truncated = pmt(kVideo, {{0x1B, kVideo, {}}});
  // A PMT needs 12 bytes before its first stream entry; 11 cut it off inside the program
  // descriptor length.
  truncated.resize(11);
  for (const Bytes& payload : {psi(wrong_table), psi(truncated), Bytes{0xB0, 0x02}}) {
    Feeder f;
    f.section(0, pat(kPmt));
    f.send({.pid = kPmt, .pusi = true, .payload = payload});
    EXPECT_FALSE(f.demux.have_pmt());
    EXPECT_EQ(f.demux.info().video_pid, 0);
  }
  // A PMT on a PID the PAT did not name is not read.
  Feeder f;
  f.section(0, pat(kPmt));
  f.section(kPmt + 1, pmt(kVideo, {{0x1B, kVideo, {}}}));
  EXPECT_FALSE(f.demux.have_pmt());
}

TEST(DemuxTables, RepeatedPmtKeepsThePesAndAChangedOneEmptiesTheTable) {
  const Bytes first = pes(9000, std::nullopt, filled(300));
  {
    Feeder f;
    f.programme();
    f.pes(kVideo, first);
    // Tables are repeated all the time in a real stream, so an equal PMT must not disturb a PES
    // that is still being gathered.
    f.programme();  // the same PAT and PMT again
    f.pes(kVideo, pes(12600, std::nullopt, filled(10)));
    auto units = f.take();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(std::get<Video>(units[0]).data, filled(300));
  }
  {
    Feeder f;
    f.programme();
    f.pes(kVideo, first);
    // The chosen streams are the same as before; one extra unsupported stream is enough to make
    // this a changed PMT.
    f.section(kPmt, pmt(kVideo, {{0x1B, kVideo, {}},
                                 {0x0F, kAudio, {}},
                                 {0x86, kScte, registration("CUEI")},
                                 {0x81, 0x200, {}}}));
    EXPECT_EQ(f.demux.info().unsupported.size(), 1u);
    f.pes(kVideo, pes(12600, std::nullopt, filled(10)));
    EXPECT_TRUE(f.take().empty());  // the first PES was discarded with the table
    // The second PES started after the new PMT and is still open, so a flush brings out that one
    // alone.
    EXPECT_EQ(f.demux.flush().size(), 1u);
  }
}

TEST(DemuxTables, PatNamingAnotherPmtPidWaitsForItsPmt) {
  Feeder f;
  f.programme();
  f.pes(kVideo, pes(9000, std::nullopt, filled(50)));
  f.section(0, pat(kPmt));  // same PMT PID: nothing changes
  EXPECT_TRUE(f.demux.have_pmt());
  // have_pmt turns false at once, although the old description and PES table remain in use until a
  // PMT arrives on the new PID.
  f.section(0, pat(0x1100));
  EXPECT_FALSE(f.demux.have_pmt());
  EXPECT_EQ(f.demux.info().pmt_pid, 0x1100);
  EXPECT_EQ(f.demux.info().video_pid, kVideo);  // the description stays until the new PMT
  // Every PCR counts again until the new PMT is applied.
  f.send({.pid = 0x555, .has_payload = false, .pcr = true});
  EXPECT_EQ(f.demux.pcr_count(), 1u);
  // The PES table stays too: the video PES under way still completes.
  f.pes(kVideo, pes(12600, std::nullopt, filled(5)));
  EXPECT_EQ(f.take().size(), 1u);
  // The same PMT on the new PID is applied anew and empties the PES table.
  f.section(0x1100,
            pmt(kVideo, {{0x1B, kVideo, {}}, {0x0F, kAudio, {}}, {0x86, kScte, registration("CUEI")}}));
  EXPECT_TRUE(f.demux.have_pmt());
  // The PES that began with PTS 12600 was still open and went away with the table, which is how
  // the test sees that the equal PMT was applied again.
  EXPECT_TRUE(f.demux.flush().empty());
}

TEST(DemuxTables, InfoJsonForm) {
  // The text is compared exactly, so a renamed, reordered or omitted field fails here. Empty
  // values are written out too.
  EXPECT_EQ(record::to_text(DemuxInfo{}, json::Layout::compact),
            R"({"pmt_pid":0,"pcr_pid":0,"video_pid":0,"video_codec":"","audio_pid":0,"audio_codec":"",)"
            R"("scte35_pid":0,"scte35_cuei":false,"unsupported":[]})");
  Feeder f;
  f.section(0, pat(kPmt));
  f.section(
      kPmt,
      pmt(kVideo,
          {{0x24, kVideo, {}}, {0x0F, kAudio, {}}, {0x86, kScte, registration("CUEI")}, {0x06, 0x200, {}}}));
  EXPECT_EQ(
      record::to_text(f.demux.info(), json::Layout::compact),
      R"({"pmt_pid":4096,"pcr_pid":256,"video_pid":256,"video_codec":"HEVC","audio_pid":257,)"
      R"("audio_codec":"AAC","scte35_pid":258,"scte35_cuei":true,"unsupported":["private data on PID 512"]})");
  // Reading the value back must give an equal object, so the form loses nothing.
  auto back = record::from_value<DemuxInfo>(record::to_value(f.demux.info()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f.demux.info());
}

// ---- PES gathering -------------------------------------------------------

TEST(DemuxPes, HandsOutAUnitAtTheNextUnitStartAndFlushesInPidOrder) {
  // Audio on the lower PID, so PID order differs from the order of the streams.
  constexpr std::uint16_t kLowAudio = 0x0FF;
  Feeder f;
  f.section(0, pat(kPmt));
  f.section(kPmt, pmt(kVideo, {{0x1B, kVideo, {}}, {0x0F, kLowAudio, {}}}));
  // With no unit start there is no PES header to take a timestamp or length from, so these bytes
  // belong to nothing.
  f.send({.pid = kVideo, .payload = filled(100)});  // before the first unit start: dropped
  f.pes(kVideo, pes(9000, 6000, filled(500)));
  f.pes(kLowAudio, pes(7000, std::nullopt, filled(20), 0xC0));
  EXPECT_TRUE(f.take().empty());
  // This unit start ends the first video PES. The audio PES stays open, because a start on one PID
  // does not touch the others.
  f.pes(kVideo, pes(12600, 9600, filled(30)));
  auto units = f.take();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], (Es{Video{9000, 6000, filled(500)}}));

  // Flush goes by PID: audio on 0x0FF comes before video on 0x100. It also empties the table, so a
  // second flush finds nothing.
  auto rest = f.demux.flush();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], (Es{Audio{7000, filled(20)}}));
  EXPECT_EQ(rest[1], (Es{Video{12600, 9600, filled(30)}}));
  EXPECT_TRUE(f.demux.flush().empty());
}

// A PES whose PES_packet_length is given comes out with the packet that
// brings its last byte, for video and audio alike; what follows it on the
// PID before the next unit start is no part of it. One cut short by the next
// unit start still comes out there, and one without a length waits for it.
TEST(DemuxPes, APesWithItsLengthCompletesWithItsLastByte) {
  // Writes the packet length, which counts the bytes after the first six. 400 payload bytes with a
  // 14-byte header make 414, so 408 is written.
  const auto sized = [](Bytes p) {
    const std::size_t length = p.size() - 6;
    p[4] = static_cast<std::uint8_t>(length >> 8);
    p[5] = static_cast<std::uint8_t>(length & 0xFF);
    return p;
  };
  struct Row {
    const char* name;
    std::uint16_t pid;
    std::uint8_t stream_id;
  };
  for (const Row row : {Row{"video", kVideo, 0xE0}, Row{"audio", kAudio, 0xC0}}) {
    SCOPED_TRACE(row.name);
    Feeder f;
    f.programme();
    // Builds the expected unit. Video repeats the PTS as DTS, since these PES carry a PTS alone;
    // audio has no DTS field.
    auto unit = [&](std::uint64_t pts, const Bytes& data) -> Es {
      if (row.pid == kVideo) return Video{pts, pts, data};
      return Audio{pts, data};
    };
    // Over three packets: out with the third, not before.
    const Bytes whole = sized(pes(9000, std::nullopt, filled(400), row.stream_id));
    f.send({.pid = row.pid, .pusi = true, .payload = Bytes(whole.begin(), whole.begin() + 184)});
    f.send({.pid = row.pid, .payload = Bytes(whole.begin() + 184, whole.begin() + 368)});
    EXPECT_TRUE(f.take().empty());
    f.send({.pid = row.pid, .payload = Bytes(whole.begin() + 368, whole.end())});
    auto units = f.take();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], unit(9000, filled(400)));
    // Bytes after it before the next unit start are not taken.
    f.send({.pid = row.pid, .payload = filled(50, 7)});
    EXPECT_TRUE(f.take().empty());
    // The finished PES must not be kept open for the stray bytes, or the flush would return them
    // or hand the unit out twice.
    EXPECT_TRUE(f.demux.flush().empty());
    // In one packet, with bytes beyond its length in the payload.
    Bytes one = sized(pes(12600, std::nullopt, filled(20), row.stream_id));
    // The five extra bytes lie beyond the stated length and must be missing from the unit.
    one.insert(one.end(), 5, 0xAA);
    f.send({.pid = row.pid, .pusi = true, .payload = one});
    units = f.take();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], unit(12600, filled(20)));
    // Cut short by the next unit start: that start completes it.
    const Bytes cut = sized(pes(16200, std::nullopt, filled(300), row.stream_id));
    f.send({.pid = row.pid, .pusi = true, .payload = Bytes(cut.begin(), cut.begin() + 184)});
    f.pes(row.pid, pes(19800, std::nullopt, filled(10), row.stream_id));
    units = f.take();
    ASSERT_EQ(units.size(), 1u);
    // 184 bytes of the PES arrived, 14 of them header, so the shortened unit carries 170 bytes.
    EXPECT_EQ(units[0], unit(16200, Bytes(cut.begin() + 14, cut.begin() + 184)));
    // Without a length the PES waits for the next start (or the flush).
    EXPECT_TRUE(f.take().empty());
    auto rest = f.demux.flush();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], unit(19800, filled(10)));
  }
}

TEST(DemuxPes, FinishPesRules) {
  struct Row {
    const char* name;
    Bytes bytes;
    Kind kind;
    // No value means that the bytes give no unit at all.
    std::optional<Es> unit;
  };
  Bytes no_prefix = pes(1, std::nullopt, {1});
  no_prefix[2] = 0x02;
  // A PTS takes bytes 9 to 13, so 14 bytes are needed and one is missing.
  Bytes pts_cut = pes(900, std::nullopt, {});  // PTS flag but only 13 bytes
  pts_cut.resize(13);
  // A DTS would need 19 bytes. With 18 it is passed over and the PTS of 900 serves for both, while
  // the unit itself still comes out.
  Bytes dts_cut = pes(900, 800, {});  // PTS and DTS flags, DTS not whole
  dts_cut.resize(18);
  dts_cut[8] = 0;  // the header claims no optional bytes, so 9.. is payload
  // Flag 0x40 claims a DTS without a PTS. The header length still says 10, so the payload is found
  // correctly and both timestamps stay empty.
  Bytes dts_only = pes(900, 800, {7});
  dts_only[7] = 0x40;
  const std::uint64_t max33 = (std::uint64_t{1} << 33) - 1;
  // The payload always starts at 9 plus the header length byte, whatever the flags say. A start
  // beyond the end, or no byte left after it, gives no unit. The stream_id plays no part; the
  // caller's kind decides between video and audio.
  const std::vector<Row> rows = {
      {"PTS and DTS", pes(max33, 5, {1, 2}), Kind::video, Video{max33, 5, {1, 2}}},
      {"PTS only: DTS is a copy", pes(3600, std::nullopt, {9}), Kind::video, Video{3600, 3600, {9}}},
      {"no PTS: neither", pes(std::nullopt, std::nullopt, {9}), Kind::video,
       Video{std::nullopt, std::nullopt, {9}}},
      {"DTS without PTS is not read", dts_only, Kind::video, Video{std::nullopt, std::nullopt, {7}}},
      {"audio", pes(1234, std::nullopt, {1, 2, 3}, 0xC0), Kind::audio, Audio{1234, {1, 2, 3}}},
      {"audio ignores a DTS", pes(1234, 1000, {1}, 0xC0), Kind::audio, Audio{1234, {1}}},
      {"PTS flag with 13 bytes", pts_cut, Kind::video, std::nullopt},
      {"DTS flag with 18 bytes", dts_cut, Kind::video,
       Video{900, 900, Bytes(dts_cut.begin() + 9, dts_cut.end())}},
      {"no payload", pes(1, 2, {}), Kind::video, std::nullopt},
      {"no start code", no_prefix, Kind::video, std::nullopt},
      {"fewer than 9 bytes", Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0}, Kind::video, std::nullopt},
      {"header length past the end", Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0xFF, 1, 2}, Kind::video,
       std::nullopt},
      {"stream_id not tested", pes(5, std::nullopt, {4}, 0x00), Kind::video, Video{5, 5, {4}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(finish_pes(row.bytes, row.kind), row.unit);
  }
}

TEST(DemuxPes, TimestampBits) {
  struct Row {
    std::array<std::uint8_t, 5> bytes;
    std::uint64_t value;
  };
  // These byte rows are written by hand, so they check the reader independently of stamp(). The
  // prefix nibble and marker bits are ignored: a prefix of 0 still gives the largest 33-bit value.
  for (const Row& row : {Row{{0x21, 0x00, 0x01, 0x00, 0x01}, 0},
                         Row{{0x0F, 0xFF, 0xFF, 0xFF, 0xFF}, (std::uint64_t{1} << 33) - 1},
                         Row{{0x00, 0x00, 0x00, 0x00, 0x00}, 0},  // marker bits ignored
                         Row{{0x31, 0x00, 0x05, 0xBF, 0x21}, 90000}}) {
    EXPECT_EQ(ts_from(row.bytes), row.value);
  }
  // The round trip through stamp() adds values that place bits in different groups, among them one
  // with all 33 bits set.
  for (std::uint64_t v :
       {std::uint64_t{1}, std::uint64_t{126000}, std::uint64_t{0x1FFFFFFFF}, std::uint64_t{0x12345678}}) {
    const Bytes b = stamp(0x2, v);
    EXPECT_EQ(ts_from(std::span<const std::uint8_t, 5>(b.data(), 5)), v);
  }
}

TEST(DemuxPes, OversizePesIsDiscardedAndCounted) {
  struct Row {
    const char* name;
    std::uint16_t pid;
    std::size_t bound;
  };
  for (const Row row : {Row{"video", kVideo, kMaxVideoPes}, Row{"audio", kAudio, kMaxAudioPes}}) {
    SCOPED_TRACE(row.name);
    Feeder f;
    f.programme();
    // A PES of exactly the bound passes.
    const Bytes head = pes(9000, std::nullopt, {});
    Bytes at_bound = head;
    at_bound.resize(row.bound, 0x11);
    f.pes(row.pid, at_bound);
    f.pes(row.pid, pes(12600, std::nullopt, {1}));
    auto units = f.take();
    ASSERT_EQ(units.size(), 1u);
    const std::size_t size =
        row.pid == kVideo ? std::get<Video>(units[0]).data.size() : std::get<Audio>(units[0]).data.size();
    EXPECT_EQ(size, row.bound - head.size());
    EXPECT_EQ(f.demux.oversize_pes(), 0u);

    // One byte more and the PES is dropped whole; the next one is gathered again.
    Bytes over = head;
    // No length is given, so the demux can learn that the PES is too big only while gathering it.
    over.resize(row.bound + 1, 0x22);
    f.pes(row.pid, over);
    EXPECT_EQ(f.take().size(), 1u);  // the one-byte PES before it
    EXPECT_EQ(f.demux.oversize_pes(), 1u);
    f.pes(row.pid, pes(16200, std::nullopt, {2}));
    // This start would have brought the oversize PES out; nothing may come, not even its first
    // part.
    EXPECT_TRUE(f.take().empty());
    auto rest = f.demux.flush();
    ASSERT_EQ(rest.size(), 1u);
    if (row.pid == kVideo) {
      EXPECT_EQ(rest[0], (Es{Video{16200, 16200, {2}}}));
    } else {
      EXPECT_EQ(rest[0], (Es{Audio{16200, {2}}}));
    }
    EXPECT_EQ(f.demux.oversize_pes(), 1u);
  }
}

// ---- SCTE-35 sections ----------------------------------------------------

TEST(DemuxScte, GathersSections) {
  // 3 + 400 bytes and the pointer byte make 404, sent as 184, 184 and 36.
  const Bytes big = scte(0xAB, 400);  // three packets
  const Bytes a = scte(0x01, 20);
  const Bytes b = scte(0x02, 30);

  {
    SCOPED_TRACE("over three packets");
    Feeder f;
    f.programme();
    Bytes first = psi(big);
    f.send({.pid = kScte, .pusi = true, .payload = Bytes(first.begin(), first.begin() + 184)});
    f.send({.pid = kScte, .payload = Bytes(first.begin() + 184, first.begin() + 368)});
    EXPECT_TRUE(f.take().empty());
    f.send({.pid = kScte, .payload = Bytes(first.begin() + 368, first.end())});
    auto units = f.take();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], (Es{Scte{big}}));
  }
  {
    SCOPED_TRACE("two in one packet, then stuffing");
    Feeder f;
    f.programme();
    Bytes payload = psi(a);
    payload.insert(payload.end(), b.begin(), b.end());
    // The pointer byte and the sections of 23 and 33 bytes make 57; 127 bytes of 0xFF follow. A
    // 0xFF where a table_id belongs ends the search, so it does not start a third section.
    payload.resize(184, 0xFF);
    f.send({.pid = kScte, .pusi = true, .payload = payload});
    auto units = f.take();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], (Es{Scte{a}}));
    EXPECT_EQ(units[1], (Es{Scte{b}}));
  }
  {
    SCOPED_TRACE("the pointer field ends the previous section");
    Feeder f;
    f.programme();
    Bytes first = psi(big);
    f.send({.pid = kScte, .pusi = true, .payload = Bytes(first.begin(), first.begin() + 184)});
    f.send({.pid = kScte, .payload = Bytes(first.begin() + 184, first.begin() + 368)});
    const Bytes tail(first.begin() + 368, first.end());
    // The pointer field gives the 36 bytes that still belong to the big section; the new one
    // starts right after them. Dropping the buffer at a unit start would lose the first section.
    Bytes next{static_cast<std::uint8_t>(tail.size())};
    next.insert(next.end(), tail.begin(), tail.end());
    next.insert(next.end(), a.begin(), a.end());
    f.send({.pid = kScte, .pusi = true, .payload = next});
    auto units = f.take();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], (Es{Scte{big}}));
    EXPECT_EQ(units[1], (Es{Scte{a}}));
  }
  {
    SCOPED_TRACE("a section without its start is dropped");
    Feeder f;
    f.programme();
    f.send({.pid = kScte, .payload = a});
    EXPECT_TRUE(f.take().empty());
  }
}

TEST(DemuxScte, BadSectionsEmptyTheBuffer) {
  struct Row {
    const char* name;
    Bytes payload;
  };
  // 4093 is the largest section_length taken. One more empties the buffer instead of waiting for
  // data.
  Bytes too_long = scte(0, 0);
  too_long[1] = 0x3F;  // section_length 4094 (0xFFE)
  too_long[2] = 0xFE;
  Bytes max_len = scte(0, 0);
  max_len[1] = 0x3F;  // section_length 4093: waits for more
  max_len[2] = 0xFD;
  const std::vector<Row> rows = {
      {"section_length 4094", psi(too_long)},
      {"stuffing", psi(Bytes{0xFF, 0xFF, 0xFF, 0xFF})},
      {"fewer than 3 bytes", Bytes{0x00, 0xFC, 0x30}},
      {"pointer past the payload", Bytes{0xB7, 0xFC, 0x30, 0x05}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Feeder f;
    f.programme();
    f.send({.pid = kScte, .pusi = true, .payload = row.payload});
    // Sent without a unit start: bytes like these may only extend a buffered section, and none
    // should be left.
    f.send({.pid = kScte, .payload = scte(0x01, 20)});  // would continue a buffered section
    EXPECT_TRUE(f.take().empty());
  }
  // A section_length of 4093 is taken, and comes out once whole.
  Feeder f;
  f.programme();
  Bytes whole = max_len;
  // 4093 bytes after the three header bytes make 4096.
  whole.resize(4096, 0x5A);
  // The PES splitter is used here simply to cut 4097 bytes into 23 packets with a unit start on
  // the first.
  f.pes(kScte, psi(whole));
  auto units = f.take();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], (Es{Scte{whole}}));
}

// ---- Any byte stream -----------------------------------------------------

// Cuts a byte stream into packets the way the decoder's demux thread does.
std::vector<Es> push_stream(Demux& d, const Bytes& stream) {
  std::vector<Es> out;
  std::size_t at = 0;
  // Fewer than 188 bytes at the end are left out, as they cannot make a packet.
  while (at + 188 <= stream.size()) {
    // After damage the search moves one byte at a time to the next 0x47. It does not look whether
    // another sync byte follows 188 bytes later, so a 0x47 inside a payload can be taken as a
    // packet start; the demux has to endure that.
    if (stream[at] != 0x47) {
      ++at;
      continue;
    }
    for (auto& u : d.push(std::span(stream).subspan(at, 188))) out.push_back(std::move(u));
    at += 188;
  }
  // Without the flush the last open PES of each stream would be missing from the result.
  for (auto& u : d.flush()) out.push_back(std::move(u));
  return out;
}

// Holds what must be true of a unit from any input, however damaged: it is not empty, it stays
// within its bound, video has both timestamps or neither, and a section is exactly as long as its
// own length field says.
void check_unit(const Es& unit) {
  if (const auto* v = std::get_if<Video>(&unit)) {
    EXPECT_FALSE(v->data.empty());
    EXPECT_LE(v->data.size(), kMaxVideoPes);
    EXPECT_EQ(v->pts.has_value(), v->dts.has_value());
  } else if (const auto* a = std::get_if<Audio>(&unit)) {
    EXPECT_FALSE(a->data.empty());
    EXPECT_LE(a->data.size(), kMaxAudioPes);
  } else {
    const auto& s = std::get<Scte>(unit).section;
    // Stops this helper before the next line reads bytes 1 and 2 of a section that is too short.
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.size(), (((s[1] & 0x0F) << 8) | s[2]) + 3u);
  }
}

TEST(DemuxRobustness, GarbageAndDamagedStreams) {
  Bytes stream;
  std::map<std::uint16_t, std::uint8_t> cc;
  auto put = [&](Ts t) {
    // The stored counter runs to 255 before it wraps, which fits the four-bit mask because 256 is
    // a multiple of 16.
    t.cc = cc[t.pid]++ & 0x0F;
    const Bytes p = packet(t);
    stream.insert(stream.end(), p.begin(), p.end());
  };
  put({.pid = 0, .pusi = true, .payload = psi(pat(kPmt))});
  put({.pid = kPmt,
       .pusi = true,
       .payload =
           psi(pmt(kVideo, {{0x1B, kVideo, {}}, {0x0F, kAudio, {}}, {0x86, kScte, registration("CUEI")}}))});
  for (int frame = 0; frame < 20; ++frame) {
    // Payload sizes grow by 37, so the last packet of a frame ends at changing places. The first
    // PES has 1014 bytes and takes six packets.
    const Bytes v = pes(9000 + frame * 3600, std::nullopt, filled(1000 + frame * 37));
    for (std::size_t at = 0; at < v.size(); at += 184) {
      put({.pid = kVideo,
           .pusi = at == 0,
           .payload = Bytes(v.begin() + at, v.begin() + std::min(v.size(), at + 184))});
    }
    put({.pid = kScte, .pusi = true, .payload = psi(scte(static_cast<std::uint8_t>(frame), 25))});
  }
  Demux clean_demux;
  const std::vector<Es> clean = push_stream(clean_demux, stream);
  // 20 video units and 20 sections. The last video PES has no start after it and comes from the
  // flush; the declared audio PID gets no packets.
  EXPECT_EQ(clean.size(), 40u);
  EXPECT_EQ(clean_demux.cc_errors(), 0u);

  // The seed is fixed, and the standard defines this generator's output exactly, so a failing
  // round comes back in the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = stream;
    const int edits = 1 + static_cast<int>(rng() % 40);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % damaged.size();
      // Of 16 equally likely values, 10 overwrite a byte, 3 remove one, 2 insert a false sync byte
      // and 1 cuts the stream off. Removing or inserting shifts what follows and forces a new
      // search for the packet start.
      const auto kind = rng() % 16;
      if (kind < 10) {
        damaged[at] = static_cast<std::uint8_t>(rng());
      } else if (kind < 13) {
        damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (kind < 15) {
        damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), 0x47);
      } else {
        damaged.resize(at);
      }
      // A cut at position 0 leaves nothing, and the next edit would divide by zero in the position
      // modulo.
      if (damaged.empty()) break;
    }
    Demux d;
    for (const auto& u : push_stream(d, damaged)) check_unit(u);
    EXPECT_LE(d.packets(), damaged.size() / 188);
  }
  // Pure noise, and packets of every wrong length.
  Demux d;
  Bytes noise(188 * 2000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // A sync byte every 188 bytes makes sure the noise is cut into exactly 2000 packets and reaches
  // the demux, instead of being skipped in the search.
  for (std::size_t i = 0; i < noise.size(); i += 188) noise[i] = 0x47;
  for (const auto& u : push_stream(d, noise)) check_unit(u);
  EXPECT_EQ(d.packets(), 2000u);
  for (std::size_t n = 0; n < 400; ++n) {
    // Length 188 is the valid one and is passed over without a push; the other lengths from 0 to
    // 399 must give nothing.
    EXPECT_TRUE(n == 188 || d.push(std::span(noise).subspan(0, n)).empty());
  }
}

// ---- Against a real peer -------------------------------------------------

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  std::size_t start = 0;
  // The comparison includes the end, so the last directory, which has no colon after it, is looked
  // at too. An empty entry gives the bare program name, which means the current directory.
  while (start <= dirs.size()) {
    // find returns npos after the last colon; the minimum turns that into the end of the string.
    // Start then becomes size + 1 and ends the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is not reported, so callers must judge by the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

struct Temp {
  std::filesystem::path dir;
  // mkdtemp writes the chosen name into the string it is given. On failure dir stays empty, which
  // tests check before use and the destructor takes as nothing to remove.
  Temp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "demux-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~Temp() {
    // The error code keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

struct Stamped {
  std::optional<std::uint64_t> pts;
  std::optional<std::uint64_t> dts;
  bool operator==(const Stamped&) const = default;
};

// GoogleTest finds this by argument lookup and uses it to show timestamps in a failed comparison;
// a dash stands for none.
void PrintTo(const Stamped& s, std::ostream* os) {
  *os << "{" << (s.pts ? std::to_string(*s.pts) : "-") << ", " << (s.dts ? std::to_string(*s.dts) : "-")
      << "}";
}

// The ADTS frames of one audio PES, each with its PTS: the PES's PTS for the
// first, then one frame duration (1024 samples) further for each next one.
std::vector<Stamped> adts_frames(const Audio& a) {
  static constexpr std::array<std::uint32_t, 13> kRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                        22050, 16000, 12000, 11025, 8000,  7350};
  std::vector<Stamped> out;
  std::size_t at = 0;
  std::uint64_t k = 0;
  while (at + 7 <= a.data.size()) {
    const std::uint8_t* h = &a.data[at];
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1] & 0xF0, 0xF0);
    const std::size_t index = (h[2] >> 2) & 0x0F;
    // The 13-bit frame length is spread over three bytes and includes the header, so adding it
    // leads to the next frame.
    const std::size_t length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    // A rate index outside the table cannot be used, and a length of 0 would keep the loop at the
    // same place for ever.
    if (index >= kRates.size() || length < 7) {
      ADD_FAILURE() << "bad ADTS header";
      break;
    }
    std::optional<std::uint64_t> pts;
    // Computed from the frame count instead of adding a rounded duration, so rounding does not
    // build up. At 44100 Hz the third frame is 4179 ticks on, while adding 2089 twice would give
    // 4178. At 48000 Hz a frame is exactly 1920.
    if (a.pts) pts = *a.pts + k * 1024 * 90000 / kRates[index];
    out.push_back({pts, std::nullopt});
    at += length;
    ++k;
  }
  // Frames must fill the PES exactly; a remainder would mean that one was cut or that the demux
  // lost bytes.
  EXPECT_EQ(at, a.data.size());
  return out;
}

std::optional<std::uint64_t> stamp_of(const json::Value& packet, const char* key) {
  const auto it = packet.find(key);
  // A packet without this timestamp, or with a value that is not an integer, counts as having
  // none.
  if (it == packet.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::uint64_t>();
}

TEST(DemuxPeer, MatchesFfprobeOnAnFfmpegStream) {
  if (!on_path("ffmpeg") || !on_path("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe not installed";
  struct Row {
    const char* encoder;
    const char* codec;
    const char* seconds;
  };
  for (const Row row : {Row{"libx264 -pix_fmt yuv420p", "H.264", "2"},
                        Row{"libx265 -pix_fmt yuv420p -x265-params log-level=error", "HEVC", "1"}}) {
    SCOPED_TRACE(row.codec);
    Temp temp;
    ASSERT_FALSE(temp.dir.empty());
    const std::string file = (temp.dir / "peer.ts").string();
    const std::string make =
        std::string(
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 ") +
        "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t " + row.seconds + " -c:v " + row.encoder +
        " -c:a aac -f mpegts '" + file + "'";
    // The file name stands in quotes in the command, and a failed ffmpeg run ends the test here
    // with the command shown.
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const auto probe = json::parse(run("ffprobe -v error -show_packets -of json '" + file + "'"));
    ASSERT_TRUE(probe.ok());

    std::vector<Stamped> probe_video, probe_audio;
    for (const auto& p : probe->at("packets")) {
      const std::string type = p.value("codec_type", "");
      if (type == "video") probe_video.push_back({stamp_of(p, "pts"), stamp_of(p, "dts")});
      // Audio units carry no DTS, so the one ffprobe may report is left out to keep the lists
      // comparable.
      if (type == "audio") probe_audio.push_back({stamp_of(p, "pts"), std::nullopt});
    }

    std::ifstream in(file, std::ios::binary);
    const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Demux d;
    std::vector<Stamped> video, audio;
    for (const auto& unit : push_stream(d, stream)) {
      check_unit(unit);
      if (const auto* v = std::get_if<Video>(&unit)) {
        video.push_back({v->pts, v->dts});
        ASSERT_GE(v->data.size(), 4u);  // Annex B: a start code first
        EXPECT_EQ(v->data[0], 0);
        EXPECT_EQ(v->data[1], 0);
      } else if (const auto* a = std::get_if<Audio>(&unit)) {
        // ffprobe lists single AAC frames, while one PES may hold several, so each PES is split
        // before the comparison.
        for (const auto& frame : adts_frames(*a)) audio.push_back(frame);
      }
    }
    // Two empty lists would be equal too; these minimums make sure there was something to compare.
    EXPECT_GT(video.size(), 10u);
    EXPECT_GT(audio.size(), 10u);
    EXPECT_EQ(video, probe_video);
    EXPECT_EQ(audio, probe_audio);

    EXPECT_TRUE(d.have_pmt());
    EXPECT_EQ(d.info().video_codec, row.codec);
    EXPECT_EQ(d.info().audio_codec, "AAC");
    EXPECT_NE(d.info().video_pid, 0);
    EXPECT_NE(d.info().audio_pid, 0);
    EXPECT_EQ(d.info().pcr_pid, d.info().video_pid);
    EXPECT_EQ(d.info().scte35_pid, 0);
    EXPECT_TRUE(d.info().unsupported.empty());
    EXPECT_EQ(d.packets(), stream.size() / 188);
    EXPECT_EQ(d.cc_errors(), 0u);
    EXPECT_GT(d.pcr_count(), 0u);
    EXPECT_EQ(d.oversize_pes(), 0u);
  }
}

// One flipped bit in the sections of about one PAT/PMT packet in ten of an
// ffmpeg stream changes nothing that comes out: each such section is
// counted and ignored while the last good tables stay.
TEST(DemuxPeer, FlippedBitsInPatAndPmtLoseNothing) {
  if (!on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  Temp temp;
  ASSERT_FALSE(temp.dir.empty());
  const std::string file = (temp.dir / "peer.ts").string();
  const std::string make =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
      "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac "
      "-mpegts_flags resend_headers -f mpegts '" + file + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::ifstream in(file, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  Demux clean_demux;
  const std::vector<Es> clean = push_stream(clean_demux, stream);
  // Proves that the undamaged stream gives enough units for the comparison at the end to mean
  // something.
  ASSERT_GT(clean.size(), 200u);
  const std::uint16_t pmt_pid = clean_demux.info().pmt_pid;

  // Flip one bit inside the section of every tenth PAT or PMT packet after
  // the first two.
  Bytes damaged = stream;
  std::size_t tables = 0;
  std::size_t flipped = 0;
  std::mt19937 rng(11);
  for (std::size_t at = 0; at + 188 <= damaged.size(); at += 188) {
    std::uint8_t* p = &damaged[at];
    const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    // Takes just packets with a unit start and a payload but no adaptation field. Byte 4 is then
    // the pointer field, which the section offset below relies on.
    if ((pid != 0 && pid != pmt_pid) || (p[1] & 0x40) == 0 || (p[3] & 0x30) != 0x10) continue;
    // The first two tables stay whole so that the demux has good ones to fall back on. The count
    // has already been raised when the second test reads it, so the 10th, 20th and 30th tables are
    // hit.
    if (tables++ < 2 || tables % 10 != 0) continue;
    const std::size_t section = 5 + p[4];  // after the pointer field
    const std::size_t length = (((p[section + 1] & 0x0F) << 8) | p[section + 2]) + 3;
    // The section must lie wholly in this packet, or the flip could fall into the next one.
    ASSERT_LE(section + length, 188u);
    // The bit may fall anywhere from the table_id to the CRC. A CRC-32 detects any single flipped
    // bit, so the error count can be compared exactly with the number of flips.
    p[section + rng() % length] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    ++flipped;
  }
  ASSERT_GT(tables, 100u);
  ASSERT_GT(flipped, 10u);

  Demux d;
  const std::vector<Es> units = push_stream(d, damaged);
  EXPECT_EQ(d.crc_errors(), flipped);
  EXPECT_EQ(d.info(), clean_demux.info());
  // Checked first, so that a lost or extra unit shows up as a number before the contents are
  // compared.
  ASSERT_EQ(units.size(), clean.size());
  EXPECT_TRUE(units == clean);
}

}  // namespace
}  // namespace quorvel::demux
