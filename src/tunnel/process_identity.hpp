// Who runs behind a process number, read from /proc: a pid file outlives
// its process, and the kernel hands the number to others later.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace veyra::tunnel {

// The arguments of `pid` from /proc/<pid>/cmdline; empty when the process
// is gone or unreadable.
std::vector<std::string> processArguments(pid_t pid);

// Whether `pid` runs our user-space tunnel service: its argv[0] is our
// executable (or a program named veyra) and argv[1] is "ts".
bool isTunnelServiceProcess(pid_t pid);

}  // namespace veyra::tunnel
