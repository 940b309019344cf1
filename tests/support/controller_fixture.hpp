// The controller tests' shared pieces: channels whose three blocks run here,
// documents of them, audit look-ups and a fixture that stops what it made.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "control/controller.hpp"
#include "support/test_util.hpp"

namespace quorvel::controller {
namespace {

const audit::Actor kStartup = audit::Actor::system("startup");
const audit::Actor kAlice = audit::Actor::web("alice");
const audit::Actor kBob = audit::Actor::web("bob");

// NDI outputs are host-wide: names unique to this process.
std::string ndi_unique(const std::string& what, std::uint32_t id) {
  return fmt::format("qv-ctl-{}-{}-{}", ::getpid(), what, id);
}

// A channel whose three blocks can run here: a test-pattern encoder and a
// test-pattern delay, a decoder listening on its own port, SRT on loopback.
config::ChannelConfig runnable(std::uint32_t id) {
  config::ChannelConfig c = config::ChannelConfig::make(id);
  c.ndi.source = "test:320x180@25";
  c.srt.mode = "listener";
  c.srt.host = "127.0.0.1";
  c.srt.port = test::free_udp_port();
  c.srt.latency_ms = 120;
  c.decoder.enabled = true;
  c.decoder.srt.mode = "listener";
  c.decoder.srt.port = test::free_udp_port();
  c.decoder.srt.latency_ms = 120;
  c.decoder.ndi_name = ndi_unique("dec", id);
  c.delay.enabled = true;
  c.delay.source = "test:320x180@25";
  c.delay.depth_s = 2.0;
  c.delay.max_memory_mb = 256;
  c.delay.ndi_name = ndi_unique("delay", id);
  return c;
}

[[maybe_unused]] config::Config document(std::initializer_list<std::uint32_t> ids) {
  config::Config d;
  d.channels.clear();
  for (auto id : ids) d.channels.push_back(runnable(id));
  return d;
}

// Entries of one action, newest first.
[[maybe_unused]] std::vector<audit::Entry> entries(Controller& c, const std::string& action) {
  audit::Query q;
  q.action = action;
  q.limit = 1000;
  std::vector<audit::Entry> out;
  for (auto& e : c.audit().query(q)) {
    if (e.action == action) out.push_back(e);
  }
  return out;
}

class ControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Controller> make(config::Config d, Options options = {}) {
    auto c = Controller::make(std::move(d), dir_ / "quorvel.json", std::move(options));
    made_.push_back(c);
    return c;
  }
  void TearDown() override {
    for (auto& c : made_) c->stop_all(audit::Actor::system("shutdown"));
  }

  test::TempDir dir_;
  std::vector<std::shared_ptr<Controller>> made_;
};

}  // namespace
}  // namespace quorvel::controller
