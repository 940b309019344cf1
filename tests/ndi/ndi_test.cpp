/*
 * Exercises the NDI binding in three layers: finding and loading the runtime library, converting
 * hand-built frames, and sending live media within one process and between processes. The
 * conversion tests fill frame structs themselves and load no runtime. The live tests attach a
 * receiver to a source name first and then send, since a receiver that has not found its source
 * yet gets nothing. Where the binding's sender cannot produce a wanted frame, the test calls the
 * runtime's own entry points in the library that is already loaded. The cross-process tests read a
 * number out of each received frame to check the order, and compare timestamps in 100 ns units.
 */
#include "ndi/ndi.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ndi_peer_send.hpp"
#include "support/test_util.hpp"


namespace quorvel::ndi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;
using Clock = std::chrono::steady_clock;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because setenv may
  // invalidate the pointer getenv gave. The name is kept as a bare pointer, so it has to outlive
  // the guard; the tests pass string literals. A null value removes the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind empty. Two guards in
  // one scope unwind in reverse order, so even nested guards on the same variable end at the first
  // value.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty optional means the variable was not set at all, which is distinct from set to an empty
  // text.
  std::optional<std::string> old_;
};

// Run by hand as well as by ctest: the runtime of this build, unless the
// environment names one. Set before any thread starts.
const bool kRuntimeDirSet = setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0) == 0;

std::string unique(const std::string& tag) { return test::unique_name("quorvel test", tag); }

// Overrides the variable for the length of the load and then puts the caller's value back. Tests
// that go through here therefore ask for the runtime of this build even when the environment names
// another one.
Ndi load_runtime() {
  ScopedEnv dir("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR);
  auto rt = Ndi::load();
  EXPECT_TRUE(rt.ok()) << rt.error().full();
  return std::move(rt).value();
}

// Captures until `want` holds for a frame or `seconds` pass; gives the frame.
template <class T>
std::optional<T> capture_kind(Receiver& rx, double seconds = 10.0) {
  // Adding a duration of double makes this a floating-point time point, which still compares with
  // Clock::now(). The steady clock keeps the limit right if the system time is set during a test.
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    // Waiting in slices of 100 ms lets the loop look at its deadline again even when no frame
    // comes.
    auto got = rx.capture(100);
    if (!got) {
      ADD_FAILURE() << got.error().full();
      return std::nullopt;
    }
    // Frames of another kind are thrown away here, along with the empty results. A test that
    // checks the order across kinds has to call capture itself.
    if (auto* frame = std::get_if<T>(&*got)) return std::move(*frame);
  }
  return std::nullopt;
}

// One second is 10,000,000 units of 100 ns, so 1.5 s after the epoch gives 15,000,000. The
// realtime clock is used because the values are compared with frame timestamps, which count from
// the same epoch.
std::int64_t now_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// ------------------------------------------------------------ loading

// The last candidate: the folder "ndi-runtime" beside this test program
// (there is none beside it).
std::string beside_the_program() {
  // /proc/self/exe links to the running binary, so the result does not depend on the working
  // directory or on how the program was started.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ndi-runtime" / "libndi.so.6").string();
}

// Both variables point at folders that do not exist, which gives the longest candidate list: the
// bare name, V6, V5, then the folder beside the program. The test needs a machine where the
// dynamic loader finds no libndi.so.6 on its own path.
TEST(NdiLoad, NoRuntimeNamesEveryCandidateInOrderAndTheVariableToSet) {
  ScopedEnv v6("NDI_RUNTIME_DIR_V6", "/nonexistent/six");
  ScopedEnv v5("NDI_RUNTIME_DIR_V5", "/nonexistent/five");
  auto rt = Ndi::load();
  ASSERT_FALSE(rt.ok());
  const std::string beside = beside_the_program();
  // The text after the closing parenthesis belongs to the last candidate tried. The match stops
  // after its path and a colon, because what follows is the loader's own wording, which differs
  // between systems.
  EXPECT_THAT(rt.error().full(),
              StartsWith("NDI runtime not found (tried libndi.so.6, /nonexistent/six/libndi.so.6, "
                         "/nonexistent/five/libndi.so.6, " + beside + "): " + beside + ": "));
  EXPECT_THAT(rt.error().full(),
              EndsWith(". Install the NDI runtime, or set NDI_RUNTIME_DIR_V6 to the folder that holds libndi.so.6."));
}

TEST(NdiLoad, CandidatesFollowTheEnvironmentThenLookBesideTheProgram) {
  const std::string beside = beside_the_program();
  {
    ScopedEnv v6("NDI_RUNTIME_DIR_V6", nullptr);
    // With V6 unset the list must close up: V5 moves to second place and no entry with an empty
    // folder appears.
    ScopedEnv v5("NDI_RUNTIME_DIR_V5", "/opt/ndi5");
    EXPECT_EQ(Ndi::candidates(), (std::vector<std::string>{"libndi.so.6", "/opt/ndi5/libndi.so.6", beside}));
  }
  {
    ScopedEnv v6("NDI_RUNTIME_DIR_V6", nullptr);
    ScopedEnv v5("NDI_RUNTIME_DIR_V5", nullptr);
    EXPECT_EQ(Ndi::candidates(), (std::vector<std::string>{"libndi.so.6", beside}));
  }
  {
    ScopedEnv v6("NDI_RUNTIME_DIR_V6", "/opt/ndi6");
    ScopedEnv v5("NDI_RUNTIME_DIR_V5", "\xff");  // not text: adds nothing
    EXPECT_EQ(Ndi::candidates(), (std::vector<std::string>{"libndi.so.6", "/opt/ndi6/libndi.so.6", beside}));
  }
}

TEST(NdiLoad, MissingEntryPointFailsOnlyItsOperation) {
  // This folder holds a runtime without the metadata entry point. Loading, creating a sender,
  // video and audio must all work with it, and the gap shows up as an error when metadata is sent.
  ScopedEnv v6("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_PARTIAL_DIR);
  auto rt = Ndi::load();
  ASSERT_TRUE(rt.ok()) << rt.error().full();
  auto tx = rt->sender(unique("partial"));
  ASSERT_TRUE(tx.ok()) << tx.error().full();
  // 16 x 16 I420 takes 256 bytes of luma and 2 x 64 of chroma, 384 in all, which is the 3 / 2
  // factor used throughout these tests.
  std::vector<std::uint8_t> picture(16 * 16 * 3 / 2, 100);
  EXPECT_TRUE((*tx)->send_video_i420(16, 16, 25, 1, picture, false, 0).ok());
  const std::vector<std::int16_t> audio(8, 0);
  EXPECT_TRUE((*tx)->send_audio(48000, 2, audio, 0).ok());
  const auto sent = (*tx)->send_metadata("<x/>", 0);
  ASSERT_FALSE(sent.ok());
  // text() gives just the failed step, while full() also carries the loader's reason, checked
  // next.
  EXPECT_EQ(sent.error().text(), "NDI symbol NDIlib_send_send_metadata");
  EXPECT_THAT(sent.error().full(), HasSubstr("undefined symbol"));
}

// ------------------------------------------------------------ conversions

std::vector<std::uint8_t> bgra(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    // Alpha stays 0 on purpose of the check: white must still come out as luma 235, so colour may
    // not be scaled by alpha.
    px[i + 3] = 0;
  }
  return px;
}

// Brackets the call between two readings of the system clock. Both bounds are cut down to whole
// 100 ns units, so a result in the same unit as a bound is accepted.
TEST(Utc100ns, IsTheSystemClockIn100nsUnits) {
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t utc = utc_100ns();
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_GE(utc, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count() / 100);
  EXPECT_LE(utc, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count() / 100);
}

TEST(NdiConvert, BgraToI420) {
  struct Row {
    std::uint32_t height;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Red shows which matrix was used. Its luma is 16 + 0.299 x 219 = 81.5, giving 81 with BT.601,
  // and 16 + 0.2126 x 219 = 62.6, giving 63 with BT.709. The heights 718 and 720 sit on both sides
  // of the switch.
  const Row rows[] = {
      {2, 255, 255, 255, 235, 128, 128},  // white
      {2, 0, 0, 0, 16, 128, 128},         // black
      {718, 0, 0, 255, 81, 90, 240},      // red, BT.601 below 720 lines
      {720, 0, 0, 255, 63, 102, 240},     // red, BT.709 from 720 lines
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.height);
    const std::uint32_t w = 4;
    const auto src = bgra(w, row.height, row.b, row.g, row.r);
    std::vector<std::uint8_t> dst(std::size_t{w} * row.height * 3 / 2, 0);
    ASSERT_TRUE(bgra_to_i420(src, w, row.height, w * 4, dst));
    // U starts right after the luma and takes a quarter of its size, and V follows. For 4 x 720
    // the luma is 2880 bytes, so U is read at 2880 and V at 3600.
    const std::size_t luma = std::size_t{w} * row.height;
    EXPECT_EQ(dst[0], row.y);
    EXPECT_EQ(dst[luma - 1], row.y);
    EXPECT_EQ(dst[luma], row.u);
    EXPECT_EQ(dst[luma + luma / 4], row.v);
  }
  // A stride shorter than a row, or a short buffer, writes nothing.
  const auto src = bgra(4, 2, 1, 2, 3);
  // The buffer is filled with 7 so that a single byte written by a refused call would show in the
  // final comparison.
  std::vector<std::uint8_t> dst(12, 7);
  // A row of 4 BGRA pixels needs 16 bytes, so a stride of 12 is refused.
  EXPECT_FALSE(bgra_to_i420(src, 4, 2, 12, dst));
  // Two rows of 16 bytes need 32, and the source offers 20.
  EXPECT_FALSE(bgra_to_i420(std::span(src).first(20), 4, 2, 16, dst));
  EXPECT_EQ(dst, std::vector<std::uint8_t>(12, 7));
}

TEST(NdiConvert, UyvyPictures) {
  // 1920 x 1080 UYVY gives the I420 size of the picture.
  std::vector<std::uint8_t> big(1920 * 1080 * 2, 128);
  VideoFrameV2 f;
  f.xres = 1920;
  f.yres = 1080;
  f.fourcc = kFourccUyvy;
  f.data = big.data();
  f.line_stride_in_bytes = 1920 * 2;
  f.frame_format_type = kFormatInterleaved;
  f.frame_rate_n = 30000;
  f.frame_rate_d = 1001;
  f.timecode = 77;
  f.timestamp = 99;
  auto out = convert_video(f);
  ASSERT_TRUE(out);
  // 1920 x 1080 x 3 / 2. The UYVY source had 4,147,200 bytes, two for each pixel.
  EXPECT_EQ(out->data.size(), 3'110'400u);
  EXPECT_EQ(out->width, 1920u);
  EXPECT_TRUE(out->interlaced);
  EXPECT_EQ(out->frame_rate_n, 30000);
  EXPECT_EQ(out->frame_rate_d, 1001);
  EXPECT_EQ(out->timecode, 77);
  EXPECT_EQ(out->timestamp, 99);
  EXPECT_EQ(out->fourcc, kFourccUyvy);
  // The conversion leaves the sequence number and the capture time at 0; no input field of this
  // frame supplies them.
  EXPECT_EQ(out->seq, 0u);
  EXPECT_EQ(out->capture_ns, 0u);

  // 4 x 3 with padded rows: luma from the odd bytes, chroma of each row pair
  // averaged (rounded up), the odd last row adding no chroma.
  const std::uint8_t rows[3][10] = {
      {10, 1, 20, 2, 30, 3, 40, 4, 0xEE, 0xEE},
      {13, 5, 21, 6, 33, 7, 41, 8, 0xEE, 0xEE},
      {99, 9, 99, 10, 99, 11, 99, 12, 0xEE, 0xEE},
  };
  VideoFrameV2 small;
  small.xres = 4;
  small.yres = 3;
  small.fourcc = kFourccUyvy;
  small.data = const_cast<std::uint8_t*>(&rows[0][0]);
  small.line_stride_in_bytes = 10;
  auto s = convert_video(small);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,  // Y
                                                12, 32, 0,                              // U
                                                21, 41, 0}));                           // V
  // The format type was left at its default here, which must not count as interlaced.
  EXPECT_FALSE(s->interlaced);
}

// The sample that sits at row `y`, column `x` of plane 1 (Y), 2 (U) or 3 (V).
std::uint8_t mark(int plane, std::uint32_t y, std::uint32_t x) { return static_cast<std::uint8_t>(plane * 64 + y * 8 + x); }

// An I420 picture as the runtime lays it out: Y rows `stride` apart, then U
// and V with rows of stride / 2 bytes, height / 2 of them; the bytes past a
// row are 0xEE. With `stride` 0, the tight picture of width x height x 3 / 2
// bytes, its last few zero.
std::vector<std::uint8_t> i420(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  const bool tight = stride == 0;
  // Chroma rows are half a luma row with the remainder dropped. A stride of 9 gives chroma rows of
  // 4 bytes, and a tight width of 5 gives 2.
  const std::size_t ys = tight ? w : stride;
  const std::size_t cs = tight ? w / 2 : stride / 2;
  const std::size_t planes = ys * h + 2 * cs * (h / 2);
  // The two sizes can differ for odd pictures. Tight 5 x 3 allocates 15 x 3 / 2 = 22 bytes but
  // fills 15 of luma and 2 x 2 of chroma, so the last three stay zero. With stride 6 it is 18 + 2
  // x 3 = 24 bytes, and unfilled ones keep 0xEE.
  std::vector<std::uint8_t> out(tight ? std::size_t{w} * h * 3 / 2 : planes, tight ? 0 : 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) out[y * ys + x] = mark(1, y, x);
  for (int plane = 2; plane <= 3; ++plane) {
    const std::size_t base = ys * h + static_cast<std::size_t>(plane - 2) * cs * (h / 2);
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x) out[base + y * cs + x] = mark(plane, y, x);
  }
  return out;
}

TEST(NdiConvert, I420PicturesFromTheRuntime) {
  // 5 x 3 with rows 6 apart, written out: the odd last row and column carry
  // no chroma, and the tight picture ends in zeros up to width x height x 3 / 2.
  const std::vector<std::uint8_t> odd = i420(5, 3, 6);
  // Checks the helper against bytes written out by hand first, because the rows further down use
  // the same helper for both the input and the expected result.
  ASSERT_EQ(odd, (std::vector<std::uint8_t>{64, 65, 66, 67, 68, 0xEE,     // Y row 0
                                            72, 73, 74, 75, 76, 0xEE,     // Y row 1
                                            80, 81, 82, 83, 84, 0xEE,     // Y row 2
                                            128, 129, 0xEE,               // U
                                            192, 193, 0xEE}));            // V
  VideoFrameV2 f;
  f.xres = 5;
  f.yres = 3;
  f.fourcc = kFourccI420;
  f.data = const_cast<std::uint8_t*>(odd.data());
  f.line_stride_in_bytes = 6;
  f.frame_rate_n = 25;
  f.frame_rate_d = 1;
  f.timecode = 5;
  f.timestamp = 6;
  // The second argument states how many bytes the source holds, 24 here, exactly what stride 6 and
  // three rows require.
  auto out = convert_video(f, odd.size());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, (std::vector<std::uint8_t>{64, 65, 66, 67, 68, 72, 73, 74, 75, 76, 80, 81, 82, 83, 84,
                                                  128, 129, 192, 193, 0, 0, 0}));
  EXPECT_EQ(out->data, i420(5, 3, 0));
  EXPECT_EQ(out->fourcc, kFourccI420);
  EXPECT_EQ(out->width, 5u);
  EXPECT_EQ(out->height, 3u);
  EXPECT_EQ(out->timecode, 5);
  EXPECT_EQ(out->timestamp, 6);

  // Tight rows, a wider stride (odd or even), odd sizes: the planes come out
  // tight, the same through a pool whose spent buffer holds other bytes.
  struct Row {
    std::uint32_t w, h, stride;
  };
  // The extremes are 1 x 1, which is one luma byte with no chroma, and 2 x 1 with stride 64, where
  // the tight picture has 3 bytes and the last one is zero.
  const Row rows[] = {{4, 4, 4}, {1920, 1080, 1920}, {6, 4, 9}, {7, 5, 10}, {7, 5, 7}, {1, 1, 1}, {2, 1, 64}};
  pool::Buffers buffers(4);
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.w << "x" << row.h << " stride " << row.stride);
    const auto src = i420(row.w, row.h, row.stride);
    const auto expected = i420(row.w, row.h, 0);
    VideoFrameV2 g;
    g.xres = static_cast<std::int32_t>(row.w);
    g.yres = static_cast<std::int32_t>(row.h);
    g.fourcc = kFourccI420;
    g.data = const_cast<std::uint8_t*>(src.data());
    g.line_stride_in_bytes = static_cast<std::int32_t>(row.stride);
    auto fresh = convert_video(g, src.size());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->data == expected);
    // Leaves no byte of the spent buffer as the conversion wrote it. The reused picture then
    // matches just when rows and zero tail are all written again.
    std::fill(fresh->data.begin(), fresh->data.end(), 0x5A);
    // Every round gives one buffer and takes one of the same size back, so the pool has no need to
    // allocate.
    buffers.give(std::move(fresh->data));
    auto reused = convert_video(g, src.size(), &buffers);
    ASSERT_TRUE(reused);
    EXPECT_TRUE(reused->data == expected);
  }
  EXPECT_EQ(buffers.fresh(), 0u);  // every picture of the pool was a spent one
}

TEST(NdiConvert, PicturesThatGiveNothing) {
  std::vector<std::uint8_t> buf(64 * 64 * 4, 0);
  struct Row {
    const char* what;
    std::uint32_t fourcc;
    std::int32_t w, h, stride;
    // Size of the source buffer when it is stated. With nullopt the size, stride or format has to
    // be the reason for the refusal.
    std::optional<std::uint64_t> bytes;
  };
  // Each row is wrong in one respect, and the shared 16,384 byte buffer is large enough for all of
  // them. The short I420 row states 4096 + 2048 - 1 = 6143 bytes, one less than its planes need.
  const Row rows[] = {
      {"NV12", kFourccNv12, 64, 64, 64, std::nullopt},
      {"I420 stride below a row", kFourccI420, 64, 64, 63, std::nullopt},
      {"I420 buffer short of its chroma", kFourccI420, 64, 64, 64, 64 * 64 + 2 * 32 * 32 - 1},
      {"zero width", kFourccUyvy, 0, 64, 128, std::nullopt},
      {"negative height", kFourccUyvy, 64, -2, 128, std::nullopt},
      {"UYVY stride below a row", kFourccUyvy, 64, 64, 127, std::nullopt},
      {"BGRA stride below a row", kFourccBgra, 64, 64, 255, std::nullopt},
      {"negative stride", kFourccBgrx, 64, 64, -256, std::nullopt},
      {"buffer below stride x height", kFourccBgra, 64, 64, 256, 256 * 64 - 1},
  };
  for (const auto& row : rows) {
    VideoFrameV2 f;
    f.xres = row.w;
    f.yres = row.h;
    f.fourcc = row.fourcc;
    f.data = buf.data();
    f.line_stride_in_bytes = row.stride;
    EXPECT_FALSE(convert_video(f, row.bytes)) << row.what;
  }
  // Size, stride and format are valid for 2 x 2 UYVY; data is the one field left at its default,
  // so that alone must cause the refusal.
  VideoFrameV2 no_data;
  no_data.xres = 2;
  no_data.yres = 2;
  no_data.fourcc = kFourccUyvy;
  no_data.line_stride_in_bytes = 4;
  EXPECT_FALSE(convert_video(no_data));
  // The exact buffer converts.
  VideoFrameV2 exact;
  exact.xres = 64;
  exact.yres = 64;
  exact.fourcc = kFourccBgra;
  exact.data = buf.data();
  exact.line_stride_in_bytes = 256;
  // 16,384 bytes, one more than the last refused row, which pins the limit from both sides.
  EXPECT_TRUE(convert_video(exact, 256 * 64));
}

TEST(NdiConvert, PlanarFloatAudio) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // Input is clamped to -1..1, multiplied by 32767 and cut toward zero: 0.99999 gives 32766.67 and
  // so 32766, 0.5 gives 16383.5 and so 16383. The lowest result is -32767, not -32768. The second
  // channel's 0.25 gives 8191 in each round.
  const Row rows[] = {{1.5f, 32767}, {-1.5f, -32767}, {0.99999f, 32766}, {1.0f, 32767},
                      {-1.0f, -32767}, {0.0f, 0},   {0.5f, 16383},     {-0.5f, -16383}};
  for (const auto& row : rows) {
    float planes[2] = {row.in, 0.25f};
    AudioFrameV3 f;
    f.no_channels = 2;
    f.no_samples = 1;
    f.sample_rate = 44100;
    f.fourcc = kFourccFltp;
    f.data = reinterpret_cast<std::uint8_t*>(planes);
    f.channel_stride_in_bytes = 4;
    f.timestamp = 5;
    auto out = convert_audio(f);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples[0], row.out) << row.in;
    EXPECT_EQ(out->samples[1], 8191);
    EXPECT_EQ(out->sample_rate, 44100);
    EXPECT_EQ(out->channels, 2u);
    EXPECT_EQ(out->timestamp, 5);
  }
  // Interleaved by frame: sample i of channel c at i x channels + c, planes a
  // padded stride apart.
  const float planes[2][4] = {{0.0f, 0.5f, 0.0f, 9.0f}, {-0.5f, 0.25f, 0.0f, 9.0f}};
  AudioFrameV3 f;
  f.no_channels = 2;
  f.no_samples = 2;
  f.fourcc = kFourccFltp;
  f.data = reinterpret_cast<std::uint8_t*>(const_cast<float*>(&planes[0][0]));
  f.channel_stride_in_bytes = 16;
  auto out = convert_audio(f);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->samples, (std::vector<std::int16_t>{0, -16383, 16383, 8191}));

  // The three copies share the planes of the frame that just converted and change one field each,
  // so that field is what gets them refused.
  AudioFrameV3 interleaved = f;
  interleaved.fourcc = make_fourcc('F', 'L', 'T', ' ');
  EXPECT_FALSE(convert_audio(interleaved));
  AudioFrameV3 empty = f;
  empty.no_samples = 0;
  EXPECT_FALSE(convert_audio(empty));
  AudioFrameV3 no_data = f;
  no_data.data = nullptr;
  EXPECT_FALSE(convert_audio(no_data));
}

TEST(NdiConvert, FourccText) {
  EXPECT_EQ(fourcc_str(kFourccUyvy), "UYVY");
  EXPECT_EQ(fourcc_str(kFourccFltp), "FLTp");
  // The byte 0xFF is not text, so it comes out as U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(fourcc_str(make_fourcc('A', 'B', 'C', '\xff')), "ABC\xEF\xBF\xBD");
}

// ------------------------------------------------------------ through the runtime

// A sender and receivers in this process.
class NdiLocal : public ::testing::Test {
 protected:
  // The receiver is opened and polled before the sender exists, so each test also covers a
  // receiver that has to find its source later. If an ASSERT fails in here, gtest skips the test
  // body.
  void SetUp() override {
    rt_ = load_runtime();
    name_ = unique("local");
    auto rx = rt_->receiver(local_source_name(name_), "tests");
    ASSERT_TRUE(rx.ok()) << rx.error().full();
    rx_.emplace(std::move(rx).value());
    ASSERT_TRUE(std::holds_alternative<Nothing>(*rx_->capture(0)));  // before the source exists
    auto tx = rt_->sender(name_);
    ASSERT_TRUE(tx.ok()) << tx.error().full();
    tx_ = *tx;
  }

  // Sends a metadata frame until the receiver delivers one: from then on it
  // holds the source.
  void sync() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      // Sent anew in each round, since a message sent before the receiver found the source may not
      // reach it.
      ASSERT_TRUE(tx_->send_metadata("<sync/>", 0).ok());
      auto got = rx_->capture(100);
      ASSERT_TRUE(got.ok());
      if (std::holds_alternative<Metadata>(*got)) return;
    }
    FAIL() << "the receiver never found the source";
  }

  // The raw runtime, for frames the binding never sends.
  template <class Fn>
  Fn raw(const char* name) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process. Raw calls then
    // act on the same instance as the binding, which is what lets a raw sender and a binding
    // receiver meet.
    void* lib = dlopen(QUORVEL_NDI_RUNTIME_DIR "/libndi.so.6", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    auto* fn = reinterpret_cast<Fn>(dlsym(lib, name));
    // Gives back the reference that this dlopen added. The library stays mapped through the
    // reference held since rt_ loaded it, so the returned function pointer remains usable while
    // rt_ lives.
    dlclose(lib);
    return fn;
  }

  // A sender of the raw runtime under a name of its own, and a raw receiver
  // of its source; each test destroys them when it is done.
  struct RawPair {
    FnSendSendVideoV2 send_video = nullptr;
    FnSendDestroy destroy = nullptr;
    FnRecvCaptureV3 capture = nullptr;
    FnRecvFreeVideoV2 free_video = nullptr;
    FnRecvDestroy recv_destroy = nullptr;
    void* sender = nullptr;
    void* recv = nullptr;
    std::string source;
  };
  // The ASSERTs in here leave this helper alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; otherwise a test would go on with null pointers.
  void open_raw(const char* tag, RawPair& p) {
    auto create = raw<FnSendCreate>("NDIlib_send_create");
    auto recv_create = raw<FnRecvCreateV3>("NDIlib_recv_create_v3");
    p.send_video = raw<FnSendSendVideoV2>("NDIlib_send_send_video_v2");
    p.destroy = raw<FnSendDestroy>("NDIlib_send_destroy");
    p.capture = raw<FnRecvCaptureV3>("NDIlib_recv_capture_v3");
    p.free_video = raw<FnRecvFreeVideoV2>("NDIlib_recv_free_video_v2");
    p.recv_destroy = raw<FnRecvDestroy>("NDIlib_recv_destroy");
    ASSERT_TRUE(create && recv_create && p.send_video && p.destroy && p.capture && p.free_video && p.recv_destroy);
    // The settings merely point at this local string, so it has to live until create returns. The
    // source name is different: it is stored in the pair and lasts as long as the pair does.
    const std::string raw_name = unique(tag);
    SendCreate send_settings;
    send_settings.ndi_name = raw_name.c_str();
    p.sender = create(&send_settings);
    ASSERT_NE(p.sender, nullptr);
    p.source = local_source_name(raw_name);
    RecvCreateV3 recv_settings;  // colour format UYVY or BGRA
    recv_settings.source_to_connect_to.ndi_name = p.source.c_str();
    p.recv = recv_create(&recv_settings);
    ASSERT_NE(p.recv, nullptr);
  }

  // Declared first and therefore destroyed last, after the sender and the receiver that came from
  // it.
  std::optional<Ndi> rt_;
  std::string name_;
  std::optional<Receiver> rx_;
  std::shared_ptr<NdiSender> tx_;
};

TEST_F(NdiLocal, PicturesAudioAndMetadataArriveInOrder) {
  constexpr std::uint32_t kW = 64;
  constexpr std::uint32_t kH = 48;
  std::vector<std::uint8_t> picture(kW * kH * 3 / 2);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<std::int16_t> audio;
  // A ramp from -14000 to 14500, followed by the two extremes of the type. The 98 values make 49
  // frames of two channels.
  for (int i = 0; i < 96; ++i) audio.push_back(static_cast<std::int16_t>(i * 300 - 14000));
  audio.push_back(-32768);
  audio.push_back(32767);

  // A picture can only arrive once the receiver has found the source.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::optional<VideoFrame> first;
  while (!first && Clock::now() < deadline) {
    // Three edge values in one call: a denominator of 0, the interlaced flag, and a timecode of 0,
    // which asks for a synthesized one.
    ASSERT_TRUE(tx_->send_video_i420(kW, kH, 30000, 0, picture, true, 0).ok());
    auto got = rx_->capture(100);
    ASSERT_TRUE(got.ok());
    if (auto* v = std::get_if<VideoFrame>(&*got)) first = std::move(*v);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fourcc, kFourccI420);  // the runtime delivered it as sent
  EXPECT_EQ(first->data, picture);
  EXPECT_EQ(first->frame_rate_n, 30000);
  EXPECT_EQ(first->frame_rate_d, 1);  // a denominator below 1 goes out as 1
  EXPECT_TRUE(first->interlaced);
  EXPECT_GT(first->timestamp, 0);
  EXPECT_EQ(first->timecode, first->timestamp);  // synthesized: the runtime stamped it
  // 600,000,000 units of 100 ns are 60 s, wide enough for a slow machine and narrow enough to
  // catch a wrong epoch or unit.
  EXPECT_LT(std::abs(first->timestamp - now_100ns()), 600'000'000);
  EXPECT_FALSE(rx_->frame_metadata);

  // All four frames are queued before the next capture. The captures below must then give audio,
  // <a/>, the picture and <b/>, in that order across kinds, and Nothing after them.
  ASSERT_TRUE(tx_->send_audio(48000, 2, audio, 0).ok());
  ASSERT_TRUE(tx_->send_metadata("<a/>", 5).ok());
  ASSERT_TRUE(tx_->send_video_i420(kW, kH, 25, 1, picture, false, 1234).ok());
  ASSERT_TRUE(tx_->send_metadata("<b/>", 0).ok());

  auto a = rx_->capture(1000);
  ASSERT_TRUE(std::holds_alternative<AudioFrame>(*a));
  const auto& block = std::get<AudioFrame>(*a);
  ASSERT_EQ(block.samples.size(), audio.size());
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // The way out divides by 32768 and the way back multiplies by 32767 and truncates, so values
    // may shrink by one: 32767 arrives as 32766, -32768 as -32767.
    const auto expected = static_cast<std::int16_t>(static_cast<float>(audio[i]) / 32768.0f * 32767.0f);
    EXPECT_EQ(block.samples[i], expected) << i;
  }
  EXPECT_EQ(block.channels, 2u);
  EXPECT_EQ(block.sample_rate, 48000);
  EXPECT_GE(block.timestamp, first->timestamp);

  auto m = rx_->capture(1000);
  ASSERT_TRUE(std::holds_alternative<Metadata>(*m));
  EXPECT_EQ(std::get<Metadata>(*m).text, "<a/>");
  auto v = rx_->capture(1000);
  ASSERT_TRUE(std::holds_alternative<VideoFrame>(*v));
  // Unlike the 0 of the first pictures, a timecode that is set travels through unchanged, while
  // the timestamp still comes from the runtime.
  EXPECT_EQ(std::get<VideoFrame>(*v).timecode, 1234);
  EXPECT_FALSE(std::get<VideoFrame>(*v).interlaced);
  EXPECT_GE(std::get<VideoFrame>(*v).timestamp, block.timestamp);
  auto m2 = rx_->capture(1000);
  ASSERT_TRUE(std::holds_alternative<Metadata>(*m2));
  EXPECT_EQ(std::get<Metadata>(*m2).text, "<b/>");
  EXPECT_TRUE(std::holds_alternative<Nothing>(*rx_->capture(20)));
}

TEST_F(NdiLocal, SendRules) {
  sync();  // attached

  // 383 bytes, one short of 16 x 16 x 3 / 2.
  std::vector<std::uint8_t> short_picture(16 * 16 * 3 / 2 - 1);
  const auto refused = tx_->send_video_i420(16, 16, 25, 1, short_picture, false, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "short I420 buffer");

  // Fewer samples than channels: nothing is sent; three samples on two
  // channels send one frame.
  const std::int16_t one[1] = {1000};
  // One sample over two channels makes 1 / 2 = 0 whole frames. The call succeeds, and that nothing
  // went out shows below, where the first block captured already has two samples.
  ASSERT_TRUE(tx_->send_audio(48000, 2, one, 0).ok());
  const std::int16_t three[3] = {1000, 2000, 3000};
  // 3 / 2 gives one whole frame, so 1000 and 2000 are sent and 3000 is left off.
  ASSERT_TRUE(tx_->send_audio(48000, 2, three, 0).ok());
  const std::int16_t mono[2] = {100, 200};
  ASSERT_TRUE(tx_->send_audio(48000, 0, mono, 0).ok());  // channels taken as at least 1
  auto a = rx_->capture(1000);
  ASSERT_TRUE(std::holds_alternative<AudioFrame>(*a));
  EXPECT_EQ(std::get<AudioFrame>(*a).samples.size(), 2u);
  auto b = rx_->capture(1000);
  ASSERT_TRUE(std::holds_alternative<AudioFrame>(*b));
  EXPECT_EQ(std::get<AudioFrame>(*b).channels, 1u);
  EXPECT_EQ(std::get<AudioFrame>(*b).samples.size(), 2u);

  // The explicit length keeps the NUL inside the view. Texts with a NUL are refused, as a C string
  // would end at it.
  const auto nul = tx_->send_metadata(std::string_view("a\0b", 3), 0);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "NDI metadata");
  const auto bad_name = rt_->sender(std::string_view("x\0y", 3));
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().text(), "NDI name");
  // Length 8 counts the NUL after the seven visible characters, so a NUL at the very end is
  // refused as well.
  EXPECT_FALSE(rt_->find_sources(10, std::string_view("1.2.3.4\0", 8)).ok());
}

TEST_F(NdiLocal, FramesTheBindingRefuses) {
  sync();

  auto* sender = static_cast<void*>(nullptr);
  auto create = raw<FnSendCreate>("NDIlib_send_create");
  auto send_video = raw<FnSendSendVideoV2>("NDIlib_send_send_video_v2");
  auto send_audio = raw<FnSendSendAudioV3>("NDIlib_send_send_audio_v3");
  auto destroy = raw<FnSendDestroy>("NDIlib_send_destroy");
  ASSERT_TRUE(create && send_video && send_audio && destroy);
  const std::string raw_name = unique("raw");
  SendCreate settings;
  settings.ndi_name = raw_name.c_str();
  sender = create(&settings);
  ASSERT_NE(sender, nullptr);
  auto rx = rt_->receiver(local_source_name(raw_name), "tests");
  ASSERT_TRUE(rx.ok());
  // Has to come before the sends: the four raw frames below are sent once each, and the receiver
  // must already hold the source to get them.
  ASSERT_TRUE(std::holds_alternative<Nothing>(*rx->capture(0)));  // attaches

  std::vector<std::uint8_t> bytes(32 * 32 * 4, 200);
  VideoFrameV2 with_text;
  with_text.xres = 32;
  with_text.yres = 32;
  with_text.fourcc = kFourccBgra;
  with_text.data = bytes.data();
  with_text.line_stride_in_bytes = 128;
  with_text.metadata = "<scte104 x=\"1\"/>";
  // The queue becomes BGRA with a text, NV12, BGRX with an empty text, and audio that is not
  // planar. Each capture below answers for one of them, refused ones included.
  send_video(sender, &with_text);
  VideoFrameV2 nv12 = with_text;
  nv12.fourcc = kFourccNv12;
  nv12.line_stride_in_bytes = 32;
  nv12.metadata = "";
  send_video(sender, &nv12);
  VideoFrameV2 plain = with_text;
  plain.fourcc = kFourccBgrx;
  plain.metadata = "";
  send_video(sender, &plain);
  float planes[8] = {};
  AudioFrameV3 interleaved;
  interleaved.fourcc = make_fourcc('F', 'L', 'T', ' ');
  interleaved.no_channels = 2;
  interleaved.no_samples = 4;
  interleaved.data = reinterpret_cast<std::uint8_t*>(planes);
  interleaved.channel_stride_in_bytes = 16;
  send_audio(sender, &interleaved);

  auto v1 = rx->capture(1000);
  ASSERT_TRUE(std::holds_alternative<VideoFrame>(*v1));
  EXPECT_EQ(std::get<VideoFrame>(*v1).fourcc, kFourccBgra);
  EXPECT_EQ(rx->frame_metadata, "<scte104 x=\"1\"/>");
  auto v2 = rx->capture(1000);  // NV12: no picture, no message
  EXPECT_TRUE(std::holds_alternative<Nothing>(*v2));
  EXPECT_FALSE(rx->rejected_audio);
  // A picture in an unsupported format gives Nothing but does not add to the rejected count.
  EXPECT_EQ(rx->rejected_pictures(), 0u);
  auto v3 = rx->capture(1000);
  ASSERT_TRUE(std::holds_alternative<VideoFrame>(*v3));
  EXPECT_FALSE(rx->frame_metadata);  // an empty text clears it
  auto a = rx->capture(1000);
  EXPECT_TRUE(std::holds_alternative<Nothing>(*a));
  // The four-character code ends in a space, hence the two spaces before "rate".
  EXPECT_EQ(rx->rejected_audio, "audio frame rejected: fourcc=FLT  rate=48000 ch=2 samples=4 data=true");
  destroy(sender);
}

// The runtime hands a picture over in the format it was sent, its bytes and
// stride as they were; the binding then makes tight I420 of it.
TEST_F(NdiLocal, PicturesArriveInTheFormatTheyWereSent) {
  RawPair p;
  ASSERT_NO_FATAL_FAILURE(open_raw("formats", p));
  const auto [send_video, destroy, capture, free_video, recv_destroy, sender, recv, source] = p;
  auto rx = rt_->receiver(source, "tests");
  ASSERT_TRUE(rx.ok());
  VideoFrameV2 nothing;
  // The null pointers ask the runtime for video alone. Attaching both receivers before the first
  // send gives each one its own delivery of the same frames.
  ASSERT_EQ(capture(recv, &nothing, nullptr, nullptr, 0), kFrameNone);  // both attach
  ASSERT_TRUE(std::holds_alternative<Nothing>(*rx->capture(0)));

  // I420 of odd sizes with a stride wider than a row, and UYVY with padded rows.
  const std::vector<std::uint8_t> planar = i420(7, 5, 10);
  std::vector<std::uint8_t> packed(12 * 2, 0xEE);
  // Both rows hold 40 to 47 and then four bytes of padding. As the rows are equal, averaging
  // changes nothing: luma is the odd bytes 41, 43, 45, 47, U is 40, 44 and V is 42, 46.
  for (std::size_t i = 0; i < 8; ++i) packed[i] = packed[12 + i] = static_cast<std::uint8_t>(40 + i);
  struct Row {
    const char* what;
    std::uint32_t fourcc;
    std::int32_t w, h, stride;
    const std::vector<std::uint8_t>& bytes;
    std::vector<std::uint8_t> tight;  // what the binding makes of it
  };
  const Row rows[] = {
      {"I420", kFourccI420, 7, 5, 10, planar, i420(7, 5, 0)},
      {"UYVY", kFourccUyvy, 4, 2, 12, packed, {41, 43, 45, 47, 41, 43, 45, 47, 40, 44, 42, 46}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    VideoFrameV2 frame;
    frame.xres = row.w;
    frame.yres = row.h;
    frame.fourcc = row.fourcc;
    frame.data = const_cast<std::uint8_t*>(row.bytes.data());
    frame.line_stride_in_bytes = row.stride;
    frame.metadata = "<m/>";
    send_video(sender, &frame);

    VideoFrameV2 got;
    ASSERT_EQ(capture(recv, &got, nullptr, nullptr, 1000), kFrameVideo);
    EXPECT_EQ(got.fourcc, row.fourcc);
    EXPECT_EQ(got.xres, row.w);
    EXPECT_EQ(got.yres, row.h);
    EXPECT_EQ(got.line_stride_in_bytes, row.stride);
    // Compares the whole source buffer, padding included, since the runtime passes the stride on
    // and does not repack.
    EXPECT_TRUE(std::equal(row.bytes.begin(), row.bytes.end(), got.data));
    EXPECT_STREQ(got.metadata, "<m/>");
    free_video(recv, &got);

    auto v = capture_kind<VideoFrame>(*rx, 5.0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fourcc, row.fourcc);
    EXPECT_EQ(v->data, row.tight);
    EXPECT_EQ(rx->frame_metadata, "<m/>");
  }

  // The binding's own sender, odd sizes included: what arrives is what was
  // sent, and nothing past the picture is read (a page that may not be read
  // follows its last byte).
  sync();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds 4608 bytes up to whole pages; with pages of 4096 bytes that is 8192. One more page is
  // mapped behind it as the barrier.
  const std::size_t room = (64 * 48 * 3 / 2 + page - 1) / page * page;  // the largest picture
  void* pages = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(pages) + room, page, PROT_NONE), 0);
  for (const auto& [w, h] : {std::pair{5u, 3u}, std::pair{7u, 5u}, std::pair{64u, 48u}, std::pair{1u, 1u}}) {
    const auto picture = i420(w, h, 0);
    // Puts the picture's last byte right before the barrier page. The 64 x 48 picture starts 8192
    // - 4608 = 3584 bytes in, and a read one byte past any of the pictures ends the test program.
    auto* at = static_cast<std::uint8_t*>(pages) + room - picture.size();
    std::copy(picture.begin(), picture.end(), at);
    ASSERT_TRUE(tx_->send_video_i420(w, h, 25, 1, std::span(at, picture.size()), false, 0).ok());
    auto v = capture_kind<VideoFrame>(*rx_, 5.0);
    ASSERT_TRUE(v) << w << "x" << h;
    EXPECT_EQ(v->fourcc, kFourccI420);
    EXPECT_EQ(v->data, picture) << w << "x" << h;
  }
  munmap(pages, room + page);
  EXPECT_EQ(rx->rejected_pictures(), 0u);
  recv_destroy(recv);
  destroy(sender);
}

TEST_F(NdiLocal, SlowReceiverLosesFramesAndSlowsNobody) {
  auto slow = rt_->receiver(local_source_name(name_), "slow");
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(std::holds_alternative<Nothing>(*slow->capture(0)));  // attached, then idle
  sync();

  // 86,400 bytes each; 600 of them come to about 52 MB, far more than an idle receiver is expected
  // to have held for it.
  std::vector<std::uint8_t> picture(320 * 180 * 3 / 2, 50);
  constexpr int kFrames = 600;
  for (int i = 0; i < kFrames; ++i) {
    picture[0] = static_cast<std::uint8_t>(16 + i % 200);
    ASSERT_TRUE(tx_->send_video_i420(320, 180, 50, 1, picture, false, 0).ok());
    // Captures after every send, so the fast receiver is at most one picture behind while the slow
    // one stays idle.
    auto v = capture_kind<VideoFrame>(*rx_, 5.0);  // the fast receiver keeps up
    ASSERT_TRUE(v);
    ASSERT_EQ(v->data[0], 16 + i % 200);
  }
  // The slow one gets the newest frames that are still held, and counts the rest.
  int got = 0;
  while (std::holds_alternative<VideoFrame>(*slow->capture(0))) ++got;
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kFrames);
  auto counts = slow->counts();
  ASSERT_TRUE(counts.ok());
  // The total counts pictures delivered, not those lost, so the two figures add up to the 600
  // sent.
  EXPECT_EQ(counts->total.video_frames, got);
  EXPECT_EQ(counts->dropped.video_frames, kFrames - got);
  auto fast = rx_->counts();
  EXPECT_EQ(fast->dropped.video_frames, 0);
  EXPECT_EQ(fast->total.video_frames, kFrames);
}

TEST_F(NdiLocal, OneSenderFromSeveralThreads) {
  sync();
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::atomic<bool> failed{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::int16_t> audio(64, static_cast<std::int16_t>(t));
      for (int i = 0; i < kEach; ++i) {
        // Even rounds send "thread:round" as metadata, odd rounds send audio, 150 of each from
        // each thread.
        const bool ok = (i % 2 == 0) ? tx_->send_metadata(std::to_string(t) + ":" + std::to_string(i), 0).ok()
                                     : tx_->send_audio(48000, 2, audio, 0).ok();
        if (!ok) failed = true;
      }
      ++finished;
    });
  }
  std::vector<int> last(kThreads, -1);
  int metadata = 0;
  int audio = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (bool done = false; !done && Clock::now() < deadline;) {
    auto got = rx_->capture(200);
    ASSERT_TRUE(got.ok());
    if (auto* m = std::get_if<Metadata>(&*got)) {
      // The text is split at fixed places, so the thread number must stay a single digit; raising
      // kThreads above 10 would need another way to parse it.
      const int t = std::stoi(m->text.substr(0, 1));
      const int i = std::stoi(m->text.substr(2));
      // Gaps are allowed, as frames may be lost, and threads may interleave freely. Within one
      // thread the numbers must rise.
      EXPECT_GT(i, last[t]) << m->text;  // each thread's frames stay in order
      last[t] = i;
      ++metadata;
    } else if (std::holds_alternative<AudioFrame>(*got)) {
      ++audio;
    } else {
      done = finished == kThreads;  // all sent, and nothing more to take
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  auto counts = rx_->counts();
  ASSERT_TRUE(counts.ok());
  // Every frame was either delivered or counted as lost.
  EXPECT_EQ(metadata + counts->dropped.metadata_frames, kThreads * kEach / 2);
  EXPECT_EQ(audio + counts->dropped.audio_frames, kThreads * kEach / 2);
}

TEST_F(NdiLocal, PicturesLargerThanTheRingStillArrive) {
  sync();
  std::vector<std::uint8_t> small(64 * 64 * 3 / 2, 90);
  // 13,271,040 bytes. It is sent between two small frames and before any capture, so it has to be
  // stored in full without pushing out the picture ahead of it.
  std::vector<std::uint8_t> uhd(std::size_t{4096} * 2160 * 3 / 2, 77);
  ASSERT_TRUE(tx_->send_video_i420(64, 64, 25, 1, small, false, 0).ok());
  ASSERT_TRUE(tx_->send_video_i420(4096, 2160, 25, 1, uhd, false, 0).ok());
  ASSERT_TRUE(tx_->send_metadata("<after/>", 0).ok());
  auto a = capture_kind<VideoFrame>(*rx_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 64u);
  // capture_kind drops other kinds, so if the large picture were missing, this call would swallow
  // <after/> and run into its time limit.
  auto b = capture_kind<VideoFrame>(*rx_);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 4096u);
  EXPECT_EQ(b->data, uhd);
  auto m = capture_kind<Metadata>(*rx_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "<after/>");
  EXPECT_EQ(rx_->counts()->dropped.video_frames, 0);
}

// A steady stream of pictures costs the receiving side no fresh memory: the
// block of a freed picture carries the next one, its pages already in.
TEST_F(NdiLocal, CapturedPicturesReuseFreedBlocks) {
  RawPair p;
  ASSERT_NO_FATAL_FAILURE(open_raw("pool", p));
  const auto [send_video, destroy, capture, free_video, recv_destroy, sender, recv, source] = p;
  VideoFrameV2 nothing;
  ASSERT_EQ(capture(recv, &nothing, nullptr, nullptr, 0), kFrameNone);  // attaches

  constexpr int kW = 1920;
  constexpr int kH = 1080;
  std::vector<std::uint8_t> picture(std::size_t{kW} * kH * 3 / 2, 128);
  VideoFrameV2 frame;
  frame.xres = kW;
  frame.yres = kH;
  frame.fourcc = kFourccI420;
  frame.data = picture.data();
  frame.line_stride_in_bytes = kW;
  // Sends picture `i` (its first luma samples say which) and captures it.
  auto next = [&](int i, VideoFrameV2& got) {
    // The marks go up to 16 + 102 = 118 in this test, well inside a byte.
    picture[0] = picture[1] = static_cast<std::uint8_t>(16 + i);
    send_video(sender, &frame);
    ASSERT_EQ(capture(recv, &got, nullptr, nullptr, 1000), kFrameVideo);
    ASSERT_EQ(got.fourcc, kFourccI420);
    EXPECT_EQ(got.data[0], 16 + i) << "picture " << i;
  };

  VideoFrameV2 got;
  // Picture 0 is the warm-up: it allocates the block and faults its pages in before the count
  // begins.
  next(0, got);
  const std::uint8_t* block = got.data;
  free_video(recv, &got);
  rusage before{};
  // RUSAGE_THREAD counts the calling thread alone, so faults taken by other threads do not blur
  // the result.
  getrusage(RUSAGE_THREAD, &before);
  constexpr int kPictures = 20;
  for (int i = 1; i <= kPictures; ++i) {
    next(i, got);
    EXPECT_EQ(got.data, block) << "picture " << i;
    free_video(recv, &got);
  }
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  // A fresh 1080p I420 picture would fault in about 760 pages.
  EXPECT_LT(after.ru_minflt - before.ru_minflt, kPictures * 50);

  // Pictures held at once have blocks of their own.
  VideoFrameV2 held;
  // Picture 100 is still held while 101 is captured, so the runtime may not hand out its block
  // again. Its first sample must still read 16 + 100 = 116 afterwards.
  next(100, held);
  next(101, got);
  EXPECT_NE(held.data, got.data);
  EXPECT_EQ(held.data[0], 116);
  free_video(recv, &got);
  free_video(recv, &held);

  // A picture may still be freed after its receiver is gone.
  next(102, held);
  recv_destroy(recv);
  EXPECT_EQ(held.data[0], 118);
  // The receiver argument is null because that receiver no longer exists; the runtime has to
  // release the block from the frame alone.
  free_video(nullptr, &held);
  destroy(sender);
}

TEST_F(NdiLocal, DiscoveryListsLocalSourcesSortedOnce) {
  auto twin = rt_->sender(name_);  // a second sender of the same name
  ASSERT_TRUE(twin.ok());
  auto other = rt_->sender(name_ + " b");
  ASSERT_TRUE(other.ok());
  // With a wait of 0 the answer is an empty list and no error, although three senders exist by
  // now.
  auto none = rt_->find_sources(0, "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A second argument of blanks is accepted and does not hide the local sources.
  auto names = rt_->find_sources(300, "   ");
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  EXPECT_EQ(std::count(names->begin(), names->end(), local_source_name(name_)), 1);
  EXPECT_EQ(std::count(names->begin(), names->end(), local_source_name(name_ + " b")), 1);
  // Drops the sole reference to this sender, which ends it; the next search must no longer list
  // its name.
  other->reset();
  auto after = rt_->find_sources(100, "");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(std::count(after->begin(), after->end(), local_source_name(name_ + " b")), 0);
}

// ------------------------------------------------------------ across processes

// A sender in another process (tests/support/ndi_peer.cpp).
class Peer : public test::PeerSender {
 public:
  explicit Peer(const std::string& name, int period_ms = 10) : PeerSender(name, test::PeerFormat{period_ms}) {}
};

// One frame the peer numbered, as received.
struct Numbered {
  int kind;  // 0 picture, 1 audio, 2 metadata: the peer's send order
  int index;
  std::int64_t timestamp;
};

// Reads back the number the peer hid in a frame. An empty result means that size, format or
// content is not what the peer sends, which the caller treats as a failure.
std::optional<Numbered> numbered(const Captured& c) {
  if (auto* v = std::get_if<VideoFrame>(&c)) {
    if (v->width != 64 || v->height != 48 || v->fourcc != kFourccI420) return std::nullopt;
    // Two luma samples form a number in base 200, each offset by 16: samples 21 and 18 give 5 +
    // 200 x 2 = 405.
    return Numbered{0, (v->data[0] - 16) + 200 * (v->data[1] - 16), v->timestamp};
  }
  if (auto* a = std::get_if<AudioFrame>(&c)) {
    if (a->samples.size() != 960 || a->channels != 2) return std::nullopt;
    // The index travels as 16 x index, and adding 8 before dividing absorbs the one lost in the
    // float round trip: 1600 arrives as 1599, and 1607 / 16 is 100 again. The second channel
    // carries the negated value as a cross-check.
    const int k = (a->samples[0] + 8) / 16;
    if ((-a->samples[1] + 8) / 16 != k) return std::nullopt;
    return Numbered{1, k, a->timestamp};
  }
  if (auto* m = std::get_if<Metadata>(&c)) {
    int i = -1;
    if (std::sscanf(m->text.c_str(), "<n i=\"%d\"/>", &i) != 1) return std::nullopt;
    return Numbered{2, i, 0};
  }
  return std::nullopt;
}

// Receives numbered frames until `want` pictures arrived; checks the order.
void receive_in_order(Receiver& rx, int want) {
  int pictures = 0;
  long last_key = -1;
  std::int64_t last_stamp = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (pictures < want && Clock::now() < deadline) {
    auto got = rx.capture(100);
    ASSERT_TRUE(got.ok()) << got.error().full();
    if (std::holds_alternative<Nothing>(*got)) continue;
    auto n = numbered(*got);
    ASSERT_TRUE(n) << "a frame the peer did not send";
    // Folds index and kind into one rising number: picture 4 is 12, audio 4 is 13, metadata 4 is
    // 14, picture 5 is 15. Requiring a strict rise forbids repeats and swaps but lets a receiver
    // start late or miss frames.
    const long key = 3L * n->index + n->kind;
    ASSERT_GT(key, last_key) << "out of order";
    last_key = key;
    // numbered() gives metadata a timestamp of 0, so it is left out of the checks on time.
    if (n->kind != 2) {
      ASSERT_GE(n->timestamp, last_stamp);
      ASSERT_GT(n->timestamp, 0);
      last_stamp = n->timestamp;
    }
    if (n->kind == 0) ++pictures;
  }
  EXPECT_EQ(pictures, want);
  EXPECT_LT(std::abs(last_stamp - now_100ns()), 600'000'000);  // the system clock, in 100 ns
}

TEST(NdiProcesses, DiscoveryAndMediaFromAnotherProcess) {
  Ndi rt = load_runtime();
  const std::string name = unique("peer");
  const std::string source = local_source_name(name);
  // Created before the source exists: waits, then delivers.
  auto first = rt.receiver(source, "first");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::holds_alternative<Nothing>(*first->capture(50)));

  Peer peer(name);
  ASSERT_TRUE(peer.ready());
  auto names = rt.find_sources(2500, "");
  ASSERT_TRUE(names.ok()) << names.error().full();
  EXPECT_EQ(std::count(names->begin(), names->end(), source), 1);

  auto second = rt.receiver(source, "second");
  ASSERT_TRUE(second.ok());
  // Both receivers read the full run at the same time, each checking its own order; one taking a
  // frame must not take it from the other.
  std::thread other([&] { receive_in_order(*second, 20); });
  receive_in_order(*first, 20);
  other.join();
  // Has to come before the last search, which expects the source to be gone.
  EXPECT_EQ(peer.finish(), 0);

  // A sender that ends leaves discovery.
  auto after = rt.find_sources(100, "");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(std::count(after->begin(), after->end(), source), 0);
}

TEST(NdiProcesses, SenderThatDiesLeavesDiscovery) {
  Ndi rt = load_runtime();
  const std::string name = unique("doomed");
  const std::string source = local_source_name(name);
  Peer peer(name, 20);
  ASSERT_TRUE(peer.ready());
  auto rx = rt.receiver(source, "watcher");
  ASSERT_TRUE(rx.ok());
  // A received picture proves that the receiver holds the source before the process is killed.
  ASSERT_TRUE(capture_kind<VideoFrame>(*rx));
  peer.kill_hard();

  bool gone = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The search is repeated for up to 5 s, since the end of a killed process may take a moment to
  // show in discovery.
  while (!gone && Clock::now() < deadline) {
    auto names = rt.find_sources(100, "");
    ASSERT_TRUE(names.ok());
    gone = std::count(names->begin(), names->end(), source) == 0;
  }
  EXPECT_TRUE(gone);
  // The receiver takes what was left in the ring, then waits on, quietly,
  // for the source to come back.
  bool quiet = false;
  // Frames left over return at once and an empty wait takes 50 ms, so the loop ends at the first
  // quiet wait, or after 200 tries.
  for (int i = 0; i < 200 && !quiet; ++i) quiet = std::holds_alternative<Nothing>(*rx->capture(50));
  EXPECT_TRUE(quiet);
  // A new process under the same name. The receiver opened for the dead one must pick it up
  // without being created again.
  Peer again(name, 20);
  ASSERT_TRUE(again.ready());
  EXPECT_TRUE(capture_kind<VideoFrame>(*rx));
}

}  // namespace
}  // namespace quorvel::ndi
