/*
 * Checks how NDI network settings become a private JSON file beside the configuration file, and
 * when the process is pointed at it through NDI_CONFIG_DIR. Most tests call apply on a throwaway
 * folder and compare three results: the summary it returns, the file on disk and the variable. The
 * mapping from settings to JSON is checked apart from that, by calling render on a table of rows.
 * Environment variables and the working folder belong to the whole process, so the fixture and the
 * tests put back what they change.
 */
#include "ndi/ndi_setup.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::ndi_setup {
namespace {

namespace fs = std::filesystem;

// One-line JSON lets the tests compare whole documents as text, whatever indentation the file on
// disk has.
std::string compact(const json::Value& v) { return json::to_text(v, json::Layout::compact); }

class NdiSetup : public ::testing::Test {
 protected:
  // The process id and the test name keep runs at the same time apart, and a leftover folder of
  // the same name is cleared first. Only "site" is created; "site/ndi" stays absent so that a test
  // can tell whether apply made it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ndi_setup_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "site");
    // Copied into a string before the variable is cleared, since the pointer from getenv need not
    // outlive that.
    if (const char* old = std::getenv("NDI_CONFIG_DIR")) old_env_ = old;
    unsetenv("NDI_CONFIG_DIR");
    if (const char* old = std::getenv("ProgramData")) old_program_data_ = old;
    // Moves the machine-wide NDI folder into the test's own folder, so a real configuration on the
    // host can't change the results.
    setenv("ProgramData", (dir_ / "programdata").c_str(), 1);
  }
  // An empty optional means the variable was not set before, so it is unset again rather than left
  // as an empty string.
  void TearDown() override {
    fs::remove_all(dir_);
    if (old_env_) setenv("NDI_CONFIG_DIR", old_env_->c_str(), 1); else unsetenv("NDI_CONFIG_DIR");
    if (old_program_data_) setenv("ProgramData", old_program_data_->c_str(), 1); else unsetenv("ProgramData");
  }

  std::string config_path() const { return (dir_ / "site" / "quorvel.json").string(); }
  fs::path file() const { return dir_ / "site" / "ndi" / "ndi-config.v1.json"; }
  std::string file_text() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  json::Value file_value() const { return json::parse(file_text()).value(); }

  fs::path dir_;
  std::optional<std::string> old_env_;
  std::optional<std::string> old_program_data_;
};

TEST_F(NdiSetup, NothingConfiguredReportsTheMachineFile) {
  config::Config cfg;
  const std::string machine = (dir_ / "programdata" / "NDI" / "ndi-config.v1.json").string();
  EXPECT_EQ(ndi_setup::apply(cfg, config_path()),
            "NDI config: machine default (" + machine + " — not present, NDI built-in defaults)");
  EXPECT_FALSE(fs::exists(dir_ / "site" / "ndi"));
  EXPECT_EQ(std::getenv("NDI_CONFIG_DIR"), nullptr);

  fs::create_directories(dir_ / "programdata" / "NDI");
  // The temporary stream closes at the end of this statement, so the file is there when apply
  // looks for it.
  std::ofstream(machine) << "{}";
  EXPECT_EQ(ndi_setup::apply(cfg, config_path()), "NDI config: machine default (" + machine + ")");

  // Without the variable the machine folder is /var/lib.
  unsetenv("ProgramData");
  // Matches only up to the file name, because what follows depends on whether the host has that
  // file.
  EXPECT_NE(ndi_setup::apply(cfg, config_path()).find("(/var/lib/NDI/ndi-config.v1.json"), std::string::npos);
  // A channel's blank extra addresses configure nothing.
  cfg.channels[0].ndi.extra_ips = "  ";
  EXPECT_NE(ndi_setup::apply(cfg, config_path()).find("machine default"), std::string::npos);
}

TEST_F(NdiSetup, WritesASortedIndentedFileAndPointsTheRuntimeAtIt) {
  config::Config cfg;
  cfg.channels[0].ndi.extra_ips = "10.0.0.1, 10.0.0.2";
  const std::string summary = ndi_setup::apply(cfg, config_path());
  // The exact text pins the two-space indent, the missing final newline and the space dropped
  // after the comma.
  EXPECT_EQ(file_text(), "{\n  \"ndi\": {\n    \"networks\": {\n      \"ips\": \"10.0.0.1,10.0.0.2\"\n    }\n  }\n}");
  EXPECT_EQ(summary, "NDI config: private " + file().string() +
                         " = {\"ndi\":{\"networks\":{\"ips\":\"10.0.0.1,10.0.0.2\"}}}");
  const char* env = std::getenv("NDI_CONFIG_DIR");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(std::string(env), fs::canonical(dir_ / "site" / "ndi").string());

  // A configuration path without a folder writes beside the working folder.
  const auto cwd = fs::current_path();
  // A bare file name has no parent folder, so "ndi" must appear in the current one. The old
  // working folder comes back before TearDown deletes this one.
  fs::current_path(dir_);
  ndi_setup::apply(cfg, "quorvel.json");
  EXPECT_TRUE(fs::exists(dir_ / "ndi" / "ndi-config.v1.json"));
  EXPECT_EQ(std::string(std::getenv("NDI_CONFIG_DIR")), fs::canonical(dir_ / "ndi").string());
  fs::current_path(cwd);
}

TEST_F(NdiSetup, RenderTable) {
  struct Row {
    const char* what;
    config::NdiNetworkConfig net;
    std::vector<std::string> channel_ips;
    const char* expected;
  };
  // Starts from default settings, so a row names only what it changes and its expected JSON shows
  // that untouched settings write nothing.
  auto net = [](auto edit) {
    config::NdiNetworkConfig n;
    edit(n);
    return n;
  };
  // Address lists are joined in order, network first, then channels. A repeat is dropped only next
  // to its twin: "a,b" with "b,c" gives "a,b,c", but "a,b" with "c,a" keeps the second "a".
  const Row rows[] = {
      {"blank discovery", net([](auto& n) { n.discovery = " "; }), {}, R"({"ndi":{}})"},
      {"adjacent repeats", net([](auto& n) { n.extra_ips = "a,b"; }), {"b,c"},
       R"({"ndi":{"networks":{"ips":"a,b,c"}}})"},
      {"repeats apart stay", net([](auto& n) { n.extra_ips = "a,b"; }), {"c,a"},
       R"({"ndi":{"networks":{"ips":"a,b,c,a"}}})"},
      {"channels in order, blank skipped", net([](auto&) {}), {"x", " ", "y , z"},
       R"({"ndi":{"networks":{"ips":"x,y,z"}}})"},
      {"multicast send off", net([](auto& n) {
         // With sending off, the TTL and netmask set here stay out of the output.
         n.multicast_send = false;
         n.multicast_ttl = 4;
         n.multicast_netmask = "255.255.0.0";
       }), {}, R"({"ndi":{"multicast":{"send":{"enable":false}}}})"},
      {"multicast send on", net([](auto& n) {
         n.multicast_send = true;
         n.multicast_ttl = 4;
         n.multicast_netmask = " 255.255.0.0 ";
         n.multicast_netprefix = " ";
       }), {}, R"({"ndi":{"multicast":{"send":{"enable":true,"netmask":"255.255.0.0","ttl":4}}}})"},
      {"multicast recv", net([](auto& n) {
         // Blank items vanish, leaving one subnet, and the list becomes a JSON array rather than a
         // joined string.
         n.multicast_recv = true;
         n.multicast_recv_subnets = "239.0.0.0/8, ,";
       }), {}, R"({"ndi":{"multicast":{"recv":{"enable":true,"subnets":["239.0.0.0/8"]}}}})"},
      {"subnets need recv on", net([](auto& n) {
         n.multicast_recv = false;
         n.multicast_recv_subnets = "239.0.0.0/8";
       }), {}, R"({"ndi":{"multicast":{"recv":{"enable":false}}}})"},
      {"rudp send only", net([](auto& n) { n.rudp_send = true; }), {},
       R"({"ndi":{"rudp":{"send":{"enable":true}}}})"},
      {"transports", net([](auto& n) {
         // An explicit false is written out, unlike a setting that was never touched.
         n.tcp_recv = false;
         n.unicast_send = true;
         n.unicast_recv = true;
       }), {}, R"({"ndi":{"tcp":{"recv":{"enable":false}},"unicast":{"recv":{"enable":true},"send":{"enable":true}}}})"},
      {"groups, discovery, adapters", net([](auto& n) {
         n.recv_groups = "a, b";
         n.send_groups = "c";
         n.discovery = "10.1.1.1:5959 ,10.1.1.2";
         n.adapters = "eth0, eth1";
       }), {},
       R"({"ndi":{"adapters":{"allowed":["eth0","eth1"]},"groups":{"recv":"a,b","send":"c"},"networks":{"discovery":"10.1.1.1:5959,10.1.1.2"}}})"},
  };
  for (const auto& row : rows) {
    std::vector<config::ChannelConfig> channels;
    for (std::size_t i = 0; i < row.channel_ips.size(); ++i) {
      channels.push_back(config::ChannelConfig::make(static_cast<std::uint32_t>(i + 1)));
      channels.back().ndi.extra_ips = row.channel_ips[i];
    }
    EXPECT_EQ(compact(render(row.net, channels)), row.expected) << row.what;
  }
}

TEST_F(NdiSetup, AdvancedOverlay) {
  config::Config cfg;
  cfg.ndi_network.send_groups = "a";
  cfg.ndi_network.recv_groups = "b";
  // Without an outer "ndi" key the overlay is placed under "ndi"; the next case has that key and
  // merges at the same level.
  cfg.ndi_network.advanced = R"({"tcp":{"send":{"enable":true}}})";
  ndi_setup::apply(cfg, config_path());
  EXPECT_EQ(compact(file_value()), R"({"ndi":{"groups":{"recv":"b","send":"a"},"tcp":{"send":{"enable":true}}}})");

  cfg.ndi_network.advanced = R"({"ndi":{"groups":{"send":"x"}}})";
  ndi_setup::apply(cfg, config_path());
  // The merge goes down into objects: "send" is replaced while "recv" survives. The "tcp" part of
  // the previous call is gone, as each call builds the file anew.
  EXPECT_EQ(compact(file_value()), R"({"ndi":{"groups":{"recv":"b","send":"x"}}})");

  // Arrays are replaced, not joined; a value that is no object replaces "ndi".
  cfg.ndi_network.adapters = "eth0,eth1";
  cfg.ndi_network.advanced = R"({"ndi":{"adapters":{"allowed":["lo"]}}})";
  ndi_setup::apply(cfg, config_path());
  EXPECT_EQ(compact(file_value()), R"({"ndi":{"adapters":{"allowed":["lo"]},"groups":{"recv":"b","send":"a"}}})");
  cfg.ndi_network.advanced = "[1]";
  ndi_setup::apply(cfg, config_path());
  EXPECT_EQ(compact(file_value()), R"({"ndi":[1]})");
}

TEST_F(NdiSetup, InvalidAdvancedWritesNothing) {
  config::Config cfg;
  cfg.ndi_network.advanced = "{not json";
  EXPECT_EQ(ndi_setup::apply(cfg, config_path()),
            "NDI config NOT applied (advanced NDI config is not valid JSON) — NDI uses the machine default");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(std::getenv("NDI_CONFIG_DIR"), nullptr);
}

TEST_F(NdiSetup, UnwritableFolderIsNotApplied) {
  config::Config cfg;
  cfg.ndi_network.discovery = "10.0.0.9";
  // A plain file holding the name "ndi" keeps the folder from being created.
  std::ofstream(dir_ / "site" / "ndi") << "a file where the folder should be";
  // Finding the text at position 0 tests for a prefix; the reason in the brackets is left open.
  EXPECT_EQ(ndi_setup::apply(cfg, config_path()).rfind("NDI config NOT applied (", 0), 0u);
  EXPECT_EQ(std::getenv("NDI_CONFIG_DIR"), nullptr);
}

TEST_F(NdiSetup, EnvironmentIsSetOnlyWhenTheFolderChanges) {
  config::Config cfg;
  cfg.ndi_network.discovery = "10.0.0.9";
  ndi_setup::apply(cfg, config_path());
  const char* first = std::getenv("NDI_CONFIG_DIR");
  ASSERT_NE(first, nullptr);
  ndi_setup::apply(cfg, config_path());
  // The same storage: the variable was not set again.
  EXPECT_EQ(std::getenv("NDI_CONFIG_DIR"), first);
}

TEST(NdiSetupMerge, Csv) {
  // Five fields go in and three come out, trimmed and in their order.
  EXPECT_EQ(csv(" a , ,b,, c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(csv(" , ").empty());
}

}  // namespace
}  // namespace quorvel::ndi_setup
