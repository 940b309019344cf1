/*
 * Checks how host_name picks a name: it goes through environment variables, a file and the
 * system's own name in that order, and takes the fallback when none is usable. The fixture builds
 * these sources from plain values inside a temporary folder, so the table test does not depend on
 * the real machine. The last test uses the process's real system source and changes PATH, which it
 * restores at the end.
 */
#include "platform/hostname.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>


namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class HostNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "quorvel-host-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a modifiable string.
    dir_ = ::mkdtemp(templ.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sources from a table of variables, a file and a kernel name.
  HostSources sources(std::map<std::string, std::string> vars, std::optional<std::string> file,
                      std::optional<std::string> system) {
    HostSources s;
    // Captures the map by value because the lambda outlives this call.
    s.env = [vars](const char* name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    s.file = (dir_ / "hostname").string();
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // host_name reads it.
    if (file) std::ofstream(s.file) << *file;
    s.system = [system] { return system; };
    return s;
  }

  fs::path dir_;
};

TEST_F(HostNameTest, FirstUsableSourceWins) {
  struct Row {
    std::map<std::string, std::string> vars;
    std::optional<std::string> file;
    std::optional<std::string> system;
    std::string expected;
  };
  // Blank values and invalid UTF-8 are passed over, and the chosen name is trimmed.
  const Row rows[] = {
      {{{"COMPUTERNAME", " studio-a\n"}, {"HOSTNAME", "b"}}, "c", "d", "studio-a"},
      {{{"COMPUTERNAME", "  "}, {"HOSTNAME", "b"}}, "c", "d", "b"},
      {{{"COMPUTERNAME", "\xff\xfe"}, {"HOSTNAME", ""}}, "gw-01\n", "d", "gw-01"},
      {{}, "\n\t\n", "kernel-name", "kernel-name"},
      {{}, std::nullopt, "kernel-name", "kernel-name"},
      {{}, std::nullopt, std::nullopt, "unknown"},
      {{{"HOSTNAME", " "}}, " ", " ", "unknown"},
  };
  for (const auto& row : rows) {
    // A row without a file would otherwise read the one left by the row before.
    fs::remove(dir_ / "hostname");
    EXPECT_EQ(host_name(sources(row.vars, row.file, row.system), "unknown"), row.expected);
  }
  EXPECT_EQ(host_name(sources({}, std::nullopt, std::nullopt), "quorvel"), "quorvel");
}

// The name never comes from a program on the search path: a "hostname"
// planted there is never run, and an empty PATH changes nothing.
TEST_F(HostNameTest, NeverRunsAProgramFromThePath) {
  const fs::path trap = dir_ / "hostname-program";
  fs::create_directories(trap);
  const fs::path marker = dir_ / "ran";
  {
    std::ofstream script(trap / "hostname");
    script << "#!/bin/sh\ntouch " << marker.string() << "\necho planted\n";
  }
  ::chmod((trap / "hostname").c_str(), 0755);

  const char* old_path = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old_path ? old_path : "";
  HostSources process = HostSources::process();
  HostSources no_env_no_file = process;
  // With variables and file out of the way, only the system source can answer.
  no_env_no_file.env = [](const char*) { return std::optional<std::string>(); };
  no_env_no_file.file = (dir_ / "no-such-file").string();

  char kernel[256] = {};
  ASSERT_EQ(::gethostname(kernel, sizeof kernel - 1), 0);

  for (const std::string& path : {trap.string(), std::string()}) {
    ::setenv("PATH", path.c_str(), 1);
    const std::string name = host_name(no_env_no_file, "unknown");
    EXPECT_EQ(name, std::string(kernel).empty() ? "unknown" : kernel);
    EXPECT_NE(name, "planted");
    EXPECT_FALSE(host_name("unknown").empty());
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quorvel::platform
