// The reference clock of encoder channels.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "json.hpp"
#include "result.hpp"

namespace quorvel::clock {

// Which host clock encoder channels stamp and pace on.
enum class Reference {
  monotonic,  // the host's monotonic timer, free-running
  system,     // the system's wall clock, for sites that discipline it
};

const char* name(Reference reference);

// Read from "monotonic" or "system" (exact), or from an object whose one
// member is such a name holding null; written as the name.
result::Status read_json(const json::Value& value, Reference& out);
void write_json(json::Sink& sink, Reference reference);

}  // namespace quorvel::clock
