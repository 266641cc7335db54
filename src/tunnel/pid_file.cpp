#include "tunnel/pid_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "log/logger.hpp"
#include "tunnel/process_identity.hpp"
#include "tunnel/tunnel_process.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "wg/tunnel_service.hpp"
#include "util/path.hpp"

namespace veyra::tunnel {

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

util::Status writePidFile(pid_t pid) {
  const std::string& path = wg::pidFilePath();
  // 0666 as requested, trimmed by the umask: the number in this file is
  // what the server later sends SIGKILL to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::failWrap("failed to write PID file: ", util::fileError("open", path, errno));
  std::string text = std::to_string(pid);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int errnum = errno;
  ::close(fd);
  if (!written) return util::failWrap("failed to write PID file: ", util::fileError("write", path, errnum));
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

}  // namespace veyra::tunnel
