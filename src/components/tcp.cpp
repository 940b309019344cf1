#include "components/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "auth/auth_secret.hpp"
#include "base/json.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "io/redundancy.hpp"

namespace quorvel::tcp {

namespace {

using controller::Channel;
using controller::Controller;

constexpr std::string_view kLockedPrefix = "LOCKED: ";
constexpr std::string_view kNotListed = "address not in allow list";
constexpr std::string_view kLocalOnly = "no allow list and no token — only this machine may connect";
constexpr std::string_view kDenied = "tcp.denied";
constexpr std::string_view kAuthFailed = "tcp.auth_failed";
// How often the listener writes the sums of refusal minutes that are over.
constexpr std::chrono::seconds kRefusalFlush{1};

// ---- Words

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The line split at runs of white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank_byte(line[i])) ++i;
    const std::size_t from = i;
    while (i < line.size() && !blank_byte(line[i])) ++i;
    if (i > from) out.push_back(line.substr(from, i - from));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  });
  return out;
}

bool is(std::string_view word, std::string_view keyword) { return upper(word) == keyword; }

template <std::size_t N>
bool is_any(std::string_view word, const std::array<std::string_view, N>& keywords) {
  const std::string w = upper(word);
  return std::find(keywords.begin(), keywords.end(), w) != keywords.end();
}

// Every CR and LF as a space: a reply stays one line whatever it carries.
std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

// The block a target word selects, or none for another word.
std::optional<std::string_view> target_block(std::string_view word) {
  const std::string w = upper(word);
  if (w == "CH" || w == "DELAY") return controller::kDelay;
  if (w == "ENC" || w == "VENC" || w == "ENCODER") return controller::kEncoder;
  if (w == "DEC" || w == "VDEC" || w == "DECODER") return controller::kDecoder;
  return std::nullopt;
}

// A channel word: decimal, an optional leading "+", 1 to 2^32-1.
std::optional<std::uint32_t> channel_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size() || n == 0) return std::nullopt;
  return n;
}

// A decimal number, the whole word.
std::optional<double> number(std::string_view word) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// The verbs the redundancy gate asks about, with their action words.
std::optional<std::string_view> gated_action(std::string_view verb) {
  if (verb == "BUILD") return "delay.build";
  if (verb == "DUMP" || verb == "DUMPALL") return "delay.dump";
  if (verb == "EXIT" || verb == "ROLLOUT") return "delay.rollout";
  if (verb == "ENABLE") return "delay.start";
  if (verb == "DISABLE") return "delay.stop";
  return std::nullopt;
}

// What the state word and the push read of a channel's delay record.
struct DelayView {
  std::string state;
  double depth_s = 0.0;
  double protection_s = 0.0;
  bool censor_active = false;
  std::string censor_kind;
  bool slate_active = false;
  std::string maintain_state;
};

// Copies the fields under the record's lock, and only them.
DelayView view_of(const Channel& channel) {
  std::lock_guard lock(channel.delay_stats->mutex);
  const delay::DelayStats& s = channel.delay_stats->stats;
  return {s.state, s.depth_s, s.protection_s, s.censor_active, s.censor_kind, s.slate_active, s.maintain_state};
}

std::string word_of(const Channel& channel, const DelayView& view) {
  return channel.delay_running() ? state_word_of(view.state) : "STOPPED";
}

// ---- Commands

std::string ok(std::uint32_t channel, std::string_view rest = {}) {
  return rest.empty() ? fmt::format("OK {}", channel) : fmt::format("OK {} {}", channel, rest);
}

std::string reply_of(std::uint32_t channel, const result::Status& status) {
  return status ? ok(channel) : err_line(channel, status.error().full());
}

std::string badarg(std::uint32_t channel, std::string_view text) { return fmt::format("ERR {} BADARG {}", channel, text); }

// DATA: the sender is the second word; the message begins after it and
// the one white-space character that follows it.
std::string data(Controller& c, const audit::Actor& actor, std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && !blank_byte(line[i])) ++i;  // the verb
  while (i < line.size() && blank_byte(line[i])) ++i;
  const std::size_t from = i;
  while (i < line.size() && !blank_byte(line[i])) ++i;
  const std::string_view sender = line.substr(from, i - from);
  if (sender.empty()) return "ERR 0 BADARG data takes a sender name and a message";
  if (i < line.size()) ++i;
  const std::string_view message = line.substr(i);
  const result::Status sent = c.send_data(actor, sender, message);
  return sent ? "OK 0" : fmt::format("ERR 0 INVALID_STATE {}", sent.error().full());
}

std::string channels(const Controller& c) {
  std::vector<std::string> entries;
  for (const auto& ch : c.config().channels) {
    std::string name = ch.name;
    std::replace(name.begin(), name.end(), ',', ' ');
    entries.push_back(fmt::format("{}={}", ch.id, name));
  }
  return fmt::format("OK 0 CHANNELS {}", text::join(entries, ","));
}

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
  auto send = [&](Cmd cmd) { return reply_of(ch, c.delay_command(actor, ch, std::move(cmd))); };
  const std::optional<std::string_view> arg = args.empty() ? std::nullopt : std::optional(args[0]);

  if (verb == "BUILD") return send({Cmd::Build{}});
  if (verb == "DUMP") {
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
    if (!seconds || !(*seconds > 0.0) || *seconds > 600.0) {
      return badarg(ch, fmt::format("censor seconds must be 0..600, not {}", text::excerpt(*arg)));
    }
    return send({Cmd::Censor{*seconds}});
  }
  if (verb == "CENSORON" || verb == "CENSOROFF") return send({Cmd::CensorHold{verb == "CENSORON"}});
  if (verb == "FORCECENSOROFF") return send({Cmd::CensorForceOff{}});
  if (verb == "SLATEON" || verb == "SLATEOFF") return send({Cmd::Slate{verb == "SLATEON"}});
  if (verb == "SCTEBLOCK") {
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
    const result::Status s = c.set_block_enabled(actor, ch, target.value_or(controller::kDelay), enable);
    return s ? ok(ch, enable ? "ENABLED" : "DISABLED") : err_line(ch, s.error().full());
  }
  if (verb == "STATE") {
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
    for (std::size_t i = 1; i < args.size(); ++i) note.emplace_back(args[i]);
    auto held = c.lock_delay(actor, ch, arg.value_or(std::string_view()), text::join(note, " "));
    return held ? ok(ch, fmt::format("LOCKED {}", held->holder)) : err_line(ch, held.error().full());
  }
  if (verb == "UNLOCK") {
    auto released = c.unlock_delay(actor, ch, arg && is(*arg, "FORCE"));
    return released ? ok(ch, fmt::format("UNLOCKED {}", released->holder)) : err_line(ch, released.error().full());
  }
  if (verb == "LOCKSTATE") {
    const auto holder = c.lock_state(ch);
    if (!holder) return ok(ch, "UNLOCKED");
    return ok(ch, fmt::format("LOCKED holder={} origin={} principal={} since={}", holder->holder, holder->origin,
                              holder->principal, holder->taken_at_iso));
  }
  return fmt::format("ERR {} BADVERB unknown verb {}", ch, text::excerpt(verb));
}

std::string handle_line(Controller& c, const audit::Actor& actor, std::string_view line, Subscription& subscription) {
  line = text::trim(line);
  const std::vector<std::string_view> words = words_of(line);
  if (words.empty()) return "ERR 0 EMPTY empty command";
  const std::string verb = upper(words[0]);

  if (verb == "PING") return "OK 0 PONG";
  if (verb == "CHANNELS") return channels(c);
  if (verb == "DATA") return data(c, actor, line);

  if ((verb == "SUBSCRIBE" || verb == "ALARMS") && words.size() >= 2 && is(words[1], "ALL")) {
    if (verb == "ALARMS") return ok(0, c.alarm_centre().one_line());
    subscription = Subscription::all_channels();
    return "OK 0 SUBSCRIBED ALL";
  }

  const std::optional<std::string_view> target = words.size() >= 2 ? target_block(words[1]) : std::nullopt;
  const std::size_t at = target ? 2 : 1;
  std::optional<std::uint32_t> ch;
  if (at < words.size()) {
    ch = channel_number(words[at]);
  } else if (target) {
    ch = 1;  // the line ends after its target word
  }
  if (!ch) return "ERR 0 BADCH missing or non-numeric channel";
  if (!c.channel(*ch)) return fmt::format("ERR {} NOCHAN unknown channel", *ch);

  if (const auto action = gated_action(verb)) {
    if (auto refused = c.redundancy().refuse_control(*action)) {
      c.audit().write_ch(actor, *ch, "control.locked", fmt::format("tcp {} — {}", verb, *refused));
      return fmt::format("ERR {} LOCKED {}", *ch, *refused);
    }
  }
  const std::span<const std::string_view> args =
      std::span<const std::string_view>(words).subspan(std::min(at + 1, words.size()));
  return dispatch(c, actor, verb, target, *ch, args, subscription);
}

// ---- Admission

struct Ip {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};

  bool operator==(const Ip&) const = default;
};

std::optional<Ip> parse_ip(std::string_view text) {
  const std::string s(text);
  Ip ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool loopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

// The peer's address text; 0.0.0.0 when it cannot be read.
std::string peer_ip(const net::Address& peer) {
  const std::string ip = peer.length == 0 ? std::string("?") : peer.ip();
  return ip == "?" ? std::string("0.0.0.0") : ip;
}

// Ends the connection so that the peer reads what was written: the end of
// the stream goes out first, then what the peer had sent is dropped, since
// closing over unread bytes would reset the connection and could cost the
// peer our last line.
void close_after_reply(net::Socket& socket) {
  ::shutdown(socket.fd(), SHUT_WR);
  std::array<char, 4096> scrap;
  for (int i = 0; i < 16; ++i) {
    auto got = net::read(socket, scrap, std::chrono::milliseconds(0));
    if (!got || got->timed_out || got->bytes == 0) break;
  }
  socket.close();
}

// The connections a server holds, by how far they got and by peer address.
// Only the listener takes places; connection threads sign in and give them
// back. A connection admitted while no token was set counts as signed in
// from the start but keeps the bounds of those that have not signed in.
class Places {
 public:
  explicit Places(const Limits& limits) : limits_(limits) {}

  // A connection that gave way to a newcomer: its peer address and why.
  struct GaveWay {
    std::string ip;
    std::string why;
  };
  // What admitting a peer came to: its place's number, or why it has none;
  // and the connection that gave way to it.
  struct Admission {
    std::optional<std::uint64_t> number;
    std::string refusal;
    std::optional<GaveWay> gave_way;
  };

  // Takes a place for a peer at `ip` whose socket is `fd` (its number, for
  // the moment it has to give way). Without `token_set` the bounds refuse.
  // With it, at the bound in all the connection that has waited longest for
  // its token, of the address that holds the most such, gives way; there is
  // no bound from one address, as a crowded address is the first to give.
  Admission take(const std::string& ip, int fd, bool token_set) {
    std::lock_guard lock(mutex_);
    Admission out;
    if (!token_set && unproven(&ip) >= limits_.per_address) {
      out.refusal = fmt::format("too many connections from this address ({} at most)", limits_.per_address);
      return out;
    }
    if (unproven(nullptr) >= limits_.connections) {
      const auto victim = token_set ? longest_waiting(busiest_waiting()) : entries_.end();
      if (victim == entries_.end()) {
        out.refusal = fmt::format("too many connections ({} at most)", limits_.connections);
        return out;
      }
      out.gave_way =
          evict(victim, fmt::format("too many connections waiting for AUTH ({} at most)", limits_.connections));
    }
    out.number = next_++;
    entries_.emplace(*out.number, Entry{ip, token_set ? Standing::waiting : Standing::open, fd});
    return out;
  }

  // The connection sent the right token: why it cannot stay (the signed-in
  // bounds are reached, or it gave way meanwhile), or nothing.
  std::optional<std::string> sign_in(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(number);
    if (it == entries_.end()) return std::string("this connection gave way to a newer one");
    if (it->second.standing != Standing::waiting) return std::nullopt;
    std::size_t all = 0;
    std::size_t here = 0;
    for (const auto& [n, e] : entries_) {
      if (e.standing != Standing::signed_in) continue;
      ++all;
      here += e.ip == it->second.ip ? 1 : 0;
    }
    if (here >= limits_.signed_in_per_address) {
      return fmt::format("too many signed-in connections from this address ({} at most)",
                         limits_.signed_in_per_address);
    }
    if (all >= limits_.signed_in) return fmt::format("too many signed-in connections ({} at most)", limits_.signed_in);
    it->second.standing = Standing::signed_in;
    return std::nullopt;
  }

  // Ends the place, unless it gave way already.
  void give_back(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    entries_.erase(number);
  }

 private:
  enum class Standing : std::uint8_t { open, waiting, signed_in };
  struct Entry {
    std::string ip;
    Standing standing;
    // Open as long as the entry is: a connection's thread gives its place
    // back before it closes the socket.
    int fd;
  };
  // By admission, so the first waiting one of an address has waited longest.
  using Entries = std::map<std::uint64_t, Entry>;

  // Connections not signed in with the token, from `ip` or (null) in all.
  std::size_t unproven(const std::string* ip) const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry.second.standing != Standing::signed_in && (ip == nullptr || entry.second.ip == *ip);
    }));
  }

  // The connection from `ip` that has waited longest for its token, or the end.
  Entries::iterator longest_waiting(std::string_view ip) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry.second.standing == Standing::waiting && entry.second.ip == ip;
    });
  }

  // The address with the most connections waiting for their token; of
  // equals, the one whose first waiter came first. Empty when none waits.
  std::string busiest_waiting() const {
    std::map<std::string_view, std::pair<std::size_t, std::uint64_t>> waiting;  // count, first admission
    for (const auto& [n, e] : entries_) {
      if (e.standing != Standing::waiting) continue;
      auto [it, fresh] = waiting.try_emplace(e.ip, 0, n);
      ++it->second.first;
    }
    const auto busiest = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
      return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
    });
    return busiest == waiting.end() ? std::string() : std::string(busiest->first);
  }

  // The connection gives way: its peer reads why if the socket takes the
  // line at once, and its thread finds the stream ended.
  GaveWay evict(Entries::iterator victim, std::string why) {
    const std::string line = fmt::format("ERR 0 DENIED {}\r\n", why);
    (void)::send(victim->second.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(victim->second.fd, SHUT_RDWR);
    GaveWay out{std::move(victim->second.ip), std::move(why)};
    entries_.erase(victim);
    return out;
  }

  const Limits limits_;
  std::mutex mutex_;
  Entries entries_;         // under mutex_
  std::uint64_t next_ = 0;  // under mutex_
};

// One taken place, given back with the object (move-only); none for a
// connection run without a server.
class Place {
 public:
  Place() = default;
  Place(std::shared_ptr<Places> places, std::uint64_t number) : places_(std::move(places)), number_(number) {}
  Place(Place&& other) noexcept : places_(std::move(other.places_)), number_(other.number_) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (places_) places_->give_back(number_);
  }

  // See Places::sign_in.
  std::optional<std::string> sign_in() { return places_ ? places_->sign_in(number_) : std::nullopt; }

 private:
  std::shared_ptr<Places> places_;
  std::uint64_t number_ = 0;
};

// ---- The connection

// One STATUS push's memory of a channel.
struct Pushed {
  std::string word;
  bool censor = false;
  bool slate = false;
};

class Session {
 public:
  Session(const std::shared_ptr<Controller>& controller, net::Socket reader, net::Socket writer, audit::Actor actor,
          std::string token, std::chrono::milliseconds auth_window, Place place)
      : controller_(*controller),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        actor_(std::move(actor)),
        token_(std::move(token)),
        authenticated_(token_.empty()),
        auth_window_(auth_window),
        auth_by_(std::chrono::steady_clock::now() + auth_window),
        place_(std::move(place)) {}

  void run(const std::atomic<bool>& stop) {
    std::array<char, 8192> buffer;
    while (!stop.load()) {
      if (!authenticated_ && std::chrono::steady_clock::now() >= auth_by_) {
        const double window_s = static_cast<double>(auth_window_.count()) / 1000.0;
        refuse_auth(fmt::format("no AUTH within {} s", text::decimal(window_s)));
        return;
      }
      auto got = net::read(reader_, buffer, read_limit());
      if (!got || (!got->timed_out && got->bytes == 0)) return;
      if (!got->timed_out) {
        pending_.append(buffer.data(), got->bytes);
        for (;;) {
          const std::size_t lf = pending_.find('\n');
          if (lf == std::string::npos) break;
          if (lf > kMaxLineBytes) return;
          const std::string line = pending_.substr(0, lf);
          pending_.erase(0, lf + 1);
          if (!json::valid_utf8(line)) return;
          if (!answer(line)) return;
          if (!push()) return;
        }
        if (pending_.size() > kMaxLineBytes) return;
        continue;
      }
      if (!push()) return;
    }
  }

 private:
  bool write(std::string_view bytes) { return static_cast<bool>(net::write_all(writer_, bytes, kWriteLimit)); }

  // The read limit, cut short by the end of the AUTH window.
  std::chrono::milliseconds read_limit() const {
    if (authenticated_) return kReadLimit;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(auth_by_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), kReadLimit);
  }

  // A failed AUTH: audited as a stranger's refusal, said, and the end.
  void refuse_auth(std::string_view why) {
    controller_.audit().write_refusal(actor_, actor_.principal, kAuthFailed, why);
    write(fmt::format("ERR 0 AUTH {}\r\n", why));
    close_after_reply(writer_);
  }

  // The reply to one line; false when the connection ends.
  bool answer(std::string_view raw) {
    const std::string_view line = text::trim(raw);
    const std::vector<std::string_view> words = words_of(line);
    if (!words.empty() && is(words[0], "AUTH")) {
      if (token_.empty()) {
        controller_.audit().write(actor_, "tcp.auth", "");
        return write("OK 0 AUTH not required\r\n");
      }
      const std::string_view given = words.size() >= 2 ? words[1] : std::string_view();
      if (auth::same_secret(given, token_)) {
        if (std::optional<std::string> full = place_.sign_in()) {
          controller_.audit().write_refusal(actor_, actor_.principal, kDenied, *full);
          write(fmt::format("ERR 0 DENIED {}\r\n", *full));
          close_after_reply(writer_);
          return false;
        }
        authenticated_ = true;
        controller_.audit().write(actor_, "tcp.auth", "");
        return write("OK 0 AUTH\r\n");
      }
      refuse_auth("bad token");
      return false;
    }
    if (!authenticated_) return write("ERR 0 AUTH required\r\n");
    return write(handle(controller_, actor_, line, subscription_) + "\r\n");
  }


  // The STATUS lines of what changed since the last push; false when the
  // connection ends.
  bool push() {
    if (subscription_.scope == Subscription::Scope::none) return true;
    for (const auto& channel : controller_.channels()) {
      if (!subscription_.covers(channel->id)) continue;
      const DelayView view = view_of(*channel);
      Pushed now{word_of(*channel, view), view.censor_active, view.slate_active};
      const auto seen = sent_.find(channel->id);
      const bool fresh = seen == sent_.end();
      if (fresh || seen->second.word != now.word) {
        if (!write(one_line(fmt::format("STATUS CH {} {}", channel->id, now.word)) + "\r\n")) return false;
      }
      if (fresh || seen->second.censor != now.censor || seen->second.slate != now.slate) {
        if (!write(fmt::format("STATUS CH {0} CENSOR {1}\r\nSTATUS CH {0} SLATE {2}\r\n", channel->id,
                               now.censor ? 1 : 0, now.slate ? 1 : 0))) {
          return false;
        }
      }
      sent_[channel->id] = std::move(now);
    }
    const std::vector<std::uint32_t> ids = controller_.channel_ids();
    std::erase_if(sent_, [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
    return true;
  }

  Controller& controller_;
  const net::Socket reader_;
  net::Socket writer_;
  const audit::Actor actor_;
  const std::string token_;
  bool authenticated_;
  const std::chrono::milliseconds auth_window_;
  const std::chrono::steady_clock::time_point auth_by_;  // while not authenticated
  Subscription subscription_;
  std::string pending_;  // bytes of the line not yet ended
  std::map<std::uint32_t, Pushed> sent_;
  // Last, so that it is given back before the sockets close.
  Place place_;
};

void run_session(const std::shared_ptr<Controller>& controller, net::Accepted connection, std::string token,
                 const std::atomic<bool>& stop, std::chrono::milliseconds auth_window, Place place) {
  net::Socket reader = std::move(connection.socket);
  auto writer = reader.duplicate();
  if (!writer) {
    Place given_back = std::move(place);  // before the socket closes
    return;
  }
  Session(controller, std::move(reader), std::move(*writer), audit::Actor::tcp(peer_ip(connection.peer)),
          std::move(token), auth_window, std::move(place))
      .run(stop);
}

}  // namespace

std::string handle(Controller& controller, const audit::Actor& actor, std::string_view line,
                   Subscription& subscription) {
  return one_line(handle_line(controller, actor, line, subscription));
}

std::string state_word_of(std::string_view state_text) {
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
    if (!seconds || !(*seconds >= 0.0) || *seconds > 6553.0) {
      return result::Error(fmt::format("cue seconds must be 0..6553, not {}", text::excerpt(args[1])));
    }
    // Truncated to whole tenths; the nudge keeps a decimal such as 2.3,
    // which binary holds as 2.29999..., at the tenths it names.
    request.break_tenths = static_cast<std::uint16_t>(std::clamp(*seconds * 10.0 + 1e-9, 0.0, 65535.0));
  }
  if (args.size() >= 3) {
    std::uint32_t event = 0;
    const std::string_view w = args[2];
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), event);
    if (ec == std::errc() && end == w.data() + w.size()) request.event_id = event;
  }
  return request;
}

bool allowed(std::string_view ip, const std::vector<std::string>& allow_list) {
  if (allow_list.empty()) return true;
  const std::optional<Ip> peer = parse_ip(ip);
  if (peer && loopback(*peer)) return true;
  for (const auto& entry : allow_list) {
    if (entry == "*") return true;
    const std::optional<Ip> listed = parse_ip(entry);
    if (listed && peer && *listed == *peer) return true;
  }
  return false;
}

bool this_machine(std::string_view ip) {
  const std::optional<Ip> peer = parse_ip(ip);
  if (!peer) return false;
  if (loopback(*peer)) return true;
  static constexpr std::array<unsigned char, 13> kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127};
  return peer->family == AF_INET6 && std::equal(kMappedLoopback.begin(), kMappedLoopback.end(), peer->bytes.begin());
}

std::optional<std::string> refusal(std::string_view ip, const std::vector<std::string>& allow_list,
                                   std::string_view token) {
  if (!allowed(ip, allow_list)) return std::string(kNotListed);
  if (allow_list.empty() && token.empty() && !this_machine(ip)) return std::string(kLocalOnly);
  return std::nullopt;
}

void session(const std::shared_ptr<Controller>& controller, net::Accepted connection, std::string token,
             const std::atomic<bool>& stop, std::chrono::milliseconds auth_window) {
  run_session(controller, std::move(connection), std::move(token), stop, auth_window, Place());
}

result::Result<Server> start(std::shared_ptr<Controller> controller, std::string_view bind, std::uint16_t port,
                             std::vector<std::string> allow_list, std::shared_ptr<const std::atomic<bool>> stop,
                             Limits limits) {
  const bool v6 = bind.find(':') != std::string_view::npos;
  const std::string endpoint = v6 ? fmt::format("[{}]:{}", bind, port) : fmt::format("{}:{}", bind, port);
  auto listener = net::listen_tcp(endpoint);
  std::optional<net::Socket> bound_now;
  std::uint16_t bound = port;
  if (listener) {
    if (auto local = net::local_address(*listener)) {
      if (auto parts = net::split_endpoint(local->text())) bound = parts->second;
    }
    bound_now.emplace(std::move(*listener));
  } else {
    // Another program holds the port, say: "tcp-ctl" waits for it.
    spdlog::warn("{}", net::rebind_wait_line(listener.error().wrap(fmt::format("tcp control: bind {}:{}", bind, port)),
                                             limits.rebind_every));
  }

  Server server;
  server.address = fmt::format("{}:{}", bind, bound);
  server.listening = bound_now.has_value();
  server.local_only = allow_list.empty() && controller->config().auth.tcp_token.empty();
  auto thread = thread::spawn(
      "tcp-ctl", [controller = std::move(controller), bound_now = std::move(bound_now), endpoint,
                  address = server.address, allow_list = std::move(allow_list), stop = std::move(stop),
                  limits]() mutable {
        while (!bound_now) {
          if (!stop::sleep_for(limits.rebind_every, *stop)) return;
          if (auto again = net::listen_tcp(endpoint)) {
            bound_now.emplace(std::move(*again));
            spdlog::info("tcp control: {} — listening, the port is free now", address);
          }
        }
        const net::Socket& listener = *bound_now;
        // Shared with the connection threads, which may outlive the listener.
        auto places = std::make_shared<Places>(limits);
        auto flush_at = std::chrono::steady_clock::now() + kRefusalFlush;
        net::accept_until_stopped(
            listener, *stop, stop::kStep, stop::kStep,
            [&](net::Accepted peer) {
              const std::string ip = peer_ip(peer.peer);
              std::string token = controller->config().auth.tcp_token;
              std::optional<std::string> refused = refusal(ip, allow_list, token);
              Places::Admission admitted;
              if (!refused) {
                admitted = places->take(ip, peer.socket.fd(), !token.empty());
                if (const auto& gone = admitted.gave_way) {
                  controller->audit().write_refusal(audit::Actor::tcp(gone->ip), gone->ip, kDenied, gone->why);
                }
                if (!admitted.number) refused = std::move(admitted.refusal);
              }
              if (refused) {
                (void)net::write_all(peer.socket, fmt::format("ERR 0 DENIED {}\r\n", *refused), kWriteLimit);
                controller->audit().write_refusal(audit::Actor::tcp(ip), ip, kDenied, *refused);
                close_after_reply(peer.socket);
                return;
              }
              // A thread that cannot start gives the place back with its body.
              auto started = thread::spawn(
                  "tcp-peer", [controller, peer = std::move(peer), token = std::move(token), stop,
                               place = Place(places, *admitted.number), window = limits.auth_window]() mutable {
                    run_session(controller, std::move(peer), std::move(token), *stop, window, std::move(place));
                  });
              if (started) started->detach();
            },
            [&] {
              const auto now = std::chrono::steady_clock::now();
              if (now < flush_at) return;
              flush_at = now + kRefusalFlush;
              controller->audit().flush_refusals();
            });
      });
  if (!thread) return thread.error();
  server.listener = std::move(*thread);
  return server;
}

}  // namespace quorvel::tcp
