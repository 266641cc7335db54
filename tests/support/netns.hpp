// For test binaries that run against the real kernel (links, ports, the
// packet filter): the process moves itself into a network namespace of its
// own before any test runs, so the host's are never touched, and the
// namespace ends with the process. Without root, or without a program the
// tests need, main() ends with skipAll() instead of running the tests.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace veyra::test_support {

// The exit status of a test program or script that cannot run on this
// machine; ctest reports it as skipped (SKIP_RETURN_CODE of those tests).
inline constexpr int kSkipExitStatus = 77;

// For main() in place of RUN_ALL_TESTS() when the tests cannot run: prints
// why and returns kSkipExitStatus.
inline int skipAll(const std::string& reason) {
  std::printf("SKIP: %s\n", reason.c_str());
  return kSkipExitStatus;
}

// The combined output of a program run in this process's namespace ("" when
// it could not be started).
inline std::string commandOutput(const std::vector<std::string>& argv) {
  auto r = util::systemProcessRunner().run(argv);
  return r ? r->output : std::string();
}

inline bool commandSucceeds(const std::vector<std::string>& argv) {
  auto r = util::systemProcessRunner().run(argv);
  return r && r->exitStatus == 0;
}

// Moves the process into a fresh network namespace, then runs each probe (a
// program with harmless arguments, such as `iptables --version`) there.
// Returns why the tests cannot run, or "" when the process is in its own
// namespace and every probe exited 0. Call it from main before any thread
// starts: unshare() moves only the calling thread, and threads made later
// inherit its namespace.
inline std::string enterOwnNetworkNamespace(const std::vector<std::vector<std::string>>& probes = {}) {
  if (::geteuid() != 0) return "needs root to make a network namespace";
  if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
  for (const auto& probe : probes)
    if (!commandSucceeds(probe)) return probe.front() + " is not usable here";
  return "";
}

}  // namespace veyra::test_support
