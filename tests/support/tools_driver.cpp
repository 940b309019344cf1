// The tests' stand-in for the program's entry when it runs a one-shot tool:
// the configuration from "--config PATH" (else the defaults), the NDI network
// configuration written and its set-up text printed as the first line on
// standard error, then the tool the command line picks, its error printed
// after "Error: " with exit code 1. The process priority is left alone, so
// that tests do not run ahead of others on a shared machine.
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
#include "ndi/ndi_setup.hpp"

namespace quorvel {
namespace {

std::string config_path(const std::vector<std::string>& args) {
  const auto at = std::find(args.begin() + 1, args.end(), "--config");
  return at == args.end() || at + 1 == args.end() ? "quorvel.json" : *(at + 1);
}

config::Config load(const std::string& path) {
  auto loaded = config::Config::load(path);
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
  const std::string path = quorvel::config_path(args);
  const quorvel::config::Config config = quorvel::load(path);
  std::fprintf(stderr, "%s\n", quorvel::ndi_setup::apply(config, path).c_str());
  auto code = quorvel::tools::run(*tool, args, config);
  if (!code) {
    std::fprintf(stderr, "Error: %s\n", code.error().full().c_str());
    return 1;
  }
  return *code;
}
