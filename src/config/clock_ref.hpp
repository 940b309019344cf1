// The words of the reference clock setting: which host clock encoder
// channels stamp and pace on. The clock itself is media/clock.
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"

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

// "Monotonic" or "System", for logs.
const char* display_name(Reference reference);

}  // namespace quorvel::clock
