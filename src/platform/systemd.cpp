/*
 * Controls the service by running systemctl as a child process and reading its text output, and
 * writes the unit file from which systemd starts the program. The operations reach systemd through
 * manager(), one shared object made on first use. ctl turns a nonzero exit into an error, query
 * parses the unit's properties, and the start, stop and removal steps compare states in the words
 * of state_name. Changes to the unit file are followed by a reload, since systemd works from its
 * loaded copy until then. run is the other side: it executes the service's body in the process
 * systemd launched.
 */
#include "platform/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/ctrlc.hpp"
#include "platform/executable.hpp"

extern char** environ;

namespace quorvel::platform::systemd {

namespace {

using result::Error;
using result::Status;

std::string errno_text(int e) { return std::strerror(e); }

// systemctl's output of one run, read from both pipes until both close.
result::Result<Run> spawn_systemctl(const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes these descriptors in the child at exec; the copies that dup2 puts at 1 and 2
  // do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error(errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Error(errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in words, which must stay unchanged until the spawn has
  // returned.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  // After the spawn the parent drops its own write ends too; while one stayed open, the reads
  // below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Error(fmt::format("systemctl: {}", errno_text(spawned)));
  }
  Run run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  // Both pipes are polled together: reading one to its end first could block a child that has
  // filled the other.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A descriptor of -1 marks a pipe already closed, which poll skips as well. Any event leads
      // to a read, so a hang-up without data shows as a read of 0 bytes.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes what a failed poll left open.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gets the number a shell would give, for example 128 + 9 = 137 after
  // SIGKILL, so it does not pass for a success.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return run;
}

class HostManager final : public Manager {
 public:
  result::Result<Run> systemctl(const std::vector<std::string>& args) override { return spawn_systemctl(args); }
  Status write_unit(const std::string& path, const std::string& text) override {
    files::WriteOptions options;
    options.new_mode = 0644;
    options.force_mode = true;
    options.follow_link = true;  // a unit linked into place is replaced at its target
    return files::write_atomic(path, text, options);
  }
  result::Result<std::string> read_unit(const std::string& path) override { return files::read_all(path); }
  Status remove_unit(const std::string& path) override {
    std::error_code ec;
    // A missing file sets no error code, so removing a unit that is already gone succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return Error(fmt::format("{}: {}", path, ec.message()));
    return result::ok();
  }
  bool under_systemd() override {
    const char* id = std::getenv("INVOCATION_ID");
    return id != nullptr && *id != '\0';
  }
  void pause(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

std::mutex manager_mutex;
std::shared_ptr<Manager> current;  // under manager_mutex

Error manager_error(const Error& e) { return Error(fmt::format("service control manager: {} (run as root)", e.full())); }

// systemctl with `args`; its refusal is its own message.
result::Result<Run> ctl(const std::vector<std::string>& args) {
  // Two failures are told apart: a systemctl that could not run becomes a service control manager
  // error, while a nonzero exit code gives its trimmed error output or, when that is blank, the
  // arguments and the code, as in "systemctl daemon-reload: exit code 1".
  auto run = manager().systemctl(args);
  if (!run) return manager_error(run.error());
  if (run->exit_code != 0) {
    const std::string_view said = text::trim(run->err);
    if (!said.empty()) return Error(std::string(said));
    return Error(fmt::format("systemctl {}: exit code {}", text::join(args, " "), run->exit_code));
  }
  return run;
}

// The unit's properties that the operations read.
struct Properties {
  bool loaded = false;
  std::string active;      // ActiveState
  std::string unit_file;   // UnitFileState
  long main_pid = 0;
};

result::Result<Properties> query() {
  // systemctl show prints Name=value lines and exits with 0 even for a unit systemd does not know,
  // so whether the unit exists is read from LoadState and not from the exit code.
  auto run = manager().systemctl({"show", std::string(kUnitName), "--property=LoadState,ActiveState,UnitFileState,MainPID"});
  if (!run) return manager_error(run.error());
  if (run->exit_code != 0) {
    const std::string_view said = text::trim(run->err);
    return Error(said.empty() ? fmt::format("systemctl show: exit code {}", run->exit_code) : std::string(said));
  }
  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // With no newline left, end is npos and substr takes the whole rest as the last line.
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  Properties p;
  // A property missing from the output reads as an empty string here, and strtol turns an empty
  // MainPID into 0, meaning no process.
  p.loaded = values["LoadState"] == "loaded";
  p.active = values["ActiveState"];
  p.unit_file = values["UnitFileState"];
  p.main_pid = std::strtol(values["MainPID"].c_str(), nullptr, 10);
  return p;
}

// The state's name in the service's own words.
std::string state_name(std::string_view active) {
  if (active == "active" || active == "reloading") return "Running";
  if (active == "activating") return "StartPending";
  if (active == "deactivating") return "StopPending";
  // A failed unit counts as Stopped, so stopping it is done at once and starting it goes ahead. A
  // state not listed here keeps systemd's own word.
  if (active == "inactive" || active == "failed" || active.empty()) return "Stopped";
  return std::string(active);
}

std::string start_type(std::string_view unit_file) {
  if (unit_file == "enabled" || unit_file == "enabled-runtime") return "AutoStart";
  if (unit_file == "disabled" || unit_file == "static") return "OnDemand";
  if (unit_file == "masked" || unit_file == "masked-runtime") return "Disabled";
  return std::string(unit_file);
}

Error not_installed() { return Error(fmt::format("Unit {} not found.", kUnitName)); }

}  // namespace

std::shared_ptr<Manager> host_manager() { return std::make_shared<HostManager>(); }

Manager& manager() {
  // The lock covers choosing the manager, not using it. The returned reference does not keep the
  // object alive, so set_manager must not run while an operation still uses the old one.
  std::lock_guard lock(manager_mutex);
  if (!current) current = host_manager();
  return *current;
}

void set_manager(std::shared_ptr<Manager> manager) {
  std::lock_guard lock(manager_mutex);
  current = std::move(manager);
}

result::Result<std::string> exec_word(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative; without the cast they
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error(fmt::format("{} cannot stand in a unit file (it holds a control character)", text::escape_controls(word)));
    }
    // The character itself is added last, after a backslash or its own double where it needs one:
    // the word 5%"a comes out as "5%%\"a".
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

result::Result<std::string> unit_text(const std::string& executable, const std::vector<std::string>& args) {
  std::string command;
  std::vector<std::string> words{executable};
  words.insert(words.end(), args.begin(), args.end());
  for (const auto& w : words) {
    // Each word is quoted on its own, so a space inside an argument does not split it. One refused
    // word fails the whole unit.
    auto quoted = exec_word(w);
    if (!quoted) return quoted.error();
    if (!command.empty()) command += ' ';
    command += *quoted;
  }
  // The start limit allows 1000 starts in 86400 s. With 5 s before each restart, a service that
  // fails at once uses them up after about 1000 × 5 = 5000 s and is then no longer restarted. A
  // clean exit brings no restart at all.
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=86400\n"
      "StartLimitBurst=1000\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDescription, kDisplayName, command);
}

std::string own_executable() { return platform::executable_path().value_or("quorvel"); }

Status install(const std::vector<std::string>& args) {
  // Built before anything is written, so a refused argument leaves an existing unit as it was.
  auto unit = unit_text(own_executable(), args);
  if (!unit) return unit.error();
  if (auto written = manager().write_unit(std::string(kUnitPath), *unit); !written) {
    return manager_error(written.error());
  }
  // The unit file is there from here: a refusal says so.
  const auto written = [](const Error& refusal) {
    return refusal.wrap(fmt::format("unit written to {}, but systemd refused it", kUnitPath));
  };
  // The reload lets systemd read the new text before the unit is enabled. Enabling only ties the
  // unit to the boot target; it does not start the service now.
  if (auto r = ctl({"daemon-reload"}); !r) return written(r.error());
  if (auto r = ctl({"enable", std::string(kUnitName)}); !r) return written(r.error());
  return result::ok();
}

Status wait_for(std::string_view wanted) {
  // The first query goes out at once and no pause follows the last, so 120 queries have 119 pauses
  // of 250 ms: 29.75 s plus the time of the queries, reported as 30 s.
  for (int i = 0; i < kWaitQueries; ++i) {
    auto p = query();
    if (!p) return p.error();
    if (state_name(p->active) == wanted) return result::ok();
    if (i + 1 < kWaitQueries) manager().pause(kWaitStepMs);
  }
  return Error(fmt::format("service '{}' did not reach {} within {} s", kServiceName, wanted,
                           kWaitQueries * kWaitStepMs / 1000));
}

// Asks systemd to `verb` the unit unless it is in the `wanted` state
// already, then waits for that state.
Status bring_to(const char* verb, std::string_view wanted) {
  auto p = query();
  if (!p) return p.error();
  if (!p->loaded) return not_installed();
  if (state_name(p->active) == wanted) return result::ok();
  // A refused request ends here with systemctl's message; the wait is for states in between, such
  // as StartPending.
  if (auto r = ctl({verb, std::string(kUnitName)}); !r) return r.error();
  return wait_for(wanted);
}

Status start() { return bring_to("start", "Running"); }

Status stop() { return bring_to("stop", "Stopped"); }

Status uninstall() {
  auto p = query();
  if (!p) return p.error();
  if (!p->loaded) return not_installed();
  // A unit that is still starting or stopping takes this path too, so its file is not removed
  // before the service has come to rest.
  if (state_name(p->active) != "Stopped") {
    (void)ctl({"stop", std::string(kUnitName)});  // a refused request shows in the wait
    if (auto waited = wait_for("Stopped"); !waited) return waited;
  }
  // Disabling comes while the unit file still exists, because systemctl refuses a unit whose file
  // it cannot find. The reload comes last, so that systemd drops the removed unit. A failure at
  // one step leaves the later ones undone.
  if (auto r = ctl({"disable", std::string(kUnitName)}); !r) return r.error();
  if (auto removed = manager().remove_unit(std::string(kUnitPath)); !removed) return manager_error(removed.error());
  if (auto r = ctl({"daemon-reload"}); !r) return r.error();
  return result::ok();
}

result::Result<std::string> status() {
  auto p = query();
  if (!p) return p.error();
  if (!p->loaded) return fmt::format("service '{}': not installed", kServiceName);
  std::string command;
  // A unit file that cannot be read is no error: the command stays empty and the state is still
  // reported.
  if (auto unit = manager().read_unit(std::string(kUnitPath))) {
    std::string_view rest = *unit;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // The 10 characters cut off are "ExecStart=". The rest keeps the unit file's quoting, and
      // the last such line wins.
      if (line.starts_with("ExecStart=")) command = std::string(line.substr(10));
    }
  }
  const std::string pid = p->main_pid > 0 ? fmt::format(" (pid {})", p->main_pid) : std::string();
  return fmt::format("service '{}': {}{} — start {} — {}", kServiceName, state_name(p->active), pid,
                     start_type(p->unit_file), command);
}

Status run(Runner runner) {
  if (!manager().under_systemd()) {
    return Error(
        "service dispatcher: this process was not started by systemd (INVOCATION_ID is not set) — 'service run' is "
        "what systemd launches; use --headless from a console");
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Declared after stop, so it is destroyed first, while the flag it was given still exists. It
  // has to be a named object: a temporary would be gone before the runner starts.
  const ctrlc::Watch watch(*stop, ctrlc::Signals::InterruptAndTerminate);
  if (!runner.run) {
    spdlog::error("service: no runner");
    return Error("service: no runner");
  }
  spdlog::info("service: starting (config {})", runner.config_path);
  // The call blocks for the service's whole life, and the runner's own result is logged and then
  // handed back unchanged.
  Status done = runner.run(stop);
  if (done) {
    spdlog::info("service: stopped");
  } else {
    spdlog::error("service: {}", done.error().full());
  }
  return done;
}

}  // namespace quorvel::platform::systemd
