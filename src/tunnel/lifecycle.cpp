#include "tunnel/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "store/logger.hpp"
#include "store/paths.hpp"
#include "tunnel/convert.hpp"
#include "tunnel/peers.hpp"
#include "tunnel/seams.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "wg/tun_linux.hpp"
#include "wg/tunnel_service.hpp"
#include "wg/uapi.hpp"

extern char** environ;

namespace veyra::tunnel {
namespace {

// MTU of the TUN device we create for the user-space path.
constexpr int kUserTunMtu = 1420;

std::string tunnelName() { return CWGConfig().snapshot().TunnelName; }

// Whether the ip program can be found on the search path. Asked again at
// every step, since a package may come or go while the service runs.
bool ipPresent() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/ip";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// Runs a command; a non-zero exit becomes an error whose text is the
// command's combined output.
util::Status runCommand(const std::vector<std::string>& argv) {
  auto r = util::runChecked(processRunner(), argv);
  if (!r) return util::fail(r.error());
  return util::ok();
}

std::string fileError(const char* what, const std::string& path, int errnum) {
  return std::string(what) + " " + path + ": " + store::errnoText(errnum);
}

util::Result<std::string> ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return util::fail(fileError("readlink", "/proc/self/exe", errno), errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Starts `exe ts` with the TUN device on descriptor 3 and the listening
// configuration socket on 4, everything else closed and standard streams on
// /dev/null. Returns the child's pid; the child is reaped in the background
// so that it never lingers as a zombie whose pid the pid file still names.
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
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::fail(util::systemError("fork/exec " + exe, rc));

  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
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
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return exe && n > 0 && std::string(buf, static_cast<std::size_t>(n)) == *exe;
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

util::Status execHook(const std::string& script) { return runCommand({"bash", "-c", script}); }

util::Status addUserInterface() {
  auto tun = wg::LinuxTun::create(tunnelName(), kUserTunMtu);
  if (!tun) return util::failWrap("failed to create TUN device: ", tun.error());
  const std::string name = (*tun)->name();
  if (name != tunnelName()) CWGConfig().modify([&](cWGConfig& c) { c.TunnelName = name; });

  auto listener = wg::listenUapiSocket(name);
  if (!listener) return util::failWrap("UAPI listen error: ", listener.error());
  util::UniqueFd uapiFd(*listener);

  // The child opens the database and reads the name from there.
  (void)Save();

  auto exe = ownExecutable();
  if (!exe) return util::failWrap("failed to determine executable: ", exe.error());
  auto pid = spawnTunnelService(*exe, (*tun)->fd(), uapiFd.get());
  if (!pid) return util::failWrap("failed to daemonize: ", pid.error());
  // Our copies of the TUN descriptor and the socket close here, so the
  // interface lives exactly as long as the child.
  return writePidFile(*pid);
}

util::Status delInterface() {
  const std::string name = tunnelName();
  if (ipPresent()) {
    (void)processRunner().run({"ip", "link", "delete", "dev", name});
    return util::ok();
  }
  const std::string socket = wg::uapiSocketPath(name);
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return util::fail(fileError("remove", socket, errno), errno);
  return util::ok();
}

util::Status killUserProcess() {
  const std::string& path = wg::pidFilePath();
  std::ifstream in(path);
  if (!in) return util::ok();
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string text(util::trim(content));

  long long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Zero and negative numbers address process groups or every process;
  // they never name our child.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number <= 0 || number > 0x3fffffff)
    return util::fail("invalid pid file: parsing \"" + text + "\": invalid syntax");
  const pid_t pid = static_cast<pid_t>(number);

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

util::Status addInterface() {
  const std::string name = tunnelName();
  if (ipPresent()) {
    auto probe = processRunner().run({"ip", "link", "show", "dev", name});
    if (probe && probe->exitStatus == 0) return util::fail("tunnel already exist");
    auto add = processRunner().run({"ip", "link", "add", name, "type", "wireguard"});
    if (add && add->exitStatus == 0) {
      logs::wg().println("start tunnel by kernel interface");
      return util::ok();
    }
    // Trimmed: ip ends its message with a newline, which would split the
    // log line in two.
    std::string output(util::trim(add ? add->output : add.error().message()));
    logs::wg().printf("[warning]can not start kernel model: {}, try user interface\n", output);
  }
  if (auto st = addUserInterface(); !st) {
    logs::wg().printf("[err]can not start user interface:{}\n", st.error().message());
    return st;
  }
  logs::wg().println("start tunnel by user interface");
  return util::ok();
}

util::Status upInterface() {
  const std::string name = tunnelName();
  if (ipPresent()) {
    auto probe = processRunner().run({"ip", "link", "show", "dev", name});
    if (!probe || probe->exitStatus != 0) return util::fail("tunnel did not exist");
    return runCommand({"ip", "link", "set", "up", "dev", name});
  }
  return runCommand({"ifconfig", name, "up"});
}

util::Status addTunnelAddr(const std::string& cidr) {
  auto net = util::IpNet::parseCidr(cidr);
  if (!net) return util::fail("wrong address");
  const std::string name = tunnelName();
  if (ipPresent()) {
    const char* family = cidr.find(':') != std::string::npos ? "-6" : "-4";
    return runCommand({"ip", family, "address", "add", cidr, "dev", name});
  }
  std::string address = cidr.substr(0, cidr.find('/'));
  return runCommand({"ifconfig", name, "inet", cidr, address, "alias"});
}

// Runs a hook script and wraps its failure in `prefix`.
util::Status runHook(const std::string& script, const char* prefix, const char* logLine) {
  if (script.empty()) return util::ok();
  if (auto st = execHook(script); !st) return util::failWrap(prefix, st.error());
  if (logLine) logs::wg().println(logLine, script);
  return util::ok();
}

}  // namespace

util::Status InstallTunnel(const WGConf& conf) {
  logs::wg().println("start install!");

  if (GetDevice()) {
    logs::wg().println("tunnel already exist, uninstalling first");
    if (auto st = UninstallTunnel(); !st) {
      logs::wg().println("failed to uninstall existing tunnel, trying force delete interface:", st.error());
      (void)delInterface();
      (void)killUserProcess();
    }
  }

  if (conf.Interface.Addresses.size() != 1) return util::fail("获取的安全网络地址数量不为1");
  const std::string& cidr = conf.Interface.Addresses.front();
  auto net = util::IpNet::parseCidr(cidr);
  if (!net) return util::failWrap("获取的安全网络地址解析错误: ", net.error());
  // The interface's own address, not the network number.
  auto address = util::IpAddr::parse(std::string_view(cidr).substr(0, cidr.find('/')));
  if (!address) return util::fail("获取的安全网络地址解析错误: invalid CIDR address: " + cidr);

  if (auto st = CWGConfig().update([&](cWGConfig& c) {
        c.TunnelIP = *address;
        c.InterfaceConf = conf.Interface;
      });
      !st)
    return st;

  auto device = ConvertConfig(&conf);
  if (!device) return util::failWrap("parse config err: ", device.error());

  if (auto st = runHook(conf.Interface.PreUp, "execute preup script err: ", "exec pre up hook:"); !st) return st;

  if (auto st = addInterface(); !st) {
    logs::wg().println("add interface failed, try force delete and retry:", st.error());
    (void)delInterface();
    (void)killUserProcess();
    if (auto again = addInterface(); !again) return util::failWrap("add interface err after cleanup: ", again.error());
  }
  logs::wg().println("add interface success");
  // Lets a freshly started tunnel process come up before it is configured.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  if (auto st = SetDevice(*device); !st) return util::failWrap("config interface err: ", st.error());
  logs::wg().println("set device success");

  for (const auto& a : conf.Interface.Addresses) {
    if (auto st = addTunnelAddr(a); !st) return util::failWrap("config interface address err: ", st.error());
    logs::wg().println("add addresses:", a);
  }

  if (auto st = upInterface(); !st) return util::failWrap("up dev err: ", st.error());
  logs::wg().println("up interface success");

  for (const auto& peer : device->peers) {
    if (auto r = AddRoutes(peer.allowedIps); !r) return util::failWrap("add allowed ip route err: ", r.error());
  }

  return runHook(conf.Interface.PostUp, "execute postup script err: ", "exec post up hook:");
}

util::Status UninstallTunnel() {
  const WGInterfaceConf stored = CWGConfig().snapshot().InterfaceConf;
  if (auto st = runHook(stored.PreDown, "execute predown script err:", nullptr); !st) return st;
  if (auto st = delInterface(); !st) return st;
  if (auto st = runHook(stored.PostDown, "execute postdown script err:", nullptr); !st) return st;
  (void)killUserProcess();
  return util::ok();
}

}  // namespace veyra::tunnel
