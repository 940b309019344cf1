// The Host header of a request: its form (one per request, an authority),
// and, while access control is off, whether it names this machine. A page
// of any other name that a resolver points at 127.0.0.1 (DNS rebinding)
// would otherwise pass the origin check as a page of this server.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::web {

// The host of a Host value (an authority: a host, then ":" and digits or
// nothing): ASCII case lowered, without the port, the brackets of an IPv6
// literal and a trailing dot. Nothing when the value is no authority.
std::optional<std::string> host_of(std::string_view value);

// Why a request's Host headers are refused 400: none in an HTTP/1.1
// request, more than one, or one that is no authority. Nothing when they
// are fine (an HTTP/1.0 request may carry none).
std::optional<std::string> host_fault(const std::vector<std::string_view>& values, bool http11);

// An IPv4 or IPv6 address text in the one form addresses are compared in
// (IPv4 dotted, an IPv4-mapped IPv6 address as IPv4, IPv6 in its standard
// form, a zone dropped); nothing when the text is no address.
std::optional<std::string> address_form(std::string_view text);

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

// Whether `host` (as `host_of` gives it) names a server bound to `bind` on
// this machine: the bind text itself, "localhost" and names under it, a
// loopback address, or one of the machine's own addresses and names.
bool names_this_machine(std::string_view host, std::string_view bind, Machine& machine);

}  // namespace quorvel::web
