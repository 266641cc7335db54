/*
 * Gives each supported init system a class that writes the service definition, registers it and
 * controls the service through that system's own commands. New picks the class for a given or
 * detected system and hands it copies of the definition and host. File paths get the host root in
 * front and commands go through the host's runner, so the same code can work on a temporary
 * directory. Install has to precede Start, while Run belongs to the service process and drives the
 * runner it was given.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "initsys/detail/host_io.hpp"
#include "initsys/scripts.hpp"
#include "initsys/service.hpp"
#include "util/program.hpp"

namespace veyra::initsys {
namespace {

using detail::hostPath;
using detail::runCommand;

// A relative path is resolved against the current directory, so the definition does not depend on
// where the installer was run: "bin/agent" under /opt becomes /opt/bin/agent. Whether the file
// exists is not checked here.
util::Result<std::string> absoluteExecutable(const ServiceDefinition& d) {
  std::error_code ec;
  if (d.Executable.empty()) return util::ownExecutable();
  auto abs = std::filesystem::absolute(d.Executable, ec);
  if (ec) return util::fail("absolute " + d.Executable + ": " + ec.message());
  return abs.string();
}

// The list is built before the call, so every step has already run when the loop looks at the
// results. A failing first command does not keep the second from running; the earliest error is
// the one returned.
util::Status firstError(std::initializer_list<util::Status> steps) {
  for (const auto& st : steps)
    if (!st) return st;
  return util::ok();
}

// The definition and host are copies, but runner_ and the host's own runner are borrowed pointers
// and have to outlive the object.
class Base : public Service {
 public:
  Base(Runner* runner, ServiceDefinition d, Host host)
      : runner_(runner), d_(std::move(d)), host_(std::move(host)) {}

  util::Status Run() override { return detail::runLoop(runner_); }

 protected:
  util::Status refuseUserService() const {
    if (optionBool(d_, "UserService", false))
      return util::fail("User services are not supported on " + std::string(Platform()) + ".");
    return util::ok();
  }
  util::Status run(std::vector<std::string> argv) const {
    auto r = runCommand(host_, argv);
    if (!r) return util::fail(r.error());
    return util::ok();
  }

  Runner* runner_;
  ServiceDefinition d_;
  Host host_;
};

class Systemd : public Base {
 public:
  using Base::Base;
  std::string_view Platform() const override { return systemName(System::Systemd); }
  bool StopNeedsDefinition() const override { return false; }

  util::Status Install() override {
    auto exe = absoluteExecutable(d_);
    if (!exe) return util::fail(exe.error());
    auto path = unitPath();
    if (!path) return util::fail(path.error());
    if (detail::pathExists(*path)) return util::fail("Init already exists: " + *path);
    // Stays empty when LogOutput is off or the query fails; the unit is written either way.
    std::optional<int> version;
    if (optionBool(d_, "LogOutput", false)) {
      if (auto out = runCommand(host_, {"systemctl", "--version"})) version = parseSystemdVersion(*out);
    }
    if (auto st = detail::writeNewFile(*path, systemdUnit(d_, *exe, version), 0644); !st) return st;
    return firstError({systemctl({"enable", unitName()}), systemctl({"daemon-reload"})});
  }
  // Disabling comes first, while the unit file is still there for systemctl to read, and a failure
  // leaves the file in place.
  util::Status Uninstall() override {
    if (auto st = systemctl({"disable", unitName()}); !st) return st;
    auto path = unitPath();
    if (!path) return util::fail(path.error());
    return detail::removeFile(*path);
  }
  util::Status Start() override { return systemctl({"start", unitName()}); }
  util::Status Stop() override { return systemctl({"stop", unitName()}); }

 private:
  bool user() const { return optionBool(d_, "UserService", false); }
  std::string unitName() const { return d_.Name + ".service"; }
  // Name "agent" gives /etc/systemd/system/agent.service, or .config/systemd/user/agent.service
  // below HOME for a user service, with the host root in front. An unset or empty HOME is an
  // error, as the path would otherwise begin at the top of the file system.
  util::Result<std::string> unitPath() const {
    if (!user()) return hostPath(host_, "/etc/systemd/system/" + unitName());
    const char* home = std::getenv("HOME");
    if (!home || !*home) return util::fail("user home directory not found");
    return hostPath(host_, std::string(home) + "/.config/systemd/user/" + unitName());
  }
  util::Status systemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"systemctl"};
    // Install, Uninstall, Start and Stop all pass through here, so a user service is addressed to
    // the user's own manager throughout.
    if (user()) argv.push_back("--user");
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
};

class Upstart : public Base {
 public:
  using Base::Base;
  std::string_view Platform() const override { return systemName(System::Upstart); }

  util::Status Install() override {
    if (auto st = refuseUserService(); !st) return st;
    auto exe = absoluteExecutable(d_);
    if (!exe) return util::fail(exe.error());
    if (detail::pathExists(jobPath())) return util::fail("Init already exists: " + jobPath());
    std::optional<UpstartVersion> version;
    // A failing initctl leaves the version empty and the job is still written.
    if (auto out = runCommand(host_, {hostPath(host_, "/sbin/initctl"), "--version"}))
      version = parseUpstartVersion(*out);
    return detail::writeNewFile(jobPath(), upstartJob(d_, *exe, version), 0666);
  }
  util::Status Uninstall() override { return detail::removeFile(jobPath()); }
  util::Status Start() override { return run({"initctl", "start", d_.Name}); }
  util::Status Stop() override { return run({"initctl", "stop", d_.Name}); }

 private:
  std::string jobPath() const { return hostPath(host_, "/etc/init/" + d_.Name + ".conf"); }
};

// OpenRC and System V both run the service through a script in
// /etc/init.d, for the whole system only.
class InitScriptBase : public Base {
 public:
  using Base::Base;

 protected:
  using RenderScript = std::string (*)(const ServiceDefinition&, const std::string& executable);

  // Writes the script as an executable file; it must not exist yet.
  util::Status writeScript(RenderScript render) const {
    if (auto st = refuseUserService(); !st) return st;
    auto exe = absoluteExecutable(d_);
    if (!exe) return util::fail(exe.error());
    if (auto st = detail::writeNewFile(scriptPath(), render(d_, *exe), 0666); !st) return st;
    // chmod sets the mode exactly, whereas a mode given at creation is narrowed by the umask; the
    // script needs its execute bits to be run.
    if (::chmod(scriptPath().c_str(), 0755) != 0) return util::fail(util::systemError("chmod " + scriptPath(), errno));
    return util::ok();
  }
  std::string scriptPath() const { return hostPath(host_, "/etc/init.d/" + d_.Name); }
};

class OpenRC : public InitScriptBase {
 public:
  using InitScriptBase::InitScriptBase;
  std::string_view Platform() const override { return systemName(System::OpenRC); }

  util::Status Install() override {
    // The script has to exist first, because rc-update looks the name up among the init scripts.
    if (auto st = writeScript(openrcScript); !st) return st;
    return run({"rc-update", "add", d_.Name});
  }
  util::Status Uninstall() override {
    if (auto st = detail::removeFile(scriptPath()); !st) return st;
    return run({"rc-update", "delete", d_.Name});
  }
  util::Status Start() override { return run({"rc-service", d_.Name, "start"}); }
  util::Status Stop() override { return run({"rc-service", d_.Name, "stop"}); }
};

class SysV : public InitScriptBase {
 public:
  using InitScriptBase::InitScriptBase;
  std::string_view Platform() const override { return systemName(System::SysV); }

  util::Status Install() override {
    if (auto st = writeScript(sysvScript); !st) return st;
    // The links point at the script's place on the host, not under the
    // test root. Hosts without some rc directories still get the service.
    std::string target = "/etc/init.d/" + d_.Name;
    // S links start the service on entering runlevels 2 to 5, and K links stop it on entering 0, 1
    // and 6 (halt, single user, reboot). For "agent" at level 2 the link is /etc/rc2.d/S50agent,
    // pointing to /etc/init.d/agent.
    for (int level : {2, 3, 4, 5})
      (void)::symlink(target.c_str(), hostPath(host_, "/etc/rc" + std::to_string(level) + ".d/S50" + d_.Name).c_str());
    for (int level : {0, 1, 6})
      (void)::symlink(target.c_str(), hostPath(host_, "/etc/rc" + std::to_string(level) + ".d/K02" + d_.Name).c_str());
    return util::ok();
  }
  util::Status Uninstall() override { return detail::removeFile(scriptPath()); }
  util::Status Start() override { return run({"service", d_.Name, "start"}); }
  util::Status Stop() override { return run({"service", d_.Name, "stop"}); }
};

}  // namespace

util::Result<std::unique_ptr<Service>> New(Runner* runner, const ServiceDefinition& definition, System system,
                                           const Host& host) {
  // The name becomes part of file paths and command arguments, so an empty one is refused before
  // anything is built.
  if (definition.Name.empty()) return util::fail("Config.Name field is required.");
  std::unique_ptr<Service> s;
  switch (system) {
    case System::Systemd: s = std::make_unique<Systemd>(runner, definition, host); break;
    case System::Upstart: s = std::make_unique<Upstart>(runner, definition, host); break;
    case System::OpenRC: s = std::make_unique<OpenRC>(runner, definition, host); break;
    case System::SysV: s = std::make_unique<SysV>(runner, definition, host); break;
  }
  // Reached only with a value outside the four enumerators, since each case assigns s.
  if (!s) return util::fail("No service system detected.");
  return s;
}

util::Result<std::unique_ptr<Service>> New(Runner* runner, const ServiceDefinition& definition) {
  // The host's init system does not change while the process runs.
  static const System detected = Detect(Host{});
  return New(runner, definition, detected, Host{});
}

}  // namespace veyra::initsys
