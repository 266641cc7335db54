// Test helper: creates the database with the registered records, optionally
// storing another version text, exactly as a first start would.
#include <iostream>

#include "cli/startup.hpp"
#include "store/init.hpp"
#include "store/server_config.hpp"

int main(int argc, char** argv) {
  static veyra::daemon::ProcessRecords records;
  veyra::cli::prepareProcess(records);
  if (argc > 1) veyra::store::CServer().modify([&](auto& s) { s.Version = argv[1]; });
  auto opened = veyra::store::Init(/*create=*/true);
  if (!opened) {
    std::cerr << "Error: " << opened.error().message() << "\n";
    return 1;
  }
  return 0;
}
