/*
 * Checks what a Controller does with a new configuration document, whether it comes from an
 * operator's save, a mirror, a reset, a restore or an edit of the channel list. A test usually
 * copies the live document with config(), changes the copy, hands it back, and then compares four
 * traces: the live document, the JSON file, the config history and the audit trail. Audit entries
 * are read newest first, so at(0) has to be read before the next call with the same action.
 * Refusals are held to leaving the document and file as they were, while saves that pass must also
 * reach running blocks without stopping them.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "auth/auth_secret.hpp"

namespace quorvel::controller {
namespace {

using result::Status;

class WritePathTest : public ControllerTest {
 protected:
  // The hook captures this, so a controller made with these options relies on the fixture
  // outliving its calls.
  Options recording() {
    Options o;
    o.delay_command_sent = [this](std::uint32_t, const delay::Cmd& cmd) {
      std::lock_guard lock(mutex_);
      // Keeps just the variant's position, so the tests compare which kinds were sent and in what
      // order, not their contents.
      kinds_.push_back(cmd.what.index());
    };
    return o;
  }
  // Copies under the lock, so the comparison in a test runs after the mutex is free again.
  std::vector<std::size_t> kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  // The result is dereferenced unchecked, so the file must exist by then; the tests save or write
  // it first.
  std::string file() { return *files::read_all(dir_ / "quorvel.json"); }

  std::mutex mutex_;
  // Guarded by mutex_ and not cleared between saves, so a second save appends to what the first
  // one pushed.
  std::vector<std::size_t> kinds_;
};

// Fades, fill, audio processing, censor, maintenance: the variant's indexes.
const std::vector<std::size_t> kLivePush = {2, 3, 1, 12, 13};

// A document equal to the live one is not a shortcut for an operator: the file, the history entry,
// the audit entry and the pushes to the running delay still happen. Mirrored documents behave
// differently, see the memory ceiling test.
TEST_F(WritePathTest, AnUnchangedSaveStillWritesRecordsPushesAndAuditsNoChange) {
  auto c = make(document({1}), recording());
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  ASSERT_TRUE(c->start_encoder(kAlice, 1));
  ASSERT_TRUE(c->save_config(kAlice, c->config()));
  EXPECT_EQ(config::Config::load(c->path())->to_pretty(), c->config().to_pretty());
  ASSERT_EQ(c->config_history().size(), 1u);
  EXPECT_EQ(c->config_history()[0].actor, "alice");
  EXPECT_EQ(c->config_history()[0].origin, "web");
  EXPECT_EQ(entries(*c, "config.save").at(0).detail, "no change");
  // Equality with one set of five also shows that start_delay sent nothing through the hook; the
  // kinds come from the save alone.
  EXPECT_EQ(kinds(), kLivePush);
  EXPECT_TRUE(c->delay_running(1));
  EXPECT_TRUE(c->encoder_running(1));

  config::Config next = c->config();
  // Web is edited before alarms, yet the detail reads "alarms, web": the names are sorted, not
  // listed in order of editing.
  next.web.port = 8181;
  next.alarms.enabled = !next.alarms.enabled;
  ASSERT_TRUE(c->save_config(kAlice, next));
  EXPECT_EQ(entries(*c, "config.save").at(0).detail, "changed: alarms, web");
  // The second save pushes the full set again, 2 × 5 = 10 kinds, although neither changed section
  // belongs to the delay.
  EXPECT_EQ(kinds().size(), 2 * kLivePush.size());
}

TEST_F(WritePathTest, AValidationFailureIsAuditedAndChangesNothing) {
  auto c = make(document({1}));
  // Gives the test a file and one history entry to compare with; the refused save must leave the
  // count at 1.
  ASSERT_TRUE(c->save_config(kAlice, c->config()));
  const std::string before = file();
  const config::Config live = c->config();
  config::Config bad = live;
  bad.process.priority = "urgent";
  Status s = c->save_config(kAlice, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "process priority must be normal|high|realtime");
  // The audit detail is the error text behind "refused: ", so the trail shows the same reason the
  // caller got.
  EXPECT_EQ(entries(*c, "config.save").at(0).detail, "refused: process priority must be normal|high|realtime");
  EXPECT_EQ(c->config(), live);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(c->config_history().size(), 1u);
}

TEST_F(WritePathTest, ARefusalQuotesTheCallersTextsCutShort) {
  test::LogCapture log;
  auto c = make(document({1, 2}));
  // Long enough that quoting it whole in an error would also flood the audit trail and the log,
  // which are checked below.
  const std::string huge(1'500'000, 'N');
  // The expected quote is the plain first kQuoteChars characters, with no mark that something was
  // cut.
  const std::string cut(text::kQuoteChars, 'N');
  const struct {
    std::string what;
    std::function<void(config::Config&)> set_up;
    std::string error;
  } cases[] = {
      {"channel name", [&](config::Config& d) { d.channels[0].name = huge; },
       "channel 1 (" + cut + "): name must be at most 24 characters"},
      {"output names",
       [&](config::Config& d) {
         // Two equal names trip the uniqueness rule, which compares across channels; the message
         // must then shorten the name it quotes once.
         d.channels[0].delay.ndi_name = huge;
         d.channels[1].delay.ndi_name = huge;
       },
       "channels: NDI output name \"" + cut + "\" is used by both channel 1 (Channel 1)'s delay output and channel 2 "
       "(Channel 2)'s delay output — every output name must be unique"},
      {"data sender",
       [&](config::Config& d) {
         // The resize makes room for two senders, since a clash needs a second row with the same
         // name.
         d.data.senders.resize(2);
         d.data.senders[0].name = huge;
         d.data.senders[1].name = huge;
       },
       "data: two senders are called \"" + cut + "\""},
      {"clip codec", [&](config::Config& d) { d.clips.codec = huge; }, "clips: unknown codec \"" + cut + "\" (h264|h265)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Starting from the live document keeps the cases apart: the refused saves before it changed
    // nothing, so one bad value is present at a time.
    config::Config bad = c->config();
    k.set_up(bad);
    const Status s = c->save_config(kAlice, bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), k.error);
    EXPECT_EQ(entries(*c, "config.save").at(0).detail, "refused: " + k.error);
  }
  // The capture spans the whole loop, so one line carrying a full 1,500,000 character text would
  // fail here. The failure message itself prints at most 200 characters.
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  // Texts that fit are quoted whole.
  config::Config named = c->config();
  // 30 characters break the limit of 24 but fit into a quote, so the save is refused and the name
  // appears uncut.
  named.channels[0].name = std::string(30, 'x');
  EXPECT_EQ(c->save_config(kAlice, named).error().full(),
            fmt::format("channel 1 ({}): name must be at most 24 characters", std::string(30, 'x')));
}

// A depth outside 0..600 that is already in the file is tolerated on load and by saves that leave
// it alone. The start refuses it, and so does a save that introduces such a value.
TEST_F(WritePathTest, AStoredDepthTheStartRefusesBlocksOnlyThatStart) {
  config::Config stored = document({1, 2});
  stored.channels[0].delay.depth_s = 9999;
  // Written by Config::save directly, because the controller's own save would refuse 9999 as a new
  // value.
  ASSERT_TRUE(stored.save(dir_ / "quorvel.json"));
  auto loaded = config::Config::load(dir_ / "quorvel.json");
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(loaded->channels[0].delay.depth_s, 9999.0);
  auto c = make(*loaded);

  Status start = c->start_delay(kAlice, 1);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().full(), "delay: depth must be 0..600 s");
  // The refused start is audited with the source, depth and output it was asked to use, followed
  // by the reason.
  EXPECT_EQ(entries(*c, "delay.start").at(0).detail,
            fmt::format("test:320x180@25 depth 9999 s → NDI '{}' — refused: delay: depth must be 0..600 s",
                        ndi_unique("delay", 1)));

  // Every write path of the operator saves around the stored number.
  const struct {
    const char* what;
    std::function<Status()> write;
  } saves[] = {
      {"the same document", [&] { return c->save_config(kAlice, c->config()); }},
      {"a rename of channel 2", [&] { return c->rename_channel(kAlice, 2, "Two"); }},
      {"a block switch", [&] { return c->set_block_enabled(kAlice, 1, "decoder", false); }},
      {"fades", [&] { return c->set_fades(kAlice, 1, {.ms = 250, .rollout = {}, .build = {}, .dump = {}}); }},
      {"audio processing", [&] { return c->set_audio_processing(kAlice, 1, "delay", {}); }},
      {"a new channel",
       [&]() -> Status {
         // add_channel returns the new id or an error, so the lambda turns it into the plain
         // Status the table expects.
         auto added = c->add_channel(kAlice, "Three");
         if (!added) return added.error();
         return result::ok();
       }},
  };
  // The rows share one controller and build on each other: the rename and the fade length are
  // still there after the loop, which shows that later writes did not undo earlier ones.
  for (const auto& save : saves) {
    Status saved = save.write();
    EXPECT_TRUE(saved) << save.what << ": " << (saved ? "" : saved.error().full());
    EXPECT_EQ(config::Config::load(dir_ / "quorvel.json")->channels.at(0).delay.depth_s, 9999.0) << save.what;
  }
  EXPECT_EQ(c->config().channels.at(1).name, "Two");
  EXPECT_EQ(c->config().channels.at(0).delay.fade_ms, 250u);

  // What a save sets or changes is held to the start's rules.
  const std::string before = file();
  // Channel 1 holds 9999 and moves to 8888, a changed value; channel 2 gets 9999, which is old for
  // channel 1 but new here. Both are refused, so the tolerance belongs to one channel's unchanged
  // number, not to the number itself.
  for (const auto& [channel, depth] : {std::pair{1, 8888.0}, std::pair{2, 9999.0}}) {
    config::Config next = c->config();
    // Indexing by id minus one works because this document lists its channels in id order without
    // gaps.
    next.channels.at(channel - 1).delay.depth_s = depth;
    Status refused = c->save_config(kAlice, next);
    ASSERT_FALSE(refused) << channel;
    EXPECT_EQ(refused.error().full(),
              fmt::format("channel {} ({}): delay: depth must be 0..600 s", channel, next.channels[channel - 1].name));
    EXPECT_EQ(file(), before);
  }

  // Mended, it saves and starts; the start's detail writes the depth out.
  config::Config next = c->config();
  // Lies inside 0..600, so it passes, and it is small enough that default number formatting would
  // give an exponent; the audit must show 0.00001.
  next.channels[0].delay.depth_s = 0.00001;
  ASSERT_TRUE(c->save_config(kAlice, next));
  ASSERT_TRUE(c->start_delay(kAlice, 1));
  EXPECT_EQ(entries(*c, "delay.start").at(0).detail,
            fmt::format("test:320x180@25 depth 0.00001 s → NDI '{}'", ndi_unique("delay", 1)));
}

// Mirrors, history entries and uploaded backups are taken even with a value an operator could not
// newly set. The limit still applies later, when the delay is to start.
TEST_F(WritePathTest, RestoresAndMirrorsHoldingANumberTheStartRefusesAreTaken) {
  auto c = make(document({1}));
  config::Config held = c->config();
  held.channels[0].delay.depth_s = 9999;
  held.channels[0].delay.censor.mask_strength = 1;

  auto mirrored = c->apply_synced_config(audit::Actor::sync("primary"), held);
  ASSERT_TRUE(mirrored) << mirrored.error().full();
  // The inner bool says that the document differed and was adopted; the outer result only says
  // that the call succeeded.
  EXPECT_TRUE(*mirrored);
  EXPECT_EQ(c->config().channels[0].delay.depth_s, 9999.0);
  // The id is taken before the reset, while the newest history entry is the mirrored document.
  const std::string entry = c->config_history().at(0).id;

  // The reset puts factory defaults in between, so the 9999 read below must come from the restored
  // entry and not from what was live before.
  ASSERT_TRUE(c->reset_config(kAlice, false));
  auto restored = c->restore_config(kAlice, entry);
  ASSERT_TRUE(restored) << restored.error().full();
  EXPECT_EQ(c->config().channels[0].delay.depth_s, 9999.0);

  ASSERT_TRUE(c->reset_config(kAlice, false));
  // The backup is built from the local copy, not from the live document, which has just been
  // reset.
  auto uploaded = c->restore_backup(kAlice, c->config_store().backup(held).to_pretty(), false);
  ASSERT_TRUE(uploaded) << uploaded.error().full();
  EXPECT_EQ(c->config().channels[0].delay.censor.mask_strength, 1u);
  EXPECT_FALSE(c->start_delay(kAlice, 1));
}

// An operator's save takes everything but the account list from the submitted document; the live
// accounts are put back in.
TEST_F(WritePathTest, AnOperatorSaveKeepsTheLiveAccounts) {
  config::Config d = document({1});
  d.auth.users.push_back({"alice", std::string(auth::kDummyHash), "admin", false});
  auto c = make(d);
  config::Config next = c->config();
  // One added administrator and one lowered role: both have to vanish from the live document and
  // from the file.
  next.auth.users.push_back({"mallory", std::string(auth::kDummyHash), "admin", false});
  next.auth.users[0].role = "viewer";
  ASSERT_TRUE(c->save_config(kAlice, next));
  EXPECT_EQ(c->users(), d.auth.users);
  EXPECT_EQ(config::Config::load(c->path())->auth.users, d.auth.users);
  // The accounts were the only difference, and they are replaced before the comparison, so nothing
  // is left to report.
  EXPECT_EQ(entries(*c, "config.save").at(0).detail, "no change");

  // The copy still carries both account edits, yet session_hours gets through. So the user list
  // alone is protected, not the whole auth section.
  next.auth.session_hours = 2.0;
  ASSERT_TRUE(c->save_config(kAlice, next));
  EXPECT_EQ(entries(*c, "config.save").at(0).detail, "changed: auth");
}

TEST(ChangedSections, NamesDifferingSectionsInByteOrder) {
  config::Config a;
  config::Config b = a;
  EXPECT_TRUE(changed_sections(a, b).empty());
  // The edits are made out of order on purpose; the result is sorted by bytes, which puts
  // "watchdog" before "webhooks" since 'a' sorts before 'e'.
  b.webhooks.enabled = !b.webhooks.enabled;
  b.auth.session_hours = 1.5;
  b.channels[0].name = "Other";
  b.ndi_network.advanced = "{}";
  b.watchdog.enabled = !b.watchdog.enabled;
  EXPECT_EQ(changed_sections(a, b),
            (std::vector<std::string>{"auth", "channels", "ndi_network", "watchdog", "webhooks"}));
}

TEST_F(WritePathTest, TheMemoryCeilingRefusesOperatorsAndOnlyWarnsTheMirror) {
  config::Config d = document({1, 2});
  // Two channels at 300 MB add up to 600 MB, the sum the ceilings below are tested against.
  for (auto& ch : d.channels) ch.delay.max_memory_mb = 300;
  auto c = make(d);
  struct Case {
    std::uint32_t ceiling;
    bool passes;
  };
  // A ceiling of 0 means no limit, 600 equals the sum and passes, and 599 is one too few. The
  // order matters: the refused case comes last, so the live ceiling stays at 600 and the newest
  // audit entry is the refusal.
  for (const Case& k : {Case{0, true}, Case{600, true}, Case{599, false}}) {
    config::Config next = c->config();
    next.process.max_memory_mb = k.ceiling;
    EXPECT_EQ(static_cast<bool>(c->save_config(kAlice, next)), k.passes) << k.ceiling;
  }
  EXPECT_TRUE(entries(*c, "config.save").at(0).detail.starts_with(
      "refused: channels: the delay buffers add up to 600 MB, over the process ceiling of 599 MB"));

  // The same 599 that was refused to the operator now arrives as a mirror. It differs from the
  // live 600, hence "changed: process" in the detail.
  config::Config mirrored = c->config();
  mirrored.process.max_memory_mb = 599;
  test::LogCapture log;
  auto applied = c->apply_synced_config(audit::Actor::sync("primary"), mirrored);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  EXPECT_EQ(c->config().process.max_memory_mb, 599u);
  const std::string detail = entries(*c, "config.sync").at(0).detail;
  EXPECT_TRUE(detail.starts_with("mirrored from the primary — changed: process — over this box's memory ceiling: "
                                 "channels: the delay buffers add up to 600 MB"))
      << detail;
  // The mirror's excess goes to the log as a warning as well as into the audit detail, because the
  // call itself reports success.
  EXPECT_NE(log.text().find("warning capacity: the primary's channels exceed this box's ceiling — "), std::string::npos);

  // The same document again: nothing written or audited.
  const auto syncs = entries(*c, "config.sync").size();
  auto same = c->apply_synced_config(audit::Actor::sync("primary"), mirrored);
  ASSERT_TRUE(same);
  // Success with false means the document was already equal. An operator's save of an equal
  // document is written and audited all the same.
  EXPECT_FALSE(*same);
  EXPECT_EQ(entries(*c, "config.sync").size(), syncs);
}

TEST_F(WritePathTest, TheMirrorBringsItsOwnAccounts) {
  auto c = make(document({1}));
  config::Config mirrored = c->config();
  mirrored.auth.users.push_back({"ops", std::string(auth::kDummyHash), "operator", false});
  // The dereference reads the inner bool, so this asserts that the document was adopted as a
  // change.
  ASSERT_TRUE(*c->apply_synced_config(audit::Actor::sync("primary"), mirrored));
  // The controller began without users, so this one came with the mirrored document; an operator's
  // save would have dropped it.
  EXPECT_EQ(c->users().size(), 1u);
  EXPECT_EQ(entries(*c, "config.sync").at(0).detail, "mirrored from the primary — changed: auth");
}

// Turning access on with an empty user list would leave nobody able to log in, so the save itself
// adds an administrator.
TEST_F(WritePathTest, EnablingAccessWithNoUsersBootstrapsTheAdministratorInTheSameSave) {
  auto c = make(document({1}));
  config::Config next = c->config();
  next.auth.enabled = true;
  ASSERT_TRUE(c->save_config(kAlice, next));
  ASSERT_EQ(c->users().size(), 1u);
  EXPECT_EQ(c->users()[0].name, "admin");
  // The new account is in the file as well, so it was created before the document was written, not
  // patched in afterwards.
  EXPECT_EQ(config::Config::load(c->path())->auth.users.size(), 1u);
  const auto all = c->audit().query({});
  ASSERT_GE(all.size(), 2u);
  // Newest first, so the bootstrap at index 1 was audited before the save. It is recorded under
  // the principal "config" rather than alice, who made the save.
  EXPECT_EQ(all[0].action, "config.save");
  EXPECT_EQ(all[0].detail, "changed: auth");
  EXPECT_EQ(all[1].action, "user.bootstrap");
  EXPECT_EQ(all[1].principal, "config");
  EXPECT_EQ(all[1].origin, "system");
  EXPECT_EQ(all[1].detail, "auth enabled with no users: created 'admin' with a one-time password");
}

TEST_F(WritePathTest, TheChannelListFollowsTheDocument) {
  auto c = make(document({1, 2, 3}));
  // Running blocks on channels 2 and 3 let the test tell a reorder, which must stop none, from a
  // removal, which must stop those of channel 2.
  for (std::uint32_t id : {2u, 3u}) {
    ASSERT_TRUE(c->start_decoder(kAlice, id));
    ASSERT_TRUE(c->start_delay(kAlice, id));
    ASSERT_TRUE(c->start_encoder(kAlice, id));
  }
  // Gives channel 2 an active alarm, which its removal has to clear and count in the log line.
  c->alarm_centre().raise("delay", 2, alarms::Kind::audio_silence, "quiet");

  // Reordered: no block stops.
  config::Config next = c->config();
  // Swapping first and third turns 1, 2, 3 into 3, 2, 1; the controller's id list must follow the
  // document's order.
  std::swap(next.channels[0], next.channels[2]);
  ASSERT_TRUE(c->save_config(kAlice, next));
  EXPECT_EQ(c->channel_ids(), (std::vector<std::uint32_t>{3, 2, 1}));
  EXPECT_TRUE(c->delay_running(2) && c->encoder_running(3));

  // Channel 2 removed, channel 7 added.
  const auto channel2 = *c->channel(2);
  next = c->config();
  // The order is 3, 2, 1 by now, so the second element is channel 2. Erasing it and appending 7
  // gives 3, 1, 7.
  next.channels.erase(next.channels.begin() + 1);
  next.channels.push_back(runnable(7));
  test::LogCapture log;
  ASSERT_TRUE(c->save_config(kAlice, next));
  EXPECT_EQ(c->channel_ids(), (std::vector<std::uint32_t>{3, 1, 7}));
  for (auto name : {kEncoder, kDecoder, kDelay}) EXPECT_FALSE(channel2->block_running(name)) << name;
  EXPECT_TRUE(c->alarm_centre().active_for("delay", 2).empty());
  EXPECT_EQ(log.count("channel 7: added by configuration"), 1u);
  EXPECT_EQ(log.count("channel 2: removed by configuration — its blocks were stopped, 1 alarm(s) cleared"), 1u);
  EXPECT_TRUE(c->encoder_running(3));
  // Adding a channel through the document does not start its delay.
  EXPECT_FALSE(c->block_running(7, "delay"));
}

// Makes a folder read-only for root too: the immutable attribute.
class Immutable {
 public:
  // Setting the flag needs an open descriptor and a privilege as well as support from the file
  // system, so it may fail; on_ records success and the caller has to ask on() before relying on
  // it.
  explicit Immutable(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && set(true)) on_ = true;
  }
  // The flag has to come off before the descriptor is closed, as set() works through it. Left on,
  // it would keep the folder from being renamed or deleted.
  ~Immutable() {
    if (on_) set(false);
    if (fd_ >= 0) ::close(fd_);
  }
  bool on() const { return on_; }

 private:
  // Reads the present flags first and changes a single bit, so other attributes of the folder
  // survive. Returns false if either call fails, also when the folder could not be opened.
  bool set(bool immutable) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Owned by the object; negative when the open failed, and then there is nothing to close.
  int fd_;
  bool on_ = false;
};

TEST_F(WritePathTest, ASaveThatFailsOnDiskLeavesTheLiveDocumentAndTheFile) {
  // A subfolder of its own, so that blocking it leaves the rest of the test directory writable.
  const std::string folder = dir_ / "site";
  std::filesystem::create_directory(folder);
  // Built directly instead of through make(), because the file must lie inside the folder that is
  // going to be blocked.
  auto c = Controller::make(document({1}), folder + "/quorvel.json");
  made_.push_back(c);
  ASSERT_TRUE(c->save_config(kAlice, c->config()));
  const std::string before = *files::read_all(c->path());
  const config::Config live = c->config();
  config::Config next = live;
  next.web.port = 9999;

  {
    // The inner scope lifts the attribute at its end, which the rename further down depends on.
    // While it is set, the folder accepts no new or renamed entries, but the file in it can still
    // be read.
    Immutable read_only(folder);
    // The skip leaves the whole test, so the second half does not run on such a system either.
    if (!read_only.on()) GTEST_SKIP() << "this file system keeps no immutable attribute";
    Status s = c->save_config(kAlice, next);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().full().starts_with("save: write " + c->path())) << s.error().full();
    EXPECT_EQ(entries(*c, "config.save").at(0).detail, "refused: " + s.error().full());
  }
  EXPECT_EQ(c->config(), live);
  EXPECT_EQ(*files::read_all(c->path()), before);
  EXPECT_EQ(c->config_history().size(), 1u);

  // A folder that is a regular file.
  std::filesystem::rename(folder, dir_ / "site.away");
  ASSERT_TRUE(files::write_atomic(folder, "not a folder"));
  ASSERT_FALSE(c->save_config(kAlice, next));
  EXPECT_EQ(c->config(), live);
  // The blocking file has to go first, since a folder cannot be renamed onto a regular file.
  std::filesystem::remove(folder);
  std::filesystem::rename(dir_ / "site.away", folder);
  EXPECT_EQ(*files::read_all(c->path()), before);
}

TEST_F(WritePathTest, ResetAndRestoresAreAdoptedWithTheirOwnOrTheLiveAccounts) {
  config::Config d = document({1});
  d.auth.users.push_back({"alice", std::string(auth::kDummyHash), "admin", false});
  auto c = make(d);
  // Creates the history entry that is restored later; its document holds alice's account.
  ASSERT_TRUE(c->save_config(kAlice, c->config()));
  const std::string saved_id = c->config_history().at(0).id;

  auto reset = c->reset_config(kAlice, false);
  ASSERT_TRUE(reset) << reset.error().full();
  // The reset drops the accounts too, which sets up the next check.
  EXPECT_TRUE(c->users().empty());
  EXPECT_EQ(entries(*c, "config.reset").at(0).detail, "factory defaults, keep_local=false");

  // A history entry keeps the live accounts: none since the reset.
  auto restored = c->restore_config(kAlice, saved_id);
  ASSERT_TRUE(restored) << restored.error().full();
  // The entry was saved with alice in it, so an empty list shows that accounts are not taken from
  // history.
  EXPECT_TRUE(c->users().empty());
  EXPECT_EQ(entries(*c, "config.restore").at(0).detail, "history entry " + saved_id);
  // An unknown id is still audited, with the id in front of the reason, so the attempt can be
  // traced.
  auto missing = c->restore_config(kAlice, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(entries(*c, "config.restore").at(0).detail, "entry nope refused: " + missing.error().full());

  auto bad = c->restore_backup(kAlice, "{}", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(entries(*c, "config.restore_backup").at(0).detail, "refused: " + bad.error().full());
  // A backup brings its own.
  const std::string body = c->config_store().backup(d).to_pretty();
  ASSERT_TRUE(c->restore_backup(kAlice, body, true));
  EXPECT_EQ(entries(*c, "config.restore_backup").at(0).detail, "keep_local=true");
  // The live list was empty, so alice comes from the backup, and keep_local=true does not hold the
  // backup's accounts back.
  EXPECT_EQ(c->users(), d.auth.users);
}

// ---- Channel list edits ----

TEST_F(WritePathTest, AddedChannelsTakeTheNextIdAndATrimmedName) {
  // The gap at 3 and 4 is deliberate: the new id is the highest plus one, here 6. A name of blanks
  // trims to nothing and falls back to "Channel 6".
  auto c = make(document({1, 2, 5}));
  auto six = c->add_channel(kAlice, "   ");
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, 6u);
  EXPECT_EQ(c->channel_cfg(6)->name, "Channel 6");
  EXPECT_EQ(entries(*c, "channel.add").at(0).detail, "channel 6 'Channel 6'");
  EXPECT_EQ(c->channel_ids().back(), 6u);

  // With 6 and 5 gone the highest id is 2, so the next channel gets 3. Ids of removed channels can
  // therefore be given out again.
  ASSERT_TRUE(c->remove_channel(kAlice, 6));
  ASSERT_TRUE(c->remove_channel(kAlice, 5));
  auto three = c->add_channel(kAlice, "  News  ");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3u);
  EXPECT_EQ(c->channel_cfg(3)->name, "News");

  auto bad = c->add_channel(kAlice, "News/Sport");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(entries(*c, "channel.add").at(0).detail.starts_with("refused: ")) << bad.error().full();
  // Channels 1, 2 and 3 remain; the refused name added nothing.
  EXPECT_EQ(c->channel_ids().size(), 3u);
}

TEST_F(WritePathTest, RemovingAChannelDropsTheRowsThatNameIt) {
  config::Config d = document({1, 2});
  // Two inputs here and one output below refer to channel 2, which makes the 3 GPIO rows in the
  // audit detail.
  for (int i = 0; i < 2; ++i) {
    config::GpioInput in;
    in.channel = 2;
    d.gpio.inputs.push_back(in);
  }
  config::GpioOutput lamp;
  lamp.channel = 2;
  d.gpio.outputs.push_back(lamp);
  // The same object is pushed twice as a copy; the second one, on channel 1, must survive.
  lamp.channel = 1;
  d.gpio.outputs.push_back(lamp);
  config::DataReceiverCfg receiver;
  // Both routes refer to this receiver by name, so it has to be part of the document.
  receiver.name = "automation";
  receiver.kind = "udp_server";
  receiver.port = 5999;
  receiver.enabled = false;
  d.data.receivers.push_back(receiver);
  config::DataRouteCfg route;
  route.receiver = "automation";
  route.enabled = false;  // disabled rows are dropped too
  route.name = "delayed";
  route.channel = 2;
  d.data.routes.push_back(route);
  route.name = "straight";
  // Still names channel 2 but does not go through its delay, so this route stays while the delayed
  // one is dropped.
  route.delayed = false;
  d.data.routes.push_back(route);
  auto c = make(d);

  Status removed = c->remove_channel(kAlice, 2);
  ASSERT_TRUE(removed) << removed.error().full();
  const config::Config now = c->config();
  EXPECT_TRUE(now.gpio.inputs.empty());
  ASSERT_EQ(now.gpio.outputs.size(), 1u);
  EXPECT_EQ(now.gpio.outputs[0].channel, 1u);
  ASSERT_EQ(now.data.routes.size(), 1u);
  EXPECT_EQ(now.data.routes[0].name, "straight");
  const audit::Entry e = entries(*c, "channel.remove").at(0);
  EXPECT_EQ(e.detail, "channel 2, 3 GPIO row(s) dropped, 1 data route(s) dropped");
  EXPECT_EQ(e.channel, 2u);

  Status last = c->remove_channel(kAlice, 1);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().full(), "the last channel cannot be removed");
  EXPECT_EQ(entries(*c, "channel.remove").at(0).detail, "refused: the last channel cannot be removed");
  // One channel is left, yet the answer is about the unknown id, so the lookup comes before the
  // last-channel rule. The audit entry carries the requested id 8.
  Status missing = c->remove_channel(kAlice, 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), c->config().channel(8).error().full());
  EXPECT_EQ(entries(*c, "channel.remove").at(0).channel, 8u);
}

TEST_F(WritePathTest, RemovingAChannelWithNothingReferringToItNamesOnlyTheChannel) {
  auto c = make(document({1, 2}));
  ASSERT_TRUE(c->remove_channel(kAlice, 1));
  // Counts of zero are left out of the detail rather than written as "0 GPIO row(s)".
  EXPECT_EQ(entries(*c, "channel.remove").at(0).detail, "channel 1");
}

TEST_F(WritePathTest, RenameChecksTheNameBeforeAnythingIsWritten) {
  auto c = make(document({1}));
  struct Case {
    std::string name;
    std::string error;
  };
  // Blanks count as empty after trimming, and 25 characters are one more than the limit.
  for (const Case& k : {Case{"   ", "name is required"},
                        Case{std::string(25, 'a'), "name must be at most 24 characters"},
                        Case{"a/b", "name may use letters, digits, space and - _ . only"}}) {
    Status s = c->rename_channel(kAlice, 1, k.name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), k.error);
  }
  EXPECT_FALSE(c->rename_channel(kAlice, 4, "Four"));
  // Four refused renames and no entry: unlike a refused add or remove, a refused rename is not
  // audited.
  EXPECT_TRUE(entries(*c, "channel.rename").empty());

  ASSERT_TRUE(c->rename_channel(kAlice, 1, "  Studio A "));
  EXPECT_EQ(c->channel_cfg(1)->name, "Studio A");
  EXPECT_EQ(entries(*c, "channel.rename").at(0).detail, "channel 1 → 'Studio A'");
}

}  // namespace
}  // namespace quorvel::controller
