#include "cli/startup.hpp"

#include "log/logger.hpp"
#include "store/paths.hpp"

namespace veyra::cli {

void prepareProcess() {
  // When the log directory cannot be made the name is taken relative to
  // the working directory; when even that fails, lines go to standard error.
  std::string dir = store::LogDirectory();
  std::string path = dir.empty() ? std::string("veyra.log") : dir + "/veyra.log";
  (void)logs::openLogFile(path);
}

}  // namespace veyra::cli
