// Test helper: runs our WireGuard pieces outside the service, for the
// end-to-end tests and the benchmark.
//
//   wg_device_driver memory NAME      configuration socket NAME over a
//                                     device that only keeps its settings
//   wg_device_driver device NAME      TUN device NAME + UDP + our Device +
//                                     configuration socket NAME
//   wg_device_driver device-plain NAME
//                                     the same on a TUN device without
//                                     virtio-net header and offloads
//   wg_device_driver spawn-ts VEYRA NAME
//                                     creates TUN NAME and socket NAME the
//                                     way the service does, starts
//                                     "VEYRA ts NAME" with them as descriptors
//                                     3 and 4, prints "child <pid>", waits
//                                     and prints "exit <status>"
//
// The first two run until SIGINT/SIGTERM and print "ready" once the socket
// listens. Sockets go to /var/run/wireguard, so run this in a private
// mount namespace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "wg/bind_linux.hpp"
#include "wg/device.hpp"
#include "wg/tun_linux.hpp"
#include "wg/uapi.hpp"
#include "wg/memory_device.hpp"

extern char** environ;

namespace {

using namespace veyra;

int usage() {
  std::cerr << "usage: wg_device_driver memory NAME | device NAME | device-plain NAME | spawn-ts VEYRA NAME\n";
  return 2;
}

// Serves `target` on the socket for `name` until SIGINT/SIGTERM.
int serveUntilSignal(wg::UapiTarget& target, const std::string& name) {
  auto fd = wg::listenUapiSocket(name);
  if (!fd) {
    std::cerr << "listen: " << fd.error().message() << "\n";
    return 1;
  }
  wg::UapiServer server(target, *fd);
  std::thread serving([&] {
    if (auto st = server.serve(); !st) std::cerr << "serve: " << st.error().message() << "\n";
  });
  std::cout << "ready" << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  server.close();
  serving.join();
  ::unlink(wg::uapiSocketPath(name).c_str());
  return 0;
}

int spawnTs(const std::string& veyra, const std::string& name) {
  auto tun = wg::LinuxTun::create(name);
  if (!tun) {
    std::cerr << "tun: " << tun.error().message() << "\n";
    return 1;
  }
  auto listenFd = wg::listenUapiSocket((*tun)->name());
  if (!listenFd) {
    std::cerr << "listen: " << listenFd.error().message() << "\n";
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error stays ours, so the test sees the parent-watch line.
  posix_spawn_file_actions_adddup2(&actions, (*tun)->fd(), 3);
  posix_spawn_file_actions_adddup2(&actions, *listenFd, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = veyra, arg1 = "ts", arg2 = (*tun)->name();
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t child = 0;
  int rc = posix_spawn(&child, veyra.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "spawn: " << std::strerror(rc) << "\n";
    return 1;
  }
  ::close(*listenFd);
  std::cout << "child " << child << std::endl;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::cout << "exit " << code << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  // Signals are taken by sigwait; every thread inherits the block.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (mode == "memory") {
    wg::testing::MemoryDevice device;
    return serveUntilSignal(device, argv[2]);
  }
  if (mode == "device" || mode == "device-plain") {
    auto tun = wg::LinuxTun::create(argv[2], wg::kDefaultTunMtu,
                                    mode == "device" ? wg::TunOffload::Enabled : wg::TunOffload::Disabled);
    if (!tun) {
      std::cerr << "tun: " << tun.error().message() << "\n";
      return 1;
    }
    std::string name = (*tun)->name();
    const wg::LinuxTun* raw = tun->get();  // owned by the device until it is destroyed
    wg::Device device(std::move(*tun), std::make_unique<wg::LinuxUdpBind>());
    if (auto st = device.start(); !st) {
      std::cerr << "start: " << st.error().message() << "\n";
      return 1;
    }
    wg::DeviceUapiTarget target(device);
    int rc = serveUntilSignal(target, name);
    device.stop();
    std::cerr << "tun malformed dropped " << raw->malformedDropped() << std::endl;
    return rc;
  }
  if (mode == "spawn-ts" && argc == 4) return spawnTs(argv[2], argv[3]);
  return usage();
}
