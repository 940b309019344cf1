// Hands a folder or an address to the desktop's opener (xdg-open): run
// without a shell, the target one argument, not waited for; a reaper thread
// collects the process so that none is left as a zombie.
#pragma once

#include <string>

#include "base/result.hpp"

namespace quorvel::opener {

// Starts `program` with `target` as its one argument. The target must be an
// absolute path or an address, so that it can never read as an option.
// Errors: "open: {target}: not an absolute path or an address" and
// "open: {program}: {system error}".
result::Status open_with(const std::string& program, const std::string& target);

// `open_with("xdg-open", target)`.
result::Status open(const std::string& target);

}  // namespace quorvel::opener
