/*
 * Takes the process from its arguments to one run mode and out again as an exit code. The
 * configuration path is settled first, because the instance lock, the document and the default log
 * folder all depend on it. The lock then comes before the document is read, and the log is opened
 * with the document's own settings, so problems met earlier are held back until the log can take
 * them. Only after that does a service action, a tool, headless or the desktop begin.
 */
#include "app/startup.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ctrlc.hpp"
#include "base/logging.hpp"
#include "base/prio.hpp"
#include "base/text.hpp"
#include "config/store.hpp"
#include "control/controller.hpp"
#include "app/headless.hpp"
#include "app/service.hpp"
#include "app/tools.hpp"
#include "ndi/ndi_setup.hpp"
#include "platform/executable.hpp"
#include "platform/instance_lock.hpp"
#include "platform/systemd.hpp"
#include "ui/window.hpp"
#include "web/server.hpp"

namespace quorvel::startup {

namespace fs = std::filesystem;

namespace {

using result::Error;
using result::Status;

constexpr const char* kConfigFile = "quorvel.json";
// tools::pick works from a table of its own. An option added there belongs here too, or that tool
// would open the process log file and not print the NDI and log lines.
constexpr std::string_view kToolOptions[] = {"--list", "--probe", "--selftest", "--testsend", "--prove-delay"};

bool any_tool(const std::vector<std::string>& args) {
  return std::any_of(std::begin(kToolOptions), std::end(kToolOptions), [&](auto o) { return has(args, o); });
}

// The folder of a path; "." when it has none.
fs::path folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The desktop application: once the automatic blocks are up, the window
// runs on this (the main) thread; when it closes, or cannot open, every
// channel stops. Ctrl-c and SIGTERM close the window, so they stop the
// channels the same way.
Status desktop(const config::Config& config, const std::string& path) {
  // The watch is given this flag, so the flag is declared first and thus destroyed after it.
  std::atomic<bool> stop{false};
  const ctrlc::Watch watch(stop, ctrlc::Signals::InterruptAndTerminate);
  auto controller = controller::Controller::make(config, path);
  headless::start_components(controller);
  // The web server (when `web.enabled`) and TCP control (when `tcp.enabled`)
  // start here; an error goes to standard error as one line. A port held by
  // another program is waited for (the log's echo says so): the window gets
  // the address it will answer on.
  std::optional<std::string> web_address;
  // The address stays empty when the web server is off or did not start; the window opens in
  // either case.
  if (config.web.enabled) {
    if (auto web = web::start(controller, config.web.bind, config.web.port)) {
      web_address = web->address;
    } else {
      std::cerr << web.error().full() << "\n";
    }
  }
  if (config.tcp.enabled) {
    if (auto tcp = headless::start_tcp(controller, config)) {
      // Detached so that the listener goes on after `tcp` leaves this scope.
      tcp->listener.detach();
    } else {
      std::cerr << tcp.error().full() << "\n";
    }
  }
  const audit::Actor startup = audit::Actor::system("startup");
  // A block that fails to start costs one line on standard error and holds back neither the
  // channel's other block nor the later channels.
  for (const auto& ch : config.channels) {
    if (ch.decoder.enabled) {
      if (auto s = controller->start_decoder(startup, ch.id); !s) {
        std::cerr << fmt::format("channel {} decoder: {}\n", ch.id, s.error().full());
      }
    }
    if (ch.delay.enabled) {
      if (auto s = controller->start_delay(startup, ch.id); !s) {
        std::cerr << fmt::format("channel {} delay: {}\n", ch.id, s.error().full());
      }
    }
  }
  // The status is kept rather than returned at once, so that the shutdown also runs when the
  // window could not open.
  const Status window = ui::run(controller, web_address, stop);
  headless::shut_down(*controller);
  return window;
}

Status run(const std::vector<std::string>& args) {
  const std::optional<std::string> action = service_action(args);
  const std::string path = config_path(args, Places::process());
  // Taken before anything is read, logged or started; held until the
  // process ends (the kernel lets go of it then, a kill included).
  static std::optional<platform::InstanceLock> lock;
  if (runs_gateway(args)) {
    auto taken = platform::InstanceLock::take(path);
    if (!taken) return taken.error();
    lock.emplace(std::move(*taken));
  }
  Loaded loaded = load(path);
  const config::Config& config = loaded.config;

  // An absent action differs from "run" as well, so the echo is off for the service's own run
  // alone.
  const bool echo = action != "run";
  std::optional<std::string> file = log_file(args, config, path);
  std::string log_text;
  // There are three outcomes: a file was opened, no file was asked for, or opening failed. The
  // last does not end the program; its text is kept and shown once the run mode is known.
  if (auto opened = logging::init(config.logging.level, file, config.logging.max_mb, config.logging.keep, echo)) {
    if (*opened) log_text = fmt::format("log file: {}", **opened);
  } else {
    log_text = fmt::format("log file: {}", opened.error().full());
  }
  // take() can succeed with a lock that is not held. The run goes on then, and the warning has
  // waited until here for the log to be up.
  if (lock && !lock->held()) spdlog::warn("instance lock: {}", lock->problem());
  if (loaded.failure) keep_unreadable(path, *loaded.failure);

  if (action) {
    service::Runner runner;
    runner.config_path = path;
    // The captures are copies (`config` is a reference, but capturing it by value copies the
    // document), so the runner does not depend on this function's locals. Priority and NDI setup
    // sit inside it because actions such as "install" share this path and must not trigger them.
    runner.run = [config, path, log_text](std::shared_ptr<std::atomic<bool>> stop) -> Status {
      prio::raise_process(config.process.priority);
      spdlog::info("{}", ndi_setup::apply(config, path));
      if (!log_text.empty()) spdlog::info("{}", log_text);
      headless::run(config, path, *stop, headless::service_interval(config.logging.stats_interval_s));
      return result::ok();
    };
    return service::dispatch(*action, path, has(args, "--no-start"), std::move(runner), std::cout);
  }

  prio::raise_process(config.process.priority);
  const std::string ndi_text = ndi_setup::apply(config, path);
  if (any_tool(args) || has(args, "--headless")) {
    std::cerr << ndi_text << "\n";
    if (!log_text.empty()) std::cerr << log_text << "\n";
  }

  // A Status carries no exit code, and main turns an ok one into 0. A tool's own non-zero code,
  // such as 1 for a delay that was not proved, therefore leaves the process here. _Exit runs no
  // destructors or exit handlers, hence the flush before it.
  if (auto tool = tools::pick(args)) {
    auto code = tools::run(*tool, args, config);
    if (!code) return code.error();
    if (*code != 0) {
      std::fflush(nullptr);
      std::_Exit(*code);
    }
    return result::ok();
  }
  if (has(args, "--headless")) {
    std::atomic<bool> stop{false};
    const ctrlc::Watch watch(stop, ctrlc::Signals::InterruptAndTerminate);
    headless::run(config, path, stop, headless::kConsoleInterval_s);
    return result::ok();
  }
  return desktop(config, path);
}

}  // namespace

bool has(const std::vector<std::string>& args, std::string_view option) {
  // The size check keeps begin() + 1 valid when the list is empty.
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), option) != args.end();
}

bool runs_gateway(const std::vector<std::string>& args) {
  // A service action is looked at before the tool options, the same order in which run() chooses
  // the mode.
  if (auto action = service_action(args)) return *action == "run";
  return !tools::pick(args);
}

std::optional<std::string> service_action(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "service") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Places Places::process() {
  Places p;
  if (const char* env = std::getenv("QUORVEL_CONFIG")) p.env_config = env;
  p.executable = platform::executable_path().value_or("");
  p.data_dir = service::data_dir();
  return p;
}

std::string config_path(const std::vector<std::string>& args, const Places& places) {
  const bool service = service_action(args).has_value();
  std::optional<std::string> given;
  // The bound stops one short of the end so that args[i + 1] exists: a final "--config" has no
  // value and is passed over. The first one with a value wins.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") {
      given = args[i + 1];
      break;
    }
  }
  if (service && !has(args, "--config")) return (fs::path(places.data_dir) / kConfigFile).string();
  if (given) return *given;
  if (places.env_config && !places.env_config->empty()) return *places.env_config;
  // With the executable unknown, the bare name is looked for in the current folder.
  const std::string beside = places.executable.empty()
                                 ? std::string(kConfigFile)
                                 : (fs::path(places.executable).parent_path() / kConfigFile).string();
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  const std::string in_data = (fs::path(places.data_dir) / kConfigFile).string();
  if (fs::exists(in_data, ec)) return in_data;
  // The file need not exist: load() then gives the defaults without calling it a failure.
  return beside;
}

std::optional<std::string> log_file(const std::vector<std::string>& args, const config::Config& config,
                                    const std::string& config_path) {
  if (any_tool(args)) return std::nullopt;
  if (auto action = service_action(args); action && *action != "run") return std::nullopt;
  if (!config.logging.file) return std::nullopt;
  const std::string_view dir = text::trim(config.logging.dir);
  // A blank `logging.dir` counts as unset: with the configuration at /etc/q/quorvel.json the log
  // becomes /etc/q/logs/quorvel.log.
  const fs::path folder = dir.empty() ? folder_of(config_path) / "logs" : fs::path(std::string(dir));
  return (folder / "quorvel.log").string();
}

Loaded load(const std::string& path) {
  Loaded out;
  auto loaded = config::Config::load(path);
  if (loaded) {
    out.config = std::move(*loaded);
    return out;
  }
  std::error_code ec;
  // A missing file is the normal first start, so the error is kept only when there is a file that
  // could not be used.
  if (fs::exists(path, ec)) out.failure = loaded.error();
  return out;
}

std::optional<std::string> keep_unreadable(const std::string& path, const result::Error& failure) {
  const std::string aside = fmt::format("{}.unreadable-{}", path, store::utc_now().compact());
  std::error_code ec;
  // The file is copied, not moved, so the original stays in place. A second start within the same
  // second finds the name taken; skip_existing keeps the earlier copy and does not treat that as
  // an error.
  fs::copy_file(path, aside, fs::copy_options::skip_existing, ec);
  if (ec) {
    spdlog::error("config: {} cannot be loaded ({}) — running on the defaults; copying it aside failed: {}", path,
                  failure.full(), ec.message());
    return std::nullopt;
  }
  spdlog::error("config: {} cannot be loaded ({}) — running on the defaults; the file is kept as {}", path,
                failure.full(), aside);
  return aside;
}

int main(const std::vector<std::string>& args) {
  const Status done = run(args);
  if (!done) std::cerr << "Error: " << done.error().full() << "\n";
  // The process-wide components are not stopped: they end with the process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _Exit skips static destructors and exit handlers, which could otherwise pull shared state from
  // under threads still running. It is also why the C++ and C streams are flushed by hand just
  // before.
  std::_Exit(done ? 0 : 1);
}

}  // namespace quorvel::startup
