// The GPIO bridge's status: one record for the whole process through which
// the bridge tells every reader how its Livewire link and its rows are
// doing. The bridge's pass replaces it whole under its mutex; readers take
// copies. Empty until the bridge first writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/status.hpp"

namespace quorvel::gpio {

// One port the node reported.
struct PinRow {
  std::string kind;  // "GPI" or "GPO"
  std::uint16_t port = 0;  // from 1
  std::string state;  // the five pins as the wire shows them, pin 0 first ("hlllh")

  bool operator==(const PinRow&) const = default;
};

// The bridge's view, as of its last pass. The empty form (a new record):
// both flags false, every text empty, every count 0, no pins.
struct Status {
  bool enabled = false;    // the bridge runs with GPIO enabled
  bool connected = false;  // the LWRP session is up
  std::string device;      // gpio.device of the running settings
  std::string host;        // "{host}:{port}"
  std::string caps;        // the node's capabilities in one line; empty until known
  std::string last_error;
  std::uint64_t connects = 0;    // of the current client
  std::uint64_t reconnects = 0;  // of the current client
  std::uint64_t commands = 0;    // control actions accepted since the run began
  std::uint64_t refused = 0;     // control actions refused since the run began
  std::uint64_t lamp_writes = 0;  // lamp pin writes queued since the run began
  std::string last_command;  // "{label} → {action}" of the last action, refused or not
  std::uint64_t inputs = 0;  // enabled control rows
  std::uint64_t outputs = 0;  // enabled lamp rows
  std::vector<PinRow> pins;  // GPI before GPO, ports ascending

  bool operator==(const Status&) const = default;
};

const record::Table<PinRow>& record_table(const PinRow*);
const record::Table<Status>& record_table(const Status*);
// Members in key order.
json::Value to_value(const Status& status);

// The process's one record and its mutex (the bridge writes `stats`
// under it).
status::Cell<Status>& status_cell();
// A copy taken under the mutex.
Status status();

}  // namespace quorvel::gpio
