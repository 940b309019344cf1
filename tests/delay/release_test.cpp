/*
 * Checks how a Release handles the payloads of one frame in two steps. take() settles whether each
 * cue airs, is blocked or is dropped, and hands back an Aired; emit() later passes those cues to
 * the picture and to an NDI metadata sender, sends the metadata texts and releases the data
 * messages. Counters add up over the life of a Release, while take_logs() empties the log, so each
 * expected list holds the lines since the previous call. Tests share one Release where history
 * matters, as for repeats, and build a fresh one for each table row.
 */
#include "delay/release.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hub_util.hpp"

namespace quorvel::delay {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets nothing but the switch, so the tests built on it also depend on the default settings: a
// 4000 ms pre-roll floor, and dropping an absolute-time cue behind 250 frames of delay.
config::ScteConfig scte_on() {
  config::ScteConfig s;
  s.enabled = true;
  return s;
}

// The default pre-roll of 4000 ms lies exactly on the floor, which is not under it, so tests that
// compare the whole log get no pre-roll line from these cues.
scte::SpliceRequest request(scte::SpliceType type, std::uint32_t event = 7, std::uint16_t pre_roll = 4000) {
  scte::SpliceRequest r;
  r.splice_type = type;
  r.event_id = event;
  r.pre_roll_ms = pre_roll;
  return r;
}

// A cue as it arrives in the source's SCTE-104, written as given.
scte::Cue from_104(scte::SpliceRequest r) {
  return scte::Cue::from_104(scte::Source::ndi, scte::encode_104_mom(r, 1), 1);
}

// The same message with a UTC time in its header.
scte::Cue at_utc_time(scte::SpliceRequest r) {
  scte::Bytes m = scte::encode_104_mom(r, 1);
  m[10] = 1;                                     // time_type UTC
  m.insert(m.begin() + 11, {0, 0, 0, 0, 0, 0});  // its six bytes
  return scte::Cue::from_104(scte::Source::ndi, std::move(m), 1);
}

std::vector<Payload> cues(std::initializer_list<scte::Cue> list) {
  std::vector<Payload> out;
  for (const scte::Cue& c : list) out.push_back(Payload{Payload::Cue{c}});
  return out;
}

TEST(Release, TheSameSpliceOnNeighbouringFramesAirsOnce) {
  Release release(scte_on());
  const scte::Cue out = scte::Cue::originate(request(scte::SpliceType::start_normal), 1);
  std::vector<std::size_t> aired;
  // The last argument counts output frames. The cue airs at 10, is a repeat at 11 and 12, and airs
  // again at 22, ten frames after the last repeat.
  for (std::uint64_t counter : {10, 11, 12, 22}) aired.push_back(release.take(cues({out}), 100, 25.0, counter).cues.size());
  EXPECT_THAT(aired, ElementsAre(1, 0, 0, 1));
  const ReleaseCounters& c = release.counters();
  EXPECT_EQ(c.cues_in, 4u);
  EXPECT_EQ(c.cues_aired, 2u);
  EXPECT_EQ(c.cues_dropped, 2u);
  // The repeats write no line.
  const std::string line = "SCTE aired: " + out.describe();
  EXPECT_THAT(release.take_logs(), ElementsAre(line, line));

  // Another event between two copies does not make the second a repeat of it.
  const scte::Cue other = scte::Cue::originate(request(scte::SpliceType::start_normal, 8), 1);
  // Frame 24 is two after the airing at 22, a distance that made frame 12 a repeat of frame 10.
  // The copy airs here because event 8 came between.
  EXPECT_EQ(release.take(cues({other}), 100, 25.0, 23).cues.size(), 1u);
  EXPECT_EQ(release.take(cues({out}), 100, 25.0, 24).cues.size(), 1u);
  // A cue without a splice request is never taken for a repeat.
  const scte::Cue signal = scte::Cue::originate_time_signal(scte::Segmentation35{}, {}, 4000, 1);
  EXPECT_EQ(release.take(cues({signal, signal}), 100, 25.0, 25).cues.size(), 2u);
}

TEST(Release, BlockKindsAndTheBlockingSwitch) {
  config::ScteConfig s = scte_on();
  // This one word stops both start types, normal and immediate, while the end splice and the
  // time_signal pass.
  s.block_kinds = "out";
  Release release(s);
  const scte::Cue out = scte::Cue::originate(request(scte::SpliceType::start_normal, 1), 1);
  const scte::Cue out_now = scte::Cue::originate(request(scte::SpliceType::start_immediate, 2), 1);
  const scte::Cue in = scte::Cue::originate(request(scte::SpliceType::end_normal, 3), 1);
  const scte::Cue signal = scte::Cue::originate_time_signal(scte::Segmentation35{}, {}, 4000, 1);
  Aired a = release.take(cues({out, out_now, in, signal}), 10, 25.0, 1);
  ASSERT_EQ(a.cues.size(), 2u);
  EXPECT_EQ(a.cues[0].kind(), "in");
  EXPECT_TRUE(a.cues[1].signal.has_value());
  EXPECT_EQ(release.counters().cues_blocked, 2u);
  EXPECT_THAT(release.take_logs(), ElementsAre("SCTE blocked: " + out.describe(), "SCTE blocked: " + out_now.describe(),
                                               "SCTE aired: " + in.describe(), "SCTE aired: " + signal.describe()));

  release.set_blocked(true);
  // The switch goes further than the kinds: the end splice and the time_signal, which block_kinds
  // let through above, are now stopped too.
  EXPECT_THAT(release.take(cues({in, signal}), 10, 25.0, 9).cues, IsEmpty());
  release.set_blocked(false);
  EXPECT_THAT(release.take_logs(), ElementsAre("SCTE: cues BLOCKED", "SCTE blocked: " + in.describe(),
                                               "SCTE blocked: " + signal.describe(), "SCTE: cues passing"));
  EXPECT_EQ(release.counters().cues_blocked, 4u);
  EXPECT_EQ(release.counters().cues_in, 6u);

  config::ScteConfig blocked_at_start = scte_on();
  blocked_at_start.block = true;
  EXPECT_TRUE(Release(blocked_at_start).blocked());
}

TEST(Release, AbsoluteTimeCuesAreDroppedBehindMoreDelayThanTheTolerance) {
  const scte::Cue absolute = at_utc_time(request(scte::SpliceType::start_normal, 5));
  ASSERT_TRUE(absolute.absolute_time());
  struct Row {
    const char* name;
    std::string action;
    std::size_t slots;
    scte::Cue cue;
    bool aired;
  };
  // A time_signal_request at a UTC time: a time_signal is never dropped for its time.
  const scte::Cue absolute_signal = scte::Cue::from_104(
      scte::Source::ndi,
      scte::Bytes{0xFF, 0xFF, 0, 24, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x04, 0, 2, 0x0F, 0xA0}, 1);
  ASSERT_TRUE(absolute_signal.absolute_time() && absolute_signal.time_signal());
  // With a tolerance of two frames, a depth of 2 still airs and 3 is the first to drop. The last
  // two rows go far past it and air anyway, since neither a relative cue nor a time_signal is held
  // to the tolerance.
  const Row rows[] = {
      {"250 frames behind", "drop", 250, absolute, false},
      {"within the tolerance", "drop", 2, absolute, true},
      {"one past the tolerance", "drop", 3, absolute, false},
      {"pass", "pass", 250, absolute, true},
      {"relative cue", "drop", 250, from_104(request(scte::SpliceType::start_normal, 5)), true},
      {"time_signal", "drop", 250, absolute_signal, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config::ScteConfig s = scte_on();
    s.absolute_action = r.action;
    s.absolute_tolerance_frames = 2;
    // Several rows use event 5 at counter 1; a shared Release could take the later ones for
    // repeats and drop them for that instead.
    Release release(s);
    EXPECT_EQ(release.take(cues({r.cue}), r.slots, 25.0, 1).cues.size(), r.aired ? 1u : 0u);
    EXPECT_EQ(release.counters().cues_dropped, r.aired ? 0u : 1u);
    if (!r.aired) {
      // The delay in the line is slots over the frame rate, to one decimal: 250 / 25 gives 10.0 s,
      // and 3 / 25 = 0.12 gives 0.1 s.
      EXPECT_THAT(release.take_logs(),
                  ElementsAre(fmt::format("SCTE dropped (absolute time, {:.1f} s of delay): {}", r.slots / 25.0,
                                          r.cue.describe())));
    }
  }
  Release release(scte_on());
  (void)release.take(cues({absolute}), 250, 25.0, 1);
  EXPECT_THAT(release.take_logs(),
              ElementsAre("SCTE dropped (absolute time, 10.0 s of delay): " + absolute.describe()));
}

TEST(Release, PreRollFloorAndImplausibleUnitsAreLoggedAndAired) {
  Release release(scte_on());
  // A normal start and a cancel below 4000 ms both draw the warning, the cancel even at zero,
  // while an immediate start with zero does not, having no pre-roll to keep.
  const scte::Cue low = from_104(request(scte::SpliceType::start_normal, 1, 2000));
  const scte::Cue low_cancel = from_104(request(scte::SpliceType::cancel, 2, 0));
  const scte::Cue immediate = from_104(request(scte::SpliceType::start_immediate, 3, 0));
  scte::SpliceRequest wild = request(scte::SpliceType::end_normal, 4, 61000);
  wild.break_tenths = 36001;
  const scte::Cue odd = from_104(wild);
  EXPECT_EQ(release.take(cues({low, low_cancel, immediate, odd}), 10, 25.0, 1).cues.size(), 4u);
  const std::string floor = " ms is under the 4000 ms floor — airing at the signalled instant anyway: ";
  EXPECT_THAT(release.take_logs(),
              ElementsAre("SCTE: upstream pre-roll 2000" + floor + low.describe(), "SCTE aired: " + low.describe(),
                          "SCTE: upstream pre-roll 0" + floor + low_cancel.describe(),
                          "SCTE aired: " + low_cancel.describe(), "SCTE aired: " + immediate.describe(),
                          "SCTE: implausible units (pre-roll 61000 ms, break 36001 tenths) — check the upstream: " +
                              odd.describe(),
                          "SCTE aired: " + odd.describe()));
  EXPECT_EQ(release.counters().last_cue_aired, odd.describe());
  EXPECT_EQ(release.counters().last_cue, odd.describe());
}

using test::hub_with_delayed_route;

TEST(Release, DataMetadataAndCuesGoOutOnTheTickTheirFrameAirs) {
  auto hub = hub_with_delayed_route();
  data::ReceiverRt::deliver(*hub, 0, "peer", "m");
  ASSERT_EQ(hub->counters(0).queued.load(), 1u);
  const scte::Cue out = scte::Cue::originate(request(scte::SpliceType::start_normal), 1);

  // `frame_cues` counts the cues added to the picture for SRT, `cue_sends` those sent as NDI
  // metadata; the metadata payload itself is extra and goes out in each row.
  struct Row {
    const char* name;
    bool enabled, to_ndi, to_srt;
    std::size_t frame_cues;
    std::size_t cue_sends;
  };
  const Row rows[] = {{"both", true, true, true, 1, 1},
                      {"NDI only", true, true, false, 0, 1},
                      {"SRT only", true, false, true, 1, 0},
                      {"disabled", false, true, true, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config::ScteConfig s;
    s.enabled = r.enabled;
    s.emit_to_ndi = r.to_ndi;
    s.emit_to_srt = r.to_srt;
    Release release(s);
    std::vector<Payload> payloads = cues({out});
    payloads.insert(payloads.begin(), Payload{Payload::Data{data::DataMsg{"rx", "m", 0}}});
    payloads.push_back(Payload{Payload::Metadata{"<tally/>"}});
    Aired aired = release.take(std::move(payloads), 10, 25.0, 1);
    EXPECT_EQ(release.counters().data_in, 1u);
    EXPECT_EQ(release.counters().data_released, 0u);  // not before the frame is sent

    std::vector<scte::Cue> frame_cues;  // the picture came without cues
    std::vector<std::string> sent;
    // The hub outlives the rows and its count keeps growing, so each row compares with the value
    // before its own emit().
    const std::uint64_t released_before = hub->counters(0).released.load();
    release.emit(std::move(aired), frame_cues, [&](std::string_view text) {
      sent.emplace_back(text);
      return result::Status(result::ok());
    }, hub.get());
    EXPECT_EQ(frame_cues.size(), r.frame_cues);
    // One more than the cues, for the metadata text. It goes out even with SCTE disabled, as does
    // the data message.
    ASSERT_EQ(sent.size(), r.cue_sends + 1);
    if (r.cue_sends == 1) {
      EXPECT_EQ(sent[0], out.to_vanc_xml());
    }
    EXPECT_EQ(sent.back(), "<tally/>");
    EXPECT_EQ(release.counters().data_released, 1u);
    EXPECT_EQ(hub->counters(0).released.load(), released_before + 1);
  }
  // One message was queued at the start and the four rows released four, so the count stops at
  // zero instead of wrapping.
  EXPECT_EQ(hub->counters(0).queued.load(), 0u);
}

TEST(Release, AFailedCueSendIsLoggedAndTheNextCueStillGoes) {
  Release release(scte_on());
  const scte::Cue a = scte::Cue::originate(request(scte::SpliceType::start_normal, 1), 1);
  const scte::Cue b = scte::Cue::originate(request(scte::SpliceType::end_normal, 2), 1);
  Aired aired = release.take(cues({a, b}), 10, 25.0, 1);
  // Empties the log of the two aired lines, so the list below holds nothing but the failure.
  release.take_logs();
  std::vector<scte::Cue> frame_cues;
  int calls = 0;
  release.emit(std::move(aired), frame_cues, [&](std::string_view) {
    return ++calls == 1 ? result::Status(result::Error("sender closed")) : result::ok();
  }, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(release.take_logs(), ElementsAre("SCTE: NDI metadata send failed: sender closed"));
  // The failed send concerns NDI alone: both cues still join the picture for SRT.
  EXPECT_EQ(frame_cues.size(), 2u);
}

TEST(Release, StatusFields) {
  Release release(scte_on());
  const scte::Cue out = scte::Cue::originate(request(scte::SpliceType::start_normal), 1);
  (void)release.take(cues({out, out}), 10, 25.0, 1);
  // take() leaves both cancelled counts at zero here, so they are set by hand, with different
  // values so that swapped fields would show.
  release.counters().cues_cancelled = 4;
  release.counters().data_cancelled = 3;
  DelayStats s;
  release.write_status(s);
  EXPECT_EQ(s.cues_in, 2u);
  EXPECT_EQ(s.cues_aired, 1u);
  EXPECT_EQ(s.cues_dropped, 1u);
  EXPECT_EQ(s.cues_cancelled, 4u);
  EXPECT_EQ(s.data_cancelled, 3u);
  EXPECT_EQ(s.last_cue_aired, out.describe());
}

}  // namespace
}  // namespace quorvel::delay
