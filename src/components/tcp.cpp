// TCP control's server: the door (allow list, local-only rule, places in
// the admission table), the listener "tcp-ctl" and one session per
// connection on "tcp-peer". What a line means is tcp_lines.cpp's.

#include "components/tcp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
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
#include "components/tcp_lines.hpp"
#include "io/admission.hpp"

namespace quorvel::tcp {

namespace {

using controller::Channel;
using controller::Controller;

constexpr std::string_view kNotListed = "address not in allow list";
constexpr std::string_view kLocalOnly = "no allow list and no token — only this machine may connect";
constexpr std::string_view kDenied = "tcp.denied";
constexpr std::string_view kAuthFailed = "tcp.auth_failed";
// How often the listener writes the sums of refusal minutes that are over.
constexpr std::chrono::seconds kRefusalFlush{1};

// ---- Admission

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

// The places of a server's connections: one table, where those that have
// not signed in with the token and those that have count against bounds of
// their own. Only the listener takes places; connection threads sign in and
// give them back. A connection admitted while no token was set counts as
// signed in from the start but keeps the bounds of those that have not.
constexpr admission::Kind kUnproven = 0;
constexpr admission::Kind kSignedIn = 1;
struct Standing : admission::Token {
  // Open as long as the entry is: a connection's thread gives its place
  // back before it closes the socket.
  int fd = -1;
};
using Places = admission::Table<Standing, admission::Token>;

// What admitting a peer came to: its place's number, or why it has none;
// and the peer address of the connection that gave way to it, with why.
struct Admitted {
  std::optional<admission::Number> number;
  std::string refusal;
  std::optional<std::pair<std::string, std::string>> gave_way;
};

// Takes a place for a peer at `ip` whose socket is `fd` (its number, for
// the moment it has to give way). Without `token_set` the bounds refuse.
// With it, at the bound in all the connection that has waited longest for
// its token, of the address that holds the most such, gives way; there is
// no bound from one address, as a crowded address is the first to give.
Admitted take(Places& places, const Limits& limits, const std::string& ip, int fd, bool token_set) {
  using Stage = admission::Token::Stage;
  const std::string why = fmt::format("too many connections waiting for AUTH ({} at most)", limits.connections);
  admission::Bounds bounds{token_set ? std::numeric_limits<std::size_t>::max() : limits.per_address,
                           limits.connections};
  Standing standing;
  standing.stage = token_set ? Stage::waiting : Stage::open;
  standing.fd = fd;
  // Told under the table's lock, while its descriptor is still its own: its
  // peer reads why if the socket takes the line at once, and its thread
  // finds the stream ended.
  const auto tell = [&why](Places::Entry& victim) {
    const std::string line = fmt::format("ERR 0 DENIED {}\r\n", why);
    (void)::send(victim.standing.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(victim.standing.fd, SHUT_RDWR);
  };
  auto placed = token_set ? places.admit(ip, kUnproven, standing, bounds, admission::BusiestWaiting(), tell)
                          : places.admit(ip, kUnproven, standing, bounds, admission::Nobody(), tell);
  Admitted out;
  out.number = placed.number;
  if (placed.gave_way) out.gave_way.emplace(std::move(placed.gave_way->ip), why);
  if (placed.refused == admission::Bound::per_address) {
    out.refusal = fmt::format("too many connections from this address ({} at most)", limits.per_address);
  } else if (placed.refused == admission::Bound::in_all) {
    out.refusal = fmt::format("too many connections ({} at most)", limits.connections);
  }
  return out;
}

// One taken place, given back with the object (move-only); none for a
// connection run without a server.
class Place {
 public:
  Place() = default;
  Place(std::shared_ptr<Places> places, admission::Number number, const Limits& limits)
      : places_(std::move(places)), number_(number), signed_in_{limits.signed_in_per_address, limits.signed_in} {}
  Place(Place&& other) noexcept
      : places_(std::move(other.places_)), number_(other.number_), signed_in_(other.signed_in_) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (places_) places_->give_back(number_);
  }

  // The connection sent the right token: why it cannot stay (the signed-in
  // bounds are reached, or it gave way meanwhile), or nothing.
  std::optional<std::string> sign_in() {
    using Stage = admission::Token::Stage;
    if (!places_) return std::nullopt;
    const auto entry = places_->entry(number_);
    if (!entry || entry->gone) return std::string("this connection gave way to a newer one");
    if (entry->standing.stage != Stage::waiting) return std::nullopt;
    const auto [moved, full] = places_->move(number_, kSignedIn, signed_in_,
                                             [](Standing& standing) { standing.stage = Stage::signed_in; });
    if (full == admission::Bound::per_address) {
      return fmt::format("too many signed-in connections from this address ({} at most)", signed_in_.per_address);
    }
    if (full == admission::Bound::in_all) {
      return fmt::format("too many signed-in connections ({} at most)", signed_in_.in_all);
    }
    if (!moved) return std::string("this connection gave way to a newer one");
    return std::nullopt;
  }

 private:
  std::shared_ptr<Places> places_;
  admission::Number number_ = 0;
  admission::Bounds signed_in_;  // the bounds of those signed in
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

void run_session(const std::shared_ptr<Controller>& controller, net::Accepted connection, const std::string& ip,
                 std::string token, const std::atomic<bool>& stop, std::chrono::milliseconds auth_window,
                 Place place) {
  net::Socket reader = std::move(connection.socket);
  auto writer = reader.duplicate();
  if (!writer) {
    Place given_back = std::move(place);  // before the socket closes
    return;
  }
  Session(controller, std::move(reader), std::move(*writer), audit::Actor::tcp(ip),
          std::move(token), auth_window, std::move(place))
      .run(stop);
}

}  // namespace

bool allowed(std::string_view ip, const std::vector<std::string>& allow_list) {
  if (allow_list.empty()) return true;
  if (admission::is_loopback(ip)) return true;
  const std::optional<std::string> peer = admission::address_form(ip);
  for (const auto& entry : allow_list) {
    if (entry == "*") return true;
    if (peer && admission::address_form(entry) == peer) return true;
  }
  return false;
}

std::optional<std::string> refusal(std::string_view ip, const std::vector<std::string>& allow_list,
                                   std::string_view token) {
  if (!allowed(ip, allow_list)) return std::string(kNotListed);
  if (allow_list.empty() && token.empty() && !admission::this_machine(ip)) return std::string(kLocalOnly);
  return std::nullopt;
}

void session(const std::shared_ptr<Controller>& controller, net::Accepted connection, std::string token,
             const std::atomic<bool>& stop, std::chrono::milliseconds auth_window) {
  const std::string ip = peer_ip(connection.peer);
  run_session(controller, std::move(connection), ip, std::move(token), stop, auth_window, Place());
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
        auto places = std::make_shared<Places>();
        auto flush_at = std::chrono::steady_clock::now() + kRefusalFlush;
        net::accept_until_stopped(
            listener, *stop, stop::kStep, stop::kStep,
            [&](net::Accepted peer) {
              std::string ip = peer_ip(peer.peer);
              if (limits.peer_seen) ip = limits.peer_seen(ip);
              std::string token = controller->config().auth.tcp_token;
              std::optional<std::string> refused = refusal(ip, allow_list, token);
              Admitted admitted;
              if (!refused) {
                admitted = take(*places, limits, ip, peer.socket.fd(), !token.empty());
                if (const auto& gone = admitted.gave_way) {
                  controller->audit().write_refusal(audit::Actor::tcp(gone->first), gone->first, kDenied,
                                                    gone->second);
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
                  "tcp-peer", [controller, peer = std::move(peer), ip, token = std::move(token), stop,
                               place = Place(places, *admitted.number, limits), window = limits.auth_window]() mutable {
                    run_session(controller, std::move(peer), ip, std::move(token), *stop, window, std::move(place));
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
