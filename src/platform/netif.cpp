/*
 * Turns two C library walks, one over the network interfaces and one over the host database, into
 * plain vectors of text. Both pass their addresses through one formatter, which gives an empty
 * string for what it cannot write, and both leave such entries out.
 */
#include "platform/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <mutex>

namespace quorvel::platform {
namespace {

// The text of an IPv4 or IPv6 address; empty for another family.
std::string address_text(int family, const void* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if ((family != AF_INET && family != AF_INET6) ||
      ::inet_ntop(family, address, text.data(), static_cast<socklen_t>(text.size())) == nullptr) {
    return {};
  }
  return text.data();
}

}  // namespace

std::vector<std::string> local_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    std::string text;
    if (i->ifa_addr->sa_family == AF_INET) {
      // The address sits at a different place in each family's structure, so the cast has to
      // follow sa_family.
      text = address_text(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      text = address_text(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    }
    if (!text.empty()) out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<HostEntry> host_file_entries() {
  // The host database's walk keeps one position per process.
  static std::mutex walking;
  std::lock_guard lock(walking);
  std::vector<HostEntry> out;
  ::sethostent(0);
  hostent entry{};
  // The names and addresses of an entry point into this buffer, which the next call reuses, so
  // they are copied out within the loop.
  std::array<char, 8192> scratch{};
  hostent* found = nullptr;
  int fault = 0;
  while (::gethostent_r(&entry, scratch.data(), scratch.size(), &found, &fault) == 0 && found != nullptr) {
    std::vector<std::string> names;
    if (found->h_name != nullptr) names.emplace_back(found->h_name);
    for (char** alias = found->h_aliases; alias != nullptr && *alias != nullptr; ++alias) names.emplace_back(*alias);
    for (char** a = found->h_addr_list; a != nullptr && *a != nullptr; ++a) {
      std::string address = address_text(found->h_addrtype, *a);
      // The names are copied, not moved, because an entry with several addresses gives one
      // HostEntry for each.
      if (!address.empty()) out.push_back(HostEntry{std::move(address), names});
    }
  }
  ::endhostent();
  return out;
}

}  // namespace quorvel::platform
