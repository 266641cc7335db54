#include "wg/tunnel_service.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "log/logger.hpp"
#include "wg/bind_linux.hpp"
#include "wg/device.hpp"
#include "wg/tun_linux.hpp"
#include "wg/uapi.hpp"
#include "util/path.hpp"

namespace veyra::wg {
namespace {

constexpr char kRunDirectory[] = "/var/run";

// Heaps shared by the process's threads (glibc gives up to eight per core).
constexpr int kMallocArenas = 2;

std::string& chosenPidFile() {
  static std::string path;
  return path;
}
std::once_flag gPidFileOnce;

bool writeFile(const std::string& path, std::string_view content, mode_t mode, int& errnum) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    errnum = errno;
    return false;
  }
  // The mode is meant exactly, whatever umask the starter left us.
  (void)::fchmod(fd, mode);
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  errnum = ok ? 0 : errno;
  ::close(fd);
  return ok;
}

// Signals an eventfd when the TUN device fails under the device (the
// interface was deleted), which is how the service learns that its
// device has closed.
class WatchedTun : public TunDevice {
 public:
  WatchedTun(std::unique_ptr<LinuxTun> tun, int goneFd) : tun_(std::move(tun)), goneFd_(goneFd) {}
  util::Result<std::size_t> read(std::span<std::uint8_t> packet) override {
    auto r = tun_->read(packet);
    if (!r && r.error().code() != ECANCELED) {
      std::uint64_t one = 1;
      (void)!::write(goneFd_, &one, sizeof one);
    }
    return r;
  }
  util::Status write(std::span<const std::uint8_t> packet) override { return tun_->write(packet); }
  std::string name() const override { return tun_->name(); }
  int mtu() const override { return tun_->mtu(); }
  void close() override { tun_->close(); }

 private:
  std::unique_ptr<LinuxTun> tun_;
  int goneFd_;
};

}  // namespace

std::string choosePidFilePath(const std::string& runDir, const char* tmpdir) {
  struct stat st {};
  bool writable = false;
  if (::stat(runDir.c_str(), &st) == 0 || errno != ENOENT) {
    std::string probe = util::joinPath(runDir, "write_test");
    int errnum = 0;
    if (writeFile(probe, "test", 0644, errnum)) {
      writable = true;
      ::unlink(probe.c_str());
    }
  }
  if (writable) return util::joinPath(runDir, kUserPidFileName);
  std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  return util::joinPath(dir, kUserPidFileName);
}

void registerPidFilePath() {
  std::call_once(gPidFileOnce, [] { chosenPidFile() = choosePidFilePath(kRunDirectory, std::getenv("TMPDIR")); });
}

const std::string& pidFilePath() {
  registerPidFilePath();
  return chosenPidFile();
}

void cleanUp() {
  const std::string& path = pidFilePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "Failed to remove pid file: %s\n", util::fileError("remove", path, errno).message().c_str());
    return;
  }
  logs::wg().println("pid file cleaned up");
}

namespace {

[[noreturn]] void leaveAfterParent(pid_t pid) {
  std::fprintf(stderr, "Parent process %d exited, veyra_user exiting\n", static_cast<int>(pid));
  // Not exit(): the device threads are still running and must not see
  // static objects destroyed under them.
  std::_Exit(0);
}

// Without a pidfd (kernels before 5.3, or the parent already gone):
// whether the number still exists, asked every second.
[[noreturn]] void pollParent(pid_t pid) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (::kill(pid, 0) != 0) leaveAfterParent(pid);
  }
}

}  // namespace

void watchParent(pid_t pid) {
  // A pidfd turns readable when the process ends, at once and about that
  // very process, even if its number has been handed to another since. It
  // stays open for as long as this process lives.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::thread([pid, pidfd] {
    if (pidfd < 0) pollParent(pid);
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0) {
      if (errno != EINTR) pollParent(pid);
    }
    leaveAfterParent(pid);
  }).detach();
}

util::Status TunnelService(const std::string& tunnelName) {
  // The crypto workers and configuration threads share a few heaps
  // instead of one each: packets come from the device's pools, so the
  // heaps only hold configuration work, which per-thread heaps kept.
  mallopt(M_ARENA_MAX, kMallocArenas);

  // Signals are taken from a signalfd by one thread, so every thread
  // started from here on (device, configuration, parent watch) has them
  // blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);

  // With a living parent (not init), we are the service it tracks.
  bool ownsPidFile = false;
  pid_t parent = ::getppid();
  if (parent != 1) {
    int errnum = 0;
    if (!writeFile(pidFilePath(), std::to_string(::getpid()), 0644, errnum))
      logs::wg().println("Failed to write PID file: " + util::fileError("open", pidFilePath(), errnum).message());
    watchParent(parent);
    ownsPidFile = true;
    std::thread([signalFd] {
      signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        if (errno != EINTR) return;
      }
      logs::wg().println("veyra_user received termination signal");
      cleanUp();
      std::_Exit(0);
    }).detach();
  }

  logs::wg().println("Start tunnel service for:", tunnelName);

  int eventFd = ::eventfd(0, EFD_CLOEXEC);  // device gone or accept failed
  int fl = ::fcntl(kTunnelServiceTunFd, F_GETFL);
  if (fl >= 0) (void)::fcntl(kTunnelServiceTunFd, F_SETFL, fl | O_NONBLOCK);
  (void)::fcntl(kTunnelServiceTunFd, F_SETFD, FD_CLOEXEC);
  auto tun = LinuxTun::wrap(kTunnelServiceTunFd, kDefaultTunMtu);
  if (!tun) {
    logs::wg().println("creat tun: ", tun.error());
    if (ownsPidFile) cleanUp();
    return util::failWrap("creat tun: ", tun.error());
  }

  Device device(std::make_unique<WatchedTun>(std::move(*tun), eventFd), std::make_unique<LinuxUdpBind>());
  DeviceUapiTarget target(device);
  std::optional<util::Error> listenError;
  int accepting = 0;
  socklen_t len = sizeof accepting;
  if (::getsockopt(kTunnelServiceUapiFd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
    listenError = util::systemError("descriptor " + std::to_string(kTunnelServiceUapiFd), errno);
  } else if (!accepting) {
    listenError = util::Error("descriptor " + std::to_string(kTunnelServiceUapiFd) + " is not a listening socket", EINVAL);
  } else if (auto st = device.start(); !st) {
    listenError = st.error();
  }
  if (listenError) {
    logs::wg().println("failed to listen on uapi socket:", *listenError);
    if (ownsPidFile) cleanUp();
    return util::failWrap("failed to listen on uapi socket: ", *listenError);
  }
  (void)::fcntl(kTunnelServiceUapiFd, F_SETFD, FD_CLOEXEC);
  UapiServerOptions uapiOptions;
  // The server that started us configures the device through this socket
  // all the time; other clients (wg(8), status commands) never starve it.
  if (ownsPidFile) uapiOptions.privilegedPid = parent;
  uapiOptions.onFailure = [](const std::string& what) { logs::wg().println(what); };
  UapiServer server(target, kTunnelServiceUapiFd, std::move(uapiOptions));

  std::optional<util::Error> acceptError;
  std::atomic<bool> acceptFailed{false};
  std::thread serving([&] {
    if (auto st = server.serve(); !st) {
      acceptError = st.error();
      acceptFailed.store(true, std::memory_order_release);
      std::uint64_t one = 1;
      (void)!::write(eventFd, &one, sizeof one);
    }
  });
  logs::wg().println("listen");

  // With a living parent the signal thread owns the signals; otherwise they
  // end the wait here.
  pollfd fds[2] = {{eventFd, POLLIN, 0}, {ownsPidFile ? -1 : signalFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (acceptFailed.load(std::memory_order_acquire)) logs::wg().println("UAPI accept err:", *acceptError);

  logs::wg().println("clean up and stop");
  server.close();
  serving.join();
  device.stop();
  logs::closeLogFile();
  if (ownsPidFile) cleanUp();
  return util::ok();
}

}  // namespace veyra::wg
