// Starting external programs (ip, iptables, ipset, sysctl, bash for hook
// scripts) with an argument vector, never through a shell. The interface is
// small so unit tests can replace it (tests/support/recording_process_runner.hpp).
#pragma once

#include <spawn.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace veyra::util {

// How long a program may run when the caller names no time-out. The
// slowest programs we start (an ipset restore of a large rule set, a hook
// script) finish in seconds; one still running after a minute is hung and
// must not hold the thread that waits for it.
inline constexpr std::chrono::milliseconds kDefaultProcessTimeout{60'000};
// Output kept per run. The largest output we read is "iptables -S" of a
// table with thousands of rules, a few hundred kilobytes; 16 MiB leaves
// ample room while a program that prints without end cannot exhaust memory.
inline constexpr std::size_t kMaxProcessOutputBytes = 16 * 1024 * 1024;

struct ProcessResult {
  int exitStatus = 0;   // exit code, or 128 + signal number when killed
  std::string output;   // standard output and standard error, interleaved
  // The program printed more than the cap: `output` holds the first part,
  // the rest was read and discarded.
  bool outputTruncated = false;
};

struct ProcessOptions {
  // Killed (SIGKILL) when it runs longer; the call then fails with
  // "timed out after N ms".
  std::chrono::milliseconds timeout = kDefaultProcessTimeout;
  std::size_t maxOutputBytes = kMaxProcessOutputBytes;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (looked up in PATH) with the given arguments and waits for
  // it. Fails only when the program could not be started or timed out; a
  // non-zero exit is a result, not an error. Thread-safe.
  virtual Result<ProcessResult> run(const std::vector<std::string>& argv,
                                    const ProcessOptions& options = {}) = 0;
};

// Spawn attributes for a child that starts with default signal
// dispositions and an empty signal mask, whatever the spawning thread has
// blocked or ignored (threads that wait for SIGTERM block it). The caller
// destroys them with posix_spawnattr_destroy.
void initChildSpawnAttributes(posix_spawnattr_t& attr);

// The runner that really starts programs (posix_spawnp).
ProcessRunner& systemProcessRunner();

// Runs and turns a non-zero exit into an error whose text is the program's
// combined output (trimmed), or "exit status N" when it printed nothing.
Result<std::string> runChecked(ProcessRunner& runner, const std::vector<std::string>& argv,
                               const ProcessOptions& options = {});

}  // namespace veyra::util
