#include "tunnel/tunnel_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "store/paths.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/program.hpp"
#include "util/text.hpp"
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

// The number in the pid file: nothing when there is no file, an error when
// its content is no process number.
util::Result<std::optional<pid_t>> readPidFile() {
  std::ifstream in(wg::pidFilePath());
  if (!in) return std::optional<pid_t>{};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text(util::trim(content));
  long long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Zero and negative numbers address process groups or every process;
  // they never name our child.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number <= 0 || number > 0x3fffffff)
    return util::fail("invalid pid file: parsing \"" + text + "\": invalid syntax");
  return std::optional<pid_t>(static_cast<pid_t>(number));
}

// Whether `pid` runs our user-space tunnel service: its argv[0] is our
// executable (or a program named veyra) and argv[1] is "ts". A pid file
// outlives its process, and the kernel hands the number to others later.
bool isTunnelServiceProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return false;
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (args.size() < 2 || args[1] != "ts") return false;
  const std::string& arg0 = args[0];
  auto exe = ownExecutable();
  if (exe && arg0 == *exe) return true;
  std::string_view base = arg0;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base == "veyra") return true;
  // Started through a link or a relative path: compare the files.
  return exe && util::processExecutable(pid) == *exe;
}

}  // namespace

std::string fileError(const char* what, const std::string& path, int errnum) {
  return std::string(what) + " " + path + ": " + store::errnoText(errnum);
}

util::Result<pid_t> spawnTunnelService(const std::string& exe, int tunFd, int uapiFd) {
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

  std::string arg0 = exe, arg1 = "ts";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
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

util::Status writePidFile(pid_t pid) {
  const std::string& path = wg::pidFilePath();
  // 0666 as requested, trimmed by the umask: the number in this file is
  // what the server later sends SIGKILL to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::fail("failed to write PID file: " + fileError("open", path, errno), errno);
  std::string text = std::to_string(pid);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int errnum = errno;
  ::close(fd);
  if (!written) return util::fail("failed to write PID file: " + fileError("write", path, errnum), errnum);
  return util::ok();
}

util::Status killUserProcess() {
  const std::string& path = wg::pidFilePath();
  auto named = readPidFile();
  if (!named) return util::fail(named.error());
  if (!*named) return util::ok();
  const pid_t pid = **named;

  // A pidfd pins the process, so the check below and the signal concern the
  // same one even if the number is reused in between.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ESRCH) {
    // Gone already (it left when its parent did): the file is stale.
    ::unlink(path.c_str());
    return util::fail("kill process failed: os: process already finished", ESRCH);
  }
  if (pidfd < 0 && errno != ENOSYS) {
    util::Error cause = util::systemError("pidfd_open", errno);
    return util::failWrap("find process failed: ", cause);
  }
  util::UniqueFd pinned(pidfd);

  if (!isTunnelServiceProcess(pid)) {
    // A stale file naming someone else's process: drop the file, spare the
    // process.
    logs::wg().println("pid file names process", pid, "which is not the tunnel service, not killing it");
    ::unlink(path.c_str());
    return util::fail("kill process failed: process " + std::to_string(pid) + " is not the tunnel service");
  }
  long rc = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) : ::kill(pid, SIGKILL);
  if (rc != 0) return util::failWrap("kill process failed: ", util::systemError("kill", errno));
  ::unlink(path.c_str());
  return util::ok();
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
