// TCP control: the line protocol that automation systems and operators'
// scripts drive the channels with. One listener thread "tcp-ctl" admits
// peers by the allow list and runs one "tcp-peer" thread per connection;
// each connection authenticates with the shared token when one is set,
// turns every command line into one reply line through the controller's
// operations, and pushes STATUS lines about the channels it subscribed to.
//
// Wire form: UTF-8 lines. Received lines end with LF, surrounding white
// space ignored; every line written ends with CR LF. A line longer than
// kMaxLineBytes without its LF, or bytes that are not UTF-8, end the
// connection; so does a write the peer does not take within kWriteLimit.
//
// With neither an allow list nor `auth.tcp_token`, only peers on this
// machine are served: the open mode of the default document is not open to
// the network.
//
// Each connection costs a thread and two descriptors, so the server holds a
// bounded number of them, in all and from one peer address, and a peer that
// has not sent the right token within kAuthWindow (when one is set) is let
// go. With a token, connections that have not sent it yet and those that
// have are bounded apart: at the bound of the first kind the one that has
// waited longest gives way to the newcomer, so strangers that never send
// the token cannot keep automation out. A peer turned away reads one
// "ERR 0 ..." line first; the audit counts refusals of strangers a few a
// minute per address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "config/audit.hpp"
#include "control/controller.hpp"
#include "io/net.hpp"
#include "media/scte.hpp"

namespace quorvel::tcp {

// The read limit of a connection: its clock for the STATUS push.
inline constexpr std::chrono::milliseconds kReadLimit{250};
// The longest a write to a peer may take.
inline constexpr std::chrono::milliseconds kWriteLimit{2000};
// The longest line accepted without its LF.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Connections held at once that have not proven a token (every connection
// while none is set) in all, and while no token is set from one peer
// address. Automation and scripts use a handful; 64 cost a process with
// the usual limit of 1,024 descriptors an eighth of them.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxPerAddress = 16;
// Connections that have sent the token, in all and from one address: an
// automation host keeps one subscribed connection per channel of a full box
// and room to spare, beside the operators' scripts.
inline constexpr std::size_t kMaxSignedIn = 128;
inline constexpr std::size_t kMaxSignedInPerAddress = 64;
// How long a connection may go without the right token while one is set.
inline constexpr std::chrono::milliseconds kAuthWindow{10'000};

// The bounds of a server; tests lower them.
struct Limits {
  std::size_t connections = kMaxConnections;  // not signed in, in all
  std::size_t per_address = kMaxPerAddress;   // from one address, while no token is set
  std::size_t signed_in = kMaxSignedIn;       // signed in with the token, in all
  std::size_t signed_in_per_address = kMaxSignedInPerAddress;
  std::chrono::milliseconds auth_window = kAuthWindow;
  // How often a port that could not be had is tried again.
  std::chrono::milliseconds rebind_every = net::kRebindEvery;
  // What the server takes a peer's address for (tests stand in another
  // machine); none: the socket's own.
  std::function<std::string(const std::string&)> peer_seen{};
};

// What a connection's STATUS push covers; replaced by every SUBSCRIBE.
struct Subscription {
  enum class Scope : std::uint8_t { none, all, one };
  Scope scope = Scope::none;
  std::uint32_t channel = 0;  // with `one`

  static Subscription all_channels() { return {Scope::all, 0}; }
  static Subscription only(std::uint32_t id) { return {Scope::one, id}; }
  bool covers(std::uint32_t id) const { return scope == Scope::all || (scope == Scope::one && channel == id); }

  bool operator==(const Subscription&) const = default;
};

// One command line to its reply line (without the CR LF), on behalf of the
// connection's actor; SUBSCRIBE replaces `subscription`. A CR or LF inside
// a text the reply carries becomes a space.
std::string handle(controller::Controller& controller, const audit::Actor& actor, std::string_view line,
                   Subscription& subscription);

// The one-word state of a channel's delay: "NOCHAN", "STOPPED", "ROLLOUT",
// else the delay's state text up to its decoration, upper-cased, spaces as
// "_" ("LIVE", "DELAYED", "ROLLING_OUT").
std::string state_word(const controller::Controller& controller, std::uint32_t channel);
// The word of a running delay's state text.
std::string state_word_of(std::string_view state_text);

// A controller error as a reply: "ERR {channel} LOCKED {why}" for a text
// beginning "LOCKED:", every leading "LOCKED: " removed; otherwise
// "ERR {channel} INVALID_STATE {message}".
std::string err_line(std::uint32_t channel, std::string_view message);

// The cue a CUE command asks for, from the words after the channel: kind
// (OUT, OUTNOW, IN, INNOW, CANCEL; OUT when absent), seconds (0..6553, 30
// when absent) and event number (1 when absent or not a number). The error
// is the BADARG reply's text after the channel.
result::Result<scte::SpliceRequest> cue_request(std::span<const std::string_view> args);

// Whether a peer address passes the allow list: an empty list, a loopback
// peer (`admission::is_loopback`), "*", or an entry naming the same address
// (both in `admission::address_form`, so "::ffff:10.0.0.5" is "10.0.0.5");
// entries that are not addresses never match.
bool allowed(std::string_view ip, const std::vector<std::string>& allow_list);
// Why a peer is turned away at the door ("address not in allow list", or
// the local-only text while neither an allow list nor a token is set and
// the peer is not `admission::this_machine`), or
// nothing when it is served.
std::optional<std::string> refusal(std::string_view ip, const std::vector<std::string>& allow_list,
                                   std::string_view token);

// The running server.
struct Server {
  std::string address;  // "{bind}:{port}", the port the listener got
  bool listening = false;   // false: the port is not had yet ("tcp-ctl" waits for it)
  bool local_only = false;  // no allow list and no token when it started
  std::thread listener;     // "tcp-ctl"; start-up detaches it
};

// Binds the listener on `bind`:`port` (a host name or an address literal;
// the first resolved address that binds) and starts "tcp-ctl". A port that
// cannot be had (another program holds it) is logged once as a warning,
// "tcp control: bind {bind}:{port}: {reason} — trying again every N s", and
// "tcp-ctl" tries again every `limits.rebind_every` until it binds, logging
// "tcp control: {bind}:{port} — listening, the port is free now". An error
// only when the thread cannot start. The listener and its connections end
// once `stop` is raised (start-up never raises it). Past the allow list, a peer finds no place when
// `limits` are reached: "ERR 0 DENIED too many connections (N at most)",
// or "... from this address (N at most)". While a token is set, a newcomer
// at the bound in all takes the place of the connection that has waited
// longest for its token among those of the address with the most of them
// waiting, which reads "ERR 0 DENIED too many connections waiting for AUTH
// (N at most)"; and a connection whose AUTH finds the signed-in bounds
// reached reads "ERR 0 DENIED too many signed-in connections (N at most)"
// (or "... from this address") instead of "OK 0 AUTH".
result::Result<Server> start(std::shared_ptr<controller::Controller> controller, std::string_view bind,
                             std::uint16_t port, std::vector<std::string> allow_list,
                             std::shared_ptr<const std::atomic<bool>> stop, Limits limits = {});

// Runs one admitted connection to its end on the calling thread. `token`
// is `auth.tcp_token` as it was when the connection was admitted; with a
// token, a connection that has not sent it within `auth_window` reads
// "ERR 0 AUTH no AUTH within S s" and is closed.
void session(const std::shared_ptr<controller::Controller>& controller, net::Accepted connection, std::string token,
             const std::atomic<bool>& stop, std::chrono::milliseconds auth_window = kAuthWindow);

}  // namespace quorvel::tcp
