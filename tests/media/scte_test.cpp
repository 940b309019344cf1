/*
 * Checks the conversion between splice requests, SCTE-104 messages, the VANC XML that carries them
 * and SCTE-35 sections, with most inputs written out byte by byte so that layout errors show.
 * Small builders make requests, message headers and operations, and tables of rows feed them to
 * the decoders. Cue ties the formats together: it is made from an operator's request, a received
 * SCTE-104 message or a received section, and gives back XML, a section, a description or a key.
 * Sections edited or built by hand must have their CRC renewed before parsing, because the reader
 * rejects a section whose CRC is wrong.
 */
#include "media/scte.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/ts.hpp"

namespace quorvel::scte {
namespace {

using ::testing::ElementsAreArray;
using State = Info104::State;

// Takes ints so that byte values, character literals and computed values can stand in one list
// without narrowing errors. Each is cut to its low 8 bits, so a value above 255 loses its upper
// part silently.
Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Replaces the last four bytes, whatever they hold, with the CRC of all the bytes before them. A
// section built by hand therefore needs four filler bytes at its end. It must hold at least four
// bytes, or size() - 4 wraps round.
void fix_crc(Bytes& section) {
  section.resize(section.size() - 4);
  const std::uint32_t crc = ts::crc32_mpeg2(section);
  // The most significant byte goes first. In that order the CRC taken over the whole section, its
  // own CRC included, comes to 0, which the tests use as a check.
  for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// The defaults give event 7 with a pre-roll of 4000 ms and a break of 300 tenths, or 30 s. Fields
// not named here keep the defaults of SpliceRequest, and tests that compare whole requests rely on
// that.
SpliceRequest request(SpliceType type, std::uint32_t event = 7, std::uint16_t pre_roll = 4000,
                      std::uint16_t break_tenths = 300) {
  SpliceRequest r;
  r.splice_type = type;
  r.event_id = event;
  r.pre_roll_ms = pre_roll;
  r.break_tenths = break_tenths;
  return r;
}

// ---- SCTE-104 ----

TEST(Scte104, ExampleMessageBytesAndRoundTrip) {
  const SpliceRequest r = request(SpliceType::start_normal);
  const Bytes m = encode_104_mom(r, 0x105);
  // The size 0x001E is 30 bytes, and only the low byte of message number 0x105 is kept, as 05.
  // After time type 0 and one operation come operation 0x0101 with 0x000E = 14 data bytes: splice
  // type 1, event 7, program 0, pre-roll 0x0FA0 = 4000, break 0x012C = 300, two avail bytes and
  // auto_return 1.
  EXPECT_THAT(m, ElementsAreArray(hex({0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                                       0x00, 0x01, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x00, 0x00, 0x00,
                                       0x07, 0x00, 0x00, 0x0F, 0xA0, 0x01, 0x2C, 0x00, 0x00, 0x01})));
  const Info104 info = decode_104(m);
  EXPECT_EQ(info.state, State::request);
  EXPECT_EQ(info.request, r);
  EXPECT_EQ(info.num_ops, 1);
  EXPECT_EQ(info.time_type, 0);
  EXPECT_TRUE(info.multiple);

  // The enumerators run from 0 to 4 while the message holds 1 to 5, so all five are sent through
  // to check the shift both ways. The event id has four different bytes, which exposes a wrong
  // byte order, and 65535 is the largest break the 16-bit field can hold.
  for (int t = 0; t < 5; ++t) {
    SpliceRequest other = request(static_cast<SpliceType>(t), 0xDEADBEEF, 1234, 65535);
    other.unique_program_id = 0xABCD;
    other.avail_num = 3;
    other.avails_expected = 9;
    other.auto_return = false;
    EXPECT_EQ(decode_104(encode_104_mom(other, t)).request, other);
  }
}

// A multiple_operation_message header with `time_type` and its timestamp.
Bytes mom_header(int time_type, int num_ops) {
  // The size field, bytes 2 and 3, stays 0. Rows built on this header still decode to a request,
  // so they do not depend on a matching size.
  Bytes m = hex({0xFF, 0xFF, 0x00, 0x00, 0, 0, 1, 0, 0, 0, time_type});
  // Bytes of timestamp behind each time type: none for 0, six for UTC, four for VITC and two for
  // GPI. They move num_ops, which sits at 11 without a time and at 11 + 6 = 17 behind a UTC time.
  static const int kTimestamp[] = {0, 6, 4, 2};
  if (time_type <= 3) m.insert(m.end(), kTimestamp[time_type], 0);
  m.push_back(static_cast<std::uint8_t>(num_ops));
  return m;
}

// Builds a splice operation of 4 header and 14 data bytes, with a pre-roll of 4000 ms and a break
// of 0x64 = 100 tenths, or 10 s. type_byte is the value in the message, one above the enumerator.
// Only the low byte of event is stored, so use ids up to 255.
Bytes splice_op(int type_byte, std::uint32_t event) {
  Bytes op = hex({0x01, 0x01, 0x00, 0x0E, type_byte, 0, 0, 0, static_cast<int>(event), 0, 0, 0x0F,
                  0xA0, 0x00, 0x64, 0, 0, 1});
  return op;
}

TEST(Scte104, DecodeCases) {
  struct Row {
    const char* name;
    Bytes message;
    State state;
    std::uint32_t event_id;
    std::uint8_t num_ops;
    std::uint8_t time_type;
  };
  // For rows expected to be invalid the three numbers are fillers, since the loop stops after
  // comparing the state. The event id 1 in the no_request rows is the default of SpliceRequest,
  // not something read from the message.
  std::vector<Row> rows;
  {
    Bytes m = mom_header(1, 1);
    const Bytes op = splice_op(1, 9);
    m.insert(m.end(), op.begin(), op.end());
    EXPECT_EQ(m[17], 1);  // num_ops sits at 17 behind a UTC time
    rows.push_back({"UTC time", m, State::request, 9, 1, 1});
  }
  {
    Bytes m = mom_header(3, 1);
    const Bytes op = splice_op(3, 4);
    m.insert(m.end(), op.begin(), op.end());
    rows.push_back({"GPI time", m, State::request, 4, 1, 3});
  }
  rows.push_back({"time type 4", mom_header(4, 1), State::invalid, 0, 0, 0});
  {
    Bytes m = mom_header(0, 2);
    // Splice type 0 lies below the valid range of 1 to 5. The decoder has to step over that
    // operation and take the next one, giving event 6, while num_ops still reports both.
    const Bytes bad = splice_op(0, 5), good = splice_op(2, 6);
    m.insert(m.end(), bad.begin(), bad.end());
    m.insert(m.end(), good.begin(), good.end());
    rows.push_back({"second operation usable", m, State::request, 6, 2, 0});
  }
  {
    Bytes m = mom_header(0, 1);
    // Operation 0x0100 with two data bytes is well formed but is no splice request, so the message
    // is valid and yields no_request.
    const Bytes other = hex({0x01, 0x00, 0x00, 0x02, 0xAA, 0xBB});
    m.insert(m.end(), other.begin(), other.end());
    rows.push_back({"only init_request", m, State::no_request, 1, 1, 0});
  }
  {
    Bytes m = mom_header(0, 1);
    const Bytes op = splice_op(1, 9);
    m.insert(m.end(), op.begin(), op.end() - 1);  // data_length runs past the end
    rows.push_back({"truncated operation", m, State::no_request, 1, 1, 0});
  }
  rows.push_back({"no operations", mom_header(0, 0), State::no_request, 1, 0, 0});
  {
    Bytes m = mom_header(0, 0);
    // Removing the last byte leaves 11 bytes, ending at the time type. A num_ops of 0 is still a
    // valid message, but a missing num_ops is not.
    m.pop_back();
    rows.push_back({"no num_ops byte", m, State::invalid, 0, 0, 0});
  }
  rows.push_back({"short multiple", hex({0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), State::invalid, 0, 0, 0});
  rows.push_back({"three bytes", hex({1, 2, 3}), State::invalid, 0, 0, 0});
  rows.push_back({"single, 12 bytes", Bytes(12, 0), State::invalid, 0, 0, 0});
  // Without the leading 0xFFFF the bytes are read as a single operation message, which counts as
  // one operation even when it holds no splice request.
  rows.push_back({"single, 26 bytes", Bytes(26, 0), State::no_request, 1, 1, 0});
  {
    // A single operation message with a splice has 13 header bytes and the same 14 data bytes as
    // above, 27 in all. The splice type is therefore at 13, the event id at 14 to 17 and
    // auto_return at 26.
    Bytes m(27, 0);
    m[0] = 0x01;
    m[1] = 0x01;
    m[13] = 4;   // end_immediate + 1
    m[17] = 42;  // event id
    m[26] = 1;
    rows.push_back({"single with request", m, State::request, 42, 1, 0});
    Bytes wrong_type = m;
    // Type 6 is one past the highest valid value, 5 for cancel; the row with type 0 covers the
    // other end of the range.
    wrong_type[13] = 6;
    rows.push_back({"single, type 6", wrong_type, State::no_request, 1, 1, 0});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Info104 info = decode_104(row.message);
    EXPECT_EQ(info.state, row.state);
    if (row.state == State::invalid) continue;
    EXPECT_EQ(info.request.event_id, row.event_id);
    EXPECT_EQ(info.num_ops, row.num_ops);
    EXPECT_EQ(info.time_type, row.time_type);
    if (row.state == State::no_request) {
      // Nothing from an unusable operation may leak into the request, so it must equal a default
      // one as a whole.
      EXPECT_EQ(info.request, SpliceRequest{});
      EXPECT_EQ(info.request.pre_roll_ms, 4000);
      EXPECT_EQ(info.request.break_tenths, 300);
    }
  }
}

// ---- VANC carriage ----

TEST(Vanc, ReadsTheSctePacket) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<Bytes> expected;
  };
  // 65 is 0x41, so both spellings of did name the same packet. The three-byte header 41 07 03 is
  // dropped only because its count, 3, equals the number of bytes behind it. With a count of 5
  // over three bytes it is taken as payload and kept. White space in the body, even the two-byte
  // no-break space, is removed before decoding.
  const Row rows[] = {
      {"sdid 8 skipped, sdid 7 taken",
       "<vancData><vancPacket did=\"65\" sdid=\"8\">AAEC</vancPacket><vancPacket did=\"65\" sdid=\"7\">YWJj</vancPacket></vancData>",
       hex({'a', 'b', 'c'})},
      {"hexadecimal did", "<vancPacket did=\"0x41\" sdid='7' line=\"10\">YWJj</vancPacket>", hex({'a', 'b', 'c'})},
      {"unquoted did", "<vancPacket did=65 sdid=\"7\">YWJj</vancPacket>", std::nullopt},
      {"white space in the body", "<vancPacket did=\"65\" sdid=\"7\">Y W\r\nJ\tj\xC2\xA0</vancPacket>",
       hex({'a', 'b', 'c'})},
      {"DID SDID count header dropped", "<vancPacket did=\"65\" sdid=\"7\">QQcDqrvM</vancPacket>",
       hex({0xAA, 0xBB, 0xCC})},
      {"count that does not match kept", "<vancPacket did=\"65\" sdid=\"7\">QQcFqrvM</vancPacket>",
       hex({0x41, 0x07, 0x05, 0xAA, 0xBB, 0xCC})},
      {"header alone is nothing", "<vancPacket did=\"65\" sdid=\"7\">QQcA</vancPacket>", std::nullopt},
      {"base64 error stops the search",
       "<vancPacket did=\"65\" sdid=\"7\">Y*Jj</vancPacket><vancPacket did=\"65\" sdid=\"7\">YWJj</vancPacket>",
       std::nullopt},
      {"missing padding", "<vancPacket did=\"65\" sdid=\"7\">YWI</vancPacket>", std::nullopt},
      {"padded", "<vancPacket did=\"65\" sdid=\"7\">YWI=</vancPacket>", hex({'a', 'b'})},
      {"empty body", "<vancPacket did=\"65\" sdid=\"7\"></vancPacket>", std::nullopt},
      {"no closing tag", "<vancPacket did=\"65\" sdid=\"7\">YWJj", std::nullopt},
      {"no end of tag", "<vancPacket did=\"65\" sdid=\"7\"", std::nullopt},
      {"no packet", "<ndi_tally on_program=\"true\"/>", std::nullopt},
  };
  for (const Row& row : rows) {
    // Comparing the optionals keeps "nothing found" apart from an empty payload, and the rows
    // without usable data expect the former.
    EXPECT_EQ(read_vanc_user_data(row.text), row.expected) << row.name;
  }
}

TEST(Vanc, AttributeValues) {
  struct Row {
    const char* attrs;
    const char* name;
    std::optional<std::uint8_t> value;
  };
  // A plus sign may stand directly before the digits but not before the prefix: "0x+41" gives 65
  // and "+0x41" gives nothing. The quotes must be of one kind, and 256 is refused because it does
  // not fit in eight bits.
  const Row rows[] = {
      {" sdid=\"7\"", "did", std::nullopt},  // not inside another name
      {" sdid=\"7\" did=\"65\"", "did", 65},
      {"did = '65'", "did", 65},
      {" did\t=\n\"+65\"", "did", 65},
      {" did=\"0X41\"", "did", 65},
      {" did=\"0x+41\"", "did", 65},
      {" did=\"+0x41\"", "did", std::nullopt},
      {" did=\"256\"", "did", std::nullopt},
      {" did=\"\"", "did", std::nullopt},
      {" did=\"65'", "did", std::nullopt},
      {" did=\"6 5\"", "did", std::nullopt},
      {" didx=\"1\" did=\"2\"", "did", 2},
      {" did line=\"3\" did=\"4\"", "did", 4},  // an occurrence without "=" is skipped
  };
  for (const Row& row : rows) EXPECT_EQ(attr_u8(row.attrs, row.name), row.value) << row.attrs;
}

TEST(Vanc, WritesOnePacketAndReadsItBack) {
  Cue abc;
  abc.scte104 = hex({0x61, 0x62, 0x63});
  EXPECT_EQ(abc.to_vanc_xml(),
            "<vancData version=\"1.0\"><vancPacket did=\"65\" sdid=\"7\" line=\"10\">YWJj</vancPacket></vancData>");
  // A cue without SCTE-104 bytes still writes a complete packet with an empty body. The reader
  // gives nothing back for such a packet, so this form does not survive a round trip.
  Cue empty;
  EXPECT_EQ(empty.to_vanc_xml(),
            "<vancData version=\"1.0\"><vancPacket did=\"65\" sdid=\"7\" line=\"10\"></vancPacket></vancData>");

  const Cue cue = Cue::originate(request(SpliceType::start_normal), 3);
  const auto back = read_vanc_user_data(cue.to_vanc_xml());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cue.scte104);
  // Only the splices are compared, because the two cues differ in their source: one is the
  // operator's and the other came in as ndi.
  EXPECT_EQ(Cue::from_104(Source::ndi, *back, 3).splice(), cue.splice());
}

// ---- SCTE-35 writer ----

TEST(Scte35, SectionLengthsByCommand) {
  struct Row {
    const char* name;
    Cue cue;
    std::size_t length;
  };
  Segmentation35 seg;
  seg.event_id = 5;
  seg.type_id = 0x22;
  Segmentation35 cancelled = seg;
  cancelled.cancel = true;
  Segmentation35 timed = seg;
  timed.duration_90k = 2'700'000;
  // Each length starts from 20 bytes: 14 of header, 2 of descriptor loop length and 4 of CRC. A
  // cancel adds 5, a splice 15 and its break duration 5 more, which makes 40. A time_signal adds 5
  // for its time and 11 for a cancelled descriptor, or 17 for a full one; a duration adds 5 and
  // the upid its own 3 bytes, so the last row is 20 + 5 + 17 + 5 + 3 = 50.
  const Row rows[] = {
      {"cancel", Cue::originate(request(SpliceType::cancel), 1), 25},
      {"splice in", Cue::originate(request(SpliceType::end_normal), 1), 35},
      {"splice out without break", Cue::originate(request(SpliceType::start_normal, 7, 4000, 0), 1), 35},
      {"splice out with break", Cue::originate(request(SpliceType::start_normal), 1), 40},
      {"time_signal cancelled", Cue::originate_time_signal(cancelled, {}, 0, 1), 36},
      {"time_signal", Cue::originate_time_signal(seg, {}, 0, 1), 42},
      {"time_signal, duration, upid", Cue::originate_time_signal(timed, hex({'A', 'B', 'C'}), 0, 1), 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The arguments are the current time in 90 kHz ticks, the pts_adjustment and the 12-bit tier,
    // whose largest value is 4095.
    const auto section = row.cue.to_section(900'000, 0, 4095);
    ASSERT_TRUE(section.has_value());
    EXPECT_EQ(section->size(), row.length);
    // section_length is the low 12 bits of bytes 1 and 2 and counts only what follows it, so the
    // three bytes before that point are added back.
    EXPECT_EQ(((((*section)[1] & 0x0F) << 8) | (*section)[2]) + 3, static_cast<int>(row.length));
    EXPECT_EQ(ts::crc32_mpeg2(*section), 0u);
    EXPECT_TRUE(parse_section(*section).has_value());
  }
  // A splice_null has no command bytes, which makes its 20 bytes the smallest section used here.
  const Bytes null = encode_splice_null(0, 4095);
  EXPECT_EQ(null.size(), 20u);
  ASSERT_TRUE(parse_section(null).has_value());
  EXPECT_EQ(parse_section(null)->command, "splice_null");
}

TEST(Scte35, HeaderFields) {
  // The adjustment has 33 bits, and its top bit lands alone in byte 4 as 01. A total of 40 gives
  // the length 40 - 3 = 0x25, and tier 0xABC shares its last byte with the upper bits of the
  // command length, hence AB C0 14.
  const Bytes h = section_header(40, (std::uint64_t{1} << 32) | 0x01020304, 0xABC, 20, 0x05);
  EXPECT_THAT(h, ElementsAreArray(hex({0xFC, 0x30, 0x25, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00,
                                       0xAB, 0xC0, 0x14, 0x05})));
}

TEST(Scte35, PreRollFloorAndImmediateSplices) {
  const Cue early = Cue::originate(request(SpliceType::start_normal, 7, 1000), 1);
  // originate raises the pre-roll of a scheduled splice from 1000 to the floor of 4000 ms. An
  // immediate splice gets 0 instead, even when 6000 was asked for.
  EXPECT_EQ(early.splice()->pre_roll_ms, 4000);
  EXPECT_FALSE(early.below_floor());
  const Cue now = Cue::originate(request(SpliceType::start_immediate, 7, 6000), 1);
  EXPECT_EQ(now.splice()->pre_roll_ms, 0);
  const auto section = now.to_section(123'456, 0, 4095);
  ASSERT_TRUE(section.has_value());
  // The flags follow the 14 header bytes, the 4-byte event id and the cancel byte: 14 + 4 + 1 =
  // 19.
  const std::uint8_t flags = (*section)[19];
  EXPECT_EQ(flags & 0x10, 0);  // splice_immediate_flag never set
  const auto info = parse_section(*section);
  // An immediate splice is written as a splice at the current time: the time passed in plus a
  // pre-roll of 0.
  EXPECT_EQ(info->pts, 123'456u);
  EXPECT_FALSE(info->immediate);

  // From SCTE-104 a scheduled splice can arrive below the floor.
  const Cue low = Cue::from_104(Source::ndi, encode_104_mom(request(SpliceType::end_normal, 7, 100), 0), 0);
  // A received pre-roll is kept as it came, unlike one given to originate, so 100 ms stays and is
  // reported. Immediate splices are exempt, as the cue below shows.
  EXPECT_TRUE(low.below_floor());
  const Cue low_immediate =
      Cue::from_104(Source::ndi, encode_104_mom(request(SpliceType::end_immediate, 7, 100), 0), 0);
  EXPECT_FALSE(low_immediate.below_floor());
}

TEST(Scte35, BreakDurationAndWrap) {
  const Cue out = Cue::originate(request(SpliceType::start_normal), 1);
  // The time starts 100 ticks before the 33-bit clock wraps. The pre-roll adds 4000 * 90 = 360,000
  // ticks, so the splice time must come out as 359,900 and not as a value above 2^33.
  const auto section = out.to_section((std::uint64_t{1} << 33) - 100, 0, 4095);
  ASSERT_TRUE(section.has_value());
  // break_duration: auto_return 1, 2,700,000 ticks
  EXPECT_THAT(Bytes(section->begin() + 25, section->begin() + 30),
              ElementsAreArray(hex({0xFE, 0x00, 0x29, 0x32, 0xE0})));
  const auto info = parse_section(*section);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pts, 359'900u);
  EXPECT_EQ(info->break_duration, 2'700'000u);
}

TEST(Scte35, ReaderGivesBackWhatTheWriterWrote) {
  SpliceRequest r = request(SpliceType::start_normal, 0x01020304, 5000, 150);
  r.unique_program_id = 0x0A0B;
  r.auto_return = false;
  const auto section = Cue::originate(r, 1).to_section(1'000'000, 0, 4095);
  const auto info = parse_section(*section);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->command, "splice_insert");
  EXPECT_EQ(info->command_type, 0x05);
  EXPECT_EQ(info->event_id, 0x01020304u);
  EXPECT_EQ(info->unique_program_id, 0x0A0B);
  EXPECT_TRUE(info->out_of_network);
  EXPECT_FALSE(info->auto_return);
  EXPECT_FALSE(info->cancel);
  // One tenth of a second is 9000 ticks of the 90 kHz clock, so 150 tenths make 1,350,000.
  EXPECT_EQ(info->break_duration, 150u * 9000);
  EXPECT_EQ(info->pts, 1'000'000u + 5000 * 90);

  // pts_adjustment is added modulo 2^33.
  const auto adjusted = Cue::originate(r, 1).to_section(1'000'000, (std::uint64_t{1} << 33) - 1, 4095);
  // Adding 2^33 - 1 modulo 2^33 takes away one tick. The reader therefore reports the splice time
  // with the adjustment already applied, and the adjustment itself separately.
  EXPECT_EQ(parse_section(*adjusted)->pts, 1'000'000u + 5000 * 90 - 1);
  EXPECT_EQ(parse_section(*adjusted)->pts_adjustment, (std::uint64_t{1} << 33) - 1);

  const auto cancel = parse_section(*Cue::originate(request(SpliceType::cancel, 99), 1).to_section(0, 0, 0));
  EXPECT_TRUE(cancel->cancel);
  EXPECT_EQ(cancel->event_id, 99u);
  // A cancel carries just the event id and no time, so pts must stay empty rather than read as 0.
  EXPECT_FALSE(cancel->pts.has_value());

  Segmentation35 seg;
  seg.event_id = 12;
  seg.type_id = 0x30;
  seg.duration_90k = 900'000;
  const auto ts_section = Cue::originate_time_signal(seg, hex({1, 2, 3, 4}), 4000, 1).to_section(500, 0, 4095);
  const auto ts_info = parse_section(*ts_section);
  ASSERT_TRUE(ts_info.has_value());
  EXPECT_EQ(ts_info->command, "time_signal");
  EXPECT_EQ(ts_info->pts, 500u + 4000 * 90);
  EXPECT_EQ(ts_info->event_id, 12u);
  EXPECT_THAT(ts_info->segmentation_types, ElementsAreArray({std::uint8_t{0x30}}));

  // A cancelled descriptor ends after its event id and cancel byte. The id is still reported, but
  // there is no type to list.
  seg.cancel = true;
  const auto cancelled = parse_section(*Cue::originate_time_signal(seg, {}, 0, 1).to_section(0, 0, 0));
  EXPECT_EQ(cancelled->event_id, 12u);
  EXPECT_TRUE(cancelled->segmentation_types.empty());
}

TEST(Scte35, ReaderRejections) {
  const Bytes good = *Cue::originate(request(SpliceType::end_normal), 1).to_section(0, 0, 4095);
  // A CRC detects every single-bit error, so a flip at each position must be refused, whether it
  // hits the header, the command or the CRC itself.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(parse_section(flipped).has_value()) << "byte " << i;
  }
  // One byte short, the buffer no longer holds the section that section_length announces.
  EXPECT_FALSE(parse_section(Bytes(good.begin(), good.end() - 1)).has_value());
  EXPECT_FALSE(parse_section(Bytes(19, 0xFC)).has_value());

  // A correct CRC over a section_length of 5.
  Bytes tiny = hex({0xFC, 0x30, 0x05, 0x00});
  const std::uint32_t crc = ts::crc32_mpeg2(tiny);
  for (int shift = 24; shift >= 0; shift -= 8) tiny.push_back(static_cast<std::uint8_t>(crc >> shift));
  ASSERT_EQ(ts::crc32_mpeg2(tiny), 0u);
  // The section spans 3 + 5 = 8 bytes and its CRC holds over them, but they cannot contain a full
  // header. Padding the buffer to 24 makes sure that the announced length, and not the buffer
  // size, causes the rejection.
  tiny.resize(24, 0);
  EXPECT_FALSE(parse_section(tiny).has_value());

  // A buffer longer than the section is read up to the section's end.
  Bytes longer = good;
  longer.insert(longer.end(), 10, 0xAA);
  EXPECT_TRUE(parse_section(longer).has_value());
}

TEST(Scte35, DeliveryRestrictionsDoNotMoveTheTypeId) {
  Segmentation35 seg;
  seg.event_id = 3;
  seg.type_id = 0x34;
  Bytes section = *Cue::originate_time_signal(seg, hex({9, 9}), 0, 1).to_section(0, 0, 4095);
  // The descriptor's flags byte: tag at 21, so flags at 21 + 11.
  ASSERT_EQ(section[21], 0x02);
  ASSERT_EQ(section[32], 0xBF);
  // 0x9A keeps the two top bits of 0xBF, so the descriptor still has no component list and no
  // duration, and the type id stays at the same offset. Just the delivery bits differ.
  section[32] = 0x9A;  // delivery_not_restricted 0 with restriction bits
  fix_crc(section);
  const auto info = parse_section(section);
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->segmentation_types, ElementsAreArray({std::uint8_t{0x34}}));
}

TEST(Scte35, TruncatedFieldsKeepTheirDefaults) {
  // A splice_insert whose declared command is longer than the section.
  Bytes section = section_header(24, 0, 4095, 0x20, 0x05);
  // The section has 14 + 6 + 4 = 24 bytes while its command claims 0x20 = 32. The flags 0xCF
  // announce a splice time that is not there; the reader keeps the fields it reached instead of
  // rejecting the section.
  section.insert(section.end(), {0, 0, 0, 8, 0x7F, 0xCF});  // event 8, flags, no room for the time
  // These four bytes are room for the CRC, which fix_crc overwrites.
  section.insert(section.end(), 4, 0);
  fix_crc(section);
  const auto info = parse_section(section);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->event_id, 8u);
  EXPECT_TRUE(info->out_of_network);
  EXPECT_FALSE(info->pts.has_value());
}

// ---- The cue ----

TEST(Cue, FromReceivedSections) {
  // out_of_network with a 10 s duration
  SpliceRequest r = request(SpliceType::start_normal, 21, 4000, 100);
  const Bytes section = *Cue::originate(r, 1).to_section(0, 0, 4095);
  const auto cue = cue_from_section(section, 0x1FF);
  ASSERT_TRUE(cue.has_value());
  EXPECT_EQ(cue->source, Source::srt);
  EXPECT_EQ(cue->scte35, section);
  EXPECT_EQ(cue->kind(), "out");
  // A received splice becomes the immediate type with pre-roll 0, whatever pre-roll its sender
  // used. The break survives: 100 tenths read 10.0 s.
  EXPECT_EQ(cue->describe(), "srt splice out (immediate) id 21 pre-roll 0 ms break 10.0 s");
  // A received splice_insert also gets an SCTE-104 message of the usual 30 bytes, numbered with
  // the low byte of the seq 0x1FF.
  EXPECT_EQ(cue->scte104.size(), 30u);
  EXPECT_EQ(cue->scte104[6], 0xFF);  // message number from seq
  EXPECT_EQ(cue->to_section(5, 0, 0), section);  // passes through unchanged

  const auto in = cue_from_section(*Cue::originate(request(SpliceType::end_normal, 22), 1).to_section(0, 0, 0), 1);
  EXPECT_EQ(in->kind(), "in");
  EXPECT_EQ(in->splice()->splice_type, SpliceType::end_immediate);
  const auto cancel = cue_from_section(*Cue::originate(request(SpliceType::cancel, 23), 1).to_section(0, 0, 0), 1);
  EXPECT_EQ(cancel->kind(), "cancel");

  Segmentation35 seg;
  seg.event_id = 12;
  seg.type_id = 0x22;
  const auto signal = cue_from_section(*Cue::originate_time_signal(seg, {}, 0, 1).to_section(0, 0, 0), 1);
  EXPECT_EQ(signal->kind(), "other");
  // A time_signal yields no splice request, so no SCTE-104 message is made for it and info stays
  // invalid.
  EXPECT_TRUE(signal->scte104.empty());
  EXPECT_EQ(signal->info.state, State::invalid);
  EXPECT_EQ(signal->describe(), "srt time_signal id 12");

  Bytes broken = section;
  broken[5] ^= 1;
  EXPECT_FALSE(cue_from_section(broken, 1).has_value());
}

TEST(Cue, LongBreakIsHeldAtTheLargestValue) {
  Bytes section = section_header(40, 0, 4095, 20, 0x05);
  // Flags 0xEF announce a duration, and the five 0xFF bytes set all 33 of its bits. That is
  // 8,589,934,591 ticks, or about 954,437 tenths, far above what the 16-bit break can hold, so it
  // must stop at 65535 instead of wrapping.
  section.insert(section.end(), {0, 0, 0, 1, 0x7F, 0xEF, 0xFE, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0, 0, 0, 0, 0, 0});
  section.insert(section.end(), 4, 0);
  fix_crc(section);
  const auto cue = cue_from_section(section, 1);
  ASSERT_TRUE(cue.has_value());
  EXPECT_EQ(cue->splice()->break_tenths, 0xFFFF);
}

TEST(Cue, Descriptions) {
  struct Row {
    Cue cue;
    std::string text;
  };
  Segmentation35 seg;
  seg.event_id = 5;
  seg.type_id = 0x22;
  seg.duration_90k = 2'700'000;
  // Holds section bytes that were never parsed, so the description can give no more than the
  // source and the size.
  Cue rejected;
  rejected.source = Source::srt;
  rejected.scte35 = Bytes(30, 0);
  Cue absolute = Cue::from_104(Source::ndi, {}, 0);
  {
    Bytes m = mom_header(1, 1);
    const Bytes op = splice_op(1, 9);
    m.insert(m.end(), op.begin(), op.end());
    absolute = Cue::from_104(Source::ndi, m, 0);
  }
  // The time_signal made with pre-roll 0 reads 4000 ms because the floor applies to it too, while
  // 5000 is kept. A upid byte that is not valid UTF-8 is shown as the replacement character, EF BF
  // BD.
  const Row rows[] = {
      {Cue::originate(request(SpliceType::start_normal), 1),
       "operator splice out id 7 pre-roll 4000 ms break 30.0 s"},
      {Cue::originate(request(SpliceType::end_normal, 8), 1), "operator splice in id 8 pre-roll 4000 ms"},
      {Cue::originate(request(SpliceType::end_immediate, 8), 1), "operator splice in (immediate) id 8 pre-roll 0 ms"},
      {Cue::originate(request(SpliceType::cancel, 8), 1), "operator splice cancel id 8 pre-roll 4000 ms"},
      {absolute, "ndi splice out id 9 pre-roll 4000 ms break 10.0 s (absolute time)"},
      {Cue::from_104(Source::ndi, hex({1, 2, 3}), 0), "ndi SCTE-104 message (3 bytes)"},
      {Cue::from_104(Source::ndi, mom_header(0, 0), 0), "ndi SCTE-104 message, 0 op(s)"},
      {rejected, "srt section (30 bytes)"},
      {Cue::originate_time_signal(seg, hex({'A', 'B', 0xFF}), 0, 1),
       "operator time_signal break start id 5 pre-roll 4000 ms duration 30.0 s upid AB\xEF\xBF\xBD"},
      {Cue::originate_time_signal(Segmentation35{}, {}, 5000, 1),
       "operator time_signal segmentation id 0 pre-roll 5000 ms"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.cue.describe(), row.text);
}

TEST(Cue, QueriesAndKeys) {
  const Cue out = Cue::originate(request(SpliceType::start_normal, 7), 1);
  // The key is the event id times 256 plus the splice type as sent, 1 to 5. Event 7 gives 1793 for
  // a start and 1797 for its cancel, so the cancel is not taken for a repeat of the start.
  EXPECT_EQ(out.dedupe_key(), 7u * 256 + 1);
  const Cue cancel = Cue::originate(request(SpliceType::cancel, 7), 1);
  EXPECT_EQ(cancel.dedupe_key(), 7u * 256 + 5);
  const Cue signal = Cue::originate_time_signal(Segmentation35{}, {}, 0, 1);
  EXPECT_FALSE(signal.dedupe_key().has_value());
  EXPECT_EQ(signal.kind(), "other");
  EXPECT_EQ(signal.signal->pre_roll_ms, 4000u);
  EXPECT_EQ(signal.info.state, State::invalid);
  // One byte decodes to neither a splice nor a time_signal, so there is nothing to write a section
  // from.
  EXPECT_FALSE(Cue::from_104(Source::ndi, hex({1}), 0).to_section(0, 0, 0).has_value());
}

TEST(Cue, AbsoluteTimeAndTimeSignal) {
  auto mom = [](int time_type, const Bytes& op) {
    Bytes m = mom_header(time_type, 1);
    m.insert(m.end(), op.begin(), op.end());
    return m;
  };
  // Operation 0x0104 with two data bytes, the pre-roll 0x0FA0 = 4000 ms.
  const Bytes time_signal_op = hex({0x01, 0x04, 0x00, 0x02, 0x0F, 0xA0});
  // Writes a cue out as a section and reads it back, so the result is treated as received and no
  // longer as the operator's own.
  auto received = [](const Cue& made) {
    return *cue_from_section(*made.to_section(900'000, 0, 4095), 1);
  };
  // A splice_insert with splice_immediate_flag set (our writer never sets it).
  Bytes immediate = section_header(30, 0, 4095, 10, 0x05);
  // Flags 0xDF set the immediate bit, so no time follows. The command takes 10 bytes; the last six
  // are the empty descriptor loop and the room for the CRC.
  const Bytes command = hex({0, 0, 0, 7, 0x7F, 0xDF, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  immediate.insert(immediate.end(), command.begin(), command.end());
  fix_crc(immediate);
  ASSERT_TRUE(parse_section(immediate)->immediate);
  Segmentation35 seg;
  seg.event_id = 3;
  seg.type_id = 0x22;
  struct Row {
    const char* name;
    Cue cue;
    bool absolute;
    bool time_signal;
  };
  // A cue counts as absolute when the received data names the moment itself, through a time type
  // other than 0 or a splice time in a section. An operator's cue gives just a pre-roll, and
  // immediate splices and cancels carry no time, so all of these are relative.
  const Row rows[] = {
      {"operator splice", Cue::originate(request(SpliceType::start_normal), 1), false, false},
      {"operator time_signal", Cue::originate_time_signal(seg, {}, 4000, 1), false, true},
      {"104 without a time", Cue::from_104(Source::ndi, mom(0, splice_op(1, 9)), 1), false, false},
      {"104 at a UTC time", Cue::from_104(Source::ndi, mom(1, splice_op(1, 9)), 1), true, false},
      {"104 at a VITC time", Cue::from_104(Source::ndi, mom(2, splice_op(3, 9)), 1), true, false},
      {"104 on a GPI", Cue::from_104(Source::ndi, mom(3, splice_op(1, 9)), 1), true, false},
      {"104 time_signal at a UTC time", Cue::from_104(Source::ndi, mom(1, time_signal_op), 1), true, true},
      {"104 time_signal without a time", Cue::from_104(Source::ndi, mom(0, time_signal_op), 1), false, true},
      {"104 single operation", Cue::from_104(Source::ndi, Bytes(27, 0), 1), false, false},
      {"received splice_insert with a time", received(Cue::originate(request(SpliceType::start_normal), 1)), true,
       false},
      {"received immediate splice_insert", *cue_from_section(immediate, 1), false, false},
      {"received splice cancel", received(Cue::originate(request(SpliceType::cancel), 1)), false, false},
      {"received time_signal", received(Cue::originate_time_signal(seg, {}, 4000, 1)), true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.cue.absolute_time(), row.absolute);
    EXPECT_EQ(row.cue.time_signal(), row.time_signal);
  }
}

TEST(Cue, SegmentationTypeWords) {
  struct Row {
    const char* text;
    std::optional<std::uint8_t> id;
  };
  // Case does not matter, and spaces, hyphens and underscores are equal between words. Digits are
  // tried as decimal before hexadecimal, so "22" is 22 while "0x22" is 34 and "ff" is 255. Values
  // above 255 and partial names such as "break" give nothing.
  const Row rows[] = {
      {"Provider Ad Start", 0x30}, {"provider-ad-start", 0x30}, {"  ad_start \t", 0x30},
      {"ad end", 0x31},            {"program_start", 0x10},     {"Break-End", 0x23},
      {"distributor_ad_end", 0x33}, {"22", 22},                  {"+22", 22},
      {"0x22", 34},                {"0X30", 48},                {"ff", 255},
      {"0x0x10", 16},              {"+ff", 255},                {"256", std::nullopt},
      {"", std::nullopt},          {"+", std::nullopt},         {"0x", std::nullopt},
      {"-1", std::nullopt},        {"1 2", std::nullopt},       {"break", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(seg_type_of(row.text), row.id) << row.text;
  EXPECT_STREQ(segmentation_type_name(0x32), "distributor ad start");
  // An id without a name of its own falls back to the general word, so descriptions can show it;
  // command_name falls back to "unknown".
  EXPECT_STREQ(segmentation_type_name(0x99), "segmentation");
  EXPECT_STREQ(command_name(0x07), "bandwidth_reservation");
  EXPECT_STREQ(command_name(0x01), "unknown");
}

TEST(Cue, BlockedKinds) {
  struct Row {
    const char* list;
    const char* kind;
    bool blocked;
  };
  // Items are trimmed, compared without regard to case and matched whole, so "outs" does not block
  // "out". The empty item in "out,,in" must not match an empty kind, and an empty list blocks
  // nothing.
  const Row rows[] = {
      {"out, CANCEL", "cancel", true}, {"out,,in", "", false}, {"out,,in", "in", true},
      {" Other ", "other", true},      {"", "out", false},     {"outs", "out", false},
  };
  for (const Row& row : rows) EXPECT_EQ(kind_blocked(row.list, row.kind), row.blocked) << row.list;
}

}  // namespace
}  // namespace quorvel::scte
