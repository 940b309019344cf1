// A data hub for the delay's tests: no threads (the data section is off),
// and route 0 carries the messages of receiver "rx" through the delay of
// channel 1.
#pragma once

#include <memory>

#include "config/config_notify.hpp"
#include "io/data.hpp"

namespace quorvel::test {

inline std::shared_ptr<data::DataHub> hub_with_delayed_route() {
  config::DataConfig cfg;
  config::DataReceiverCfg rx;
  rx.name = "rx";
  cfg.receivers.push_back(rx);
  cfg.routes.push_back(config::DataRouteCfg{"r0", "rx", 1, true, {}, true});
  return data::DataHub::start(cfg);
}

}  // namespace quorvel::test
