/*
 * These tests drive a controller through its public calls and judge it by the returned status and
 * its exact text, by the state of the blocks, and by the audit entries and log lines left behind.
 * Most build a config document, pass it to make, start or stop the encoder, decoder and delay of a
 * channel, and read the audit back newest first. Blocks can feed each other, the decoder a delay
 * and the delay an encoder, so start order matters wherever a source names another block. Where a
 * test needs to catch the controller midway, it replaces the spawn or before_save option to hold a
 * thread or a save at a known point.
 */
#include "control/controller.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "delay/clip_writer.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "support/thread_util.hpp"

namespace quorvel::controller {
namespace {

using namespace std::chrono_literals;
using result::Status;
using test::eventually;

// ---- Creation and queries ----

TEST_F(ControllerTest, ADocumentWithoutChannelsRunsChannelOneAndLeavesTheFileAsItIs) {
  // Written by hand so that the bytes can be compared at the end: a controller that saved the
  // channel it adds would change them.
  const std::string text = "{\"channels\": []}";
  ASSERT_TRUE(files::write_atomic(dir_ / "quorvel.json", text));
  auto loaded = config::Config::load(dir_ / "quorvel.json");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->channels.empty());
  // The capture has to exist before make, because the line counted below is logged during
  // creation.
  test::LogCapture log;
  auto c = make(*loaded);
  EXPECT_EQ(c->channel_ids(), std::vector<std::uint32_t>{1});
  ASSERT_EQ(c->config().channels.size(), 1u);
  EXPECT_EQ(c->config().channels[0].id, 1u);
  EXPECT_EQ(*files::read_all(dir_ / "quorvel.json"), text);
  EXPECT_EQ(log.count("channels: 1 configured — 1"), 1u);
}

TEST_F(ControllerTest, LooksChannelsUpAndAnswersForUnknownOnes) {
  auto c = make(document({1, 2}));
  auto missing = c->channel(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "no channel 7 — this process has 1, 2");
  EXPECT_FALSE(c->channel_cfg(7));
  ASSERT_TRUE(c->channel(2));
  EXPECT_EQ((*c->channel(2))->id, 2u);
  EXPECT_EQ(c->channels().size(), 2u);

  // Block names are matched exactly.
  EXPECT_EQ(c->block_state(1, "Encoder"), "disabled");
  EXPECT_FALSE(c->block_running(1, "Encoder"));
  // A known block that is not running is "stopped"; an unknown block name or an unknown channel
  // answers "disabled" instead of an error.
  EXPECT_EQ(c->block_state(1, "encoder"), "stopped");
  EXPECT_EQ(c->block_state(9, "encoder"), "disabled");
  EXPECT_FALSE(c->lock_state(9));
  EXPECT_EQ((*c->channel(1))->preview("Encoder"), nullptr);
  EXPECT_NE((*c->channel(1))->preview("delay-pre"), nullptr);
  // The delay has two previews, one named "delay-pre" and one named "delay", and they must not
  // share one object.
  EXPECT_NE((*c->channel(1))->preview("delay-pre"), (*c->channel(1))->preview("delay"));

  // Both the channel and the block name are wrong here, and the error names the channel: the
  // channel is looked up first.
  auto unknown = c->audio_processing(9, "preview");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(), "no channel 9 — this process has 1, 2");
  auto wrong = c->audio_processing(1, "decoder");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "no audio processing on 'decoder' — delay|encoder");
}

TEST(CapacityWarning, WarnsOnlyWhenTheBuffersExceedANonZeroCeiling) {
  struct Case {
    std::uint32_t ceiling;
    std::uint32_t each;
    bool warns;
  };
  // Two channels are summed. A ceiling of 0 switches the check off, even for 2 × 5000 = 10000 MB;
  // 2 × 500 = 1000 MB on a ceiling of 1000 is still allowed; the same 1000 MB over 999 warns.
  for (const Case& k : {Case{0, 5000, false}, Case{1000, 500, false}, Case{999, 500, true}}) {
    config::Config d;
    d.channels = {config::ChannelConfig::make(1), config::ChannelConfig::make(2)};
    d.process.max_memory_mb = k.ceiling;
    for (auto& ch : d.channels) ch.delay.max_memory_mb = k.each;
    auto warning = capacity_warning(d);
    EXPECT_EQ(warning.has_value(), k.warns) << k.ceiling;
    if (warning) {
      EXPECT_EQ(*warning,
                "channels: the delay buffers add up to 1000 MB, over the process ceiling of 999 MB "
                "(process.max_memory_mb) — lower a channel's delay.max_memory_mb or raise the ceiling");
    }
  }
}

TEST_F(ControllerTest, CreationWarnsOnceAboutTheCeilingAndCapacityAddsUpTheDelays) {
  config::Config d = document({1, 2});
  // Unequal sizes, so that 601 can only come from adding both channels up, and one megabyte over
  // the ceiling, so that creation has to warn.
  d.channels[0].delay.max_memory_mb = 300;
  d.channels[1].delay.max_memory_mb = 301;
  d.process.max_memory_mb = 600;
  test::LogCapture log;
  auto c = make(d);
  std::size_t warnings = 0;
  // starts_with gives a bool, which adds 0 or 1 to the count; a warning repeated for the second
  // channel would make it 2.
  for (const auto& line : log.lines()) warnings += line.starts_with("warning capacity: channels: the delay buffers add up to 601 MB");
  EXPECT_EQ(warnings, 1u);

  Capacity cap = c->capacity();
  // Two channels, none running, two figures still at zero, then the configured sum and the
  // ceiling.
  EXPECT_EQ(cap, (Capacity{2, 0, 0.0, 0.0, 601, 600}));
  ASSERT_TRUE(c->start_delay(kStartup, 2));
  cap = c->capacity();
  EXPECT_EQ(cap.running, 1u);
  const json::Value v = to_value(cap);
  EXPECT_EQ(v["running"], 1);
  EXPECT_EQ(v["configured_memory_mb"], 601);
  EXPECT_EQ(v["max_memory_mb"], 600);
  EXPECT_EQ(v.size(), 6u);
}

TEST_F(ControllerTest, TheBootstrapAdministratorIsAuditedEvenWhenItCannotBeSaved) {
  // A folder where the file should be: the save fails.
  std::filesystem::create_directory(dir_ / "quorvel.json");
  config::Config d = document({1});
  d.auth.enabled = true;
  test::LogCapture log;
  auto c = make(d);
  // The failed save does not undo the account: it stays in the running config and is audited, and
  // the failure itself goes to the log as an error.
  ASSERT_EQ(c->config().auth.users.size(), 1u);
  EXPECT_EQ(c->config().auth.users[0].name, "admin");
  auto e = entries(*c, "user.bootstrap");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].detail, "created 'admin' with a one-time password");
  EXPECT_EQ(e[0].principal, "startup");
  EXPECT_NE(log.text().find("error auth: cannot save the bootstrap admin to " + (dir_ / "quorvel.json")),
            std::string::npos);
}

TEST_F(ControllerTest, CreationClearsTheTemporaryFilesOfSavesKilledInAnEarlierRun) {
  // A process that has ended: its temporary files are stale.
  const pid_t dead = ::fork();
  // _exit ends the child at once, without the exit handlers and buffered output it inherited from
  // the test process.
  if (dead == 0) ::_exit(0);
  // The child must be reaped: until then it remains a zombie whose pid still exists, and a check
  // for a living writer could take it for one.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The parent serves as a process that is still running and is not this one, so its temporary
  // file must be kept.
  const std::string gone = std::to_string(dead), alive = std::to_string(::getppid());
  const std::filesystem::path history = dir_.path() / "config-history";
  std::filesystem::create_directories(history);
  const std::vector<std::pair<std::filesystem::path, bool>> files = {
      {dir_.path() / (".quorvel.json.tmp-" + gone + "-0"), false},
      {history / (".quorvel-20260101-000000-7.json.tmp-" + gone + "-1"), false},
      {history / (".index.json.tmp-" + gone + "-3"), false},
      {history / (".quorvel-20260101-000000-8.json.tmp-" + alive + "-1"), true},  // its writer may still run
      {history / (".notes.json.tmp-" + gone + "-1"), true},                        // not the store's
  };
  // The vector named files does not hide the namespace here, because lookup of a name before ::
  // ignores variables.
  for (const auto& [path, stays] : files) ASSERT_TRUE(files::write_atomic(path.string(), "cut"));
  auto c = make(document({1}));
  for (const auto& [path, stays] : files) EXPECT_EQ(std::filesystem::exists(path), stays) << path;
}

TEST(ControllerOutcome, GivesTheDetailOrTheRefusal) {
  EXPECT_EQ(outcome(result::ok(), "a → b"), "a → b");
  EXPECT_EQ(outcome(result::Error("no"), "a → b"), "a → b — refused: no");
  // An empty detail drops the dash as well. A start on an unknown channel leaves an audit detail
  // of this shape, having no record to describe.
  EXPECT_EQ(outcome(result::Error("no"), ""), "refused: no");
}

// ---- Starts and their refusals ----

TEST_F(ControllerTest, StartingARunningEncoderSucceedsWithoutASecondEngine) {
  auto c = make(document({1}));
  ASSERT_TRUE(c->start_encoder(kStartup, 1));
  // Taken once the first engine's threads have settled; a second engine would bring threads of its
  // own and raise the count.
  const auto threads = test::settled_thread_count();
  ASSERT_TRUE(c->start_encoder(kAlice, 1));
  EXPECT_EQ(test::settled_thread_count(), threads);
  EXPECT_TRUE(c->encoder_running(1));
  auto e = entries(*c, "encoder.start");
  // The start that changed nothing is audited too, with the same detail. Entries come newest
  // first, so e[0] is Alice's and e[1] the startup one.
  ASSERT_EQ(e.size(), 2u);
  const auto port = c->config().channels[0].srt.port;
  EXPECT_EQ(e[0].detail, fmt::format("test:320x180@25 → srt listener 127.0.0.1:{}", port));
  EXPECT_EQ(e[0].principal, "alice");
  EXPECT_EQ(e[0].channel, 1u);
  EXPECT_EQ(e[1].detail, e[0].detail);
}

TEST_F(ControllerTest, StartsRefuseInTheOrderOfTheirChecks) {
  config::Config d = document({1});
  // Sources are trimmed before they are judged: three blanks count as no source, and " decoder "
  // is recognised as the word decoder and quoted without its blanks.
  d.channels[0].ndi.source = "   ";
  d.channels[0].delay.source = " decoder ";
  auto c = make(d);

  Status blank = c->start_encoder(kAlice, 1);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().full(), "choose an NDI source");
  const auto port = d.channels[0].srt.port;
  // The audit keeps the source as it was written: its three blanks and the one before the arrow
  // make the four leading spaces.
  EXPECT_EQ(entries(*c, "encoder.start").at(0).detail,
            fmt::format("    → srt listener 127.0.0.1:{} — refused: choose an NDI source", port));

  Status unknown = c->start_encoder(kAlice, 9);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(), "no channel 9 — this process has 1");
  auto e = entries(*c, "encoder.start").at(0);
  EXPECT_EQ(e.detail, "refused: no channel 9 — this process has 1");
  // The entry is filed under the channel that was asked for, even though it does not exist.
  EXPECT_EQ(e.channel, 9u);

  Status no_decoder = c->start_delay(kAlice, 1);
  ASSERT_FALSE(no_decoder);
  EXPECT_EQ(no_decoder.error().full(),
            "delay source is \"decoder\" but this channel's decoder is not running — start it first");
  EXPECT_FALSE(c->delay_running(1));
}

TEST_F(ControllerTest, AnInvalidRecordIsRefusedWithTheValidatorsText) {
  config::Config d = document({1});
  // One record with two separate faults, one for the encoder and one for the decoder. Each start
  // must report only its own block's fault, and comparing with the validators' output keeps this
  // test independent of their wording.
  d.channels[0].srt.mode = "sideways";
  d.channels[0].decoder.srt.latency_ms = 5;
  auto c = make(d);
  Status enc = c->start_encoder(kAlice, 1);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().full(), config::ChannelConfig::validate_encoder_settings(d.channels[0]).error().full());
  Status dec = c->start_decoder(kAlice, 1);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().full(), config::ChannelConfig::validate_decoder(d.channels[0]).error().full());
}

TEST_F(ControllerTest, AnEncoderOnTheWordDelayTakesTheDelaysTapOrIsRefused) {
  config::Config d = document({1});
  d.channels[0].ndi.source = " delay ";
  auto c = make(d);
  Status refused = c->start_encoder(kAlice, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "encoder source is \"delay\" but this channel's delay block is not running");

  // Nothing in the config has changed since the refusal: a running delay is all the encoder was
  // lacking, so the delay goes first.
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  ASSERT_TRUE(c->start_encoder(kAlice, 1));
  EXPECT_TRUE(c->encoder_running(1));
}

TEST_F(ControllerTest, WithoutTheNdiRuntimeBlocksAndDiscoveryGiveItsLoadText) {
  // Each test runs in a process of its own: this one never loads the runtime.
  ::unsetenv("NDI_RUNTIME_DIR_V6");
  ::unsetenv("NDI_RUNTIME_DIR_V5");
  // If the runtime loads all the same, the refusals below cannot happen, so the test is skipped
  // and not failed.
  if (ndi::Ndi::load()) GTEST_SKIP() << "the runtime is loaded in this process already";
  auto c = make(document({1}));
  ASSERT_TRUE(c->ndi_error());
  EXPECT_FALSE(c->ndi_runtime());
  // The list is built before the loop begins, so all three starts have been tried by the time the
  // first status is checked. The encoder and the delay are refused even though their sources are
  // test patterns.
  for (Status s : {c->start_encoder(kAlice, 1), c->start_decoder(kAlice, 1), c->start_delay(kAlice, 1)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), *c->ndi_error());
  }
  auto sources = c->find_sources(1000);
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().full(), *c->ndi_error());
}

// ---- Stops, locks, restarts ----

TEST_F(ControllerTest, StopAllStopsEveryBlockAsShutdownWhateverTheLock) {
  auto c = make(document({1, 2}));
  for (std::uint32_t id : {1u, 2u}) {
    ASSERT_TRUE(c->start_decoder(kStartup, id));
    ASSERT_TRUE(c->start_delay(kStartup, id));
    ASSERT_TRUE(c->start_encoder(kStartup, id));
  }
  // Bob's lock would refuse another operator's stop, as TheDelayLockGuardsStopAndStartOfTheDelay
  // shows; the system's stop must go past it.
  ASSERT_TRUE((*c->channel(2))->delay_lock.acquire(kBob, "Bob", ""));

  c->stop_all(audit::Actor::system("shutdown"));
  for (std::uint32_t id : {1u, 2u}) {
    for (auto name : {kEncoder, kDecoder, kDelay}) EXPECT_FALSE(c->block_running(id, name)) << id << name;
  }
  for (const char* action : {"encoder.stop", "decoder.stop", "delay.stop"}) {
    auto e = entries(*c, action);
    ASSERT_EQ(e.size(), 2u) << action;
    for (const auto& entry : e) {
      EXPECT_EQ(entry.principal, "shutdown");
      EXPECT_EQ(entry.origin, "system");
    }
  }
  EXPECT_EQ(entries(*c, "delay.stop")[0].detail, "shutdown");
  // stop_all also raises the data hub's stop flag, besides stopping the blocks.
  EXPECT_TRUE(c->data_hub()->stop_flag().load());
}

// Every block of every channel is asked to stop before any is waited for.
// Each encoder's "ndi" and each delay's "dsrc" thread, once its body has
// ended on its stop flag, holds its own end until all of them have ended:
// a stop that waited for one block before asking the next would keep the
// first held until it gives up (10 s, a fault's bound, not a speed). The
// channels cover the taps both ways: an encoder on its delay's pictures, a
// delay on its decoder's.
TEST_F(ControllerTest, StopAllAsksEveryBlockToStopBeforeItWaitsForAny) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t started = 0;
    std::uint32_t ended = 0;
    bool held_out = false;
  };
  // Shared and captured by value, so that the gate lives as long as the last thread that still has
  // to pass it.
  auto gate = std::make_shared<Gate>();
  Options options;
  options.spawn = [gate](const std::string& name, std::function<void()> body) {
    if (name != "ndi" && name != "dsrc") return thread::spawn_thread(name, std::move(body));
    {
      std::lock_guard lock(gate->mutex);
      // Counted by the thread that spawns and not by the new one, so that the total is complete
      // once the starts have returned and cannot grow while threads are ending.
      ++gate->started;
    }
    return thread::spawn_thread(name, [gate, body = std::move(body)] {
      body();
      std::unique_lock lock(gate->mutex);
      ++gate->ended;
      gate->changed.notify_all();
      // The wait gives up the mutex, so the other threads can add themselves; the last to end
      // makes the counts equal and frees the rest. If the stop joined the first encoder before
      // asking the others, ended would stay at 1 of 6, the wait would run out after 10 s and
      // held_out would be set.
      if (!gate->changed.wait_for(lock, 10s, [&] { return gate->ended == gate->started; })) gate->held_out = true;
    });
  };
  struct Case {
    const char* encoder_source;  // empty: the test pattern
    const char* delay_source;    // empty: the test pattern
  };
  // Case n is channel n + 1. Channel 3 is the full chain, decoder to delay to encoder. The two
  // delays on a decoder run no "dsrc" thread, which is why six gated threads are expected and not
  // eight.
  const std::vector<Case> cases = {{"", ""}, {"delay", ""}, {"delay", "decoder"}, {"", "decoder"}};
  config::Config d;
  d.channels.clear();
  for (std::uint32_t id = 1; id <= cases.size(); ++id) {
    config::ChannelConfig ch = runnable(id);
    // The test is on the first character: an empty string leaves the source that runnable chose.
    if (*cases[id - 1].encoder_source) ch.ndi.source = cases[id - 1].encoder_source;
    if (*cases[id - 1].delay_source) ch.delay.source = cases[id - 1].delay_source;
    d.channels.push_back(ch);
  }
  auto c = make(d, std::move(options));
  for (std::uint32_t id = 1; id <= cases.size(); ++id) {
    // Sources before the blocks that use them: on channels 2 to 4 another order would be refused,
    // since a delay on "decoder" needs its decoder running and an encoder on "delay" needs its
    // delay.
    ASSERT_TRUE(c->start_decoder(kStartup, id));
    ASSERT_TRUE(c->start_delay(kStartup, id));
    ASSERT_TRUE(c->start_encoder(kStartup, id));
  }
  {
    std::lock_guard lock(gate->mutex);
    ASSERT_EQ(gate->started, 6u);  // four encoders' "ndi", two pattern delays' "dsrc"
  }

  c->stop_all(audit::Actor::system("shutdown"));
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->held_out) << "a block was waited for before every block had been asked to stop";
    EXPECT_EQ(gate->ended, gate->started);
  }
  // The entries of each channel in the order of an operator's stops.
  audit::Query q;
  // Well above the twelve starts and twelve stops made here, so that no stop is cut from the
  // answer.
  q.limit = 1000;
  std::map<std::uint32_t, std::vector<std::string>> stops;
  for (const audit::Entry& e : c->audit().query(q)) {  // newest first
    // Inserting at the front turns the newest-first answer into the order in which the stops were
    // written.
    if (e.action.ends_with(".stop")) stops[e.channel].insert(stops[e.channel].begin(), e.action);
  }
  for (std::uint32_t id = 1; id <= cases.size(); ++id) {
    EXPECT_EQ(stops[id], (std::vector<std::string>{"encoder.stop", "decoder.stop", "delay.stop"})) << id;
    for (auto name : {kEncoder, kDecoder, kDelay}) EXPECT_FALSE(c->block_running(id, name)) << id << name;
  }
}

// A shutdown while the clip of a dump is in hand, every block of three
// channels running: the delay has handed over what it dumped, and the
// writer finishes the clip whole after stop_all, as the program waits for
// it before it exits. (The writer takes one clip at a time; it ends with
// the process, as it does in the program.)
TEST_F(ControllerTest, ADumpClipInHandAtStopAllIsStillWrittenWhole) {
  config::Config d = document({1, 2, 3});
  // Some seconds of encoding for 2 s of 720p.
  d.clips.codec = "hevc";
  d.clips.profile = "main";
  // Only the dumped channel gets the larger picture; it makes the clip slow enough to encode that
  // the stop arrives while it is being written.
  d.channels[1].delay.source = "test:1280x720@25";
  auto c = make(d);
  auto writer = clip::start(c);
  ASSERT_TRUE(writer);
  writer->detach();
  for (std::uint32_t id : {1u, 2u, 3u}) {
    ASSERT_TRUE(c->start_decoder(kStartup, id));
    ASSERT_TRUE(c->start_delay(kStartup, id));
    ASSERT_TRUE(c->start_encoder(kStartup, id));
  }
  const auto stats = [&] { return (*c->channel(2))->delay_stats->snapshot(); };
  // At 25 pictures a second, 1.5 s of depth is about 37 pictures, so the dump has something to
  // hand over. The 30 s is only a bound for slow machines.
  ASSERT_TRUE(eventually([&] { return stats().depth_s >= 1.5; }, 30s));
  ASSERT_TRUE(c->delay_command(kAlice, 2, {delay::Cmd::Dump{std::nullopt, {}}}));
  // In the writer's hands (it takes most of a second to encode).
  ASSERT_TRUE(eventually([&] { return c->clips().in_hand() == 1; }, 10s));

  // Called only after in_hand has reached 1: a stop before that could overtake the dump, and no
  // clip would be under way.
  c->stop_all(audit::Actor::system("shutdown"));
  EXPECT_TRUE(c->clips().wait_written(60s)) << c->clips().in_hand() << " clip(s) still in hand";
  const std::vector<clip::DumpRecord> records = c->clips().recent();
  ASSERT_EQ(records.size(), 1u);
  const clip::DumpRecord& r = records[0];
  EXPECT_EQ(r.channel, 2u);
  EXPECT_EQ(r.status, clip::kWritten) << r.note;
  EXPECT_GT(r.frames, 0u);
  // The same number of pictures in the file as in the dump means that the shutdown did not cut the
  // clip short.
  EXPECT_EQ(r.clip_frames, r.frames);
  EXPECT_TRUE(std::filesystem::is_regular_file(c->clips_dir() / r.name)) << r.name;
  // A name ending in .part would be a clip that was begun and not completed.
  for (const auto& e : std::filesystem::directory_iterator(c->clips_dir())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  }
  EXPECT_EQ(entries(*c, "delay.clip").size(), 1u);
  EXPECT_EQ(entries(*c, "delay.stop").size(), 3u);
}

// A mirror applied as the program stops: the sync thread is not joined,
// so the stop must let the write finish with its audit entry.
TEST_F(ControllerTest, StopAllWaitsForAWriteUnderWayAndItsAuditEntry) {
  std::mutex mutex;
  std::condition_variable changed;
  bool saving = false;
  bool release = false;
  Options options;
  // The hook holds the first save until release is set. A save made earlier, by make or
  // start_delay, would hang the test right here. It refers to locals by reference, so they are
  // declared before the controller and outlive it.
  options.before_save = [&] {
    std::unique_lock lock(mutex);
    saving = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  auto c = make(document({1}), std::move(options));
  ASSERT_TRUE(c->start_delay(kStartup, 1));
  config::Config renamed = c->config();
  // One changed name is enough to make the mirror differ, and it accounts for "changed: channels"
  // in the audit detail.
  renamed.channels[0].name = "Mirrored";
  auto mirror = std::async(std::launch::async, [&] {
    return c->apply_synced_config(audit::Actor::system("sync"), renamed).ok();
  });
  {
    std::unique_lock lock(mutex);
    // The predicate covers a hook that signalled before this wait began; without it that
    // notification would be lost.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return saving; }));
  }
  auto stopped = std::async(std::launch::async, [&] { c->stop_all(audit::Actor::system("shutdown")); });
  // A stop that ignored the write would have finished within this time. The delay still running
  // afterwards shows that the waiting comes before any block is stopped.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "the stop did not wait for the write";
  EXPECT_TRUE(c->delay_running(1));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(mirror.get());
  stopped.get();
  const auto synced = entries(*c, "config.sync");
  const auto stop = entries(*c, "delay.stop");
  ASSERT_EQ(synced.size(), 1u);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(synced[0].detail, "mirrored from the primary — changed: channels");
  // Ids grow in the order of writing, so the smaller one proves that the mirror's entry was in
  // before the first stop.
  EXPECT_LT(synced[0].id, stop[0].id);
  EXPECT_FALSE(c->delay_running(1));
}

TEST_F(ControllerTest, TheDelayLockGuardsStopAndStartOfTheDelay) {
  auto c = make(document({1}));
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  ASSERT_TRUE((*c->channel(1))->delay_lock.acquire(kAlice, "", ""));

  Status refused = c->stop_delay(kBob, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full().starts_with("LOCKED: the delay is locked to alice (web alice) since "));
  EXPECT_TRUE(c->delay_running(1));
  EXPECT_TRUE(entries(*c, "delay.stop").at(0).detail.starts_with("refused: LOCKED: "));

  ASSERT_TRUE(c->stop_delay(kAlice, 1));
  EXPECT_FALSE(c->delay_running(1));
  // A stop of a stopped block writes nothing.
  const auto stops = entries(*c, "delay.stop").size();
  ASSERT_TRUE(c->stop_delay(kAlice, 1));
  c->stop_encoder(kAlice, 1);
  EXPECT_EQ(entries(*c, "delay.stop").size(), stops);
  EXPECT_TRUE(entries(*c, "encoder.stop").empty());

  // The lock outlives the stop: with the delay down, Bob still may not start it.
  Status start = c->start_delay(kBob, 1);
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().full().starts_with("LOCKED: "));
  // A refused start is audited with the description of what would have run, followed by the
  // refusal.
  EXPECT_EQ(entries(*c, "delay.start").at(0).detail,
            fmt::format("test:320x180@25 depth 2 s → NDI '{}' — refused: {}", ndi_unique("delay", 1),
                        start.error().full()));
}

TEST_F(ControllerTest, StoppingClearsTheBlocksAlarms) {
  auto c = make(document({1}));
  c->alarm_centre().raise("encoder", 1, alarms::Kind::audio_silence, "quiet");
  // Raised only to show that stopping the encoder leaves the alarms of another block alone.
  c->alarm_centre().raise("decoder", 1, alarms::Kind::audio_silence, "quiet");
  c->stop_encoder(kAlice, 1);  // not running: no entry, alarms cleared all the same
  EXPECT_TRUE(c->alarm_centre().active_for("encoder", 1).empty());
  EXPECT_EQ(c->alarm_centre().active_for("decoder", 1).size(), 1u);
}

TEST_F(ControllerTest, RestartOfAnUnknownBlockIsAuditedThenRefused) {
  auto c = make(document({1}));
  Status s = c->restart_block(kAlice, 1, "preview", "operator");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "unknown block 'preview'");
  // The entry is written before the block name is checked, so its detail carries no refusal.
  EXPECT_EQ(entries(*c, "block.restart").at(0).detail, "preview — operator");
  // An unknown channel, by contrast, is refused before anything is audited, so the count stays at
  // one.
  Status none = c->restart_block(kAlice, 4, "encoder", "operator");
  ASSERT_FALSE(none);
  EXPECT_EQ(entries(*c, "block.restart").size(), 1u);
}

TEST_F(ControllerTest, RestartingADelayRestartsTheEncoderThatFeedsOnIt) {
  config::Config d = document({1});
  d.channels[0].ndi.source = "delay";
  auto c = make(d);
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  ASSERT_TRUE(c->start_encoder(kAlice, 1));
  ASSERT_TRUE(c->restart_block(kAlice, 1, "delay", "watchdog"));
  EXPECT_TRUE(c->delay_running(1));
  EXPECT_TRUE(c->encoder_running(1));
  // One stop and a second start show that the encoder was cycled along with the delay, and not
  // left on the tap of the delay that was replaced.
  EXPECT_EQ(entries(*c, "encoder.stop").size(), 1u);
  EXPECT_EQ(entries(*c, "encoder.start").size(), 2u);
}

TEST_F(ControllerTest, ARefusedDelayRestartAfterItsDecoderIsReturnedAndLogged) {
  config::Config d = document({1});
  d.channels[0].delay.source = "decoder";
  auto c = make(d);
  ASSERT_TRUE(c->start_decoder(kAlice, 1));
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  ASSERT_TRUE((*c->channel(1))->delay_lock.acquire(kAlice, "", ""));
  test::LogCapture log;
  // Bob may restart the decoder, but the delay fed by it is locked to Alice. The decoder comes
  // back up, and the status returned is the refusal from the delay.
  Status s = c->restart_block(kBob, 1, "decoder", "operator");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().full().starts_with("LOCKED: the delay is locked to alice"));
  EXPECT_TRUE(c->decoder_running(1));
  EXPECT_NE(log.text().find("error channel 1: restart decoder (operator): LOCKED: "), std::string::npos);

  // Unlocked, the delay is restarted on the new decoder.
  ASSERT_TRUE((*c->channel(1))->delay_lock.release(kAlice, false));
  ASSERT_TRUE(c->restart_block(kBob, 1, "decoder", "operator"));
  EXPECT_TRUE(c->delay_running(1));
  // Alice's first start and this restart make two: the refused attempt got no further than the
  // lock and left no start entry.
  EXPECT_EQ(entries(*c, "delay.start").size(), 2u);
}

TEST_F(ControllerTest, ResetStatsWorksOnStoppedBlocksAndNamesExactly) {
  auto c = make(document({1}));
  {
    // The count is planted straight into the shared cell, under its mutex, so that there is
    // something to reset although no decoder has run.
    auto& cell = *(*c->channel(1))->decoder_stats;
    std::lock_guard lock(cell.mutex);
    cell.stats.ts_packets = 40;
  }
  ASSERT_TRUE(c->reset_stats(kAlice, 1, "decoder"));
  EXPECT_EQ((*c->channel(1))->decoder_stats->snapshot().display().ts_packets, 0u);
  EXPECT_EQ(entries(*c, "stats.reset").at(0).detail, "decoder");
  Status wrong = c->reset_stats(kAlice, 1, "Delay");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "unknown block");
  EXPECT_FALSE(c->reset_stats(kAlice, 5, "delay"));
  // Refused resets leave no entry, neither for the wrong name nor for the unknown channel; only
  // the first call is recorded.
  EXPECT_EQ(entries(*c, "stats.reset").size(), 1u);
}

// ---- Concurrency and leaks ----

TEST_F(ControllerTest, StatusAnswersAtOnceWhileAnEncoderTakesFiveSecondsToStart) {
  // The encoder's capture thread takes up to 5 s to come up; the test lets
  // it go once it has asked its questions. Questions that waited behind the
  // start would be answered only once its 5 s were up: they all come back
  // while it is still held, however slowly the machine runs.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release->get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto held_out = std::make_shared<std::atomic<bool>>(false);  // the 5 s ended without the test's release
  Options options;
  options.spawn = [go, entered, held_out](const std::string& name, std::function<void()> body) {
    if (name == "ndi") {
      // Set before the wait, so the test can tell that the start is now held inside this hook,
      // before its thread exists.
      entered->store(true);
      if (go.wait_for(5s) != std::future_status::ready) held_out->store(true);
    }
    return thread::spawn_thread(name, std::move(body));
  };
  auto c = make(document({1}), options);
  // On a thread of its own, because start_encoder does not return while the hook holds it.
  std::thread starter([&] { EXPECT_TRUE(c->start_encoder(kAlice, 1)); });
  ASSERT_TRUE(eventually([&] { return entered->load(); }, 5s));

  // A block in mid-start does not count as running, and its state is still "stopped"; only its
  // statistics already say that it is starting.
  EXPECT_FALSE(c->block_running(1, "encoder"));
  EXPECT_EQ(c->block_state(1, "encoder"), "stopped");
  EXPECT_EQ((*c->channel(1))->encoder_stats->snapshot().state, engine::kStarting);
  EXPECT_EQ(c->capacity().channels, 1u);
  EXPECT_EQ(c->channel_ids().size(), 1u);
  EXPECT_FALSE(held_out->load()) << "the questions were answered only once the start went on";

  // Every copy of the shared future becomes ready at once, and the held start goes on.
  release->set_value();
  starter.join();
  EXPECT_TRUE(c->encoder_running(1));
}

TEST_F(ControllerTest, FiftyCyclesOfEveryBlockOnTwoChannelsLeaveNoThreadOrDescriptor) {
  auto c = make(document({1, 2}));
  auto cycle = [&] {
    for (std::uint32_t id : {1u, 2u}) {
      ASSERT_TRUE(c->start_decoder(kAlice, id));
      ASSERT_TRUE(c->start_delay(kAlice, id));
      ASSERT_TRUE(c->start_encoder(kAlice, id));
    }
    for (std::uint32_t id : {1u, 2u}) {
      // Stopped in the reverse of the start order, so that a block goes down before the one that
      // could be feeding it.
      c->stop_encoder(kAlice, id);
      ASSERT_TRUE(c->stop_delay(kAlice, id));
      c->stop_decoder(kAlice, id);
    }
  };
  // The first cycle brings up what lives for the process (libsrt's own
  // threads, the NDI runtime's).
  cycle();
  const auto threads = test::count_entries("/proc/self/task");
  const auto fds = test::open_fds();
  for (int i = 0; i < 50; ++i) {
    cycle();
    // An ASSERT inside the lambda leaves only the lambda, so the loop has to look for the failure
    // itself or it would go on cycling.
    if (HasFatalFailure()) return;
  }
  // Ended threads can linger briefly in /proc, hence the polling. The bound is "no more than
  // before", as threads counted in the baseline may have ended since; one thread leaked per cycle
  // would put the count about 50 over it.
  EXPECT_TRUE(eventually([&] { return test::count_entries("/proc/self/task") <= threads; }, 5s))
      << test::count_entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return test::open_fds() <= fds; }, 5s))
      << test::open_fds() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace quorvel::controller
