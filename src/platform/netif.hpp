// This machine's own network addresses and the names its host file gives
// them, as the kernel and the C library list them.
#pragma once

#include <string>
#include <vector>

namespace quorvel::platform {

// The address of every interface that is up: IPv4 dotted, IPv6 in its
// standard text form without a zone. Empty when the kernel tells nothing.
std::vector<std::string> local_addresses();

// One line of the host file: an address (as `local_addresses` writes it)
// and its names, the canonical one first.
struct HostEntry {
  std::string address;
  std::vector<std::string> names;
};

// Every entry of the system's host file (/etc/hosts), in its order.
std::vector<HostEntry> host_file_entries();

}  // namespace quorvel::platform
