#include "tunnel/tunnel_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tunnel/pid_file.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "wg/tunnel_service.hpp"

extern char** environ;

namespace veyra::tunnel {
namespace {

// The tunnel processes this process started, each with its wait status
// once the reaper has collected it. One entry per start; an entry goes
// when its end has been reported.
struct StartedProcesses {
  std::mutex mu;
  std::condition_variable ended;
  std::map<pid_t, std::optional<int>> status;
  pid_t last = 0;
};

StartedProcesses& started() {
  static StartedProcesses s;
  return s;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto& s = started();
  std::lock_guard lock(s.mu);
  s.status[pid] = status;
  s.ended.notify_all();
}

}  // namespace

util::Result<pid_t> spawnTunnelService(const std::string& exe, const std::string& tunnelName, int tunFd,
                                       int uapiFd) {
  // Copies above the target numbers first: a source that already sits on 3
  // or 4 would otherwise be overwritten by the other dup2 before it is used.
  util::UniqueFd tunCopy(::fcntl(tunFd, F_DUPFD_CLOEXEC, 10));
  util::UniqueFd uapiCopy(::fcntl(uapiFd, F_DUPFD_CLOEXEC, 10));
  if (tunCopy.get() < 0 || uapiCopy.get() < 0) return util::fail(util::systemError("dup", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, tunCopy.get(), wg::kTunnelServiceTunFd);
  posix_spawn_file_actions_adddup2(&actions, uapiCopy.get(), wg::kTunnelServiceUapiFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The tunnel process must not hold the database, the log file or the
  // server's listening sockets, whatever their close-on-exec flag says.
  posix_spawn_file_actions_addclosefrom_np(&actions, wg::kTunnelServiceUapiFd + 1);
#endif

  posix_spawnattr_t attr;
  util::initChildSpawnAttributes(attr);

  std::string arg0 = exe, arg1 = "ts", arg2 = tunnelName;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  // Registered before the child can end, so the reaper's report always
  // finds its entry.
  auto& s = started();
  std::unique_lock lock(s.mu);
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::fail(util::systemError("fork/exec " + exe, rc));
  s.status[pid] = std::nullopt;
  s.last = pid;
  lock.unlock();

  std::thread(reap, pid).detach();
  return pid;
}

std::optional<pid_t> watchedTunnelProcess() {
  auto named = readPidFile();
  if (!named || !*named) return std::nullopt;
  auto& s = started();
  std::lock_guard lock(s.mu);
  if (s.last == 0 || **named != s.last) return std::nullopt;
  return s.last;
}

std::optional<int> waitTunnelProcessExit(pid_t pid, std::chrono::milliseconds limit) {
  auto& s = started();
  std::unique_lock lock(s.mu);
  auto ended = [&] {
    auto it = s.status.find(pid);
    return it != s.status.end() && it->second.has_value();
  };
  if (!s.ended.wait_for(lock, limit, ended)) return std::nullopt;
  int status = *s.status[pid];
  s.status.erase(pid);
  return status;
}

std::string describeExit(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = ::sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace veyra::tunnel
