// What the auto-login tests and benchmark share: a Chromium and a small
// web asset on loopback, both started here and ended by pid, and a raw
// HTTP GET that reports the status line and body as sent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace veyra::testsupport {

using namespace std::chrono_literals;
inline constexpr const char* kChromium = "/usr/bin/chromium";
inline constexpr const char* kPython = "/usr/bin/python3";

// A child process of this test, ended by its pid.
class Child {
 public:
  // Starts argv; with `firstLine` the child's first line of standard
  // output is read into it.
  bool start(const std::vector<std::string>& argv, std::string* firstLine = nullptr) {
    int out[2] = {-1, -1};
    if (firstLine && pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (firstLine) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Its own process group, so ending it ends the browser's helpers too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    if (firstLine) {
      close(out[1]);
      char c;
      while (read(out[0], &c, 1) == 1 && c != '\n') *firstLine += c;
      close(out[0]);
    }
    return true;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

inline std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Chromium (own profile, DevTools on 127.0.0.1) and the test asset.
struct ChromiumLab {
  std::filesystem::path profile;
  Child chromium, asset;
  std::string devtools;  // "127.0.0.1:P"
  std::uint16_t assetPort = 0;

  static bool available() { return access(kChromium, X_OK) == 0 && access(kPython, X_OK) == 0; }

  // Starts Chromium on a free loopback port and the asset script.
  bool start(const std::string& assetScript) {
    char dir[] = "/tmp/veyra-autologin-XXXXXX";
    if (!mkdtemp(dir)) return false;
    profile = dir;
    const auto port = freePort();
    devtools = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> argv = {kChromium, "--headless=new", "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=" + std::to_string(port),
                                     "--user-data-dir=" + profile.string(), "--disable-background-networking",
                                     "--no-first-run", "--disable-gpu", "about:blank"};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    if (!chromium.start(argv)) return false;
    std::string line;
    if (!asset.start({kPython, assetScript}, &line) || line.empty()) return false;
    assetPort = static_cast<std::uint16_t>(std::stoi(line));
    for (int i = 0; i < 300 && !accepts(port); ++i) std::this_thread::sleep_for(100ms);
    return accepts(port);
  }
  ~ChromiumLab() {
    if (!profile.empty()) std::filesystem::remove_all(profile);
  }
};
// The whole HTTP answer of the server on 127.0.0.1:`port` to GET `target`.
inline std::string rawGet(std::uint16_t port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

}  // namespace veyra::testsupport
