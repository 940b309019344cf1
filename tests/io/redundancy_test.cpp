/*
 * Checks what a backup instance may do while it follows its primary, after it has taken over, and
 * once its local-control window has run out. The first tests call free functions: a Standing gives
 * a State, and the State with the configuration gives the refusal, lock and suppression texts. The
 * later ones build a Redundancy object on a temporary folder and a hand-moved clock, and check
 * that it reaches the same answers. A takeover lives in a state file that is read at construction,
 * so a test must write that file before it makes the object. Changing the role through configure()
 * can end the takeover and rewrite the file.
 */
#include "io/redundancy.hpp"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::redundancy {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;

const std::string kFollowing =
    "this instance is a backup — controls are managed by the primary at http://10.0.0.1:8090";
// The "2-day" comes from the grace_days of 2.0 in section(); the two have to change together.
const std::string kExpired =
    "this instance is a backup and its 2-day local-control window has expired — DUMP and ROLLOUT remain "
    "available; rejoin http://10.0.0.1:8090 or change the role";
const std::string kSuppressed =
    "this instance is a backup of http://10.0.0.1:8090 (redundancy.suppress_external_outputs)";

// The spaces around the URL are deliberate: the expected texts above hold it trimmed, so each
// comparison with them also checks the trimming.
config::RedundancyConfig section(std::string role) {
  config::RedundancyConfig c;
  c.role = std::move(role);
  c.primary_url = " http://10.0.0.1:8090 ";
  c.token = "pair-token";
  c.grace_days = 2.0;
  return c;
}

// A monotonic clock the test moves by hand.
struct FakeClock {
  // Held by shared pointer so that the test and the objects it builds see one time. The start of
  // 1000 hours keeps "now" well away from the clock's zero point.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  Redundancy::Clock clock() const {
    // The closure copies the pointer, not the time, so advance() also moves objects made earlier.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) { *now += d; }
};

// Spaces and tabs around the word are dropped, but case counts. A word that is not recognised
// gives standalone, so a misspelled "Backup" runs without any backup locks.
TEST(RedundancyRole, WordsMatchExactlyAfterTrimming) {
  const struct {
    const char* text;
    Role role;
  } cases[] = {
      {"standalone", Role::standalone}, {"primary", Role::primary}, {"backup", Role::backup},
      {"  backup\t", Role::backup},     {"Backup", Role::standalone}, {"PRIMARY", Role::standalone},
      {"", Role::standalone},           {"backups", Role::standalone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_role(c.text), c.role) << '"' << c.text << '"';
  EXPECT_EQ(role_word(Role::backup), "backup");
}

// The order of the questions decides the result. A role other than backup settles it at once, even
// with the takeover flag set; then the takeover outranks the connection; only a backup without a
// takeover is judged by connected and synced. Losing the connection outranks having synced before.
TEST(RedundancyState, StateFunction) {
  const auto backup = [](bool connected, bool synced, bool taken_over, double grace_days,
                         std::optional<double> for_s) {
    // The last member is a time in seconds, while the grace is in days. With a grace of 1.0 the
    // limit is 86400 s: exactly 86400.0 is still inside and 86400.001 is expired. No time at all,
    // or a grace of zero or less, means no expiry.
    return Standing{Role::backup, connected, synced, taken_over, grace_days, for_s};
  };
  const struct {
    Standing standing;
    State state;
  } cases[] = {
      {Standing{Role::standalone, true, true, true, 1.0, 1e9}, State::standalone},
      {Standing{Role::primary, false, false, true, 1.0, 1e9}, State::primary},
      {backup(false, false, false, 0, {}), State::backup_primary_lost},
      {backup(false, true, false, 0, {}), State::backup_primary_lost},
      {backup(true, false, false, 0, {}), State::backup_syncing},
      {backup(true, true, false, 0, {}), State::backup_synced},
      // A grace of 0 never expires.
      {backup(false, false, true, 0.0, 1e12), State::backup_taken_over},
      {backup(false, false, true, 1.0, 86400.0), State::backup_taken_over},
      {backup(false, false, true, 1.0, 86400.001), State::backup_grace_expired},
      {backup(true, true, true, 1.0, {}), State::backup_taken_over},
      {backup(false, false, true, -1.0, 1e12), State::backup_taken_over},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_of(c.standing), c.state) << state_word(c.state);
  }
}

// Each state has one fixed word and one of three lock modes. "locked_except_exits" belongs to the
// expired window alone, where dump and rollout still pass.
TEST(RedundancyState, WordsAndLockModes) {
  const struct {
    State state;
    const char* word;
    const char* mode;
  } cases[] = {
      {State::standalone, "standalone", "unlocked"},
      {State::primary, "primary", "unlocked"},
      {State::backup_syncing, "backup_syncing", "locked_full"},
      {State::backup_synced, "backup_synced", "locked_full"},
      {State::backup_primary_lost, "backup_primary_lost", "locked_full"},
      {State::backup_taken_over, "backup_taken_over", "unlocked"},
      {State::backup_grace_expired, "backup_grace_expired", "locked_except_exits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_word(c.state), c.word);
    EXPECT_EQ(lock_mode(c.state), c.mode) << c.word;
  }
}

TEST(RedundancyState, WhatEachStateRefusesLocksAndSuppresses) {
  const auto cfg = section("backup");
  const std::optional<std::string> none;
  const struct {
    State state;
    // An empty value means allowed, and a text is the reason for refusing. A following backup
    // refuses even dump and rollout. After the window expires those two pass again, and the
    // outputs stay unsuppressed, so expiry takes away control but not the programme output.
    std::optional<std::string> dump, rollout, build, control, locked, suppressed;
  } cases[] = {
      {State::standalone, none, none, none, none, none, none},
      {State::primary, none, none, none, none, none, none},
      {State::backup_syncing, kFollowing, kFollowing, kFollowing, kFollowing, kFollowing, kSuppressed},
      {State::backup_synced, kFollowing, kFollowing, kFollowing, kFollowing, kFollowing, kSuppressed},
      {State::backup_primary_lost, kFollowing, kFollowing, kFollowing, kFollowing, kFollowing, kSuppressed},
      {State::backup_taken_over, none, none, none, none, none, none},
      {State::backup_grace_expired, none, none, kExpired, kExpired, kExpired, none},
  };
  for (const auto& c : cases) {
    // Names the state in any failure below, since the expectations in this loop do not print it
    // themselves.
    SCOPED_TRACE(state_word(c.state));
    EXPECT_EQ(refusal(c.state, cfg, "delay.dump"), c.dump);
    EXPECT_EQ(refusal(c.state, cfg, "delay.rollout"), c.rollout);
    EXPECT_EQ(refusal(c.state, cfg, "delay.build"), c.build);
    EXPECT_EQ(refusal(c.state, cfg, "control"), c.control);
    EXPECT_EQ(lock_reason(c.state, cfg), c.locked);
    EXPECT_EQ(suppression(c.state, cfg), c.suppressed);
  }
  // Only the exact words pass an expired grace window.
  EXPECT_EQ(refusal(State::backup_grace_expired, cfg, "delay.dump "), kExpired);
  // The refusal compares the action without trimming or folding case, unlike the role word, which
  // is trimmed.
  EXPECT_EQ(refusal(State::backup_grace_expired, cfg, "Delay.rollout"), kExpired);
}

TEST(RedundancyState, TextsWithoutAPrimaryUrl) {
  auto cfg = section("backup");
  cfg.primary_url = "   ";
  EXPECT_EQ(lock_reason(State::backup_primary_lost, cfg),
            "this instance is a backup — controls are managed by the primary at (no primary configured)");
  EXPECT_EQ(suppression(State::backup_synced, cfg),
            "this instance is a backup of a primary (redundancy.suppress_external_outputs)");
  cfg.grace_days = 0.5;  // printed without decimals, no stand-in for the URL
  // With no decimals 0.5 prints as 0, the even neighbour. The blank URL leaves two spaces after
  // "rejoin", and they are part of the expected text.
  EXPECT_EQ(lock_reason(State::backup_grace_expired, cfg),
            "this instance is a backup and its 0-day local-control window has expired — DUMP and ROLLOUT "
            "remain available; rejoin  or change the role");
  cfg.suppress_external_outputs = false;
  // With the flag off, a state that otherwise suppresses the outputs gives no reason at all.
  EXPECT_EQ(suppression(State::backup_primary_lost, cfg), std::nullopt);
}

// The exact text is fixed: two-space indent, this key order, a zero time written as 0.0 and no
// newline at the end. Other tests compare the file on disk with it.
TEST(RedundancyPersisted, FileText) {
  EXPECT_EQ(persisted_text(Persisted{true, 1700000000.5, "web:admin"}),
            "{\n  \"taken_over\": true,\n  \"taken_over_unix\": 1700000000.5,\n  \"by\": \"web:admin\"\n}");
  EXPECT_EQ(persisted_text(Persisted{}), "{\n  \"taken_over\": false,\n  \"taken_over_unix\": 0.0,\n  \"by\": \"\"\n}");
}

// Missing keys take their defaults and unknown keys are skipped, so a shortened or hand-annotated
// file still reads. A repeated key is refused even when both values agree. Types are strict,
// except that a whole number serves as the time: 5 reads as 5.0.
TEST(RedundancyPersisted, Reading) {
  const struct {
    const char* text;
    std::optional<Persisted> read;  // none: unreadable
  } cases[] = {
      {R"({"taken_over": true, "taken_over_unix": 1700000000.5, "by": "web:admin"})",
       Persisted{true, 1700000000.5, "web:admin"}},
      {R"({"by": "system:redundancy", "taken_over": true})", Persisted{true, 0.0, "system:redundancy"}},
      {R"({})", Persisted{}},
      {R"({"taken_over": true, "note": {"any": [1, 2]}, "taken_over_unix": 5})", Persisted{true, 5.0, ""}},
      {R"({"taken_over": true, "taken_over": false})", std::nullopt},
      {R"({"taken_over": true, "by": "a", "by": "a"})", std::nullopt},
      {R"({"taken_over": "yes"})", std::nullopt},
      {R"([true, 1.0, "x"])", std::nullopt},
      {R"({"taken_over": true)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read_persisted(c.text);
    if (c.read) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().full();
      EXPECT_EQ(*r, *c.read) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // Both values are empty, so the repeat has to be noticed by the key itself; testing whether `by`
  // was already filled would miss it.
  EXPECT_EQ(read_persisted(R"({"by": "", "by": ""})").error().text(), "duplicate field `by`");
}

// A takeover written before a NUL byte is no takeover: whatever follows
// the NUL (a second key, junk, bytes that are not text) is trailing data.
TEST(RedundancyPersisted, ANulAfterTheValueIsRefused) {
  using namespace std::string_literals;
  const std::string taken = R"({"taken_over":true})";
  // The s suffix keeps the bytes after the zero byte; a plain literal would end there and test
  // nothing. The last tail shows that white space after the value is allowed but does not excuse
  // the NUL that follows it.
  for (const std::string& tail : {"\0"s, "\0junk"s, "\0,\"taken_over\":false}"s, "\0\xC3\x28"s, "\n\0"s}) {
    const auto r = read_persisted(taken + tail);
    ASSERT_FALSE(r) << testing::PrintToString(tail);
    EXPECT_NE(r.error().text().find("unexpected NUL byte; expected end of input"), std::string::npos)
        << r.error().text();
  }
}

// Gives each test its own folder and clock. Objects made within one test share both, so a second
// make() acts as a restart on the same state file at the current test time.
class RedundancyTest : public ::testing::Test {
 protected:
  std::string config_path() const { return dir_ / "quorvel.json"; }
  std::string state_path() const { return dir_ / "redundancy-state.json"; }
  // ASSERT needs a function returning void and leaves only this helper, so after a failed write
  // the test body still goes on.
  void write_state(const std::string& text) const {
    ASSERT_TRUE(files::write_atomic(state_path(), text));
  }
  std::string read_state() const {
    auto text = files::read_all(state_path());
    // A missing file becomes a text no state file holds, so a comparison fails with a clear
    // message.
    return text ? *text : "(missing)";
  }
  // The constructor reads the state file and may log, so write_state() and any LogCapture have to
  // come before this call.
  std::unique_ptr<Redundancy> make(const config::RedundancyConfig& cfg) const {
    return std::make_unique<Redundancy>(cfg, config_path(), clock_.clock());
  }

  TempDir dir_;
  FakeClock clock_;
};

// Without a takeover on file, a backup that has had no contact starts as primary_lost and is fully
// locked. Losing the primary does not free the controls by itself.
TEST_F(RedundancyTest, ABackupThatNeverReachedItsPrimaryIsLockedFromTheStart) {
  const auto r = make(section("backup"));
  EXPECT_EQ(r->state_path(), state_path());
  EXPECT_EQ(r->state(), State::backup_primary_lost);
  EXPECT_EQ(r->refuse_control("delay.dump"), kFollowing);
  EXPECT_EQ(r->refuse_control("control"), kFollowing);
  EXPECT_EQ(r->locked_reason(), kFollowing);
  EXPECT_EQ(r->suppress_outputs_reason(), kSuppressed);
  EXPECT_EQ(r->ndi_suffix(), " (Backup)");
  // The configuration is kept as given, with the spaces around the URL; only the texts show it
  // trimmed.
  EXPECT_EQ(r->config(), section("backup"));
}

TEST_F(RedundancyTest, StandaloneAndPrimaryAreFree) {
  for (const char* role : {"standalone", "primary", "Backup"}) {
    const auto r = make(section(role));
    EXPECT_EQ(r->state(), std::string_view(role) == "primary" ? State::primary : State::standalone);
    EXPECT_EQ(r->refuse_control("delay.build"), std::nullopt);
    EXPECT_EQ(r->locked_reason(), std::nullopt);
    EXPECT_EQ(r->suppress_outputs_reason(), std::nullopt);
    EXPECT_EQ(r->ndi_suffix(), "");
  }
}

// The window is counted from construction on the steady clock, not from the stored time of
// 1700000000.5. A restart therefore grants the full grace again.
TEST_F(RedundancyTest, ThePersistedTakeoverSurvivesARestartWithItsGraceWindowRestarted) {
  write_state(persisted_text(Persisted{true, 1700000000.5, "web:admin"}));
  LogCapture log;
  auto cfg = section("backup");
  cfg.grace_days = 1.0;
  const auto r = make(cfg);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning redundancy: this backup was in takeover when it last stopped — staying in "
                             "takeover (rejoin to hand control back)"});
  EXPECT_EQ(r->state(), State::backup_taken_over);
  EXPECT_EQ(r->ndi_suffix(), "");
  EXPECT_EQ(r->suppress_outputs_reason(), std::nullopt);
  EXPECT_EQ(r->refuse_control("delay.build"), std::nullopt);

  clock_.advance(24h);  // exactly the grace: still within it
  EXPECT_EQ(r->state(), State::backup_taken_over);
  // The window was 1.0 day, or 24 h. One millisecond more crosses it, and the state changes on the
  // next query without any call to refresh it.
  clock_.advance(1ms);
  EXPECT_EQ(r->state(), State::backup_grace_expired);
  const std::string expired =
      "this instance is a backup and its 1-day local-control window has expired — DUMP and ROLLOUT remain "
      "available; rejoin http://10.0.0.1:8090 or change the role";
  EXPECT_EQ(r->refuse_control("delay.dump"), std::nullopt);
  EXPECT_EQ(r->refuse_control("delay.rollout"), std::nullopt);
  EXPECT_EQ(r->refuse_control("delay.build"), expired);
  EXPECT_EQ(r->refuse_control("control"), expired);
  EXPECT_EQ(r->locked_reason(), expired);
  EXPECT_EQ(r->ndi_suffix(), "");
  EXPECT_EQ(r->suppress_outputs_reason(), std::nullopt);

  // The next start opens a new window.
  const auto again = make(cfg);
  // The clock already stands past 24 h from the first start, so this holds only because the new
  // object counts from its own.
  EXPECT_EQ(again->state(), State::backup_taken_over);
}

TEST_F(RedundancyTest, APersistedTakeoverCountsOnlyForABackup) {
  write_state(persisted_text(Persisted{true, 1700000000.5, "web:admin"}));
  LogCapture log;
  const auto r = make(section("primary"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(r->state(), State::primary);
  // Time and author were read all the same: a rewrite keeps them.
  r->persist();
  // The flag was dropped on loading because the role is not backup, so the rewrite stores false
  // and a later start as a backup has no takeover to resume.
  EXPECT_EQ(read_state(), persisted_text(Persisted{false, 1700000000.5, "web:admin"}));
}

// The file is taken whole or not at all: the first case says true twice and still counts for
// nothing. The instance then starts as an ordinary locked backup, and no warning is logged.
TEST_F(RedundancyTest, AnUnreadableStateFileIsATakeoverThatNeverHappened) {
  for (const char* text : {R"({"taken_over": true, "taken_over": true})", "{not json", R"({"taken_over": 1})"}) {
    write_state(text);
    LogCapture log;
    const auto r = make(section("backup"));
    EXPECT_EQ(r->state(), State::backup_primary_lost) << text;
    EXPECT_TRUE(log.lines().empty()) << text;
  }
  write_state(R"({"taken_over": true, "taken_over_unix": 12.5, "comment": "kept by hand"})");
  EXPECT_EQ(make(section("backup"))->state(), State::backup_taken_over);
}

TEST_F(RedundancyTest, LeavingTheBackupRoleEndsTheTakeoverAndRewritesTheFile) {
  write_state(persisted_text(Persisted{true, 1700000000.5, "web:admin"}));
  const auto r = make(section("backup"));
  ASSERT_EQ(r->state(), State::backup_taken_over);

  // Settings that are not the role, URL or token change nothing else.
  auto cfg = section("backup");
  cfg.poll_s = 10.0;
  cfg.ndi_name_suffix = " [B]";
  {
    // Captured in its own block, so that the capture ends before the one for the role change
    // begins.
    LogCapture log;
    r->configure(cfg);
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(r->state(), State::backup_taken_over);
  EXPECT_EQ(r->config().poll_s, 10.0);

  LogCapture log;
  r->configure(section("standalone"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info redundancy: role backup -> standalone"});
  EXPECT_EQ(r->state(), State::standalone);
  // Leaving the role clears the time and the author as well as the flag, unlike a plain persist(),
  // which keeps them.
  EXPECT_EQ(read_state(), "{\n  \"taken_over\": false,\n  \"taken_over_unix\": 0.0,\n  \"by\": \"\"\n}");

  // Back to backup: no takeover to resume, the suffix is back.
  r->configure(cfg);
  EXPECT_EQ(r->state(), State::backup_primary_lost);
  EXPECT_EQ(r->ndi_suffix(), " [B]");
}

// Only a role change that ends a takeover writes the file. Here there is none to end, so no file
// appears.
TEST_F(RedundancyTest, ChangingTheRoleOfANonTakenOverInstanceLeavesTheFileAlone) {
  const auto r = make(section("standalone"));
  LogCapture log;
  r->configure(section("primary"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info redundancy: role standalone -> primary"});
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(RedundancyTest, AFailedWriteIsLoggedAndTheStateStands) {
  write_state(persisted_text(Persisted{true, 1700000000.5, "web:admin"}));
  const auto r = make(section("backup"));
  // A folder where the file should be: the replacement cannot land.
  std::filesystem::remove(state_path());
  // The object was built first, while the file could still be read; done the other way round it
  // would hold no takeover, and configure() would have nothing to write.
  std::filesystem::create_directory(state_path());
  LogCapture log;
  r->configure(section("standalone"));
  EXPECT_EQ(r->state(), State::standalone);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The role change is logged first and the failed write second. The failure does not undo the
  // change in memory.
  EXPECT_EQ(lines[1], "warning redundancy: cannot write " + state_path() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(state_path()));
}

TEST_F(RedundancyTest, PersistReplacesTheFileInOneStep) {
  write_state("{\"taken_over\": true, \"by\": \"web:old\"}");
  const auto r = make(section("backup"));
  r->persist();
  // The stored text had no time, and persist() writes 0.0 for it rather than filling in the
  // current one.
  EXPECT_EQ(read_state(), persisted_text(Persisted{true, 0.0, "web:old"}));
  // Nothing but the file is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  // The single entry is the state file, as no configuration was ever written here. A temporary
  // file left over from the replacement would make it two.
  EXPECT_EQ(entries, 1u);
}

// The path is worked out from the text of the configuration path alone, so the folder need not
// exist. A bare file name gives a bare name, without a leading "./".
TEST(RedundancyPath, BesideTheConfigurationOrInTheCurrentFolder) {
  EXPECT_EQ(Redundancy(section("standalone"), "quorvel.json").state_path(), "redundancy-state.json");
  EXPECT_EQ(Redundancy(section("standalone"), "/etc/quorvel/quorvel.json").state_path(),
            "/etc/quorvel/redundancy-state.json");
}

}  // namespace
}  // namespace quorvel::redundancy
