// TCP control's line interpreter: a command line parsed, gated and
// dispatched to the controller's operations, and its one reply line.

#include "components/tcp_lines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "io/redundancy.hpp"

namespace quorvel::tcp {

namespace {

using controller::Channel;
using controller::Controller;

// The trailing space matters: err_line recognises a lock error by "LOCKED:" alone but strips this
// longer form, so the text left over starts at its first word.
constexpr std::string_view kLockedPrefix = "LOCKED: ";

// ---- Words

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only ASCII letters change. Bytes above 0x7F pass through as they are, so UTF-8 text in a word
// stays valid when the upper-cased word is quoted in a reply.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  });
  return out;
}

}  // namespace

// The results are views into `line`, so its storage must outlive them. "  DUMP  2 " gives "DUMP"
// and "2"; a blank line gives an empty vector.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank_byte(line[i])) ++i;
    const std::size_t from = i;
    while (i < line.size() && !blank_byte(line[i])) ++i;
    // Trailing white space leaves `from` at the end of the line with nothing after it; the test
    // keeps that from becoming an empty last word.
    if (i > from) out.push_back(line.substr(from, i - from));
  }
  return out;
}

// Only `word` is folded, so a keyword written with a lower-case letter would never match.
bool is(std::string_view word, std::string_view keyword) { return upper(word) == keyword; }

// The replacement is byte for byte: a CR LF pair becomes two spaces and the length stays the same.
std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

// The strings are copied while the lock is held, so callers can format them afterwards without
// holding up the delay's thread, and all fields belong to one moment. The initialiser is
// positional: its order must follow the declaration order in DelayView.
DelayView view_of(const Channel& channel) {
  std::lock_guard lock(channel.delay_stats->mutex);
  const delay::DelayStats& s = channel.delay_stats->stats;
  return {s.state, s.depth_s, s.protection_s, s.censor_active, s.censor_kind, s.slate_active, s.maintain_state};
}

// Whether the delay runs is asked separately from the view, because the record may still hold the
// last state text of a delay that has stopped.
std::string word_of(const Channel& channel, const DelayView& view) {
  return channel.delay_running() ? state_word_of(view.state) : "STOPPED";
}

namespace {

template <std::size_t N>
bool is_any(std::string_view word, const std::array<std::string_view, N>& keywords) {
  const std::string w = upper(word);
  return std::find(keywords.begin(), keywords.end(), w) != keywords.end();
}

// The block a target word selects, or none for another word.
std::optional<std::string_view> target_block(std::string_view word) {
  // A word that names no block is not an error here: handle_line then reads the same word as the
  // channel number.
  const std::string w = upper(word);
  if (w == "CH" || w == "DELAY") return controller::kDelay;
  if (w == "ENC" || w == "VENC" || w == "ENCODER") return controller::kEncoder;
  if (w == "DEC" || w == "VDEC" || w == "DECODER") return controller::kDecoder;
  return std::nullopt;
}

// A channel word: decimal, an optional leading "+", 1 to 2^32-1.
std::optional<std::uint32_t> channel_number(std::string_view word) {
  // std::from_chars takes no leading "+", so one is dropped first. A second one fails the digit
  // test, which makes "++1" no channel.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // 4294967296 does not fit 32 bits and comes back as an error code, so it is refused rather than
  // wrapped to 0; a plain 0 is refused as well. Leading zeros are harmless: "007" is channel 7.
  if (ec != std::errc() || end != word.data() + word.size() || n == 0) return std::nullopt;
  return n;
}

// A decimal number, the whole word.
std::optional<double> number(std::string_view word) {
  // std::from_chars ignores the locale and also accepts "1e2", "inf" and "nan", so callers must
  // check the range in a form that NaN fails. "5s" is refused because parsing stops before the end
  // of the word.
  double value = 0.0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// The verbs the redundancy gate asks about, with their action words.
std::optional<std::string_view> gated_action(std::string_view verb) {
  // Expects the verb already upper-cased. A verb that yields nothing, such as COUGH or CENSOR,
  // goes to dispatch without the gate being asked. The target word plays no part in the choice.
  if (verb == "BUILD") return "delay.build";
  if (verb == "DUMP" || verb == "DUMPALL") return "delay.dump";
  if (verb == "EXIT" || verb == "ROLLOUT") return "delay.rollout";
  if (verb == "ENABLE") return "delay.start";
  if (verb == "DISABLE") return "delay.stop";
  return std::nullopt;
}

// ---- Commands

std::string ok(std::uint32_t channel, std::string_view rest = {}) {
  return rest.empty() ? fmt::format("OK {}", channel) : fmt::format("OK {} {}", channel, rest);
}

// Every failure goes through err_line, so a refusal caused by a lock reads as LOCKED and not as
// INVALID_STATE.
std::string reply_of(std::uint32_t channel, const result::Status& status) {
  return status ? ok(channel) : err_line(channel, status.error().full());
}

std::string badarg(std::uint32_t channel, std::string_view text) { return fmt::format("ERR {} BADARG {}", channel, text); }

// DATA: the sender is the second word; the message begins after it and
// the one white-space character that follows it.
std::string data(Controller& c, const audit::Actor& actor, std::string_view line) {
  // Scans the raw line instead of using words_of, so that runs of spaces inside the message
  // survive. It relies on handle_line having trimmed the line, which puts the verb at index 0.
  // "DATA desk  hi" gives the sender "desk" and the message " hi", with one space kept.
  std::size_t i = 0;
  while (i < line.size() && !blank_byte(line[i])) ++i;  // the verb
  while (i < line.size() && blank_byte(line[i])) ++i;
  const std::size_t from = i;
  while (i < line.size() && !blank_byte(line[i])) ++i;
  const std::string_view sender = line.substr(from, i - from);
  if (sender.empty()) return "ERR 0 BADARG data takes a sender name and a message";
  // When the line ends after the sender, `i` already equals the size and must not move on: substr
  // throws past the end, while at the end it gives an empty message.
  if (i < line.size()) ++i;
  const std::string_view message = line.substr(i);
  const result::Status sent = c.send_data(actor, sender, message);
  return sent ? "OK 0" : fmt::format("ERR 0 INVALID_STATE {}", sent.error().full());
}

std::string channels(const Controller& c) {
  std::vector<std::string> entries;
  for (const auto& ch : c.config().channels) {
    std::string name = ch.name;
    // Commas separate the entries of the reply, so one inside a name would look like the start of
    // another channel.
    std::replace(name.begin(), name.end(), ',', ' ');
    entries.push_back(fmt::format("{}={}", ch.id, name));
  }
  return fmt::format("OK 0 CHANNELS {}", text::join(entries, ","));
}

// The channel is only echoed back; role, state and lock are read from the controller's redundancy
// as a whole. An unset primary address is written as "-" so that the field always has a value.
std::string role(Controller& c, std::uint32_t channel) {
  const redundancy::Redundancy& r = c.redundancy();
  const config::RedundancyConfig config = r.config();
  const std::string_view primary = text::trim(config.primary_url);
  return fmt::format("OK {} ROLE={} STATE={} LOCKED={} PRIMARY={}", channel,
                     redundancy::role_word(redundancy::parse_role(config.role)), redundancy::state_word(r.state()),
                     r.locked_reason() ? 1 : 0, primary.empty() ? std::string_view("-") : primary);
}

std::string delay_state(const Controller& c, std::uint32_t id) {
  auto found = c.channel(id);
  if (!found) return fmt::format("ERR {} NOCHAN unknown channel", id);
  const Channel& channel = **found;
  const DelayView v = view_of(channel);
  // Optional fields are gathered with their leading space, so the reply has no stray blanks when
  // none apply. A maintain state is reported only when it is neither empty nor "ok", with its
  // spaces turned to "_" to keep it one word.
  std::string parts;
  if (v.censor_active) parts += fmt::format(" censor={}", v.censor_kind);
  if (v.slate_active) parts += " slate=1";
  if (!v.maintain_state.empty() && v.maintain_state != "ok") {
    std::string m = v.maintain_state;
    std::replace(m.begin(), m.end(), ' ', '_');
    parts += fmt::format(" maintain={}", m);
  }
  if (auto holder = channel.delay_lock.state()) parts += fmt::format(" lock={}", holder->holder);
  return fmt::format("OK {} {} depth={:.2f} protection={:.2f}{}", id, word_of(channel, v), v.depth_s, v.protection_s,
                     parts);
}

// One channel command, past the channel look-up and the gate.
std::string dispatch(Controller& c, const audit::Actor& actor, const std::string& verb,
                     std::optional<std::string_view> target, std::uint32_t ch,
                     std::span<const std::string_view> args, Subscription& subscription) {
  using Cmd = delay::Cmd;
  // The common path of the delay commands: hand the command to the controller for this channel and
  // turn its status into the reply.
  auto send = [&](Cmd cmd) { return reply_of(ch, c.delay_command(actor, ch, std::move(cmd))); };
  const std::optional<std::string_view> arg = args.empty() ? std::nullopt : std::optional(args[0]);

  if (verb == "BUILD") return send({Cmd::Build{}});
  if (verb == "DUMP") {
    // The copy is kept in a local because `record` refers into it. The dump length is thus the
    // configured one at the moment of the command, or 0.0 if the channel has no record by then;
    // DUMPALL passes no length at all.
    const config::Config config = c.config();
    auto record = config.channel(ch);
    return send({Cmd::Dump{record ? (*record)->delay.dump_seconds : 0.0, {}}});
  }
  if (verb == "DUMPALL") return send({Cmd::Dump{std::nullopt, {}}});
  if (verb == "ROLLOUT" || verb == "EXIT") return send({Cmd::Rollout{}});
  if (verb == "COUGH") {
    if (!arg) {
      // A press: down, then up once the down went through.
      const result::Status down = c.delay_command(actor, ch, {Cmd::Cough{true}});
      // If the down is refused, no up follows and the reply carries the reason for the down.
      // Otherwise the reply is that of the up.
      if (!down) return reply_of(ch, down);
      return send({Cmd::Cough{false}});
    }
    if (is_any(*arg, std::array<std::string_view, 3>{"DOWN", "ON", "1"})) return send({Cmd::Cough{true}});
    if (is_any(*arg, std::array<std::string_view, 3>{"UP", "OFF", "0"})) return send({Cmd::Cough{false}});
    return badarg(ch, fmt::format("cough takes DOWN|UP, not {}", text::excerpt(upper(*arg))));
  }
  if (verb == "CENSOR") {
    if (!arg) return send({Cmd::Censor{std::nullopt}});
    const auto seconds = number(*arg);
    // Written as !(x > 0) so that NaN is refused too. 0 is out of range and 600 is in.
    if (!seconds || !(*seconds > 0.0) || *seconds > 600.0) {
      return badarg(ch, fmt::format("censor seconds must be 0..600, not {}", text::excerpt(*arg)));
    }
    return send({Cmd::Censor{*seconds}});
  }
  if (verb == "CENSORON" || verb == "CENSOROFF") return send({Cmd::CensorHold{verb == "CENSORON"}});
  if (verb == "FORCECENSOROFF") return send({Cmd::CensorForceOff{}});
  if (verb == "SLATEON" || verb == "SLATEOFF") return send({Cmd::Slate{verb == "SLATEON"}});
  if (verb == "SCTEBLOCK") {
    // The bare verb blocks; only OFF or 0 lifts the block, and any word other than ON or 1 is an
    // error.
    bool blocked = true;
    if (arg) {
      if (is_any(*arg, std::array<std::string_view, 2>{"OFF", "0"})) {
        blocked = false;
      } else if (!is_any(*arg, std::array<std::string_view, 2>{"ON", "1"})) {
        return badarg(ch, fmt::format("scteblock takes ON|OFF, not {}", text::excerpt(upper(*arg))));
      }
    }
    return send({Cmd::ScteBlock{blocked}});
  }
  if (verb == "CUE") {
    auto request = cue_request(args);
    if (!request) return badarg(ch, request.error().full());
    auto cue = c.insert_cue(actor, ch, *request);
    return cue ? ok(ch, *cue) : err_line(ch, cue.error().full());
  }
  if (verb == "ENABLE" || verb == "DISABLE") {
    const bool enable = verb == "ENABLE";
    // Without a target word the delay is meant: "ENABLE 2" acts on the delay of channel 2, "ENABLE
    // ENC 2" on its encoder.
    const result::Status s = c.set_block_enabled(actor, ch, target.value_or(controller::kDelay), enable);
    return s ? ok(ch, enable ? "ENABLED" : "DISABLED") : err_line(ch, s.error().full());
  }
  if (verb == "STATE") {
    // Naming a target changes the form of the answer: "STATE DELAY 1" gives just the block's state
    // word, "STATE 1" the full line with depth and protection.
    if (target) return ok(ch, upper(c.block_state(ch, *target)));
    return delay_state(c, ch);
  }
  if (verb == "ROLE") return role(c, ch);
  if (verb == "ALARMS") return ok(ch, c.alarm_centre().one_line_on_channel(ch));
  if (verb == "SUBSCRIBE") {
    subscription = Subscription::only(ch);
    return ok(ch, "SUBSCRIBED");
  }
  if (verb == "LOCK") {
    std::vector<std::string> note;
    // The first word after the channel is passed on by itself and the rest become the note,
    // rejoined with single spaces: "LOCK 2 desk on air" passes "desk" and the note "on air".
    for (std::size_t i = 1; i < args.size(); ++i) note.emplace_back(args[i]);
    auto held = c.lock_delay(actor, ch, arg.value_or(std::string_view()), text::join(note, " "));
    return held ? ok(ch, fmt::format("LOCKED {}", held->holder)) : err_line(ch, held.error().full());
  }
  if (verb == "UNLOCK") {
    // Only the word FORCE asks for a forced release; any other word is ignored and the unlock is
    // an ordinary one.
    auto released = c.unlock_delay(actor, ch, arg && is(*arg, "FORCE"));
    return released ? ok(ch, fmt::format("UNLOCKED {}", released->holder)) : err_line(ch, released.error().full());
  }
  if (verb == "LOCKSTATE") {
    const auto holder = c.lock_state(ch);
    if (!holder) return ok(ch, "UNLOCKED");
    return ok(ch, fmt::format("LOCKED holder={} origin={} principal={} since={}", holder->holder, holder->origin,
                              holder->principal, holder->taken_at_iso));
  }
  // Reached only once the channel has been accepted, so "FOO 1" reads BADVERB while "FOO" alone
  // reads BADCH.
  return fmt::format("ERR {} BADVERB unknown verb {}", ch, text::excerpt(verb));
}

std::string handle_line(Controller& c, const audit::Actor& actor, std::string_view line, Subscription& subscription) {
  line = text::trim(line);
  const std::vector<std::string_view> words = words_of(line);
  if (words.empty()) return "ERR 0 EMPTY empty command";
  const std::string verb = upper(words[0]);

  // Commands that need no channel are answered before any channel is looked for; further down they
  // would end in BADCH.
  if (verb == "PING") return "OK 0 PONG";
  if (verb == "CHANNELS") return channels(c);
  if (verb == "DATA") return data(c, actor, line);

  // ALL has to be caught here, since channel_number would refuse it as non-numeric.
  if ((verb == "SUBSCRIBE" || verb == "ALARMS") && words.size() >= 2 && is(words[1], "ALL")) {
    if (verb == "ALARMS") return ok(0, c.alarm_centre().one_line());
    subscription = Subscription::all_channels();
    return "OK 0 SUBSCRIBED ALL";
  }

  const std::optional<std::string_view> target = words.size() >= 2 ? target_block(words[1]) : std::nullopt;
  // Index of the channel word: "STATE ENC 2" has a target, so it is 2; "STATE 2" has none, so it
  // is 1.
  const std::size_t at = target ? 2 : 1;
  std::optional<std::uint32_t> ch;
  if (at < words.size()) {
    ch = channel_number(words[at]);
  } else if (target) {
    // The default applies only when nothing follows the target: "ENABLE ENC" means channel 1, but
    // "ENABLE ENC x" is BADCH, and so is "ENABLE" alone.
    ch = 1;  // the line ends after its target word
  }
  if (!ch) return "ERR 0 BADCH missing or non-numeric channel";
  if (!c.channel(*ch)) return fmt::format("ERR {} NOCHAN unknown channel", *ch);

  if (const auto action = gated_action(verb)) {
    // Asked after the channel is known to exist, so the audit entry names a real channel, and
    // before dispatch, so a refused command changes nothing.
    if (auto refused = c.redundancy().refuse_control(*action)) {
      c.audit().write_ch(actor, *ch, "control.locked", fmt::format("tcp {} — {}", verb, *refused));
      return fmt::format("ERR {} LOCKED {}", *ch, *refused);
    }
  }
  // With the channel defaulted, `at` is already the word count and at + 1 would lie past the end,
  // which subspan does not allow. For "ENABLE ENC" the offset 3 is held to 2 and the arguments are
  // empty.
  const std::span<const std::string_view> args =
      std::span<const std::string_view>(words).subspan(std::min(at + 1, words.size()));
  return dispatch(c, actor, verb, target, *ch, args, subscription);
}

}  // namespace

std::string handle(Controller& controller, const audit::Actor& actor, std::string_view line,
                   Subscription& subscription) {
  // Applied to the finished reply, so error texts, names and lock notes from any branch are
  // covered without each command taking care of it.
  return one_line(handle_line(controller, actor, line, subscription));
}

std::string state_word_of(std::string_view state_text) {
  // The whole text must match. Any other text is cut at " (" and folded, so "a b (c)" becomes
  // "A_B"; without a " (" the find gives npos and the whole text is used.
  if (state_text == delay::kRollingOut) return "ROLLOUT";
  std::string word = upper(state_text.substr(0, state_text.find(" (")));
  std::replace(word.begin(), word.end(), ' ', '_');
  return word;
}

std::string state_word(const Controller& controller, std::uint32_t channel) {
  auto found = controller.channel(channel);
  if (!found) return "NOCHAN";
  return word_of(**found, view_of(**found));
}

std::string err_line(std::uint32_t channel, std::string_view message) {
  if (!message.starts_with("LOCKED:")) return fmt::format("ERR {} INVALID_STATE {}", channel, message);
  while (message.starts_with(kLockedPrefix)) message.remove_prefix(kLockedPrefix.size());
  return fmt::format("ERR {} LOCKED {}", channel, message);
}

result::Result<scte::SpliceRequest> cue_request(std::span<const std::string_view> args) {
  // These values stand wherever a word is absent: a normal start of 300 tenths, which is 30 s, as
  // event 1. The words are positional, so seconds need a kind before them: "CUE 2 30" is refused
  // because "30" is not a kind.
  scte::SpliceRequest request;
  request.event_id = 1;
  request.unique_program_id = 0;
  request.pre_roll_ms = 0;  // the channel's own
  request.break_tenths = 300;
  request.avail_num = 0;
  request.avails_expected = 0;
  request.splice_type = scte::SpliceType::start_normal;
  request.auto_return = true;
  if (!args.empty()) {
    const std::string kind = upper(args[0]);
    if (kind == "OUT") {
      request.splice_type = scte::SpliceType::start_normal;
    } else if (kind == "OUTNOW") {
      request.splice_type = scte::SpliceType::start_immediate;
    } else if (kind == "IN") {
      request.splice_type = scte::SpliceType::end_normal;
    } else if (kind == "INNOW") {
      request.splice_type = scte::SpliceType::end_immediate;
    } else if (kind == "CANCEL") {
      request.splice_type = scte::SpliceType::cancel;
    } else {
      return result::Error(fmt::format("cue takes OUT|IN|CANCEL|OUTNOW|INNOW, not {}", text::excerpt(kind)));
    }
  }
  if (args.size() >= 2) {
    const auto seconds = number(args[1]);
    // NaN fails the >= test and is refused; 0 is accepted. The upper bound keeps the tenths within
    // 16 bits: 6553 s is 65530 tenths, below 65535, while 6554 s would not fit. The check applies
    // to every kind, CANCEL included.
    if (!seconds || !(*seconds >= 0.0) || *seconds > 6553.0) {
      return result::Error(fmt::format("cue seconds must be 0..6553, not {}", text::excerpt(args[1])));
    }
    // Truncated to whole tenths; the nudge keeps a decimal such as 2.3,
    // which binary holds as 2.29999..., at the tenths it names.
    request.break_tenths = static_cast<std::uint16_t>(std::clamp(*seconds * 10.0 + 1e-9, 0.0, 65535.0));
  }
  if (args.size() >= 3) {
    // Parsed into its own variable because from_chars stores the digits it managed to read: "12x"
    // yields 12 but stops early, and the request must then keep event 1. A number too large for 32
    // bits is ignored in the same way.
    std::uint32_t event = 0;
    const std::string_view w = args[2];
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), event);
    if (ec == std::errc() && end == w.data() + w.size()) request.event_id = event;
  }
  return request;
}

}  // namespace quorvel::tcp
