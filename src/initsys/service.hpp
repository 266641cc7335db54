// The host's init system: detection (systemd, Upstart, OpenRC, SysV init),
// writing and removing the service definition, starting and stopping the
// service through the init system's own commands, and the run loop the
// service process itself uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "initsys/definition.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::initsys {

// What the run loop drives: the service runner's start and stop.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual util::Status Start() = 0;
  virtual util::Status Stop() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual util::Status Install() = 0;
  virtual util::Status Uninstall() = 0;
  virtual util::Status Start() = 0;
  virtual util::Status Stop() = 0;
  // Calls the runner's Start (its error returned), waits for SIGTERM or
  // SIGINT, then returns the runner's Stop.
  virtual util::Status Run() = 0;
  // True when Stop goes through the installed definition (an init script
  // that finds the process), so a removal has to stop the service before
  // Uninstall. systemd keeps the loaded unit after its file is gone.
  virtual bool StopNeedsDefinition() const { return true; }
  // "linux-systemd", "linux-upstart", "linux-openrc" or "unix-systemv".
  virtual std::string_view Platform() const = 0;
};

enum class System { Systemd, Upstart, OpenRC, SysV };

// "linux-systemd", "linux-upstart", "linux-openrc", "unix-systemv".
std::string_view systemName(System system);

// Where the installer works: every file it reads or writes is `root`
// followed by the absolute path ("" in production; a temporary directory in
// tests), and the init system's commands go through `runner`.
struct Host {
  std::string root;
  util::ProcessRunner* runner = nullptr;  // null: the real one
  std::string searchPath;                 // for "openrc-init"; empty: util::programSearchPath()
};

// The first matching init system, checked in the order systemd, Upstart,
// OpenRC, SysV init (which always matches).
System Detect(const Host& host);

// Binds `definition` (and, for Run, `runner`, which may be null otherwise)
// to the detected init system. Fails with "Config.Name field is required."
// or "No service system detected.". Detection runs once per process.
util::Result<std::unique_ptr<Service>> New(Runner* runner, const ServiceDefinition& definition);

// As New, for a given init system on `host` (tests, and callers that
// detected themselves).
util::Result<std::unique_ptr<Service>> New(Runner* runner, const ServiceDefinition& definition, System system,
                                           const Host& host);

}  // namespace veyra::initsys
