#include "cli/commands.hpp"
#include "cli/startup.hpp"
#include "daemon/process_records.hpp"

int main(int argc, char** argv) {
  // Made once, here, and handed to whatever runs. Static: the service's
  // listener threads are detached and may still read them while the
  // process exits.
  static veyra::daemon::ProcessRecords records;
  veyra::cli::prepareProcess();
  return veyra::cli::Execute(argc, argv, records);
}
