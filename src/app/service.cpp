/*
 * Carries out one service action by calling the systemd layer and writing a line about it to the
 * caller's stream. A failure comes back as a Status and is not printed here, so the caller decides
 * how it is shown. Installing has the longest path: a missing configuration document is written
 * first, the unit is registered with that document's path, and the service is then started unless
 * the caller asked otherwise.
 */
#include "app/service.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/store.hpp"

namespace quorvel::service {

namespace {

namespace sd = platform::systemd;
using fs_path = std::filesystem::path;
using result::Error;
using result::Status;

// What the installed service is, in the install line.
constexpr const char* kKind = "systemd unit quorvel.service, enabled at boot, restarts after a failure";

// The default document, written through the store so that the history
// starts with it.
Status write_default(const std::string& path, std::ostream& out) {
  // A bare file name has an empty parent, which stands for the current folder, so there is nothing
  // to create.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = files::create_private_dirs(parent.string()); !made) return made;
  }
  store::ConfigStore store(path);
  if (auto saved = store.save(config::Config{}, "", "install"); !saved) return saved.error();
  out << fmt::format("wrote default configuration to {}\n", path);
  return result::ok();
}

}  // namespace

std::string data_dir() { return kDataDir; }

std::string default_config_path() { return (std::filesystem::path(kDataDir) / "quorvel.json").string(); }

std::vector<std::string> launch_arguments(const std::string& config_path) {
  return {"service", "run", "--config", config_path};
}

Status dispatch(const std::string& action, const std::string& config_path, bool no_start, Runner runner,
                std::ostream& out) {
  const std::string_view name = sd::kServiceName;
  if (action == "run") return sd::run(std::move(runner));
  if (action == "start") {
    if (auto s = sd::start(); !s) return s;
    out << fmt::format("service '{}' started\n", name);
    return result::ok();
  }
  if (action == "stop") {
    if (auto s = sd::stop(); !s) return s;
    out << fmt::format("service '{}' stopped\n", name);
    return result::ok();
  }
  if (action == "status") {
    auto text = sd::status();
    if (!text) return text.error();
    out << *text << "\n";
    return result::ok();
  }
  if (action == "install") {
    std::error_code ec;
    bool wrote_default = false;
    // The error-code overload does not throw and gives not_found for a missing file; one that
    // exists but cannot be examined gets another type. So an existing document is left as it is,
    // even when it is unreadable.
    if (std::filesystem::status(config_path, ec).type() == std::filesystem::file_type::not_found) {
      if (auto s = write_default(config_path, out); !s) return s;
      wrote_default = true;
    }
    // systemd starts the service in "/": a relative path would name another file.
    std::error_code abs_ec;
    const fs_path absolute = std::filesystem::absolute(config_path, abs_ec);
    // When the absolute path cannot be worked out, the path goes into the unit as it was given.
    if (auto s = sd::install(launch_arguments(abs_ec ? config_path : absolute.string())); !s) {
      // What is left behind is named, for a second try or to clear away.
      return s.error().wrap(wrote_default ? fmt::format("service not installed (default configuration written to {})",
                                                        config_path)
                                          : std::string("service not installed"));
    }
    out << fmt::format("service '{}' installed ({}) — config {}\n", name, kKind, config_path);
    // A failed start is returned as the error, but the unit stays installed and its line is
    // already printed; "start" can then be tried alone.
    if (!no_start) {
      if (auto s = sd::start(); !s) return s;
      out << fmt::format("service '{}' started\n", name);
    }
    return result::ok();
  }
  if (action == "uninstall") {
    if (auto s = sd::uninstall(); !s) return s;
    // Only the unit is removed; the folder is worked out just to name it in the message.
    const std::filesystem::path parent = std::filesystem::path(config_path).parent_path();
    out << fmt::format("service '{}' removed (configuration and logs kept in {})\n", name,
                       parent.empty() ? data_dir() : parent.string());
    return result::ok();
  }
  return Error(fmt::format("unknown service command '{}' — use install | uninstall | start | stop | status | run",
                           action));
}

}  // namespace quorvel::service
