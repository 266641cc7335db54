// The fixed directories and files of a server: the root configuration
// directory /etc/veyra/, the data directory /var/lib/Veyra (database in its
// "db" subdirectory) and the log directory /var/log/Veyra. Directories are
// made with mode 0777 before the umask, parents included. All functions are
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veyra::store {

// "/etc/veyra/". With `create` the directory is made first ("" when that
// fails); once made, the path is remembered and returned from then on.
std::string RootDirectory(bool create);

// "/var/lib/Veyra" joined with `sub`, made if missing. On failure prints
// "Failed to create data directory %s: %v\n" on standard output and returns
// "", so that a file name joined to it is relative to the working directory.
std::string DataDirectory(std::string_view sub);

// "/var/log/Veyra", made if missing; "" on failure, after printing
// "Failed to create log directory %s: %v\n" on standard output.
std::string LogDirectory();

// DataDirectory("db") joined with "veyra.db".
std::string DatabasePath();

// Makes `path` and its missing parents with `mode` (before the umask).
// Fails with "mkdir <path>: <reason>" (the reason in lower case, e.g.
// "permission denied") or "mkdir <path>: not a directory".
util::Status makeDirectories(const std::string& path, unsigned mode);

// Tests only: a directory prepended to every fixed path above, so that a
// test works inside a temporary directory. Also forgets the remembered root
// directory. Production code never calls it.
void setPathRootForTesting(std::string prefix);

}  // namespace veyra::store
