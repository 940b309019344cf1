// The machine's name, from the environment, the host name file or the
// kernel; never from a program found on the search path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Where the name may come from, in the order they are tried. Each source
// answers nothing when it is unusable.
struct HostSources {
  // An environment variable's value ("COMPUTERNAME", then "HOSTNAME").
  std::function<std::optional<std::string>(const char* name)> env;
  // The host name file.
  std::string file = "/etc/hostname";
  // The kernel's node name (gethostname).
  std::function<std::optional<std::string>()> system;

  // The real sources of this process.
  static HostSources process();
};

// The first usable of: "COMPUTERNAME", "HOSTNAME", the file, the kernel's
// name; each trimmed of white space and used only when valid UTF-8 and not
// empty; `fallback` when none is (the store writes "unknown", alarms and
// webhooks say "quorvel").
std::string host_name(const HostSources& sources, std::string_view fallback);
std::string host_name(std::string_view fallback);

}  // namespace quorvel::platform
