// Finding programs: this executable, the one another process runs, and a
// program along a search path. The one home for these lookups, so that
// every caller reads /proc and walks PATH the same way.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veyra::util {

// This executable's path as the system reports it (/proc/self/exe). Fails
// with "readlink /proc/self/exe: <reason>", errno as the code.
Result<std::string> ownExecutable();

// The path of the program process `pid` runs (/proc/<pid>/exe); nothing
// when the process is gone or its link cannot be read.
std::optional<std::string> processExecutable(pid_t pid);

// Where programs named without a directory are looked for when PATH is
// unset or empty, as execvp also falls back to standard directories.
inline constexpr char kStandardSearchPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The search path for a PATH value (nullptr: unset): the value itself, or
// kStandardSearchPath when it is unset or empty.
std::string searchPathFrom(const char* pathVariable);

// searchPathFrom this process's PATH.
std::string programSearchPath();

// The first "<dir>/<program>" along `searchPath` (directories separated by
// ":", empty entries skipped) that is a regular file with an execute bit,
// each candidate checked under `root` (a host tree mounted elsewhere; ""
// for this one). The path is returned without `root`. Nothing when none is.
std::optional<std::string> findOnSearchPath(std::string_view program, std::string_view searchPath,
                                            std::string_view root = "");

}  // namespace veyra::util
