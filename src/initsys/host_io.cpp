/*
 * Gives the installers their access to the host: running commands under a time limit, and probing,
 * creating and removing files. The file functions use paths exactly as given, so a caller applies
 * hostPath first to stay under the root prefix.
 */
#include "initsys/detail/host_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veyra::initsys::detail {
namespace {

// Long enough for a SysV stop, which waits up to 10 seconds, and for
// systemctl waiting on a slow unit; a hung tool must not hang install.
constexpr std::chrono::seconds kCommandTimeout{90};

// Lowers just the first letter, so ENOENT reads "no such file or directory" after the colon of a
// message.
std::string reason(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

util::ProcessRunner& runnerOf(const Host& host) {
  return host.runner ? *host.runner : util::systemProcessRunner();
}

util::Result<std::string> runCommand(const Host& host, const std::vector<std::string>& argv) {
  util::ProcessOptions options;
  options.timeout = kCommandTimeout;
  auto r = runnerOf(host).run(argv, options);
  if (!r) return util::failWrap("\"" + argv.front() + "\" failed: ", r.error());
  // The output of a failing command is dropped; the caller gets the status as text and as the
  // error code.
  if (r->exitStatus != 0) return util::fail("exit status " + std::to_string(r->exitStatus), r->exitStatus);
  return std::move(r->output);
}

std::string hostPath(const Host& host, const std::string& path) { return host.root + path; }

// lstat does not follow links, so a dangling symlink counts as existing. A lookup that fails for
// whatever reason counts as absent.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

util::Status writeNewFile(const std::string& path, const std::string& text, unsigned mode) {
  if (pathExists(path)) return util::fail("Init already exists: " + path);
  // O_EXCL catches a file that appears after the check above. The umask can still take bits away
  // from `mode`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return util::fail("Init already exists: " + path);
    return util::fail("open " + path + ": " + reason(err), err);
  }
  // write may accept fewer bytes than asked: after 100 of 250, the next round starts at offset 100
  // with 150 left.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return util::fail("write " + path + ": " + reason(err), err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write only at close.
  if (::close(fd) != 0) return util::fail("close " + path + ": " + reason(errno), errno);
  return util::ok();
}

util::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    return util::fail("remove " + path + ": " + reason(err), err);
  }
  return util::ok();
}

}  // namespace veyra::initsys::detail
