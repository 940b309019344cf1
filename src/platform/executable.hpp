// The running program's own file, as the kernel names it.
#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

// The absolute path of the running executable; nothing when the kernel
// does not tell it.
std::optional<std::string> executable_path();

}  // namespace quorvel::platform
