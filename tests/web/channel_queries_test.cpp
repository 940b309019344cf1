/*
 * Checks the step between a channel request and the command it turns into, without a server. The
 * first tests hand query records to the builders for delay commands, cue splices and time signals,
 * and look at the command or the refusal that comes back. The later ones read those records from
 * raw query strings and JSON, where defaults, limits and refusal texts are pinned. Readers accept
 * some values, such as nan, that the builders then have to deal with, so the two halves belong
 * together.
 */
#include "web/channel_queries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/record.hpp"

namespace quorvel::web {
namespace {

using C = delay::Cmd;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Shared by the depth and censor commands; both ends of the range, 0 and 600, are accepted.
const Reply kOutOfRange{400, R"({"error":"seconds must be 0..600"})"};

template <class T>
T cmd_of(const std::variant<delay::Cmd, Reply>& made) {
  // Unwraps two variants. If the builder refused, or made another kind of command, std::get throws
  // and the test fails.
  return std::get<T>(std::get<delay::Cmd>(made).what);
}

TEST(DelayCommands, DumpLength) {
  // Zero, negative and NaN lengths are treated as no length given, not refused. There is no upper
  // limit here: 1e6 passes through unchanged.
  const struct {
    std::optional<double> seconds;
    std::optional<double> sent;
  } cases[] = {
      {std::nullopt, std::nullopt}, {0.0, std::nullopt}, {-3.0, std::nullopt}, {kNaN, std::nullopt},
      {2.5, 2.5},                   {1e6, 1e6},
  };
  for (const auto& c : cases) {
    const delay::Cmd cmd = dump_command({c.seconds});
    const auto& dump = std::get<C::Dump>(cmd.what);
    // -999 just labels the row without a value when a check fails.
    EXPECT_EQ(dump.seconds, c.sent) << (c.seconds ? *c.seconds : -999);
    // The builder leaves the principal blank; a query does not say who is asking.
    EXPECT_TRUE(dump.by.principal.empty());
  }
}

TEST(DelayCommands, DepthAndCensorRanges) {
  // A missing length is refused for a depth but fine for a censor, which is then sent without one.
  // Zero is a real depth, yet for a censor it also means no length. 600.5 must not be rounded down
  // into range, and NaN compares false with both bounds, so a test for "below 0 or above 600"
  // alone would let it through.
  const struct {
    std::optional<double> seconds;
    std::optional<double> depth;  // none: refused
    bool censor_refused;
    std::optional<double> censor;  // the censor's length when sent
  } cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt},
      {0.0, 0.0, false, std::nullopt},
      {600.0, 600.0, false, 600.0},
      {2.5, 2.5, false, 2.5},
      {600.5, std::nullopt, true, std::nullopt},
      {601.0, std::nullopt, true, std::nullopt},
      {-1.0, std::nullopt, true, std::nullopt},
      {kNaN, std::nullopt, true, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string what = c.seconds ? std::to_string(*c.seconds) : "none";
    const auto depth = depth_command({c.seconds});
    if (c.depth) {
      EXPECT_EQ(cmd_of<C::Depth>(depth).seconds, *c.depth) << what;
    } else {
      EXPECT_EQ(std::get<Reply>(depth), kOutOfRange) << what;
    }
    const auto censor = censor_command({c.seconds});
    if (c.censor_refused) {
      EXPECT_EQ(std::get<Reply>(censor), kOutOfRange) << what;
    } else {
      EXPECT_EQ(cmd_of<C::Censor>(censor).seconds, c.censor) << what;
    }
  }
}

TEST(DelayCommands, CoughAndCueBlock) {
  // The pair is `down`, then `on`. `on` counts only when `down` is absent, and with neither the
  // state is left open instead of defaulting to false.
  const struct {
    CoughQ query;
    std::optional<bool> state;
  } coughs[] = {
      {{}, std::nullopt},
      {{true, std::nullopt}, true},
      {{false, std::nullopt}, false},
      {{std::nullopt, true}, true},
      {{std::nullopt, false}, false},
      {{true, false}, true},  // `down` wins
      {{false, true}, false},
  };
  for (const auto& c : coughs) EXPECT_EQ(cough_state(c.query), c.state);

  // Asking to block without a value means block; it takes an explicit false to unblock.
  EXPECT_TRUE(std::get<C::ScteBlock>(scte_block_command({}).what).blocked);
  EXPECT_TRUE(std::get<C::ScteBlock>(scte_block_command({true}).what).blocked);
  EXPECT_FALSE(std::get<C::ScteBlock>(scte_block_command({false}).what).blocked);
}

TEST(CueKinds, TheWordsAndTheirKinds) {
  using T = scte::SpliceType;
  // Words must match exactly, so capitals and a leading blank make them unknown. time_signal is
  // known but has no splice kind, which is why `known` is a column of its own.
  const struct {
    std::string_view word;
    bool known;
    std::optional<T> splice;
  } cases[] = {
      {"out", true, T::start_normal},        {"out_now", true, T::start_immediate},
      {"out_immediate", true, T::start_immediate}, {"in", true, T::end_normal},
      {"in_now", true, T::end_immediate},    {"in_immediate", true, T::end_immediate},
      {"cancel", true, T::cancel},           {"time_signal", true, std::nullopt},
      {"OUT", false, std::nullopt},          {"splice_out", false, std::nullopt},
      {" out", false, std::nullopt},         {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto kind = cue_kind(c.word);
    // Stops on a mismatch; past it, an empty kind means the word was rightly unknown and there is
    // no splice to compare.
    ASSERT_EQ(kind.has_value(), c.known) << c.word;
    if (kind) {
      EXPECT_EQ(kind->splice, c.splice) << c.word;
    }
  }
  // The splice kinds are numbered as the request's kind field.
  EXPECT_EQ(static_cast<int>(T::start_normal), 0);
  // These numbers are pinned because reordering the enum would change what a request asks for
  // without any compile error.
  EXPECT_EQ(static_cast<int>(T::start_immediate), 1);
  EXPECT_EQ(static_cast<int>(T::end_normal), 2);
  EXPECT_EQ(static_cast<int>(T::end_immediate), 3);
  EXPECT_EQ(static_cast<int>(T::cancel), 4);
}

TEST(CueDurations, TenthsAndTicks) {
  // Tenths are seconds times 10 in 16 bits, ticks are seconds times 90000 in 64 bits. So 12.34 s
  // gives 123.4, rounded to 123, and 1110600 ticks, while 7000 s is held at 65535 tenths but keeps
  // its exact 630000000 ticks. With no duration the tenths default to 300 and the ticks stay
  // unset; zero, negative and NaN give 0 tenths and no ticks.
  const struct {
    std::optional<double> duration_s;
    std::uint16_t tenths;
    std::optional<std::uint64_t> ticks;
  } cases[] = {
      {std::nullopt, 300, std::nullopt},
      {12.34, 123, 1110600},
      {12.25, 123, 1102500},  // a half rounds away from zero
      {7000.0, 65535, 630000000},
      {-3.0, 0, std::nullopt},
      {0.0, 0, std::nullopt},
      {kNaN, 0, std::nullopt},
      {30.0, 300, 2700000},
      {1e300, 65535, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    const std::string what = c.duration_s ? std::to_string(*c.duration_s) : "none";
    EXPECT_EQ(break_tenths(c.duration_s), c.tenths) << what;
    EXPECT_EQ(duration_ticks(c.duration_s), c.ticks) << what;
  }
}

TEST(CueRequests, ASpliceFromItsQuery) {
  // No query: a splice out of event 1, 300 tenths, auto return, and 0 for
  // the controller to replace with the channel's pre-roll.
  scte::SpliceRequest plain = splice_request(CueQ{}, scte::SpliceType::start_normal);
  EXPECT_EQ(plain.event_id, 1u);
  EXPECT_EQ(plain.unique_program_id, 0);
  EXPECT_EQ(plain.pre_roll_ms, 0);
  EXPECT_EQ(plain.break_tenths, 300);
  EXPECT_EQ(plain.avail_num, 0);
  EXPECT_EQ(plain.avails_expected, 0);
  EXPECT_TRUE(plain.auto_return);
  EXPECT_EQ(plain.splice_type, scte::SpliceType::start_normal);

  // The numbers differ from one another, so two members swapped on the way into the request would
  // show up.
  CueQ q;
  q.event_id = 77;
  q.pre_roll_ms = 70000;  // held at the field's 65535
  q.duration_s = 12.25;
  q.program_id = 9;
  q.avail = 2;
  q.avails = 3;
  q.auto_return = false;
  q.seg_type = "nonsense";  // a splice ignores the time signal's keys
  q.upid = "x";
  const scte::SpliceRequest r = splice_request(q, scte::SpliceType::end_immediate);
  // By position: event, program, pre-roll, tenths, avail, avails, kind, auto return. The tenths
  // come from 12.25 s, which is 122.5 and rounds to 123.
  EXPECT_EQ(r, (scte::SpliceRequest{77, 9, 65535, 123, 2, 3, scte::SpliceType::end_immediate, false}));
  // The largest value that fits must pass as it is, whereas 70000 above was cut down to it.
  q.pre_roll_ms = 65535;
  EXPECT_EQ(splice_request(q, scte::SpliceType::cancel).pre_roll_ms, 65535);
}

TEST(CueRequests, ATimeSignalFromItsQuery) {
  CueQ q;
  q.type = "time_signal";
  const scte::Signal plain = std::get<scte::Signal>(time_signal(q));
  // Without seg_type the signal falls back to provider_ad_start. The number is looked up by its
  // word, so the test does not repeat the table.
  EXPECT_EQ(plain.segmentation.type_id, *scte::seg_type_of("provider_ad_start"));
  EXPECT_EQ(plain.segmentation.event_id, 1u);
  EXPECT_FALSE(plain.segmentation.cancel);
  EXPECT_EQ(plain.segmentation.segment_num, 1);
  EXPECT_EQ(plain.segmentation.segments_expected, 1);
  // Unlike a splice, whose break defaults to 300 tenths, a time signal without a duration carries
  // none.
  EXPECT_EQ(plain.segmentation.duration_90k, std::nullopt);
  EXPECT_EQ(plain.segmentation.upid_type, 0);
  EXPECT_TRUE(plain.upid.empty());
  EXPECT_EQ(plain.pre_roll_ms, 0u);

  q.duration_s = 30.0;
  // Present but empty differs from absent: the type becomes 12 with no bytes behind it, while
  // without the key it stays 0.
  q.upid = "";
  q.event_id = 5;
  q.segment = 2;
  q.segments = 4;
  // A splice would hold this at 65535; the time signal's pre-roll has room for it.
  q.pre_roll_ms = 70000;  // passed unchanged
  // seg_type takes a number in hex as well as a word.
  q.seg_type = "0x30";
  q.auto_return = false;  // ignored by a time signal
  const scte::Signal full = std::get<scte::Signal>(time_signal(q));
  EXPECT_EQ(full.segmentation.duration_90k, 2700000u);
  EXPECT_EQ(full.segmentation.upid_type, 12);
  EXPECT_TRUE(full.upid.empty());
  EXPECT_EQ(full.segmentation.event_id, 5u);
  EXPECT_EQ(full.segmentation.type_id, 0x30);
  EXPECT_EQ(full.segmentation.segment_num, 2);
  EXPECT_EQ(full.segmentation.segments_expected, 4);
  EXPECT_EQ(full.pre_roll_ms, 70000u);

  q.upid = "ABC";
  EXPECT_EQ(std::get<scte::Signal>(time_signal(q)).upid, (scte::Bytes{'A', 'B', 'C'}));

  // An unknown word is refused here, although splice_request() above ignored the very same value.
  q.seg_type = "nonsense";
  EXPECT_EQ(std::get<Reply>(time_signal(q)),
            (Reply{400, R"x({"error":"seg_type must be a segmentation type (word or number)"})x"}));
}

// The body records' shapes; the HTTP reader wraps these texts in its own.
TEST(BodyRecords, ReadFromJson) {
  const auto lock = [](std::string_view text) { return record::from_value<LockBody>(json::Value::parse(text)); };
  EXPECT_EQ(*lock("{}"), LockBody{});
  // The blanks around the holder are kept at this stage, and the unknown key is skipped.
  EXPECT_EQ(*lock(R"({"holder":" Studio A ","note":"n","other":1})"), (LockBody{" Studio A ", "n"}));
  EXPECT_EQ(*lock(R"(["Studio A","n"])"), (LockBody{"Studio A", "n"}));
  // null is not the same as leaving the member out: an absent holder keeps its default, a null one
  // fails to read. A list with more items than members fails as well.
  EXPECT_FALSE(lock(R"({"holder":null})"));
  EXPECT_FALSE(lock(R"({"note":5})"));
  EXPECT_FALSE(lock(R"(["a","b","c"])"));

  const auto named = [](std::string_view text) { return record::from_value<NameBody>(json::Value::parse(text)); };
  EXPECT_EQ(named(R"({"other":"News"})").error().full(), "missing field `name`");
  EXPECT_EQ(*named(R"(["News"])"), NameBody{"News"});
  // A new channel may come without a name, whereas NameBody requires one.
  EXPECT_EQ(*record::from_value<NewChannel>(json::Value::parse("{}")), NewChannel{});
  EXPECT_EQ(*record::from_value<NewChannel>(json::Value::parse(R"([" News "])")), NewChannel{" News "});

}

template <class Q>
std::variant<Q, Reply> read(std::string_view raw) {
  // The null pointer is never a record to read from; its type alone selects the query table for Q.
  return read_query(raw, query_table(static_cast<const Q*>(nullptr)));
}

// The reader's refusal of `raw`, or "" when it read.
template <class Q>
std::string refusal_of(std::string_view raw) {
  const auto read_q = read<Q>(raw);
  if (const Reply* r = std::get_if<Reply>(&read_q)) return fmt::format("{} {}", r->status, r->body);
  return "";
}

TEST(QueryRecords, ReadFromTheQueryString) {
  EXPECT_EQ(std::get<Seconds>(read<Seconds>("")), Seconds{});
  EXPECT_EQ(std::get<Seconds>(read<Seconds>("seconds=2.5&x=1&channel=3")), Seconds{2.5});
  // %2B decodes to a plus sign, which a float may start with. A bare + in a query decodes to a
  // blank, so `seconds=+5` is refused further down.
  EXPECT_EQ(std::get<Seconds>(read<Seconds>("seconds=%2B5")), Seconds{5.0});
  EXPECT_EQ(std::get<Seconds>(read<Seconds>("seconds=1e1")), Seconds{10.0});
  // nan reads as a float, so it is left to the command builders to drop or refuse it.
  EXPECT_TRUE(std::isnan(*std::get<Seconds>(read<Seconds>("seconds=nan")).seconds));
  EXPECT_EQ(std::get<CoughQ>(read<CoughQ>("down=true&on=false")), (CoughQ{true, false}));
  EXPECT_EQ(std::get<FadesQ>(read<FadesQ>("ms=%2B250&dump=false")), (FadesQ{250, std::nullopt, std::nullopt, false}));
  // The largest 32-bit value; one more is refused below.
  EXPECT_EQ(std::get<FadesQ>(read<FadesQ>("ms=4294967295")).ms, 4294967295u);
  // force is a plain switch that defaults to false, unlike the optional ones in the cough and cue
  // queries.
  EXPECT_FALSE(std::get<ForceQ>(read<ForceQ>("")).force);
  EXPECT_TRUE(std::get<ForceQ>(read<ForceQ>("force=true")).force);
  // %5C is a backslash, so the text holds a backslash and an n as two characters, not a line
  // break; the bare + becomes a blank.
  EXPECT_EQ(std::get<SendQ>(read<SendQ>("sender=plant&text=hello%5Cn+there")), (SendQ{"plant", "hello\\n there"}));
  // Both keys are required, but an empty value satisfies that.
  EXPECT_EQ(std::get<SendQ>(read<SendQ>("sender=&text=")), (SendQ{"", ""}));

  const CueQ cue = std::get<CueQ>(read<CueQ>("type=time_signal&upid=&event_id=7&duration_s=1.5&segments=3"));
  EXPECT_EQ(cue.type, "time_signal");
  // An empty upid must arrive as an empty text and not as absent, since time_signal() treats the
  // two differently.
  EXPECT_EQ(cue.upid, std::string());
  EXPECT_EQ(cue.event_id, 7u);
  EXPECT_EQ(cue.duration_s, 1.5);
  EXPECT_EQ(cue.segments, 3);
  EXPECT_EQ(std::get<CueQ>(read<CueQ>("")), CueQ{});

  const std::string bad = "400 Failed to deserialize query string: ";
  // The refusals are worked out while the table is built. Switches take just `true` and `false` in
  // lower case, 256 is one past an 8-bit avail, and 4294967296 one past a 32-bit ms. The cue row
  // complains about event_id and not about OUT, because the reader takes the type as text and
  // leaves the word to cue_kind().
  const struct {
    std::string refusal;
    std::string expected;
  } refused[] = {
      {refusal_of<Seconds>("seconds=+5"), bad + "seconds: invalid float literal"},
      {refusal_of<Seconds>("seconds="), bad + "seconds: cannot parse float from empty string"},
      {refusal_of<Seconds>("seconds=1&seconds=2"), bad + "duplicate field `seconds`"},
      {refusal_of<CoughQ>("down=1"), bad + "down: provided string was not `true` or `false`"},
      {refusal_of<OnQ>("on=True"), bad + "on: provided string was not `true` or `false`"},
      {refusal_of<ForceQ>("force=yes"), bad + "force: provided string was not `true` or `false`"},
      {refusal_of<FadesQ>("ms=-1"), bad + "ms: invalid digit found in string"},
      {refusal_of<FadesQ>("ms=2.5"), bad + "ms: invalid digit found in string"},
      {refusal_of<FadesQ>("ms=4294967296"), bad + "ms: number too large to fit in target type"},
      {refusal_of<CueQ>("type=OUT&event_id=abc"), bad + "event_id: invalid digit found in string"},
      {refusal_of<CueQ>("avail=256"), bad + "avail: number too large to fit in target type"},
      {refusal_of<SendQ>("text=x"), bad + "missing field `sender`"},
      {refusal_of<SendQ>("sender=x"), bad + "missing field `text`"},
      {refusal_of<SendQ>("sender=x&sender=y&text=z"), bad + "duplicate field `sender`"},
  };
  for (const auto& r : refused) EXPECT_EQ(r.refusal, r.expected);
}

}  // namespace
}  // namespace quorvel::web
