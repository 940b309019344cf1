#include "web/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/text.hpp"
#include "platform/hostname.hpp"
#include "platform/netif.hpp"
#include "web/route.hpp"

namespace quorvel::web {
namespace {

bool unreserved_or_sub_delim(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A reg-name or IPv4 address: unreserved characters, sub-delims and
// percent-encoded bytes.
bool reg_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (!unreserved_or_sub_delim(s[i])) {
      return false;
    }
  }
  return true;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Read by hand: Boost.URL 1.81's authority parser refuses a name that begins
// like an IPv4 address ("10.0.0.1.nip.io", "192.0.2.7.") and takes user
// information before the host.
std::optional<std::string> host_of(std::string_view value) {
  value = text::trim(value);
  std::string_view host;
  std::string_view rest;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
    const bool literal = !host.empty() && std::all_of(host.begin(), host.end(),
                                                      [](char c) { return c == ':' || unreserved_or_sub_delim(c); });
    if (!literal) return std::nullopt;
  } else {
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    if (!reg_name(host)) return std::nullopt;
  }
  if (!rest.empty() && (rest.front() != ':' || !digits(rest.substr(1)))) return std::nullopt;
  std::string out = text::ascii_lower(host);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::optional<std::string> host_fault(const std::vector<std::string_view>& values, bool http11) {
  if (values.empty()) {
    if (http11) return "Bad request: an HTTP/1.1 request needs a Host header";
    return std::nullopt;
  }
  if (values.size() > 1) return "Bad request: more than one Host header";
  if (!host_of(values.front())) return "Bad request: the Host header is not a host and port";
  return std::nullopt;
}

std::optional<std::string> address_form(std::string_view text) {
  std::string address(text.substr(0, text.find('%')));
  std::array<char, INET6_ADDRSTRLEN> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::optional<std::string>(out.data()) : std::nullopt;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return ::inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::optional<std::string>(out.data()) : std::nullopt;
  }
  return ::inet_ntop(AF_INET6, &v6, out.data(), out.size()) ? std::optional<std::string>(out.data()) : std::nullopt;
}

Machine::Machine(Look look, std::chrono::milliseconds refresh) : look_(std::move(look)), refresh_(refresh) {}

Machine& Machine::this_one() {
  static Machine machine(look_up);
  return machine;
}

Machine::Facts Machine::look_up() {
  Facts facts;
  for (std::string& a : platform::local_addresses()) {
    if (auto form = address_form(a)) facts.addresses.push_back(std::move(*form));
  }
  const auto add_name = [&facts](std::string_view name) {
    std::string lowered = text::ascii_lower(text::trim(name));
    if (lowered.ends_with('.')) lowered.pop_back();
    if (!lowered.empty()) facts.names.push_back(std::move(lowered));
  };
  if (const auto& kernel = platform::HostSources::process().system) {
    if (auto name = kernel()) add_name(*name);
  }
  add_name(platform::host_name(""));
  for (const platform::HostEntry& entry : platform::host_file_entries()) {
    const auto form = address_form(entry.address);
    if (!form) continue;
    const bool ours =
        is_loopback(*form) || std::find(facts.addresses.begin(), facts.addresses.end(), *form) != facts.addresses.end();
    if (!ours) continue;
    for (const std::string& name : entry.names) add_name(name);
  }
  return facts;
}

const Machine::Facts& Machine::facts() {
  const auto now = std::chrono::steady_clock::now();
  if (!looked_ || now - *looked_ >= refresh_) {
    facts_ = look_();
    looked_ = now;
  }
  return facts_;
}

bool Machine::own_address(std::string_view ip) {
  const auto form = address_form(ip);
  if (!form) return false;
  std::lock_guard lock(mutex_);
  const Facts& f = facts();
  return std::find(f.addresses.begin(), f.addresses.end(), *form) != f.addresses.end();
}

bool Machine::own_name(std::string_view host) {
  std::lock_guard lock(mutex_);
  const Facts& f = facts();
  return std::find(f.names.begin(), f.names.end(), host) != f.names.end();
}

bool names_this_machine(std::string_view host, std::string_view bind, Machine& machine) {
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const auto address = address_form(host);
  // The bind text as configured: a name, or an address in any spelling.
  if (text::ascii_lower(text::trim(bind)) == host || (address && address == address_form(text::trim(bind))))
    return true;
  if (address) return is_loopback(*address) || machine.own_address(*address);
  return machine.own_name(host);
}

}  // namespace quorvel::web
