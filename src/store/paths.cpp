/*
 * Builds the server's fixed paths and creates their directories on demand. A path is a constant
 * with the test prefix in front, kept in one mutex-guarded state shared by the functions here. The
 * data and log paths go through makeDirectories on every call, so a directory deleted meanwhile is
 * made again. The root path is remembered after its first creation and then returned without a
 * look at the disk.
 */
#include "store/paths.hpp"
#include "util/path.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace veyra::store {
namespace {

constexpr char kRootDirectory[] = "/etc/veyra/";
constexpr char kDataDirectory[] = "/var/lib/Veyra";
constexpr char kLogDirectory[] = "/var/log/Veyra";
constexpr unsigned kDirectoryMode = 0777;

// Both strings are read and written only with mu held. They change together: a new prefix makes a
// remembered root path stale.
struct PathState {
  std::mutex mu;
  std::string prefix;      // "" in production
  std::string rootMade;    // the root directory once created
};

PathState& state() {
  static PathState s;
  return s;
}

// The lock covers only the copying of the prefix, so callers create directories without holding
// it.
std::string prefixed(std::string_view path) {
  std::lock_guard lock(state().mu);
  return state().prefix + std::string(path);
}

// Prints the failure on standard output and gives "".
std::string failedDirectory(const char* what, const std::string& path, const util::Error& err) {
  std::printf("Failed to create %s directory %s: %s\n", what, path.c_str(), err.message().c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace

// Recurses to the nearest existing ancestor, then creates downwards. For "/var/lib/Veyra/db" with
// only "/var/lib" present, the calls descend to "/var/lib", which returns ok, and then make
// "Veyra" and "db". A failed stat of whatever kind leads on to mkdir, whose error is the one
// reported.
util::Status makeDirectories(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::ok();
    return util::fail(util::fileError("mkdir", path, ENOTDIR));
  }
  // Make the parent first, then this one.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Trailing slashes are gone by now, otherwise "/etc/veyra/" would give "/etc/veyra" as its own
  // parent. Trimmed, the last slash is at 4 and the parent is "/etc". A slash at 0 means the
  // parent is "/", which needs no making.
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    auto st2 = makeDirectories(parent.substr(0, slash), mode);
    if (!st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is copied first because the stat below may overwrite it.
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return util::ok();
    return util::fail(util::fileError("mkdir", path, err));
  }
  return util::ok();
}

std::string RootDirectory(bool create) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.rootMade.empty()) return s.rootMade;
  std::string dir = s.prefix + kRootDirectory;
  if (!create) return dir;
  // The lock is still held here, so concurrent callers create the root once. makeDirectories takes
  // no lock itself; calling prefixed() at this point would lock the same non-recursive mutex
  // twice.
  if (!makeDirectories(dir, kDirectoryMode)) return {};
  s.rootMade = dir;
  return dir;
}

std::string DataDirectory(std::string_view sub) {
  std::string dir = util::joinPath(prefixed(kDataDirectory), sub);
  auto made = makeDirectories(dir, kDirectoryMode);
  if (!made) return failedDirectory("data", dir, made.error());
  return dir;
}

std::string LogDirectory() {
  std::string dir = prefixed(kLogDirectory);
  auto made = makeDirectories(dir, kDirectoryMode);
  if (!made) return failedDirectory("log", dir, made.error());
  return dir;
}

std::string DatabasePath() { return util::joinPath(DataDirectory("db"), "veyra.db"); }

void setPathRootForTesting(std::string prefix) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The constants start with a slash, so "/tmp/t/" is stored as "/tmp/t" and gives
  // "/tmp/t/etc/veyra/"; "/" alone becomes the empty prefix.
  s.prefix = std::move(prefix);
  s.rootMade.clear();
}

}  // namespace veyra::store
