// The quorvel program as a user runs it: headless on the bundled demo
// configuration, probed by ffprobe over SRT and stopped with ctrl-c.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "io/net.hpp"
#include "support/snmp_util.hpp"
#include "support/sync_primary.hpp"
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
  // Run by hand: the build's stand-in runtime is found beside the program.
  test::Child quorvel({"env", "-u", "NDI_RUNTIME_DIR_V6", "-u", "NDI_RUNTIME_DIR_V5", "-u", "LD_LIBRARY_PATH",
                       QUORVEL_BINARY, "--headless", "--config", config});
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

// The names of a process's threads.
std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (auto name = files::read_all((task.path() / "comm").string())) out.insert(std::string(text::trim(*name)));
  }
  return out;
}

TEST(Program, HeadlessRunsTheAlarmThreadsAndTheWatchdogWhateverTheSwitches) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "all on" : "all off");
    test::TempDir dir;
    const std::string config = dir / "quorvel.json";
    write_demo(config);
    auto demo = nlohmann::json::parse(*files::read_all(config));
    demo["web"]["enabled"] = false;
    demo["alarms"] = {{"enabled", on}};
    demo["watchdog"] = {{"enabled", on}};
    demo["snmp"] = {{"enabled", on}, {"bind", "127.0.0.1"}, {"port", test::free_udp_port()}};
    ASSERT_TRUE(files::write_atomic(config, demo.dump(2)));
    ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
    test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", config});
    const std::set<std::string> wanted = {"alarm-detect", "alarm-deliver", "snmp-agent", "watchdog"};
    const bool running = test::eventually(
        [&] {
          const auto names = thread_names(quorvel.pid());
          return std::includes(names.begin(), names.end(), wanted.begin(), wanted.end());
        },
        20s);
    EXPECT_TRUE(running) << log_text(dir);
    const std::string line = on ? "watchdog: on — restart a block whose output stops for 10 s while its input is alive "
                                  "(backoff 5 s, at most 6 restarts/hour)"
                                : "watchdog: off (watchdog.enabled)";
    EXPECT_TRUE(test::eventually([&] { return log_text(dir).find(line) != std::string::npos; }, 10s)) << log_text(dir);
    EXPECT_EQ(interrupt(quorvel, 10s), 0);
  }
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

// A copy of the program with no runtime beside it and none named: the
// error says which variable names the runtime's folder.
TEST(Program, WithoutAnyNdiRuntimeTheErrorNamesTheVariable) {
  test::TempDir dir;
  const std::string copy = dir / "quorvel";
  std::filesystem::copy_file(QUORVEL_BINARY, copy);
  const std::string config = dir / "quorvel.json";
  ASSERT_TRUE(config::Config{}.save(config));
  int code = -1;
  const std::string out = test::run(
      fmt::format("env -u NDI_RUNTIME_DIR_V6 -u NDI_RUNTIME_DIR_V5 -u LD_LIBRARY_PATH '{}' --list --config '{}' 2>&1",
                  copy, config),
      &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("Error: NDI runtime not found (tried libndi.so.6, " + dir / "ndi-runtime/libndi.so.6): "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("or set NDI_RUNTIME_DIR_V6 to the folder that holds libndi.so.6."), std::string::npos) << out;
}

// The README's usage section shows every form the command line knows:
// the service actions as the program itself lists them, and each option.
TEST(Program, TheReadmeUsageSectionNamesEveryForm) {
  const std::string readme = *files::read_all(QUORVEL_README);
  const auto begin = readme.find("\n## Usage\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string usage = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
  int code = -1;
  const std::string refusal = test::run(fmt::format("'{}' service frobnicate 2>&1", QUORVEL_BINARY), &code);
  const auto listed = refusal.find("— use ");
  ASSERT_NE(listed, std::string::npos) << refusal;
  std::vector<std::string> forms;
  for (std::string_view actions = text::trim(std::string_view(refusal).substr(listed + std::string("— use ").size()));
       !actions.empty();) {
    const auto bar = actions.find(" | ");
    forms.push_back(std::string(actions.substr(0, bar)));
    actions = bar == std::string_view::npos ? std::string_view() : actions.substr(bar + 3);
  }
  EXPECT_EQ(forms.size(), 6u) << refusal;
  for (const char* option : {"--headless", "--config PATH", "--list", "--selftest", "--probe [SOURCE]",
                             "--prove-delay IN OUT [SECONDS]", "--testsend NAME test:WxH@RATE", "--no-start",
                             "`quorvel`", "service install", "service run"})
    forms.emplace_back(option);
  for (const std::string& form : forms) EXPECT_NE(usage.find(form), std::string::npos) << form;
}

TEST(Program, HeadlessTheSnmpAgentAnswersAndASetDumpsTheRunningDelayAsTheManager) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  write_demo(config);
  auto demo = nlohmann::json::parse(*files::read_all(config));
  const std::uint16_t port = test::free_udp_port();
  demo["snmp"] = {{"enabled", true}, {"bind", "127.0.0.1"}, {"port", port}, {"community", "qv-read"},
                  {"write_community", "qv-write"}};
  demo["channels"][0]["delay"]["dump_seconds"] = 2.0;
  ASSERT_TRUE(files::write_atomic(config, demo.dump(2)));
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", config});
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_bound(port); }, 20s)) << log_text(dir);

  const std::string P = "1.3.6.1.4.1.99999.134";
  EXPECT_EQ(test::snmp_tool("snmpget", "qv-read", port, P + ".40.1.0").lines,
            std::vector<std::string>{"." + P + ".40.1.0 = STRING: \"0.11.0\""});
  // The delay builds towards its 5 s: wait for a second of it.
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto got = test::snmp_tool("snmpget", "qv-read", port, P + ".10.1.4.1").lines;
        const std::size_t at = got.size() == 1 ? got[0].find("INTEGER: ") : std::string::npos;
        return at != std::string::npos && std::stol(got[0].substr(at + 9)) >= 1000;
      },
      20s));
  EXPECT_EQ(test::snmp_tool("snmpset", "qv-write", port, P + ".10.1.12.1 i 2").lines,
            std::vector<std::string>{"." + P + ".10.1.12.1 = INTEGER: 2"});
  ASSERT_TRUE(test::eventually(
      [&] { return log_text(dir).find("audit: ch1 snmp 127.0.0.1 delay.dump — 2 s at ") != std::string::npos; }, 10s))
      << log_text(dir);
  EXPECT_EQ(interrupt(quorvel, 10s), 0);
  const std::string log = log_text(dir);
  EXPECT_NE(log.find(fmt::format("snmp: agent listening on udp/127.0.0.1:{}, SET enabled", port)), std::string::npos)
      << log;
  EXPECT_EQ(log.find("qv-write"), std::string::npos);
}

TEST(Program, AHeadlessBackupMirrorsItsPrimaryFromStartUp) {
  test::StandInPrimary primary;
  ASSERT_TRUE(primary.ready());
  config::Config mirrored;
  mirrored.redundancy.role = "primary";
  mirrored.redundancy.token = test::kSyncToken;
  mirrored.channels.at(0).name = "Mirrored";
  primary.serve(mirrored);

  test::TempDir dir;
  const std::string path = dir / "quorvel.json";
  config::Config backup;
  backup.redundancy.role = "backup";
  backup.redundancy.primary_url = primary.url();
  backup.redundancy.token = test::kSyncToken;
  backup.redundancy.poll_s = 1.0;
  backup.web.enabled = false;
  backup.tcp.enabled = false;
  backup.snmp.enabled = false;
  ASSERT_TRUE(files::write_atomic(path, backup.to_compact()));
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", path});

  // The mirrored document is saved over this box's own file.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto saved = config::Config::load(path);
        return saved && saved->channels.at(0).name == "Mirrored";
      },
      20s))
      << log_text(dir);
  EXPECT_EQ(interrupt(quorvel, 10s), 0);
  auto saved = config::Config::load(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->redundancy.role, "backup");
  EXPECT_EQ(saved->redundancy.primary_url, primary.url());
  const auto requests = primary.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["query"]["since"], "");
  const std::string log = log_text(dir);
  EXPECT_NE(log.find(fmt::format("redundancy: backup of {} — controls LOCKED, NDI names suffixed ' (Backup)', "
                                 "takeover after 30 s",
                                 primary.url())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("mirrored from the primary — changed: "), std::string::npos) << log;
}

TEST(Program, RefusalsEndWithTheirErrorAndExitCodeOne) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  config::Config document;
  document.tcp.enabled = false;  // no listener on the network
  document.web.bind = "127.0.0.1";
  document.web.port = test::free_tcp_port();
  ASSERT_TRUE(document.save(config));
  struct Case {
    std::string args, error;
  };
  for (const Case& c : {
           Case{"service frobnicate", "Error: unknown service command 'frobnicate' — use install | uninstall | "
                                      "start | stop | status | run\n"},
           Case{"service run", "Error: service dispatcher: "},
           Case{"", "Error: ui: X11: The DISPLAY environment variable is missing\n"},
       }) {
    int code = -1;
    const std::string out = test::run(
        fmt::format("env -u INVOCATION_ID -u DISPLAY '{}' {} --config '{}' 2>&1", QUORVEL_BINARY, c.args, config),
        &code);
    EXPECT_EQ(code, 1) << c.args;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.args << ": " << out;
  }
}

TEST(Program, TheDesktopWithoutADisplayEndsWithTheErrorAndStopsTheStartedDelay) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  write_demo(config);
  int code = -1;
  const std::string out =
      test::run(fmt::format("env -u INVOCATION_ID -u DISPLAY '{}' --config '{}' 2>&1", QUORVEL_BINARY, config), &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("Error: ui: X11: The DISPLAY environment variable is missing\n"), std::string::npos) << out;
  const std::string log = log_text(dir);
  EXPECT_NE(log.find("audit: ch1 system startup delay.start"), std::string::npos) << log;
  EXPECT_NE(log.find("audit: ch1 system shutdown delay.stop"), std::string::npos) << log;
}

TEST(Program, TheDesktopPrintsOnlyThatTcpControlWaitsForAHeldPort) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  auto busy = net::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(busy);
  const std::uint16_t taken = net::split_endpoint(net::local_address(*busy)->text())->second;
  config::Config document;
  document.tcp.bind = "127.0.0.1";
  document.web.bind = "127.0.0.1";
  document.web.port = test::free_tcp_port();
  for (const std::uint16_t port : {taken, test::free_tcp_port()}) {
    document.tcp.port = port;
    ASSERT_TRUE(document.save(config));
    const std::string err =
        test::run(fmt::format("env -u INVOCATION_ID -u DISPLAY '{}' --config '{}' 2>&1 >/dev/null", QUORVEL_BINARY, config));
    const std::string failure =
        fmt::format("tcp control: bind 127.0.0.1:{}: Address already in use — trying again every 3 s\n", port);
    EXPECT_EQ(err.find(failure) != std::string::npos, port == taken) << err;
    EXPECT_EQ(err.find("tcp control: 127.0.0.1:"), std::string::npos) << err;
  }
}

// Ctrl-c while the clip of a dump is still being written: the blocks stop,
// then the clip is finished and recorded before the process exits.
TEST(Program, HeadlessFinishesTheClipOfADumpBeforeItExits) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  write_demo(config);
  auto demo = nlohmann::json::parse(*files::read_all(config));
  demo["clips"] = {{"codec", "hevc"}, {"profile", "main"}};  // some seconds for 5 s of 720p
  ASSERT_TRUE(files::write_atomic(config, demo.dump(2)));
  const std::string base = fmt::format("http://127.0.0.1:{}", demo["web"]["port"].get<int>());
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", config});
  const auto state = [&] {
    const std::string body = test::run("curl -s --max-time 2 " + base + "/api/state");
    return nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  };
  // The whole 5 s buffer dumped, and ctrl-c while its clip is encoded.
  ASSERT_TRUE(test::eventually([&] { return state().value("/delay/depth_s"_json_pointer, 0.0) >= 4.5; }, 30s))
      << log_text(dir);
  EXPECT_EQ(test::run("curl -s -o /dev/null -w '%{http_code}' -X POST " + base + "/api/channels/1/delay/dump"), "200");
  ASSERT_TRUE(test::eventually([&] { return state().value("/delay/dumps"_json_pointer, 0) >= 1; }, 10s));
  EXPECT_EQ(interrupt(quorvel, 70s), 0);

  const std::string log = log_text(dir);
  EXPECT_NE(log.find("audit: ch1 system shutdown delay.stop — shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("clips: finishing 1 dump clip(s) before exit"), std::string::npos) << log;
  EXPECT_NE(log.find("clips: wrote dump-"), std::string::npos) << log;
  EXPECT_NE(log.find("delay.clip — dump-"), std::string::npos) << log;
  std::size_t clips = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "clips")) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part")) << name;
    if (name.ends_with(".ts")) ++clips;
  }
  EXPECT_EQ(clips, 1u);
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// The port a socket of this process holds.
std::uint16_t port_of(const net::Socket& socket) {
  return net::split_endpoint(net::local_address(socket)->text())->second;
}

// scripts/run's filter behind the program's standard error, as scripts/run
// puts it there, stopped as ctrl-c stops both (the whole process group):
// with TCP control and SNMP listening beside them it names only the SRT
// listener and the web address; with both ports held by another program it
// names neither, and the program's own error lines stand. Every line of the
// program passes through, its shutdown included.
TEST(Program, TheRunScriptNamesOnlyTheAddressesTheProgramSaysItHas) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "ports held" : "ports free");
    test::TempDir dir;
    const std::string config = dir / "quorvel.json";
    std::uint16_t srt_port = write_demo(config);
    auto demo = nlohmann::json::parse(*files::read_all(config));
    std::optional<net::Socket> web_holder, srt_holder;
    if (held) {
      web_holder = *net::listen_tcp("127.0.0.1:0");
      srt_holder = *net::bind_udp("127.0.0.1:0");
      demo["web"]["port"] = port_of(*web_holder);
      srt_port = port_of(*srt_holder);
      demo["channels"][0]["srt"]["port"] = srt_port;
    }
    const std::uint16_t tcp_port = test::free_tcp_port(), snmp_port = test::free_udp_port();
    const std::uint16_t web_port = demo["web"]["port"].get<std::uint16_t>();
    demo["tcp"] = {{"enabled", true}, {"bind", "127.0.0.1"}, {"port", tcp_port}};
    demo["snmp"] = {{"enabled", true}, {"bind", "127.0.0.1"}, {"port", snmp_port}};
    ASSERT_TRUE(files::write_atomic(config, demo.dump(2)));
    ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
    const std::string out = dir / "out.txt";
    test::Child quorvel({"bash", "-c", R"(exec "$0" --headless --config "$1" 2> >(trap '' INT TERM; exec "$2" > "$3"))",
                         QUORVEL_BINARY, config, QUORVEL_ANNOUNCE, out});
    const auto seen = [&] {
      auto text = files::read_all(out);
      return text ? *text : std::string();
    };
    // Two reports of the encoder: its start line and whatever its listener
    // met have passed by then.
    ASSERT_TRUE(test::eventually([&] { return seen().find("[     4s] enc ") != std::string::npos; }, 30s)) << seen();
    quorvel.signal(SIGINT);
    EXPECT_EQ(quorvel.wait_for(10s), 0);
    ASSERT_TRUE(test::eventually([&] { return seen().find("delay.stop — shutdown") != std::string::npos; }, 5s))
        << seen();

    const std::string text = seen();
    const std::vector<std::string> said = lines_starting(text, "quorvel: ");
    if (held) {
      EXPECT_TRUE(said.empty()) << text;
      EXPECT_NE(text.find(fmt::format("web: bind 127.0.0.1:{}: Address already in use", web_port)), std::string::npos)
          << text;
      EXPECT_NE(text.find(fmt::format("srt: connect: listen on port {}: Address already in use", srt_port)),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(said, (std::vector<std::string>{fmt::format("quorvel: the web interface is at http://127.0.0.1:{}/",
                                                            web_port),
                                                fmt::format("quorvel: listening on SRT port {}; connect with", srt_port)}))
          << text;
      EXPECT_EQ(lines_starting(text, "    ffplay "),
                std::vector<std::string>{fmt::format("    ffplay srt://127.0.0.1:{}", srt_port)});
    }
    // The program's own lines all came through, the listeners' too.
    EXPECT_NE(text.find(fmt::format("tcp control: 127.0.0.1:{}", tcp_port)), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("snmp: agent listening on udp/127.0.0.1:{}", snmp_port)), std::string::npos)
        << text;
  }
}

// How often `part` stands in `text`.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every audit file of the folder, run together.
std::string audit_text(const test::TempDir& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "audit", ec)) {
    if (auto text = files::read_all(e.path().string())) all += *text;
  }
  return all;
}

// A second start on the folder of a running instance refuses before it
// reads, logs, audits or starts anything, and a one-shot tool still works
// beside the running one; once that one is killed, whatever it left, a new
// start runs.
TEST(Program, ASecondStartOnARunningInstancesFolderRefusesAndAKilledOneBlocksNothing) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  write_demo(config);
  const std::string delay_name = nlohmann::json::parse(*files::read_all(config))["channels"][0]["delay"]["ndi_name"];
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  const std::string started = "quorvel 0.11.0 headless — config " + config;
  const std::string delay_started = "audit: ch1 system startup delay.start";
  const auto delay_up = [&](std::size_t runs) {
    return test::eventually([&] { return count_of(log_text(dir), delay_started) >= runs; }, 30s);
  };
  auto first = std::make_unique<test::Child>(std::vector<std::string>{QUORVEL_BINARY, "--headless", "--config", config});
  // Its first report: every start of its own is behind it.
  ASSERT_TRUE(test::eventually([&] { return log_text(dir).find("s] delay ") != std::string::npos; }, 30s))
      << log_text(dir);
  const std::size_t audited = count_of(audit_text(dir), "\"startup\"");
  EXPECT_GE(audited, 1u);

  const std::string refusal = fmt::format(
      "Error: already running, pid {}, on {} — one quorvel per configuration folder\n", first->pid(), dir.path().string());
  // A start that waited on the lock would wait for the running instance to
  // end: the refusal comes at once instead, however slowly the busy machine
  // starts the second process (`timeout` ends one that waits).
  for (const std::string& other : {config, dir / "other.json"}) {
    const auto t0 = std::chrono::steady_clock::now();
    int code = -1;
    const std::string out =
        test::run(fmt::format("timeout 30 '{}' --headless --config '{}' 2>&1", QUORVEL_BINARY, other), &code);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(code, 1) << other;
    EXPECT_EQ(out, refusal) << other;
    EXPECT_LT(took, 10s) << other;
  }
  const std::string log = log_text(dir);
  EXPECT_EQ(count_of(log, started), 1u) << log;
  EXPECT_EQ(count_of(log, delay_started), 1u) << log;
  EXPECT_EQ(count_of(audit_text(dir), "\"startup\""), audited);
  EXPECT_FALSE(std::filesystem::exists(dir / "other.json"));

  int code = -1;
  const std::string listed = test::run(fmt::format("'{}' --list --config '{}' 2>/dev/null", QUORVEL_BINARY, config), &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(listed.find(delay_name), std::string::npos) << listed;

  first->kill(SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(dir / "quorvel.lock"));  // left behind
  test::Child again({QUORVEL_BINARY, "--headless", "--config", config});
  ASSERT_TRUE(delay_up(2)) << log_text(dir);
  EXPECT_EQ(count_of(log_text(dir), started), 2u);
  EXPECT_EQ(interrupt(again, 10s), 0);
}

// The web and TCP control ports held by another program for the first 3 s:
// each listener says once that it waits, and answers as soon as the port
// is free.
TEST(Program, ListenersWhosePortsAreHeldAtStartAnswerOnceTheyAreFree) {
  test::TempDir dir;
  const std::string config = dir / "quorvel.json";
  write_demo(config);
  auto demo = nlohmann::json::parse(*files::read_all(config));
  std::optional<net::Socket> web_holder = *net::listen_tcp("127.0.0.1:0");
  std::optional<net::Socket> tcp_holder = *net::listen_tcp("127.0.0.1:0");
  const std::uint16_t web_port = port_of(*web_holder), tcp_port = port_of(*tcp_holder);
  demo["web"]["port"] = web_port;
  demo["tcp"] = {{"enabled", true}, {"bind", "127.0.0.1"}, {"port", tcp_port}};
  ASSERT_TRUE(files::write_atomic(config, demo.dump(2)));
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  const auto start = std::chrono::steady_clock::now();
  test::Child quorvel({QUORVEL_BINARY, "--headless", "--config", config});
  const std::string web_wait =
      fmt::format("web: bind 127.0.0.1:{}: Address already in use — trying again every 3 s", web_port);
  const std::string tcp_wait =
      fmt::format("tcp control: bind 127.0.0.1:{}: Address already in use — trying again every 3 s", tcp_port);
  ASSERT_TRUE(test::eventually(
      [&] { return log_text(dir).find(web_wait) != std::string::npos && log_text(dir).find(tcp_wait) != std::string::npos; },
      20s))
      << log_text(dir);
  std::this_thread::sleep_until(start + 3s);  // the other program's time
  web_holder.reset();
  tcp_holder.reset();
  const auto freed = std::chrono::steady_clock::now();

  const std::string page = fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 2 http://127.0.0.1:{}/", web_port);
  ASSERT_TRUE(test::eventually([&] { return test::run(page) == "200"; }, 10s)) << log_text(dir);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count();
  std::printf("the console answered %.2f s after the port was freed\n", took);
  EXPECT_LT(took, 10.0);
  const std::string ping = fmt::format("printf 'PING\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{}", tcp_port);
  EXPECT_TRUE(test::eventually([&] { return test::run(ping) == "OK 0 PONG\r\n"; }, 10s)) << log_text(dir);

  EXPECT_EQ(interrupt(quorvel, 10s), 0);
  const std::string log = log_text(dir);
  EXPECT_EQ(count_of(log, web_wait), 1u) << log;
  EXPECT_EQ(count_of(log, tcp_wait), 1u) << log;
  EXPECT_EQ(count_of(log, fmt::format("web interface: http://127.0.0.1:{}/", web_port)), 1u) << log;
  EXPECT_EQ(count_of(log, fmt::format("tcp control: 127.0.0.1:{} — listening, the port is free now", tcp_port)), 1u)
      << log;
}


// A primary and a backup as an operator runs them on one machine: separate
// folders and ports, each channel a delay on the test pattern feeding an
// encoder that calls one srt-live-transmit listener, so only one box can
// be connected to the receiver at a time. The backup starts without
// channels and gets them by sync only.
TEST(Program, APairFailsOverItsDelayedChainAndARejoinHandsTheAirBack) {
  ::setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 0);
  test::TempDir dir;
  std::filesystem::create_directories(dir / "primary");
  std::filesystem::create_directories(dir / "backup");
  // The one receiver: what reaches it lands in a file.
  const std::uint16_t srt_port = test::free_udp_port();
  const std::string received = dir / "received.ts";
  test::Child receiver({"srt-live-transmit", "-q", fmt::format("srt://:{}?mode=listener&latency=120", srt_port),
                        "file://con"},
                       received);
  const auto bytes = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(received, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  // Whether the receiver is fed: 100 kB more within 3 s (the stream is
  // several Mb/s).
  const auto fed = [&] {
    const auto from = bytes();
    return test::eventually([&] { return bytes() >= from + 100'000; }, 3s);
  };

  const std::uint16_t primary_web = test::free_tcp_port();
  const std::uint16_t backup_web = test::free_tcp_port();
  const std::string delay_name = test::unique_name("qv-pair", "delay");
  const double takeover_after_s = 4.0;
  config::Config primary;
  primary.redundancy.role = "primary";
  primary.redundancy.token = test::kSyncToken;
  primary.web.bind = "127.0.0.1";
  primary.web.port = primary_web;
  primary.tcp.enabled = false;
  primary.snmp.enabled = false;
  config::ChannelConfig& ch = primary.channels.at(0);
  ch.ndi.source = "delay";
  ch.encoder.enabled = true;
  ch.srt.mode = "caller";
  ch.srt.host = "127.0.0.1";
  ch.srt.port = srt_port;
  ch.srt.latency_ms = 120;
  ch.delay.enabled = true;
  ch.delay.source = "test:320x180@25";
  ch.delay.depth_s = 2.0;
  ch.delay.max_memory_mb = 256;
  ch.delay.ndi_name = delay_name;
  const std::string primary_path = dir / "primary/quorvel.json";
  ASSERT_TRUE(files::write_atomic(primary_path, primary.to_pretty()));
  config::Config backup;
  backup.channels.clear();
  backup.redundancy.role = "backup";
  backup.redundancy.primary_url = fmt::format("http://127.0.0.1:{}", primary_web);
  backup.redundancy.token = test::kSyncToken;
  backup.redundancy.poll_s = 1.0;
  backup.redundancy.takeover_after_s = takeover_after_s;
  backup.redundancy.instance_name = "pair-backup";
  backup.web.bind = "127.0.0.1";
  backup.web.port = backup_web;
  backup.tcp.enabled = false;
  backup.snmp.enabled = false;
  const std::string backup_path = dir / "backup/quorvel.json";
  ASSERT_TRUE(files::write_atomic(backup_path, backup.to_pretty()));

  const auto get = [](std::uint16_t port, const std::string& path) {
    const std::string body = test::run(fmt::format("curl -s --max-time 2 http://127.0.0.1:{}{}", port, path));
    return nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  };
  const auto redundancy = [&](std::uint16_t port) { return get(port, "/api/redundancy"); };
  const auto channel = [&](std::uint16_t port) {
    const auto state = get(port, "/api/state");
    return state.contains("channels") && !state["channels"].empty() ? state["channels"][0] : nlohmann::json();
  };
  const auto log_of = [&](const char* box) {
    auto text = files::read_all(dir / (std::string(box) + "/logs/quorvel.log"));
    return text ? *text : std::string();
  };
  const auto listed = [&](const std::string& name) {
    const std::string out = test::run(fmt::format("'{}' --list 2>/dev/null", QUORVEL_BINARY));
    return out.find("(" + name + ")\n") != std::string::npos;
  };

  auto primary_box = std::make_unique<test::Child>(
      std::vector<std::string>{QUORVEL_BINARY, "--headless", "--config", primary_path});
  ASSERT_TRUE(test::eventually([&] { return bytes() > 0; }, 30s)) << log_of("primary");
  test::Child backup_box({QUORVEL_BINARY, "--headless", "--config", backup_path});
  ASSERT_TRUE(test::eventually([&] { return redundancy(backup_web).value("state", "") == "backup_synced"; }, 30s))
      << log_of("backup");
  // The mirrored channel stands by: nothing of it started, nothing sent.
  ASSERT_TRUE(test::eventually([&] { return channel(backup_web).value("delay_state", "") == "stopped"; }, 10s));
  EXPECT_EQ(channel(backup_web).value("encoder_state", ""), "stopped");
  EXPECT_TRUE(fed());

  // The primary dies on air.
  primary_box->kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return redundancy(backup_web).value("taken_over", false); }, 30s))
      << log_of("backup");
  const auto taken = std::chrono::steady_clock::now() - killed;
  EXPECT_GE(taken, std::chrono::duration<double>(takeover_after_s));
  const std::regex decided("TAKEOVER \\(automatic — http://127\\.0\\.0\\.1:[0-9]+ unreachable for [45] s "
                           "\\(takeover_after_s 4\\)\\)");
  // The status may say so a moment before the log line is written.
  EXPECT_TRUE(test::eventually([&] { return std::regex_search(log_of("backup"), decided); }, 10s))
      << log_of("backup");
  // The whole chain on air: the delay under the primary's name, the encoder
  // fed by it, the receiver fed by the encoder.
  ASSERT_TRUE(test::eventually([&] { return channel(backup_web).value("/encoder/srt/connected"_json_pointer, false); },
                               20s))
      << log_of("backup");
  const auto on_air = std::chrono::steady_clock::now() - killed;
  std::printf("taken over %.1f s after the kill, the backup's stream at the receiver %.1f s after\n",
              std::chrono::duration<double>(taken).count(), std::chrono::duration<double>(on_air).count());
  EXPECT_EQ(channel(backup_web).value("delay_state", ""), "running");
  EXPECT_TRUE(fed());
  EXPECT_TRUE(test::eventually([&] { return listed(delay_name); }, 20s));
  EXPECT_NE(log_of("backup").find("redundancy: channel 1 delay started at takeover under its NDI name"),
            std::string::npos);

  // The primary back: it says a backup of it is on air, and its encoder
  // waits for the receiver.
  primary_box = std::make_unique<test::Child>(
      std::vector<std::string>{QUORVEL_BINARY, "--headless", "--config", primary_path});
  ASSERT_TRUE(test::eventually(
      [&] { return redundancy(primary_web).value("backups_on_air", nlohmann::json()) == nlohmann::json{"pair-backup"}; },
      30s))
      << log_of("primary");
  ASSERT_TRUE(test::eventually([&] { return redundancy(backup_web).value("primary_back", false); }, 20s));
  EXPECT_FALSE(channel(primary_web).value("/encoder/srt/connected"_json_pointer, true));

  // The operator rejoins on the backup: the primary alone sends. It takes
  // well under a second as a rule, but the primary's caller tries once a
  // second with a 3 s connection time-out, and the receiver may need its
  // 5 s idle time-out to see the backup's caller gone, beside the backup's
  // 1 s poll: the fault here is no hand-back at all, or both on air.
  EXPECT_EQ(test::run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -X POST "
                                  "http://127.0.0.1:{}/api/redundancy/rejoin",
                                  backup_web)),
            "200");
  const auto rejoined = std::chrono::steady_clock::now();
  const auto handed_back = [&] {
    const auto b = redundancy(backup_web);
    return channel(primary_web).value("/encoder/srt/connected"_json_pointer, false) &&
           channel(backup_web).value("encoder_state", "") == "stopped" &&
           redundancy(primary_web).value("backups_on_air", nlohmann::json()) == nlohmann::json::array() &&
           b.value("taken_over", true) == false && b.value("outputs_suppressed", false) == true;
  };
  ASSERT_TRUE(test::eventually(handed_back, 20s))
      << "backup: " << redundancy(backup_web).dump() << "\nprimary: " << redundancy(primary_web).dump()
      << "\nprimary's channel: " << channel(primary_web).dump() << "\nbackup's channel: " << channel(backup_web).dump()
      << "\nbackup's log:\n"
      << log_of("backup") << "\nprimary's log:\n"
      << log_of("primary");
  std::printf("handed back %.1f s after the rejoin\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - rejoined).count());
  EXPECT_FALSE(channel(backup_web).value("/encoder/srt/connected"_json_pointer, true));
  const auto threads = thread_names(backup_box.pid());
  EXPECT_FALSE(threads.contains("venc") || threads.contains("srt")) << "the backup's encoder still runs";
  EXPECT_TRUE(fed());
  // Its delay stands by again under the backup name.
  EXPECT_EQ(channel(backup_web).value("delay_state", ""), "running");
  EXPECT_TRUE(test::eventually([&] { return listed(delay_name + " (Backup)"); }, 20s));

  EXPECT_EQ(interrupt(backup_box, 10s), 0);
  EXPECT_EQ(interrupt(*primary_box, 10s), 0);
}

}  // namespace
}  // namespace quorvel
