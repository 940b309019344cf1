/*
 * Checks the transport stream muxer at three depths: table sections byte by byte, packets and PES
 * headers field by field, and a whole stream read back by ffprobe. A Muxer keeps one continuity
 * counter per PID and carries it from call to call, so counts start at 0 only on a fresh one. The
 * last test encodes media with ffmpeg, cuts it into access units and ADTS frames, and interleaves
 * the muxed packets with tables and PCR packets. It needs the ffmpeg and ffprobe commands.
 */
#include "media/ts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "media/pacer.hpp"
#include "support/ts_check.hpp"

namespace quorvel::ts {
namespace {

using ::testing::ElementsAreArray;

Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::uint16_t pid_of(const std::uint8_t* p) { return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

TEST(Tables, DefaultPatAndPmtBytes) {
  Muxer mux{TsConfig{}};
  // The section length 0x00D counts the 13 bytes after itself, CRC included, so the section has
  // 16. The entry maps program 1 to PID 0x1000, stored as 0xF0 0x00 because the three reserved
  // bits above a PID are set.
  EXPECT_THAT(mux.pat(), ElementsAreArray(hex({0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00,
                                                0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2})));
  EXPECT_THAT(mux.pmt(), ElementsAreArray(hex({0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                                                0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F,
                                                0xE1, 0x01, 0xF0, 0x00, 0x2F, 0x44, 0xB9, 0x9B})));
  // Running the CRC over a section together with its stored CRC leaves 0, so any wrong byte in the
  // section shows here.
  EXPECT_EQ(crc32_mpeg2(mux.pat()), 0u);
  EXPECT_EQ(crc32_mpeg2(mux.sdt()), 0u);
}

TEST(Tables, Scte35StreamCarriesTheCueiRegistration) {
  TsConfig cfg;
  cfg.scte35_pid = 500;
  Muxer with{cfg};
  Muxer without{TsConfig{}};
  const Bytes& pmt = with.pmt();
  // Six bytes are the registration descriptor in the program info loop; eleven are the stream
  // entry, made of a five-byte header and the same descriptor again.
  ASSERT_EQ(pmt.size(), without.pmt().size() + 6 + 11);
  // The program info loop holds the registration too, where SCTE 35 and
  // ffmpeg look for it.
  EXPECT_THAT(Bytes(pmt.begin() + 10, pmt.begin() + 18),
              ElementsAreArray(hex({0xF0, 0x06, 0x05, 0x04, 'C', 'U', 'E', 'I'})));
  EXPECT_EQ(without.pmt()[10], 0xF0);  // without a cue stream it stays empty
  EXPECT_EQ(without.pmt()[11], 0x00);
  // The new entry sits after the audio entry, before the CRC.
  const Bytes entry(pmt.end() - 4 - 11, pmt.end() - 4);
  EXPECT_THAT(entry, ElementsAreArray(hex({0x86, 0xE1, 0xF4, 0xF0, 0x06, 0x05, 0x04, 'C', 'U', 'E', 'I'})));
  EXPECT_EQ(crc32_mpeg2(pmt), 0u);
}

TEST(Tables, SdtNamesAreAsciiAndAtMost32Characters) {
  struct Row {
    std::string in, out;
  };
  // Bytes outside ASCII are dropped, not replaced, so a name made only of them becomes empty. The
  // second literal is split because a hex escape takes in every hex digit after it, and the d of
  // "dio" would join 0xA4.
  const Row rows[] = {
      {std::string(40, 'x') + "", std::string(32, 'x')},
      {"Caf\xC3\xA9 R\xC3\xA4" "dio 1", "Caf Rdio 1"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
      {"quorvel", "quorvel"},
  };
  for (const Row& row : rows) EXPECT_EQ(truncate(row.in), row.out) << row.in;

  TsConfig cfg;
  cfg.service_name = "Radio \xC3\xA9t\xC3\xA9";
  cfg.provider_name = "Prov";
  Muxer mux{cfg};
  const Bytes& sdt = mux.sdt();
  EXPECT_EQ(sdt[0], 0x42);
  // body: onid(2) reserved(1) service_id(2) flags(1) status+length(2), descriptor
  const std::size_t d = 8 + 8;
  EXPECT_EQ(sdt[d], 0x48);
  // Service type, two length bytes and both names make 3 + 4 + 7. The name counts 7 because the
  // accented letters are gone, leaving "Radio", a space and "t". The loop length further down adds
  // the two-byte descriptor header.
  EXPECT_EQ(sdt[d + 1], 4 + 7 + 3);
  EXPECT_EQ(sdt[d + 2], 0x01);
  EXPECT_EQ(sdt[d + 3], 4);
  EXPECT_EQ(std::string(sdt.begin() + d + 4, sdt.begin() + d + 8), "Prov");
  EXPECT_EQ(sdt[d + 8], 7);
  EXPECT_EQ(std::string(sdt.begin() + d + 9, sdt.begin() + d + 16), "Radio t");
  EXPECT_EQ(sdt[14], 0x80);  // running, loop length high bits
  EXPECT_EQ(sdt[15], 4 + 7 + 3 + 2);
}

TEST(Packets, TablesAdvanceTheirCountersAndFillWithStuffing) {
  Muxer mux{TsConfig{}};
  for (int i = 0; i < 17; ++i) {
    const Bytes psi = mux.psi_packets();
    ASSERT_EQ(psi.size(), 3 * kPacketSize);
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* p = psi.data() + k * kPacketSize;
      // The three PIDs count separately but advance together, and round 17 shows the wrap from 15
      // to 0. The 0x10 means payload without an adaptation field: tables are filled up with 0xFF
      // after the section instead.
      EXPECT_EQ(p[3], 0x10 | (i % 16));
      EXPECT_EQ(p[1] & 0x40, 0x40);
      EXPECT_EQ(p[4], 0x00);  // pointer_field
    }
    EXPECT_EQ(pid_of(psi.data()), kPatPid);
    EXPECT_EQ(pid_of(psi.data() + kPacketSize), 0x1000);
    EXPECT_EQ(pid_of(psi.data() + 2 * kPacketSize), kSdtPid);
    EXPECT_EQ(psi[kPacketSize - 1], 0xFF);
  }
}

TEST(Packets, AccessUnitDelimiter) {
  struct Row {
    const char* name;
    std::uint8_t stream_type;
    Bytes unit;
    Bytes expected_prefix;  // what the PES payload starts with
  };
  const Bytes h264_aud = hex({0, 0, 0, 1, 0x09, 0xF0});
  const Bytes hevc_aud = hex({0, 0, 0, 1, 0x46, 0x01, 0x50});
  // A delimiter has type 9 in H.264 (0x09) and type 35 in HEVC, where the type sits one bit higher
  // (0x46 >> 1). In the last row 0x09 >> 1 is 4 under HEVC, so a delimiter is still put in front.
  const Row rows[] = {
      {"H.264 with delimiter", kStreamTypeH264, hex({0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65}),
       hex({0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65})},
      {"H.264 three-byte start", kStreamTypeH264, hex({0, 0, 1, 0x09, 0x10}), hex({0, 0, 1, 0x09, 0x10})},
      {"H.264 IDR", kStreamTypeH264, hex({0, 0, 0, 1, 0x65, 0x88}), hex({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65})},
      {"start code only", kStreamTypeH264, hex({0, 0, 0, 1}), hex({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1})},
      {"three bytes", kStreamTypeH264, hex({0, 0, 1}), hex({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1})},
      {"no start code", kStreamTypeH264, hex({0x65, 1, 2, 3}), hex({0, 0, 0, 1, 0x09, 0xF0, 0x65})},
      {"HEVC with delimiter", kStreamTypeHevc, hex({0, 0, 1, 0x46, 0x01, 0x50}), hex({0, 0, 1, 0x46, 0x01, 0x50})},
      {"HEVC IDR", kStreamTypeHevc, hex({0, 0, 0, 1, 0x26, 0x01}), hex({0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x26})},
      {"H.264 delimiter under HEVC", kStreamTypeHevc, hex({0, 0, 0, 1, 0x09, 0xF0}), hex({0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x09})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TsConfig cfg;
    cfg.video_stream_type = row.stream_type;
    Muxer mux{cfg};
    const Packets out = mux.video(row.unit, 900, 900, false);
    ASSERT_EQ(out.data.size(), kPacketSize);
    // One packet with an adaptation field: find the PES start after it.
    const std::size_t pes = 4 + 1 + out.data[4];
    ASSERT_EQ(out.data[pes + 3], 0xE0);
    const std::size_t payload = pes + 9 + out.data[pes + 8];
    const Bytes got(out.data.begin() + payload, out.data.begin() + payload + row.expected_prefix.size());
    EXPECT_THAT(got, ElementsAreArray(row.expected_prefix));
    // True when the unit already starts with the expected bytes, so nothing was inserted. The size
    // test must come first: the subtraction below would wrap for a prefix longer than the unit, as
    // in the rows that gain a delimiter.
    const bool kept = row.expected_prefix.size() <= row.unit.size() &&
                      std::equal(row.unit.begin(), row.unit.end() - (row.unit.size() - row.expected_prefix.size()),
                                 row.expected_prefix.begin());
    const std::size_t added = kept ? 0 : (row.stream_type == kStreamTypeHevc ? 7 : 6);
    EXPECT_EQ(kPacketSize - payload, row.unit.size() + added);
  }
}

TEST(Packets, PesSizesAndAdaptationFields) {
  struct Row {
    std::size_t pes_size;
    bool random_access;
    std::size_t packets;
    int first_af_length;  // adaptation_field_length of the first packet, -1: none
    int last_af_length;
  };
  // A packet has 184 bytes after its header, and a field takes at least two of them here, length
  // and flags. A PES of 183 bytes cannot fill a gap of one, so it spills into a second packet.
  const Row rows[] = {
      {183, false, 2, 1, 182},   // 182 bytes, then 1 byte behind a 183-byte field
      {182, false, 1, 1, 1},     // exactly one packet, 2-byte field
      {181, false, 1, 2, 2},     // 3-byte field, one stuffing byte
      {184, false, 1, -1, -1},   // a whole payload, no field
      {1000, true, 6, 1, 101},  // 182 + 4 × 184, then 82 bytes behind 102
      {368, false, 2, -1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pes_size);
    Muxer mux{TsConfig{}};
    Bytes pes(row.pes_size);
    // Neighbouring bytes differ by 7 and bytes 184 apart by 8, so a payload that is lost, repeated
    // or swapped shows in the comparison below.
    for (std::size_t i = 0; i < pes.size(); ++i) pes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes out;
    mux.pes_packets(0x100, pes, row.random_access, out);
    ASSERT_EQ(out.size(), row.packets * kPacketSize);
    const auto af_length = [&](std::size_t k) {
      const std::uint8_t* p = out.data() + k * kPacketSize;
      return (p[3] & 0x20) != 0 ? int{p[4]} : -1;
    };
    EXPECT_EQ(af_length(0), row.first_af_length);
    EXPECT_EQ(af_length(row.packets - 1), row.last_af_length);
    // First packet: unit start; flags carry random access only when asked.
    EXPECT_EQ(out[1] & 0x40, 0x40);
    if (row.first_af_length >= 1) {
      EXPECT_EQ(out[5], row.random_access ? 0x40 : 0x00);
    }
    // Reassembled payload equals the PES, counters run 0, 1, 2, ...
    Bytes back;
    for (std::size_t k = 0; k < row.packets; ++k) {
      const std::uint8_t* p = out.data() + k * kPacketSize;
      EXPECT_EQ(p[3] & 0x0F, static_cast<int>(k));
      if (k > 0) {
        EXPECT_EQ(p[1] & 0x40, 0);
      }
      const std::size_t start = (p[3] & 0x20) != 0 ? 5 + p[4] : 4;
      // The field length does not count its own byte, hence 5 + p[4]. Flags sit at index 5, so
      // stuffing starts at 6; without a field both bounds are 4 and nothing is checked.
      for (std::size_t i = (p[3] & 0x20) != 0 ? 6 : 4; i < start; ++i) EXPECT_EQ(p[i], 0xFF);
      back.insert(back.end(), p + start, p + kPacketSize);
    }
    EXPECT_EQ(back, pes);
  }
  Muxer mux{TsConfig{}};
  Bytes out;
  mux.pes_packets(0x100, {}, true, out);
  EXPECT_TRUE(out.empty());
}

TEST(Packets, KeyFrameFlagAndPesLengths) {
  Muxer mux{TsConfig{}};
  Bytes unit(5000, 0x11);
  unit[0] = 0;
  unit[1] = 0;
  unit[2] = 0;
  unit[3] = 1;
  unit[4] = 0x65;
  const Packets key = mux.video(unit, 324'003'600, 324'000'000, true);
  EXPECT_TRUE(key.video);
  EXPECT_TRUE(key.keyframe);
  // Packets are timed by the DTS, not by the PTS, which is 3600 ticks or 40 ms later here.
  EXPECT_EQ(key.time_90k, 324'000'000u);
  EXPECT_EQ(key.data[3] & 0x30, 0x30);
  EXPECT_EQ(key.data[4], 1);
  EXPECT_EQ(key.data[5], 0x40);
  // Video PES: length 0, aligned, PTS and DTS.
  const std::uint8_t* pes = key.data.data() + 6;
  EXPECT_EQ(pes[4], 0);
  EXPECT_EQ(pes[5], 0);
  EXPECT_EQ(pes[6], 0x84);
  EXPECT_EQ(pes[7], 0xC0);
  // Two timestamps of five bytes each. Their top four bits tell them apart: 3 is a PTS with a DTS
  // after it, 1 is that DTS, and 2 is a PTS alone, as in the audio below.
  EXPECT_EQ(pes[8], 10);
  EXPECT_EQ(pes[9] >> 4, 0x3);
  EXPECT_EQ(pes[14] >> 4, 0x1);

  const Bytes adts(300, 0x22);
  const Packets audio = mux.audio(adts, 324'000'000);
  EXPECT_FALSE(audio.video);
  EXPECT_EQ(pid_of(audio.data.data()), 0x101);
  const std::uint8_t* a = audio.data.data() + 4;  // 308 bytes: no field in the first packet
  EXPECT_EQ(a[3], 0xC0);
  // The length counts what follows the length field: three header bytes, five of PTS and the 300
  // of the frame.
  EXPECT_EQ((a[4] << 8) | a[5], 300 + 8);
  EXPECT_EQ(a[6], 0x80);
  EXPECT_EQ(a[7], 0x80);
  EXPECT_EQ(a[8], 5);
  EXPECT_EQ(a[9] >> 4, 0x2);

  // Above 65535 bytes an audio PES has length 0.
  const Bytes big = pes_packet(0xC0, Bytes(70'000), 0, std::nullopt, false, false);
  EXPECT_EQ(big[4], 0);
  EXPECT_EQ(big[5], 0);
}

TEST(Packets, TimestampsWrapModulo33Bits) {
  Bytes a, b;
  push_timestamp(a, 0x2, (std::uint64_t{1} << 33) + 12345);
  push_timestamp(b, 0x2, 12345);
  EXPECT_EQ(a, b);
  Bytes t;
  push_timestamp(t, 0x2, (std::uint64_t{1} << 33) - 1);
  // All 33 bits are 1. They are split into 3, 15 and 15 with a marker bit of 1 after each part, so
  // only the prefix 2 stands out.
  EXPECT_THAT(t, ElementsAreArray(hex({0x2F, 0xFF, 0xFF, 0xFF, 0xFF})));
}

TEST(Packets, Scte35NeedsItsPidAndOnePacket) {
  TsConfig cfg;
  cfg.scte35_pid = 500;
  Muxer mux{cfg};
  // The pointer field takes one of the 184 payload bytes, so 183 is the largest section that fits;
  // a longer one is refused, not split.
  EXPECT_FALSE(mux.scte35(Bytes(184, 0xFC), 1).has_value());
  const auto one = mux.scte35(Bytes(183, 0xFC), 77);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->data.size(), kPacketSize);
  EXPECT_EQ(pid_of(one->data.data()), 500);
  EXPECT_EQ(one->time_90k, 77u);
  EXPECT_FALSE(one->video);
  Muxer none{TsConfig{}};
  EXPECT_FALSE(none.scte35(Bytes(20, 0xFC), 1).has_value());
}

// ---- A real reader: ffmpeg makes the media, we mux, ffprobe reads. ----

class FfprobeReadsOurStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel_ts_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

// Access units of an Annex B stream whose units each begin with a delimiter.
std::vector<Bytes> split_access_units(const Bytes& es) {
  std::vector<std::size_t> starts;
  // Only four-byte start codes match, and i + 4 keeps the type byte in range. Bytes before the
  // first delimiter belong to no unit and are dropped.
  for (std::size_t i = 0; i + 4 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    out.emplace_back(es.begin() + starts[k], es.begin() + end);
  }
  return out;
}

bool has_idr(const Bytes& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  return false;
}

std::vector<Bytes> split_adts(const Bytes& aac) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos + 7 <= aac.size() && aac[pos] == 0xFF && (aac[pos + 1] & 0xF0) == 0xF0) {
    const std::size_t length = ((aac[pos + 3] & 0x03) << 11) | (aac[pos + 4] << 3) | (aac[pos + 5] >> 5);
    // The length includes the header, which has at least 7 bytes. A length of 0 would leave pos
    // where it is and loop for ever.
    if (length < 7 || pos + length > aac.size()) break;
    out.emplace_back(aac.begin() + pos, aac.begin() + pos + length);
    pos += length;
  }
  return out;
}

TEST_F(FfprobeReadsOurStream, ProgramPidsNamesFramesAndContinuity) {
  const auto h264 = dir_ / "v.h264";
  const auto aac = dir_ / "a.aac";
  int rc = -1;
  // aud=1 writes the delimiters that split_access_units cuts on. Without B-frames PTS equals DTS,
  // so the loop below can pass one time for both.
  test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -frames:v 50 "
                    "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 25 -x264-params aud=1 -f h264 '" +
                        h264.string() + "' 2>&1",
                    &rc);
  ASSERT_EQ(rc, 0);
  test::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
                    "-c:a aac -b:a 128k -f adts '" + aac.string() + "' 2>&1",
                    &rc);
  ASSERT_EQ(rc, 0);
  const auto units = split_access_units(read_file(h264));
  const auto frames = split_adts(read_file(aac));
  ASSERT_EQ(units.size(), 50u);
  ASSERT_GT(frames.size(), 80u);

  TsConfig cfg;
  cfg.service_name = "Test Service";
  cfg.provider_name = "Test Provider";
  // Three muxers can feed one stream because each writes different PIDs, and continuity only has
  // to hold within a PID.
  Muxer video_mux{cfg};
  Muxer audio_mux{cfg};
  Muxer table_mux{cfg};
  Bytes stream = table_mux.psi_packets();
  constexpr std::uint64_t kStart = 324'000'000;
  constexpr std::uint64_t kDelay = 400 * 90;
  // A packet without payload repeats the counter of the packet before it on its PID. The first PCR
  // packet comes ahead of video packet 0, so it takes 15.
  std::uint8_t video_cc = 15;
  std::size_t a = 0;
  for (std::size_t v = 0; v < units.size(); ++v) {
    const std::uint64_t dts = kStart + v * 3600;
    if (v % 5 == 0) {
      const Bytes tables = table_mux.pat_pmt_packets();
      stream.insert(stream.end(), tables.begin(), tables.end());
    }
    // The PCR counts at 27 MHz, hence the factor 300, and runs 400 ms behind the DTS so that a
    // picture arrives before it is due.
    const auto pcr = pacer::pcr_packet(cfg.video_pid, video_cc, (dts - kDelay) * 300, false);
    stream.insert(stream.end(), pcr.begin(), pcr.end());
    const Packets vp = video_mux.video(units[v], dts, dts, has_idr(units[v]));
    video_cc = vp.data[vp.data.size() - kPacketSize + 3] & 0x0F;
    stream.insert(stream.end(), vp.data.begin(), vp.data.end());
    // An AAC frame of 1024 samples lasts 1920 ticks, a picture 3600. Frames that start before the
    // next picture go in now: 0 and 1920 after the first picture, 3840 and 5760 after the second.
    while (a < frames.size() && kStart + a * 1920 < dts + 3600) {
      const Packets ap = audio_mux.audio(frames[a], kStart + a * 1920);
      stream.insert(stream.end(), ap.data.begin(), ap.data.end());
      ++a;
    }
  }
  const auto ts_path = dir_ / "out.ts";
  {
    // The inner block closes the file, and so flushes it, before ffprobe opens it.
    std::ofstream out(ts_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  test::TsCheck check;
  check.push_all(stream.data(), stream.size());
  EXPECT_EQ(check.cc_errors, 0u);

  const std::string json_text = test::run(
      "timeout 60 ffprobe -v quiet -show_programs -show_streams -count_frames -of json '" +
          ts_path.string() + "'",
      &rc);
  ASSERT_EQ(rc, 0) << json_text;
  const auto doc = nlohmann::json::parse(json_text);
  ASSERT_EQ(doc["programs"].size(), 1u);
  const auto& program = doc["programs"][0];
  EXPECT_EQ(program["program_id"], 1);
  EXPECT_EQ(program["pmt_pid"], 0x1000);
  EXPECT_EQ(program["pcr_pid"], 0x100);
  EXPECT_EQ(program["tags"]["service_name"], "Test Service");
  EXPECT_EQ(program["tags"]["service_provider"], "Test Provider");
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& s : doc["streams"]) by_id[s["id"].get<std::string>()] = s;
  ASSERT_EQ(by_id.count("0x100"), 1u);
  ASSERT_EQ(by_id.count("0x101"), 1u);
  EXPECT_EQ(by_id["0x100"]["codec_name"], "h264");
  EXPECT_EQ(by_id["0x100"]["nb_read_frames"], "50");
  EXPECT_EQ(by_id["0x101"]["codec_name"], "aac");
  // Compared with a and not frames.size(), since a frame that starts after the last picture's time
  // is not muxed.
  EXPECT_EQ(by_id["0x101"]["nb_read_frames"], std::to_string(a));

  // ffmpeg's demuxer reports continuity errors at debug level only.
  const std::string log = test::run(
      "timeout 60 ffprobe -loglevel debug -show_packets -of compact '" + ts_path.string() +
      "' 2>&1 >/dev/null | grep -c 'Continuity check failed'");
  // grep -c prints the count and exits with 1 when it is 0, so the printed number is tested and
  // not the exit code.
  EXPECT_EQ(std::atoi(log.c_str()), 0) << log;
}

}  // namespace
}  // namespace quorvel::ts
