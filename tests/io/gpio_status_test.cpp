/*
 * Checks the shared GPIO status cell: what a writer stores under the cell's mutex comes back equal
 * from status(), and to_value turns that copy into JSON. The cell outlives a single test, so the
 * second test puts the empty Status back before it ends.
 */
#include "io/gpio_status.hpp"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::gpio {
namespace {

TEST(GpioStatus, EmptyUntilTheBridgeWritesIt) {
  EXPECT_EQ(status(), Status{});
  // Comparing the whole compact text pins the name, type and sorted place of every key, so an
  // added or renamed field fails here.
  EXPECT_EQ(json::to_text(to_value(status()), json::Layout::compact),
            "{\"caps\":\"\",\"commands\":0,\"connected\":false,\"connects\":0,\"device\":\"\",\"enabled\":false,"
            "\"host\":\"\",\"inputs\":0,\"lamp_writes\":0,\"last_command\":\"\",\"last_error\":\"\",\"outputs\":0,"
            "\"pins\":[],\"reconnects\":0,\"refused\":0}");
}

TEST(GpioStatus, ReadersSeeOnePassWhole) {
  Status pass;
  pass.enabled = true;
  pass.connected = true;
  pass.host = "10.0.0.20:93";
  pass.inputs = 2;
  pass.outputs = 2;
  pass.pins = {{"GPI", 1, "hlllh"}, {"GPI", 3, "lllll"}, {"GPO", 2, "hhhhh"}};
  {
    std::lock_guard lock(status_cell().mutex);
    status_cell().stats = pass;
  }
  EXPECT_EQ(status(), pass);
  const auto doc = to_value(status());
  EXPECT_EQ(json::to_text(doc["pins"][0], json::Layout::compact), R"({"kind":"GPI","port":1,"state":"hlllh"})");
  EXPECT_EQ(doc["host"], "10.0.0.20:93");

  // The supervisor puts back the empty form.
  {
    std::lock_guard lock(status_cell().mutex);
    status_cell().stats = Status{};
  }
  EXPECT_EQ(status(), Status{});
}

}  // namespace
}  // namespace quorvel::gpio
