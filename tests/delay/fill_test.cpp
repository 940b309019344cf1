/*
 * Checks the fill output at two levels. Player tests build a Prepared record by hand and step
 * FillPlayer::next(), which returns one frame of picture and sound per call and queues log lines
 * for take_logs(). Manager tests start a FillManager through a small wrapper, give it a raster,
 * wait for its generation counter to rise, and then read prepared(), status() and the queued
 * lines. The generation is the hand-over point between the two: media, errors and receiver state
 * are examined once it has been reached.
 */
#include "delay/fill.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "base/record.hpp"
#include "config/fill_rules.hpp"
#include "support/fill_clip_util.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::fill {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Run by hand as well as by ctest: the runtime of this build.
const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

// 720 x 576, two channels, 25/1 frames a second, 48000 Hz, progressive. One frame therefore
// carries 48000 / 25 = 1920 sample frames, or 3840 interleaved values, and the expected sizes
// below rest on that.
constexpr Raster kPal{720, 576, 2, 25, 1, 48000, false};
// About 4 GB, against 622080 bytes for one I420 picture of kPal, so test clips stay far below it.
// The ull suffix keeps the product out of int, which it would overflow.
constexpr std::uint64_t kNoLimit = 4096ull * 1000 * 1000;

std::string unique(const std::string& tag) { return test::unique_name("quorvel fill manager test", tag); }

}  // namespace

// gtest finds this printer by argument-dependent lookup, so it has to stand in the enclosing
// namespace. Inside the unnamed one it would not be found.
void PrintTo(const FillStatus& s, std::ostream* os) {
  *os << "{" << s.effective << ", " << s.source_ok << ", " << s.error.value_or("null") << "}";
}

namespace {

// Moves the bytes into one immutable shared buffer. Comparing two such pointers with == asks
// whether the buffer is the same, not whether the pixels are equal.
Picture share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A frame whose luma value serves as its identity: tests read data[0] to learn which picture was
// aired. The luma plane is the first w * h bytes, so filling just those leaves the chroma of black
// untouched.
ndi::VideoFrame picture_frame(std::uint32_t w, std::uint32_t h, std::uint8_t luma) {
  ndi::VideoFrame f;
  f.width = w;
  f.height = h;
  f.data = black_i420(w, h);
  std::fill_n(f.data.begin(), std::size_t{w} * h, luma);
  return f;
}

// A finished record as the player expects it, with pending cleared because a pending record counts
// as not ready. Media, row and error stay unset, so a case that adds none of them stands for a
// source that failed to load.
Prepared prepared_for(const std::string& video, const std::string& audio, const Raster& raster = kPal) {
  Prepared p;
  p.set.video = video;
  p.set.audio = audio;
  p.raster = raster;
  p.pending = false;
  return p;
}

// ------------------------------------------------------------------ player

TEST(FillPlayer, SamplesPerFrameFollowTheFrameRate) {
  // At 30000/1001 a frame is due 48000 * 1001 / 30000 = 1601.6 sample frames. Rounding the running
  // total down gives 1601, 3203, 4804, 6406, 8008, and the differences between these are the
  // counts in the table.
  const struct {
    std::int32_t n, d;
    std::vector<std::size_t> frames;  // sample frames of the first calls
  } cases[] = {
      {25, 1, {1920, 1920, 1920, 1920, 1920}},
      {30000, 1001, {1601, 1602, 1601, 1602, 1602}},  // 8008 in five frames
      {50, 1, {960, 960}},
  };
  for (const auto& c : cases) {
    Raster raster = kPal;
    raster.frame_rate_n = c.n;
    raster.frame_rate_d = c.d;
    FillPlayer player(prepared_for("black", "silence", raster), 1, nullptr, raster);
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const FillOut out = player.next();
      ASSERT_TRUE(out.audio);
      EXPECT_EQ(*out.audio, std::vector<std::int16_t>(out.audio->size(), 0));
      // Sound is interleaved, so two values make one sample frame in this stereo raster.
      got.push_back(out.audio->size() / 2);
    }
    EXPECT_EQ(got, c.frames) << c.n << "/" << c.d;
  }
  // Over a second at 29.97 the pattern repeats exactly: 30 frames, 48048 sample frames.
  Raster ntsc = kPal;
  ntsc.frame_rate_n = 30000;
  ntsc.frame_rate_d = 1001;
  FillPlayer player(prepared_for("black", "silence", ntsc), 1, nullptr, ntsc);
  std::size_t total = 0;
  // 30 * 1601.6 is exactly 48048. A player that rounded each frame by itself would drift away from
  // this total.
  for (int i = 0; i < 30; ++i) total += player.next().audio->size() / 2;
  EXPECT_EQ(total, 48048u);
}

// Mute and silence differ for the consumer: mute leaves the audio empty, so it must be tested
// before it is dereferenced, while silence delivers a full-length block of zeros.
TEST(FillPlayer, MuteGivesNoBlockAndSilenceGivesZeros) {
  FillPlayer mute(prepared_for("black", "mute"), 1, nullptr, kPal);
  EXPECT_FALSE(mute.next().audio);
  Raster mono = kPal;
  mono.channels = 0;  // raised to one
  FillPlayer silence(prepared_for("black", "silence", mono), 1, nullptr, mono);
  // 1920 values and not 3840: the channel count of zero was raised to one, so each sample frame
  // holds a single value.
  EXPECT_EQ(*silence.next().audio, std::vector<std::int16_t>(1920, 0));
}

TEST(FillPlayer, ToneHasItsAmplitudeAndKeepsItsPhase) {
  // The level is capped at full scale: -18 dBFS gives 10^(-0.9) * 32767 = 4125, while +6 dBFS is
  // treated as 0 and peaks at 32767 instead of overflowing 16 bits.
  const struct {
    double dbfs;
    int peak;
  } cases[] = {{-18.0, 4125}, {6.0, 32767}, {0.0, 32767}};
  for (const auto& c : cases) {
    Prepared p = prepared_for("black", "tone");
    p.set.tone_hz = 1000.0;
    p.set.tone_dbfs = c.dbfs;
    FillPlayer player(p, 1, nullptr, kPal);
    std::vector<std::int16_t> all;
    for (int i = 0; i < 3; ++i) {
      // Copies the samples, because the FillOut they belong to is a temporary that ends with this
      // statement.
      const auto block = *player.next().audio;
      ASSERT_EQ(block.size(), 1920u * 2);
      all.insert(all.end(), block.begin(), block.end());
    }
    const double amplitude = std::pow(10.0, std::min(c.dbfs, 0.0) / 20.0) * 32767.0;
    int peak = 0;
    for (std::size_t f = 0; f < all.size() / 2; ++f) {
      EXPECT_EQ(all[2 * f], all[2 * f + 1]);
      // One continuous sine across the blocks.
      const double want = std::sin(2 * M_PI * 1000.0 * double(f) / 48000.0) * amplitude;
      // The margin of one step accepts either rounding or truncation to a whole sample value.
      ASSERT_NEAR(all[2 * f], want, 1.01) << "sample frame " << f;
      peak = std::max(peak, std::abs(int(all[2 * f])));
    }
    // The exact peak is reachable because 1000 Hz at 48000 Hz has 48 samples to a period, so
    // sample 12 falls right on the crest.
    EXPECT_EQ(peak, c.peak) << c.dbfs;
  }
}

// The picture is chosen in order: the source's own picture, then a freeze frame of the raster's
// size, then black (luma 16). The available flag reports whether the wanted source could serve,
// not what was aired: a missing image over a good freeze frame airs 99 but is unavailable, whereas
// the freeze kind falling to black still counts as available.
TEST(FillPlayer, PicturesByKindWithTheirFallbacks) {
  const ndi::VideoFrame freeze = picture_frame(720, 576, 99);
  const ndi::VideoFrame wrong = picture_frame(640, 480, 99);
  const Picture image = share(picture_frame(720, 576, 150).data);
  const std::vector<std::uint8_t> black = black_i420(720, 576);
  const struct {
    const char* video;
    bool has_image;
    const ndi::VideoFrame* freeze;
    std::uint8_t luma;
    bool available;
  } cases[] = {
      {"freeze", false, &freeze, 99, true},
      {"freeze", false, &wrong, 16, true},  // another size is no freeze picture
      {"freeze", false, nullptr, 16, true},
      {"black", false, &freeze, 16, true},
      {"image", true, &freeze, 150, true},
      {"image", false, &freeze, 99, false},
      {"image", false, nullptr, 16, false},
      {"clip", false, &freeze, 99, false},
      {"ndi", false, nullptr, 16, false},
  };
  for (const auto& c : cases) {
    Prepared p = prepared_for(c.video, "silence");
    if (c.has_image) p.image = image;
    FillPlayer player(p, 1, c.freeze, kPal);
    const FillOut out = player.next();
    // The output must have the raster's size even where the 640 x 480 freeze frame was offered.
    // Stopping here on a mismatch also keeps the read of data[0] below within bounds.
    ASSERT_EQ(out.video.data.size(), black.size());
    EXPECT_EQ(out.video.data[0], c.luma) << c.video;
    EXPECT_EQ(out.available, c.available) << c.video;
  }
}

TEST(FillPlayer, FrameCarriesTheRasterAndTheWallClock) {
  Raster raster = kPal;
  raster.interlaced = true;
  FillPlayer player(prepared_for("black", "silence", raster), 7, nullptr, raster);
  EXPECT_EQ(player.generation(), 7u);
  // Dividing by 100ns turns the time since the epoch into a plain count of 100 ns units, the unit
  // the frame's timestamp is compared in.
  const auto before = std::chrono::system_clock::now().time_since_epoch() / 100ns;
  const FillOut first = player.next();
  const FillOut second = player.next();
  const ndi::VideoFrame& v = first.video;
  // Numbering starts at one and rises by one with each call.
  EXPECT_EQ(v.seq, 1u);
  EXPECT_EQ(second.video.seq, 2u);
  EXPECT_EQ(v.width, 720u);
  EXPECT_EQ(v.height, 576u);
  EXPECT_EQ(v.frame_rate_n, 25);
  EXPECT_EQ(v.frame_rate_d, 1);
  EXPECT_TRUE(v.interlaced);
  EXPECT_EQ(ndi::fourcc_str(v.fourcc), "FILL");
  EXPECT_TRUE(v.cues.empty());
  EXPECT_EQ(v.capture_ns, 0u);
  EXPECT_EQ(v.timestamp, v.timecode);
  EXPECT_GE(v.timestamp, before);
  // 600,000,000 units of 100 ns are 60 s, a wide allowance for a slow machine that still catches a
  // wrong unit or epoch.
  EXPECT_LT(v.timestamp, before + 600'000'000);
}

TEST(FillPlayer, ClipPicturesAndSoundLoopIndependently) {
  auto clip = std::make_shared<Clip>();
  // Picture times are in 90 kHz ticks, so 3600 is 40 ms. Three pictures fill the duration of 10800
  // ticks, and their luma values 100 to 102 tell them apart.
  for (std::uint8_t i = 0; i < 3; ++i) clip->frames.push_back({3600u * i, picture_frame(720, 576, 100 + i).data});
  clip->duration_90k = 10800;
  // 3000 values are 1500 stereo sample frames, 31.25 ms. That is shorter than one 40 ms block and
  // than the 120 ms of pictures, so the sound has to wrap inside a block and at other moments than
  // the pictures do.
  clip->audio.resize(3000);
  for (std::size_t i = 0; i < clip->audio.size(); ++i) clip->audio[i] = static_cast<std::int16_t>(i);
  const struct {
    std::int32_t n;
    std::vector<int> pictures;
  } cases[] = {{25, {100, 101, 102, 100, 101}}, {50, {100, 100, 101, 101, 102, 102, 100}}};
  // Pictures follow clip time, not the call count. At 25 fps a call advances 3600 ticks and the
  // fourth lands on 10800, which wraps to picture 100. At 50 fps it advances 1800 ticks, so each
  // picture airs twice before the wrap.
  for (const auto& c : cases) {
    Raster raster = kPal;
    raster.frame_rate_n = c.n;
    Prepared p = prepared_for("clip", "clip", raster);
    p.clip = clip;
    FillPlayer player(p, 1, nullptr, raster);
    std::vector<int> pictures;
    // Kept outside the loop over calls, so a sample lost or repeated between two blocks shows up
    // as well as one inside a block.
    std::size_t expected_pos = 0;
    for (std::size_t i = 0; i < c.pictures.size(); ++i) {
      const FillOut out = player.next();
      pictures.push_back(out.video.data[0]);
      EXPECT_TRUE(out.available);
      ASSERT_TRUE(out.audio);
      for (const std::int16_t s : *out.audio) {
        ASSERT_EQ(s, static_cast<std::int16_t>(expected_pos)) << c.n;
        expected_pos = (expected_pos + 1) % 3000;  // wraps to the start
      }
    }
    EXPECT_EQ(pictures, c.pictures) << c.n;
  }
  // Clip sound without a clip: silence, and the wanted source is missing.
  FillPlayer none(prepared_for("black", "clip"), 1, nullptr, kPal);
  // Missing sound alone is enough to make the output unavailable, although the black picture needs
  // no source.
  const FillOut out = none.next();
  EXPECT_FALSE(out.available);
  EXPECT_EQ(*out.audio, std::vector<std::int16_t>(1920 * 2, 0));
}

TEST(FillPlayer, AvailabilityNotesNameTheFallback) {
  const ndi::VideoFrame freeze = picture_frame(720, 576, 99);
  const std::string error = "image: open /fill/absent.png: No such file or directory";
  {
    Prepared p = prepared_for("image", "silence");
    p.set.image_path = "/fill/absent.png";
    p.error = error;
    FillPlayer with_freeze(p, 1, &freeze, kPal);
    with_freeze.next();
    // Still unavailable on the second call, but the log gets one line: lines are queued on a
    // change of state, not for each frame.
    with_freeze.next();
    EXPECT_THAT(with_freeze.take_logs(),
                ElementsAre("fill: image absent.png + silence not available (" + error + ") — airing the freeze frame"));
    FillPlayer without(p, 1, nullptr, kPal);
    without.next();
    EXPECT_THAT(without.take_logs(),
                ElementsAre("fill: image absent.png + silence not available (" + error + ") — airing black"));
    // Taking the lines empties the queue, so a second take returns nothing.
    EXPECT_TRUE(without.take_logs().empty());
  }
  {
    // Available from the first call: no line.
    FillPlayer fine(prepared_for("black", "tone"), 1, nullptr, kPal);
    fine.next();
    EXPECT_TRUE(fine.take_logs().empty());
  }
  {
    // An NDI fill that has no picture yet, then gets one, then goes quiet.
    Prepared p = prepared_for("ndi", "silence");
    p.set.ndi_source = "HOST (studio)";
    // Rows are counted from zero in the record and from one in text, hence "schedule row 2" below.
    p.row = 1;
    // Built directly, without an NDI runtime. The test plays the part of the receiver by passing
    // pictures to on_video().
    p.ndi = std::make_shared<NdiFill>("HOST (studio)", kPal);
    FillPlayer player(p, 1, &freeze, kPal);
    EXPECT_FALSE(player.next().available);
    p.ndi->on_video(picture_frame(1280, 720, 180));
    const FillOut live = player.next();
    EXPECT_TRUE(live.available);
    // Row 360, column 360 lies well inside the raster, where bars from fitting a 16:9 picture into
    // it would not reach.
    EXPECT_EQ(live.video.data[360 * 720 + 360], 180);  // conformed into the raster
    EXPECT_THAT(player.take_logs(),
                ElementsAre("fill: NDI \"HOST (studio)\" + silence (schedule row 2) not available — airing the freeze frame",
                            "fill: NDI \"HOST (studio)\" + silence (schedule row 2) available again"));
    // Two seconds after its last picture the source counts as gone; its
    // last picture stays on air.
    FillOut held;
    // The predicate steps the player and stores the frame, so held ends up as the very frame that
    // first reported the source gone. The 4 s limit leaves room beyond the two seconds of grace.
    ASSERT_TRUE(test::eventually([&] { return !(held = player.next()).available; }, 4s));
    EXPECT_EQ(held.video.data[360 * 720 + 360], 180);
    // One more call in the held state, which must not queue a second line.
    player.next();
    EXPECT_THAT(player.take_logs(), ElementsAre("fill: NDI \"HOST (studio)\" + silence (schedule row 2) unavailable — "
                                                "holding the last fill frame"));
  }
}

// ------------------------------------------------------------------ status

TEST(FillStatus, FollowsThePreparedRecord) {
  auto ndi_ok = std::make_shared<NdiFill>("a", kPal);
  // One picture makes the source alive for about two seconds, so the table must be evaluated soon
  // after this.
  ndi_ok->on_video(picture_frame(720, 576, 50));
  auto ndi_silent = std::make_shared<NdiFill>("b", kPal);
  // A clip without pictures or sound is enough here, since the status looks at whether a clip is
  // present.
  auto clip = std::make_shared<const Clip>();
  const Picture image = share(black_i420(720, 576));
  const struct {
    const char* name;
    Prepared p;
    bool source_ok;
  } cases[] = {
      {"freeze", prepared_for("freeze", "silence"), true},
      {"black", prepared_for("black", "tone"), true},
      {"image", [&] { auto p = prepared_for("image", "silence"); p.image = image; return p; }(), true},
      {"no image", prepared_for("image", "silence"), false},
      {"clip", [&] { auto p = prepared_for("clip", "clip"); p.clip = clip; return p; }(), true},
      {"no clip", prepared_for("clip", "silence"), false},
      {"ndi alive", [&] { auto p = prepared_for("ndi", "ndi"); p.ndi = ndi_ok; return p; }(), true},
      {"ndi silent", [&] { auto p = prepared_for("ndi", "ndi"); p.ndi = ndi_silent; return p; }(), false},
      {"ndi sound only", [&] { auto p = prepared_for("black", "ndi"); return p; }(), true},
      {"pending", [&] { auto p = prepared_for("freeze", "silence"); p.pending = true; return p; }(), false},
  };
  // The picture's source decides: black with NDI sound and no receiver is still ok, unlike the
  // player, which reported black with missing clip sound as unavailable. A pending record is not
  // ok even for freeze, which needs no media.
  for (const auto& c : cases) EXPECT_EQ(status_of(c.p).source_ok, c.source_ok) << c.name;

  Prepared p = prepared_for("image", "tone");
  p.set.image_path = "/slates/logo.png";
  p.row = 0;
  p.error = "image: decode /slates/logo.png: bad png";
  const FillStatus status = status_of(p);
  // The image appears by file name without its directory, while the error keeps the full path. The
  // tone figures are the set's defaults, as the test sets neither.
  EXPECT_EQ(status.effective, "image logo.png + tone 1000 Hz -18 dBFS (schedule row 1)");
  EXPECT_EQ(status.error, p.error);
  EXPECT_EQ(record::to_value(FillStatus{"freeze + silence", false, std::nullopt}).dump(),
            R"({"effective":"freeze + silence","error":null,"source_ok":false})");
  // The two serialisers order keys differently: the value's dump sorts them by name, while to_text
  // keeps the order effective, source_ok, error. The raw strings need the j delimiter because the
  // text contains a parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(record::to_text(status, json::Layout::compact),
            R"j({"effective":"image logo.png + tone 1000 Hz -18 dBFS (schedule row 1)","source_ok":false,)j"
            R"j("error":"image: decode /slates/logo.png: bad png"})j");
}

// ----------------------------------------------------------------- manager

// A manager under test, with the lines it queued for the delay's log.
class Manager {
 public:
  // gtest's ASSERT macros cannot be used in a constructor, so a failed start is recorded with
  // EXPECT and leaves m null. The runtime is loaded on request, which lets most tests run without
  // NDI.
  explicit Manager(config::FillConfig config, bool with_ndi = false, std::uint64_t limit = kNoLimit) {
    std::optional<ndi::Ndi> rt;
    if (with_ndi) {
      auto loaded = ndi::Ndi::load();
      EXPECT_TRUE(loaded) << loaded.error().full();
      if (loaded) rt = *loaded;
    }
    auto started = FillManager::start(std::move(config), rt, limit);
    EXPECT_TRUE(started) << started.error().full();
    if (started) m = *started;
  }
  ~Manager() {
    // Runs even after a test has called stop() itself, so stopping twice has to work.
    if (m) m->stop();
  }

  // Waits for a generation of at least `n`; the lines queued so far are taken.
  bool generation(std::uint64_t n) {
    // Uses at least n because the manager works on its own and may have moved on by the time it is
    // polled. The lines are collected even after a timeout, so a failing test still has them.
    const bool reached = test::eventually([&] { return m->generation() >= n; }, 20s);
    take();
    return reached;
  }
  // Adds the newly queued lines to those taken earlier. A test that wants the lines of one step
  // clears the vector before it triggers that step.
  const std::vector<std::string>& take() {
    for (auto& l : m->take_logs()) lines.push_back(std::move(l));
    return lines;
  }

  std::shared_ptr<FillManager> m;
  std::vector<std::string> lines;
};

// The schedule stays empty, so this set is the one in force and descriptions carry no schedule
// row.
config::FillConfig fill_with(const std::string& video, const std::string& audio = "silence") {
  config::FillConfig c;
  c.set.video = video;
  c.set.audio = audio;
  return c;
}

TEST(FillManager, NothingIsPreparedBeforeARaster) {
  Manager mgr(fill_with("black", "tone"));
  ASSERT_TRUE(mgr.m);
  // The description is known from the configuration at once, while source_ok waits for the first
  // preparation.
  EXPECT_EQ(mgr.m->status(), (FillStatus{"black + tone 1000 Hz -18 dBFS", false, std::nullopt}));
  // A few turns pass without a raster: no generation.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(mgr.m->generation(), 0u);
  EXPECT_TRUE(mgr.m->prepared().pending);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  EXPECT_EQ(mgr.m->status(), (FillStatus{"black + tone 1000 Hz -18 dBFS", true, std::nullopt}));
  EXPECT_EQ(mgr.m->prepared().raster, kPal);

  // The default set before any start.
  Manager plain{config::FillConfig{}};
  EXPECT_EQ(plain.m->status(), (FillStatus{"freeze + silence", false, std::nullopt}));
}

TEST(FillManager, MissingImageFallsBackToFreeze) {
  // Declared before the manager so that they outlive it: locals are destroyed in reverse order,
  // and the manager is stopped before the capture and the directory go away.
  test::LogCapture log;
  test::TempDir dir;
  config::FillConfig cfg = fill_with("image");
  // The slash binds tighter than the plus, so the spaces surround the complete path.
  cfg.set.image_path = " " + dir / "absent.png" + " ";
  Manager mgr(cfg);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  // The error names the trimmed path; the description shows the set as configured.
  const std::string error = "image: open " + dir / "absent.png" + ": No such file or directory";
  const std::string effective = describe(cfg.set);
  EXPECT_EQ(mgr.m->status(), (FillStatus{effective, false, error}));
  EXPECT_THAT(mgr.lines, Contains("fill: " + error + " — falling back to freeze"));
  // The default set was the record's from the start: no "effective" line.
  EXPECT_EQ(std::count_if(mgr.lines.begin(), mgr.lines.end(),
                          [](const std::string& l) { return l.starts_with("fill: effective"); }),
            0);
  // Every queued line went to the process log as well.
  for (const auto& line : mgr.lines) EXPECT_EQ(log.count(line), 1u) << line;

  // The player made from it airs the freeze frame and says why.
  const ndi::VideoFrame freeze = picture_frame(720, 576, 99);
  // The player takes over the manager's current record, including its generation and error, which
  // is how the note below can give the reason.
  FillPlayer player = mgr.m->player(&freeze, kPal);
  EXPECT_EQ(player.generation(), mgr.m->generation());
  EXPECT_EQ(player.next().video.data[0], 99);
  EXPECT_THAT(player.take_logs(),
              ElementsAre("fill: " + effective + " not available (" + error + ") — airing the freeze frame"));
}

TEST(FillManager, StillImageIsFittedOnBlackWithTransparencyBlack) {
  // 1920 x 1080: the left half opaque white, the right half transparent green.
  test::TempDir dir;
  const std::string path = dir / "slate.png";
  std::vector<std::uint8_t> rgba(1920 * 1080 * 4);
  for (std::size_t i = 0; i < 1920 * 1080; ++i) {
    const bool left = i % 1920 < 960;
    rgba[4 * i + 0] = left ? 255 : 0;
    // Green is at full strength in the transparent half too, so a conversion that ignored alpha
    // would show up as green in the checks below.
    rgba[4 * i + 1] = 255;
    rgba[4 * i + 2] = left ? 255 : 0;
    rgba[4 * i + 3] = left ? 255 : 0;
  }
  ASSERT_NE(stbi_write_png(path.c_str(), 1920, 1080, 4, rgba.data(), 1920 * 4), 0);

  config::FillConfig cfg = fill_with("image");
  cfg.set.image_path = path;
  Manager mgr(cfg);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  const Prepared p = mgr.m->prepared();
  ASSERT_TRUE(p.image) << p.error.value_or("");
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(mgr.m->status().source_ok);
  EXPECT_THAT(mgr.lines, Contains("fill: slate " + path + " conformed to 720x576"));
  const auto& img = *p.image;
  ASSERT_EQ(img.size(), i420_bytes(720, 576));
  auto y = [&](int x, int row) { return int(img[std::size_t(row) * 720 + x]); };
  // I420 stores the planes one after another: 720 x 576 luma, then U and V at 360 x 288 each. One
  // chroma sample covers two columns and two rows, hence the halved coordinates.
  auto u = [&](int x, int row) { return int(img[720 * 576 + std::size_t(row / 2) * 360 + x / 2]); };
  auto v = [&](int x, int row) { return int(img[720 * 576 + 360 * 288 + std::size_t(row / 2) * 360 + x / 2]); };
  // 720 x 404 from line 86: bars of 86 lines above and below.
  for (const int row : {0, 85, 490, 575}) EXPECT_EQ(y(100, row), 16) << row;
  for (const int row : {86, 200, 489}) EXPECT_NEAR(y(100, row), 235, 1) << row;
  // The transparent half is black, not green.
  EXPECT_EQ(y(600, 200), 16);
  EXPECT_NEAR(u(600, 200), 128, 1);
  EXPECT_NEAR(v(600, 200), 128, 1);
  EXPECT_NEAR(u(100, 200), 128, 1);

  // Only the tone changes: a new generation that shares the image.
  cfg.set.tone_hz = 440;
  mgr.m->set_config(cfg);
  ASSERT_TRUE(mgr.generation(2));
  // Compares pointers, so it proves the buffer was reused. Converting the file again would give
  // equal pixels at another address.
  EXPECT_EQ(mgr.m->prepared().image, p.image);
  EXPECT_EQ(std::count(mgr.lines.begin(), mgr.lines.end(), "fill: slate " + path + " conformed to 720x576"), 1);
}

TEST(FillManager, ImagesThatCannotBeFitted) {
  test::TempDir dir;
  const std::string path = dir / "dot.png";
  const std::uint8_t pixel[4] = {255, 0, 0, 255};
  ASSERT_NE(stbi_write_png(path.c_str(), 1, 1, 4, pixel, 4), 0);
  const std::string text = dir / "notes.png";
  test::write_file(text, std::vector<std::uint8_t>(64, 'x'));
  Raster narrow = kPal;
  // The raster causes the failure, not the file: the same 1 x 1 png loads into kPal at the end of
  // this test.
  narrow.width = 1;
  auto empty = load_image(path, narrow, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full(), "image " + path + " is empty");
  auto not_image = load_image(text, kPal, nullptr);
  ASSERT_FALSE(not_image);
  EXPECT_FALSE(not_image.error().full().empty());
  // Too large to hold: refused from its header, before it is decoded.
  const std::string wide = dir / "wide.png";
  // One pixel beyond the 8192 limit on width; the single row keeps the test file small.
  const std::vector<std::uint8_t> row(8193 * 4, 255);
  ASSERT_NE(stbi_write_png(wide.c_str(), 8193, 1, 4, row.data(), 8193 * 4), 0);
  auto too_large = load_image(wide, kPal, nullptr);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().full(), "image too large: " + wide + " is 8193 × 1 pixels (at most 8192 × 8192)");
  // A tiny picture still fills the raster's height.
  auto dot = load_image(path, kPal, nullptr);
  ASSERT_TRUE(dot) << dot.error().full();
  // The dot grows to 576 x 576 and is centred, so row 288, column 360 is in its middle. Red gives
  // a luma of 16 + 65.481, which is 81. The double star goes through the result and then the
  // shared pointer.
  EXPECT_EQ((**dot)[288 * 720 + 360], 81);  // pure red, BT.601 studio range
}

TEST(FillManager, FailingMediaAreJoinedImageFirst) {
  test::TempDir dir;
  config::FillConfig cfg = fill_with("image", "clip");
  cfg.set.image_path = dir / "absent.png";
  cfg.set.clip_path = dir / "absent.ts";
  Manager mgr(cfg);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  const std::string error = "image: open " + dir / "absent.png" + ": No such file or directory; clip: read " +
                            dir / "absent.ts" + ": No such file or directory";
  // Both failures are reported in one string, joined by a semicolon; the first does not keep the
  // second from being tried.
  EXPECT_EQ(mgr.m->status().error, error);
  EXPECT_THAT(mgr.lines, Contains("fill: " + error + " — falling back to freeze"));
}

TEST(FillManager, ClipOverTheMemoryLimitKeepsWhatFitsAndSaysSo) {
  test::TempDir dir;
  test::ClipSpec spec;
  spec.video_pts = {0, 3600, 7200, 10800, 14400};
  spec.audio_pts = 0;
  const std::string path = test::make_clip(dir, "clip.ts", spec);
  ASSERT_FALSE(path.empty());
  config::FillConfig cfg = fill_with("clip", "clip");
  cfg.set.clip_path = path;
  // Room for two and a half pictures of the raster.
  Manager mgr(cfg, false, i420_bytes(720, 576) * 5 / 2);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  const Prepared p = mgr.m->prepared();
  ASSERT_TRUE(p.clip);
  EXPECT_EQ(p.clip->frames.size(), 2u);
  const std::string error =
      "clip: " + path + " does not fit the memory limit of 2 MB: only its first 0.08 s (2 pictures) are kept";
  EXPECT_EQ(p.error, error);
  // An error and a usable source can go together: the shortened clip still counts as available.
  EXPECT_TRUE(mgr.m->status().source_ok);
  EXPECT_THAT(mgr.lines, Contains("fill: " + error + " — falling back to freeze"));

  // Within the limit the same clip loads whole, with no error.
  Manager roomy(cfg);
  roomy.m->set_raster(kPal);
  ASSERT_TRUE(roomy.generation(1));
  ASSERT_TRUE(roomy.m->prepared().clip);
  EXPECT_EQ(roomy.m->prepared().clip->frames.size(), 5u);
  EXPECT_FALSE(roomy.m->prepared().error);
}

TEST(FillManager, NdiSetKeepsItsReceiverOnlyWhileInForce) {
  config::FillConfig ndi_cfg = fill_with("ndi", "ndi");
  const std::string source = ndi::local_source_name(unique("warm"));  // never published: the receiver waits
  ndi_cfg.set.ndi_source = " " + source + " ";
  Manager mgr(ndi_cfg, true);
  ASSERT_TRUE(mgr.m);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  const std::string started =
      "fill: NDI fill receiver \"" + source + "\" started (kept warm while this fill is effective)";
  const std::string stopped = "fill: NDI fill receiver \"" + source + "\" stopped";
  EXPECT_THAT(mgr.lines, Contains(started));
  EXPECT_TRUE(mgr.m->ndi_running());
  // Holding this pointer keeps the first receiver object alive, so a later one cannot get the same
  // address and the comparison after switching back on is reliable.
  const auto warm = mgr.m->prepared().ndi;
  ASSERT_TRUE(warm);
  EXPECT_FALSE(mgr.m->prepared().error);
  EXPECT_FALSE(mgr.m->status().source_ok);  // absent: no picture yet

  // A rebuild with the same source keeps the receiver.
  ndi_cfg.set.tone_hz = 500;
  mgr.m->set_config(ndi_cfg);
  ASSERT_TRUE(mgr.generation(2));
  // The tone frequency forced a new generation, but the source name did not change, so the
  // receiver is carried over instead of reconnecting.
  EXPECT_EQ(mgr.m->prepared().ndi, warm);

  // Off: stopped in the very turn that publishes the freeze set.
  mgr.lines.clear();
  mgr.m->set_config(fill_with("freeze"));
  ASSERT_TRUE(mgr.generation(3));
  EXPECT_FALSE(mgr.m->ndi_running());
  EXPECT_FALSE(mgr.m->prepared().ndi);
  // The exact list also fixes the order: the receiver is stopped before the new set is announced.
  EXPECT_THAT(mgr.lines, ElementsAre(stopped, "fill: effective → freeze + silence"));

  // Back on: a new receiver.
  mgr.lines.clear();
  mgr.m->set_config(ndi_cfg);
  ASSERT_TRUE(mgr.generation(4));
  EXPECT_TRUE(mgr.m->ndi_running());
  EXPECT_NE(mgr.m->prepared().ndi, warm);
  EXPECT_THAT(mgr.lines, Contains(started));

  mgr.m->stop();
  EXPECT_FALSE(mgr.m->ndi_running());
  // Stopping clears the receiver from the published record as well, so a later reader of
  // prepared() does not get it.
  EXPECT_FALSE(mgr.m->prepared().ndi);
}

TEST(FillManager, NdiSetWithoutTheRuntime) {
  config::FillConfig cfg = fill_with("black", "ndi");
  cfg.set.ndi_source = "HOST (studio)";
  Manager mgr(cfg);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  // A missing runtime becomes an error in the status; the manager still starts and publishes a
  // generation.
  EXPECT_EQ(mgr.m->status().error, "NDI fill: NDI runtime not loaded");
  EXPECT_FALSE(mgr.m->ndi_running());
}

TEST(FillManager, ScheduleRowChangeIsLoggedEvenForAnIdenticalSet) {
  config::FillConfig cfg = fill_with("black");
  Manager mgr(cfg);
  mgr.m->set_raster(kPal);
  ASSERT_TRUE(mgr.generation(1));
  // A default row matches at any time, so it takes over from the identical default set at once.
  // What is announced is the change of row, from none to index 0.
  config::FillScheduleRow row;  // all days, all day
  row.set = cfg.set;
  cfg.schedule.push_back(row);
  mgr.lines.clear();
  mgr.m->set_config(cfg);
  ASSERT_TRUE(mgr.generation(2));
  EXPECT_THAT(mgr.lines, ElementsAre("fill: effective → black + silence (schedule row 1)"));
  EXPECT_EQ(mgr.m->prepared().row, 0u);
  // A new raster rebuilds without a new "effective" line.
  Raster hd{1280, 720, 2, 50, 1, 48000, false};
  mgr.lines.clear();
  mgr.m->set_raster(hd);
  ASSERT_TRUE(mgr.generation(3));
  // The effective line follows the set and its row, not the generation, so rebuilding for another
  // raster stays quiet.
  EXPECT_TRUE(mgr.lines.empty());
  EXPECT_EQ(mgr.m->prepared().raster, hd);
}

}  // namespace
}  // namespace quorvel::fill
