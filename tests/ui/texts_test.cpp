// The window's texts and colours as tables.

#include "ui/texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::ui {
namespace {

// A block that is not running reads "stopped" even if its last state says "running". Uptime is
// shown in whole seconds, 12.4 as 12, and a state with no wording of its own, even an empty one,
// is shown as it stands in amber.
TEST(Texts, EncoderBadge) {
  struct Case {
    bool running;
    const char* state;
    double uptime;
    Badge badge;
  };
  for (const Case& c : {
           Case{false, "running", 12, {"stopped", kLightGrey}},
           Case{true, "running", 12.4, {"running · 12 s", kGreen}},
           Case{true, "waiting for NDI", 0, {"waiting for NDI source", kAmber}},
           Case{true, "restarting", 0, {"restarting", kAmber}},
           Case{true, "", 0, {"", kAmber}},
       }) {
    EXPECT_EQ(encoder_badge(c.running, c.state, c.uptime), c.badge) << c.state;
  }
}

// All cases share the depth 2.3 and the target 5.0: "building" shows both, "delayed" only the
// depth. "delayed (maintaining)" must not be taken for "delayed", so it keeps its own text and
// amber.
TEST(Texts, DelayBadge) {
  struct Case {
    bool running;
    const char* state;
    Badge badge;
  };
  for (const Case& c : {
           Case{false, "delayed", {"stopped", kGrey}},
           Case{true, "building", {"building 2.3 → 5.0 s", kAmber}},
           Case{true, "delayed", {"delayed 2.3 s", kGreen}},
           Case{true, "delayed (maintaining)", {"delayed (maintaining)", kAmber}},
       }) {
    EXPECT_EQ(delay_badge(c.running, c.state, 2.3, 5.0), c.badge) << c.state;
  }
}

// No channel or one gives a label, two to four give buttons, five a list. An id that is not among
// the entries, here 3, shows as the bare number.
TEST(Texts, PickerForOneTwoFourAndFiveChannels) {
  EXPECT_EQ(picker_kind(0), Picker::label);
  EXPECT_EQ(picker_kind(1), Picker::label);
  EXPECT_EQ(picker_kind(2), Picker::buttons);
  EXPECT_EQ(picker_kind(4), Picker::buttons);
  EXPECT_EQ(picker_kind(5), Picker::list);
  const std::vector<ChannelEntry> channels{{1, "News"}, {7, "Sport"}};
  EXPECT_EQ(picker_face(channels, 7), "7 · Sport");
  EXPECT_EQ(picker_face(channels, 3), "3");
}

TEST(Texts, DumpLabelKeepsTheDecimalsOfALengthThatIsNotWhole) {
  struct Case {
    double seconds;
    const char* label;
  };
  for (const Case& c : {Case{5, "Dump 5 s"}, Case{0.5, "Dump 0.5 s"}, Case{1.5, "Dump 1.5 s"}, Case{2.5, "Dump 2.5 s"},
                        Case{2.25, "Dump 2.25 s"}, Case{30, "Dump 30 s"}}) {
    EXPECT_EQ(dump_label(c.seconds), c.label) << c.seconds;
  }
  // Unlike the dump label, the depth has one decimal throughout: 4.04 reads 4.0 and a whole 5
  // reads 5.0.
  EXPECT_EQ(depth_label(4.04, 5), "depth 4.0 / 5.0 s");
}

TEST(Texts, CueRequests) {
  struct Case {
    double seconds;
    std::uint16_t tenths;
  };
  // Tenths are cut, not rounded: 12.37 s is 123.7 tenths and gives 123. Negative and NaN lengths
  // give 0, and a length too large for 16 bits stops at 65535.
  for (const Case& c : {Case{0, 0}, Case{30, 300}, Case{600, 6000}, Case{12.37, 123}, Case{-1, 0}, Case{1e9, 65535},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
    EXPECT_EQ(break_tenths(c.seconds), c.tenths) << c.seconds;
  }
  const scte::SpliceRequest out = cue_request(true, 7, 600);
  EXPECT_EQ(out.event_id, 7u);
  EXPECT_EQ(out.break_tenths, 6000);
  EXPECT_EQ(out.pre_roll_ms, 0);
  EXPECT_EQ(out.splice_type, scte::SpliceType::start_normal);
  EXPECT_TRUE(out.auto_return);
  // The way back into the programme carries no break length, so the 600 s passed here must not
  // appear in the request.
  const scte::SpliceRequest in = cue_request(false, 8, 600);
  EXPECT_EQ(in.break_tenths, 0);
  EXPECT_EQ(in.splice_type, scte::SpliceType::end_normal);
}

TEST(Texts, LockAndSwitchLabels) {
  EXPECT_EQ(lock_label("Ann", "web", "ann"), "locked to Ann (web ann)");
  EXPECT_EQ(block_switch_label("delay", true), "delay: enabled");
  EXPECT_EQ(block_switch_label("encoder", false), "encoder: disabled");
}

}  // namespace
}  // namespace quorvel::ui
