/*
 * Runs wireguard-go as a detached process and drives `wg` and `ip` to configure its interface.
 * tunnelUp reads the session, starts the process, records its pid, waits for the configuration
 * socket and only then calls configureTunnel. tunnelDown may run in a later program, so the pid
 * file is the link between the two. Both end the process through endWireguardGo, which must know
 * whether it is a child of the caller, since only a parent can reap it.
 */
#include "tunnel_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "util/program.hpp"
#include "wg/uapi.hpp"

extern char** environ;

namespace veyra::client {
namespace {

using namespace std::chrono_literals;

// wireguard-go creates its socket within milliseconds; a loaded machine
// running several namespaces gets generous slack.
constexpr auto kDeviceStartTimeout = 5s;
constexpr auto kDeviceStopTimeout = 5s;
constexpr auto kPollInterval = 10ms;

constexpr char kProgram[] = "wireguard-go";

std::string pidPath(const std::string& dir) { return dir + "/wireguard-go.pid"; }

util::Result<pid_t> spawnDetached(const std::string& ifname, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1: it makes stderr share that log file, which is where
  // waitForSocket looks for the reason of a failed start.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  util::initChildSpawnAttributes(attr);
  short flags = 0;
  // Adds POSIX_SPAWN_SETSID to the flags already set by initChildSpawnAttributes; setting it alone
  // would drop them.
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSID));

  std::string program = kProgram, foreground = "-f", name = ifname;
  char* argv[] = {program.data(), foreground.data(), name.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, kProgram, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so `rc` is reported and not errno.
  if (rc != 0) return util::fail(util::systemError(std::string("exec: \"") + kProgram + "\"", rc));
  return pid;
}

// Guards against a reused pid: a number from an old pid file may belong to another program by now.
bool runsWireguardGo(pid_t pid) {
  auto exe = util::processExecutable(pid);
  return exe && std::filesystem::path(*exe).filename() == kProgram;
}

// Ended, or ended and waiting for its new parent to collect it.
bool gone(pid_t pid) {
  // Only ESRCH means there is no such process. EPERM, for example, means it exists but may not be
  // signalled.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (name) S ...": the state follows the name, which may hold spaces.
  auto close = stat.rfind(')');
  // In "812 (wireguard-go) Z 1" the state stands two characters after the last ')'. Searching from
  // the right copes with a name that itself holds a ')'.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Ends a wireguard-go by pid and waits for it; reaps it when it is our
// own child (a failed `up`), otherwise its new parent does.
void endWireguardGo(pid_t pid, bool ownChild) {
  if (!runsWireguardGo(pid)) return;
  ::kill(pid, SIGTERM);
  // Counts sleeps, not clock time: 5 s in steps of 10 ms is 500 polls, so the real wait can be
  // somewhat longer.
  for (auto waited = 0ms; waited < kDeviceStopTimeout; waited += kPollInterval) {
    if (ownChild && ::waitpid(pid, nullptr, WNOHANG) == pid) return;
    if (!ownChild && gone(pid)) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
  if (ownChild) ::waitpid(pid, nullptr, 0);
}

std::string lastLines(const std::string& path) {
  std::ifstream in(path);
  std::string line, out;
  while (std::getline(in, line)) out = line;  // the reason is on the last line
  return out;
}

util::Status waitForSocket(pid_t pid, const std::string& ifname, const std::string& logPath) {
  for (auto waited = 0ms; waited < kDeviceStartTimeout; waited += kPollInterval) {
    if (std::filesystem::exists(wg::uapiSocketPath(ifname))) return util::ok();
    int status = 0;
    // Notices an early exit at once instead of polling until the timeout. This also reaps the
    // child.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return util::fail(std::string(kProgram) + " ended at start: " + lastLines(logPath));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return util::fail(std::string(kProgram) + " made no configuration socket " + wg::uapiSocketPath(ifname));
}

}  // namespace

util::Status configureTunnel(util::ProcessRunner& runner, const std::string& dir, const std::string& ifname,
                             const Session& session) {
  // The steps run in this order and stop at the first failure, without undoing earlier ones. The
  // link must be up before the routes, since the kernel refuses a route through a device that is
  // down.
  std::vector<std::vector<std::string>> steps{
      {"wg", "setconf", ifname, wgConfPath(dir)},
      {"ip", "address", "add", session.Address, "dev", ifname},
      {"ip", "link", "set", ifname, "up"},
  };
  // `replace` also succeeds when the route already exists, where `add` would fail.
  for (const std::string& net : session.Routes) steps.push_back({"ip", "route", "replace", net, "dev", ifname});
  for (const auto& argv : steps) {
    if (auto out = util::runChecked(runner, argv); !out) {
      return util::failWrap(argv[0] + " " + argv[1] + ": ", out.error());
    }
  }
  return util::ok();
}

util::Status tunnelUp(util::ProcessRunner& runner, const std::string& dir, const std::string& ifname) {
  auto session = readSession(dir);
  if (!session) return util::fail(session.error());
  // A socket left from another run would make waitForSocket succeed at once, before the new
  // process is ready.
  if (std::filesystem::exists(wg::uapiSocketPath(ifname))) {
    return util::fail("interface " + ifname + " already has a device (" + wg::uapiSocketPath(ifname) + "); run down first");
  }
  const std::string logPath = dir + "/wireguard-go.log";
  auto pid = spawnDetached(ifname, logPath);
  if (!pid) return util::fail(pid.error());
  // The lambda gathers the steps after the spawn into one status, so each failure among them
  // reaches the same cleanup below.
  util::Status st = [&]() -> util::Status {
    std::ofstream pidFile(pidPath(dir), std::ios::trunc);
    // The flush brings a write error, such as a full disk, to light here while it can still be
    // reported.
    if (!(pidFile << *pid << "\n") || !pidFile.flush()) return util::fail("cannot write " + pidPath(dir));
    if (auto ready = waitForSocket(*pid, ifname, logPath); !ready) return ready;
    return configureTunnel(runner, dir, ifname, *session);
  }();
  if (!st) {
    endWireguardGo(*pid, /*ownChild=*/true);
    std::filesystem::remove(pidPath(dir));
  }
  return st;
}

util::Status tunnelDown(util::ProcessRunner& runner, const std::string& dir, const std::string& ifname) {
  std::ifstream pidFile(pidPath(dir));
  long pid = 0;
  // A missing or unreadable pid file skips this block. Values up to 1 are refused because kill
  // treats 0 and negative numbers as process groups, and 1 is init.
  if (pidFile >> pid && pid > 1) {
    endWireguardGo(static_cast<pid_t>(pid), /*ownChild=*/false);
    std::filesystem::remove(pidPath(dir));
  }
  // wireguard-go removes its TUN device when it ends; whatever is left
  // (a device of a crashed run) goes here.
  auto link = runner.run({"ip", "link", "show", "dev", ifname});
  // A failing `show` is taken as "no such interface", so running down twice still succeeds.
  if (link && link->exitStatus == 0) {
    if (auto out = util::runChecked(runner, {"ip", "link", "delete", "dev", ifname}); !out) {
      return util::failWrap("ip link delete: ", out.error());
    }
  }
  return util::ok();
}

}  // namespace veyra::client
