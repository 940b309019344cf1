/*
 * Drives the thread that turns dump jobs into transport stream clips, from the queue to the
 * finished files. A job goes through the centre's sink into a short queue; the writer reads the
 * current configuration from the host, encodes into a ".part" file, gives it its final name, and
 * leaves a JSON record, an audit entry, a log line and an alert. The tests check each of these,
 * the retention limits, and what becomes of a write that fails halfway. The last two tests kill
 * child processes with SIGKILL and check that what remains on disk can still be read.
 */
#include "delay/clip_writer.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "io/redundancy.hpp"
#include "media/ts.hpp"
#include "support/log_capture.hpp"
#include "support/media_util.hpp"
#include "support/notify_sinks.hpp"
#include "support/test_util.hpp"
#include "support/ts_check.hpp"

namespace quorvel::clip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A ceiling for waits that end as soon as their condition holds, so mainly a failing test spends
// it.
constexpr auto kWait = 60s;

// A dump of `count` frames of w x h at 25 fps; with `audio_rate` each frame
// carries 1/25 s of a tone in `channels` channels.
ClipJob make_job(std::uint32_t w, std::uint32_t h, std::size_t count, std::int32_t audio_rate = 0,
                 std::uint64_t channels = 2) {
  ClipJob job;
  job.channel = 3;
  job.channel_name = "Studio A";
  job.by = DumpBy{"web", "op1"};
  job.fps = 25.0;
  job.seconds = static_cast<double>(count) / 25.0;
  job.requested_s = job.seconds;
  job.depth_before_s = 10.0;
  job.depth_after_s = 10.0 - job.seconds;
  job.audio_rate = audio_rate;
  job.audio_channels = channels;
  // The samples of all channels lie interleaved: 48000 / 25 * 2 = 3840 values per frame. A rate of
  // 0 leaves the frames without audio.
  const std::size_t samples = audio_rate > 0 ? static_cast<std::size_t>(audio_rate) / 25 * channels : 0;
  for (std::size_t i = 0; i < count; ++i) {
    DumpFrame f;
    f.video.width = w;
    f.video.height = h;
    f.video.frame_rate_n = 25;
    f.video.frame_rate_d = 1;
    f.video.data = test::test_picture(w, h, static_cast<std::uint32_t>(i));
    f.audio.resize(samples);
    for (std::size_t s = 0; s < samples; ++s) {
      // The position is counted over the whole job, so the tone runs on across frame borders
      // instead of starting anew in each frame.
      const double t = static_cast<double>(i * samples + s) / static_cast<double>(channels) / audio_rate;
      f.audio[s] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    job.frames.push_back(std::move(f));
  }
  return job;
}

// ffprobe's programmes, streams (with frames counted) and format of a file.
nlohmann::json probe(const fs::path& path) {
  const std::string out = test::run("ffprobe -v quiet -count_frames -show_programs -show_streams -show_format "
                                    "-of json '" + path.string() + "'");
  // Parsing without exceptions lets a failed ffprobe surface as a document without streams, which
  // the callers report, rather than as an exception.
  return nlohmann::json::parse(out.empty() ? "{}" : out, nullptr, false);
}

// The result points into `doc`, which must therefore outlive it; null means that no stream has
// this type.
const nlohmann::json* stream_of(const nlohmann::json& doc, const std::string& type) {
  if (!doc.contains("streams")) return nullptr;
  for (const auto& s : doc["streams"])
    if (s.value("codec_type", "") == type) return &s;
  return nullptr;
}

// Feeds the whole file to the packet checker, which collects sync and continuity errors, the
// positions of the tables and PCRs, and the packets of each PID.
test::TsCheck check_ts(const fs::path& path) {
  const auto bytes = test::read_file(path.string());
  test::TsCheck check;
  check.push_all(bytes.data(), bytes.size());
  return check;
}

// The application object as the writer sees it. `hold` makes the writer
// wait inside its next configuration read, so a test can keep it busy.
class TestHost final : public Host {
 public:
  explicit TestHost(const fs::path& dir)
      : config_path_(dir / "quorvel.json"), audit_(audit::Audit::open((dir / "audit").string(), 1)) {
    // The centre sits in an optional so that the fixture can destroy it before the host, which is
    // how the writer's queue gets closed.
    center.emplace();
  }

  // The count goes up and is announced under the mutex before the wait, so `writer_waiting` cannot
  // miss a writer that is already here. Both kinds of waiter share one condition variable, hence
  // `notify_all`. A test that calls this itself while holding would block on its own hold.
  config::Config config() const override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    return config_;
  }
  std::filesystem::path config_path() const override { return config_path_; }
  audit::Audit& audit() override { return *audit_; }
  ClipCenter& clips() override { return *center; }
  std::optional<std::string> suppress_outputs_reason() const override {
    std::lock_guard lock(mutex_);
    return suppressed_;
  }

  // The change runs under the mutex, so the writer reads either the old settings or the new ones,
  // never a mixture. The callback must not call back into the host, because the mutex is not
  // recursive.
  template <class F>
  void edit(F change) {
    std::lock_guard lock(mutex_);
    change(config_);
  }
  void suppress(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    suppressed_ = std::move(reason);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The flag must change under the mutex; otherwise a waiter could test it, miss the wake-up and
  // sleep on.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // The writer is waiting in `config` while held.
  bool writer_waiting() const {
    // Unless the host is held the count falls back to zero at once, so the answer is of use only
    // between `hold` and `release`.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ > 0; });
  }

  std::optional<ClipCenter> center;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable int waiting_ = 0;
  bool held_ = false;
  config::Config config_;
  std::optional<std::string> suppressed_;
  fs::path config_path_;
  std::shared_ptr<audit::Audit> audit_;
};

// A writer over a private folder; clips go to "clips" beside the
// configuration path.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_shared<TestHost>(dir_.path()); }
  // The order matters. A test that failed while holding leaves the writer blocked, so it is
  // released first; dropping the centre then ends its wait for jobs; only after that can the join
  // return.
  void TearDown() override {
    host_->release();
    host_->center.reset();  // with the test's sinks gone, the queue closes
    if (thread_.joinable()) thread_.join();
  }

  // A fatal assertion in here leaves only this helper, and the calling test goes on.
  void start_writer() {
    auto started = start(host_);
    ASSERT_TRUE(started) << started.error().full();
    thread_ = std::move(*started);
    ASSERT_TRUE(thread_.joinable());
  }

  ClipCenter& center() { return *host_->center; }
  fs::path clips() const { return dir_.path() / "clips"; }

  // The records once `n` are there.
  std::vector<DumpRecord> records(std::size_t n) {
    // The list is in order of recording and includes dropped and skipped dumps, so `n` counts from
    // the start of the test. Callers look at the files, the audit and the log right after this,
    // which relies on the writer adding its record after those. Alerts come later and need a wait
    // of their own.
    EXPECT_TRUE(test::eventually([&] { return center().recent().size() >= n; }, kWait)) << center().recent().size();
    return center().recent();
  }

  // The audit entries of the writer, newest first.
  std::vector<audit::Entry> audited() {
    audit::Query q;
    q.action = "delay.clip";
    return host_->audit().query(q);
  }

  test::TempDir dir_;
  std::shared_ptr<TestHost> host_;
  std::thread thread_;
};

// The rate is raised to at least 1, multiplied by the seconds, rounded, and kept between one frame
// and the largest 64-bit value. So 0.5 fps for 10 s gives 10 frames, not 5. The last row's product
// is infinite, which has no defined conversion to an integer and must be caught before it.
TEST(FrameLimit, NewestSecondsRoundedHalfAwayAndAtLeastOne) {
  const struct {
    double fps, max_seconds;
    std::uint64_t expected;
  } cases[] = {
      {25.0, 60.0, 1500},
      {29.97, 10.0, 300},  // 299.7
      {2.0, 1.25, 3},      // 2.5 rounds away from zero
      {0.5, 10.0, 10},     // the rate counts as at least 1
      {std::numeric_limits<double>::quiet_NaN(), 10.0, 10},
      {25.0, 0.01, 1},     // never below one frame
      {25.0, -3.0, 1},
      {1e300, 1e300, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_limit(c.fps, c.max_seconds), c.expected) << c.fps << " " << c.max_seconds;
}

// The sink is taken before the centre is configured and still follows each change, so the two
// share their state. The frame limits are seconds times rate: 25 * 120 = 3000, then 25 * 60 =
// 1500, and 25 * 1 once 0.2 s is raised to the floor.
TEST(ClipCenterTest, ConfigureSetsTheSinksLimitAndSwitch) {
  ClipCenter center;
  const ClipSink sink = center.sink();
  EXPECT_TRUE(sink.enabled());
  EXPECT_EQ(sink.max_frames(25.0), 3000u);  // the default 120 s
  config::ClipsConfig clips;
  clips.enabled = false;
  clips.max_seconds = 60.0;
  center.configure(clips);
  EXPECT_FALSE(sink.enabled());
  EXPECT_EQ(sink.max_frames(25.0), 1500u);
  clips.max_seconds = 0.2;  // held at one second
  center.configure(clips);
  EXPECT_EQ(sink.max_frames(25.0), 25u);
  // The receiving end of the queue can be taken only once, which limits a centre to one writer.
  EXPECT_TRUE(center.take_receiver().has_value());
  EXPECT_FALSE(center.take_receiver().has_value());
}

// With 201 records the oldest, channel 0, falls out of the list but stays in the counter. Written
// and truncated records are 67 each, and number 3 has no name: 134 - 1 = 133. The second counter
// stays 0 despite the dropped records, as drops are counted where a job is refused, not here.
TEST(ClipCenterTest, RecentKeepsTheNewest200AndCountsOnlyClipsOnDisk) {
  ClipCenter center;
  for (int i = 0; i < 201; ++i) {
    DumpRecord r;
    r.channel = static_cast<std::uint32_t>(i);
    r.status = i % 3 == 0 ? kWritten : i % 3 == 1 ? kTruncated : kDropped;
    r.name = i == 3 ? "" : fmt::format("c{}.ts", i);  // a written record without a name is no clip
    push(*center.shared(), std::move(r));
  }
  const auto recent = center.recent();
  ASSERT_EQ(recent.size(), 200u);
  EXPECT_EQ(recent.front().channel, 1u);
  EXPECT_EQ(recent.back().channel, 200u);
  EXPECT_EQ(center.counters(), (ClipCounters{133, 0}));  // 134 written or truncated, less the nameless one
}

// A skipped dump goes straight into the list without a queue or a writer, and it touches neither
// the counters nor the log.
TEST(ClipCenterTest, SkippedDumpIsRecordedWithItsNoteOnly) {
  test::LogCapture log;
  ClipCenter center;
  center.sink().note_skipped(make_job(32, 18, 2), "clips are disabled");
  const auto recent = center.recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].status, kSkipped);
  EXPECT_EQ(recent[0].note, "clips are disabled");
  EXPECT_EQ(recent[0].frames, 2u);
  EXPECT_EQ(recent[0].principal, "op1");
  EXPECT_EQ(center.counters(), (ClipCounters{0, 0}));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// The complete path for one dump: 100 frames at 25 fps make 4.0 s. The record in memory, the
// record file, the audit entry, the log line and the stream as ffprobe reads it all have to agree.
TEST_F(Writer, A720pClipWithStereoAudioAndItsRecord) {
  test::LogCapture log;
  start_writer();
  center().sink().submit(make_job(1280, 720, 100, 48000, 2));
  const auto recs = records(1);
  ASSERT_EQ(recs.size(), 1u);
  const DumpRecord& r = recs[0];
  EXPECT_EQ(r.status, kWritten) << r.note;
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.name, r.stem() + ".ts");
  EXPECT_EQ(r.frames, 100u);
  EXPECT_EQ(r.clip_frames, 100u);
  EXPECT_DOUBLE_EQ(r.clip_s, 4.0);
  EXPECT_EQ(r.codec, "h264");
  EXPECT_EQ(r.width, 1280u);
  EXPECT_GT(r.write_s, 0.0);
  EXPECT_EQ(r.bytes, fs::file_size(clips() / r.name));
  // Nothing may remain under the working name once the clip has its final one.
  EXPECT_FALSE(fs::exists(clips() / (r.name + ".part")));
  EXPECT_EQ(center().counters(), (ClipCounters{1, 0}));

  const nlohmann::json doc = probe(clips() / r.name);
  const auto* video = stream_of(doc, "video");
  const auto* audio = stream_of(doc, "audio");
  ASSERT_TRUE(video != nullptr && audio != nullptr) << doc.dump();
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], 1280);
  // ffprobe prints frame counts and sample rates as JSON strings but sizes and channel counts as
  // numbers, hence the mixed comparisons.
  EXPECT_EQ((*video)["nb_read_frames"], "100");
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ((*audio)["sample_rate"], "48000");
  EXPECT_EQ((*audio)["channels"], 2);
  ASSERT_EQ(doc["programs"].size(), 1u);
  EXPECT_EQ(doc["programs"][0]["tags"]["service_name"], "quorvel dump");
  EXPECT_EQ(doc["programs"][0]["tags"]["service_provider"], "Tessaloom");
  // Media time starts at 10 s rather than 0, which leaves room for a first PCR that lies before
  // it.
  EXPECT_NEAR(std::stod(doc["format"].value("start_time", "0")), 10.0, 1e-6);

  // The record file: the record itself, members in declared order.
  const fs::path record_path = clips() / (r.stem() + ".json");
  const auto text = files::read_all(record_path.string());
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(*read_record(*text), r);
  std::vector<std::string> keys;
  // The ordered type keeps the members as the file has them; the plain one sorts its keys and
  // would hide a wrong order.
  const auto ordered = nlohmann::ordered_json::parse(*text);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  std::vector<std::string> declared;
  for (const auto& f : record_table(static_cast<const DumpRecord*>(nullptr)).fields()) declared.push_back(f.key);
  EXPECT_EQ(keys, declared);
  EXPECT_NE(text->find("\n  \"name\": "), std::string::npos) << *text;

  const auto entries = audited();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].origin, "web");
  EXPECT_EQ(entries[0].principal, "op1");
  EXPECT_EQ(entries[0].channel, 3u);
  EXPECT_EQ(entries[0].detail, fmt::format("{} — 4.0 s of the 4.0 s dumped, 100 frames, {:.1f} MB (written)", r.name,
                                           static_cast<double>(r.bytes) / 1e6));
  EXPECT_EQ(log.count(fmt::format("clips: wrote {} — 4.0 s, 100 frames, {:.1f} MB in {:.1f} s (written)", r.name,
                                  static_cast<double>(r.bytes) / 1e6, r.write_s)),
            1u)
      << log.text();
}

// Encodes 50 frames directly, without the writer, and checks where the tables and clock references
// fall. They are placed only when a batch of audio or video is written, so each interval is a
// minimum that the wait for the next batch can stretch.
TEST(EncodeTs, TablesAndPcrRideTheBatchTimes) {
  test::TempDir dir;
  const ClipJob job = make_job(320, 180, 50, 48000, 2);
  const fs::path path = dir / "clip.ts";
  const auto encoded = encode_ts(job.frames, job, config::ClipsConfig{}, path);
  ASSERT_TRUE(encoded) << encoded.error().full();
  EXPECT_EQ(encoded->clip_frames, 50u);
  EXPECT_TRUE(encoded->notes.empty());
  const auto bytes = test::read_file(path.string());
  ASSERT_EQ(bytes.size(), encoded->bytes);
  ASSERT_EQ(bytes.size() % ts::kPacketSize, 0u);

  const test::TsCheck check = check_ts(path);
  EXPECT_EQ(check.sync_errors, 0u);
  EXPECT_EQ(check.cc_errors, 0u);
  // PAT, PMT, SDT open the file and are repeated for the first batch, then
  // the first PCR: 10 s less 0.4 s, repeating the video counter's start.
  EXPECT_EQ(check.pat_at.at(0), 0u);
  EXPECT_EQ(check.pmt_at.at(0), 1u);
  EXPECT_EQ(check.sdt_at.at(0), 2u);
  EXPECT_EQ(check.pat_at.at(1), 3u);
  EXPECT_EQ(check.sdt_at.at(1), 5u);
  ASSERT_FALSE(check.pcrs.empty());
  EXPECT_EQ(check.pcrs[0].packet, 6u);
  // The PCR counts at 27 MHz: (10 - 0.4) s * 27000000 = 259200000.
  EXPECT_EQ(check.pcrs[0].value, 259'200'000u);
  const std::uint8_t* pcr = &bytes[6 * ts::kPacketSize];
  // Sync byte, PID 0x100, then 0x2F: an adaptation field without payload and counter 15. A packet
  // without payload does not advance the counter, so the first video packet can go on from there.
  // The field's length 183 fills the packet, and 0x10 is the PCR flag.
  EXPECT_EQ(std::vector<std::uint8_t>(pcr, pcr + 6), (std::vector<std::uint8_t>{0x47, 0x01, 0x00, 0x2F, 183, 0x10}));
  // Header, length, flags and the six PCR bytes take 12 bytes; the rest is stuffing.
  EXPECT_TRUE(std::all_of(pcr + 12, pcr + ts::kPacketSize, [](std::uint8_t b) { return b == 0xFF; }));
  // Repeats: PCR more than 30 ms apart, tables more than 0.1 s, SDT 0.5 s,
  // never far beyond (audio batches come every 21 ms, video every 40 ms).
  for (std::size_t i = 1; i < check.pcrs.size(); ++i) {
    // 30 ms are 810000 ticks, and the 1080000 allowed on top are the 40 ms until the next video
    // batch.
    const std::uint64_t gap = check.pcrs[i].value - check.pcrs[i - 1].value;
    EXPECT_GT(gap, 809'999u);
    EXPECT_LE(gap, 810'000u + 1'080'000u);
  }
  // 1.96 s from the first batch to the last.
  EXPECT_GE(check.pcrs.size(), 35u);
  // The leading 1 is the set that opens the file. Over 1.96 s, repeats every 0.1 s plus a wait of
  // up to one batch give about 16 to 20 sets, and repeats every 0.5 s give 3 or 4 SDTs.
  EXPECT_GE(check.pat_at.size(), 1u + 16);
  EXPECT_LE(check.pat_at.size(), 1u + 21);
  EXPECT_GE(check.sdt_at.size(), 1u + 3);
  EXPECT_LE(check.sdt_at.size(), 1u + 5);
  EXPECT_GT(check.per_pid.at(0x101), 0u);
}

// Audio that cannot be coded does not fail the clip: the audio PID is left out and a note gives
// the reason. Both the job's format and the frames count, so a job that names a good format but
// has no samples gets no audio and no note.
TEST(EncodeTs, AudioOnlyForAacCodableFormats) {
  const struct {
    std::int32_t rate;
    std::uint64_t channels;
    bool samples;
    bool audio_pid;
    std::string note;
  } cases[] = {
      {48000, 2, true, true, ""},
      {44100, 1, true, true, ""},
      {48000, 2, false, false, ""},  // no frame carries samples: no audio, nothing to say
      {32000, 2, true, false, "no audio in the clip: 32000 Hz × 2 is not AAC-codable here"},
      {48000, 6, true, false, "no audio in the clip: 48000 Hz × 6 is not AAC-codable here"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ClipJob job = make_job(160, 90, 5, c.rate, c.channels);
    if (!c.samples) {
      for (auto& f : job.frames) f.audio.clear();
    }
    const auto encoded = encode_ts(job.frames, job, config::ClipsConfig{}, dir / "clip.ts");
    ASSERT_TRUE(encoded) << encoded.error().full();
    EXPECT_EQ(text::join(encoded->notes, "; "), c.note) << c.rate << " x " << c.channels;
    EXPECT_EQ(check_ts(dir / "clip.ts").per_pid.count(0x101) != 0, c.audio_pid) << c.rate << " x " << c.channels;
  }
}

// The codec setting is matched without regard to case, while the record keeps the spelling of the
// setting.
TEST_F(Writer, HevcClipCarriesItsStreamType) {
  host_->edit([](config::Config& c) { c.clips.codec = "HEVC"; });
  start_writer();
  center().sink().submit(make_job(320, 180, 10));
  const DumpRecord r = records(1).at(0);
  ASSERT_EQ(r.status, kWritten) << r.note;
  EXPECT_EQ(r.codec, "HEVC");
  const nlohmann::json doc = probe(clips() / r.name);
  ASSERT_NE(stream_of(doc, "video"), nullptr) << doc.dump();
  EXPECT_EQ((*stream_of(doc, "video"))["codec_name"], "hevc");
  EXPECT_EQ((*stream_of(doc, "video"))["nb_read_frames"], "10");
}

// The cut happens before the writer: the sink's limit tells the delay how many frames to hand
// over, and the job carries the rest as a number. 1500 frames plus 750 skipped are the 2250 of a
// 90 s dump, and 1500 / 25 gives the 60 s of the clip.
TEST_F(Writer, LongDumpIsTruncatedToMaxSeconds) {
  test::LogCapture log;
  host_->edit([](config::Config& c) { c.clips.max_seconds = 60.0; });
  start_writer();
  const ClipSink sink = center().sink();
  ASSERT_EQ(sink.max_frames(25.0), 1500u);
  // What the delay hands over for a 90 s dump: the newest 1500 frames.
  ClipJob job = make_job(160, 90, 1500);
  job.seconds = 90.0;
  job.skipped = 750;
  sink.submit(std::move(job));
  const DumpRecord r = records(1).at(0);
  EXPECT_EQ(r.status, kTruncated);
  EXPECT_EQ(r.note, "the dump was 90.0 s; clips.max_seconds keeps the last 60 s");
  EXPECT_EQ(r.frames, 2250u);
  EXPECT_EQ(r.clip_frames, 1500u);
  EXPECT_DOUBLE_EQ(r.clip_s, 60.0);
  EXPECT_EQ(log.count(fmt::format("clips: wrote {} — 60.0 s, 1500 frames of the 2250 dumped, {:.1f} MB in {:.1f} s "
                                  "(truncated)",
                                  r.name, static_cast<double>(r.bytes) / 1e6, r.write_s)),
            1u)
      << log.text();
  // A truncated clip counts as written, since its file is on disk.
  EXPECT_EQ(center().counters(), (ClipCounters{1, 0}));
}

// One job can be in work and two can wait. With the writer held on channel 1, channels 2 and 3
// fill the queue and channel 4 is refused.
TEST_F(Writer, ThirdJobWhileTwoWaitIsDropped) {
  test::LogCapture log;
  start_writer();
  const ClipSink sink = center().sink();
  host_->hold();
  ClipJob first = make_job(320, 180, 5);
  first.channel = 1;
  sink.submit(std::move(first));
  // Without this wait the first job might still be in the queue, and channel 3 would be dropped
  // instead of 4.
  ASSERT_TRUE(host_->writer_waiting());  // busy with the first job
  for (std::uint32_t ch : {2u, 3u, 4u}) {
    ClipJob job = make_job(320, 180, 5);
    job.channel = ch;
    // Exactly representable, so the one-decimal output rounds the tie to the even digit and the
    // log says 1.2 s.
    job.seconds = 1.25;
    sink.submit(std::move(job));
  }
  {
    // `submit` records a refused job itself, so no wait is needed here. For the same reason
    // channel 4 heads the final order, ahead of jobs submitted before it.
    const auto recent = center().recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].channel, 4u);
    EXPECT_EQ(recent[0].status, kDropped);
    EXPECT_EQ(recent[0].note, "the clip writer was still busy with an earlier dump");
    EXPECT_EQ(recent[0].frames, 5u);
    EXPECT_EQ(center().counters(), (ClipCounters{0, 1}));
    EXPECT_EQ(log.count("clips: dropped the clip for a 1.2 s dump — the writer is still busy (this one is not saved)"),
              1u)
        << log.text();
  }
  host_->release();
  const auto recent = records(4);
  ASSERT_EQ(recent.size(), 4u);
  std::vector<std::uint32_t> order;
  for (const auto& r : recent) order.push_back(r.channel);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 1, 2, 3}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(recent[i].status, kWritten) << recent[i].note;
  EXPECT_EQ(center().counters(), (ClipCounters{3, 1}));
  EXPECT_EQ(audited().size(), 3u);  // nothing for the dropped dump
}

// The jobs in hand are the one being written and those queued (not a
// dropped one); waiting for them ends once their records are made, and at
// its limit while the writer is held.
TEST_F(Writer, WaitingForTheClipsInHandEndsOnceTheyAreRecorded) {
  // One job in work and two in the queue make 3; the fourth is refused and never counts as in
  // hand. The short wait runs into its limit while the host is held and must leave the count as it
  // was.
  start_writer();
  const ClipSink sink = center().sink();
  host_->hold();
  sink.submit(make_job(320, 180, 5));
  ASSERT_TRUE(host_->writer_waiting());
  for (int i = 0; i < 3; ++i) sink.submit(make_job(320, 180, 5));  // two queued, one dropped
  EXPECT_EQ(center().in_hand(), 3u);
  EXPECT_FALSE(center().wait_written(300ms));
  EXPECT_EQ(center().in_hand(), 3u);
  host_->release();
  EXPECT_TRUE(center().wait_written(kWait));
  EXPECT_EQ(center().in_hand(), 0u);
  EXPECT_EQ(center().counters(), (ClipCounters{3, 1}));
  EXPECT_EQ(audited().size(), 3u);
}

// Without a writer nothing would ever write a queued job: the wait does not
// sit out its limit.
TEST(ClipCenterTest, WithoutAWriterTheWaitForClipsEndsAtOnce) {
  ClipCenter center;
  EXPECT_TRUE(center.wait_written(kWait));  // nothing in hand
  center.sink().submit(make_job(32, 18, 2));
  EXPECT_EQ(center.in_hand(), 1u);
  const auto begin = std::chrono::steady_clock::now();
  // The job stays in the queue because nobody took the receiver. The wait must see that and return
  // false well before its 60 s limit; the 5 s below leave room for a slow machine.
  EXPECT_FALSE(center.wait_written(kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(Writer, NameClashNumbersBothClipAndRecord) {
  // Whatever second the writer stamps, the plain name is taken.
  ClipJob job = make_job(320, 180, 5);
  std::vector<fs::path> taken;
  fs::create_directories(clips());
  const auto now = std::chrono::system_clock::now();
  // The name holds the second at which the writer makes its record, unknown beforehand. So every
  // name from one second ago to 20 seconds ahead is taken, built from local time as `ts` is.
  for (int s = -1; s <= 20; ++s) {
    DumpRecord probe_record = DumpRecord::of(job);
    probe_record.ts = logging::local_iso(now + std::chrono::seconds(s)).first;
    taken.push_back(clips() / (probe_record.stem() + ".ts"));
    test::write_file(taken.back().string(), {1, 2, 3});
  }
  start_writer();
  center().sink().submit(std::move(job));
  const DumpRecord r = records(1).at(0);
  EXPECT_EQ(r.status, kWritten) << r.note;
  // Clip and record must carry the same number, since the listing finds a record through the
  // clip's name. `stem()` is computed from the fields and stays without the number.
  EXPECT_EQ(r.name, r.stem() + "-2.ts");
  EXPECT_TRUE(fs::exists(clips() / (r.stem() + "-2.json")));
  EXPECT_FALSE(fs::exists(clips() / (r.stem() + ".json")));
  for (const auto& path : taken) EXPECT_EQ(test::read_file(path.string()), (std::vector<std::uint8_t>{1, 2, 3}));
}

// The plain name and the numbers 2 to 1000 are tried, a thousand names in all. When none is free
// the call fails, leaves the record's name empty and touches no file; when a single one is free,
// it is found wherever it lies.
TEST(WriteClip, NoFreeNameFailsAndOverwritesNothing) {
  test::TempDir dir;
  const ClipJob job = make_job(320, 180, 3);
  DumpRecord r = DumpRecord::of(job);
  // A fixed time makes the names predictable; three frames are 0.12 s, which the name rounds to
  // "0s".
  r.ts = "2026-12-15T13:10:11.500";
  const std::string stem = r.stem();
  EXPECT_EQ(stem, "dump-ch3-20261215-131011-0s");
  test::write_file(dir / (stem + ".ts"), {7});
  for (unsigned n = 2; n <= 1000; ++n) test::write_file(dir / fmt::format("{}-{}.ts", stem, n), {7});
  const auto written = write_clip(job, r, config::ClipsConfig{}, dir.path());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(),
            fmt::format("no free clip name: {0}.ts and {0}-2.ts to {0}-1000.ts all exist in {1}", stem,
                        dir.path().string()));
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(test::read_file(dir / (stem + "-1000.ts")), (std::vector<std::uint8_t>{7}));
  EXPECT_FALSE(fs::exists(dir / (stem + "-1001.ts")));

  // One free number is taken, whichever it is.
  fs::remove(dir / (stem + "-517.ts"));
  ASSERT_TRUE(write_clip(job, r, config::ClipsConfig{}, dir.path()));
  EXPECT_EQ(r.name, stem + "-517.ts");
  EXPECT_GT(fs::file_size(dir / r.name), 1u);
}

TEST(WriteClip, TheClipsFolderIsMadeForItsOwnerAloneWhateverTheUmask) {
  test::TempDir dir;
  const fs::path clips = dir.path() / "site" / "clips";
  const ClipJob job = make_job(320, 180, 3);
  DumpRecord r = DumpRecord::of(job);
  // With no mask the folders get exactly the mode that was asked for, so rights for others would
  // show. The mask belongs to the whole process and is put back before an assertion can leave the
  // test.
  const mode_t old = ::umask(0);
  const auto written = write_clip(job, r, config::ClipsConfig{}, clips);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().full();
  for (const fs::path& folder : {clips.parent_path(), clips}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

// The part file is opened without following a link in its last component, which the system reports
// with this message. The record's time is fixed before the call, so the link bears the very name
// the writer will use, and the file behind it must keep its byte.
TEST(WriteClip, PartFileThroughASymbolicLinkIsRefused) {
  test::TempDir dir;
  const ClipJob job = make_job(320, 180, 3);
  DumpRecord r = DumpRecord::of(job);
  test::write_file(dir / "victim", {9});
  fs::create_symlink(dir / "victim", dir / (r.stem() + ".ts.part"));
  const auto written = write_clip(job, r, config::ClipsConfig{}, dir.path());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(),
            fmt::format("create {}: Too many levels of symbolic links", (dir.path() / (r.stem() + ".ts.part")).string()));
  EXPECT_EQ(test::read_file(dir / "victim"), (std::vector<std::uint8_t>{9}));
}

// A clip and its record as an earlier writer left them.
void old_clip(const fs::path& dir, const std::string& name, double unix, std::size_t size) {
  test::write_file((dir / (name + ".ts")).string(), std::vector<std::uint8_t>(size, 0x47));
  DumpRecord r;
  r.name = name + ".ts";
  // Retention takes the age from this field; the file's own time is that of the test run.
  r.unix = unix;
  r.status = kWritten;
  test::write_file((dir / (name + ".json")).string(), [&] {
    const std::string text = record::to_text(r, json::Layout::pretty);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }());
}

TEST_F(Writer, MaxFilesDeletesTheOldestClipAndItsRecordOnly) {
  test::LogCapture log;
  // Three old clips and the new one make four, so one has to go: "a", with its record. The old
  // times are minutes ago, which keeps the default age limit out of play, and a file that is no
  // clip is neither counted nor removed.
  host_->edit([](config::Config& c) { c.clips.max_files = 3; });
  fs::create_directories(clips());
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  old_clip(clips(), "a", now - 300, 188);
  old_clip(clips(), "b", now - 200, 188);
  old_clip(clips(), "c", now - 100, 188);
  test::write_file((clips() / "notes.txt").string(), {1});
  start_writer();
  center().sink().submit(make_job(320, 180, 5));
  const DumpRecord r = records(1).at(0);
  ASSERT_EQ(r.status, kWritten) << r.note;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(clips())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"b.json", "b.ts", "c.json", "c.ts", "notes.txt", r.name, r.stem() + ".json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(log.count("clips: retention removed a.ts"), 1u) << log.text();
}

// Clips are taken oldest first and removed while a limit is exceeded; the first one within every
// limit ends the run. That explains the age rows: a clip without a record has no known age, so it
// stops the run at once and shields the 40-day-old clip behind it. With a count of 4 it goes as
// the fifth clip, and the old one then goes by age.
TEST(Retain, OldestFirstUntilTheFirstClipWithinEveryLimit) {
  const double now = 1'800'000'000.0;
  const double day = 86400.0;
  struct Case {
    const char* what;
    std::uint32_t max_files, max_total_mb, keep_days;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"no limits", 0, 0, 0, {}},
      {"count", 3, 0, 0, {"bare.ts", "old.ts"}},
      {"size", 0, 2, 0, {"bare.ts", "old.ts"}},   // 3.5 MB, then 2.5 MB, then 1.5 MB
      {"age", 0, 0, 30, {}},                       // the clip without a record stays first, for ever
      {"age after count", 4, 0, 30, {"bare.ts", "old.ts"}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "bare.ts", std::vector<std::uint8_t>(1'000'000, 0x47));  // no record: time 0
    old_clip(dir.path(), "old", now - 40 * day, 1'000'000);
    old_clip(dir.path(), "mid", now - 20 * day, 1'000'000);
    old_clip(dir.path(), "new1", now - day, 250'000);
    old_clip(dir.path(), "new2", now - day, 250'000);  // same time: the smaller name is older
    test::write_file(dir / "other.txt", {1});
    config::ClipsConfig clips;
    clips.max_files = c.max_files;
    clips.max_total_mb = c.max_total_mb;
    clips.keep_days = c.keep_days;
    EXPECT_EQ(retain(dir.path(), clips, now), c.removed) << c.what;
    for (const auto& name : c.removed) {
      EXPECT_FALSE(fs::exists(dir / name)) << c.what;
      // The record must go with its clip, or it would stay behind where no listing shows it.
      EXPECT_FALSE(fs::exists(dir / (fs::path(name).stem().string() + ".json"))) << c.what;
    }
    EXPECT_TRUE(fs::exists(dir / "mid.ts")) << c.what;
    EXPECT_TRUE(fs::exists(dir / "other.txt")) << c.what;
  }
  // By count alone, equal times go in name order.
  test::TempDir dir;
  old_clip(dir.path(), "x2", now, 188);
  old_clip(dir.path(), "x1", now, 188);
  config::ClipsConfig one;
  one.max_files = 1;
  // "x2" was created first, so the order comes from the name and not from the file's age.
  EXPECT_EQ(retain(dir.path(), one, now), (std::vector<std::string>{"x1.ts"}));
}

// The encoder's note reaches the record, and the status stays "written". `audio_rate` still shows
// the rate of the dump, not of the clip.
TEST_F(Writer, SampleRateAacCannotCodeGivesAClipWithoutAudio) {
  start_writer();
  center().sink().submit(make_job(320, 180, 10, 32000, 2));
  const DumpRecord r = records(1).at(0);
  EXPECT_EQ(r.status, kWritten);
  EXPECT_EQ(r.note, "no audio in the clip: 32000 Hz × 2 is not AAC-codable here");
  EXPECT_EQ(r.audio_rate, 32000);
  const test::TsCheck check = check_ts(clips() / r.name);
  EXPECT_EQ(check.per_pid.count(0x101), 0u);
  const nlohmann::json doc = probe(clips() / r.name);
  EXPECT_EQ(stream_of(doc, "audio"), nullptr) << doc.dump();
  ASSERT_NE(stream_of(doc, "video"), nullptr) << doc.dump();
  EXPECT_EQ((*stream_of(doc, "video"))["nb_read_frames"], "10");
}

TEST_F(Writer, FramesOfAnotherRasterAreLeftOut) {
  start_writer();
  ClipJob job = make_job(320, 180, 10);
  ClipJob other = make_job(160, 90, 3);
  // The three odd frames sit in the middle, so the raster that counts is that of the first frame.
  // `frames` still has all 13, while the clip's length follows the 10 that were coded: 10 / 25 =
  // 0.4 s.
  job.frames.insert(job.frames.begin() + 4, std::make_move_iterator(other.frames.begin()),
                    std::make_move_iterator(other.frames.end()));
  job.seconds = 13 / 25.0;
  center().sink().submit(std::move(job));
  const DumpRecord r = records(1).at(0);
  EXPECT_EQ(r.status, kWritten);
  EXPECT_EQ(r.note, "3 frame(s) of a different raster were left out (the source changed mid-buffer)");
  EXPECT_EQ(r.frames, 13u);
  EXPECT_EQ(r.clip_frames, 10u);
  EXPECT_DOUBLE_EQ(r.clip_s, 0.4);
  const nlohmann::json doc = probe(clips() / r.name);
  ASSERT_NE(stream_of(doc, "video"), nullptr) << doc.dump();
  EXPECT_EQ((*stream_of(doc, "video"))["nb_read_frames"], "10");
}

// Jobs that end without a clip still leave a record, an audit entry and a note. The settings are
// read when the job is handled, not when it is submitted, so clips can be switched off in between.
TEST_F(Writer, JobsWithoutAClipAreRecordedAuditedAndLogged) {
  test::LogCapture log;
  fs::create_directories(dir_.path() / "blocked");
  // A regular file where the path needs a folder makes creating the clip folder fail with "Not a
  // directory".
  test::write_file(dir_ / "blocked/file", {1});
  const struct {
    const char* what;
    std::function<void(config::Config&)> settings;
    std::size_t frames;
    std::string status, note;
  } cases[] = {
      {"disabled since the dump", [](config::Config& c) { c.clips.enabled = false; }, 5, kSkipped,
       "clips are disabled"},
      {"empty buffer", [](config::Config&) {}, 0, kSkipped, "the buffer was empty — nothing to write"},
      {"unknown codec", [](config::Config& c) { c.clips.codec = "vp9"; }, 5, kFailed, "unknown codec \"vp9\""},
      {"folder under a file",
       [this](config::Config& c) { c.clips.dir = (dir_.path() / "blocked/file/clips").string(); }, 5, kFailed,
       fmt::format("create {}: Not a directory", (dir_.path() / "blocked/file/clips").string())},
  };
  start_writer();
  std::size_t n = 0;
  for (const auto& c : cases) {
    host_->edit([&](config::Config& config) {
      // Starting from defaults keeps the settings of one row out of the next.
      config = config::Config{};
      c.settings(config);
    });
    ClipJob job = make_job(320, 180, c.frames);
    job.seconds = 2.0;
    center().sink().submit(std::move(job));
    // The list grows over the rows, so the row's own record is the last one, whereas the audit
    // query returns the newest first.
    const DumpRecord r = records(++n).back();
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.note, c.note) << c.what;
    EXPECT_EQ(r.name, "") << c.what;
    const auto entries = audited();
    ASSERT_EQ(entries.size(), n) << c.what;
    EXPECT_EQ(entries[0].detail, fmt::format("no clip for a 2.0 s dump: {} ({})", c.note, c.status)) << c.what;
    if (c.status == kFailed) {
      EXPECT_EQ(log.count(fmt::format("clips: {} failed: {}", r.stem(), c.note)), 1u) << c.what;
    }
  }
  std::error_code ec;
  // The folder may never have been created. The error code then yields an end iterator and a
  // distance of 0, where the other overload would throw.
  EXPECT_EQ(std::distance(fs::directory_iterator(clips(), ec), fs::directory_iterator()), 0);
  EXPECT_EQ(center().counters(), (ClipCounters{0, 0}));
}

// A suppression reason silences only the alert; the clip, its record and the audit entry are made
// as usual.
TEST_F(Writer, SuppressedOutputsStillWriteAndAuditTheClip) {
  test::WebhookSink hooks;
  ASSERT_TRUE(hooks.ready());
  test::LogCapture log;
  host_->edit([&](config::Config& c) {
    c.webhooks.enabled = true;
    c.webhooks.retries = 1;
    c.webhooks.urls = hooks.url("/dump");
  });
  const std::string reason = "this instance is a backup of 127.0.0.1:9 (redundancy.suppress_external_outputs)";
  host_->suppress(reason);
  start_writer();
  center().sink().submit(make_job(320, 180, 5));
  // The alert is handled after the record is added, so this waits for its log line; by then the
  // record can be read without waiting.
  ASSERT_TRUE(test::eventually([&] { return log.count("clips: dump alert suppressed — " + reason) == 1; }, kWait))
      << log.text();
  const DumpRecord r = center().recent().at(0);
  EXPECT_EQ(r.status, kWritten);
  EXPECT_TRUE(fs::exists(clips() / r.name));
  EXPECT_EQ(audited().size(), 1u);
  EXPECT_TRUE(hooks.requests().empty());

  // Once outputs are free again, the next dump is announced.
  host_->suppress(std::nullopt);
  center().sink().submit(make_job(320, 180, 5));
  ASSERT_TRUE(test::eventually([&] { return hooks.requests().size() == 1; }, kWait)) << log.text();
  const auto body = nlohmann::json::parse(hooks.requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["clipStatus"], "written");
  // The second record of the list, since the suppressed dump left one too.
  EXPECT_EQ(body["clip"], center().recent().at(1).name);
  // Still one: the second dump was announced, not suppressed.
  EXPECT_EQ(log.count("clips: dump alert suppressed — " + reason), 1u);
}

TEST_F(Writer, StartLogsTheClipsLineAndStartsOneThread) {
  test::LogCapture log;
  start_writer();
  EXPECT_TRUE(test::eventually(
      [] {
        // Each thread has a folder here whose "comm" file gives its name and a line feed. The
        // thread may name itself only after it has started, so the search is repeated.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
          const auto comm = test::read_file((task.path() / "comm").string());
          if (std::string(comm.begin(), comm.end()) == "clip-write\n") return true;
        }
        return false;
      },
      kWait));
  const std::string folder = clips().string();
  const struct {
    bool enabled, alert_email, email, alert_webhook, webhooks;
    std::string line;
  } cases[] = {
      {true, true, false, true, false, "none configured"},
      {true, true, true, true, false, "email"},
      {true, false, true, true, true, "webhook"},
      {true, true, true, true, true, "email + webhook"},
      {false, true, true, true, true, ""},
  };
  // An alert channel is listed only when its clips switch and its general switch are both on.
  // Seven files and the other codec make each line differ from the one the first start logged with
  // default settings, so a count of 1 belongs to the row.
  for (const auto& c : cases) {
    host_->edit([&](config::Config& config) {
      config.clips.enabled = c.enabled;
      config.clips.alert_email = c.alert_email;
      config.email.enabled = c.email;
      config.clips.alert_webhook = c.alert_webhook;
      config.webhooks.enabled = c.webhooks;
      config.clips.max_files = 7;
      config.clips.codec = "hevc";
    });
    auto again = start(host_);
    ASSERT_TRUE(again);
    // A second start logs the line and applies the settings again but hands back an empty thread.
    EXPECT_FALSE(again->joinable());  // the writer runs already
    const std::string line =
        c.enabled ? fmt::format("clips: dump clips to {} (hevc codec, keep 7 files / 2048 MB / 30 days) — alerts: {}",
                                folder, c.line)
                  : "clips: disabled — a dump removes the material and writes no clip";
    EXPECT_EQ(log.count(line), 1u) << log.text();
  }
  EXPECT_FALSE(center().sink().enabled());  // each start configured the centre
}

// The video pictures that begin in the whole packets of a clip file.
std::size_t pictures_in(const fs::path& path) {
  const auto bytes = test::read_file(path.string());
  std::size_t pictures = 0;
  for (std::size_t at = 0; at + ts::kPacketSize <= bytes.size(); at += ts::kPacketSize) {
    const std::uint8_t* p = &bytes[at];
    // The PID is the low five bits of the second byte and all of the third; 0x100 is the video.
    // Bit 0x40 marks a packet in which a new unit begins, and each picture is a unit of its own,
    // so counting these counts pictures. A broken-off packet at the end is not looked at.
    pictures += (((p[1] & 0x1F) << 8) | p[2]) == 0x100 && (p[1] & 0x40) != 0;
  }
  return pictures;
}

// A dump's transport stream as the writer makes it.
std::vector<std::uint8_t> clip_bytes(const ClipJob& job, const fs::path& scratch) {
  const fs::path path = scratch / "whole.ts";
  EXPECT_TRUE(encode_ts(job.frames, job, config::ClipsConfig{}, path));
  auto bytes = test::read_file(path.string());
  // The scratch file is removed so that it cannot be mistaken for something the writer made.
  fs::remove(path);
  return bytes;
}

// Covers what a start does with part files. One older than this process belongs to an earlier run:
// it is cut to whole packets and becomes a clip with a record that says so, or is deleted if it
// has not even one packet. A younger one may be in work and is left alone, as are names that are
// not a clip's.
TEST_F(Writer, StartKeepsThePartFilesAnEarlierRunLeftAsClipsCutShortAndRetentionCountsThem) {
  fs::create_directories(clips());
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  const std::vector<std::uint8_t> whole = clip_bytes(make_job(640, 360, 50, 48000, 2), dir_.path());
  // The longest piece below takes 188100 bytes, which would otherwise run past the end.
  ASSERT_GT(whole.size(), 188'100u);
  const auto head = [&](std::size_t n) { return std::vector<std::uint8_t>(whole.begin(), whole.begin() + n); };
  const std::string big = "dump-ch2-20260101-080000-4s";
  const struct {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool old;
    std::string after;  // what stands in its place after the start
  } cases[] = {
      {big + ".ts.part", head(188'100), true, big + ".ts"},  // a broken-off packet at its end
      {"dump-ch1-20260101-000000-5s.ts.part", head(376), true, "dump-ch1-20260101-000000-5s-2.ts"},  // name taken
      {"dump-ch1-20260101-000000-5s.ts", {0x47}, true, "dump-ch1-20260101-000000-5s.ts"},  // a whole clip
      {"dump-ch1-20260101-000000-6s.ts.part", head(376), false, "dump-ch1-20260101-000000-6s.ts.part"},  // ours
      {"dump-ch3-20260101-000000-7s.ts.part", head(100), true, ""},  // not one whole packet
      {"notes.part", head(376), true, "notes.part"},                  // not a clip's
  };
  // The kernel stamps a write with a coarse clock that can lag the process's
  // start by a tick, so the new file gets its time set too.
  for (const auto& c : cases) {
    test::write_file((clips() / c.name).string(), c.bytes);
    // The file time decides which run a part belongs to, so it is set explicitly in both
    // directions.
    fs::last_write_time(clips() / c.name, c.old ? an_hour_ago : fs::file_time_type::clock::now());
  }
  // Its name and age would qualify; only being a folder keeps it from being treated as a part.
  fs::create_directory(clips() / "dump-ch4-20260101-000000-5s.ts.part");  // not a file
  fs::last_write_time(clips() / "dump-ch4-20260101-000000-5s.ts.part", an_hour_ago);

  test::LogCapture log;
  start_writer();
  for (const auto& c : cases) {
    // Equal names mean the file must stay where it is; an empty one means that nothing takes its
    // place.
    if (c.after != c.name) {
      EXPECT_FALSE(fs::exists(clips() / c.name)) << c.name;
    }
    if (!c.after.empty()) {
      EXPECT_TRUE(fs::exists(clips() / c.after)) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(clips() / "dump-ch4-20260101-000000-5s.ts.part"));
  EXPECT_EQ(log.count(fmt::format("clips: kept {}.ts.part as {}.ts, a clip cut short", big, big)), 1u) << log.text();
  EXPECT_EQ(log.count("clips: kept dump-ch1-20260101-000000-5s.ts.part as dump-ch1-20260101-000000-5s-2.ts, a clip "
                      "cut short"),
            1u);
  EXPECT_EQ(log.count("clips: removed dump-ch3-20260101-000000-7s.ts.part, a part file with nothing in it"), 1u);

  // Listed with the record that says so; what it holds plays.
  const auto listed = list(clips());
  const auto kept = std::find_if(listed.begin(), listed.end(), [&](const DumpRecord& r) { return r.name == big + ".ts"; });
  ASSERT_NE(kept, listed.end());
  EXPECT_EQ(kept->status, kTruncated);
  EXPECT_EQ(kept->note, "cut short — an earlier run ended while it was being written");
  // 188100 bytes are 1000 packets of 188 and 100 bytes more, and the remainder is cut off.
  EXPECT_EQ(kept->bytes, 188'000u);
  EXPECT_EQ(fs::file_size(clips() / kept->name), 188'000u);
  // Channel and length are read from the file name: the stream itself was made from a 2 s job of
  // channel 3. The time comes from the file's own time stamp, the frame rate and picture count
  // from the stream.
  EXPECT_EQ(kept->channel, 2u);
  EXPECT_EQ(kept->seconds, 4.0);
  EXPECT_EQ(kept->origin, "system");
  const double hour_ago =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600.0;
  EXPECT_NEAR(kept->unix, hour_ago, 60.0);
  EXPECT_EQ(kept->clip_frames, pictures_in(clips() / kept->name));
  EXPECT_GT(kept->clip_frames, 1u);
  EXPECT_LT(kept->clip_frames, 50u);
  EXPECT_NEAR(kept->fps, 25.0, 0.01);
  EXPECT_NEAR(kept->clip_s, static_cast<double>(kept->clip_frames) / 25.0, 1e-6);
  const nlohmann::json doc = probe(clips() / kept->name);
  const auto* video = stream_of(doc, "video");
  ASSERT_TRUE(video != nullptr) << doc.dump();
  // The cut may run through the last picture, so a decoder may differ by one.
  EXPECT_NEAR(std::stod((*video)["nb_read_frames"].get<std::string>()), static_cast<double>(kept->clip_frames), 1.0);
  // A limit one hour ahead makes every part count as stale, and still only the one left alone
  // appears: neither the folder nor "notes.part" is in the list.
  EXPECT_EQ(stale_parts(clips(), fs::file_time_type::clock::now() + 1h),
            std::vector<std::string>{"dump-ch1-20260101-000000-6s.ts.part"});
  EXPECT_TRUE(stale_parts(dir_.path() / "missing", fs::file_time_type::clock::now()).empty());

  // The retention limit removes them in their turn, oldest first.
  host_->edit([](config::Config& c) { c.clips.max_files = 1; });
  // The limit of one file leaves only the new clip. The recovered clips are counted like any
  // other, and the record goes with them.
  center().sink().submit(make_job(320, 180, 5));
  const DumpRecord r = records(1).at(0);
  ASSERT_EQ(r.status, kWritten) << r.note;
  for (const std::string& name :
       std::vector<std::string>{"dump-ch1-20260101-000000-5s.ts", "dump-ch1-20260101-000000-5s-2.ts", big + ".ts"}) {
    EXPECT_EQ(log.count("clips: retention removed " + name), 1u) << name << "\n" << log.text();
    EXPECT_FALSE(fs::exists(clips() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(clips() / (big + ".json")));
  EXPECT_EQ(list(clips()).size(), 1u);
}

// A limit on the size of the files this process writes: a write past it
// fails ("File too large") as a write to a full disk does.
class FullDisk {
 public:
  // Without ignoring the signal, a write past the limit would end the process instead of failing
  // with an error. The limit holds for all threads, so it reaches the writer, but also every other
  // file written meanwhile.
  explicit FullDisk(rlim_t bytes) : signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    // Only the soft limit is lowered, since a process without privileges could not raise the hard
    // one again.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // The limit is lifted before the signal gets its old handler back; in the other order a write in
  // between could end the process.
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, signal_);
  }
  // A copy would restore the limit and the handler a second time.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*signal_)(int);
};

std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().filename().string());
  }
  return out;
}

// Three dumps show the stages of a full disk: the first leaves a shortened clip, the second only a
// part file that waits, and the third finds room, turns the waiting part into a clip and applies
// retention to all of them.
TEST_F(Writer, WhatAWriteToAFullDiskPutDownIsKeptAsAClipCutShortWithinTheRetentionLimit) {
  test::LogCapture log;
  start_writer();
  {
    const FullDisk full(40'000);
    center().sink().submit(make_job(640, 360, 50, 48000, 2));
    // The wait has to lie inside this block, or the limit could be lifted before the writer
    // reaches it.
    records(1);
  }
  const DumpRecord r = center().recent().at(0);
  EXPECT_EQ(r.status, kTruncated);
  EXPECT_EQ(r.name, r.stem() + ".ts");
  const std::string error = fmt::format("write {}: File too large", (clips() / (r.name + ".part")).string());
  EXPECT_EQ(r.note, "cut short — " + error);
  EXPECT_EQ(r.bytes, fs::file_size(clips() / r.name));
  // The 40000 bytes allowed do not end on a packet border, so the tail has to be cut: at most 212
  // packets, or 39856 bytes, remain.
  EXPECT_EQ(r.bytes % ts::kPacketSize, 0u);
  EXPECT_LE(r.bytes, 40'000u);
  EXPECT_EQ(r.clip_frames, pictures_in(clips() / r.name));
  EXPECT_GE(r.clip_frames, 1u);
  EXPECT_NEAR(r.clip_s, static_cast<double>(r.clip_frames) / 25.0, 1e-6);
  EXPECT_TRUE(part_files(clips()).empty());
  const auto listed = list(clips());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], r);
  EXPECT_EQ(log.count(fmt::format("clips: {} failed: {}", r.stem(), error)), 1u) << log.text();
  EXPECT_EQ(log.count(fmt::format("clips: kept {}.part as {}, a clip cut short", r.name, r.name)), 1u);
  EXPECT_EQ(audited().at(0).detail.substr(0, r.name.size()), r.name);

  // So full that not even the record fits: the part waits for room.
  {
    // Three packets fit into 600 bytes, but the record does not. The part must not become a clip
    // without the record that calls it cut short, because a clip without one is listed as written
    // whole.
    const FullDisk full(600);
    center().sink().submit(make_job(640, 360, 50, 48000, 2));
    records(2);
  }
  const DumpRecord failed = center().recent().at(1);
  EXPECT_EQ(failed.status, kFailed);
  EXPECT_EQ(failed.name, "");
  const std::vector<std::string> waiting = part_files(clips());
  ASSERT_EQ(waiting.size(), 1u);
  const std::string clip = waiting[0].substr(0, waiting[0].size() - 5);  // less ".part"
  const std::string why = fmt::format("clips: cannot keep {} as a clip yet: write {}: writing the temporary file ",
                                      waiting[0], (clips() / record_name(clip)).string());
  const auto lines = log.lines();
  // The name of the temporary file in the middle of the line is not known here, so only the
  // beginning and the end are compared.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line.find(why) != std::string::npos &&
                                   line.ends_with(": File too large — tried again before the next dump");
                          }),
            1)
      << log.text();

  // Room again: before the next clip the part becomes one, and the
  // retention limit counts it with the others.
  host_->edit([](config::Config& c) { c.clips.max_files = 1; });
  center().sink().submit(make_job(320, 180, 5));
  const DumpRecord last = records(3).at(2);
  ASSERT_EQ(last.status, kWritten) << last.note;
  EXPECT_EQ(log.count(fmt::format("clips: kept {} as {}, a clip cut short", waiting[0], clip)), 1u) << log.text();
  EXPECT_EQ(log.count("clips: retention removed " + r.name), 1u);
  EXPECT_EQ(log.count("clips: retention removed " + clip), 1u);
  EXPECT_TRUE(part_files(clips()).empty());
  ASSERT_EQ(list(clips()).size(), 1u);
  EXPECT_EQ(list(clips())[0].name, last.name);
}

// ---- Killed while writing ----

// The child's side: the folder to write into, and how.
constexpr const char* kKillDirEnv = "QUORVEL_CLIP_KILL_DIR";
constexpr const char* kKillModeEnv = "QUORVEL_CLIP_KILL_MODE";
// Every clip the child writes has this many pictures, which is how the checks tell a whole one
// from a shortened one.
constexpr std::size_t kKillFrames = 10;

// The child's progress, one line each on its standard output: WHAT and the
// moment on the host's monotonic clock, in microseconds.
void say_progress(const char* what) {
  const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::printf("%s %lld\n", what, static_cast<long long>(at.count()));
  // Output to a file is buffered, and SIGKILL would take the buffer with it.
  std::fflush(stdout);
}

// The moments of the child's progress lines, read by the test.
struct Progress {
  std::optional<std::chrono::steady_clock::time_point> started;
  std::vector<std::chrono::steady_clock::time_point> clips;  // each recorded
};

Progress read_progress(const fs::path& path) {
  Progress out;
  const auto text = files::read_all(path.string());
  // The test deletes the file before each run, so its absence just means that the child has not
  // got there yet.
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    long long us = 0;
    // A line the kill cut off has no newline: the stream ends without it.
    if (!(words >> what >> us) || lines.eof()) continue;
    const std::chrono::steady_clock::time_point at{std::chrono::microseconds(us)};
    if (what == "started") out.started = at;
    if (what == "clip") out.clips.push_back(at);
  }
  return out;
}

// In the child: writes clips through the writer until killed, or ("record"
// mode) writes one clip and dies before its record.
[[noreturn]] void child_writes(const fs::path& root, const std::string& mode) {
  const fs::path dir = root / "clips";
  // The configuration path and the audit folder lie apart from the clips, so the clip folder holds
  // only what the writer puts there.
  fs::create_directories(root / "home");
  auto host = std::make_shared<TestHost>(root / "home");
  host->edit([&](config::Config& c) {
    c.clips.dir = dir.string();
    // Zero switches each retention limit off, so no clip is deleted and the count can only grow
    // from run to run.
    c.clips.max_files = 0;
    c.clips.max_total_mb = 0;
    c.clips.keep_days = 0;
  });
  if (mode == "record") {
    const ClipJob job = make_job(320, 180, kKillFrames, 48000, 2);
    DumpRecord r = DumpRecord::of(job);
    // `write_clip` finishes the clip but not its record file, so dying right here leaves a clip
    // without one. Reaching the exit below means the clip failed, and the parent sees a normal end
    // instead of a signal.
    if (write_clip(job, r, host->config().clips, dir)) ::raise(SIGKILL);
    std::_Exit(1);
  }
  auto started = start(host);
  if (!started) std::_Exit(1);
  say_progress("started");
  const ClipSink sink = host->clips().sink();
  // The next job waits for the record of the one before, so the queue never fills and no job is
  // dropped.
  for (std::size_t n = 1;; ++n) {
    sink.submit(make_job(320, 180, kKillFrames, 48000, 2));
    while (host->clips().recent().size() < n) std::this_thread::sleep_for(1ms);
    say_progress("clip");
  }
}

// A clip is whole (packets only, every counter in order, every picture),
// or it was cut short by a kill and says so: then it is the whole clip's
// beginning, as many pictures as its record counts. True when it was cut
// short.
bool expect_whole_or_cut_short(const fs::path& path) {
  // Whole packets and unbroken counters are required in both cases; only the number of pictures
  // may differ.
  const test::TsCheck check = check_ts(path);
  EXPECT_EQ(fs::file_size(path) % ts::kPacketSize, 0u) << path;
  EXPECT_EQ(check.sync_errors, 0u) << path;
  EXPECT_EQ(check.cc_errors, 0u) << path;
  const std::size_t pictures = pictures_in(path);
  const auto text = files::read_all((path.parent_path() / record_name(path.filename().string())).string());
  // An absent or unreadable record counts as none, and the clip must then have all its pictures. A
  // shortened clip that stood even briefly without its record would be caught here.
  const auto record = text ? read_record(*text) : result::Result<DumpRecord>(result::Error("none"));
  if (record && record->status == kTruncated) {
    EXPECT_EQ(record->note, "cut short — an earlier run ended while it was being written") << path;
    EXPECT_EQ(record->clip_frames, pictures) << path;
    EXPECT_LE(pictures, kKillFrames) << path;
    return true;
  }
  EXPECT_EQ(pictures, kKillFrames) << path;
  return false;
}

// The test starts its own executable as the child, filtered to this same test. The environment
// variable tells the two apart: in the child the call below never returns, so what follows is the
// parent's part.
TEST(ClipWriterKill, SigkillNeverLeavesAHalfWrittenClip) {
  if (const char* dir = std::getenv(kKillDirEnv)) {
    const char* mode = std::getenv(kKillModeEnv);
    child_writes(dir, mode != nullptr ? mode : "");
  }
  test::TempDir root;
  const fs::path dir = root.path() / "clips";
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path progress = root.path() / "progress";
  const auto child = [&](const std::string& mode) {
    return std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/env", std::string(kKillDirEnv) + "=" + root.path().string(),
                                 std::string(kKillModeEnv) + "=" + mode, self,
                                 "--gtest_filter=ClipWriterKill.SigkillNeverLeavesAHalfWrittenClip"},
        progress.string());
  };
  struct Standing {
    std::size_t clips = 0, cut_short = 0;
  };
  // Checks every clip after each kill, including those of earlier runs, so damage done by a later
  // start would show too.
  const auto whole_clips = [&] {
    Standing n;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".ts") continue;
      n.cut_short += expect_whole_or_cut_short(e.path()) ? 1 : 0;
      ++n.clips;
    }
    return n;
  };

  // Killed after a whole clip, before its record.
  {
    auto c = child("record");
    EXPECT_EQ(c->wait_for(kWait), -1);  // ended by its signal
  }
  ASSERT_EQ(whole_clips().clips, 1u);
  // The record was never written, so the clip is the only entry in the folder.
  const std::string recordless = fs::directory_iterator(dir)->path().filename().string();

  // Killed at random moments of its own time, until 100 clips stand and
  // several kills have cut a clip short. A moment is drawn over the time
  // the last runs took to start and to write four clips, so that a slow
  // machine's kills still land in its writes, not all in its starts: in
  // the start (which keeps what the run before left), or at any point of a
  // clip, its record, or the wait for the next job.
  using Ms = std::chrono::duration<double, std::milli>;
  // A fixed seed repeats the draws, though where a kill lands still depends on the machine's
  // speed.
  std::mt19937 rng(22);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  // First guesses, replaced by measured times as soon as a run supplies them. Together they give a
  // range of 100 + 4 * 50 = 300 ms; a share of 0.5 means a kill 50 ms after the expected start.
  Ms start_time{100}, clip_time{50};
  Standing standing = whole_clips();
  std::size_t kills = 0;
  const auto until = std::chrono::steady_clock::now() + 200s;
  // One clip comes from the run above, hence 101 for a hundred more. The time limit ends the loop
  // on a slow machine, and the counts after it then fail.
  while ((standing.clips < 101 || standing.cut_short < 3) && std::chrono::steady_clock::now() < until) {
    const Ms at = share(rng) * (start_time + 4 * clip_time);
    fs::remove(progress);  // the last run's, not yet replaced by the new one's
    const auto spawned = std::chrono::steady_clock::now();
    auto c = child("");
    if (at > start_time) {
      Progress p;
      ASSERT_TRUE(test::eventually([&] { return (p = read_progress(progress)).started.has_value(); }, kWait))
          << "the writer did not start";
      // This has to use the start time the moment was drawn with, so it comes before the next line
      // replaces that time. The pause then runs from the child's own mark, whatever its start
      // really took.
      const auto after_start = std::chrono::duration_cast<std::chrono::microseconds>(at - start_time);
      start_time = std::chrono::duration_cast<Ms>(*p.started - spawned);
      std::this_thread::sleep_until(*p.started + after_start);
    } else {
      std::this_thread::sleep_until(spawned + std::chrono::duration_cast<std::chrono::microseconds>(at));
    }
    c->kill(SIGKILL);
    ++kills;
    // The mean over the clips of this run, from its start mark to its last finished clip.
    if (const Progress p = read_progress(progress); p.started && !p.clips.empty())
      clip_time = std::chrono::duration_cast<Ms>(p.clips.back() - *p.started) / static_cast<double>(p.clips.size());
    standing = whole_clips();
    if (::testing::Test::HasFailure()) break;
  }
  const std::size_t clips = standing.clips;
  EXPECT_GE(clips, 101u) << kills << " kills";
  EXPECT_GE(standing.cut_short, 3u) << kills << " kills";

  const auto listed = list(dir);
  EXPECT_EQ(listed.size(), clips);
  std::size_t without_record = 0, cut_short = 0;
  for (const DumpRecord& r : listed) {
    if (r.status == kTruncated) {
      ++cut_short;  // checked above
      continue;
    }
    EXPECT_EQ(r.status, kWritten) << r.name;
    // The kill fell after the clip got its name and before its record was whole, so there must be
    // no readable record beside it.
    if (r.note == kNoRecordNote) {
      ++without_record;
      const auto text = files::read_all((dir / (fs::path(r.name).stem().string() + ".json")).string());
      EXPECT_FALSE(text && read_record(*text)) << r.name;
    } else {
      EXPECT_EQ(r.note, "") << r.name;
      EXPECT_EQ(r.clip_frames, kKillFrames) << r.name;
    }
    // The many starts since then must not have made up a record for this clip.
    if (r.name == recordless) {
      EXPECT_EQ(r.note, kNoRecordNote);
    }
  }
  EXPECT_GE(without_record, 1u);
  // Each run's start kept the part files of the runs killed before it:
  // the last one's at most is left.
  std::size_t parts = 0;
  for (const auto& e : fs::directory_iterator(dir)) parts += e.path().filename().string().ends_with(".ts.part");
  EXPECT_LE(parts, 1u);
  std::printf("%zu kills, %zu clips (%zu cut short), %zu without a record, %zu part files left\n", kills, clips,
              cut_short, without_record, parts);
}

// ---- Killed while writing records and the redundancy state ----

// Records of eight names in turn, of changing lengths, so that most saves
// replace an earlier record.
DumpRecord kill_record(int i) {
  DumpRecord r = DumpRecord::of(make_job(320, 180, 1, 48000, 2));
  r.name = fmt::format("dump-ch1-20260101-000000-{}s.ts", i % 8);
  r.status = kWritten;
  // The length changes with each save, so a shorter record often replaces a longer one: number 500
  // has an empty note and takes the name of number 492, whose note had 492 characters. A save that
  // wrote over the old file in place would leave a mixture when killed.
  r.note = std::string(static_cast<std::size_t>(i % 500), 'n');
  return r;
}

// Every file the saves leave: each record whole and readable, the state
// file (once there is one) whole and readable.
void expect_readable(const fs::path& clips, const std::string& state) {
  for (const auto& e : fs::directory_iterator(clips)) {
    const std::string name = e.path().filename().string();
    // Other names, such as temporaries left by a kill, may be incomplete and are passed over.
    if (!name.starts_with("dump-")) continue;
    const auto text = files::read_all(e.path().string());
    // A fatal failure here ends only this function; the loop that calls it looks for failures
    // itself.
    ASSERT_TRUE(text) << name;
    ASSERT_FALSE(text->empty()) << name << " is empty";
    EXPECT_TRUE(read_record(*text)) << name << ": " << *text;
  }
  if (fs::exists(state)) {
    const auto text = files::read_all(state);
    ASSERT_TRUE(text);
    EXPECT_TRUE(redundancy::read_persisted(*text)) << "cut state file: " << *text;
  }
}

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Forks a child that saves a record and the redundancy state in turn, kills it within 8 ms, and
// reads every file back, 300 times over. The pipe carries one byte when the child is ready and one
// after each pair of saves.
TEST(RecordAndStateKill, SigkillNeverLeavesACutRecordOrStateFile) {
  test::TempDir root;
  const fs::path clips = root.path() / "clips";
  fs::create_directories(clips);
  const std::string config_path = (root.path() / "quorvel.json").string();
  config::RedundancyConfig backup;
  backup.role = "backup";

  constexpr int kKills = 300;
  std::mt19937 rng(36);
  std::uniform_int_distribution<int> after_us(0, 8000);
  const auto until = std::chrono::steady_clock::now() + 180s;
  int kills = 0, saves = 0;
  while (kills < kKills && std::chrono::steady_clock::now() < until) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Built before the ready byte, so the time this takes is not part of the span in which the
      // kill falls.
      redundancy::Redundancy state(backup, config_path);
      if (::write(pipe_fds[1], "r", 1) != 1) ::_exit(3);  // ready: the kill lands among the saves
      for (int i = 0;; ++i) {
        // `_exit` skips the destructors and exit handlers copied from the parent, whose temporary
        // folder would otherwise be cleared by the child. The different codes tell a failed save
        // from a failed pipe.
        if (!write_record(clips, kill_record(i))) ::_exit(2);
        state.persist();
        if (::write(pipe_fds[1], "s", 1) != 1) ::_exit(3);
      }
    }
    ::close(pipe_fds[1]);
    char ready = 0;
    // Blocks until the child is ready. If it dies first, the read returns 0, because the parent
    // has closed its own writing end.
    const bool started = ::read(pipe_fds[0], &ready, 1) == 1;
    std::this_thread::sleep_for(std::chrono::microseconds(after_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the signal; a normal exit means that a save failed.
    ASSERT_TRUE(started && WIFSIGNALED(status)) << "the child stopped by itself with " << status;
    char buf[4096];
    // The dead child's bytes are still in the pipe, and the loop ends once they are read since no
    // writer is left. Each byte stands for one finished pair of saves.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) saves += static_cast<int>(n);
    ::close(pipe_fds[0]);
    ++kills;
    expect_readable(clips, root.path() / "redundancy-state.json");
    if (HasFailure()) break;
  }
  EXPECT_GE(kills, kKills);
  // Had every kill come before the first finished save, the checks above would have proved little.
  EXPECT_GT(saves, 0);
  // The next save of each clears what the killed writers left.
  ASSERT_TRUE(write_record(clips, kill_record(0)));
  // Each save clears the leftovers for its own folder, so the record and the state both have to be
  // saved once more before the two folders are checked for temporaries.
  redundancy::Redundancy(backup, config_path).persist();
  expect_readable(clips, root.path() / "redundancy-state.json");
  EXPECT_EQ(temporaries(clips), std::vector<std::string>{});
  EXPECT_EQ(temporaries(root.path()), std::vector<std::string>{});
  std::printf("%d kills, %d saves of a record and the state\n", kills, saves);
}

}  // namespace
}  // namespace quorvel::clip
