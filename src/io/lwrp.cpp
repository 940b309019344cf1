/*
 * Runs one LWRP connection at a time on a detached thread and dials again when it ends. `run`
 * resolves, connects and calls `session`, which cuts the received bytes into lines for `handle`;
 * that turns them into status changes, replies and events. The thread and the `Client` handle
 * share one `State`, whose mutex guards the status and the writing socket. Reading goes through a
 * second descriptor without the mutex, so a waiting read does not hold up a sender. Events are
 * delivered with the mutex released, which lets a handler call `send` or `status`.
 */
#include "io/lwrp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "base/thread.hpp"

namespace quorvel::lwrp {

namespace {

using Clock = std::chrono::steady_clock;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `substr` stops at the end of `s`, so a line shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The line as a log may show it: a login's password masked.
std::string loggable(std::string_view line) {
  // The space is part of the test: a bare LOGIN carries no password and needs no mask.
  if (starts_with(line, "LOGIN ")) return "LOGIN ********";
  return text::escape_controls(line);
}

// "\"...\"" with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view line) {
  // Quotes and backslashes are escaped before the control characters. The other way round, the
  // backslashes that `escape_controls` adds would be doubled.
  std::string out = "\"";
  for (char c : line) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return text::escape_controls(out) + "\"";
}

// A decimal number with an optional leading "+", nothing else.
template <class Int>
std::optional<Int> parse_number(std::string_view s, bool plus) {
  // `from_chars` accepts no leading "+", so one is removed here; "++3" still fails.
  if (plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value too large for `Int` fails on `ec` and trailing text on `end`: read as 16 bits, "70000"
  // and "3x" both give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string endpoint_of(const Options& o) {
  // A colon in a host without brackets marks an IPv6 address, and brackets keep its colons apart
  // from the port's: "::1" with port 93 becomes "[::1]:93". `front` is reached only after a colon
  // was found, so not on an empty host.
  const bool v6 = o.host.find(':') != std::string::npos && o.host.front() != '[';
  return v6 ? fmt::format("[{}]:{}", o.host, o.port) : fmt::format("{}:{}", o.host, o.port);
}

}  // namespace

std::string Caps::describe() const {
  return fmt::format("{} (LWRP {}{}) — {} GPI / {} GPO", devn.empty() ? "device" : text::escape_controls(devn),
                     lwrp.empty() ? "?" : text::escape_controls(lwrp),
                     sysv.empty() ? "" : ", " + text::escape_controls(sysv), ngpi, ngpo);
}

std::string_view word(PinKind kind) { return kind == PinKind::gpi ? "GPI" : "GPO"; }

// The reverse of the pin loop in `parse_port_line`: levels 25 (pins 0, 3 and 4) with changed 2
// (pin 1) gives "hLlhh".
std::string PortState::to_wire() const {
  std::string out(5, 'l');
  for (unsigned pin = 0; pin < 5; ++pin) {
    const char c = high(pin) ? 'h' : 'l';
    out[pin] = marked(pin) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::uint32_t parse_count(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    // "4294967296" gives 0, while "12abc" stops at the letter and gives 12.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
    ++digits;
  }
  return digits == 0 ? 0 : static_cast<std::uint32_t>(value);
}

// One pass in which `i` only moves forward. Unknown keys are read over together with their values,
// and a repeated key keeps its last value. The text DEVN:"Fake Node" NGPI:2 gives devn "Fake Node"
// and ngpi 2; the quotes are what lets a value hold blanks.
Caps parse_caps(std::string_view pairs) {
  Caps caps;
  std::size_t i = 0;
  while (i < pairs.size()) {
    while (i < pairs.size() && is_blank(pairs[i])) ++i;
    if (i >= pairs.size()) break;
    // The key runs to a colon or a blank.
    const std::size_t key_start = i;
    while (i < pairs.size() && pairs[i] != ':' && !is_blank(pairs[i])) ++i;
    const std::string_view key = pairs.substr(key_start, i - key_start);
    if (i >= pairs.size() || pairs[i] != ':') continue;  // a word without a colon
    ++i;
    std::string_view value;
    if (i < pairs.size() && pairs[i] == '"') {
      const std::size_t close = pairs.find('"', i + 1);
      // Without a closing quote the value takes the rest of the text, and the outer loop then
      // ends.
      const std::size_t end = close == std::string_view::npos ? pairs.size() : close;
      value = pairs.substr(i + 1, end - i - 1);
      i = close == std::string_view::npos ? pairs.size() : close + 1;
    } else {
      const std::size_t start = i;
      while (i < pairs.size() && !is_blank(pairs[i])) ++i;
      value = pairs.substr(start, i - start);
    }
    if (key == "LWRP") caps.lwrp = value;
    else if (key == "DEVN") caps.devn = value;
    else if (key == "SYSV") caps.sysv = value;
    else if (key == "NSRC") caps.nsrc = parse_count(value);
    else if (key == "NDST") caps.ndst = parse_count(value);
    else if (key == "NGPI") caps.ngpi = parse_count(value);
    else if (key == "NGPO") caps.ngpo = parse_count(value);
  }
  return caps;
}

// A line that breaks the form gives none, not a half-filled report. "GPI +3 hLlhh" gives port 3,
// levels 25 (1 + 8 + 16) and changed 2: an upper-case letter sets the changed bit whether the pin
// is high or low.
std::optional<PinReport> parse_port_line(std::string_view line) {
  line = text::trim(line);
  PinReport report;
  if (starts_with(line, "GPI ")) report.kind = PinKind::gpi;
  else if (starts_with(line, "GPO ")) report.kind = PinKind::gpo;
  else return std::nullopt;
  line.remove_prefix(4);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // The 16-bit type turns away ports above 65535, the next test port 0. A second space after the
  // kind leaves an empty number, which fails as well.
  const auto port = parse_number<std::uint16_t>(line.substr(0, space), true);
  if (!port || *port == 0) return std::nullopt;
  report.port = *port;
  const std::string_view pins = text::trim(line.substr(space + 1));
  if (pins.size() != 5) return std::nullopt;
  for (unsigned pin = 0; pin < 5; ++pin) {
    const char c = pins[pin];
    if (c != 'h' && c != 'l' && c != 'H' && c != 'L') return std::nullopt;
    if (c == 'h' || c == 'H') report.state.levels |= static_cast<std::uint8_t>(1u << pin);
    if (c == 'H' || c == 'L') report.state.changed |= static_cast<std::uint8_t>(1u << pin);
  }
  return report;
}

std::chrono::milliseconds backoff(const Options& options, std::uint32_t n, double u) {
  // With the default base of 1000 ms, `n` = 4 shifts by 3 and gives 8000 ms; `n` = 7 would give
  // 64000 and is cut to the maximum of 60000. `n` = 0 counts as 1, and the cap of 20 keeps the
  // shift below the width of the type for large `n`.
  const unsigned shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 20);
  const std::uint64_t base = options.retry_base_ms;
  // Compares before shifting, since a shift that overflowed would drop high bits and could yield a
  // short delay.
  std::uint64_t delay = base > (std::numeric_limits<std::uint64_t>::max() >> shift) ? options.retry_max_ms
                                                                                     : base << shift;
  delay = std::max<std::uint64_t>(std::min(delay, options.retry_max_ms), 1);
  // The jitter comes after the cap, so a delay at the 60000 ms maximum can stretch to just under
  // 72000. `nextafter` keeps `u` below 1, and 0.5 leaves the delay about as it is.
  const double factor = 0.8 + 0.4 * std::clamp(u, 0.0, std::nextafter(1.0, 0.0));
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(delay) * factor));
}

Uniform seeded_uniform() {
  // `std::function` needs a copyable callable. Through the shared pointer, copies of it draw from
  // one sequence instead of repeating the same numbers.
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

namespace cmd {

std::string pin_mask(unsigned pin, bool high) {
  std::string mask(5, 'x');
  if (pin < 5) mask[pin] = high ? 'h' : 'l';
  return mask;
}

std::string set_pin(PinKind kind, std::uint16_t port, unsigned pin, bool high) {
  // The text carries no line end; `State::send` appends it.
  return fmt::format("{} {} {}", word(kind), port, pin_mask(pin, high));
}

}  // namespace cmd

struct Client::State {
  Options options;
  OnEvent on_event;
  Uniform uniform;
  // Atomic because the lwrp thread polls it without holding the mutex.
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};  // the thread has ended

  mutable std::mutex mutex;  // guards the two below; command lines are written under it
  Shared status;
  // A duplicate of the session's socket, valid only while a connection is up; `send` returns false
  // at other times.
  net::Socket writer;

  // The mutex is held for the whole write, so lines from several threads do not mix and `run`
  // cannot close the writer midway. `status` and `stop` wait for that write too, up to about
  // `kWriteWait`.
  bool send(std::string_view line) {
    std::lock_guard lock(mutex);
    if (!writer.valid()) return false;
    spdlog::trace("lwrp → {}", loggable(line));
    std::string bytes(line);
    bytes += '\n';
    return net::write_all(writer, bytes, kWriteWait).ok();
  }

  void deliver(Event event) {
    if (on_event) on_event(std::move(event));
  }

  // Used for attempts that ended before a session began. They deliver no `Lost`, so a caller
  // learns of them from the status alone.
  void fail(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      status.connected = false;
      writer.close();
      status.last_error = why;
    }
    spdlog::debug("lwrp: {}", why);
  }

  // One connection until it ends; its reason ("stopped" for a stop).
  // `ready` tells whether the node answered VER.
  std::string session(const net::Socket& reader, bool& ready);
  // One received line.
  void handle(std::string_view line, bool& ready, bool& answered, std::uint32_t& attempts);
  std::string login_line() const {
    return options.password.empty() ? std::string("LOGIN") : "LOGIN " + options.password;
  }
  void run();
};

void Client::State::handle(std::string_view line, bool& ready, bool& answered, std::uint32_t& attempts) {
  if (line == "BEGIN" || line == "END") return;
  // The check of the character after VER keeps longer words that begin with it from passing as an
  // answer.
  if (starts_with(line, "VER") && (line.size() == 3 || is_blank(line[3]))) {
    const Caps caps = parse_caps(line.substr(3));
    bool first = false;
    {
      std::lock_guard lock(mutex);
      status.caps = caps;
      // Later answers, those to the keep-alive, refresh the capabilities but neither subscribe
      // again nor deliver another `Connected`.
      if (!ready) {
        status.connected = true;
        status.retry_in_s = 0.0;
        first = true;
      }
    }
    answered = true;
    if (first) {
      ready = true;
      // `send` locks the mutex itself and the mutex is not recursive, so the block above has to
      // end before this.
      send("ADD GPI");
      send("ADD GPO");
      deliver(Connected{caps});
    }
    return;
  }
  if (starts_with(line, "ERROR ")) {
    std::string_view rest = line.substr(6);
    const std::size_t space = rest.find(' ');
    const auto code = parse_number<std::int32_t>(rest.substr(0, space), false);
    if (code) {
      const std::string_view what = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      spdlog::warn("lwrp {}: ERROR {} {}", options.host, *code, text::escape_controls(what));
      if ((*code == 1000 || *code == 1004) && !options.password.empty()) {
        // `attempts` counts the LOGIN lines sent and starts at 1 for the one from `session`. With
        // `login_retries` at 3, the first three refusals send another LOGIN and the fourth sets
        // `login_refused`. The connection stays open after that.
        if (attempts <= options.login_retries) {
          send(login_line());
          ++attempts;
        } else {
          std::lock_guard lock(mutex);
          status.login_refused = true;
          // The node's text reaches the log through the gpio_down alarm.
          status.last_error = fmt::format("LOGIN refused ({} {})", *code, text::escape_controls(what));
        }
      }
      return;
    }
  } else if (auto report = parse_port_line(line)) {
    deliver(*report);
    return;
  }
  // An ERROR line whose code is not a number ends up here too.
  spdlog::debug("lwrp {}: unhandled line {}", options.host, quoted(line));
}

std::string Client::State::session(const net::Socket& reader, bool& ready) {
  // The results of these sends are ignored, as a dead socket shows up in the read loop.
  send(login_line());
  send("VER");
  std::uint32_t attempts = 1;
  bool answered = false;
  const auto keepalive = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(options.keepalive_s, 1.0)));
  auto deadline = Clock::now() + keepalive;
  std::string buffer;
  buffer.reserve(512);
  std::array<char, 1024> chunk{};
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no LF
  while (true) {
    if (stop.load()) return "stopped";
    auto got = net::read(reader, chunk, kReadWait);
    // `Client::stop` shuts the socket down, which the read sees as an end or an error. Looking at
    // the flag first reports it as a stop.
    if (stop.load()) return "stopped";
    if (!got) return "read: " + got.error().full();
    // Zero bytes without a time-out is the peer's orderly close. A time-out goes on with nothing
    // appended, so the keep-alive check below still runs.
    if (got->bytes == 0 && !got->timed_out) return "peer closed the connection";
    buffer.append(chunk.data(), got->bytes);
    std::size_t start = 0;
    // `scanned` spares searching old bytes again when a line comes in pieces. After "AB" it is 2;
    // "C" LF "D" then gives the line "ABC", and "D" stays in the buffer with `scanned` at 1. The
    // loop step also runs on `continue`, so empty lines are passed over.
    for (std::size_t lf; (lf = buffer.find('\n', scanned)) != std::string::npos; scanned = start = lf + 1) {
      std::string_view raw(buffer.data() + start, lf - start);
      while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      if (raw.empty()) continue;
      const std::string line = text::lossy_utf8(raw);
      spdlog::trace("lwrp ← {}", text::escape_controls(line));
      handle(line, ready, answered, attempts);
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    // Complete lines are gone by now, so this measures the unfinished rest and bounds the memory a
    // node can use by sending no LF.
    if (buffer.size() > kMaxLine) return "oversized line from the device";
    const auto now = Clock::now();
    if (now >= deadline) {
      deadline = now + keepalive;
      // Only a VER answer counts as a sign of life, not port reports. At 30 s, a VER sent at 30 s
      // and unanswered ends the session at about 60 s. A node that has not answered at all yet is
      // just asked again.
      if (ready && !answered) return "device stopped answering VER";
      send("VER");
      answered = false;
    }
  }
}

void Client::State::run() {
  std::uint32_t attempts = 0;  // consecutive attempts
  bool first = true;
  bool last_ready = false;
  while (!stop.load()) {
    if (!first) {
      // A session that got its VER answer starts the waits over at the base. Otherwise the count
      // grows, and it holds at its maximum because wrapping to 0 would shorten the wait.
      attempts = last_ready ? 1 : (attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1);
      const auto wait = backoff(options, attempts, uniform ? uniform() : 0.5);
      {
        std::lock_guard lock(mutex);
        status.retry_in_s = static_cast<double>(wait.count()) / 1000.0;
      }
      const auto until = Clock::now() + wait;
      while (!stop.load() && Clock::now() < until) {
        std::this_thread::sleep_for(std::min<Clock::duration>(kRetryStep, until - Clock::now()));
      }
      if (stop.load()) return;
    }
    first = false;
    last_ready = false;

    auto address = net::resolve(endpoint_of(options));
    if (!address) {
      fail(fmt::format("cannot resolve {}:{}", options.host, options.port));
      continue;
    }
    const auto timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max(options.connect_timeout_s, 0.5) * 1000.0));
    auto socket = net::connect(*address, timeout, &stop);
    // Comes before the error check so that a connect broken off by a stop is not recorded as a
    // failure.
    if (stop.load()) return;
    if (!socket) {
      fail(fmt::format("connect {}: {}", address->text(), socket.error().full()));
      continue;
    }
    net::set_nodelay(*socket);
    // `session` reads from one descriptor without the mutex while senders use the other under it.
    // Both name the same connection: a shutdown of `writer` ends the read as well, a close of it
    // does not.
    auto writing = socket->duplicate();
    if (!writing) {
      fail("cannot clone socket");
      continue;
    }
    {
      std::lock_guard lock(mutex);
      writer = std::move(*writing);
      status.last_error.clear();
      status.login_refused = false;
      ++status.connects;
      if (status.connects > 1) ++status.reconnects;
      if (stop.load()) writer.shutdown();  // a stop that came before the handle was stored
    }
    bool ready = false;
    const std::string reason = session(*socket, ready);
    const bool stopping = stop.load();
    {
      std::lock_guard lock(mutex);
      writer.close();
      status.connected = false;
      if (!stopping) status.last_error = reason;
    }
    // Also delivered for a connection that ended before its first VER answer, so a `Lost` may come
    // without a `Connected` before it.
    if (!stopping) deliver(Lost{reason});
    socket->close();
    last_ready = ready;
  }
}

std::unique_ptr<Client> Client::start(Options options, OnEvent on_event, Uniform uniform) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->on_event = std::move(on_event);
  state->uniform = std::move(uniform);
  // The thread holds its own reference to the state, which therefore outlives a destroyed `Client`
  // until `run` returns.
  auto thread = thread::spawn("lwrp", [state] {
    state->run();
    state->finished.store(true);
  });
  if (thread) {
    thread->detach();
  } else {
    // The caller still gets a `Client`: it counts as finished, its status holds the reason, and
    // `send` returns false as no writer is ever stored.
    spdlog::error("{}", thread.error().full());
    state->finished.store(true);
    std::lock_guard lock(state->mutex);
    state->status.last_error = thread.error().full();
  }
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

Client::~Client() { stop(); }

bool Client::finished() const { return state_->finished.load(); }

bool Client::send(std::string_view line) { return state_->send(line); }

Shared Client::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

void Client::stop() {
  // The flag goes up before the mutex is taken. If `run` has stored its writer, it is shut down
  // here; if not, `run` sees the flag right after storing it.
  state_->stop.store(true);
  std::lock_guard lock(state_->mutex);
  if (state_->writer.valid()) state_->writer.shutdown();
}

}  // namespace quorvel::lwrp
