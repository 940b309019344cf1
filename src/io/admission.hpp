// The front door every listener shares: the one form addresses are compared
// in, the one rule for "is this caller this machine?", the machine's own
// addresses and names, and the table of places a listener keeps for its
// callers. Bookkeeping only: no sockets, no descriptors, no threads. Each
// listener keeps its own bounds and its own words for a refusal.
//
// A table holds entries in admission order, each with its peer address,
// the kind of bound it counts against and the listener's own standing
// data. At a bound a rank picks who gives way to a newcomer, or nobody (the
// newcomer is refused). What gives way is acted on under the table's lock,
// by a callback of the listener's, so that whatever the entry stands for is
// still its own while it is told; the entry stays, uncounted, until its
// holder gives it back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::admission {

// ---- Addresses

// An IPv4 or IPv6 address text in the one form addresses are compared in
// (IPv4 dotted, an IPv4-mapped IPv6 address as IPv4, IPv6 in its standard
// form, a zone dropped); nothing when the text is no address.
std::optional<std::string> address_form(std::string_view text);

// A loopback address: 127.0.0.0/8, ::1 or an IPv4-mapped 127.x.y.z.
bool is_loopback(std::string_view ip);

// Whether a caller at `ip` is this machine, for a listener that serves only
// this machine: a loopback address only. The machine's other addresses are
// reachable from the network and a caller seen there may be anyone.
bool this_machine(std::string_view ip);

// This machine's addresses and names, looked up again once the last look is
// older than `refresh` (interfaces come and go).
class Machine {
 public:
  struct Facts {
    std::vector<std::string> addresses;  // as `address_form` writes them
    std::vector<std::string> names;      // ASCII case lowered
  };
  using Look = std::function<Facts()>;

  explicit Machine(Look look, std::chrono::milliseconds refresh = std::chrono::seconds(5));

  // The real machine: its interfaces' addresses; its host name and the
  // names the host file gives its loopback and own addresses.
  static Machine& this_one();
  static Facts look_up();

  bool own_address(std::string_view ip);
  bool own_name(std::string_view host);

 private:
  const Facts& facts();  // under `mutex_`

  Look look_;
  std::chrono::milliseconds refresh_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> looked_;
  Facts facts_;
};

// ---- Places

using Clock = std::chrono::steady_clock;
// An entry's number: the order of admission.
using Number = std::uint64_t;
// Which bounds an entry counts against (a listener's own small numbers).
using Kind = std::uint8_t;

struct Bounds {
  std::size_t per_address = std::numeric_limits<std::size_t>::max();
  std::size_t in_all = std::numeric_limits<std::size_t>::max();
};

// The bound a newcomer found reached, when nobody gave way.
enum class Bound : std::uint8_t { none, per_address, in_all };

// What a table shed to keep its bounds, counted between two takes.
inline constexpr std::size_t kShedAddresses = 256;  // addresses counted one by one
struct Shed {
  std::size_t slow = 0;                           // closed by its listener for coming too slowly
  std::size_t gave_way = 0;                       // gave way to a newcomer
  std::size_t refused = 0;                        // a newcomer with every place kept
  std::map<std::string, std::size_t> by_address;  // the first kShedAddresses addresses
  Clock::time_point began{};                      // the first of them
  std::size_t total() const { return slow + gave_way + refused; }
};
enum class ShedKind : std::uint8_t { slow, gave_way, refused };
// Counts one shed connection of `ip` at `now`.
void count_shed(Shed& shed, ShedKind kind, const std::string& ip, Clock::time_point now);

// One entry a rank may choose, in admission order.
template <class Standing>
struct Candidate {
  Number number;
  std::string_view ip;
  const Standing* standing;
};

// ---- Ranks: who gives way first

// The web's standing of a connection.
struct Http {
  enum class Stage : std::uint8_t {
    fresh,    // accepted; its first request not begun
    kept,     // kept alive after a reply; its next request not begun
    request,  // a request's header or body arriving
    serving,  // a whole request in: handled, its reply (or stream) under way
  };
  Stage stage = Stage::fresh;
  // When the stage began: for a request, when the connection opened (the
  // first) or its first byte came (a later one); while writing, when the
  // write began.
  Clock::time_point since = Clock::now();
  std::size_t received = 0;  // bytes of the request under way
  bool writing = false;      // serving: a write of the reply under way
};

// A rank is fed the entries that may give way, in admission order
// (`consider`), and then names the one that gives way, or nobody (`chosen`).

// Of the connections with a request unfinished or not begun since they
// opened, and those whose client has left a write of the reply waiting
// longer than `write_stall`, the one furthest behind (for a request its
// time since it began less a second for every `min_rate` bytes it has
// sent; for a write the time it has waited); else the kept-alive one that
// has waited longest for its next request; else nobody. Connections served
// as they should be never give way.
class FurthestBehind {
 public:
  FurthestBehind(Clock::time_point now, std::size_t min_rate, Clock::duration write_stall);
  void consider(const Candidate<Http>& candidate);
  std::optional<Number> chosen() const { return behind_ ? behind_ : kept_; }

 private:
  Clock::time_point now_;
  double rate_;
  double stall_s_;
  std::optional<Number> behind_, kept_;
  double most_behind_ = 0;
  Clock::time_point kept_since_{};
};

// TCP control's standing of a connection: admitted while no token was set
// (`open`), waiting for its token, or signed in with it.
struct Token {
  enum class Stage : std::uint8_t { open, waiting, signed_in };
  Stage stage = Stage::waiting;
};

// Of the connections waiting for their token, the one that has waited
// longest of the address holding the most such; of equal addresses, the
// one whose first waiter came first. Nobody when none waits.
class BusiestWaiting {
 public:
  void consider(const Candidate<Token>& candidate);
  std::optional<Number> chosen() const;

 private:
  // By address: how many wait, and the first of them (the longest waiting).
  std::map<std::string_view, std::pair<std::size_t, Number>> waiting_;
};

// A full table refuses: nobody gives way (and nobody is looked at).
struct Nobody {
  template <class C>
  void consider(const C&) {}
  std::optional<Number> chosen() const { return std::nullopt; }
};

// What `rank` chooses of `candidates`.
template <class R, class C>
std::optional<Number> choose(R rank, std::span<const C> candidates) {
  for (const C& c : candidates) rank.consider(c);
  return rank.chosen();
}

// ---- The table

// `Standing` is the listener's own data of an entry; a rank reads it as
// `Ranked` (a base of it, or itself).
template <class Standing, class Ranked = Standing>
class Table {
 public:
  struct Entry {
    std::string ip;
    Kind kind = 0;
    Standing standing;
    bool gone = false;  // gave way: counted no more, until given back
  };
  // Run under the table's lock on the entry that gives way, before it is
  // counted no more.
  using GiveWay = std::function<void(Entry&)>;

  struct Admission {
    std::optional<Number> number;    // the newcomer's place
    Bound refused = Bound::none;     // without a place: the bound reached
    std::optional<Entry> gave_way;   // what gave way to it (a copy)
  };

  // A place for a newcomer of `ip` counted as `kind` within `bounds`
  // (those of its kind): at a bound (the address's first) `rank` is fed the
  // entries still counted, of that address or of all and of every kind, and
  // chooses who gives way.
  template <class Rank = Nobody>
  Admission admit(const std::string& ip, Kind kind, Standing standing, Bounds bounds, Rank rank = {},
                  const GiveWay& give_way = {}) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    Admission out;
    if (const Bound full = reached(ip, kind, bounds); full != Bound::none) {
      std::optional<Number> victim;
      if constexpr (!std::is_same_v<Rank, Nobody>) {
        for (const auto& [n, e] : entries_) {
          if (e.gone || (full == Bound::per_address && e.ip != ip)) continue;
          rank.consider(Candidate<Ranked>{n, e.ip, static_cast<const Ranked*>(&e.standing)});
        }
        victim = rank.chosen();
      }
      const auto it = victim ? locate(*victim) : entries_.end();
      if (it == entries_.end()) {
        count_shed(shed_, ShedKind::refused, ip, now);
        out.refused = full;
        return out;
      }
      if (give_way) give_way(it->second);
      forget(it->second);
      count_shed(shed_, ShedKind::gave_way, it->second.ip, now);
      out.gave_way = it->second;
    }
    out.number = next_++;
    entries_.emplace_back(*out.number, Entry{ip, kind, std::move(standing), false});
    index_.emplace(*out.number, std::prev(entries_.end()));
    recount(entries_.back().second, +1);
    return out;
  }

  // Moves entry `number` to `kind`, within `bounds` (of that kind), and
  // runs `f` on its standing under the same lock: true, or false with the
  // bound reached (Bound::none: it gave way meanwhile or is not there).
  template <class F>
  std::pair<bool, Bound> move(Number number, Kind kind, Bounds bounds, F&& f) {
    std::lock_guard lock(mutex_);
    const auto it = locate(number);
    if (it == entries_.end() || it->second.gone) return {false, Bound::none};
    if (it->second.kind == kind) {
      f(it->second.standing);
      return {true, Bound::none};
    }
    if (const Bound full = reached(it->second.ip, kind, bounds); full != Bound::none) return {false, full};
    recount(it->second, -1);
    it->second.kind = kind;
    recount(it->second, +1);
    f(it->second.standing);
    return {true, Bound::none};
  }

  // Runs `f` on entry `number`'s standing under the lock (also once it
  // gave way); false when it is not there.
  template <class F>
  bool update(Number number, F&& f) {
    std::lock_guard lock(mutex_);
    const auto it = locate(number);
    if (it == entries_.end()) return false;
    f(it->second.standing);
    return true;
  }

  // A copy of entry `number`, or nothing.
  std::optional<Entry> entry(Number number) const {
    std::lock_guard lock(mutex_);
    const auto it = locate(number);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Gives the place back (the entry goes, counted or gone).
  void give_back(Number number) {
    std::lock_guard lock(mutex_);
    const auto it = locate(number);
    if (it == entries_.end()) return;
    if (!it->second.gone) forget(it->second);
    index_.erase(number);
    entries_.erase(it);
  }

  // Entries of `kind` still counted, from `ip` or in all.
  std::size_t held(Kind kind, const std::string* ip = nullptr) const {
    std::lock_guard lock(mutex_);
    return count(kind, ip);
  }

  // A connection its listener closed for coming too slowly.
  void too_slow(const std::string& ip) {
    std::lock_guard lock(mutex_);
    count_shed(shed_, ShedKind::slow, ip, Clock::now());
  }

  // What was shed since the last call.
  Shed take_shed() {
    std::lock_guard lock(mutex_);
    return std::exchange(shed_, Shed{});
  }

 private:
  // Under the lock.
  std::size_t count(Kind kind, const std::string* ip) const {
    if (ip == nullptr) {
      const auto it = in_all_.find(kind);
      return it == in_all_.end() ? 0 : it->second;
    }
    const auto of_kind = per_address_.find(kind);
    if (of_kind == per_address_.end()) return 0;
    const auto it = of_kind->second.find(*ip);
    return it == of_kind->second.end() ? 0 : it->second;
  }

  Bound reached(const std::string& ip, Kind kind, Bounds bounds) const {
    if (count(kind, &ip) >= bounds.per_address) return Bound::per_address;
    if (count(kind, nullptr) >= bounds.in_all) return Bound::in_all;
    return Bound::none;
  }

  // Counts an entry in (+1) or out (-1) of its kind's counts.
  void recount(const Entry& e, int delta) {
    if (delta > 0) {
      ++in_all_[e.kind];
      ++per_address_[e.kind][e.ip];
      return;
    }
    const auto down = [](auto& counts, auto it) {
      if (it != counts.end() && --it->second == 0) counts.erase(it);
    };
    down(in_all_, in_all_.find(e.kind));
    if (auto of_kind = per_address_.find(e.kind); of_kind != per_address_.end()) {
      down(of_kind->second, of_kind->second.find(e.ip));
    }
  }

  void forget(Entry& e) {
    recount(e, -1);
    e.gone = true;
  }

  // Entries in admission order, walked whole at every bound, and an index
  // by number for the calls of one entry.
  using Entries = std::list<std::pair<const Number, Entry>>;
  typename Entries::iterator locate(Number number) {
    const auto at = index_.find(number);
    return at == index_.end() ? entries_.end() : at->second;
  }
  typename Entries::const_iterator locate(Number number) const {
    const auto at = index_.find(number);
    return at == index_.end() ? entries_.cend() : typename Entries::const_iterator(at->second);
  }

  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<Number, typename Entries::iterator> index_;
  std::map<Kind, std::size_t> in_all_;
  std::map<Kind, std::map<std::string, std::size_t, std::less<>>> per_address_;
  Number next_ = 0;
  Shed shed_;
};

}  // namespace quorvel::admission
