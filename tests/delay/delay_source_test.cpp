// The delay's NDI source thread through the runtime stand-in: a source in
// another process feeding the delay, a lost source, SCTE-104 in VANC.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "delay/delay.hpp"
#include "support/ndi_peer_send.hpp"
#include "support/test_util.hpp"
#include "support/thread_util.hpp"

namespace quorvel::delay {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Run by hand as well as by ctest: the runtime of this build.
const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

std::string unique(const std::string& tag) { return test::unique_name("quorvel delay source test", tag); }

// Only event_id is set on the request, so a test can recognise the cue by that number after its
// trip through VANC text.
scte::Cue splice_cue(std::uint32_t event_id) {
  scte::SpliceRequest r;
  r.event_id = event_id;
  return scte::Cue::originate(r, 1);
}

// The flags are positional: (true, false, true) means SCTE on, cues from NDI not accepted, other
// metadata passed on.
config::ScteConfig scte_with(bool enabled, bool accept, bool pass) {
  config::ScteConfig s;
  s.enabled = enabled;
  s.accept_from_ndi = accept;
  s.pass_other_metadata = pass;
  return s;
}

// Counts lines, not hits: a line that holds the needle twice adds 1. It searches inside the line
// because each log line starts with a clock time.
std::size_t lines_with(const DelayStats& s, std::string_view needle) {
  std::size_t n = 0;
  for (const std::string& line : s.log_lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// One VANC text runs through three settings, so there the settings alone decide the outcome. It
// becomes a cue with SCTE on and NDI cues accepted. Where either is off, the pass flag decides
// whether it rides as plain text or yields nothing.
TEST(MetadataPayload, CueMetadataOrNothingBySettings) {
  const scte::Cue cue = splice_cue(77);
  const std::string vanc = cue.to_vanc_xml();
  enum Want { kCue, kText, kNone };
  struct Row {
    const char* name;
    std::string text;
    config::ScteConfig scte;
    Want want;
  };
  for (const Row& r : std::vector<Row>{
           {"VANC with SCTE accepted", vanc, scte_with(true, true, false), kCue},
           {"VANC, not accepted, passed as text", vanc, scte_with(true, false, true), kText},
           {"VANC, SCTE off, not passed", vanc, scte_with(false, true, false), kNone},
           {"other text, not passed", "<n i=\"1\"/>", scte_with(true, true, false), kNone},
           {"other text passed", "<n i=\"1\"/>", scte_with(true, true, true), kText},
           {"the runtime's own never rides", "<ndi_tally on_program=\"true\"/>", scte_with(true, true, true), kNone},
           {"a short text starting like it rides", "<ndi", scte_with(false, false, true), kText},
           {"empty text passed empty", "", scte_with(false, false, true), kText},
       }) {
    // The 5 is the sequence number to give a cue; the cue case below expects it back as seq. Text
    // payloads are compared by their text alone.
    const auto p = metadata_payload(r.text, r.scte, 5);
    switch (r.want) {
      case kNone:
        EXPECT_FALSE(p) << r.name;
        break;
      case kText:
        ASSERT_TRUE(p) << r.name;
        // std::get throws on the wrong alternative, so the type is asserted first. A failed ASSERT
        // leaves the whole test, and the rows after it do not run.
        ASSERT_TRUE(std::holds_alternative<Payload::Metadata>(p->item)) << r.name;
        EXPECT_EQ(std::get<Payload::Metadata>(p->item).text, r.text) << r.name;
        break;
      case kCue: {
        ASSERT_TRUE(p) << r.name;
        ASSERT_TRUE(std::holds_alternative<Payload::Cue>(p->item)) << r.name;
        const scte::Cue& got = std::get<Payload::Cue>(p->item).cue;
        // The SCTE-104 content must survive the way through XML unchanged, while the source is set
        // anew to ndi.
        EXPECT_EQ(got.scte104, cue.scte104) << r.name;
        EXPECT_EQ(got.source, scte::Source::ndi) << r.name;
        EXPECT_EQ(got.seq, 5u) << r.name;
        ASSERT_TRUE(got.splice()) << r.name;
        EXPECT_EQ(got.splice()->event_id, 77u) << r.name;
        break;
      }
    }
  }
}

// A source in this process through the stand-in: SCTE-104 in a metadata
// frame becomes a cue payload ahead of the picture that follows it; other
// metadata passes when asked; pictures are numbered from 0.
TEST(NdiSource, VancMetadataBecomesACueAndPicturesAreNumbered) {
  auto rt = ndi::Ndi::load();
  ASSERT_TRUE(rt) << rt.error().full();
  const std::string name = unique("vanc");
  auto sender = rt->sender(name);
  ASSERT_TRUE(sender);
  auto stats = std::make_shared<SharedDelayStats>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [vtx, vrx] = chan::bounded<ndi::VideoFrame>(kInputVideo);
  auto [atx, arx] = chan::bounded<ndi::AudioFrame>(kInputAudio);
  auto [ptx, prx] = chan::bounded<Payload>(kPayloadQueue);
  // The sending ends move into the thread and from there into the source function, so the test
  // keeps only the receiving ends. The runtime is captured by reference and has to outlive the
  // thread.
  std::thread t([&, vtx = std::move(vtx), atx = std::move(atx), ptx = std::move(ptx)]() mutable {
    ndi_source_thread(*rt, stop, stats, ndi::local_source_name(name), std::move(vtx), std::move(atx), std::move(ptx),
                      scte_with(true, true, true));
  });
  // Declared after the thread and all it refers to, so it is destroyed before them. An ASSERT that
  // returns early would otherwise destroy a joinable std::thread, which calls std::terminate.
  test::StopAndJoin join(t, *stop);

  // I420 at 64x48 takes 3,072 bytes of luma and twice 768 of chroma, 4,608 in all.
  const std::vector<std::uint8_t> picture(64 * 48 * 3 / 2, 16);
  // 960 samples over two channels are 480 each, 10 ms at 48 kHz.
  const std::vector<std::int16_t> audio(960, 0);
  const scte::Cue cue = splice_cue(42);
  std::vector<ndi::VideoFrame> got;
  std::vector<Payload> side;
  const auto until = std::chrono::steady_clock::now() + 15s;
  // Sends again and again, since what goes out before the source thread has connected need not
  // arrive. It ends once three pictures and two side payloads are in, or after 15 s.
  while (std::chrono::steady_clock::now() < until && (got.size() < 3 || side.size() < 2)) {
    // The cue goes out ahead of the plain text in each round; the checks of side[0] and side[1]
    // below count on that order.
    ASSERT_TRUE((*sender)->send_metadata(cue.to_vanc_xml(), 0));
    ASSERT_TRUE((*sender)->send_metadata("<n i=\"x\"/>", 0));
    ASSERT_TRUE((*sender)->send_video_i420(64, 48, 25, 1, picture, false, 0));
    ASSERT_TRUE((*sender)->send_audio(48000, 2, audio, 0));
    std::this_thread::sleep_for(40ms);  // the source's frame period
    while (auto v = vrx.try_recv()) got.push_back(std::move(*v));
    while (auto p = prx.try_recv()) side.push_back(std::move(*p));
  }
  ASSERT_GE(got.size(), 3u);
  // Numbering follows the pictures received, not those sent: the first one to arrive is 0,
  // whichever round it came from, and no number is left out.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, i);
  EXPECT_EQ(got[0].width, 64u);
  ASSERT_GE(side.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Payload::Cue>(side[0].item));
  EXPECT_EQ(std::get<Payload::Cue>(side[0].item).cue.splice()->event_id, 42u);
  EXPECT_EQ(std::get<Payload::Cue>(side[0].item).cue.source, scte::Source::ndi);
  ASSERT_TRUE(std::holds_alternative<Payload::Metadata>(side[1].item));
  EXPECT_EQ(std::get<Payload::Metadata>(side[1].item).text, "<n i=\"x\"/>");
  // The loop does not drain the audio queue, so blocks that arrived are still waiting in it here.
  EXPECT_GT(arx.size(), 0u);
}

// An NDI source in another process feeds the delay; its loss is logged
// once per loss, and its return is seen by the ingest.
TEST(NdiSource, APeerInAnotherProcessFeedsTheDelayAndEachLossIsLoggedOnce) {
  auto rt = ndi::Ndi::load();
  ASSERT_TRUE(rt) << rt.error().full();
  const std::string name = unique("peer");
  StartSettings s;
  s.channel = 1;
  s.delay.source = ndi::local_source_name(name);
  s.delay.ndi_name = unique("out");
  s.delay.max_memory_mb = 20;
  s.stats = std::make_shared<SharedDelayStats>();
  // Kept before the settings move into the engine; the test reads the same record through this
  // pointer.
  const auto stats = s.stats;
  auto engine = DelayEngine::start(*rt, std::move(s));
  ASSERT_TRUE(engine) << engine.error().full();
  // The second pass brings the source back under the same name and loses it again, which shows
  // that the report is armed anew after a return.
  for (int loss = 1; loss <= 2; ++loss) {
    test::PeerSender peer(name, test::PeerFormat{20});
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(eventually([&] { return stats->snapshot().source_connected; }, 10s)) << loss;
    DelayStats st = stats->snapshot();
    EXPECT_EQ(st.width, 64u);
    EXPECT_EQ(st.height, 48u);
    EXPECT_EQ(st.fps_n, 50);
    EXPECT_GT(st.audio_blocks_in, 0u);
    peer.kill_hard();
    ASSERT_TRUE(eventually([&] { return !stats->snapshot().source_connected; }, 10s)) << loss;
    // Well past the first report: still one line for this loss.
    std::this_thread::sleep_for(500ms);
    // The log keeps the lines of both passes, so the count must be 1 after the first loss and 2
    // after the second. A report repeated during the 500 ms wait would make it too high.
    EXPECT_EQ(lines_with(stats->snapshot(), "NDI: no video for 3 s"), static_cast<std::size_t>(loss));
  }
  (*engine)->stop();
}

}  // namespace
}  // namespace quorvel::delay
