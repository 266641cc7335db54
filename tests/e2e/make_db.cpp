// Test helper: creates the database with the registered records, optionally
// storing another version text, exactly as a first start would.
#include <iostream>

#include "cli/startup.hpp"
#include "daemon/process_records.hpp"
#include "store/init.hpp"

int main(int argc, char** argv) {
  static veyra::daemon::ProcessRecords records;
  veyra::cli::prepareProcess();
  if (argc > 1) records.server.modify([&](auto& s) { s.Version = argv[1]; });
  auto opened = veyra::store::Init(/*create=*/true, records.stored);
  if (!opened) {
    std::cerr << "Error: " << opened.error().message() << "\n";
    return 1;
  }
  return 0;
}
