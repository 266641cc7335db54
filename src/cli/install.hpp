// The install and remove commands: put the server onto a host (database,
// key file, executable, system service) and take it off again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "initsys/service.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"
#include "util/error.hpp"

namespace veyra::cli {

// Where install and remove act. The defaults are the real host; tests give
// a temporary root, an executable of their own and a service on a
// recording runner.
struct InstallEnvironment {
  std::string root;            // prefixed to "/usr/bin/veyra"
  std::string selfExecutable;  // the running executable; empty: /proc/self/exe
  // The system service for the service definition; empty: initsys::New.
  std::function<util::Result<std::unique_ptr<initsys::Service>>()> newService;
};

// The main step of `install`, after the root check and parseFlags filled
// the in-memory settings: opens or creates the database with `records`
// (saved when it is created), moves a key file
// found beside the executable to /etc/veyra/security.vkey, copies the
// executable to /usr/bin/veyra, installs and starts the service. Not
// transactional: what earlier steps did stays after a failure.
util::Status Install(const store::RecordRegistry& records, const InstallEnvironment& env = {});

// What a successful install prints: "安装成功" and the security codes of
// `server`.
std::string installReport(const store::cServer& server);

// The main step of `remove`: stops and uninstalls the service, deletes the
// executable and the database, and returns the report (each step's success
// or failure). Never fails.
std::string Remove(const InstallEnvironment& env = {});

}  // namespace veyra::cli
