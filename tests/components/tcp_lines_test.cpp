/*
 * Checks the line-based TCP control protocol by passing command lines to the handler directly,
 * without opening a control connection. A line goes to a controller with two channels, of which
 * only the first has a running delay; the reply text is compared, and a hook in the controller's
 * options records as short phrases what reached that delay. Lock, audit and enabled state are then
 * read back from the controller. The last tests put the controller in the backup role, where some
 * verbs are refused before they reach it.
 */
#include "components/tcp.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/overload.hpp"
#include "io/redundancy.hpp"
#include "support/controller_fixture.hpp"

namespace quorvel::tcp {
namespace {

using namespace std::chrono_literals;
using controller::Controller;
using controller::document;
using controller::entries;
using controller::runnable;

// The two actors differ only in address. The address is the principal that owns a lock and appears
// in the audit log, so the second one plays another operator.
const audit::Actor kPeer = audit::Actor::tcp("127.0.0.1");
const audit::Actor kOther = audit::Actor::tcp("127.0.0.2");

// A command the controller handed to a running delay, in words.
std::string said(const delay::Cmd& cmd) {
  using C = delay::Cmd;
  auto onoff = [](bool on) { return std::string(on ? "on" : "off"); };
  // The overloads for named commands win over the generic one at the end, which catches the
  // remaining kinds. A dump or censor without seconds gets its own wording, so a missing argument
  // can be told from a number.
  return std::visit(
      overload::Overload{
          [](const C::Build&) { return std::string("build"); },
          [](const C::Dump& d) { return d.seconds ? fmt::format("dump {}", *d.seconds) : std::string("dump all"); },
          [](const C::Rollout&) { return std::string("rollout"); },
          [](const C::Cough& c) { return std::string(c.down ? "cough down" : "cough up"); },
          [](const C::Censor& c) { return c.seconds ? fmt::format("censor {}", *c.seconds) : std::string("censor"); },
          [&](const C::CensorHold& h) { return "hold " + onoff(h.on); },
          [](const C::CensorForceOff&) { return std::string("force off"); },
          [&](const C::Slate& s) { return "slate " + onoff(s.on); },
          [&](const C::ScteBlock& b) { return "block " + onoff(b.blocked); },
          [](const auto&) { return std::string("other"); },
      },
      cmd.what);
}

// Follows what reaches the running delays.
struct Sent {
  // Shared by the hook and take(), so commands may arrive from a different thread than the test's.
  std::mutex mutex;
  std::vector<std::string> commands;

  controller::Options options() {
    controller::Options o;
    // The hook keeps a pointer to this object, which must therefore outlive the controller that
    // receives these options.
    o.delay_command_sent = [this](std::uint32_t channel, const delay::Cmd& cmd) {
      std::lock_guard lock(mutex);
      commands.push_back(fmt::format("{}: {}", channel, said(cmd)));
    };
    return o;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the list and leaves it empty, so each call returns only what arrived since the
    // one before.
    return std::exchange(commands, {});
  }
};

class TcpTest : public controller::ControllerTest {
 protected:
  // Channels 1 and 2; channel 1's delay runs.
  std::shared_ptr<Controller> two_channels(config::Config d = document({1, 2})) {
    // The hook has to be in the options at construction, before the delay starts.
    auto c = make(std::move(d), sent_.options());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return.
    EXPECT_TRUE(c->start_delay(controller::kStartup, 1));
    return c;
  }
  std::string ask(Controller& c, std::string_view line, const audit::Actor& actor = kPeer) {
    // The same subscription is passed on each call, as for one connection, so a SUBSCRIBE in one
    // line still holds for the next.
    return handle(c, actor, line, subscription_);
  }
  // The state file beside the document, written before the controller.
  void taken_over() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(files::write_atomic(dir_ / std::string(redundancy::kStateFile),
                                    redundancy::persisted_text({true, 1.7e9, "web:alice"})));
  }

  Sent sent_;
  Subscription subscription_;
};

// ---- Replies without a running block

TEST_F(TcpTest, WordsChannelsAndArgumentsGiveTheirReplies) {
  config::Config d = document({1, 2});
  // A comma separates the entries in the CHANNELS reply, so one inside a name is replaced by a
  // space; the name then shows two spaces in a row.
  d.channels[0].name = "Main, studio";  // as a document never checked may hold it
  auto c = two_channels(d);
  struct Case {
    std::string line, reply;
  };
  // The cases also fix the order of checks. A missing channel is reported before an unknown verb,
  // so FROB alone gives BADCH and "frob 1" BADVERB. A channel number may carry a plus sign but
  // must be at least 1 and fit 32 bits; 4294967296 is one too many. A target word without a number
  // means channel 1. Cue seconds stop at 6553 because the break is held as 16-bit tenths: 6553.9
  // would be 65539, above 65535.
  const Case cases[] = {
      {"", "ERR 0 EMPTY empty command"},
      {" \t ", "ERR 0 EMPTY empty command"},
      {"ping", "OK 0 PONG"},
      {"PING 7 whatever", "OK 0 PONG"},
      {"CHANNELS", "OK 0 CHANNELS 1=Main  studio,2=Channel 2"},
      {"DUMP", "ERR 0 BADCH missing or non-numeric channel"},
      {"DUMP 0", "ERR 0 BADCH missing or non-numeric channel"},
      {"DUMP -1", "ERR 0 BADCH missing or non-numeric channel"},
      {"DUMP 4294967296", "ERR 0 BADCH missing or non-numeric channel"},
      {"DUMP x", "ERR 0 BADCH missing or non-numeric channel"},
      {"ALARMS", "ERR 0 BADCH missing or non-numeric channel"},
      {"SUBSCRIBE", "ERR 0 BADCH missing or non-numeric channel"},
      {"FROB", "ERR 0 BADCH missing or non-numeric channel"},
      {"DUMP 99", "ERR 99 NOCHAN unknown channel"},
      {"DUMP +2", "ERR 2 INVALID_STATE delay block is not running"},
      {"frob 1", "ERR 1 BADVERB unknown verb FROB"},
      {"CENSOR 1 0", "ERR 1 BADARG censor seconds must be 0..600, not 0"},
      {"CENSOR 1 601", "ERR 1 BADARG censor seconds must be 0..600, not 601"},
      {"CENSOR 1 soon", "ERR 1 BADARG censor seconds must be 0..600, not soon"},
      {"COUGH 1 sideways", "ERR 1 BADARG cough takes DOWN|UP, not SIDEWAYS"},
      {"SCTEBLOCK 1 maybe", "ERR 1 BADARG scteblock takes ON|OFF, not MAYBE"},
      {"CUE 1 later", "ERR 1 BADARG cue takes OUT|IN|CANCEL|OUTNOW|INNOW, not LATER"},
      {"CUE 1 OUT 6553.9", "ERR 1 BADARG cue seconds must be 0..6553, not 6553.9"},
      {"CUE 1 out -1", "ERR 1 BADARG cue seconds must be 0..6553, not -1"},
      {"CUE CH 1 OUT 6554", "ERR 1 BADARG cue seconds must be 0..6553, not 6554"},
      {"DATA", "ERR 0 BADARG data takes a sender name and a message"},
      {"DATA nobody hi", "ERR 0 INVALID_STATE no sender named \"nobody\""},
      {"STATE ENC 2", "OK 2 STOPPED"},
      {"STATE DELAY 1", "OK 1 RUNNING"},
      {"STATE CH", "OK 1 RUNNING"},
      {"ROLE 1", "OK 1 ROLE=standalone STATE=standalone LOCKED=0 PRIMARY=-"},
      {"ALARMS 1", "OK 1 ACTIVE=0"},
      {"alarms all", "OK 0 ACTIVE=0"},
      {"LOCKSTATE 1", "OK 1 UNLOCKED"},
      {"UNLOCK 1", "ERR 1 INVALID_STATE the delay is not locked"},
      // A caller's long word comes back cut.
      {"COUGH 1 " + std::string(5000, 'x'), "ERR 1 BADARG cough takes DOWN|UP, not " + std::string(120, 'X')},
      {std::string(5000, 'f') + " 1", "ERR 1 BADVERB unknown verb " + std::string(120, 'F')},
      {"DATA " + std::string(5000, 'n') + " hi",
       "ERR 0 INVALID_STATE no sender named \"" + std::string(120, 'n') + "\""},
  };
  for (const Case& k : cases) EXPECT_EQ(ask(*c, k.line), k.reply) << k.line.substr(0, 40);
  // Channel 1's delay is running, so a command that slipped through would show here. The failed
  // SUBSCRIBE has left the subscription at its default.
  EXPECT_TRUE(sent_.take().empty());
  EXPECT_EQ(subscription_, Subscription{});
}

TEST_F(TcpTest, DelayCommandsReachTheDelayWithTheirArguments) {
  auto c = two_channels();
  struct Case {
    std::string line, reply;
    std::vector<std::string> sent;
  };
  // Pins down the defaults and synonyms. DUMP without a number arrives as 5 seconds, COUGH without
  // a word is a press followed by a release, SCTEBLOCK without one means on, and EXIT does the
  // same as ROLLOUT. Verbs and words match in either case.
  const std::vector<Case> cases = {
      {"build 1", "OK 1", {"1: build"}},
      {"DUMP +1", "OK 1", {"1: dump 5"}},
      {"DUMPALL 1", "OK 1", {"1: dump all"}},
      {"ROLLOUT 1", "OK 1", {"1: rollout"}},
      {"EXIT 1", "OK 1", {"1: rollout"}},
      {"COUGH 1", "OK 1", {"1: cough down", "1: cough up"}},
      {"COUGH 1 down", "OK 1", {"1: cough down"}},
      {"COUGH 1 ON", "OK 1", {"1: cough down"}},
      {"COUGH 1 1", "OK 1", {"1: cough down"}},
      {"COUGH 1 up", "OK 1", {"1: cough up"}},
      {"COUGH 1 off", "OK 1", {"1: cough up"}},
      {"COUGH 1 0", "OK 1", {"1: cough up"}},
      {"CENSOR 1", "OK 1", {"1: censor"}},
      {"CENSOR 1 600", "OK 1", {"1: censor 600"}},
      {"CENSOR 1 2.5", "OK 1", {"1: censor 2.5"}},
      {"CENSORON 1", "OK 1", {"1: hold on"}},
      {"censoroff 1", "OK 1", {"1: hold off"}},
      {"FORCECENSOROFF 1", "OK 1", {"1: force off"}},
      {"SLATEON 1", "OK 1", {"1: slate on"}},
      {"SLATEOFF 1", "OK 1", {"1: slate off"}},
      {"SCTEBLOCK 1", "OK 1", {"1: block on"}},
      {"SCTEBLOCK 1 off", "OK 1", {"1: block off"}},
      {"SCTEBLOCK 1 0", "OK 1", {"1: block off"}},
      {"SCTEBLOCK 1 1", "OK 1", {"1: block on"}},
      // A target word moves the channel, and the arguments after it.
      {"COUGH CH 1 DOWN", "OK 1", {"1: cough down"}},
      {"CENSOR DELAY 1 600", "OK 1", {"1: censor 600"}},
      {"SCTEBLOCK CH +1 OFF", "OK 1", {"1: block off"}},
      {"CENSOR CH", "OK 1", {"1: censor"}},
      {"SLATEOFF ENC 1", "OK 1", {"1: slate off"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ask(*c, k.line), k.reply) << k.line;
    // Emptied after each line, so a stray command is blamed on the line that caused it.
    EXPECT_EQ(sent_.take(), k.sent) << k.line;
  }
  // Audit entries come newest first, so this is the latest dump on record.
  const audit::Entry dump = entries(*c, "delay.dump").at(0);
  EXPECT_EQ(dump.origin, "tcp");
  EXPECT_EQ(dump.principal, "127.0.0.1");
  EXPECT_EQ(dump.channel, 1u);
}

TEST_F(TcpTest, CueArgumentsMakeTheSpliceRequest) {
  struct Case {
    std::vector<std::string_view> args;
    scte::SpliceType type;
    std::uint16_t tenths;
    std::uint32_t event;
  };
  using T = scte::SpliceType;
  // Breaks are in tenths of a second and further digits are dropped: 12.34 s becomes 123. Without
  // arguments the cue is a normal splice out of 30 s, thus 300 tenths. The upper limit of 6553 s
  // gives 65530, which fits 16 bits. An event id that is not a number or needs more than 32 bits
  // falls back to 1 instead of being refused, unlike bad seconds.
  const Case cases[] = {
      {{}, T::start_normal, 300, 1},
      {{"out"}, T::start_normal, 300, 1},
      {{"IN", "12.34"}, T::end_normal, 123, 1},
      {{"OUTNOW", "0"}, T::start_immediate, 0, 1},
      {{"OUT", "2.3"}, T::start_normal, 23, 1},  // not 22: 2.3 × 10 is 22.999... in binary
      {{"innow", "6553", "42"}, T::end_immediate, 65530, 42},
      {{"CANCEL", "5", "first"}, T::cancel, 50, 1},
      {{"OUT", "1", "4294967296"}, T::start_normal, 10, 1},
  };
  for (const Case& k : cases) {
    auto r = cue_request(k.args);
    // The result is dereferenced below, so a failed parse has to stop the test here.
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->splice_type, k.type);
    EXPECT_EQ(r->break_tenths, k.tenths);
    EXPECT_EQ(r->event_id, k.event);
    EXPECT_EQ(r->pre_roll_ms, 0);  // the channel's own
    EXPECT_EQ(r->unique_program_id, 0);
    EXPECT_EQ(r->avail_num, 0);
    EXPECT_EQ(r->avails_expected, 0);
    EXPECT_TRUE(r->auto_return);
  }
  // The parser returns only the text; the ERR code, channel and BADARG word seen in the replies
  // are added around it.
  const std::vector<std::string_view> over{"OUT", "6553.9"};
  EXPECT_EQ(cue_request(over).error().full(), "cue seconds must be 0..6553, not 6553.9");

  // Through the controller: a splice out of 30 s with event 1 on air.
  config::Config d = document({1, 2});
  // Set only for channel 1 and before the controller is made; channel 2 stays off for the refusal
  // at the end.
  d.channels[0].scte.enabled = true;
  auto c = two_channels(d);
  const std::string cue = ask(*c, "CUE 1");
  EXPECT_TRUE(cue.starts_with("OK 1 ")) << cue;
  EXPECT_NE(cue.find("id 1 pre-roll"), std::string::npos) << cue;
  EXPECT_TRUE(cue.ends_with(" break 30.0 s")) << cue;
  // With a target word the channel, direction, seconds and event id all move one place along.
  // 12.34 s is announced as 12.3, the cut value.
  const std::string later = ask(*c, "cue ch 1 out 12.34 7");
  EXPECT_NE(later.find("id 7 "), std::string::npos) << later;
  EXPECT_TRUE(later.ends_with(" break 12.3 s")) << later;
  // Counted before the request on channel 2, because a refused cue also leaves an audit entry, as
  // the backup test below shows.
  EXPECT_EQ(entries(*c, "scte.cue").size(), 2u);
  EXPECT_EQ(ask(*c, "CUE 2"), "ERR 2 INVALID_STATE SCTE is off (scte.enabled)");
}

TEST_F(TcpTest, EnableWithATargetAndNoChannelWordActsOnChannelOne) {
  auto c = two_channels();
  // The reply alone could be wrong, so the controller is asked as well: enabling both sets the
  // flag and starts the encoder.
  EXPECT_EQ(ask(*c, "ENABLE ENC"), "OK 1 ENABLED");
  EXPECT_TRUE(c->encoder_running(1));
  EXPECT_TRUE(c->block_enabled(1, "encoder"));
  EXPECT_EQ(ask(*c, "STATE ENC"), "OK 1 RUNNING");
  // ENC, VENC and ENCODER all name the same block. After DISABLE the state reads DISABLED, whereas
  // an encoder that was simply not started reads STOPPED.
  EXPECT_EQ(ask(*c, "disable venc 1"), "OK 1 DISABLED");
  EXPECT_FALSE(c->encoder_running(1));
  EXPECT_EQ(ask(*c, "STATE ENCODER 1"), "OK 1 DISABLED");
}

TEST_F(TcpTest, LockTakesHolderAndNoteAndRefusesOthers) {
  auto c = two_channels();
  // The first word after the channel is the holder and the rest is the note, in which runs of
  // spaces shrink to one.
  EXPECT_EQ(ask(*c, "LOCK 1 Alice night   shift"), "OK 1 LOCKED Alice");
  const auto holder = c->lock_state(1);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->holder, "Alice");
  EXPECT_EQ(holder->note, "night shift");
  EXPECT_EQ(ask(*c, "LOCKSTATE 1"), fmt::format("OK 1 LOCKED holder=Alice origin=tcp principal=127.0.0.1 since={}",
                                                holder->taken_at_iso));

  // Another principal's lock: the lock's own text without its prefix.
  const std::string refused = ask(*c, "DUMP 1", kOther);
  EXPECT_TRUE(refused.starts_with("ERR 1 LOCKED the delay is locked to Alice")) << refused;
  // The first 13 characters are exactly "ERR 1 LOCKED "; the rest is the controller's own wording.
  EXPECT_EQ(ask(*c, "UNLOCK 1", kOther).substr(0, 13), "ERR 1 LOCKED ");
  // Checked before the holder's DUMP below, which does go through and would fill the list.
  EXPECT_TRUE(sent_.take().empty());
  EXPECT_EQ(ask(*c, "DUMP 1"), "OK 1");  // the holder's own principal passes
  // Force lets another principal remove the lock, and the reply still names who held it.
  EXPECT_EQ(ask(*c, "UNLOCK 1 force", kOther), "OK 1 UNLOCKED Alice");

  // Without a holder word the caller's address takes its place.
  EXPECT_EQ(ask(*c, "LOCK 1"), "OK 1 LOCKED 127.0.0.1");
  // A stopped delay answers with the controller's text.
  EXPECT_EQ(ask(*c, "SLATEON 2"), "ERR 2 INVALID_STATE delay block is not running");
}

TEST_F(TcpTest, StateListsItsPartsInOrderAndKeepsToOneLine) {
  auto c = two_channels();
  // Channel 2 is stopped, so no running delay overwrites the statistics written here by hand. It
  // is also why the reply says STOPPED although the state text is "delayed".
  auto ch = *c->channel(2);
  {
    std::lock_guard lock(ch->delay_stats->mutex);
    delay::DelayStats& s = ch->delay_stats->stats;
    s.state = "delayed";
    s.depth_s = 3.14159;
    s.protection_s = 2.5;
    s.censor_active = true;
    s.censor_kind = "timed";
    s.slate_active = true;
    // The reply separates its parts with spaces, so the space inside this value comes back as an
    // underscore.
    s.maintain_state = "holding window";
  }
  // A client reads one line as one reply, so a line break in a holder's name must not start a
  // second one. CR and LF each become a space, which gives the two spaces after Eve.
  ASSERT_TRUE(c->lock_delay(controller::kAlice, 2, "Eve\r\nOK 2 forged", ""));
  EXPECT_EQ(ask(*c, "STATE 2"),
            "OK 2 STOPPED depth=3.14 protection=2.50 censor=timed slate=1 maintain=holding_window lock=Eve  OK 2 "
            "forged");
  {
    std::lock_guard lock(ch->delay_stats->mutex);
    // Optional parts vanish when they have nothing to tell: no censor, no slate, a maintain state
    // of "ok" and no lock leave only the depth and protection, with two decimals.
    ch->delay_stats->stats.censor_active = false;
    ch->delay_stats->stats.slate_active = false;
    ch->delay_stats->stats.maintain_state = "ok";
  }
  ASSERT_TRUE(c->unlock_delay(controller::kAlice, 2, false));
  EXPECT_EQ(ask(*c, "state 2"), "OK 2 STOPPED depth=3.14 protection=2.50");
  // A running delay's depth keeps changing, so only the beginning of the reply is compared.
  const std::string running = ask(*c, "STATE 1");
  EXPECT_TRUE(running.starts_with(fmt::format("OK 1 {} depth=", state_word(*c, 1)))) << running;
}

TEST_F(TcpTest, SubscribeAllReplacesOneChannel) {
  auto c = two_channels();
  EXPECT_EQ(ask(*c, "SUBSCRIBE 2"), "OK 2 SUBSCRIBED");
  EXPECT_EQ(subscription_, Subscription::only(2));
  EXPECT_EQ(ask(*c, "SUBSCRIBE 99"), "ERR 99 NOCHAN unknown channel");
  // A refused SUBSCRIBE leaves the earlier choice in force.
  EXPECT_EQ(subscription_, Subscription::only(2));
  EXPECT_EQ(ask(*c, "subscribe all"), "OK 0 SUBSCRIBED ALL");
  EXPECT_EQ(subscription_, Subscription::all_channels());
  // All means every id, including 7, which this controller does not have.
  EXPECT_TRUE(subscription_.covers(2) && subscription_.covers(7));
  EXPECT_EQ(ask(*c, "SUBSCRIBE +1"), "OK 1 SUBSCRIBED");
  // Choosing one channel also ends the subscription to all; choices replace each other and do not
  // add up.
  EXPECT_FALSE(subscription_.covers(2));
}

TEST_F(TcpTest, StateWords) {
  struct Case {
    std::string text, word;
  };
  // A remark in brackets is dropped, the rest is upper-cased and spaces become underscores. The
  // bare text "rolling out" is the exception with its own word, ROLLOUT, while the same text with
  // a remark follows the rule and gives ROLLING_OUT.
  const Case cases[] = {
      {"live", "LIVE"},
      {"delayed (maintaining)", "DELAYED"},
      {"building (dissolve)", "BUILDING"},
      {"rolling out", "ROLLOUT"},
      {"rolling out (fill)", "ROLLING_OUT"},
      {"starting", "STARTING"},
      {"slate", "SLATE"},
  };
  for (const Case& k : cases) EXPECT_EQ(state_word_of(k.text), k.word) << k.text;

  auto c = two_channels();
  // An unknown channel yields a word, not an error, so callers can put the result straight into a
  // line.
  EXPECT_EQ(state_word(*c, 99), "NOCHAN");
  EXPECT_EQ(state_word(*c, 2), "STOPPED");
  const std::string running = state_word(*c, 1);
  // The state of a running delay depends on timing, so it is compared with the delay's own
  // snapshot instead of a fixed word.
  EXPECT_EQ(running, state_word_of((*c->channel(1))->delay_stats->snapshot().state));
  EXPECT_NE(running, "STOPPED");
}

TEST(TcpErrLine, LockedTextsLoseEveryPrefix) {
  // The reply code comes from the text: a leading "LOCKED: " selects LOCKED and is removed as
  // often as it repeats, and other texts get INVALID_STATE. The match is case-sensitive, so the
  // lower-case form stays whole.
  EXPECT_EQ(err_line(3, "LOCKED: the delay is locked to Bob"), "ERR 3 LOCKED the delay is locked to Bob");
  EXPECT_EQ(err_line(3, "LOCKED: LOCKED: twice"), "ERR 3 LOCKED twice");
  EXPECT_EQ(err_line(0, "delay block is not running"), "ERR 0 INVALID_STATE delay block is not running");
  EXPECT_EQ(err_line(4, "locked: lower case"), "ERR 4 INVALID_STATE locked: lower case");
}

TEST_F(TcpTest, DataSendsTheMessageAfterTheSenderWord) {
  // Port 0 lets the system pick a free port, which is then read back for the sender's
  // configuration. The socket is bound before anything is sent, so the datagram waits in its
  // buffer until the test reads it.
  auto udp = net::bind_udp("127.0.0.1:0");
  ASSERT_TRUE(udp);
  const auto at = net::split_endpoint(net::local_address(*udp)->text());
  config::Config d = document({1, 2});
  d.data.enabled = true;
  config::DataSenderCfg tx;
  tx.name = "auto";
  tx.kind = "udp";
  tx.host = "127.0.0.1";
  tx.port = at->second;
  d.data.senders.push_back(tx);
  auto c = two_channels(d);

  // The two spaces before the sender's name are skipped, but those inside the message are part of
  // it and must arrive unchanged.
  EXPECT_EQ(ask(*c, "DATA  auto hello  world"), "OK 0");
  std::array<char, 256> buffer{};
  auto got = net::receive_from(*udp, buffer, 5s);
  ASSERT_TRUE(got && !got->timed_out);
  // The datagram ends with a newline that the audit entry below does not include.
  EXPECT_EQ(std::string(buffer.data(), got->bytes), "hello  world\n");
  EXPECT_EQ(entries(*c, "data.send").at(0).detail, "auto: hello  world");
  EXPECT_EQ(ask(*c, "data auto"), "OK 0");  // an empty message
}

// ---- The redundancy gate

TEST_F(TcpTest, ABackupWithLockedControlsRefusesTheSevenVerbs) {
  config::Config d = document({1, 2});
  d.redundancy.role = "backup";
  d.redundancy.primary_url = "http://127.0.0.1:9";
  d.redundancy.token = "sync";
  auto c = two_channels(d);  // before its first answer from the primary
  const std::string why = "this instance is a backup — controls are managed by the primary at http://127.0.0.1:9";
  for (const std::string verb : {"BUILD", "DUMP", "DUMPALL", "EXIT", "ROLLOUT", "ENABLE", "DISABLE"}) {
    // All seven are refused with the same text, so the gate answers before the verb's own checks.
    EXPECT_EQ(ask(*c, verb + " 1"), "ERR 1 LOCKED " + why) << verb;
  }
  const audit::Entry e = entries(*c, "control.locked").back();  // the oldest: BUILD
  EXPECT_EQ(e.detail, "tcp BUILD — " + why);
  EXPECT_EQ(e.channel, 1u);
  EXPECT_EQ(e.origin, "tcp");
  // Seven refusals are listed newest first, with DISABLE at 0 and BUILD at 6, so DUMP, the second
  // one sent, is at 5.
  EXPECT_EQ(entries(*c, "control.locked").at(5).detail, "tcp DUMP — " + why);
  EXPECT_TRUE(sent_.take().empty());
  // The refused DISABLE has changed nothing.
  EXPECT_TRUE(c->block_enabled(1, "delay"));

  // The verbs outside the gate reach the controller.
  EXPECT_EQ(ask(*c, "CENSOR 1"), "OK 1");
  EXPECT_EQ(ask(*c, "COUGH 1 DOWN"), "OK 1");
  EXPECT_EQ(ask(*c, "SLATEON 1"), "OK 1");
  EXPECT_EQ(sent_.take(), (std::vector<std::string>{"1: censor", "1: cough down", "1: slate on"}));
  EXPECT_EQ(ask(*c, "CUE 1"), "ERR 1 INVALID_STATE SCTE is off (scte.enabled)");
  // The cue passed the gate and was then refused because SCTE is off; the attempt is still
  // recorded.
  EXPECT_EQ(entries(*c, "scte.cue").size(), 1u);
  EXPECT_EQ(ask(*c, "ROLE 1"), "OK 1 ROLE=backup STATE=backup_primary_lost LOCKED=1 PRIMARY=http://127.0.0.1:9");
}

TEST_F(TcpTest, AfterTheGraceOnlyDumpAndRolloutPass) {
  // Must come before two_channels, since the controller finds the takeover in this file when it is
  // made.
  taken_over();
  config::Config d = document({1, 2});
  d.redundancy.role = "backup";
  d.redundancy.primary_url = "http://127.0.0.1:9";
  d.redundancy.token = "sync";
  // A billionth of a day is 86.4 microseconds, so the window has run out almost as soon as the
  // controller exists.
  d.redundancy.grace_days = 1e-9;  // under a millisecond
  auto c = two_channels(d);
  // The state is polled because the verbs below are judged by it; sent too early they could meet
  // the rules of another state.
  ASSERT_TRUE(test::eventually(
      [&] { return c->redundancy().state() == redundancy::State::backup_grace_expired; }, 5s));
  for (const std::string verb : {"DUMP", "DUMPALL", "ROLLOUT", "EXIT"}) EXPECT_EQ(ask(*c, verb + " 1"), "OK 1") << verb;
  // One command for each of the four verbs: those that take a running delay back down still work
  // after the window.
  EXPECT_EQ(sent_.take().size(), 4u);
  for (const std::string verb : {"BUILD", "ENABLE", "DISABLE"}) {
    const std::string reply = ask(*c, verb + " 1");
    // The window is printed in whole days, so the tiny value reads 0. Only the start of the text
    // is compared.
    EXPECT_TRUE(reply.starts_with("ERR 1 LOCKED this instance is a backup and its 0-day local-control window")) << reply;
  }
  EXPECT_TRUE(sent_.take().empty());
  EXPECT_EQ(ask(*c, "ROLE 2"), "OK 2 ROLE=backup STATE=backup_grace_expired LOCKED=1 PRIMARY=http://127.0.0.1:9");
}

}  // namespace
}  // namespace quorvel::tcp
