// The Host header of a request: its form (one per request, an authority),
// and, while access control is off, whether it names this machine. A page
// of any other name that a resolver points at 127.0.0.1 (DNS rebinding)
// would otherwise pass the origin check as a page of this server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/admission.hpp"

namespace quorvel::web {

// The host of a Host value (an authority: a host, then ":" and digits or
// nothing): ASCII case lowered, without the port, the brackets of an IPv6
// literal and a trailing dot. Nothing when the value is no authority.
std::optional<std::string> host_of(std::string_view value);

// Why a request's Host headers are refused 400: none in an HTTP/1.1
// request, more than one, or one that is no authority. Nothing when they
// are fine (an HTTP/1.0 request may carry none).
std::optional<std::string> host_fault(const std::vector<std::string_view>& values, bool http11);

// Whether `host` (as `host_of` gives it) names a server bound to `bind` on
// this machine: the bind text itself, "localhost" and names under it, a
// loopback address, or one of the machine's own addresses and names.
bool names_this_machine(std::string_view host, std::string_view bind, admission::Machine& machine);

}  // namespace quorvel::web
