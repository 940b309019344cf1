// The one-shot command-line tools: the NDI source list, the self-test, the
// probe of one source, the delay proof and the test sender.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::tools {

enum class Tool { List, Selftest, Probe, ProveDelay, TestSend };

// The tool the command line asks for, in the precedence "--list", "--selftest", "--probe", "--prove-delay", "--testsend".
std::optional<Tool> pick(const std::vector<std::string>& args);

// Runs it after start-up has raised the priority, written the NDI network configuration and printed the set-up text. args is the whole command line (program path first). Returns the exit code, or an error that main prints after "Error: " with exit 1.
result::Result<int> run(Tool tool, const std::vector<std::string>& args, const config::Config& config);

}  // namespace quorvel::tools
