/*
 * Reads the /proc links that name a process's executable and walks a colon-separated directory
 * list to find a program. programSearchPath passes the environment's PATH through searchPathFrom,
 * whose result can serve as the list for findOnSearchPath. Nothing is kept between calls, so each
 * one sees links, environment and files as they are at that moment.
 */
#include "util/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace veyra::util {

Result<std::string> ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(systemError("readlink /proc/self/exe", errno));
  // readlink writes no terminating zero, so the length it returns is what bounds the string.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> processExecutable(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  // A length of zero is treated like a failure, so a returned path is never empty.
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string searchPathFrom(const char* pathVariable) {
  return pathVariable && *pathVariable ? std::string(pathVariable) : std::string(kStandardSearchPath);
}

std::string programSearchPath() { return searchPathFrom(std::getenv("PATH")); }

std::optional<std::string> findOnSearchPath(std::string_view program, std::string_view searchPath,
                                            std::string_view root) {
  while (!searchPath.empty()) {
    auto colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    // Without a colon the rest becomes empty, which ends the loop after this last entry.
    searchPath = colon == std::string_view::npos ? std::string_view{} : searchPath.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(program);
    std::string onHost = std::string(root) + candidate;
    struct stat st {};
    // stat follows symbolic links, so a link to an executable file qualifies; any one of the three
    // execute bits is enough.
    if (::stat(onHost.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
  }
  return std::nullopt;
}

}  // namespace veyra::util
