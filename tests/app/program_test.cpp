// The quorvel program as a user runs it: headless on the bundled demo
// configuration, probed by ffprobe over SRT and stopped with ctrl-c.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "config/config.hpp"
#include "io/net.hpp"
#include "support/test_util.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The demo configuration with a port the OS just handed out and an NDI
// output name of this process's own.
std::uint16_t write_demo(const std::string& path) {
  auto demo = nlohmann::json::parse(*files::read_all(QUORVEL_DEMO_CONFIG));
  const std::uint16_t port = test::free_udp_port();
  demo["channels"][0]["srt"]["port"] = port;
  demo["channels"][0]["delay"]["ndi_name"] = fmt::format("qv-program-{}-delay", ::getpid());
  demo["web"]["port"] = test::free_tcp_port();
  EXPECT_TRUE(files::write_atomic(path, demo.dump(2)));
  return port;
}

std::string log_text(const test::TempDir& dir) {
  auto text = files::read_all(dir / "logs/quorvel.log");
  return text ? *text : std::string();
}

// Stops the program as ctrl-c does; its exit code, -1 when it did not end
// within `limit`.
int interrupt(test::Child& child, std::chrono::milliseconds limit) {
  ::kill(child.pid(), SIGINT);
  return child.wait_for(limit);
}

TEST(Program, HeadlessDemoServesH264AacAndScteOverSrtAndStopsOnCtrlC) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  const std::uint16_t port = write_demo(config);
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);  // the build's stand-in runtime
  test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", config});
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(port); }, 20s)) << log_text(dir);

  const std::string probe = test::run(fmt::format(
      "timeout 30 ffprobe -v error -show_programs -of json 'srt://127.0.0.1:{}?mode=caller&latency=200000'", port));
  const auto doc = nlohmann::json::parse(probe.empty() ? std::string("{}") : probe);
  ASSERT_TRUE(doc.contains("programs") && doc["programs"].size() == 1) << probe;
  std::set<std::string> codecs;
  for (const auto& s : doc["programs"][0]["streams"]) codecs.insert(s.value("codec_name", ""));
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac", "scte_35"})) << probe;

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(interrupt(quorvel, 10s), 0);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("stopped %.2f s after ctrl-c\n", took);

  const std::string log = log_text(dir);
  EXPECT_NE(log.find("quorvel 0.11.0 headless — config " + config), std::string::npos) << log;
  EXPECT_NE(log.find("audit: ch1 system shutdown encoder.stop"), std::string::npos) << log;
  EXPECT_NE(log.find("audit: ch1 system shutdown delay.stop — shutdown"), std::string::npos) << log;
}

// The defaults serve the web on every address: where the system allows it,
// the program runs in a network of its own, which has loopback alone.
std::vector<std::string> in_own_network(std::vector<std::string> args) {
  int code = -1;
  test::run("unshare -rn true", &code);
  if (code == 0) args.insert(args.begin(), {"unshare", "-rn"});
  return args;
}

TEST(Program, AConfigurationWithASyntaxErrorStartsOnDefaultsAndIsKeptAside) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  ASSERT_TRUE(files::write_atomic(config, "{\"channels\": [ {\"id\": 1,, ]"));
  test::Child quorvel(in_own_network({QUORVEL_BINARY, "--headless", "--config", config}));
  ASSERT_TRUE(test::eventually([&] { return log_text(dir).find("channels: 1 configured") != std::string::npos; }, 20s));
  const std::string log = log_text(dir);
  EXPECT_NE(log.find("ERROR config: " + config + " cannot be loaded ("), std::string::npos) << log;
  std::size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("quorvel.json.unreadable-")) {
      ++copies;
      EXPECT_EQ(*files::read_all(e.path().string()), *files::read_all(config));
    }
  }
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(interrupt(quorvel, 10s), 0);
}

TEST(Program, RefusalsEndWithTheirErrorAndExitCodeOne) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  config::Config document;
  document.tcp.enabled = false;  // no listener on the network
  ASSERT_TRUE(document.save(config));
  struct Case {
    std::string args, error;
  };
  for (const Case& c : {
           Case{"service frobnicate", "Error: unknown service command 'frobnicate' — use install | uninstall | "
                                      "start | stop | status | run\n"},
           Case{"service run", "Error: service dispatcher: "},
           Case{"", "Error: ui: the desktop window is not available in this build; use --headless\n"},
       }) {
    int code = -1;
    const std::string out = test::run(
        fmt::format("env -u INVOCATION_ID '{}' {} --config '{}' 2>&1", QUORVEL_BINARY, c.args, config), &code);
    EXPECT_EQ(code, 1) << c.args;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.args << ": " << out;
  }
}

TEST(Program, TheDesktopPrintsOnlyATcpControlFailure) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  auto busy = net::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(busy);
  const std::uint16_t taken = net::split_endpoint(net::local_address(*busy)->text())->second;
  config::Config document;
  document.tcp.bind = "127.0.0.1";
  for (const std::uint16_t port : {taken, test::free_tcp_port()}) {
    document.tcp.port = port;
    ASSERT_TRUE(document.save(config));
    const std::string err =
        test::run(fmt::format("env -u INVOCATION_ID '{}' --config '{}' 2>&1 >/dev/null", QUORVEL_BINARY, config));
    const std::string failure = fmt::format("tcp control: bind 127.0.0.1:{}: Address already in use\n", port);
    EXPECT_EQ(err.find(failure) != std::string::npos, port == taken) << err;
    EXPECT_EQ(err.find("tcp control: 127.0.0.1:"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace quorvel
