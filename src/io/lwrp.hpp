// The Livewire Routing Protocol client: one TCP connection to a GPIO node's
// routing port. It logs in, asks for the node's version and capabilities,
// subscribes to every GPI and GPO port, hands each port report to its
// caller as an event and writes pin commands; a lost session is retried,
// each wait doubling with some jitter, until the client is stopped. One thread "lwrp" per client.
// It knows nothing of channels, actions or lamps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "io/net.hpp"

namespace quorvel::lwrp {

// The longest line a node may send, in bytes without its LF.
inline constexpr std::size_t kMaxLine = 65536;
// The longest wait of one read: bounds how late a stop, a keep-alive or a
// dead socket is noticed.
inline constexpr std::chrono::milliseconds kReadWait{250};
// How often a reconnect wait looks at the stop flag.
inline constexpr std::chrono::milliseconds kRetryStep{50};
// A bounded write of one command line.
inline constexpr std::chrono::milliseconds kWriteWait{2000};

struct Options {
  std::string host;
  std::string password;  // empty: log in without one
  double keepalive_s = 30.0;  // at least 1 s is used
  double connect_timeout_s = 5.0;  // at least 0.5 s is used
  std::uint64_t retry_base_ms = 1000;
  std::uint64_t retry_max_ms = 60000;
  std::uint32_t login_retries = 3;  // LOGIN attempts after a refusal
  std::uint16_t port = 93;
};

// What the node answered to VER.
struct Caps {
  std::string lwrp;  // protocol version
  std::string devn;  // device name
  std::string sysv;  // system version
  std::uint32_t nsrc = 0, ndst = 0, ngpi = 0, ngpo = 0;

  // "Fake Node (LWRP 1.4.3, 2.0) — 2 GPI / 2 GPO"; "device" and "?" stand
  // for an empty name and version. The node's control characters come out
  // escaped ("\x1b"), since the text goes to the log and the status.
  std::string describe() const;

  bool operator==(const Caps&) const = default;
};

enum class PinKind { gpi, gpo };
// "GPI" or "GPO".
std::string_view word(PinKind kind);

// The five pins of one port; bit i is pin i (pin 0 leftmost on the wire).
struct PortState {
  std::uint8_t levels = 0;   // high pins
  std::uint8_t changed = 0;  // pins whose character came in upper case

  bool high(unsigned pin) const { return pin < 5 && (levels >> pin & 1) != 0; }
  bool marked(unsigned pin) const { return pin < 5 && (changed >> pin & 1) != 0; }
  // "hLlHh": h high, l low, upper case where marked changed.
  std::string to_wire() const;

  bool operator==(const PortState&) const = default;
};

// The LWRP session came up: the first VER answer of a connection.
struct Connected {
  Caps caps;
};
// A valid GPI or GPO line.
struct PinReport {
  PinKind kind = PinKind::gpi;
  std::uint16_t port = 0;
  PortState state;
};
// A connection ended for any reason but a stop.
struct Lost {
  std::string reason;
};
using Event = std::variant<Connected, PinReport, Lost>;

// The client's shared state as readers get it (without the socket).
struct Shared {
  std::string last_error;  // of the last failure or connection end; emptied at each connect
  std::optional<Caps> caps;  // the last VER answer
  std::uint64_t connects = 0;
  std::uint64_t reconnects = 0;  // connects after the first
  double retry_in_s = 0.0;  // the latest reconnect delay; 0 once ready
  bool connected = false;  // from the first VER answer until the connection ends
  bool login_refused = false;  // the node refused every LOGIN attempt
};

// The number of the leading ASCII digits; 0 without any or beyond 32 bits.
std::uint32_t parse_count(std::string_view text);

// The key:value pairs of a VER answer (the text after "VER").
Caps parse_caps(std::string_view pairs);

// A "GPI n hlHLh" or "GPO n ..." line as a pin report, or none when it
// breaks the form (port 1..65535, five pin characters).
std::optional<PinReport> parse_port_line(std::string_view line);

// The wait before reconnect attempt `n` (from 1) with the random factor
// drawn from [0.8, 1.2) as `u` in [0, 1).
std::chrono::milliseconds backoff(const Options& options, std::uint32_t n, double u);

// A uniform draw from [0, 1): the back-off's jitter.
using Uniform = std::function<double()>;
// A seeded standard generator.
Uniform seeded_uniform();

namespace cmd {
// "xxhxx": x everywhere but at `pin`, h or l there; all x from pin 5 on.
std::string pin_mask(unsigned pin, bool high);
// "GPI 3 xxhxx".
std::string set_pin(PinKind kind, std::uint16_t port, unsigned pin, bool high);
}  // namespace cmd

class Client {
 public:
  using OnEvent = std::function<void(Event)>;

  // Spawns the detached "lwrp" thread and returns at once; the first
  // attempt is made at once. Events arrive on that thread, in line order.
  static std::unique_ptr<Client> start(Options options, OnEvent on_event, Uniform uniform = seeded_uniform());

  // Stops the thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes one command line to the live connection: false without one or
  // when the write fails (the reading side notices a dead socket).
  bool send(std::string_view line);
  Shared status() const;
  // Raises the stop flag and shuts the socket down so that a read returns.
  // The thread ends within about 50 ms in a reconnect wait, at its next
  // read otherwise; a stop delivers no event.
  void stop();
  // The thread has ended (after a stop).
  bool finished() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::lwrp
