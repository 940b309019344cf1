/*
 * Reads Host header values and tells whether the name in them belongs to this machine. `host_of`
 * does the parsing: it cuts the value into host and port, checks both, and returns the host in one
 * normal form. `host_fault` uses it only as a test of form, while `names_this_machine` expects its
 * result as input, because it compares names exactly.
 */
#include "web/host.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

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
      // Both hex digits have to be inside the text: "%41" passes with i at 0, "%4" fails.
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

// True for an empty text, so "panel:" with no port number is accepted.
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
    // Checks characters only, not that the brackets hold a real address. "[::1]:8080" leaves "::1"
    // as host and ":8080" as rest.
    const bool literal = !host.empty() && std::all_of(host.begin(), host.end(),
                                                      [](char c) { return c == ':' || unreserved_or_sub_delim(c); });
    if (!literal) return std::nullopt;
  } else {
    // Cuts at the first colon, so an IPv6 address without brackets fails: "::1" gives an empty
    // host and the rest "::1", whose tail ":1" is not all digits.
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    // An empty host passes here and is returned as an empty string; `names_this_machine` turns it
    // down. User information fails, as "@" is not in the set.
    if (!reg_name(host)) return std::nullopt;
  }
  if (!rest.empty() && (rest.front() != ':' || !digits(rest.substr(1)))) return std::nullopt;
  std::string out = text::ascii_lower(host);
  // Only one dot goes: "panel." and "panel" name the same host.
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

bool names_this_machine(std::string_view host, std::string_view bind, admission::Machine& machine) {
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // Empty when the host is a name. Comparing in this form lets two spellings of one address match.
  const auto address = admission::address_form(host);
  // The bind text as configured: a name, or an address in any spelling.
  if (text::ascii_lower(text::trim(bind)) == host || (address && address == admission::address_form(text::trim(bind))))
    return true;
  // An address is settled here and is never looked up as a name.
  if (address) return admission::is_loopback(*address) || machine.own_address(*address);
  return machine.own_name(host);
}

}  // namespace quorvel::web
