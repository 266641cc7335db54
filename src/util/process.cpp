/*
 * Runs a child program, captures its output through a single pipe and reports how it ended. The
 * runner spawns the child, reads until end of file or the deadline, kills it on a time-out and
 * then reaps it, in that order. runChecked sits on top of whichever ProcessRunner it is given and
 * turns a non-zero exit into an Error.
 */
#include "util/process.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace veyra::util {
namespace {

class PosixProcessRunner : public ProcessRunner {
 public:
  Result<ProcessResult> run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) override {
    if (argv.empty()) return fail("empty command");
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, and out of programs other threads start
    // meanwhile; the dup2 copies on 1 and 2 stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);

    posix_spawnattr_t attr;
    initChildSpawnAttributes(attr);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must be closed before reading, otherwise the pipe would never report
    // end of file.
    writeEnd.reset();
    // posix_spawnp returns its error number instead of setting errno, so `rc` is what gets
    // reported.
    if (rc != 0) return fail(systemError("exec: \"" + argv[0] + "\"", rc));

    ProcessResult result;
    bool timedOut = false;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      // The cap keeps the count within int; a longer wait just goes round the loop again.
      int waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
      pollfd p{readEnd.get(), POLLIN, 0};
      int pr = poll(&p, 1, waitMs);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pr == 0) continue;  // deadline check at the top
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past the cap the pipe is still drained, so the program is not
      // blocked on a full pipe and ends as it would.
      auto room = options.maxOutputBytes - std::min(options.maxOutputBytes, result.output.size());
      // With a cap of 100 and 90 bytes held, room is 10, so a read of 50 keeps 10 and marks the
      // result truncated.
      auto keep = std::min(room, static_cast<std::size_t>(n));
      result.output.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) result.outputTruncated = true;
    }
    // The child has not been reaped yet, so `pid` still refers to it.
    if (timedOut) kill(pid, SIGKILL);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
      return fail("timed out after " + std::to_string(options.timeout.count()) + " ms");
    }
    if (WIFEXITED(status)) {
      result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // A child ended by signal 11 reports 139, as a shell would.
      result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

void initChildSpawnAttributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, so each one is reset to its default explicitly.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ProcessRunner& systemProcessRunner() {
  static PosixProcessRunner runner;
  return runner;
}

Result<std::string> runChecked(ProcessRunner& runner, const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  auto r = runner.run(argv, options);
  if (!r) return fail(r.error());
  if (r->exitStatus != 0) {
    std::string text(trim(r->output));
    if (text.empty()) text = "exit status " + std::to_string(r->exitStatus);
    return fail(std::move(text), r->exitStatus);
  }
  // `r->output` is a member, not a local, so without the move the whole output would be copied.
  return std::move(r->output);
}

}  // namespace veyra::util
