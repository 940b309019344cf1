// An in-process service manager for the service actions: it keeps unit
// files in memory and answers the systemctl commands the actions run the
// way systemd does, recording each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/systemd.hpp"

namespace quorvel::test {

class FakeServiceManager final : public platform::systemd::Manager {
 public:
  std::map<std::string, std::string> files;  // unit path → text
  std::vector<std::vector<std::string>> calls;
  bool loaded = false;   // the unit is known (after daemon-reload)
  bool enabled = false;
  std::string active = "inactive";
  long pid = 0;
  bool systemd = false;       // whether "service run" was launched by systemd
  bool start_hangs = false;   // a start stays "activating"
  bool reachable = true;      // systemctl can be run at all
  bool booted = true;         // systemd runs (else systemctl refuses every command, as in a container)
  int pauses = 0;

  result::Result<platform::systemd::Run> systemctl(const std::vector<std::string>& args) override {
    calls.push_back(args);
    if (!reachable) return result::Error("systemctl: No such file or directory");
    platform::systemd::Run run;
    if (!booted) {
      run.exit_code = 1;
      run.err = "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                "Failed to connect to bus: Host is down\n";
      return run;
    }
    const std::string& verb = args.at(0);
    const bool have_unit = files.count(std::string(platform::systemd::kUnitPath)) > 0;
    if (verb == "daemon-reload") {
      loaded = have_unit;
    } else if (verb == "show") {
      run.out = "MainPID=" + std::to_string(pid) + "\nLoadState=" + (loaded ? "loaded" : "not-found") +
                "\nActiveState=" + active + "\nUnitFileState=" + (loaded ? (enabled ? "enabled" : "disabled") : "") +
                "\n";
    } else if (!loaded) {
      run.exit_code = 5;
      run.err = "Failed to " + verb + " quorvel.service: Unit quorvel.service not found.\n";
    } else if (verb == "enable") {
      enabled = true;
    } else if (verb == "disable") {
      enabled = false;
    } else if (verb == "start") {
      active = start_hangs ? "activating" : "active";
      pid = start_hangs ? 0 : 4242;
    } else if (verb == "stop") {
      active = "inactive";
      pid = 0;
    }
    return run;
  }
  result::Status write_unit(const std::string& path, const std::string& text) override {
    files[path] = text;
    return result::ok();
  }
  result::Result<std::string> read_unit(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return result::Error(path + ": No such file or directory");
    return it->second;
  }
  result::Status remove_unit(const std::string& path) override {
    files.erase(path);
    return result::ok();
  }
  bool under_systemd() override { return systemd; }
  void pause(int) override { ++pauses; }
};

}  // namespace quorvel::test
