// The tests' stand-in for the program's entry when it runs a one-shot tool:
// the configuration from "--config PATH" (else the defaults), then the tool
// the command line picks, its error printed after "Error: " with exit code 1.
//
//   tools_driver [--config PATH] --list | --selftest | --probe [SOURCE] |
//                --prove-delay IN OUT [SECONDS] | --testsend NAME PATTERN
//
// Exit code 2 when the command line names no tool.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "control/tools.hpp"

namespace quorvel {
namespace {

config::Config load(const std::vector<std::string>& args) {
  const auto at = std::find(args.begin() + 1, args.end(), "--config");
  if (at == args.end() || at + 1 == args.end()) return config::Config{};
  auto loaded = config::Config::load(*(at + 1));
  return loaded ? std::move(*loaded) : config::Config{};
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto tool = quorvel::tools::pick(args);
  if (!tool) {
    std::fprintf(stderr, "tools_driver: no tool named\n");
    return 2;
  }
  auto code = quorvel::tools::run(*tool, args, quorvel::load(args));
  if (!code) {
    std::fprintf(stderr, "Error: %s\n", code.error().full().c_str());
    return 1;
  }
  return *code;
}
